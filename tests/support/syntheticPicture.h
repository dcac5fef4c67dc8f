#pragma once
// Synthetic camera pictures for codec tests and benchmarks: 24-bit bottom-up BGR with a
// gradient, a block that moves with the frame index, a red band at the top of the picture
// and a blue band at the bottom (so that a flipped picture shows).

#include <cmath>
#include <cstdint>
#include <vector>

namespace velmo::test_support {

inline std::vector<uint8_t> syntheticPicture(int width, int height, int frameIndex) {
  std::vector<uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
  const int band = (height / 8) & ~1;  // chroma is shared by row pairs
  const int blockSize = width / 6;
  const int blockX = (frameIndex * 3) % (width - blockSize);
  const int blockY = height / 3 + (frameIndex % 10);
  for (int y = 0; y < height; ++y) {  // y counts from the top of the picture
    uint8_t* row = bgr.data() + static_cast<std::size_t>(height - 1 - y) * width * 3;
    for (int x = 0; x < width; ++x) {
      uint8_t b = static_cast<uint8_t>(x * 255 / width);
      uint8_t g = static_cast<uint8_t>(y * 255 / height);
      uint8_t r = static_cast<uint8_t>(128 + 50 * std::sin((x + 2 * y) / 23.0));
      if (y < band) {
        b = 30;
        g = 30;
        r = 230;
      } else if (y >= height - band) {
        b = 230;
        g = 30;
        r = 30;
      } else if (x >= blockX && x < blockX + blockSize && y >= blockY && y < blockY + blockSize) {
        b = 250;
        g = 250;
        r = 250;
      }
      row[x * 3 + 0] = b;
      row[x * 3 + 1] = g;
      row[x * 3 + 2] = r;
    }
  }
  return bgr;
}

}  // namespace velmo::test_support
