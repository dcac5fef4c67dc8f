#pragma once
// A queue of byte chunks with its own timed lock: writers append whole chunks, readers take
// bytes across chunk borders or the first chunk whole. Every operation that has to lock takes
// a time-out and reports a lock not had in time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/base/gate.h"

namespace velmo::base {

inline constexpr uint32_t defaultQueueLockTimeout = 1000;

class ChunkQueue {
public:
  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // Appends len bytes as one chunk (nothing for len 0). False when not locked in time.
  bool append(const void* data, size_t len, uint32_t lockTimeoutMs = defaultQueueLockTimeout);
  // Takes up to len bytes from the front, across chunks. Bytes read; empty when not locked.
  std::optional<size_t> read(void* buf, size_t len, uint32_t lockTimeoutMs = defaultQueueLockTimeout);
  // Removes the first chunk (what is left of it) whole; empty when the queue is empty or
  // not locked in time.
  std::optional<std::vector<uint8_t>> readChunk(uint32_t lockTimeoutMs = defaultQueueLockTimeout);
  // Bytes left in the first chunk (0 when empty or not locked).
  size_t firstChunkSize(uint32_t lockTimeoutMs = defaultQueueLockTimeout);
  // Bytes queued (0 when not locked in time).
  size_t size(uint32_t lockTimeoutMs = defaultQueueLockTimeout);
  size_t chunkCount(uint32_t lockTimeoutMs = defaultQueueLockTimeout);
  bool clear(uint32_t lockTimeoutMs = defaultQueueLockTimeout);

  // For callers that need several operations in one lock (the gate is re-entrant).
  bool lock(uint32_t timeoutMs = defaultQueueLockTimeout) { return gate_.enter(timeoutMs); }
  void unlock() { gate_.leave(); }

private:
  Gate gate_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t headOffset_ = 0;  // bytes already read from chunks_.front()
  size_t size_ = 0;
};

}  // namespace velmo::base
