// Virtual devices: a microphone from a tone or a WAV file, a speaker into a WAV file or into
// nothing. They keep the pace of the process clock, so 1 s of audio takes 1 s, and a test's
// fake clock moves them.

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "platform/avifile/wavFile.h"
#include "platform/base/clock.h"
#include "platform/wave/waveBackend.h"

namespace velmo::wave {

namespace {

// Writes the low bytes of v, least significant first, whatever the byte order of the host; higher
// bytes are dropped.
void putLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Holds the timing and the interruption logic, while a subclass supplies the data through move().
// The format must have a nonzero blockAlign and samplesPerSec, as both are divisors in transfer().
class PacedBackend : public WaveBackend {
public:
  explicit PacedBackend(const WaveFormatEx& f) : format_(f) {}

  // Blocks until the clock reaches the end of this buffer's audio, then moves the data. It returns
  // the bytes moved, 0 when interrupted or when less than one frame was asked for, and -1 when
  // move() fails. Only whole frames count: 1001 bytes with a blockAlign of 4 give 250 frames and a
  // result of 1000.
  int64_t transfer(uint8_t* buf, uint32_t bytes) override {
    const uint32_t frames = bytes / format_.blockAlign;
    if (frames == 0) return 0;
    std::unique_lock lock(mutex_);
    if (interrupted_) return 0;
    auto& clock = base::clock();
    if (!started_) {
      startMs_ = clock.nowMs();
      framesDone_ = 0;
      started_ = true;
    }
    // The due time comes from the total frames since the start, so rounding does not add up. At
    // 11025 Hz, buffers of 256 frames fall due 23 and then 46 ms after the start. A caller that is
    // late does not wait and catches up.
    const uint64_t due = startMs_ + (framesDone_ + frames) * 1000 / format_.samplesPerSec;
    const uint64_t now = clock.nowMs();
    if (due > now) {
      base::timedWait(changed_, lock, static_cast<uint32_t>(due - now),
                      [&] { return interrupted_ || base::clock().nowMs() >= due; });
      // An interrupted transfer moves nothing and does not count its frames.
      if (interrupted_) return 0;
    }
    framesDone_ += frames;
    // The data moves outside the lock, so interrupt() need not wait for file access. The
    // subclasses' own state is therefore not covered by the mutex, and transfers on one backend
    // must not overlap.
    lock.unlock();
    const uint32_t n = frames * format_.blockAlign;
    return move(buf, n) ? n : -1;
  }

  // The flag stays set, so later transfers also return 0 at once until resume() is called.
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

  void resume() override {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
    started_ = false;  // the pace restarts from now: no burst after a pause
  }

protected:
  // Fills or consumes exactly the given bytes, which transfer() has already cut to whole frames;
  // false makes the transfer fail.
  virtual bool move(uint8_t* buf, uint32_t bytes) = 0;
  const WaveFormatEx format_;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
  bool started_ = false;
  uint64_t startMs_ = 0;
  uint64_t framesDone_ = 0;
};

// A sine at half of full scale on every channel.
class ToneBackend final : public PacedBackend {
public:
  // The step is the phase advance per frame in radians: 1000 Hz at 8000 frames per second gives a
  // quarter of pi, or eight frames per cycle.
  ToneBackend(const WaveFormatEx& f, double hz)
      : PacedBackend(f), step_(2 * std::numbers::pi * hz / f.samplesPerSec) {}

private:
  bool move(uint8_t* buf, uint32_t bytes) override {
    const uint32_t sampleBytes = format_.bitsPerSample / 8u;
    for (uint32_t off = 0; off + format_.blockAlign <= bytes; off += format_.blockAlign) {
      const double s = 0.5 * std::sin(phase_);
      // The phase carries over between buffers, so the wave has no jump at their borders, and
      // wrapping it keeps it small and precise on long runs.
      phase_ = std::fmod(phase_ + step_, 2 * std::numbers::pi);
      for (uint32_t c = 0; c < format_.channels; ++c) {
        uint8_t* p = buf + off + c * sampleBytes;
        switch (format_.bitsPerSample) {
          // 8-bit PCM is unsigned around 128, so half scale swings between about 64 and 192. The
          // wider sizes are signed around 0.
          case 8: *p = static_cast<uint8_t>(std::lround(128 + 127 * s)); break;
          case 16: putLe(p, static_cast<uint16_t>(static_cast<int16_t>(std::lround(32767 * s))), 2); break;
          // The sample is built as a 32-bit value and its low three bytes are stored, which keeps
          // the two's complement sign.
          case 24: putLe(p, static_cast<uint32_t>(static_cast<int32_t>(std::lround(8388607 * s))), 3); break;
          default: putLe(p, static_cast<uint32_t>(static_cast<int32_t>(std::lround(2147483647.0 * s))), 4); break;
        }
      }
    }
    return true;
  }
  const double step_;
  double phase_ = 0;
};

// The data of a WAV file in the device's own format, then silence.
class WavInBackend final : public PacedBackend {
public:
  WavInBackend(const WaveFormatEx& f, avifile::WavFile file) : PacedBackend(f), file_(std::move(file)) {}

private:
  bool move(uint8_t* buf, uint32_t bytes) override {
    std::vector<uint8_t> data;
    uint32_t got = 0;
    // A failed read leaves offset_ where it was, so this buffer is silent and the next one tries
    // the same place again.
    if (offset_ < file_.dataBytes() && file_.readData(offset_, bytes, data) == avifile::AVIERR_OK) {
      got = static_cast<uint32_t>(std::min<size_t>(data.size(), bytes));
      std::memcpy(buf, data.data(), got);
      offset_ += got;
    }
    // Fills whatever the file did not supply, up to the whole buffer once the data has ended.
    // Silence is 0x80 for unsigned 8-bit samples and 0 for signed ones.
    std::memset(buf + got, format_.bitsPerSample == 8 ? 0x80 : 0, bytes - got);
    return true;
  }
  avifile::WavFile file_;
  uint64_t offset_ = 0;
};

// Plays into a WAV file whose sizes are kept right after every write, so the file is whole
// even when the process ends without a close.
class WavOutBackend final : public PacedBackend {
public:
  // Takes ownership of the open file. The header goes out at once with a data size of 0, so the
  // first samples land after its 44 bytes.
  WavOutBackend(const WaveFormatEx& f, std::FILE* file) : PacedBackend(f), file_(file) { writeHeader(); }
  ~WavOutBackend() override { std::fclose(file_); }

private:
  void writeHeader() {
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 44 header bytes minus 8 is 36, plus
    // the data.
    putLe(h + 4, 36 + dataBytes_, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLe(h + 16, 16, 4);
    putLe(h + 20, format_.formatTag, 2);
    putLe(h + 22, format_.channels, 2);
    putLe(h + 24, format_.samplesPerSec, 4);
    putLe(h + 28, format_.avgBytesPerSec, 4);
    putLe(h + 32, format_.blockAlign, 2);
    putLe(h + 34, format_.bitsPerSample, 2);
    std::memcpy(h + 36, "data", 4);
    putLe(h + 40, dataBytes_, 4);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
  }
  bool move(uint8_t* buf, uint32_t bytes) override {
    // Past the limit the samples are dropped but success is reported, so playback keeps its pace.
    // The 64-bit sum cannot wrap before the comparison.
    if (dataBytes_ + bytes > 0xFFFFFFF0u - 36) return true;  // a RIFF file ends at 4 GB
    // Rewriting the header leaves the file position just behind it, so each write has to seek back
    // to the end or it would overwrite earlier samples.
    std::fseek(file_, 0, SEEK_END);
    if (std::fwrite(buf, 1, bytes, file_) != bytes) return false;
    dataBytes_ += bytes;
    writeHeader();
    std::fflush(file_);
    return true;
  }
  std::FILE* file_;
  uint64_t dataBytes_ = 0;
};

class NullBackend final : public PacedBackend {
public:
  using PacedBackend::PacedBackend;

private:
  bool move(uint8_t*, uint32_t) override { return true; }
};

}  // namespace

// Returns the backend with err cleared, or null with err set. A device used in the wrong direction
// and a kind that is not virtual both leave the switch and end as MMSYSERR_NODRIVER.
std::unique_ptr<WaveBackend> openVirtualBackend(const DeviceInfo& info, Direction dir, const WaveFormatEx& format,
                                                MMRESULT& err) {
  err = MMSYSERR_NOERROR;
  switch (info.kind) {
    case DeviceKind::VirtualTone:
      if (dir == Direction::In) return std::make_unique<ToneBackend>(format, info.toneHz);
      break;
    case DeviceKind::VirtualNull:
      if (dir == Direction::Out) return std::make_unique<NullBackend>(format);
      break;
    case DeviceKind::VirtualWavFile:
      if (dir == Direction::In) {
        avifile::WavFile file;
        if (file.open(info.path) != avifile::AVIERR_OK || file.audioStream() != avifile::AVIERR_OK) {
          err = MMSYSERR_NODRIVER;
          return nullptr;
        }
        const auto& f = file.format();
        // The file's bytes are handed to the caller unconverted, so its rate, sample size and
        // channels have to match the requested format.
        if (f.formatTag != WAVE_FORMAT_PCM || f.samplesPerSec != format.samplesPerSec ||
            f.bitsPerSample != format.bitsPerSample || f.channels != format.channels) {
          err = WAVERR_BADFORMAT;
          return nullptr;
        }
        return std::make_unique<WavInBackend>(format, std::move(file));
      } else {
        // Mode "wb" empties an existing file, so each open starts a new recording.
        std::FILE* file = std::fopen(info.path.c_str(), "wb");
        if (!file) {
          err = MMSYSERR_ALLOCATED;
          return nullptr;
        }
        return std::make_unique<WavOutBackend>(format, file);
      }
    default: break;
  }
  err = MMSYSERR_NODRIVER;
  return nullptr;
}

}  // namespace velmo::wave
