/*
 * Decides for each picture whether something moved, and draws a view of the result. ProcessFrame
 * scales the picture into work_, sums its pixels per cell, then compares each cell's average with
 * the one in the other grid; toggle_ swaps the two grids' roles after every analysed picture. The
 * order matters: sums are taken before edges, marks and grid lines go into work_, so none of these
 * count as motion. primed_ tells whether the other grid holds a picture worth comparing with.
 */
#include "motion/MED.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmo::motion {

namespace {

constexpr image::Rgb kGridPen = 0x808080;

// n / d rounded to the nearest integer, halves to the even neighbour (n >= 0, d > 0).
std::int64_t roundHalfEven(std::int64_t n, std::int64_t d) {
  // The remainder decides without fractions: 5 / 2 has q 2 and an exact half, and stays 2; 3 / 2
  // has q 1, which is odd, and becomes 2.
  std::int64_t q = n / d, r = n % d;
  if (2 * r > d || (2 * r == d && (q & 1))) ++q;
  return q;
}

// The square root of n rounded to the nearest integer (an exact half cannot occur).
std::int64_t roundSqrt(std::int64_t n) {
  // The double root is only an estimate; the two loops bring r to the exact floor of the root.
  auto r = std::int64_t(std::sqrt(double(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  // (r + 0.5) squared is r * r + r + 0.25, so a whole n rounds up once it exceeds r * r + r: 6
  // gives 2, 7 gives 3.
  return n > r * r + r ? r + 1 : r;
}

// The weights add up to 256, so white stays 255; the shift drops the fraction, and pure blue (7395
// / 256) gives 28.
int luminance(const TMotionItem& c) { return (77 * c.red + 150 * c.green + 29 * c.blue) >> 8; }

}  // namespace

TMED::TMED() {
  resizeGrids();
  // Only cells that exist now get 5. Cells added later start at 0, whose threshold of 450 lies
  // above the largest possible difference, 442.
  for (TMotionItems& grid : grids_)
    for (TMotionItem& cell : grid) cell.sensitivity = 5;
}

void TMED::resizeGrids() {
  // Negative counts make no cells; the product is taken in 64 bits.
  std::size_t cells = std::size_t(std::int64_t(std::max(rows_, 0)) * std::int64_t(std::max(columns_, 0)));
  // Entries keep their index, not their row and column.
  for (TMotionItems& grid : grids_) grid.resize(cells);
  accumulator_.resize(cells);
}

void TMED::SetColumns(int columns) {
  columns_ = columns;
  resizeGrids();
}

void TMED::SetRows(int rows) {
  rows_ = rows;
  resizeGrids();
}

void TMED::SetFalloff(int falloff) {
  if (falloff > 0) falloff_ = falloff;
}

void TMED::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
}

bool TMED::MinimumDifference(int s, std::int64_t& minimum) {
  if (s <= -1) return false;
  // Where s + 1 is a power of ten the threshold is a whole number; elsewhere it lies well away
  // from one, so the ceiling of the double is the same everywhere.
  std::int64_t p = 1;
  int digits = 0;
  // Counts the digits in whole numbers: s 9 stops at p 10 with one digit, so the minimum is 450 -
  // 430 = 20. The 64-bit s + 1 cannot overflow.
  while (p < std::int64_t(s) + 1) {
    p *= 10;
    ++digits;
  }
  if (p == std::int64_t(s) + 1) {
    minimum = 450 - 430 * std::int64_t(digits);
    return true;
  }
  // Differences are whole numbers, so comparing with the ceiling equals comparing with the
  // threshold: s 5 gives 115.395, hence 116.
  minimum = std::int64_t(std::ceil(450.0 - 430.0 * std::log10(double(s) + 1.0)));
  return true;
}

void TMED::ProcessFrame(const Bitmap* picture) {
  // sumCells and markCell step through rows three bytes at a time, so they depend on this format.
  work_.setPixelFormat(image::PixelFormat::pf24bit);
  work_.setSize(std::max(width_, 0), std::max(height_, 0));
  // Nothing to analyse in a control without pixels either.
  if (!picture || columns_ < 1 || rows_ < 1 || width_ < 1 || height_ < 1) return;
  resizeGrids();

  drawPicture(*picture);
  const bool showEdges = (ShowItem & shiEdges) != 0;
  sumCells(showEdges);
  if (showEdges) work_ = edges_;
  const bool motion = compareCells(showEdges);
  // Set only after compareCells, which reads it to recognise the first picture.
  primed_ = true;
  if (ShowItem & shiGrid) drawGrid();
  // Flipped before the events fire, so a handler that calls Cells() gets the grid just filled.
  toggle_ = !toggle_;

  if (OnRepaintRequest) OnRepaintRequest();
  if (motion) {
    if (OnMotion) OnMotion(*this);
  } else if (OnNotMotion) {
    OnNotMotion(*this);
  }
}

void TMED::drawPicture(const Bitmap& picture) {
  const int W = width_, H = height_;
  if (WindowScale == TWindowScale::wscStretched) {
    work_.stretchDraw({0, 0, W, H}, picture);
  } else {
    // The picture may not cover the whole bitmap; without the fill, old marks and lines would
    // enter the sums.
    work_.fillRect({0, 0, W, H}, 0);
    work_.draw(0, 0, picture);
  }
}

void TMED::sumCells(bool showEdges) {
  const int W = width_, H = height_;
  if (showEdges) edges_ = work_;
  for (Sums& s : accumulator_) s = Sums{};
  cellColumnOfX_.resize(std::size_t(W));
  // Since x < W, the result stays below columns_. With 25 columns over 320 pixels, x 51 gives 3
  // and x 52 gives 4.
  for (int x = 0; x < W; ++x) cellColumnOfX_[std::size_t(x)] = int(std::int64_t(columns_) * x / W);
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* row = work_.scanLine(y);
    std::uint8_t* edgeRow = showEdges ? edges_.scanLine(y) : nullptr;
    Sums* cellRow = accumulator_.data() + std::size_t(std::int64_t(rows_) * y / H) * std::size_t(columns_);
    for (int x = 0; x < W; ++x) {
      const std::uint8_t* p = row + 3 * x;
      if (edgeRow) {
        std::uint8_t value = 255;
        // The first pixel has no left neighbour to compare with and stays white.
        if (x > 0) {
          int db = p[0] - p[-3], dg = p[1] - p[-2], dr = p[2] - p[-1];
          // At the default of 10, a grey step of 6 (distance 10 after rounding) is no edge, while
          // a step of 7 (12) is.
          if (roundSqrt(db * db + dg * dg + dr * dr) > EdgeSensitivity) value = 0;
        }
        edgeRow[3 * x] = edgeRow[3 * x + 1] = edgeRow[3 * x + 2] = value;
      }
      Sums& s = cellRow[cellColumnOfX_[std::size_t(x)]];
      s.blue += p[0];
      s.green += p[1];
      s.red += p[2];
      ++s.count;
    }
  }
}

bool TMED::compareCells(bool showEdges) {
  TMotionItems& current = toggle_ ? grids_[1] : grids_[0];
  TMotionItems& previous = toggle_ ? grids_[0] : grids_[1];
  const bool markCells = (ShowItem & shiDetectedCell) != 0;
  std::int64_t globalMinimum = 0;
  const bool globalDetects = MinimumDifference(GlobalSensitivity, globalMinimum);
  bool motion = false;
  for (int row = 0; row < rows_; ++row) {
    for (int column = 0; column < columns_; ++column) {
      std::size_t i = std::size_t(row) * std::size_t(columns_) + std::size_t(column);
      TMotionItem& N = current[i];
      TMotionItem& P = previous[i];
      averageCell(accumulator_[i], P, N);
      // Makes the first difference 0, so motion is reported only if the minimum itself is 0 or
      // below, as at sensitivity 11.
      if (!primed_) P.red = N.red, P.green = N.green, P.blue = N.blue;
      accumulator_[i] = Sums{};

      const std::int64_t d = cellDifference(P, N);
      std::int32_t hold = N.hold - 1;
      std::int64_t minimum = globalMinimum;
      bool detects = GlobalScan ? globalDetects : MinimumDifference(N.sensitivity, minimum);
      if (detects && d >= minimum) {
        motion = true;
        hold = falloff_;
      }
      if (hold < 0) hold = 0;
      // Both grids get the count, because the next picture reads it from the other one. With
      // falloff_ 3 a single change gives 3, 2, 1, 0 and is marked on three pictures.
      N.hold = P.hold = hold;

      if (hold > 0 && markCells) markCell(row, column, showEdges);
    }
  }
  return motion;
}

void TMED::averageCell(const Sums& s, const TMotionItem& previous, TMotionItem& cell) {
  if (s.count > 0) {
    cell.red = std::uint8_t(roundHalfEven(s.red, s.count));
    cell.green = std::uint8_t(roundHalfEven(s.green, s.count));
    cell.blue = std::uint8_t(roundHalfEven(s.blue, s.count));
  } else {
    // A cell without pixels stays as it was, so it cannot flip between two old values.
    cell.red = previous.red, cell.green = previous.green, cell.blue = previous.blue;
  }
}

std::int64_t TMED::cellDifference(const TMotionItem& P, const TMotionItem& N) const {
  // With sctGrayscale the difference is the colour distance over the chosen channels, or 0 if none
  // is chosen. Without it the channel flags have no effect.
  if (ScanType & sctGrayscale) {
    int dr = (ScanType & sctRed) ? N.red - P.red : 0;
    int dg = (ScanType & sctGreen) ? N.green - P.green : 0;
    int db = (ScanType & sctBlue) ? N.blue - P.blue : 0;
    return roundSqrt(dr * dr + dg * dg + db * db);
  }
  // |dY| times 1.725, that is 69 / 40.
  return roundHalfEven(std::int64_t(std::abs(luminance(P) - luminance(N))) * 69, 40);
}

void TMED::markCell(int row, int column, bool showEdges) {
  const int W = width_, H = height_;
  const int cellWidth = W / columns_, cellHeight = H / rows_;
  int y0 = int(std::int64_t(H) * row / rows_), x0 = int(std::int64_t(W) * column / columns_);
  // The end is included but kept inside the bitmap: cell (3, 4) of 25 x 25 over 320 x 240 covers x
  // 51 to 63 and y 28 to 37.
  int y1 = std::min(y0 + cellHeight, H - 1), x1 = std::min(x0 + cellWidth, W - 1);
  for (int y = y0; y <= y1; ++y) {
    std::uint8_t* line = work_.scanLine(y);
    for (int x = x0; x <= x1; ++x) {
      std::uint8_t* p = line + 3 * x;
      if (showEdges) {
        // Blue is left alone, so black edge pixels turn yellow and white ones stay white.
        p[2] = p[1] = 255;
      } else {
        auto boost = [](int v) { return int(std::min<std::int64_t>(255, roundHalfEven(3 * v, 2))); };
        std::uint8_t both = std::uint8_t(std::max(boost(p[2]), boost(p[1])));
        p[2] = p[1] = both;
      }
    }
  }
}

void TMED::drawGrid() {
  const int W = width_, H = height_;
  // Starts at 1, so the top border gets no line; the last pass gives y = H, just below the bitmap,
  // and relies on line() to clip it.
  for (int i = 1; i <= rows_; ++i) {
    int y = int(std::int64_t(H) * i / rows_);
    work_.line(0, y, W - 1, y, kGridPen);
  }
  for (int j = 1; j <= columns_; ++j) {
    int x = int(std::int64_t(W) * j / columns_);
    work_.line(x, 0, x, H - 1, kGridPen);
  }
}

}  // namespace velmo::motion
