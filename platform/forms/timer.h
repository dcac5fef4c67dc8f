#pragma once
// A form's timer: ticks every interval while it is enabled, has a handler and its form is
// shown, on the loop of the thread that made it. Hiding or destroying the form stops it.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/loop/loop.h"

namespace velmo::forms {

class Form;

class Timer {
public:
  // Disabled until enabled, like the timers the forms set up at design time.
  Timer(Form& form, std::string name, uint32_t intervalMs = 1000);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const std::string& name() const { return name_; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  uint32_t interval() const { return interval_; }
  void setInterval(uint32_t ms);
  bool ticking() const { return timer_ != 0; }

  std::function<void()> onTimer;

  // The form calls this when it is shown, hidden or destroyed.
  void refresh();

private:
  Form& form_;
  std::string name_;
  uint32_t interval_;
  bool enabled_ = false;
  velmo::loop::Loop& loop_;
  velmo::loop::TimerId timer_ = 0;
};

}  // namespace velmo::forms
