/*
 * Runs literal documents through XmlDocument::read() and compares what its queries return, then
 * checks the two functions that write text as element content. Strings with raw bytes are spelled
 * as hex escapes, so the expected encoding does not depend on how the source is saved. The
 * round-trip test joins both halves: what latin1Content() writes is parsed again and compared as
 * UTF-8.
 */
#include "platform/xml/xmlDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::xml {
namespace {

TEST(XmlDocument, ChildTextsOfTheRoot) {
  const auto doc = XmlDocument::read(
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><reply><actionid>login</actionid><a>first</a><a>second</a>"
      "<nested><b>in</b>side</nested><empty/><cdata><![CDATA[x<y&z]]></cdata><ent>&lt;&amp;&gt;&#65;</ent></reply>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->rootName(), "reply");
  EXPECT_EQ(doc->childText("actionid"), "login");
  EXPECT_EQ(doc->childText("a"), "first");
  // The text of nested elements is joined in document order: "in" from b, then "side".
  EXPECT_EQ(doc->childText("nested"), "inside");
  EXPECT_EQ(doc->childText("b"), "");  // not a child of the root
  // childText() gives an empty string for an empty element and for a missing one; only hasChild()
  // tells them apart.
  EXPECT_TRUE(doc->hasChild("empty"));
  EXPECT_EQ(doc->childText("empty"), "");
  EXPECT_FALSE(doc->hasChild("missing"));
  EXPECT_EQ(doc->childText("missing"), "");
  EXPECT_EQ(doc->childText("cdata"), "x<y&z");
  EXPECT_EQ(doc->childText("ent"), "<&>A");
}

// The declared encoding governs raw bytes, so E9 in a Latin-1 document comes back as C3 A9.
// Character references name Unicode code points whatever the encoding, so the hexadecimal and
// decimal forms of U+20AC both come back as E2 82 AC.
TEST(XmlDocument, TextInTheDocumentsEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"latin-1 bytes", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><i><v>\xE9\xFF\xA0</v></i>",
       "\xC3\xA9\xC3\xBF\xC2\xA0"},
      {"latin-1 upper case", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><i><v>\xE9</v></i>", "\xC3\xA9"},
      {"beyond latin-1", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><i><v>&#x20AC;&#8364;</v></i>",
       "\xE2\x82\xAC\xE2\x82\xAC"},
      {"utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><v>\xC3\xA9</v></i>", "\xC3\xA9"},
      {"no declaration", "<i><v>\xC3\xA9</v></i>", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = XmlDocument::read(c.bytes);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->childText("v"), c.text);
  }
}

// The first six inputs are not well-formed: nothing to parse, no element, an unclosed root, a bare
// ampersand, an undeclared entity, two roots. The rest carry a DOCTYPE, which is refused even when
// it declares nothing.
TEST(XmlDocument, RefusedDocuments) {
  const char* cases[] = {
      "",
      "plain text",
      "<i><v>a</v>",
      "<i><v>a&b</v></i>",
      "<i><v>&undeclared;</v></i>",
      "<i></i><j></j>",
      "<!DOCTYPE i><i/>",
      "<!DOCTYPE i SYSTEM \"http://127.0.0.1:9/x.dtd\"><i/>",
      "<?xml version=\"1.0\"?><!DOCTYPE i [<!ENTITY e \"x\">]><i><v>&e;</v></i>",
      "<?xml version=\"1.0\"?><!DOCTYPE i [<!ENTITY e SYSTEM \"/etc/hostname\">]><i><v>&e;</v></i>",
  };
  for (const char* bytes : cases) {
    EXPECT_FALSE(XmlDocument::read(bytes)) << bytes;
  }
}

// Sound UTF-8 comes back unchanged, but malformed bytes do not: a lone FF is written as the byte
// FF, which the parser reads as U+00FF and returns as C3 BF.
TEST(XmlDocument, Latin1ContentRoundTrips) {
  struct Case {
    const char* name;
    std::string text;     // UTF-8
    std::string content;  // as written into an ISO-8859-1 document
    std::string readBack;
  };
  const Case cases[] = {
      {"ascii", "bob", "bob", "bob"},
      {"markup", "AT&T <x>", "AT&amp;T &lt;x&gt;", "AT&T <x>"},
      {"latin-1", "Ren\xC3\xA9 \xC3\xBF\xC3\xBE\xC3\x83", "Ren\xE9 \xFF\xFE\xC3",
       "Ren\xC3\xA9 \xC3\xBF\xC3\xBE\xC3\x83"},
      {"beyond latin-1", "\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80", "&#8364; &#26085; &#128512;",
       "\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"a byte that is no UTF-8", "a\xFF\xC3", "a\xFF\xC3", "a\xC3\xBF\xC3\x83"},
      {"an overlong sequence", "\xC0\xAF", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latin1Content(c.text), c.content);
    const auto doc = XmlDocument::read("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><i><v>" +
                                       latin1Content(c.text) + "</v></i>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->childText("v"), c.readBack);
  }
}

// Quotes and the lone byte E9 pass through, as escapeText() does not decode its input.
TEST(XmlDocument, EscapeText) {
  EXPECT_EQ(escapeText("AT&T <x> \"'\xE9"), "AT&amp;T &lt;x&gt; \"'\xE9");
  EXPECT_EQ(escapeText(""), "");
}

}  // namespace
}  // namespace velmo::xml
