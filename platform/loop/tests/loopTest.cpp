/*
 * Checks the message loop through its public interface: thread binding, posted calls, timers, fd
 * watches, nested runs, waits limited to chosen watches, and serving from a host's own poll(). A
 * case queues work on the test thread or from a short-lived one, serves it with a bounded run,
 * then looks at what the callbacks recorded. The boolean a run returns is part of the check, since
 * it tells a quit or a met condition from a timeout. Short runs expected to time out show that
 * nothing further is delivered. Flags shared with another thread are atomic; plain locals are
 * touched by callbacks on the loop thread only.
 */
#include "platform/loop/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velmo::loop;

namespace {

// A limit for failure, not an expected duration: a run given this bound should end much earlier
// through quit() or its condition.
constexpr uint32_t bound = 10000;  // upper bound of every run in these tests

// An eventfd the tests make readable by hand.
class Signal {
public:
  // The counter starts at 0, so the fd is writable but not readable until raise(). Non-blocking
  // mode lets drain() return at once on an empty counter.
  Signal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Signal() { close(fd_); }
  int fd() const { return fd_; }
  // Adds 1 to the counter; an eventfd write is exactly 8 bytes. The fd then stays readable until
  // drained, however often it was raised.
  void raise() {
    const uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof one), 8);
  }
  // One read returns the whole counter and resets it to 0, so it clears several raises together.
  // The result is ignored because an empty counter is acceptable here.
  void drain() {
    uint64_t v;
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }

private:
  int fd_;
};

}  // namespace

TEST(Loop, OnePerThreadAndCurrent) {
  EXPECT_EQ(Loop::current(), nullptr);
  {
    Loop loop;
    EXPECT_EQ(Loop::current(), &loop);
    EXPECT_TRUE(loop.isLoopThread());
    // The refused second loop must leave the first one bound to the thread, whose destruction then
    // clears current() below.
    EXPECT_THROW(Loop second, std::logic_error);
    std::thread([&] {
      EXPECT_EQ(Loop::current(), nullptr);
      EXPECT_FALSE(loop.isLoopThread());
      Loop& own = Loop::forThisThread();
      EXPECT_EQ(&own, &Loop::forThisThread());
      EXPECT_EQ(Loop::current(), &own);
    }).join();
  }
  EXPECT_EQ(Loop::current(), nullptr);
}

// The quit is itself posted after the 1000 numbered calls, so a run ended by it must already have
// delivered them all. Only the loop thread touches seen, which therefore needs no lock.
TEST(Loop, PostsFromOtherThreadsRunInOrderOnTheLoopThread) {
  Loop loop;
  std::vector<int> seen;
  std::atomic<bool> offThread{false};
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i)
      loop.post([&, i] {
        if (!loop.isLoopThread()) offThread = true;
        seen.push_back(i);
      });
    loop.post([&] { loop.quit(); });
  });
  EXPECT_TRUE(loop.runFor(bound));
  poster.join();
  EXPECT_FALSE(offThread.load());
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Loop, QuitBeforeRunEndsTheNextRun) {
  Loop loop;
  // No run is in progress, so the request is kept for the next one: the first runFor() returns
  // true at once, the second has only its timeout left.
  loop.quit();
  EXPECT_TRUE(loop.runFor(bound));
  EXPECT_FALSE(loop.runFor(1));  // the request was used up
}

TEST(Loop, OneShotTimerFiresOnceAndIsGone) {
  Loop loop;
  int fired = 0;
  const TimerId id = loop.setTimer(1, [&] { ++fired; });
  EXPECT_TRUE(loop.runUntil([&] { return fired == 1; }, bound));
  EXPECT_FALSE(loop.cancelTimer(id));
  // Twenty times the timer's delay, so a timer that wrongly repeated would show up in fired.
  EXPECT_FALSE(loop.runFor(20));
  EXPECT_EQ(fired, 1);
}

TEST(Loop, TimerSetFromAnotherThreadFiresOnTheLoopThread) {
  Loop loop;
  std::atomic<bool> fired{false}, onLoop{false};
  std::thread([&] {
    loop.setTimer(5, [&] {
      onLoop = loop.isLoopThread();
      fired = true;
    });
  }).join();
  EXPECT_TRUE(loop.runUntil([&] { return fired.load(); }, bound));
  EXPECT_TRUE(onLoop.load());
}

TEST(Loop, PeriodicTimerFoldsMissedExpirations) {
  Loop loop;
  int ticks = 0;
  loop.setTimer(
      1, [&] { ++ticks; }, true);
  // Keep the loop busy for many periods, then serve once: one call, not one per period.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // About 30 periods have expired by now, yet dispatch() must report a single delivery.
  EXPECT_EQ(loop.dispatch(0), 1);
  EXPECT_EQ(ticks, 1);
  // And it keeps ticking.
  EXPECT_TRUE(loop.runUntil([&] { return ticks >= 3; }, bound));
}

TEST(Loop, TimersCancelledInsideCallbacks) {
  Loop loop;
  int selfTicks = 0, otherTicks = 0;
  // The callbacks capture these by reference because setTimer() returns the id only after taking
  // the callback. No callback can run before dispatch(), when both ids are set.
  TimerId self = 0, other = 0;
  // Both fire in the same pass; the first to run cancels itself and the other.
  self = loop.setTimer(
      1,
      [&] {
        ++selfTicks;
        EXPECT_TRUE(loop.cancelTimer(self));
        loop.cancelTimer(other);
      },
      true);
  other = loop.setTimer(
      1,
      [&] {
        ++otherTicks;
        loop.cancelTimer(other);
        loop.cancelTimer(self);
      },
      true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.dispatch(0);
  // Which timer runs first is left open, so only the sum is checked: 1 if the winner silenced the
  // other, 2 if the other still ran.
  EXPECT_EQ(selfTicks + otherTicks, 1);
  EXPECT_FALSE(loop.runFor(20));
  EXPECT_EQ(selfTicks + otherTicks, 1);
}

TEST(Loop, WatchReportsReadableAndUnwatchInsideItsCallback) {
  Loop loop;
  Signal sig;
  int calls = 0;
  WatchId id = 0;
  id = loop.watch(sig.fd(), readable, [&](uint32_t bits) {
    EXPECT_TRUE(bits & readable);
    ++calls;
    EXPECT_TRUE(loop.unwatch(id));  // still readable: a live watch would be called again
  });
  // The signal is raised but never drained, so the fd stays readable and only the unwatch() can
  // keep calls at 1.
  std::thread([&] { sig.raise(); }).join();
  EXPECT_TRUE(loop.runUntil([&] { return calls == 1; }, bound));
  EXPECT_FALSE(loop.runFor(20));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(loop.unwatch(id));
}

TEST(Loop, ModifyWatchSwitchesInterest) {
  Loop loop;
  Signal sig;
  uint32_t last = 0;
  int calls = 0;
  const WatchId id = loop.watch(sig.fd(), readable, [&](uint32_t bits) {
    last = bits;
    ++calls;
  });
  EXPECT_EQ(loop.dispatch(0), 0);  // nothing to read yet
  // An eventfd with a counter of 0 can be written at once, so the change of interest alone makes
  // the watch ready, without a raise().
  ASSERT_TRUE(loop.modifyWatch(id, writable));
  EXPECT_TRUE(loop.runUntil([&] { return calls > 0; }, bound));
  EXPECT_TRUE(last & writable);
  loop.unwatch(id);
}

TEST(Loop, NestedRunServesPostsTimersAndWatches) {
  Loop loop;
  Signal sig;
  std::vector<std::string> order;
  bool watched = false, timed = false;
  const WatchId w = loop.watch(sig.fd(), readable, [&](uint32_t) {
    sig.drain();
    watched = true;
  });
  loop.post([&] {
    order.push_back("outer");
    loop.post([&] { order.push_back("inner"); });
    loop.setTimer(1, [&] { timed = true; });
    sig.raise();
    // The outer call is still on the stack here. "second" was queued before "inner", so the nested
    // run adds them in that order, bringing the size from 1 to 3; "outer end" makes it 4 and ends
    // the outer run.
    EXPECT_TRUE(loop.runUntil([&] { return watched && timed && order.size() == 3; }, bound));
    order.push_back("outer end");
  });
  loop.post([&] { order.push_back("second"); });
  EXPECT_TRUE(loop.runUntil([&] { return order.size() == 4; }, bound));
  const std::vector<std::string> expected = {"outer", "second", "inner", "outer end"};
  EXPECT_EQ(order, expected);
  loop.unwatch(w);
}

TEST(Loop, NestedRunDoesNotReenterTheRunningWatch) {
  Loop loop;
  Signal sig;
  int depth = 0, maxDepth = 0, calls = 0;
  bool posted = false;
  const WatchId w = loop.watch(sig.fd(), readable, [&](uint32_t) {
    ++calls;
    // A re-entered callback would raise depth to 2 before the first call lowered it, and maxDepth
    // would keep that 2.
    maxDepth = std::max(maxDepth, ++depth);
    if (calls == 1) {
      // The fd stays readable; the nested run must not call us again, but serves posts.
      loop.post([&] { posted = true; });
      EXPECT_TRUE(loop.runUntil([&] { return posted; }, bound));
      EXPECT_FALSE(loop.runFor(10));
    } else {
      sig.drain();
    }
    --depth;
  });
  sig.raise();
  // The first call left the signal undrained, so the watch must be served again once its callback
  // has returned. That second call drains it.
  EXPECT_TRUE(loop.runUntil([&] { return calls >= 2; }, bound));  // back in epoll afterwards
  EXPECT_EQ(maxDepth, 1);
  loop.unwatch(w);
}

TEST(Loop, QuitEndsOnlyTheInnermostRun) {
  Loop loop;
  bool innerQuit = false, afterInner = false;
  loop.post([&] {
    // This quit runs inside the nested run and is used up by it. The outer run goes on until the
    // second quit() below; without that one it would time out and return false.
    loop.post([&] { loop.quit(); });
    innerQuit = loop.runFor(bound);
    afterInner = true;
    loop.quit();
  });
  EXPECT_TRUE(loop.runFor(bound));
  EXPECT_TRUE(innerQuit);
  EXPECT_TRUE(afterInner);
}

TEST(Loop, WaitForServesOnlyTheGivenWatches) {
  Loop loop;
  Signal mine, other;
  bool mineSeen = false, otherSeen = false, postRan = false;
  const WatchId a = loop.watch(mine.fd(), readable, [&](uint32_t) {
    mine.drain();
    mineSeen = true;
  });
  const WatchId b = loop.watch(other.fd(), readable, [&](uint32_t) {
    other.drain();
    otherSeen = true;
  });
  loop.post([&] { postRan = true; });
  // Raised before the signal that is waited for, so the other watch is already ready when
  // waitFor() starts and is held back by the selection alone.
  other.raise();
  std::thread([&] { mine.raise(); }).join();
  const WatchId only[] = {a};
  EXPECT_TRUE(loop.waitFor(
      only, [&] { return mineSeen; }, bound));
  EXPECT_FALSE(otherSeen);
  EXPECT_FALSE(postRan);
  EXPECT_FALSE(loop.waitFor(
      only, [] { return false; }, 10));  // times out
  // The work held back was postponed, not lost: an ordinary run now delivers both the other watch
  // and the posted call.
  EXPECT_TRUE(loop.runUntil([&] { return otherSeen && postRan; }, bound));
  loop.unwatch(a);
  loop.unwatch(b);
}

TEST(Loop, HostLoopPollsTheFdAndDispatches) {
  Loop loop;
  bool ran = false;
  std::thread([&] { loop.post([&] { ran = true; }); }).join();
  pollfd p{loop.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(bound)), 1);
  EXPECT_EQ(loop.dispatch(), 1);
  EXPECT_TRUE(ran);
  // A loop fd still readable after its work was served would make a host with its own poll() spin.
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing left
}

TEST(Loop, RunsOffTheLoopThreadAreRefused) {
  Loop loop;
  std::thread([&] {
    EXPECT_THROW(loop.runFor(1), std::logic_error);
    EXPECT_THROW(loop.dispatch(), std::logic_error);
  }).join();
}

TEST(Loop, CancelFromAnotherThreadWhileTicking) {
  Loop loop;
  std::atomic<int> ticks{0};
  const TimerId id = loop.setTimer(
      1, [&] { ++ticks; }, true);
  std::thread canceller([&] {
    // The deadline keeps this thread from spinning forever, and the join below from hanging, if
    // the timer never ticks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ticks.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    loop.cancelTimer(id);
    // Posted after the cancel, so when the run ends the timer is already cancelled and the count
    // read below must be final.
    loop.post([&] { loop.quit(); });
  });
  EXPECT_TRUE(loop.runFor(bound));
  canceller.join();
  const int after = ticks.load();
  EXPECT_FALSE(loop.runFor(10));
  EXPECT_EQ(ticks.load(), after);
}

TEST(Loop, WatchSeesThePeerHangUp) {
  Loop loop;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  uint32_t bits = 0;
  const WatchId id = loop.watch(p[0], readable, [&](uint32_t b) { bits = b; });
  // Closing the only write end makes the empty pipe report a hangup, which must arrive although
  // the watch asked for readable alone.
  close(p[1]);
  EXPECT_TRUE(loop.runUntil([&] { return bits != 0; }, bound));
  EXPECT_TRUE(bits & hangup);
  loop.unwatch(id);
  close(p[0]);
}

TEST(Loop, WatchIsNotCalledForAnFdAnEarlierCallbackEmptied) {
  Loop loop;
  Signal a, b;
  int calls = 0, emptyReads = 0;
  // Whichever runs first reads both fds; the other, ready when the pass began, is not ready now.
  auto drainBoth = [&](uint32_t) {
    ++calls;
    for (Signal* s : {&a, &b}) {
      uint64_t v;
      if (read(s->fd(), &v, sizeof v) != sizeof v) ++emptyReads;
    }
  };
  const WatchId wa = loop.watch(a.fd(), readable, drainBoth);
  const WatchId wb = loop.watch(b.fd(), readable, drainBoth);
  // Round 0 goes through dispatch(), round 1 through waitFor(), so both ways of serving are
  // covered. Each round raises both signals but may add only one call: calls is 1 after the first
  // and 2 after the second. A stale delivery would find both counters at 0 and add 2 to
  // emptyReads.
  for (int round = 0; round < 2; ++round) {
    a.raise();
    b.raise();
    const WatchId both[] = {wa, wb};
    if (round == 0) {
      EXPECT_EQ(loop.dispatch(bound), 1);
    } else {
      EXPECT_TRUE(loop.waitFor(
          both, [&] { return calls == 2; }, bound));
      // Gives a stale delivery of the second watch 5 ms to appear before the counts are checked.
      EXPECT_FALSE(loop.waitFor(
          both, [] { return false; }, 5));
    }
    EXPECT_EQ(calls, round + 1);
    EXPECT_EQ(emptyReads, 0);
  }
  loop.unwatch(wa);
  loop.unwatch(wb);
}
