// The WAV stream device: chunks and silence at the end, loops, real time, statuses, and writers
// whose files sox reads with everything that went in.

#include "media_files/unaRiffStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>

#include "media_files/tests/streamHarness.h"
#include "tests/support/fileSizeLimit.h"
#include "tests/support/outsideTool.h"
#include "tests/support/toneAnalysis.h"

namespace {

using namespace velmo;
using namespace velmo::media_files;
using namespace velmo::media_files::testing;
using test_support::runTool;
using test_support::TempFolder;
using test_support::writeFile;

// Byte i is (3i + 1) mod 256: 1, 4, 7 and so on, with byte 85 wrapping to 0. As 3 and 256 share no
// factor, the pattern repeats only after 256 bytes, so a lost, repeated or shifted run of fewer
// bytes shows up in a comparison.
Bytes ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 3 + 1);
  return b;
}

// Both handlers keep a reference to got, so got must outlive the device. The tests declare it
// before the reader, which is therefore destroyed first.
base::Owned<unaRiffStream> reader(const std::string& file, Collected& got, bool loop = false, bool realTime = false) {
  auto r = base::make<unaRiffStream>(file, &media::sharedAcmRoot(), loop, realTime);
  r->dataHandler = [&got](media::unaMsAcmStreamDevice*, void* data, std::uint32_t len) { got.add(data, len); };
  r->onStreamDone = [&got](unaRiffStream*) { got.done(); };
  return r;
}

// One file and the chunks expected from it. A chunk is 40 ms of sound: 8000 bytes a second give
// 320 bytes, and 22050 samples of 2 bytes give 44100 / 25 = 1764.
struct ChunkCase {
  const char* what;
  std::uint32_t rate;
  std::uint16_t bits;
  std::size_t dataBytes;
  std::size_t chunkBytes;
  std::size_t dataChunks;  // chunks holding file data (the last one padded when short)
  std::size_t silentChunks;
  // The byte that means silence: 128 for unsigned 8-bit samples, 0 for signed 16-bit ones.
  std::uint8_t pad;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.what; }

class ReaderChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ReaderChunks, HandsOnTheFileThenSilenceThenIsDone) {
  const ChunkCase& c = GetParam();
  TempFolder folder;
  const Bytes data = ramp(c.dataBytes);
  writeFile(folder.file("r.wav"), pcmWavBytes(c.rate, c.bits, 1, data));
  Collected got;
  auto r = reader(folder.file("r.wav"), got);
  ASSERT_EQ(r->status(), kRiffReaderReady);
  ASSERT_EQ(r->openDevice(), 0u);
  // The end must be seen before the close, because a close in the middle of the file stops the
  // chunks without a stream-done.
  ASSERT_TRUE(got.waitUntil([&] { return got.doneCalls >= 1; }));
  r->closeDevice();
  // The chunks are joined by hand below because joined() would take this same mutex again.
  std::lock_guard lock(got.mutex);
  ASSERT_EQ(got.chunks.size(), c.dataChunks + c.silentChunks) << c.what;
  Bytes expected = data;
  // resize() fills only what lies beyond the file's data, so one comparison covers the data, the
  // padding of a short last chunk and the silent chunk.
  expected.resize((c.dataChunks + c.silentChunks) * c.chunkBytes, c.pad);
  Bytes all;
  for (const auto& chunk : got.chunks) {
    EXPECT_EQ(chunk.size(), c.chunkBytes) << c.what;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(all, expected) << c.what;
  // The position counts bytes of the file, not padding: the 0.99 s case ends at 7920 although 25 *
  // 320 = 8000 bytes were handed on.
  EXPECT_EQ(r->getPosition(), c.dataBytes);
}

// 8000 bytes fill exactly 25 chunks, and a silent one follows. 7920 bytes fill 24 chunks and leave
// 240, so the 25th gets 80 bytes of padding and no silent chunk comes after it.
INSTANTIATE_TEST_SUITE_P(Formats, ReaderChunks,
                         ::testing::Values(ChunkCase{"1 s of 8000/8/1", 8000, 8, 8000, 320, 25, 1, 128},
                                           ChunkCase{"0.99 s: the 25th chunk padded", 8000, 8, 7920, 320, 25, 0, 128},
                                           ChunkCase{"16 bits pad with 0", 8000, 16, 16000, 640, 25, 1, 0},
                                           ChunkCase{"22050/16/1", 22050, 16, 1764 * 3, 1764, 3, 1, 0}),
                         [](const ::testing::TestParamInfo<ChunkCase>& p) {
                           return "case" + std::to_string(p.index);
                         });

TEST(Reader, ALoopStartsAgainWithoutSilence) {
  TempFolder folder;
  // 1000 bytes are three chunks of 320 and 40 bytes more, so the end of the data falls inside the
  // fourth chunk, where padding would appear if the loop added it.
  const Bytes data = ramp(1000);  // not a whole number of chunks
  writeFile(folder.file("l.wav"), pcmWavBytes(8000, 8, 1, data));
  Collected got;
  auto r = reader(folder.file("l.wav"), got, true);
  ASSERT_EQ(r->openDevice(), 0u);
  ASSERT_TRUE(got.waitUntil([&] { return got.chunks.size() >= 20; }));
  r->closeDevice();
  const Bytes all = got.joined();
  // Byte 1000 must be data[0] again, which is 1; a byte of silence there would be 128.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], data[i % data.size()]) << i;
  EXPECT_EQ(got.doneCalls, 0);
  EXPECT_GT(all.size(), 2 * data.size());
  EXPECT_LE(r->getPosition(), data.size());  // the position restarted
}

// Starting again over no data would never produce a byte, so the loop flag must not keep this
// reader from reporting its end.
TEST(Reader, ALoopOverEmptyDataEnds) {
  TempFolder folder;
  writeFile(folder.file("e.wav"), pcmWavBytes(8000, 8, 1, {}));
  Collected got;
  auto r = reader(folder.file("e.wav"), got, true);
  ASSERT_EQ(r->openDevice(), 0u);
  // EXPECT and not ASSERT, so that the device is closed even when the wait runs out.
  EXPECT_TRUE(got.waitUntil([&] { return got.doneCalls >= 1; }));
  r->closeDevice();
}

// A close in the middle of a file is not its end: no stream-done.
TEST(Reader, ACloseIsNotTheEndOfTheFile) {
  TempFolder folder;
  // 20 s of sound read in real time: the two chunks waited for below come after some 80 ms, long
  // before the end of the file.
  writeFile(folder.file("c.wav"), pcmWavBytes(8000, 8, 1, ramp(8000 * 20)));
  Collected got;
  auto r = reader(folder.file("c.wav"), got, false, true);
  ASSERT_EQ(r->openDevice(), 0u);
  ASSERT_TRUE(got.waitUntil([&] { return got.chunks.size() >= 2; }));
  r->closeDevice();
  EXPECT_EQ(got.doneCalls, 0);
}

TEST(Reader, RealTimeTakesTheSoundsDurationAndFastFarLess) {
  TempFolder folder;
  writeFile(folder.file("t.wav"), pcmWavBytes(8000, 8, 1, ramp(8000)));
  for (bool realTime : {true, false}) {
    Collected got;
    auto r = reader(folder.file("t.wav"), got, false, realTime);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(r->openDevice(), 0u);
    ASSERT_TRUE(got.waitUntil([&] { return got.doneCalls >= 1; }));
    // firstDone is taken inside the callback, so the time this thread needs to wake up is not
    // measured.
    const double ms = std::chrono::duration<double, std::milli>(got.firstDone - began).count();
    r->closeDevice();
    // 26 chunks (the last one silence) at 40 ms each.
    if (realTime) {
      // The tolerance of 52 ms is 5 % of 1040.
      EXPECT_NEAR(ms, 1040, 52) << "real time";
      EXPECT_LE(r->pendingTicks(), unaWaveSoftwareDevice::kMaxPendingTicks);
    } else {
      EXPECT_LT(ms, 300) << "as fast as possible";
    }
  }
}

// Ticks that come while a pass stalls for ten chunk periods are kept only up to the cap, so the
// reader never owes a burst of chunks afterwards.
TEST(Reader, PendingTicksAreCappedAfterAStall) {
  TempFolder folder;
  // 3 s are 75 chunks, so the eight waited for below come well before the end of the file.
  writeFile(folder.file("p.wav"), pcmWavBytes(8000, 8, 1, ramp(8000 * 3)));
  std::atomic<int> chunks{0};
  std::atomic<std::uint32_t> mostPending{0};
  auto r = base::make<unaRiffStream>(folder.file("p.wav"), &media::sharedAcmRoot(), false, true);
  unaRiffStream* device = r.get();
  r->dataHandler = [&](media::unaMsAcmStreamDevice*, void*, std::uint32_t) {
    // Only the fifth chunk stalls; 400 ms are ten periods of 40 ms.
    if (++chunks == 5) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Read after the sleep and in the same call, so the ticks that piled up during the stall are
    // seen before the reader works them off.
    mostPending = std::max(mostPending.load(), device->pendingTicks());
  };
  ASSERT_EQ(r->openDevice(), 0u);
  ASSERT_TRUE(eventually([&] { return chunks >= 8; }));
  r->closeDevice();
  // Without this lower bound the check of the cap would also pass if no tick had been kept at all.
  EXPECT_GE(mostPending, 2u);  // the stall did leave ticks behind
  EXPECT_LE(mostPending, unaWaveSoftwareDevice::kMaxPendingTicks);
}

struct StatusCase {
  const char* what;
  Bytes file;
  std::int32_t status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.what; }

class ReaderStatus : public ::testing::TestWithParam<StatusCase> {};

// Malformed and unusable files are refused with a status and an open that fails, no crash.
TEST_P(ReaderStatus, RefusesWhatItCannotRead) {
  const StatusCase& c = GetParam();
  TempFolder folder;
  writeFile(folder.file("s.wav"), c.file);
  Collected got;
  auto r = reader(folder.file("s.wav"), got);
  EXPECT_EQ(r->status(), c.status) << c.what;
  // Files that are odd but readable are only constructed here, not opened, so the isOpen() check
  // below holds for them as well.
  if (c.status != kRiffReaderReady) {
    EXPECT_EQ(r->openDevice(), 11u) << c.what;
  }
  EXPECT_FALSE(r->isOpen());
}

// Wraps the data chunk in the given number of LIST containers, while the fmt chunk stays directly
// under RIFF. With 200 levels the reader must still come out ready.
Bytes nested(int levels) {
  Bytes inner = chunk("data", Bytes(8, 1));
  for (int i = 0; i < levels; ++i) inner = container("LIST", "NEST", {inner});
  return container("RIFF", "WAVE", {chunk("fmt ", fmtPayload(1, 1, 8000, 8)), inner});
}

// The data chunk is sound and not empty, so a refusal can come only from the fmt chunk.
Bytes withFmt(const Bytes& fmt) {
  return container("RIFF", "WAVE", {chunk("fmt ", fmt), chunk("data", Bytes(16, 1))});
}

// extra is the count of extra bytes the format declares, present the size the payload really has.
// (2, 20) agrees: 16 bytes, the 2-byte count and 2 extra bytes. (40, 20) declares 40 where 2
// exist. The default byte rate follows from blocks of 65 bytes for 320 samples: 8000 / 320 * 65 =
// 1625.
Bytes gsmFmt(std::uint16_t extra, std::size_t present, std::uint32_t byteRate = 1625) {
  Bytes f = fmtPayload(49, 1, 8000, 0, 65, byteRate);
  put16(f, extra);
  put16(f, 320);
  f.resize(present, 0);
  return f;
}

// Faults in the fmt chunk are refused, but a wrong size alone is not: the "huge sizes" file
// declares 0xFFFFFFF0 data bytes, holds 8 and is still ready. The huge rate is one whose bytes per
// second, rate * 2 channels * 2 bytes, do not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Files, ReaderStatus,
    ::testing::Values(
        StatusCase{"not RIFF", Bytes(64, 'z'), kRiffNotRiff},
        StatusCase{"no fmt", container("RIFF", "WAVE", {chunk("data", Bytes(40, 1))}), kRiffNoFormat},
        StatusCase{"truncated fmt", withFmt(Bytes(12, 1)), kRiffNoFormat},
        StatusCase{"fmt cut by the end of the file",
                   [] {
                     Bytes b = container("RIFF", "WAVE",
                                         {chunk("data", Bytes(20, 1)), chunk("fmt ", fmtPayload(1, 1, 8000, 8))});
                     // The fmt chunk was put last so that this cut falls into its payload and
                     // leaves 6 of its 16 bytes.
                     b.resize(b.size() - 10);
                     return b;
                   }(),
                   kRiffNoFormat},
        StatusCase{"zero channels", withFmt(fmtPayload(1, 0, 8000, 8, 1)), kRiffNoFormat},
        StatusCase{"12 bits", withFmt(fmtPayload(1, 1, 8000, 12, 2)), kRiffNoFormat},
        StatusCase{"huge rate", withFmt(fmtPayload(1, 2, 0xFFFFFFF0u, 16)), kRiffNoFormat},
        StatusCase{"huge byte rate of a compressed format", withFmt(gsmFmt(2, 20, 0xFFFFFFFF)), kRiffNoFormat},
        StatusCase{"compressed extra bytes past the leaf", withFmt(gsmFmt(40, 20)), kRiffNoFormat},
        StatusCase{"huge sizes",
                   container("RIFF", "WAVE",
                             {chunk("fmt ", fmtPayload(1, 1, 8000, 8)), chunk("data", Bytes(8, 1), 0xFFFFFFF0)},
                             0xFFFFFFF8),
                   kRiffReaderReady},
        StatusCase{"nested lists", nested(200), kRiffReaderReady},
        StatusCase{"a tag without a driver", withFmt([] {
                     Bytes f = fmtPayload(0x55, 1, 8000, 0, 1, 1000);
                     // An extra-byte count of 0 keeps the format well formed, so the missing
                     // driver is the only reason to refuse it.
                     put16(f, 0);
                     return f;
                   }()),
                   kRiffNoDriver}),
    [](const ::testing::TestParamInfo<StatusCase>& p) { return "case" + std::to_string(p.index); });

// Without a root there is nowhere to look for a codec, which has its own status, distinct from a
// root that lacks the driver.
TEST(Reader, ACompressedFileWithoutAnAcmRootIsRefused) {
  TempFolder folder;
  writeFile(folder.file("g.wav"), withFmt(gsmFmt(2, 20)));
  auto r = base::make<unaRiffStream>(folder.file("g.wav"), nullptr, false, false);
  EXPECT_EQ(r->status(), kRiffNoAcm);
}

TEST(Writer, StoresEveryByteWrittenBeforeTheCloseWithItsSizes) {
  TempFolder folder;
  const std::string file = folder.file("w.wav");
  auto w = base::make<unaRiffStream>(file, &media::sharedAcmRoot(), 1u, media::makePcmFormat(8000, 8, 1));
  ASSERT_EQ(w->status(), kRiffWriterReady);
  ASSERT_EQ(w->openDevice(), 0u);
  // Not a multiple of the 320-byte chunk: the last 40 bytes must be stored too, and without
  // padding.
  const Bytes data = ramp(1000);
  ASSERT_EQ(w->writeData(data.data(), 1000), 1000u);
  w->closeDevice();  // at once: what is still queued is stored too
  const Bytes bytes = readAll(file);
  // 44 bytes of header and 1000 of data. The RIFF size at 4 leaves out its own first 8 bytes, 1044
  // - 8 = 1036; the fmt size is at 16 and the data size at 40.
  ASSERT_EQ(bytes.size(), 1044u);
  EXPECT_EQ(le32At(bytes, 4), 1036u);
  EXPECT_EQ(le32At(bytes, 16), 16u);
  EXPECT_EQ(le32At(bytes, 40), 1000u);
  EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.end()), data);
  EXPECT_EQ(runTool({"sox", file, "-t", "raw", "-"}).out, data);
  EXPECT_FALSE(w->writeFailed());
}

TEST(Writer, AFailedWriteEndsTheFileWithWhatItStoredAndSaysWhy) {
  // A file-size limit stops the writes as a full disk would; the process lives through it.
  TempFolder folder;
  const std::string file = folder.file("full.wav");
  const Bytes data = ramp(16000);
  // The callback answers with a number, so a failure tells the step: 1 the open, 2 the hand-over,
  // 3 no failure reported, 4 a wrong message.
  const int code = test_support::runWithFileSizeLimit(4000, [&] {
    auto w = base::make<unaRiffStream>(file, &media::sharedAcmRoot(), 1u, media::makePcmFormat(8000, 8, 1));
    if (w->openDevice() != 0) return 1;
    // All 16000 bytes are accepted although the file can hold only 4000: the result tells what was
    // taken over, not what was stored.
    if (w->writeData(data.data(), 16000) != 16000) return 2;
    // The failure appears some time after writeData() has returned, so it is waited for before the
    // close.
    if (!eventually([&] { return w->writeFailed(); })) return 3;
    w->closeDevice();
    return w->writeFailure() == "cannot write " + file + ": File too large" ? 0 : 4;
  });
  ASSERT_EQ(code, 0);
  // Complete, with sizes that match what it holds: the first 4000 - 44 bytes.
  const Bytes bytes = readAll(file);
  ASSERT_EQ(bytes.size(), 4000u);
  EXPECT_EQ(le32At(bytes, 4), 3992u);
  EXPECT_EQ(le32At(bytes, 40), 3956u);
  EXPECT_EQ(runTool({"sox", file, "-t", "raw", "-"}).out, Bytes(data.begin(), data.begin() + 3956));
}

TEST(Writer, SizesAreCurrentWhileTheFileIsWritten) {
  // A writer that dies leaves a file whose sizes cover what was stored up to about a second ago.
  TempFolder folder;
  const std::string file = folder.file("open.wav");
  auto w = base::make<unaRiffStream>(file, &media::sharedAcmRoot(), 1u, media::makePcmFormat(8000, 8, 1));
  ASSERT_EQ(w->openDevice(), 0u);
  const Bytes data = ramp(320);
  std::uint64_t given = 0;
  const bool updated = eventually(
      [&] {
        // Gives the next 320 bytes only once the position has reached all that was given, so the
        // loop does not pile up data faster than the writer stores it.
        if (w->getPosition() == given) given += w->writeData(data.data(), 320);
        // The data size at offset 40 turns non-zero with the first update of the header while the
        // file is still open; the 4 s limit leaves room for an update that comes about once a
        // second.
        return le32At(readAll(file), 40) > 0;
      },
      4000);
  ASSERT_TRUE(updated);
  const Bytes bytes = readAll(file);
  const std::uint32_t declared = le32At(bytes, 40);
  // Data stored since the last update may lie beyond the declared size, but the header must not
  // promise bytes the file does not hold.
  EXPECT_LE(declared, bytes.size() - 44);
  EXPECT_EQ(le32At(bytes, 4), 36 + declared);
  EXPECT_EQ(runTool({"sox", file, "-t", "raw", "-"}).out.size(), declared);
  w->closeDevice();
}

// A refusal shows at different moments: a missing driver already in the status after construction,
// a blank name or an unusable path only when the device is opened.
TEST(Writer, RefusesWhatItCannotWrite) {
  TempFolder folder;
  auto noDriver = base::make<unaRiffStream>(folder.file("a.wav"), &media::sharedAcmRoot(), 0x55u,
                                            media::makePcmFormat(8000, 16, 1));
  EXPECT_EQ(noDriver->status(), kRiffWriterNoDriver);
  EXPECT_EQ(noDriver->openDevice(), 11u);
  auto blank = base::make<unaRiffStream>("  ", &media::sharedAcmRoot(), 1u, media::makePcmFormat(8000, 8, 1));
  EXPECT_EQ(blank->status(), kRiffWriterReady);
  EXPECT_EQ(blank->openDevice(), 11u);
  EXPECT_FALSE(blank->isOpen());
  auto folderMissing = base::make<unaRiffStream>(folder.file("no/such.wav"), &media::sharedAcmRoot(), 1u,
                                                 media::makePcmFormat(8000, 8, 1));
  EXPECT_EQ(folderMissing->openDevice(), 11u);
  EXPECT_FALSE(folderMissing->isOpen());
  // Never through a link or into a FIFO put in the file's place, and never held by one.
  writeFile(folder.file("target"), {'k', 'e', 'e', 'p'});
  // The link leads to an existing file with known content, so a write through it would show in the
  // last check.
  ASSERT_EQ(::symlink(folder.file("target").c_str(), folder.file("link.wav").c_str()), 0);
  ASSERT_EQ(::mkfifo(folder.file("fifo.wav").c_str(), 0600), 0);
  for (const char* name : {"link.wav", "fifo.wav"}) {
    SCOPED_TRACE(name);
    auto w = base::make<unaRiffStream>(folder.file(name), &media::sharedAcmRoot(), 1u,
                                       media::makePcmFormat(8000, 8, 1));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(w->openDevice(), 11u);
    // Opening a FIFO for writing normally blocks until a reader comes, and none does here; the
    // time limit catches such a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    EXPECT_TRUE(w->writeFailed());
    EXPECT_FALSE(w->writeFailure().empty());
  }
  EXPECT_EQ(readAll(folder.file("target")), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(Writer, GsmThroughTheCodecIsReadBySoxWithTheTone) {
  TempFolder folder;
  const std::string file = folder.file("g.wav");
  // The PCM format describes what writeData() is given; 49 is the format tag of the file, so the
  // codec works between the two.
  auto w = base::make<unaRiffStream>(file, &media::sharedAcmRoot(), 49u, media::makePcmFormat(8000, 16, 1));
  ASSERT_EQ(w->status(), kRiffWriterReady);
  ASSERT_EQ(w->openDevice(), 0u);
  const auto tone = test_support::tone(8000, 8000 + 100);  // 1 s and a part of a block
  ASSERT_EQ(w->writeData(tone.data(), std::uint32_t(tone.size() * 2)), tone.size() * 2);
  w->closeDevice();
  const Bytes bytes = readAll(file);
  EXPECT_EQ(le32At(bytes, 16), 20u);  // 18 and the codec's two extra bytes
  // The tag takes the low 16 bits of this word; the channel count is in the upper half and is
  // masked off.
  EXPECT_EQ(le32At(bytes, 20) & 0xFFFF, 49u);
  const auto decoded = asSamples(runTool({"sox", file, "-t", "raw", "-e", "signed", "-b", "16", "-"}).out);
  // Every block, the part one included, is in the file.
  ASSERT_EQ(decoded.size(), 8320u);
  EXPECT_TRUE(test_support::holds440(decoded, 8000));
  // The codec is lossy, so the samples are compared by likeness and not byte by byte.
  EXPECT_GT(test_support::correlation(tone, decoded), 0.8);
}

TEST(Reader, DecodesAGsmFileThatSoxWrote) {
  TempFolder folder;
  const std::string file = folder.file("s.wav");
  ASSERT_EQ(runTool({"sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", file, "synth", "1", "sine", "440"})
                .exitCode,
            0);
  Collected got;
  auto r = reader(file, got);
  ASSERT_EQ(r->status(), kRiffReaderReady);
  ASSERT_TRUE(r->codec());
  // Tag 1 is PCM: the reader offers the decoded format, not the file's own.
  ASSERT_EQ(r->outputFormat()->formatTag, 1);
  ASSERT_EQ(r->openDevice(), 0u);
  ASSERT_TRUE(got.waitUntil([&] { return got.doneCalls >= 1; }));
  r->closeDevice();
  const auto pcm = asSamples(got.joined());
  // 1 s is 25 blocks of 320 samples; 7680 is 24 of them, so the check allows for one block less.
  EXPECT_GE(pcm.size(), 7680u);
  EXPECT_TRUE(test_support::holds440(pcm, 8000));
}

TEST(Reader, ReadsWhatSoxWroteByteForByte) {
  TempFolder folder;
  const std::string file = folder.file("x.wav");
  // 0.5 s of 22050 Hz stereo is 11025 frames of 4 bytes, 44100 bytes or 12.5 chunks of 3528, so
  // the reader has to pad the last chunk.
  ASSERT_EQ(
      runTool({"sox", "-n", "-r", "22050", "-b", "16", "-c", "2", file, "synth", "0.5", "sine", "440"}).exitCode, 0);
  const Bytes raw = runTool({"sox", file, "-t", "raw", "-"}).out;
  Collected got;
  auto r = reader(file, got);
  ASSERT_EQ(r->openDevice(), 0u);
  ASSERT_TRUE(got.waitUntil([&] { return got.doneCalls >= 1; }));
  r->closeDevice();
  Bytes all = got.joined();
  ASSERT_GE(all.size(), raw.size());
  // Drops the silence after the sound; the check before it makes sure that this only shortens and
  // does not fill up missing data with zeros.
  all.resize(raw.size());
  EXPECT_EQ(all, raw);
}

}  // namespace
