/*
 * Feeds hand-built byte strings to XmlDocument::read and checks what comes back: the texts of the
 * root's children as UTF-8, or an empty result. Most tests loop over a table of named cases, with
 * SCOPED_TRACE putting the case's name into a failure. Three helpers build inputs too long or too
 * awkward to write out: wide, manyAttributes and repeated. Where ReadError is checked, its refused
 * flag tells a document turned away by the count from one the parser rejected. The escaping
 * functions are compared with exact bytes, and latin1Content is also read back through the parser.
 */
#include "platform/xml/xmlDocument.h"

#include <gtest/gtest.h>
#include <libxml/xmlerror.h>

#include <chrono>
#include <string>

#include "platform/xml/documentBounds.h"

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
  // The text of all descendants is joined in document order: "in" from the inner element, then
  // "side".
  EXPECT_EQ(doc->childText("nested"), "inside");
  EXPECT_EQ(doc->childText("b"), "");  // not a child of the root
  EXPECT_TRUE(doc->hasChild("empty"));
  EXPECT_EQ(doc->childText("empty"), "");
  EXPECT_FALSE(doc->hasChild("missing"));
  EXPECT_EQ(doc->childText("missing"), "");
  EXPECT_EQ(doc->childText("cdata"), "x<y&z");
  EXPECT_EQ(doc->childText("ent"), "<&>A");
}

// The input is bytes in the declared encoding and the result is UTF-8: the single byte E9 under
// iso-8859-1 comes back as C3 A9. The hexadecimal and decimal references in the third case both
// name U+20AC, so a character outside the declared encoding still arrives.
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

// Only the empty result matters here, whichever stage gives it. The DOCTYPE cases include one
// without any declaration in it, so the DOCTYPE alone has to be enough for the document to be
// turned away.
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

// text as UTF-16 or UCS-4 code units (ASCII only), with a byte order mark first when asked.
std::string wide(std::string_view text, std::size_t unit, bool bigEndian, bool mark) {
  std::string out;
  const auto put = [&](char32_t c) {
    for (std::size_t k = 0; k < unit; ++k) {
      // Picks the byte to write at position k. For two-byte units the shifts run 0, 8 in
      // little-endian order and 8, 0 in big-endian order, so the mark 0xFEFF becomes FF FE or FE
      // FF.
      const std::size_t shift = 8 * (bigEndian ? unit - 1 - k : k);
      out.push_back(static_cast<char>((c >> shift) & 0xFF));
    }
  };
  if (mark) put(0xFEFF);
  for (const char c : text) put(static_cast<unsigned char>(c));
  return out;
}

// The names a0, a1 and so on are all different, since a repeated attribute name on one element
// would make the document ill-formed and the case up to the bound could not be read.
std::string manyAttributes(std::size_t count) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><info><auth";
  for (std::size_t i = 0; i < count; ++i) doc += " a" + std::to_string(i) + "=\"\"";
  return doc + ">x</auth></info>";
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(XmlDocument, WideEncodingsByTheirFirstBytes) {
  // The declaration names no encoding, so the mark or the pattern of zero bytes around the first
  // '<' is all there is to go by: 3C 00 for little-endian UTF-16, 3C 00 00 00 for little-endian
  // UCS-4.
  const std::string doc = "<?xml version=\"1.0\"?><i><v>wide</v></i>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"utf-16le with mark", wide(doc, 2, false, true)},
      {"utf-16be with mark", wide(doc, 2, true, true)},
      {"utf-16le without mark", wide(doc, 2, false, false)},
      {"utf-16be without mark", wide(doc, 2, true, false)},
      {"ucs-4le", wide(doc, 4, false, false)},
      {"ucs-4be", wide(doc, 4, true, false)},
      {"utf-8 with mark", "\xEF\xBB\xBF" + doc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = XmlDocument::read(c.bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->childText("v"), "wide");
  }
}

TEST(XmlDocument, DocumentsPastTheBoundsAreRefusedBeforeTheyAreParsed) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each document is meant to pass a particular bound. The one with 105,000 attributes is
  // 1,043,960 bytes, just under the 1,048,576 allowed, so its size is not what rules it out. The
  // 1000 elements with two attributes each show that attributes are summed over the document: 2000
  // against 1000.
  const Case cases[] = {
      {"7,000 attributes on one element", manyAttributes(7000)},
      {"105,000 attributes in 1 MiB", manyAttributes(105000).substr(0, kMaxDocumentBytes)},
      {"attributes over many elements", head + "<i>" + repeated("<a b='' c=''/>", kMaxAttributes) + "</i>"},
      {"namespace declarations", head + "<i" + repeated(" xmlns:n=''", kMaxAttributes + 1) + "/>"},
      {"too many elements", head + "<i>" + repeated("<a/>", kMaxMarkup) + "</i>"},
      {"too many comments", head + "<i>" + repeated("<!---->", kMaxMarkup) + "</i>"},
      {"too deep", head + repeated("<a>", kMaxDepth + 1) + repeated("</a>", kMaxDepth + 1)},
      {"too large", head + "<i><v>" + std::string(kMaxDocumentBytes, 'x') + "</v></i>"},
      {"utf-16 attributes", wide(manyAttributes(7000), 2, false, true)},
      {"declared in a decoder's encoding",
       "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>" + wide("<i><v>x</v></i>", 2, false, false)},
      {"ebcdic", "\x4C\x6F\xA7\x94\x93\x40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadError error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(XmlDocument::read(c.bytes, error));
    // Without this check a document that went through the parser and failed there would pass the
    // test too.
    EXPECT_TRUE(error.refused);
    EXPECT_FALSE(error.message.empty());
    // Counting is linear: far under what parsing such a document costs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  }
}

TEST(XmlDocument, DocumentsWithinTheBoundsAreRead) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>";
  struct Case {
    const char* name;
    std::string bytes;
    // The child expected to hold "x"; manyAttributes puts it in auth, hence the override in its
    // case.
    const char* child = "v";
  };
  // The counts sit on the bounds: 1995 empty elements, the four tags of i and v and the
  // declaration make 2000, and i with 63 nested elements makes a depth of 64. The markup inside
  // the comment, the CDATA section and the instruction would pass the bounds if it were counted.
  const Case cases[] = {
      {"attributes up to the bound", manyAttributes(kMaxAttributes), "auth"},
      {"elements up to the bound", head + "<i>" + repeated("<a/>", kMaxMarkup - 5) + "<v>x</v></i>"},
      {"nested up to the bound",
       head + "<i><v>x</v>" + repeated("<a>", kMaxDepth - 1) + repeated("</a>", kMaxDepth - 1) + "</i>"},
      {"'>' '<' and '=' inside values and text", head + "<i a='>=' b=\"'=&lt;\"><v>x</v>a=b=c></i>"},
      {"markup inside comments, CDATA and instructions", head + "<i><!--" + repeated("<a b=''>", kMaxMarkup) +
                                                             "--><v>x</v><![CDATA[" + repeated("<a>", kMaxMarkup) +
                                                             "]]><?p " + repeated("<a>", kMaxMarkup) + "?></i>"},
      {"a large text", head + "<i><v>x</v><w>" + std::string(kMaxDocumentBytes - 200, 'y') + "</w></i>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadError error;
    const auto doc = XmlDocument::read(c.bytes, error);
    ASSERT_TRUE(doc) << error.message;
    EXPECT_FALSE(error.refused);
    EXPECT_EQ(doc->childText(c.child), "x");
  }
}

// Stands in for another user's handler; context points to that user's int counter.
void countCall(void* context, xmlError*) { ++*static_cast<int*>(context); }

TEST(XmlDocument, TheLibrarysMessagesGoToTheCallerNotToStderr) {
  // A lone surrogate in UTF-16: the decoder reports it outside the parser.
  const std::string doc = wide("<?xml version=\"1.0\"?><i><v>", 2, false, true) + std::string("\x00\xD8", 2) +
                          wide("</v></i>", 2, false, false);
  // Whoever else uses the library on this thread keeps its handler.
  int othersCalls = 0;
  // Installed before the reads, so that the checks below can see both that it was never called and
  // that handler and context are back in place.
  xmlSetStructuredErrorFunc(&othersCalls, countCall);
  testing::internal::CaptureStderr();
  ReadError error;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(XmlDocument::read(doc, error));
  EXPECT_FALSE(XmlDocument::read("<i><v>a&b</v></i>", error));
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "");
  // Each read resets error, so these two checks speak of the last document only: it passed the
  // count and the parser found fault with it.
  EXPECT_FALSE(error.refused);
  EXPECT_FALSE(error.message.empty());
  EXPECT_EQ(othersCalls, 0);
  EXPECT_EQ(xmlStructuredError, &countCall);
  EXPECT_EQ(xmlStructuredErrorContext, &othersCalls);
  // The handler's context is a local of this test; left installed, it would dangle for whatever
  // uses the library next on this thread.
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST(XmlDocument, Latin1ContentRoundTrips) {
  struct Case {
    const char* name;
    std::string text;     // UTF-8
    std::string content;  // as written into an ISO-8859-1 document
    std::string readBack;
  };
  // In the last two cases readBack differs from text, because bytes that are no UTF-8 turn into
  // Latin-1 characters: FF comes back as C3 BF. The C3 at the end of its string is a sequence cut
  // short and counts as such a byte.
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

// Quotes stay as they are, and so does the byte E9: no encoding is assumed.
TEST(XmlDocument, EscapeText) {
  EXPECT_EQ(escapeText("AT&T <x> \"'\xE9"), "AT&amp;T &lt;x&gt; \"'\xE9");
  EXPECT_EQ(escapeText(""), "");
}

}  // namespace
}  // namespace velmo::xml
