#include "motion/MED.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::motion {
namespace {

using image::PixelFormat;
using image::Rect;
using image::rgb;
using image::Rgb;

Bitmap solid(int w, int h, Rgb colour) {
  Bitmap b(w, h, PixelFormat::pf24bit);
  b.fillRect({0, 0, w, h}, colour);
  return b;
}

Bitmap withBlock(Bitmap b, const Rect& r, Rgb colour) {
  b.fillRect(r, colour);
  return b;
}

// Feeds the pictures and spells the events: 'M' motion, 'N' no motion, '-' none fired.
std::string events(TMED& med, const std::vector<Bitmap>& pictures) {
  std::string out;
  med.OnMotion = [&](TMED&) { out += 'M'; };
  med.OnNotMotion = [&](TMED&) { out += 'N'; };
  for (const Bitmap& p : pictures) {
    std::size_t before = out.size();
    med.ProcessFrame(&p);
    if (out.size() == before) out += '-';
  }
  return out;
}

const Bitmap kBlack = solid(320, 240, 0);
const Bitmap kGrey = solid(320, 240, rgb(128, 128, 128));
// Inside cell (row 3, column 4) of the 25 x 25 grid over 320 x 240 (its pixels: x 52..63, y 29..38).
const Rect kCell34 = {52, 29, 63, 38};

struct SequenceCase {
  const char* name;
  std::function<void(TMED&)> setup;
  std::vector<Bitmap> pictures;
  const char* expected;
};

TEST(MEDTest, PictureSequencesGiveTheirEvents) {
  auto sensitivity = [](int s) { return [s](TMED& m) { m.GlobalSensitivity = s; }; };
  auto none = [](TMED&) {};
  const SequenceCase cases[] = {
      // The first picture after creation fills the grid; it is not compared with black.
      {"still", none, {kGrey, kGrey, kGrey}, "NNN"},
      {"bright-first-picture", none, {solid(320, 240, 0xFFFFFF)}, "N"},
      {"grey-after-black-s5", sensitivity(5), {kBlack, kGrey}, "NM"},
      {"grey-after-black-s2", sensitivity(2), {kBlack, kGrey}, "NN"},
      // Y 67 gives d 116 (115.575 rounded), at least the threshold 115.395; Y 66 gives 114.
      {"threshold-y67", sensitivity(5), {kBlack, solid(320, 240, rgb(67, 67, 67))}, "NM"},
      {"threshold-y66", sensitivity(5), {kBlack, solid(320, 240, rgb(66, 66, 66))}, "NN"},
      {"one-cell-changes",
       none,
       {kGrey, withBlock(kGrey, kCell34, 0xFFFFFF), withBlock(kGrey, kCell34, 0xFFFFFF), kGrey},
       "NMNM"},
      {"global-change", none, {kBlack, solid(320, 240, 0xFFFFFF), solid(320, 240, 0xFFFFFF)}, "NMN"},
      {"s0-never", sensitivity(0), {kBlack, solid(320, 240, 0xFFFFFF)}, "NN"},
      {"s9-twenty", sensitivity(9), {kBlack, solid(320, 240, rgb(12, 12, 12))}, "NM"},  // 12 * 1.725 = 20.7 -> 21
      {"s9-below", sensitivity(9), {kBlack, solid(320, 240, rgb(11, 11, 11))}, "NN"},   // 18.975 -> 19
      {"s10-still", sensitivity(10), {kGrey, kGrey}, "NN"},
      {"s11-always", sensitivity(11), {kGrey, kGrey, kGrey}, "MMM"},
      {"minus-one-never", sensitivity(-1), {kBlack, solid(320, 240, 0xFFFFFF)}, "NN"},
      {"minus-five-never", sensitivity(-5), {kBlack, solid(320, 240, 0xFFFFFF)}, "NN"},
      // Luminance mode ignores the channel choice: a blue-only change still counts.
      {"red-only-scan-dim-blue",
       [](TMED& m) { m.ScanType = sctRed; },
       {kBlack, solid(320, 240, rgb(0, 0, 255))},
       "NN"},  // Y of pure blue is 28: d 48, below 115
      {"red-only-scan-sees-bright-blue",
       [](TMED& m) {
         m.ScanType = sctRed;
         m.GlobalSensitivity = 8;  // threshold 39.676
       },
       {kBlack, solid(320, 240, rgb(0, 0, 255))},
       "NM"},
      {"grayscale-red-ignores-blue",
       [](TMED& m) { m.ScanType = sctGrayscale | sctRed; },
       {kBlack, solid(320, 240, rgb(0, 0, 255))},
       "NN"},
      {"grayscale-red-sees-red",
       [](TMED& m) { m.ScanType = sctGrayscale | sctRed; },
       {kBlack, solid(320, 240, rgb(200, 0, 0))},
       "NM"},
      {"grayscale-alone-sees-nothing",
       [](TMED& m) { m.ScanType = sctGrayscale; },
       {kBlack, solid(320, 240, 0xFFFFFF)},
       "NN"},
      {"no-grid", [](TMED& m) { m.SetColumns(0); }, {kBlack, kGrey}, "--"},
      {"no-size", [](TMED& m) { m.SetSize(0, 10); }, {kBlack, kGrey}, "--"},
  };
  for (const SequenceCase& c : cases) {
    TMED med;
    c.setup(med);
    EXPECT_EQ(events(med, c.pictures), c.expected) << c.name;
  }
  TMED med;
  std::string none_;
  med.OnNotMotion = [&](TMED&) { none_ += 'N'; };
  med.ProcessFrame(nullptr);
  EXPECT_EQ(none_, "");
}

TEST(MEDTest, RestartFillsTheGridAgain) {
  TMED med;
  EXPECT_EQ(events(med, {kBlack, kBlack}), "NN");
  med.Restart();
  EXPECT_EQ(events(med, {solid(320, 240, 0xFFFFFF), kBlack}), "NM");
}

TEST(MEDTest, ThresholdsFollowTheSensitivity) {
  const std::pair<int, std::int64_t> cases[] = {{0, 450}, {1, 321}, {2, 245}, {3, 192}, {4, 150},  {5, 116},  {6, 87},
                                                {7, 62},  {8, 40},  {9, 20},  {10, 3},  {11, -14}, {99, -410}};
  for (auto [s, minimum] : cases) {
    std::int64_t m = 0;
    ASSERT_TRUE(TMED::MinimumDifference(s, m)) << s;
    EXPECT_EQ(m, minimum) << s;
  }
  std::int64_t m = 0;
  EXPECT_FALSE(TMED::MinimumDifference(-1, m));
}

TEST(MEDTest, ChangedCellsAreMarkedForFalloffPictures) {
  TMED med;
  med.ShowItem = shiDetectedCell;
  med.SetFalloff(3);
  med.SetFalloff(0);  // ignored
  EXPECT_EQ(med.Falloff(), 3);
  Bitmap base = solid(320, 240, rgb(40, 40, 40));
  Bitmap changed = withBlock(base, kCell34, rgb(160, 160, 160));
  // Cell (3, 4) changes once, then stays: marked on that picture and the two after it.
  std::vector<Bitmap> pictures = {base, changed, changed, changed, changed};
  std::vector<bool> marked;
  for (const Bitmap& p : pictures) {
    med.ProcessFrame(&p);
    marked.push_back(med.WorkBitmap().pixel(57, 33) != p.pixel(57, 33));
    EXPECT_EQ(med.WorkBitmap().pixel(200, 200), rgb(40, 40, 40));
  }
  EXPECT_EQ(marked, (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(med.WorkBitmap().pixel(57, 33), rgb(160, 160, 160));
  // Back to the base picture: red and green raised by half, rounded, both the larger; blue stays.
  med.ProcessFrame(&changed);
  med.ProcessFrame(&base);
  med.ProcessFrame(&changed);
  EXPECT_EQ(med.WorkBitmap().pixel(57, 33), rgb(240, 240, 160));
  med.ProcessFrame(&base);
  EXPECT_EQ(med.WorkBitmap().pixel(57, 33), rgb(60, 60, 40));
  // The mark runs from the cell's first grid pixel to one cell size beyond, both ends included.
  EXPECT_EQ(med.WorkBitmap().pixel(51, 28), rgb(60, 60, 40));
  EXPECT_EQ(med.WorkBitmap().pixel(63, 37), rgb(60, 60, 40));
  EXPECT_EQ(med.WorkBitmap().pixel(50, 33), rgb(40, 40, 40));
  EXPECT_EQ(med.WorkBitmap().pixel(57, 38), rgb(40, 40, 40));
}

TEST(MEDTest, WorkBitmapShowsEdgesAndGrid) {
  TMED med;
  med.SetSize(10, 10);
  med.SetColumns(2);
  med.SetRows(2);
  med.ShowItem = shiEdges | shiGrid;
  Bitmap step = withBlock(solid(10, 10, 0), {3, 0, 10, 10}, 0xFFFFFF);
  med.ProcessFrame(&step);
  const Bitmap& work = med.WorkBitmap();
  EXPECT_EQ(work.pixel(0, 0), 0xFFFFFFu);  // x 0 is always white
  EXPECT_EQ(work.pixel(2, 1), 0xFFFFFFu);  // no edge inside the black part
  EXPECT_EQ(work.pixel(3, 1), 0u);         // the step from black to white
  EXPECT_EQ(work.pixel(5, 1), 0x808080u);  // grid column x = 10 / 2
  EXPECT_EQ(work.pixel(8, 5), 0x808080u);  // grid row y = 10 / 2
  EXPECT_EQ(work.pixel(9, 5), 0xFFFFFFu);  // lines leave out their end point
  EXPECT_EQ(work.pixel(5, 9), 0xFFFFFFu);
  int repaints = 0;
  med.OnRepaintRequest = [&] { ++repaints; };
  med.ProcessFrame(&step);
  EXPECT_EQ(repaints, 1);
  Bitmap surface(10, 10, PixelFormat::pf32bit);
  med.Paint(surface);
  EXPECT_EQ(surface.pixel(3, 1), 0u);
  EXPECT_EQ(surface.pixel(2, 1), 0xFFFFFFu);
}

TEST(MEDTest, AveragesRoundHalvesToEven) {
  struct Case {
    std::uint8_t a, b, average;
  };
  const Case cases[] = {{1, 2, 2}, {2, 3, 2}, {0, 1, 0}, {254, 255, 254}, {7, 7, 7}};
  for (const Case& c : cases) {
    TMED med;
    med.SetSize(2, 1);
    med.SetColumns(1);
    med.SetRows(1);
    med.ShowItem = 0;
    Bitmap p(2, 1, PixelFormat::pf24bit);
    p.setPixel(0, 0, rgb(c.a, c.a, c.a));
    p.setPixel(1, 0, rgb(c.b, c.b, c.b));
    med.ProcessFrame(&p);
    EXPECT_EQ(med.Cells()[0].red, c.average) << int(c.a) << "+" << int(c.b);
  }
}

TEST(MEDTest, OnePixelControlDecidesByTheCentrePixel) {
  TMED med;
  med.SetSize(1, 1);
  Bitmap centreLit = withBlock(kBlack, {150, 110, 170, 130}, 0xFFFFFF);
  Bitmap cornerLit = withBlock(kBlack, {0, 0, 100, 100}, 0xFFFFFF);
  EXPECT_EQ(events(med, {kBlack, cornerLit, centreLit, centreLit, kBlack}), "NNMNM");
  med.GlobalSensitivity = 11;
  EXPECT_EQ(events(med, {kBlack}), "M");
}

TEST(MEDTest, ResizedGridKeepsEntriesAndGivesNewCellsNoSensitivity) {
  TMED med;
  med.GlobalScan = false;  // each cell's own sensitivity: 5 from creation, 0 for added cells
  med.SetColumns(30);
  ASSERT_EQ(med.Cells().size(), 750u);
  EXPECT_EQ(med.Cells()[624].sensitivity, 5);
  EXPECT_EQ(med.Cells()[625].sensitivity, 0);
  // Rows 21 and below of the 30-column grid hold only new cells.
  Bitmap bottomLit = withBlock(kBlack, {0, 220, 320, 240}, 0xFFFFFF);
  Bitmap topLit = withBlock(kBlack, {0, 0, 320, 20}, 0xFFFFFF);
  EXPECT_EQ(events(med, {kBlack, bottomLit, kBlack, topLit}), "NNNM");
}

TEST(MEDTest, CellsThatLoseTheirPixelsStayQuiet) {
  // Each cell of a 25 x 25 control has one pixel; after the control shrinks most cells have
  // none and must not keep flipping between the two old pictures.
  TMED med;
  med.SetSize(25, 25);
  Bitmap black = solid(25, 25, 0), white = solid(25, 25, 0xFFFFFF);
  EXPECT_EQ(events(med, {black, white}), "NM");
  med.SetSize(5, 5);
  Bitmap smallWhite = solid(5, 5, 0xFFFFFF);
  EXPECT_EQ(events(med, {smallWhite, smallWhite, smallWhite}), "NNN");
}

TEST(MEDTest, NormalScaleDrawsUnscaledOnBlack) {
  TMED med;
  med.SetSize(40, 40);
  med.SetColumns(2);
  med.SetRows(2);
  med.ShowItem = 0;
  med.WindowScale = TWindowScale::wscNormal;
  Bitmap small = solid(20, 20, 0xFFFFFF);
  med.ProcessFrame(&small);
  EXPECT_EQ(med.WorkBitmap().pixel(19, 19), 0xFFFFFFu);
  EXPECT_EQ(med.WorkBitmap().pixel(20, 20), 0u);
  EXPECT_EQ(med.Cells()[0].red, 255);
  EXPECT_EQ(med.Cells()[3].red, 0);
}

}  // namespace
}  // namespace velmo::motion
