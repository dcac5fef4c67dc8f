/*
 * Scales a decoded frame into an internal BGR picture, then copies it row by row, upside down,
 * into the caller's buffer. The conversion context is kept between calls and rebuilt when the
 * source's size or format changes. An object holds that context and one scratch picture, so calls
 * on it must not overlap.
 */
#include "platform/zolcodec/bgrScaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>

namespace velmo::zolcodec {

std::unique_ptr<BgrScaler> BgrScaler::create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto scaler = std::unique_ptr<BgrScaler>(new BgrScaler(width, height));
  scaler->picture_.reset(av_frame_alloc());
  if (!scaler->picture_) return nullptr;
  AVFrame* picture = scaler->picture_.get();
  picture->format = AV_PIX_FMT_BGR24;
  picture->width = width;
  picture->height = height;
  if (av_frame_get_buffer(picture, 0) < 0) return nullptr;
  return scaler;
}

BgrScaler::~BgrScaler() { sws_freeContext(context_); }

bool BgrScaler::scale(const AVFrame* source, uint8_t* target) {
  if (source->width <= 0 || source->height <= 0) return false;
  if (context_ == nullptr || source->width != sourceWidth_ || source->height != sourceHeight_ ||
      source->format != sourceFormat_) {
    sws_freeContext(context_);
    context_ = sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format), width_,
                              height_, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // Forgets the old source until a new context exists, so a failed attempt is never taken for a
    // match.
    sourceFormat_ = -1;
    if (context_ == nullptr) return false;
    sourceWidth_ = source->width;
    sourceHeight_ = source->height;
    sourceFormat_ = source->format;
  }
  // sws_scale() returns the number of rows written; a short result leaves before target is
  // touched.
  if (sws_scale(context_, source->data, source->linesize, 0, source->height, picture_->data, picture_->linesize) !=
      height_) {
    return false;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
  for (int y = 0; y < height_; ++y) {
    // Source rows step by linesize, which may include padding, while target rows are packed. With
    // height 4, row 0 lands at offset 3 x rowBytes.
    std::memcpy(target + static_cast<std::size_t>(height_ - 1 - y) * rowBytes,
                picture_->data[0] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[0], rowBytes);
  }
  return true;
}

}  // namespace velmo::zolcodec
