/*
 * Paces a wave device that has no hardware behind it and leaves the work of each pass to doPass.
 * In real time a timer adds ticks to pendingTicks_ and wakes the device thread, and each pass uses
 * up one tick. Otherwise waitTime sets the pace, with 0 meaning one pass straight after the other.
 * The timer runs from streamDeviceReset to streamDeviceClearTable, and timerLock_ guards it
 * against being replaced meanwhile.
 */
#include "media_files/unaWaveSoftwareDevice.h"

namespace velmo::media_files {

unaWaveSoftwareDevice::unaWaveSoftwareDevice(bool realTime, bool source, std::uint32_t chunkCount)
    : media::unaWaveDevice(source, -1, chunkCount, false, false), realTime_(realTime) {
  deviceOption_ = realTime ? 1 : 0;
  rebuildTimer();
}

unaWaveSoftwareDevice::~unaWaveSoftwareDevice() {
  // The timer's callback holds a plain pointer to this object, so the timer has to go before the
  // object does.
  std::lock_guard lock(timerLock_);
  timer_.reset();
}

void unaWaveSoftwareDevice::rebuildTimer() {
  std::lock_guard lock(timerLock_);
  // The old timer is stopped (no tick of it runs after this) before it goes.
  timer_.reset();
  if (realTime_) {
    timer_ = std::make_unique<mmtimer::unaMMTimer>(1000);
    timer_->setCallback([](std::uintptr_t self,
                           mmtimer::unaMMTimer&) { reinterpret_cast<unaWaveSoftwareDevice*>(self)->tick(); },
                        reinterpret_cast<std::uintptr_t>(this));
    setPriority(base::ThreadPriority::timeCritical);
    // The interval is in whole milliseconds: 50 chunks per second give 20 ms.
    if (chunksPerSecond_ != 0) timer_->setInterval(1000 / chunksPerSecond_);
    // Switching to real time on an open device starts the ticks at once; on a closed one
    // streamDeviceReset does it.
    if (isOpen()) timer_->start();
  } else {
    setPriority(base::ThreadPriority::aboveNormal);
  }
}

void unaWaveSoftwareDevice::setDeviceOption(std::uint32_t value) {
  media::unaMsAcmStreamDevice::setDeviceOption(value);
  realTime_ = value != 0;
  rebuildTimer();
}

bool unaWaveSoftwareDevice::setFormat(bool isInput, const WaveFormatEx* format, std::uint32_t size) {
  if (!media::unaMsAcmStreamDevice::setFormat(isInput, format, size)) return false;
  // Only the format on the side that usesInputFormat() names sets the pace, so a change on the
  // other side leaves the timer alone.
  if (isInput == usesInputFormat()) applyInterval();
  return true;
}

void unaWaveSoftwareDevice::applyInterval() {
  std::lock_guard lock(timerLock_);
  if (timer_ && chunksPerSecond_ != 0) timer_->setInterval(1000 / chunksPerSecond_);
}

void unaWaveSoftwareDevice::setPcmFormat(std::uint32_t samplesPerSec, std::uint32_t bits, std::uint32_t channels) {
  const WaveFormatEx f = media::makePcmFormat(samplesPerSec, bits, channels);
  setFormat(usesInputFormat(), &f, sizeof f);
}

void unaWaveSoftwareDevice::tick() {
  std::uint32_t ticks = pendingTicks_.load();
  // Adds one tick without a lock and stops at kMaxPendingTicks, so a device thread that falls
  // behind does not face an endless run of catch-up passes. A failed exchange reloads ticks, and
  // the limit is then tested again.
  while (ticks < kMaxPendingTicks && !pendingTicks_.compare_exchange_weak(ticks, ticks + 1)) {
  }
  deviceEvent_.set();
}

MMRESULT unaWaveSoftwareDevice::prepareHeader(media::unaMsAcmDeviceHeader& header) {
  // No driver takes part, so preparing a header is only a matter of its flags.
  header.setFlags(wave::WHDR_DONE, false);
  header.setFlags(wave::WHDR_PREPARED, true);
  return 0;
}

MMRESULT unaWaveSoftwareDevice::unprepareHeader(media::unaMsAcmDeviceHeader& header) {
  header.setFlags(wave::WHDR_PREPARED, false);
  return 0;
}

MMRESULT unaWaveSoftwareDevice::doOpen(std::uint32_t flags) {
  media::unaMsAcmStreamDevice::doOpen(flags);
  // A format query must not leave the device looking open, so the handle is set only for an actual
  // open.
  if (!(flags & wave::WAVE_FORMAT_QUERY)) deviceHandle_ = 1;
  return 0;
}

MMRESULT unaWaveSoftwareDevice::doClose(std::uint32_t timeout) {
  return media::unaMsAcmStreamDevice::doClose(timeout);
}

MMRESULT unaWaveSoftwareDevice::streamDeviceReset() {
  const MMRESULT r = media::unaMsAcmStreamDevice::streamDeviceReset();
  if (r != 0) return r;
  // Cleared before the timer starts, so ticks left from an earlier run do not set off a burst of
  // passes.
  pendingTicks_ = 0;
  std::lock_guard lock(timerLock_);
  if (timer_) timer_->start();
  return 0;
}

void unaWaveSoftwareDevice::streamDeviceClearTable(MMRESULT result) {
  media::unaMsAcmStreamDevice::streamDeviceClearTable(result);
  std::lock_guard lock(timerLock_);
  if (timer_) timer_->stop();
}

// Decides whether a pass may run now. In real time it takes one pending tick or refuses, so three
// waiting ticks allow three passes. Otherwise it always agrees, after waiting up to waitTime for
// input if less than a chunk is queued.
bool unaWaveSoftwareDevice::passAllowed() {
  if (realTime_) {
    std::uint32_t ticks = pendingTicks_.load();
    do {
      if (ticks == 0) return false;
    } while (!pendingTicks_.compare_exchange_weak(ticks, ticks - 1));
    return true;
  }
  const std::uint32_t wait = waitTime;
  if (wait > 0) {
    if (getDataAvailable(true) < chunkSize_)
      inputArrivedEvent_.wait(wait);
    else
      deviceEvent_.set();  // more than a chunk waits: the next pass follows at once
  } else {
    deviceEvent_.set();
  }
  return true;
}

bool unaWaveSoftwareDevice::onHeaderDone(media::unaWaveHeader*, bool) {
  // Tested before passAllowed, so a closing device neither uses up a tick nor sits out a wait.
  if (shouldStop() || closing_) return false;
  if (!passAllowed()) return false;
  return doPass();
}

}  // namespace velmo::media_files
