/*
 * Records and plays wave audio on a worker thread that lends buffers to the platform's wave
 * functions and waits on an event for their return. The loop hands each finished buffer to
 * onHeaderDone: recording writes the captured bytes out and queues the buffer again, playing
 * refills it from the waiting input. A pass without a finished buffer goes to idlePass, which
 * starts playback or tops up the recording buffers. Both directions steer by inFlight_, the count
 * of buffers the device holds, which a reset sets back to zero. The functions at the end let the
 * user pick a format in the system's dialog.
 */
#include "media/unaMsAcmWaveDevices.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/base/log.h"
#include "platform/acm/acm.h"

namespace velmo::media {

// --- header ---

unaWaveHeader::unaWaveHeader(unaMsAcmStreamDevice* device, uint32_t size, const void* data)
    : unaMsAcmDeviceHeader(device), buffer(size) {
  // Without data the buffer stays zero-filled. The header points into it from here on, so the
  // vector must keep its size.
  if (data && size) std::memcpy(buffer.data(), data, size);
  hdr.data = buffer.data();
  hdr.bufferLength = size;
  hdr.user = reinterpret_cast<uintptr_t>(this);
}

uint32_t unaWaveHeader::flags() const {
  // The driver changes the flags while it holds the buffer, hence the atomic load. The cast is
  // needed because atomic_ref wants a non-const object.
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(hdr.flags)).load(std::memory_order_acquire);
}

void unaWaveHeader::setFlags(uint32_t mask, bool on) {
  // Load and store are two separate steps, so this is meant for a header the driver is not
  // holding; a flag it set in between would be overwritten.
  const uint32_t f = flags();
  std::atomic_ref<uint32_t>(hdr.flags).store(on ? (f | mask) : (f & ~mask), std::memory_order_release);
}

bool unaWaveHeader::isDone() const {
  const uint32_t f = flags();
  // A buffer is back only when it is done, still prepared and out of the queue; while INQUEUE is
  // set, DONE does not count.
  return (f & wave::WHDR_DONE) && (f & wave::WHDR_PREPARED) && !(f & wave::WHDR_INQUEUE);
}

bool unaWaveHeader::isInQueue() const {
  const uint32_t f = flags();
  return (f & wave::WHDR_PREPARED) && (f & wave::WHDR_INQUEUE);
}

void unaWaveHeader::resetHeader() {
  unaMsAcmDeviceHeader::resetHeader();
  // A buffer returned without new samples then writes zero bytes, not the previous recording's
  // length.
  hdr.bytesRecorded = 0;
}

// --- common device ---

unaWaveDevice::unaWaveDevice(bool input, int deviceId, uint32_t chunkCount, bool directFlag, bool mappedFlag)
    : unaMsAcmStreamDevice(!input, false, chunkCount, chunkCount, input), input_(input), deviceId_(deviceId) {
  mapped = mappedFlag;
  direct = directFlag;
}

MMRESULT unaWaveDevice::open(bool query, uint32_t timeout, uint32_t flags) {
  // The defaults apply only to 0; flags from a caller are used unchanged. They then need
  // CALLBACK_EVENT too, because doOpen passes an event as the callback.
  if (flags == 0)
    flags = (mapped ? wave::WAVE_MAPPED : 0) | wave::CALLBACK_EVENT | (direct ? wave::WAVE_FORMAT_DIRECT : 0) |
            (query ? wave::WAVE_FORMAT_QUERY : 0);
  return unaMsAcmStreamDevice::open(query, timeout, flags);
}

MMRESULT unaWaveDevice::prepareHeader(unaMsAcmDeviceHeader& header) {
  auto& h = static_cast<unaWaveHeader&>(header);
  // The wave functions expect cleared flags when a header is prepared.
  h.setFlags(~0u, false);
  return input_ ? wave::waveInPrepareHeader(handle(), &h.hdr, sizeof h.hdr)
                : wave::waveOutPrepareHeader(handle(), &h.hdr, sizeof h.hdr);
}

MMRESULT unaWaveDevice::unprepareHeader(unaMsAcmDeviceHeader& header) {
  auto& h = static_cast<unaWaveHeader&>(header);
  // Works only once the device has given the buffer back; a header still queued is refused.
  return input_ ? wave::waveInUnprepareHeader(handle(), &h.hdr, sizeof h.hdr)
                : wave::waveOutUnprepareHeader(handle(), &h.hdr, sizeof h.hdr);
}

// The list owns the header; the raw pointer stays valid until the header is removed from it. The
// buffer has the chunk size of this moment, which may change later.
unaWaveHeader* unaWaveDevice::newHeader() {
  auto h = std::make_unique<unaWaveHeader>(this, chunkSize_);
  unaWaveHeader* raw = h.get();
  raw->prepare();
  addHeaderToList(std::move(h));
  return raw;
}

void unaWaveDevice::idlePass() {
  // With buffers still out, their return drives the next step, so an idle pass acts only when the
  // device holds none.
  if (inFlight_ == 0) onHeaderDone(nullptr, false);
}

void unaWaveDevice::execute() {
  threadStarts();
  // Waits about one chunk: 100 chunks a second give 10 ms, an unknown rate 40 ms.
  streamLockTimeout_ = chunksPerSecond_ ? 1000 / chunksPerSecond_ : 40;
  while (!shouldStop()) {
    try {
      const bool signalled = deviceEvent_.wait(streamLockTimeout_);
      if (signalled && !closing_) {
        unaMsAcmDeviceHeader* h = nullptr;
        bool any = false;
        // One signal can stand for several finished buffers, so they are taken until none is
        // found.
        do {
          h = findHeader(false, false);
          if (h) {
            any = true;
            // Marked before the callback, which may queue the same header again; marking it
            // afterwards would flag a buffer that is already back at the device.
            h->consumed = true;
            onHeaderDone(static_cast<unaWaveHeader*>(h), true);
          }
        } while (!shouldStop() && h && !closing_);
        // New input with nothing handed back: a device that plays nothing starts at once,
        // instead of waiting for a pass in which nothing arrives.
        if (!any && !closing_) idlePass();
      } else if (!closing_) {
        idlePass();
      }
      // While the device closes, the branches above do nothing, and a signalled event could let
      // the loop spin; the short sleep prevents that.
      if (closing_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
      // a failed pass leaves the next one to try again
      log::errorOnce("velmo media", "a wave device pass failed: " + log::describeCurrentException());
    }
  }
  threadEnds();
}

// --- wave in ---

unaWaveInDevice::unaWaveInDevice(int deviceId, uint32_t chunkCount, bool directFlag, bool mappedFlag)
    : unaWaveDevice(true, deviceId, chunkCount, directFlag, mappedFlag) {
  wave::getWaveInCaps(deviceId, caps_);
}

MMRESULT unaWaveInDevice::doOpen(uint32_t flags) {
  unaMsAcmStreamDevice::doOpen(flags);
  wave::HWAVEIN h = nullptr;
  // Recorded data leaves through the output side, so its format is the one to open with. The
  // device signals deviceEvent_, the event execute waits on.
  const MMRESULT r = wave::waveInOpen(&h, deviceId_, outputFormat(), &deviceEvent_, 0, flags);
  // A query gives no usable handle, so nothing is stored.
  if (r == 0 && !(flags & wave::WAVE_FORMAT_QUERY)) deviceHandle_ = reinterpret_cast<uintptr_t>(h);
  return r;
}

MMRESULT unaWaveInDevice::doClose(uint32_t timeout) {
  const MMRESULT r = wave::waveInClose(handle());
  // The base class closes whatever the device answered; its result is still returned.
  unaMsAcmStreamDevice::doClose(timeout);
  return r;
}

MMRESULT unaWaveInDevice::streamDeviceReset() {
  MMRESULT r = unaMsAcmStreamDevice::streamDeviceReset();
  if (r != 0) return r;
  // The count is cleared first because addBuffers stops at kInBuffers, and recording starts last,
  // so the first samples find buffers waiting.
  inFlight_ = 0;
  addBuffers(nullptr);
  return wave::waveInStart(handle());
}

MMRESULT unaWaveInDevice::addHeader(unaWaveHeader& h) {
  return wave::waveInAddBuffer(handle(), &h.hdr, sizeof h.hdr);
}

bool unaWaveInDevice::onHeaderDone(unaWaveHeader* h, bool fromDevice) {
  if (h) {
    // The bytes must be written out before addBuffers, which resets the header and lends the
    // buffer to the device again.
    writeDataDirect(h->hdr.data, h->hdr.bytesRecorded);
    if (inFlight_ > 0) --inFlight_;
  }
  return fromDevice ? addBuffers(h) : true;
}

void unaWaveInDevice::idlePass() {
  // Buffers that could not be queued again are tried once more.
  if (inFlight_ < kInBuffers) addBuffers(nullptr);
}

bool unaWaveInDevice::addBuffers(unaWaveHeader* h) {
  // At the limit the answer is false and a header passed in is not queued.
  if (closing_ || inFlight_ >= kInBuffers) return false;
  if (!h) {
    // A buffer handed back earlier whose re-queue failed is used before a new one is made.
    h = static_cast<unaWaveHeader*>(findHeader(true, false));
    if (!h) h = newHeader();
  }
  h->resetHeader();
  const bool ok = mmResultOk(addHeader(*h));
  if (ok) {
    ++inFlight_;
    // Calls itself until kInBuffers are out or one fails. The result tells only whether this
    // call's own buffer was queued, not how many followed.
    addBuffers(nullptr);
  }
  return ok;
}

void unaWaveInDevice::threadEnds() {
  // Runs on the worker thread after its loop. The reset hands all pending buffers back, which they
  // need before they can be unprepared and the device closed.
  wave::waveInStop(handle());
  wave::waveInReset(handle());
}

void unaWaveInDevice::returnAllHeaders() { wave::waveInReset(handle()); }

uint64_t unaWaveInDevice::getPosition() {
  if (!isOpen()) return 0;
  uint32_t samples = 0;
  // The count has 32 bits and wraps: at 44100 samples a second after about 27 hours. A closed
  // device or a failed query also reads as 0.
  return wave::waveInGetPosition(handle(), &samples) == 0 ? samples : 0;
}

std::string unaWaveInDevice::getErrorText(MMRESULT code) {
  std::string text;
  if (wave::waveInGetErrorText(code, text) == 0) return text;
  return media::getErrorText(code);
}

// --- wave out ---

unaWaveOutDevice::unaWaveOutDevice(int deviceId, uint32_t chunkCount, bool directFlag, bool mappedFlag)
    : unaWaveDevice(false, deviceId, chunkCount, directFlag, mappedFlag) {
  wave::getWaveOutCaps(deviceId, caps_);
}

MMRESULT unaWaveOutDevice::doOpen(uint32_t flags) {
  // A synchronous device refuses to open unless this flag accepts that its writes block.
  if (caps_.support & wave::WAVECAPS_SYNC) flags |= wave::WAVE_ALLOWSYNC;
  unaMsAcmStreamDevice::doOpen(flags);
  wave::HWAVEOUT h = nullptr;
  const MMRESULT r = wave::waveOutOpen(&h, deviceId_, inputFormat(), &deviceEvent_, 0, flags);
  if (r == 0 && !(flags & wave::WAVE_FORMAT_QUERY)) deviceHandle_ = reinterpret_cast<uintptr_t>(h);
  return r;
}

MMRESULT unaWaveOutDevice::doClose(uint32_t timeout) {
  const MMRESULT r = wave::waveOutClose(handle());
  unaMsAcmStreamDevice::doClose(timeout);
  return r;
}

MMRESULT unaWaveOutDevice::streamDeviceReset() {
  const MMRESULT r = unaMsAcmStreamDevice::streamDeviceReset();
  if (r == 0) {
    // Old buffers no longer count, so playback has to gather its starting chunks again.
    inFlight_ = 0;
    underruns_ = 0;
  }
  return r;
}

MMRESULT unaWaveOutDevice::addHeader(unaWaveHeader& h) { return wave::waveOutWrite(handle(), &h.hdr, sizeof h.hdr); }

bool unaWaveOutDevice::onHeaderDone(unaWaveHeader* h, bool) {
  // bufferLength was set to the bytes fed, so the callback sees what was really played. It runs
  // before the buffer is refilled below.
  if (h && onFeedDone) onFeedDone(this, h->hdr.data, h->hdr.bufferLength);
  if (h && inFlight_ > 0) --inFlight_;
  uint32_t avail = getDataAvailable(true);
  const int32_t playing = inFlight_;
  // Playback starts only with a reserve. If kOutStartChunks were 3, with 1000-byte chunks, an idle
  // device would need 3000 bytes waiting and one playing a single chunk 2000. From that level on
  // one chunk suffices, up to kOutMaxPlaying. The 64-bit product cannot overflow.
  const bool enough = playing < kOutStartChunks ? uint64_t(kOutStartChunks - playing) * chunkSize_ <= avail
                                                : playing < kOutMaxPlaying && chunkSize_ <= avail;
  bool result = enough;
  if (enough && !shouldStop() && chunkSize_ > 0) {
    if (!h) {
      h = static_cast<unaWaveHeader*>(findHeader(true, false));
      // A spare header made for another chunk size is dropped, since feedChunk writes up to
      // chunkSize_ bytes into it.
      if (h && h->capacity() != chunkSize_) {
        removeHeader(h);
        h = nullptr;
      }
    }
    if (!h) h = newHeader();
    h->resetHeader();
    const uint32_t n = feedChunk(h->hdr.data, chunkSize_);
    // The min keeps the unsigned count from wrapping when more was fed than had been counted.
    avail -= std::min(avail, n);
    // The buffer plays what was fed: a short or silent chunk never plays older bytes.
    h->hdr.bufferLength = n;
    result = mmResultOk(addHeader(*h));
    if (result) {
      ++inFlight_;
      if (onFeedChunk) onFeedChunk(this, h->hdr.data, n);
    }
  } else if (inFlight_ == 0) {
    // Counts passes, not gaps: idle passes come here too, so five timeouts in silence add five.
    ++underruns_;
  }
  // Goes on queuing within the same pass until more than kOutStartChunks are out or less than a
  // chunk is left, so the start does not wait for further events.
  if (result && !shouldStop() && inFlight_ <= kOutStartChunks && chunkSize_ > 0 && chunkSize_ <= avail)
    return onHeaderDone(nullptr, false);
  return result;
}

bool unaWaveOutDevice::flushDevice() {
  if (!isOpen()) return false;
  // Waiting input is read into a scratch buffer and thrown away until at most one chunk remains.
  // Buffers the device already holds still play.
  std::vector<uint8_t> scratch(chunkSize_);
  while (isRunning() && chunkSize_ > 0 && getDataAvailable(true) > chunkSize_) feedChunk(scratch.data(), chunkSize_);
  return true;
}

void unaWaveOutDevice::threadEnds() {
  wave::waveOutPause(handle());
  // Gives back all buffers still waiting to play, marked as done, so they can be unprepared.
  wave::waveOutReset(handle());
}

void unaWaveOutDevice::returnAllHeaders() { wave::waveOutReset(handle()); }

uint64_t unaWaveOutDevice::getPosition() {
  if (!isOpen()) return 0;
  uint32_t samples = 0;
  return wave::waveOutGetPosition(handle(), &samples) == 0 ? samples : 0;
}

std::string unaWaveOutDevice::getErrorText(MMRESULT code) {
  std::string text;
  // The device's own text gets the code in front, as in "8 (text)"; the recording side returns the
  // text alone.
  if (wave::waveOutGetErrorText(code, text) == 0) return std::to_string(code) + " (" + text + ")";
  return media::getErrorText(code);
}

// --- chooser ---

MMRESULT chooseFormat(WaveFormatRecord& format, uint32_t tag, uint32_t rate, uint32_t size,
                      const WaveFormatEx* enumFormat, uint32_t enumFlags, uint32_t style, const std::string& title) {
  // Size 0 means the size of the format passed in.
  if (size == 0 && !format.empty()) size = format.size();
  // With this style the dialog takes its first selection from the buffer, so an empty format is
  // replaced by a 16-bit stereo one at the given rate and tag, with zeroed room for extra bytes.
  if (format.empty() && (style & acm::ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT)) {
    uint32_t most = 0;
    size = acm::acmMetrics(nullptr, acm::ACM_METRIC_MAX_SIZE_FORMAT, &most) == 0 ? most : 18;
    size = std::max<uint32_t>(size, 18);
    std::vector<uint8_t> zero(size, 0);
    WaveFormatEx f = makePcmFormat(rate, 16, 2);
    f.extraSize = static_cast<uint16_t>(size - 18);
    f.formatTag = static_cast<uint16_t>(tag);
    std::memcpy(zero.data(), &f, sizeof f);
    format = WaveFormatRecord(zero.data(), size);
  }
  size = std::max<uint32_t>(size, 18);
  uint32_t most = 0;
  // The dialog may return any format the manager knows, so the buffer grows to the largest: a size
  // of 18 with a maximum of 50 gives 50.
  if (acm::acmMetrics(nullptr, acm::ACM_METRIC_MAX_SIZE_FORMAT, &most) == 0) size = std::max(size, most);
  std::vector<uint8_t> buffer(size, 0);
  if (!format.empty()) std::memcpy(buffer.data(), format.data(), std::min(format.size(), size));
  acm::AcmFormatChoose c;
  c.style = style;
  c.title = title;
  c.format = reinterpret_cast<WaveFormatEx*>(buffer.data());
  c.formatSize = size;
  c.enumFlags = enumFlags;
  c.enumFormat = enumFormat;
  const MMRESULT r = acm::acmFormatChoose(c);
  // The record takes the whole buffer, unused tail included. On cancel or error the format stays
  // as it stood, which may be the starting one built above.
  if (r == 0) format = WaveFormatRecord(buffer.data(), size);
  return r;
}

MMRESULT chooseDeviceFormat(WaveFormatRecord& format, bool input) {
  // Limits the list to what the wave hardware can handle directly, in the direction asked for.
  const uint32_t flags = acm::ACM_FORMATENUMF_HARDWARE |
                         (input ? acm::ACM_FORMATENUMF_INPUT : acm::ACM_FORMATENUMF_OUTPUT);
  // The default is stored before the dialog opens, so a cancelled choice still leaves the caller
  // with 44100 Hz, 16-bit stereo.
  if (format.empty()) format = WaveFormatRecord(makePcmFormat(44100, 16, 2));
  return chooseFormat(format, wave::WAVE_FORMAT_PCM, 44100, 0, nullptr, flags,
                      acm::ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT, {});
}

}  // namespace velmo::media
