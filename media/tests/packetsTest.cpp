/*
 * Checks the packet layer from the bottom up: the checksum, the cutting of a payload into
 * fragments, and the rebuilding of payloads from them. Payloads mostly come from ramp(), go
 * through sendFragments into a callback that copies each fragment, and are then either inspected
 * byte by byte or fed to a Collector. A Collector works in datagram mode, where each feed is one
 * whole fragment, or in stream mode, where fragments may be cut at any byte. Fragments that
 * sendFragments would not produce are built by hand with wire().
 */
#include "media/unaVCIDEPackets.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/winsock/winsock.h"

namespace velmo::media {
namespace {

// Takes ints so that callers can write hex literals without casts. Each value is narrowed to its
// low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// The pattern repeats every 256 bytes, but a full fragment of 7992 bytes is 31 * 256 + 56. The
// second fragment of a ramp therefore starts with 56 and not 0, so fragments joined in the wrong
// order give different data.
std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i & 0xFF);
  return v;
}

TEST(PacketChecksum, KnownVectorsOfTheChangedTable) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t crc;
    uint16_t folded;
  };
  const std::string abc = "abc", digits = "123456789";
  // In each row the folded value is the high half of the CRC XORed with its low half: for "abc",
  // 0xCADB ^ 0xBE3D = 0x74E6. There is no final inversion, so empty input leaves the start value
  // 0xFFFFFFFF, which folds to 0. The single FF byte isolates table entry 0: 0xFF ^ 0xFF selects
  // it, and 0x00FFFFFF ^ 0x000000AA = 0x00FFFF55.
  const Case cases[] = {
      {"empty", {}, 0xFFFFFFFFu, 0x0000},
      {"abc", {abc.begin(), abc.end()}, 0xCADBBE3Du, 0x74E6},
      {"FF", bytes({0xFF}), 0x00FFFF55u, 0xFFAA},
      {"FF FF", bytes({0xFF, 0xFF}), 0x3603B509u, 0x830A},
      {"123456789", {digits.begin(), digits.end()}, 0x340BC6D9u, 0xF2D2},
      {"four zeros", bytes({0, 0, 0, 0}), 0xE8B86A15u, 0x82AD},
      {"65 zeros", std::vector<uint8_t>(65, 0), 0xC9708C82u, 0x45F2},
      {"PCM 22050/16/1 record", bytes({1, 0, 0, 0, 0x22, 0x56, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
       0x6903DC88u, 0xB58B},
      {"20000 ramp", ramp(20000), 0xAB8EBC70u, 0x17FE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32(c.data.data(), c.data.size()), c.crc) << c.name;
    EXPECT_EQ(packetChecksum(c.data.data(), c.data.size()), c.folded) << c.name;
  }
  // Null data returns the running value passed in, whatever length is given.
  EXPECT_EQ(crc32(nullptr, 10, 0x1234u), 0x1234u);
  // Entry 0 is the changed one: the standard CRC-32 table has 0 there. The other three entries
  // checked here hold their standard values, so a stock CRC routine disagrees as soon as some
  // input byte selects entry 0.
  EXPECT_EQ(crcTableEntry(0), 0x000000AAu);
  EXPECT_EQ(crcTableEntry(1), 0x77073096u);
  EXPECT_EQ(crcTableEntry(128), 0xEDB88320u);
  EXPECT_EQ(crcTableEntry(255), 0x2D02EF8Du);
}

struct Sent {
  std::vector<std::vector<uint8_t>> fragments;
  FragmentSendResult result;
};

// Runs sendFragments with a callback that accepts every fragment by returning 0. The fragments are
// copied because the pointer is only relied on during the callback. When sending is refused, the
// list stays empty and the result carries the code.
Sent cut(size_t len, size_t limit, uint16_t id = 3, uint8_t cmd = cmd_audio) {
  Sent s;
  std::vector<uint8_t> buffer;
  const auto data = ramp(len);
  s.result = sendFragments(cmd, id, data.data(), len, limit, buffer, [&](const uint8_t* f, size_t n) {
    s.fragments.emplace_back(f, f + n);
    return 0;
  });
  return s;
}

// Each fragment has an 8-byte header, so a limit of 8000 leaves 7992 bytes of data. That is also
// the ceiling: a limit of 65507 cuts 20000 bytes just as 8000 does, into 7992 + 7992 + 4016. The
// top bit of fragmentIndex marks the last fragment, so index 2 becomes 0x82.
TEST(PacketFragments, CutAtTheLimits) {
  struct Case {
    size_t len, limit;
    std::vector<std::pair<uint8_t, uint16_t>> expected;  // fragmentIndex, dataSize
  };
  std::vector<std::pair<uint8_t, uint16_t>> max8;
  // 65535 bytes are 8 * 7992 + 1599, hence eight full fragments and a ninth whose index is 8 |
  // 0x80 = 0x88.
  for (uint8_t i = 0; i < 8; ++i) max8.emplace_back(i, 7992);
  max8.emplace_back(0x88, 1599);
  const Case cases[] = {
      {0, 8000, {{0x80, 0}}},
      {65, 8000, {{0x80, 65}}},
      {7992, 8000, {{0x80, 7992}}},
      {7993, 8000, {{0x00, 7992}, {0x81, 1}}},
      {20000, 8000, {{0x00, 7992}, {0x01, 7992}, {0x82, 4016}}},
      {20000, 65507, {{0x00, 7992}, {0x01, 7992}, {0x82, 4016}}},
      {65535, 8000, max8},
      {10, 9, {}},  // filled below: ten one-byte fragments
      {127 * 4 + 1, 12, {}},
  };
  for (const auto& c : cases) {
    Sent s = cut(c.len, c.limit);
    ASSERT_EQ(s.result.code, 0) << c.len << "/" << c.limit;
    EXPECT_TRUE(s.result.complete);
    auto expected = c.expected;
    // An empty list means the cut is computed here. For 509 bytes at limit 12, room is 4 and count
    // is (509 + 3) / 4 = 128. The last index is then 127 | 0x80 = 0xFF with one byte of data, the
    // highest index seven bits can hold.
    if (expected.empty()) {
      const size_t room = c.limit - 8, count = (c.len + room - 1) / room;
      for (size_t i = 0; i < count; ++i) {
        const size_t n = std::min(room, c.len - i * room);
        expected.emplace_back(static_cast<uint8_t>(i | (i + 1 == count ? 0x80 : 0)), static_cast<uint16_t>(n));
      }
    }
    ASSERT_EQ(s.fragments.size(), expected.size()) << c.len << "/" << c.limit;
    // The checksum covers the whole payload, and each fragment carries the same value. It can't be
    // used to check one fragment alone.
    const uint16_t sum = packetChecksum(ramp(c.len).data(), c.len);
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto h = unavclInOutIPPacket::readFrom(s.fragments[i].data());
      EXPECT_EQ(h.command, cmd_audio);
      EXPECT_EQ(h.checksum, sum);
      EXPECT_EQ(h.packetId, 3);
      EXPECT_EQ(h.fragmentIndex, expected[i].first) << i;
      EXPECT_EQ(h.dataSize, expected[i].second) << i;
      EXPECT_EQ(s.fragments[i].size(), 8u + h.dataSize);
    }
  }
}

// Pins the wire layout, which must not depend on the host: command, checksum, packet id, fragment
// index, data size, with the 16-bit fields low byte first. 0xfe 0x17 is 0x17FE, the checksum of
// ramp(20000); 0x38 0x1f is 7992 and 0xb0 0x0f is 4016.
TEST(PacketFragments, ExactHeaderBytes) {
  Sent s = cut(20000, 8000, 3);
  ASSERT_EQ(s.fragments.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(s.fragments[0].begin(), s.fragments[0].begin() + 8),
            bytes({0x20, 0xfe, 0x17, 0x03, 0x00, 0x00, 0x38, 0x1f}));
  EXPECT_EQ(std::vector<uint8_t>(s.fragments[1].begin(), s.fragments[1].begin() + 8),
            bytes({0x20, 0xfe, 0x17, 0x03, 0x00, 0x01, 0x38, 0x1f}));
  EXPECT_EQ(std::vector<uint8_t>(s.fragments[2].begin(), s.fragments[2].begin() + 8),
            bytes({0x20, 0xfe, 0x17, 0x03, 0x00, 0x82, 0xb0, 0x0f}));
  // An empty packet is still sent, as one bare header with the last-fragment bit set, checksum 0
  // and size 0.
  Sent hello = cut(0, 65507, 1, cmd_hello);
  ASSERT_EQ(hello.fragments.size(), 1u);
  EXPECT_EQ(hello.fragments[0], bytes({0x01, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00}));
}

TEST(PacketFragments, RefusesWhatCannotBeSentWhole) {
  struct Case {
    // 65536 is one more than a 16-bit size can hold. Limits up to 8 leave no room beside the
    // header, and below 8 an unsigned limit - 8 would wrap. 513 bytes with room for 4 need 129
    // fragments, and 200 bytes with room for 1 need 200, while the seven index bits number at most
    // 128.
    size_t len, limit;
  } cases[] = {{65536, 8000}, {100, 8}, {100, 0}, {1, 7}, {128 * 4 + 1, 12}, {200, 9}};
  for (const auto& c : cases) {
    Sent s = cut(c.len, c.limit);
    EXPECT_EQ(s.result.code, winsock::WSAEMSGSIZE) << c.len << "/" << c.limit;
    EXPECT_FALSE(s.result.complete);
    // The refusal must come before the first callback, or the receiver would be left with a packet
    // that can't be completed.
    EXPECT_TRUE(s.fragments.empty());
  }
  // An empty packet needs no room for data.
  EXPECT_EQ(cut(0, 8).result.code, 0);
}

TEST(PacketFragments, StopsAtTheFirstFailedFragmentOrWhenNoLongerGoing) {
  std::vector<uint8_t> buffer;
  const auto data = ramp(20000);
  int calls = 0;
  // 20000 bytes make three fragments. The second callback fails, so the third must not be sent,
  // and the callback's own error code comes back in the result.
  auto r = sendFragments(cmd_audio, 1, data.data(), data.size(), 8000, buffer,
                         [&](const uint8_t*, size_t) { return ++calls == 2 ? winsock::WSAECONNRESET : 0; });
  EXPECT_EQ(r.code, winsock::WSAECONNRESET);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(calls, 2);
  calls = 0;
  // Here no send fails. The last argument is asked whether to go on: true while calls is 0, false
  // after the first fragment. The comma expression counts the call and returns 0. The result must
  // still say that the packet is incomplete.
  r = sendFragments(
      cmd_audio, 1, data.data(), data.size(), 8000, buffer, [&](const uint8_t*, size_t) { return ++calls, 0; },
      [&] { return calls < 1; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.complete);
}

// A fragment described field by field, so that tests can combine an index, size and checksum that
// sendFragments would not produce.
struct Fragment {
  uint8_t cmd;
  uint16_t id;
  uint8_t index;
  std::vector<uint8_t> data;
  uint16_t checksum;
};

// Lays the data out behind the 8-byte header. The size is taken from the data, but index and
// checksum go in as given, so the caller sets the last-fragment bit itself.
std::vector<uint8_t> wire(const Fragment& f) {
  std::vector<uint8_t> out(8 + f.data.size());
  unavclInOutIPPacket h{f.cmd, f.checksum, f.id, f.index, static_cast<uint16_t>(f.data.size())};
  h.writeTo(out.data());
  std::copy(f.data.begin(), f.data.end(), out.begin() + 8);
  return out;
}

// The fragments of a packet as sendFragments cuts it.
std::vector<std::vector<uint8_t>> packetFragments(uint16_t id, const std::vector<uint8_t>& data, size_t limit = 8000,
                                                  uint8_t cmd = cmd_audio) {
  // The send result is dropped: a payload that is refused gives an empty list, so callers that
  // take element 0 must pass one that fits.
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer;
  sendFragments(cmd, id, data.data(), data.size(), limit, buffer, [&](const uint8_t* f, size_t n) {
    out.emplace_back(f, f + n);
    return 0;
  });
  return out;
}

// Keeps a reassembler together with the packets it delivers. With stream set, feed() takes
// arbitrary pieces of a byte stream, and false means the stream can't be continued; otherwise each
// call is one datagram.
struct Collector {
  unaFragmentReassembler r;
  std::vector<IPPacket> packets;
  explicit Collector(bool stream) : r(stream) {}
  bool feed(const std::vector<uint8_t>& d) {
    return r.feed(d.data(), d.size(), [&](IPPacket&& p) { packets.push_back(std::move(p)); });
  }
};

TEST(PacketReassembly, OrdersHolesDuplicatesAndIds) {
  const auto big = ramp(20000);
  const auto f = packetFragments(1, big);
  auto flipped = f[1];
  // Byte 100 of the datagram is byte 92 of its data, behind the 8-byte header. The header stays
  // valid, so the damage shows up only in the checksum of the whole packet.
  flipped[100] ^= 0x01;
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> datagrams;
    size_t delivered;
    uint32_t outOfSequence, duplicates, checksumErrors;
  };
  const auto small1 = packetFragments(1, ramp(65))[0];
  const auto small2 = packetFragments(2, ramp(65))[0];
  const auto id65535 = packetFragments(65535, ramp(65))[0];
  const auto id0 = packetFragments(0, ramp(65))[0];
  // Duplicates count within the packet being collected. A completed single fragment sent again is
  // delivered twice and counts as out of sequence, since id 2 was expected. With ids 65535 and 0
  // the one count belongs to 65535 itself, because 0 is what is expected after it. In the crafted
  // case two fragments arrive and a last index of 1 implies two, yet index 0 is missing, so
  // counting arrivals is not enough.
  const Case cases[] = {
      {"in order", {f[0], f[1], f[2]}, 1, 0, 0, 0},
      {"last first", {f[2], f[0], f[1]}, 1, 0, 0, 0},
      {"duplicate middle", {f[0], f[1], f[1], f[2]}, 1, 0, 1, 0},
      {"hole then next id", {f[0], f[2], small2}, 1, 1, 0, 0},
      {"hole below a crafted last",
       {wire({cmd_audio, 1, 5, ramp(4), 0}), wire({cmd_audio, 1, 0x81, ramp(4), 0}), small2},
       1,
       0,
       0,
       0},
      {"new id mid-collection", {f[0], f[1], small2}, 1, 1, 0, 0},
      {"flipped byte", {f[0], flipped, f[2]}, 0, 0, 0, 1},
      {"ids wrap", {id65535, id0}, 2, 1, 0, 0},
      {"single fragment twice", {small1, small1}, 2, 1, 0, 0},
  };
  for (const auto& c : cases) {
    Collector col(false);
    for (const auto& d : c.datagrams) col.feed(d);
    EXPECT_EQ(col.packets.size(), c.delivered) << c.name;
    EXPECT_EQ(col.r.counters().outOfSequence, c.outOfSequence) << c.name;
    EXPECT_EQ(col.r.counters().duplicates, c.duplicates) << c.name;
    EXPECT_EQ(col.r.counters().checksumErrors, c.checksumErrors) << c.name;
  }
  Collector col(false);
  for (int i : {2, 0, 1}) col.feed(f[i]);
  ASSERT_EQ(col.packets.size(), 1u);
  EXPECT_EQ(col.packets[0].data, big);
  // The delivered header describes the whole packet: dataSize is the sum of the three fragments
  // and not the 4016 of the last one.
  EXPECT_EQ(col.packets[0].header.dataSize, 20000);
  EXPECT_EQ(col.packets[0].header.packetId, 1);
  EXPECT_EQ(col.packets[0].header.checksum, packetChecksum(big.data(), big.size()));
  EXPECT_EQ(col.r.expectedId(), 2);
  Collector wrap(false);
  wrap.feed(id65535);
  // The expected id is a 16-bit value, so 65535 is followed by 0.
  EXPECT_EQ(wrap.r.expectedId(), 0);
}

TEST(PacketReassembly, EachDatagramStandsAlone) {
  // A stray short datagram must not shift the parse of the next ones.
  Collector col(false);
  // Three bytes can't hold a header. In datagram mode they must be dropped and not kept as the
  // start of the next one, which the partialBytes() check below confirms.
  col.feed(bytes({1, 2, 3}));
  for (uint16_t id = 1; id <= 5; ++id) col.feed(packetFragments(id, ramp(65))[0]);
  EXPECT_EQ(col.packets.size(), 5u);
  EXPECT_EQ(col.r.partialBytes(), 0u);
  EXPECT_EQ(col.r.counters().malformed, 1u);
  // A header that announces more than it carries is dropped too.
  auto cut = packetFragments(6, ramp(65))[0];
  // The datagram was 8 + 65 = 73 bytes. Cut to 40 it carries 32 bytes of data while its header
  // still announces 65.
  cut.resize(40);
  col.feed(cut);
  col.feed(packetFragments(7, ramp(65))[0]);
  EXPECT_EQ(col.packets.size(), 6u);
  // A fragment beyond one datagram's data is refused on any transport.
  std::vector<uint8_t> huge(8 + 8000);
  unavclInOutIPPacket{cmd_audio, 0, 8, 0x80, 8000}.writeTo(huge.data());
  col.feed(huge);
  EXPECT_EQ(col.packets.size(), 6u);
  // The three are the stray bytes, the shortened id 6 and the 8000-byte fragment, which is over
  // the 7992 limit although its data is all there.
  EXPECT_EQ(col.r.counters().malformed, 3u);
}

TEST(PacketReassembly, StreamCutAnywhereGivesTheSamePackets) {
  // The fixed seed makes payloads and cuts the same on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(42);
  std::vector<uint8_t> streamBytes;
  std::vector<std::vector<uint8_t>> payloads;
  for (uint16_t id = 1; id <= 40; ++id) {
    std::vector<uint8_t> p(rng() % 20000);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    payloads.push_back(p);
    for (const auto& f : packetFragments(id, p)) streamBytes.insert(streamBytes.end(), f.begin(), f.end());
  }
  for (int round = 0; round < 5; ++round) {
    Collector col(true);
    size_t pos = 0;
    while (pos < streamBytes.size()) {
      // Round 0 feeds 1 to 3 bytes at a time, so every 8-byte header is split over several calls.
      // Later rounds feed up to 9000 bytes, so one call can hold the end of one fragment and the
      // start of the next.
      const size_t n = std::min<size_t>(streamBytes.size() - pos, 1 + rng() % (round == 0 ? 3 : 9000));
      ASSERT_TRUE(col.feed(std::vector<uint8_t>(streamBytes.begin() + pos, streamBytes.begin() + pos + n)));
      pos += n;
    }
    ASSERT_EQ(col.packets.size(), payloads.size()) << round;
    for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(col.packets[i].data, payloads[i]) << i;
    EXPECT_EQ(col.r.partialBytes(), 0u);
  }
}

TEST(PacketReassembly, StreamBeyondTheBoundsIsBroken) {
  Collector oversizedFragment(true);
  std::vector<uint8_t> h(8);
  unavclInOutIPPacket{cmd_audio, 0, 1, 0x80, 8000}.writeTo(h.data());
  EXPECT_FALSE(oversizedFragment.feed(h));  // decided from the header alone

  // 9 full fragments: 71,928 bytes, more than a packet may deliver.
  Collector oversizedPacket(true);
  bool ok = true;
  for (uint8_t i = 0; i < 9; ++i) {
    Fragment f{cmd_audio, 1, static_cast<uint8_t>(i | (i == 8 ? 0x80 : 0)), std::vector<uint8_t>(7992, 1), 0};
    // Feeding stops at the first refusal, so the test does not fix which fragment is refused.
    // Eight fragments make 63,936 bytes, which still fits; the ninth goes over 65,535.
    ok = ok && oversizedPacket.feed(wire(f));
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(oversizedPacket.packets.empty());
}

}  // namespace
}  // namespace velmo::media
