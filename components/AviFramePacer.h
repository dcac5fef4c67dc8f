#pragma once
// Keeps a recording in real time: the file shows frame k for [k x FrameTime, (k+1) x FrameTime)
// after the start, whatever rate the pictures arrive at. A picture that arrives later than its
// slot is preceded by copies of the picture held before it; one that arrives before its slot is
// skipped; at the end the held picture is repeated up to the end time.

#include <cstdint>

namespace velmo::components {

class AviFramePacer {
public:
  // What to append for a picture arriving now.
  struct Step {
    std::uint32_t heldCopies = 0;  // copies of the picture held before this one, first
    std::uint32_t newCopies = 0;   // then this many copies of the new picture (0: skipped)
  };

  // frameTimeMs below 1 counts as 1. The clock starts at `startMs`, or at the first picture when
  // `startAtFirstPicture` is set.
  void start(std::int32_t frameTimeMs, std::uint64_t startMs, bool startAtFirstPicture);
  Step onPicture(std::uint64_t nowMs);
  // Copies of the held picture that bring the file up to `nowMs` (0 before the first picture).
  std::uint32_t framesToEnd(std::uint64_t nowMs);
  std::uint64_t framesWritten() const { return written_; }

  // At most this many copies are asked for at once (an hour at 10 frames a second), so a clock
  // that leaps never floods a file.
  static constexpr std::uint32_t kMaxCopies = 36000;

private:
  std::uint64_t slotAt(std::uint64_t nowMs) const;

  std::uint64_t frameTime_ = 1;
  std::uint64_t start_ = 0;
  std::uint64_t written_ = 0;
  bool started_ = false;
  bool waitForFirst_ = false;
};

}  // namespace velmo::components
