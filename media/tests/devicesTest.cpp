/*
 * Exercises the driver registry, the codec, the wave devices and the format chooser, first one by
 * one and then joined from microphone to speaker. The devices are virtual: a settings string puts
 * a tone source, a WAV file or a null sink in place before a device is made, so what was played
 * can be read back. Data comes out through handlers at its own pace, so tests poll with a time
 * limit. The order is the same throughout: format and handler, open, write or wait, close, and
 * then a comparison of what was collected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "media/tests/audioTestUtil.h"
#include "media/unaMsAcmCodec.h"
#include "media/unaMsAcmWaveDevices.h"
#include "platform/avifile/wavFile.h"
#include "platform/forms/presenter.h"

namespace {

using namespace velmo;
using namespace velmo::media;
using namespace velmo::media::testing;

// Collects what a device hands on, on its thread.
struct Collector {
  std::mutex mutex;
  std::vector<uint8_t> bytes;
  // One entry for each handler call, which keeps how the data was cut; the joined bytes no longer
  // show it.
  std::vector<uint32_t> sizes;
  // The handler keeps a bare pointer to this collector, so the collector must outlive the last
  // call the device makes. The data is copied during the call, and the device's buffer is not
  // needed afterwards.
  unaDeviceDataHandler handler() {
    return [this](unaMsAcmStreamDevice*, void* data, uint32_t len) {
      std::lock_guard lock(mutex);
      const auto* p = static_cast<const uint8_t*>(data);
      bytes.insert(bytes.end(), p, p + len);
      sizes.push_back(len);
    };
  }
  // Tests poll this while the device may still be appending, hence the lock.
  size_t size() {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
  // An odd last byte is left out by the division. The copy is skipped for no samples, because an
  // empty vector may give memcpy a null pointer.
  std::vector<int16_t> samples() {
    std::lock_guard lock(mutex);
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }
};

// --- enumeration ---

TEST(AcmEnumeration, FindsDriversByTagAndListsTagsOnce) {
  // A root of its own instead of the shared one, so the enumeration counts below are not raised by
  // other tests.
  unaMsAcm root;
  ASSERT_EQ(root.enumDrivers(), 0u);
  ASSERT_GE(root.driverCount(), 2u);
  unaMsAcmDriver* pcm = root.findDriver(1);
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(pcm->getDetails().manufacturerId, 1);
  EXPECT_EQ(pcm->getDetails().productId, 38);
  EXPECT_EQ(pcm->enumerations(), 0u);  // found by its ids, without listing tags
  unaMsAcmDriver* gsm = root.findDriver(49);
  ASSERT_NE(gsm, nullptr);
  EXPECT_EQ(gsm->formatCount(), 0u);  // tags only
  EXPECT_EQ(root.findDriver(85), nullptr);
  // The failed lookup above may have made drivers list their tags. A second lookup of the same
  // missing tag must be answered from what is already known, so no driver's count may move.
  std::vector<uint32_t> before;
  for (size_t i = 0; i < root.driverCount(); ++i) before.push_back(root.getDriver(i)->enumerations());
  EXPECT_EQ(root.findDriver(85), nullptr);
  for (size_t i = 0; i < root.driverCount(); ++i) EXPECT_EQ(root.getDriver(i)->enumerations(), before[i]);
  ASSERT_EQ(gsm->enumFormatTags(0, true, false, nullptr), 0u);
  EXPECT_EQ(gsm->formatCount(), 4u);
  EXPECT_EQ(gsm->getFormat(0)->format->formatTag, 49);
  EXPECT_EQ(root.openDriver("libnothing.so"), nullptr);
}

// --- codec ---

TEST(AcmCodec, SetsTheOtherSideFromTheDriversSuggestion) {
  unaMsAcmDriver* gsm = sharedAcmRoot().findDriver(49);
  ASSERT_NE(gsm, nullptr);
  auto codec = base::make<unaMsAcmCodec>(gsm);
  // With true the given format becomes the output side and the driver supplies the PCM input,
  // which makes an encoder. The decoders further down pass false for the reverse.
  const auto g = acm::makeGsmFormat(8000);
  ASSERT_TRUE(codec->codecSetFormat(true, WaveFormatRecord(&g, sizeof g)));
  EXPECT_EQ(codec->outputFormat()->formatTag, 49);
  EXPECT_EQ(codec->inputFormat()->formatTag, 1);
  EXPECT_EQ(codec->inputFormat()->samplesPerSec, 8000u);
  EXPECT_EQ(codec->inputFormat()->bitsPerSample, 16);

  // A chunk is first 1/25 s of PCM: 22050 * 2 / 25 = 1764 bytes. Opening rounds it up to whole
  // blocks of 640 bytes, so 3 * 640 = 1920, and each block packs into 65 bytes, so 3 * 65 = 195.
  ASSERT_TRUE(codec->codecSetPcmFormat(true, 22050, 49, 1, 16));
  EXPECT_EQ(codec->chunkSize(), 1764u);
  ASSERT_EQ(codec->openDevice(), 0u);
  EXPECT_EQ(codec->chunkSize(), 1920u);  // whole GSM blocks
  EXPECT_EQ(codec->dstChunkSize(), 195u);
  EXPECT_EQ(codec->closeDevice(), 0u);
  EXPECT_FALSE(codec->codecSetPcmFormat(true, 44100, 49, 2, 16));  // GSM is mono
  // A codec without a driver can still be made; it is the setting of a format that fails.
  auto none = base::make<unaMsAcmCodec>(nullptr);
  EXPECT_FALSE(none->codecSetPcmFormat(true, 8000, 49, 1, 16));
}

// Feeds the input in pieces, waits for at least expectOut bytes and returns all that came out. The
// wait needs a lower bound, not the exact size, since a remainder smaller than a chunk may stay
// behind in the codec.
std::vector<uint8_t> runCodec(unaMsAcmCodec& codec, const std::vector<uint8_t>& input, uint32_t piece,
                              size_t expectOut) {
  // The codec's handler points to this local object, so the device has to be closed before the
  // function returns. Another run needs a new handler.
  Collector out;
  codec.dataHandler = out.handler();
  EXPECT_EQ(codec.openDevice(), 0u);
  for (size_t at = 0; at < input.size(); at += piece) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(piece, input.size() - at));
    // the queue holds five chunks: wait for room as a paced producer would
    EXPECT_TRUE(eventually([&] { return codec.getDataAvailable(true) <= 2 * codec.chunkSize(); }));
    EXPECT_EQ(codec.writeData(input.data() + at, n), n);
  }
  EXPECT_TRUE(eventually([&] { return out.size() >= expectOut; }));
  EXPECT_EQ(codec.closeDevice(), 0u);
  std::lock_guard lock(out.mutex);
  return out.bytes;
}

class CodecRoundTrip : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

// Pieces that do not match the chunk size exercise the leftover bytes of the source buffer.
TEST_P(CodecRoundTrip, ToneSurvivesEncoderAndDecoderDevices) {
  const auto [rate, piece] = GetParam();
  unaMsAcmDriver* gsm = sharedAcmRoot().findDriver(49);
  ASSERT_NE(gsm, nullptr);
  const auto source = tone(rate, rate);  // 1 s
  std::vector<uint8_t> pcm(source.size() * 2);
  std::memcpy(pcm.data(), source.data(), pcm.size());

  auto encoder = base::make<unaMsAcmCodec>(gsm);
  ASSERT_TRUE(encoder->codecSetPcmFormat(true, rate, 49, 1, 16));
  const size_t blocks = pcm.size() / 640;
  // Estimates the output with the chunk size before opening. At 22050 Hz the 44100 bytes hold 68
  // blocks and 1764 / 640 gives 2, so 68 / 2 * 65 * 2 - 195 = 4225. The opened codec uses chunks
  // of 1920: 22 whole ones give 66 blocks or 4290 bytes, which still reaches the bound. Without
  // the three blocks taken off, the wait could ask for a tail that never comes.
  const auto packed = runCodec(*encoder, pcm, piece,
                               blocks / (encoder->chunkSize() / 640) * 65 * (encoder->chunkSize() / 640) - 3 * 65);
  // Encoded data must end on a block boundary, since the decoder below is fed one block of 65
  // bytes at a time.
  ASSERT_EQ(packed.size() % 65, 0u);

  auto decoder = base::make<unaMsAcmCodec>(gsm);
  const auto g = acm::makeGsmFormat(rate);
  ASSERT_TRUE(decoder->codecSetFormat(false, WaveFormatRecord(&g, sizeof g)));
  const auto back = runCodec(*decoder, packed, 65, packed.size() / 65 * 640 - 3 * 640);
  std::vector<int16_t> decoded(back.size() / 2);
  if (!decoded.empty()) std::memcpy(decoded.data(), back.data(), decoded.size() * 2);
  // GSM is lossy and the tail may be missing, so the length is held to a loose bound and the sound
  // is judged by its likeness to the source and its 440 Hz tone, not byte by byte.
  ASSERT_GT(decoded.size(), source.size() / 2);
  EXPECT_GT(correlation(source, decoded), 0.95);
  EXPECT_TRUE(holds440(decoded, rate));
}

// At 8000 Hz a chunk is 640 bytes, so pieces of 640 fit and pieces of 500 leave a remainder.
// Pieces of 1764 fall short of the 1920 bytes that the opened codec takes at 22050 Hz.
INSTANTIATE_TEST_SUITE_P(RatesAndPieces, CodecRoundTrip,
                         ::testing::Values(std::make_tuple(8000u, 640u), std::make_tuple(8000u, 500u),
                                           std::make_tuple(22050u, 1764u), std::make_tuple(44100u, 3528u)));

TEST(AcmCodec, InputSilenceIsDroppedBeforeConversion) {
  unaMsAcmDriver* gsm = sharedAcmRoot().findDriver(49);
  auto encoder = base::make<unaMsAcmCodec>(gsm);
  ASSERT_TRUE(encoder->codecSetPcmFormat(true, 8000, 49, 1, 16));
  encoder->setMinVolumeLevel(500);
  encoder->minActiveTime = 0;
  encoder->silenceDetectionMode = unasdm_VC;
  std::vector<uint8_t> quiet(640 * 10, 0);
  Collector out;
  encoder->dataHandler = out.handler();
  ASSERT_EQ(encoder->openDevice(), 0u);
  for (size_t at = 0; at < quiet.size(); at += 640) {
    ASSERT_TRUE(eventually([&] { return encoder->getDataAvailable(true) <= 1280; }));
    encoder->writeData(quiet.data() + at, 640);
  }
  // The queue must be empty before closing; otherwise the zero output could just mean that the
  // data was still waiting. The skipped byte count then shows that the silence was seen and
  // dropped.
  ASSERT_TRUE(eventually([&] { return encoder->getDataAvailable(true) == 0; }));
  EXPECT_EQ(encoder->closeDevice(), 0u);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_GT(encoder->skippedBytes(), 0u);
}

// --- wave devices on virtual devices ---

TEST(WaveInDevice, RecordsTheToneInChunksAtThePaceOfTheClock) {
  // The virtual device has to exist before the object is made, as index 0 refers to the list that
  // this call refreshes.
  useDevices("in:Mic=tone:440");
  auto in = base::make<unaWaveInDevice>(0, 5);
  ASSERT_TRUE(in->waveDeviceSetFormat(WaveFormatRecord(makePcmFormat(8000, 16, 1))));
  EXPECT_EQ(in->caps().productName, "Mic");
  Collector out;
  in->dataHandler = out.handler();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(in->openDevice(), 0u);
  // 8000 bytes are 4000 samples or 500 ms. In chunks of 640 bytes that takes 13 chunks, and the
  // lower limit of 450 ms below proves that they were paced and not delivered at once.
  ASSERT_TRUE(eventually([&] { return out.size() >= 8000; }));  // 500 ms
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(in->closeDevice(), 0u);
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_FALSE(in->isOpen());
  // The sizes are read without the lock, so this has to stay after the close.
  for (uint32_t s : out.sizes) EXPECT_EQ(s, 640u);
  EXPECT_TRUE(holds440(out.samples(), 8000));
  // Opened again it records again.
  const size_t before = out.size();
  ASSERT_EQ(in->openDevice(), 0u);
  EXPECT_TRUE(eventually([&] { return out.size() >= before + 1280; }));
  EXPECT_EQ(in->closeDevice(), 0u);
}

TEST(WaveInDevice, QueryAndErrorsLeaveItClosed) {
  useDevices("in:Mic=tone:440");
  auto in = base::make<unaWaveInDevice>(0, 5);
  ASSERT_TRUE(in->waveDeviceSetFormat(WaveFormatRecord(makePcmFormat(8000, 16, 1))));
  // With true the open is only a query: it reports success for a usable format but leaves the
  // device closed.
  EXPECT_EQ(in->openDevice(true), 0u);
  EXPECT_FALSE(in->isOpen());
  // Only one input is configured, so index 7 does not exist. Setting the format still works, and
  // the error appears at the open.
  auto missing = base::make<unaWaveInDevice>(7, 5);
  ASSERT_TRUE(missing->waveDeviceSetFormat(WaveFormatRecord(makePcmFormat(8000, 16, 1))));
  const MMRESULT r = missing->openDevice();
  EXPECT_EQ(r, wave::MMSYSERR_BADDEVICEID);
  EXPECT_FALSE(missing->isOpen());
  EXPECT_FALSE(missing->getErrorText(r).empty());
}

// Gives an empty result when the file cannot be opened, so callers can poll it before the speaker
// has created the file.
std::vector<uint8_t> wavData(const std::string& path) {
  avifile::WavFile f;
  std::vector<uint8_t> data;
  if (f.open(path) == avifile::AVIERR_OK) f.readData(0, static_cast<size_t>(f.dataBytes()), data);
  return data;
}

TEST(WaveOutDevice, PlaysWhatWasQueuedOnceAndNothingStale) {
  TempFolder dir;
  const std::string path = dir.file("out.wav");
  useDevices("out:Speaker=wav:" + path);
  auto out = base::make<unaWaveOutDevice>(0, 20);
  ASSERT_TRUE(out->waveDeviceSetFormat(WaveFormatRecord(makePcmFormat(8000, 16, 1))));
  ASSERT_EQ(out->chunkSize(), 640u);
  std::atomic<uint64_t> fed{0};
  out->onFeedChunk = [&](unaMsAcmStreamDevice*, void*, uint32_t n) { fed += n; };
  ASSERT_EQ(out->openDevice(), 0u);
  std::vector<uint8_t> data(640 * 8);  // the rest makes two chunks: enough to start again
  // Values run from 1 to 251, so silence never looks like data. As 640 is no multiple of 251,
  // neighbouring chunks differ: the first starts with 1, the second with 139. A repeated or
  // swapped chunk therefore fails the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(1 + i % 251);
  // A failed assertion in here leaves only the lambda, and the test goes on.
  const auto write = [&](size_t from, size_t to) {
    for (size_t at = from; at < to; at += 640)
      ASSERT_GT(out->writeData(data.data() + at, static_cast<uint32_t>(std::min<size_t>(640, to - at))), 0u);
  };
  // Six chunks and a part of one: the part waits for the rest of its chunk.
  write(0, 640 * 6 + 100);
  ASSERT_TRUE(eventually([&] { return wavData(path).size() == 640 * 6; }));
  // 100 ms is longer than two chunks of 40 ms, time enough for a stale chunk or a padded part to
  // show up in the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(wavData(path).size(), 640u * 6);
  write(640 * 6 + 100, data.size());
  ASSERT_TRUE(eventually([&] { return wavData(path).size() == data.size(); }));
  EXPECT_EQ(fed.load(), data.size());
  EXPECT_EQ(out->closeDevice(), 0u);
  EXPECT_EQ(wavData(path), data);
}

TEST(WaveOutDevice, OneChunkWaitsAndCountsUnderrunsASecondStartsPlayback) {
  useDevices("out:Sink=null");
  auto out = base::make<unaWaveOutDevice>(0, 5);
  ASSERT_TRUE(out->waveDeviceSetFormat(WaveFormatRecord(makePcmFormat(8000, 16, 1))));
  std::atomic<int> feeds{0};
  out->onFeedChunk = [&](unaMsAcmStreamDevice*, void*, uint32_t) { ++feeds; };
  ASSERT_EQ(out->openDevice(), 0u);
  std::vector<uint8_t> chunk(640);
  out->writeData(chunk.data(), 640);
  // Waiting for two underruns shows that the device had its chances to play the lone chunk; only
  // then does a feed count of zero mean anything. The second chunk releases both, hence exactly
  // two feeds.
  EXPECT_TRUE(eventually([&] { return out->underrunCount() >= 2; }, 2000));
  EXPECT_EQ(feeds.load(), 0);
  out->writeData(chunk.data(), 640);
  EXPECT_TRUE(eventually([&] { return feeds.load() == 2; }, 2000));
  EXPECT_EQ(out->closeDevice(), 0u);
}

TEST(WaveOutDevice, CloseDropsWhatIsQueuedAndReturnsSoon) {
  useDevices("out:Sink=null");
  auto out = base::make<unaWaveOutDevice>(0, 100);
  ASSERT_TRUE(out->waveDeviceSetFormat(WaveFormatRecord(makePcmFormat(8000, 16, 1))));
  ASSERT_EQ(out->openDevice(), 0u);
  std::vector<uint8_t> second(16000);  // 1 s
  // Two seconds are queued in all, so a close that played them out would break the limit of one
  // second.
  out->writeData(second.data(), 16000);
  out->writeData(second.data(), 16000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(out->closeDevice(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_LE(out->getDataAvailable(true), out->chunkSize());  // dropped down to one chunk
  ASSERT_EQ(out->openDevice(), 0u);
  EXPECT_EQ(out->getDataAvailable(true), 0u);  // which a new open does not play
  EXPECT_EQ(out->closeDevice(), 0u);
}

// The whole road without the pipes: microphone, encoder, decoder, speaker.
TEST(DeviceChain, ToneFromTheMicrophoneReachesTheSpeakerThroughGsm) {
  TempFolder dir;
  const std::string path = dir.file("heard.wav");
  useDevices("in:Mic=tone:440;out:Speaker=wav:" + path);
  unaMsAcmDriver* gsm = sharedAcmRoot().findDriver(49);
  auto in = base::make<unaWaveInDevice>(0, 5);
  auto enc = base::make<unaMsAcmCodec>(gsm);
  auto dec = base::make<unaMsAcmCodec>(gsm);
  auto out = base::make<unaWaveOutDevice>(0, 5);
  const WaveFormatEx pcm = makePcmFormat(8000, 16, 1);
  ASSERT_TRUE(in->waveDeviceSetFormat(WaveFormatRecord(pcm)));
  ASSERT_TRUE(enc->codecSetPcmFormat(true, 8000, 49, 1, 16));
  ASSERT_TRUE(dec->codecSetPcmFormat(false, 8000, 49, 1, 16));
  ASSERT_TRUE(out->waveDeviceSetFormat(WaveFormatRecord(pcm)));
  in->dataHandler = [&](unaMsAcmStreamDevice*, void* d, uint32_t n) { enc->writeData(d, n); };
  enc->dataHandler = [&](unaMsAcmStreamDevice*, void* d, uint32_t n) { dec->writeData(d, n); };
  dec->dataHandler = [&](unaMsAcmStreamDevice*, void* d, uint32_t n) { out->writeData(d, n); };
  // Opened from the speaker back to the microphone and closed the other way round, so each handler
  // finds the next device open for as long as data can arrive.
  ASSERT_EQ(out->openDevice(), 0u);
  ASSERT_EQ(dec->openDevice(), 0u);
  ASSERT_EQ(enc->openDevice(), 0u);
  ASSERT_EQ(in->openDevice(), 0u);
  ASSERT_TRUE(eventually([&] { return wavData(path).size() >= 8000; }));  // 0.5 s heard
  EXPECT_EQ(in->closeDevice(), 0u);
  EXPECT_EQ(enc->closeDevice(), 0u);
  EXPECT_EQ(dec->closeDevice(), 0u);
  EXPECT_EQ(out->closeDevice(), 0u);
  const auto bytes = wavData(path);
  std::vector<int16_t> heard(bytes.size() / 2);
  if (!heard.empty()) std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
  EXPECT_TRUE(holds440(heard, 8000));
}

TEST(FormatChooser, OffersDeviceFormatsThroughThePresenter) {
  useDevices("in:Mic=tone:440");
  auto scripted = std::make_shared<forms::ScriptedPresenter>();
  auto old = forms::setPresenter(scripted);
  WaveFormatRecord f;
  // An empty answer stands for no choice and gives 515; the answer 0 further down picks the first
  // option, gives 0 and fills the record.
  scripted->answerChoice(std::nullopt);
  EXPECT_EQ(chooseDeviceFormat(f, true), 515u);
  const auto req = scripted->choosers().at(0);
  ASSERT_FALSE(req.options.empty());
  for (const auto& o : req.options) EXPECT_EQ(o.rfind("PCM: ", 0), 0u) << o;  // hardware: PCM only
  ASSERT_GE(req.defaultIndex, 0);                                             // starts from 44100 Hz 16-bit stereo
  scripted->answerChoice(0);
  EXPECT_EQ(chooseDeviceFormat(f, true), 0u);
  EXPECT_EQ(f->formatTag, 1);
  forms::setPresenter(old);
}

}  // namespace
