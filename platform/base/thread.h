#pragma once
// A worker thread: override execute(), loop until shouldStop(), and sleep() between passes
// (a sleep that wakeUp() and stop() end early). start() and stop() wait with time-outs;
// stop() called on the thread itself only raises the flag and returns at once. The thread is
// always joined, never detached: by a stop that saw it end, by the next start, or at the
// latest by destruction.
//
// Destruction: a component made with make<T>() stops and joins in beforeDestruction(), while
// the derived class still exists. A thread object destroyed any other way must be stopped
// (stop(infinite)) by the derived class's destructor when execute() uses its members.

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/component.h"
#include "platform/base/gate.h"

namespace velmo::base {

inline constexpr uint32_t defaultStartWait = 10000;
inline constexpr uint32_t defaultStopWait = 3000;

enum class ThreadStatus { stopped, starting, running, stopping };

// Time-critical is asked of the system only when the setting VELMO_REALTIME=1 is present, and
// then best effort (it needs a privilege CI does not have). Priorities below normal raise
// the thread's nice value; raising above normal is not attempted. setPriority applies at
// once to a running thread.
enum class ThreadPriority { idle, lowest, belowNormal, normal, aboveNormal, highest, timeCritical };

class Thread : public Component {
public:
  explicit Thread(ThreadPriority priority = ThreadPriority::normal, std::string name = {});
  ~Thread() override;

  // Starts the thread (true at once when it runs already) and waits at most waitMs until it
  // is running (0: do not wait). False when it could not be started in that time, also when a
  // previous run has not ended yet.
  bool start(uint32_t waitMs = defaultStartWait);
  // Asks the thread to stop and waits at most waitMs for it to end. True when it has ended
  // (or never ran); on the thread itself true at once, the thread ends when execute returns.
  bool stop(uint32_t waitMs = defaultStopWait);

  ThreadStatus status() const;
  bool isRunning() const { return status() == ThreadStatus::running; }
  // True on the worker thread itself.
  bool isCurrent() const;

  // Ends a sleep() of the thread early.
  void wakeUp();

  ThreadPriority priority() const { return priority_.load(); }
  void setPriority(ThreadPriority priority);

protected:
  // The thread's work; returns when shouldStop() turns true.
  virtual void execute() = 0;
  // Runs on the caller's thread before a start; false refuses the start.
  virtual bool beforeStart() { return true; }

  bool shouldStop() const { return stopRequested_.load(std::memory_order_acquire); }
  // Sleeps up to ms (infinite: until woken); true when woken early by wakeUp() or stop().
  bool sleep(uint32_t ms);

  void beforeDestruction() override;

private:
  void body();
  void applyPriority(pthread_t handle, pid_t tid);
  void joinFinal();

  std::string name_;
  std::atomic<ThreadPriority> priority_;
  std::atomic<bool> stopRequested_{false};
  Gate control_;  // serialises start and stop of callers
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  std::thread::id id_;
  pid_t tid_ = 0;
  pthread_t handle_{};
  bool launched_ = false;  // a run was started and has not ended
  bool began_ = false;     // the current run reached execute()
  bool woken_ = false;
};

// True when the setting VELMO_REALTIME=1 allows time-critical priorities.
bool realtimeAllowed();

}  // namespace velmo::base
