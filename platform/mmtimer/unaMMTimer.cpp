/*
 * Drives a callback from the multimedia timer and asks for a finer system timer period from
 * construction to destruction, even while stopped. Starting hands the object's own address to the
 * timer, and each tick casts it back to reach the callback. The mutex guards settings and start;
 * stopping relies on the atomic identifier alone.
 */
#include "platform/mmtimer/unaMMTimer.h"

#include <algorithm>

#include "platform/mmtimer/mmtimer.h"

namespace velmo::mmtimer {

unaMMTimer::unaMMTimer(std::uint32_t intervalMs, std::uint32_t resolutionMs) : requestedResolution_(resolutionMs) {
  TimeCaps caps;
  if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) {
    periodMin_ = caps.periodMin;
    periodMax_ = caps.periodMax;
  }
  setInterval(intervalMs);
}

unaMMTimer::~unaMMTimer() {
  stop();
  std::lock_guard lock(mutex_);
  setResolution(0);
}

void unaMMTimer::setResolution(std::uint32_t ms) {
  if (ms == resolution_) return;
  // timeEndPeriod has to match an earlier timeBeginPeriod with the same value, so the old period
  // ends before another begins.
  if (resolution_ != 0) timeEndPeriod(resolution_);
  resolution_ = 0;
  if (ms != 0 && timeBeginPeriod(ms) == TIMERR_NOERROR) resolution_ = ms;
}

void unaMMTimer::setInterval(std::uint32_t intervalMs) {
  std::lock_guard lock(mutex_);
  // An interval of 5 gives 5 / 10 = 0, which the clamp lifts to the minimum.
  const std::uint32_t wanted = requestedResolution_ ? requestedResolution_ : intervalMs / 10;
  setResolution(std::clamp(wanted, periodMin_, periodMax_));
  interval_ = intervalMs;
}

void unaMMTimer::setCallback(Callback callback, std::uintptr_t user) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
  user_ = user;
}

void unaMMTimer::start() {
  std::lock_guard lock(mutex_);
  if (timerId_ != 0) return;
  // timeSetEvent returns 0 on failure, which leaves the timer counted as stopped.
  timerId_ = timeSetEvent(std::clamp(interval_, periodMin_, periodMax_), 1, &unaMMTimer::tick,
                          reinterpret_cast<std::uintptr_t>(this), TIME_PERIODIC);
}

void unaMMTimer::stop() {
  const std::uint32_t id = timerId_.exchange(0);
  if (id != 0) timeKillEvent(id);
}

void unaMMTimer::tick(std::uint32_t, std::uint32_t, std::uintptr_t self, std::uintptr_t, std::uintptr_t) {
  auto* timer = reinterpret_cast<unaMMTimer*>(self);
  // The callback and its user data are set before the start and stay while the timer runs.
  if (timer->callback_) timer->callback_(timer->user_, *timer);
}

}  // namespace velmo::mmtimer
