/*
 * Chooses a backend once, at construction, and passes each later call to it unchanged. The X11
 * backend is used when a connection can be opened, the headless one otherwise, so callers need no
 * separate path for a machine without a display. There is no later switch: a display that appears
 * afterwards is not picked up by an existing object.
 */
#include "platform/desktop/xDesktop.h"

#include <cstdlib>

#include "platform/desktop/desktopBackend.h"

namespace velmo::desktop {

XDesktop::XDesktop(Drawing drawing) {
  const char* name = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset. A server that keeps refusing holds up construction for about
  // two seconds.
  if (name && *name) backend_ = openX11Desktop(name, drawing);
  // Also reached when opening failed. The methods below use backend_ without a check and rely on
  // this.
  if (!backend_) backend_ = makeHeadlessDesktop();
}

XDesktop::~XDesktop() = default;

bool XDesktop::hasDisplay() const { return backend_->hasDisplay(); }
uint64_t XDesktop::rootWindow() const { return backend_->rootWindow(); }
uint64_t XDesktop::createWindow(const XWindowParams& params) { return backend_->createWindow(params); }
void XDesktop::destroyWindow(uint64_t id) { backend_->destroyWindow(id); }
bool XDesktop::show(uint64_t id, bool visible) { return backend_->show(id, visible); }
bool XDesktop::reparent(uint64_t id, uint64_t parent, int x, int y) { return backend_->reparent(id, parent, x, y); }
bool XDesktop::moveResize(uint64_t id, int x, int y, unsigned width, unsigned height) {
  return backend_->moveResize(id, x, y, width, height);
}
bool XDesktop::setDecorations(uint64_t id, bool decorated) { return backend_->setDecorations(id, decorated); }
bool XDesktop::setTitle(uint64_t id, const std::string& title) { return backend_->setTitle(id, title); }
std::optional<XWindowState> XDesktop::state(uint64_t id) { return backend_->state(id); }
void XDesktop::sync() { backend_->sync(); }

void XDesktop::watchEvents(loop::Loop& loop, std::function<void(const WindowEvent&)> onEvent) {
  // On the X11 backend a second call replaces the earlier loop and handler.
  backend_->watchEvents(loop, std::move(onEvent));
}

bool XDesktop::drawPicture(uint64_t window, const image::PixelRows& picture, unsigned width, unsigned height) {
  return backend_->drawPicture(window, picture, width, height);
}
bool XDesktop::repaint(uint64_t window) { return backend_->repaint(window); }
void XDesktop::fill(uint64_t window, unsigned width, unsigned height, image::Rgb colour) {
  backend_->fill(window, width, height, colour);
}
void XDesktop::drawText(uint64_t window, int x, int y, const std::string& text, image::Rgb colour) {
  backend_->drawText(window, x, y, text, colour);
}
bool XDesktop::drawsThroughSharedMemory() const { return backend_->drawsThroughSharedMemory(); }

}  // namespace velmo::desktop
