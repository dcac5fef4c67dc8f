#include "platform/image/stretch.h"

#include <algorithm>
#include <cstring>

namespace velmo::image {

namespace {

int nearestSource(int d, int sourceSize, int targetSize) {
  return int((std::int64_t(2) * d + 1) * sourceSize / (std::int64_t(2) * targetSize));
}

}  // namespace

std::optional<PixelRows> pixelRowsOf(const Bitmap& picture) {
  const int bytes = picture.bitCount() / 8;
  if (picture.pixelFormat() != PixelFormat::pf24bit && picture.pixelFormat() != PixelFormat::pf32bit)
    return std::nullopt;
  if (picture.width() <= 0 || picture.height() <= 0) return std::nullopt;
  return PixelRows{picture.scanLine(0), -std::ptrdiff_t(picture.stride()), picture.width(), picture.height(), bytes};
}

void StretchPlan::plan(int sourceWidth, int sourceHeight, const Rect& dst, int targetWidth, int targetHeight) {
  const Key key{sourceWidth, sourceHeight, targetWidth, targetHeight, dst};
  if (key == key_) return;
  key_ = key;
  left_ = right_ = top_ = bottom_ = 0;
  columns_.clear();
  rows_.clear();
  const int dw = dst.width(), dh = dst.height();
  if (dw <= 0 || dh <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return;
  left_ = std::max(dst.left, 0);
  right_ = std::max(left_, std::min(dst.right, targetWidth));
  top_ = std::max(dst.top, 0);
  bottom_ = std::max(top_, std::min(dst.bottom, targetHeight));
  for (int x = left_; x < right_; ++x) columns_.push_back(nearestSource(x - dst.left, sourceWidth, dw));
  for (int y = top_; y < bottom_; ++y) rows_.push_back(nearestSource(y - dst.top, sourceHeight, dh));
}

void stretchToRgb32(const PixelRows& source, const StretchPlan& plan, std::uint32_t* target,
                    std::size_t targetStride) {
  if (plan.empty()) return;
  const int left = plan.left(), count = plan.right() - plan.left();
  const int* columns = plan.columns();
  plan.forEachRow(
      [&](int y, int sy) {
        const std::uint8_t* row = source.top + std::ptrdiff_t(sy) * source.step;
        std::uint32_t* out = target + std::size_t(y) * targetStride + std::size_t(left);
        if (source.bytesPerPixel == 4) {
          const auto* in = reinterpret_cast<const std::uint32_t*>(row);
          for (int i = 0; i < count; ++i) out[i] = in[columns[i]] & 0xFFFFFFu;
        } else {
          for (int i = 0; i < count; ++i) {
            const std::uint8_t* p = row + std::size_t(columns[i]) * 3;
            out[i] = (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
          }
        }
      },
      [&](int y) {
        std::uint32_t* out = target + std::size_t(y) * targetStride + std::size_t(left);
        std::memcpy(out, out - targetStride, std::size_t(count) * 4);
      });
}

}  // namespace velmo::image
