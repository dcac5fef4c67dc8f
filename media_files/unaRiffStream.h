#pragma once
// unaRiffStream: a software wave device over a WAV file. As a reader (a source) it hands the
// file's samples on chunk by chunk, decoded to PCM through a codec when the file is compressed;
// as a writer (a sink) it stores the chunks written into it as a WAV file, encoded through a
// codec when the target format is not PCM. The file layout is that of unaRIFF.h's reader: RIFF,
// "fmt ", "data", both sizes written when the writer closes.
//
// Nothing recorded is lost at the end: a closing writer stores what is still queued and what
// the codec still holds before it writes the sizes. The sizes are also brought up to date about
// once a second while it writes, and at once when a write fails, after which the file takes no
// more. Formats read from a file are checked before any buffer is sized from them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/unaMsAcmCodec.h"
#include "media_files/unaRIFF.h"
#include "media_files/unaWaveSoftwareDevice.h"

namespace velmo::media_files {

// Status of a reader (0, negative) or a writer (1, 3, 4).
enum unaRiffStreamStatus : std::int32_t {
  kRiffReaderReady = 0,
  kRiffWriterReady = 1,
  kRiffNotRiff = -1,
  kRiffNoFormat = -2,
  kRiffNoAcm = -3,
  kRiffNoDriver = -4,
  kRiffCodecRefused = -5,
  kRiffWriterNoDriver = 3,
  kRiffWriterRefused = 4,
};

// Equal tag, channels, rate and bits; for a tag other than PCM also equal extra bytes.
bool formatsEqual(const WaveFormatEx& a, const media::WaveFormatRecord& aRecord, const WaveFormatEx& b,
                  const media::WaveFormatRecord& bRecord);
// Whether a format read from a file is one the devices can run: rates 1000..384000, 1..8
// channels, PCM of 8, 16, 24 or 32 bits with its block align, a compressed format with a block
// align and a byte rate of sane size.
bool formatUsable(const WaveFormatEx& f);

class unaRiffStream final : public unaWaveSoftwareDevice {
public:
  using StreamDoneHandler = std::function<void(unaRiffStream* sender)>;

  // Reader: opens `fileName` at once.
  unaRiffStream(const std::string& fileName, media::unaMsAcm* acm, bool loop, bool realTime);
  // Writer: targets `fileName` at once; realTime stays off until set.
  unaRiffStream(const std::string& fileName, media::unaMsAcm* acm, std::uint32_t targetFormatTag,
                const WaveFormatEx& pcmFormat);
  ~unaRiffStream() override;

  bool isReader() const { return reader_; }
  std::int32_t status() const { return status_.load(); }
  std::int32_t openRead(const std::string& fileName);
  std::int32_t openWrite(const std::string& fileName, const WaveFormatEx& pcmFormat, std::uint32_t formatTag);

  // Bytes: the writer's written, the reader's read position.
  std::uint64_t getPosition() override;
  bool loop() const { return loop_; }
  void setLoop(bool value) { loop_ = value; }
  // The reader met the end of its data, or the writer failed to store something.
  bool done() const { return done_; }
  // A write (or the open) failed: the file ends with what was stored before, its sizes match it.
  bool writeFailed() const { return writeFailed_; }
  // Why ("cannot write <file>: <reason>"); empty while every write was stored.
  std::string writeFailure() const;
  const std::string& fileName() const { return fileName_; }
  media::unaMsAcmCodec* codec() const { return codec_.get(); }

  // Set before the device opens; called on the device thread once the reader is done, on every
  // pass until it closes.
  StreamDoneHandler onStreamDone;

  // How long a closing writer waits for its codec to hand back what it holds.
  static constexpr std::uint32_t kCodecDrainMs = 2000;

protected:
  MMRESULT open(bool query, std::uint32_t timeout, std::uint32_t flags) override;
  MMRESULT doOpen(std::uint32_t flags) override;
  MMRESULT streamDeviceReset() override;
  void streamDeviceClearTable(MMRESULT result) override;
  bool flushDevice() override;
  bool doPass() override;

private:
  void resetReadState();
  bool nextDataChunk();
  bool fillChunk(std::uint8_t* buffer, std::uint32_t size, bool& stopped);
  bool readerPass();
  bool readerCodecPass();
  bool writerPass();
  bool feedCodec(const std::uint8_t* data, std::uint32_t size, std::uint64_t deadline);
  void drainWriter();
  void drainCodecOutput();
  bool append(const void* data, std::size_t size);
  void failWrite(const std::string& failure);     // the whole text of why the file takes no more
  void failWriteBecause(const std::string& why);  // "cannot write <file>: <why>"
  bool writeSizes();
  void closeOutput();
  std::uint8_t silenceByte() const;

  bool reader_;
  std::atomic<std::int32_t> status_{kRiffNotRiff};
  std::string fileName_;
  media::unaMsAcm* acm_;
  std::atomic<bool> loop_{false};
  std::unique_ptr<unaRIFile> riff_;
  base::Owned<media::unaMsAcmCodec> codec_;
  media::WaveFormatRecord fileFormat_;

  // Reader state: the data chunks in file order and a cursor over them.
  std::vector<unaRIFFChunk*> dataChunks_;
  std::size_t current_ = 0;  // index into dataChunks_; == size(): none
  std::uint64_t positionInChunk_ = 0;
  std::uint64_t readBefore_ = 0;
  std::atomic<std::uint64_t> readPosition_{0};
  bool passHadData_ = false;
  std::atomic<bool> endOfData_{false};
  std::atomic<bool> done_{false};
  std::uint32_t partialCount_ = 0;
  std::vector<std::uint8_t> bufferA_, bufferB_;

  // Writer state.
  std::uint32_t targetTag_ = 1;
  WaveFormatEx pcmFormat_{};
  int fd_ = -1;
  std::atomic<std::uint64_t> written_{0};
  std::uint64_t codecFed_ = 0;  // bytes given to the codec since the open
  std::uint64_t sizeFieldOffset_ = 0;
  std::atomic<bool> writeFailed_{false};
  mutable std::mutex failureLock_;
  std::string failure_;
  std::uint64_t sizesWritten_ = 0;  // time mark of the last size update
};

}  // namespace velmo::media_files
