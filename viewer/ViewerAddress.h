#pragma once
// The check of the server address from the command line, and its four byte values. The socket
// address is built from the values, never from the text by a resolver of its own rules.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmo::viewer {

// True when the text is not an acceptable dotted IPv4 address: digits and exactly three dots,
// no empty part, parts 1 to 3 of at most 3 digits, no leading "0" except in a part whose value
// is 0 (and never in part 1), every part at most 255.
bool IsBadIpText(std::string_view text);

// The four values of a text that IsBadIpText accepts; empty otherwise.
std::optional<std::array<uint8_t, 4>> ParseDottedQuad(std::string_view text);

}  // namespace velmo::viewer
