/*
 * Splits the work between a shared base and three final pipes. The base keeps the common settings
 * and drives the device's life, calling down to doCreateDevice for the concrete device, to
 * setDeviceFormat to load a format and to driverChanged after a driver is set. Settings outlive
 * the device, so a replacement can be given the same values. Data enters through doWrite and
 * leaves through the consumers or doRead.
 */
#pragma once
// The wave pipes: media pipes that own one stream device, a wave-in capture device
// (TunavclWaveInDevice), a wave-out playback device (TunavclWaveOutDevice) or a codec stream
// (TunavclWaveCodecDevice). A pipe keeps its PCM wave format, creates its device, opens and
// closes it with the pipe, writes what it is given into the device, hands every chunk the
// device produces to its consumers and exchanges its format with the pipes around it in a
// 20-byte record (154 bytes from a codec pipe, with its driver mode and library).

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "media/unaMsAcmCodec.h"
#include "media/unaMsAcmWaveDevices.h"
#include "media/unaVCIDE.h"

namespace velmo::media {

// Five 32-bit fields, of which the fifth is left zero.
inline constexpr uint32_t kWaveFormatRecordSize = 20;
// 24 bytes of fields, then 65 UTF-16 units: 24 + 130 = 154.
inline constexpr uint32_t kCodecFormatRecordSize = 154;

class unavclInOutWavePipe : public unavclInOutPipe {
public:
  unavclInOutWavePipe();
  ~unavclInOutWavePipe() override;

  const WaveFormatEx& waveFormat() const { return waveFormat_; }
  std::string getOpenErrorText();
  MMRESULT lastOpenResult() const { return lastOpenResult_; }
  // Replaces any existing device, so pointers obtained from device() before the call are no longer
  // valid.
  void createDevice();
  void selectDriver();
  unaMsAcmStreamDevice* device() const { return device_.get(); }
  // 0 while there is no device.
  uint32_t getChunkSize() const { return device_ ? device_->chunkSize() : 0; }
  virtual uint32_t getChunkSizeEx() const { return getChunkSize(); }

  int deviceId() const { return deviceId_; }
  virtual void setDeviceId(int value);
  uint32_t formatTag() const { return formatTag_; }
  virtual void setFormatTag(uint32_t value);
  uint32_t pcm_samplesPerSec() const { return waveFormat_.samplesPerSec; }
  uint32_t pcm_bitsPerSample() const { return waveFormat_.bitsPerSample; }
  uint32_t pcm_numChannels() const { return waveFormat_.channels; }
  // These three setters close and reopen an active pipe when the value changes, so changing all
  // three can restart it three times.
  void set_pcm_samplesPerSec(uint32_t v) { setFormatIndex(0, v); }
  void set_pcm_bitsPerSample(uint32_t v) { setFormatIndex(1, v); }
  void set_pcm_numChannels(uint32_t v) { setFormatIndex(2, v); }
  virtual void setFormatIndex(int index, uint32_t value);
  virtual void applyWaveFormat(const WaveFormatEx* format);
  uint32_t overNum() const { return overNum_; }
  void setOverNum(uint32_t value);
  bool calcVolume() const { return calcVolume_; }
  void setCalcVolume(bool value);
  bool mapped() const { return mapped_; }
  void setMapped(bool value);
  bool direct() const { return direct_; }
  void setDirect(bool value);
  bool inputIsPcm() const { return inputIsPcm_; }
  void setInputIsPcm(bool value);
  unaWaveInSDMehtods silenceDetectionMode() const { return silenceDetectionMode_; }
  void setSilenceDetectionMode(unaWaveInSDMehtods value);
  unaAcmCodecDriverMode driverMode() const { return driverMode_; }
  // The base versions of this and setDriverLibrary only store; the codec pipe overrides them to
  // inform its device as well.
  virtual void setDriverMode(unaAcmCodecDriverMode value) { driverMode_ = value; }
  const std::string& driverLibrary() const { return driverLibrary_; }
  virtual void setDriverLibrary(const std::string& value) { driverLibrary_ = value; }
  // Releases the previous driver if it was opened from a library. The new one is not marked as
  // such here; selectDriver does that.
  virtual void setDriver(unaMsAcmDriver* driver);
  unaMsAcmDriver* driver() const { return driver_; }
  void setOption(uint32_t value) { optionWord_ = value; }
  void setLoop(bool value) { loop_ = value; }
  // When set, applyFormat ignores the record's tag and takes the rate, bits and channels alone, so
  // a codec keeps its own compression.
  bool formatTagImmunable = false;
  // Read when the codec device is made, so a change reaches only the next device.
  bool realTime = false;

  void loaded() override;
  uint32_t doWrite(const void* data, uint32_t len, unavclInOutPipe* provider) override;
  uint32_t doRead(void* data, uint32_t len) override;
  uint32_t getAvailableDataLen(int index) override;
  bool doOpen() override;
  void doClose() override;
  bool isActive() override;
  bool enter(uint32_t timeoutMs) override;
  void leave() override;
  bool applyFormat(const void* data, uint32_t len, bool restoreActive, unavclInOutPipe* provider) override;
  std::vector<uint8_t> getFormatExchangeData() override;
  uint64_t getPosition() override;
  bool addProvider(unavclInOutPipe* pipe) override;
  void removeProvider(unavclInOutPipe* pipe) override;

protected:
  void afterConstruction() override;
  void beforeDestruction() override;
  // Must fill device_ with the class's own device type, since the typed getters cast to it
  // unchecked.
  virtual void doCreateDevice() {}
  virtual void freeDevice();
  // Loads a format into the current device and returns false if there is none. isPcm is used by
  // the codec pipe alone.
  virtual bool setDeviceFormat(const WaveFormatEx& format, bool isPcm) = 0;
  virtual void driverChanged() {}

  // Null until createDevice has run, and again after freeDevice, so users of it test it first.
  base::Owned<unaMsAcmStreamDevice> device_;
  WaveFormatEx waveFormat_;
  std::atomic<uint32_t> formatTag_{0};
  // For a codec, true puts PCM on the input side and the compressed format on the output; false
  // swaps them.
  bool inputIsPcm_ = true;
  bool needsDriver_ = false;
  bool isCodec_ = false;
  // When false, createDevice leaves the new device without the kept format.
  bool applyFormatOnCreate_ = true;
  // Not owned as such: it must be released through the root only while driverFromLibrary_ is true.
  unaMsAcmDriver* driver_ = nullptr;

private:
  // -1 is the wave mapper, the number FillWaveDeviceNames gives that entry; real devices count
  // from 0.
  int deviceId_ = -1;
  bool mapped_ = false, direct_ = false, loop_ = false;
  // deviceCreated_ says that createDevice has completed, not that device_ is set.
  bool deviceCreated_ = false, driverFromLibrary_ = false;
  // The chunk count given to the device, for input and output alike.
  uint32_t overNum_ = 5;
  uint32_t optionWord_ = 0;
  bool calcVolume_ = false;
  unaWaveInSDMehtods silenceDetectionMode_ = unasdm_none;
  unaAcmCodecDriverMode driverMode_ = unacdm_acm;
  std::string driverLibrary_;
  // 0 is success; getOpenErrorText turns another value into text through the device.
  MMRESULT lastOpenResult_ = 0;
};

class TunavclWaveInDevice final : public unavclInOutWavePipe {
public:
  // The unchecked cast holds because doCreateDevice, the one place that fills device_ here, makes
  // a unaWaveInDevice.
  unaWaveInDevice* getWaveInDevice() const { return static_cast<unaWaveInDevice*>(device_.get()); }
  uint32_t minVolumeLevel() const;
  void setMinVolumeLevel(uint32_t value);
  uint32_t minActiveTime() const;
  void setMinActiveTime(uint32_t value);
  void setOnThreshold(unaWaveInOnThresholdEvent handler);

protected:
  void afterConstruction() override;
  void doCreateDevice() override;
  bool setDeviceFormat(const WaveFormatEx& format, bool isPcm) override;

private:
  // Kept beside the device's own copies so that a rebuilt device starts with the same values.
  uint32_t minVolumeLevel_ = 0, minActiveTime_ = 0;
  unaWaveInOnThresholdEvent onThreshold_;
};

class TunavclWaveOutDevice final : public unavclInOutWavePipe {
public:
  unaWaveOutDevice* getWaveOutDevice() const { return static_cast<unaWaveOutDevice*>(device_.get()); }
  // Raised from the device's feed callbacks with this pipe as the sender.
  unavclPipeDataEvent onFeedChunk;
  unavclPipeDataEvent onFeedDone;

protected:
  void afterConstruction() override;
  void doCreateDevice() override;
  bool setDeviceFormat(const WaveFormatEx& format, bool isPcm) override;
};

class TunavclWaveCodecDevice final : public unavclInOutWavePipe {
public:
  unaMsAcmCodec* codec() const { return static_cast<unaMsAcmCodec*>(device_.get()); }
  // False for an empty record, or when the codec refuses the format.
  bool setCodecFormat(const WaveFormatRecord& format);
  void setDriverMode(unaAcmCodecDriverMode value) override;
  void setDriverLibrary(const std::string& value) override;

protected:
  void afterConstruction() override;
  void doCreateDevice() override;
  bool setDeviceFormat(const WaveFormatEx& format, bool isPcm) override;
  void driverChanged() override;
};

}  // namespace velmo::media
