#pragma once
// The compression manager's drivers, format tags and formats as the codec pipes list them,
// and the codec stream device: a stream device that converts the chunks written into its
// input queue from one wave format into another (PCM to GSM 6.10 or back) on its own thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/unaMsAcmClasses.h"
#include "platform/acm/acm.h"

namespace velmo::media {

enum unaAcmCodecDriverMode { unacdm_acm = 0, unacdm_installable = 1, unacdm_internal = 2, unacdm_openH323plugin = 3 };

class unaMsAcm;
class unaMsAcmDriver;

class unaMsAcmFormatTag {
public:
  unaMsAcmFormatTag(unaMsAcmDriver* driver, const acm::AcmFormatTagDetails& d) : driver(driver), details(d) {}
  unaMsAcmDriver* driver;
  acm::AcmFormatTagDetails details;
};

class unaMsAcmFormat {
public:
  static constexpr int kKind = 2;
  unaMsAcmFormat(unaMsAcmFormatTag* tag, unaMsAcmDriver* driver, const acm::AcmFormatDetails& d);
  unaMsAcmFormatTag* tag;
  unaMsAcmDriver* driver;
  acm::AcmFormatDetails details;
  WaveFormatRecord format;  // its own copy, at least 18 bytes
};

class unaMsAcmDriver {
public:
  unaMsAcmDriver(unaMsAcm* owner, acm::HACMDRIVERID id, uint32_t supportFlags);
  ~unaMsAcmDriver();
  unaMsAcmDriver(const unaMsAcmDriver&) = delete;
  unaMsAcmDriver& operator=(const unaMsAcmDriver&) = delete;

  MMRESULT open();
  MMRESULT close();
  acm::HACMDRIVER getHandle();
  const acm::AcmDriverDetails& getDetails();
  MMRESULT enumFormatTags(uint32_t flags, bool force, bool tagsOnly, const WaveFormatEx* filter);
  size_t formatTagCount() const { return formatTags_.size(); }
  unaMsAcmFormatTag* getFormatTag(size_t i) const { return i < formatTags_.size() ? formatTags_[i].get() : nullptr; }
  size_t formatCount() const { return formats_.size(); }
  unaMsAcmFormat* getFormat(size_t i) const { return i < formats_.size() ? formats_[i].get() : nullptr; }
  // destination: in its tag (with the keep-tag flag), out the suggestion at the source's rate.
  MMRESULT suggestFormat(const WaveFormatEx* source, WaveFormatRecord& destination, uint32_t flags);
  MMRESULT sendMessage(uint32_t message, intptr_t p1, intptr_t p2);

  acm::HACMDRIVERID driverId() const { return driverId_; }
  bool isInstallable() const { return !libraryName_.empty(); }
  uint32_t supportFlags() const { return supportFlags_; }
  uint32_t maxFormatSize() const { return maxFormatSize_; }
  std::atomic<int32_t> refCount{0};
  // How many times the format tags were listed (each listing asks the manager).
  uint32_t enumerations() const { return enumerations_; }

private:
  unaMsAcm* owner_;
  acm::HACMDRIVERID driverId_;
  acm::HACMDRIVER driverHandle_ = nullptr;
  uint32_t supportFlags_;
  std::string libraryName_;
  acm::AcmDriverDetails details_;
  bool detailsValid_ = false;
  uint32_t maxFormatSize_ = 0;
  uint32_t enumFlags_ = 0, lastEnumFlags_ = 0;
  bool enumerated_ = false, tagsOnly_ = false;
  uint32_t enumerations_ = 0;
  std::vector<std::unique_ptr<unaMsAcmFormatTag>> formatTags_;
  std::vector<std::unique_ptr<unaMsAcmFormat>> formats_;
};

class unaMsAcm {
public:
  unaMsAcm();
  uint32_t acmVersion() const { return version_; }
  MMRESULT enumDrivers(uint32_t flags = 0);
  size_t driverCount() const { return drivers_.size(); }
  unaMsAcmDriver* getDriver(size_t i) const { return i < drivers_.size() ? drivers_[i].get() : nullptr; }
  unaMsAcmDriver* findDriverByMidPid(uint16_t mid, uint16_t pid);
  unaMsAcmDriver* findDriver(uint32_t formatTag);
  // Installable drivers by library name are not available here: always null.
  unaMsAcmDriver* openDriver(const std::string& libraryName);
  void releaseDriver(unaMsAcmDriver* driver);
  // Pipes of several threads share the root: they take this around a look-up.
  std::mutex& lock() { return mutex_; }

private:
  uint32_t version_;
  std::vector<std::unique_ptr<unaMsAcmDriver>> drivers_;
  std::mutex mutex_;
};

// The one root of the process, its drivers listed on first use.
unaMsAcm& sharedAcmRoot();

class unaMsAcmCodecHeader final : public unaMsAcmDeviceHeader {
public:
  unaMsAcmCodecHeader(unaMsAcmStreamDevice* device, uint32_t srcSize, uint32_t dstSize);
  bool testFlags(uint32_t mask) const override { return (hdr.status & mask) != 0; }
  void setFlags(uint32_t mask, bool on) override { hdr.status = on ? (hdr.status | mask) : (hdr.status & ~mask); }
  bool isDone() const override;
  bool isInQueue() const override;
  void resetHeader() override;
  void fillSource(const void* data, uint32_t length, uint32_t offset);

  acm::AcmStreamHeader hdr;
  std::vector<uint8_t> src, dst;
};

class unaMsAcmCodec final : public unaMsAcmStreamDevice {
public:
  unaMsAcmCodec(unaMsAcmDriver* driver, unaAcmCodecDriverMode mode = unacdm_acm, bool realTime = false,
                uint32_t chunkCount = 5, bool nonRealTime = false);

  void setDriver(unaMsAcmDriver* driver) { driver_ = driver; }
  unaMsAcmDriver* driver() const { return driver_; }
  unaAcmCodecDriverMode driverMode() const { return mode_; }
  void setDriverMode(unaAcmCodecDriverMode mode) { mode_ = mode; }
  void setDriverLibrary(const std::string& name);
  const std::string& driverLibrary() const { return driverLibrary_; }

  bool codecSetFormat(bool inputIsPcm, const WaveFormatRecord& format);
  bool codecSetFormatEx(bool inputIsPcm, const WaveFormatEx& pcmFormat, uint32_t formatTag);
  bool codecSetPcmFormat(bool inputIsPcm, uint32_t samplesPerSec, uint32_t formatTag, uint32_t channels,
                         uint32_t bits);

  MMRESULT streamSize(uint32_t size, bool fromDestination, uint32_t& result);
  MMRESULT convert(unaMsAcmCodecHeader& header, uint32_t flags);
  bool usesInputFormat() const override { return true; }
  MMRESULT prepareHeader(unaMsAcmDeviceHeader& header) override;
  MMRESULT unprepareHeader(unaMsAcmDeviceHeader& header) override;

protected:
  MMRESULT open(bool query, uint32_t timeout, uint32_t flags) override;
  MMRESULT doOpen(uint32_t flags) override;
  MMRESULT doClose(uint32_t timeout) override;
  void execute() override;

private:
  acm::HACMSTREAM stream() const { return reinterpret_cast<acm::HACMSTREAM>(deviceHandle_.load()); }

  std::atomic<unaMsAcmDriver*> driver_;
  std::string driverLibrary_;
  unaAcmCodecDriverMode mode_;
  bool realTime_;
};

}  // namespace velmo::media
