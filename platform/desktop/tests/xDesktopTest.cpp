#include "platform/desktop/xDesktop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/desktop/x11ErrorTrap.h"
#include "platform/loop/loop.h"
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
  Display* own = XOpenDisplay(nullptr);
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
    reader_ = XOpenDisplay(nullptr);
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
