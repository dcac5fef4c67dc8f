#pragma once
// waveIn/waveOut as the audio devices use them: a device opened with a format, buffers
// (headers) queued to it and handed back done in the order they were queued, reset, close,
// position, capabilities and error texts. The device numbers are those of waveDevices.h;
// -1 is the mapper. Completion is told through an event (the event-callback open).
//
// Which backend runs (ALSA or a virtual device) is decided by the enumeration; callers never
// see it.

#include <cstdint>
#include <string>

#include "platform/base/event.h"
#include "platform/wave/waveDevices.h"

namespace velmo::wave {

using MMRESULT = uint32_t;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;

// Open flags.
inline constexpr uint32_t WAVE_FORMAT_QUERY = 0x1;
inline constexpr uint32_t WAVE_ALLOWSYNC = 0x2;
inline constexpr uint32_t WAVE_MAPPED = 0x4;
inline constexpr uint32_t WAVE_FORMAT_DIRECT = 0x8;
inline constexpr uint32_t CALLBACK_EVENT = 0x50000;

// Header flags.
inline constexpr uint32_t WHDR_DONE = 0x1;
inline constexpr uint32_t WHDR_PREPARED = 0x2;
inline constexpr uint32_t WHDR_INQUEUE = 0x10;

// Capability support bit: the device is synchronous.
inline constexpr uint32_t WAVECAPS_SYNC = 0x10;

// The wave format record, laid out as on the wire and in files (18 bytes, little-endian);
// a compressed format's extra bytes follow it in the same buffer.
#pragma pack(push, 1)
struct WaveFormatEx {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extraSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatEx) == 18);

// The bytes a format record takes: 16 for PCM, else 18 plus its extra bytes.
inline uint32_t formatRecordSize(const WaveFormatEx& f) {
  return f.formatTag == WAVE_FORMAT_PCM ? 16u : 18u + f.extraSize;
}

struct WaveHdr {
  uint8_t* data = nullptr;
  uint32_t bufferLength = 0;
  uint32_t bytesRecorded = 0;
  uintptr_t user = 0;
  uint32_t flags = 0;
  uint32_t loops = 0;
  WaveHdr* next = nullptr;
  uintptr_t reserved = 0;
};

class WaveStream;  // an open device
using HWAVEIN = WaveStream*;
using HWAVEOUT = WaveStream*;

// Refuses formats no device of this layer can run, before anything divides by them: PCM of
// 8, 16, 24 or 32 bits, 1 to 256 channels, 1000 to 384000 samples a second.
MMRESULT checkPcmFormat(const WaveFormatEx* format);

// event: set whenever a header is done (may be null). With WAVE_FORMAT_QUERY nothing is
// opened and *handle is left alone.
MMRESULT waveInOpen(HWAVEIN* handle, int deviceId, const WaveFormatEx* format, base::Event* event, uintptr_t instance,
                    uint32_t flags);
MMRESULT waveInPrepareHeader(HWAVEIN h, WaveHdr* hdr, uint32_t size);
MMRESULT waveInUnprepareHeader(HWAVEIN h, WaveHdr* hdr, uint32_t size);
MMRESULT waveInAddBuffer(HWAVEIN h, WaveHdr* hdr, uint32_t size);
MMRESULT waveInStart(HWAVEIN h);
MMRESULT waveInStop(HWAVEIN h);
// Stops and hands back every queued header as done.
MMRESULT waveInReset(HWAVEIN h);
// WAVERR_STILLPLAYING while headers are queued.
MMRESULT waveInClose(HWAVEIN h);
// Samples recorded since the open.
MMRESULT waveInGetPosition(HWAVEIN h, uint32_t* samples);
// The layer's own text of a result; MMSYSERR_BADERRNUM (text empty) for a code it has none for.
MMRESULT waveInGetErrorText(MMRESULT code, std::string& text);

MMRESULT waveOutOpen(HWAVEOUT* handle, int deviceId, const WaveFormatEx* format, base::Event* event,
                     uintptr_t instance, uint32_t flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT h, WaveHdr* hdr, uint32_t size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WaveHdr* hdr, uint32_t size);
// Plays the header's bufferLength bytes; a header of length 0 is done at once.
MMRESULT waveOutWrite(HWAVEOUT h, WaveHdr* hdr, uint32_t size);
MMRESULT waveOutPause(HWAVEOUT h);
MMRESULT waveOutRestart(HWAVEOUT h);
// Stops playing and hands back every queued header as done.
MMRESULT waveOutReset(HWAVEOUT h);
MMRESULT waveOutClose(HWAVEOUT h);
// Samples played since the open.
MMRESULT waveOutGetPosition(HWAVEOUT h, uint32_t* samples);
MMRESULT waveOutGetErrorText(MMRESULT code, std::string& text);

}  // namespace velmo::wave
