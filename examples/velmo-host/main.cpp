// velmo-host CONTROL..., each CONTROL server|client [help] [--library PATH] [--size WIDTHxHEIGHT]
// or a control library's path: the scripting host of the demo and the end-to-end tests. It
// registers each control library if it is not registered, makes the controls with
// CoCreateInstance, gives them their sizes when asked, connects their event sinks and runs the
// loop, reading one command a line from stdin (blank lines and lines starting with "#" are
// skipped; with several controls each line names its control); end of input (or SIGTERM,
// SIGINT) destroys the controls and ends the host. With help it prints the members of the
// controls that ask for it and ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "examples/velmo-host/controlHelp.h"
#include "examples/velmo-host/hostedControls.h"
#include "examples/velmo-host/lineReader.h"
#include "platform/base/log.h"
#include "platform/com/coCreateInstance.h"
#include "platform/com/registryStore.h"
#include "platform/com/inPlaceObject.h"
#include "platform/forms/messageWindow.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"
#include "velmoVersion.h"

namespace {

using namespace velmo::com;
using velmo::examples::ControlChoice;
using velmo::examples::HostedControls;

constexpr const char* kUsage =
    "usage: velmo-host server|client [help] [--library PATH] [--size WIDTHxHEIGHT] ...\n"
    "       (one or more controls, each a kind with its options or a control library's path)\n";

// What the host cannot do, through the kit's log channel.
void fault(const std::string& text) { velmo::log::error("velmo-host", text); }

int usage(const std::string& reason) {
  fault(reason);
  std::fputs(kUsage, stderr);
  return 2;
}

int printHelp() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Creates the server or the client control (from PATH, by default the kit's control library) and\n"
      "reads one command a line from stdin: Method arg ..., get Prop, set Prop value; blank lines and\n"
      "lines starting with # are skipped, and a line longer than 16 MiB gets an ERROR and is skipped.\n"
      "It answers RESULT or ERROR and prints EVENT lines. help lists the control's members; --size\n"
      "gives the control its size in pixels. With several controls (velmo-host server client) each\n"
      "line begins with its control's name, and so does each answer after its first word:\n"
      "server zolGetVersion -> RESULT server 0x00000000 \"" VELMO_VERSION "\".\n",
      stdout);
  return 0;
}

// The ProgID of the other role's control, which that role refuses.
const char* otherKind(const std::string& role) {
  return role == "server" ? "ZOLVelmoClientLib.ZOLVelmoClient" : "ZOLVelmoServerLib.ZOLVelmoServer";
}

// The kit's library folder: VELMO_LIBDIR, else the folder of the COM layer this host runs on
// (in the build tree as in an installed one).
std::string libraryDir() {
  if (const char* dir = std::getenv("VELMO_LIBDIR"); dir && *dir) return dir;
  const std::string folder = velmo::process::moduleFolder(reinterpret_cast<const void*>(&hresultText));
  return folder.empty() ? VELMO_LIBRARY_DIR : folder;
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
    fault("cannot register " + path + ": " + hresultText(hr) + " " + takeErrorText());
    return std::nullopt;
  }
  auto clsid = classOfLibrary(path);
  if (!clsid) fault(path + " registered no class");
  return clsid;
}

std::string progIdOf(const CLSID& clsid) {
  RegistryStore store;
  if (!store.load()) return {};
  return store.value("CLSID\\" + guidText(clsid) + "\\ProgID").value_or("");
}

// The control's place in the host: at 0, 0 with that size.
bool giveSize(IDispatch& control, int32_t width, int32_t height) {
  ComPtr<IOleInPlaceObject> place;
  if (FAILED(control.QueryInterface(IOleInPlaceObject::iid, place.outVoid()))) {
    fault("the control cannot be given a size");
    return false;
  }
  const RECT rect{0, 0, width, height};
  const HRESULT hr = place->SetObjectRects(&rect, &rect);
  if (FAILED(hr)) fault("the control refused its size: " + hresultText(hr));
  return SUCCEEDED(hr);
}

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Feeds complete lines from stdin to the host; quits the loop at end of input.
class StdinReader {
public:
  StdinReader(velmo::loop::Loop& loop, HostedControls& host)
      : loop_(loop),
        lines_([&host](const std::string& line) { host.execute(line); },
               [] {
                 writeLine(velmo::examples::errorLine(velmo::com::E_INVALIDARG,
                                                      "Line longer than " +
                                                          std::to_string(velmo::examples::kMaxLineBytes) +
                                                          " bytes: skipped"));
               }) {}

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
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      finish();
      return;
    }
    lines_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  void readAll() {
    while (!ended_) readSome();
  }
  void finish() {
    if (ended_) return;
    ended_ = true;
    stop();
    lines_.finish();
    loop_.quit();
  }

  velmo::loop::Loop& loop_;
  velmo::examples::LineReader lines_;
  velmo::loop::WatchId watch_ = 0;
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

std::string libraryPath(const ControlChoice& choice) {
  if (!choice.library.empty()) return choice.library;
  return libraryDir() + (choice.kind == "server" ? "/libZOLVelmoServerLib.so" : "/libZOLVelmoClientLib.so");
}

// The chosen control, registered first when it is not and given its size; empty (with a reason
// on stderr) when it cannot be made.
ComPtr<IDispatch> makeControl(const ControlChoice& choice) {
  const std::string library = libraryPath(choice);
  std::error_code ec;
  const std::string path = std::filesystem::canonical(library, ec).string();
  if (ec) {
    fault("cannot find the control library " + library);
    return {};
  }
  const auto clsid = ensureRegistered(path);
  if (!clsid) return {};
  if (!choice.kind.empty() && progIdOf(*clsid) == otherKind(choice.kind)) {
    fault(path + " holds the " + (choice.kind == "server" ? "client" : "server") + " control, not the " +
          choice.kind + " control");
    return {};
  }
  ComPtr<IDispatch> control;
  const HRESULT hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.outVoid());
  if (FAILED(hr)) {
    fault("cannot create the control " + choice.name + ": " + hresultText(hr) + " " + takeErrorText());
    return {};
  }
  if (choice.size && !giveSize(*control, choice.size->first, choice.size->second)) return {};
  return control;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return printHelp();
  std::string reason;
  const auto choices = velmo::examples::parseControlList(argc, argv, 1, &reason);
  if (!choices) return usage(reason);
  ::signal(SIGPIPE, SIG_IGN);

  velmo::loop::Loop& loop = velmo::loop::Loop::forThisThread();
  // On a display, the controls' message boxes are windows.
  velmo::forms::presentOnDisplay();
  const bool help = std::any_of(choices->begin(), choices->end(), [](const ControlChoice& s) { return s.help; });
  HostedControls host(writeLine);
  for (const ControlChoice& choice : *choices) {
    if (help && !choice.help) continue;
    ComPtr<IDispatch> control = makeControl(choice);
    if (!control) return 1;
    if (help) {
      for (const std::string& line : velmo::examples::ControlHelp(*control)) writeLine(line);
      continue;
    }
    host.add(choice.name, std::move(control));
  }
  if (help) return 0;

  StdinReader reader(loop, host);
  StopSignals signals(loop);
  reader.start();
  loop.run();
  reader.stop();
  host.releaseAll();
  return 0;
}
