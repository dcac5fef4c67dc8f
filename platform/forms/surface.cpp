#include "platform/forms/surface.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/forms/form.h"

namespace velmo::forms {

namespace {

constexpr Time doubleClickMs = 400;

unsigned long pixelOf(Display* display, uint32_t rgb) {
  XColor color{};
  color.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
  color.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
  color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  color.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &color)) return color.pixel;
  return rgb == clBlack ? BlackPixel(display, DefaultScreen(display)) : WhitePixel(display, DefaultScreen(display));
}

unsigned int atLeastOne(int v) { return v > 0 ? static_cast<unsigned int>(v) : 1u; }

// Xlib's error handler is one per process and its default ends the process. Errors on a
// surface's own connection (a parent window that has gone) are counted and dropped; others
// go to the handler that was there before.
struct ErrorTrap {
  std::mutex lock;
  std::set<Display*> displays;
  XErrorHandler previous = nullptr;
  bool installed = false;
  int dropped = 0;
};

ErrorTrap& trap() {
  static ErrorTrap t;
  return t;
}

int onXError(Display* display, XErrorEvent* event) {
  ErrorTrap& t = trap();
  XErrorHandler previous;
  {
    std::lock_guard g(t.lock);
    if (t.displays.count(display)) {
      ++t.dropped;
      return 0;
    }
    previous = t.previous;
  }
  return previous ? previous(display, event) : 0;
}

void trapErrorsOf(Display* display) {
  ErrorTrap& t = trap();
  std::lock_guard g(t.lock);
  t.displays.insert(display);
  if (!t.installed) {
    t.previous = XSetErrorHandler(onXError);
    t.installed = true;
  }
}

void releaseErrorsOf(Display* display) {
  ErrorTrap& t = trap();
  std::lock_guard g(t.lock);
  t.displays.erase(display);
}

}  // namespace

struct Surface::Impl {
  Form* form = nullptr;
  Display* display = nullptr;
  Window window = 0;
  std::map<Panel*, Window> panels;
  std::map<Image*, Window> images;
  GC gc = nullptr;
  bool trueColor = false;
  velmo::loop::Loop* loop = nullptr;
  velmo::loop::WatchId watch = 0;
  Time lastClick = 0;
  bool mapped = false;
  bool servePosted = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

Surface::Surface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Surface> Surface::open(Form& form, unsigned long parentWindow) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  // A busy X server refuses some connections outright; a few retries get through.
  Display* display = nullptr;
  for (int attempt = 1; attempt <= 8 && !display; ++attempt) {
    display = XOpenDisplay(nullptr);
    if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
  }
  if (!display) return nullptr;
  trapErrorsOf(display);
  if (parentWindow) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, parentWindow, &attributes)) {
      releaseErrorsOf(display);
      XCloseDisplay(display);
      return nullptr;
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->form = &form;
  impl->display = display;
  const Window parent = parentWindow ? parentWindow : DefaultRootWindow(display);
  const Bounds& b = form.bounds();
  const unsigned long background = pixelOf(display, form.color());
  impl->window = XCreateSimpleWindow(display, parent, b.left, b.top, atLeastOne(b.width), atLeastOne(b.height), 0,
                                     background, background);
  XSelectInput(display, impl->window,
               ButtonPressMask | KeyPressMask | ExposureMask | FocusChangeMask | StructureNotifyMask);
  XStoreName(display, impl->window, form.caption().c_str());
  for (const auto& c : form.controls()) {
    auto* panel = dynamic_cast<Panel*>(c.get());
    if (!panel) continue;
    const Bounds& pb = panel->bounds();
    const unsigned long pixel = pixelOf(display, panel->color());
    const Window w = XCreateSimpleWindow(display, impl->window, pb.left, pb.top, atLeastOne(pb.width),
                                         atLeastOne(pb.height), 0, pixel, pixel);
    XSelectInput(display, w, ButtonPressMask | ExposureMask);
    XMapWindow(display, w);
    impl->panels[panel] = w;
    panel->setWindowId(w);
  }
  for (const auto& c : form.controls()) {
    auto* image = dynamic_cast<Image*>(c.get());
    if (!image) continue;
    const Bounds& ib = image->bounds();
    const Window w = XCreateSimpleWindow(display, impl->window, ib.left, ib.top, atLeastOne(ib.width),
                                         atLeastOne(ib.height), 0, background, background);
    XSelectInput(display, w, ButtonPressMask | ExposureMask);
    if (image->visible()) XMapWindow(display, w);
    impl->images[image] = w;
  }
  impl->gc = XCreateGC(display, impl->window, 0, nullptr);
  const int screen = DefaultScreen(display);
  impl->trueColor = DefaultDepth(display, screen) >= 24 && DefaultVisual(display, screen)->c_class == TrueColor;
  // Other clients (an embedded viewer) are given these window ids: they must exist by then.
  XSync(display, False);
  impl->loop = &velmo::loop::Loop::forThisThread();
  std::unique_ptr<Surface> surface(new Surface(std::move(impl)));
  Surface* self = surface.get();
  self->impl_->watch =
      self->impl_->loop->watch(ConnectionNumber(display), velmo::loop::readable, [self](uint32_t) { self->serve(); });
  surface->update();  // also serves what is already queued
  return surface;
}

Surface::~Surface() {
  *impl_->alive = false;
  if (impl_->watch) impl_->loop->unwatch(impl_->watch);
  for (auto& [panel, w] : impl_->panels) panel->setWindowId(0);
  XFreeGC(impl_->display, impl_->gc);
  XDestroyWindow(impl_->display, impl_->window);
  XSync(impl_->display, False);
  releaseErrorsOf(impl_->display);
  XCloseDisplay(impl_->display);
}

unsigned long Surface::window() const { return impl_->window; }

int Surface::droppedErrors() {
  ErrorTrap& t = trap();
  std::lock_guard g(t.lock);
  return t.dropped;
}

void Surface::update() {
  Impl& s = *impl_;
  const Bounds& b = s.form->bounds();
  XMoveResizeWindow(s.display, s.window, b.left, b.top, atLeastOne(b.width), atLeastOne(b.height));
  for (auto& [panel, w] : s.panels) {
    const Bounds& pb = panel->bounds();
    XMoveResizeWindow(s.display, w, pb.left, pb.top, atLeastOne(pb.width), atLeastOne(pb.height));
  }
  for (auto& [image, w] : s.images) {
    const Bounds& ib = image->bounds();
    XMoveResizeWindow(s.display, w, ib.left, ib.top, atLeastOne(ib.width), atLeastOne(ib.height));
    if (image->visible()) {
      XMapWindow(s.display, w);
      draw(*image, w);
    } else {
      XUnmapWindow(s.display, w);
    }
  }
  const bool show = s.form->shown();
  if (show && !s.mapped) XMapRaised(s.display, s.window);
  if (!show && s.mapped) XUnmapWindow(s.display, s.window);
  s.mapped = show;
  XFlush(s.display);
  serveQueued();
}

// The picture stretched to the window, nearest pixel; only on true-colour screens.
void Surface::draw(const Image& image, unsigned long window) {
  Impl& s = *impl_;
  const Bounds& b = image.bounds();
  if (!s.trueColor || image.pixels().empty() || b.width <= 0 || b.height <= 0) return;
  std::vector<uint32_t> scaled(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height));
  for (int y = 0; y < b.height; ++y) {
    const int sy = static_cast<int>(static_cast<int64_t>(y) * image.pictureHeight() / b.height);
    for (int x = 0; x < b.width; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * image.pictureWidth() / b.width);
      scaled[static_cast<std::size_t>(y) * static_cast<std::size_t>(b.width) + static_cast<std::size_t>(x)] =
          image.pixels()[static_cast<std::size_t>(sy) * static_cast<std::size_t>(image.pictureWidth()) +
                         static_cast<std::size_t>(sx)];
    }
  }
  const int screen = DefaultScreen(s.display);
  XImage* picture = XCreateImage(s.display, DefaultVisual(s.display, screen), static_cast<unsigned int>(DefaultDepth(s.display, screen)),
                                 ZPixmap, 0, reinterpret_cast<char*>(scaled.data()), static_cast<unsigned int>(b.width),
                                 static_cast<unsigned int>(b.height), 32, 0);
  if (!picture) return;
  XPutImage(s.display, window, s.gc, picture, 0, 0, 0, 0, static_cast<unsigned int>(b.width),
            static_cast<unsigned int>(b.height));
  picture->data = nullptr;  // the vector owns the pixels
  XDestroyImage(picture);
}

// Replies read events into Xlib's queue, where the fd watch cannot see them: serve those soon.
void Surface::serveQueued() {
  Impl& s = *impl_;
  if (s.servePosted || XQLength(s.display) == 0) return;
  s.servePosted = true;
  s.loop->post([this, alive = s.alive] {
    if (!*alive) return;
    impl_->servePosted = false;
    serve();
  });
}

void Surface::serve() {
  Impl& s = *impl_;
  while (XPending(s.display) > 0) {
    XEvent e;
    XNextEvent(s.display, &e);
    switch (e.type) {
      case ButtonPress:
        if (e.xbutton.button != Button1) break;
        if (s.lastClick && e.xbutton.time - s.lastClick <= doubleClickMs) {
          s.lastClick = 0;
          s.form->dblClick();
        } else {
          s.lastClick = e.xbutton.time;
          s.form->clickForm();
        }
        break;
      case KeyPress: {
        char text[8] = {};
        KeySym sym;
        if (XLookupString(&e.xkey, text, sizeof text, &sym, nullptr) > 0)
          s.form->keyPress(static_cast<int16_t>(static_cast<unsigned char>(text[0])));
        break;
      }
      case Expose:
        if (e.xexpose.count != 0) break;
        if (e.xexpose.window == s.window) s.form->paint();
        for (auto& [image, w] : s.images)
          if (w == e.xexpose.window) draw(*image, w);
        break;
      case FocusIn: s.form->activate(); break;
      case FocusOut: s.form->deactivate(); break;
      default: break;
    }
  }
}

}  // namespace velmo::forms
