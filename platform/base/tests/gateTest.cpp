/*
 * Checks re-entrance, time-outs, hand-over and exclusion of the gate. Attempts that must meet a
 * held gate run on another thread, since the owner would simply re-enter. Holder supplies such an
 * owner, and a fake clock decides when a time-out is due.
 */
#include "platform/base/gate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/base/event.h"

using namespace velmo::base;

namespace {

// Holds a gate on a thread of its own until released.
class Holder {
public:
  explicit Holder(Gate& g)
      : thread_([this, &g] {
          g.enter();
          entered_.set();
          release_.wait();
          g.leave();
        }) {
    // Lets the constructor return with the gate already held, so a test's next enter() meets a
    // busy gate.
    entered_.wait(5000);
  }
  ~Holder() {
    release_.set();
    thread_.join();
  }
  void release() { release_.set(); }

private:
  // Declared before thread_, so both events exist when the thread starts and outlive it.
  Event entered_, release_;
  std::thread thread_;
};

}  // namespace

TEST(Gate, OwnerReentersAndNeedsOneLeaveEach) {
  Gate g;
  ASSERT_TRUE(g.enter(0));
  ASSERT_TRUE(g.enter(0));
  g.leave();
  EXPECT_TRUE(g.isEnteredByMe());
  // Two enters and one leave keep the depth at 1, so another thread is refused.
  auto other = std::async(std::launch::async, [&] { return g.enter(0); });
  EXPECT_FALSE(other.get());
  g.leave();
  EXPECT_FALSE(g.isBusy());
}

TEST(Gate, HeldByAnotherThreadTimesOut) {
  FakeClock fake;
  ScopedClock use(fake);
  Gate g;
  Holder holder(g);
  auto attempt = std::async(std::launch::async, [&] { return g.enter(1000); });
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(999);
  EXPECT_EQ(attempt.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
  fake.advance(1);
  EXPECT_FALSE(attempt.get());
  EXPECT_FALSE(g.isEnteredByMe());
}

TEST(Gate, WaiterGetsTheGateWhenReleased) {
  Gate g;
  Holder holder(g);
  EXPECT_FALSE(g.enter(0));
  auto attempt = std::async(std::launch::async, [&] {
    const bool got = g.enter(infinite);
    // Left on this same thread, because a leave() from the test's thread would be ignored.
    if (got) g.leave();
    return got;
  });
  holder.release();
  EXPECT_TRUE(attempt.get());
}

TEST(Gate, LeaveByANonOwnerChangesNothing) {
  Gate g;
  ASSERT_TRUE(g.enter());
  std::thread([&] { g.leave(); }).join();
  // Had the other thread's leave() counted, the depth would be 0 here.
  EXPECT_TRUE(g.isEnteredByMe());
  g.leave();
  g.leave();  // one too many: ignored
  EXPECT_FALSE(g.isBusy());
}

TEST(Gate, HoldLeavesAtScopeEnd) {
  Gate g;
  {
    GateHold h(g, 0);
    ASSERT_TRUE(h);
    EXPECT_TRUE(g.isBusy());
  }
  EXPECT_FALSE(g.isBusy());
}

TEST(Gate, KeepsThreadsOutOfEachOther) {
  Gate g;
  int inside = 0, maxInside = 0, total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        GateHold h(g, 10000);
        ASSERT_TRUE(h);
        GateHold again(g, 0);  // re-entrance never waits
        ASSERT_TRUE(again);
        // These counters are plain ints guarded only by the gate. A second thread inside would
        // raise maxInside to 2.
        maxInside = std::max(maxInside, ++inside);
        ++total;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside, 1);
  // 4 threads of 500 passes each; a lost update would make it less.
  EXPECT_EQ(total, 2000);
}
