/*
 * Checks the stretch plan by itself, then the drawing that uses it. The plan tests compare source
 * rows, columns and repeats with values worked out by hand, including clipped and empty cases. The
 * drawing tests compare whole targets, first with a small picture written out in full, then with
 * Bitmap's own stretch over many widths. The last test looks at Bitmap's stretch alone, in several
 * pixel formats.
 */
#include "platform/image/stretch.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmo::image {
namespace {

TEST(StretchPlanTest, TakesTheSourcePixelUnderEachCentreAndRepeatsRowsThatShowTheSameSourceRow) {
  struct Case {
    int source, target;
    std::vector<int> picked;  // the source row (and column) of each target row (and column)
    std::vector<bool> repeated;
  };
  // From 3 to 7, target 2 gives 5 * 3 / 14 = 1, target 4 gives 27 / 14 = 1 and target 5 gives 33 /
  // 14 = 2, so the source rows show 2, 3 and 2 times.
  const Case cases[] = {
      {2, 4, {0, 0, 1, 1}, {false, true, false, true}},
      {4, 2, {1, 3}, {false, false}},
      {3, 1, {1}, {false}},
      {3, 7, {0, 0, 1, 1, 1, 2, 2}, {false, true, false, true, true, false, true}},
      {3, 3, {0, 1, 2}, {false, false, false}},
  };
  for (const Case& c : cases) {
    StretchPlan plan;
    // Source and target are both square, so one list serves rows and columns alike.
    plan.plan(c.source, c.source, {0, 0, c.target, c.target}, c.target, c.target);
    std::vector<int> rows;
    std::vector<bool> repeated;
    plan.forEachRow(
        [&](int y, int sy) {
          rows.push_back(sy);
          repeated.push_back(false);
          EXPECT_EQ(plan.sourceColumn(y), sy);
        },
        [&](int y) {
          // A repeat is told only its target row, so the source row is looked up in the plan.
          rows.push_back(plan.sourceRow(y));
          repeated.push_back(true);
        });
    EXPECT_EQ(rows, c.picked) << c.source << "->" << c.target;
    EXPECT_EQ(repeated, c.repeated) << c.source << "->" << c.target;
  }
}

TEST(StretchPlanTest, ClipsToTheTargetAndKeepsTheMappingOfTheWholeRectangle) {
  StretchPlan plan;
  // Column 1 is the fourth of the 8 columns, 7 * 2 / 16 = 0, and column 2 the fifth, 9 * 2 / 16 =
  // 1. Counting from the clipped edge instead would give 0 for column 2.
  plan.plan(2, 2, {-2, -2, 6, 6}, 3, 3);  // each source pixel covers 4 x 4, the target sees 3 x 3
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.left(), 0);
  EXPECT_EQ(plan.right(), 3);
  EXPECT_EQ(plan.bottom(), 3);
  EXPECT_EQ(plan.sourceColumn(0), 0);
  EXPECT_EQ(plan.sourceColumn(1), 0);
  EXPECT_EQ(plan.sourceColumn(2), 1);
  // The same plan is used again, so the tables and bounds of the earlier call must not show
  // through.
  plan.plan(2, 2, {5, 5, 9, 9}, 3, 3);
  EXPECT_TRUE(plan.empty());
  // A source without columns has to be refused before the plan divides by its width.
  plan.plan(0, 2, {0, 0, 3, 3}, 3, 3);
  EXPECT_TRUE(plan.empty());
}

TEST(StretchToRgb32Test, DrawsBottomUpBgrAndRgbPixelsTopRowFirst) {
  // Left column red, right column blue on the top row; green and white below.
  Bitmap bgr(2, 2, PixelFormat::pf24bit);
  bgr.setPixel(0, 0, 0xFF0000);
  bgr.setPixel(1, 0, 0x0000FF);
  bgr.setPixel(0, 1, 0x00FF00);
  bgr.setPixel(1, 1, 0xFFFFFF);
  const std::vector<std::uint32_t> rgb32 = {0xFF0000, 0x0000FF, 0x00FF00, 0xFFFFFF};
  // These rows run top-down with a step of 2 * 4 = 8 bytes, while the bitmap's rows have a
  // negative step; both must give the same target.
  const PixelRows rows32{reinterpret_cast<const std::uint8_t*>(rgb32.data()), 8, 2, 2, 4};
  const auto rows24 = pixelRowsOf(bgr);
  ASSERT_TRUE(rows24);
  for (const PixelRows& source : {*rows24, rows32}) {
    StretchPlan plan;
    plan.plan(2, 2, {0, 0, 4, 4}, 4, 4);
    // The fifth pixel of each row lies outside the plan, so its filler value must survive the
    // drawing.
    std::vector<std::uint32_t> target(5 * 4, 0xABCDEF);  // a stride of 5 pixels
    stretchToRgb32(source, plan, target.data(), 5);
    const std::vector<std::uint32_t> expected = {
        0xFF0000, 0xFF0000, 0x0000FF, 0x0000FF, 0xABCDEF,  //
        0xFF0000, 0xFF0000, 0x0000FF, 0x0000FF, 0xABCDEF,  //
        0x00FF00, 0x00FF00, 0xFFFFFF, 0xFFFFFF, 0xABCDEF,  //
        0x00FF00, 0x00FF00, 0xFFFFFF, 0xFFFFFF, 0xABCDEF,
    };
    EXPECT_EQ(target, expected) << source.bytesPerPixel << " bytes a pixel";
  }
  EXPECT_FALSE(pixelRowsOf(Bitmap(2, 2, PixelFormat::pf8bit)));
}

// The window stretch, with its row-at-a-time paths, gives what the bitmap stretch gives pixel by
// pixel, at widths around those paths' steps and at factors with paths of their own.
TEST(StretchToRgb32Test, MatchesTheBitmapStretchAtEveryWidth) {
  // The widths lie on both sides of 6, where the shuffle for 24-bit rows starts, and of the
  // multiples of 4 at which the doubling leaves its fast loop.
  for (int width = 1; width <= 19; ++width) {
    for (PixelFormat format : {PixelFormat::pf24bit, PixelFormat::pf32bit}) {
      Bitmap src(width, 3, format);
      // Red wraps past 255 from column 7 on, yet no two of the up to 19 columns share a value, so
      // a shifted column shows.
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < width; ++x)
          src.setPixel(x, y, rgb(std::uint8_t(40 * x + 1), std::uint8_t(90 * y + 2), std::uint8_t(x * y + 3)));
      // In turn: columns taken over as they are, the doubling path, and three widths that mostly
      // go through the column table.
      for (int targetWidth : {width, 2 * width, 3 * width, width + 5, (width + 1) / 2}) {
        // 3 rows onto 7 show 2, 3 and 2 times, so repeated rows are checked as well.
        const int targetHeight = 7;
        Bitmap expected(targetWidth, targetHeight, PixelFormat::pf32bit);
        expected.stretchDraw({0, 0, targetWidth, targetHeight}, src);
        StretchPlan plan;
        plan.plan(width, 3, {0, 0, targetWidth, targetHeight}, targetWidth, targetHeight);
        std::vector<std::uint32_t> target(std::size_t(targetWidth) * targetHeight);
        stretchToRgb32(*pixelRowsOf(src), plan, target.data(), std::size_t(targetWidth));
        for (int y = 0; y < targetHeight; ++y)
          for (int x = 0; x < targetWidth; ++x)
            ASSERT_EQ(target[std::size_t(y) * targetWidth + x], expected.pixel(x, y))
                << bitsPerPixel(format) << " bits, " << width << "->" << targetWidth << " at " << x << "," << y;
      }
    }
  }
}

TEST(StretchDrawTest, RepeatedRowsMatchTheirSourceInEveryFormat) {
  for (PixelFormat format : {PixelFormat::pf1bit, PixelFormat::pf4bit, PixelFormat::pf8bit, PixelFormat::pf16bit,
                             PixelFormat::pf24bit, PixelFormat::pf32bit}) {
    // Only black and white are used, as even the 1-bit format can hold both exactly.
    Bitmap src(2, 2, PixelFormat::pf24bit);
    src.setPixel(0, 0, 0xFFFFFF);
    src.setPixel(1, 1, 0xFFFFFF);
    // Each source pixel covers 2 x 3 target pixels, so white belongs at the top left and bottom
    // right, where x < 2 and y < 3 are both true or both false.
    Bitmap dst(4, 6, format);
    dst.stretchDraw({0, 0, 4, 6}, src);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(dst.pixel(x, y), (x < 2) == (y < 3) ? 0xFFFFFFu : 0u)
            << "format " << bitsPerPixel(format) << " at " << x << "," << y;
  }
}

}  // namespace
}  // namespace velmo::image
