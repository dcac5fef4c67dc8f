/*
 * Turns wave format records into Base64 text and back, and decides which formats the audio chain
 * takes. Decoding is lenient about characters but strict about length: the tag and the extra-size
 * field determine how many bytes must be there. The two support checks take their values from
 * different record layouts and pass them to one shared rule.
 */
#include "relay/CodecText.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "platform/base/base64.h"

namespace velmo::relay {

namespace {

constexpr uint16_t kPcm = 1;
constexpr uint16_t kGsm610 = 49;

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Every character outside the alphabet is skipped; a last group that is cut short gives the
// whole bytes it holds.
std::vector<uint8_t> lenientBase64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = alphabetValue(c);
    if (v < 0) continue;
    // "TWFu" starts with the values 19 and 22: after 12 bits, shifting out the low 4 gives 77, the
    // first byte, and those 4 bits stay for the next. Old bits run off the top and are masked
    // away.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The bits argument matters for PCM only.
bool supported(uint32_t tag, uint32_t rate, uint32_t bits, uint32_t channels) {
  if (rate < 8000 || rate > 48000) return false;
  if (tag == kPcm) return (channels == 1 || channels == 2) && (bits == 8 || bits == 16);
  if (tag == kGsm610) return channels == 1;
  return false;
}

}  // namespace

std::string codecTextOf(const media::WaveFormatEx& format) {
  const uint32_t size = wave::formatRecordSize(format);
  return base::base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&format), size));
}

std::optional<media::WaveFormatRecord> decodeCodecText(std::string_view text) {
  const std::vector<uint8_t> bytes = lenientBase64(text);
  if (bytes.size() < 2) return std::nullopt;
  const uint16_t tag = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  if (tag == kPcm) {
    if (bytes.size() < 16) return std::nullopt;
    // The zeroed last two bytes are the extra-size field, so the record declares no extra bytes
    // whatever the text holds after the first 16.
    std::array<uint8_t, 18> pcm{};
    std::memcpy(pcm.data(), bytes.data(), 16);  // a PCM record has no extra bytes
    return media::WaveFormatRecord(pcm.data(), static_cast<uint32_t>(pcm.size()));
  }
  if (bytes.size() < 18) return std::nullopt;
  // The field is little-endian and at most 65535, so 18 + extra cannot overflow. Bytes beyond the
  // declared end are left out of the record.
  const uint32_t extra = bytes[16] | (bytes[17] << 8);
  if (bytes.size() < 18 + extra) return std::nullopt;
  return media::WaveFormatRecord(bytes.data(), 18 + extra);
}

bool isSupportedCodecFormat(const media::WaveFormatEx& format) {
  if (format.formatTag == kGsm610 && (format.blockAlign != 65 || format.extraSize < 2)) return false;
  return supported(format.formatTag, format.samplesPerSec, format.formatTag == kPcm ? format.bitsPerSample : 16,
                   format.channels);
}

bool isSupportedFormatRecord(const void* record, uint32_t len) {
  // Only the first 16 bytes are read, and memcpy does so without asking for an aligned record.
  if (record == nullptr || len < 20) return false;
  uint32_t v[4];
  std::memcpy(v, record, sizeof v);
  return supported(v[0], v[1], v[2], v[3]);
}

}  // namespace velmo::relay
