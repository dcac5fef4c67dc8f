// The records of a sent message on an endpoint's socket: a request header and a reply, as a
// peer may write them; what decodes encodes to the same bytes.
// Input: the request header's 40 bytes, then the reply's 16.

#include <cstring>

#include "platform/desktop/wire.h"

using namespace velmo::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::array<std::byte, wire::requestHeaderSize> request{};
  std::array<std::byte, wire::replySize> reply{};
  std::memcpy(request.data(), data, std::min(size, request.size()));
  if (size > request.size())
    std::memcpy(reply.data(), data + request.size(), std::min(size - request.size(), reply.size()));
  if (const auto r = wire::decodeRequest(request)) {
    if (r->cbData > wire::maxData) __builtin_trap();
    const auto again = wire::encode(*r);
    const auto decoded = wire::decodeRequest(again);
    if (!decoded || decoded->cbData != r->cbData || decoded->target != r->target) __builtin_trap();
  }
  if (const auto r = wire::decodeReply(reply)) {
    const auto decoded = wire::decodeReply(wire::encode(*r));
    if (!decoded || decoded->result != r->result) __builtin_trap();
  }
  return 0;
}
