#include "components/AviFramePacer.h"

#include <algorithm>

namespace velmo::components {

void AviFramePacer::start(std::int32_t frameTimeMs, std::uint64_t startMs, bool startAtFirstPicture) {
  frameTime_ = std::uint64_t(std::max<std::int32_t>(frameTimeMs, 1));
  start_ = startMs;
  written_ = 0;
  started_ = !startAtFirstPicture;
  waitForFirst_ = startAtFirstPicture;
}

std::uint64_t AviFramePacer::slotAt(std::uint64_t nowMs) const {
  return nowMs > start_ ? (nowMs - start_) / frameTime_ : 0;
}

AviFramePacer::Step AviFramePacer::onPicture(std::uint64_t nowMs) {
  Step step;
  if (!started_) {
    start_ = nowMs;
    started_ = true;
  }
  const std::uint64_t slot = slotAt(nowMs);
  if (slot < written_) return step;  // this slot already has its picture
  const std::uint64_t gap = slot - written_;
  if (written_ == 0) {
    // Nothing held yet: the first picture stands for the time before it too.
    step.newCopies = std::uint32_t(std::min<std::uint64_t>(gap + 1, kMaxCopies));
  } else {
    step.heldCopies = std::uint32_t(std::min<std::uint64_t>(gap, kMaxCopies - 1));
    step.newCopies = 1;
  }
  written_ += step.heldCopies + step.newCopies;
  return step;
}

std::uint32_t AviFramePacer::framesToEnd(std::uint64_t nowMs) {
  if (!started_ || written_ == 0) return 0;
  // The file ends at the frame boundary nearest to the end time.
  const std::uint64_t elapsed = nowMs > start_ ? nowMs - start_ : 0;
  const std::uint64_t frames = (elapsed + frameTime_ / 2) / frameTime_;
  if (frames <= written_) return 0;
  const auto copies = std::uint32_t(std::min<std::uint64_t>(frames - written_, kMaxCopies));
  written_ += copies;
  return copies;
}

}  // namespace velmo::components
