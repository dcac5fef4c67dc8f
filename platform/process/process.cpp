/*
 * Lists processes by parsing /proc, starts children with posix_spawn and follows each one through
 * a pidfd. The snapshot and the running check share one stat parser, and both count a zombie as
 * ended. A started child lives in a move-only owner whose running, waitExit and terminate calls
 * all go through one reaping step, which stores the wait status once. From then on the stored
 * status answers, and signals are refused. Nothing here is locked, so calls on one child from
 * several threads need outside ordering.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// This glibc's header lacks the C++ linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmo::process {

namespace {

struct StatFields {
  char state = 0;
  pid_t parentPid = 0;
  int priority = 0;
  int threads = 0;
  std::string comm;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...". comm may hold blanks and ')', so
// the fields after it start at the last ')'.
std::optional<StatFields> readStat(pid_t pid) {
  // A process may end between the directory listing and this open or read. The result is then
  // empty, which the callers take as not running.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatFields f;
  // For "7 (a) b) S 1" open is 2 and close is 7, so the name is the 4 characters "a) b" and the
  // remaining fields start at S.
  f.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  // Field 3 is the state; 18 the priority, 20 the thread count.
  std::string skip;
  long ppid = 0, priority = 0, threads = 0;
  rest >> f.state >> ppid;
  // State and parent were fields 3 and 4, so this drops 5 to 17. The next read is 18, the single
  // skip takes 19, and 20 follows.
  for (int field = 5; field <= 17 && rest; ++field) rest >> skip;
  rest >> priority >> skip >> threads;
  // A short or malformed line fails the stream, so half-filled fields never leave here.
  if (!rest) return std::nullopt;
  f.parentPid = static_cast<pid_t>(ppid);
  f.priority = static_cast<int>(priority);
  f.threads = static_cast<int>(threads);
  return f;
}

// A zombie keeps its /proc entry until its parent waits for it, so the entry alone does not prove
// a live process.
bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

std::vector<ProcessEntry> snapshotProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // "self" converts to 0 and "12ab" stops before its end; both are passed over. Just fully
    // numeric names are processes.
    if (pid <= 0 || *end != '\0') continue;
    const auto stat = readStat(static_cast<pid_t>(pid));
    if (!stat || ended(stat->state)) continue;
    out.push_back({static_cast<pid_t>(pid), stat->parentPid, stat->threads, stat->priority, stat->comm});
  }
  closedir(dir);
  return out;
}

bool isProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  const auto stat = readStat(pid);
  return stat && !ended(stat->state);
}

std::optional<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The program expects an argv[0], so an empty argument list gets the program path as its name.
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    // An inherited entry whose name also occurs in extraEnv is left out, and the extras follow
    // below. With PATH=/bin inherited and PATH=/opt extra, the child gets just PATH=/opt.
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : options.extraEnv)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& x : options.extraEnv) envStore.push_back(x);
  // Pointers are taken once envStore is complete, since a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // File actions run in the child before the exec, so a relative program path containing a slash
  // is resolved from workingDir.
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever ours is.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int rc = options.searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                                    : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno. It is stored after the destroy
    // calls, so they cannot overwrite it.
    errno = rc;
    return std::nullopt;
  }
  // Our child cannot be reaped by anyone else, so its pid stays valid until we wait.
  const int pidfd = pidfd_open(pid, 0);
  // Without a pidfd the child could not be followed, so it is killed and reaped. The saved errno
  // survives both calls.
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    errno = err;
    return std::nullopt;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_) {
  // The source gives up the descriptor, so its destructor neither reaps nor closes what now
  // belongs here.
  other.pid_ = 0;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    status_ = other.status_;
    other.pid_ = 0;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pidfd_ >= 0) {
    // A child still running is left to run; one that has ended is reaped now.
    reap(false);
    close(pidfd_);
    pidfd_ = -1;
  }
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  if (pidfd_ < 0) return false;
  siginfo_t info{};
  const int rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
  // With WNOHANG waitid also returns 0 when nothing has ended; the zeroed si_pid tells that case
  // apart.
  if (rc != 0 || info.si_pid == 0) return false;
  // Rebuilds the classic wait status for the W* macros: exit code 3 becomes 0x300, death by signal
  // 9 becomes 9.
  status_ = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
  return true;
}

// This also reaps: once it returns false for an ended child, the kernel may give its pid to
// another process.
bool ChildProcess::running() { return pidfd_ >= 0 && !reap(false); }

std::optional<int> ChildProcess::waitExit(int timeoutMs) {
  if (status_) return status_;
  if (pidfd_ < 0) return std::nullopt;
  // The deadline is fixed once, so interrupted polls do not lengthen the wait. As reaping comes
  // before the time check, a timeout of 0 still collects a child that has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (reap(false)) return status_;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
  }
}

bool ChildProcess::signal(int sig) {
  if (pidfd_ < 0 || status_) return false;
  return pidfd_send_signal(pidfd_, sig, nullptr, 0) == 0;
}

void ChildProcess::terminate(int graceMs) {
  if (!running()) return;
  signal(SIGTERM);
  if (waitExit(graceMs)) return;
  signal(SIGKILL);
  // This wait is bounded too, so a child stuck in the kernel cannot hold the caller for ever.
  waitExit(5000);
}

std::optional<ChildProcess> shellOpen(const std::string& target) {
  SpawnOptions options;
  options.searchPath = true;
  return ChildProcess::spawn("xdg-open", {"xdg-open", target}, options);
}

std::string moduleFolder(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  std::error_code ec;
  // Links are resolved, so a library reached through a link yields the folder of the real file.
  const auto path = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string() : path.parent_path().string();
}

}  // namespace velmo::process
