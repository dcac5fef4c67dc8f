#pragma once
// What a document from outside may hold before the XML library sees it. Some of the library's
// costs grow with the square of a count (attributes of one element, namespaces in scope), so a
// document is counted first, in one linear pass, and refused past these bounds. They lie far
// above what the kit's documents and the central server's replies hold (a handful of elements,
// no attributes, depth 2).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::xml {

inline constexpr std::size_t kMaxDocumentBytes = std::size_t(1) << 20;
inline constexpr std::size_t kMaxMarkup = 2000;      // tags, comments, processing instructions, CDATA
inline constexpr std::size_t kMaxAttributes = 1000;  // in the whole document, namespace declarations included
inline constexpr std::size_t kMaxDepth = 64;         // elements open at once

// How a document's bytes are to be decoded, as its first bytes and its declaration say.
struct DocumentEncoding {
  std::string name;        // the name the XML library knows it by
  std::size_t unit = 1;    // bytes a code unit: 1, 2 (UTF-16) or 4 (UCS-4)
  bool bigEndian = false;  // for units of 2 or 4 bytes
};

// The encoding to read bytes with, when the document stays within the bounds above and is in an
// encoding whose markup can be counted (8-bit encodings in which the ASCII markup characters
// are themselves, UTF-16, UCS-4); empty with *reason otherwise.
std::optional<DocumentEncoding> CheckDocumentBounds(std::string_view bytes, std::string* reason);

}  // namespace velmo::xml
