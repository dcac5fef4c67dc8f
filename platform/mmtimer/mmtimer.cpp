/*
 * Runs timer callbacks on a single thread that waits in epoll on one timerfd per timer, and
 * separately counts requested periods. The first accepted timeSetEvent starts the thread. Each
 * epoll event carries a timer id, which the thread looks up under the mutex, so an event for a
 * timer killed meanwhile is dropped. Callbacks run with the mutex released and may therefore set
 * or kill timers themselves. The period book has its own mutex and does not influence the timers.
 */
#include "platform/mmtimer/mmtimer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace velmo::mmtimer {

namespace {

constexpr std::uint32_t kPeriodMin = 1;
constexpr std::uint32_t kPeriodMax = 1000000;
// How long a kill waits for a callback that is running on the timer thread.
constexpr auto kKillWait = std::chrono::seconds(10);

// The entry's fd is open as long as the entry is in the map: the code that removes an entry closes
// it, and the destructor closes those left.
struct TimerEntry {
  int fd = -1;
  TimeCallback callback = nullptr;
  std::uintptr_t user = 0;
  bool periodic = false;
};

// The process's timer thread and its timers.
class TimerService {
public:
  ~TimerService() {
    std::thread ending;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake();
      // Moved out so that the join happens without the mutex, which the timer thread needs in
      // order to see stopping_. The descriptors are closed only after the join, when that thread
      // no longer uses them.
      ending = std::move(thread_);
    }
    if (ending.joinable()) ending.join();
    for (auto& [id, t] : timers_) ::close(t.fd);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  std::uint32_t add(std::uint32_t delayMs, TimeCallback callback, std::uintptr_t user, bool periodic) {
    // Held until the entry is in the map, so a timer that expires at once cannot be looked up too
    // early and dropped as unknown.
    std::lock_guard lock(mutex_);
    if (!ensureThread()) return 0;
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return 0;
    itimerspec timing{};
    timing.it_value.tv_sec = delayMs / 1000;
    // A delay of 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
    timing.it_value.tv_nsec = long(delayMs % 1000) * 1000000L;
    if (periodic) timing.it_interval = timing.it_value;
    const std::uint32_t id = nextId_++;
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped: 0 marks the wake event and is
    // also the failure result.
    if (nextId_ == 0) nextId_ = 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 || ::timerfd_settime(fd, 0, &timing, nullptr) != 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      return 0;
    }
    timers_[id] = TimerEntry{fd, callback, user, periodic};
    return id;
  }

  MMRESULT kill(std::uint32_t id) {
    std::unique_lock lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return MMSYSERR_INVALPARAM;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    // Erased before the wait below: the timer thread checks the map between catch-up calls, so at
    // most the call in progress still finishes.
    timers_.erase(it);
    // A callback of this timer in progress ends before the kill returns, unless the kill comes
    // from that callback.
    if (std::this_thread::get_id() != threadId_) idle_.wait_for(lock, kKillWait, [&] { return running_ != id; });
    return TIMERR_NOERROR;
  }

private:
  // Called with mutex_ held. A descriptor that was created before a failed attempt is kept, and
  // the next attempt creates only what is missing.
  bool ensureThread() {
    if (thread_.joinable()) return true;
    if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = 0;  // timer ids start at 1
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
    return true;
  }

  void wake() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      // The wait also ends after 1000 ms without events, so stopping_ is checked at least that
      // often while the thread is idle.
      const int n = ::epoll_wait(epoll_, events, 16, 1000);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const std::uint32_t id = events[i].data.u32;
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (id == 0) {
          std::uint64_t drained;
          [[maybe_unused]] const auto r = ::read(wake_, &drained, sizeof drained);
          continue;
        }
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;  // killed after the wait returned
        // The read returns the expirations since the last read and resets them to 0.
        std::uint64_t expirations = 0;
        if (::read(it->second.fd, &expirations, sizeof expirations) != sizeof expirations) continue;
        // Copied because the mutex is released during the callback, and a kill may then erase the
        // map entry.
        const TimerEntry entry = it->second;
        if (!entry.periodic) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry.fd, nullptr);
          ::close(entry.fd);
          timers_.erase(it);
          expirations = 1;
        }
        // A 5 ms timer held up for 30 ms reads 6 expirations but gets 4 calls; the other 2 are
        // dropped, since the read already cleared them.
        const auto calls = std::uint32_t(std::min<std::uint64_t>(expirations, kMaxCatchUp));
        for (std::uint32_t k = 0; k < calls; ++k) {
          // The mutex is held from the end of one call to the start of the next, so a kill falls
          // either before this check or during a call. One-shot timers are exempt because their
          // entry is already gone.
          if (!timers_.count(id) && entry.periodic) break;  // killed by its own callback
          running_ = id;
          lock.unlock();
          entry.callback(id, 0, entry.user, 0, 0);
          lock.lock();
          running_ = 0;
          idle_.notify_all();
        }
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint32_t, TimerEntry> timers_;
  std::uint32_t nextId_ = 1;
  // Id of the timer whose callback is executing, 0 between calls; guarded by mutex_ and announced
  // through idle_.
  std::uint32_t running_ = 0;
  int epoll_ = -1, wake_ = -1;
  bool stopping_ = false;
  std::thread thread_;
  // Kept apart from thread_, which the destructor moves out while a callback may still call
  // kill().
  std::thread::id threadId_;
};

TimerService& service() {
  static TimerService s;
  return s;
}

struct PeriodBook {
  std::mutex mutex;
  std::multiset<std::uint32_t> periods;
};

PeriodBook& book() {
  static PeriodBook b;
  return b;
}

}  // namespace

MMRESULT timeGetDevCaps(TimeCaps* caps, std::uint32_t size) {
  if (!caps || size < sizeof(TimeCaps)) return MMSYSERR_INVALPARAM;
  caps->periodMin = kPeriodMin;
  caps->periodMax = kPeriodMax;
  return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(std::uint32_t periodMs) {
  if (periodMs < kPeriodMin || periodMs > kPeriodMax) return TIMERR_NOCANDO;
  auto& b = book();
  std::lock_guard lock(b.mutex);
  b.periods.insert(periodMs);
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(std::uint32_t periodMs) {
  auto& b = book();
  std::lock_guard lock(b.mutex);
  auto it = b.periods.find(periodMs);
  if (it == b.periods.end()) return TIMERR_NOCANDO;
  // Erasing by iterator removes one request only: with 4 begun twice, one end leaves a single 4.
  // Erasing by value would remove both.
  b.periods.erase(it);
  return TIMERR_NOERROR;
}

std::vector<std::uint32_t> activePeriods() {
  auto& b = book();
  std::lock_guard lock(b.mutex);
  return {b.periods.begin(), b.periods.end()};
}

std::uint32_t timeSetEvent(std::uint32_t delayMs, std::uint32_t, TimeCallback callback, std::uintptr_t user,
                           std::uint32_t flags) {
  // The lower limit matters to the timerfd too, as a time of 0 would disarm it instead of firing
  // at once. The resolution argument is not used.
  if (!callback || delayMs < kPeriodMin || delayMs > kPeriodMax) return 0;
  return service().add(delayMs, callback, user, (flags & TIME_PERIODIC) != 0);
}

MMRESULT timeKillEvent(std::uint32_t timerId) { return service().kill(timerId); }

}  // namespace velmo::mmtimer
