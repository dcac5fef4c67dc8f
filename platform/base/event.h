#pragma once
// Events waited on with a time-out. An auto-reset event lets one waiter through per set();
// a manual-reset event stays set, letting every waiter through, until reset().

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/base/clock.h"

namespace velmo::base {

class Event {
public:
  explicit Event(bool manualReset = false, bool initiallySet = false) : manual_(manualReset), set_(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // True when the event was (or became) set within timeoutMs (infinite: no limit; 0: only
  // look). An auto-reset event is reset by the wait that succeeds.
  bool wait(uint32_t timeoutMs = infinite);
  bool isSet() const;
  bool manualReset() const { return manual_; }

private:
  const bool manual_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_;
};

}  // namespace velmo::base
