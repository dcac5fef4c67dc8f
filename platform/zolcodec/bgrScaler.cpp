/*
 * Flips, converts and if need be scales one decoded frame at a time into packed BGR through
 * libswscale. The output size is fixed at creation, while the scaling context follows the source
 * and is rebuilt when its size or format changes. Both the context and the intermediate picture
 * are reused between calls, so one object serves one call at a time.
 */
#include "platform/zolcodec/bgrScaler.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace velmo::zolcodec {

namespace {

// Past about 127 times (a bilinear filter longer than libswscale's limit) libswscale scales in
// two passes through a picture it allocates and does not clear, and reads its uninitialised
// padding (seen for a 4 x 1408 stream into 8 x 8). Nearest-neighbour takes any ratio in one pass.
constexpr int kBilinearMaxRatio = 64;

int scalingFor(int sourceWidth, int sourceHeight, int width, int height) {
  // Multiplying avoids the rounding of a division: with a target height of 8 the limit is 512
  // rows, so 1408 is steep while 512 itself is still bilinear.
  const bool steep = sourceWidth > kBilinearMaxRatio * width || sourceHeight > kBilinearMaxRatio * height;
  return steep ? SWS_POINT : SWS_BILINEAR;
}

}  // namespace

std::unique_ptr<BgrScaler> BgrScaler::create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto scaler = std::unique_ptr<BgrScaler>(new BgrScaler(width, height));
  if (width % 8 != 0) {
    scaler->picture_.reset(av_frame_alloc());
    if (!scaler->picture_) return nullptr;
    AVFrame* picture = scaler->picture_.get();
    picture->format = AV_PIX_FMT_BGR24;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture, 0) < 0) return nullptr;
  }
  return scaler;
}

BgrScaler::~BgrScaler() { sws_freeContext(context_); }

bool BgrScaler::scale(const AVFrame* source, uint8_t* target) {
  if (source->width <= 0 || source->height <= 0) return false;
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source->format));
  // In a palette format plane 1 holds the colour table, not rows, so the bottom-up walk below
  // would misread it.
  if (format == nullptr || (format->flags & AV_PIX_FMT_FLAG_PAL) != 0) return false;
  if (context_ == nullptr || source->width != sourceWidth_ || source->height != sourceHeight_ ||
      source->format != sourceFormat_) {
    sws_freeContext(context_);
    context_ = sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format), width_,
                              height_, AV_PIX_FMT_BGR24,
                              scalingFor(source->width, source->height, width_, height_), nullptr, nullptr, nullptr);
    // Marks the remembered source as void until a new context exists, so a failed creation is
    // tried again on the next call.
    sourceFormat_ = -1;
    if (context_ == nullptr) return false;
    sourceWidth_ = source->width;
    sourceHeight_ = source->height;
    sourceFormat_ = source->format;
  }
  // Every plane from its bottom row up: the picture comes out bottom-up, written top-down.
  const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
  int strides[AV_NUM_DATA_POINTERS] = {};
  const int count = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(source->format));
  for (int p = 0; p < count && p < AV_NUM_DATA_POINTERS; ++p) {
    // Planes 1 and 2 may be subsampled vertically, rounded up: 5 rows of 4:2:0 have 3 chroma rows.
    const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(source->height, format->log2_chroma_h) : source->height;
    // With 4 rows of 64 bytes the plane starts at offset 192 and steps by -64.
    planes[p] = source->data[p] + static_cast<std::ptrdiff_t>(rows - 1) * source->linesize[p];
    strides[p] = -source->linesize[p];
  }
  const int rowBytes = width_ * 3;
  if (!picture_) {
    uint8_t* const rows[1] = {target};
    const int rowStride[1] = {rowBytes};
    return sws_scale(context_, planes, strides, 0, source->height, rows, rowStride) == height_;
  }
  if (sws_scale(context_, planes, strides, 0, source->height, picture_->data, picture_->linesize) != height_)
    return false;
  // Rows are copied singly because libav may pad them: at width 10 only the first 30 bytes of each
  // belong to the picture.
  for (int y = 0; y < height_; ++y) {
    std::memcpy(target + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowBytes),
                picture_->data[0] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[0],
                static_cast<std::size_t>(rowBytes));
  }
  return true;
}

}  // namespace velmo::zolcodec
