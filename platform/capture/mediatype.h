#pragma once
// A media type of a capture pin as the graph describes it: the bitmap header values of a
// VideoInfo (or VideoInfo2) record, and the text that names it.

#include <cstdint>
#include <string>

namespace velmo::capture {

// biCompression codes: 0..3 are the named ones, anything else is a four-character code.
constexpr uint32_t kCompressionRgb = 0;
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

struct MediaType {
  uint32_t compression = kCompressionRgb;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitCount = 24;
  bool videoInfo2 = false;
  int64_t avgTimePerFrame = 666666;  // 100 ns units (15 frames a second)
  uint32_t nativeFormat = 0;         // the backend's own format code (V4L2 pixel format)
  std::string subtype = "RGB24";     // the subtype's name, as the description's prefix shows it
};

// "RGB", "RLE8", "RLE4", "BITFIELDS", else the four characters in memory order.
std::string compressionText(uint32_t compression);

// The platform's text for the type: major type, subtype, format type, then
// "%s %dX%d, %d bits" of the bitmap header, e.g. "Video RGB24 VideoInfo RGB 320X240, 24 bits".
std::string describeMediaType(const MediaType& type);

}  // namespace velmo::capture
