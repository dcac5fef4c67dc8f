#include "viewer/ViewerAddress.h"

#include <string_view>
#include <vector>

namespace velmo::viewer {

namespace {

// The parts of the text, or empty when the characters or dots are wrong.
std::optional<std::array<std::string_view, 4>> splitParts(std::string_view text) {
  std::array<std::string_view, 4> parts;
  size_t dots = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (++dots > 3) return std::nullopt;
      parts[dots - 1] = text.substr(start, i - start);
      start = i + 1;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (dots != 3) return std::nullopt;
  parts[3] = text.substr(start);
  return parts;
}

// The value of a part, or empty when it is too long to read or above 255.
std::optional<unsigned> partValue(std::string_view part) {
  unsigned value = 0;
  for (char c : part) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

}  // namespace

bool IsBadIpText(std::string_view text) { return !ParseDottedQuad(text).has_value(); }

std::optional<std::array<uint8_t, 4>> ParseDottedQuad(std::string_view text) {
  const auto parts = splitParts(text);
  if (!parts) return std::nullopt;
  std::array<uint8_t, 4> bytes{};
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view part = (*parts)[i];
    if (part.empty()) return std::nullopt;
    // Parts 1 to 3 have at most 3 digits; the fourth is bounded only by its value.
    if (i < 3 && part.size() > 3) return std::nullopt;
    const auto value = partValue(part);
    if (!value) return std::nullopt;
    if (part.front() == '0' && (i == 0 || *value != 0)) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(*value);
  }
  return bytes;
}

}  // namespace velmo::viewer
