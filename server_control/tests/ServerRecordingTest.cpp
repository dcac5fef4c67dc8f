// The server's recording: real time at 100 ms a frame, complete files at every end, appends kept
// apart from set-up and completion, and the compressor list. Files are read by ffprobe.

#include "server_control/ServerRecording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "tests/support/outsideTool.h"
#include "server_control/FrameSnapshot.h"

namespace {

using namespace velmo;
using server_control::ServerRecording;
using test_support::probeValue;
using test_support::TempFolder;

// The bytes are a fixed pattern, so every run feeds the same data: byte 2 of frame 1 is 2 * 7 + 1
// * 13 = 27, wrapping at 256. Rows are packed without padding; at the widths used here, 320 and
// 160, a row is 960 or 480 bytes, already a multiple of four.
std::vector<std::uint8_t> picture(int w, int h, int frame) {
  std::vector<std::uint8_t> bgr(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < bgr.size(); ++i) bgr[i] = std::uint8_t(i * 7 + std::size_t(frame) * 13);
  return bgr;
}

// std::stoi throws on text that is not a number, so a file without a readable frame count fails
// the test instead of counting as zero frames.
int framesOf(const std::string& file) { return std::stoi(probeValue(file, "stream=nb_frames", "nb_frames")); }

class Recording : public ::testing::Test {
protected:
  base::FakeClock clock;
  // Takes the clock by reference, so it has to be declared after it and is destroyed before it.
  base::ScopedClock useClock{clock};
  TempFolder folder;
  // Pictures at `fps` for `ms` of the fake clock.
  void feed(ServerRecording& rec, int fps, int ms, int w = 320, int h = 240) {
    const auto frame = picture(w, h, 0);
    // Whole milliseconds, so rates that do not divide 1000 run slightly fast: 15 a second gives a
    // step of 66 ms, and 3000 ms then takes 46 pictures. The rate must lie between 1 and 1000, as
    // a step of 0 would never end the loop.
    const int step = 1000 / fps;
    for (int t = 0; t < ms; t += step) {
      // Appending comes before the clock moves, so the first picture falls on the very moment of
      // the start.
      rec.append(frame.data(), frame.size(), w, h);
      clock.advance(std::uint64_t(step));
    }
  }
};

struct RateCase {
  int fps;
  int ms;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RateCase.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.fps << " pictures a second"; }

// Recording is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class RealTime : public Recording, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RealTime, TheFileLastsAsLongAsTheRecording) {
  const auto c = GetParam();
  const std::string file = folder.file("rec.avi");
  {
    ServerRecording rec;
    ASSERT_TRUE(rec.start(file, 0, 320, 240));
    EXPECT_TRUE(rec.recording());
    feed(rec, c.fps, c.ms);
    rec.stop();
    EXPECT_FALSE(rec.recording());
  }
  // The length follows the time, not the number of pictures. At 5 a second 15 pictures must fill
  // 30 frames, while at 30 a second 61 pictures in 2000 ms must shrink to 20. The tolerance of one
  // absorbs the rounded step.
  const int expected = c.ms / ServerRecording::kFrameTimeMs;
  EXPECT_NEAR(framesOf(file), expected, 1) << c.fps << " pictures a second";
  EXPECT_EQ(probeValue(file, "stream=width", "width"), "320");
  EXPECT_EQ(probeValue(file, "stream=height", "height"), "240");
  EXPECT_EQ(probeValue(file, "stream=r_frame_rate", "r_frame_rate"), "10/1");
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RealTime, ::testing::Values(RateCase{15, 3000}, RateCase{5, 3000}, RateCase{30, 2000}, RateCase{10, 1500}),
    [](const ::testing::TestParamInfo<RateCase>& p) { return std::to_string(p.param.fps) + "fps"; });

TEST_F(Recording, ASecondStartCompletesTheFirstFileAndDestructionTheSecond) {
  const std::string first = folder.file("one.avi"), second = folder.file("two.avi");
  {
    ServerRecording rec;
    ASSERT_TRUE(rec.start(first, 0, 160, 120));
    feed(rec, 15, 1000, 160, 120);
    // No stop comes before this start, so the start itself has to complete the first file. Index
    // -1 must give uncompressed video, as the codec check below shows.
    ASSERT_TRUE(rec.start(second, -1, 160, 120));
    feed(rec, 15, 500, 160, 120);
  }
  // Both files are read after the block, because only the recorder's destructor completes the
  // second one.
  EXPECT_NEAR(framesOf(first), 10, 1);
  EXPECT_NEAR(framesOf(second), 5, 1);
  EXPECT_EQ(probeValue(second, "stream=codec_name", "codec_name"), "rawvideo");
}

TEST_F(Recording, CompressorsComeFromTheListAsLastFetched) {
  ServerRecording rec;
  // Before the list was fetched no entry 1 exists.
  EXPECT_FALSE(rec.start(folder.file("early.avi"), 1, 320, 240));
  EXPECT_THROW(rec.compressorName(0), std::out_of_range);
  const int count = rec.fetchCompressorList();
  // Entry 1 is used further down, so a shorter list ends the test here.
  ASSERT_GE(count, 2);
  EXPECT_EQ(rec.compressorName(0), "No Compression");
  EXPECT_EQ(rec.compressorName(1).substr(0, 4), "MJPG");
  EXPECT_THROW(rec.compressorName(count), std::out_of_range);
  EXPECT_THROW(rec.compressorName(-1), std::out_of_range);
  // The count is one past the last valid index.
  EXPECT_FALSE(rec.start(folder.file("none.avi"), count, 320, 240));
  const std::string file = folder.file("mjpg.avi");
  ASSERT_TRUE(rec.start(file, 1, 320, 240));
  feed(rec, 15, 1000);
  rec.stop();
  EXPECT_EQ(probeValue(file, "stream=codec_name", "codec_name"), "mjpeg");
  EXPECT_NEAR(framesOf(file), 10, 1);
}

TEST_F(Recording, AFileThatCannotBeMadeIsFalseAndStopWithoutRecordingDoesNothing) {
  ServerRecording rec;
  EXPECT_FALSE(rec.start(folder.file("missing/folder/x.avi"), 0, 320, 240));
  EXPECT_FALSE(rec.recording());
  EXPECT_NO_THROW(rec.stop());
}

// Appends on a streaming thread while the host starts and stops: every file is complete.
TEST(RecordingThreads, AppendsNeverOverlapSetUpOrCompletion) {
  TempFolder folder;
  ServerRecording rec;
  std::atomic<bool> done{false};
  // The thread holds references to the recorder and the flag, so it must be joined before either
  // goes out of scope.
  std::thread streaming([&] {
    const auto frame = picture(160, 120, 1);
    while (!done) rec.append(frame.data(), frame.size(), 160, 120);
  });
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    // A name of its own for each round keeps all six files for the check at the end.
    files.push_back(folder.file("f" + std::to_string(i) + ".avi"));
    ASSERT_TRUE(rec.start(files.back(), 0, 160, 120));
    // Until the streaming thread appended a frame (at most 5 s).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rec.framesWritten() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    rec.stop();
  }
  done = true;
  streaming.join();
  for (const auto& f : files) EXPECT_EQ(probeValue(f, "stream=codec_name", "codec_name"), "rawvideo") << f;
}

struct ExtensionCase {
  const char* name;
  const char* ext;
};

TEST(SnapshotNames, TheExtensionIsThatOfTheFileNameUpperCased) {
  // The last dot of the last path part decides: a dot in a folder name does not count, and
  // "f.tar.png" gives only ".PNG". A leading dot does count, unlike in std::filesystem, where
  // ".hidden" has no extension.
  const ExtensionCase cases[] = {{"a.jpg", ".JPG"}, {"/x/b.Jpeg", ".JPEG"}, {"c.Bmp", ".BMP"},     {"d", ""},
                                 {"/dir.v/e", ""},  {"f.tar.png", ".PNG"},  {".hidden", ".HIDDEN"}};
  for (const auto& c : cases) EXPECT_EQ(server_control::UpperCaseExtension(c.name), c.ext) << c.name;
}

}  // namespace
