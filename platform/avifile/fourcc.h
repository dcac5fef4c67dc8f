#pragma once
// Four-character codes as the platform's multimedia I/O makes them.

#include <cstdint>
#include <string>

namespace velmo::avifile {

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | (std::uint32_t(std::uint8_t(b)) << 8) |
         (std::uint32_t(std::uint8_t(c)) << 16) | (std::uint32_t(std::uint8_t(d)) << 24);
}

// mmioStringToFOURCC without flags: the first four characters as they are, blank-padded.
std::uint32_t stringToFourcc(const std::string& text);
// The code's four bytes in memory order.
std::string fourccToString(std::uint32_t code);

constexpr std::uint32_t kStreamTypeVideo = fourcc('v', 'i', 'd', 's');
constexpr std::uint32_t kStreamTypeAudio = fourcc('a', 'u', 'd', 's');
constexpr std::uint32_t kCompressorTypeVideo = fourcc('v', 'i', 'd', 'c');

}  // namespace velmo::avifile
