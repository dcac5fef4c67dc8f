/*
 * Stretches rows of 24- or 32-bit pixels onto a 32-bit target by nearest pixel. The plan step
 * turns two sizes and a clipped rectangle into tables of source columns and rows; the drawing step
 * walks those tables, converts a source row once and copies the target row above wherever the same
 * source row shows again. The tables index the source unchecked, so the plan must have been made
 * for that source's width and height. The plan also lends the scratch row, so two drawings must
 * not use one plan at the same time.
 */
#include "platform/image/stretch.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmo::image {

namespace {

// For d in 0..targetSize-1 the result stays in 0..sourceSize-1. From 3 to 7, d = 2 gives 5 * 3 /
// 14 = 1. The 64-bit factors keep the products from overflowing int.
int nearestSource(int d, int sourceSize, int targetSize) {
  return int((std::int64_t(2) * d + 1) * sourceSize / (std::int64_t(2) * targetSize));
}

}  // namespace

std::optional<PixelRows> pixelRowsOf(const Bitmap& picture) {
  const int bytes = picture.bitCount() / 8;
  if (picture.pixelFormat() != PixelFormat::pf24bit && picture.pixelFormat() != PixelFormat::pf32bit)
    return std::nullopt;
  if (picture.width() <= 0 || picture.height() <= 0) return std::nullopt;
  // The top row lies last in memory, hence the negative step. The rows still belong to the picture
  // and must not outlive it.
  return PixelRows{picture.scanLine(0), -std::ptrdiff_t(picture.stride()), picture.width(), picture.height(), bytes};
}

void StretchPlan::plan(int sourceWidth, int sourceHeight, const Rect& dst, int targetWidth, int targetHeight) {
  const Key key{sourceWidth, sourceHeight, targetWidth, targetHeight, dst};
  if (key == key_) return;
  key_ = key;
  // Zero bounds make empty() true if the sizes are refused below. The key is stored already, so
  // repeating the same call keeps that result.
  left_ = right_ = top_ = bottom_ = 0;
  columns_.clear();
  rows_.clear();
  const int dw = dst.width(), dh = dst.height();
  if (dw <= 0 || dh <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return;
  left_ = std::max(dst.left, 0);
  // Not letting right fall below left covers a rectangle outside the target: 5..9 on a width of 3
  // gives 5..5, which is empty.
  right_ = std::max(left_, std::min(dst.right, targetWidth));
  top_ = std::max(dst.top, 0);
  bottom_ = std::max(top_, std::min(dst.bottom, targetHeight));
  for (int x = left_; x < right_; ++x) columns_.push_back(nearestSource(x - dst.left, sourceWidth, dw));
  sameColumns_ = dw == sourceWidth && dst.left == 0;
  // The doubling path writes the whole widened row whatever the clipped count is, so a factor is
  // given only when nothing is cut off at either side.
  const bool whole = dst.left == 0 && right_ == dw;
  columnFactor_ = whole && dw % sourceWidth == 0 ? dw / sourceWidth : 0;
  for (int y = top_; y < bottom_; ++y) rows_.push_back(nearestSource(y - dst.top, sourceHeight, dh));
}

namespace {

#if defined(__x86_64__)
// Four pixels of blue, green, red at a time, spread to four bytes each by one shuffle; the last
// pixels are left to the plain loop, so no load reaches past the row.
__attribute__((target("ssse3"))) int bgrToRgb32Ssse3(const std::uint8_t* row, int width, std::uint32_t* out) {
  // An index of -1 makes the shuffle write zero, which clears the top byte of each pixel.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int i = 0;
  // A load spans five and a third pixels, so six must remain: width 6 does one step and leaves 2,
  // width 5 does none.
  for (; i + 6 <= width; i += 4) {  // 16 bytes read, 12 used
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + std::size_t(i) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(in, spread));
  }
  return i;
}

// The shuffle routine is compiled for SSSE3 whatever the rest is built for, so it may run only
// after this check.
const bool hasSsse3 = __builtin_cpu_supports("ssse3");
#else
int bgrToRgb32Ssse3(const std::uint8_t*, int, std::uint32_t*) { return 0; }
constexpr bool hasSsse3 = false;
#endif

// One source row as 0x00RRGGBB values.
void rowToRgb32(const std::uint8_t* row, int width, int bytesPerPixel, std::uint32_t* out) {
  if (bytesPerPixel == 3 && hasSsse3) {
    const int done = bgrToRgb32Ssse3(row, width, out);
    row += std::size_t(done) * 3;
    out += done;
    width -= done;
  }
  if (bytesPerPixel == 4) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(row);
    // The fourth byte may hold anything; masking it keeps the result 0x00RRGGBB.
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

// Each pixel twice: a row twice as wide.
void doubleColumns(const std::uint32_t* in, int width, std::uint32_t* out) {
  int i = 0;
#if defined(__x86_64__)
  for (; i + 4 <= width; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Pixels a b c d become a a b b here and c c d d in the next store. These instructions belong
    // to every x86-64 processor, so no check is needed.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi32(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 4), _mm_unpackhi_epi32(v, v));
  }
#endif
  for (; i < width; ++i) out[2 * i] = out[2 * i + 1] = in[i];
}

}  // namespace

void stretchToRgb32(const PixelRows& source, StretchPlan& plan, std::uint32_t* target, std::size_t targetStride) {
  if (plan.empty()) return;
  const int left = plan.left(), count = plan.right() - plan.left();
  const int* columns = plan.columns();
  // Sized for the full source row, since that is converted even when clipping leaves few columns
  // to show.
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
          doubleColumns(converted, source.width, out);
          return;
        }
        for (int i = 0; i < count; ++i) out[i] = converted[columns[i]];
      },
      [&](int y) {
        std::uint32_t* out = target + std::size_t(y) * targetStride + std::size_t(left);
        // The row above is already drawn, because a repeat is reported only below the first
        // clipped row. Only the clipped columns are copied.
        std::memcpy(out, out - targetStride, std::size_t(count) * 4);
      });
}

}  // namespace velmo::image
