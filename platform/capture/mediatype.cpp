/*
 * Builds the readable text of a media type, with compressionText() supplying the name of the
 * compression code.
 */
#include "platform/capture/mediatype.h"

#include <cstdio>

namespace velmo::capture {

std::string compressionText(uint32_t compression) {
  switch (compression) {
    case 0: return "RGB";
    case 1: return "RLE8";
    case 2: return "RLE4";
    case 3: return "BITFIELDS";
    default: break;
  }
  std::string text(4, ' ');
  // The lowest byte comes first: 0x47504A4D gives 4D, 4A, 50, 47, which reads "MJPG".
  for (int i = 0; i < 4; ++i) text[i] = char((compression >> (8 * i)) & 0xFF);
  return text;
}

std::string describeMediaType(const MediaType& type) {
  char tail[96];
  std::snprintf(tail, sizeof tail, "%s %dX%d, %d bits", compressionText(type.compression).c_str(), int(type.width),
                int(type.height), int(type.bitCount));
  return "Video " + type.subtype + (type.videoInfo2 ? " VideoInfo2 " : " VideoInfo ") + tail;
}

}  // namespace velmo::capture
