/*
 * Exercises a stream device's checks on format, volume, silence and queue limits without sound
 * hardware. ProbeDevice replaces the steps that would touch a platform device and exposes inner
 * calls, so a test sets a format, switches on a detector and hands chunks to check(). That call
 * tells whether the chunk passes, while onThreshold records what was reported. Volume, silence
 * state and queued bytes live in the device, so the tests build new ones rather than share one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "media/tests/audioTestUtil.h"
#include "media/unaMsAcmClasses.h"
#include "platform/acm/acm.h"
#include "platform/base/clock.h"

namespace {

using namespace velmo;
using namespace velmo::media;
using namespace velmo::media::testing;

// A stream device without a platform device: its checks are reached directly.
class ProbeDevice : public unaMsAcmStreamDevice {
public:
  explicit ProbeDevice(bool inputPrimary = true) : unaMsAcmStreamDevice(true, false, 5, 5, true), in_(inputPrimary) {}
  bool usesInputFormat() const override { return in_; }
  MMRESULT prepareHeader(unaMsAcmDeviceHeader&) override { return 0; }
  MMRESULT unprepareHeader(unaMsAcmDeviceHeader&) override { return 0; }
  bool check(const void* data, uint32_t len, bool isInput = true) { return checkChunk(data, len, isInput); }
  MMRESULT reset() { return streamDeviceReset(); }
  uint32_t feed(void* buf, uint32_t len) { return feedChunk(buf, len); }

protected:
  // A query is marked with bit 0 of the flags, because doOpen() gets the flags but no query
  // argument.
  MMRESULT open(bool query, uint32_t timeout, uint32_t flags) override {
    return unaMsAcmStreamDevice::open(query, timeout, flags | (query ? 1 : 0));
  }
  // Idles until asked to stop and takes nothing from the queue, so written bytes stay counted and
  // a test can reach the limit exactly.
  void execute() override {
    while (!shouldStop()) sleep(50);
  }
  MMRESULT doOpen(uint32_t flags) override {
    unaMsAcmStreamDevice::doOpen(flags);
    // A query leaves the handle as it was, which lets QueryOpensNothing find the device closed.
    if (!(flags & 1)) deviceHandle_ = 1;
    return 0;
  }

private:
  bool in_;
};

// Builds the record for the two-argument setFormat(); the other overload takes a pointer and a
// size in bytes.
WaveFormatRecord rec(const WaveFormatEx& f) { return WaveFormatRecord(f); }

TEST(FormatTexts, ResultsFormatsAndTagNames) {
  EXPECT_EQ(mmErrorText(0), "unknown error code");
  EXPECT_EQ(getErrorText(0), "0: unknown error code.");
  EXPECT_EQ(getErrorText(2), "2: device ID out of range.");
  EXPECT_EQ(getErrorText(515), "515: CANCELED.");
  EXPECT_EQ(formatText(8000, 8, 1), "8,000 Hz; 8 Bit; Mono");
  EXPECT_EQ(formatText(44100, 16, 3), "44,100 Hz; 16 Bit; 3 channels");
  EXPECT_EQ(formatText(192000, 24, 2), "192,000 Hz; 24 Bit; Stereo");
  struct Tag {
    uint32_t tag;
    const char* name;
  } tags[] = {{1, "PCM"}, {4, "#4"}, {49, "GSM"}, {113, "VOXW"}, {305, "ACELP"}, {352, "MSA"}, {116, "#116"}};
  // A tag without a known name comes out as its number after '#', as 4 and 116 do.
  for (const auto& t : tags) EXPECT_EQ(formatTagName(t.tag), t.name);
  EXPECT_EQ(formatDescription(makePcmFormat(44100, 16, 2)), "PCM: 44,100 Hz; 16 Bit; Stereo");
  const WaveFormatEx f = makePcmFormat(22050, 16, 1);
  EXPECT_EQ(f.blockAlign, 2);
  EXPECT_EQ(f.avgBytesPerSec, 44100u);
}

// Chunk size is bytes per second over chunks per second: 44100 * 4 / 25 = 7056. Where 25 does not
// divide evenly a smaller number is expected: 11020 / 25 is 440.8, but 11020 / 20 is 551. For
// 11111 even 5 leaves a remainder, and 2222.2 is rounded up to 2223.
TEST(StreamDevice, ChunkSizesFollowTheFormat) {
  struct Case {
    const char* name;
    WaveFormatEx format;
    uint32_t chunk, perSecond;
  };
  WaveFormatEx adpcm;
  // Block align and byte rate are not filled in, so the size cannot be derived and a fixed 512
  // bytes is expected.
  adpcm.formatTag = 2;
  adpcm.channels = 1;
  adpcm.samplesPerSec = 8000;
  adpcm.bitsPerSample = 4;
  const Case cases[] = {
      {"44100 stereo", makePcmFormat(44100, 16, 2), 7056, 25},
      {"22050 mono", makePcmFormat(22050, 16, 1), 1764, 25},
      {"8000 8-bit", makePcmFormat(8000, 8, 1), 320, 25},
      {"8000 16-bit", makePcmFormat(8000, 16, 1), 640, 25},
      {"11020 8-bit", makePcmFormat(11020, 8, 1), 551, 20},
      {"11111 8-bit", makePcmFormat(11111, 8, 1), 2223, 5},
      {"11025 8-bit", makePcmFormat(11025, 8, 1), 441, 25},
      {"GSM 8000", acm::makeGsmFormat(8000).wfx, 65, 25},
      {"no block align", adpcm, 512, 25},
  };
  for (const auto& c : cases) {
    auto d = base::make<ProbeDevice>();
    ASSERT_TRUE(d->setFormat(true, &c.format, sizeof c.format)) << c.name;
    EXPECT_EQ(d->chunkSize(), c.chunk) << c.name;
    EXPECT_EQ(d->chunksPerSecond(), c.perSecond) << c.name;
  }
}

TEST(StreamDevice, RefusesFormatsThatWouldOverrunOrDivideByZero) {
  struct Case {
    const char* name;
    WaveFormatEx format;
  } cases[] = {
      {"no channels", makePcmFormat(8000, 16, 0)},
      {"300 channels", makePcmFormat(8000, 16, 300)},
      {"PCM of 0 bits", makePcmFormat(8000, 0, 1)},
  };
  for (const auto& c : cases) {
    auto d = base::make<ProbeDevice>();
    EXPECT_FALSE(d->setFormat(true, &c.format, sizeof c.format)) << c.name;
    // A refused format must not be stored, or later steps would compute with it.
    EXPECT_EQ(d->inputFormat(), nullptr) << c.name;
  }
  auto d = base::make<ProbeDevice>();
  EXPECT_FALSE(d->setFormat(true, nullptr, 0));
  const WaveFormatEx ok = makePcmFormat(8000, 16, 1);
  // The contents are valid, so the stated size alone must cause the refusal.
  EXPECT_FALSE(d->setFormat(true, &ok, 12));  // shorter than a format record
}

TEST(StreamDevice, VolumeIsTheRmsOfEachChannel) {
  struct Case {
    const char* name;
    WaveFormatEx format;
    std::vector<uint8_t> data;
    std::vector<uint32_t> volumes;
  };
  auto le16 = [](std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    // Low byte first, as PCM samples are stored: -2000 becomes 0x30, 0xF8.
    for (int s : v) out.push_back(static_cast<uint8_t>(s)), out.push_back(static_cast<uint8_t>(s >> 8));
    return out;
  };
  // Signs must not cancel: the right channel alternates between 2000 and -2000, with a mean of 0
  // but an RMS of 2000. Samples of 8 bits are centred on 128 and scaled to 16 bits: 138 - 128 =
  // 10, times 256 is 2560.
  const Case cases[] = {
      {"16-bit stereo",
       makePcmFormat(8000, 16, 2),
       le16({1000, 2000, 1000, -2000, 1000, 2000, 1000, -2000}),
       {1000, 2000}},
      {"8-bit mono", makePcmFormat(8000, 8, 1), {138, 118, 138, 118}, {2560}},
      {"silence", makePcmFormat(8000, 16, 1), le16({0, 0, 0, 0}), {0}},
  };
  for (const auto& c : cases) {
    auto d = base::make<ProbeDevice>();
    ASSERT_TRUE(d->setFormat(true, rec(c.format)));
    d->setCalcVolume(true);
    EXPECT_TRUE(d->check(c.data.data(), static_cast<uint32_t>(c.data.size())));
    for (size_t ch = 0; ch < c.volumes.size(); ++ch)
      EXPECT_EQ(d->getVolume(static_cast<uint32_t>(ch)), c.volumes[ch]) << c.name;
    // A channel number beyond the format's channels reads as channel 0.
    EXPECT_EQ(d->getVolume(256), d->getVolume(0));
  }
}

TEST(StreamDevice, CompressedSideIsNeverMeasured) {
  auto d = base::make<ProbeDevice>();
  const auto gsm = acm::makeGsmFormat(8000);
  ASSERT_TRUE(d->setFormat(true, rec(makePcmFormat(8000, 16, 1))));
  // One device gets a side that can be measured, PCM input, and one that cannot, GSM output.
  ASSERT_TRUE(d->setFormat(false, &gsm.wfx, sizeof gsm));
  d->setCalcVolume(true);
  std::vector<int16_t> loud(320, 8000);
  d->check(loud.data(), 640, true);
  EXPECT_EQ(d->getVolume(0), 8000u);
  // Taken as samples, these zeros would pull the level from 8000 down to 0.
  std::vector<uint8_t> packed(65, 0);
  d->check(packed.data(), 65, false);  // GSM bytes leave the volume alone
  EXPECT_EQ(d->getVolume(0), 8000u);
}

TEST(StreamDevice, MinVolumeLevelTurnsVolumeOnAndZeroRestoresIt) {
  auto d = base::make<ProbeDevice>();
  EXPECT_FALSE(d->calcVolume());
  d->setMinVolumeLevel(300);
  EXPECT_TRUE(d->calcVolume());
  // Volume is already on because of the first level. If this call remembered that as the state to
  // restore, the 0 below would leave it on.
  d->setMinVolumeLevel(400);
  d->setMinVolumeLevel(0);
  EXPECT_FALSE(d->calcVolume());
}

// Chunks of 40 ms at 8000 Hz, a level of 500, minActiveTime 100 ms, time moved by a fake clock.
TEST(StreamDevice, VoiceSilenceHoldsForMinActiveTimeThenDrops) {
  // The fake clock is in place before the device exists and, by reverse order of destruction,
  // outlives it.
  base::FakeClock fake(5000);
  base::ScopedClock scoped(fake);
  auto d = base::make<ProbeDevice>();
  ASSERT_TRUE(d->setFormat(true, rec(makePcmFormat(8000, 16, 1))));
  d->setMinVolumeLevel(500);
  d->minActiveTime = 100;
  d->silenceDetectionMode = unasdm_VC;
  std::vector<int32_t> reports;
  d->onThreshold = [&](unaMsAcmStreamDevice*, int32_t& pass) { reports.push_back(pass); };
  d->reset();
  const std::vector<int16_t> loud(320, 2000), quiet(320, 10);
  struct Step {
    bool loud;
    bool passes;
    size_t reports;  // reports made so far
  } steps[] = {
      {true, true, 1},                     // the first chunk after a reset is always reported
      {false, true, 1},                    // silence begins: held
      {false, true, 1},                    // 40 ms
      {false, true, 1},                    // 80 ms: unmeasured still
      {false, false, 2},                   // 120 ms, more than 100 ms after the first: silent, reported
      {false, false, 2}, {true, true, 3},  // sound ends silence at once
      {true, true, 3},
  };
  // Chunk i is checked at 5000 + 40 * i. Silence starts at 5040, so the chunk at 5160 is the first
  // one past the 100 ms.
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(d->check((s.loud ? loud : quiet).data(), 640), s.passes) << i;
    EXPECT_EQ(reports.size(), s.reports) << i;
    fake.advance(40);
  }
  // A report of -1 means passing and 0 means silent.
  EXPECT_EQ(reports.back(), -1);
  EXPECT_EQ(reports[1], 0);
}

TEST(StreamDevice, TurningVoiceDetectionOffAfterSilenceReportsPassingOnce) {
  auto d = base::make<ProbeDevice>();
  ASSERT_TRUE(d->setFormat(true, rec(makePcmFormat(8000, 16, 1))));
  d->setMinVolumeLevel(500);
  d->silenceDetectionMode = unasdm_VC;
  std::vector<int32_t> reports;
  d->onThreshold = [&](unaMsAcmStreamDevice*, int32_t& pass) { reports.push_back(pass); };
  d->reset();
  const std::vector<int16_t> quiet(320, 10);
  // With minActiveTime left at its default, a quiet first chunk after the reset is dropped at
  // once.
  EXPECT_FALSE(d->check(quiet.data(), 640));
  ASSERT_EQ(reports, std::vector<int32_t>{0});
  d->silenceDetectionMode = unasdm_none;
  EXPECT_TRUE(d->check(quiet.data(), 640));
  EXPECT_EQ(reports.size(), 1u);  // none: no event
  d->silenceDetectionMode = unasdm_VC;
  // A level of 0 ends detection although the mode is still unasdm_VC. The last report said silent,
  // so the next chunk reports -1 once and later ones pass without a report.
  d->setMinVolumeLevel(0);
  EXPECT_TRUE(d->check(quiet.data(), 640));
  EXPECT_EQ(reports, (std::vector<int32_t>{0, -1}));
  EXPECT_TRUE(d->check(quiet.data(), 640));
  EXPECT_EQ(reports.size(), 2u);
}

TEST(StreamDevice, DspSilenceDropsDigitalSilenceAndPassesATone) {
  auto d = base::make<ProbeDevice>();
  ASSERT_TRUE(d->setFormat(true, rec(makePcmFormat(22050, 16, 1))));
  d->silenceDetectionMode = unasdm_DSP;
  d->reset();
  // 882 samples at 22050 Hz are 40 ms or 1764 bytes, one whole chunk of this format.
  std::vector<int16_t> silence(882, 0);
  EXPECT_FALSE(d->check(silence.data(), 1764));
  auto t = tone(22050, 882, 700, 16000);
  EXPECT_TRUE(d->check(t.data(), 1764));
}

TEST(StreamDevice, WriteDataRefusesWhenClosedOrOverTheLimit) {
  auto d = base::make<ProbeDevice>();
  ASSERT_TRUE(d->setFormat(true, rec(makePcmFormat(8000, 16, 1))));
  std::vector<uint8_t> chunk(640);
  EXPECT_EQ(d->writeData(chunk.data(), 640), 0u);  // closed
  // Two chunks of 640 bytes make a limit of 1280, compared with what is already queued. At 0, 640
  // and 1280 a write is taken; at 1920 the fourth is refused whole and counted as overflow.
  d->setInputChunkCount(2);
  ASSERT_EQ(d->openDevice(), 0u);
  EXPECT_EQ(d->writeData(chunk.data(), 640), 640u);
  EXPECT_EQ(d->writeData(chunk.data(), 640), 640u);
  EXPECT_EQ(d->writeData(chunk.data(), 640), 640u);  // at the limit, not over it
  EXPECT_EQ(d->writeData(chunk.data(), 640), 0u);
  EXPECT_EQ(d->inputOverflowBytes(), 640u);
  EXPECT_EQ(d->closeDevice(), 0u);
  EXPECT_FALSE(d->isOpen());
}

TEST(StreamDevice, QueryOpensNothing) {
  auto d = base::make<ProbeDevice>();
  ASSERT_TRUE(d->setFormat(true, rec(makePcmFormat(8000, 16, 1))));
  // A query returns 0 just as a real open does, so isOpen() is what tells them apart.
  EXPECT_EQ(d->openDevice(true), 0u);
  EXPECT_FALSE(d->isOpen());
}

}  // namespace
