#pragma once
// The wave devices: a stream device bound to waveIn (records into its output queue) or to
// waveOut (plays what is written into its input queue), with buffers made once at the chunk
// size, reused, and handed back in the order they were queued.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "media/unaMsAcmClasses.h"
#include "platform/wave/waveDevices.h"

namespace velmo::media {

class unaWaveHeader final : public unaMsAcmDeviceHeader {
public:
  unaWaveHeader(unaMsAcmStreamDevice* device, uint32_t size, const void* data = nullptr);
  bool testFlags(uint32_t mask) const override { return (flags() & mask) != 0; }
  void setFlags(uint32_t mask, bool on) override;
  // The flags as the wave layer last stored them.
  uint32_t flags() const;
  bool isDone() const override;
  bool isInQueue() const override;
  void resetHeader() override;
  uint32_t capacity() const { return static_cast<uint32_t>(buffer.size()); }

  wave::WaveHdr hdr;
  std::vector<uint8_t> buffer;
};

class unaWaveDevice : public unaMsAcmStreamDevice {
public:
  static constexpr int32_t kInBuffers = 5;
  static constexpr int32_t kOutStartChunks = 2;
  static constexpr int32_t kOutMaxPlaying = 4;

  unaWaveDevice(bool input, int deviceId, uint32_t chunkCount, bool direct, bool mapped);
  int deviceId() const { return deviceId_; }
  std::atomic<bool> mapped{false};
  std::atomic<bool> direct{false};
  bool waveDeviceSetFormat(const WaveFormatRecord& f) { return setFormat(usesInputFormat(), f); }

  MMRESULT prepareHeader(unaMsAcmDeviceHeader& header) override;
  MMRESULT unprepareHeader(unaMsAcmDeviceHeader& header) override;

protected:
  MMRESULT open(bool query, uint32_t timeout, uint32_t flags) override;
  void execute() override;
  virtual MMRESULT addHeader(unaWaveHeader& header) = 0;
  virtual bool onHeaderDone(unaWaveHeader* header, bool fromDevice) = 0;
  // A pass in which nothing was signalled.
  virtual void idlePass();
  virtual void threadEnds() = 0;
  wave::WaveStream* handle() const { return reinterpret_cast<wave::WaveStream*>(deviceHandle_.load()); }
  unaWaveHeader* newHeader();

  const bool input_;
  const int deviceId_;
};

class unaWaveInDevice final : public unaWaveDevice {
public:
  unaWaveInDevice(int deviceId = -1, uint32_t chunkCount = 5, bool direct = false, bool mapped = false);
  bool usesInputFormat() const override { return false; }
  std::string getErrorText(MMRESULT code) override;
  uint64_t getPosition() override;
  const wave::WaveCaps& caps() const { return caps_; }

protected:
  MMRESULT doOpen(uint32_t flags) override;
  MMRESULT doClose(uint32_t timeout) override;
  MMRESULT streamDeviceReset() override;
  MMRESULT addHeader(unaWaveHeader& header) override;
  bool onHeaderDone(unaWaveHeader* header, bool fromDevice) override;
  void idlePass() override;
  void threadEnds() override;
  void returnAllHeaders() override;

private:
  bool addBuffers(unaWaveHeader* header);
  wave::WaveCaps caps_;
};

class unaWaveOutDevice final : public unaWaveDevice {
public:
  unaWaveOutDevice(int deviceId = -1, uint32_t chunkCount = 5, bool direct = false, bool mapped = false);
  bool usesInputFormat() const override { return true; }
  std::string getErrorText(MMRESULT code) override;
  uint64_t getPosition() override;
  const wave::WaveCaps& caps() const { return caps_; }
  uint64_t underrunCount() const { return underruns_; }

  unaDeviceDataHandler onFeedChunk;
  unaDeviceDataHandler onFeedDone;

protected:
  MMRESULT doOpen(uint32_t flags) override;
  MMRESULT doClose(uint32_t timeout) override;
  MMRESULT streamDeviceReset() override;
  MMRESULT addHeader(unaWaveHeader& header) override;
  bool onHeaderDone(unaWaveHeader* header, bool fromDevice) override;
  void threadEnds() override;
  void returnAllHeaders() override;
  bool flushDevice() override;
  void inputArrived() override { deviceEvent_.set(); }

private:
  wave::WaveCaps caps_;
  std::atomic<uint64_t> underruns_{0};
};

// The format chooser (the compression manager's, through the presenter). format: in the
// format to start from (with style 64), out the choice. size 0: the format's own size.
MMRESULT chooseFormat(WaveFormatRecord& format, uint32_t tag, uint32_t samplesPerSec, uint32_t size,
                      const WaveFormatEx* enumFormat, uint32_t enumFlags, uint32_t style, const std::string& title);
// A format the installed wave hardware records (input) or plays.
MMRESULT chooseDeviceFormat(WaveFormatRecord& format, bool input);

}  // namespace velmo::media
