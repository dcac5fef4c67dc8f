// Audio packets of the IP pipes: deliveries reassembled as a datagram or a stream transport
// reads them; and any data cut into fragments reassembles into the same packet.
// Input: one byte (bit 0: stream transport; the rest: delivery size in units of 16 bytes,
// 0: all at once), then the deliveries.

#include "fuzz/fuzzInput.h"
#include "media/unaVCIDEPackets.h"

using namespace velmo::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.byte();
  const bool stream = (mode & 1) != 0;
  const std::size_t delivery = static_cast<std::size_t>(mode >> 1) * 16;
  const std::string_view bytes = input.rest();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());

  unaFragmentReassembler reassembler(stream);
  const auto sink = [](IPPacket&& packet) {
    if (packet.data.size() > kMaxPacketData) __builtin_trap();
  };
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = delivery == 0 ? bytes.size() - at : std::min(delivery, bytes.size() - at);
    if (!reassembler.feed(p + at, n, sink)) break;
    at += n;
  }

  // Fragments of the input's bytes, in order, make the packet again.
  std::vector<uint8_t> buffer;
  unaFragmentReassembler back(false);
  std::vector<uint8_t> got;
  int packets = 0;
  const std::size_t limit = 64 + (mode * 64u);
  const auto result = sendFragments(cmd_audio, 1, p, bytes.size(), limit, buffer,
                                    [&](const uint8_t* fragment, std::size_t n) {
                                      back.feed(fragment, n, [&](IPPacket&& packet) {
                                        ++packets;
                                        got = std::move(packet.data);
                                      });
                                      return 0;
                                    });
  if (result.complete && bytes.size() > 0 && (packets != 1 || got != std::vector<uint8_t>(p, p + bytes.size())))
    __builtin_trap();
  return 0;
}
