#pragma once
// TMED: decides, picture by picture, whether something moved. A grid of cells lies over each
// picture; every cell's average colour is compared with the same cell of the previous picture.
// All arithmetic that decides a result is integer, so every compiler gives the same answers.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/image/bitmap.h"

namespace velmo::motion {

using image::Bitmap;

// Sets as bit masks.
enum TScanTypes : unsigned { sctRed = 1, sctGreen = 2, sctBlue = 4, sctGrayscale = 8 };
using TScanType = unsigned;
enum TShowItems : unsigned { shiGrid = 1, shiEdges = 2, shiDetectedCell = 4 };
using TShowItem = unsigned;
enum class TWindowScale { wscStretched, wscNormal };

struct TMotionItem {
  std::uint8_t blue = 0, green = 0, red = 0;
  std::int32_t sensitivity = 0;
  std::int32_t hold = 0;
};
using TMotionItems = std::vector<TMotionItem>;

class TMED {
public:
  using TNotifyEvent = std::function<void(TMED& sender)>;

  TMED();

  int Columns() const { return columns_; }
  void SetColumns(int columns);
  int Rows() const { return rows_; }
  void SetRows(int rows);
  int Falloff() const { return falloff_; }
  void SetFalloff(int falloff);  // 0 or below is ignored

  TScanType ScanType = sctRed | sctGreen | sctBlue;
  TShowItem ShowItem = shiGrid | shiEdges | shiDetectedCell;
  int GlobalSensitivity = 5;
  int EdgeSensitivity = 10;
  bool GlobalScan = true;
  TWindowScale WindowScale = TWindowScale::wscStretched;
  TNotifyEvent OnMotion;
  TNotifyEvent OnNotMotion;
  // Asked for after each picture; painting itself belongs to the loop thread (Paint).
  std::function<void()> OnRepaintRequest;

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetSize(int width, int height);

  // Analyses the picture, redraws the work bitmap and fires OnMotion or OnNotMotion.
  void ProcessFrame(const Bitmap* picture);
  // A new start of detection: the next picture fills the grid instead of being compared with
  // a picture from before (or with black after creation).
  void Restart() { primed_ = false; }

  // Draws the work bitmap at 0, 0 of the surface.
  void Paint(Bitmap& surface) const { surface.draw(0, 0, work_); }
  const Bitmap& WorkBitmap() const { return work_; }
  // The cells as the last picture left them.
  const TMotionItems& Cells() const { return toggle_ ? grids_[0] : grids_[1]; }

  // The smallest difference that counts as a change at sensitivity s, from the threshold
  // 450 - 430 * log10(s + 1); none (false) when s is -1 or below.
  static bool MinimumDifference(int sensitivity, std::int64_t& minimum);

private:
  struct Sums {
    std::int64_t red = 0, green = 0, blue = 0, count = 0;
  };

  void resizeGrids();
  // The steps of ProcessFrame: the picture into the work bitmap at the control's size; each
  // cell's colour sums (and the edge picture); every cell against the previous picture,
  // true when one moved; a moving cell's mark; the grid lines.
  void drawPicture(const Bitmap& picture);
  void sumCells(bool showEdges);
  bool compareCells(bool showEdges);
  static void averageCell(const Sums& sums, const TMotionItem& previous, TMotionItem& cell);
  std::int64_t cellDifference(const TMotionItem& previous, const TMotionItem& cell) const;
  void markCell(int row, int column, bool showEdges);
  void drawGrid();

  int columns_ = 25, rows_ = 25, falloff_ = 1;
  int width_ = 320, height_ = 240;
  TMotionItems grids_[2];
  std::vector<Sums> accumulator_;
  std::vector<int> cellColumnOfX_;
  Bitmap work_{0, 0, image::PixelFormat::pf24bit};
  Bitmap edges_{0, 0, image::PixelFormat::pf24bit};
  bool toggle_ = false;
  bool primed_ = false;
};

}  // namespace velmo::motion
