/*
 * Turns requests and replies into fixed-size byte arrays and back, field by field at set offsets.
 * Both directions go through put and get, so a changed offset must change in encode and in its
 * decode alike. The data that follows a request header is not handled here, only its length.
 */
#include "platform/desktop/wire.h"

namespace velmo::desktop::wire {

namespace {

template <class T>
void put(std::byte* at, T v) {
  // Shifting values instead of copying memory gives the same bytes on any host: requestMagic
  // 0x47534d56 goes out as 56 4d 53 47.
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = std::byte(static_cast<uint64_t>(v) >> (8 * i) & 0xFF);
}

template <class T>
T get(const std::byte* at) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

// Header: magic u32, message u32, target u64, sender u64, dwData u64, cbData u32, reserved u32.
std::array<std::byte, requestHeaderSize> encode(const Request& r) {
  // Zeroed first, so the reserved bytes 36 to 39 go out as 0.
  std::array<std::byte, requestHeaderSize> b{};
  put<uint32_t>(&b[0], requestMagic);
  put<uint32_t>(&b[4], r.message);
  put<uint64_t>(&b[8], r.target);
  put<uint64_t>(&b[16], r.sender);
  put<uint64_t>(&b[24], r.dwData);
  put<uint32_t>(&b[32], r.cbData);
  return b;
}

// Reply: magic u32, status u32, result i64.
std::array<std::byte, replySize> encode(const Reply& r) {
  std::array<std::byte, replySize> b{};
  put<uint32_t>(&b[0], replyMagic);
  put<uint32_t>(&b[4], static_cast<uint32_t>(r.status));
  put<uint64_t>(&b[8], static_cast<uint64_t>(r.result));
  return b;
}

std::optional<Request> decodeRequest(std::span<const std::byte, requestHeaderSize> b) {
  if (get<uint32_t>(&b[0]) != requestMagic) return std::nullopt;
  Request r;
  r.message = get<uint32_t>(&b[4]);
  r.target = get<uint64_t>(&b[8]);
  r.sender = get<uint64_t>(&b[16]);
  r.dwData = get<uint64_t>(&b[24]);
  r.cbData = get<uint32_t>(&b[32]);
  // Exactly maxData (16777216 bytes) still passes.
  if (r.cbData > maxData) return std::nullopt;
  return r;
}

std::optional<Reply> decodeReply(std::span<const std::byte, replySize> b) {
  if (get<uint32_t>(&b[0]) != replyMagic) return std::nullopt;
  Reply r;
  r.status = static_cast<Status>(get<uint32_t>(&b[4]));
  r.result = static_cast<int64_t>(get<uint64_t>(&b[8]));
  return r;
}

}  // namespace velmo::desktop::wire
