/*
 * Saves pictures as BMP and JPEG files and lets ffmpeg read them back, so the coders are judged by
 * an outside decoder, which must be installed. BMP has to return every pixel exactly, while JPEG
 * only has to stay above a signal-to-noise limit. The last test covers saves that must fail and
 * the reasons they give.
 */
#include "platform/image/imageFiles.h"

#include <gtest/gtest.h>

#include "tests/support/outsideTool.h"

namespace velmo::image {
namespace {

using test_support::runTool;
using test_support::TempFolder;

// A picture whose halves, corners and rows all differ, so flips and shifts show.
Bitmap asymmetric(int w, int h, PixelFormat format) {
  Bitmap b(w, h, format);
  // The divisor is held at 1 or more, so a picture one pixel wide or high does not divide by zero.
  // Blue wraps past 255: at (7, 7) 21 * 13 = 273 is stored as 17.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.setPixel(x, y,
                 rgb(std::uint8_t(x * 255 / std::max(w - 1, 1)), std::uint8_t(y * 255 / std::max(h - 1, 1)),
                     std::uint8_t((x + 2 * y) * 13)));
  return b;
}

// Smooth enough for JPEG, still different in every direction.
Bitmap gradient(int w, int h, PixelFormat format) {
  Bitmap b(w, h, format);
  // Width and height must be at least 2 here, as the divisors are not guarded. At 64 x 48 blue
  // peaks at 40 + 63 + 47 = 150, so it never wraps into a hard edge that JPEG would blur.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.setPixel(x, y,
                 rgb(std::uint8_t(x * 255 / (w - 1)), std::uint8_t(y * 255 / (h - 1)), std::uint8_t(40 + x + y)));
  return b;
}

// Red, green, blue from the top row down without padding, the layout of ffmpeg's rgb24 raw output,
// so the two vectors compare directly.
std::vector<std::uint8_t> topDownRgb(const Bitmap& b) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x) {
      Rgb c = b.pixel(x, y);
      out.insert(out.end(), {redOf(c), greenOf(c), blueOf(c)});
    }
  return out;
}

std::vector<std::uint8_t> decodeWithFfmpeg(const std::string& file) {
  return runTool({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}).out;
}

TEST(ImageFilesTest, BmpFilesReadBackExactlyByFfmpeg) {
  TempFolder dir;
  struct Case {
    int w, h;
    PixelFormat format;
  };
  // Rows of 12, 15, 21 and 18 bytes at 24 bits need 0, 1, 3 and 2 bytes of padding.
  const Case cases[] = {{4, 3, PixelFormat::pf24bit},
                        {5, 4, PixelFormat::pf24bit},
                        {7, 2, PixelFormat::pf32bit},
                        {6, 5, PixelFormat::pf8bit}};
  for (const Case& c : cases) {
    Bitmap picture = asymmetric(c.w, c.h, c.format);
    std::string file = dir.file("p" + std::to_string(c.w) + ".bmp");
    ASSERT_TRUE(saveBmpFile(picture, file));
    // The file has 24 bits a pixel even when the picture has 8 or 32.
    EXPECT_EQ(test_support::probeValue(file, "stream=codec_name,pix_fmt,width", "pix_fmt"), "bgr24");
    EXPECT_EQ(decodeWithFfmpeg(file), topDownRgb(picture)) << c.w << "x" << c.h;
  }
}

TEST(ImageFilesTest, JpegIsBaselineAndCloseToThePicture) {
  TempFolder dir;
  struct Case {
    PixelFormat format;
    int quality;
    double minPsnr;
  };
  // A lower quality loses more detail, so its limit in decibels is lower.
  const Case cases[] = {{PixelFormat::pf24bit, 90, 34},
                        {PixelFormat::pf32bit, 90, 34},
                        {PixelFormat::pf24bit, 50, 28}};
  for (const Case& c : cases) {
    Bitmap picture = gradient(64, 48, c.format);
    std::string file = dir.file("p.jpg");
    std::string error;
    ASSERT_TRUE(saveJpegFile(picture, file, c.quality, &error)) << error;
    EXPECT_EQ(test_support::probeValue(file, "stream=codec_name", "codec_name"), "mjpeg");
    std::vector<std::uint8_t> decoded = decodeWithFfmpeg(file);
    double quality = test_support::psnr(decoded, topDownRgb(picture));
    EXPECT_GT(quality, c.minPsnr) << "quality " << c.quality;
    std::vector<std::uint8_t> jpeg = encodeJpeg(picture, c.quality);
    bool baselineFrame = false;  // SOF0, no progressive SOF2
    // Scanning the raw bytes works because a 0xFF inside JPEG's coded pixel data is followed by a
    // zero or a restart marker, never by a frame marker.
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) baselineFrame = true;
      EXPECT_FALSE(jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2);
    }
    EXPECT_TRUE(baselineFrame);
  }
}

TEST(ImageFilesTest, FailuresAreReportedNotHidden) {
  TempFolder dir;
  Bitmap picture = asymmetric(8, 8, PixelFormat::pf24bit);
  std::string error;
  // Nothing creates the folder "missing", so the file cannot be opened for writing.
  EXPECT_FALSE(saveJpegFile(picture, dir.file("missing/x.jpg"), 90, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_FALSE(saveBmpFile(picture, dir.file("missing/x.bmp"), &error));
  EXPECT_FALSE(saveJpegFile(Bitmap(), dir.file("empty.jpg"), 90, &error));
  // The exact match also shows that the text of the earlier failures was replaced, not added to.
  EXPECT_EQ(error, "the picture cannot be coded as JPEG");
}

}  // namespace
}  // namespace velmo::image
