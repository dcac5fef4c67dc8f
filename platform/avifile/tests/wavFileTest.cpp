/*
 * These tests run WavFile against real files in a temporary folder: generated PCM files, damaged
 * or unsuitable ones, and one written by an external tool. A test builds the bytes, opens the
 * file, and then compares the sizes, result codes or samples with values worked out independently
 * of the reader. The damaged files are made by patching fixed header offsets, so those tests
 * depend on the 44-byte layout that pcmWav produces.
 */
#include "platform/avifile/wavFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/outsideTool.h"

namespace velmo::avifile {
namespace {

using test_support::pcmWav;
using test_support::runTool;
using test_support::TempFolder;
using test_support::writeFile;

std::vector<std::uint8_t> ramp(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 7 + 3);
  return v;
}

TEST(WavFileTest, ReadsFormatSizesAndSamples) {
  TempFolder dir;
  struct Case {
    int rate, bits, channels;
    std::size_t bytes;
    std::uint32_t samples;
  };
  // The last case has a partial sample: at 4 bytes a sample, 4002 bytes hold 1000 samples and 2
  // bytes are left over.
  const Case cases[] = {{8000, 8, 1, 1001, 1001}, {22050, 16, 1, 400, 200}, {44100, 16, 2, 4002, 1000}};
  for (const Case& c : cases) {
    std::string path = dir.file("a.wav");
    std::vector<std::uint8_t> data = ramp(c.bytes);
    writeFile(path, pcmWav(c.rate, c.bits, c.channels, data));
    WavFile wav;
    ASSERT_EQ(wav.open(path), AVIERR_OK);
    ASSERT_EQ(wav.audioStream(), AVIERR_OK);
    EXPECT_EQ(wav.format().samplesPerSec, std::uint32_t(c.rate));
    EXPECT_EQ(wav.format().channels, c.channels);
    EXPECT_EQ(wav.formatRecord().size(), 16u);
    EXPECT_EQ(wav.lengthInSamples(), c.samples);
    AviStreamInfo info = wav.streamInfo();
    EXPECT_EQ(info.scale, wav.format().blockAlign);
    EXPECT_EQ(info.rate, wav.format().avgBytesPerSec);
    std::vector<std::uint8_t> read;
    ASSERT_EQ(wav.readSamples(0, wav.lengthInSamples(), read), AVIERR_OK);
    // The expected bytes are cut to whole samples, since a tail shorter than one block is not
    // counted in the length.
    data.resize(std::size_t(c.samples) * wav.sampleSize());
    EXPECT_EQ(read, data);
  }
}

TEST(WavFileTest, SizesNeverReachPastTheFile) {
  TempFolder dir;
  std::vector<std::uint8_t> bytes = pcmWav(8000, 8, 1, ramp(100));
  // The header claims 4 GiB of sound; only the 100 bytes present count.
  bytes[40] = bytes[41] = bytes[42] = bytes[43] = 0xFF;
  // With the RIFF size at its maximum too, the real file size is the one limit left on the chunk
  // walk.
  bytes[4] = bytes[5] = bytes[6] = bytes[7] = 0xFF;
  writeFile(dir.file("big.wav"), bytes);
  WavFile wav;
  ASSERT_EQ(wav.open(dir.file("big.wav")), AVIERR_OK);
  EXPECT_EQ(wav.dataBytes(), 100u);
  EXPECT_EQ(wav.lengthInSamples(), 100u);
  std::vector<std::uint8_t> read;
  EXPECT_EQ(wav.readSamples(0, 101, read), AVIERR_BADPARAM);
}

TEST(WavFileTest, FailuresHaveTheirCodes) {
  TempFolder dir;
  std::vector<std::uint8_t> noData = pcmWav(8000, 8, 1, {});
  noData.resize(36);  // cut before "data"
  // The RIFF size is made to agree with the cut: 8 + 28 = 36, the end of the "fmt " chunk.
  noData[4] = 28;
  writeFile(dir.file("nodata.wav"), noData);
  // These 13 bytes pass the 12-byte minimum, so it is the tag comparison that rejects them.
  writeFile(dir.file("text.wav"), {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'});
  std::vector<std::uint8_t> shortFmt = pcmWav(8000, 8, 1, ramp(4));
  shortFmt[16] = 12;  // a "fmt " of 12 bytes is no format
  writeFile(dir.file("shortfmt.wav"), shortFmt);
  // Opening a FIFO for reading normally waits for a writer; here open() has to come back with an
  // error instead.
  ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
  struct Case {
    std::string name;
    HResult open, stream;
  };
  const Case cases[] = {{"missing.wav", AVIERR_FILEOPEN, AVIERR_NODATA},
                        {"", AVIERR_FILEOPEN, AVIERR_NODATA},  // the folder itself
                        {"fifo.wav", AVIERR_FILEOPEN, AVIERR_NODATA},
                        {"text.wav", AVIERR_BADFORMAT, AVIERR_NODATA},
                        {"nodata.wav", AVIERR_OK, AVIERR_NODATA},
                        {"shortfmt.wav", AVIERR_OK, AVIERR_NODATA}};
  // audioStream() is asked even after a failed open, which must leave the object reporting no
  // stream.
  for (const Case& c : cases) {
    WavFile wav;
    EXPECT_EQ(wav.open(dir.file(c.name)), c.open) << c.name;
    EXPECT_EQ(wav.audioStream(), c.stream) << c.name;
  }
  EXPECT_EQ(hex8(AVIERR_FILEOPEN), "8004406F");
  EXPECT_EQ(hex8(AVIERR_ERROR), "800440C7");
}

TEST(WavFileTest, ReadsWhatSoxWrites) {
  TempFolder dir;
  std::string path = dir.file("tone.wav");
  ASSERT_EQ(
      runTool({"sox", "-n", "-r", "11025", "-b", "16", "-c", "2", path, "synth", "0.1", "sine", "440"}).exitCode, 0);
  // The same tool converts its file to headerless samples, which gives a reference that owes
  // nothing to WavFile's parsing.
  std::vector<std::uint8_t> raw = runTool({"sox", path, "-t", "raw", "-"}).out;
  WavFile wav;
  ASSERT_EQ(wav.open(path), AVIERR_OK);
  ASSERT_EQ(wav.audioStream(), AVIERR_OK);
  EXPECT_EQ(wav.format().channels, 2);
  EXPECT_EQ(wav.format().bitsPerSample, 16);
  std::vector<std::uint8_t> read;
  ASSERT_EQ(wav.readSamples(0, wav.lengthInSamples(), read), AVIERR_OK);
  EXPECT_EQ(read, raw);
}

}  // namespace
}  // namespace velmo::avifile
