/*
 * Drives small chains of probe pipes through linking, format passing, activation, data flow and
 * dumping, and checks the records the probes keep. A call on the head pipe is expected to travel
 * down to its consumers, so most checks look at a pipe other than the one called. Probe switches
 * such as failOpen, throwOnClose and closeDelayMs stage failures and slow closes. Two tests also
 * use threads: one races an open against a running close, the other holds up the data proxy's
 * thread.
 */
#include "media/unaVCIDE.h"
#include "media/tests/probePipe.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmo::media {
namespace {

TEST(PipeLinks, StaySymmetrical) {
  Probe a = probe(), b = probe(), c = probe();
  a->setConsumer(b.get());
  EXPECT_EQ(a->consumer(), b.get());
  // Links are kept on both sides: setting a consumer also registers the provider there. Indexes
  // count from 0, and -1 means not linked.
  EXPECT_EQ(b->indexOfProvider(a.get()), 0);
  a->addConsumer(c.get());
  EXPECT_EQ(a->consumerCount(), 2u);
  a->setConsumer(nullptr);  // only the first goes
  EXPECT_EQ(a->consumerCount(), 1u);
  EXPECT_EQ(a->consumer(), c.get());
  EXPECT_EQ(b->indexOfProvider(a.get()), -1);
  b->addProvider(a.get());
  // Linking from the provider side appends as well: c moved up to index 0 when b was removed, so b
  // comes back at 1.
  EXPECT_EQ(a->indexOfConsumer(b.get()), 1);
  // A pipe that goes away is written to no more, and unlinks itself.
  b.reset();
  EXPECT_EQ(a->consumerCount(), 1u);
  EXPECT_TRUE(a->open());
  c->isOpen = true;
  a->produce({1, 2, 3});
  EXPECT_EQ(c->written().size(), 1u);
}

TEST(PipeFormats, HandedOnOnceUnlessChangedOrForced) {
  Probe head = probe(), mid = probe(), tail = probe();
  head->isFormatProvider = true;
  mid->isFormatProvider = true;
  head->format = {1, 2, 3, 4};
  head->setConsumer(mid.get());
  mid->setConsumer(tail.get());
  EXPECT_EQ(mid->applied().size(), 1u);   // attached with forceNewFormat
  EXPECT_EQ(tail->applied().size(), 0u);  // mid has no record of its own
  head->addConsumer(mid.get());           // already a consumer: nothing sent
  EXPECT_EQ(mid->applied().size(), 1u);
  head->open();
  EXPECT_EQ(mid->applied().size(), 1u);  // same record, same CRC
  head->format = {9, 9};
  head->close();
  head->open();
  // The new record went out on reopening, not when the field was assigned: {9, 9} differs from the
  // {1, 2, 3, 4} sent before, so the count goes from 1 to 2.
  ASSERT_EQ(mid->applied().size(), 2u);
  EXPECT_EQ(mid->applied().back(), (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(tail->applied().size(), 1u);  // handed on by mid

  // A refusing consumer keeps its format and asks nobody below it.
  mid->onFormatChangeBefore = [](unavclInOutPipe*, unavclInOutPipe*, const void*, uint32_t, bool& allow) {
    allow = false;
  };
  head->format = {7};
  // The result is true even though mid refuses. mid's count still rises to 3, so a refusal shows
  // only in tail staying at 1.
  EXPECT_TRUE(head->sendFormat(true));
  EXPECT_EQ(mid->applied().size(), 3u);
  EXPECT_EQ(tail->applied().size(), 1u);
  head->isFormatProvider = false;
  head->format = {5};
  // Forcing does not override isFormatProvider: with the flag off nothing is sent and the result
  // is false.
  EXPECT_FALSE(head->sendFormat(true));
  EXPECT_EQ(mid->applied().size(), 3u);
}

TEST(PipeActivation, ChainsFollowTheHead) {
  Probe a = probe(), b = probe(), c = probe();
  a->setConsumer(b.get());
  b->setConsumer(c.get());
  EXPECT_TRUE(a->open());
  EXPECT_TRUE(b->active());
  EXPECT_TRUE(c->active());
  // Closing an inactive head still closes the chain below it.
  a->isOpen = false;
  // False reports that a itself had nothing to close; b and c are closed all the same.
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->active());
  EXPECT_FALSE(c->active());
  // Without autoActivate the consumers stay as they are.
  a->autoActivate = false;
  a->open();
  EXPECT_FALSE(b->active());
  b->open();
  a->close();
  EXPECT_TRUE(b->active());
}

TEST(PipeActivation, FailuresLeaveAConsistentState) {
  Probe a = probe();
  a->failOpen = true;
  EXPECT_FALSE(a->open());
  a->failOpen = false;
  EXPECT_TRUE(a->open());
  a->throwOnClose = true;
  // An exception thrown while closing must not reach the caller; it is turned into a false result.
  EXPECT_FALSE(a->close());
  a->throwOnClose = false;
  EXPECT_TRUE(a->open());  // the flag and the gate were given back
}

TEST(PipeActivation, SecondActivationWaitsForTheFirst) {
  struct Case {
    int closeDelayMs;
    uint32_t timeoutMs;
    bool openedAfter;
  } cases[] = {{200, 3000, true}, {600, 150, false}};
  // With a 200 ms close the second activation waits well within its 3000 ms and then opens. With a
  // 600 ms close it starts about 30 ms in and gives up after 150 ms, at about 180 ms.
  for (const auto& c : cases) {
    Probe a = probe();
    ASSERT_TRUE(a->open());
    a->closeDelayMs = c.closeDelayMs;
    std::thread closer([&] { a->close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the closer take the flag
    const bool result = a->doSetActive(true, c.timeoutMs);
    // Joined before the checks, because the thread uses a, which is destroyed at the end of each
    // round.
    closer.join();
    EXPECT_EQ(result, c.openedAfter) << c.closeDelayMs;
    EXPECT_EQ(a->opens.load(), c.openedAfter ? 2 : 1);
  }
}

TEST(PipeData, ReachesActiveConsumersOnly) {
  Probe a = probe(), b = probe(), c = probe();
  a->addConsumer(b.get());
  a->addConsumer(c.get());
  a->open();
  // Closed only after a is open, since opening a would activate c again.
  c->close();
  a->onDataDSP = [](unavclInOutPipe*, void* data, uint32_t) { static_cast<uint8_t*>(data)[0] = 0xEE; };
  uint32_t seen = 0;
  a->onDataAvailable = [&](unavclInOutPipe*, void*, uint32_t len) { seen += len; };
  EXPECT_TRUE(a->produce({1, 2, 3}));
  EXPECT_FALSE(a->produce({}));
  ASSERT_EQ(b->written().size(), 1u);
  // The DSP hook edits the buffer in place before the consumers get it, so the first byte 1
  // arrives as 0xEE.
  EXPECT_EQ(b->written()[0], (std::vector<uint8_t>{0xEE, 2, 3}));
  EXPECT_TRUE(c->written().empty());
  EXPECT_EQ(a->outBytes(), 3u);
  EXPECT_EQ(b->inBytes(), 3u);
  EXPECT_EQ(seen, 3u);
  // A null buffer or a zero length is refused with 0 and leaves the byte counter at 3.
  EXPECT_EQ(b->write(nullptr, 5), 0u);
  uint8_t x = 1;
  EXPECT_EQ(b->write(&x, 0), 0u);
  EXPECT_EQ(b->inBytes(), 3u);
}

TEST(PipeData, ProxyHoldsThirtyNineChunks) {
  Probe p = probe();
  p->enableDataProxy = true;
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  p->onWrite = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
  };
  uint8_t chunk[4] = {1, 2, 3, 4};
  ASSERT_EQ(p->write(chunk, 4), 4u);
  {
    std::unique_lock lock(m);
    // Filling the ring may start only once the thread has taken the first chunk; until then that
    // chunk could still occupy a slot and change the count.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  // The thread holds the first chunk; the ring takes 39 more and refuses the next.
  int accepted = 0;
  for (int i = 0; i < 45; ++i) accepted += p->write(chunk, 4) == 4;
  EXPECT_EQ(accepted, 39);
  // Refused chunks are not counted: 1 held plus 39 queued makes 40 chunks, or 160 bytes, although
  // 46 writes were tried.
  EXPECT_EQ(p->inBytes(), 40u * 4);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && p->written().size() < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(p->written().size(), 40u);
  // The hook refers to locals declared after p, which are destroyed before it, so it is removed
  // while they still exist.
  p->onWrite = nullptr;
}

TEST(PipeDump, FilesCarryTheChunksBetweenMarkers) {
  // Declared before the probes, so the folder outlives the pipes that write into it.
  const test_support::TempFolder temp("velmo-dump");
  const std::filesystem::path dir = temp.path();
  Probe a = probe(), b = probe();
  a->addConsumer(b.get());
  a->dumpOutput = (dir / "out.raw").string();
  b->dumpInput = (dir / "in.raw").string();
  Probe blank = probe();
  blank->dumpOutput = "   ";
  blank->open();
  a->open();
  a->produce({'a', 'b', 'c'});
  a->close();
  blank->close();
  // Both files hold the same bytes, one taken as a sends and one as b receives. They are read
  // after a->close(), since the closing marker must be there; regex_match spans the whole text, so
  // any extra output fails.
  for (const char* name : {"out.raw", "in.raw"}) {
    std::ifstream f(dir / name, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_TRUE(
        std::regex_match(text.str(), std::regex("\r\n--- Log Started: .+ ---\r\nabc\r\n--- Log Stopped: .+ ---\r\n")))
        << name << ": " << text.str();
  }
  EXPECT_FALSE(std::filesystem::exists("   "));
}

}  // namespace
}  // namespace velmo::media
