#pragma once
// unaWaveSoftwareDevice: a wave device without hardware. Its device thread runs one pass per
// timer tick in real time (a multimedia timer at the chunk period), or as fast as data arrive
// or can be produced otherwise. No header is ever queued: each pass is an onHeaderDone without
// a header, in which the derived stream does its work (doPass).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/unaMsAcmWaveDevices.h"
#include "platform/mmtimer/unaMMTimer.h"

namespace velmo::media_files {

using media::MMRESULT;
using media::WaveFormatEx;

class unaWaveSoftwareDevice : public media::unaWaveDevice {
public:
  // Ticks not yet used are capped, so a stalled pass never turns into a burst of chunks.
  static constexpr std::uint32_t kMaxPendingTicks = 3;

  // source: an output queue, like wave-in; else an input queue, like wave-out.
  unaWaveSoftwareDevice(bool realTime, bool source, std::uint32_t chunkCount = 5);
  ~unaWaveSoftwareDevice() override;

  bool usesInputFormat() const override { return true; }
  bool setFormat(bool isInput, const WaveFormatEx* format, std::uint32_t size) override;
  using media::unaMsAcmStreamDevice::setFormat;
  void setPcmFormat(std::uint32_t samplesPerSec, std::uint32_t bits, std::uint32_t channels);

  bool realTime() const { return realTime_; }
  // Stores realTime and rebuilds the timer (a running device gets the new pace at once).
  void setDeviceOption(std::uint32_t value);
  std::uint32_t pendingTicks() const { return pendingTicks_.load(); }

  MMRESULT prepareHeader(media::unaMsAcmDeviceHeader& header) override;
  MMRESULT unprepareHeader(media::unaMsAcmDeviceHeader& header) override;

protected:
  MMRESULT doOpen(std::uint32_t flags) override;
  MMRESULT doClose(std::uint32_t timeout) override;
  MMRESULT streamDeviceReset() override;
  void streamDeviceClearTable(MMRESULT result) override;
  MMRESULT addHeader(media::unaWaveHeader&) override { return 0; }
  bool onHeaderDone(media::unaWaveHeader* header, bool fromDevice) override;
  void threadEnds() override {}
  void inputArrived() override { deviceEvent_.set(); }

  // One pass of the stream; true when it did something.
  virtual bool doPass() = 0;

  std::atomic<std::uint32_t> waitTime{20};

private:
  void rebuildTimer();
  void applyInterval();
  void tick();
  bool passAllowed();

  std::atomic<bool> realTime_;
  std::mutex timerLock_;
  std::unique_ptr<mmtimer::unaMMTimer> timer_;
  std::atomic<std::uint32_t> pendingTicks_{0};
};

}  // namespace velmo::media_files
