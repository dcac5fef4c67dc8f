/*
 * Drives the frame path with a fake encoder and checks which pictures become messages, which of
 * those are key frames, and when the encoder is restarted. The key frame rule is first tested
 * alone as a function over a counter, then through the whole path. The fake keeps its state in
 * statics, so the fixture resets them while building the path, and a test changes them after that.
 * A size report starts the encoder, so it comes before any picture that is expected to get
 * through.
 */
#include "server_control/FramePath.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "server_control/tests/FakeEncoder.h"

namespace {

using namespace velmo::server_control;
using fakes::FakeEncoder;

struct PolicyCase {
  const char* name;
  int32_t interval;
  int32_t initial;
  int frames;
  const char* expected;
};

// GoogleTest finds this by argument lookup and prints the case's name on failure instead of its
// raw bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class KeyFramePolicy : public ::testing::TestWithParam<PolicyCase> {};

// The counter is passed by reference and carries the position in the cycle from frame to frame, so
// it lives outside the loop.
TEST_P(KeyFramePolicy, GivesTheKeyAndDeltaSequence) {
  const auto& c = GetParam();
  int32_t counter = 0;
  std::string got;
  for (int i = 0; i < c.frames; ++i) got += NextFrameIsKey(counter, c.interval, c.initial) ? 'K' : 'D';
  EXPECT_EQ(got, c.expected);
}

// With interval 5 and initial count 2, counts 0 and 1 give keys, 2 to 4 give deltas, and count 5
// gives a key and closes the cycle. The pattern KKDDDK thus repeats after 6 frames, one more than
// the interval, and three keys meet where two cycles join. A negative interval never closes the
// cycle, so deltas follow the initial keys.
INSTANTIATE_TEST_SUITE_P(FramePath, KeyFramePolicy,
                         ::testing::Values(PolicyCase{"Defaults", 5, 2, 12, "KKDDDKKKDDDK"},
                                           PolicyCase{"IntervalZero", 0, 2, 6, "KKKKKK"},
                                           PolicyCase{"IntervalOne", 1, 2, 6, "KKKKKK"},
                                           PolicyCase{"InitialAtInterval", 3, 3, 6, "KKKKKK"},
                                           PolicyCase{"InitialAboveInterval", 3, 5, 6, "KKKKKK"},
                                           PolicyCase{"NegativeInterval", -1, 2, 8, "KKDDDDDD"},
                                           PolicyCase{"LongInterval", 10, 1, 13, "KDDDDDDDDDKKD"}),
                         [](const auto& param) { return std::string(param.param.name); });

// With no interval to wrap it, the counter climbs until it stops at INT32_MAX. Overflowing a
// signed integer would be undefined, and a wrap to negative could bring the initial keys back.
TEST(KeyFramePolicyCounter, SaturatesInsteadOfOverflowing) {
  int32_t counter = INT32_MAX - 1;
  EXPECT_FALSE(NextFrameIsKey(counter, -1, 2));
  EXPECT_EQ(counter, INT32_MAX);
  EXPECT_FALSE(NextFrameIsKey(counter, -1, 2));
  EXPECT_EQ(counter, INT32_MAX);
}

class FramePathTest : public ::testing::Test {
protected:
  FramePath path{FakeEncoder::fresh()};
  // Three bytes a pixel, 230400 in all, which is exactly a full picture at 320 by 240.
  std::vector<uint8_t> picture = std::vector<uint8_t>(320 * 240 * 3, 7);

  // Returns one letter a picture, '-' for a dropped one. The path keeps its counter between calls,
  // so a second call goes on from where the first stopped.
  std::string encodeSequence(int frames) {
    std::string kinds;
    for (int i = 0; i < frames; ++i) {
      auto frame = path.EncodeCurrentFrame(picture.data(), picture.size(), 320, 240);
      if (!frame.message) {
        kinds += '-';
        continue;
      }
      // The coded data follows an 8-byte header, so index 8 is the fake's own 'K' or 'D'. It shows
      // what the encoder was asked for, which must agree with the flag reported to the caller.
      EXPECT_EQ(frame.message->at(8), frame.keyFrame ? 'K' : 'D');
      kinds += frame.message->at(8);
    }
    return kinds;
  }
};

TEST_F(FramePathTest, PicturesBeforeTheFirstSizeReportAreDropped) {
  EXPECT_EQ(encodeSequence(2), "--");
  EXPECT_EQ(FakeEncoder::starts, 0);
}

TEST_F(FramePathTest, SizeReportRestartsTheEncoderAndTheCycle) {
  EXPECT_EQ(path.FilterGraphGraphVideoSizeChanged(320, 240), std::make_pair(320, 240));
  EXPECT_EQ(FakeEncoder::starts, 1);
  EXPECT_EQ(FakeEncoder::levels.back(), 5);
  EXPECT_EQ(encodeSequence(12), "KKDDDKKKDDDK");
  path.resetKeyFrameCounter();  // a new connection
  EXPECT_EQ(encodeSequence(3), "KKD");
  // The new interval acts on the running cycle, with no restart or counter reset in between.
  path.zolSetKeyFrameInterval(0);
  EXPECT_EQ(encodeSequence(4), "KKKK");
}

// The rejected report returns 0 by 0, while the earlier size and the running encoder stay in
// force.
TEST_F(FramePathTest, AZeroSideSendsNoSizeAndKeepsTheEncoder) {
  path.FilterGraphGraphVideoSizeChanged(320, 240);
  EXPECT_EQ(path.FilterGraphGraphVideoSizeChanged(0, 240), std::make_pair(0, 0));
  EXPECT_EQ(FakeEncoder::starts, 1);
  EXPECT_EQ(path.graphSize(), std::make_pair(320, 240));
  EXPECT_TRUE(path.encoderStarted());
}

TEST_F(FramePathTest, InitialCountZeroMeansTwo) {
  path.zolSetInitialKeyFrameCounter(0);
  path.FilterGraphGraphVideoSizeChanged(320, 240);
  EXPECT_EQ(encodeSequence(6), "KKDDDK");
  // Four initial keys at counts 0 to 3 leave one delta at count 4 before the closing key at count
  // 5.
  path.zolSetInitialKeyFrameCounter(4);
  path.resetKeyFrameCounter();
  EXPECT_EQ(encodeSequence(6), "KKKKDK");
}

struct DropCase {
  const char* name;
  int width, height;
  std::size_t length;
  bool refuseStart;
  int32_t codedSize;
  bool sent;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class FrameDrops : public FramePathTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(FrameDrops, SendsOnlyWholeFramesOfTheEncodersSize) {
  const auto& c = GetParam();
  // Set after the fixture's reset and before the size report, since that report is what calls the
  // fake's start.
  FakeEncoder::refuseStart = c.refuseStart;
  FakeEncoder::frameSize = c.codedSize;
  path.FilterGraphGraphVideoSizeChanged(320, 240);
  std::vector<uint8_t> sample(c.length, 1);
  auto frame = path.EncodeCurrentFrame(sample.data(), sample.size(), c.width, c.height);
  EXPECT_EQ(frame.message != nullptr, c.sent);
  if (frame.message) {
    EXPECT_EQ(frame.message->size(), std::size_t(c.codedSize) + 8);
    // The explicit length keeps the zero bytes, which would otherwise end the string after its
    // first character.
    EXPECT_EQ(frame.message->substr(0, 4), std::string("\x15\0\0\0", 4));
  }
}

// OtherSize is a full picture for its own dimensions, 160 * 120 * 3 = 57600, yet is dropped
// because the encoder runs at 320 by 240. ShortSample lacks a single byte. The coded size limit is
// inclusive: 1000000 bytes are sent, 1000001 are not.
INSTANTIATE_TEST_SUITE_P(FramePath, FrameDrops,
                         ::testing::Values(DropCase{"Whole", 320, 240, 230400, false, 100, true},
                                           DropCase{"OtherSize", 160, 120, 57600, false, 100, false},
                                           DropCase{"ShortSample", 320, 240, 230399, false, 100, false},
                                           DropCase{"FailedStart", 320, 240, 230400, true, 100, false},
                                           DropCase{"NothingCoded", 320, 240, 230400, false, 0, false},
                                           DropCase{"CodecError", 320, 240, 230400, false, -5, false},
                                           DropCase{"LargestFrame", 320, 240, 230400, false, 1000000, true},
                                           DropCase{"OneByteTooMany", 320, 240, 230400, false, 1000001, false}),
                         [](const auto& param) { return std::string(param.param.name); });

struct LevelCase {
  int32_t level;
  bool taken;
};

class CompressionLevel : public FramePathTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(CompressionLevel, TakesFiveToHundredAtTheNextRestart) {
  const auto& c = GetParam();
  // Starts the encoder at the default level, so levels has an entry for back() to read.
  path.FilterGraphGraphVideoSizeChanged(160, 120);
  if (c.taken) {
    path.zolSetEncoderCompressionLevel(c.level);
    EXPECT_EQ(FakeEncoder::levels.back(), 5);  // not restarted by the call
    // Reporting the same size again still restarts the encoder, and this is when the stored level
    // reaches it.
    path.FilterGraphGraphVideoSizeChanged(160, 120);
    EXPECT_EQ(FakeEncoder::levels.back(), c.level);
  } else {
    try {
      path.zolSetEncoderCompressionLevel(c.level);
      // Reached when nothing was thrown; it fails the test and returns at once.
      FAIL() << "level taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Compression level needs to be between 5 and 100");
    }
    // A refused level leaves the earlier one in place.
    EXPECT_EQ(path.compressionLevel(), 5);
  }
}

INSTANTIATE_TEST_SUITE_P(FramePath, CompressionLevel,
                         ::testing::Values(LevelCase{2, false}, LevelCase{4, false}, LevelCase{5, true},
                                           LevelCase{30, true}, LevelCase{31, true}, LevelCase{100, true},
                                           LevelCase{101, false}, LevelCase{-1, false}),
                         [](const auto& param) {
                           // Test names may not hold a minus sign, so -1 becomes "minus1".
                           return (param.param.level < 0 ? "minus" : "") +
                                  std::to_string(std::abs(param.param.level));
                         });

}  // namespace
