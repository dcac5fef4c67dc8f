#include "platform/loop/loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmo::loop {

namespace {

thread_local Loop* currentLoop = nullptr;

constexpr uint64_t wakeId = 0;  // the eventfd's epoll tag; entries count from 1

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

uint32_t toEpoll(uint32_t events) {
  uint32_t e = 0;
  if (events & readable) e |= EPOLLIN;
  if (events & writable) e |= EPOLLOUT;
  return e;
}

uint32_t fromEpoll(uint32_t e) {
  uint32_t bits = 0;
  if (e & (EPOLLIN | EPOLLPRI)) bits |= readable;
  if (e & EPOLLOUT) bits |= writable;
  if (e & EPOLLHUP) bits |= hangup;
  if (e & EPOLLERR) bits |= failed;
  return bits;
}

uint32_t fromPoll(short e) {
  uint32_t bits = 0;
  if (e & (POLLIN | POLLPRI)) bits |= readable;
  if (e & POLLOUT) bits |= writable;
  if (e & POLLHUP) bits |= hangup;
  if (e & (POLLERR | POLLNVAL)) bits |= failed;
  return bits;
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until deadline, for epoll/poll (-1: none).
int remainingMs(bool limited, SteadyClock::time_point deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

struct Loop::Impl {
  struct Entry {
    bool isTimer = false;
    bool periodic = false;
    int fd = -1;             // a timer's own timerfd, or the watched fd
    uint32_t events = 0;     // watch interest; guarded by mutex
    bool suspended = false;  // watch taken out of epoll while its callback runs; guarded by mutex
    std::atomic<bool> active{true};
    bool busy = false;  // callback running; loop thread only
    std::function<void()> timerFn;
    std::function<void(uint32_t)> watchFn;

    ~Entry() {
      // A timer's fd is closed only once nobody can still read it.
      if (isTimer && fd >= 0) ::close(fd);
    }
  };
  using EntryPtr = std::shared_ptr<Entry>;

  int epfd = -1;
  int wakefd = -1;
  std::thread::id owner = std::this_thread::get_id();
  std::mutex mutex;
  std::unordered_map<uint64_t, EntryPtr> entries;
  std::deque<std::function<void()>> posted;
  std::atomic<uint64_t> nextId{1};
  std::atomic<int> quitRequests{0};

  Impl() {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) fail("epoll_create1");
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakefd < 0) {
      ::close(epfd);
      fail("eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = wakeId;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) < 0) {
      ::close(wakefd);
      ::close(epfd);
      fail("epoll_ctl");
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      for (auto& [id, e] : entries) e->active = false;
      entries.clear();
      posted.clear();
    }
    ::close(wakefd);
    ::close(epfd);
  }

  void wake() {
    const uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the loop is woken anyway.
    [[maybe_unused]] ssize_t n = ::write(wakefd, &one, sizeof one);
  }

  void requireLoopThread(const char* what) const {
    if (std::this_thread::get_id() != owner)
      throw std::logic_error(std::string(what) + " called off the loop's thread");
  }

  EntryPtr find(uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : it->second;
  }

  // Takes the entry out: no further calls; its fd is closed when the last holder lets go.
  bool remove(uint64_t id, bool wantTimer) {
    EntryPtr e;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(id);
      if (it == entries.end() || it->second->isTimer != wantTimer) return false;
      e = std::move(it->second);
      entries.erase(it);
      e->active = false;
      if (!e->suspended) epoll_ctl(epfd, EPOLL_CTL_DEL, e->fd, nullptr);  // fails harmlessly if fd was closed
    }
    return true;
  }

  bool takeQuit() {
    int q = quitRequests.load();
    while (q > 0) {
      if (quitRequests.compare_exchange_weak(q, q - 1)) return true;
    }
    return false;
  }

  bool shouldLeave(const std::function<bool()>* done) const {
    return quitRequests.load() > 0 || (done && *done && (*done)());
  }

  // Runs the calls posted so far, in order; later posts wait for the next pass so that a
  // call posting itself cannot starve timers and watches.
  int servePosted(const std::function<bool()>* done) {
    uint64_t counter = 0;
    [[maybe_unused]] ssize_t r = ::read(wakefd, &counter, sizeof counter);
    size_t budget;
    {
      std::lock_guard lock(mutex);
      budget = posted.size();
    }
    int served = 0;
    // Whatever stays queued (a call that threw, or leaving early) keeps the loop awake.
    struct Rewake {
      Impl& impl;
      ~Rewake() {
        std::lock_guard lock(impl.mutex);
        if (!impl.posted.empty()) impl.wake();
      }
    } rewake{*this};
    while (budget-- > 0) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex);
        if (posted.empty()) break;  // a nested run took them
        fn = std::move(posted.front());
        posted.pop_front();
      }
      fn();
      ++served;
      if (shouldLeave(done)) break;
    }
    return served;
  }

  int serveTimer(uint64_t id, const EntryPtr& e) {
    uint64_t expirations = 0;
    if (::read(e->fd, &expirations, sizeof expirations) != sizeof expirations) return 0;  // a nested run had it
    if (!e->active || e->busy) return 0;  // a tick during its own callback folds into it
    if (!e->periodic) remove(id, true);
    e->busy = true;
    try {
      e->timerFn();
    } catch (...) {
      e->busy = false;
      throw;
    }
    e->busy = false;
    return 1;
  }

  int serveWatch(uint64_t id, const EntryPtr& e, uint32_t bits) {
    if (!e->active) return 0;
    if (e->busy) {
      // Level-triggered: while its callback runs (a nested run), the fd stays out of epoll.
      std::lock_guard lock(mutex);
      if (e->active && !e->suspended) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, e->fd, nullptr);
        e->suspended = true;
      }
      return 0;
    }
    e->busy = true;
    struct Done {
      Impl& impl;
      const EntryPtr& e;
      uint64_t id;
      ~Done() {
        e->busy = false;
        std::lock_guard lock(impl.mutex);
        if (e->suspended && e->active) {
          epoll_event ev{};
          ev.events = toEpoll(e->events);
          ev.data.u64 = id;
          epoll_ctl(impl.epfd, EPOLL_CTL_ADD, e->fd, &ev);
        }
        e->suspended = false;
      }
    } done{*this, e, id};
    e->watchFn(bits);
    return 1;
  }

  // The watch's readiness at this moment, limited to its interest (hang-up and errors always).
  short pollInterest(const Entry& e) {
    std::lock_guard lock(mutex);
    short events = 0;
    if (e.events & readable) events |= POLLIN;
    if (e.events & writable) events |= POLLOUT;
    return events;
  }

  uint32_t readyNow(const Entry& e) {
    pollfd p{e.fd, pollInterest(e), 0};
    if (::poll(&p, 1, 0) != 1) return 0;
    return fromPoll(p.revents);
  }

  int dispatchOnce(int timeoutMs, const std::function<bool()>* done) {
    epoll_event evs[64];
    int n;
    do {
      n = epoll_wait(epfd, evs, 64, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("epoll_wait");
    int served = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = evs[i].data.u64;
      if (id == wakeId) {
        served += servePosted(done);
      } else if (EntryPtr e = find(id)) {
        if (e->isTimer) {
          served += serveTimer(id, e);
        } else {
          uint32_t bits = fromEpoll(evs[i].events);
          // An earlier delivery of this pass may have read the fd empty (or a nested run may
          // have): look again, so a blocking read in the callback does not hang the loop.
          if (served > 0) bits = readyNow(*e);
          if (bits) served += serveWatch(id, e, bits);
        }
      }
      if (served > 0 && shouldLeave(done)) break;
    }
    return served;
  }

  // The common run: true when done() held, false on quit or time-out (quitEnded tells which).
  bool runLoop(const std::function<bool()>* done, uint32_t timeoutMs, bool* quitEnded) {
    requireLoopThread("Loop::run");
    const bool limited = timeoutMs != noTimeout;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    for (;;) {
      if (done && *done && (*done)()) return true;
      if (takeQuit()) {
        if (quitEnded) *quitEnded = true;
        return false;
      }
      const int wait = remainingMs(limited, deadline);
      if (limited && wait == 0) return false;
      dispatchOnce(wait, done);
    }
  }
};

Loop::Loop() {
  if (currentLoop) throw std::logic_error("this thread has a loop already");
  impl_ = std::make_unique<Impl>();
  currentLoop = this;
}

Loop::~Loop() {
  if (currentLoop == this) currentLoop = nullptr;
}

Loop* Loop::current() { return currentLoop; }

Loop& Loop::forThisThread() {
  thread_local std::unique_ptr<Loop> owned;
  if (currentLoop) return *currentLoop;
  owned = std::make_unique<Loop>();
  return *owned;
}

bool Loop::isLoopThread() const { return std::this_thread::get_id() == impl_->owner; }

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->posted.push_back(std::move(fn));
  }
  impl_->wake();
}

TimerId Loop::setTimer(uint32_t ms, std::function<void()> fn, bool periodic) {
  auto e = std::make_shared<Impl::Entry>();
  e->isTimer = true;
  e->periodic = periodic;
  e->timerFn = std::move(fn);
  e->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (e->fd < 0) fail("timerfd_create");
  if (ms == 0) ms = 1;
  itimerspec timing{};
  timing.it_value.tv_sec = ms / 1000;
  timing.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (periodic) timing.it_interval = timing.it_value;
  if (timerfd_settime(e->fd, 0, &timing, nullptr) < 0) fail("timerfd_settime");
  const TimerId id = impl_->nextId++;
  std::lock_guard lock(impl_->mutex);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, e->fd, &ev) < 0) fail("epoll_ctl");
  impl_->entries.emplace(id, std::move(e));
  return id;
}

bool Loop::cancelTimer(TimerId id) { return impl_->remove(id, true); }

WatchId Loop::watch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  auto e = std::make_shared<Impl::Entry>();
  e->fd = fd;
  e->events = events;
  e->watchFn = std::move(fn);
  const WatchId id = impl_->nextId++;
  std::lock_guard lock(impl_->mutex);
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = id;
  if (epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) fail("epoll_ctl");
  impl_->entries.emplace(id, std::move(e));
  return id;
}

bool Loop::modifyWatch(WatchId id, uint32_t events) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end() || it->second->isTimer) return false;
  Impl::Entry& e = *it->second;
  e.events = events;
  if (e.suspended) return true;  // applied when it goes back into epoll
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = id;
  return epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, e.fd, &ev) == 0;
}

bool Loop::unwatch(WatchId id) { return impl_->remove(id, false); }

void Loop::run() { impl_->runLoop(nullptr, noTimeout, nullptr); }

bool Loop::runFor(uint32_t ms) {
  bool quitEnded = false;
  impl_->runLoop(nullptr, ms, &quitEnded);
  return quitEnded;
}

bool Loop::runUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  return impl_->runLoop(&done, timeoutMs, nullptr);
}

bool Loop::waitFor(std::span<const WatchId> watches, const std::function<bool()>& done, uint32_t timeoutMs) {
  impl_->requireLoopThread("Loop::waitFor");
  const bool limited = timeoutMs != noTimeout;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  std::vector<pollfd> fds;
  std::vector<std::pair<WatchId, Impl::EntryPtr>> chosen;
  for (;;) {
    if (done && done()) return true;
    int wait = remainingMs(limited, deadline);
    if (limited && wait == 0) return false;
    // done() may turn true through another thread: look again at least every 10 ms.
    if (wait < 0 || wait > 10) wait = 10;
    fds.clear();
    chosen.clear();
    for (WatchId id : watches) {
      Impl::EntryPtr e = impl_->find(id);
      if (!e || e->isTimer || e->busy) continue;
      fds.push_back(pollfd{e->fd, impl_->pollInterest(*e), 0});
      chosen.emplace_back(id, std::move(e));
    }
    int n;
    do {
      n = ::poll(fds.data(), fds.size(), wait);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("poll");
    bool delivered = false;
    for (size_t i = 0; i < fds.size() && n > 0; ++i) {
      if (fds[i].revents == 0) continue;
      // As in dispatch: an earlier delivery may have emptied this fd.
      const uint32_t bits = delivered ? impl_->readyNow(*chosen[i].second) : fromPoll(fds[i].revents);
      if (bits == 0) continue;
      delivered = impl_->serveWatch(chosen[i].first, chosen[i].second, bits) > 0 || delivered;
      if (done && done()) return true;
    }
  }
}

void Loop::quit() {
  impl_->quitRequests.fetch_add(1);
  impl_->wake();
}

int Loop::fd() const { return impl_->epfd; }

int Loop::dispatch(uint32_t timeoutMs) {
  impl_->requireLoopThread("Loop::dispatch");
  return impl_->dispatchOnce(timeoutMs == noTimeout ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, 1u << 30)),
                             nullptr);
}

}  // namespace velmo::loop
