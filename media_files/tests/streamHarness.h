/*
 * Collects what a stream device hands on, so that a test thread can wait for it and compare it.
 * Device callbacks call add() and done(), which change the shared state under one mutex and wake
 * waitUntil(). The free helpers turn files and raw bytes into values that a test can check.
 */
#pragma once
// What the WAV stream and pipe tests share: files read back, collected chunks, bounded waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_files/tests/riffBytes.h"
#include "tests/support/eventually.h"

namespace velmo::media_files::testing {

using test_support::eventually;

inline Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Bytes that end before at + 4 give 0, so a test can poll a file whose header is not there yet.
inline std::uint32_t le32At(const Bytes& b, std::size_t at) {
  return b.size() < at + 4 ? 0
                           : std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
                                 (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}

inline std::vector<std::int16_t> asSamples(const Bytes& raw) {
  std::vector<std::int16_t> s(raw.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// Chunks handed on by a device thread and stream-done calls, with waits on them.
struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> chunks;
  int doneCalls = 0;
  std::chrono::steady_clock::time_point firstDone;

  void add(const void* data, std::uint32_t len) {
    std::lock_guard lock(mutex);
    const auto* p = static_cast<const std::uint8_t*>(data);
    chunks.emplace_back(p, p + len);
    changed.notify_all();
  }
  void done() {
    std::lock_guard lock(mutex);
    if (doneCalls++ == 0) firstDone = std::chrono::steady_clock::now();
    changed.notify_all();
  }
  template <class Pred>
  bool waitUntil(Pred pred, int ms = 10000) {
    // pred runs with the mutex held, so it reads the fields directly; calling joined() from it
    // would lock the mutex twice.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  Bytes joined() {
    std::lock_guard lock(mutex);
    Bytes all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

}  // namespace velmo::media_files::testing
