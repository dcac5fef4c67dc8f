#pragma once
// The stream device: the worker thread with an input and an output chunk queue from which
// the wave devices and the codec derive. It fixes the chunk size from the wave format (so
// every device of a chain works in chunks of the same duration), opens and closes its device
// under a gate, hands device headers back strictly in the order they were queued, measures
// the volume of each channel and drops chunks it judges silent. The format and result texts
// every audio unit shows live here too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/unaDSPLibAutomation.h"
#include "platform/base/chunkQueue.h"
#include "platform/base/event.h"
#include "platform/base/gate.h"
#include "platform/base/thread.h"
#include "platform/wave/waveApi.h"

namespace velmo::media {

using wave::MMRESULT;
using wave::WaveFormatEx;

inline constexpr MMRESULT kMmHandleBusy = wave::MMSYSERR_HANDLEBUSY;  // a gate or confirmation not had in time

// --- unit functions ---

bool mmResultOk(MMRESULT code);
std::string mmErrorText(MMRESULT code);
// "2: device ID out of range."
std::string getErrorText(MMRESULT code);
void makePcmFormat(WaveFormatEx& format, uint32_t samplesPerSec, uint32_t bits, uint32_t channels);
WaveFormatEx makePcmFormat(uint32_t samplesPerSec, uint32_t bits, uint32_t channels);
// "44,100 Hz; 16 Bit; Stereo"
// Decimal digits in groups of three, split by the locale's thousands separator ("," when it
// has none): 1234567 gives "1,234,567".
std::string groupedDecimal(uint64_t value);
std::string formatText(uint32_t samplesPerSec, uint32_t bits, uint32_t channels);
std::string formatTagName(uint32_t tag);
// "PCM: 44,100 Hz; 16 Bit; Stereo"
std::string formatDescription(const WaveFormatEx& format);

// A format record with its extra bytes (a compressed format's tail), held by value.
class WaveFormatRecord {
public:
  WaveFormatRecord() = default;
  // Copies size bytes of format (at most the record's declared size); a shorter buffer's
  // missing extra bytes read as 0. Empty when size is below 16.
  WaveFormatRecord(const void* format, uint32_t size);
  explicit WaveFormatRecord(const WaveFormatEx& format) : WaveFormatRecord(&format, sizeof format) {}
  bool empty() const { return bytes_.empty(); }
  const WaveFormatEx* get() const { return empty() ? nullptr : reinterpret_cast<const WaveFormatEx*>(bytes_.data()); }
  WaveFormatEx* get() { return empty() ? nullptr : reinterpret_cast<WaveFormatEx*>(bytes_.data()); }
  const WaveFormatEx* operator->() const { return get(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const uint8_t* data() const { return bytes_.data(); }

private:
  std::vector<uint8_t> bytes_;  // never below 18 bytes when not empty
};

// --- stream device ---

enum unaWaveInSDMehtods { unasdm_none = 0, unasdm_VC = 1, unasdm_DSP = 2 };

class unaMsAcmStreamDevice;
// passThrough: a 32-bit Boolean (true -1, false 0), which the handler may change.
using unaWaveInOnThresholdEvent = std::function<void(unaMsAcmStreamDevice* sender, int32_t& passThrough)>;
using unaDeviceDataHandler = std::function<void(unaMsAcmStreamDevice* sender, void* data, uint32_t length)>;

class unaMsAcmDeviceHeader {
public:
  explicit unaMsAcmDeviceHeader(unaMsAcmStreamDevice* device) : device_(device) {}
  virtual ~unaMsAcmDeviceHeader() = default;
  unaMsAcmDeviceHeader(const unaMsAcmDeviceHeader&) = delete;
  unaMsAcmDeviceHeader& operator=(const unaMsAcmDeviceHeader&) = delete;

  virtual bool testFlags(uint32_t mask) const = 0;
  virtual void setFlags(uint32_t mask, bool on) = 0;
  MMRESULT prepare();
  MMRESULT unprepare();
  virtual void resetHeader();
  virtual bool isDone() const = 0;
  virtual bool isInQueue() const = 0;
  // Unprepares under the header's gate (100 ms); the list calls it before freeing.
  void release();

  unaMsAcmStreamDevice* device() const { return device_; }
  uint32_t sequence = 0;
  bool needsSequence = true;
  bool consumed = false;

private:
  unaMsAcmStreamDevice* device_;
  base::Gate headerGate_;
};

class unaMsAcmStreamDevice : public base::Thread {
public:
  static constexpr uint32_t kMaxChannels = 256;
  static constexpr uint32_t kDeviceGateTimeout = 1100;
  static constexpr uint32_t kThreadLockTimeout = 1000;

  unaMsAcmStreamDevice(bool hasInputStream, bool calcVolume, uint32_t outputChunkCount, uint32_t inputChunkCount,
                       bool hasOutputStream);
  ~unaMsAcmStreamDevice() override;

  MMRESULT openDevice(bool query = false, uint32_t timeout = 10000, uint32_t flags = 0) {
    return open(query, timeout, flags);
  }
  MMRESULT closeDevice(uint32_t timeout = 10000) { return close(timeout); }
  bool isOpen() const { return deviceHandle_.load() != 0; }

  // Sets one side's format (a copy); false when the thread lock was not had in time or the
  // format has no channels, more than 256, or PCM of 0 bits.
  virtual bool setFormat(bool isInput, const WaveFormatEx* format, uint32_t size);
  bool setFormat(bool isInput, const WaveFormatRecord& f) { return setFormat(isInput, f.get(), f.size()); }
  const WaveFormatEx* inputFormat() const { return inputFormat_.get(); }
  const WaveFormatEx* outputFormat() const { return outputFormat_.get(); }
  const std::string& inputFormatText() const { return inputFormatText_; }
  const std::string& outputFormatText() const { return outputFormatText_; }

  // nullptr removes the side's queue. False when the thread lock was not had in time.
  bool assignStream(bool isInput, std::unique_ptr<base::ChunkQueue> stream);
  bool hasStream(bool isInput) const { return (isInput ? inputStream_ : outputStream_) != nullptr; }
  uint32_t getDataAvailable(bool isInput);
  uint32_t writeData(const void* data, uint32_t length);
  uint32_t readData(void* buffer, uint32_t length);
  // The rest of the first queued chunk, whole.
  uint32_t readData(std::vector<uint8_t>& chunk);

  uint32_t getVolume(uint32_t channel) const { return volume_[channel % kMaxChannels].load(); }
  void setCalcVolume(bool value);
  bool calcVolume() const { return calcVolume_; }
  void setMinVolumeLevel(uint32_t value);
  uint32_t minVolumeLevel() const { return minVolumeLevel_; }
  void setInputChunkCount(uint32_t count);
  void setOutputChunkCount(uint32_t count);
  void setDeviceOption(uint32_t value) { deviceOption_ = value; }

  virtual std::string getErrorText(MMRESULT code);
  virtual uint64_t getPosition();
  virtual bool usesInputFormat() const = 0;

  // The lock that guards the formats and queues, for callers that need them steady.
  bool enterThreadLock(uint32_t timeoutMs) { return threadLock_.enter(timeoutMs); }
  void leaveThreadLock() { threadLock_.leave(); }

  uint32_t chunkSize() const { return chunkSize_; }
  uint32_t dstChunkSize() const { return dstChunkSize_; }
  uint32_t chunksPerSecond() const { return chunksPerSecond_; }
  uint64_t inBytes() const { return inBytes_; }
  uint64_t outBytes() const { return outBytes_; }
  uint64_t skippedBytes() const { return skippedBytes_; }
  uint64_t inputOverflowBytes() const { return inputOverflowBytes_; }
  uint64_t outputOverflowBytes() const { return outputOverflowBytes_; }
  bool silent() const { return silent_; }
  unaDSPSilenceDecision& dsp() { return dsp_; }

  // Written directly by the owning pipe.
  std::atomic<uint32_t> minActiveTime{100};
  std::atomic<int> silenceDetectionMode{unasdm_none};
  unaWaveInOnThresholdEvent onThreshold;
  unaDeviceDataHandler dataHandler;

  // For the headers.
  virtual MMRESULT prepareHeader(unaMsAcmDeviceHeader& header) = 0;
  virtual MMRESULT unprepareHeader(unaMsAcmDeviceHeader& header) = 0;
  uint32_t nextHeaderSequence() { return headerSequence_.fetch_add(1) + 1; }
  bool completeInOrder(uint32_t sequence);

protected:
  void beforeDestruction() override;

  virtual MMRESULT open(bool query, uint32_t timeout, uint32_t flags);
  virtual MMRESULT close(uint32_t timeout);
  virtual MMRESULT doOpen(uint32_t flags);
  virtual MMRESULT doClose(uint32_t timeout);
  virtual MMRESULT streamDeviceReset();
  virtual void streamDeviceClearTable(MMRESULT result);
  virtual bool flushDevice() { return true; }
  // Hands back every header the device still holds (wave devices reset the platform).
  virtual void returnAllHeaders() {}
  // Told after writeData queued input.
  virtual void inputArrived() {}
  // Whether a chunk of that side passes; measures volume and silence on the PCM side only.
  virtual bool checkChunk(const void* data, uint32_t length, bool isInput);

  uint32_t feedChunk(void* buffer, uint32_t length);
  uint32_t writeDataDirect(void* data, uint32_t length);
  unaMsAcmDeviceHeader* findHeader(bool wantConsumed, bool acceptIdle);
  void addHeaderToList(std::unique_ptr<unaMsAcmDeviceHeader> header);
  void removeHeader(unaMsAcmDeviceHeader* header);
  void removeAllHeaders(uint32_t timeoutMs);
  // The device thread's first step.
  void threadStarts();

  std::atomic<uintptr_t> deviceHandle_{0};
  std::atomic<bool> closing_{false};
  uint32_t deviceOption_ = 0;
  uint32_t chunkSize_ = 0, dstChunkSize_ = 0, chunksPerSecond_ = 0;
  std::atomic<int32_t> inFlight_{0};
  uint32_t inputChunkCount_ = 0, outputChunkCount_ = 0;
  uint32_t inputLimitBytes_ = 0, outputLimitBytes_ = 0;
  uint32_t inputSideChunk_ = 0, outputSideChunk_ = 0;  // chunk bytes of each side's format
  std::atomic<uint32_t> streamLockTimeout_{40};
  base::Event deviceEvent_, openCloseEvent_, inputArrivedEvent_, outputArrivedEvent_;

private:
  bool detectSilence(const void* data, uint32_t length, const WaveFormatEx& format);
  bool report();
  // The side whose PCM volume and silence are measured: input when it is PCM, else output.
  const WaveFormatEx* measuredFormat(bool& isInput) const;
  void setDspFormat();

  std::atomic<uint64_t> inBytes_{0}, outBytes_{0}, skippedBytes_{0};
  std::atomic<uint64_t> inputOverflowBytes_{0}, outputOverflowBytes_{0};
  std::string inputFormatText_, outputFormatText_;
  bool savedCalcVolume_ = false;
  std::atomic<bool> calcVolume_{false};
  std::atomic<uint32_t> volume_[kMaxChannels] = {};
  uint32_t prevVolume_[kMaxChannels] = {};
  std::atomic<uint32_t> headerSequence_{0}, lastDoneSequence_{0};
  WaveFormatRecord inputFormat_, outputFormat_;
  base::Gate deviceGate_;
  base::Gate threadLock_;
  std::unique_ptr<base::ChunkQueue> inputStream_, outputStream_;
  base::Gate headersLock_;
  std::vector<std::unique_ptr<unaMsAcmDeviceHeader>> headers_;
  std::atomic<uint32_t> minVolumeLevel_{0};
  uint32_t silenceStartTick_ = 0;
  std::atomic<bool> silent_{false};
  bool reportedSilent_ = false;
  bool forceReport_ = false;
  int32_t passThroughValue_ = 0;
  unaDSPSilenceDecision dsp_;
};

// gcd with 0 counting as 1, as the chunk rule wants.
uint32_t chunkGcd(uint32_t a, uint32_t b);

}  // namespace velmo::media
