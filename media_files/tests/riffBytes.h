/*
 * Builds RIFF bytes from the inside out: payloads are wrapped by chunk, chunks by container, and
 * pcmWavBytes joins both into a whole file. Declared sizes can differ from the real ones, so tests
 * can make damaged files.
 */
#pragma once
// RIFF files built in tests: chunks, lists and the WAV files made of them.

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::media_files::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}

// A chunk with its declared size (the payload's by default), padded to even length.
inline Bytes chunk(const std::string& id, const Bytes& payload, std::int64_t declared = -1, bool pad = true) {
  Bytes b(id.begin(), id.end());
  // A negative value means the real size. The 64-bit parameter lets 0xFFFFFFFF be declared without
  // being taken for -1.
  put32(b, declared < 0 ? std::uint32_t(payload.size()) : std::uint32_t(declared));
  b.insert(b.end(), payload.begin(), payload.end());
  // The pad byte is not counted in the size: 3 bytes declare 3 but occupy 4.
  if (pad && (payload.size() & 1)) b.push_back(0);
  return b;
}

// The size covers the four type letters plus the children with their headers and padding.
inline Bytes container(const std::string& id, const std::string& type, const std::vector<Bytes>& children,
                       std::int64_t declared = -1) {
  Bytes payload(type.begin(), type.end());
  for (const auto& c : children) payload.insert(payload.end(), c.begin(), c.end());
  return chunk(id, payload, declared);
}

inline Bytes fmtPayload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        std::uint16_t blockAlign = 0, std::uint32_t avg = 0) {
  Bytes b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  // 16-bit stereo gives 2 * 16 / 8 = 4 bytes a frame, and at 44100 Hz 176400 bytes a second.
  if (!blockAlign) blockAlign = std::uint16_t(channels * bits / 8);
  put32(b, avg ? avg : rate * blockAlign);
  put16(b, blockAlign);
  put16(b, bits);
  return b;
}

inline Bytes pcmWavBytes(std::uint32_t rate, std::uint16_t bits, std::uint16_t channels, const Bytes& samples) {
  return container("RIFF", "WAVE", {chunk("fmt ", fmtPayload(1, channels, rate, bits)), chunk("data", samples)});
}

}  // namespace velmo::media_files::testing
