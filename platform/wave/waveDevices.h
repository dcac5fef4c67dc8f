#pragma once
// Wave device enumeration: one list per direction, shared by the device name lists and
// by the code that opens devices, so that a position always names the same device.
//
// Devices come from two places, in this order:
//   1. virtual devices of the setting VELMO_WAVE_DEVICES, entries separated by ';':
//        in:<name>=tone:<hz>        a microphone that plays a sine tone
//        in:<name>=wav:<path>       a microphone that plays a WAV file
//        out:<name>=wav:<path>      a speaker that writes a WAV file
//        out:<name>=null            a speaker that plays into nothing
//      An empty <name> stands for a device whose capabilities cannot be read.
//   2. ALSA PCM devices of every sound card (opened as plughw:C,D, or hw:C,D when direct).
// Device -1 is the mapper: the first virtual device of that direction when the setting names
// one, else ALSA's "default".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo::wave {

enum class Direction { In, Out };

constexpr uint32_t kMaxProductNameChars = 31;

// The fields of the capabilities record the callers read.
struct WaveCaps {
  uint16_t manufacturerId = 0;
  uint16_t productId = 0;
  uint32_t driverVersion = 0;
  std::string productName;  // UTF-8, at most 31 code points
  uint32_t formats = 0;     // WAVE_FORMAT_* bits
  uint16_t channels = 0;
  uint32_t support = 0;  // out devices only
};

enum class DeviceKind { Alsa, VirtualTone, VirtualWavFile, VirtualNull, Mapper };

struct DeviceInfo {
  DeviceKind kind = DeviceKind::Alsa;
  std::optional<WaveCaps> caps;  // empty: cannot be read
  std::string alsaName;          // ALSA kinds: the PCM name to open ("plughw:0,0", "default")
  std::string path;              // VirtualWavFile
  double toneHz = 0;             // VirtualTone
  int card = -1, device = -1;    // ALSA
};

// Cuts a UTF-8 text to at most maxChars code points, never inside a sequence.
std::string cutToCodePoints(const std::string& text, uint32_t maxChars);

// Parses the VELMO_WAVE_DEVICES text; malformed entries are skipped.
std::vector<DeviceInfo> parseVirtualDevices(const std::string& setting, Direction dir);
// The entries of the text that name no device of either direction (empty entries aside).
std::vector<std::string> unreadableVirtualDevices(const std::string& setting);

// The process-wide enumeration, read at first use and again on refresh().
uint32_t deviceCount(Direction dir);
// id -1 is the mapper; any other id outside 0..count-1 gives empty.
std::optional<DeviceInfo> deviceInfo(Direction dir, int id);
void refreshDevices();

// The system's own names for the count and capability calls.
uint32_t getWaveInDeviceCount();
uint32_t getWaveOutDeviceCount();
bool getWaveInCaps(int deviceId, WaveCaps& caps);
bool getWaveOutCaps(int deviceId, WaveCaps& caps);

}  // namespace velmo::wave
