/*
 * Turns a packet into checksummed, numbered fragments for the network and rebuilds packets from
 * fragments received. On the way out, sendFragments computes one checksum over the whole packet
 * and repeats it in every fragment header. On the way in, feed passes bytes to parse, which
 * gathers the fragments of a single packet id in slots and gives the joined packet to the sink
 * once its checksum agrees. The reassembler keeps slots, expected id and leftover stream bytes
 * between calls without a lock, so calls on one object must be serialized.
 */
#include "media/unaVCIDEPackets.h"

#include <algorithm>
#include <cstring>

#include "platform/winsock/winsock.h"

namespace velmo::media {
namespace {

// Byte-wise table for the right-shifting (reflected) CRC-32, built at compile time.
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  // Every peer of these packets uses this one changed entry.
  t[0] = 0x000000AAu;
  return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Passing an earlier result as init continues the sum over a further block. The changed entry
// matters whenever the index is 0: with the default init, a first byte 0xFF gives 0x00FFFFFF ^
// 0xAA = 0x00FFFF55.
uint32_t crc32(const void* data, size_t len, uint32_t init) {
  if (data == nullptr || len == 0) return init;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = init;
  for (size_t i = 0; i < len; ++i) c = (c >> 8) ^ kTable[(c ^ p[i]) & 0xFFu];
  return c;
}

uint32_t crcTableEntry(uint8_t index) { return kTable[index]; }

// Writes byte by byte, since the struct's padding and the host's byte order must not reach the
// wire. out needs room for 8 bytes.
void unavclInOutIPPacket::writeTo(uint8_t* out) const {
  out[0] = command;
  putLe16(out + 1, checksum);
  putLe16(out + 3, packetId);
  out[5] = fragmentIndex;
  putLe16(out + 6, dataSize);
}

unavclInOutIPPacket unavclInOutIPPacket::readFrom(const uint8_t* in) {
  unavclInOutIPPacket h;
  h.command = in[0];
  h.checksum = le16(in + 1);
  h.packetId = le16(in + 3);
  h.fragmentIndex = in[5];
  h.dataSize = le16(in + 6);
  return h;
}

bool isHelloDatagram(const uint8_t* data, size_t len) {
  if (data == nullptr || len < kPacketHeaderSize) return false;
  const unavclInOutIPPacket h = unavclInOutIPPacket::readFrom(data);
  // The index must be exactly 0x80: number 0 and last. The size test comes before the checksum,
  // which keeps the checksum's read inside the datagram.
  return h.command == cmd_hello && h.fragmentIndex == kLastFragmentFlag && h.dataSize == len - kPacketHeaderSize &&
         h.checksum == packetChecksum(data + kPacketHeaderSize, h.dataSize);
}

// With 20,000 bytes and a large datagramLimit, room is 7,992 and three fragments go out: 7,992,
// 7,992 and 4,016 bytes with indexes 0x00, 0x01 and 0x82. With a limit of 508, room is 500, so
// 64,000 bytes just fit in 128 fragments and 64,001 are refused.
FragmentSendResult sendFragments(uint8_t command, uint16_t packetId, const void* data, size_t len,
                                 size_t datagramLimit, std::vector<uint8_t>& buffer,
                                 const std::function<int(const uint8_t*, size_t)>& send,
                                 const std::function<bool()>& stillGoing) {
  FragmentSendResult result;
  if (data == nullptr) len = 0;
  const size_t d = std::min({datagramLimit, kMaxFragmentSize, len + kPacketHeaderSize});
  const size_t room = d > kPacketHeaderSize ? d - kPacketHeaderSize : 0;
  // Refused rather than sent wrong: the index has 7 bits, the delivered size 16, and a
  // datagram without room for data would never finish the packet.
  if (len > kMaxPacketData || d < kPacketHeaderSize || (len > 0 && room == 0) ||
      (len > 0 && (len + room - 1) / room > kMaxFragments)) {
    result.code = winsock::WSAEMSGSIZE;
    return result;
  }
  if (buffer.size() < d) buffer.resize(d);
  unavclInOutIPPacket h;
  h.command = command;
  h.checksum = packetChecksum(data, len);
  h.packetId = packetId;
  const auto* src = static_cast<const uint8_t*>(data);
  size_t remaining = len;
  uint8_t number = 0;
  // The body runs at least once, so an empty packet still goes out as a bare header with index
  // 0x80 and checksum 0 (0xFFFF ^ 0xFFFF).
  do {
    // Stopping here leaves code at 0 with complete false, so a caller must look at both.
    if (stillGoing && !stillGoing()) return result;
    const size_t n = std::min(remaining, room);
    h.fragmentIndex = static_cast<uint8_t>(number++ | (n >= remaining ? kLastFragmentFlag : 0));
    h.dataSize = static_cast<uint16_t>(n);
    h.writeTo(buffer.data());
    if (n > 0) std::memcpy(buffer.data() + kPacketHeaderSize, src + (len - remaining), n);
    remaining -= n;
    result.code = send(buffer.data(), kPacketHeaderSize + n);
  } while (remaining > 0 && result.code == 0);
  result.complete = remaining == 0 && result.code == 0;
  return result;
}

unaFragmentReassembler::unaFragmentReassembler(bool stream) : stream_(stream) {}

// Clearing a slot's vector keeps its capacity for later packets. lastIndex_ may stay stale,
// because it is read only while lastSeen_ is set.
void unaFragmentReassembler::clearSlots() {
  for (size_t i = 0; i < kMaxFragments; ++i) {
    if (held_[i]) slots_[i].clear();
    held_[i] = false;
  }
  fragmentsHeld_ = 0;
  lastSeen_ = false;
}

void unaFragmentReassembler::reset() {
  clearSlots();
  // Matches a sender that starts over and numbers its first packet 1.
  expectedId_ = 1;
  partial_.clear();
  counters_ = Counters{};
}

bool unaFragmentReassembler::feed(const uint8_t* data, size_t len, const std::function<void(IPPacket&&)>& sink) {
  if (data == nullptr || len == 0) return true;
  size_t used = 0;
  if (!stream_) {
    parse(data, len, sink, &used);
    // Counts once per datagram, however many bytes are left over.
    if (used < len) ++counters_.malformed;
    return true;
  }
  if (partial_.empty()) {
    if (!parse(data, len, sink, &used)) return false;
    partial_.assign(data + used, data + len);
    return true;
  }
  std::vector<uint8_t> block;
  // Leftover bytes go in front of the new delivery so that parsing restarts at a fragment header.
  // The swap also leaves partial_ empty if parse fails.
  block.swap(partial_);
  block.insert(block.end(), data, data + len);
  if (!parse(block.data(), block.size(), sink, &used)) return false;
  partial_.assign(block.begin() + static_cast<std::ptrdiff_t>(used), block.end());
  return true;
}

bool unaFragmentReassembler::parse(const uint8_t* data, size_t len, const std::function<void(IPPacket&&)>& sink,
                                   size_t* used) {
  size_t pos = 0;
  *used = 0;
  while (len - pos >= kPacketHeaderSize) {
    const unavclInOutIPPacket h = unavclInOutIPPacket::readFrom(data + pos);
    if (h.dataSize > kMaxFragmentData) {
      // No peer of ours sends such a fragment; its bytes cannot be trusted.
      if (stream_) return false;
      ++counters_.malformed;
      *used = len;
      return true;
    }
    const size_t size = h.dataSize + kPacketHeaderSize;
    // The rest of this fragment has not arrived. A header announcing 100 bytes with 60 present
    // leaves all 68 unused, and feed keeps them for a stream or drops them for a datagram.
    if (size > len - pos) break;
    // One packet is collected at a time: another id, higher or lower, discards the fragments held
    // so far and collection continues with that id.
    if (h.packetId != expectedId_) {
      ++counters_.outOfSequence;
      clearSlots();
      expectedId_ = h.packetId;
    }
    const size_t i = h.fragmentIndex & 0x7F;
    // The first copy stays; a repeated index must not raise fragmentsHeld_, or the packet would
    // seem complete too early.
    if (held_[i]) {
      ++counters_.duplicates;
    } else {
      slots_[i].assign(data + pos, data + pos + size);
      held_[i] = true;
      ++fragmentsHeld_;
    }
    if (h.fragmentIndex & kLastFragmentFlag) {
      lastIndex_ = i;
      lastSeen_ = true;
    }
    // Fragments may arrive in any order: if 0x82 comes first, lastIndex_ is 2 and the packet waits
    // until three slots are held.
    if (lastSeen_ && lastIndex_ + 1 == fragmentsHeld_) {
      // Matching counts do not prove that slots 0 to lastIndex_ are filled: with last index 1 and
      // slots 1 and 5 held, walked stays 0 and the packet is dropped.
      size_t total = 0, walked = 0;
      while (walked < fragmentsHeld_ && held_[walked]) total += slots_[walked++].size() - kPacketHeaderSize;
      bool broken = false;
      // 128 full fragments could hold over a million bytes, while the dataSize of the joined
      // header has 16 bits.
      if (walked == fragmentsHeld_ && total > kMaxPacketData) {
        ++counters_.malformed;
        broken = stream_;
      } else if (walked == fragmentsHeld_) {
        IPPacket packet;
        packet.data.reserve(total);
        for (size_t k = 0; k < walked; ++k)
          packet.data.insert(packet.data.end(), slots_[k].begin() + kPacketHeaderSize, slots_[k].end());
        const uint16_t sum = packetChecksum(packet.data.data(), packet.data.size());
        const uint16_t announced = unavclInOutIPPacket::readFrom(slots_[walked - 1].data()).checksum;
        if (sum != announced) {
          ++counters_.checksumErrors;
        } else {
          // h belongs to the fragment that completed the packet, so fragmentIndex may be any
          // number of the series; checksum and size are replaced by those of the whole.
          packet.header = h;
          packet.header.checksum = sum;
          packet.header.dataSize = static_cast<uint16_t>(total);
          sink(std::move(packet));
        }
      }
      // Done for delivered and rejected packets alike, so a bad checksum does not hold up the next
      // id. The cast wraps 65535 to 0, as the sender's 16-bit counter does.
      clearSlots();
      expectedId_ = static_cast<uint16_t>(expectedId_ + 1);
      if (broken) return false;
    }
    pos += size;
  }
  *used = pos;
  return true;
}

}  // namespace velmo::media
