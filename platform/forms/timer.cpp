/*
 * Keeps one repeating loop timer in step with the enabled flag, the interval and the form's state;
 * changes go through refresh(), which starts or cancels it.
 */
#include "platform/forms/timer.h"

#include "platform/forms/form.h"

namespace velmo::forms {

Timer::Timer(Form& form, std::string name, uint32_t intervalMs)
    : form_(form), name_(std::move(name)), interval_(intervalMs), loop_(velmo::loop::Loop::forThisThread()) {}

Timer::~Timer() {
  if (timer_) loop_.cancelTimer(timer_);
}

void Timer::setEnabled(bool enabled) {
  enabled_ = enabled;
  refresh();
}

void Timer::setInterval(uint32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  if (timer_) {  // restart with the new period
    loop_.cancelTimer(timer_);
    timer_ = 0;
  }
  refresh();
}

void Timer::refresh() {
  const bool shouldTick = enabled_ && interval_ > 0 && form_.shown() && !form_.destroying();
  // timer_ is 0 exactly while nothing is scheduled, so a call that changes nothing neither
  // restarts the period nor schedules twice.
  if (shouldTick == (timer_ != 0)) return;
  if (shouldTick) {
    timer_ = loop_.setTimer(
        interval_,
        [this] {
          if (onTimer) onTimer();
        },
        true);
  } else {
    loop_.cancelTimer(timer_);
    timer_ = 0;
  }
}

}  // namespace velmo::forms
