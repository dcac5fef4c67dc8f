#pragma once
// Processes: the snapshot of running processes, starting a program with an argv, and
// waiting for a child through its pidfd (no process-wide SIGCHLD handling).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo::process {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parentPid = 0;
  int threadCount = 0;
  int priorityBase = 0;
  std::string exeName;  // the command name the kernel keeps for the process
};

// Every process that is running now; zombies have ended and are left out.
std::vector<ProcessEntry> snapshotProcesses();

// True while pid names a process that has not ended (a zombie has ended).
bool isProcessRunning(pid_t pid);

struct SpawnOptions {
  std::string workingDir;             // empty: the caller's
  std::vector<std::string> extraEnv;  // NAME=value entries added to (or replacing in) the caller's
  bool searchPath = false;            // look the program up on PATH
};

// A started child. Owns its pidfd; reaps the child once it has ended.
class ChildProcess {
public:
  // Starts program with args (args[0] is the program's own name). No shell is involved,
  // and no descriptor of ours beyond 0..2 reaches the child. Empty on failure, errno set.
  static std::optional<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                           const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; for loop watches.
  int fd() const { return pidfd_; }

  bool running();
  // Waits at most timeoutMs for the child to end; its wait status, or empty on time-out.
  std::optional<int> waitExit(int timeoutMs);
  // Sends a signal while the child is ours and not reaped.
  bool signal(int sig);
  // SIGTERM, a bounded wait, then SIGKILL and a final wait.
  void terminate(int graceMs = 1000);

private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  bool reap(bool block);
  void release();

  pid_t pid_ = 0;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// The absolute folder of the loaded program or library that holds address; empty when unknown.
std::string moduleFolder(const void* address);

// Opens a document or address with the desktop's handler (xdg-open), argv only.
std::optional<ChildProcess> shellOpen(const std::string& target);

}  // namespace velmo::process
