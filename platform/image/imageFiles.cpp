#include "platform/image/imageFiles.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "platform/base/fileOutput.h"

namespace velmo::image {

namespace {

// mgr has to stay first: libjpeg holds a pointer to it, and jpegErrorExit casts that back to the
// whole trap.
struct JpegErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg reports fatal errors through this hook; jumping back keeps the process alive.
[[noreturn]] void jpegErrorExit(j_common_ptr info) {
  auto* trap = reinterpret_cast<JpegErrorTrap*>(info->err);
  std::longjmp(trap->jump, 1);
}

void jpegSilent(j_common_ptr, int) {}

// Only plain data lives in this frame, so the long jump skips no destructor.
bool compressRows(const std::uint8_t* top, std::ptrdiff_t rowStep, int width, int height, J_COLOR_SPACE space,
                  int components, int quality, unsigned char** out, unsigned long* outSize) {
  jpeg_compress_struct cinfo;
  JpegErrorTrap trap;
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = jpegErrorExit;
  trap.mgr.emit_message = jpegSilent;
  // Set before the first call that can fail, since a jump to an unset buffer is undefined. setjmp
  // returns 0 here and 1 after jpegErrorExit.
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, outSize);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // Needs the input colour space set, and has to precede the quality, which it would reset.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // rowStep may be negative, which walks a bottom-up bitmap from its top row. The write advances
    // next_scanline, and with it the loop.
    JSAMPROW row = const_cast<JSAMPROW>(top + std::ptrdiff_t(cinfo.next_scanline) * rowStep);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

std::vector<std::uint8_t> encodeJpegRows(const std::uint8_t* rows, std::ptrdiff_t rowStep, int width, int height,
                                         int bitCount, int quality) {
  if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return {};
  if (bitCount != 24 && bitCount != 32) return {};
  quality = std::clamp(quality, 1, 100);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = compressRows(rows, rowStep, width, height, bitCount == 24 ? JCS_EXT_BGR : JCS_EXT_BGRX, bitCount / 8,
                         quality, &buffer, &size);
  std::vector<std::uint8_t> jpeg;
  if (ok && buffer) jpeg.assign(buffer, buffer + size);
  // libjpeg allocates the buffer with malloc, hence free and not delete.
  std::free(buffer);
  return jpeg;
}

std::vector<std::uint8_t> encodeJpeg(const Bitmap& picture, int quality) {
  if (picture.width() <= 0 || picture.height() <= 0) return {};
  if (picture.bitCount() == 24 || picture.bitCount() == 32) {
    return encodeJpegRows(picture.scanLine(0), -std::ptrdiff_t(picture.stride()), picture.width(), picture.height(),
                          picture.bitCount(), quality);
  }
  // The copy has 24 bits, so the call below takes the direct path and recurses only once.
  Bitmap converted(picture.width(), picture.height(), PixelFormat::pf24bit);
  converted.draw(0, 0, picture);
  return encodeJpeg(converted, quality);
}

bool writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* error) {
  // A failed write leaves no half picture; a link or a FIFO in the file's place is refused.
  return base::replaceFileWhole(path, bytes.data(), bytes.size(), error);
}

bool saveJpegFile(const Bitmap& picture, const std::string& path, int quality, std::string* error) {
  std::vector<std::uint8_t> jpeg = encodeJpeg(picture, quality);
  if (jpeg.empty()) {
    setError(error, "the picture cannot be coded as JPEG");
    return false;
  }
  return writeWholeFile(path, jpeg, error);
}

std::vector<std::uint8_t> encodeBmp(const Bitmap& picture) {
  int w = picture.width(), h = picture.height();
  std::size_t stride = dibStride(w, 24);
  std::size_t imageBytes = stride * std::size_t(h);
  constexpr std::size_t kFileHeader = 14;
  // 14 + 40 = 54, with no colour table. A 2 x 2 picture has a stride of 8, so its file is 54 + 16
  // = 70 bytes.
  std::size_t offset = kFileHeader + BitmapInfoHeader::kBytes;
  std::vector<std::uint8_t> out(offset + imageBytes, 0);
  std::uint32_t fileSize = std::uint32_t(out.size());
  out[0] = 'B';
  out[1] = 'M';
  for (int i = 0; i < 4; ++i) out[2 + i] = std::uint8_t(fileSize >> (8 * i));
  for (int i = 0; i < 4; ++i) out[10 + i] = std::uint8_t(std::uint32_t(offset) >> (8 * i));
  BitmapInfoHeader header;
  header.width = w;
  header.height = h;
  header.bitCount = 24;
  header.sizeImage = std::uint32_t(imageBytes);
  header.writeTo(out.data() + kFileHeader);
  // The filler after each row keeps the zeros that out was made with.
  for (int y = 0; y < h; ++y) copyRowAsBgr(picture, y, out.data() + offset + std::size_t(h - 1 - y) * stride);
  return out;
}

bool saveBmpFile(const Bitmap& picture, const std::string& path, std::string* error) {
  return writeWholeFile(path, encodeBmp(picture), error);
}

}  // namespace velmo::image
