/*
 * Runs the bridge over a fake codec that counts its calls and owns the buffers it hands out.
 * Distinct fill bytes mark the source, the encoder's output, the decoder's output and the
 * untouched destination, so a test can tell how far the bridge wrote and from where. The single
 * tests cover the shared size, failed starts and frame kinds; the table at the end covers bad
 * lengths, missing starts and codec failures.
 */
#include "codec_bridge/CodecBridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velmo::codec_bridge {
namespace {

// Capacity of both coded buffers; the tests use 1000001 to go one byte past it.
constexpr std::size_t kCoded = 1000000;

// A codec that records what the bridge asks of it.
struct FakeCodec {
  // When false, an init returns 0 and leaves the buffers and the caller's pointers alone.
  bool initSucceeds = true;
  int setLevelCalls = 0;
  int32_t lastLevel = 0;
  int keyFrames = 0, interFrames = 0, decodes = 0, freeEncoders = 0, freeDecoders = 0;
  // What both encode calls return, unchecked, so a test can make the codec claim a negative or too
  // large count.
  int32_t encodedBytes = 100;
  int32_t decodeResult = 1;
  int32_t lastDecodeLength = -1;
  // These own the memory the bridge points into. Replacing the fake frees it, so a bridge started
  // earlier must not be used afterwards.
  std::vector<uint8_t> encoderIn, encoderOut, decoderIn, decoderOut;
};
// Global because CodecOps holds plain function pointers: the lambdas below can capture nothing and
// need a fixed place for their state.
FakeCodec fake;

// Input starts as zeros, so copied source bytes stand out, and output carries the given fill.
int32_t fakeInit(std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::size_t inBytes, std::size_t outBytes,
                 uint8_t fill, uint8_t** inputBuffer, uint8_t** outputBuffer) {
  if (!fake.initSucceeds) return 0;
  in.assign(inBytes, 0);
  out.assign(outBytes, fill);
  *inputBuffer = in.data();
  *outputBuffer = out.data();
  return 1;
}

// The entries are matched by position to the members of CodecOps. Several have the same type, so
// two swapped entries, such as key frame and inter frame, would still compile.
const CodecOps kFakeOps{
    [](uint8_t** in, uint8_t** out, int32_t w, int32_t h) {
      return fakeInit(fake.encoderIn, fake.encoderOut, static_cast<std::size_t>(w * h * 3), kCoded, 0xEE, in, out);
    },
    [](int32_t level) {
      ++fake.setLevelCalls;
      fake.lastLevel = level;
    },
    [] { ++fake.freeEncoders; },
    [] {
      ++fake.keyFrames;
      return fake.encodedBytes;
    },
    [] {
      ++fake.interFrames;
      return fake.encodedBytes;
    },
    [](uint8_t** in, uint8_t** out, int32_t w, int32_t h) {
      return fakeInit(fake.decoderIn, fake.decoderOut, kCoded, static_cast<std::size_t>(w * h * 3), 0xDD, in, out);
    },
    [](int32_t length) {
      ++fake.decodes;
      fake.lastDecodeLength = length;
      return fake.decodeResult;
    },
    [] { ++fake.freeDecoders; },
    kCoded,
};

// Must differ from the source byte 0x11 and the fills 0xEE and 0xDD, because writtenBytes counts
// back from the end and would miss written bytes of this value.
constexpr uint8_t kCanary = 0x5C;

// How many leading bytes of a canary-filled buffer were written.
std::size_t writtenBytes(const std::vector<uint8_t>& buffer) {
  std::size_t n = buffer.size();
  while (n > 0 && buffer[n - 1] == kCanary) --n;
  return n;
}

class CodecBridgeTest : public ::testing::Test {
protected:
  // Resets the counters and switches, as the fake outlives each test.
  void SetUp() override { fake = FakeCodec{}; }
  CodecBridge bridge{kFakeOps};
  // Larger than the biggest picture used here, 320 x 240 x 3 = 230400, so a copy that runs too far
  // still lands inside and is seen.
  std::vector<uint8_t> destination = std::vector<uint8_t>(400000, kCanary);
  // One byte above the coded capacity, so even the oversized length names bytes that exist.
  std::vector<uint8_t> source = std::vector<uint8_t>(1000001, 0x11);
};

TEST_F(CodecBridgeTest, StateBeforeAnyStart) {
  EXPECT_EQ(bridge.width(), 320);
  EXPECT_EQ(bridge.height(), 240);
  EXPECT_EQ(bridge.level(), 5);
}

TEST_F(CodecBridgeTest, LastStartSetsTheSharedSize) {
  EXPECT_EQ(bridge.startEncoder(10, 320, 240), 0);
  EXPECT_EQ(fake.lastLevel, 10);
  EXPECT_EQ(bridge.startDecoder(5, 176, 144), 0);
  EXPECT_EQ(bridge.level(), 5);
  EXPECT_EQ(fake.lastLevel, 5);
  EXPECT_EQ(bridge.decode(source.data(), destination.data(), 50), 1);
  // 176 x 144 x 3: the decoder's start came last and replaced the encoder's 320 x 240.
  EXPECT_EQ(writtenBytes(destination), 76032u);
  EXPECT_EQ(fake.lastDecodeLength, 50);
  // The last of the 50 bytes handed in.
  EXPECT_EQ(fake.decoderIn[49], 0x11);
}

TEST_F(CodecBridgeTest, FailedStartReplacesTheSizeButNotTheLevel) {
  ASSERT_EQ(bridge.startDecoder(5, 176, 144), 0);
  fake.initSucceeds = false;
  EXPECT_EQ(bridge.startDecoder(9, 160, 120), -1);
  // The one call is from the first start. The bridge now reports level 9, while the codec was last
  // told 5.
  EXPECT_EQ(fake.setLevelCalls, 1);
  EXPECT_EQ(bridge.width(), 160);
  EXPECT_EQ(bridge.height(), 120);
  EXPECT_EQ(bridge.level(), 9);
  bridge.decode(source.data(), destination.data(), 10);
  // The decoder from the first start still runs, but the failed start left the smaller size: 57600
  // of its 76032 bytes are copied.
  EXPECT_EQ(writtenBytes(destination), 160u * 120 * 3);
  EXPECT_EQ(bridge.startEncoder(5, 176, 144), -1);
}

TEST_F(CodecBridgeTest, AnyNonZeroKeyFlagMakesAKeyFrame) {
  ASSERT_EQ(bridge.startEncoder(5, 176, 144), 0);
  const struct {
    int32_t flag;
    bool key;
  } cases[] = {{1, true}, {7, true}, {-1, true}, {0, false}};
  for (const auto& c : cases) {
    // Taken before each call, so the checks see the difference and not the running total.
    const int keys = fake.keyFrames, inters = fake.interFrames;
    EXPECT_EQ(bridge.encode(c.flag, source.data(), destination.data(), 176 * 144 * 3), 100);
    EXPECT_EQ(fake.keyFrames - keys, c.key ? 1 : 0) << c.flag;
    EXPECT_EQ(fake.interFrames - inters, c.key ? 0 : 1) << c.flag;
  }
  EXPECT_EQ(writtenBytes(destination), 100u);
  EXPECT_EQ(destination[99], 0xEE);
  // The last byte of the input buffer shows that the whole picture was copied in.
  EXPECT_EQ(fake.encoderIn.back(), 0x11);
}

TEST_F(CodecBridgeTest, RejectedFrameStillGivesThePicture) {
  ASSERT_EQ(bridge.startDecoder(5, 160, 120), 0);
  fake.decodeResult = 0;
  EXPECT_EQ(bridge.decode(source.data(), destination.data(), 3000), 0);
  // The result of 0 reports the rejection, yet the full picture of 57600 bytes arrives from the
  // decoder's buffer.
  EXPECT_EQ(writtenBytes(destination), 160u * 120 * 3);
  EXPECT_EQ(destination[0], 0xDD);
}

// No side was started, and the calls to free still reach the codec.
TEST_F(CodecBridgeTest, EndsReturnZero) {
  EXPECT_EQ(bridge.endEncoder(), 0);
  EXPECT_EQ(bridge.endDecoder(), 0);
  EXPECT_EQ(fake.freeEncoders, 1);
  EXPECT_EQ(fake.freeDecoders, 1);
}

// The edges the interface cannot express: refused, never copied past a buffer's end.
TEST_F(CodecBridgeTest, UnsafeCallsAreRefused) {
  // One row prepares a bridge, makes one encode or decode, and names the result, the bytes written
  // and whether the codec was reached. A refused encode writes nothing, whereas a refused decode
  // on a started decoder still writes its picture.
  struct Case {
    const char* name;
    void (*prepare)(CodecBridge&);
    bool encode;
    int32_t length;
    int32_t result;
    std::size_t written;
    bool codecCalled;
  };
  const Case cases[] = {
      {"encode before any start", [](CodecBridge&) {}, true, 100, 0, 0, false},
      {"encode after its end",
       [](CodecBridge& b) {
         b.startEncoder(5, 160, 120);
         b.endEncoder();
       },
       true, 100, 0, 0, false},
      {"encode after a failed start",
       [](CodecBridge& b) {
         fake.initSucceeds = false;
         b.startEncoder(5, 160, 120);
       },
       true, 100, 0, 0, false},
      {"raw frame larger than the picture", [](CodecBridge& b) { b.startEncoder(5, 160, 120); }, true,
       160 * 120 * 3 + 1, 0, 0, false},
      {"negative raw length", [](CodecBridge& b) { b.startEncoder(5, 160, 120); }, true, -1, 0, 0, false},
      {"coded frame above the destination's capacity",
       [](CodecBridge& b) {
         b.startEncoder(5, 160, 120);
         // One more than the output buffer holds: the codec has run, but its result must not be
         // copied.
         fake.encodedBytes = 1000001;
       },
       true, 100, 0, 0, true},
      {"codec failure",
       [](CodecBridge& b) {
         b.startEncoder(5, 160, 120);
         fake.encodedBytes = -5;
       },
       true, 100, 0, 0, true},
      {"decode before any start", [](CodecBridge&) {}, false, 100, 0, 0, false},
      {"decode after a start with no size", [](CodecBridge& b) { b.startDecoder(5, 0, 0); }, false, 100, 0, 0, false},
      {"coded frame above the input buffer", [](CodecBridge& b) { b.startDecoder(5, 160, 120); }, false, 1000001, 0,
       160 * 120 * 3, false},
      {"negative coded length", [](CodecBridge& b) { b.startDecoder(5, 160, 120); }, false, -8, 0, 160 * 120 * 3,
       false},
      {"shared size above the decoder's picture",
       [](CodecBridge& b) {
         // The encoder's start raises the shared size to 230400 bytes while the decoder's buffer
         // holds 76032, so the copy must stop at the latter.
         b.startDecoder(5, 176, 144);
         b.startEncoder(5, 320, 240);
       },
       false, 100, 1, 176 * 144 * 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before prepare, which may change the fake's switches for its own row.
    fake = FakeCodec{};
    CodecBridge b(kFakeOps);
    c.prepare(b);
    std::fill(destination.begin(), destination.end(), kCanary);
    // Counted after prepare, so the comparison below sees the call under test alone.
    const int calls = fake.keyFrames + fake.interFrames + fake.decodes;
    const int32_t result = c.encode ? b.encode(1, source.data(), destination.data(), c.length)
                                    : b.decode(source.data(), destination.data(), c.length);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(writtenBytes(destination), c.written);
    EXPECT_EQ(fake.keyFrames + fake.interFrames + fake.decodes > calls, c.codecCalled);
  }
}

}  // namespace
}  // namespace velmo::codec_bridge
