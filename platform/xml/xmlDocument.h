#pragma once
// Reading small XML documents from the network (libxml2): no DTD, no entity expansion, no
// network access; a document with a DOCTYPE is refused.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::xml {

class XmlDocument {
public:
  // The parsed document; empty when the bytes are not well-formed XML or carry a DOCTYPE.
  static std::optional<XmlDocument> read(std::string_view bytes);

  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  // The name of the document element.
  std::string rootName() const;

  // The text of the document element's first child element of that name, empty when there is
  // none. Text comes back in the document's 8-bit encoding when it declares ISO-8859-1 (the
  // bytes that were sent), else as UTF-8.
  std::string childText(std::string_view name) const;
  bool hasChild(std::string_view name) const;

private:
  struct Impl;
  explicit XmlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text with &, < and > written as entity references, for element content.
std::string escapeText(std::string_view text);

}  // namespace velmo::xml
