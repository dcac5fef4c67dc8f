// The video road across processes at 320x240: this program is the server host (the test-pattern
// camera released picture by picture, the server control's frame path and session server), and
// each viewer is the program tessaro in a process of its own, started as the client control
// starts it, drawing into its X window. A picture's time runs from the moment the camera hands
// it to the server (the streaming thread's sample handler) to the moment its pixels are in a
// viewer's window, as another X client reads them back (a row of the window, read again and
// again until it changes); both ends are read on CLOCK_MONOTONIC in this process. The
// resolution is one round of reads over the windows still waiting, printed beside the figures.
//
// With 1 viewer, then with 50: for every picture the time to the first viewer started and to the
// last of them all.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/dev/bin/tessaro_e2e_bench [--pictures 200]
//
// Needs a display; windows are redirected off screen (Composite), so that they may overlap.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/testCameraServer.h"
#include "components/ssSimpleIPC.h"
#include "platform/capture/capture.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"
#include "tests/support/tempFolder.h"

// After our headers: Xlib's macros (None, Status) would clash with names in them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

// Thrown, so that every viewer started so far is ended on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The server host: camera, frame path and session server on this thread's loop; every viewer
// that asks is admitted. Notes when each picture is grabbed.
class ServerHost : private server_control::SessionServerEvents {
public:
  ServerHost()
      : loop_(loop::Loop::forThisThread()),
        camera_(loop_, *this, [this] { grabbed_.store(Clock::now().time_since_epoch().count()); }) {}
  uint16_t port() { return camera_.server().boundPort(); }
  int admitted() const { return admitted_; }
  loop::Loop& loop() { return loop_; }
  // Releases one picture; the time it was grabbed, once it was (within 2 s).
  std::optional<Clock::time_point> release() {
    const auto before = grabbed_.load();
    capture::stepTestCamera(1);
    if (!loop_.runUntil([&] { return grabbed_.load() != before; }, 2000)) return std::nullopt;
    return Clock::time_point(Clock::duration(grabbed_.load()));
  }

private:
  void OnSocketEvent(const std::string&, const std::string&, int32_t) override {}
  void OnAuthorizationRequestReceived(const std::string&, int32_t, const std::string&, bool, int32_t sockHandle,
                                      int32_t, int32_t) override {
    loop_.post([this, sockHandle] {
      camera_.server().zolAcceptRequest(sockHandle, "bench");
      ++admitted_;
    });
  }
  void OnChatMessageReceived(const std::string&) override {}

  loop::Loop& loop_;
  std::atomic<Clock::rep> grabbed_{0};
  bench::TestCameraServer camera_;
  int admitted_ = 0;
};

// One tessaro process with the parent channel the client control would hold for it.
class Viewer {
public:
  Viewer(int index, uint16_t port, const std::string& program)
      : channel_("{tessaro-bench-" + std::to_string(index) + "}") {
    parent_.setIPCName(channel_);
    parent_.OnTextMsgRecieved = [](components::TssSimpleIPC& self, const std::string& text) {
      if (text.compare("UALIVE") == 0) self.SendText("ALIVE");
    };
    const std::vector<std::string> args{"tessaro", "127.0.0.1", std::to_string(port),
                                        "0",       "bench",     "320",
                                        "240",     "",          "",
                                        "",        "",          "",
                                        channel_,  "FROMCLIENT"};
    process_ = process::ChildProcess::spawn(program, args);
    if (!process_) fail("cannot start " + program);
  }
  // Told to close as the client control tells it; the loop serves the channel meanwhile.
  ~Viewer() {
    parent_.SendText("CLOSE");
    loop::Loop::forThisThread().runUntil([this] { return !process_->running(); }, 3000);
    process_->terminate(500);
  }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }

private:
  std::string channel_;
  components::TssSimpleIPC parent_;
  std::optional<process::ChildProcess> process_;
};

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The top-level window of process pid whose class is tfrmmain; 0 while there is none.
Window windowOf(Display* display, pid_t pid) {
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display), parent, *tops = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &tops, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, tops[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &value) == Success &&
        value && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
      XClassHint hint{};
      if (XGetClassHint(display, tops[i], &hint)) {
        if (hint.res_class && std::strcmp(hint.res_class, "tfrmmain") == 0) found = tops[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
    if (value) XFree(value);
  }
  if (tops) XFree(tops);
  return found;
}

// Reads a row across the middle of each window over its own connection, again and again, and
// notes when it changes. arm() starts a picture: every window waits for its next change.
class Watcher {
public:
  // loop is woken when the last window changed.
  Watcher(std::vector<Window> windows, loop::Loop& loop)
      : windows_(std::move(windows)), loop_(loop), states_(windows_.size()) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) fail("the watcher cannot open the display");
    for (std::size_t i = 0; i < windows_.size(); ++i) states_[i].row = readRow(windows_[i]);
    thread_ = std::thread([this] { watch(); });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  void arm() {
    std::lock_guard lock(mutex_);
    for (auto& s : states_) s.changed.reset();
  }
  // When each window changed since arm(), once all did.
  std::optional<std::vector<Clock::time_point>> changes() {
    std::lock_guard lock(mutex_);
    if (!std::all_of(states_.begin(), states_.end(), [](const State& s) { return s.changed.has_value(); }))
      return std::nullopt;
    std::vector<Clock::time_point> when;
    for (const auto& s : states_) when.push_back(*s.changed);
    return when;
  }
  // The mean time of one round of reads over the windows that were waiting.
  double roundMs() const { return rounds_ ? roundsMs_ / double(rounds_) : 0; }

private:
  struct State {
    std::vector<char> row;
    std::optional<Clock::time_point> changed;
  };
  std::vector<char> readRow(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a) || a.width <= 0 || a.height <= 0) return {};
    XImage* image = XGetImage(display_, w, 0, a.height / 2, unsigned(a.width), 1, AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<char> row(image->data, image->data + image->bytes_per_line);
    XDestroyImage(image);
    return row;
  }
  void watch() {
    while (!stop_) {
      const auto start = Clock::now();
      bool waited = false;
      for (std::size_t i = 0; i < windows_.size(); ++i) {
        {
          std::lock_guard lock(mutex_);
          if (states_[i].changed) continue;
        }
        waited = true;
        auto row = readRow(windows_[i]);
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (!row.empty() && row != states_[i].row) {
          states_[i].row = std::move(row);
          states_[i].changed = now;
          if (std::all_of(states_.begin(), states_.end(), [](const State& s) { return s.changed.has_value(); }))
            loop_.post([] {});
        }
      }
      if (waited) {
        roundsMs_ += ms(Clock::now() - start);
        ++rounds_;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }

  Display* display_ = nullptr;
  std::vector<Window> windows_;
  loop::Loop& loop_;
  std::mutex mutex_;
  std::vector<State> states_;
  std::atomic<bool> stop_{false};
  double roundsMs_ = 0;
  uint64_t rounds_ = 0;
  std::thread thread_;
};

double percentile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(share * double(v.size())))];
}

void runWith(ServerHost& server, int count, int pictures, const std::string& program, Display* display) {
  // A few at a time, each batch admitted before the next: the viewers all come from 127.0.0.1,
  // and one address holds only a share of the places for viewers waiting for admission.
  constexpr int kBatch = 8;
  std::vector<std::unique_ptr<Viewer>> viewers;
  while (int(viewers.size()) < count) {
    const int admittedBefore = server.admitted();
    const int batch = std::min(kBatch, count - int(viewers.size()));
    for (int i = 0; i < batch; ++i)
      viewers.push_back(std::make_unique<Viewer>(int(viewers.size()), server.port(), program));
    if (!server.loop().runUntil([&] { return server.admitted() - admittedBefore >= batch; }, 30000))
      fail("the viewers were not all admitted within 30 s");
  }
  // Each viewer's window, mapped as the client control shows it.
  std::vector<Window> windows(std::size_t(count), 0);
  const bool found = server.loop().runUntil(
      [&] {
        for (int i = 0; i < count; ++i)
          if (!windows[std::size_t(i)]) windows[std::size_t(i)] = windowOf(display, viewers[std::size_t(i)]->pid());
        return std::all_of(windows.begin(), windows.end(), [](Window w) { return w != 0; });
      },
      20000);
  if (!found) fail("a viewer's window did not appear within 20 s");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    XMapRaised(display, windows[i]);
    XMoveWindow(display, windows[i], int(i % 5) * 240, int(i / 5 % 4) * 230);
  }
  XSync(display, False);

  Watcher watcher(windows, server.loop());
  // Pictures until every viewer has drawn one (each starts at a key frame).
  bool warm = false;
  for (int i = 0; i < 100 && !warm; ++i) {
    watcher.arm();
    if (!server.release()) fail("the camera gave no picture");
    warm = server.loop().runUntil([&] { return watcher.changes().has_value(); }, 500);
  }
  if (!warm) fail("not every viewer drew a picture");

  std::vector<double> first, last;
  int missed = 0;
  for (int p = 0; p < pictures; ++p) {
    watcher.arm();
    const auto grabbed = server.release();
    if (!grabbed) fail("the camera gave no picture");
    std::optional<std::vector<Clock::time_point>> drawn;
    server.loop().runUntil([&] { return (drawn = watcher.changes()).has_value(); }, 2000);
    if (!drawn) {
      ++missed;
      continue;
    }
    first.push_back(ms(drawn->front() - *grabbed));
    last.push_back(ms(*std::max_element(drawn->begin(), drawn->end()) - *grabbed));
  }
  for (auto& v : viewers)
    if (!v->running()) fail("a viewer ended during the run");
  std::printf(
      "%2d viewer%s: grab to drawn at the first viewer median %6.2f ms, 90th percentile %6.2f ms;"
      " at the last of them median %6.2f ms, 90th percentile %6.2f ms (%zu pictures, %d not drawn"
      " everywhere within 2 s; reads over the windows take %.2f ms a round)\n",
      count, count == 1 ? " " : "s", percentile(first, 0.5), percentile(first, 0.9), percentile(last, 0.5),
      percentile(last, 0.9), first.size(), missed, watcher.roundMs());
  std::fflush(stdout);
}

}  // namespace

int runBench(int argc, char** argv) {
  int pictures = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--pictures") pictures = std::max(1, std::atoi(argv[i + 1]));
  if (!std::getenv("DISPLAY")) fail("needs a display (run it under xvfb-run)");
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) fail("cannot open the display");
  XSetErrorHandler(ignoreXErrors);  // a window that goes while it is read
  int event, error;
  if (!XCompositeQueryExtension(display.get(), &event, &error)) fail("the display has no Composite extension");
  XCompositeRedirectSubwindows(display.get(), DefaultRootWindow(display.get()), CompositeRedirectAutomatic);
  XSync(display.get(), False);

  // A runtime folder, registry and configuration of our own, as every host has.
  const test_support::PrivateFolders folders("velmo-tessaro-bench");
  if (folders.root().empty()) fail("no temporary folder");
  setenv("VELMO_TEST_CAMERA", "step", 1);
  const std::string tessaro = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessaro";
  loop::Loop loop;
  ServerHost server;
  for (int count : {1, 50}) runWith(server, count, pictures, tessaro, display.get());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return runBench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessaro e2e bench: %s\n", e.what());
    return 1;
  }
}
