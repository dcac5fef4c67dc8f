#pragma once
// A stand-in for the codec bridge's encoder: frames are 'K' or 'D', then the picture's first
// byte, padded to a size the test chooses; it records starts and levels.

#include <cstdint>
#include <cstring>
#include <vector>

#include "server_control/FramePath.h"

namespace velmo::server_control::fakes {

struct FakeEncoder {
  static inline int32_t frameSize = 16;
  static inline bool refuseStart = false;
  static inline int starts = 0;
  static inline int ends = 0;
  static inline std::vector<int32_t> levels;
  static inline int32_t width = 0, height = 0;

  static int32_t start(int32_t level, int32_t w, int32_t h) {
    ++starts;
    levels.push_back(level);
    width = w, height = h;
    return refuseStart ? -1 : 0;
  }
  static int32_t encode(int32_t key, const void* source, void* destination, int32_t) {
    auto* out = static_cast<uint8_t*>(destination);
    std::memset(out, 0, std::size_t(frameSize > 0 ? frameSize : 0));
    if (frameSize > 0) out[0] = key ? 'K' : 'D';
    if (frameSize > 1) out[1] = *static_cast<const uint8_t*>(source);
    return frameSize;
  }
  static int32_t end() { return ++ends, 0; }

  // The calls of a fresh fake, for a frame path of the test's own.
  static EncoderCalls fresh() {
    frameSize = 16;
    refuseStart = false;
    starts = ends = 0;
    levels.clear();
    return {&start, &encode, &end};
  }
};

}  // namespace velmo::server_control::fakes
