#pragma once
// What a wave backend implements: one open device moving interleaved PCM frames. The common
// part (waveApi.cpp) keeps the header queue, hands headers back in order and runs the thread
// that calls transfer(); a backend only moves bytes and paces them as a real device would.

#include <cstdint>
#include <memory>

#include "platform/wave/waveApi.h"

namespace velmo::wave {

class WaveBackend {
public:
  virtual ~WaveBackend() = default;
  // Capture: fills `bytes` bytes of buf; playback: plays them. Blocks as long as that much
  // audio takes (1 s of audio takes 1 s), but returns early once interrupt() was called.
  // Bytes moved, or -1 on a device failure.
  virtual int64_t transfer(uint8_t* buf, uint32_t bytes) = 0;
  // Ends a transfer() in progress on another thread and makes later ones return 0 at once,
  // until resume().
  virtual void interrupt() = 0;
  virtual void resume() = 0;
  // Throws away what a playback device still holds (a reset); capture ignores it.
  virtual void drop() {}
};

// Opens the device that `info` names for `format` (already checked by checkPcmFormat).
// On failure the result is null and err holds the code.
std::unique_ptr<WaveBackend> openAlsaBackend(const DeviceInfo& info, Direction dir, const WaveFormatEx& format,
                                             bool direct, MMRESULT& err);
std::unique_ptr<WaveBackend> openVirtualBackend(const DeviceInfo& info, Direction dir, const WaveFormatEx& format,
                                                MMRESULT& err);

}  // namespace velmo::wave
