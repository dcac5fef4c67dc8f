#pragma once
// What a desktop backend implements: the calls of XDesktop (see xDesktop.h), one backend a
// connection. The X11 backend when a display can be opened, the headless one otherwise.

#include <memory>

#include "platform/desktop/xDesktop.h"

namespace velmo::desktop {

class DesktopBackend {
public:
  virtual ~DesktopBackend() = default;
  virtual bool hasDisplay() const = 0;
  virtual uint64_t rootWindow() const = 0;
  virtual uint64_t createWindow(const XWindowParams& params) = 0;
  virtual void destroyWindow(uint64_t id) = 0;
  virtual bool show(uint64_t id, bool visible) = 0;
  virtual bool reparent(uint64_t id, uint64_t parent, int x, int y) = 0;
  virtual bool moveResize(uint64_t id, int x, int y, unsigned width, unsigned height) = 0;
  virtual bool setDecorations(uint64_t id, bool decorated) = 0;
  virtual bool setTitle(uint64_t id, const std::string& title) = 0;
  virtual std::optional<XWindowState> state(uint64_t id) = 0;
  virtual void sync() = 0;
  virtual void watchEvents(loop::Loop& loop, std::function<void(const WindowEvent&)> onEvent) = 0;
  virtual bool drawPicture(uint64_t window, const image::PixelRows& picture, unsigned width, unsigned height) = 0;
  virtual bool repaint(uint64_t window) = 0;
  virtual void fill(uint64_t window, unsigned width, unsigned height, image::Rgb colour) = 0;
  virtual void drawText(uint64_t window, int x, int y, const std::string& text, image::Rgb colour) = 0;
  virtual bool drawsThroughSharedMemory() const = 0;
};

// Null when `display` cannot be opened.
std::unique_ptr<DesktopBackend> openX11Desktop(const char* display, Drawing drawing);
std::unique_ptr<DesktopBackend> makeHeadlessDesktop();

}  // namespace velmo::desktop
