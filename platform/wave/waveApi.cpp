/*
 * Carries out the waveIn and waveOut calls on top of a backend chosen by device kind. An open
 * resolves the device number, checks the format, opens the backend and stores a WaveStream in a
 * process-wide map, where later calls look the handle up before using it. Each stream has a worker
 * thread that takes the front header, moves its bytes with the stream's lock released, then marks
 * it done and sets the event. Headers must be prepared before they are queued, and a stream with
 * queued headers refuses to close, so a caller drains or resets it first.
 */
#include "platform/wave/waveApi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/wave/waveBackend.h"

namespace velmo::wave {

namespace {
// A header's flags are read by its owner while the device thread stores them.
uint32_t flagsOf(WaveHdr* hdr) { return std::atomic_ref<uint32_t>(hdr->flags).load(std::memory_order_acquire); }
}  // namespace

// One open device: the queue of headers and the thread that moves their bytes through the
// backend, one header at a time, in queue order.
class WaveStream {
public:
  // Playback starts out running, so a written header plays at once; capture holds its headers
  // until run(true).
  WaveStream(Direction dir, std::unique_ptr<WaveBackend> backend, const WaveFormatEx& format, base::Event* event)
      : dir_(dir),
        backend_(std::move(backend)),
        blockAlign_(format.blockAlign),
        event_(event),
        running_(dir == Direction::Out) {
    worker_ = std::thread([this] { run(); });
  }
  // quit_ is set before the interrupt so that the worker, once out of its transfer, leaves its
  // loop instead of starting another. The join must finish before the members it uses are
  // destroyed.
  ~WaveStream() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    backend_->interrupt();
    changed_.notify_all();
    worker_.join();
  }

  Direction direction() const { return dir_; }

  MMRESULT add(WaveHdr* hdr) {
    if (!(flagsOf(hdr) & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (flagsOf(hdr) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    std::lock_guard lock(mutex_);
    // One store swaps the flags: a prepared header that was done before goes from 0x3 to 0x12.
    setFlags(hdr, (flagsOf(hdr) & ~WHDR_DONE) | WHDR_INQUEUE);
    // The worker uses bytesRecorded as its write offset, so a reused header has to start again
    // from zero.
    if (dir_ == Direction::In) hdr->bytesRecorded = 0;
    queue_.push_back(hdr);
    changed_.notify_all();
    return MMSYSERR_NOERROR;
  }

  // Capture: start; playback: restart after a pause.
  MMRESULT run(bool on) {
    if (on) {
      // The backend is resumed before running_ is set; otherwise the worker could call a transfer
      // that still returns 0 at once.
      backend_->resume();
      std::lock_guard lock(mutex_);
      running_ = true;
      changed_.notify_all();
      return MMSYSERR_NOERROR;
    }
    halt();
    return MMSYSERR_NOERROR;
  }

  // Capture stop: the header being filled is handed back with what it holds.
  MMRESULT stopCapture() {
    halt();
    std::lock_guard lock(mutex_);
    // With three headers queued and 1200 bytes in the first, only that one is handed back. An
    // untouched front header stays queued for the next start.
    if (!queue_.empty() && queue_.front()->bytesRecorded > 0) finishFront();
    return MMSYSERR_NOERROR;
  }

  // Halts the worker first, then drops what the device holds and hands the headers back. Capture
  // stays stopped until it is started again, while playback goes on unless it was paused.
  // bytesDone_ is kept, so the position does not go back to zero.
  MMRESULT reset() {
    halt();
    backend_->drop();
    {
      std::lock_guard lock(mutex_);
      while (!queue_.empty()) finishFront();
      playedOffset_ = 0;
      if (dir_ == Direction::Out) running_ = !paused_;
    }
    backend_->resume();
    if (dir_ == Direction::Out && !paused_) {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
    return MMSYSERR_NOERROR;
  }

  MMRESULT pause(bool on) {
    // Kept apart from running_, which halt() clears as well, so that reset() can tell a paused
    // stream from a merely halted one.
    paused_ = on;
    return run(!on);
  }

  bool busy() {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }

  // Advances when a transfer returns, not while it runs. The byte count has 64 bits but the result
  // keeps the low 32 bits of the frame count, which wraps after about 24.8 hours at 48000 frames a
  // second.
  uint32_t position() {
    std::lock_guard lock(mutex_);
    return blockAlign_ ? static_cast<uint32_t>(bytesDone_ / blockAlign_) : 0;
  }

private:
  // The owner tests the flags on its own thread: stored with release, so that a header seen
  // done shows its recorded bytes.
  static void setFlags(WaveHdr* hdr, uint32_t flags) {
    std::atomic_ref<uint32_t>(hdr->flags).store(flags, std::memory_order_release);
  }

  // Stops the thread's transfers and waits (bounded) until none is in progress.
  void halt() {
    std::unique_lock lock(mutex_);
    // Cleared before the interrupt, so that the worker does not begin a new transfer after the
    // current one ends. The backend is left interrupted; whoever starts the stream again must
    // resume it.
    running_ = false;
    lock.unlock();
    backend_->interrupt();
    lock.lock();
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return !inTransfer_; });
  }

  // Caller holds mutex_.
  void finishFront() {
    WaveHdr* hdr = queue_.front();
    // The header leaves the queue before its flags change, because its owner may reuse it as soon
    // as it reads WHDR_DONE. It is not touched after that store.
    queue_.pop_front();
    setFlags(hdr, (flagsOf(hdr) & ~WHDR_INQUEUE) | WHDR_DONE);
    playedOffset_ = 0;
    if (event_) event_->set();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (!running_ || queue_.empty()) {
        // The loop tests its conditions again after each wakeup, so a timeout or a spurious wakeup
        // does no harm.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      WaveHdr* hdr = queue_.front();
      // Work resumes where an interrupted transfer stopped: if 3000 of 8000 bytes were played
      // before a pause, the next transfer starts at offset 3000 and wants 5000.
      const uint32_t offset = dir_ == Direction::In ? hdr->bytesRecorded : playedOffset_;
      const uint32_t want = hdr->bufferLength > offset ? hdr->bufferLength - offset : 0;
      // Set under the lock so that halt() sees the transfer. The lock is then released because a
      // transfer blocks for as long as its audio lasts, and add(), position() and pause() must
      // work meanwhile.
      inTransfer_ = true;
      lock.unlock();
      // An empty header skips the backend; 0 moved of 0 wanted then counts as finished below.
      const int64_t moved = want ? backend_->transfer(hdr->data + offset, want) : 0;
      lock.lock();
      inTransfer_ = false;
      changed_.notify_all();
      if (queue_.empty() || queue_.front() != hdr) continue;  // reset meanwhile
      if (moved > 0) {
        bytesDone_ += static_cast<uint64_t>(moved);
        if (dir_ == Direction::In)
          hdr->bytesRecorded += static_cast<uint32_t>(moved);
        else
          playedOffset_ += static_cast<uint32_t>(moved);
      }
      // A failing device hands the header back with what it got, so nothing waits forever.
      if (moved < 0 || static_cast<uint64_t>(moved) >= want) finishFront();
    }
  }

  const Direction dir_;
  std::unique_ptr<WaveBackend> backend_;
  const uint32_t blockAlign_;
  // Borrowed, not owned: it may be null, and otherwise has to outlive the stream.
  base::Event* event_;
  std::mutex mutex_;
  // Shared by the worker, which waits for work, and halt(), which waits for a transfer to end;
  // hence notify_all throughout.
  std::condition_variable changed_;
  std::deque<WaveHdr*> queue_;
  bool running_;
  std::atomic<bool> paused_{false};
  bool quit_ = false;
  bool inTransfer_ = false;
  // Bytes of the front header already played. Capture keeps the same progress in the header's
  // bytesRecorded.
  uint32_t playedOffset_ = 0;
  uint64_t bytesDone_ = 0;
  std::thread worker_;
};

namespace {

// Owns the open streams. The raw pointer given to callers is the key, so a handle can be looked up
// without being dereferenced.
struct Handles {
  std::mutex mutex;
  std::map<WaveStream*, std::unique_ptr<WaveStream>> open;
};

Handles& handles() {
  static Handles h;
  return h;
}

bool valid(WaveStream* h, Direction dir) {
  auto& hs = handles();
  std::lock_guard lock(hs.mutex);
  // The lookup comes before direction(), so a pointer that is not in the map is never followed.
  // The direction test matters because HWAVEIN and HWAVEOUT are the same type, and an output
  // handle given to waveInStart would otherwise compile and run.
  return h && hs.open.count(h) && h->direction() == dir;
}

MMRESULT openStream(WaveStream** handle, Direction dir, int deviceId, const WaveFormatEx* format, base::Event* event,
                    uint32_t flags) {
  if (!format) return MMSYSERR_INVALPARAM;
  // A null handle is accepted for a query, which returns before writing to it.
  if (!(flags & WAVE_FORMAT_QUERY) && !handle) return MMSYSERR_INVALPARAM;
  const auto info = deviceInfo(dir, deviceId);
  if (!info) return MMSYSERR_BADDEVICEID;
  // Done before any backend is opened, since backends and position() divide by blockAlign.
  if (const MMRESULT r = checkPcmFormat(format)) return r;
  // A query must not create (and so empty) a speaker's file.
  if ((flags & WAVE_FORMAT_QUERY) && dir == Direction::Out && info->kind == DeviceKind::VirtualWavFile)
    return MMSYSERR_NOERROR;
  MMRESULT err = MMSYSERR_NOERROR;
  std::unique_ptr<WaveBackend> backend;
  if (info->kind == DeviceKind::Alsa || info->kind == DeviceKind::Mapper)
    backend = openAlsaBackend(*info, dir, *format, (flags & WAVE_FORMAT_DIRECT) != 0, err);
  else
    backend = openVirtualBackend(*info, dir, *format, err);
  // Makes sure a failed open never reports success, even if the backend left err at zero.
  if (!backend) return err ? err : MMSYSERR_ERROR;
  // Apart from the file case above, a query really opens the device; the backend is closed again
  // on this return.
  if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
  auto stream = std::make_unique<WaveStream>(dir, std::move(backend), *format, event);
  WaveStream* h = stream.get();
  auto& hs = handles();
  std::lock_guard lock(hs.mutex);
  hs.open.emplace(h, std::move(stream));
  *handle = h;
  return MMSYSERR_NOERROR;
}

MMRESULT closeStream(WaveStream* h, Direction dir) {
  if (!valid(h, dir)) return MMSYSERR_INVALHANDLE;
  if (h->busy()) return WAVERR_STILLPLAYING;
  // Declared outside the locked block so that the stream is destroyed after the map's lock is
  // released. Joining its thread under that lock would hold up calls on other handles.
  std::unique_ptr<WaveStream> gone;
  {
    auto& hs = handles();
    std::lock_guard lock(hs.mutex);
    auto it = hs.open.find(h);
    // Another close may have removed the handle between the first check and this lock.
    if (it == hs.open.end()) return MMSYSERR_INVALHANDLE;
    gone = std::move(it->second);
    hs.open.erase(it);
  }
  return MMSYSERR_NOERROR;  // the stream's thread is joined as `gone` goes
}

MMRESULT prepare(WaveStream* h, Direction dir, WaveHdr* hdr, bool on) {
  if (!valid(h, dir)) return MMSYSERR_INVALHANDLE;
  if (!hdr) return MMSYSERR_INVALPARAM;
  if (flagsOf(hdr) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  // Preparing only sets or clears one bit and leaves the others alone, including WHDR_DONE.
  std::atomic_ref<uint32_t>(hdr->flags)
      .store(on ? (flagsOf(hdr) | WHDR_PREPARED) : (flagsOf(hdr) & ~WHDR_PREPARED), std::memory_order_release);
  return MMSYSERR_NOERROR;
}

MMRESULT errorText(MMRESULT code, std::string& text) {
  static const std::map<MMRESULT, const char*> texts = {
      {MMSYSERR_ERROR, "Unspecified error"},
      {MMSYSERR_BADDEVICEID, "The device number is out of range"},
      {MMSYSERR_ALLOCATED, "The device is already in use"},
      {MMSYSERR_INVALHANDLE, "The device handle is not valid"},
      {MMSYSERR_NODRIVER, "No device driver is present"},
      {MMSYSERR_NOMEM, "Out of memory"},
      {MMSYSERR_NOTSUPPORTED, "The operation is not supported"},
      {MMSYSERR_INVALFLAG, "A flag is not valid"},
      {MMSYSERR_INVALPARAM, "A parameter is not valid"},
      {MMSYSERR_HANDLEBUSY, "The handle is in use on another thread"},
      {WAVERR_BADFORMAT, "The device does not support this wave format"},
      {WAVERR_STILLPLAYING, "Buffers are still queued"},
      {WAVERR_UNPREPARED, "The buffer is not prepared"},
  };
  // The table has no entry for MMSYSERR_NOERROR, so asking for the text of success also yields
  // MMSYSERR_BADERRNUM.
  const auto it = texts.find(code);
  if (it == texts.end()) {
    text.clear();
    return MMSYSERR_BADERRNUM;
  }
  text = it->second;
  return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT checkPcmFormat(const WaveFormatEx* f) {
  if (!f) return MMSYSERR_INVALPARAM;
  if (f->formatTag != WAVE_FORMAT_PCM) return WAVERR_BADFORMAT;
  const uint16_t b = f->bitsPerSample;
  if (b != 8 && b != 16 && b != 24 && b != 32) return WAVERR_BADFORMAT;
  if (f->channels < 1 || f->channels > 256) return WAVERR_BADFORMAT;
  if (f->samplesPerSec < 1000 || f->samplesPerSec > 384000) return WAVERR_BADFORMAT;
  // Stereo at 16 bits must give 2 * 16 / 8 = 4. The largest accepted value is 256 * 32 / 8 = 1024.
  // avgBytesPerSec and extraSize are not checked.
  if (f->blockAlign != f->channels * b / 8) return WAVERR_BADFORMAT;
  return MMSYSERR_NOERROR;
}

// The instance value is ignored, as is the size argument of the header calls.
MMRESULT waveInOpen(HWAVEIN* handle, int deviceId, const WaveFormatEx* format, base::Event* event, uintptr_t,
                    uint32_t flags) {
  return openStream(handle, Direction::In, deviceId, format, event, flags);
}
MMRESULT waveInPrepareHeader(HWAVEIN h, WaveHdr* hdr, uint32_t) { return prepare(h, Direction::In, hdr, true); }
MMRESULT waveInUnprepareHeader(HWAVEIN h, WaveHdr* hdr, uint32_t) { return prepare(h, Direction::In, hdr, false); }
MMRESULT waveInAddBuffer(HWAVEIN h, WaveHdr* hdr, uint32_t) {
  if (!valid(h, Direction::In)) return MMSYSERR_INVALHANDLE;
  return hdr ? h->add(hdr) : MMSYSERR_INVALPARAM;
}
MMRESULT waveInStart(HWAVEIN h) { return valid(h, Direction::In) ? h->run(true) : MMSYSERR_INVALHANDLE; }
MMRESULT waveInStop(HWAVEIN h) { return valid(h, Direction::In) ? h->stopCapture() : MMSYSERR_INVALHANDLE; }
MMRESULT waveInReset(HWAVEIN h) { return valid(h, Direction::In) ? h->reset() : MMSYSERR_INVALHANDLE; }
MMRESULT waveInClose(HWAVEIN h) { return closeStream(h, Direction::In); }
MMRESULT waveInGetPosition(HWAVEIN h, uint32_t* samples) {
  if (!valid(h, Direction::In)) return MMSYSERR_INVALHANDLE;
  if (!samples) return MMSYSERR_INVALPARAM;
  *samples = h->position();
  return MMSYSERR_NOERROR;
}
MMRESULT waveInGetErrorText(MMRESULT code, std::string& text) { return errorText(code, text); }

MMRESULT waveOutOpen(HWAVEOUT* handle, int deviceId, const WaveFormatEx* format, base::Event* event, uintptr_t,
                     uint32_t flags) {
  return openStream(handle, Direction::Out, deviceId, format, event, flags);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT h, WaveHdr* hdr, uint32_t) { return prepare(h, Direction::Out, hdr, true); }
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WaveHdr* hdr, uint32_t) { return prepare(h, Direction::Out, hdr, false); }
// Queues the header without starting a paused stream; it then waits until waveOutRestart.
MMRESULT waveOutWrite(HWAVEOUT h, WaveHdr* hdr, uint32_t) {
  if (!valid(h, Direction::Out)) return MMSYSERR_INVALHANDLE;
  return hdr ? h->add(hdr) : MMSYSERR_INVALPARAM;
}
MMRESULT waveOutPause(HWAVEOUT h) { return valid(h, Direction::Out) ? h->pause(true) : MMSYSERR_INVALHANDLE; }
MMRESULT waveOutRestart(HWAVEOUT h) { return valid(h, Direction::Out) ? h->pause(false) : MMSYSERR_INVALHANDLE; }
MMRESULT waveOutReset(HWAVEOUT h) { return valid(h, Direction::Out) ? h->reset() : MMSYSERR_INVALHANDLE; }
MMRESULT waveOutClose(HWAVEOUT h) { return closeStream(h, Direction::Out); }
MMRESULT waveOutGetPosition(HWAVEOUT h, uint32_t* samples) {
  if (!valid(h, Direction::Out)) return MMSYSERR_INVALHANDLE;
  if (!samples) return MMSYSERR_INVALPARAM;
  *samples = h->position();
  return MMSYSERR_NOERROR;
}
MMRESULT waveOutGetErrorText(MMRESULT code, std::string& text) { return errorText(code, text); }

}  // namespace velmo::wave
