#pragma once
// Waiting in a test on what another thread or process makes true: the condition is looked at
// every `poll` until it holds or `limitMs` have passed, and once more at the end.

#include <chrono>
#include <thread>

namespace velmo::test_support {

template <class Condition>
bool eventually(Condition&& holds, int limitMs = 5000,
                std::chrono::microseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return holds();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace velmo::test_support
