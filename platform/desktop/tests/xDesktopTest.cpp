#include "platform/desktop/xDesktop.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tests/support/outsideTool.h"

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
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "no display";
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
  // A trap of the caller's own around plain Xlib calls.
  XErrorTrap trap(x.display());
  XMapWindow(x.display(), w);
  EXPECT_TRUE(trap.failed());
  EXPECT_EQ(trap.lastError(), BadWindow);
}

TEST(XDesktopHeadless, KeepsTheStateOfEveryCall) {
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  XDesktop x;
  if (!saved.empty())
    ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(x.hasDisplay());
  EXPECT_EQ(x.fd(), -1);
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
  x.destroyWindow(w);
  EXPECT_FALSE(x.state(w));
}

}  // namespace
}  // namespace velmo::desktop
