/*
 * Compares the size of each process snapshot with the one before and calls at most one handler per
 * poll, so a start and an end between two polls cancel out unnoticed.
 */
#include "client_control/RunningProcs.h"

#include <algorithm>

#include "platform/forms/form.h"

namespace velmo::client_control {

TRunningProcs::TRunningProcs(forms::Form& owner) : pollTimer_(&owner.addTimer("pollTimer", kPollIntervalMs)) {
  pollTimer_->onTimer = [this] { PollProcesses(); };
}

TRunningProcs::~TRunningProcs() {
  // The form owns the timer and may outlive this component: stop it and let go of us.
  pollTimer_->setEnabled(false);
  pollTimer_->onTimer = nullptr;
}

void TRunningProcs::PollProcesses() {
  const auto snapshot = process::snapshotProcesses();
  // Counting stops at kMaxEntries: a rise from 100 to 105 processes reads as 100 both times and
  // calls no handler.
  const std::size_t read = std::min<std::size_t>(snapshot.size(), kMaxEntries);
  std::copy_n(snapshot.begin(), read, processes_.begin());
  std::fill(processes_.begin() + std::ptrdiff_t(read), processes_.end(), process::ProcessEntry{});
  const int32_t old = processCount_;
  // Stored before a handler runs, so the handler reads the new count; the first poll compares with
  // 0.
  processCount_ = int32_t(read);
  if (processCount_ > old && OnCreatedProcess) {
    OnCreatedProcess(*this);
  } else if (processCount_ < old && OnTerminatedProcess) {
    OnTerminatedProcess(*this);
  }
}

}  // namespace velmo::client_control
