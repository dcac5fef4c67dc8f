#include "platform/desktop/x11Drawing.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <vector>

#include "platform/desktop/x11ErrorTrap.h"

namespace velmo::desktop {

// A window's stretched picture at the window's size.
struct X11Drawing::Picture {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  bool shared = false;
  std::vector<uint32_t> pixels;  // unshared: the image's pixels
  image::StretchPlan plan;

  ~Picture() {
    if (!image) return;
    if (shared) {
      XShmDetach(display, &segment);
      XSync(display, False);  // the server lets go of the segment before it goes
      ::shmdt(segment.shmaddr);
    }
    image->data = nullptr;  // the segment or the vector owns the pixels
    XDestroyImage(image);
  }
  unsigned width() const { return static_cast<unsigned>(image->width); }
  unsigned height() const { return static_cast<unsigned>(image->height); }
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

// In a segment the server reads; null when the server refuses it (a connection from another host).
std::unique_ptr<X11Drawing::Picture> sharedPicture(Display* d, unsigned width, unsigned height) {
  auto p = std::make_unique<X11Drawing::Picture>();
  p->display = d;
  XImage* image = XShmCreateImage(d, visualOf(d), depthOf(d), ZPixmap, nullptr, &p->segment, width, height);
  if (!image) return nullptr;
  auto drop = [&] {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  };
  p->segment.shmid = ::shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
  if (p->segment.shmid < 0) return drop();
  void* at = ::shmat(p->segment.shmid, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    ::shmctl(p->segment.shmid, IPC_RMID, nullptr);
    return drop();
  }
  p->segment.shmaddr = image->data = static_cast<char*>(at);
  p->segment.readOnly = False;
  bool attached = false;
  {
    XErrorTrap trap(d);
    attached = XShmAttach(d, &p->segment) && !trap.failed();
  }
  // Marked for removal now: it goes when both sides have let go, even if this process ends.
  ::shmctl(p->segment.shmid, IPC_RMID, nullptr);
  if (!attached) {
    ::shmdt(at);
    return drop();
  }
  p->image = image;
  p->shared = true;
  return p;
}

std::unique_ptr<X11Drawing::Picture> ownPicture(Display* d, unsigned width, unsigned height) {
  auto p = std::make_unique<X11Drawing::Picture>();
  p->display = d;
  p->pixels.assign(static_cast<size_t>(width) * height, 0);
  p->image = XCreateImage(d, visualOf(d), depthOf(d), ZPixmap, 0, reinterpret_cast<char*>(p->pixels.data()), width,
                          height, 32, static_cast<int>(width * 4));
  if (!p->image) return nullptr;
  return p;
}

}  // namespace

X11Drawing::X11Drawing(Display* display, Drawing drawing) : display_(display) {
  const Visual* visual = visualOf(display_);
  trueColour_ = visual->c_class == TrueColor && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                visual->blue_mask == 0xff && depthOf(display_) >= 24 && thirtyTwoBitPixels(display_) &&
                ImageByteOrder(display_) == LSBFirst;
  sharedMemory_ = drawing == Drawing::sharedMemoryWhereOffered && XShmQueryExtension(display_);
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
  image::stretchToRgb32(picture, p.plan, reinterpret_cast<uint32_t*>(p.image->data),
                        static_cast<size_t>(p.image->bytes_per_line) / 4);
  return repaint(window);
}

bool X11Drawing::repaint(Window window) {
  auto it = canvases_.find(window);
  if (it == canvases_.end() || !it->second->picture) return false;
  Canvas& c = *it->second;
  Picture& p = *c.picture;
  if (p.shared) {
    XShmPutImage(display_, window, c.gc, p.image, 0, 0, 0, 0, p.width(), p.height(), False);
    // The segment is written again only once the server has read it.
    XSync(display_, False);
  } else {
    XPutImage(display_, window, c.gc, p.image, 0, 0, 0, 0, p.width(), p.height());
    XFlush(display_);
  }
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
