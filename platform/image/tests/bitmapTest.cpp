/*
 * Checks Bitmap through its public methods: row padding, colours in each pixel format, the order
 * of rows in memory, stretching, clipping, lines and resizing. Several tests draw from a numbered
 * picture whose colours name their own coordinates, so a wrong pixel tells where it came from.
 */
#include "platform/image/bitmap.h"

#include <gtest/gtest.h>

namespace velmo::image {
namespace {

TEST(BitmapTest, RowsArePaddedToFourBytes) {
  struct Case {
    int width, bits;
    std::size_t stride;
  };
  // 33 pixels of 1 bit take 5 bytes, padded to 8; 102 pixels of 24 bits take 306, padded to 308.
  // No width gives no bytes.
  const Case cases[] = {{1, 1, 4},  {33, 1, 8},  {7, 4, 4},      {9, 4, 8},   {5, 8, 8},
                        {1, 24, 4}, {5, 24, 16}, {102, 24, 308}, {3, 32, 12}, {0, 24, 0}};
  for (const Case& c : cases) EXPECT_EQ(dibStride(c.width, c.bits), c.stride) << c.width << "x" << c.bits;
}

TEST(BitmapTest, EveryFormatKeepsColoursOfItsTable) {
  const PixelFormat formats[] = {PixelFormat::pf1bit,  PixelFormat::pf4bit,  PixelFormat::pf8bit,
                                 PixelFormat::pf15bit, PixelFormat::pf16bit, PixelFormat::pf24bit,
                                 PixelFormat::pf32bit};
  for (PixelFormat f : formats) {
    Bitmap b(9, 3, f);
    b.setPixel(0, 0, 0xFFFFFF);
    // The last pixel of a 9-pixel row: at 1 bit it falls into the row's second byte, at 4 bits
    // into the fifth.
    b.setPixel(8, 2, 0xFFFFFF);
    EXPECT_EQ(b.pixel(0, 0), 0xFFFFFFu) << bitsPerPixel(f);
    EXPECT_EQ(b.pixel(8, 2), 0xFFFFFFu) << bitsPerPixel(f);
    EXPECT_EQ(b.pixel(1, 0), 0u) << bitsPerPixel(f);
    EXPECT_EQ(b.imageSize(), dibStride(9, bitsPerPixel(f)) * 3);
    // Paletted formats carry 2, 16 or 256 colours of 4 bytes after the 40-byte header, so 1 bit
    // gives 48 bytes and 8 bits 1064.
    std::size_t tableEntries = bitsPerPixel(f) <= 8 ? (1u << bitsPerPixel(f)) : 0;
    EXPECT_EQ(b.dibInfo().size(), 40 + 4 * tableEntries);
  }
  Bitmap deep(2, 1, PixelFormat::pf24bit);
  deep.setPixel(1, 0, 0x123456);
  EXPECT_EQ(deep.pixel(1, 0), 0x123456u);
  Bitmap paletted(2, 1, PixelFormat::pf4bit);
  paletted.setPixel(1, 0, 0xFE0101);  // nearest of the 16 colours: red
  EXPECT_EQ(paletted.pixel(1, 0), 0xFF0000u);
}

TEST(BitmapTest, MemoryIsBottomUpAndScanLineCountsFromTheTop) {
  Bitmap b(2, 2, PixelFormat::pf24bit);
  b.setPixel(0, 0, 0xFF0000);  // top left red
  const std::uint8_t* firstRowInMemory = b.bits();
  EXPECT_EQ(firstRowInMemory[2], 0);  // bottom row first
  // Two pixels take 6 bytes, padded to a stride of 8, so the top row starts at byte 8; offset 2 is
  // the red byte after blue and green.
  EXPECT_EQ(b.bits()[b.stride() + 2], 0xFF);
  std::vector<std::uint8_t> raw = toBottomUpBgr(b);
  ASSERT_EQ(raw.size(), 12u);
  EXPECT_EQ(raw[6 + 2], 0xFF);  // no padding: the top row starts at 2 * 3
  Bitmap back;
  fromBottomUpBgr(raw.data(), 2, 2, back);
  EXPECT_EQ(back.pixel(0, 0), 0xFF0000u);
  EXPECT_EQ(back.pixel(0, 1), 0u);
}

// Red holds the column and green the row. The constant blue of 7 tells a drawn pixel from an
// untouched one, which reads 0.
Bitmap numbered(int w, int h) {
  Bitmap b(w, h, PixelFormat::pf24bit);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.setPixel(x, y, rgb(std::uint8_t(x), std::uint8_t(y), 7));
  return b;
}

TEST(BitmapTest, StretchTakesTheSourcePixelUnderEachCentre) {
  struct Case {
    int srcW, dstW;
    std::vector<int> columns;
  };
  // From 4 to 2 the centres fall on 1 * 4 / 4 = 1 and 3 * 4 / 4 = 3, not on columns 0 and 2.
  const Case cases[] = {{2, 4, {0, 0, 1, 1}}, {4, 2, {1, 3}}, {3, 1, {1}}, {5, 2, {1, 3}}, {3, 3, {0, 1, 2}}};
  for (const Case& c : cases) {
    Bitmap src = numbered(c.srcW, 1);
    Bitmap dst(c.dstW, 1, PixelFormat::pf24bit);
    dst.stretchDraw({0, 0, c.dstW, 1}, src);
    for (int x = 0; x < c.dstW; ++x)
      EXPECT_EQ(redOf(dst.pixel(x, 0)), c.columns[std::size_t(x)]) << c.srcW << "->" << c.dstW << " at " << x;
  }
}

TEST(BitmapTest, DrawClipsAtEveryEdge) {
  Bitmap src = numbered(4, 4);
  Bitmap dst(3, 3, PixelFormat::pf32bit);
  // Target (x, y) shows source (x + 1, y + 2), so target row 2 would need source row 4, one past
  // the last.
  dst.draw(-1, -2, src);
  EXPECT_EQ(dst.pixel(0, 0), rgb(1, 2, 7));
  EXPECT_EQ(dst.pixel(2, 1), rgb(3, 3, 7));
  EXPECT_EQ(dst.pixel(0, 2), 0u);  // below the source
  dst.fillRect({-5, -5, 50, 50}, 0x00FF00);
  EXPECT_EQ(dst.pixel(2, 2), 0x00FF00u);
}

TEST(BitmapTest, LineLeavesOutItsEndPoint) {
  Bitmap b(5, 5, PixelFormat::pf24bit);
  b.line(0, 2, 4, 2, 0x808080);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(b.pixel(x, 2), 0x808080u);
  EXPECT_EQ(b.pixel(4, 2), 0u);
  b.line(1, 0, 1, 5, 0xFFFFFF);  // runs off the bottom safely
  EXPECT_EQ(b.pixel(1, 4), 0xFFFFFFu);
}

TEST(BitmapTest, ResizingKeepsTheTopLeftPart) {
  Bitmap b = numbered(3, 3);
  // One column fewer and one row more: the 2 x 3 part common to both sizes stays, and the new
  // bottom row reads 0.
  b.setSize(2, 4);
  EXPECT_EQ(b.pixel(1, 1), rgb(1, 1, 7));
  EXPECT_EQ(b.pixel(1, 3), 0u);
  b.setPixelFormat(PixelFormat::pf32bit);
  EXPECT_EQ(b.pixel(1, 2), rgb(1, 2, 7));
}

}  // namespace
}  // namespace velmo::image
