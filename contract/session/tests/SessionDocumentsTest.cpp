/*
 * Pins the exact bytes of both documents and what the readers make of good and bad input. Expected
 * texts are spelled out by hand instead of being built with the code under test, so a changed tag,
 * escape or element order fails here. Round trips then show that values survive writing and
 * reading, and tables of received payloads and number texts cover the refusals.
 */
#include "contract/session/SessionDocuments.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::session {
namespace {

// A separate copy of kInfoXmlHeader, so that an edit to the constant shows up as a failure instead
// of changing both sides.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>";

TEST(FormatInfoDocument, WrittenByteForByte) {
  const std::string doc320 = WriteFormatInfo(320, 240);
  EXPECT_EQ(doc320, kHeader + "<info><videoformat>320x240</videoformat><audiocodec>g723</audiocodec></info>");
  // The header is 43 bytes, the tags take 65, and "320x240" and "g723" add 7 and 4. With "0x0" the
  // size text is 4 shorter, hence 115 below.
  EXPECT_EQ(doc320.size(), 119u);
  EXPECT_EQ(WriteFormatInfo(0, 0).size(), 115u);
  EXPECT_NE(WriteFormatInfo(0, 0).find("<videoformat>0x0</videoformat>"), std::string::npos);
  // One side at or below zero is enough to get the "0x0" document, whichever side it is.
  EXPECT_EQ(WriteFormatInfo(-5, 240), WriteFormatInfo(0, 0));
  EXPECT_EQ(WriteFormatInfo(176, 0), WriteFormatInfo(0, 0));
}

TEST(FormatInfoDocument, ReadBack) {
  const auto info = ReadFormatInfo(WriteFormatInfo(176, 144));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->videoformat, "176x144");
  EXPECT_EQ(info->audiocodec, "g723");
  // A bare size is not XML, so it gives no result, rather than a FormatInfo with empty fields.
  EXPECT_FALSE(ReadFormatInfo("176x144"));
  EXPECT_FALSE(ReadFormatInfo(""));
  // The header is not required of a format message.
  const auto bare = ReadFormatInfo("<info><videoformat>160x120</videoformat></info>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->videoformat, "160x120");
  EXPECT_EQ(bare->audiocodec, "");
}

TEST(FormatInfoDocument, VideoFormatText) {
  struct Case {
    const char* text;
    bool valid;
    int32_t width, height;
  };
  // "0x0" is valid because WriteFormatInfo sends it. The split is at the first lower-case x, so
  // "320x240x2" leaves "240x2", which is not a whole number, and "320X240" has no separator at
  // all. Leading spaces are not skipped, and 99999999999 does not fit 32 bits.
  const Case cases[] = {
      {"320x240", true, 320, 240}, {"0x0", true, 0, 0},       {"176x144", true, 176, 144},
      {"320", false, 0, 0},        {"320x", false, 0, 0},     {"x240", false, 0, 0},
      {"axb", false, 0, 0},        {"-1x5", false, 0, 0},     {"320X240", false, 0, 0},
      {"320x240x2", false, 0, 0},  {" 320x240", false, 0, 0}, {"99999999999x1", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto size = ParseVideoFormat(c.text);
    // Has to be an ASSERT: going on with an empty result would dereference it below.
    ASSERT_EQ(size.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(size->width, c.width);
      EXPECT_EQ(size->height, c.height);
    }
  }
}

TEST(AuthInfoDocument, WrittenByteForByte) {
  const std::string doc = WriteAuthInfo({"bob", "Y", "5000", "5001"});
  EXPECT_EQ(doc, kHeader + "<info><auth>bob</auth><cb>Y</cb><cbport>5000</cbport><cbaport>5001</cbaport></info>");
  EXPECT_EQ(doc.size(), 126u);
  // Empty values still get their opening and closing tags, so all four elements are present
  // whatever the callback choice.
  EXPECT_EQ(WriteAuthInfo({"Unknown User", "N", "", ""}),
            kHeader + "<info><auth>Unknown User</auth><cb>N</cb><cbport></cbport><cbaport></cbaport></info>");
  EXPECT_EQ(WriteAuthInfo({"AT&T <a>", "N", "", ""}),
            kHeader + "<info><auth>AT&amp;T &lt;a&gt;</auth><cb>N</cb><cbport></cbport><cbaport></cbaport></info>");
}

TEST(AuthInfoDocument, ValuesComeBackAsSent) {
  // "&amp; is text" must come back with its entity intact: it is sent as "&amp;amp; is text" and
  // unescaped exactly once. The last case shows that empty fields give a readable document, not a
  // failure.
  const AuthInfo cases[] = {
      {"bob", "Y", "5000", "5001"},
      {"AT&T", "N", "", ""},
      {"a<b>c & d;", "N", "", ""},
      {"&amp; is text", "N", "", ""},
      {"Ren\xC3\xA9 M\xC3\xBCller \xC2\xA9", "Y", "1", "2"},
      {"\xE2\x82\xAC and \xE6\x97\xA5\xE6\x9C\xAC", "N", "", ""},
      {"quote \" and ' apostrophe", "N", "", ""},
      {"", "", "", ""},
  };
  for (const auto& sent : cases) {
    SCOPED_TRACE(sent.auth);
    const auto read = ReadAuthInfo(WriteAuthInfo(sent));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->auth, sent.auth);
    EXPECT_EQ(read->cb, sent.cb);
    EXPECT_EQ(read->cbport, sent.cbport);
    EXPECT_EQ(read->cbaport, sent.cbaport);
  }
}

// Both documents declare ISO-8859-1: a peer that reads them by that declaration sees the
// characters the kit's UTF-8 text holds, and theirs reach the host as characters.
TEST(AuthInfoDocument, WrittenAndReadInTheDeclaredEncoding) {
  // Each case ties one text to one wire form, and the same document serves as expected output and
  // as input. A mistake made alike in writer and reader would pass a round trip but fails here.
  struct Case {
    const char* name;
    std::string text;  // UTF-8, the kit's text
    std::string wire;  // the auth element's content on the wire
  };
  // The lengths differ between the two sides: the UTF-8 pair C3 A9 becomes the single byte E9,
  // while a three-byte character outside Latin-1 becomes one decimal reference such as &#8364;.
  const Case cases[] = {
      {"ascii", "bob", "bob"},
      {"latin-1", "\xC3\xBF\xC3\xBE\xC3\x83 Ren\xC3\xA9", "\xFF\xFE\xC3 Ren\xE9"},
      {"beyond latin-1", "\xE2\x82\xAC\xE6\x97\xA5", "&#8364;&#26085;"},
      {"markup", "a<b & c>d", "a&lt;b &amp; c&gt;d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = kHeader + "<info><auth>" + c.wire +
                            "</auth><cb>N</cb><cbport></cbport><cbaport></cbaport></info>";
    EXPECT_EQ(WriteAuthInfo({c.text, "N", "", ""}), doc);
    const auto read = ReadAuthInfo(doc);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->auth, c.text);
  }
}

TEST(AuthInfoDocument, ReceivedRequests) {
  struct Case {
    const char* name;
    std::string payload;
    bool readable;
    AuthInfo expected;
    bool callback;
  };
  // The two header cases are well-formed XML and fail just because the exact header text is
  // absent. Elements are found by name, so order does not matter and missing ones read as empty. A
  // port is returned even when cb is "N". In the entity case, c would expand to 10 x 10 x 10 =
  // 1000 characters; both DOCTYPE documents must give no result.
  const Case cases[] = {
      {"plain",
       kHeader + "<info><auth>bob</auth><cb>Y</cb><cbport>5000</cbport><cbaport>5001</cbaport></info>",
       true,
       {"bob", "Y", "5000", "5001"},
       true},
      {"lower-case y", kHeader + "<info><auth>x</auth><cb>y</cb></info>", true, {"x", "y", "", ""}, false},
      {"elements missing", kHeader + "<info></info>", true, {}, false},
      {"other order",
       kHeader + "<info><cbaport>7</cbaport><cb>N</cb><auth>z</auth></info>",
       true,
       {"z", "N", "", "7"},
       false},
      {"no header", "<info><auth>bob</auth></info>", false, {}, false},
      {"other header", "<?xml version=\"1.0\"?><info><auth>bob</auth></info>", false, {}, false},
      {"unescaped ampersand", kHeader + "<info><auth>AT&T</auth></info>", false, {}, false},
      {"unescaped less-than", kHeader + "<info><auth>a<b</auth></info>", false, {}, false},
      {"truncated", kHeader + "<info><auth>bob</auth><cb>Y", false, {}, false},
      {"entity bomb",
       kHeader + "<!DOCTYPE info [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                 "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><info><auth>&c;</auth></info>",
       false,
       {},
       false},
      {"external entity",
       kHeader + "<!DOCTYPE info [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><info><auth>&x;</auth></info>",
       false,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadAuthInfo(c.payload);
    ASSERT_EQ(read.has_value(), c.readable);
    // An unreadable payload has no values to compare, and read must not be dereferenced.
    if (!c.readable) continue;
    EXPECT_EQ(read->auth, c.expected.auth);
    EXPECT_EQ(read->cb, c.expected.cb);
    EXPECT_EQ(read->cbport, c.expected.cbport);
    EXPECT_EQ(read->cbaport, c.expected.cbaport);
    // Lower-case "y" is kept as received but does not count as a request for a callback.
    EXPECT_EQ(read->callbackRequested(), c.callback);
  }
}

TEST(AuthInfoDocument, PortTexts) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // "-1" comes back as -1, so a result other than 0 is not yet a usable port; callers have to
  // check the range. "0", empty text and malformed text all give 0 and cannot be told apart.
  // 2147483647 is the largest value that fits, and anything above it gives 0.
  const Case cases[] = {{"5000", 5000},   {"", 0},
                        {"abc", 0},       {"-1", -1},
                        {"0", 0},         {"50a", 0},
                        {" 5000", 0},     {"99999999999", 0},
                        {"65535", 65535}, {"2147483647", 2147483647}};
  for (const auto& c : cases) {
    // The quotes in the failure message make the empty text and the leading space visible.
    EXPECT_EQ(DecimalOrZero(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace velmo::session
