// A peer for the channel tests: joins a channel, reports on stdout what it gets, and takes commands
// on stdin.
//   ssipc_peer [--name N] [--answer TRIGGER=REPLY] [--throw] [--not-done] [--hang] [--intrude FD:HANDLE]
// Prints "READY", then "GOT <text>" for each text, "BIN <size>" for each binary message and
// "ANSWERED <0|1>" after a reply sent from inside its handler. Commands: "SEND <text>" answers
// "SENT <0|1>"; "SENDN <n> <text>" sends n times and answers "SENTN <count delivered>"; "QUIT".
// --not-done answers every text as not done. --hang stops serving after READY. --intrude drops to uid 65534 and speaks the wire to the endpoint
// open as fd FD, printing "REFUSED" or "ANSWERED".

#include "components/ssSimpleIPC.h"
#include "platform/desktop/wire.h"
#include "platform/loop/loop.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using velmo::components::TssSimpleIPC;
namespace wire = velmo::desktop::wire;

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  ssize_t ignored = ::write(1, l.data(), l.size());
  (void)ignored;
}

int intrude(int endpointFd, uint64_t target) {
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
    say("NOUID");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", endpointFd);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say("NOCONNECT");
    return 1;
  }
  wire::Request req{velmo::desktop::WM_COPYDATA, target, 0, 1, 8};
  auto h = wire::encode(req);
  ssize_t n = ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
  n += ::send(fd, "INTRUDE", 8, MSG_NOSIGNAL);
  std::byte reply[wire::replySize];
  say(::recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) ? "ANSWERED" : "REFUSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = TssSimpleIPC::defaultIPCName, trigger, reply;
  bool throwing = false, notDone = false, hang = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--answer" && i + 1 < argc) {
      std::string v = argv[++i];
      trigger = v.substr(0, v.find('='));
      reply = v.substr(v.find('=') + 1);
    } else if (a == "--throw") {
      throwing = true;
    } else if (a == "--not-done") {
      notDone = true;
    } else if (a == "--hang") {
      hang = true;
    } else if (a == "--intrude" && i + 1 < argc) {
      std::string v = argv[++i];
      return intrude(std::atoi(v.c_str()), std::stoull(v.substr(v.find(':') + 1)));
    }
  }

  velmo::loop::Loop& loop = velmo::loop::Loop::forThisThread();
  TssSimpleIPC ipc;
  ipc.setIPCName(name);
  ipc.OnTextMsgRecieved = [&](TssSimpleIPC& sender, std::string text) {
    say("GOT " + text);
    if (!trigger.empty() && text == trigger) say(std::string("ANSWERED ") + (sender.SendText(reply) ? "1" : "0"));
    if (notDone) sender.AnswerNotDone();
    if (throwing) throw std::runtime_error("handler failed");
  };
  ipc.OnBinMsgRecieved = [](TssSimpleIPC&, const void*, int32_t size) { say("BIN " + std::to_string(size)); };
  say("READY");
  if (hang) {
    // Not serving: the test ends it.
    ::sleep(60);
    return 0;
  }

  std::string input;
  auto command = [&](const std::string& line) {
    if (line == "QUIT") {
      loop.quit();
    } else if (line.rfind("SEND ", 0) == 0) {
      say(std::string("SENT ") + (ipc.SendText(line.substr(5)) ? "1" : "0"));
    } else if (line.rfind("SENDN ", 0) == 0) {
      size_t sp = line.find(' ', 6);
      int n = std::atoi(line.substr(6, sp - 6).c_str()), ok = 0;
      std::string text = sp == std::string::npos ? "" : line.substr(sp + 1);
      for (int i = 0; i < n; ++i) ok += ipc.SendText(text);
      say("SENTN " + std::to_string(ok));
    }
  };
  loop.watch(0, velmo::loop::readable, [&](uint32_t) {
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      loop.quit();
      return;
    }
    input.append(buf, n);
    for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
      std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      command(line);
    }
  });
  loop.run();
  return 0;
}
