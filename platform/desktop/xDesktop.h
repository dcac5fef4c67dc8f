#pragma once
// Visible windows: X11 when DISPLAY is set and can be opened, otherwise the same calls keep the
// window state only, so everything but drawing runs headless. Calls on windows of other programs
// (or on windows already gone) run under an X error trap and report failure instead of ending the
// process.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace velmo::desktop {

struct XWindowParams {
  std::string className;     // WM_CLASS class
  std::string instanceName;  // WM_CLASS instance; the class name when empty
  std::string title;
  int x = 0, y = 0;
  unsigned width = 1, height = 1;
  uint64_t parent = 0;       // 0: a top-level window
  bool mapped = false;
  bool decorated = true;
  bool background = true;    // black background
};

struct XWindowState {
  bool mapped = false;
  uint64_t parent = 0;  // 0: the root window (top level)
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool decorated = true;
};

class XDesktop {
public:
  // Opens $DISPLAY when set (headless when unset or when it cannot be opened).
  XDesktop();
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool hasDisplay() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  // The X connection's fd for the loop, -1 headless.
  int fd() const;
  uint64_t rootWindow() const;

  // The new window's X id, or headless a local id; sets WM_CLASS, the title and _NET_WM_PID.
  // 0 when the window could not be made.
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

private:
  XWindowState& kept(uint64_t id);

  Display* display_ = nullptr;
  uint64_t nextLocal_ = 1;
  std::map<uint64_t, XWindowState> kept_;  // headless state
};

// Catches X errors from its construction to its end (after a sync), so a call on a window that
// another program destroyed is a failure, not the end of this process.
class XErrorTrap {
public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Syncs and tells whether an error arrived since the trap was set.
  bool failed();
  int lastError() const { return error_; }

private:
  Display* display_;
  XErrorTrap* outer_;
  int error_ = 0;
  friend struct XErrorTrapAccess;
};

}  // namespace velmo::desktop
