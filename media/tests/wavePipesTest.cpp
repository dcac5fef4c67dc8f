/*
 * Drives the microphone, codec and speaker pipes through their public interface, on devices
 * described by the text given to useDevices. Several tests check format records, property rules
 * and buffer limits on single pipes; the last one links four pipes into a chain and opens only its
 * head. le32 and record read and build the byte layout the format tests share. Where a device runs
 * on its own, a test waits with eventually on a counter or a file before it judges the result.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "media/tests/audioTestUtil.h"
#include "media/unaVCIDEWave.h"
#include "platform/avifile/wavFile.h"

namespace {

using namespace velmo;
using namespace velmo::media;
using namespace velmo::media::testing;

// The top byte is widened to uint32_t before the shift: as a promoted int, a value from 128 up
// would not fit after moving 24 bits. No bounds are checked, so four bytes must be readable from
// at.
uint32_t le32(const std::vector<uint8_t>& r, size_t at) {
  return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (uint32_t(r[at + 3]) << 24);
}

// Lays out four 32-bit fields at offsets 0, 4, 8 and 12 and leaves the rest zero, so size must be
// at least 16.
std::vector<uint8_t> record(uint32_t tag, uint32_t rate, uint32_t bits, uint32_t channels, size_t size = 20) {
  std::vector<uint8_t> r(size, 0);
  const uint32_t v[] = {tag, rate, bits, channels};
  for (int i = 0; i < 4; ++i) std::memcpy(&r[size_t(i) * 4], &v[i], 4);
  return r;
}

TEST(WavePipes, FormatRecordsOfWaveAndCodecPipes) {
  auto in = base::makeShared<TunavclWaveInDevice>();
  const auto r = in->getFormatExchangeData();
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(le32(r, 0), 1u);
  EXPECT_EQ(le32(r, 4), 44100u);
  EXPECT_EQ(le32(r, 8), 16u);
  EXPECT_EQ(le32(r, 12), 2u);
  EXPECT_EQ(le32(r, 16), 0u);

  auto codec = base::makeShared<TunavclWaveCodecDevice>();
  // The path mixes three separators, and the expected name starts after the colon, the last of
  // them.
  codec->setDriverLibrary("/usr/lib/drivers\\gsm:codec.acm");
  const auto c = codec->getFormatExchangeData();
  ASSERT_EQ(c.size(), 154u);
  EXPECT_EQ(c[20], 0);
  const std::string name = "codec.acm";
  // Each character takes two bytes from offset 24, low byte first, so the nine characters fill
  // bytes 24 to 41 and the terminator starts at 42.
  for (size_t i = 0; i < name.size(); ++i) {
    EXPECT_EQ(c[24 + 2 * i], name[i]);
    EXPECT_EQ(c[25 + 2 * i], 0);
  }
  EXPECT_EQ(c[24 + 2 * name.size()], 0);
  // The microphone pipe was neither loaded nor opened, so its chunk size is still 0 and its
  // position reads as all ones.
  EXPECT_EQ(in->getChunkSize(), 0u);
  EXPECT_EQ(in->getPosition(), ~uint64_t(0));
}

TEST(WavePipes, ReceivedRecordsAreCheckedBeforeUse) {
  useDevices("out:Sink=null");
  auto out = base::makeShared<TunavclWaveOutDevice>();
  out->setDeviceId(0);
  out->loaded();
  // The accepted record comes first, so each rejected one meets a pipe already set to 8000 Hz mono
  // and must leave it that way.
  struct Case {
    const char* name;
    std::vector<uint8_t> rec;
    bool accepted;
  } cases[] = {
      {"PCM 8000 mono", record(1, 8000, 16, 1), true}, {"300 channels", record(1, 8000, 16, 300), false},
      {"0 channels", record(1, 8000, 16, 0), false},   {"0 bits", record(1, 8000, 0, 1), false},
      {"rate 0", record(1, 0, 16, 1), false},          {"too short", std::vector<uint8_t>(19, 1), false},
  };
  for (const auto& c : cases) {
    const WaveFormatEx before = out->waveFormat();
    EXPECT_EQ(out->applyFormat(c.rec.data(), static_cast<uint32_t>(c.rec.size()), false, nullptr), c.accepted)
        << c.name;
    if (!c.accepted) {
      EXPECT_EQ(out->waveFormat().samplesPerSec, before.samplesPerSec) << c.name;
      EXPECT_EQ(out->waveFormat().channels, before.channels) << c.name;
    }
  }
  EXPECT_EQ(out->waveFormat().samplesPerSec, 8000u);
  // 8000 samples a second in 16-bit mono are 16000 bytes, so 640 bytes hold 320 samples, or 40 ms.
  EXPECT_EQ(out->getChunkSize(), 640u);
}

TEST(WavePipes, CodecPipeTakesTheTagOnlyWhenNotImmunableAndDriverFieldsOnlyFromCodecRecords) {
  auto codec = base::makeShared<TunavclWaveCodecDevice>();
  codec->loaded();
  auto rec = record(49, 8000, 16, 1);
  codec->applyFormat(rec.data(), 20, false, nullptr);
  EXPECT_EQ(codec->formatTag(), 1u);  // immunable by default
  codec->formatTagImmunable = false;
  EXPECT_TRUE(codec->applyFormat(rec.data(), 20, false, nullptr));
  EXPECT_EQ(codec->formatTag(), 49u);
  EXPECT_EQ(codec->codec()->outputFormat()->formatTag, 49);
  // A 20-byte record ends before the driver name, so the name stays empty.
  EXPECT_EQ(codec->driverLibrary(), "");
  auto full = record(49, 8000, 16, 1, 154);
  // Byte 25 is zero, so this is one two-byte character, and the zeros after it end the name.
  full[24] = 'x';
  codec->applyFormat(full.data(), 154, false, nullptr);
  EXPECT_EQ(codec->driverLibrary(), "x");
}

TEST(WavePipes, SilenceModeSwitchesVolumeMeasurement) {
  auto in = base::makeShared<TunavclWaveInDevice>();
  EXPECT_FALSE(in->calcVolume());
  in->setSilenceDetectionMode(unasdm_VC);
  EXPECT_TRUE(in->calcVolume());
  // Going from VC to none keeps the measurement on; the later change to DSP turns it off.
  in->setSilenceDetectionMode(unasdm_none);
  EXPECT_TRUE(in->calcVolume());
  in->setSilenceDetectionMode(unasdm_VC);
  in->setSilenceDetectionMode(unasdm_DSP);
  EXPECT_FALSE(in->calcVolume());
}

TEST(WavePipes, NewSampleRateReopensAnActiveMicrophone) {
  useDevices("in:Mic=tone:440");
  auto in = base::makeShared<TunavclWaveInDevice>();
  in->setDeviceId(0);
  in->set_pcm_numChannels(1);
  in->loaded();
  ASSERT_TRUE(in->open()) << in->getOpenErrorText();
  // The pipe is already open, so the new rate has to take effect on a running device; the 640-byte
  // chunk shows that it did.
  in->set_pcm_samplesPerSec(8000);
  EXPECT_TRUE(in->active());
  EXPECT_EQ(in->getChunkSize(), 640u);
  in->set_pcm_samplesPerSec(8000);
  EXPECT_TRUE(in->active());
  EXPECT_FALSE(in->close());
}

TEST(WavePipes, DataProcessingOffPassesCodecInputAndDropsCapture) {
  useDevices("in:Mic=tone:440");
  auto codec = base::makeShared<TunavclWaveCodecDevice>();
  codec->loaded();
  codec->setEnableDataProcessingProperty(false);
  std::vector<uint32_t> got;
  codec->onDataAvailable = [&](unavclInOutPipe*, void*, uint32_t len) { got.push_back(len); };
  uint8_t bytes[100] = {};
  // No wait is needed: the callback must have run once, with the full 100 bytes, by the time write
  // returns.
  EXPECT_EQ(codec->write(bytes, 100, nullptr), 100u);
  EXPECT_EQ(got, std::vector<uint32_t>{100});

  auto in = base::makeShared<TunavclWaveInDevice>();
  in->setDeviceId(0);
  in->set_pcm_samplesPerSec(8000);
  in->set_pcm_numChannels(1);
  in->setEnableDataProcessingProperty(false);
  int chunks = 0;
  in->onDataAvailable = [&](unavclInOutPipe*, void*, uint32_t) { ++chunks; };
  ASSERT_TRUE(in->open());
  // 1280 bytes are two chunks at 8000 Hz mono. Without this wait the zero count below could also
  // come from a device that had not started yet.
  EXPECT_TRUE(eventually([&] { return in->device()->outBytes() >= 1280; }));
  in->close();
  EXPECT_EQ(chunks, 0);
}

TEST(WavePipes, WithoutAConsumerTheOutputWaitsInABoundedQueue) {
  useDevices("in:Mic=tone:440");
  auto in = base::makeShared<TunavclWaveInDevice>();
  in->setDeviceId(0);
  in->set_pcm_samplesPerSec(8000);
  in->set_pcm_numChannels(1);
  in->setOverNum(2);
  in->loaded();
  ASSERT_TRUE(in->device()->hasStream(false));
  ASSERT_TRUE(in->open());
  // 2 chunks of 640 bytes are the limit; the queue may hold one more before it counts overflow.
  ASSERT_TRUE(eventually([&] { return in->device()->outputOverflowBytes() > 0; }));
  // Checked after overflow has been counted, when the queue has already reached its limit: 1920
  // bytes at most, however long the capture goes on.
  EXPECT_LE(in->getAvailableDataLen(1), 3u * 640);
  std::vector<uint8_t> buf(640);
  EXPECT_EQ(in->doRead(buf.data(), 640), 640u);
  in->close();

  auto out = base::makeShared<TunavclWaveOutDevice>();
  in->setConsumer(out.get());
  EXPECT_FALSE(in->device()->hasStream(false));  // chunks go to the consumer only
  in->setConsumer(nullptr);
  EXPECT_TRUE(in->device()->hasStream(false));
}

TEST(WavePipes, AFailedOpenLeavesThePipeInactiveWithTheErrorText) {
  useDevices("in:Mic=tone:440");
  auto in = base::makeShared<TunavclWaveInDevice>();
  // useDevices lists a single input, reached as id 0, so id 5 names no device.
  in->setDeviceId(5);
  EXPECT_FALSE(in->open());
  EXPECT_FALSE(in->active());
  EXPECT_EQ(in->lastOpenResult(), 2u);
  EXPECT_FALSE(in->getOpenErrorText().empty());
}

// Microphone -> encoder -> decoder -> speaker, linked through `consumer`, opened at the head.
TEST(WavePipes, MicrophoneThroughCodecPipesIntoASpeakerGivesTheTone) {
  TempFolder dir;
  const std::string path = dir.file("speaker.wav");
  useDevices("in:Mic=tone:440;out:Speaker=wav:" + path);
  auto mic = base::makeShared<TunavclWaveInDevice>();
  auto enc = base::makeShared<TunavclWaveCodecDevice>();
  auto dec = base::makeShared<TunavclWaveCodecDevice>();
  auto spk = base::makeShared<TunavclWaveOutDevice>();
  // All four pipes stay in the loading state while formats and links are set; loaded follows for
  // each once the chain is complete.
  for (auto* p : std::initializer_list<unavclInOutPipe*>{mic.get(), enc.get(), dec.get(), spk.get()})
    p->beginLoading();
  mic->setDeviceId(0);
  mic->set_pcm_samplesPerSec(8000);
  mic->set_pcm_numChannels(1);
  enc->setFormatTag(49);
  dec->setFormatTag(49);
  // Turns this codec round: it takes encoded data and gives PCM, while enc keeps the default PCM
  // input.
  dec->setInputIsPcm(false);
  spk->setDeviceId(0);
  mic->setConsumer(enc.get());
  enc->setConsumer(dec.get());
  dec->setConsumer(spk.get());
  for (auto* p : std::initializer_list<unavclInOutPipe*>{mic.get(), enc.get(), dec.get(), spk.get()}) p->loaded();

  ASSERT_TRUE(mic->open()) << mic->getOpenErrorText();
  EXPECT_TRUE(enc->active());
  EXPECT_TRUE(dec->active()) << dec->getOpenErrorText();
  EXPECT_TRUE(spk->active()) << spk->getOpenErrorText();
  // The speaker was given no rate here, so 8000 must have come down the chain from the microphone.
  EXPECT_EQ(spk->waveFormat().samplesPerSec, 8000u);
  EXPECT_EQ(enc->codec()->outputFormat()->formatTag, 49);
  ASSERT_TRUE(eventually([&] { return wavSamples(path).size() >= 4000; }));
  EXPECT_FALSE(mic->close());
  // Closing the head must close the chain to its end. The file is read again only after that, when
  // the speaker has finished with it.
  EXPECT_FALSE(spk->active());
  const auto heard = wavSamples(path);
  EXPECT_TRUE(holds440(heard, 8000));
}

}  // namespace
