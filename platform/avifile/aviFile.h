#pragma once
// Our own RIFF AVI 1.0 writer in place of the platform's AVI file library. Header room is reserved
// when the file is created and the headers are written there when the last reference goes, so a
// stream (the sound track) can be added after the frames. Every chunk goes into the index (idx1)
// with its key-frame flag. A write that would take the file past the size limit is refused, and
// the file is then completed on disk with everything written before; so is a write that fails
// (a full disk, a file-size limit), after which the file takes no more writes.
// While it is written, the headers are brought up to date after the first chunk and then about
// once a second, so a writer that dies leaves a file readable (without index) up to that point.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/avifile/aviResults.h"

namespace velmo::avifile {

constexpr std::uint32_t AVIIF_KEYFRAME = 0x10;

// The AVISTREAMINFO fields that the stream header carries.
struct AviStreamInfo {
  std::uint32_t fccType = 0;
  std::uint32_t fccHandler = 0;
  std::uint32_t flags = 0;
  std::uint16_t priority = 0;
  std::uint16_t language = 0;
  std::uint32_t initialFrames = 0;
  std::uint32_t scale = 0;
  std::uint32_t rate = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t suggestedBufferSize = 0;
  std::int32_t quality = 0;
  std::uint32_t sampleSize = 0;
  std::int16_t frameLeft = 0, frameTop = 0, frameRight = 0, frameBottom = 0;
};

class AviFile;

// A stream of an open file; writing through it goes to the file's `movi` list.
class AviStream {
public:
  virtual ~AviStream() = default;
  virtual HResult setFormat(std::int64_t position, const std::uint8_t* format, std::size_t size) = 0;
  // `samples` samples of `size` bytes at `position`, which must be the stream's next position.
  virtual HResult write(std::int64_t position, std::int32_t samples, const std::uint8_t* data, std::size_t size,
                        std::uint32_t flags) = 0;
  virtual AviStreamInfo info() const = 0;
};

// The AVI file. It is completed on disk when the last reference (the file's own shared_ptr and the
// streams' references to it) is released.
class AviFile : public std::enable_shared_from_this<AviFile> {
public:
  // Files stay below 2 GiB, the most that AVI 1.0 readers take (32-bit signed sizes).
  static constexpr std::uint64_t kAvi10SizeLimit = 0x7FFFFFFFu;
  static constexpr std::size_t kHeaderRoom = 4096;
  static constexpr std::chrono::milliseconds kHeaderInterval{1000};

  // Creates `path` anew (replacing a file there). AVIERR_FILEOPEN when it cannot be created.
  static HResult create(const std::string& path, std::shared_ptr<AviFile>& file);
  ~AviFile();
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  HResult createStream(const AviStreamInfo& info, std::shared_ptr<AviStream>& stream);

  // For tests of the size limit; a limit above kAvi10SizeLimit is cut to it.
  void setSizeLimit(std::uint64_t bytes);
  std::uint64_t fileSize() const { return end_; }
  // Why a write failed or was refused ("cannot write <path> (<step>): <reason>"); empty while
  // every write was stored.
  std::string writeFailure() const;

private:
  friend class RawStream;
  struct StreamState {
    AviStreamInfo info;
    std::vector<std::uint8_t> format;
    std::uint32_t chunkId = 0;
    std::uint32_t maxChunk = 0;
  };
  struct IndexEntry {
    std::uint32_t chunkId, flags, offset, size;
  };

  AviFile(int fd, std::string path);
  HResult setFormat(int stream, const std::uint8_t* format, std::size_t size);
  HResult write(int stream, std::int64_t position, std::int32_t samples, const std::uint8_t* data, std::size_t size,
                std::uint32_t flags);
  std::size_t headerBytes() const;
  std::vector<std::uint8_t> buildHeader(bool indexed) const;
  bool writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  // The sizes and the headers in the reserved room, for a file that ends at `fileEnd`.
  bool writeHeaders(std::uint64_t fileEnd, bool indexed);
  void failWrite(const char* what);
  HResult finish();

  int fd_ = -1;
  std::string path_;
  std::string failure_;
  bool completed_ = false;     // finished, and nothing written since
  bool limitReached_ = false;  // a write was refused at the size limit
  std::optional<std::chrono::steady_clock::time_point> headersWritten_;  // empty until the first update
  std::uint64_t end_ = 0;
  std::uint64_t limit_ = kAvi10SizeLimit;
  std::vector<StreamState> streams_;
  std::vector<IndexEntry> index_;
};

}  // namespace velmo::avifile
