#pragma once
// Visible windows, and the pictures drawn on them: X11 when DISPLAY is set and can be opened,
// otherwise a headless backend that keeps the window state only, so everything but drawing runs
// headless. Calls on windows of other programs (or on windows already gone) run under an X error
// trap and report failure instead of ending the process. The X connection stays inside: a user
// is given the events of its windows on its loop, never the connection.
//
// One XDesktop is used on one thread. Window operations: x11Windows.cpp; drawing: x11Drawing.cpp;
// no display: headlessDesktop.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/stretch.h"

namespace velmo::loop {
class Loop;
}

namespace velmo::desktop {

class DesktopBackend;

struct XWindowParams {
  std::string className;     // WM_CLASS class; none when empty
  std::string instanceName;  // WM_CLASS instance; the class name when empty
  std::string title;
  int x = 0, y = 0;
  unsigned width = 1, height = 1;
  uint64_t parent = 0;  // 0: a top-level window
  bool mapped = false;
  bool decorated = true;
  bool background = true;  // filled with backgroundColour
  image::Rgb backgroundColour = 0;
};

struct XWindowState {
  bool mapped = false;
  uint64_t parent = 0;  // 0: the root window (top level)
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool decorated = true;
};

// What happens to the windows this desktop made.
struct WindowEvent {
  enum class Kind { click, key, exposed, focusIn, focusOut, resized };
  Kind kind = Kind::exposed;
  uint64_t window = 0;
  int button = 0;                  // click: 1 for the first (left) button
  uint32_t time = 0;               // click: the server's time in ms
  int16_t key = 0;                 // key: the character typed
  unsigned width = 0, height = 0;  // resized: the new size
};

// How pictures reach the X server: through shared memory where the server offers it (MIT-SHM),
// else in the request (XPutImage); putImage forces the second.
enum class Drawing { sharedMemoryWhereOffered, putImage };

class XDesktop {
public:
  // Opens $DISPLAY when set (headless when unset or when it cannot be opened).
  explicit XDesktop(Drawing drawing = Drawing::sharedMemoryWhereOffered);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool hasDisplay() const;
  uint64_t rootWindow() const;

  // The new window's X id, or headless a local id; sets WM_CLASS, the title and _NET_WM_PID.
  // 0 when the window could not be made (a parent that is gone).
  uint64_t createWindow(const XWindowParams& params);
  void destroyWindow(uint64_t id);

  // On any window, ours or another program's; false when it is gone or the call failed.
  bool show(uint64_t id, bool visible);  // visible: map and raise
  bool reparent(uint64_t id, uint64_t parent, int x, int y);
  bool moveResize(uint64_t id, int x, int y, unsigned width, unsigned height);
  bool setDecorations(uint64_t id, bool decorated);
  bool setTitle(uint64_t id, const std::string& title);
  std::optional<XWindowState> state(uint64_t id);
  // Sends what is queued to the server and waits until it has been handled.
  void sync();

  // From now on the events of this desktop's windows go to onEvent on `loop` (this thread's),
  // until the desktop ends. Headless there are none.
  void watchEvents(loop::Loop& loop, std::function<void(const WindowEvent&)> onEvent);

  // Drawing on a window this desktop made. The picture is stretched to width x height (nearest
  // pixel) and kept for repaint(); false when nothing was drawn (headless, a screen that is not
  // 24-bit true colour, a window that is gone).
  bool drawPicture(uint64_t window, const image::PixelRows& picture, unsigned width, unsigned height);
  bool repaint(uint64_t window);
  void fill(uint64_t window, unsigned width, unsigned height, image::Rgb colour);
  // Text in the server's default font, its baseline's left end at (x, y).
  void drawText(uint64_t window, int x, int y, const std::string& text, image::Rgb colour);
  // Whether pictures go through shared memory.
  bool drawsThroughSharedMemory() const;

private:
  std::unique_ptr<DesktopBackend> backend_;
};

}  // namespace velmo::desktop
