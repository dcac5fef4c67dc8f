#pragma once
// Codec texts: a wave format record as Base64 text (its first 16 bytes for PCM, else 18 plus
// its extra bytes), as the audio client form and the server control's codec methods pass it.
// Texts and format records that come from outside are checked before anything uses them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/unaMsAcmClasses.h"

namespace velmo::relay {

std::string codecTextOf(const media::WaveFormatEx& format);

// The record the text holds; characters outside the Base64 alphabet ("=" included) are
// skipped. Empty when it yields fewer bytes than the record declares: 2 for the tag first,
// then 16 for PCM, else 18 and then its extra bytes.
std::optional<media::WaveFormatRecord> decodeCodecText(std::string_view text);

// A format the audio chain takes: PCM (1 or 2 channels, 8 or 16 bits) or GSM 6.10 (mono),
// at 8,000 to 48,000 samples a second.
bool isSupportedCodecFormat(const media::WaveFormatEx& format);

// The same rule for a pipe's format exchange record (tag, rate, bits, channels as 32-bit
// words, at least 20 bytes), as it comes from a relay or a speaker.
bool isSupportedFormatRecord(const void* record, uint32_t len);

}  // namespace velmo::relay
