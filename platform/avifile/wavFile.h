#pragma once
// WAV files read as a media file with one audio stream: format record, sizes and samples.
// Sizes come from the chunk headers but never reach past the real end of the file.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/avifile/aviFile.h"
#include "platform/avifile/aviResults.h"

namespace velmo::avifile {

struct WaveFormat {
  std::uint16_t formatTag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samplesPerSec = 0;
  std::uint32_t avgBytesPerSec = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t extraSize = 0;  // cbSize; 0 for a 16-byte PCM record
};

class WavFile {
public:
  // AVIERR_FILEOPEN: cannot be opened; AVIERR_BADFORMAT: not a RIFF file; AVIERR_FILEREAD: read error.
  HResult open(const std::string& path);
  // Whether the file has its audio stream: a "fmt " record of at least 16 bytes and a "data" chunk.
  // AVIERR_NODATA otherwise.
  HResult audioStream() const;

  const WaveFormat& format() const { return format_; }
  // The format record as the file holds it (16 bytes for PCM, else 18 plus the extra bytes).
  const std::vector<std::uint8_t>& formatRecord() const { return formatRecord_; }
  // Stream information as the platform gives it for a WAV file: scale = block align,
  // rate = average bytes a second, sample size = block align, length in samples.
  AviStreamInfo streamInfo() const;

  std::uint64_t dataOffset() const { return dataOffset_; }
  std::uint64_t dataBytes() const { return dataBytes_; }
  std::uint32_t sampleSize() const { return format_.blockAlign; }
  std::uint32_t lengthInSamples() const;

  // Reads `count` samples from sample `start` (sample size bytes each) into `out`.
  HResult readSamples(std::uint32_t start, std::uint32_t count, std::vector<std::uint8_t>& out) const;
  // Reads `size` bytes of the data chunk from `offset` (clamped to the data).
  HResult readData(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out) const;

private:
  std::string path_;
  bool hasFormat_ = false, hasData_ = false;
  WaveFormat format_;
  std::vector<std::uint8_t> formatRecord_;
  std::uint64_t dataOffset_ = 0, dataBytes_ = 0;
};

}  // namespace velmo::avifile
