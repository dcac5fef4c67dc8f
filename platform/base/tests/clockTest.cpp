/*
 * Checks the clock functions against a fake clock that a ScopedClock puts in place for one test.
 * Marks keep 64 bits while ticks keep 32 and wrap. The timed wait must follow fake time alone.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace velmo::base;

TEST(Clock, FakeClockDrivesMarksAndTicks) {
  FakeClock fake(5000);
  ScopedClock use(fake);
  const uint64_t mark = timeMark();
  EXPECT_EQ(mark, 5000u);
  fake.advance(250);
  EXPECT_EQ(timeElapsed(mark), 250u);
  EXPECT_EQ(tickCount(), 5250u);
}

TEST(Clock, TickWrapsAt32Bits) {
  struct Case {
    uint64_t start;
    uint64_t advance;
    uint32_t tickAfter;
  };
  // The tick is the low 32 bits of the time: 0xFFFFFFF0 + 0x20 = 0x100000010, which gives 0x10.
  const Case cases[] = {
      {0xFFFFFFF0ull, 0x20, 0x10},  // across the wrap
      {0xFFFFFFFFull, 1, 0},        // exactly at it
      {0x1FFFFFFFEull, 5, 3},       // second wrap
      {100, 50, 150},               // no wrap
  };
  for (const Case& c : cases) {
    FakeClock fake(c.start);
    ScopedClock use(fake);
    const uint32_t before = tickCount();
    fake.advance(c.advance);
    EXPECT_EQ(tickCount(), c.tickAfter) << c.start;
    // The elapsed time must survive the wrap: from 0xFFFFFFF0 to 0x10 is still 0x20.
    EXPECT_EQ(tickElapsed(before), static_cast<uint32_t>(c.advance)) << c.start;
  }
}

TEST(Clock, TimedWaitEndsWhenFakeTimeRunsOut) {
  FakeClock fake;
  ScopedClock use(fake);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  bool result = true;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    // The condition never holds, so only the time-out can end this wait.
    result = timedWait(cv, lock, 500, [] { return false; });
    ended = true;
  });
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(499);
  // Not yet: a real millisecond or two must not end a wait measured on the fake clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(ended.load());
  fake.advance(1);
  // result is a plain bool; the join makes it ready to read here.
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(Clock, SystemClockIsMonotonic) {
  SystemClock c;
  const uint64_t a = c.nowMs();
  const uint64_t b = c.nowMs();
  EXPECT_LE(a, b);
}
