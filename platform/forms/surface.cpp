/*
 * Mirrors a form in X11 windows: one for the form, with child windows for its panels, images,
 * labels and buttons. The maps from control to window are filled once in open(), and a control
 * added later gets no window from update(). Form calls update() after changes of bounds or
 * visibility, and the surface copies the state to the windows. In the other direction, onEvent
 * turns window events into calls on the form or a button. The maps hold plain pointers, so the
 * controls must outlive the surface.
 */
#include "platform/forms/surface.h"

#include <algorithm>

#include "platform/forms/form.h"
#include "platform/loop/loop.h"

namespace velmo::forms {

namespace {

constexpr uint32_t doubleClickMs = 400;

// X11 refuses windows of zero width or height, so 0 and negative sizes become 1.
unsigned atLeastOne(int v) { return v > 0 ? static_cast<unsigned>(v) : 1u; }

desktop::XWindowParams windowAt(const Bounds& b, uint64_t parent, uint32_t colour) {
  desktop::XWindowParams p;
  p.x = b.left;
  p.y = b.top;
  p.width = atLeastOne(b.width);
  p.height = atLeastOne(b.height);
  p.parent = parent;
  p.backgroundColour = colour;
  return p;
}

}  // namespace

Surface::Surface(Form& form) : form_(form) {}

std::unique_ptr<Surface> Surface::open(Form& form, unsigned long parentWindow) {
  std::unique_ptr<Surface> surface(new Surface(form));
  desktop::XDesktop& d = surface->desktop_;
  if (!d.hasDisplay()) return nullptr;
  // A parent of 0 means a top-level window; any other must exist before a child is made in it.
  if (parentWindow && !d.state(parentWindow)) return nullptr;
  desktop::XWindowParams top = windowAt(form.bounds(), parentWindow, form.color());
  top.title = form.caption();
  surface->window_ = d.createWindow(top);
  if (!surface->window_) return nullptr;
  // X11 puts a new window above its siblings, so the order of these loops leaves panels lowest,
  // then images, then labels and buttons.
  for (const auto& c : form.controls()) {
    auto* panel = dynamic_cast<Panel*>(c.get());
    if (!panel) continue;
    desktop::XWindowParams p = windowAt(panel->bounds(), surface->window_, panel->color());
    // Mapped whatever the panel's visible() says, and update() only moves it; the other children
    // follow their flag.
    p.mapped = true;
    const uint64_t w = d.createWindow(p);
    surface->panels_[panel] = w;
    panel->setWindowId(w);
  }
  for (const auto& c : form.controls()) {
    auto* image = dynamic_cast<Image*>(c.get());
    if (!image) continue;
    desktop::XWindowParams p = windowAt(image->bounds(), surface->window_, form.color());
    p.mapped = image->visible();
    surface->images_[image] = d.createWindow(p);
  }
  // Labels and buttons: a window each, their caption drawn in it.
  for (const auto& c : form.controls()) {
    if (!dynamic_cast<Label*>(c.get()) && !dynamic_cast<Button*>(c.get())) continue;
    desktop::XWindowParams p = windowAt(c->bounds(), surface->window_, c->color());
    p.mapped = c->visible();
    surface->texts_[c.get()] = d.createWindow(p);
  }
  // Other clients (an embedded viewer) are given these window ids: they must exist by then.
  d.sync();
  // The surface is on the heap, so this address holds when the returned pointer is moved into the
  // form.
  Surface* self = surface.get();
  d.watchEvents(velmo::loop::Loop::forThisThread(), [self](const desktop::WindowEvent& e) { self->onEvent(e); });
  surface->update();
  return surface;
}

Surface::~Surface() {
  // Panels must not keep the id of a window that is about to go. The child windows need no call of
  // their own, because X11 destroys them with their parent.
  for (auto& [panel, w] : panels_) panel->setWindowId(0);
  // Still 0 when open() gave up before making the window.
  if (window_) desktop_.destroyWindow(window_);
  desktop_.sync();
}

void Surface::update() {
  const Bounds& b = form_.bounds();
  desktop_.moveResize(window_, b.left, b.top, atLeastOne(b.width), atLeastOne(b.height));
  for (auto& [panel, w] : panels_) {
    const Bounds& pb = panel->bounds();
    desktop_.moveResize(w, pb.left, pb.top, atLeastOne(pb.width), atLeastOne(pb.height));
  }
  for (auto& [image, w] : images_) {
    const Bounds& ib = image->bounds();
    desktop_.moveResize(w, ib.left, ib.top, atLeastOne(ib.width), atLeastOne(ib.height));
    desktop_.show(w, image->visible());
    if (image->visible()) draw(*image, w);
  }
  for (auto& [control, w] : texts_) {
    const Bounds& tb = control->bounds();
    desktop_.moveResize(w, tb.left, tb.top, atLeastOne(tb.width), atLeastOne(tb.height));
    desktop_.show(w, control->visible());
    if (control->visible()) drawCaption(*control, w);
  }
  // Comes last, so the form's window appears with its children already in place. A repeated update
  // with the same state sends no further show or hide.
  const bool show = form_.shown();
  if (show != mapped_) desktop_.show(window_, show);
  mapped_ = show;
}

// The picture stretched to the window.
void Surface::draw(const Image& image, uint64_t window) {
  const Bounds& b = image.bounds();
  if (image.pixels().empty() || b.width <= 0 || b.height <= 0) return;
  // Four bytes a pixel and no padding between rows: a picture 100 wide has rows 400 bytes apart.
  const image::PixelRows rows{reinterpret_cast<const uint8_t*>(image.pixels().data()),
                              std::ptrdiff_t(image.pictureWidth()) * 4, image.pictureWidth(), image.pictureHeight(),
                              4};
  desktop_.drawPicture(window, rows, static_cast<unsigned>(b.width), static_cast<unsigned>(b.height));
}

// A label's lines from its top left; a button's one line in its middle, on a frame.
void Surface::drawCaption(const Control& control, uint64_t window) {
  const Bounds& b = control.bounds();
  const unsigned width = atLeastOne(b.width), height = atLeastOne(b.height);
  const std::string caption = control.caption();
  if (dynamic_cast<const Button*>(&control)) {
    desktop_.fill(window, width, height, 0x808080);
    // On a button of 75 by 25 the face is 74 by 24, which leaves a grey edge one pixel wide.
    if (width > 2 && height > 2) desktop_.fill(window, width - 1, height - 1, control.color());
    const int textWidth = static_cast<int>(caption.size()) * kCaptionCharWidth;
    // The text width is estimated from the byte count, and the minimum of 2 keeps a long caption
    // from starting left of the button.
    desktop_.drawText(window, std::max(2, (b.width - textWidth) / 2), b.height / 2 + kCaptionLineHeight / 2 - 3,
                      caption, clBlack);
    return;
  }
  desktop_.fill(window, width, height, control.color());
  int y = kCaptionLineHeight;
  // Splits lines as the message box does when it measures, so its label has room for the lines
  // drawn. An empty line draws nothing but still moves y down.
  for (std::size_t start = 0; start <= caption.size();) {
    const std::size_t end = std::min(caption.find('\n', start), caption.size());
    desktop_.drawText(window, 2, y, caption.substr(start, end - start), clBlack);
    y += kCaptionLineHeight;
    start = end + 1;
  }
}

void Surface::onEvent(const desktop::WindowEvent& e) {
  using Kind = desktop::WindowEvent::Kind;
  switch (e.kind) {
    case Kind::click:
      if (e.button != 1) break;
      for (auto& [control, w] : texts_) {
        if (w != e.window || !dynamic_cast<Button*>(control)) continue;
        control->click();  // may close and destroy the form: nothing of this surface after it
        return;
      }
      // Clicks at 1000 and 1300 give clickForm, then dblClick. The reset to 0 makes a third at
      // 1500 a single click again. lastClick_ is written before the form is called, so nothing
      // here is touched after its handler.
      if (lastClick_ && e.time - lastClick_ <= doubleClickMs) {
        lastClick_ = 0;
        form_.dblClick();
      } else {
        lastClick_ = e.time;
        form_.clickForm();
      }
      break;
    // Keys go to the form whichever of its windows got them, and the returned key is not used.
    case Kind::key: form_.keyPress(e.key); break;
    case Kind::exposed:
      if (e.window == window_) form_.paint();
      // Just the window that was exposed is redrawn, since X11 doesn't promise to keep its
      // contents while it is covered.
      for (auto& [image, w] : images_)
        if (w == e.window) draw(*image, w);
      for (auto& [control, w] : texts_)
        if (w == e.window && control->visible()) drawCaption(*control, w);
      break;
    case Kind::focusIn:
      // Focus on a child window doesn't activate the form.
      if (e.window == window_) form_.activate();
      break;
    case Kind::focusOut:
      if (e.window == window_) form_.deactivate();
      break;
    // The form's bounds decide the size; a resize of the window is not copied back.
    case Kind::resized: break;
  }
}

}  // namespace velmo::forms
