#pragma once
// Converts decoded pictures into a bottom-up BGR picture of a fixed size, scaling when the
// stream carries another size. libswscale writes whole words past the end of a row, so it
// scales into an aligned picture of libav's own; only the rows' own bytes reach the caller.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

struct SwsContext;

namespace velmo::zolcodec {

class BgrScaler {
public:
  // Null unless width and height are above 0 and libav could allocate the picture.
  static std::unique_ptr<BgrScaler> create(int width, int height);
  ~BgrScaler();
  BgrScaler(const BgrScaler&) = delete;
  BgrScaler& operator=(const BgrScaler&) = delete;

  // Writes exactly width x height x 3 bytes at target, the bottom row first. False, with
  // target untouched, when the source cannot be converted.
  bool scale(const AVFrame* source, uint8_t* target);

private:
  BgrScaler(int width, int height) : width_(width), height_(height) {}

  struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };

  int width_;
  int height_;
  std::unique_ptr<AVFrame, FrameFree> picture_;  // top-down, rows padded as libav aligns them
  SwsContext* context_ = nullptr;                // for the source's size and format
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  int sourceFormat_ = -1;
};

}  // namespace velmo::zolcodec
