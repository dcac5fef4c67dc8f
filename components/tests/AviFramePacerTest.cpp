// The recording clock: pictures repeated, skipped and held so that frame k shows at k x FrameTime.

#include <gtest/gtest.h>

#include <vector>

#include "components/AviFramePacer.h"

namespace {

using velmo::components::AviFramePacer;

struct PacerCase {
  const char* what;
  int frameTime;
  bool atFirstPicture;
  std::vector<int> arrivals;  // ms after the start
  int endMs;
  int framesAtEnd;             // frames in the file after the end
  std::vector<int> newCopies;  // per arrival
};

void PrintTo(const PacerCase& c, std::ostream* os) { *os << c.what; }

class Pacing : public ::testing::TestWithParam<PacerCase> {};

TEST_P(Pacing, FramesFollowTheClock) {
  const PacerCase& c = GetParam();
  AviFramePacer pacer;
  pacer.start(c.frameTime, 1000, c.atFirstPicture);
  std::vector<int> copies;
  for (int at : c.arrivals) copies.push_back(int(pacer.onPicture(1000 + std::uint64_t(at)).newCopies));
  pacer.framesToEnd(1000 + std::uint64_t(c.endMs));
  EXPECT_EQ(copies, c.newCopies) << c.what;
  EXPECT_EQ(int(pacer.framesWritten()), c.framesAtEnd) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pacing,
    ::testing::Values(
        // A 15-a-second camera at 100 ms a frame: every third picture shares a slot and is skipped.
        PacerCase{"faster stream skips", 100, false, {0, 67, 133, 200, 267, 333, 400}, 500, 5, {1, 0, 1, 1, 0, 1, 1}},
        // A 5-a-second stream at 100 ms a frame: each picture is preceded by a copy of the one before.
        PacerCase{"slower stream repeats", 100, false, {0, 200, 400}, 600, 6, {1, 1, 1}},
        // A pause of 1 s holds the last picture for its length.
        PacerCase{"pause holds", 100, false, {0, 100, 1200}, 1300, 13, {1, 1, 1}},
        // The first picture late after the start fills the time before it.
        PacerCase{"late first picture", 100, false, {350}, 400, 4, {4}},
        // Counted from the first picture: the time before it is not in the file.
        PacerCase{"clock from the first picture", 100, true, {350, 450}, 550, 2, {1, 1}},
        PacerCase{"no picture, no frames", 100, false, {}, 1000, 0, {}}),
    [](const ::testing::TestParamInfo<PacerCase>& p) { return "case" + std::to_string(p.index); });

TEST(Pacing, HeldCopiesComeBeforeTheNewPicture) {
  AviFramePacer pacer;
  pacer.start(50, 0, false);
  pacer.onPicture(0);
  const auto step = pacer.onPicture(175);
  EXPECT_EQ(step.heldCopies, 2u);
  EXPECT_EQ(step.newCopies, 1u);
}

}  // namespace
