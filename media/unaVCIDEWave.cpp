/*
 * Runs one stream device behind a media pipe: data written to the pipe goes into the device, and
 * what the device produces comes back through its dataHandler to onNewData and so to the
 * consumers. The pipe holds the settings and the device is disposable, so createDevice can replace
 * it and load the kept values into the new one. A driver is chosen before a device is built and
 * let go after it is destroyed. The PCM format travels between pipes as a little-endian record,
 * written by getFormatExchangeData and taken in by applyFormat, which closes the pipe before it
 * changes anything.
 */
#include "media/unaVCIDEWave.h"

#include <cstring>

#include "media/unaVCIDEIP.h"

namespace velmo::media {

namespace {

// r must already hold at + 4 bytes, since nothing here grows it. The low byte goes first: 44100
// (0xAC44) is stored as 44 AC 00 00.
void putLe32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The top byte is widened to uint32_t before its shift, because 0x80 or more moved up 24 bits does
// not fit a signed int.
uint32_t getLe32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The text after the last "/", "\" or ":".
std::string fileNamePart(const std::string& path) {
  const size_t at = path.find_last_of("/\\:");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// UTF-8 to UTF-16 code units (a malformed byte stands for itself).
std::u16string toUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    // The lead byte gives the length, and its low bits start the code point: 0xE2 announces three
    // bytes and contributes 2. The tests run from the highest bound down, as a byte of 0xF0 would
    // pass the lower ones too.
    if (c >= 0xF0)
      len = 4, cp = c & 0x07;
    else if (c >= 0xE0)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xC0)
      len = 2, cp = c & 0x1F;
    // A sequence cut short by the end of the string is not read past it; its lead byte goes out
    // alone as one unit.
    if (len > 1 && i + len <= s.size()) {
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    } else {
      len = 1;
      cp = c;
    }
    // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
    // upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string toUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Joins a surrogate pair, with ++i consuming its second unit: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600. A high surrogate in last place has no partner and is encoded by itself in
    // three bytes.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A received record's PCM values that devices can run (anything else is refused before it
// reaches a division or an array).
bool playable(uint32_t rate, uint32_t bits, uint32_t channels) {
  return rate >= 1000 && rate <= 384000 && (bits == 8 || bits == 16 || bits == 24 || bits == 32) && channels >= 1 &&
         channels <= 256;
}

}  // namespace

// --- wave pipe ---

unavclInOutWavePipe::unavclInOutWavePipe() { makePcmFormat(waveFormat_, 44100, 16, 2); }

unavclInOutWavePipe::~unavclInOutWavePipe() = default;

// This can't be done in the constructor, because setFormatTag ends in setDeviceFormat, which is
// pure virtual in this class. The tag is zeroed first so that setFormatTag(1) sees a change and
// doesn't return early.
void unavclInOutWavePipe::afterConstruction() {
  unavclInOutPipe::afterConstruction();
  formatTag_ = 0;
  setFormatTag(1);
}

// The device goes before the driver, since a codec device is built on driver_ and
// setDriver(nullptr) may release it. The driverChanged call made by setDriver then finds no device
// to tell.
void unavclInOutWavePipe::beforeDestruction() {
  unavclInOutPipe::beforeDestruction();
  freeDevice();
  setDriver(nullptr);
}

std::string unavclInOutWavePipe::getOpenErrorText() { return device_ ? device_->getErrorText(lastOpenResult_) : ""; }

void unavclInOutWavePipe::freeDevice() {
  device_.reset();
  deviceCreated_ = false;
}

// Builds a new device from the kept settings, in a fixed order: the old device is dropped before
// its driver can be released, and the driver is chosen before doCreateDevice, which may hand it to
// the device.
void unavclInOutWavePipe::createDevice() {
  freeDevice();
  selectDriver();
  doCreateDevice();
  if (device_) {
    // Volume calculation that the new device already has switched on stays on, even when the pipe
    // did not ask for it.
    device_->setCalcVolume(calcVolume_ || device_->calcVolume());
    // The handler captures this, which holds because the pipe owns the device. The flag is read
    // for each chunk, and chunks that arrive while processing is disabled are dropped.
    device_->dataHandler = [this](unaMsAcmStreamDevice*, void* data, uint32_t len) {
      if (enableDataProcessing()) onNewData(data, len, this);
    };
    device_->silenceDetectionMode = silenceDetectionMode_;
  }
  if (applyFormatOnCreate_) setDeviceFormat(waveFormat_, inputIsPcm_);
  // With consumers attached, chunks leave through dataHandler, so the device gets a null stream
  // here, as it does in addProvider.
  if (consumerCount() > 0 && device_) device_->assignStream(false, nullptr);
  // Set even when doCreateDevice made nothing, so doOpen doesn't try again but fails on the empty
  // device_.
  deviceCreated_ = true;
}

// Finds the driver for the current mode: by format tag, by library, or none. Each lookup holds the
// root's lock in its own block, which ends before setDriver, as that takes the same lock to
// release an old driver.
void unavclInOutWavePipe::selectDriver() {
  if (!needsDriver_) return;
  unaMsAcm& root = sharedAcmRoot();
  if (driverMode_ == unacdm_acm) {
    unaMsAcmDriver* d = nullptr;
    {
      std::lock_guard lock(root.lock());
      d = root.findDriver(formatTag_);
    }
    setDriver(d);
    driverFromLibrary_ = false;
  } else if (driverMode_ == unacdm_installable) {
    unaMsAcmDriver* d = nullptr;
    {
      std::lock_guard lock(root.lock());
      d = root.openDriver(driverLibrary_);
    }
    setDriver(d);
    // Set after setDriver, which still needs the old flag to know whether the previous driver has
    // to be released.
    driverFromLibrary_ = d != nullptr;
  } else {
    setDriver(nullptr);
    driverFromLibrary_ = false;
  }
}

// Only a driver opened from a library is given back to the root; one found by tag is just
// forgotten.
void unavclInOutWavePipe::setDriver(unaMsAcmDriver* d) {
  if (d != driver_) {
    if (driverFromLibrary_) {
      unaMsAcm& root = sharedAcmRoot();
      std::lock_guard lock(root.lock());
      root.releaseDriver(driver_);
      driverFromLibrary_ = false;
    }
    driver_ = d;
  }
  // Runs for an unchanged pointer too, so the codec is told again after each selection.
  driverChanged();
}

void unavclInOutWavePipe::setDeviceId(int value) {
  if (value == deviceId_) return;
  deviceId_ = value;
  if (deviceCreated_) createDevice();
}

// The tag is stored before selectDriver, which searches by it. The kept PCM format is then loaded
// again, because the codec's setup depends on the tag.
void unavclInOutWavePipe::setFormatTag(uint32_t value) {
  if (value == formatTag_) return;
  formatTag_ = value;
  if (deviceCreated_) selectDriver();
  setDeviceFormat(waveFormat_, inputIsPcm_);
}

// Index 0 is the rate, 1 the bits and 2 the channels. Another index or an unchanged value returns
// before the pipe is closed.
void unavclInOutWavePipe::setFormatIndex(int index, uint32_t value) {
  uint32_t rate = waveFormat_.samplesPerSec, bits = waveFormat_.bitsPerSample, channels = waveFormat_.channels;
  uint32_t* field = index == 0 ? &rate : index == 1 ? &bits : index == 2 ? &channels : nullptr;
  if (!field || *field == value) return;
  *field = value;
  // Read before close, which would lose the answer. The pipe is reopened only if it was running.
  const bool wasActive = active();
  close(0);
  makePcmFormat(waveFormat_, rate, bits, channels);
  setDeviceFormat(waveFormat_, inputIsPcm_);
  if (wasActive) open();
}

void unavclInOutWavePipe::applyWaveFormat(const WaveFormatEx* format) {
  if (!format) return;
  setDeviceFormat(*format, inputIsPcm_);
  if (format->formatTag == wave::WAVE_FORMAT_PCM) {
    // The first 16 bytes hold the PCM fields up to bitsPerSample; the extra-size field after them
    // is left as it was.
    std::memcpy(static_cast<void*>(&waveFormat_), format, 16);
  } else {
    // For a compressed format only these three values are kept. Each one that differs goes through
    // its own close and reopen.
    setFormatIndex(0, format->samplesPerSec);
    setFormatIndex(1, format->bitsPerSample);
    setFormatIndex(2, format->channels);
  }
}

void unavclInOutWavePipe::setOverNum(uint32_t value) {
  overNum_ = value;
  if (device_) {
    device_->setInputChunkCount(value);
    device_->setOutputChunkCount(value);
  }
}

void unavclInOutWavePipe::setCalcVolume(bool value) {
  calcVolume_ = value;
  if (device_) device_->setCalcVolume(value);
}

void unavclInOutWavePipe::setMapped(bool value) {
  mapped_ = value;
  // The cast yields null for a codec or for no device, and then only the stored value changes.
  if (auto* w = dynamic_cast<unaWaveDevice*>(device_.get())) w->mapped = value;
}

void unavclInOutWavePipe::setDirect(bool value) {
  direct_ = value;
  if (auto* w = dynamic_cast<unaWaveDevice*>(device_.get())) w->direct = value;
}

// The direction decides how the device is set up, so a device that exists is rebuilt rather than
// adjusted.
void unavclInOutWavePipe::setInputIsPcm(bool value) {
  if (value == inputIsPcm_) return;
  inputIsPcm_ = value;
  if (deviceCreated_) createDevice();
}

// The old mode must be read before it is overwritten. Going from unasdm_VC to unasdm_DSP turns
// volume calculation off, going from unasdm_VC to unasdm_none leaves it on, and entering unasdm_VC
// turns it on.
void unavclInOutWavePipe::setSilenceDetectionMode(unaWaveInSDMehtods value) {
  if (calcVolume_ && silenceDetectionMode_ == unasdm_VC)
    setCalcVolume(value != unasdm_DSP);
  else
    setCalcVolume(calcVolume_ || value == unasdm_VC);
  silenceDetectionMode_ = value;
  if (device_) device_->silenceDetectionMode = value;
}

// The device is made before the base's loaded runs, so that step finds it in place.
void unavclInOutWavePipe::loaded() {
  createDevice();
  unavclInOutPipe::loaded();
}

// With processing disabled the data skips the device and goes straight to the consumers, and the
// full length is reported as taken. Without a device, 0 is returned.
uint32_t unavclInOutWavePipe::doWrite(const void* data, uint32_t len, unavclInOutPipe*) {
  if (!device_) return 0;
  if (!enableDataProcessing()) {
    onNewData(const_cast<void*>(data), len, this);
    return len;
  }
  return device_->writeData(data, len);
}

uint32_t unavclInOutWavePipe::doRead(void* data, uint32_t len) { return device_ ? device_->readData(data, len) : 0; }

uint32_t unavclInOutWavePipe::getAvailableDataLen(int index) {
  return device_ ? device_->getDataAvailable(index == 0) : 0;
}

// All bits set means there is no device, which keeps that case apart from position 0.
uint64_t unavclInOutWavePipe::getPosition() { return device_ ? device_->getPosition() : ~uint64_t(0); }

// Without a device there is nothing to lock, so entering succeeds and leave does nothing.
bool unavclInOutWavePipe::enter(uint32_t timeoutMs) { return device_ ? device_->enterThreadLock(timeoutMs) : true; }

void unavclInOutWavePipe::leave() {
  if (device_) device_->leaveThreadLock();
}

// The base opens first and doClose undoes the steps in reverse. A missing device fails without
// touching lastOpenResult_, which then still holds the earlier result.
bool unavclInOutWavePipe::doOpen() {
  unavclInOutPipe::doOpen();
  if (!deviceCreated_) createDevice();
  if (!device_) return false;
  lastOpenResult_ = device_->openDevice(false, 10000, 0);
  return lastOpenResult_ == 0;
}

void unavclInOutWavePipe::doClose() {
  if (device_) device_->closeDevice(10000);
  unavclInOutPipe::doClose();
}

bool unavclInOutWavePipe::isActive() { return device_ && device_->isOpen(); }

bool unavclInOutWavePipe::addProvider(unavclInOutPipe* pipe) {
  const bool ok = unavclInOutPipe::addProvider(pipe);
  // A provider that is itself a wave pipe now has a consumer, so its device gets a null stream;
  // removeProvider gives it a new chunk queue.
  if (ok)
    if (auto* w = dynamic_cast<unavclInOutWavePipe*>(pipe); w && w->device_) w->device_->assignStream(false, nullptr);
  return ok;
}

void unavclInOutWavePipe::removeProvider(unavclInOutPipe* pipe) {
  unavclInOutPipe::removeProvider(pipe);
  if (auto* w = dynamic_cast<unavclInOutWavePipe*>(pipe); w && w->device_)
    w->device_->assignStream(false, std::make_unique<base::ChunkQueue>());
}

// Layout: tag at 0, rate at 4, bits at 8, channels at 12. A codec adds its mode at 20 and its
// library's file name, without the folder, from 24 in UTF-16. Bytes not written stay zero.
std::vector<uint8_t> unavclInOutWavePipe::getFormatExchangeData() {
  std::vector<uint8_t> r(isCodec_ ? kCodecFormatRecordSize : kWaveFormatRecordSize, 0);
  putLe32(r, 0, formatTag_);
  putLe32(r, 4, waveFormat_.samplesPerSec);
  putLe32(r, 8, waveFormat_.bitsPerSample);
  putLe32(r, 12, waveFormat_.channels);
  if (isCodec_) {
    r[20] = static_cast<uint8_t>(driverMode_);
    std::u16string name = toUtf16(fileNamePart(driverLibrary_));
    // 64 units end at byte 24 + 128 = 152, which leaves the last two of the 154 bytes as a zero
    // terminator.
    if (name.size() > 64) name.resize(64);
    for (size_t i = 0; i < name.size(); ++i) {
      r[24 + 2 * i] = static_cast<uint8_t>(name[i]);
      r[25 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
    }
  }
  return r;
}

// Takes in a format record. The before-event can veto it, and then the after-event isn't raised; a
// record that is too short or not playable changes nothing but still raises the after-event, with
// false returned.
bool unavclInOutWavePipe::applyFormat(const void* data, uint32_t len, bool restoreActive, unavclInOutPipe* provider) {
  bool allow = true;
  if (onFormatChangeBefore) onFormatChangeBefore(this, provider, data, len, allow);
  if (!allow) return false;
  bool result = false, changed = false;
  const auto* p = static_cast<const uint8_t*>(data);
  if (p && len >= kWaveFormatRecordSize && playable(getLe32(p + 4), getLe32(p + 8), getLe32(p + 12))) {
    const bool wasActive = active();
    close(0);
    // Mode and library are taken from a full codec record only, and not when it came through an IP
    // pipe; the pipe then keeps its own.
    if (len >= kCodecFormatRecordSize && !dynamic_cast<unavclInOutIpPipe*>(provider)) {
      setDriverMode(static_cast<unaAcmCodecDriverMode>(getLe32(p + 20) & 0xFF));
      std::u16string name;
      // Reads at most 65 units, the last from bytes 152 and 153, and stops at the first zero, so a
      // name without a terminator still ends inside the record.
      for (size_t i = 0; i < 65 && 24 + 2 * i + 1 < kCodecFormatRecordSize; ++i) {
        const char16_t c = static_cast<char16_t>(p[24 + 2 * i] | (p[25 + 2 * i] << 8));
        if (!c) break;
        name.push_back(c);
      }
      setDriverLibrary(toUtf8(name));
    }
    if (!formatTagImmunable) setFormatTag(getLe32(p));
    makePcmFormat(waveFormat_, getLe32(p + 4), getLe32(p + 8), getLe32(p + 12));
    result = setDeviceFormat(waveFormat_, inputIsPcm_);
    changed = result;
    // A pipe reopened here doesn't also call sendFormat below; one left closed does, if the device
    // accepted the format.
    if (wasActive && restoreActive) {
      changed = false;
      open();
    }
  }
  if (changed) sendFormat(restoreActive);
  if (onFormatChangeAfter) onFormatChangeAfter(this, provider, data, len);
  return result;
}

// --- wave in ---

void TunavclWaveInDevice::afterConstruction() {
  unavclInOutWavePipe::afterConstruction();
  minActiveTime_ = 0;
  isFormatProvider = true;
}

// A new device knows nothing of earlier settings, so the level, time and handler kept in the pipe
// are loaded before it is handed to device_.
void TunavclWaveInDevice::doCreateDevice() {
  auto d = base::make<unaWaveInDevice>(deviceId(), overNum(), direct(), mapped());
  d->setMinVolumeLevel(minVolumeLevel_);
  d->minActiveTime = minActiveTime_;
  d->onThreshold = onThreshold_;
  device_ = std::move(d);
}

bool TunavclWaveInDevice::setDeviceFormat(const WaveFormatEx& format, bool) {
  auto* d = getWaveInDevice();
  return d && d->waveDeviceSetFormat(WaveFormatRecord(format));
}

// A live device's own value wins over the stored one, which serves only until a device exists.
uint32_t TunavclWaveInDevice::minVolumeLevel() const { return device_ ? device_->minVolumeLevel() : minVolumeLevel_; }

void TunavclWaveInDevice::setMinVolumeLevel(uint32_t value) {
  minVolumeLevel_ = value;
  if (device_) device_->setMinVolumeLevel(value);
}

uint32_t TunavclWaveInDevice::minActiveTime() const {
  return device_ ? device_->minActiveTime.load() : minActiveTime_;
}

void TunavclWaveInDevice::setMinActiveTime(uint32_t value) {
  minActiveTime_ = value;
  if (device_) device_->minActiveTime = value;
}

void TunavclWaveInDevice::setOnThreshold(unaWaveInOnThresholdEvent handler) {
  // The pipe keeps a copy for later devices, so the argument can be moved into the current one.
  onThreshold_ = handler;
  if (device_) device_->onThreshold = std::move(handler);
}

// --- wave out ---

void TunavclWaveOutDevice::afterConstruction() {
  unavclInOutWavePipe::afterConstruction();
  inputIsPcm_ = false;
}

void TunavclWaveOutDevice::doCreateDevice() {
  auto d = base::make<unaWaveOutDevice>(deviceId(), overNum(), direct(), mapped());
  // The event is looked up at each call, so a handler assigned after the device was made still
  // works. The sender passed on is the pipe, not the device.
  d->onFeedChunk = [this](unaMsAcmStreamDevice*, void* data, uint32_t len) {
    if (onFeedChunk) onFeedChunk(this, data, len);
  };
  d->onFeedDone = [this](unaMsAcmStreamDevice*, void* data, uint32_t len) {
    if (onFeedDone) onFeedDone(this, data, len);
  };
  device_ = std::move(d);
}

bool TunavclWaveOutDevice::setDeviceFormat(const WaveFormatEx& format, bool) {
  auto* d = getWaveOutDevice();
  return d && d->waveDeviceSetFormat(WaveFormatRecord(format));
}

// --- codec ---

void TunavclWaveCodecDevice::afterConstruction() {
  // needsDriver_ makes selectDriver do its work, and isCodec_ selects the longer format record.
  isCodec_ = true;
  needsDriver_ = true;
  unavclInOutWavePipe::afterConstruction();
  formatTagImmunable = true;
  isFormatProvider = true;
}

void TunavclWaveCodecDevice::doCreateDevice() {
  auto d = base::make<unaMsAcmCodec>(driver_, driverMode(), realTime, overNum(), false);
  d->setDriverLibrary(driverLibrary());
  device_ = std::move(d);
}

// A PCM format sets the codec up for formatTag_ at that rate; another format goes to
// setCodecFormat. Without a device it returns false, and createDevice applies the kept format
// later.
bool TunavclWaveCodecDevice::setDeviceFormat(const WaveFormatEx& format, bool isPcm) {
  unaMsAcmCodec* c = codec();
  if (!c) return false;
  bool result = false;
  if (isPcm != inputIsPcm_) formatTag_ = format.formatTag;
  if (format.formatTag == wave::WAVE_FORMAT_PCM) {
    result = c->codecSetPcmFormat(inputIsPcm_, format.samplesPerSec, formatTag_, format.channels,
                                  format.bitsPerSample);
    // This is the codec's PCM side. Its values are copied back, so waveFormat_ shows what the
    // codec took rather than what was asked for.
    const WaveFormatEx* side = inputIsPcm_ ? c->inputFormat() : c->outputFormat();
    if (result && side) makePcmFormat(waveFormat_, side->samplesPerSec, side->bitsPerSample, side->channels);
  } else {
    result = setCodecFormat(WaveFormatRecord(format));
  }
  // In plugin mode the kept format is fixed at 8000 Hz, 16 bits, mono, whatever was requested.
  if (driverMode() == unacdm_openH323plugin) makePcmFormat(waveFormat_, 8000, 16, 1);
  return result;
}

// Sets the compressed side from a full format record and creates the device if there is none. The
// tag is set first, so a driver for it can be selected before the codec gets the format.
bool TunavclWaveCodecDevice::setCodecFormat(const WaveFormatRecord& format) {
  if (format.empty()) return false;
  if (!device_) createDevice();
  unaMsAcmCodec* c = codec();
  if (!c) return false;
  setFormatTag(format->formatTag);
  const bool ok = c->codecSetFormat(inputIsPcm_, format);
  const WaveFormatEx* side = inputIsPcm_ ? c->inputFormat() : c->outputFormat();
  if (ok && side) std::memcpy(static_cast<void*>(&waveFormat_), side, sizeof waveFormat_);
  return ok;
}

// Plugin mode works from the library name and the other modes from driver_. With no codec yet,
// doCreateDevice passes both on later.
void TunavclWaveCodecDevice::driverChanged() {
  unaMsAcmCodec* c = codec();
  if (!c) return;
  if (driverMode() == unacdm_openH323plugin)
    c->setDriverLibrary(driverLibrary());
  else
    c->setDriver(driver_);
}

// Stores the mode and tells a live codec, but doesn't choose a driver; that waits for the next
// selectDriver.
void TunavclWaveCodecDevice::setDriverMode(unaAcmCodecDriverMode value) {
  unavclInOutWavePipe::setDriverMode(value);
  if (unaMsAcmCodec* c = codec()) c->setDriverMode(value);
}

void TunavclWaveCodecDevice::setDriverLibrary(const std::string& value) {
  unavclInOutWavePipe::setDriverLibrary(value);
  if (unaMsAcmCodec* c = codec()) c->setDriverLibrary(value);
}

}  // namespace velmo::media
