/*
 * Checks the processors of the DSP library and the automation that runs them over PCM chunks. The
 * root makes a processor, which gets settings and buffers as parameters; processObject then reads
 * the bound input and fills the bound output. The automation unpacks a chunk into floats for each
 * channel, runs its processors over them and gives out the results by getChannelBuffers. Its
 * sample format is set before the first chunk, and its processors and settings can be saved as
 * text and loaded again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "media/unaDSPDlib.h"
#include "media/unaDSPLibAutomation.h"
#include "platform/base/base64.h"

namespace {

using namespace velmo;
using namespace velmo::media;

// Storage for one processor. The root keeps the pointers to the in and out buffers, so the vectors
// must not be resized or destroyed while the processor can still run.
struct Bound {
  std::vector<float> in, out;
  void bindTo(unaDspDLibRoot& root, unaDspDProcessor* p) {
    root.setParamBuffer(p, UNADSPDL_BUF_IN, in.data(), static_cast<int32_t>(in.size()));
    root.setParamBuffer(p, UNADSPDL_BUF_OUT, out.data(), static_cast<int32_t>(out.size()));
  }
};

TEST(DspRoot, MakesTheKindsItRunsAndNamesItsVersion) {
  unaDspDLibRoot root;
  EXPECT_EQ(root.getVersion(), "1.D.02");
  struct Case {
    int32_t kind;
    bool made;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {5, true}, {7, false}, {8, false}};
  for (const auto& c : cases) {
    auto p = root.createObject(c.kind);
    EXPECT_EQ(p != nullptr, c.made) << c.kind;
    if (p) {
      EXPECT_EQ(root.getObjectKind(p.get()), c.kind);
    }
    // Also reached with a null p for the kinds that are not made: destroying nothing counts as
    // success.
    EXPECT_EQ(root.destroyObject(std::move(p)), kDspTrue);
  }
}

TEST(DspParams, TypedIdentifiersAndCopiedBuffers) {
  unaDspDLibRoot root;
  auto p = root.createObject(UNADSPDL_ND);
  EXPECT_EQ(root.hasParamFloat(p.get(), UNADSPDL_ND_NOISE_LEVEL), kDspFalse);
  float outside[3] = {1, 2, 3};
  root.setParamBuffer(p.get(), UNADSPDL_BUF_OUT, outside, 3);  // same number as the float
  root.setParamFloat(p.get(), UNADSPDL_ND_NOISE_LEVEL, 0.25f);
  // The buffer survives the float set under the same number, so the type is part of the key. An
  // out buffer keeps the caller's pointer.
  EXPECT_EQ(root.getParamBuffer(p.get(), UNADSPDL_BUF_OUT)->data, outside);
  EXPECT_FLOAT_EQ(root.getParamFloat(p.get(), UNADSPDL_ND_NOISE_LEVEL), 0.25f);
  root.setParamBuffer(p.get(), 0x12345, outside, 3);  // not an in/out buffer: copied
  const unaDspLibBuffer* copy = root.getParamBuffer(p.get(), 0x12345);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->data, outside);
  EXPECT_EQ(copy->count, 3);
  EXPECT_FLOAT_EQ(copy->data[2], 3);
  // An identifier that was not set reads as 0 for an integer and as null for a buffer.
  EXPECT_EQ(root.getParamInt(p.get(), 0x777), 0);
  EXPECT_EQ(root.getParamBuffer(p.get(), 0x778), nullptr);
}

TEST(LevelDetector, PowerModeConvergesAndDefaultsGiveTheirCoefficients) {
  unaDspDLibRoot root;
  auto ld = root.createObject(UNADSPDL_LD);
  Bound b{std::vector<float>(4000, 0.5f), std::vector<float>(4000)};
  b.bindTo(root, ld.get());
  ASSERT_EQ(root.processObject(ld.get(), 4000), kDspTrue);
  // The output is the root of a smoothed power. For a constant 0.5 the power settles at 1.9952623
  // * 0.25 = 0.4988, with the root 0.7063. The first sample has gone only 1 - 22.05 / 24.05 =
  // 0.0832 of the way, to 0.0415, with the root 0.2037.
  EXPECT_NEAR(b.out.back(), 0.5 * std::sqrt(1.9952623), 1e-4);
  // The first step: envelope 0 rises by (1 - attack coefficient) of d.
  EXPECT_NEAR(b.out[0], std::sqrt((1 - 22.05 / 24.05) * 1.9952623 * 0.25), 1e-5);
}

TEST(LevelDetector, RefusesBuffersThatDoNotFit) {
  unaDspDLibRoot root;
  struct Case {
    const char* name;
    size_t in, out;
    int32_t n;
  } cases[] = {{"counts differ", 8, 9, 8}, {"count below n", 8, 8, 9}};
  for (const auto& c : cases) {
    auto ld = root.createObject(UNADSPDL_LD);
    // The 7 marks output that nobody wrote, as a refused call must leave the buffer alone. In the
    // first case 8 samples would fit both buffers, yet unequal counts are refused.
    Bound b{std::vector<float>(c.in, 1), std::vector<float>(c.out, 7)};
    b.bindTo(root, ld.get());
    EXPECT_EQ(root.processObject(ld.get(), c.n), kDspFalse) << c.name;
    EXPECT_TRUE(std::all_of(b.out.begin(), b.out.end(), [](float v) { return v == 7; })) << c.name;
  }
  auto ld = root.createObject(UNADSPDL_LD);
  EXPECT_EQ(root.processObject(ld.get(), 1), kDspFalse);  // nothing bound
}

TEST(LevelDetector, PeakWindowHoldsTheMaximumForItsLength) {
  unaDspDLibRoot root;
  auto ld = root.createObject(UNADSPDL_LD);
  root.setParamInt(ld.get(), UNADSPDL_LD_MODE, 1);
  root.setParamFloat(ld.get(), UNADSPDL_LD_ATTACK, 0);  // no smoothing: the output is the window maximum
  root.setParamFloat(ld.get(), UNADSPDL_LD_RELEASE, 0);
  root.setParamFloat(ld.get(), UNADSPDL_WINDOW, 8);  // 4 samples
  struct Case {
    std::vector<float> in, expected;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 0}},
      {{0.5f, -1, 0, 0.25f, 0, 0, 0, 0}, {0.5f, 1, 1, 1, 1, 0.25f, 0.25f, 0}},
  };
  for (const auto& c : cases) {
    // A new processor for each case, so that no earlier maximum is left in the window. In the
    // second case -1 counts by its magnitude and holds samples 1 to 4; the 0.25 at sample 3 stays
    // hidden until then and shows at 5 and 6.
    auto fresh = root.createObject(UNADSPDL_LD);
    root.setParamInt(fresh.get(), UNADSPDL_LD_MODE, 1);
    root.setParamFloat(fresh.get(), UNADSPDL_LD_ATTACK, 0);
    root.setParamFloat(fresh.get(), UNADSPDL_LD_RELEASE, 0);
    root.setParamFloat(fresh.get(), UNADSPDL_WINDOW, 8);
    Bound b{c.in, std::vector<float>(c.in.size())};
    b.bindTo(root, fresh.get());
    ASSERT_EQ(root.processObject(fresh.get(), static_cast<int32_t>(c.in.size())), kDspTrue);
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_FLOAT_EQ(b.out[i], c.expected[i]) << i;
  }
}

std::vector<float> sine(double hz, double rate, size_t n, double amp) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / rate));
  return s;
}

TEST(NoiseDetector, StartsAtMinus25DbHoldsOutOfBandAndFollowsSpeechBand) {
  unaDspDLibRoot root;
  struct Case {
    const char* name;
    double hz;
    bool rises;
  } cases[] = {{"50 Hz hum stays", 50, false}, {"1 kHz follows", 1000, true}};
  for (const auto& c : cases) {
    auto nd = root.createObject(UNADSPDL_ND);
    Bound b{sine(c.hz, 44100, 1024, 0.5), std::vector<float>(1024)};
    b.bindTo(root, nd.get());
    float level = 0;
    // Sixty blocks of 1024 samples are about 1.4 s at 44100 Hz, enough for the 1 kHz level to pass
    // 0.1. The starting level of -25 dB is 10^(-25/20) = 0.0562341, which the hum must not move.
    for (int block = 0; block < 60; ++block) {
      ASSERT_EQ(root.processObject(nd.get(), 1024), kDspTrue);
      level = root.getParamFloat(nd.get(), UNADSPDL_ND_NOISE_LEVEL);
    }
    if (c.rises)
      EXPECT_GT(level, 0.1f) << c.name;
    else
      EXPECT_NEAR(level, 0.0562341f, 1e-6) << c.name;
    EXPECT_FLOAT_EQ(b.out.back(), level) << c.name;
  }
}

TEST(NoiseDetector, ANewSampleRateRestartsTheLevel) {
  unaDspDLibRoot root;
  auto nd = root.createObject(UNADSPDL_ND);
  Bound b{sine(1000, 44100, 1024, 0.5), std::vector<float>(1024)};
  b.bindTo(root, nd.get());
  for (int i = 0; i < 30; ++i) root.processObject(nd.get(), 1024);
  ASSERT_GT(root.getParamFloat(nd.get(), UNADSPDL_ND_NOISE_LEVEL), 0.1f);
  // The silence is written into the same storage, so the binding stays valid. The level stood
  // above 0.1, so a first sample near 0.0562 shows the restart, which takes effect in the next
  // processObject.
  std::fill(b.in.begin(), b.in.end(), 0.0f);
  root.setParamFloat(nd.get(), UNADSPDL_ND_SAMPLE_RATE, 22050);
  root.processObject(nd.get(), 1024);
  EXPECT_NEAR(b.out[0], 0.0562341f, 1e-4);                   // the first sample after the change starts from -25 dB
  EXPECT_EQ(root.processObject(nd.get(), 2048), kDspFalse);  // more than its input holds
}

// --- automation ---

std::vector<uint8_t> stereo16(const std::vector<float>& left, const std::vector<float>& right) {
  // A frame is 4 bytes, left before right; 0.5 becomes lround(16383.5) = 16384. The length of left
  // sets the loop, so right must be at least as long.
  std::vector<uint8_t> out(left.size() * 4);
  for (size_t i = 0; i < left.size(); ++i) {
    const auto l = static_cast<int16_t>(std::lround(left[i] * 32767));
    const auto r = static_cast<int16_t>(std::lround(right[i] * 32767));
    std::memcpy(&out[i * 4], &l, 2);
    std::memcpy(&out[i * 4 + 2], &r, 2);
  }
  return out;
}

TEST(DspAutomat, RefusesFormatsItCannotUnpackAndKeepsTheOldOne) {
  unaDspDLibRoot root;
  unaDSPLibAutomat a(root);
  ASSERT_EQ(a.setSampleFormat(8000, 16, 1), 0);
  struct Case {
    int32_t rate, bits, channels;
  } cases[] = {{8000, 12, 1}, {0, 16, 1}, {8000, 16, 0}, {8000, 16, 300}, {-1, 8, 1}};
  // After each refusal the rate and channel count of the accepted call still stand.
  for (const auto& c : cases) {
    EXPECT_EQ(a.setSampleFormat(c.rate, c.bits, c.channels), kDspEFail);
    EXPECT_EQ(a.samplesPerSec(), 8000);
    EXPECT_EQ(a.channels(), 1);
  }
}

TEST(DspAutomat, SecondChannelRunsInACopyThatGetsTheSettings) {
  unaDspDLibRoot root;
  unaDSPLibAutomat a(root);
  // The returned pointer also serves as the key to the copies for other channels:
  // getObjectParamFloat takes it together with a channel number.
  unaDspDProcessor* ld = a.addObject(UNADSPDL_LD);
  ASSERT_EQ(a.setSampleFormat(44100, 16, 2), 0);
  ASSERT_TRUE(a.setObjectParamFloat(ld, UNADSPDL_LD_ATTACK, 10));
  auto chunk = stereo16(std::vector<float>(1024, 0), std::vector<float>(1024, 0.5f));
  ASSERT_EQ(chunk.size(), 4096u);
  ASSERT_EQ(a.processChunk(chunk.data(), 4096), 0);
  EXPECT_EQ(a.length(), 1024);
  float attack = 0;
  ASSERT_TRUE(a.getObjectParamFloat(ld, 1, UNADSPDL_LD_ATTACK, attack));
  EXPECT_FLOAT_EQ(attack, 10);
  const float* out = nullptr;
  int32_t len = 0;
  ASSERT_EQ(a.getChannelBuffers(0, out, len), 0);
  EXPECT_EQ(len, 1024);
  // Left was silence and stays 0 while right settles near 0.7063, so the channels share neither
  // samples nor state.
  EXPECT_FLOAT_EQ(out[1023], 0);
  ASSERT_EQ(a.getChannelBuffers(1, out, len), 0);
  EXPECT_NEAR(out[1023], 0.5 * std::sqrt(1.9952623), 1e-3);
  EXPECT_EQ(a.getChannelBuffers(2, out, len), kDspEFail);
  // Later settings go to the copy at once.
  ASSERT_TRUE(a.setObjectParamFloat(ld, UNADSPDL_LD_ATTACK, 20));
  ASSERT_TRUE(a.getObjectParamFloat(ld, 1, UNADSPDL_LD_ATTACK, attack));
  EXPECT_FLOAT_EQ(attack, 20);
}

TEST(DspAutomat, SavesItsConfigurationAsKeyLines) {
  unaDspDLibRoot root;
  unaDSPLibAutomat a(root);
  unaDspDProcessor* nd = a.addObject(UNADSPDL_ND);
  ASSERT_TRUE(a.setObjectParamFloat(nd, UNADSPDL_ND_SAMPLE_RATE, 22050));
  std::string text;
  ASSERT_EQ(a.saveConfig(text), 0);
  // A float is saved as F and the base64 of its four bytes in memory order: on a little-endian
  // machine 22050 is 00 44 AC 46, which gives FAESsRg==. Only the parameter set above is written,
  // and numParams follows what it counts.
  const float rate = 22050;
  const std::string b64 = base::base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&rate), 4));
  EXPECT_EQ(text, "numObjects=1\r\nobj.0.id=5\r\nobj.0.param.0.id=68352\r\nobj.0.param.0.value=F" + b64 +
                      "\r\nobj.0.numParams=1\r\n");

  unaDSPLibAutomat b(root);
  ASSERT_EQ(b.loadConfig(text), 0);
  ASSERT_EQ(b.objectCount(), 1u);
  float got = 0;
  ASSERT_TRUE(b.getObjectParamFloat(b.objectAt(0), 0, UNADSPDL_ND_SAMPLE_RATE, got));
  EXPECT_FLOAT_EQ(got, 22050);
}

TEST(DspAutomat, EmptyEntriesAreSkippedAndNoProcessorsCopyInToOut) {
  unaDspDLibRoot root;
  unaDSPLibAutomat a(root);
  // Identifier 0 keeps an empty place, so the other processor stays at index 1. Both kinds of line
  // ending are accepted, and a value that is not base64 does not fail the load.
  ASSERT_EQ(a.loadConfig("numObjects=2\r\nobj.0.id=0\r\nobj.1.id=2\nobj.1.numParams=1\nobj.1.param.0.id=67328\n"
                         "obj.1.param.0.value=Fbogus!\n"),
            0);
  ASSERT_EQ(a.objectCount(), 2u);
  EXPECT_EQ(a.objectAt(0), nullptr);
  ASSERT_NE(a.objectAt(1), nullptr);
  ASSERT_EQ(a.setSampleFormat(8000, 16, 1), 0);
  std::vector<int16_t> chunk(160, 16000);
  EXPECT_EQ(a.processChunk(chunk.data(), 320), 0);

  // With no processors the unpacked input is the output: 16000 / 32767 = 0.488.
  unaDSPLibAutomat empty(root);
  ASSERT_EQ(empty.setSampleFormat(8000, 16, 1), 0);
  EXPECT_EQ(empty.processChunk(chunk.data(), 320), 0);
  const float* out = nullptr;
  int32_t len = 0;
  ASSERT_EQ(empty.getChannelBuffers(0, out, len), 0);
  ASSERT_EQ(len, 160);
  EXPECT_NEAR(out[10], 16000.0 / 32767, 1e-6);
}

// Numbers of bound buffers in a configuration text once bound the processors to the text's
// own vector; after a first chunk nothing rebound them, and the next chunk used freed memory.
TEST(DspAutomat, ConfigurationNeverBindsTheInputOrOutputBuffer) {
  std::vector<float> loud(160, 0.5f);
  // The buffer has 160 floats, as many as the chunk has samples, so a binding to it would not be
  // refused for its length.
  const std::string floats = "C" + base::base64Encode(
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(loud.data()), 640));
  for (const char* number : {"65792", "66048", "65793"}) {
    SCOPED_TRACE(number);
    unaDspDLibRoot root;
    unaDSPLibAutomat a(root);
    a.addObject(UNADSPDL_LD);
    ASSERT_EQ(a.setSampleFormat(8000, 16, 1), 0);
    std::vector<int16_t> chunk(160, 16000);
    ASSERT_EQ(a.processChunk(chunk.data(), 320), 0);
    ASSERT_EQ(a.loadConfig(std::string("numObjects=1\nobj.0.id=2\nobj.0.numParams=1\nobj.0.param.0.id=") + number +
                           "\nobj.0.param.0.value=" + floats + "\n"),
              0);
    ASSERT_EQ(a.processChunk(chunk.data(), 320), 0);
    const float* out = nullptr;
    int32_t len = 0;
    ASSERT_EQ(a.getChannelBuffers(0, out, len), 0);
    ASSERT_EQ(len, 160);
    EXPECT_GT(out[159], 0.0f) << "the level of the chunk reaches the automation's own output";
    std::string saved;
    // The search is case-sensitive, so a numParams line does not match; a hit would be a parameter
    // taken over from the text.
    ASSERT_EQ(a.saveConfig(saved), 0);
    EXPECT_EQ(saved.find("param"), std::string::npos) << saved;
  }
}

TEST(DspAutomat, WriteBackOfAnUnchangedSignalGivesTheSameBytes) {
  unaDspDLibRoot root;
  for (int32_t bits : {8, 16, 24, 32}) {
    unaDSPLibAutomat a(root);
    a.addObject(UNADSPDL_EQ2B);  // both sections off: passes samples unchanged
    ASSERT_EQ(a.setSampleFormat(8000, bits, 1), 0);
    // Samples of 24 bits take 4 bytes each, and 32 bits means float. For 8 bits the 256 bytes of i
    // * 37 hold each value once, because 37 is odd.
    std::vector<uint8_t> chunk(256 * (bits == 8 ? 1 : bits == 16 ? 2 : 4));
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 37);
    // The fourth byte has to repeat the sign of the 24-bit value, or the written-back chunk could
    // not equal this one.
    if (bits == 24)
      for (size_t i = 3; i < chunk.size(); i += 4) chunk[i] = (chunk[i - 1] & 0x80) ? 0xFF : 0;  // sign of 24 bits
    // Arbitrary bytes could form NaN or huge floats, so these run from -0.5 to just below 0.5; i =
    // 512 of 1024 gives 0.
    if (bits == 32)
      for (size_t i = 0; i < chunk.size(); i += 4) {
        const float f = static_cast<float>(i) / chunk.size() - 0.5f;
        std::memcpy(&chunk[i], &f, 4);
      }
    const auto before = chunk;
    ASSERT_EQ(a.processChunk(chunk.data(), static_cast<uint32_t>(chunk.size()), -1, -1, true), 0);
    EXPECT_EQ(chunk, before) << bits;
  }
}

TEST(DspSilenceDecision, DigitalSilenceIsSilentAndALoudChannelIsNot) {
  struct Case {
    const char* name;
    float left, right;
    bool silent;
  } cases[] = {{"silence", 0, 0, true}, {"right channel loud", 0, 0.5f, false}, {"left loud", 0.5f, 0, false}};
  for (const auto& c : cases) {
    // A new object for each case, so no state carries over. The 882 frames are 40 ms at 22050 Hz,
    // and one loud channel is enough to make the chunk count as sound.
    unaDSPSilenceDecision d;
    d.setFormat(22050, 16, 2);
    auto chunk = stereo16(sine(700, 22050, 882, c.left), sine(700, 22050, 882, c.right));
    EXPECT_EQ(d.isSilent(chunk.data(), static_cast<uint32_t>(chunk.size())), c.silent) << c.name;
  }
}

}  // namespace
