#include "platform/desktop/xDesktop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/x11Connection.h"
#include "platform/desktop/x11ErrorTrap.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopbackSocket.h"
#include "tests/support/outsideTool.h"

// Last: Xlib defines macros that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace velmo::desktop {
namespace {

XWindowParams params(const char* cls, int x = 0, int y = 0, unsigned w = 1, unsigned h = 1, bool mapped = false) {
  XWindowParams s;
  s.className = cls;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.mapped = mapped;
  return s;
}

class XDesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(x.hasDisplay());
  }
  XDesktop x;
};

TEST_F(XDesktopTest, CreatesAWindowThatOtherProgramsFindByClassAndPid) {
  XWindowParams s0 = params("TfrmMain", 0, 0, 227, 218);
  s0.instanceName = "tfrmmain";
  s0.title = "Viewer";
  uint64_t w = x.createWindow(s0);
  ASSERT_NE(w, 0u);
  x.sync();
  std::string props =
      test_support::runTool({"xprop", "-id", std::to_string(w), "WM_CLASS", "_NET_WM_PID", "WM_NAME"}).text();
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"tfrmmain\", \"TfrmMain\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_PID(CARDINAL) = " + std::to_string(::getpid())), std::string::npos) << props;
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Viewer\""), std::string::npos) << props;
  auto s = x.state(w);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->mapped);
  EXPECT_EQ(s->parent, 0u);
  x.destroyWindow(w);
}

TEST_F(XDesktopTest, AnotherConnectionReparentsMovesShowsAndUndecorates) {
  uint64_t panel = x.createWindow(params("panel", 0, 0, 400, 300, true));
  uint64_t viewer = x.createWindow(params("tfrmmain", 339, 191, 227, 218));
  ASSERT_NE(panel, 0u);
  ASSERT_NE(viewer, 0u);
  x.sync();
  // The client control's side: a program of its own that did not make the window.
  XDesktop other;
  EXPECT_TRUE(other.setDecorations(viewer, false));
  EXPECT_TRUE(other.reparent(viewer, panel, 0, 0));
  EXPECT_TRUE(other.moveResize(viewer, 0, 0, 400, 300));
  EXPECT_TRUE(other.show(viewer, true));
  other.sync();
  auto s = x.state(viewer);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->mapped);
  EXPECT_EQ(s->parent, panel);
  EXPECT_EQ(s->x, 0);
  EXPECT_EQ(s->width, 400u);
  EXPECT_EQ(s->height, 300u);
  EXPECT_FALSE(s->decorated);
  EXPECT_TRUE(other.show(viewer, false));
  EXPECT_TRUE(other.reparent(viewer, 0, 5, 6));
  s = x.state(viewer);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->mapped);
  EXPECT_EQ(s->parent, 0u);
  x.destroyWindow(viewer);
  x.destroyWindow(panel);
}

TEST_F(XDesktopTest, CallsOnAGoneWindowFailWithoutEndingTheProcess) {
  uint64_t w = x.createWindow(params("gone"));
  x.sync();
  XDesktop owner;
  owner.destroyWindow(w);
  owner.sync();
  EXPECT_FALSE(x.show(w, true));
  EXPECT_FALSE(x.reparent(w, 0, 0, 0));
  EXPECT_FALSE(x.moveResize(w, 0, 0, 10, 10));
  EXPECT_FALSE(x.setDecorations(w, false));
  EXPECT_FALSE(x.state(w));
  EXPECT_FALSE(x.setTitle(w, "t"));
  // A trap of the backend around plain Xlib calls, on a connection of its own.
  Display* own = openX11Display(nullptr);
  ASSERT_NE(own, nullptr);
  {
    XErrorTrap trap(own);
    XMapWindow(own, w);
    EXPECT_TRUE(trap.failed());
    EXPECT_EQ(trap.lastError(), BadWindow);
  }
  XCloseDisplay(own);
}

// Both ways of drawing: through shared memory (which the test server offers) and in the request.
class XDesktopDrawingTest : public ::testing::TestWithParam<Drawing> {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    reader_ = openX11Display(nullptr);
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    if (reader_) XCloseDisplay(reader_);
  }

  // The window's pixel as the server holds it; ~0 while it cannot be read.
  unsigned long pixelAt(uint64_t w, int x, int y) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(reader_, w, &a) || a.map_state != IsViewable) return ~0ul;
    XImage* shot = XGetImage(reader_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!shot) return ~0ul;
    const unsigned long p = XGetPixel(shot, 0, 0) & 0xFFFFFF;
    XDestroyImage(shot);
    return p;
  }

  // Drawing by another connection wakes no loop of ours: the condition is looked at every few ms.
  bool waitFor(const std::function<bool()>& done) {
    const auto tick = loop_.setTimer(
        5, [] {}, true);
    const bool ok = loop_.runUntil(done, 3000);
    loop_.cancelTimer(tick);
    return ok;
  }

  loop::Loop& loop_ = loop::Loop::forThisThread();
  Display* reader_ = nullptr;
};

TEST_P(XDesktopDrawingTest, DrawsPicturesStretchedAndRepaintsTheLastOne) {
  XDesktop x(GetParam());
  ASSERT_TRUE(x.hasDisplay());
  if (DefaultDepth(reader_, DefaultScreen(reader_)) < 24) GTEST_SKIP() << "not a true-colour screen";
  XWindowParams p = params("picture", 0, 0, 40, 20);
  const uint64_t w = x.createWindow(p);
  ASSERT_NE(w, 0u);
  x.sync();
  // Redirected, the window keeps its own pixels, which other tests' windows cannot cover.
  XCompositeRedirectWindow(reader_, w, CompositeRedirectAutomatic);
  XSync(reader_, False);
  ASSERT_TRUE(x.show(w, true));

  // Red and blue on the top row, green and white below, as 0x00RRGGBB values.
  const std::vector<uint32_t> pixels = {0xFF0000, 0x0000FF, 0x00FF00, 0xFFFFFF};
  const image::PixelRows picture{reinterpret_cast<const uint8_t*>(pixels.data()), 8, 2, 2, 4};
  EXPECT_TRUE(waitFor([&] {
    x.drawPicture(w, picture, 40, 20);
    return pixelAt(w, 5, 5) == 0xFF0000 && pixelAt(w, 35, 5) == 0x0000FF && pixelAt(w, 5, 15) == 0x00FF00 &&
           pixelAt(w, 35, 15) == 0xFFFFFF;
  })) << std::hex
      << pixelAt(w, 5, 5) << " " << pixelAt(w, 35, 5) << " " << pixelAt(w, 5, 15);
  EXPECT_EQ(x.drawsThroughSharedMemory(), GetParam() == Drawing::sharedMemoryWhereOffered);

  // Covered by a fill, then the kept picture again.
  x.fill(w, 40, 20, 0x000000);
  EXPECT_TRUE(waitFor([&] { return pixelAt(w, 35, 15) == 0; }));
  EXPECT_TRUE(x.repaint(w));
  EXPECT_TRUE(waitFor([&] { return pixelAt(w, 35, 15) == 0xFFFFFF; }));

  // A bottom-up 24-bit picture at a new size: the top row first.
  image::Bitmap bgr(1, 2, image::PixelFormat::pf24bit);
  bgr.setPixel(0, 0, 0x00FF00);
  bgr.setPixel(0, 1, 0xFF00FF);
  ASSERT_TRUE(x.moveResize(w, 0, 0, 30, 30));
  EXPECT_TRUE(waitFor([&] {
    x.drawPicture(w, *image::pixelRowsOf(bgr), 30, 30);
    return pixelAt(w, 29, 0) == 0x00FF00 && pixelAt(w, 0, 29) == 0xFF00FF;
  })) << std::hex
      << pixelAt(w, 29, 0) << " " << pixelAt(w, 0, 29);
  x.destroyWindow(w);
  EXPECT_FALSE(x.repaint(w));
}

INSTANTIATE_TEST_SUITE_P(BothWays, XDesktopDrawingTest,
                         ::testing::Values(Drawing::sharedMemoryWhereOffered, Drawing::putImage),
                         [](const ::testing::TestParamInfo<Drawing>& drawing) {
                           return drawing.param == Drawing::putImage ? "PutImage" : "SharedMemory";
                         });

// An X server on 127.0.0.1 that refuses every connection, as a busy one does while all its
// client slots are taken. Display number n is TCP port 6000 + n.
class RefusingXServer {
public:
  RefusingXServer() {
    listener_.listen(16);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingXServer() {
    stop_ = true;
    thread_.join();
  }
  // Empty when the port the system gave is below the X range.
  std::string displayName() const {
    const int port = listener_.port();
    return port > 6000 ? "127.0.0.1:" + std::to_string(port - 6000) : std::string();
  }
  int refused() const { return refused_; }

private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) continue;
      refuse(c);
      ::close(c);
      ++refused_;
    }
  }
  // Reads the client's setup request whole (so the close is an orderly end), then answers
  // Failed with the server's reason.
  static void refuse(int c) {
    const timeval limit{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t head[12];
    if (!readAll(c, head, sizeof head)) return;
    const bool little = head[0] == 'l';
    const auto at16 = [&](int i) { return little ? head[i] | head[i + 1] << 8 : head[i] << 8 | head[i + 1]; };
    const auto pad = [](int n) { return (n + 3) & ~3; };
    std::vector<uint8_t> auth(static_cast<size_t>(pad(at16(6)) + pad(at16(8))));
    if (!auth.empty() && !readAll(c, auth.data(), auth.size())) return;
    const std::string reason = "Maximum number of clients reached";
    std::vector<uint8_t> reply(8 + static_cast<size_t>(pad(static_cast<int>(reason.size()))), 0);
    const auto put16 = [&](int i, int v) {
      reply[i + (little ? 0 : 1)] = static_cast<uint8_t>(v & 0xFF);
      reply[i + (little ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
    };
    reply[1] = static_cast<uint8_t>(reason.size());
    put16(2, 11);
    put16(6, static_cast<int>((reply.size() - 8) / 4));
    std::copy(reason.begin(), reason.end(), reply.begin() + 8);
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  static bool readAll(int c, uint8_t* to, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::recv(c, to + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  test_support::LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

TEST(X11Connection, ARefusedConnectionIsTriedAgainForABoundedTime) {
  RefusingXServer server;
  const std::string name = server.displayName();
  if (name.empty()) GTEST_SKIP() << "no loopback port in the X range";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(openX11Display(name.c_str()), nullptr);
  const auto spent = std::chrono::steady_clock::now() - start;
  // Long enough to outlast a busy moment of the server, short enough for a program to go on.
  EXPECT_GE(spent, std::chrono::seconds(1));
  EXPECT_LT(spent, std::chrono::seconds(5));
  EXPECT_GE(server.refused(), 3);
}

// A display number from first on that no server serves on this machine (a display is said
// once a process, so each test takes its own range).
int unusedDisplayNumber(int first) {
  for (int n = first; n < first + 100; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (::access(socket.c_str(), F_OK) != 0 && ::access(lock.c_str(), F_OK) != 0) return n;
  }
  return -1;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(X11Connection, ADeadDisplayIsSaidOnceAndTheKitRunsWithoutWindows) {
  const int n = unusedDisplayNumber(700);
  if (n < 0) GTEST_SKIP() << "no free display number";
  const std::string name = ":" + std::to_string(n);
  ScopedEnv display("DISPLAY", name);
  ::testing::internal::CaptureStderr();
  {
    XDesktop first;
    EXPECT_FALSE(first.hasDisplay());
    XDesktop second;
    EXPECT_FALSE(second.hasDisplay());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "velmo desktop: warning: cannot open the display " + name + "; the kit runs without windows\n");
}

// An X server that wants a cookie, and a client that has none: the server's reason is said
// once and the refusal is not tried again.
TEST(X11Connection, ARefusedAuthorisationIsSaidOnceAndNotTriedAgain) {
  const int n = unusedDisplayNumber(800);
  if (n < 0) GTEST_SKIP() << "no free display number";
  const std::string name = ":" + std::to_string(n);
  test_support::TempFolder folder;
  const std::string cookie = folder.file("cookie");
  const auto made = test_support::runTool(
      {"xauth", "-f", cookie, "add", name, ".", "0123456789abcdef0123456789abcdef"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  process::SpawnOptions onPath;
  onPath.searchPath = true;
  auto server = process::ChildProcess::spawn(
      "Xvfb", {"Xvfb", name, "-auth", cookie, "-nolisten", "tcp", "-screen", "0", "64x64x24"}, onPath);
  ASSERT_TRUE(server);
  // Ended on every way out of the test, a failed assertion included.
  const std::unique_ptr<process::ChildProcess, void (*)(process::ChildProcess*)> ended(
      &*server, [](process::ChildProcess* child) { child->terminate(2000); });
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
  test_support::eventually([&] { return ::access(socket.c_str(), F_OK) == 0 || !server->running(); }, 10000,
                           std::chrono::milliseconds(10));
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << "Xvfb did not start";
  {
    ScopedEnv authority("XAUTHORITY", folder.file("none"));
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(openX11Display(name.c_str()), nullptr);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(openX11Display(name.c_str()), nullptr);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(spent, std::chrono::milliseconds(500));
    EXPECT_EQ(said, "velmo desktop: warning: cannot open the display " + name +
                        " (Authorization required, but no authorization protocol specified); the kit runs without "
                        "windows\n");
  }
  // With the cookie the same server lets us in.
  {
    ScopedEnv authority("XAUTHORITY", cookie);
    Display* own = openX11Display(name.c_str());
    EXPECT_NE(own, nullptr);
    if (own) XCloseDisplay(own);
  }
}

TEST(XDesktopHeadless, KeepsTheStateOfEveryCall) {
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  XDesktop x;
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(x.hasDisplay());
  EXPECT_FALSE(x.drawsThroughSharedMemory());
  uint64_t w = x.createWindow(params("tfrmmain", 339, 191, 227, 218));
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(x.setDecorations(w, false));
  EXPECT_TRUE(x.reparent(w, 77, 0, 0));
  EXPECT_TRUE(x.moveResize(w, 0, 0, 640, 480));
  EXPECT_TRUE(x.show(w, true));
  auto s = x.state(w);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->mapped);
  EXPECT_EQ(s->parent, 77u);
  EXPECT_EQ(s->width, 640u);
  EXPECT_FALSE(s->decorated);
  // Another program's window (known by a handle only) keeps its state too.
  EXPECT_TRUE(x.moveResize(12345, 1, 2, 3, 4));
  EXPECT_EQ(x.state(12345)->height, 4u);
  const std::vector<uint32_t> pixels = {0xFF0000};
  EXPECT_FALSE(x.drawPicture(w, {reinterpret_cast<const uint8_t*>(pixels.data()), 4, 1, 1, 4}, 10, 10));
  x.destroyWindow(w);
  EXPECT_FALSE(x.state(w));
}

}  // namespace
}  // namespace velmo::desktop
