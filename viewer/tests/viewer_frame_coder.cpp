// Codes frames for the viewer's tests with the codec bridge's encoder: a solid picture of one
// colour, or colour bars, written as a little-endian 32-bit length before each coded frame.
//
//   viewer_frame_coder OUT WIDTH HEIGHT COUNT solid RRGGBB | bars

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec_bridge/zolvideoextLibrary.h"

namespace {

// Bottom-up BGR rows of one colour, or of eight vertical bars.
std::vector<uint8_t> picture(int width, int height, const std::string& kind, uint32_t rgb) {
  static const uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};
  std::vector<uint8_t> raw(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t c = kind == "bars" ? bars[(x * 8) / width] : rgb;
      uint8_t* p = raw.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
      p[0] = static_cast<uint8_t>(c);
      p[1] = static_cast<uint8_t>(c >> 8);
      p[2] = static_cast<uint8_t>(c >> 16);
    }
  }
  return raw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s OUT WIDTH HEIGHT COUNT solid RRGGBB | bars\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const int count = std::atoi(argv[4]);
  const std::string kind = argv[5];
  const uint32_t rgb = argc > 6 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 16)) : 0;
  std::string error;
  auto bridge = velmo::codec_bridge::ZolVideoExtLibrary::open(&error);
  if (!bridge) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (bridge->StartEncoder(5, width, height) != 0) {
    std::fprintf(stderr, "the encoder refuses %dx%d\n", width, height);
    return 1;
  }
  const auto raw = picture(width, height, kind, rgb);
  std::vector<uint8_t> coded(kZolMaxCodedFrameBytes);
  std::ofstream out(argv[1], std::ios::binary);
  for (int i = 0; i < count; ++i) {
    const int32_t n = bridge->Encode(i == 0 ? 1 : 0, raw.data(), coded.data(), static_cast<int32_t>(raw.size()));
    if (n <= 0) {
      std::fprintf(stderr, "frame %d did not code\n", i);
      return 1;
    }
    const uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 24)};
    out.write(reinterpret_cast<const char*>(length), 4);
    out.write(reinterpret_cast<const char*>(coded.data()), n);
  }
  bridge->EndEncoder();
  return out.good() ? 0 : 1;
}
