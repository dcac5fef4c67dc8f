#pragma once
// The audio packet of the IP pipes: its checksum, its 8-byte fragment header, the cutting of
// a packet into fragments of one datagram each, and the reassembly of received fragments.
//
// Wire form of one fragment (little-endian):
//   u8 command | u16 checksum | u16 packetId | u8 fragmentIndex (bit 7: last) | u16 dataSize | data
// The checksum is a CRC-32 over a table whose entry 0 is 0x000000AA (not 0), folded to 16 bits;
// a standard CRC-32 routine gives other values and must not be used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velmo::media {

// The table CRC of the packets and of the pipes' format records: initial value
// 0xFFFFFFFF as a rule, no final inversion. Nil data or length 0 return init unchanged.
uint32_t crc32(const void* data, size_t len, uint32_t init = 0xFFFFFFFFu);
// The 32-bit value folded into the 16-bit header field.
constexpr uint16_t foldCrc(uint32_t c) { return static_cast<uint16_t>((c & 0xFFFFu) ^ (c >> 16)); }
inline uint16_t packetChecksum(const void* data, size_t len) { return foldCrc(crc32(data, len)); }
// An entry of the table (for checks of the table itself).
uint32_t crcTableEntry(uint8_t index);

// Commands of the packets.
enum : uint8_t {
  cmd_hello = 1,
  cmd_bye = 2,
  cmd_refused = 3,
  cmd_format = 16,
  cmd_formatAlt = 17,
  cmd_audio = 32,
  cmd_audioAlt = 33,
  cmd_text = 34,
  cmd_userData = 35,
};
constexpr bool isFormatCommand(uint8_t c) { return c == cmd_format || c == cmd_formatAlt; }
constexpr bool isAudioCommand(uint8_t c) { return c == cmd_audio || c == cmd_audioAlt; }

constexpr size_t kPacketHeaderSize = 8;
constexpr size_t kMaxFragmentSize = 8000;                                  // header included
constexpr size_t kMaxFragmentData = kMaxFragmentSize - kPacketHeaderSize;  // 7,992
constexpr size_t kMaxFragments = 128;
constexpr size_t kMaxPacketData = 65535;
constexpr uint8_t kLastFragmentFlag = 0x80;

// The header of a fragment, or of a reassembled packet.
struct unavclInOutIPPacket {
  uint8_t command = 0;
  uint16_t checksum = 0;
  uint16_t packetId = 0;
  uint8_t fragmentIndex = 0;
  uint16_t dataSize = 0;

  void writeTo(uint8_t* out) const;
  static unavclInOutIPPacket readFrom(const uint8_t* in);
};

// True when the datagram is one whole cmd_hello packet: a sound single fragment whose length
// and checksum agree with its header. A client's greeting; anything else from a new address
// is a stray datagram.
bool isHelloDatagram(const uint8_t* data, size_t len);

// A whole packet as the reassembly hands it on: its header and all its data.
struct IPPacket {
  unavclInOutIPPacket header;
  std::vector<uint8_t> data;
};

// Cuts a packet into fragments and hands each (header and data, in one buffer) to send.
// datagramLimit is the platform's maximum UDP datagram; a fragment takes at most
// min(datagramLimit, 8000, len + 8) bytes. stillGoing is asked before every fragment and
// ends the series when false. A packet of more than 65,535 bytes, of more than 128
// fragments, or one whose data finds no room in a datagram, is refused with WSAEMSGSIZE
// (10040) before anything goes out. Otherwise the result is the first non-zero result of
// send, or 0. buffer is the caller's reusable send buffer (grown to one datagram).
struct FragmentSendResult {
  int code = 0;
  bool complete = false;  // every fragment went out
};
FragmentSendResult sendFragments(uint8_t command, uint16_t packetId, const void* data, size_t len,
                                 size_t datagramLimit, std::vector<uint8_t>& buffer,
                                 const std::function<int(const uint8_t* fragment, size_t size)>& send,
                                 const std::function<bool()>& stillGoing = {});

// Collects the fragments of one connection into whole packets.
//
// Datagram transports parse every delivery on its own: bytes that do not make a whole
// fragment are dropped (and counted), never carried into the next datagram. Stream
// transports keep an incomplete fragment until the next delivery completes it; a header
// there that announces more than one datagram's data, or a packet beyond 65,535 bytes,
// means the stream can no longer be trusted, and feed() answers false.
class unaFragmentReassembler {
public:
  struct Counters {
    uint32_t outOfSequence = 0;
    uint32_t duplicates = 0;
    uint32_t checksumErrors = 0;
    uint32_t malformed = 0;  // dropped bytes of datagrams, oversized fragments or packets
  };

  explicit unaFragmentReassembler(bool stream);

  // Feeds one delivery; each completed packet goes to sink. false: the stream is broken.
  bool feed(const uint8_t* data, size_t len, const std::function<void(IPPacket&&)>& sink);
  void reset();

  uint16_t expectedId() const { return expectedId_; }
  const Counters& counters() const { return counters_; }
  size_t partialBytes() const { return partial_.size(); }

private:
  bool parse(const uint8_t* data, size_t len, const std::function<void(IPPacket&&)>& sink, size_t* used);
  void clearSlots();

  bool stream_;
  std::array<std::vector<uint8_t>, kMaxFragments> slots_;
  std::array<bool, kMaxFragments> held_{};
  size_t fragmentsHeld_ = 0;
  size_t lastIndex_ = 0;
  bool lastSeen_ = false;
  uint16_t expectedId_ = 1;
  std::vector<uint8_t> partial_;
  Counters counters_;
};

}  // namespace velmo::media
