/*
 * Turns bytes into a libxml2 tree and answers questions about the root's children from it.
 * XmlDocument::read first has the bytes counted, which also settles the encoding, then parses them
 * with a handler that stops at a DOCTYPE and with the thread's error handlers redirected for the
 * duration. Only a well-formed tree with a root element gets into an XmlDocument, which owns it
 * and frees it. The accessors walk that tree without changing it. The two escaping functions go
 * the other way, from text to element content, and share no state with the reader.
 */
#include "platform/xml/xmlDocument.h"

#include "platform/xml/documentBounds.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace velmo::xml {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ParserFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// A DOCTYPE is where DTDs and entity declarations would begin: parsing ends there.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  // Any non-null value would do; read tests it after parsing to tell this stop from a syntax
  // error.
  ctxt->_private = ctxt;  // marks the refusal
  xmlStopParser(ctxt);
}

// The character at text[i] and its length in bytes; a byte that does not begin a sound UTF-8
// sequence stands for itself (a Latin-1 character).
std::pair<char32_t, std::size_t> nextCharacter(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // Continuation bytes (80 to BF) and bytes from F8 up match no pattern and get length 0.
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length <= 1 || i + length > text.size()) return {lead, 1};
  // Keeps the payload bits of the lead byte: the mask is 1F, 0F or 07 for lengths 2, 3 and 4. For
  // E2 82 AC the code grows from 2 to 82 to 20AC (hexadecimal).
  char32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return {lead, 1};
    code = code << 6 | (next & 0x3F);
  }
  // Indexed by length: the smallest code that needs that many bytes. C0 AF decodes to 2F, below
  // 80, so it is overlong and C0 stands alone; the length of 1 makes the caller look at AF by
  // itself next.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {lead, 1};
  return {code, length};
}

// While it lives, the library's messages on this thread come here instead of stderr: its
// encoding and input layers report without a parser context (so the parser's no-error option
// does not reach them) through the thread's handlers, which are put back afterwards, so that
// other users of the library are not disturbed. The first message is kept, the rest counted.
class ErrorCapture {
public:
  // The initialisers save the current handlers before the body replaces them. Captures on one
  // thread must end in the reverse order of their start, as each puts back what it found.
  ErrorCapture()
      : structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(this, structured);
    xmlSetGenericErrorFunc(this, generic);
  }
  ~ErrorCapture() {
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
    xmlSetGenericErrorFunc(genericContext_, generic_);
  }
  // The library holds this object's address as its context, and a copy would restore the handlers
  // a second time.
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  const std::string& first() const { return first_; }

private:
  static void structured(void* self, xmlError* error) {
    auto* capture = static_cast<ErrorCapture*>(self);
    // Only the very first report can supply the text; if it has none, first_ stays empty and read
    // falls back on its own reason.
    if (capture->count_++ == 0 && error != nullptr && error->message != nullptr) capture->keep(error->message);
  }
  static void generic(void* self, const char* format, ...) {
    auto* capture = static_cast<ErrorCapture*>(self);
    if (capture->count_++ != 0 || format == nullptr) return;
    char text[256];
    va_list args;
    va_start(args, format);
    // Cuts a message longer than 255 characters and still ends it with a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    capture->keep(text);
  }
  void keep(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
    first_ = message;
  }

  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
  xmlGenericErrorFunc generic_;
  void* genericContext_;
  std::string first_;
  std::size_t count_ = 0;
};

// Looks at direct children only and skips text and comments between them; with duplicates the
// first one wins.
const xmlNode* firstChildElement(const xmlDoc* doc, std::string_view name) {
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr) return nullptr;
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && std::string_view(reinterpret_cast<const char*>(n->name)) == name) {
      return n;
    }
  }
  return nullptr;
}

}  // namespace

// Keeps libxml2's types out of the header. The move operations and the destructor are defined
// below it because unique_ptr needs the complete type to delete it.
struct XmlDocument::Impl {
  std::unique_ptr<xmlDoc, DocFree> doc;
};

XmlDocument::XmlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

std::optional<XmlDocument> XmlDocument::read(std::string_view bytes) {
  ReadError ignored;
  return read(bytes, ignored);
}

std::optional<XmlDocument> XmlDocument::read(std::string_view bytes, ReadError& error) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { xmlInitParser(); });
  error = ReadError{};
  const auto encoding = CheckDocumentBounds(bytes, &error.message);
  if (!encoding) {
    error.refused = true;
    return std::nullopt;
  }
  // Prefers the library's own message when one was captured; refused stays false, as the bytes did
  // reach the parser.
  const auto malformed = [&](const char* why) {
    if (error.message.empty()) error.message = why;
    return std::nullopt;
  };

  // Declared before the parser context and the tree, so it is destroyed after them and still
  // catches messages from freeing them.
  ErrorCapture capture;
  std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return malformed("no parser");
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->externalSubset = refuseDoctype;
  ctxt->_private = nullptr;

  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDATTR: nothing outside the bytes is
  // read and no entity is substituted. The bytes are decoded as they were counted: the
  // declaration switches no decoder.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                      XML_PARSE_IGNORE_ENC;
  // The cast to int cannot overflow, as a document above kMaxDocumentBytes does not get this far.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                                                         nullptr, encoding->name.c_str(), options));
  error.message = capture.first();
  // Tested before well-formedness, since a stopped parse may also leave no tree and would then be
  // reported as a syntax error.
  if (ctxt->_private != nullptr) return malformed("a document with a DOCTYPE");
  if (!doc || !ctxt->wellFormed) return malformed("not well-formed");
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return malformed("a document with a DOCTYPE");
  if (xmlDocGetRootElement(doc.get()) == nullptr) return malformed("no document element");

  // Clears a message captured during a parse that succeeded, so that success leaves error empty.
  error = ReadError{};
  auto impl = std::make_unique<Impl>();
  impl->doc = std::move(doc);
  return XmlDocument(std::move(impl));
}

std::string XmlDocument::rootName() const {
  const xmlNode* root = xmlDocGetRootElement(impl_->doc.get());
  return root != nullptr ? std::string(reinterpret_cast<const char*>(root->name)) : std::string();
}

bool XmlDocument::hasChild(std::string_view name) const {
  return firstChildElement(impl_->doc.get(), name) != nullptr;
}

// An absent child and an empty one both give an empty string; hasChild tells them apart. The
// library returns an allocated copy, which has to go back through xmlFree. A moved-from document
// has no impl_ and must not be asked.
std::string XmlDocument::childText(std::string_view name) const {
  const xmlNode* node = firstChildElement(impl_->doc.get(), name);
  if (node == nullptr) return {};
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

// Works byte by byte, so it suits encodings in which ASCII bytes stand only for themselves. Quotes
// are left alone, which makes the result unfit for attribute values.
std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string latin1Content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [code, length] = nextCharacter(text, i);
    // The length is at least 1, so the loop moves on even over bytes that are no UTF-8.
    i += length;
    if (code == '&') {
      out += "&amp;";
    } else if (code == '<') {
      out += "&lt;";
    } else if (code == '>') {
      out += "&gt;";
    } else if (code <= 0xFF) {
      out.push_back(static_cast<char>(code));
    } else {
      char reference[16];
      // The longest reference, &#1114111;, takes 11 bytes with its null.
      std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(code));
      out += reference;
    }
  }
  return out;
}

}  // namespace velmo::xml
