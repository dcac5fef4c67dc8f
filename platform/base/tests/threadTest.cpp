#include "platform/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "platform/base/event.h"
#include "tests/support/eventually.h"

using namespace velmo::base;

namespace {

// Loops until asked to stop, sleeping between passes; counts its passes.
class Worker : public Thread {
public:
  using Thread::Thread;
  ~Worker() override { stop(infinite); }
  std::atomic<int> passes{0};
  std::atomic<int> earlyWakes{0};
  // Endless by default, so the pass count moves only on a wake-up or a new run. Not atomic: set it
  // before start().
  uint32_t sleepMs = infinite;

protected:
  void execute() override {
    while (!shouldStop()) {
      ++passes;
      // sleep() returns true when woken early and false when its time ran out.
      if (sleep(sleepMs)) ++earlyWakes;
    }
  }
};

// Ends its own run from inside execute(): stop() on itself must return at once.
class SelfStopper : public Thread {
public:
  ~SelfStopper() override { stop(infinite); }
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> sawStopFlag{false};

protected:
  void execute() override {
    stopReturned = stop(defaultStopWait);
    sawStopFlag = shouldStop();
  }
};

// Ignores the stop flag until released.
class Stubborn : public Thread {
public:
  // The event must be set first: execute() looks at nothing else, so stop(infinite) would
  // otherwise never return.
  ~Stubborn() override {
    release.set();
    stop(infinite);
  }
  // Manual-reset, so it stays set for a run that reaches its wait later.
  Event release{true};

protected:
  void execute() override { release.wait(infinite); }
};

using velmo::test_support::eventually;
constexpr int kWaitMs = 10000;

}  // namespace

TEST(Thread, StartRunsAndStopEnds) {
  Worker w;
  EXPECT_EQ(w.status(), ThreadStatus::stopped);
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.status(), ThreadStatus::running);
  EXPECT_TRUE(w.start());  // running already
  ASSERT_TRUE(eventually([&] { return w.passes.load() == 1; }, kWaitMs));
  EXPECT_TRUE(w.stop());
  EXPECT_EQ(w.status(), ThreadStatus::stopped);
}

TEST(Thread, RestartsAfterAStop) {
  Worker w;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(eventually([&] { return w.passes.load() == i + 1; }, kWaitMs));
    ASSERT_TRUE(w.stop());
  }
}

TEST(Thread, StopOnItselfReturnsAtOnce) {
  SelfStopper t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(eventually([&] { return t.status() == ThreadStatus::stopped; }, kWaitMs));
  EXPECT_TRUE(t.stopReturned.load());
  EXPECT_TRUE(t.sawStopFlag.load());
  EXPECT_TRUE(t.stop());
  // A run that ended by itself is joined by the next start.
  t.stopReturned = false;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(eventually([&] { return t.stopReturned.load(); }, kWaitMs));
}

TEST(Thread, WakeUpEndsASleepEarly) {
  Worker w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(eventually([&] { return w.passes.load() == 1; }, kWaitMs));
  w.wakeUp();
  ASSERT_TRUE(eventually([&] { return w.passes.load() == 2; }, kWaitMs));
  EXPECT_EQ(w.earlyWakes.load(), 1);
  EXPECT_TRUE(w.stop());
}

TEST(Thread, SleepEndsOnTheClock) {
  FakeClock fake;
  ScopedClock use(fake);
  Worker w;
  w.sleepMs = 100;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(eventually([&] { return w.passes.load() == 1; }, kWaitMs));
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(100);
  ASSERT_TRUE(eventually([&] { return w.passes.load() == 2; }, kWaitMs));
  EXPECT_EQ(w.earlyWakes.load(), 0);
  EXPECT_TRUE(w.stop());
}

TEST(Thread, StopTimesOutOnAThreadThatDoesNotEnd) {
  FakeClock fake;
  ScopedClock use(fake);
  Stubborn t;
  ASSERT_TRUE(t.start());
  // Runs on another thread because this one has to advance the clock while stop() waits.
  auto stopping = std::async(std::launch::async, [&] { return t.stop(3000); });
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(3000);
  EXPECT_FALSE(stopping.get());
  // The stop request stands after the time-out; only the waiting was given up.
  EXPECT_EQ(t.status(), ThreadStatus::stopping);
  // A start while the old run goes on fails in its time too.
  auto starting = std::async(std::launch::async, [&] { return t.start(500); });
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(500);
  EXPECT_FALSE(starting.get());
  t.release.set();
  // The run can now end, so a second stop() completes what the first could not.
  EXPECT_TRUE(t.stop(infinite));
}

TEST(Thread, DestructorJoinsARunningThread) {
  std::atomic<int> passes{0};
  {
    Worker w;
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(eventually([&] { return w.passes.load() >= 1; }, kWaitMs));
    passes = w.passes.load();
  }  // no stop: the destructor must end and join it
  EXPECT_GE(passes.load(), 1);
}

TEST(Thread, MadeComponentStopsBeforeTheDerivedPartGoes) {
  // Worker's destructor would stop it too; a bare Thread subclass relies on the hook.
  class Bare : public Thread {
  protected:
    void execute() override {
      while (!shouldStop()) sleep(infinite);
    }
  };
  // make() gives the pointer the deleter that runs beforeDestruction(); a plain delete would skip
  // the hook.
  auto t = make<Bare>();
  ASSERT_TRUE(t->start());
  t.reset();  // beforeDestruction stops and joins while Bare still exists
  SUCCEED();
}

TEST(Thread, BeforeStartCanRefuse) {
  class Refuser : public Worker {
  protected:
    // Worker's destructor still calls stop(infinite), which must return although no run was
    // started.
    bool beforeStart() override { return false; }
  };
  Refuser r;
  EXPECT_FALSE(r.start());
  EXPECT_EQ(r.status(), ThreadStatus::stopped);
}

TEST(Thread, TimeCriticalNeedsTheSetting) {
  unsetenv("VELMO_REALTIME");
  EXPECT_FALSE(realtimeAllowed());
  // The setting changes within one process, so realtimeAllowed() has to look at the environment
  // again and not keep its first answer.
  setenv("VELMO_REALTIME", "1", 1);
  EXPECT_TRUE(realtimeAllowed());
  // Asking without the privilege is harmless.
  Worker w(ThreadPriority::timeCritical);
  EXPECT_TRUE(w.start());
  EXPECT_TRUE(w.stop());
  unsetenv("VELMO_REALTIME");
}

TEST(Thread, LowerPriorityAppliesToARunningThread) {
  class NiceReporter : public Thread {
  public:
    ~NiceReporter() override { stop(infinite); }
    std::atomic<int> nice{-100};
    std::atomic<int> passes{0};

  protected:
    void execute() override {
      while (!shouldStop()) {
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        ++passes;
        sleep(infinite);
      }
    }
  };
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (base >= 10) GTEST_SKIP() << "already running at nice " << base;
  NiceReporter t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(eventually([&] { return t.passes.load() == 1; }, kWaitMs));
  EXPECT_EQ(t.nice.load(), base);
  t.setPriority(ThreadPriority::lowest);
  t.wakeUp();
  ASSERT_TRUE(eventually([&] { return t.passes.load() == 2; }, kWaitMs));
  EXPECT_EQ(t.nice.load(), 10);
}
