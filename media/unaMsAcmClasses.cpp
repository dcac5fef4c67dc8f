#include "media/unaMsAcmClasses.h"

#include <langinfo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <map>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/clock.h"

namespace velmo::media {

// --- unit functions ---

bool mmResultOk(MMRESULT code) { return code == 0; }

std::string mmErrorText(MMRESULT code) {
  static const std::map<MMRESULT, const char*> texts = {
      {1, "unspecified error"},
      {2, "device ID out of range"},
      {3, "driver failed enable"},
      {4, "device already allocated"},
      {5, "device handle is invalid"},
      {6, "no device driver present"},
      {7, "memory allocation error"},
      {8, "function isn't supported"},
      {9, "error value out of range"},
      {10, "invalid flag passed"},
      {11, "invalid parameter passed"},
      {12, "handle being used simultaneously on another thread (eg callback)"},
      {13, "specified alias not found"},
      {14, "bad registry database"},
      {15, "registry key not found"},
      {16, "registry read error"},
      {17, "registry write error"},
      {18, "registry delete error"},
      {19, "registry value not found"},
      {20, "driver does not call DriverCallback"},
      {512, "NOT POSSIBLE"},
      {513, "BUSY"},
      {514, "UNPREPARED"},
      {515, "CANCELED"},
  };
  const auto it = texts.find(code);
  return it == texts.end() ? "unknown error code" : it->second;
}

std::string getErrorText(MMRESULT code) { return std::to_string(code) + ": " + mmErrorText(code) + "."; }

void makePcmFormat(WaveFormatEx& f, uint32_t rate, uint32_t bits, uint32_t channels) {
  f.formatTag = wave::WAVE_FORMAT_PCM;
  f.samplesPerSec = rate;
  f.bitsPerSample = static_cast<uint16_t>(bits);
  f.channels = static_cast<uint16_t>(channels);
  f.blockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.avgBytesPerSec = f.blockAlign * rate;
}

WaveFormatEx makePcmFormat(uint32_t rate, uint32_t bits, uint32_t channels) {
  WaveFormatEx f;
  makePcmFormat(f, rate, bits, channels);
  return f;
}

namespace {

char groupSeparator() {
  const char* sep = nl_langinfo(THOUSEP);
  if (!sep || !*sep || *sep == ' ') return ',';
  return *sep;
}

}  // namespace

std::string groupedDecimal(uint64_t value) {
  std::string digits = std::to_string(value), out;
  const char sep = groupSeparator();
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out;
}

std::string formatText(uint32_t rate, uint32_t bits, uint32_t channels) {
  const std::string ch = channels == 1 ? "Mono" : channels == 2 ? "Stereo" : std::to_string(channels) + " channels";
  return groupedDecimal(rate) + " Hz; " + std::to_string(bits) + " Bit; " + ch;
}

std::string formatTagName(uint32_t tag) {
  switch (tag) {
    case 1: return "PCM";
    case 2: return "ADPCM";
    case 3: return "IEEEF";
    case 6: return "ALaw";
    case 7: return "MuLaw";
    case 8: return "DTS";
    case 17: return "IMA";
    case 34: return "DSP.TS";
    case 49: return "GSM";
    case 66: return "G.723";
    case 80: return "MPEG";
    case 85: return "MP3";
    case 352: return "MSA";
    default: break;
  }
  if (tag >= 112 && tag <= 115) return "VOXW";
  if (tag >= 304 && tag <= 306) return "ACELP";
  return "#" + std::to_string(tag);
}

std::string formatDescription(const WaveFormatEx& f) {
  return formatTagName(f.formatTag) + ": " + formatText(f.samplesPerSec, f.bitsPerSample, f.channels);
}

WaveFormatRecord::WaveFormatRecord(const void* format, uint32_t size) {
  if (!format || size < 16) return;
  WaveFormatEx head;
  std::memcpy(static_cast<void*>(&head), format, std::min<uint32_t>(size, sizeof head));
  if (size < sizeof head || head.formatTag == wave::WAVE_FORMAT_PCM) head.extraSize = 0;
  const uint32_t total = sizeof head + head.extraSize;
  bytes_.assign(total, 0);
  std::memcpy(bytes_.data(), format, std::min(size, total));
  std::memcpy(bytes_.data(), &head, sizeof head);
}

uint32_t chunkGcd(uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return 1;
  while (b) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// --- headers ---

MMRESULT unaMsAcmDeviceHeader::prepare() { return device_ ? device_->prepareHeader(*this) : 6; }
MMRESULT unaMsAcmDeviceHeader::unprepare() { return device_ ? device_->unprepareHeader(*this) : 6; }

void unaMsAcmDeviceHeader::resetHeader() {
  if (needsSequence && device_) sequence = device_->nextHeaderSequence();
  needsSequence = true;
  consumed = false;
}

void unaMsAcmDeviceHeader::release() {
  if (headerGate_.enter(100)) {
    unprepare();
    headerGate_.leave();
  }
}

// --- stream device ---

unaMsAcmStreamDevice::unaMsAcmStreamDevice(bool hasInputStream, bool calcVolume, uint32_t outputChunkCount,
                                           uint32_t inputChunkCount, bool hasOutputStream)
    : base::Thread(base::ThreadPriority::timeCritical, "stream device") {
  if (hasInputStream) inputStream_ = std::make_unique<base::ChunkQueue>();
  if (hasOutputStream) outputStream_ = std::make_unique<base::ChunkQueue>();
  setInputChunkCount(inputChunkCount);
  setOutputChunkCount(outputChunkCount);
  calcVolume_ = calcVolume;
}

unaMsAcmStreamDevice::~unaMsAcmStreamDevice() = default;

void unaMsAcmStreamDevice::beforeDestruction() {
  closeDevice(10000);
  base::Thread::beforeDestruction();
  if (inputStream_) inputStream_->clear();
  if (outputStream_) outputStream_->clear();
}

bool unaMsAcmStreamDevice::setFormat(bool isInput, const WaveFormatEx* format, uint32_t size) {
  WaveFormatRecord record(format, size);
  const WaveFormatEx* f = record.get();
  // Bounded before anything is divided by or indexed with them.
  if (!f || f->channels == 0 || f->channels > kMaxChannels) return false;
  const bool pcm = f->formatTag == wave::WAVE_FORMAT_PCM;
  if (pcm && f->bitsPerSample == 0) return false;
  base::GateHold lock(threadLock_, kThreadLockTimeout);
  if (!lock) return false;
  (isInput ? inputFormatText_ : outputFormatText_) = formatDescription(*f);
  uint64_t bps = !pcm && f->avgBytesPerSec != 0
                     ? f->avgBytesPerSec
                     : uint64_t(std::max<uint32_t>(f->bitsPerSample, 8)) * std::max<uint32_t>(f->channels, 1) *
                           std::max<uint32_t>(f->samplesPerSec, 1000) / 8;
  bps = std::min<uint64_t>(bps, 0xFFFFFFF0u);
  const bool primary = usesInputFormat() == isInput;
  uint32_t cps = 25;
  if (primary && pcm) {
    auto b = static_cast<uint32_t>(bps);
    if (chunkGcd(b, 25) != 25) {
      if (chunkGcd(b, 5) == 1) b = (b + 4) / 5 * 5;
      while (cps > 5 && !(chunkGcd(b, cps) == cps && chunkGcd(1000, cps) == cps)) --cps;
      bps = b;
    }
  }
  if (primary) chunksPerSecond_ = cps;
  const uint32_t align = f->blockAlign ? f->blockAlign : 512;
  const uint64_t perChunk = bps / cps;
  const auto chunk = static_cast<uint32_t>((perChunk + align - 1) / align * align);
  if (primary)
    chunkSize_ = chunk;
  else
    dstChunkSize_ = chunk;
  if (isInput) {
    inputSideChunk_ = chunk;
    inputLimitBytes_ = inputChunkCount_ * chunk;
  } else {
    outputSideChunk_ = chunk;
    outputLimitBytes_ = outputChunkCount_ * chunk;
  }
  (isInput ? inputFormat_ : outputFormat_) = std::move(record);
  return true;
}

bool unaMsAcmStreamDevice::assignStream(bool isInput, std::unique_ptr<base::ChunkQueue> stream) {
  base::GateHold lock(threadLock_, kThreadLockTimeout);
  if (!lock) return false;
  (isInput ? inputStream_ : outputStream_) = std::move(stream);
  return true;
}

uint32_t unaMsAcmStreamDevice::getDataAvailable(bool isInput) {
  auto& s = isInput ? inputStream_ : outputStream_;
  return s ? static_cast<uint32_t>(s->size()) : 0;
}

uint32_t unaMsAcmStreamDevice::writeData(const void* data, uint32_t length) {
  if (!isOpen() || closing_ || !inputStream_ || !data || length == 0) return 0;
  if (!inputStream_->lock(streamLockTimeout_)) return 0;
  uint32_t result = 0;
  if (inputChunkCount_ && inputStream_->size() > inputLimitBytes_) {
    inputOverflowBytes_ += length;
  } else if (inputStream_->append(data, length)) {
    result = length;
  }
  inputStream_->unlock();
  if (result) {
    inputArrivedEvent_.set();
    inputArrived();
  }
  return result;
}

uint32_t unaMsAcmStreamDevice::readData(void* buffer, uint32_t length) {
  if (!outputStream_ || !buffer || length == 0) return 0;
  return static_cast<uint32_t>(outputStream_->read(buffer, length).value_or(0));
}

uint32_t unaMsAcmStreamDevice::readData(std::vector<uint8_t>& chunk) {
  chunk.clear();
  if (!outputStream_) return 0;
  auto got = outputStream_->readChunk();
  if (!got) return 0;
  chunk = std::move(*got);
  return static_cast<uint32_t>(chunk.size());
}

void unaMsAcmStreamDevice::setCalcVolume(bool value) {
  calcVolume_ = value;
  savedCalcVolume_ = value;
}

void unaMsAcmStreamDevice::setMinVolumeLevel(uint32_t value) {
  const uint32_t old = minVolumeLevel_.exchange(value);
  if (old == value) return;
  if (value != 0) {
    if (old == 0) savedCalcVolume_ = calcVolume_;  // a change between two levels keeps the saved value
    calcVolume_ = true;
  } else {
    calcVolume_ = savedCalcVolume_;
  }
}

void unaMsAcmStreamDevice::setInputChunkCount(uint32_t count) {
  inputChunkCount_ = count;
  inputLimitBytes_ = count * inputSideChunk_;
}

void unaMsAcmStreamDevice::setOutputChunkCount(uint32_t count) {
  outputChunkCount_ = count;
  outputLimitBytes_ = count * outputSideChunk_;
}

std::string unaMsAcmStreamDevice::getErrorText(MMRESULT code) { return media::getErrorText(code); }

uint64_t unaMsAcmStreamDevice::getPosition() {
  const WaveFormatEx* f = outputFormat();
  if (!f || f->bitsPerSample < 8 || f->channels == 0) return 0;
  return (usesInputFormat() ? inBytes_.load() : outBytes_.load()) / (f->bitsPerSample / 8u) / f->channels;
}

bool unaMsAcmStreamDevice::completeInOrder(uint32_t sequence) {
  uint32_t expected = sequence - 1;
  return lastDoneSequence_.compare_exchange_strong(expected, sequence);
}

MMRESULT unaMsAcmStreamDevice::open(bool query, uint32_t timeout, uint32_t flags) {
  base::GateHold gate(deviceGate_, kDeviceGateTimeout);
  if (!gate) return kMmHandleBusy;
  if (isOpen()) return 0;
  openCloseEvent_.reset();
  MMRESULT r = doOpen(flags);
  if (r != 0) {
    deviceHandle_ = 0;
    return r;
  }
  if (query) return r;
  if (openCloseEvent_.wait(timeout)) {
    removeAllHeaders(timeout);
    r = streamDeviceReset();
    if (r == 0) start(10000);
  } else {
    closeDevice(10000);
    r = kMmHandleBusy;
  }
  return r;
}

MMRESULT unaMsAcmStreamDevice::close(uint32_t timeout) {
  base::GateHold gate(deviceGate_, kDeviceGateTimeout);
  if (!gate) return kMmHandleBusy;
  if (!isOpen()) return 0;
  closing_ = true;
  flushDevice();
  stop(isCurrent() ? 0 : timeout);
  returnAllHeaders();
  removeAllHeaders(timeout);
  openCloseEvent_.reset();
  MMRESULT r = doClose(timeout);
  if (r == 0) {
    if (!openCloseEvent_.wait(timeout)) r = kMmHandleBusy;
    deviceHandle_ = 0;
  }
  streamDeviceClearTable(r);
  closing_ = false;
  return r;
}

MMRESULT unaMsAcmStreamDevice::doOpen(uint32_t) {
  headerSequence_ = 0;
  lastDoneSequence_ = 0;
  inputOverflowBytes_ = 0;
  if (inputStream_) inputStream_->clear();
  if (outputStream_) outputStream_->clear();
  openCloseEvent_.set();
  return 0;
}

MMRESULT unaMsAcmStreamDevice::doClose(uint32_t) {
  openCloseEvent_.set();
  return 0;
}

const WaveFormatEx* unaMsAcmStreamDevice::measuredFormat(bool& isInput) const {
  const WaveFormatEx* in = inputFormat();
  const WaveFormatEx* out = outputFormat();
  isInput = true;
  if (in && in->formatTag == wave::WAVE_FORMAT_PCM) return in;
  isInput = false;
  if (out && out->formatTag == wave::WAVE_FORMAT_PCM) return out;
  return nullptr;
}

void unaMsAcmStreamDevice::setDspFormat() {
  bool isInput;
  if (const WaveFormatEx* f = measuredFormat(isInput))
    dsp_.setFormat(f->samplesPerSec, f->bitsPerSample, f->channels);
}

MMRESULT unaMsAcmStreamDevice::streamDeviceReset() {
  inBytes_ = 0;
  outBytes_ = 0;
  silent_ = true;
  forceReport_ = true;
  setDspFormat();
  return 0;
}

void unaMsAcmStreamDevice::streamDeviceClearTable(MMRESULT) {
  for (auto& v : volume_) v = 0;
}

void unaMsAcmStreamDevice::threadStarts() {
  inputArrivedEvent_.reset();
  outputArrivedEvent_.reset();
}

bool unaMsAcmStreamDevice::checkChunk(const void* data, uint32_t length, bool isInput) {
  bool measuredIsInput = true;
  const WaveFormatEx* f = measuredFormat(measuredIsInput);
  if (!f) {
    silent_ = false;
    return true;
  }
  if (measuredIsInput != isInput) return true;  // the compressed side of a codec: not measured
  if (calcVolume_ && length > 0) {
    const uint32_t channels = f->channels, bytes = f->bitsPerSample / 8u;
    const uint32_t frames = length / (channels * bytes);
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t c = 0; c < channels; ++c) {
      uint64_t sum = 0;
      for (uint32_t k = 0; k < frames; ++k) {
        const uint8_t* s = p + (uint64_t(k) * channels + c) * bytes;
        int32_t v;
        switch (bytes) {
          case 1: v = (int32_t(s[0]) - 128) * 256; break;
          case 2: v = int16_t(uint16_t(s[0] | (s[1] << 8))); break;
          default: v = int16_t(uint16_t(s[bytes - 2] | (s[bytes - 1] << 8))); break;  // the top 16 bits
        }
        sum += uint64_t(int64_t(v) * v);
      }
      prevVolume_[c] = volume_[c];
      volume_[c] = frames ? static_cast<uint32_t>(std::lround(std::sqrt(double(sum) / frames))) : 0;
    }
  }
  return detectSilence(data, length, *f);
}

bool unaMsAcmStreamDevice::detectSilence(const void* data, uint32_t length, const WaveFormatEx& f) {
  const uint32_t channels = f.channels;
  switch (silenceDetectionMode.load()) {
    case unasdm_VC: {
      if (!calcVolume_ || minVolumeLevel_ == 0) {
        silenceStartTick_ = 0;
        silent_ = false;
        if (reportedSilent_ && onThreshold) {
          reportedSilent_ = false;
          int32_t pass = -1;
          onThreshold(this, pass);
        }
        return true;
      }
      const uint32_t now = base::tickCount();
      if (silenceStartTick_ != 0 && base::tickElapsed(silenceStartTick_, now) <= minActiveTime) return true;
      bool silentNow = true;
      for (uint32_t c = 0; c < channels; ++c)
        if (volume_[c] >= minVolumeLevel_) silentNow = false;
      if (silent_ && !silentNow) {
        silenceStartTick_ = 0;
        silent_ = false;
      } else if (!silent_ && silentNow) {
        if (silenceStartTick_ == 0) {
          silenceStartTick_ = now ? now : 1;
        } else {
          silenceStartTick_ = 0;
          silent_ = true;
        }
      }
      return report();
    }
    case unasdm_DSP: silent_ = dsp_.isSilent(const_cast<void*>(data), length); return report();
    default: silent_ = false; return true;
  }
}

bool unaMsAcmStreamDevice::report() {
  if (!forceReport_ && silent_ == reportedSilent_) return !silent_;
  if (!onThreshold) return !silent_;
  forceReport_ = false;
  reportedSilent_ = silent_;
  passThroughValue_ = silent_ ? 0 : -1;
  onThreshold(this, passThroughValue_);
  return passThroughValue_ != 0;
}

uint32_t unaMsAcmStreamDevice::feedChunk(void* buffer, uint32_t length) {
  if (!inputStream_) return 0;
  const auto n = static_cast<uint32_t>(inputStream_->read(buffer, length).value_or(0));
  if (n == 0) return 0;
  if (!checkChunk(buffer, n, true)) {
    skippedBytes_ += n;
    return 0;
  }
  inBytes_ += n;
  return n;
}

uint32_t unaMsAcmStreamDevice::writeDataDirect(void* data, uint32_t length) {
  if (length == 0) return 0;
  if (!checkChunk(data, length, false)) {
    skippedBytes_ += length;
    return 0;
  }
  outBytes_ += length;
  uint32_t result = 0;
  if (dataHandler) {
    dataHandler(this, data, length);
    result = length;
  }
  if (outputStream_) {
    if (outputChunkCount_ && outputStream_->size() > outputLimitBytes_) {
      outputOverflowBytes_ += length;
      result = 0;
    } else if (outputStream_->append(data, length)) {
      result = length;
    }
  }
  outputArrivedEvent_.set();
  return result;
}

unaMsAcmDeviceHeader* unaMsAcmStreamDevice::findHeader(bool wantConsumed, bool acceptIdle) {
  base::GateHold lock(headersLock_, 1000);
  if (!lock) return nullptr;
  for (auto& h : headers_) {
    try {
      if (!h->device()) continue;
      if (acceptIdle && !h->isInQueue()) return h.get();
      if (!h->isDone()) continue;
      if (wantConsumed) {
        if (h->consumed) return h.get();
      } else if (completeInOrder(h->sequence)) {
        return h.get();
      }
    } catch (...) {
      // a header that cannot be tested is not ready
      log::errorOnce("velmo media", "a wave header cannot be tested: " + log::describeCurrentException());
    }
  }
  return nullptr;
}

void unaMsAcmStreamDevice::addHeaderToList(std::unique_ptr<unaMsAcmDeviceHeader> header) {
  base::GateHold lock(headersLock_, 1000);
  if (lock) headers_.push_back(std::move(header));
}

void unaMsAcmStreamDevice::removeHeader(unaMsAcmDeviceHeader* header) {
  base::GateHold lock(headersLock_, 1000);
  if (!lock) return;
  for (auto it = headers_.begin(); it != headers_.end(); ++it)
    if (it->get() == header) {
      (*it)->release();
      headers_.erase(it);
      return;
    }
}

void unaMsAcmStreamDevice::removeAllHeaders(uint32_t timeoutMs) {
  // Bounded: a header the device never hands back is taken back after the time-out.
  const uint64_t mark = base::timeMark();
  for (;;) {
    {
      base::GateHold lock(headersLock_, 100);
      if (lock) {
        if (headers_.empty()) return;
        unaMsAcmDeviceHeader* h = findHeader(false, false);
        if (!h) h = findHeader(true, true);
        if (h) {
          removeHeader(h);
          continue;
        }
      }
    }
    if (base::timeElapsed(mark) > std::min<uint32_t>(timeoutMs, 2000)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  returnAllHeaders();
  base::GateHold lock(headersLock_, 1000);
  for (auto& h : headers_) h->release();
  headers_.clear();
}

}  // namespace velmo::media
