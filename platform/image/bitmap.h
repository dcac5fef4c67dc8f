#pragma once
// Bitmaps in the device-independent layout: rows bottom-up in memory, each row padded to 4 bytes,
// 24-bit pixels as blue, green, red, 32-bit pixels as blue, green, red, 0, and a colour table for
// 1, 4 and 8 bits a pixel. Row 0 of scanLine() is the top row of the picture.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmo::image {

enum class PixelFormat { pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

int bitsPerPixel(PixelFormat format);
// Bytes of one row of `width` pixels at `bits` a pixel, padded to a multiple of 4.
std::size_t dibStride(int width, int bits);

// A colour as 0x00RRGGBB.
using Rgb = std::uint32_t;
constexpr Rgb rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return (Rgb(r) << 16) | (Rgb(g) << 8) | Rgb(b); }
constexpr std::uint8_t redOf(Rgb c) { return std::uint8_t(c >> 16); }
constexpr std::uint8_t greenOf(Rgb c) { return std::uint8_t(c >> 8); }
constexpr std::uint8_t blueOf(Rgb c) { return std::uint8_t(c); }

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom excluded
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// The 40-byte BITMAPINFOHEADER, field by field.
struct BitmapInfoHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bitCount = 0;
  std::uint32_t compression = 0;  // BI_RGB
  std::uint32_t sizeImage = 0;
  std::int32_t xPelsPerMeter = 0;
  std::int32_t yPelsPerMeter = 0;
  std::uint32_t clrUsed = 0;
  std::uint32_t clrImportant = 0;

  static constexpr std::size_t kBytes = 40;
  void writeTo(std::uint8_t* out) const;  // kBytes, little-endian
};

class Bitmap {
public:
  Bitmap() = default;
  Bitmap(int width, int height, PixelFormat format = PixelFormat::pf24bit);
  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat pixelFormat() const { return format_; }
  int bitCount() const { return bitsPerPixel(format_); }
  std::size_t stride() const { return stride_; }

  // Keeps the storage when the size and format stay; new pixels are black.
  void setSize(int width, int height);
  void setPixelFormat(PixelFormat format);

  // Row y counted from the top of the picture.
  std::uint8_t* scanLine(int y) { return bits_.data() + std::size_t(height_ - 1 - y) * stride_; }
  const std::uint8_t* scanLine(int y) const { return bits_.data() + std::size_t(height_ - 1 - y) * stride_; }
  // The device-independent section: rows bottom-up, imageSize() bytes.
  const std::uint8_t* bits() const { return bits_.data(); }
  std::size_t imageSize() const { return bits_.size(); }
  // Colour table of 2^bitCount entries for 1, 4 and 8 bits, empty otherwise.
  const std::vector<Rgb>& palette() const { return palette_; }
  // Header (with sizeImage) and colour table, as a DIB file or AVI stream format carries them.
  BitmapInfoHeader infoHeader() const;
  std::vector<std::uint8_t> dibInfo() const;  // 40 bytes plus 4 bytes a colour table entry

  Rgb pixel(int x, int y) const;
  void setPixel(int x, int y, Rgb colour);  // nearest colour of the table below 15 bits

  // The drawing operations clip to the bitmap.
  void fillRect(const Rect& r, Rgb colour);
  // Copies `src` unscaled with its top-left corner at (x, y).
  void draw(int x, int y, const Bitmap& src);
  // Nearest neighbour: destination pixel d takes source pixel ((2d + 1) * srcSize) / (2 * dstSize),
  // that is the source pixel under the destination pixel's centre.
  void stretchDraw(const Rect& dst, const Bitmap& src);
  // A one-pixel line of the pen's colour; the end point is not drawn.
  void line(int x0, int y0, int x1, int y1, Rgb colour);

  // The drawing surface's lock (Canvas.Lock): held while another thread must not draw.
  std::recursive_mutex& canvasLock() const { return lock_; }

private:
  void reallocate();
  std::uint8_t nearestIndex(Rgb colour) const;

  int width_ = 0, height_ = 0;
  PixelFormat format_ = PixelFormat::pf24bit;
  std::size_t stride_ = 0;
  std::vector<std::uint8_t> bits_;
  std::vector<Rgb> palette_;
  mutable std::recursive_mutex lock_;
};

// The codec's raw picture: 24-bit BGR, rows bottom-up, width * 3 bytes a row with no filler.
std::vector<std::uint8_t> toBottomUpBgr(const Bitmap& picture);
// Writes row y of the picture as width * 3 bytes of BGR into out.
void copyRowAsBgr(const Bitmap& picture, int y, std::uint8_t* out);
// Fills `picture` (made 24-bit, width x height) from a raw picture of width * height * 3 bytes.
void fromBottomUpBgr(const std::uint8_t* raw, int width, int height, Bitmap& picture);

}  // namespace velmo::image
