#include "tests/support/outsideTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace velmo::test_support {

ToolResult runTool(const std::vector<std::string>& argv, int timeoutMs, const std::function<void()>& meanwhile) {
  ToolResult result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that reads its input sees the end at once instead of taking the test's own.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true, killed = false;
  char buffer[65536];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output gathered so far stays in the result; the waitpid below still reaps the process.
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll skips an entry whose descriptor is -1, so a pipe that has ended no longer wakes the
    // loop.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    // With a callback each wait lasts at most 10 ms, so meanwhile runs again and again; without
    // one a single wait may use all the time left.
    const int slice = meanwhile ? int(std::min<long>(left.count(), 10)) : int(left.count());
    if (meanwhile) meanwhile();
    if (poll(fds, 2, slice) < 0) continue;
    // Any event leads to a read, a hang-up included, and reading 0 bytes is what marks the pipe as
    // ended.
    if (fds[0].revents) {
      ssize_t n = read(outPipe[0], buffer, sizeof buffer);
      if (n > 0)
        result.out.insert(result.out.end(), buffer, buffer + n);
      else
        outOpen = false;
    }
    if (fds[1].revents) {
      ssize_t n = read(errPipe[0], buffer, sizeof buffer);
      if (n > 0)
        result.err.append(buffer, std::size_t(n));
      else
        errOpen = false;
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Left untouched when the tool was killed or died of a signal.
  if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::vector<std::pair<std::string, std::string>> probeEntries(const std::string& file, const std::string& entries,
                                                              const std::string& select) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!select.empty()) {
    argv.push_back("-select_streams");
    argv.push_back(select);
  }
  // nw=1 leaves out the section wrappers, so the output is plain key=value lines.
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=nw=1", file});
  ToolResult r = runTool(argv);
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(r.text());
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first equals sign: "TAG:title=a=b" gives the value "a=b".
    if (eq != std::string::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return lines;
}

std::string probeValue(const std::string& file, const std::string& entries, const std::string& key,
                       const std::string& select) {
  for (const auto& [k, v] : probeEntries(file, entries, select))
    if (k == key) return v;
  return "(none)";
}

std::vector<std::uint8_t> pcmWav(int rate, int bits, int channels, const std::vector<std::uint8_t>& samples) {
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) {
    // Lowest byte first, as WAV wants: 0x12345678 goes out as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
  };
  auto id = [&](const char* s) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(s[i]));
  };
  // Bytes per sample frame: 2 channels of 16 bits give 4.
  std::uint16_t block = std::uint16_t(channels * bits / 8);
  id("RIFF");
  // Counts what follows this field: 4 for WAVE, 24 for the format chunk and 8 for the data header,
  // plus the samples.
  u32(std::uint32_t(36 + samples.size()));
  id("WAVE");
  id("fmt ");
  u32(16);
  u16(1);
  u16(std::uint16_t(channels));
  u32(std::uint32_t(rate));
  u32(std::uint32_t(rate) * block);
  u16(block);
  u16(std::uint16_t(bits));
  id("data");
  u32(std::uint32_t(samples.size()));
  for (std::uint8_t b : samples) out.push_back(b);
  return out;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
  if (bytes == 0) return 0;
  double squared = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const double d = double(a[i]) - double(b[i]);
    squared += d * d;
  }
  // Equal data would divide by zero below, so it gets a fixed 99.
  if (squared == 0) return 99;
  // The mean squared error against the peak of 255: every byte off by 1 gives about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 / (squared / double(bytes)));
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Different lengths count as no likeness at all and give 0, as empty data does.
  return a.size() == b.size() ? psnr(a.data(), b.data(), a.size()) : 0;
}

}  // namespace velmo::test_support
