/*
 * Checks the compression manager through its public calls alone: driver and format listing,
 * suggestion, stream sizes, conversion and the chooser. The small builders at the top make the
 * format records that the later tests feed to acmFormatSuggest and acmStreamOpen. Conversions
 * follow one order: open a stream, fill the header, prepare it, convert, close. The GSM round trip
 * also needs sox and ffmpeg on the machine, because it wraps the encoder's blocks in a WAV file
 * and has both tools decode it. The chooser tests swap the process's presenter for a scripted one
 * and put the old one back.
 */
#include "platform/acm/acm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "platform/forms/presenter.h"
#include "tests/support/toneAnalysis.h"
#include "tests/support/outsideTool.h"

namespace {

using namespace velmo;
using namespace velmo::acm;
namespace fs = std::filesystem;
using test_support::correlation;
using test_support::goertzel;
using test_support::tone;

// Derives the dependent fields so that a record is consistent: 22050 Hz, 16 bits, mono gives a
// blockAlign of 2 and 44100 bytes per second. Nothing is validated, which lets the suggestion
// table build records with 0 bits or 300 channels on purpose.
WaveFormatEx pcm(uint32_t rate, uint16_t bits, uint16_t channels) {
  WaveFormatEx f;
  f.formatTag = 1;
  f.samplesPerSec = rate;
  f.bitsPerSample = bits;
  f.channels = channels;
  f.blockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.avgBytesPerSec = f.blockAlign * rate;
  return f;
}

// Ids come back in enumeration order, which the first test relies on when it takes ids[0] as the
// PCM converter and ids[1] as GSM.
std::vector<HACMDRIVERID> drivers() {
  std::vector<HACMDRIVERID> ids;
  acmDriverEnum(
      [&](HACMDRIVERID id, uint32_t) {
        // Answering true keeps the enumeration going; false would end it after this driver.
        ids.push_back(id);
        return true;
      },
      0);
  return ids;
}

TEST(AcmDrivers, PcmConverterFirstThenGsmWithTheirTagsAndFormats) {
  const auto ids = drivers();
  ASSERT_EQ(ids.size(), 2u);
  AcmDriverDetails d;
  ASSERT_EQ(acmDriverDetails(ids[0], d), 0u);
  EXPECT_EQ(d.manufacturerId, 1);
  EXPECT_EQ(d.productId, 38);
  HACMDRIVER had = nullptr;
  ASSERT_EQ(acmDriverOpen(&had, ids[1], 0), 0u);
  std::vector<uint32_t> tags;
  acmFormatTagEnum(
      had,
      [&](const AcmFormatTagDetails& t) {
        tags.push_back(t.formatTag);
        return true;
      },
      0);
  EXPECT_EQ(tags, std::vector<uint32_t>{49});
  std::vector<AcmFormatDetails> formats;
  acmFormatEnum(
      had, nullptr,
      [&](const AcmFormatDetails& f) {
        formats.push_back(f);
        return true;
      },
      0);
  ASSERT_EQ(formats.size(), 4u);
  GsmWaveFormat g;
  // The size must be asserted before the memcpy, which reads a full 20-byte record from the
  // vector.
  ASSERT_EQ(formats[0].format.size(), sizeof g);
  std::memcpy(static_cast<void*>(&g), formats[0].format.data(), sizeof g);
  EXPECT_EQ(g.wfx.samplesPerSec, 8000u);
  // One second at 8000 Hz is 8000 / 320 = 25 blocks, and 25 * 65 bytes = 1625.
  EXPECT_EQ(g.wfx.avgBytesPerSec, 1625u);
  EXPECT_EQ(g.wfx.blockAlign, 65);
  EXPECT_EQ(g.wfx.extraSize, 2);
  EXPECT_EQ(g.samplesPerBlock, 320);
  uint32_t size = 0;
  EXPECT_EQ(acmMetrics(had, ACM_METRIC_MAX_SIZE_FORMAT, &size), 0u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size), 0u);
  // With no driver given, the answer must be large enough for at least a plain WaveFormatEx, which
  // takes 18 bytes.
  EXPECT_GE(size, 18u);
  EXPECT_EQ(acmDriverClose(had, 0), 0u);
  // A second close of the same handle has to be recognised as stale, so the manager must keep
  // track of which handles are open.
  EXPECT_EQ(acmDriverClose(had, 0), wave::MMSYSERR_INVALHANDLE);
}

TEST(AcmFormats, EnumerationRestrictions) {
  // The filter says 16 bits, but the call does not pass ACM_FORMATENUMF_WBITSPERSAMPLE, so that
  // field must be ignored. This is why the 8-bit PCM format is counted too.
  WaveFormatEx filter = pcm(22050, 16, 1);
  int count = 0;
  acmFormatEnum(
      nullptr, &filter,
      [&](const AcmFormatDetails& f) {
        WaveFormatEx w;
        // The first 16 bytes run from the format tag through the bits per sample, which covers the
        // fields checked here; extraSize is not copied.
        std::memcpy(static_cast<void*>(&w), f.format.data(), 16);
        EXPECT_EQ(w.samplesPerSec, 22050u);
        EXPECT_EQ(w.channels, 1);
        ++count;
        return true;
      },
      ACM_FORMATENUMF_NSAMPLESPERSEC | ACM_FORMATENUMF_NCHANNELS);
  EXPECT_EQ(count, 3);  // PCM 8 and 16 bits, GSM
}

TEST(AcmSuggest, Table) {
  struct Case {
    const char* name;
    WaveFormatEx src;
    uint16_t dstTag;
    uint32_t dstSize, flags;
    MMRESULT result;
    uint16_t tag;
    uint16_t bits;
  };
  const WaveFormatEx gsm = makeGsmFormat(8000).wfx;
  // Columns: source, tag asked for, bytes offered, flags, expected result, then expected tag and
  // bits. The "too big" row offers 18 bytes for a 20-byte GSM record. The last three rows leave
  // out the tag flag, so the driver is not bound to the tag written in dst.
  const Case cases[] = {
      {"PCM to GSM", pcm(22050, 16, 1), 49, 20, ACM_FORMATSUGGESTF_WFORMATTAG, 0, 49, 0},
      {"GSM to PCM", gsm, 1, 18, ACM_FORMATSUGGESTF_WFORMATTAG, 0, 1, 16},
      {"stereo 44100 to GSM", pcm(44100, 16, 2), 49, 20, ACM_FORMATSUGGESTF_WFORMATTAG, ACMERR_NOTPOSSIBLE, 0, 0},
      {"8 bits to GSM", pcm(8000, 8, 1), 49, 20, ACM_FORMATSUGGESTF_WFORMATTAG, ACMERR_NOTPOSSIBLE, 0, 0},
      {"GSM record too big", pcm(8000, 16, 1), 49, 18, ACM_FORMATSUGGESTF_WFORMATTAG, ACMERR_NOTPOSSIBLE, 0, 0},
      {"any tag from PCM", pcm(8000, 8, 2), 0, 18, 0, 0, 1, 8},
      {"PCM of 300 channels", pcm(8000, 16, 300), 1, 18, 0, ACMERR_NOTPOSSIBLE, 0, 0},
      {"PCM of 0 bits", pcm(8000, 0, 1), 1, 18, 0, ACMERR_NOTPOSSIBLE, 0, 0},
  };
  for (const auto& c : cases) {
    // The buffer is larger than any dstSize in the table and starts zeroed, so a write beyond the
    // size offered shows up as a nonzero byte in the last check.
    uint8_t buf[64] = {};
    auto* dst = reinterpret_cast<WaveFormatEx*>(buf);
    dst->formatTag = c.dstTag;
    dst->samplesPerSec = c.src.samplesPerSec;  // as a caller that keeps the rate does
    const MMRESULT r = acmFormatSuggest(nullptr, &c.src, dst, c.dstSize, c.flags | ACM_FORMATSUGGESTF_NSAMPLESPERSEC);
    EXPECT_EQ(r, c.result) << c.name;
    // After an expected failure dst is not examined; the zeros in the tag and bits columns of
    // those rows are only fillers.
    if (r) continue;
    EXPECT_EQ(dst->formatTag, c.tag) << c.name;
    EXPECT_EQ(dst->samplesPerSec, c.src.samplesPerSec) << c.name;
    EXPECT_EQ(dst->bitsPerSample, c.bits) << c.name;
    EXPECT_TRUE(std::all_of(buf + c.dstSize, buf + sizeof buf, [](uint8_t b) { return b == 0; })) << c.name;
  }
}

TEST(AcmStreams, SizesInWholeBlocks) {
  struct Case {
    const char* name;
    WaveFormatEx src, dst;
    uint32_t in, flags, out;
  };
  const WaveFormatEx g8 = makeGsmFormat(8000).wfx, g22 = makeGsmFormat(22050).wfx;
  // Source sizes round up to whole GSM blocks: 1764 bytes at 22050 Hz are 882 samples, or 2.76
  // blocks, so 3 blocks and 195 bytes are needed. In the other direction 195 bytes stand for 3 *
  // 320 = 960 samples, or 1920 bytes. PCM pairs scale by frame size alone: 320 frames of 8-bit
  // mono become 640 bytes at 16 bits.
  const Case cases[] = {
      {"encode 40 ms at 8000", pcm(8000, 16, 1), g8, 640, ACM_STREAMSIZEF_SOURCE, 65},
      {"encode back", pcm(8000, 16, 1), g8, 65, ACM_STREAMSIZEF_DESTINATION, 640},
      {"encode 40 ms at 22050", pcm(22050, 16, 1), g22, 1764, ACM_STREAMSIZEF_SOURCE, 195},
      {"whole blocks at 22050", pcm(22050, 16, 1), g22, 195, ACM_STREAMSIZEF_DESTINATION, 1920},
      {"decode three blocks", g22, pcm(22050, 16, 1), 195, ACM_STREAMSIZEF_SOURCE, 1920},
      {"decode back", g22, pcm(22050, 16, 1), 1920, ACM_STREAMSIZEF_DESTINATION, 195},
      {"8 to 16 bits", pcm(8000, 8, 1), pcm(8000, 16, 1), 320, ACM_STREAMSIZEF_SOURCE, 640},
      {"stereo to mono", pcm(8000, 16, 2), pcm(8000, 16, 1), 1280, ACM_STREAMSIZEF_SOURCE, 640},
  };
  for (const auto& c : cases) {
    HACMSTREAM s = nullptr;
    ASSERT_EQ(acmStreamOpen(&s, nullptr, &c.src, &c.dst, nullptr, 0, 0, 0), 0u) << c.name;
    uint32_t out = 0;
    EXPECT_EQ(acmStreamSize(s, c.in, &out, c.flags), 0u) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(acmStreamClose(s, 0), 0u);
  }
  HACMSTREAM s = nullptr;
  const WaveFormatEx p44 = pcm(44100, 16, 2), p8 = pcm(8000, 16, 1);
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &p44, &g8, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &p44, &p8, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);  // no resampling
  // A query only asks whether the pair can be converted, so it must succeed without a place to put
  // a stream handle.
  EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &p8, &g8, nullptr, 0, 0, ACM_STREAMOPENF_QUERY), 0u);
}

TEST(AcmStreams, ConvertNeverWritesPastTheDestinationAndNeedsAPreparedHeader) {
  const WaveFormatEx p = pcm(8000, 16, 1), g = makeGsmFormat(8000).wfx;
  HACMSTREAM s = nullptr;
  ASSERT_EQ(acmStreamOpen(&s, nullptr, &p, &g, nullptr, 0, 0, 0), 0u);
  // The source holds two GSM blocks of 640 bytes each. The destination is filled with 0xAB so that
  // untouched bytes can be told from written ones.
  std::vector<uint8_t> src(1280), dst(100, 0xAB);
  AcmStreamHeader h;
  h.src = src.data();
  h.srcLength = 1280;
  h.dst = dst.data();
  // 70 bytes leave room for one 65-byte block but not for two (130), so the conversion has to stop
  // after half the source.
  h.dstLength = 70;
  EXPECT_EQ(acmStreamConvert(s, &h, 0), ACMERR_UNPREPARED);
  ASSERT_EQ(acmStreamPrepareHeader(s, &h, 0), 0u);
  ASSERT_EQ(acmStreamConvert(s, &h, ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START), 0u);
  EXPECT_EQ(h.srcLengthUsed, 640u);
  EXPECT_EQ(h.dstLengthUsed, 65u);
  EXPECT_TRUE(h.status & ACMSTREAMHEADER_STATUSF_DONE);
  // The check starts at byte 65, not 70: the five spare bytes inside dstLength must stay as they
  // were too, since no partial block may be written.
  EXPECT_TRUE(std::all_of(dst.begin() + 65, dst.end(), [](uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(acmStreamUnprepareHeader(s, &h, 0), 0u);
  EXPECT_EQ(acmStreamClose(s, 0), 0u);
  // The header is unprepared and the stream closed at this point. Expecting the handle error shows
  // that the handle is checked before the header's state.
  EXPECT_EQ(acmStreamConvert(s, &h, 0), wave::MMSYSERR_INVALHANDLE);
}

TEST(AcmStreams, PcmConverterChangesBitsAndChannels) {
  const WaveFormatEx src = pcm(8000, 16, 2), dst = pcm(8000, 8, 1);
  HACMSTREAM s = nullptr;
  ASSERT_EQ(acmStreamOpen(&s, nullptr, &src, &dst, nullptr, 0, 0, 0), 0u);
  // Four stereo frames become four mono bytes. 8-bit PCM is unsigned with silence at 128, so the
  // extremes map to 255 and 0. The last pair cancels out to 128; taking the left channel alone
  // would give 131 (1000 / 256 = 3, plus 128).
  const int16_t in[] = {32767, 32767, -32768, -32768, 0, 0, 1000, -1000};
  uint8_t out[4] = {};
  AcmStreamHeader h;
  h.src = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(in));
  h.srcLength = sizeof in;
  h.dst = out;
  h.dstLength = sizeof out;
  acmStreamPrepareHeader(s, &h, 0);
  ASSERT_EQ(acmStreamConvert(s, &h, 0), 0u);
  EXPECT_EQ(h.dstLengthUsed, 4u);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 128);
  EXPECT_EQ(out[3], 128);
  acmStreamClose(s, 0);
}

// --- GSM round trip checked by outside decoders ---

std::vector<uint8_t> encodeGsm(const std::vector<int16_t>& samples, uint32_t rate) {
  const WaveFormatEx p = pcm(rate, 16, 1);
  const GsmWaveFormat g = makeGsmFormat(rate);
  HACMSTREAM s = nullptr;
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &p, &g.wfx, nullptr, 0, 0, 0), 0u);
  std::vector<uint8_t> out;
  // Room for four blocks, while each pass below yields two (130 bytes), so the destination does
  // not limit the conversion.
  std::vector<uint8_t> dst(65 * 4);
  AcmStreamHeader h;
  uint32_t flags = ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_BLOCKALIGN;
  // Feeds 1280 bytes, or 640 samples, at a time and drops a shorter tail. One second at 8000 Hz is
  // 16000 bytes: 12 passes, 24 blocks, and 640 bytes left out. Callers therefore compare against
  // the block count, not against the source length.
  for (size_t at = 0; at + 1280 <= samples.size() * 2; at += 1280) {
    h.src = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(samples.data())) + at;
    h.srcLength = 1280;
    h.dst = dst.data();
    h.dstLength = static_cast<uint32_t>(dst.size());
    acmStreamPrepareHeader(s, &h, 0);
    EXPECT_EQ(acmStreamConvert(s, &h, flags), 0u);
    // START goes with the first call only. Repeating it would reset the codec between passes and
    // break the continuity of the tone.
    flags = ACM_STREAMCONVERTF_BLOCKALIGN;
    out.insert(out.end(), dst.begin(), dst.begin() + h.dstLengthUsed);
  }
  acmStreamClose(s, 0);
  return out;
}

// Writes the low `bytes` bytes of v, lowest first, as RIFF fields require.
void putLe(std::ofstream& f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>(v >> (8 * i)));
}

void writeGsmWav(const fs::path& path, const std::vector<uint8_t>& data, uint32_t rate) {
  const GsmWaveFormat g = makeGsmFormat(rate);
  std::ofstream f(path, std::ios::binary);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: "WAVE" (4), fmt (8 + 20), fact (8 + 4), the
  // data header (8) and the data. For 1560 data bytes it is 1612 in a file of 1620.
  putLe(f, static_cast<uint32_t>(4 + 8 + 20 + 8 + 4 + 8 + data.size()), 4);
  f.write("WAVEfmt ", 8);
  putLe(f, 20, 4);
  // The record can go out as it lies in memory because GsmWaveFormat is packed to 20 bytes; the
  // host has to be little-endian.
  f.write(reinterpret_cast<const char*>(&g), 20);
  f.write("fact", 4);
  putLe(f, 4, 4);
  // The fact chunk carries the decoded sample count, which a reader cannot derive from the bits
  // per sample of a compressed format: 1560 / 65 * 320 = 7680.
  putLe(f, static_cast<uint32_t>(data.size() / 65 * 320), 4);
  f.write("data", 4);
  putLe(f, static_cast<uint32_t>(data.size()), 4);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// An outside reader's exit status.
int run(const std::vector<std::string>& args) { return test_support::runTool(args, 20000).exitCode; }

// Reads headerless 16-bit samples in host byte order. A file that cannot be opened gives an empty
// vector, which the size assertions of the caller catch.
std::vector<int16_t> readRaw(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(static_cast<void*>(s.data()), bytes.data(), s.size() * 2);
  return s;
}

class GsmRoundTrip : public ::testing::TestWithParam<uint32_t> {
protected:
  // temp_ has to be declared before dir_, since members are initialised in declaration order and
  // dir_ takes its path from it.
  test_support::TempFolder temp_{"acm-gsm"};
  fs::path dir_ = temp_.path();
};

TEST_P(GsmRoundTrip, OurGsmWavIsReadBySoxAndFfmpegAndKeepsTheTone) {
  const uint32_t rate = GetParam();
  const auto source = tone(rate, rate);  // 1 s
  const auto gsm = encodeGsm(source, rate);
  ASSERT_EQ(gsm.size() % 65, 0u);
  const auto wav = dir_ / "tone.wav";
  writeGsmWav(wav, gsm, rate);

  const auto soxOut = dir_ / "sox.raw", ffOut = dir_ / "ff.raw";
  ASSERT_EQ(run({"sox", wav.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", soxOut.string()}),
            0);
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-i", wav.string(), "-f", "s16le", "-ac", "1", "-y",
                 ffOut.string()}),
            0);
  const auto bySox = readRaw(soxOut), byFfmpeg = readRaw(ffOut);
  // A decoder may return more samples than the blocks hold but not fewer. The final std::equal
  // depends on this, as it reads as many samples from bySox as `ours` has.
  ASSERT_GE(bySox.size(), gsm.size() / 65 * 320);
  ASSERT_GE(byFfmpeg.size(), gsm.size() / 65 * 320);
  for (const auto* decoded : {&bySox, &byFfmpeg}) {
    EXPECT_GT(correlation(source, *decoded, 320), 0.95);
    const double at440 = goertzel(*decoded, 440, rate);
    // Correlation alone could miss added noise, so the energy at 440 Hz must also be more than 50
    // times that at two frequencies away from the tone.
    EXPECT_GT(at440, 50 * goertzel(*decoded, 1000, rate));
    EXPECT_GT(at440, 50 * goertzel(*decoded, 200, rate));
  }

  // Our decoder gives what sox gives from the same file.
  const GsmWaveFormat g = makeGsmFormat(rate);
  const WaveFormatEx p = pcm(rate, 16, 1);
  HACMSTREAM s = nullptr;
  ASSERT_EQ(acmStreamOpen(&s, nullptr, &g.wfx, &p, nullptr, 0, 0, 0), 0u);
  std::vector<int16_t> ours(gsm.size() / 65 * 320);
  AcmStreamHeader h;
  h.src = const_cast<uint8_t*>(gsm.data());
  h.srcLength = static_cast<uint32_t>(gsm.size());
  h.dst = reinterpret_cast<uint8_t*>(ours.data());
  h.dstLength = static_cast<uint32_t>(ours.size() * 2);
  acmStreamPrepareHeader(s, &h, 0);
  ASSERT_EQ(acmStreamConvert(s, &h, ACM_STREAMCONVERTF_START), 0u);
  EXPECT_EQ(h.srcLengthUsed, gsm.size());
  acmStreamClose(s, 0);
  // Decoding is compared sample for sample with sox, whereas the lossy encoding is only held to
  // the tolerances above.
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), bySox.begin()));
}

INSTANTIATE_TEST_SUITE_P(Rates, GsmRoundTrip, ::testing::Values(8000u, 22050u, 44100u));

// --- the chooser through the presenter ---

class Chooser : public ::testing::Test {
protected:
  // The presenter is shared by the whole process, so the old one is kept and restored in TearDown;
  // otherwise the scripted one would stay in place for later tests.
  void SetUp() override { old_ = forms::setPresenter(scripted_); }
  void TearDown() override { forms::setPresenter(old_); }
  std::shared_ptr<forms::ScriptedPresenter> scripted_ = std::make_shared<forms::ScriptedPresenter>();
  std::shared_ptr<forms::Presenter> old_;
};

TEST_F(Chooser, WritesTheChosenFormatOrReportsCancelAndTooSmall) {
  uint8_t buf[32] = {};
  auto* f = reinterpret_cast<WaveFormatEx*>(buf);
  const GsmWaveFormat start = makeGsmFormat(8000);
  std::memcpy(buf, &start, sizeof start);
  AcmFormatChoose c;
  c.format = f;
  c.formatSize = 20;
  c.style = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
  // An empty answer stands for the user cancelling.
  scripted_->answerChoice(std::nullopt);
  EXPECT_EQ(acmFormatChoose(c), ACMERR_CANCELED);
  const auto req = scripted_->choosers().at(0);
  ASSERT_GE(req.defaultIndex, 0);
  // rfind with position 0 is a prefix test, so the rest of the description is free to vary. With
  // the INITTOWFXSTRUCT style the preselected entry must match the 8000 Hz GSM record placed in
  // the buffer.
  EXPECT_EQ(req.options.at(static_cast<size_t>(req.defaultIndex)).rfind("GSM 6.10: 8000 Hz", 0), 0u);

  int gsm22 = -1;
  // Finds the entry by its text, so the test does not depend on the order in which the drivers
  // list their formats.
  for (size_t i = 0; i < req.options.size(); ++i)
    if (req.options[i].rfind("GSM 6.10: 22050 Hz", 0) == 0) gsm22 = static_cast<int>(i);
  ASSERT_GE(gsm22, 0);
  scripted_->answerChoice(gsm22);
  ASSERT_EQ(acmFormatChoose(c), 0u);
  EXPECT_EQ(f->formatTag, 49);
  EXPECT_EQ(f->samplesPerSec, 22050u);

  // The same choice now fails, because its 20-byte record does not fit the 18 bytes offered.
  c.formatSize = 18;
  scripted_->answerChoice(gsm22);
  EXPECT_EQ(acmFormatChoose(c), ACMERR_NOTPOSSIBLE);
}

}  // namespace
