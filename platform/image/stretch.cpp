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
  sameColumns_ = dw == sourceWidth && dst.left == 0;
  const bool whole = dst.left == 0 && right_ == dw;
  columnFactor_ = whole && dw % sourceWidth == 0 ? dw / sourceWidth : 0;
  for (int y = top_; y < bottom_; ++y) rows_.push_back(nearestSource(y - dst.top, sourceHeight, dh));
}

namespace {

// One source row as 0x00RRGGBB values.
void rowToRgb32(const std::uint8_t* row, int width, int bytesPerPixel, std::uint32_t* out) {
  if (bytesPerPixel == 4) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(row);
    for (int i = 0; i < width; ++i) out[i] = in[i] & 0xFFFFFFu;
    return;
  }
  // Four bytes read at once, the fourth dropped; the last pixel byte by byte, since its row may
  // end its buffer.
  if (width <= 0) return;
  for (int i = 0; i < width - 1; ++i) {
    std::uint32_t v;
    std::memcpy(&v, row + std::size_t(i) * 3, 4);
    out[i] = v & 0xFFFFFFu;
  }
  const std::uint8_t* p = row + std::size_t(width - 1) * 3;
  out[width - 1] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

}  // namespace

void stretchToRgb32(const PixelRows& source, StretchPlan& plan, std::uint32_t* target, std::size_t targetStride) {
  if (plan.empty()) return;
  const int left = plan.left(), count = plan.right() - plan.left();
  const int* columns = plan.columns();
  std::uint32_t* converted = plan.workRow(source.width);
  plan.forEachRow(
      [&](int y, int sy) {
        const std::uint8_t* row = source.top + std::ptrdiff_t(sy) * source.step;
        std::uint32_t* out = target + std::size_t(y) * targetStride + std::size_t(left);
        if (plan.sameColumns()) {
          rowToRgb32(row + std::size_t(left) * std::size_t(source.bytesPerPixel), count, source.bytesPerPixel, out);
          return;
        }
        rowToRgb32(row, source.width, source.bytesPerPixel, converted);
        if (plan.columnFactor() == 2) {
          for (int i = 0; i < source.width; ++i) out[2 * i] = out[2 * i + 1] = converted[i];
          return;
        }
        for (int i = 0; i < count; ++i) out[i] = converted[columns[i]];
      },
      [&](int y) {
        std::uint32_t* out = target + std::size_t(y) * targetStride + std::size_t(left);
        std::memcpy(out, out - targetStride, std::size_t(count) * 4);
      });
}

}  // namespace velmo::image
