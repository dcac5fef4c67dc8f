#include "platform/xml/documentBounds.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmo::xml {

namespace {

// The code units of a document, read as its encoding lays them out.
class Units {
public:
  Units(std::string_view bytes, const DocumentEncoding& encoding)
      : bytes_(bytes), unit_(encoding.unit), big_(encoding.bigEndian), count_(bytes.size() / encoding.unit) {}

  std::size_t size() const { return count_; }
  char32_t operator[](std::size_t i) const {
    const std::size_t at = i * unit_;
    char32_t value = 0;
    for (std::size_t k = 0; k < unit_; ++k) {
      const auto byte = static_cast<unsigned char>(bytes_[at + (big_ ? k : unit_ - 1 - k)]);
      value = value << 8 | byte;
    }
    return value;
  }
  // Whether the units from i on begin with the ASCII text.
  bool startsWith(std::size_t i, std::string_view text) const {
    if (i + text.size() > count_) return false;
    for (std::size_t k = 0; k < text.size(); ++k)
      if ((*this)[i + k] != static_cast<unsigned char>(text[k])) return false;
    return true;
  }
  // The index just past the first occurrence of the ASCII text at or after i; size() if none.
  std::size_t pastNext(std::size_t i, std::string_view text) const {
    for (; i < count_; ++i)
      if ((*this)[i] == static_cast<unsigned char>(text[0]) && startsWith(i, text)) return i + text.size();
    return count_;
  }

private:
  std::string_view bytes_;
  std::size_t unit_;
  bool big_;
  std::size_t count_;
};

bool startsWithBytes(std::string_view bytes, std::initializer_list<unsigned char> prefix) {
  if (bytes.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// 8-bit encodings (and multibyte ones whose trailing bytes never fall on ASCII punctuation) in
// which <, >, =, quotes, /, ! and ? are always those ASCII bytes, so that counting bytes counts
// the markup.
bool markupIsAscii(std::string_view name) {
  const std::string n = upper(name);
  static constexpr std::array<std::string_view, 11> exact = {"UTF-8",     "UTF8",    "US-ASCII", "ASCII",
                                                             "SHIFT_JIS", "SJIS",    "EUC-JP",   "EUC-KR",
                                                             "GB2312",    "GB18030", "BIG5"};
  static constexpr std::array<std::string_view, 8> prefixes = {"ISO-8859-",   "ISO8859-", "ISO_8859-", "LATIN",
                                                               "WINDOWS-125", "CP125",    "KOI8-",     "GBK"};
  if (std::find(exact.begin(), exact.end(), n) != exact.end()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return n.rfind(p, 0) == 0; });
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding named in an XML declaration at the start of 8-bit bytes; empty when none is.
std::string declaredEncoding(std::string_view bytes) {
  if (bytes.size() < 6 || bytes.substr(0, 5) != "<?xml" || !isBlank(bytes[5])) return {};
  const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
  std::size_t i = declaration.find("encoding");
  if (i == std::string_view::npos) return {};
  i += 8;
  while (i < declaration.size() && isBlank(declaration[i])) ++i;
  if (i >= declaration.size() || declaration[i] != '=') return {};
  ++i;
  while (i < declaration.size() && isBlank(declaration[i])) ++i;
  if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return {};
  const char quote = declaration[i++];
  const std::size_t end = declaration.find(quote, i);
  if (end == std::string_view::npos) return {};
  return std::string(declaration.substr(i, end - i));
}

// As the XML library guesses from the first bytes; then, for 8-bit text, the declaration.
std::optional<DocumentEncoding> encodingOf(std::string_view bytes, std::string* reason) {
  if (startsWithBytes(bytes, {0x00, 0x00, 0x00, 0x3C})) return DocumentEncoding{"UCS-4BE", 4, true};
  if (startsWithBytes(bytes, {0x3C, 0x00, 0x00, 0x00})) return DocumentEncoding{"UCS-4LE", 4, false};
  if (startsWithBytes(bytes, {0x00, 0x00, 0x3C, 0x00}) || startsWithBytes(bytes, {0x00, 0x3C, 0x00, 0x00}) ||
      startsWithBytes(bytes, {0x4C, 0x6F, 0xA7, 0x94})) {
    *reason = "a document in an encoding that is not read (UCS-4 in a mixed byte order, or EBCDIC)";
    return std::nullopt;
  }
  if (startsWithBytes(bytes, {0x3C, 0x00, 0x3F, 0x00}) || startsWithBytes(bytes, {0xFF, 0xFE}))
    return DocumentEncoding{"UTF-16LE", 2, false};
  if (startsWithBytes(bytes, {0x00, 0x3C, 0x00, 0x3F}) || startsWithBytes(bytes, {0xFE, 0xFF}))
    return DocumentEncoding{"UTF-16BE", 2, true};
  if (startsWithBytes(bytes, {0xEF, 0xBB, 0xBF})) return DocumentEncoding{"UTF-8", 1, false};
  const std::string declared = declaredEncoding(bytes);
  if (declared.empty()) return DocumentEncoding{"UTF-8", 1, false};
  if (!markupIsAscii(declared)) {
    *reason = "a document declared in an encoding that is not read: " + declared;
    return std::nullopt;
  }
  return DocumentEncoding{declared, 1, false};
}

}  // namespace

std::optional<DocumentEncoding> CheckDocumentBounds(std::string_view bytes, std::string* reason) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  if (bytes.size() > kMaxDocumentBytes) {
    *reason = "a document larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
    return std::nullopt;
  }
  auto encoding = encodingOf(bytes, reason);
  if (!encoding) return std::nullopt;

  const Units u(bytes, *encoding);
  std::size_t markup = 0, attributes = 0, depth = 0;
  std::size_t i = 0;
  while (i < u.size()) {
    if (u[i] != '<') {
      ++i;
      continue;
    }
    if (++markup > kMaxMarkup) {
      *reason = "a document of more than " + std::to_string(kMaxMarkup) + " tags";
      return std::nullopt;
    }
    // What the library reads as one piece ends where it does: comments, CDATA and processing
    // instructions at their first closing sequence, other tags at '>'.
    if (u.startsWith(i, "<!--")) {
      i = u.pastNext(i + 4, "-->");
    } else if (u.startsWith(i, "<![CDATA[")) {
      i = u.pastNext(i + 9, "]]>");
    } else if (u.startsWith(i, "<?")) {
      i = u.pastNext(i + 2, "?>");
    } else if (u.startsWith(i, "</")) {
      i = u.pastNext(i + 2, ">");
      if (depth > 0) --depth;
    } else if (u.startsWith(i, "<!")) {
      i = u.pastNext(i + 2, ">");
    } else {
      // A start tag: every attribute has its '='; values cannot hold '<', so a '<' ends the tag
      // whatever the quotes say.
      bool closed = false;
      char32_t previous = 0;
      for (++i; i < u.size();) {
        const char32_t c = u[i];
        if (c == '<') break;
        ++i;
        if (c == '>') {
          closed = previous != '/';
          break;
        }
        if (c == '"' || c == '\'') {
          while (i < u.size() && u[i] != c && u[i] != '<') ++i;
          if (i < u.size() && u[i] == c) ++i;
        } else if (c == '=' && ++attributes > kMaxAttributes) {
          *reason = "a document of more than " + std::to_string(kMaxAttributes) + " attributes";
          return std::nullopt;
        }
        previous = c;
      }
      if (closed && ++depth > kMaxDepth) {
        *reason = "a document nested deeper than " + std::to_string(kMaxDepth) + " elements";
        return std::nullopt;
      }
    }
  }
  return encoding;
}

}  // namespace velmo::xml
