/*
 * Stores pictures as padded bottom-up rows in seven pixel formats and draws on them. Per-pixel
 * work goes through pixel() and setPixel(), which translate between packed bytes and 0x00RRGGBB;
 * where layouts allow it, whole runs of bytes are copied instead. Those two do no range checks, so
 * the drawing operations clip first. Stride, storage and colour table must agree with size and
 * format, and reallocate() sets all three together. A resize or format change therefore copies the
 * old picture, reallocates and draws the copy back.
 */
#include "platform/image/bitmap.h"

#include "platform/image/stretch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velmo::image {

namespace {

// Writes byte by byte, lowest first, so the result is little-endian on any host and p needs no
// alignment.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// The sixteen colours of the standard 4-bit table.
constexpr Rgb kVga16[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                            0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

std::vector<Rgb> defaultPalette(PixelFormat format) {
  switch (format) {
    case PixelFormat::pf1bit: return {0x000000, 0xFFFFFF};
    case PixelFormat::pf4bit: return {std::begin(kVga16), std::end(kVga16)};
    case PixelFormat::pf8bit: {
      // 3 bits red, 3 bits green, 2 bits blue, each level spread over 0..255.
      std::vector<Rgb> p(256);
      for (int i = 0; i < 256; ++i) {
        int r = (i >> 5) & 7, g = (i >> 2) & 7, b = i & 3;
        // Index 0xE0 has r = 7, g = 0, b = 0 and becomes pure red, 7 * 255 / 7 = 255.
        // nearestIndex() computes 8-bit indices from this same bit layout instead of searching, so
        // the two must change together.
        p[i] = rgb(std::uint8_t(r * 255 / 7), std::uint8_t(g * 255 / 7), std::uint8_t(b * 255 / 3));
      }
      return p;
    }
    default: return {};
  }
}

}  // namespace

int bitsPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::pf1bit: return 1;
    case PixelFormat::pf4bit: return 4;
    case PixelFormat::pf8bit: return 8;
    case PixelFormat::pf15bit: return 16;
    case PixelFormat::pf16bit: return 16;
    case PixelFormat::pf24bit: return 24;
    case PixelFormat::pf32bit: return 32;
  }
  return 24;
}

std::size_t dibStride(int width, int bits) {
  // Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120, (120 + 31) / 32 =
  // 4 words, so 16 bytes for 15 used.
  return ((std::size_t(std::max(width, 0)) * std::size_t(bits) + 31) / 32) * 4;
}

void BitmapInfoHeader::writeTo(std::uint8_t* out) const {
  put32(out + 0, size);
  put32(out + 4, std::uint32_t(width));
  put32(out + 8, std::uint32_t(height));
  put16(out + 12, planes);
  put16(out + 14, bitCount);
  put32(out + 16, compression);
  put32(out + 20, sizeImage);
  put32(out + 24, std::uint32_t(xPelsPerMeter));
  put32(out + 28, std::uint32_t(yPelsPerMeter));
  put32(out + 32, clrUsed);
  put32(out + 36, clrImportant);
}

Bitmap::Bitmap(int width, int height, PixelFormat format) : format_(format) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  reallocate();
}

// Written out because the mutex cannot be copied; the new bitmap gets a lock of its own. A member
// added to the class has to be added here and in the assignment too.
Bitmap::Bitmap(const Bitmap& other)
    : width_(other.width_),
      height_(other.height_),
      format_(other.format_),
      stride_(other.stride_),
      bits_(other.bits_),
      palette_(other.palette_) {}

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) {
    width_ = other.width_;
    height_ = other.height_;
    format_ = other.format_;
    stride_ = other.stride_;
    bits_ = other.bits_;
    palette_ = other.palette_;
  }
  return *this;
}

// Zero bytes are black in every format, since entry 0 of each colour table is black. The old
// pixels are lost, so callers that want them keep a copy first.
void Bitmap::reallocate() {
  stride_ = dibStride(width_, bitsPerPixel(format_));
  bits_.assign(stride_ * std::size_t(height_), 0);
  palette_ = defaultPalette(format_);
}

// Keeps the overlap, anchored at the top-left corner; draw() clips whatever no longer fits.
void Bitmap::setSize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == width_ && height == height_) return;
  Bitmap old(*this);
  width_ = width;
  height_ = height;
  reallocate();
  draw(0, 0, old);
}

void Bitmap::setPixelFormat(PixelFormat format) {
  if (format == format_) return;
  Bitmap old(*this);
  format_ = format;
  reallocate();
  draw(0, 0, old);
}

BitmapInfoHeader Bitmap::infoHeader() const {
  BitmapInfoHeader h;
  h.width = width_;
  h.height = height_;
  h.bitCount = std::uint16_t(bitCount());
  h.sizeImage = std::uint32_t(imageSize());
  return h;
}

std::vector<std::uint8_t> Bitmap::dibInfo() const {
  std::vector<std::uint8_t> out(BitmapInfoHeader::kBytes + 4 * palette_.size(), 0);
  infoHeader().writeTo(out.data());
  std::uint8_t* p = out.data() + BitmapInfoHeader::kBytes;
  for (Rgb c : palette_) {  // RGBQUAD: blue, green, red, 0
    p[0] = blueOf(c);
    p[1] = greenOf(c);
    p[2] = redOf(c);
    p[3] = 0;
    p += 4;
  }
  return out;
}

std::uint8_t Bitmap::nearestIndex(Rgb colour) const {
  if (format_ == PixelFormat::pf8bit) {
    // Rounds to the nearest level: with 8 levels, 128 gives (128 * 7 + 127) / 255 = 4.
    auto level = [](int v, int levels) { return (v * (levels - 1) + 127) / 255; };
    return std::uint8_t((level(redOf(colour), 8) << 5) | (level(greenOf(colour), 8) << 2) | level(blueOf(colour), 4));
  }
  int best = 0;
  // -1 means nothing compared yet; the strict comparison below keeps the lowest index on a tie.
  long bestDistance = -1;
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    long dr = long(redOf(colour)) - redOf(palette_[i]);
    long dg = long(greenOf(colour)) - greenOf(palette_[i]);
    long db = long(blueOf(colour)) - blueOf(palette_[i]);
    long d = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || d < bestDistance) {
      bestDistance = d;
      best = int(i);
    }
  }
  return std::uint8_t(best);
}

Rgb Bitmap::pixel(int x, int y) const {
  const std::uint8_t* row = scanLine(y);
  switch (format_) {
    // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by 7 - 2 = 5.
    case PixelFormat::pf1bit: return palette_[(row[x >> 3] >> (7 - (x & 7))) & 1];
    case PixelFormat::pf4bit: return palette_[(x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4)];
    case PixelFormat::pf8bit: return palette_[row[x]];
    case PixelFormat::pf15bit: {
      unsigned v = row[2 * x] | (unsigned(row[2 * x + 1]) << 8);
      // Repeating the top bits at the bottom stretches 0..31 over the full range, so 31 becomes
      // 248 | 7 = 255 and 16 becomes 128 | 4 = 132.
      auto five = [](unsigned c) { return std::uint8_t((c << 3) | (c >> 2)); };
      return rgb(five((v >> 10) & 31), five((v >> 5) & 31), five(v & 31));
    }
    case PixelFormat::pf16bit: {
      unsigned v = row[2 * x] | (unsigned(row[2 * x + 1]) << 8);
      auto five = [](unsigned c) { return std::uint8_t((c << 3) | (c >> 2)); };
      unsigned g = (v >> 5) & 63;
      return rgb(five((v >> 11) & 31), std::uint8_t((g << 2) | (g >> 4)), five(v & 31));
    }
    case PixelFormat::pf24bit: return rgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
    case PixelFormat::pf32bit: return rgb(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
  }
  return 0;
}

void Bitmap::setPixel(int x, int y, Rgb colour) {
  std::uint8_t* row = scanLine(y);
  switch (format_) {
    case PixelFormat::pf1bit: {
      std::uint8_t mask = std::uint8_t(0x80 >> (x & 7));
      if (nearestIndex(colour))
        row[x >> 3] |= mask;
      else
        row[x >> 3] &= std::uint8_t(~mask);
      return;
    }
    case PixelFormat::pf4bit: {
      std::uint8_t i = nearestIndex(colour);
      std::uint8_t& b = row[x >> 1];
      // Two pixels share the byte, the even one in the high half, so the neighbour's half is kept.
      b = (x & 1) ? std::uint8_t((b & 0xF0) | i) : std::uint8_t((b & 0x0F) | (i << 4));
      return;
    }
    case PixelFormat::pf8bit: row[x] = nearestIndex(colour); return;
    case PixelFormat::pf15bit: {
      unsigned v = ((redOf(colour) >> 3) << 10) | ((greenOf(colour) >> 3) << 5) | (blueOf(colour) >> 3);
      put16(row + 2 * x, std::uint16_t(v));
      return;
    }
    case PixelFormat::pf16bit: {
      unsigned v = ((redOf(colour) >> 3) << 11) | ((greenOf(colour) >> 2) << 5) | (blueOf(colour) >> 3);
      put16(row + 2 * x, std::uint16_t(v));
      return;
    }
    case PixelFormat::pf24bit:
      row[3 * x] = blueOf(colour);
      row[3 * x + 1] = greenOf(colour);
      row[3 * x + 2] = redOf(colour);
      return;
    case PixelFormat::pf32bit:
      row[4 * x] = blueOf(colour);
      row[4 * x + 1] = greenOf(colour);
      row[4 * x + 2] = redOf(colour);
      row[4 * x + 3] = 0;
      return;
  }
}

void Bitmap::fillRect(const Rect& r, Rgb colour) {
  int x0 = std::max(r.left, 0), x1 = std::min(r.right, width_);
  int y0 = std::max(r.top, 0), y1 = std::min(r.bottom, height_);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) setPixel(x, y, colour);
}

void Bitmap::draw(int x, int y, const Bitmap& src) {
  // Clips in source coordinates. A source 10 wide at x = -3 on a bitmap 5 wide gives sx0 = 3 and
  // sx1 = min(10, 8) = 8, so columns 3 to 7 land on 0 to 4.
  int sx0 = std::max(0, -x), sy0 = std::max(0, -y);
  int sx1 = std::min(src.width_, width_ - x), sy1 = std::min(src.height_, height_ - y);
  if (sx0 >= sx1 || sy0 >= sy1) return;
  // Below 8 bits pixels share bytes, so a row can start in the middle of one and memcpy cannot
  // place it.
  bool sameLayout = src.format_ == format_ && src.palette_ == palette_ && bitCount() >= 8;
  for (int sy = sy0; sy < sy1; ++sy) {
    if (sameLayout) {
      std::size_t bpp = std::size_t(bitCount() / 8);
      std::memcpy(scanLine(sy + y) + std::size_t(sx0 + x) * bpp, src.scanLine(sy) + std::size_t(sx0) * bpp,
                  std::size_t(sx1 - sx0) * bpp);
      continue;
    }
    for (int sx = sx0; sx < sx1; ++sx) setPixel(sx + x, sy + y, src.pixel(sx, sy));
  }
}

void Bitmap::stretchDraw(const Rect& dst, const Bitmap& src) {
  if (dst.width() == src.width_ && dst.height() == src.height_) {
    draw(dst.left, dst.top, src);
    return;
  }
  StretchPlan plan;
  plan.plan(src.width_, src.height_, dst, width_, height_);
  if (plan.empty()) return;
  const int x0 = plan.left(), x1 = plan.right();
  const std::size_t bytes = std::size_t(bitCount() / 8);
  // The first callback draws row y from source row sy; the second repeats the row above and so
  // needs row y - 1 to be finished already.
  plan.forEachRow(
      [&](int y, int sy) {
        for (int x = x0; x < x1; ++x) setPixel(x, y, src.pixel(plan.sourceColumn(x), sy));
      },
      [&](int y) {
        if (bytes > 0) {
          std::memcpy(scanLine(y) + std::size_t(x0) * bytes, scanLine(y - 1) + std::size_t(x0) * bytes,
                      std::size_t(x1 - x0) * bytes);
          return;
        }
        for (int x = x0; x < x1; ++x) setPixel(x, y, pixel(x, y - 1));
      });
}

void Bitmap::line(int x0, int y0, int x1, int y1, Rgb colour) {
  // Bresenham; the end point is left out, as the platform's LineTo does.
  int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  // dy is kept negative so that err balances both axes. From (0,0) to (3,1), dx = 3, dy = -1 and
  // err starts at 2; the pixels set are (0,0), (1,0) and (2,1).
  int err = dx + dy;
  while (x0 != x1 || y0 != y1) {
    // Tested per point, so a line that starts or ends outside keeps its slope where it crosses the
    // bitmap.
    if (x0 >= 0 && x0 < width_ && y0 >= 0 && y0 < height_) setPixel(x0, y0, colour);
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

std::vector<std::uint8_t> toBottomUpBgr(const Bitmap& picture) {
  int w = picture.width(), h = picture.height();
  std::vector<std::uint8_t> raw(std::size_t(w) * std::size_t(h) * 3);
  // The stride's filler is dropped, so rows follow each other at width * 3 bytes.
  for (int y = 0; y < h; ++y) copyRowAsBgr(picture, y, raw.data() + std::size_t(h - 1 - y) * std::size_t(w) * 3);
  return raw;
}

void copyRowAsBgr(const Bitmap& picture, int y, std::uint8_t* out) {
  const int w = picture.width();
  if (picture.pixelFormat() == PixelFormat::pf24bit) {
    std::memcpy(out, picture.scanLine(y), std::size_t(w) * 3);
    return;
  }
  for (int x = 0; x < w; ++x) {
    Rgb c = picture.pixel(x, y);
    out[3 * x] = blueOf(c);
    out[3 * x + 1] = greenOf(c);
    out[3 * x + 2] = redOf(c);
  }
}

void fromBottomUpBgr(const std::uint8_t* raw, int width, int height, Bitmap& picture) {
  picture.setPixelFormat(PixelFormat::pf24bit);
  picture.setSize(width, height);
  // The raw picture starts with the bottom row, so picture row y is read from raw row height - 1 -
  // y.
  for (int y = 0; y < height; ++y)
    std::memcpy(picture.scanLine(y), raw + std::size_t(height - 1 - y) * std::size_t(width) * 3,
                std::size_t(width) * 3);
}

}  // namespace velmo::image
