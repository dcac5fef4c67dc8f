// The X11 backend's window operations and events; its drawing is x11Drawing.cpp.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/desktop/desktopBackend.h"
#include "platform/desktop/x11Connection.h"
#include "platform/desktop/x11Drawing.h"
#include "platform/desktop/x11ErrorTrap.h"
#include "platform/loop/lifetime.h"
#include "platform/loop/loop.h"

namespace velmo::desktop {

namespace {

// Implements the window backend over one X connection: requests go out under an error trap, and
// incoming events are turned into WindowEvents for the loop's handler. Traps nest per thread
// through this pointer, and the process-wide error handler records into the innermost one. A
// request that waits for a reply can pull events off the socket into Xlib's queue, where the
// loop's watch does not see them. So operations end by checking that queue and posting one later
// serve to the loop.
thread_local XErrorTrap* currentTrap = nullptr;

}  // namespace

struct XErrorTrapAccess {
  static void record(int code) {
    // Keeps the first error only: if one request fails with BadWindow (3) and a later one with
    // BadMatch (8), lastError() stays 3.
    if (currentTrap && currentTrap->error_ == 0) currentTrap->error_ = code;
  }
};

namespace {

// Errors are recorded by the innermost trap of the thread, or dropped, never fatal.
int onXError(Display*, XErrorEvent* e) {
  XErrorTrapAccess::record(e->error_code);
  return 0;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
constexpr long motifDecorationsFlag = 2;

constexpr long windowEvents = StructureNotifyMask | ExposureMask | FocusChangeMask | ButtonPressMask | KeyPressMask;

}  // namespace

void XErrorTrap::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XInitThreads has to come before other Xlib calls, and Xlib's default error handler would end
    // the process.
    XInitThreads();
    XSetErrorHandler(onXError);
  });
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(currentTrap) {
  // Flushes out errors of earlier requests while the outer trap is still current, so they are not
  // charged to this one.
  if (display_) XSync(display_, False);
  currentTrap = this;
}

XErrorTrap::~XErrorTrap() {
  // Syncs before the outer trap is restored, so late errors from this scope land here. Traps of
  // one thread must end in reverse order of creation.
  if (display_) XSync(display_, False);
  currentTrap = outer_;
}

bool XErrorTrap::failed() {
  // X requests are asynchronous, so an error is known only after this round trip. The result is
  // sticky: once an error is recorded, each later call returns true.
  if (display_) XSync(display_, False);
  return error_ != 0;
}

namespace {

class X11Desktop final : public DesktopBackend {
public:
  X11Desktop(Display* display, Drawing drawing)
      : display_(display), drawing_(std::make_unique<X11Drawing>(display, drawing)) {}

  ~X11Desktop() override {
    // The order matters: posted serves are cut off first, then the watch on the connection's
    // descriptor goes, then the drawing frees its GCs and images, which needs the display still
    // open. The loop must still exist here if events were watched.
    lifetime_.end();
    if (watch_) loop_->unwatch(watch_);
    drawing_.reset();
    XCloseDisplay(display_);
  }

  bool hasDisplay() const override { return true; }
  uint64_t rootWindow() const override { return DefaultRootWindow(display_); }

  uint64_t createWindow(const XWindowParams& params) override {
    Window w = 0;
    {
      // The trap covers creation and the first properties; the steps after this block open traps
      // of their own, and their failures do not change the returned id.
      Call call(*this);
      Window parent = params.parent ? params.parent : DefaultRootWindow(display_);
      XSetWindowAttributes attrs{};
      unsigned long mask = CWEventMask;
      attrs.event_mask = windowEvents;
      if (params.background) {
        attrs.background_pixel = drawing_->pixelOf(params.backgroundColour);
        mask |= CWBackPixel;
      }
      // X rejects a zero width or height with BadValue, so 0 becomes 1.
      w = XCreateWindow(display_, parent, params.x, params.y, params.width ? params.width : 1,
                        params.height ? params.height : 1, 0, CopyFromParent, InputOutput, CopyFromParent, mask,
                        &attrs);
      if (!params.className.empty()) {
        std::string instance = params.instanceName.empty() ? params.className : params.instanceName;
        XClassHint hint{instance.data(), const_cast<char*>(params.className.c_str())};
        XSetClassHint(display_, w, &hint);
      }
      // Format 32 properties are passed to Xlib as an array of long, even where long has 64 bits.
      long pid = ::getpid();
      XChangeProperty(display_, w, atom(display_, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      if (call.failed()) return 0;
    }
    if (!params.title.empty()) setTitle(w, params.title);
    if (!params.decorated) setDecorations(w, false);
    if (params.mapped) show(w, true);
    return w;
  }

  void destroyWindow(uint64_t id) override {
    Call call(*this);
    // The window's GC and picture are released before the window itself goes.
    drawing_->forget(id);
    XDestroyWindow(display_, id);
  }

  bool show(uint64_t id, bool visible) override {
    Call call(*this);
    if (visible)
      XMapRaised(display_, id);
    else
      XUnmapWindow(display_, id);
    // True means the server reported no error, not that the window is already on screen; a window
    // manager may act on the request later.
    return !call.failed();
  }

  bool reparent(uint64_t id, uint64_t parent, int x, int y) override {
    Call call(*this);
    XReparentWindow(display_, id, parent ? parent : DefaultRootWindow(display_), x, y);
    return !call.failed();
  }

  bool moveResize(uint64_t id, int x, int y, unsigned width, unsigned height) override {
    Call call(*this);
    XMoveResizeWindow(display_, id, x, y, width ? width : 1, height ? height : 1);
    return !call.failed();
  }

  bool setDecorations(uint64_t id, bool decorated) override {
    Call call(*this);
    // The flag marks only the decorations field as meaningful, so the zeros in the others are
    // ignored.
    long hints[5] = {motifDecorationsFlag, 0, decorated ? 1 : 0, 0, 0};
    Atom a = atom(display_, "_MOTIF_WM_HINTS");
    XChangeProperty(display_, id, a, a, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    return !call.failed();
  }

  bool setTitle(uint64_t id, const std::string& title) override {
    Call call(*this);
    XStoreName(display_, id, title.c_str());
    // The UTF-8 title is passed by length, while XStoreName above stops at the first NUL.
    XChangeProperty(display_, id, atom(display_, "_NET_WM_NAME"), atom(display_, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    return !call.failed();
  }

  std::optional<XWindowState> state(uint64_t id) override {
    Call call(*this);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display_, id, &attrs) || call.failed()) return std::nullopt;
    XWindowState s;
    // A window that is mapped under an unmapped ancestor (IsUnviewable) counts as mapped.
    s.mapped = attrs.map_state != IsUnmapped;
    s.x = attrs.x;
    s.y = attrs.y;
    s.width = static_cast<unsigned>(attrs.width);
    s.height = static_cast<unsigned>(attrs.height);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, id, &root, &parent, &children, &count)) {
      if (children) XFree(children);
      // A direct child of the root reports parent 0, matching the 0 that createWindow and reparent
      // take for the root.
      s.parent = parent == root ? 0 : parent;
    }
    Atom a = atom(display_, "_MOTIF_WM_HINTS"), type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, id, a, 0, 5, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      auto* hints = reinterpret_cast<long*>(data);
      // Decorations are the third long, so at least three items are needed; without the flag,
      // s.decorated keeps its default.
      if (format == 32 && items >= 3 && (hints[0] & motifDecorationsFlag)) s.decorated = hints[2] != 0;
      XFree(data);
    }
    // The window may have been destroyed between the queries above; a partly filled state is then
    // discarded.
    if (call.failed()) return std::nullopt;
    return s;
  }

  void sync() override {
    // False keeps the events that the sync reads in the queue instead of discarding them.
    XSync(display_, False);
    serveQueuedLater();
  }

  void watchEvents(loop::Loop& loop, std::function<void(const WindowEvent&)> onEvent) override {
    // A second call replaces the earlier watch and handler. The loop is held by plain pointer, so
    // it must outlive the watch.
    if (watch_) loop_->unwatch(watch_);
    loop_ = &loop;
    onEvent_ = std::move(onEvent);
    watch_ = loop.watch(ConnectionNumber(display_), loop::readable, [this](uint32_t) { serve(); });
    // Events already read before the watch existed would not make the descriptor readable, so they
    // are served through a post.
    serveQueuedLater();
  }

  bool drawPicture(uint64_t window, const image::PixelRows& picture, unsigned width, unsigned height) override {
    // Drawing runs without a trap of its own, so true means the picture was sent, not that the
    // server accepted it. Waiting for a shared segment reads the socket and may queue other
    // events, hence the check that follows.
    const bool drawn = drawing_->drawPicture(window, picture, width, height);
    serveQueuedLater();
    return drawn;
  }
  bool repaint(uint64_t window) override {
    const bool drawn = drawing_->repaint(window);
    serveQueuedLater();
    return drawn;
  }
  void fill(uint64_t window, unsigned width, unsigned height, image::Rgb colour) override {
    drawing_->fill(window, width, height, colour);
    serveQueuedLater();
  }
  void drawText(uint64_t window, int x, int y, const std::string& text, image::Rgb colour) override {
    drawing_->drawText(window, x, y, text, colour);
    serveQueuedLater();
  }
  bool drawsThroughSharedMemory() const override { return drawing_->sharedMemory(); }

private:
  // A call under the error trap; what its replies read into Xlib's queue is served afterwards.
  class Call {
  public:
    explicit Call(X11Desktop& d) : desktop_(d), trap_(std::make_unique<XErrorTrap>(d.display_)) {}
    ~Call() {
      // The trap's closing sync can itself read events, so it must finish before the queue is
      // checked.
      trap_.reset();
      desktop_.serveQueuedLater();
    }
    bool failed() { return trap_->failed(); }

  private:
    X11Desktop& desktop_;
    std::unique_ptr<XErrorTrap> trap_;
  };

  // Replies read events into Xlib's queue, where the fd watch cannot see them: served from the
  // loop soon after.
  void serveQueuedLater() {
    // QueuedAlready looks only at what Xlib holds, without touching the socket. One pending post
    // is enough, since serve drains the whole queue; without a watch, events stay queued until
    // watchEvents.
    if (!watch_ || servePosted_ || XEventsQueued(display_, QueuedAlready) == 0) return;
    servePosted_ = true;
    // Posting rather than serving here keeps handlers from running inside the operation that
    // called this.
    lifetime_.post(*loop_, [this] {
      // Cleared before serving, so operations made by a handler can post again.
      servePosted_ = false;
      serve();
    });
  }

  void serve() {
    const loop::Lifetime::Weak desktop = lifetime_.weak();  // a handler may end this desktop
    // alive() is tested first because after a handler has run, display_ may belong to a destroyed
    // object.
    while (desktop.alive() && XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      WindowEvent w;
      switch (e.type) {
        case ButtonPress:
          w.kind = WindowEvent::Kind::click;
          w.button = static_cast<int>(e.xbutton.button);
          w.window = e.xbutton.window;
          w.time = static_cast<uint32_t>(e.xbutton.time);
          break;
        case KeyPress: {
          char text[8] = {};
          KeySym sym;
          // Keys that yield no text, such as Shift or the arrows, are skipped; continue goes on to
          // the next event.
          if (XLookupString(&e.xkey, text, sizeof text, &sym, nullptr) <= 0) continue;
          w.kind = WindowEvent::Kind::key;
          w.window = e.xkey.window;
          // Going through unsigned char keeps high bytes positive: 0xE9 becomes 233, not -23. Only
          // the first byte is reported.
          w.key = static_cast<int16_t>(static_cast<unsigned char>(text[0]));
          break;
        }
        case Expose:
          // Count says how many Expose events still follow, so a run with counts 2, 1, 0 gives a
          // single exposed event.
          if (e.xexpose.count != 0) continue;
          w.kind = WindowEvent::Kind::exposed;
          w.window = e.xexpose.window;
          break;
        case FocusIn:
        case FocusOut:
          w.kind = e.type == FocusIn ? WindowEvent::Kind::focusIn : WindowEvent::Kind::focusOut;
          w.window = e.xfocus.window;
          break;
        case ConfigureNotify:
          if (e.xconfigure.window != e.xconfigure.event) continue;  // a child's, seen by its parent
          // ConfigureNotify also comes for moves and restacking, so a resized event may carry an
          // unchanged size.
          w.kind = WindowEvent::Kind::resized;
          w.window = e.xconfigure.window;
          w.width = static_cast<unsigned>(e.xconfigure.width > 0 ? e.xconfigure.width : 1);
          w.height = static_cast<unsigned>(e.xconfigure.height > 0 ? e.xconfigure.height : 1);
          break;
        default: continue;
      }
      if (onEvent_) onEvent_(w);
    }
  }

  Display* display_;
  std::unique_ptr<X11Drawing> drawing_;
  loop::Loop* loop_ = nullptr;
  loop::WatchId watch_ = 0;
  std::function<void(const WindowEvent&)> onEvent_;
  bool servePosted_ = false;
  loop::Lifetime lifetime_;
};

}  // namespace

std::unique_ptr<DesktopBackend> openX11Desktop(const char* name, Drawing drawing) {
  // Must precede opening the connection, so that XInitThreads comes first. The returned desktop
  // owns the display and closes it; nullptr means no display could be opened.
  XErrorTrap::install();
  Display* display = openX11Display(name);
  if (!display) return nullptr;
  return std::make_unique<X11Desktop>(display, drawing);
}

}  // namespace velmo::desktop
