#include "platform/desktop/xDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace velmo::desktop {

namespace {

thread_local XErrorTrap* currentTrap = nullptr;

}  // namespace

struct XErrorTrapAccess {
  static void record(int code) {
    if (currentTrap && currentTrap->error_ == 0)
      currentTrap->error_ = code;
  }
};

namespace {

// Installed once for the process: errors are recorded by the innermost trap of the thread, or
// dropped, never fatal.
int onXError(Display*, XErrorEvent* e) {
  XErrorTrapAccess::record(e->error_code);
  return 0;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(onXError); });
}

Atom atom(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
constexpr long motifDecorationsFlag = 2;

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(currentTrap) {
  if (display_)
    XSync(display_, False);
  currentTrap = this;
}

XErrorTrap::~XErrorTrap() {
  if (display_)
    XSync(display_, False);
  currentTrap = outer_;
}

bool XErrorTrap::failed() {
  if (display_)
    XSync(display_, False);
  return error_ != 0;
}

XDesktop::XDesktop() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name)
    return;
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  installHandler();
  display_ = XOpenDisplay(name);
}

XDesktop::~XDesktop() {
  if (display_)
    XCloseDisplay(display_);
}

int XDesktop::fd() const {
  return display_ ? ConnectionNumber(display_) : -1;
}

uint64_t XDesktop::rootWindow() const {
  return display_ ? DefaultRootWindow(display_) : 0;
}

XWindowState& XDesktop::kept(uint64_t id) {
  return kept_[id];
}

uint64_t XDesktop::createWindow(const XWindowParams& params) {
  if (!display_) {
    uint64_t id = uint64_t{1} << 63 | nextLocal_++;
    XWindowState& s = kept(id);
    s = {params.mapped, params.parent, params.x, params.y, params.width, params.height, params.decorated};
    return id;
  }
  XErrorTrap trap(display_);
  Window parent = params.parent ? params.parent : DefaultRootWindow(display_);
  XSetWindowAttributes attrs{};
  unsigned long mask = CWEventMask;
  attrs.event_mask = StructureNotifyMask | ExposureMask | FocusChangeMask | ButtonPressMask;
  if (params.background) {
    attrs.background_pixel = BlackPixel(display_, DefaultScreen(display_));
    mask |= CWBackPixel;
  }
  Window w = XCreateWindow(display_, parent, params.x, params.y, params.width ? params.width : 1,
                           params.height ? params.height : 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                           mask, &attrs);
  std::string instance = params.instanceName.empty() ? params.className : params.instanceName;
  XClassHint hint{const_cast<char*>(instance.c_str()), const_cast<char*>(params.className.c_str())};
  XSetClassHint(display_, w, &hint);
  long pid = ::getpid();
  XChangeProperty(display_, w, atom(display_, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  if (trap.failed())
    return 0;
  setTitle(w, params.title);
  if (!params.decorated)
    setDecorations(w, false);
  if (params.mapped)
    show(w, true);
  return w;
}

void XDesktop::destroyWindow(uint64_t id) {
  if (!display_) {
    kept_.erase(id);
    return;
  }
  XErrorTrap trap(display_);
  XDestroyWindow(display_, id);
}

bool XDesktop::show(uint64_t id, bool visible) {
  if (!display_) {
    kept(id).mapped = visible;
    return true;
  }
  XErrorTrap trap(display_);
  if (visible)
    XMapRaised(display_, id);
  else
    XUnmapWindow(display_, id);
  return !trap.failed();
}

bool XDesktop::reparent(uint64_t id, uint64_t parent, int x, int y) {
  if (!display_) {
    auto& s = kept(id);
    s.parent = parent;
    s.x = x;
    s.y = y;
    return true;
  }
  XErrorTrap trap(display_);
  XReparentWindow(display_, id, parent ? parent : DefaultRootWindow(display_), x, y);
  return !trap.failed();
}

bool XDesktop::moveResize(uint64_t id, int x, int y, unsigned width, unsigned height) {
  if (!display_) {
    auto& s = kept(id);
    s.x = x;
    s.y = y;
    s.width = width;
    s.height = height;
    return true;
  }
  XErrorTrap trap(display_);
  XMoveResizeWindow(display_, id, x, y, width ? width : 1, height ? height : 1);
  return !trap.failed();
}

bool XDesktop::setDecorations(uint64_t id, bool decorated) {
  if (!display_) {
    kept(id).decorated = decorated;
    return true;
  }
  XErrorTrap trap(display_);
  long hints[5] = {motifDecorationsFlag, 0, decorated ? 1 : 0, 0, 0};
  Atom a = atom(display_, "_MOTIF_WM_HINTS");
  XChangeProperty(display_, id, a, a, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  return !trap.failed();
}

bool XDesktop::setTitle(uint64_t id, const std::string& title) {
  if (!display_)
    return true;
  XErrorTrap trap(display_);
  XStoreName(display_, id, title.c_str());
  XChangeProperty(display_, id, atom(display_, "_NET_WM_NAME"), atom(display_, "UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  return !trap.failed();
}

std::optional<XWindowState> XDesktop::state(uint64_t id) {
  if (!display_) {
    auto it = kept_.find(id);
    if (it == kept_.end())
      return std::nullopt;
    return it->second;
  }
  XErrorTrap trap(display_);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display_, id, &attrs) || trap.failed())
    return std::nullopt;
  XWindowState s;
  s.mapped = attrs.map_state != IsUnmapped;
  s.x = attrs.x;
  s.y = attrs.y;
  s.width = attrs.width;
  s.height = attrs.height;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display_, id, &root, &parent, &children, &count)) {
    if (children)
      XFree(children);
    s.parent = parent == root ? 0 : parent;
  }
  Atom a = atom(display_, "_MOTIF_WM_HINTS"), type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, id, a, 0, 5, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success && data) {
    auto* hints = reinterpret_cast<long*>(data);
    if (format == 32 && items >= 3 && (hints[0] & motifDecorationsFlag))
      s.decorated = hints[2] != 0;
    XFree(data);
  }
  if (trap.failed())
    return std::nullopt;
  return s;
}

void XDesktop::sync() {
  if (display_)
    XSync(display_, False);
}

}  // namespace velmo::desktop
