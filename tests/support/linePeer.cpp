/*
 * Starts a child process with posix_spawnp and joins its standard input and output to two pipes.
 * Bytes that arrive are gathered in buffer_ and handed out up to one newline at a time, so text
 * read beyond a line waits for the next call. Sending writes straight to the other pipe.
 */
#include "tests/support/linePeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace velmo::test_support {

LinePeer::LinePeer(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (argv.empty() || ::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 0 and 1 lose the close-on-exec flag; the original pipe ends keep it and vanish
  // in the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toPeer_ = in[1];
  fromPeer_ = out[0];
}

LinePeer::~LinePeer() {
  if (toPeer_ >= 0) ::close(toPeer_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fromPeer_ >= 0) ::close(fromPeer_);
}

std::optional<std::string> LinePeer::line(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole call: with 1000 ms and half a line after 400, the next poll
  // waits about 600.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return text;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fromPeer_, POLLIN, 0};
    if (fromPeer_ < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
    // Text without a final newline stays in buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool LinePeer::send(const std::string& line) {
  const std::string text = line + "\n";
  return toPeer_ >= 0 && ::write(toPeer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace velmo::test_support
