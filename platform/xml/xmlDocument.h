#pragma once
// Reading small XML documents from the network (libxml2): no DTD, no entity expansion, no
// network access; a document with a DOCTYPE is refused, and so is one past the bounds of
// documentBounds.h, before the library sees it. The library's messages never reach stderr.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::xml {

// Why a document was not read.
struct ReadError {
  // Refused before parsing (past the bounds, or in an encoding that is not counted); else the
  // bytes were parsed and found wanting.
  bool refused = false;
  std::string message;  // the reason, or the library's first message
};

class XmlDocument {
public:
  // The parsed document; empty (saying why in error) when the bytes are refused, are not
  // well-formed XML or carry a DOCTYPE.
  static std::optional<XmlDocument> read(std::string_view bytes, ReadError& error);
  static std::optional<XmlDocument> read(std::string_view bytes);

  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  // The name of the document element.
  std::string rootName() const;

  // The text of the document element's first child element of that name, empty when there is
  // none: read through the encoding the document declares, and given back as UTF-8, the kit's
  // 8-bit text.
  std::string childText(std::string_view name) const;
  bool hasChild(std::string_view name) const;

private:
  struct Impl;
  explicit XmlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text with &, < and > written as entity references, for element content.
std::string escapeText(std::string_view text);

// UTF-8 text as the element content of a document that declares ISO-8859-1: &, < and > as
// entity references, characters up to U+00FF as their byte, the others as character
// references. A byte that is not part of a sound UTF-8 sequence is taken as a Latin-1
// character.
std::string latin1Content(std::string_view text);

}  // namespace velmo::xml
