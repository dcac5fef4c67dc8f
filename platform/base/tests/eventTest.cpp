/*
 * Checks that an auto-reset event passes one wait per set() and that a manual-reset event stays
 * open until reset(). The simple cases use wait(0), which only looks, so they need no second
 * thread. The time-out case moves a fake clock by hand once the waiter is waiting.
 */
#include "platform/base/event.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace velmo::base;

TEST(Event, AutoResetLetsOneWaitThrough) {
  Event e(false);
  EXPECT_FALSE(e.wait(0));
  e.set();
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));  // reset by the wait that succeeded
  EXPECT_FALSE(e.isSet());
}

TEST(Event, ManualResetStaysSetUntilReset) {
  Event e(true);
  e.set();
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.isSet());
  e.reset();
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, InitiallySet) {
  Event a(false, true), m(true, true);
  EXPECT_TRUE(a.wait(0));
  EXPECT_FALSE(a.wait(0));
  EXPECT_TRUE(m.wait(0));
  EXPECT_TRUE(m.wait(0));
}

TEST(Event, WaitTimesOutOnTheClock) {
  FakeClock fake;
  ScopedClock use(fake);
  Event e;
  auto w = std::async(std::launch::async, [&] { return e.wait(300); });
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(299);
  // 299 of the 300 ms have passed, so the wait must still be going on; these 5 ms are real time.
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
  fake.advance(1);
  EXPECT_FALSE(w.get());
}

TEST(Event, SetFromAnotherThreadEndsAnEndlessWait) {
  Event e;
  auto w = std::async(std::launch::async, [&] { return e.wait(infinite); });
  // This may come before or after the wait begins; the flag keeps it, so the wait ends either way.
  e.set();
  EXPECT_TRUE(w.get());
}

TEST(Event, ManualSetReleasesEveryWaiterAutoOnlyOne) {
  for (bool manual : {true, false}) {
    Event e(manual);
    Event stop(true);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        // Bounded: the test ends the stragglers through `stop` after counting.
        for (int n = 0; n < 5000 && !stop.isSet(); ++n)
          if (e.wait(1)) {
            ++through;
            return;
          }
      });
    // The only set() of the pass. A waiter that starts late still finds the flag.
    e.set();
    if (manual) {
      for (auto& t : waiters) t.join();
      EXPECT_EQ(through.load(), 3);
    } else {
      // Exactly one waiter may pass; wait until it has, then end the others.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (through.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      // Manual-reset, so it stays visible to both remaining waiters, whose 1 ms waits let them
      // look at it often.
      stop.set();
      for (auto& t : waiters) t.join();
      EXPECT_EQ(through.load(), 1);
    }
  }
}
