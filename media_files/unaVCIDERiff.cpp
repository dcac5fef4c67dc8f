#include "media_files/unaVCIDERiff.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/base/clock.h"

namespace velmo::media_files {

namespace {

void putLe32(std::vector<std::uint8_t>& r, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void TunavclWaveRiff::afterConstruction() {
  media::unavclInOutWavePipe::afterConstruction();
  applyFormatOnCreate_ = false;  // the device is made with its format instead
  formatTagImmunable = true;
  needsDriver_ = true;
  isInput_ = true;
  autoCloseOnDone = true;
}

void TunavclWaveRiff::beforeDestruction() {
  // The device thread may still be in this pipe's own close (the end of a file): it ends first.
  if (device_) device_->stop(10000);
  media::unavclInOutWavePipe::beforeDestruction();
}

void TunavclWaveRiff::setRealTime(bool value) {
  if (value == realTime) return;
  close();
  realTime = value;
  if (auto* d = getRiffDevice()) d->setDeviceOption(value ? 1 : 0);
}

void TunavclWaveRiff::setLoop(bool value) {
  loop_ = value;
  if (auto* d = getRiffDevice()) d->setLoop(value);
}

void TunavclWaveRiff::setIsInput(bool value) {
  if (value == isInput_ || active()) return;
  isInput_ = value;
  freeDevice();  // made anew, as reader or writer, at the next open
}

void TunavclWaveRiff::setFileName(const std::string& value) {
  fileName_ = value;
  auto* d = getRiffDevice();
  if (!d) return;
  const bool wasOpen = d->isOpen();
  if (d->isReader())
    d->openRead(value);
  else
    d->openWrite(value, waveFormat(), formatTag());
  // The open/close of the device closed it: an active pipe goes on with the new file.
  if (wasOpen) d->openDevice(false, 10000, 0);
}

void TunavclWaveRiff::doCreateDevice() {
  base::Owned<unaRiffStream> d;
  if (isInput_)
    d = base::make<unaRiffStream>(fileName_, &media::sharedAcmRoot(), loop_, realTime);
  else
    d = base::make<unaRiffStream>(fileName_, &media::sharedAcmRoot(), formatTag(), waveFormat());
  d->setInputChunkCount(overNum());
  d->setOutputChunkCount(overNum());
  d->onStreamDone = [this](unaRiffStream*) { streamIsDone(); };
  device_ = std::move(d);
}

void TunavclWaveRiff::streamIsDone() {
  if (onStreamIsDone) onStreamIsDone(this);
  if (autoCloseOnDone) close();
}

bool TunavclWaveRiff::setDeviceFormat(const WaveFormatEx& format, bool) {
  if (isInput_ || format.formatTag != wave::WAVE_FORMAT_PCM) return false;
  if (auto* d = getRiffDevice()) d->openWrite(fileName_, format, formatTag());
  return true;
}

std::vector<std::uint8_t> TunavclWaveRiff::getFormatExchangeData() {
  std::vector<std::uint8_t> record = media::unavclInOutWavePipe::getFormatExchangeData();
  if (!isInput_) return record;
  if (!device_) createDevice();
  auto* d = getRiffDevice();
  if (!d || d->status() != kRiffReaderReady || !d->outputFormat()) return record;
  const WaveFormatEx& out = *d->outputFormat();
  putLe32(record, 4, out.samplesPerSec);
  putLe32(record, 8, out.bitsPerSample);
  putLe32(record, 12, out.channels);
  // The record's first 16 bytes; a PCM format has no extra bytes.
  std::memcpy(static_cast<void*>(&waveFormat_), &out, 16);
  waveFormat_.extraSize = 0;
  return record;
}

bool TunavclWaveRiff::saveToFile(const std::string& fileName, const void* data, std::uint32_t size, bool noWait,
                                 std::uint32_t timeoutMs) {
  if (!data || size == 0) return false;
  // An active pipe would keep its old file and direction: it is closed first.
  close();
  setRealTime(false);
  setFileName(fileName);
  setIsInput(false);
  if (!open()) return false;
  if (write(data, size) != size) {
    close();
    return false;
  }
  if (noWait) return true;
  // Bounded: the sound's own length plus the time-out.
  const std::uint32_t bytesPerSecond = std::max<std::uint32_t>(waveFormat().avgBytesPerSec, 1);
  const std::uint64_t limit = std::uint64_t(size) * 1000 / bytesPerSecond + timeoutMs;
  const std::uint64_t mark = base::timeMark();
  while (getAvailableDataLen(0) > 0 && base::timeElapsed(mark) < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The close stores whatever is still queued before it writes the sizes.
  close(std::uint32_t(std::min<std::uint64_t>(limit, 0xFFFFFFFE)));
  auto* d = getRiffDevice();
  return d && !active() && !d->writeFailed() && d->getPosition() > 0;
}

}  // namespace velmo::media_files
