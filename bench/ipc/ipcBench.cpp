// Round trip of a text on the channel, answered from inside the receiver's handler, against a plain
// Unix-socket ping-pong between the same two kinds of process. Prints both medians and their ratio.
//
//   ipc_bench [benchmark flags]
// The peers are this program started again with --channel-peer NAME or --echo-peer FD.

#include "components/ssSimpleIPC.h"
#include "platform/desktop/windowRegistry.h"
#include "platform/loop/loop.h"
#include "tests/support/tempFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using velmo::components::TssSimpleIPC;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* channelName = "velmo-bench-ipc";
const char pingText[] = "UALIVE";
const char pongText[] = "ALIVE";

int channelPeer(const std::string& name) {
  velmo::loop::Loop& loop = velmo::loop::Loop::forThisThread();
  TssSimpleIPC ipc;
  ipc.setIPCName(name);
  ipc.OnTextMsgRecieved = [&](TssSimpleIPC& self, std::string text) {
    if (text == pingText)
      self.SendText(pongText);
    else if (text == "QUIT")
      loop.quit();
  };
  loop.run();
  return 0;
}

int echoPeer(int fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || ::write(fd, buf, n) != n) return 0;
  }
}

pid_t spawnSelf(std::vector<std::string> args, int keepFd = -1) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&fa, keepFd, keepFd);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void endPeer(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::vector<double> channelSamples, plainSamples;

double medianMicroseconds(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// One sample of each a turn, the two in alternating order, so that drift on a loaded machine falls
// on both sides alike.
void BM_ChannelAgainstPlainSocketTakingTurns(benchmark::State& state) {
  pid_t channelPeerPid = spawnSelf({"--channel-peer", channelName});
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  pid_t echoPeerPid = spawnSelf({"--echo-peer", std::to_string(sv[1])}, sv[1]);
  ::close(sv[1]);

  auto registry = velmo::desktop::WindowRegistry::current();
  velmo::loop::Loop& loop = velmo::loop::Loop::forThisThread();
  // The channel peer is there once its window is.
  loop.runUntil([&] { return !registry->findAll(nullptr, channelName).empty(); }, 5000);
  TssSimpleIPC ipc;
  ipc.setIPCName(channelName);
  int answers = 0;
  ipc.OnTextMsgRecieved = [&](TssSimpleIPC&, std::string text) {
    answers += std::string_view(text) == std::string_view(pongText);
  };

  auto channelTrip = [&] {
    auto start = Clock::now();
    int before = answers;
    if (!ipc.SendText(pingText) || answers != before + 1) return false;
    channelSamples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return true;
  };
  auto plainTrip = [&] {
    char buf[64];
    auto start = Clock::now();
    if (::write(sv[0], pingText, sizeof pingText) != sizeof pingText ||
        ::read(sv[0], buf, sizeof buf) != sizeof pingText)
      return false;
    plainSamples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return true;
  };

  bool channelFirst = true;
  for (auto _ : state) {
    const bool ok = channelFirst ? channelTrip() && plainTrip() : plainTrip() && channelTrip();
    if (!ok) {
      state.SkipWithError("a round trip failed: no answer inside the send, or the echo failed");
      break;
    }
    channelFirst = !channelFirst;
  }
  ::close(sv[0]);
  endPeer(echoPeerPid);
  endPeer(channelPeerPid);
}

BENCHMARK(BM_ChannelAgainstPlainSocketTakingTurns)->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--channel-peer") return channelPeer(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--echo-peer") return echoPeer(std::atoi(argv[2]));
  // A runtime folder of the run's own, so that no other program's windows share the channel.
  const velmo::test_support::TempRuntimeFolder runtime("velmo-bench");
  if (runtime.path().empty()) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double channel = medianMicroseconds(channelSamples), plain = medianMicroseconds(plainSamples);
  std::printf(
      "median round trip: channel %.2f us (%zu samples), plain Unix socket %.2f us (%zu samples), "
      "ratio %.2f (target 3)\n",
      channel, channelSamples.size(), plain, plainSamples.size(), plain > 0 ? channel / plain : 0.0);
  return 0;
}
