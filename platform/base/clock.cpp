/*
 * Supplies the current time to the whole process through one atomic pointer, which names the
 * system clock until setClock() replaces it.
 */
#include "platform/base/clock.h"

#include <time.h>

#include <thread>

namespace velmo::base {

namespace {
SystemClock systemClock;
std::atomic<Clock*> current{&systemClock};
}  // namespace

uint64_t SystemClock::nowMs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 2 s and 999999 ns give 2000.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t SystemClock::realSliceMs(uint64_t remainingMs) const {
  // nowMs() truncates, so one more millisecond keeps the waiter from waking just short.
  return remainingMs >= infinite - 1 ? infinite - 1 : static_cast<uint32_t>(remainingMs + 1);
}

bool FakeClock::awaitWaiters(int n) const {
  // The limit is measured on the real steady clock, since the fake one stands still while this
  // waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waiters_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

Clock& clock() { return *current.load(std::memory_order_acquire); }

void setClock(Clock* c) { current.store(c ? c : &systemClock, std::memory_order_release); }

uint64_t timeMark() { return clock().nowMs(); }

uint64_t timeElapsed(uint64_t mark) {
  const uint64_t now = clock().nowMs();
  // A clock set back behind the mark gives 0 instead of a huge wrapped difference.
  return now > mark ? now - mark : 0;
}

uint32_t tickCount() { return static_cast<uint32_t>(clock().nowMs()); }

}  // namespace velmo::base
