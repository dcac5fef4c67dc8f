#include "platform/desktop/x11Drawing.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/desktop/x11ErrorTrap.h"

namespace velmo::desktop {

// A window's stretched picture at the window's size. Shared, it has two segments: one is written
// while the server may still read the other, so a draw does not wait for the server's copy.
struct X11Drawing::Picture {
  struct Buffer {
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    unsigned long request = 0;  // the last put that reads it
  };
  Display* display = nullptr;
  bool shared = false;
  Buffer buffers[2];
  int shown = 0;                 // the buffer put last
  std::vector<uint32_t> pixels;  // unshared: the one image's pixels
  image::StretchPlan plan;

  ~Picture() {
    for (Buffer& b : buffers) {
      if (!b.image) continue;
      if (shared) {
        XShmDetach(display, &b.segment);
        XSync(display, False);  // the server lets go of the segment before it goes
        ::shmdt(b.segment.shmaddr);
      }
      b.image->data = nullptr;  // the segment or the vector owns the pixels
      XDestroyImage(b.image);
    }
  }
  unsigned width() const { return static_cast<unsigned>(buffers[0].image->width); }
  unsigned height() const { return static_cast<unsigned>(buffers[0].image->height); }
};

struct X11Drawing::Canvas {
  GC gc = nullptr;
  std::unique_ptr<Picture> picture;
};

namespace {

Visual* visualOf(Display* d) { return DefaultVisual(d, DefaultScreen(d)); }
unsigned depthOf(Display* d) { return static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))); }

bool thirtyTwoBitPixels(Display* d) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  bool found = false;
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == static_cast<int>(depthOf(d))) found = formats[i].bits_per_pixel == 32;
  if (formats) XFree(formats);
  return found;
}

// One segment the server reads; false when the server refuses it (a connection from another host).
bool attachSegment(Display* d, unsigned width, unsigned height, X11Drawing::Picture::Buffer& b) {
  XImage* image = XShmCreateImage(d, visualOf(d), depthOf(d), ZPixmap, nullptr, &b.segment, width, height);
  if (!image) return false;
  auto drop = [&] {
    image->data = nullptr;
    XDestroyImage(image);
    return false;
  };
  b.segment.shmid = ::shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
  if (b.segment.shmid < 0) return drop();
  void* at = ::shmat(b.segment.shmid, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    ::shmctl(b.segment.shmid, IPC_RMID, nullptr);
    return drop();
  }
  b.segment.shmaddr = image->data = static_cast<char*>(at);
  b.segment.readOnly = False;
  bool attached = false;
  {
    XErrorTrap trap(d);
    attached = XShmAttach(d, &b.segment) && !trap.failed();
  }
  // Marked for removal now: it goes when both sides have let go, even if this process ends.
  ::shmctl(b.segment.shmid, IPC_RMID, nullptr);
  if (!attached) {
    ::shmdt(at);
    return drop();
  }
  b.image = image;
  return true;
}

std::unique_ptr<X11Drawing::Picture> sharedPicture(Display* d, unsigned width, unsigned height) {
  auto p = std::make_unique<X11Drawing::Picture>();
  p->display = d;
  p->shared = true;
  for (auto& b : p->buffers)
    if (!attachSegment(d, width, height, b)) return nullptr;
  return p;
}

std::unique_ptr<X11Drawing::Picture> ownPicture(Display* d, unsigned width, unsigned height) {
  auto p = std::make_unique<X11Drawing::Picture>();
  p->display = d;
  p->pixels.assign(static_cast<size_t>(width) * height, 0);
  p->buffers[0].image = XCreateImage(d, visualOf(d), depthOf(d), ZPixmap, 0,
                                     reinterpret_cast<char*>(p->pixels.data()), width, height, 32,
                                     static_cast<int>(width * 4));
  if (!p->buffers[0].image) return nullptr;
  return p;
}

}  // namespace

X11Drawing::X11Drawing(Display* display, Drawing drawing) : display_(display) {
  const Visual* visual = visualOf(display_);
  trueColour_ = visual->c_class == TrueColor && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                visual->blue_mask == 0xff && depthOf(display_) >= 24 && thirtyTwoBitPixels(display_) &&
                ImageByteOrder(display_) == LSBFirst;
  sharedMemory_ = drawing == Drawing::sharedMemoryWhereOffered && XShmQueryExtension(display_);
  if (sharedMemory_) completion_ = XShmGetEventBase(display_) + ShmCompletion;
}

// A put that has been read: its completion event (or anything later) has come from the server.
// Waited for alone, not with the puts after it, so that drawing and the server's copy overlap.
void X11Drawing::waitForRead(unsigned long request) {
  auto read = [&] { return LastKnownRequestProcessed(display_) >= request; };
  // Reads what the server has sent; completions are of no use once read.
  auto take = [&] {
    XEvent e;
    while (XCheckTypedEvent(display_, completion_, &e)) {
    }
  };
  take();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!read()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      XSync(display_, False);  // a put that failed sends no completion
      take();
      return;
    }
    pollfd ready{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left));
    take();
  }
}

X11Drawing::~X11Drawing() {
  for (auto& [window, canvas] : canvases_) {
    canvas->picture.reset();
    if (canvas->gc) XFreeGC(display_, canvas->gc);
  }
}

X11Drawing::Canvas& X11Drawing::canvas(Window window) {
  auto& c = canvases_[window];
  if (!c) {
    c = std::make_unique<Canvas>();
    c->gc = XCreateGC(display_, window, 0, nullptr);
  }
  return *c;
}

void X11Drawing::forget(Window window) {
  auto it = canvases_.find(window);
  if (it == canvases_.end()) return;
  it->second->picture.reset();
  if (it->second->gc) XFreeGC(display_, it->second->gc);
  canvases_.erase(it);
}

unsigned long X11Drawing::pixelOf(image::Rgb colour) const {
  if (trueColour_) return colour;
  XColor c{};
  c.red = static_cast<unsigned short>(image::redOf(colour) * 257);
  c.green = static_cast<unsigned short>(image::greenOf(colour) * 257);
  c.blue = static_cast<unsigned short>(image::blueOf(colour) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &c)) return c.pixel;
  const unsigned level = (image::redOf(colour) + image::greenOf(colour) + image::blueOf(colour)) / 3u;
  return level > 127 ? WhitePixel(display_, DefaultScreen(display_)) : BlackPixel(display_, DefaultScreen(display_));
}

bool X11Drawing::drawPicture(Window window, const image::PixelRows& picture, unsigned width, unsigned height) {
  if (!trueColour_ || !picture.top || picture.width <= 0 || picture.height <= 0 || width == 0 || height == 0)
    return false;
  Canvas& c = canvas(window);
  if (!c.picture || c.picture->width() != width || c.picture->height() != height) {
    c.picture.reset();
    if (sharedMemory_) {
      c.picture = sharedPicture(display_, width, height);
      if (!c.picture) sharedMemory_ = false;  // refused: the request from now on
    }
    if (!c.picture) c.picture = ownPicture(display_, width, height);
    if (!c.picture) return false;
  }
  Picture& p = *c.picture;
  p.plan.plan(picture.width, picture.height, {0, 0, int(width), int(height)}, int(width), int(height));
  const int next = p.shared ? 1 - p.shown : 0;
  Picture::Buffer& b = p.buffers[next];
  if (p.shared) waitForRead(b.request);
  image::stretchToRgb32(picture, p.plan, reinterpret_cast<uint32_t*>(b.image->data),
                        static_cast<size_t>(b.image->bytes_per_line) / 4);
  p.shown = next;
  return repaint(window);
}

bool X11Drawing::repaint(Window window) {
  auto it = canvases_.find(window);
  if (it == canvases_.end() || !it->second->picture) return false;
  Canvas& c = *it->second;
  Picture& p = *c.picture;
  Picture::Buffer& b = p.buffers[p.shown];
  if (p.shared) {
    // The server tells when it has read the segment, so that it is not written before.
    XShmPutImage(display_, window, c.gc, b.image, 0, 0, 0, 0, p.width(), p.height(), True);
    b.request = NextRequest(display_) - 1;
  } else {
    XPutImage(display_, window, c.gc, b.image, 0, 0, 0, 0, p.width(), p.height());
  }
  XFlush(display_);
  return true;
}

void X11Drawing::fill(Window window, unsigned width, unsigned height, image::Rgb colour) {
  Canvas& c = canvas(window);
  XSetForeground(display_, c.gc, pixelOf(colour));
  XFillRectangle(display_, window, c.gc, 0, 0, width, height);
  XFlush(display_);
}

void X11Drawing::drawText(Window window, int x, int y, const std::string& text, image::Rgb colour) {
  Canvas& c = canvas(window);
  XSetForeground(display_, c.gc, pixelOf(colour));
  XDrawString(display_, window, c.gc, x, y, text.data(), static_cast<int>(text.size()));
  XFlush(display_);
}

}  // namespace velmo::desktop
