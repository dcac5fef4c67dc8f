#pragma once
// TunavclWaveRiff: the media pipe that reads or writes a WAV file through one unaRiffStream.
// Reading (isInput, the default) it hands the file's samples, decoded to PCM, to its consumers
// and to onDataAvailable, fires onStreamIsDone at the end and then closes itself unless told
// not to; writing, it stores what is written into it as a WAV file, encoded to formatTag.
//
// onStreamIsDone and the automatic close run on the device thread: the handler must not wait
// for the pipe's own device.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/unaVCIDEWave.h"
#include "media_files/unaRiffStream.h"

namespace velmo::media_files {

class TunavclWaveRiff;
using unaOnRiffStreamIsDone = std::function<void(TunavclWaveRiff* sender)>;

class TunavclWaveRiff final : public media::unavclInOutWavePipe {
public:
  bool getRealTime() const { return realTime; }
  // A change closes the pipe first.
  void setRealTime(bool value);
  bool loop() const { return loop_; }
  void setLoop(bool value);
  bool isInput() const { return isInput_; }
  // Ignored while active or unchanged; the device is made anew at the next open.
  void setIsInput(bool value);
  const std::string& fileName() const { return fileName_; }
  // Opens the name in the device when it exists (an active pipe stays active on the new file).
  void setFileName(const std::string& value);
  bool autoCloseOnDone = true;
  unaOnRiffStreamIsDone onStreamIsDone;

  unaRiffStream* getRiffDevice() const { return static_cast<unaRiffStream*>(device_.get()); }

  // Writes `size` bytes of `data` as the WAV file `fileName` in the pipe's wave format. Without
  // noWait it returns once everything is stored and the file is complete (at most `timeoutMs`
  // more than the sound lasts). False for no data, a file that did not open, or a write that
  // failed.
  bool saveToFile(const std::string& fileName, const void* data, std::uint32_t size, bool noWait = false,
                  std::uint32_t timeoutMs = 10000);

  std::vector<std::uint8_t> getFormatExchangeData() override;

protected:
  void afterConstruction() override;
  void beforeDestruction() override;
  void doCreateDevice() override;
  bool setDeviceFormat(const WaveFormatEx& format, bool isPcm) override;

private:
  void streamIsDone();

  bool loop_ = false;
  bool isInput_ = true;
  std::string fileName_;
};

}  // namespace velmo::media_files
