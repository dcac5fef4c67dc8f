// velmo-host CONTROL... where CONTROL is server|client [--library PATH] or a library path:
// the scripting host of the demo and the end-to-end tests. It registers each control library
// if it is not registered, makes the controls with CoCreateInstance, connects their event
// sinks and runs the loop, reading one command a line from stdin (with several controls each
// line names its control); end of input (or SIGTERM, SIGINT) destroys the controls and ends
// the host.

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "examples/velmo-host/hostedControls.h"
#include "platform/com/coCreateInstance.h"
#include "platform/com/registryStore.h"
#include "platform/loop/loop.h"

namespace {

using namespace velmo::com;
using velmo::examples::ControlSpec;
using velmo::examples::HostedControls;

int usage(const std::string& reason) {
  std::fprintf(stderr, "velmo-host: %s\nusage: velmo-host CONTROL...  (CONTROL: server|client [--library PATH], or a "
                       "control library's path)\n",
               reason.c_str());
  return 2;
}

std::string libraryDir() {
  if (const char* dir = std::getenv("VELMO_LIBDIR"); dir && *dir) return dir;
  return VELMO_LIBRARY_DIR;
}

// The class whose InprocServer32 is this library.
std::optional<CLSID> classOfLibrary(const std::string& path) {
  RegistryStore store;
  if (!store.load()) return std::nullopt;
  for (const std::string& sub : store.subKeys("CLSID")) {
    const auto server = store.value("CLSID\\" + sub + "\\InprocServer32");
    if (server && *server == path)
      if (auto clsid = parseGuid(sub)) return clsid;
  }
  return std::nullopt;
}

std::optional<CLSID> ensureRegistered(const std::string& path) {
  if (auto clsid = classOfLibrary(path)) return clsid;
  void* symbol = nullptr;
  HRESULT hr = findExport(path, "DllRegisterServer", &symbol);
  if (SUCCEEDED(hr)) hr = reinterpret_cast<DllRegisterServerFn>(symbol)();
  if (FAILED(hr)) {
    std::fprintf(stderr, "velmo-host: cannot register %s: %s %s\n", path.c_str(), hresultText(hr).c_str(),
                 takeErrorText().c_str());
    return std::nullopt;
  }
  auto clsid = classOfLibrary(path);
  if (!clsid) std::fprintf(stderr, "velmo-host: %s registered no class\n", path.c_str());
  return clsid;
}

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Feeds complete lines from stdin to the host; quits the loop at end of input.
class StdinReader {
public:
  StdinReader(velmo::loop::Loop& loop, HostedControls& host) : loop_(loop), host_(host) {}

  void start() {
    try {
      watch_ = loop_.watch(STDIN_FILENO, velmo::loop::readable, [this](uint32_t) { readSome(); });
    } catch (const std::exception&) {
      // A regular file cannot be watched: it is always ready, so read it as it comes.
      loop_.post([this] { readAll(); });
    }
  }
  void stop() {
    if (watch_) loop_.unwatch(watch_);
    watch_ = 0;
  }

private:
  void readSome() {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      finish();
      return;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    runLines();
  }
  void readAll() {
    while (!ended_) readSome();
  }
  void runLines() {
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      host_.execute(line);
    }
  }
  void finish() {
    if (ended_) return;
    ended_ = true;
    stop();
    if (!pending_.empty()) host_.execute(std::exchange(pending_, {}));
    loop_.quit();
  }

  velmo::loop::Loop& loop_;
  HostedControls& host_;
  velmo::loop::WatchId watch_ = 0;
  std::string pending_;
  bool ended_ = false;
};

// SIGTERM and SIGINT end the host as end of input does: the control is destroyed, so that
// what it started (a viewer) is told to close.
class StopSignals {
public:
  explicit StopSignals(velmo::loop::Loop& loop) : loop_(loop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ >= 0)
      watch_ = loop_.watch(fd_, velmo::loop::readable, [this](uint32_t) {
        signalfd_siginfo info;
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        loop_.quit();
      });
  }
  ~StopSignals() {
    if (watch_) loop_.unwatch(watch_);
    if (fd_ >= 0) ::close(fd_);
  }

private:
  velmo::loop::Loop& loop_;
  int fd_ = -1;
  velmo::loop::WatchId watch_ = 0;
};

std::string libraryPath(const ControlSpec& spec) {
  if (!spec.library.empty()) return spec.library;
  return libraryDir() + (spec.kind == "server" ? "/libZOLVelmoServerLib.so" : "/libZOLVelmoClientLib.so");
}

// The control of spec, registered first when it is not; empty (with a reason on stderr) when
// it cannot be made.
ComPtr<IDispatch> makeControl(const ControlSpec& spec) {
  const std::string library = libraryPath(spec);
  std::error_code ec;
  const std::string path = std::filesystem::canonical(library, ec).string();
  if (ec) {
    std::fprintf(stderr, "velmo-host: cannot find the control library %s\n", library.c_str());
    return {};
  }
  const auto clsid = ensureRegistered(path);
  if (!clsid) return {};
  ComPtr<IDispatch> control;
  const HRESULT hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.outVoid());
  if (FAILED(hr)) {
    std::fprintf(stderr, "velmo-host: cannot create the control %s: %s %s\n", spec.name.c_str(),
                 hresultText(hr).c_str(), takeErrorText().c_str());
    return {};
  }
  return control;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reason;
  const auto specs = velmo::examples::parseControlList(argc, argv, 1, &reason);
  if (!specs) return usage(reason);
  ::signal(SIGPIPE, SIG_IGN);

  velmo::loop::Loop& loop = velmo::loop::Loop::forThisThread();
  HostedControls host(writeLine);
  for (const ControlSpec& spec : *specs) {
    ComPtr<IDispatch> control = makeControl(spec);
    if (!control) return 1;
    host.add(spec.name, std::move(control));
  }

  StdinReader reader(loop, host);
  StopSignals signals(loop);
  reader.start();
  loop.run();
  reader.stop();
  host.releaseAll();
  return 0;
}
