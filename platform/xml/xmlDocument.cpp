#include "platform/xml/xmlDocument.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <strings.h>

#include <cstring>
#include <mutex>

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
  ctxt->_private = ctxt;  // marks the refusal
  xmlStopParser(ctxt);
}

bool isLatin1(const xmlChar* encoding) {
  if (encoding == nullptr) return false;
  const char* e = reinterpret_cast<const char*>(encoding);
  return strcasecmp(e, "iso-8859-1") == 0 || strcasecmp(e, "latin1") == 0 ||
         strcasecmp(e, "iso_8859-1") == 0 || strcasecmp(e, "latin-1") == 0;
}

// libxml2 keeps text as UTF-8; an ISO-8859-1 document's text goes back to its own bytes.
// A character beyond U+00FF (only a character reference can make one) becomes '?'.
std::string utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
      i += 2;
    } else {
      const std::size_t len = (c & 0xF0) == 0xE0 ? 3 : 4;
      out.push_back('?');
      i += len;
    }
  }
  return out;
}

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

struct XmlDocument::Impl {
  std::unique_ptr<xmlDoc, DocFree> doc;
  bool latin1 = false;
};

XmlDocument::XmlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

std::optional<XmlDocument> XmlDocument::read(std::string_view bytes) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { xmlInitParser(); });
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;

  std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return std::nullopt;
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->externalSubset = refuseDoctype;
  ctxt->_private = nullptr;

  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDATTR: nothing outside the bytes is
  // read and no entity is substituted.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
  if (!doc || ctxt->_private != nullptr || !ctxt->wellFormed) return std::nullopt;
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return std::nullopt;
  if (xmlDocGetRootElement(doc.get()) == nullptr) return std::nullopt;

  auto impl = std::make_unique<Impl>();
  impl->latin1 = isLatin1(doc->encoding);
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

std::string XmlDocument::childText(std::string_view name) const {
  const xmlNode* node = firstChildElement(impl_->doc.get(), name);
  if (node == nullptr) return {};
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return impl_->latin1 ? utf8ToLatin1(text) : text;
}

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

}  // namespace velmo::xml
