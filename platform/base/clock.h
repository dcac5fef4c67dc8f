#pragma once
// The process clock: one millisecond time line that time marks, ticks and every timed wait of
// this layer read. Tests install a FakeClock and move time by hand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmo::base {

// A time-out of this value never expires.
inline constexpr uint32_t infinite = 0xFFFFFFFF;

class Clock {
public:
  virtual ~Clock() = default;
  // Monotonic milliseconds; only differences mean anything.
  virtual uint64_t nowMs() const = 0;
  // How long, in real milliseconds, a waiter may block before it looks at the clock again
  // when `remainingMs` of this clock's time are left.
  virtual uint32_t realSliceMs(uint64_t remainingMs) const = 0;
  // Told when a timed wait on this clock begins and ends.
  virtual void waitBegins() {}
  virtual void waitEnds() {}
};

class SystemClock final : public Clock {
public:
  uint64_t nowMs() const override;
  uint32_t realSliceMs(uint64_t remainingMs) const override;
};

// Time that moves only when told to. Waiters poll it every real millisecond, so an advance
// is seen at once by every timed wait.
class FakeClock final : public Clock {
public:
  explicit FakeClock(uint64_t startMs = 1000) : now_(startMs) {}
  uint64_t nowMs() const override { return now_.load(); }
  uint32_t realSliceMs(uint64_t) const override { return 1; }
  void advance(uint64_t ms) { now_.fetch_add(ms); }
  void set(uint64_t ms) { now_.store(ms); }

  void waitBegins() override { ++waiters_; }
  void waitEnds() override { --waiters_; }
  // Timed waits now in progress on this clock.
  int waiters() const { return waiters_.load(); }
  // Blocks (at most 10 real seconds) until at least n timed waits are in progress, so a
  // test advances time only once the waits it means to end have begun.
  bool awaitWaiters(int n) const;

private:
  std::atomic<uint64_t> now_;
  std::atomic<int> waiters_{0};
};

// The clock in use; the system clock unless a test installed another.
Clock& clock();
// Installs `c` (nullptr: the system clock again). The caller keeps `c` alive while installed.
void setClock(Clock* c);

// Installs a clock for the life of the object.
class ScopedClock {
public:
  explicit ScopedClock(Clock& c) { setClock(&c); }
  ~ScopedClock() { setClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Millisecond time mark and the time passed since one.
uint64_t timeMark();
uint64_t timeElapsed(uint64_t mark);

// The 32-bit millisecond tick count: wraps about every 49.7 days, so compare ticks only
// through tickElapsed (modular difference).
uint32_t tickCount();
inline uint32_t tickElapsed(uint32_t since, uint32_t now) { return now - since; }
inline uint32_t tickElapsed(uint32_t since) { return tickElapsed(since, tickCount()); }

// Waits on `cv` until pred() holds or timeoutMs of the process clock have passed
// (infinite: no limit). True when pred() holds. `lock` must hold cv's mutex.
template <class Pred>
bool timedWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, Pred pred) {
  if (timeoutMs == infinite) {
    cv.wait(lock, pred);
    return true;
  }
  Clock& c = clock();
  if (pred()) return true;
  const uint64_t deadline = c.nowMs() + timeoutMs;
  struct Counted {
    Clock& c;
    explicit Counted(Clock& clk) : c(clk) { c.waitBegins(); }
    ~Counted() { c.waitEnds(); }
  } counted(c);
  while (!pred()) {
    const uint64_t now = c.nowMs();
    if (now >= deadline) return false;
    cv.wait_for(lock, std::chrono::milliseconds(c.realSliceMs(deadline - now)));
  }
  return true;
}

}  // namespace velmo::base
