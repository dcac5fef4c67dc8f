#pragma once
// Converts decoded pictures into a bottom-up BGR picture of a fixed size, scaling when the
// stream carries another size. The source is read bottom row first, so libswscale writes the
// picture in memory order. It writes whole words past the end of a row, which lands in the
// next row (written after it) or, for the last row, in the target's slack; and its converters
// of 8 pixels at a time leave the last pixels of a row out unless the row has room for a whole
// group. So a width that is a multiple of 8 is scaled straight into the target, any other into
// an aligned picture of libav's own whose rows are then copied.

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

struct SwsContext;

namespace velmo::zolcodec {

class BgrScaler {
public:
  // Bytes after the picture that a conversion may write (at most 36 were seen).
  static constexpr std::size_t kTargetSlack = 256;

  // Null unless width and height are above 0 and libav could allocate what the size needs.
  static std::unique_ptr<BgrScaler> create(int width, int height);
  ~BgrScaler();
  BgrScaler(const BgrScaler&) = delete;
  BgrScaler& operator=(const BgrScaler&) = delete;

  // Writes the width x height x 3 bytes of the picture at target, the bottom row first; the
  // target holds kTargetSlack bytes more, whose contents are then undefined. False when the
  // source cannot be converted (the target untouched, unless libswscale fails midway).
  bool scale(const AVFrame* source, uint8_t* target);

private:
  BgrScaler(int width, int height) : width_(width), height_(height) {}

  struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };

  int width_;
  int height_;
  std::unique_ptr<AVFrame, FrameFree> picture_;  // for widths not a multiple of 8
  SwsContext* context_ = nullptr;  // for the source's size and format
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  int sourceFormat_ = -1;
};

}  // namespace velmo::zolcodec
