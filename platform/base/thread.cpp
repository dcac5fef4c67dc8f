#include "platform/base/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>

#include "platform/base/log.h"

namespace velmo::base {

bool realtimeAllowed() {
  const char* v = std::getenv("VELMO_REALTIME");
  return v && std::strcmp(v, "1") == 0;
}

Thread::Thread(ThreadPriority priority, std::string name) : name_(std::move(name)), priority_(priority) {}

// After beforeDestruction() has joined, thread_ is no longer joinable and this second call returns
// early.
Thread::~Thread() { joinFinal(); }

void Thread::beforeDestruction() {
  joinFinal();
  Component::beforeDestruction();
}

void Thread::joinFinal() {
  stopRequested_.store(true, std::memory_order_release);
  wakeUp();
  GateHold control(control_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroying the object from its own execute() would return into a dead object.
    log::error("velmo base", "a thread object was destroyed on its own thread");
    std::terminate();
  }
  thread_.join();
}

bool Thread::start(uint32_t waitMs) {
  if (isCurrent()) return true;
  // Another caller's start or stop counts against this call's wait.
  const bool waitForRun = waitMs != 0;
  const uint64_t begun = timeMark();
  GateHold control(control_, waitMs);
  if (!control) return false;
  // Time spent at the gate comes off the wait: 10000 ms with 4000 used leaves 6000. The min()
  // turns an overrun into 0 instead of letting the unsigned value wrap.
  if (waitMs != infinite) waitMs -= static_cast<uint32_t>(std::min<uint64_t>(timeElapsed(begun), waitMs));
  std::unique_lock lock(mutex_);
  if (launched_ && !stopRequested_.load()) {
    return !waitForRun || timedWait(changed_, lock, waitMs, [this] { return began_ || !launched_; });
  }
  if (launched_) {
    // A stop is under way: give it the start's wait to finish.
    if (!timedWait(changed_, lock, waitMs, [this] { return !launched_; })) return false;
  }
  // beforeStart() runs without mutex_, so an override may call status() or isCurrent(), which lock
  // it.
  lock.unlock();
  // Assigning to a joinable std::thread terminates the program, so the ended run is joined first.
  if (thread_.joinable()) thread_.join();
  if (!beforeStart()) return false;
  lock.lock();
  // Reset before the new thread exists; otherwise it would see the stop or wake-up meant for the
  // previous run.
  stopRequested_.store(false, std::memory_order_release);
  launched_ = true;
  began_ = false;
  woken_ = false;
  lock.unlock();
  try {
    thread_ = std::thread([this] { body(); });
  } catch (const std::system_error&) {
    // No thread was created, so launched_ is taken back and a later start() can try again.
    lock.lock();
    launched_ = false;
    return false;
  }
  if (!waitForRun) return true;
  lock.lock();
  // began_ stays true after a run ends, so an execute() that returns at once still counts as
  // started.
  return timedWait(changed_, lock, waitMs, [this] { return began_ || !launched_; });
}

// The request is raised before the gate is taken, so it stands even when this returns false after
// a time-out.
bool Thread::stop(uint32_t waitMs) {
  {
    // Setting the flags under the mutex keeps sleep() from missing them between its test and its
    // wait.
    std::lock_guard lock(mutex_);
    stopRequested_.store(true, std::memory_order_release);
    woken_ = true;
  }
  changed_.notify_all();
  if (isCurrent()) return true;
  const uint64_t begun = timeMark();
  GateHold control(control_, waitMs);
  if (!control) return false;
  if (waitMs != infinite) waitMs -= static_cast<uint32_t>(std::min<uint64_t>(timeElapsed(begun), waitMs));
  {
    std::unique_lock lock(mutex_);
    if (!timedWait(changed_, lock, waitMs, [this] { return !launched_; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void Thread::body() {
  {
    std::lock_guard lock(mutex_);
    id_ = std::this_thread::get_id();
    tid_ = gettid();
    handle_ = pthread_self();
  }
  // Linux takes at most 15 characters and a terminator and refuses longer names, hence the cut.
  if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  applyPriority(pthread_self(), gettid());
  {
    std::lock_guard lock(mutex_);
    began_ = true;
  }
  changed_.notify_all();
  execute();
  {
    std::lock_guard lock(mutex_);
    launched_ = false;
    id_ = {};
  }
  changed_.notify_all();
}

ThreadStatus Thread::status() const {
  std::lock_guard lock(mutex_);
  // Tested first because stopRequested_ stays set after a stopped run has ended.
  if (!launched_) return ThreadStatus::stopped;
  if (stopRequested_.load()) return ThreadStatus::stopping;
  return began_ ? ThreadStatus::running : ThreadStatus::starting;
}

bool Thread::isCurrent() const {
  std::lock_guard lock(mutex_);
  return launched_ && id_ == std::this_thread::get_id();
}

void Thread::wakeUp() {
  {
    std::lock_guard lock(mutex_);
    // The wake-up is remembered: one that comes before sleep() ends the next sleep at once, and
    // several merge into one.
    woken_ = true;
  }
  changed_.notify_all();
}

bool Thread::sleep(uint32_t ms) {
  std::unique_lock lock(mutex_);
  const bool early = timedWait(changed_, lock, ms, [this] { return woken_ || stopRequested_.load(); });
  // Only the wake-up is used up; after a stop request each further sleep() also returns true at
  // once.
  woken_ = false;
  return early;
}

void Thread::setPriority(ThreadPriority priority) {
  priority_.store(priority);
  // Under the mutex the thread cannot finish its run, so its handle stays valid.
  std::lock_guard lock(mutex_);
  if (launched_ && began_) applyPriority(handle_, tid_);
}

void Thread::applyPriority(pthread_t handle, pid_t tid) {
  const ThreadPriority p = priority_.load();
  sched_param param{};
  if (p == ThreadPriority::timeCritical && realtimeAllowed()) {
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
    if (pthread_setschedparam(handle, SCHED_FIFO, &param) == 0) return;
    // EPERM without the privilege: fall through to the normal class
  }
  // SCHED_OTHER requires priority 0, which param still holds or is irrelevant to after a refused
  // FIFO request; this also takes a thread back out of FIFO.
  pthread_setschedparam(handle, SCHED_OTHER, &param);
  int nice = 0;
  switch (p) {
    case ThreadPriority::idle: nice = 19; break;
    case ThreadPriority::lowest: nice = 10; break;
    case ThreadPriority::belowNormal: nice = 5; break;
    default: break;  // raising needs a privilege; normal and above stay at 0
  }
  // On Linux the nice value belongs to the single thread, so passing its tid leaves the rest of
  // the process alone.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);  // fails harmlessly when not allowed
}

}  // namespace velmo::base
