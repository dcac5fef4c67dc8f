/*
 * Stands in for a real device behind unavclInOutPipe. The base class calls the overridden do...
 * methods, which follow the public flags and record what they receive under one mutex. The wait
 * methods sleep on the condition variable that each recording signals, so tests can follow writes
 * from other threads without polling.
 */
#pragma once
// A pipe for tests: records what is written into it and the formats it is given, opens and
// closes as told, and produces chunks on request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/unaVCIDE.h"

namespace velmo::media {

class ProbePipe : public unavclInOutPipe {
public:
  std::atomic<bool> isOpen{false};
  std::atomic<bool> failOpen{false};
  std::atomic<bool> throwOnClose{false};
  std::atomic<int> closeDelayMs{0};
  std::atomic<int> opens{0};
  std::vector<uint8_t> format;
  std::function<void()> onWrite;

  // Waits (bounded) until count chunks were written.
  bool waitWritten(size_t count, int ms = 5000) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return written_.size() >= count; });
  }
  bool waitApplied(size_t count, int ms = 5000) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return applied_.size() >= count; });
  }
  // Returns a copy, so a test can look at it while other threads go on writing.
  std::vector<std::vector<uint8_t>> written() {
    std::lock_guard h(m_);
    return written_;
  }
  std::vector<std::vector<uint8_t>> applied() {
    std::lock_guard h(m_);
    return applied_;
  }
  // Takes the chunk by value, because a data handler may change the bytes in place.
  bool produce(std::vector<uint8_t> chunk) {
    return onNewData(chunk.data(), static_cast<uint32_t>(chunk.size()), this);
  }

  uint32_t doWrite(const void* data, uint32_t len, unavclInOutPipe*) override {
    // Called before the lock is taken, so a handler may block here while the test still calls
    // written().
    if (onWrite) onWrite();
    std::lock_guard h(m_);
    const auto* p = static_cast<const uint8_t*>(data);
    written_.emplace_back(p, p + len);
    cv_.notify_all();
    return len;
  }
  uint32_t doRead(void*, uint32_t) override { return 0; }
  uint32_t getAvailableDataLen(int) override { return 0; }
  bool doOpen() override {
    unavclInOutPipe::doOpen();
    // Thrown before the counter and the flag are set, so opens counts successes only.
    if (failOpen) throw std::runtime_error("device does not open");
    ++opens;
    isOpen = true;
    return true;
  }
  void doClose() override {
    // Cleared before the delay: during a slow close the pipe already reports itself inactive.
    isOpen = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(closeDelayMs.load()));
    unavclInOutPipe::doClose();
    if (throwOnClose) throw std::runtime_error("close failed");
  }
  bool isActive() override { return isOpen; }
  bool enter(uint32_t) override { return true; }
  void leave() override {}
  std::vector<uint8_t> getFormatExchangeData() override { return format; }
  bool applyFormat(const void* data, uint32_t len, bool restoreActive, unavclInOutPipe* provider) override {
    {
      std::lock_guard h(m_);
      const auto* p = static_cast<const uint8_t*>(data);
      applied_.emplace_back(p, p + len);
    }
    cv_.notify_all();
    return unavclInOutPipe::applyFormat(data, len, restoreActive, provider);
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> written_;
  std::vector<std::vector<uint8_t>> applied_;
};

using Probe = std::shared_ptr<ProbePipe>;
inline Probe probe() { return base::makeShared<ProbePipe>(); }

}  // namespace velmo::media
