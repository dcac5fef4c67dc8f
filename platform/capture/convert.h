#pragma once
// Converts the pictures of a V4L2 pixel format into 24-bit bottom-up BGR (libswscale for
// raw formats, libavcodec's MJPEG decoder for MJPG).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/capture/backend.h"

namespace velmo::capture {

class PictureConverter {
public:
  // Null when the pixel format is not one we convert.
  static std::unique_ptr<PictureConverter> create(uint32_t v4l2PixelFormat, int width, int height);
  static bool supports(uint32_t v4l2PixelFormat);
  virtual ~PictureConverter() = default;
  // False when the data is short or does not decode.
  virtual bool convert(const uint8_t* data, std::size_t length, Picture& out) = 0;
};

}  // namespace velmo::capture
