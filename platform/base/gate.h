#pragma once
// A re-entrant gate entered with a time-out: the owning thread may enter again (each enter
// needs its leave); other threads wait at most the time-out.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/base/clock.h"

namespace velmo::base {

class Gate {
public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // True when entered within timeoutMs (infinite: no limit; 0: only try).
  bool enter(uint32_t timeoutMs = infinite);
  // Leaves once; a thread that does not hold the gate changes nothing.
  void leave();
  // True when the calling thread holds the gate.
  bool isEnteredByMe() const;
  // True when some thread holds the gate.
  bool isBusy() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::thread::id owner_;
  uint32_t depth_ = 0;
};

// Enters a gate for a scope; check it before using what the gate guards.
class GateHold {
public:
  GateHold(Gate& gate, uint32_t timeoutMs = infinite) : gate_(gate), held_(gate.enter(timeoutMs)) {}
  ~GateHold() {
    if (held_) gate_.leave();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

  explicit operator bool() const { return held_; }
  bool held() const { return held_; }
  // Leaves before the scope ends.
  void release() {
    if (held_) gate_.leave();
    held_ = false;
  }

private:
  Gate& gate_;
  bool held_;
};

}  // namespace velmo::base
