/*
 * Bounds a frame size before it sizes the picture buffer.
 */
#include "viewer/FramePicture.h"

namespace velmo::viewer {

bool AcceptableFrameSize(int32_t width, int32_t height) {
  if (width == 0 && height == 0) return true;
  return width >= 1 && width <= kMaxFrameSide && height >= 1 && height <= kMaxFrameSide;
}

bool FramePicture::resize(int32_t width, int32_t height) {
  if (!AcceptableFrameSize(width, height)) return false;
  width_ = width;
  height_ = height;
  // After 640x480 then 320x240, bytes_ stays 921600 long while byteCount() gives 230400.
  if (bytes_.size() < byteCount()) bytes_.resize(byteCount());
  return true;
}

}  // namespace velmo::viewer
