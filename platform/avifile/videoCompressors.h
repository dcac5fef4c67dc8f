#pragma once
// The video compressors we have, in place of the platform's compressor manager: a list read by
// index, an open for query, the compress query, and a compressing stream over a raw AVI stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/avifile/aviFile.h"
#include "platform/avifile/aviResults.h"
#include "platform/image/bitmap.h"

namespace velmo::avifile {

using image::BitmapInfoHeader;

struct CompressorInfo {
  std::uint32_t fccType = 0;     // "vidc"
  std::uint32_t fccHandler = 0;  // the four-character code
  std::string name;              // the short name, at most 16 characters
  std::string description;
};

// An open compressor.
class VideoCompressor {
public:
  virtual ~VideoCompressor() = default;
  virtual CompressorInfo info() const = 0;
  // ICM_COMPRESS_QUERY: AVIERR_OK when it can code frames of this input format.
  virtual HResult compressQuery(const BitmapInfoHeader& input) const = 0;
  // The stream format of the coded frames (a BITMAPINFOHEADER).
  virtual BitmapInfoHeader outputFormat(const BitmapInfoHeader& input) const = 0;
  // Codes one frame of device-independent pixels; quality on the platform's 0..10000 scale.
  virtual HResult compress(const BitmapInfoHeader& input, const std::uint8_t* bits, std::int32_t quality,
                           std::vector<std::uint8_t>& out, bool& keyFrame) = 0;
};

class CompressorRegistry {
public:
  using Factory = std::function<std::unique_ptr<VideoCompressor>()>;
  static constexpr int kMaxIndex = 200;

  // What this machine has: MJPG through libjpeg.
  static std::shared_ptr<const CompressorRegistry> installed();

  void add(Factory factory) { factories_.push_back(std::move(factory)); }
  // ICInfo: false when no video compressor has that index.
  bool info(std::uint32_t fccType, int index, CompressorInfo& out) const;
  // ICOpen for query; null when there is none at that index.
  std::unique_ptr<VideoCompressor> open(int index) const;
  // ICLocate for compression: a compressor of that code that takes the input format, or null.
  std::unique_ptr<VideoCompressor> locate(std::uint32_t fccType, std::uint32_t fccHandler,
                                          const BitmapInfoHeader& input) const;

private:
  std::vector<Factory> factories_;
};

std::unique_ptr<VideoCompressor> makeMjpegCompressor();

// AVICOMPRESSOPTIONS, the fields in use.
constexpr std::uint32_t AVICOMPRESSF_KEYFRAMES = 0x4;
constexpr std::uint32_t AVICOMPRESSF_VALID = 0x8;
struct AviCompressOptions {
  std::uint32_t fccType = 0;
  std::uint32_t fccHandler = 0;
  std::uint32_t keyFrameEvery = 0;
  std::uint32_t quality = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> format;  // the input frame format (header and colour table)
};

// AVIMakeCompressedStream: frames written to `out` are coded and written to `raw`.
HResult makeCompressedStream(const std::shared_ptr<AviStream>& raw, const AviCompressOptions& options,
                             const CompressorRegistry& registry, std::shared_ptr<AviStream>& out);

// A BITMAPINFOHEADER read back from its 40 bytes.
BitmapInfoHeader readInfoHeader(const std::uint8_t* bytes);

}  // namespace velmo::avifile
