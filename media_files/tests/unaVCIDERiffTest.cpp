// The WAV file pipe: reading with onDataAvailable and onStreamIsDone, saving that loses
// nothing, GSM through the codec, and its failures.

#include "media_files/unaVCIDERiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>


#include "media_files/tests/streamHarness.h"
#include "tests/support/outsideTool.h"
#include "tests/support/toneAnalysis.h"

namespace {

using namespace velmo;
using namespace velmo::media_files;
using namespace velmo::media_files::testing;
using test_support::runTool;
using test_support::TempFolder;
using test_support::writeFile;

// Calls loaded() before the test touches the pipe, so the settings that follow are made on a pipe
// that has finished loading.
std::shared_ptr<TunavclWaveRiff> makePipe() {
  auto pipe = base::makeShared<TunavclWaveRiff>();
  pipe->loaded();
  return pipe;
}

TEST(WaveRiffPipe, ReadsInChunksThenSignalsTheEndOnceAndCloses) {
  TempFolder folder;
  writeFile(folder.file("r.wav"), pcmWavBytes(8000, 8, 1, Bytes(8000, 60)));
  auto pipe = makePipe();
  Collected got;
  pipe->onDataAvailable = [&](media::unavclInOutPipe*, void* data, std::uint32_t len) { got.add(data, len); };
  pipe->onStreamIsDone = [&](TunavclWaveRiff* sender) {
    EXPECT_EQ(sender, pipe.get());
    got.done();
  };
  pipe->setFileName(folder.file("r.wav"));
  ASSERT_TRUE(pipe->open());
  ASSERT_TRUE(got.waitUntil([&] { return got.doneCalls >= 1; }));
  // Waiting for the pipe to go inactive before counting gives a wrongly repeated end signal time
  // to show up in doneCalls.
  ASSERT_TRUE(eventually([&] { return !pipe->active(); }));
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.doneCalls, 1);
  // 8000 bytes fill exactly 25 chunks of 320. The reader finds the end only when it asks for more,
  // so a 26th chunk made wholly of silence follows.
  ASSERT_EQ(got.chunks.size(), 26u);
  for (const auto& c : got.chunks) EXPECT_EQ(c.size(), 320u);
}

TEST(WaveRiffPipe, WithoutAutoCloseTheEndIsSignalledUntilTheHostCloses) {
  TempFolder folder;
  writeFile(folder.file("r.wav"), pcmWavBytes(8000, 8, 1, Bytes(800, 60)));
  auto pipe = makePipe();
  pipe->autoCloseOnDone = false;
  Collected got;
  pipe->onStreamIsDone = [&](TunavclWaveRiff*) { got.done(); };
  pipe->setFileName(folder.file("r.wav"));
  ASSERT_TRUE(pipe->open());
  // Three signals prove the repetition: the done state stays set after the 800 bytes have run out,
  // and each further pass reports it again until close().
  ASSERT_TRUE(got.waitUntil([&] { return got.doneCalls >= 3; }));
  EXPECT_TRUE(pipe->active());
  pipe->close();
  EXPECT_FALSE(pipe->active());
}

TEST(WaveRiffPipe, TheReadersFormatIsTheFiles) {
  TempFolder folder;
  writeFile(folder.file("s.wav"), pcmWavBytes(22050, 16, 2, Bytes(8820, 0)));
  auto pipe = makePipe();
  pipe->setFileName(folder.file("s.wav"));
  // Asked before open(): the format comes from the file as soon as its name is set. The record
  // holds little-endian 32-bit fields, with the rate at 4, the bits at 8 and the channels at 12.
  const auto record = pipe->getFormatExchangeData();
  ASSERT_EQ(record.size(), 20u);
  EXPECT_EQ(le32At(record, 4), 22050u);
  EXPECT_EQ(le32At(record, 8), 16u);
  EXPECT_EQ(le32At(record, 12), 2u);
  EXPECT_EQ(pipe->pcm_samplesPerSec(), 22050u);
  EXPECT_EQ(pipe->pcm_bitsPerSample(), 16u);
  EXPECT_EQ(pipe->pcm_numChannels(), 2u);
  EXPECT_EQ(pipe->waveFormat().extraSize, 0);
  // The direction does not change while active.
  ASSERT_TRUE(pipe->open());
  pipe->setIsInput(false);
  EXPECT_TRUE(pipe->isInput());
  pipe->close();
}

// One saving run. The tag is the WAV format tag, 1 for PCM and 49 for GSM; rate, bits and bytes
// describe the PCM handed in, also when the file stores GSM.
struct SaveCase {
  const char* what;
  std::uint32_t tag;
  std::uint32_t rate, bits;
  std::size_t bytes;
};

// GoogleTest finds this overload by argument lookup and prints the case's description instead of
// the raw bytes of the struct.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.what; }

class Saving : public ::testing::TestWithParam<SaveCase> {};

// Nothing is lost at the end, and sox reads what went in.
TEST_P(Saving, StoresEverythingAndSoxReadsIt) {
  const SaveCase& c = GetParam();
  TempFolder folder;
  const std::string file = folder.file("out.wav");
  auto pipe = makePipe();
  pipe->set_pcm_samplesPerSec(c.rate);
  pipe->set_pcm_bitsPerSample(c.bits);
  pipe->set_pcm_numChannels(1);
  pipe->setFormatTag(c.tag);
  Bytes data;
  if (c.bits == 16) {
    const auto tone = test_support::tone(c.rate, c.bytes / 2);
    data.resize(c.bytes);
    std::memcpy(data.data(), tone.data(), c.bytes);
  } else {
    data.resize(c.bytes);
    // 8-bit WAV samples are unsigned around 128; an amplitude of 100 keeps them between 28 and
    // 228, so the conversion to a byte cannot overflow.
    for (std::size_t i = 0; i < c.bytes; ++i) data[i] = std::uint8_t(128 + 100 * std::sin(double(i) * 0.3454));
  }
  ASSERT_TRUE(pipe->saveToFile(file, data.data(), std::uint32_t(data.size()))) << c.what;
  EXPECT_FALSE(pipe->active());
  // sox writes the samples without a header to its standard output, so for PCM they can be
  // compared byte for byte with what was saved.
  const Bytes raw = runTool({"sox", file, "-t", "raw", "-"}).out;
  if (c.tag == 1) {
    EXPECT_EQ(raw, data) << c.what;
    // A PCM header takes 44 bytes. The odd case therefore gives 44 + 1001 = 1045 bytes, which also
    // pins that no padding byte follows the data.
    EXPECT_EQ(readAll(file).size(), 44 + data.size());
  } else {
    const auto decoded = asSamples(raw);
    // A GSM block in a WAV file codes 320 samples, so the count is rounded up to whole blocks.
    // Here 32000 bytes are 16000 samples, exactly 50 blocks, and the rounding adds nothing.
    EXPECT_EQ(decoded.size(), (data.size() / 2 + 319) / 320 * 320) << c.what;
    EXPECT_TRUE(test_support::holds440(decoded, c.rate)) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Saving,
                         ::testing::Values(SaveCase{"16000 bytes of 8000/8/1", 1, 8000, 8, 16000},
                                           SaveCase{"an odd count of 8000/8/1", 1, 8000, 8, 1001},
                                           SaveCase{"22050/16/1", 1, 22050, 16, 44100},
                                           SaveCase{"GSM from 8000/16/1", 49, 8000, 16, 32000}),
                         [](const ::testing::TestParamInfo<SaveCase>& p) {
                           // Test names may hold only letters, digits and underscores, so the
                           // index is used; the descriptions contain spaces and slashes.
                           return "case" + std::to_string(p.index);
                         });

TEST(WaveRiffPipe, SavingAnswersFalseWhenNothingCouldBeStored) {
  TempFolder folder;
  auto pipe = makePipe();
  const Bytes data(100, 1);
  EXPECT_FALSE(pipe->saveToFile(folder.file("a.wav"), nullptr, 100));
  EXPECT_FALSE(pipe->saveToFile(folder.file("a.wav"), data.data(), 0));
  EXPECT_FALSE(pipe->saveToFile(folder.file("missing/a.wav"), data.data(), 100));
  // 11 is MMSYSERR_INVALPARAM, the result of an open that was refused; here the folder for the
  // file does not exist.
  EXPECT_EQ(pipe->lastOpenResult(), 11u);
  // A pipe that was reading saves all the same: it is closed first.
  writeFile(folder.file("in.wav"), pcmWavBytes(44100, 16, 2, Bytes(17640, 3)));
  auto reading = makePipe();
  reading->setFileName(folder.file("in.wav"));
  reading->autoCloseOnDone = false;
  ASSERT_TRUE(reading->open());
  EXPECT_TRUE(reading->saveToFile(folder.file("b.wav"), data.data(), 100));
  // 44 header bytes and the 100 bytes given: nothing of the file that was being read ends up in
  // the new one.
  EXPECT_EQ(readAll(folder.file("b.wav")).size(), 144u);
}

struct MalformedCase {
  const char* what;
  Bytes file;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.what; }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, AreRefusedWithoutACrash) {
  TempFolder folder;
  writeFile(folder.file("m.wav"), GetParam().file);
  auto pipe = makePipe();
  pipe->setFileName(folder.file("m.wav"));
  EXPECT_FALSE(pipe->open()) << GetParam().what;
  // The different defects share one open result, because the device refuses a status other than
  // ready with the same code.
  EXPECT_EQ(pipe->lastOpenResult(), 11u);
  EXPECT_FALSE(pipe->active());
}

// Wraps the format in 5000 nested lists while the data stay directly under RIFF. The reader
// descends at most 32 levels and treats deeper lists as leaves, so it finds the data but never the
// format.
Bytes deepLists() {
  Bytes inner = chunk("fmt ", fmtPayload(1, 1, 8000, 8));
  for (int i = 0; i < 5000; ++i) inner = container("LIST", "NEST", {inner});
  return container("RIFF", "WAVE", {inner, chunk("data", Bytes(8, 1))});
}

// The cases fail at different steps. 100 zero bytes are not RIFF, a 10-byte format is below the 16
// bytes needed, zero channels or a zero rate fail the range check, and the nested and oversized
// files yield no format at all.
INSTANTIATE_TEST_SUITE_P(
    Files, Malformed,
    ::testing::Values(
        MalformedCase{"the format below the nesting cap", deepLists()},
        MalformedCase{"huge sizes and no format",
                      container("RIFF", "WAVE", {chunk("data", Bytes(8, 1), 0xFFFFFFFF)}, 0xFFFFFFFF)},
        MalformedCase{"truncated fmt",
                      container("RIFF", "WAVE", {chunk("fmt ", Bytes(10, 1)), chunk("data", Bytes(16, 1))})},
        MalformedCase{"zero channels",
                      container("RIFF", "WAVE",
                                {chunk("fmt ", fmtPayload(1, 0, 8000, 8, 1)), chunk("data", Bytes(16, 1))})},
        MalformedCase{"zero rate", container("RIFF", "WAVE",
                                             {chunk("fmt ", fmtPayload(1, 1, 0, 8)), chunk("data", Bytes(16, 1))})},
        MalformedCase{"not RIFF", Bytes(100, 0)}),
    [](const ::testing::TestParamInfo<MalformedCase>& p) { return "case" + std::to_string(p.index); });

}  // namespace
