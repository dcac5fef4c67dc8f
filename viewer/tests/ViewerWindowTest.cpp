// The viewer's window under X11 (skipped without a display): its class and process id, the
// unmapped start in tool-window mode, a click reported as "CLICK", the focus as "ENTER", and
// the picture on screen.

// gtest before Xlib, whose None macro would break it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/desktop/windowRegistry.h"
#include "platform/desktop/x11Connection.h"
#include "viewer/tests/ViewerProcessHarness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace velmo::viewer {
namespace {

class ViewerWindowTest : public testing::ViewerProcessTest {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ViewerProcessTest::SetUp();
    display_ = desktop::openX11Display(nullptr);
    ASSERT_NE(nullptr, display_);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    if (!IsSkipped()) ViewerProcessTest::TearDown();
  }

  // The viewer's main window once it is ready: its registry entry with its X window.
  Window waitForWindow() {
    Window found = 0;
    waitUntil([&] {
      for (const auto& e : desktop::WindowRegistry::current()->findAll("tfrmmain", nullptr)) {
        if (e.pid == viewerPid() && e.xid != 0) found = static_cast<Window>(e.xid);
      }
      return found != 0;
    });
    return found;
  }

  Window childOf(Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window child = 0;
    if (XQueryTree(display_, w, &root, &parent, &children, &count) && count > 0) child = children[count - 1];
    if (children) XFree(children);
    return child;
  }

  int mapState(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return a.map_state;
  }

  Display* display_ = nullptr;
};

TEST_F(ViewerWindowTest, ClassPidAndUnmappedStartFromTheClient) {
  startServer({"wait-auth", "until-eof"});
  startViewer(fields(), true);
  const Window w = waitForWindow();
  ASSERT_NE(0u, w);
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display_, w, &hint));
  EXPECT_STREQ("tfrmmain", hint.res_class);
  XFree(hint.res_name);
  XFree(hint.res_class);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(Success, XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False,
                                        XA_CARDINAL, &type, &format, &items, &after, &data));
  ASSERT_EQ(1u, items);
  EXPECT_EQ(viewerPid(), static_cast<pid_t>(*reinterpret_cast<long*>(data)));
  XFree(data);
  EXPECT_EQ(IsUnmapped, mapState(w));
}

TEST_F(ViewerWindowTest, ShownWithoutTheClientMode) {
  startServer({"wait-auth", "until-eof"});
  auto f = fields();
  f[12] = "";
  startViewer(f, true);
  const Window w = waitForWindow();
  ASSERT_NE(0u, w);
  EXPECT_TRUE(waitUntil([&] { return mapState(w) == IsViewable; }));
}

TEST_F(ViewerWindowTest, ClickAndPicture) {
  codeFrames(176, 144, "ff0000");
  startServer({"format:176x144", "wait-auth", "accept", "frames:60:40", "until-eof"});
  startViewer(fields(), true);
  const Window w = waitForWindow();
  ASSERT_NE(0u, w);
  // The control embeds and shows it; the picture follows the window's new size. Redirected, the
  // window keeps its own pixels, which windows of other tests on this display cannot cover; it
  // is shown away from the corner where those tests look at the screen.
  XCompositeRedirectWindow(display_, w, CompositeRedirectAutomatic);
  XMoveResizeWindow(display_, w, 900, 700, 352, 288);
  XMapRaised(display_, w);
  XSync(display_, False);
  ASSERT_TRUE(waitForText("ACC"));
  ASSERT_TRUE(snapshot(dir() + "/drawn.bmp"));
  const Window picture = childOf(w);
  ASSERT_NE(0u, picture);
  unsigned long pixel = 0;
  EXPECT_TRUE(waitUntil([&] {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, picture, &a);
    if (a.width != 352) return false;
    XImage* image = XGetImage(display_, picture, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return ((pixel >> 16) & 0xff) > 200 && ((pixel >> 8) & 0xff) < 60 && (pixel & 0xff) < 60;
  })) << std::hex
      << pixel;

  XEvent press{};
  press.xbutton.type = ButtonPress;
  press.xbutton.display = display_;
  press.xbutton.window = picture;
  press.xbutton.button = Button1;
  press.xbutton.x = 10;
  press.xbutton.y = 10;
  press.xbutton.same_screen = True;
  XSendEvent(display_, picture, False, ButtonPressMask, &press);
  XFlush(display_);
  EXPECT_TRUE(waitForText("CLICK"));

  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XFlush(display_);
  EXPECT_TRUE(waitForText("ENTER"));
}

}  // namespace
}  // namespace velmo::viewer
