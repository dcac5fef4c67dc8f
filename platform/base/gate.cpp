/*
 * Keeps an owner thread and a depth under a mutex, so the owner re-enters without waiting and
 * other threads wait for depth zero.
 */
#include "platform/base/gate.h"

namespace velmo::base {

bool Gate::enter(uint32_t timeoutMs) {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (!timedWait(freed_, lock, timeoutMs, [this] { return depth_ == 0; })) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

void Gate::leave() {
  std::unique_lock lock(mutex_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (--depth_ == 0) {
    owner_ = {};
    // Unlocked before notifying, so the woken thread does not run straight into a mutex still held
    // here.
    lock.unlock();
    freed_.notify_one();
  }
}

bool Gate::isEnteredByMe() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

bool Gate::isBusy() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0;
}

}  // namespace velmo::base
