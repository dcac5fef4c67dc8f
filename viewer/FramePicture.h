#pragma once
// The decoder's picture buffer. It follows the accepted frame size: a format from the network
// is taken only for 1..4096 pixels a side, or 0x0 (no size known: nothing is drawn).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmo::viewer {

inline constexpr int32_t kMaxFrameSide = 4096;

// True for 0x0 and for sizes of 1..kMaxFrameSide pixels a side.
bool AcceptableFrameSize(int32_t width, int32_t height);

class FramePicture {
public:
  // Sizes the buffer for width x height x 3 bytes; false, changing nothing, for a size that
  // AcceptableFrameSize refuses. The buffer is reallocated only when it must grow.
  bool resize(int32_t width, int32_t height);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t byteCount() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace velmo::viewer
