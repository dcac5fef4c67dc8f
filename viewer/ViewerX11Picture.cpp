#include "viewer/ViewerX11Picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/loop/loop.h"

namespace velmo::viewer {

namespace {

constexpr const char* kDisconnectedCaption = "Disconnected";

}  // namespace

struct ViewerX11Picture::Impl {
  loop::Loop& loop;
  Display* display = nullptr;
  Window parent = 0;
  Window child = 0;
  GC gc = nullptr;
  loop::WatchId watch = 0;
  int width = 1, height = 1;
  bool disconnected = false;
  bool shifts = false;  // 32-bit pixels with red, green, blue at bits 16, 8, 0
  image::Bitmap picture;
  XImage* ximage = nullptr;  // the stretched picture, reused while the window keeps its size
  std::vector<char> pixels;
  std::vector<uint32_t> columns;  // byte offset in a source row for each window column
  int columnsFor = 0;             // the source width the columns are for
  bool queuedServe = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  ViewerX11Picture* owner;

  Impl(loop::Loop& l, ViewerX11Picture* o) : loop(l), owner(o) {}

  void freeImage() {
    if (ximage) {
      ximage->data = nullptr;  // the pixels are ours
      XDestroyImage(ximage);
      ximage = nullptr;
    }
  }

  void stretchToImage() {
    if (picture.width() <= 0 || picture.height() <= 0) return;
    if (!ximage || ximage->width != width || ximage->height != height) {
      freeImage();
      pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
      Visual* visual = DefaultVisual(display, DefaultScreen(display));
      ximage = XCreateImage(display, visual, static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))),
                            ZPixmap, 0, pixels.data(), static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 32, width * 4);
      if (!ximage) return;
    }
    const int sw = picture.width(), sh = picture.height();
    // The source column under each window column's centre, worked out once a size.
    if (columns.size() != static_cast<size_t>(width) || columnsFor != sw) {
      columns.resize(static_cast<size_t>(width));
      for (int x = 0; x < width; ++x) columns[static_cast<size_t>(x)] = static_cast<uint32_t>(((2LL * x + 1) * sw) / (2LL * width)) * 3;
      columnsFor = sw;
    }
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = picture.scanLine(static_cast<int>(((2LL * y + 1) * sh) / (2LL * height)));
      auto* out = reinterpret_cast<uint32_t*>(pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4);
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = row + columns[static_cast<size_t>(x)];
        const uint32_t rgb = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        out[x] = shifts ? rgb : static_cast<uint32_t>(XAllocColorFallback(rgb));
      }
    }
  }

  // Visuals other than 24/32-bit TrueColor are not expected; they get a grey level.
  unsigned long XAllocColorFallback(uint32_t rgb) const {
    const unsigned level = (((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff)) / 3;
    return level > 127 ? WhitePixel(display, DefaultScreen(display)) : BlackPixel(display, DefaultScreen(display));
  }

  void paint() {
    if (!child) return;
    if (disconnected || !ximage) {
      XSetForeground(display, gc, BlackPixel(display, DefaultScreen(display)));
      XFillRectangle(display, child, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
      if (disconnected) {
        XSetForeground(display, gc, WhitePixel(display, DefaultScreen(display)));
        const int len = static_cast<int>(std::strlen(kDisconnectedCaption));
        const int textWidth = len * 6;
        XDrawString(display, child, gc, (width - textWidth) / 2, height / 2, kDisconnectedCaption, len);
      }
    } else {
      XPutImage(display, child, gc, ximage, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    XFlush(display);
    serveQueuedLater();
  }

  // A large XPutImage may read events into Xlib's queue while it waits to write; the fd then
  // shows nothing, so what is queued is served from the loop.
  void serveQueuedLater() {
    if (queuedServe || XEventsQueued(display, QueuedAlready) == 0) return;
    queuedServe = true;
    std::weak_ptr<bool> alive = this->alive;
    loop.post([this, alive] {
      if (!alive.lock()) return;
      queuedServe = false;
      serve();
    });
  }

  void serve() {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      switch (e.type) {
        case ConfigureNotify:
          if (e.xconfigure.window == parent &&
              (e.xconfigure.width != width || e.xconfigure.height != height)) {
            width = e.xconfigure.width > 0 ? e.xconfigure.width : 1;
            height = e.xconfigure.height > 0 ? e.xconfigure.height : 1;
            XResizeWindow(display, child, static_cast<unsigned>(width), static_cast<unsigned>(height));
            stretchToImage();
            paint();
          }
          break;
        case Expose:
          if (e.xexpose.count == 0) paint();
          break;
        case ButtonPress:
          if (!disconnected && owner->onMouseDown) owner->onMouseDown();
          break;
        case FocusIn:
          if (owner->onFocusEnter) owner->onFocusEnter();
          break;
        default:
          break;
      }
    }
  }
};

ViewerX11Picture::ViewerX11Picture(loop::Loop& loop, uint64_t parent) : impl_(std::make_unique<Impl>(loop, this)) {
  Impl& m = *impl_;
  m.display = XOpenDisplay(nullptr);
  if (!m.display) throw std::runtime_error("cannot open the display");
  m.parent = static_cast<Window>(parent);
  // Sizes are followed from here on: selected before the size is read, so no change falls
  // between the two (a ConfigureNotify that repeats the size read is a no-op).
  XSelectInput(m.display, m.parent, StructureNotifyMask | FocusChangeMask);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(m.display, m.parent, &attributes)) {
    XCloseDisplay(m.display);
    m.display = nullptr;
    throw std::runtime_error("the main window is not there");
  }
  m.width = attributes.width > 0 ? attributes.width : 1;
  m.height = attributes.height > 0 ? attributes.height : 1;
  const Visual* visual = DefaultVisual(m.display, DefaultScreen(m.display));
  m.shifts = visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
             DefaultDepth(m.display, DefaultScreen(m.display)) >= 24;
  const unsigned long black = BlackPixel(m.display, DefaultScreen(m.display));
  m.child = XCreateSimpleWindow(m.display, m.parent, 0, 0, static_cast<unsigned>(m.width),
                                static_cast<unsigned>(m.height), 0, black, black);
  XSelectInput(m.display, m.child, ExposureMask | ButtonPressMask | FocusChangeMask);
  m.gc = XCreateGC(m.display, m.child, 0, nullptr);
  XMapWindow(m.display, m.child);
  // The child and its event selection are in place in the server before the main window is
  // published: what others do to the window after that is seen here.
  XSync(m.display, False);
  m.watch = loop.watch(ConnectionNumber(m.display), loop::readable, [this](uint32_t) { impl_->serve(); });
  m.serveQueuedLater();
}

ViewerX11Picture::~ViewerX11Picture() {
  Impl& m = *impl_;
  m.alive.reset();
  if (m.watch) m.loop.unwatch(m.watch);
  m.freeImage();
  if (m.gc) XFreeGC(m.display, m.gc);
  if (m.child) XDestroyWindow(m.display, m.child);
  XCloseDisplay(m.display);
}

void ViewerX11Picture::setDisconnectedView(bool disconnected) {
  impl_->disconnected = disconnected;
  impl_->paint();
}

void ViewerX11Picture::showPicture(const image::Bitmap& picture) {
  Impl& m = *impl_;
  m.picture = picture;
  m.stretchToImage();
  if (!m.disconnected) m.paint();
}

uint64_t ViewerX11Picture::window() const { return impl_->child; }

}  // namespace velmo::viewer
