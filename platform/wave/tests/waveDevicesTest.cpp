/*
 * Exercises the code-point cut, the parser of virtual device settings and the process-wide
 * enumeration, none of which needs a sound card here. Parser tests pass the setting as text, while
 * enumeration tests put it in the environment and call refreshDevices(), because the lists are
 * otherwise read only at first use. Those tests also unset the variable and refresh again, so that
 * their devices don't reach the next test. Device counts are compared with GE because the
 * machine's own ALSA devices may follow the virtual ones.
 */
#include "platform/wave/waveDevices.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace velmo::wave;

// The limit counts characters, not bytes: é t é takes five bytes, and a limit of 2 keeps the first
// three.
TEST(CutToCodePoints, NeverSplitsASequence) {
  struct Case {
    std::string text;
    uint32_t max;
    std::string expected;
  } cases[] = {
      {"abc", 31, "abc"},
      {"abcdef", 3, "abc"},
      {"", 3, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},            // é t é
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},  // € €
      {"\xF0\x9F\x8E\xA4x", 1, "\xF0\x9F\x8E\xA4"},     // one four-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(cutToCodePoints(c.text, c.max), c.expected) << c.text;
}

TEST(VirtualDevices, ParsesEachKindAndSkipsMalformedEntries) {
  const std::string setting =
      "in:Mic A=tone:440;out:Speaker=wav:/tmp/out.wav;in:=wav:/tmp/in.wav;out:Sink=null;"
      "in:Bad=tone:;in:Bad=tone:-3;out:Bad=tone:440;in:Bad=null;bogus;out:NoEquals;;"
      "out:=null";
  // Two of the five in: entries survive. An empty tone, a negative tone and a null source are
  // dropped, the last because null is for output only.
  const auto in = parseVirtualDevices(setting, Direction::In);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].kind, DeviceKind::VirtualTone);
  EXPECT_DOUBLE_EQ(in[0].toneHz, 440);
  ASSERT_TRUE(in[0].caps);
  EXPECT_EQ(in[0].caps->productName, "Mic A");
  EXPECT_EQ(in[1].kind, DeviceKind::VirtualWavFile);
  EXPECT_EQ(in[1].path, "/tmp/in.wav");
  EXPECT_FALSE(in[1].caps);  // empty name: capabilities cannot be read

  // Three of the five out: entries survive; a tone is for input only, and NoEquals has no source.
  const auto out = parseVirtualDevices(setting, Direction::Out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, DeviceKind::VirtualWavFile);
  EXPECT_EQ(out[1].kind, DeviceKind::VirtualNull);
  EXPECT_EQ(out[1].caps->productName, "Sink");
  EXPECT_FALSE(out[2].caps);
}

TEST(VirtualDevices, LongNamesAreCutTo31Characters) {
  const auto in = parseVirtualDevices("in:" + std::string(40, 'n') + "=tone:100", Direction::In);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].caps->productName, std::string(31, 'n'));
}

TEST(Enumeration, AnEntryThatNamesNoDeviceIsNamedInAWarningOnce) {
  setenv("VELMO_WAVE_DEVICES", "in:Mic=tone:440;in:Bad=tone:x;;speaker=null;out:Quiet=nul;out:One=null", 1);
  ::testing::internal::CaptureStderr();
  refreshDevices();
  EXPECT_GE(getWaveInDeviceCount(), 1u);
  refreshDevices();  // the same setting again: nothing more
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string tail =
      "\" names no device and is skipped (in:NAME=tone:HZ, in:NAME=wav:PATH, out:NAME=wav:PATH or out:NAME=null)\n";
  // One line for each bad entry, in the order of the setting; the empty entry between the two
  // semicolons is passed over silently.
  EXPECT_EQ(said, "velmo wave: warning: VELMO_WAVE_DEVICES: \"in:Bad=tone:x" + tail +
                      "velmo wave: warning: VELMO_WAVE_DEVICES: \"speaker=null" + tail +
                      "velmo wave: warning: VELMO_WAVE_DEVICES: \"out:Quiet=nul" + tail);
  unsetenv("VELMO_WAVE_DEVICES");
  refreshDevices();
}

TEST(Enumeration, VirtualDevicesComeFirstAndIdsOutsideTheListFail) {
  setenv("VELMO_WAVE_DEVICES", "in:Mic=tone:440;out:One=null;out:=null", 1);
  refreshDevices();
  ASSERT_GE(getWaveInDeviceCount(), 1u);
  ASSERT_GE(getWaveOutDeviceCount(), 2u);
  WaveCaps caps;
  ASSERT_TRUE(getWaveInCaps(0, caps));
  EXPECT_EQ(caps.productName, "Mic");
  ASSERT_TRUE(getWaveOutCaps(0, caps));
  EXPECT_EQ(caps.productName, "One");
  // Device 1 exists but has no name, so it counts in the list while its capabilities fail. The
  // next two ids fail because they name no device at all.
  EXPECT_FALSE(getWaveOutCaps(1, caps));
  EXPECT_FALSE(getWaveOutCaps(static_cast<int>(getWaveOutDeviceCount()), caps));
  EXPECT_FALSE(getWaveInCaps(-2, caps));
  unsetenv("VELMO_WAVE_DEVICES");
  refreshDevices();
}

TEST(Enumeration, TheMapperIsTheFirstVirtualDeviceOfItsDirectionElseAlsaDefault) {
  setenv("VELMO_WAVE_DEVICES", "out:One=null;out:Two=null", 1);
  refreshDevices();
  auto out = deviceInfo(Direction::Out, -1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, DeviceKind::VirtualNull);
  ASSERT_TRUE(out->caps);
  EXPECT_EQ(out->caps->productName, "One");
  // No virtual microphone: the input mapper stays ALSA's default.
  auto in = deviceInfo(Direction::In, -1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, DeviceKind::Mapper);
  EXPECT_EQ(in->alsaName, "default");
  unsetenv("VELMO_WAVE_DEVICES");
  refreshDevices();
  // With no virtual output left, the mapper goes back to ALSA's default, whatever cards are
  // present.
  out = deviceInfo(Direction::Out, -1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->alsaName, "default");
}

}  // namespace
