#pragma once
// Nearest-pixel stretching, the one way pictures are drawn larger or smaller here (bitmaps onto
// bitmaps, pictures onto windows): target pixel d takes the source pixel under its centre,
// ((2d + 1) * sourceSize) / (2 * targetSize). A plan is worked out once for a pair of sizes and
// reused frame after frame; a target row that shows the same source row as the row above it is a
// copy of that row, which is most rows of a picture drawn larger.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/bitmap.h"

namespace velmo::image {

// Rows of pixels someone else owns: `top` is the top row, `step` the bytes from one row to the
// row below it (negative for rows kept bottom-up), 3 bytes a pixel (blue, green, red) or 4 (blue,
// green, red, unused: a 0x00RRGGBB value in memory on this little-endian machine).
struct PixelRows {
  const std::uint8_t* top = nullptr;
  std::ptrdiff_t step = 0;
  int width = 0, height = 0;
  int bytesPerPixel = 3;
};

// A 24- or 32-bit bitmap's rows; nothing for other formats.
std::optional<PixelRows> pixelRowsOf(const Bitmap& picture);

class StretchPlan {
public:
  // A sourceWidth x sourceHeight picture onto `dst`, clipped to a target of targetWidth x
  // targetHeight. Keeps its tables when nothing changed.
  void plan(int sourceWidth, int sourceHeight, const Rect& dst, int targetWidth, int targetHeight);
  bool empty() const { return left_ >= right_ || top_ >= bottom_; }
  // The clipped target rectangle.
  int left() const { return left_; }
  int right() const { return right_; }
  int top() const { return top_; }
  int bottom() const { return bottom_; }
  int sourceColumn(int x) const { return columns_[std::size_t(x - left_)]; }
  int sourceRow(int y) const { return rows_[std::size_t(y - top_)]; }
  // The source column of each clipped target column, from left() on.
  const int* columns() const { return columns_.data(); }
  // Whether target column x shows source column x throughout.
  bool sameColumns() const { return sameColumns_; }
  // k when target column x shows source column x / k throughout (a whole row k times wider), else 0.
  int columnFactor() const { return columnFactor_; }
  // A row of work space for the one who draws with the plan.
  std::uint32_t* workRow(int width) {
    if (work_.size() < std::size_t(width)) work_.resize(std::size_t(width));
    return work_.data();
  }

  // Visits the rows of the clipped target from the top: copyRow(y, sourceRow) for a row that
  // shows a source row of its own, repeatRow(y) for one that shows the row above's.
  template <class CopyRow, class RepeatRow>
  void forEachRow(CopyRow&& copyRow, RepeatRow&& repeatRow) const {
    for (int y = top_; y < bottom_; ++y) {
      if (y > top_ && sourceRow(y) == sourceRow(y - 1))
        repeatRow(y);
      else
        copyRow(y, sourceRow(y));
    }
  }

private:
  struct Key {
    int sourceWidth = -1, sourceHeight = -1, targetWidth = -1, targetHeight = -1;
    Rect dst;
    bool operator==(const Key& o) const {
      return sourceWidth == o.sourceWidth && sourceHeight == o.sourceHeight && targetWidth == o.targetWidth &&
             targetHeight == o.targetHeight && dst.left == o.dst.left && dst.top == o.dst.top &&
             dst.right == o.dst.right && dst.bottom == o.dst.bottom;
    }
  };
  Key key_;
  int left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
  bool sameColumns_ = false;
  int columnFactor_ = 0;
  std::vector<int> columns_, rows_;
  std::vector<std::uint32_t> work_;
};

// The plan's target as 32-bit 0x00RRGGBB pixels (a window's picture), `targetStride` pixels a row;
// `source` has the size the plan was made for.
void stretchToRgb32(const PixelRows& source, StretchPlan& plan, std::uint32_t* target, std::size_t targetStride);

}  // namespace velmo::image
