/*
 * Checks that a byte queue built from appended chunks gives its bytes back in order, whatever the
 * read lengths. put() and take() wrap append and read for strings. The later tests share one queue
 * between two threads: one for a lock that is not had in time, one for a writer and a reader
 * running together.
 */
#include "platform/base/chunkQueue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/base/event.h"

using namespace velmo::base;

namespace {

void put(ChunkQueue& q, const std::string& s) { ASSERT_TRUE(q.append(s.data(), s.size())); }

std::string take(ChunkQueue& q, size_t n) {
  std::string out(n, '\0');
  // A read without a result counts as 0 bytes, so take() returns an empty string for it.
  const auto got = q.read(out.data(), n);
  out.resize(got.value_or(0));
  return out;
}

std::string asText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(ChunkQueue, ReadsAcrossChunks) {
  struct Case {
    size_t readLen;
    std::string expect;
    size_t sizeAfter;
    size_t firstChunkAfter;
  };
  // Chunks "abc", "de", "fghi" queued before the reads, in order.
  const Case reads[] = {
      {2, "ab", 7, 1},                      // part of the first
      {3, "cde", 4, 4},                     // end of the first, all of the second
      {1, "f", 3, 3},   {10, "ghi", 0, 0},  // asked for more than is there
      {5, "", 0, 0},                        // empty
  };
  ChunkQueue q;
  put(q, "abc");
  put(q, "de");
  put(q, "fghi");
  EXPECT_EQ(q.size(), 9u);
  EXPECT_EQ(q.chunkCount(), 3u);
  // The reads run on one queue, so each case depends on those before it: 9 bytes less "ab" leaves
  // 7, with only "c" in the first chunk.
  for (const Case& c : reads) {
    EXPECT_EQ(take(q, c.readLen), c.expect) << c.readLen;
    EXPECT_EQ(q.size(), c.sizeAfter);
    EXPECT_EQ(q.firstChunkSize(), c.firstChunkAfter);
  }
}

TEST(ChunkQueue, ReadChunkTakesTheRestOfTheFirstWhole) {
  ChunkQueue q;
  put(q, "hello");
  put(q, "world");
  EXPECT_EQ(take(q, 2), "he");
  // Two of the five bytes are gone already, so the chunk handed back is the remaining three.
  EXPECT_EQ(asText(*q.readChunk()), "llo");
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(asText(*q.readChunk()), "world");
  EXPECT_FALSE(q.readChunk().has_value());
}

TEST(ChunkQueue, EmptyAppendAddsNoChunkAndClearEmpties) {
  ChunkQueue q;
  EXPECT_TRUE(q.append(nullptr, 0));
  EXPECT_EQ(q.chunkCount(), 0u);
  put(q, "xyz");
  EXPECT_EQ(take(q, 1), "x");
  EXPECT_TRUE(q.clear());
  EXPECT_EQ(q.size(), 0u);
  put(q, "new");
  EXPECT_EQ(take(q, 3), "new");  // no leftover offset from before the clear
}

TEST(ChunkQueue, LockedQueueRefusesWithinTheTimeOut) {
  FakeClock fake;
  ScopedClock use(fake);
  ChunkQueue q;
  Event locked, release;
  std::thread holder([&] {
    q.lock(infinite);
    // Tells the test that the lock is held; an append begun earlier could succeed.
    locked.set();
    release.wait(infinite);
    q.unlock();
  });
  ASSERT_TRUE(locked.wait(10000));
  auto append = std::async(std::launch::async, [&] { return q.append("a", 1, 40); });
  // Time moved before the append waits would not count towards its 40 ms, and get() would then
  // block.
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(40);
  EXPECT_FALSE(append.get());
  release.set();
  holder.join();
  EXPECT_EQ(q.size(), 0u);
}

TEST(ChunkQueue, WriterAndReaderThreadsLoseNothing) {
  ChunkQueue q;
  constexpr int chunks = 2000;
  std::thread writer([&] {
    for (int i = 0; i < chunks; ++i) {
      // The number is split into low and high byte: 300 (0x12C) gives 0x2C, 0x01, then the fixed
      // 0x5A. A lost or swapped chunk thus shows up below.
      const uint8_t b[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5A};
      ASSERT_TRUE(q.append(b, sizeof b, infinite));
    }
  });
  std::vector<uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < chunks * 3u && std::chrono::steady_clock::now() < deadline) {
    // Seven is no multiple of three, so a full read ends inside a chunk.
    uint8_t buf[7];
    const size_t n = q.read(buf, sizeof buf, infinite).value_or(0);
    got.insert(got.end(), buf, buf + n);
    if (n == 0) std::this_thread::yield();
  }
  // Joined before the asserts, because returning early with a joinable std::thread would end the
  // process.
  writer.join();
  ASSERT_EQ(got.size(), chunks * 3u);
  for (int i = 0; i < chunks; ++i) {
    ASSERT_EQ(got[i * 3], static_cast<uint8_t>(i));
    ASSERT_EQ(got[i * 3 + 1], static_cast<uint8_t>(i >> 8));
    ASSERT_EQ(got[i * 3 + 2], 0x5A);
  }
}
