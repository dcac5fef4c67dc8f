/*
 * Bytes are queued as separate chunks and taken out either across chunk borders or one chunk at a
 * time. Each operation holds the gate throughout, which keeps the chunks, the read offset into the
 * first one and the byte total in step.
 */
#include "platform/base/chunkQueue.h"

#include <algorithm>
#include <cstring>

namespace velmo::base {

bool ChunkQueue::append(const void* data, size_t len, uint32_t lockTimeoutMs) {
  GateHold h(gate_, lockTimeoutMs);
  if (!h) return false;
  // Empty chunks are never stored, so each pass of the loop in read() makes progress.
  if (len == 0) return true;
  const auto* p = static_cast<const uint8_t*>(data);
  chunks_.emplace_back(p, p + len);
  size_ += len;
  return true;
}

std::optional<size_t> ChunkQueue::read(void* buf, size_t len, uint32_t lockTimeoutMs) {
  GateHold h(gate_, lockTimeoutMs);
  if (!h) return std::nullopt;
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  // With chunks of 3 and 5 bytes, a read of 4 removes the first, takes one byte of the second and
  // leaves headOffset_ at 1.
  while (done < len && !chunks_.empty()) {
    const std::vector<uint8_t>& front = chunks_.front();
    const size_t n = std::min(len - done, front.size() - headOffset_);
    std::memcpy(out + done, front.data() + headOffset_, n);
    done += n;
    headOffset_ += n;
    if (headOffset_ == front.size()) {
      chunks_.pop_front();
      headOffset_ = 0;
    }
  }
  size_ -= done;
  return done;
}

std::optional<std::vector<uint8_t>> ChunkQueue::readChunk(uint32_t lockTimeoutMs) {
  GateHold h(gate_, lockTimeoutMs);
  if (!h || chunks_.empty()) return std::nullopt;
  std::vector<uint8_t> chunk = std::move(chunks_.front());
  chunks_.pop_front();
  if (headOffset_ > 0) chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(headOffset_));
  headOffset_ = 0;
  // Subtracted after the erase, because read() has already taken the consumed bytes off the total.
  size_ -= chunk.size();
  return chunk;
}

size_t ChunkQueue::firstChunkSize(uint32_t lockTimeoutMs) {
  GateHold h(gate_, lockTimeoutMs);
  if (!h || chunks_.empty()) return 0;
  return chunks_.front().size() - headOffset_;
}

size_t ChunkQueue::size(uint32_t lockTimeoutMs) {
  GateHold h(gate_, lockTimeoutMs);
  return h ? size_ : 0;
}

size_t ChunkQueue::chunkCount(uint32_t lockTimeoutMs) {
  GateHold h(gate_, lockTimeoutMs);
  return h ? chunks_.size() : 0;
}

bool ChunkQueue::clear(uint32_t lockTimeoutMs) {
  GateHold h(gate_, lockTimeoutMs);
  if (!h) return false;
  chunks_.clear();
  headOffset_ = 0;
  size_ = 0;
  return true;
}

}  // namespace velmo::base
