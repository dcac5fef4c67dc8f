#pragma once
// The audio compression manager as the codec device uses it: drivers with their details,
// format tags and formats; format suggestion; conversion streams (open, size, prepare,
// convert, close); and the format chooser, which asks the process's presenter.
//
// Two drivers are built in, listed in this order: the PCM converter (manufacturer 1,
// product 38; bits and channels at one rate) and GSM 6.10 (format tag 49, libgsm in the
// 65-byte WAV packing of 320 samples a block, 8000 to 44100 Hz, 16-bit mono on the PCM side).
// Installable drivers opened by library name do not exist here: openDriver always fails.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wave/waveApi.h"

namespace velmo::acm {

using wave::MMRESULT;
using wave::WaveFormatEx;

inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;
inline constexpr MMRESULT ACMERR_BUSY = 513;
inline constexpr MMRESULT ACMERR_UNPREPARED = 514;
inline constexpr MMRESULT ACMERR_CANCELED = 515;

inline constexpr uint16_t WAVE_FORMAT_GSM610 = 49;
inline constexpr uint16_t kGsmSamplesPerBlock = 320;
inline constexpr uint16_t kGsmBlockBytes = 65;

// A GSM 6.10 format record: the wave format and its samples per block (20 bytes).
#pragma pack(push, 1)
struct GsmWaveFormat {
  WaveFormatEx wfx;
  uint16_t samplesPerBlock = 0;
};
#pragma pack(pop)
static_assert(sizeof(GsmWaveFormat) == 20);
GsmWaveFormat makeGsmFormat(uint32_t samplesPerSec);

inline constexpr uint32_t ACM_METRIC_MAX_SIZE_FORMAT = 50;

// Suggestion and enumeration restrictions.
inline constexpr uint32_t ACM_FORMATSUGGESTF_WFORMATTAG = 0x10000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_NCHANNELS = 0x20000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_NSAMPLESPERSEC = 0x40000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_WBITSPERSAMPLE = 0x80000;
inline constexpr uint32_t ACM_FORMATENUMF_WFORMATTAG = 0x10000;
inline constexpr uint32_t ACM_FORMATENUMF_NCHANNELS = 0x20000;
inline constexpr uint32_t ACM_FORMATENUMF_NSAMPLESPERSEC = 0x40000;
inline constexpr uint32_t ACM_FORMATENUMF_WBITSPERSAMPLE = 0x80000;
inline constexpr uint32_t ACM_FORMATENUMF_HARDWARE = 0x400000;
inline constexpr uint32_t ACM_FORMATENUMF_INPUT = 0x800000;
inline constexpr uint32_t ACM_FORMATENUMF_OUTPUT = 0x1000000;

inline constexpr uint32_t ACM_STREAMOPENF_QUERY = 0x1;
inline constexpr uint32_t ACM_STREAMOPENF_NONREALTIME = 0x4;
inline constexpr uint32_t ACM_STREAMSIZEF_SOURCE = 0x0;
inline constexpr uint32_t ACM_STREAMSIZEF_DESTINATION = 0x1;
inline constexpr uint32_t ACM_STREAMCONVERTF_BLOCKALIGN = 0x4;
inline constexpr uint32_t ACM_STREAMCONVERTF_START = 0x10;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_DONE = 0x10000;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_PREPARED = 0x20000;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_INQUEUE = 0x100000;

// Chooser style: start from the format given.
inline constexpr uint32_t ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT = 0x40;

struct AcmDriverDetails {
  uint16_t manufacturerId = 0;
  uint16_t productId = 0;
  uint32_t acmVersion = 0;
  uint32_t driverVersion = 0;
  uint32_t support = 0;
  uint32_t formatTagCount = 0;
  uint32_t filterTagCount = 0;
  std::string shortName, longName, copyright, licensing, features;
};

struct AcmFormatTagDetails {
  uint32_t index = 0;
  uint32_t formatTag = 0;
  uint32_t formatSize = 0;  // largest format record of the tag
  uint32_t support = 0;
  uint32_t standardFormats = 0;
  std::string name;
};

struct AcmFormatDetails {
  uint32_t index = 0;
  uint32_t formatTag = 0;
  uint32_t support = 0;
  std::vector<uint8_t> format;  // the whole record (a WaveFormatEx and its extra bytes)
  std::string name;
};

struct AcmStreamHeader {
  uint32_t status = 0;
  uintptr_t user = 0;
  uint8_t* src = nullptr;
  uint32_t srcLength = 0;
  uint32_t srcLengthUsed = 0;
  uintptr_t srcUser = 0;
  uint8_t* dst = nullptr;
  uint32_t dstLength = 0;
  uint32_t dstLengthUsed = 0;
  uintptr_t dstUser = 0;
};

struct AcmObject;  // driver ids, open drivers and streams share it (acmMetrics takes any)
using HACMOBJ = AcmObject*;
using HACMDRIVERID = AcmObject*;
using HACMDRIVER = AcmObject*;
using HACMSTREAM = AcmObject*;

uint32_t acmGetVersion();
// Calls back with each driver id and its support flags until the callback answers false.
MMRESULT acmDriverEnum(const std::function<bool(HACMDRIVERID, uint32_t support)>& callback, uint32_t flags);
MMRESULT acmDriverDetails(HACMDRIVERID id, AcmDriverDetails& details);
MMRESULT acmDriverOpen(HACMDRIVER* handle, HACMDRIVERID id, uint32_t flags);
MMRESULT acmDriverClose(HACMDRIVER handle, uint32_t flags);
// object: a driver id, an open driver, or null for the whole manager.
MMRESULT acmMetrics(HACMOBJ object, uint32_t metric, uint32_t* value);
MMRESULT acmFormatTagEnum(HACMDRIVER handle, const std::function<bool(const AcmFormatTagDetails&)>& callback,
                          uint32_t flags);
// filter: the tag, channels, rate and bits the ACM_FORMATENUMF_* flags name (may be null).
MMRESULT acmFormatEnum(HACMDRIVER handle, const WaveFormatEx* filter,
                       const std::function<bool(const AcmFormatDetails&)>& callback, uint32_t flags);
// handle null: every driver is asked. dstSize: the bytes dst may take.
MMRESULT acmFormatSuggest(HACMDRIVER handle, const WaveFormatEx* src, WaveFormatEx* dst, uint32_t dstSize,
                          uint32_t flags);
// handle null: the first driver that converts the pair. ACM_STREAMOPENF_QUERY only asks.
MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER handle, const WaveFormatEx* src, const WaveFormatEx* dst,
                       const void* filter, uintptr_t callback, uintptr_t instance, uint32_t flags);
MMRESULT acmStreamClose(HACMSTREAM stream, uint32_t flags);
// ACM_STREAMSIZEF_SOURCE: the destination bytes `in` source bytes need; DESTINATION: the
// source bytes that fill `in` destination bytes.
MMRESULT acmStreamSize(HACMSTREAM stream, uint32_t in, uint32_t* out, uint32_t flags);
MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, AcmStreamHeader* header, uint32_t flags);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, AcmStreamHeader* header, uint32_t flags);
// Converts whole blocks of src into dst (never past dstLength); sets the used lengths and DONE.
MMRESULT acmStreamConvert(HACMSTREAM stream, AcmStreamHeader* header, uint32_t flags);
MMRESULT acmStreamReset(HACMSTREAM stream, uint32_t flags);
// Messages to a driver: none is understood here.
MMRESULT acmDriverMessage(HACMDRIVER handle, uint32_t message, intptr_t p1, intptr_t p2);

// Installable drivers by library name: not available, always null.
HACMDRIVERID openDriver(const std::string& libraryName);

struct AcmFormatChoose {
  uint32_t style = 0;
  std::string title;               // empty: the default title
  WaveFormatEx* format = nullptr;  // in: the format to start from (with the style flag); out: the choice
  uint32_t formatSize = 0;         // bytes `format` may take
  uint32_t enumFlags = 0;          // ACM_FORMATENUMF_* restrictions
  const WaveFormatEx* enumFormat = nullptr;
};
// Offers the formats of every driver through the presenter. ACMERR_CANCELED when none was
// chosen, ACMERR_NOTPOSSIBLE when the choice does not fit the buffer.
MMRESULT acmFormatChoose(AcmFormatChoose& choose);

}  // namespace velmo::acm
