#pragma once
// Runs a step in a child process whose files may not grow past a size (RLIMIT_FSIZE), as a full
// disk would stop them: the step's exit code comes back, or minus the signal that ended it.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace velmo::test_support {

inline int runWithFileSizeLimit(std::uint64_t bytes, const std::function<int()>& step, int timeoutMs = 10000) {
  const pid_t child = ::fork();
  if (child < 0) return -1000;
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = rlim_t(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
    ::_exit(step());
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace velmo::test_support
