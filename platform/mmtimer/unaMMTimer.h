#pragma once
// unaMMTimer: a periodic timer on the multimedia timer. It keeps its interval, a callback with
// user data, the timer's identifier (0 when stopped) and the period it asked for: a tenth of
// the interval unless a resolution was requested, never below the platform's minimum. The
// callback runs on the timer thread; stop() returns once no callback runs any more.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velmo::mmtimer {

class unaMMTimer {
public:
  using Callback = std::function<void(std::uintptr_t user, unaMMTimer& timer)>;

  explicit unaMMTimer(std::uint32_t intervalMs = 1000, std::uint32_t resolutionMs = 0);
  ~unaMMTimer();
  unaMMTimer(const unaMMTimer&) = delete;
  unaMMTimer& operator=(const unaMMTimer&) = delete;

  std::uint32_t interval() const { return interval_; }
  // Updates the period in effect first; a running timer keeps its pace until the next start.
  void setInterval(std::uint32_t intervalMs);
  // Set before start; not while running.
  void setCallback(Callback callback, std::uintptr_t user);

  void start();
  void stop();
  bool isRunning() const { return timerId_.load() != 0; }

  std::uint32_t resolutionInEffect() const { return resolution_; }
  std::uint32_t periodMin() const { return periodMin_; }
  std::uint32_t periodMax() const { return periodMax_; }

private:
  static void tick(std::uint32_t id, std::uint32_t, std::uintptr_t self, std::uintptr_t, std::uintptr_t);
  void setResolution(std::uint32_t ms);

  std::mutex mutex_;
  std::uint32_t interval_ = 0;
  std::uint32_t requestedResolution_ = 0;
  std::uint32_t resolution_ = 0;
  std::uint32_t periodMin_ = 1, periodMax_ = 1000000;
  std::atomic<std::uint32_t> timerId_{0};
  Callback callback_;
  std::uintptr_t user_ = 0;
};

}  // namespace velmo::mmtimer
