#pragma once
// Inside the X11 backend: the pictures of one connection's windows. Each window keeps its last
// stretched picture in an image of the window's size, in shared memory segments the server reads
// (MIT-SHM) where it offers that for this connection, else sent in the request.

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <string>

#include "platform/desktop/xDesktop.h"

namespace velmo::desktop {

class X11Drawing {
public:
  X11Drawing(Display* display, Drawing drawing);
  ~X11Drawing();
  X11Drawing(const X11Drawing&) = delete;
  X11Drawing& operator=(const X11Drawing&) = delete;

  bool drawPicture(Window window, const image::PixelRows& picture, unsigned width, unsigned height);
  bool repaint(Window window);
  void fill(Window window, unsigned width, unsigned height, image::Rgb colour);
  void drawText(Window window, int x, int y, const std::string& text, image::Rgb colour);
  // The window's picture and pen go with the window.
  void forget(Window window);
  bool sharedMemory() const { return sharedMemory_; }
  // The screen's pixel for a colour (window backgrounds too).
  unsigned long pixelOf(image::Rgb colour) const;

  struct Picture;  // x11Drawing.cpp

private:
  struct Canvas;
  Canvas& canvas(Window window);
  void waitForRead(unsigned long request);

  Display* display_;
  bool trueColour_ = false;  // 32-bit pixels with red, green, blue at bits 16, 8, 0
  bool sharedMemory_ = false;
  int completion_ = 0;  // the event type of a shared-memory put that has been read
  std::map<Window, std::unique_ptr<Canvas>> canvases_;
};

}  // namespace velmo::desktop
