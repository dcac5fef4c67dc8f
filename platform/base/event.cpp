/*
 * Implements a flag under a mutex, with a condition variable that waiters sleep on until it is
 * set.
 */
#include "platform/base/event.h"

namespace velmo::base {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  if (manual_)
    changed_.notify_all();
  else
    changed_.notify_one();
}

void Event::reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::wait(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!timedWait(changed_, lock, timeoutMs, [this] { return set_; })) return false;
  // Cleared under the lock that saw it set, so one set() passes one waiter.
  if (!manual_) set_ = false;
  return true;
}

bool Event::isSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

}  // namespace velmo::base
