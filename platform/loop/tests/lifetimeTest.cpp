/*
 * Checks that calls posted through a Lifetime or its Weak run only while the owner lives. Each
 * test drives a Loop on its own thread and then posts a plain marker call directly to the loop.
 * Posted calls run in order, so once the marker has run, an earlier guarded call has either run or
 * been dropped, and the counters can be judged without sleeping.
 */
#include "platform/loop/lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/loop/loop.h"

using namespace velmo::loop;

namespace {

constexpr uint32_t bound = 10000;  // upper bound of every run in these tests

TEST(Lifetime, PostedCallsRunWhileTheOwnerLivesAndNotAfterItsEnd) {
  Loop loop;
  struct Case {
    const char* name;
    bool endBeforeRun;
    bool destroyBeforeRun;
    bool runs;
  };
  for (const Case& c : {Case{"owner still there", false, false, true}, Case{"owner ended", true, false, false},
                        Case{"owner gone", false, true, false}}) {
    std::optional<Lifetime> lifetime(std::in_place);
    int ran = 0;
    lifetime->post(loop, [&] { ++ran; });
    if (c.endBeforeRun) lifetime->end();
    // Destroying the owner must drop the pending call just as end() does: ran stays 0 although the
    // call was queued first.
    if (c.destroyBeforeRun) lifetime.reset();
    bool flushed = false;
    loop.post([&] { flushed = true; });
    ASSERT_TRUE(loop.runUntil([&] { return flushed; }, bound)) << c.name;
    EXPECT_EQ(ran, c.runs ? 1 : 0) << c.name;
  }
}

TEST(Lifetime, AWeakOutlivesItsOwnerAndTellsItEnded) {
  Loop loop;
  std::optional<Lifetime> lifetime(std::in_place);
  const Lifetime::Weak weak = lifetime->weak();
  EXPECT_TRUE(weak.alive());
  EXPECT_TRUE(lifetime->alive());
  lifetime.reset();
  EXPECT_FALSE(weak.alive());
  bool ran = false, flushed = false;
  weak.post(loop, [&] { ran = true; });
  loop.post([&] { flushed = true; });
  ASSERT_TRUE(loop.runUntil([&] { return flushed; }, bound));
  EXPECT_FALSE(ran);
}

// Posts from another thread while the owner ends on the loop thread: those that run do so
// before the end, none after it.
TEST(Lifetime, PostsFromOtherThreadsStopAtTheEnd) {
  Loop loop;
  auto lifetime = std::make_unique<Lifetime>();
  std::atomic<bool> ended{false};
  std::atomic<int> afterEnd{0}, ran{0}, posted{0};
  const Lifetime::Weak weak = lifetime->weak();
  std::thread poster([&] {
    for (int i = 0; i < 2000; ++i) {
      weak.post(loop, [&] {
        ++ran;
        if (ended) ++afterEnd;
      });
      ++posted;
    }
  });
  // Stops the run once 100 calls have run, so the end falls among the posts and ran stays below
  // 2000.
  ASSERT_TRUE(loop.runUntil([&] { return ran.load() >= 100; }, bound));
  lifetime->end();
  // Set on the loop thread, where the calls also run, so none can fall between end() and this
  // line.
  ended = true;
  // Joined before the marker is posted, which puts the marker behind all 2000 posts.
  poster.join();
  bool flushed = false;
  loop.post([&] { flushed = true; });
  ASSERT_TRUE(loop.runUntil([&] { return flushed; }, bound));
  EXPECT_EQ(posted.load(), 2000);
  EXPECT_EQ(afterEnd.load(), 0);
  EXPECT_LT(ran.load(), 2000);
}

}  // namespace
