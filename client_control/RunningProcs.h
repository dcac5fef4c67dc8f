#pragma once
// TRunningProcs: watches the number of running processes on a timer of its owner's form and
// tells when it rose or fell. Created idle; it polls only while its timer is enabled.

#include <array>
#include <cstdint>
#include <functional>

#include "platform/process/process.h"

namespace velmo::forms {
class Form;
class Timer;
}  // namespace velmo::forms

namespace velmo::client_control {

class TRunningProcs {
public:
  static constexpr int kMaxEntries = 100;
  static constexpr uint32_t kPollIntervalMs = 100;

  explicit TRunningProcs(forms::Form& owner);
  ~TRunningProcs();
  TRunningProcs(const TRunningProcs&) = delete;
  TRunningProcs& operator=(const TRunningProcs&) = delete;

  using TNotifyEvent = std::function<void(TRunningProcs& Sender)>;
  TNotifyEvent OnCreatedProcess;
  TNotifyEvent OnTerminatedProcess;

  int32_t processCount() const { return processCount_; }
  // The entries of the last snapshot; those after processCount are cleared.
  const std::array<process::ProcessEntry, kMaxEntries>& processes() const { return processes_; }
  forms::Timer& pollTimer() { return *pollTimer_; }

  // The timer's tick; may be called directly.
  void PollProcesses();

private:
  forms::Timer* pollTimer_;
  int32_t processCount_ = 0;
  std::array<process::ProcessEntry, kMaxEntries> processes_{};
};

}  // namespace velmo::client_control
