#pragma once
// The per-thread message loop, and the thread it belongs to, the loop thread: calls posted from
// any thread, run in the order posted; one-shot and periodic timers; fd watches. Everything is
// delivered on the loop thread. Hosts with a loop of their own watch fd() and call dispatch() when it
// is readable.
//
// Timers and watches are named by ids; cancelling one (from any thread, also from inside its
// own callback) is always safe, and a cancelled one is never called again.
//
// Nested runs: a callback may call run(), runFor() or runUntil() again; the nested run serves
// everything (posted calls in order, timers, watches), except that a timer or watch whose
// callback is still running is not entered again. waitFor() serves only the watches it is
// given, for waits that must not let other work through.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velmo::loop {

using TimerId = uint64_t;
using WatchId = uint64_t;

// Readiness bits of a watch.
enum : uint32_t {
  readable = 1,
  writable = 2,
  hangup = 4,  // reported with whatever else holds; never asked for
  failed = 8,  // error condition on the fd; never asked for
};

inline constexpr uint32_t noTimeout = 0xFFFFFFFF;

class Loop {
public:
  // Binds the new loop to the calling thread; a thread has at most one (logic_error).
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The calling thread's loop, or nullptr.
  static Loop* current();
  // The calling thread's loop, made on first use and ended with the thread.
  static Loop& forThisThread();

  bool isLoopThread() const;

  // Any thread. Calls fn on the loop thread after every call posted before it.
  void post(std::function<void()> fn);

  // Any thread. Calls fn after ms (at least 1), then every ms when periodic; expirations
  // missed while the loop was busy are folded into one call.
  TimerId setTimer(uint32_t ms, std::function<void()> fn, bool periodic = false);
  // Any thread. False when no such timer is active (a one-shot timer that fired is gone).
  bool cancelTimer(TimerId id);

  // Any thread. Calls fn(ready bits) while fd is ready for any of `events` (readable,
  // writable), level-triggered. The caller keeps the fd open until unwatch().
  WatchId watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  bool modifyWatch(WatchId id, uint32_t events);
  bool unwatch(WatchId id);

  // Serves until quit().
  void run();
  // Serves until quit() or ms have passed; true when quit() ended it.
  bool runFor(uint32_t ms);
  // Serves until done() holds, quit() or timeoutMs (noTimeout: no limit) have passed; true
  // when done() holds. done() is checked before and after every delivery.
  bool runUntil(const std::function<bool()>& done, uint32_t timeoutMs);
  // Serves only the given watches (others, timers and posted calls wait) until done() holds
  // or timeoutMs have passed; true when done() holds.
  bool waitFor(std::span<const WatchId> watches, const std::function<bool()>& done, uint32_t timeoutMs);
  // Any thread. Ends the innermost run now in progress, or the next one to start.
  void quit();

  // For hosts with their own loop: readable whenever there is work; dispatch() then serves
  // what is ready without blocking (or waits up to timeoutMs for something) and returns the
  // number of deliveries.
  int fd() const;
  int dispatch(uint32_t timeoutMs = 0);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::loop
