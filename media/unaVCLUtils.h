#pragma once
// Audio device name lists: the names of the wave-in or wave-out devices in device order, so
// that an item's position in the list is the device number the wave pipes open.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/wave/waveDevices.h"

namespace velmo::forms {
class ComboBox;
}

namespace velmo::media {

// Set in the list's tag when item i is device i (no mapper entry first).
inline constexpr uint32_t kListWithoutMapperTag = 0x80000000u;

// Called for every entry; may rename it or leave it out (include := false). Leaving one out
// would move every later device to the wrong position, so such a call is refused.
using TWaveDeviceNameFilter =
    std::function<void(const wave::WaveCaps* caps, bool isInput, std::string& name, int deviceId, bool& include)>;

// Clears list and adds the device names: the mapper first when includeMapper, then devices
// 0..n-1. A device whose capabilities cannot be read is named "WaveIn Device #<n>" or
// "WaveOut Device #<n>". The tag's bit 31 tells whether the mapper entry is left out.
// Throws std::logic_error when filter leaves an entry out.
void FillWaveDeviceNames(forms::ComboBox& list, bool isInput, bool includeMapper = false,
                         const TWaveDeviceNameFilter& filter = nullptr);

}  // namespace velmo::media
