#pragma once
// 128-bit identifiers of classes, interfaces, categories and instances, and their text form
// with braces ("{0002DF01-0000-0000-C000-000000000046}", 38 characters).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmo::com {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};

// Reads the text form with braces; case does not matter. Empty when malformed.
constexpr std::optional<GUID> parseGuid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Offsets of the 16 bytes in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  constexpr int offsets[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
  for (int dash : {9, 14, 19, 24})
    if (text[dash] != '-') return std::nullopt;
  uint8_t bytes[16] = {};
  for (int i = 0; i < 16; ++i) {
    const int hi = hex(text[offsets[i]]);
    const int lo = hex(text[offsets[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  GUID g;
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// For identifiers written in code: a malformed literal stops the build.
consteval GUID guidLiteral(const char* text) {
  std::string_view view(text);
  auto g = parseGuid(view);
  if (!g) throw std::logic_error("malformed GUID literal");
  return *g;
}

// Upper-case hexadecimal with braces.
std::string guidText(const GUID& g);

// A new random (version 4) identifier.
GUID newGuid();

}  // namespace velmo::com
