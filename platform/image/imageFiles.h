#pragma once
// Picture files: JPEG through libjpeg and Windows bitmap (BMP) files.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/bitmap.h"

namespace velmo::image {

// The quality of the snapshots unless a caller asks otherwise (the JPEG image's default).
constexpr int kDefaultJpegQuality = 90;

// A baseline colour JPEG of the picture, quality 1..100 (clamped). Empty on failure.
std::vector<std::uint8_t> encodeJpeg(const Bitmap& picture, int quality = kDefaultJpegQuality);
// The same from rows of 24-bit (BGR) or 32-bit (BGRX) pixels; `rows` points at the top row and
// `rowStep` (negative for bottom-up memory) leads from one row to the next.
std::vector<std::uint8_t> encodeJpegRows(const std::uint8_t* rows, std::ptrdiff_t rowStep, int width, int height,
                                         int bitCount, int quality);

// Writes the picture as a JPEG file. False when it cannot be coded or written; the error text
// then says why.
bool saveJpegFile(const Bitmap& picture, const std::string& path, int quality = kDefaultJpegQuality,
                  std::string* error = nullptr);

// A Windows bitmap file of the picture at 24 bits a pixel: file header, 40-byte info header, rows
// bottom-up, each padded to 4 bytes.
std::vector<std::uint8_t> encodeBmp(const Bitmap& picture);
bool saveBmpFile(const Bitmap& picture, const std::string& path, std::string* error = nullptr);

// Writes `bytes` to `path` (created or replaced) whole or not at all. False with a reason on
// failure, and at once when `path` is a link or not a regular file.
bool writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* error);

}  // namespace velmo::image
