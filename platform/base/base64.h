#pragma once
// Base64 text (RFC 4648, standard alphabet, '=' padding).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::base {

std::string base64Encode(std::span<const uint8_t> data);
std::string base64Encode(std::string_view data);

// Decodes text; line breaks and blanks between groups are skipped. Empty on any other
// character outside the alphabet, on misplaced padding or on a truncated group.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace velmo::base
