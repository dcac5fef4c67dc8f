// The count the XML reader makes before the library parses a document: whatever it lets
// through, parsed as the reader parses it, holds no more tags, attributes and depth than the
// bounds (the count never undercounts); and the reader itself never accepts a document the
// count refused. Input: the document.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/xml/documentBounds.h"
#include "platform/xml/xmlDocument.h"

using namespace velmo::xml;

namespace {

struct Counts {
  std::size_t elements = 0, attributes = 0, depth = 0;
};

void count(const xmlNode* node, std::size_t depth, Counts& counts) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    ++counts.elements;
    if (depth + 1 > counts.depth) counts.depth = depth + 1;
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) ++counts.attributes;
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) ++counts.attributes;
    count(node->children, depth + 1, counts);
  }
}

void ignore(void*, xmlError*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto encoding = CheckDocumentBounds(bytes, nullptr);
  ReadError error;
  const bool read = XmlDocument::read(bytes, error).has_value();
  if (!encoding) {
    if (read || !error.refused) __builtin_trap();
    return 0;
  }
  if (error.refused) __builtin_trap();
  xmlSetStructuredErrorFunc(nullptr, ignore);
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                      XML_PARSE_IGNORE_ENC;
  xmlDoc* doc = xmlReadMemory(bytes.data(), int(bytes.size()), nullptr, encoding->name.c_str(), options);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (doc == nullptr) return 0;
  Counts counts;
  count(xmlDocGetRootElement(doc), 0, counts);
  xmlFreeDoc(doc);
  if (counts.elements > kMaxMarkup || counts.attributes > kMaxAttributes || counts.depth > kMaxDepth)
    __builtin_trap();
  return 0;
}
