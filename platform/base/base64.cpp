/*
 * Converts bytes to Base64 text and back, in groups of three bytes and four symbols. Both
 * directions gather a group in one 24-bit number, with the first byte or symbol in the highest
 * bits. The decoder looks symbols up in a table built at compile time from the encoder's alphabet,
 * so the two cannot disagree.
 */
#include "platform/base/base64.h"

#include <array>

namespace velmo::base {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 to stand apart.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto decodeTable = makeDecodeTable();

bool isBlank(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

}  // namespace

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // The missing bytes count as zero bits and '=' fills the group: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Blanks are skipped even inside a group. Empty text decodes to an empty vector, not to nullopt.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int have = 0;     // symbols of the current group
  int padding = 0;  // '=' seen in the current group
  bool ended = false;
  for (char c : text) {
    if (isBlank(c)) continue;
    if (ended) return std::nullopt;  // text after a padded group
    if (c == '=') {
      // One symbol carries only 6 bits, too few for a byte, so padding can start at the third
      // place at the earliest.
      if (have < 2) return std::nullopt;
      ++padding;
      // Padding shifts the group too, so that the bytes sit at the same places as in a full one.
      group <<= 6;
      ++have;
    } else {
      // The cast keeps characters above 127 from becoming negative indexes where char is signed.
      const int8_t v = decodeTable[static_cast<uint8_t>(c)];
      if (v < 0 || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      if (padding < 2) out.push_back(static_cast<uint8_t>(group >> 8));
      if (padding < 1) out.push_back(static_cast<uint8_t>(group));
      ended = padding > 0;
      group = 0;
      have = 0;
      padding = 0;
    }
  }
  if (have != 0) return std::nullopt;
  return out;
}

}  // namespace velmo::base
