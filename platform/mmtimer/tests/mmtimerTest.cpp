// The multimedia timer: its period book, its pace, and kills that leave no callback behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mmtimer/mmtimer.h"
#include "platform/mmtimer/unaMMTimer.h"

namespace {

using namespace velmo::mmtimer;
using Clock = std::chrono::steady_clock;

// Counts ticks; a waiter wakes on each.
struct Ticks {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool waitFor(int n, int ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

void countTick(std::uint32_t, std::uint32_t, std::uintptr_t user, std::uintptr_t, std::uintptr_t) {
  reinterpret_cast<Ticks*>(user)->add();
}

// Lets n periods of another 5 ms timer pass, so that a timer that should be silent had time to
// call.
bool periodsPass(int n) {
  Ticks other;
  const std::uint32_t probe = timeSetEvent(5, 1, countTick, reinterpret_cast<std::uintptr_t>(&other), TIME_PERIODIC);
  const bool passed = probe != 0 && other.waitFor(n, 5000);
  timeKillEvent(probe);
  return passed;
}

TEST(MMTimer, TheResolutionIsATenthOfTheIntervalAndAskedForOnce) {
  const auto before = activePeriods();
  {
    unaMMTimer timer(40);
    EXPECT_EQ(timer.resolutionInEffect(), 4u);
    timer.setInterval(40);
    auto periods = activePeriods();
    EXPECT_EQ(periods.size(), before.size() + 1);
    EXPECT_EQ(std::count(periods.begin(), periods.end(), 4u), std::count(before.begin(), before.end(), 4u) + 1);
    timer.setInterval(20);
    EXPECT_EQ(timer.resolutionInEffect(), 2u);
    timer.setInterval(5);  // never below the minimum period
    EXPECT_EQ(timer.resolutionInEffect(), 1u);
    unaMMTimer requested(40, 7);
    EXPECT_EQ(requested.resolutionInEffect(), 7u);
  }
  EXPECT_EQ(activePeriods(), before);
  EXPECT_EQ(timeEndPeriod(3333), TIMERR_NOCANDO);
}

TEST(MMTimer, PeriodicTicksFollowTheInterval) {
  Ticks ticks;
  const auto began = Clock::now();
  const std::uint32_t id = timeSetEvent(20, 1, countTick, reinterpret_cast<std::uintptr_t>(&ticks), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ticks.waitFor(10, 5000));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  EXPECT_GE(elapsed, 190);  // ten periods of 20 ms have passed, never fewer
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(MMTimer, AOneShotTimerFiresOnce) {
  Ticks ticks;
  const std::uint32_t id = timeSetEvent(5, 1, countTick, reinterpret_cast<std::uintptr_t>(&ticks), TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ticks.waitFor(1, 5000));
  ASSERT_TRUE(periodsPass(5));  // the one-shot has not come again
  EXPECT_EQ(ticks.now(), 1);
}

TEST(MMTimer, RefusesWhatItCannotRun) {
  Ticks ticks;
  EXPECT_EQ(timeSetEvent(0, 1, countTick, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(2000000, 1, countTick, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(10, 1, nullptr, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  TimeCaps caps;
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(caps.periodMin, 1u);
  EXPECT_EQ(timeGetDevCaps(nullptr, sizeof caps), MMSYSERR_INVALPARAM);
}

// A kill from another thread waits for a callback in progress; once it returns nothing runs.
TEST(MMTimer, NoCallbackRunsAfterStopReturns) {
  struct State {
    std::atomic<bool> inside{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> lateCalls{0};
    Ticks entered;
  } state;
  unaMMTimer timer(5);
  timer.setCallback(
      [&](std::uintptr_t, unaMMTimer&) {
        if (state.stopped) ++state.lateCalls;
        state.inside = true;
        state.entered.add();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow callback
        state.inside = false;
      },
      0);
  timer.start();
  ASSERT_TRUE(timer.isRunning());
  ASSERT_TRUE(state.entered.waitFor(2, 5000));
  timer.stop();
  state.stopped = true;
  EXPECT_FALSE(state.inside);
  EXPECT_FALSE(timer.isRunning());
  // Several periods later still nothing.
  ASSERT_TRUE(periodsPass(5));
  EXPECT_EQ(state.lateCalls, 0);
}

TEST(MMTimer, ACallbackMayStopItsOwnTimer) {
  Ticks ticks;
  unaMMTimer timer(5);
  timer.setCallback(
      [&](std::uintptr_t, unaMMTimer& self) {
        self.stop();
        ticks.add();
      },
      0);
  timer.start();
  ASSERT_TRUE(ticks.waitFor(1, 5000));
  ASSERT_TRUE(periodsPass(5));
  EXPECT_EQ(ticks.now(), 1);
}

}  // namespace
