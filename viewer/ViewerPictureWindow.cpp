/*
 * Keeps a child window over the whole of its parent and draws either the last picture or the
 * disconnected caption in it. Pictures and view changes come from the owner, resizes and exposures
 * through onEvent, and they share drawn_, which tells whether the last picture was drawn at the
 * current size. While it is set, paint can ask the desktop for a plain repaint instead of
 * stretching again.
 */
#include "viewer/ViewerPictureWindow.h"

#include <cstring>
#include <stdexcept>

namespace velmo::viewer {

namespace {

constexpr const char* kDisconnectedCaption = "Disconnected";
constexpr int kCaptionCharWidth = 6;  // the server's default font

}  // namespace

ViewerPictureWindow::ViewerPictureWindow(desktop::XDesktop& desktop, uint64_t parent)
    : desktop_(desktop), parent_(parent) {
  const auto state = desktop_.state(parent_);
  if (!state) throw std::runtime_error("the main window is not there");
  // A side of 0 is raised to 1, so the child is not created with an empty size.
  width_ = state->width > 0 ? state->width : 1;
  height_ = state->height > 0 ? state->height : 1;
  desktop::XWindowParams params;
  params.parent = parent_;
  params.width = width_;
  params.height = height_;
  params.mapped = true;
  child_ = desktop_.createWindow(params);
  if (!child_) throw std::runtime_error("the main window is not there");
  // The child is in place in the server before the main window is published: what others do
  // to the window after that is seen here.
  desktop_.sync();
}

ViewerPictureWindow::~ViewerPictureWindow() {
  if (child_) desktop_.destroyWindow(child_);
}

void ViewerPictureWindow::setDisconnectedView(bool disconnected) {
  disconnected_ = disconnected;
  paint();
}

void ViewerPictureWindow::showPicture(const image::Bitmap& picture) {
  picture_ = picture;
  if (disconnected_) {
    drawn_ = false;  // drawn when the view comes back
    return;
  }
  stretch();
}

void ViewerPictureWindow::stretch() {
  const auto rows = image::pixelRowsOf(picture_);
  // Stays false when the picture gives no rows or drawing fails, so the next paint stretches
  // again.
  drawn_ = rows && desktop_.drawPicture(child_, *rows, width_, height_);
}

void ViewerPictureWindow::paint() {
  if (disconnected_ || picture_.width() <= 0) {
    desktop_.fill(child_, width_, height_, 0x000000);
    if (disconnected_) {
      const int len = static_cast<int>(std::strlen(kDisconnectedCaption));
      // Centres the caption by its estimated width: 12 characters of 6 pixels are 72, so in a
      // window 227 wide it starts at (227 - 72) / 2 = 77.
      desktop_.drawText(child_, (static_cast<int>(width_) - len * kCaptionCharWidth) / 2,
                        static_cast<int>(height_) / 2, kDisconnectedCaption, 0xFFFFFF);
    }
    return;
  }
  if (!drawn_ || !desktop_.repaint(child_)) stretch();
}

void ViewerPictureWindow::onEvent(const desktop::WindowEvent& e) {
  using Kind = desktop::WindowEvent::Kind;
  switch (e.kind) {
    case Kind::resized:
      // Only a real change of the parent's size counts; an event repeating the known size costs no
      // redraw.
      if (e.window == parent_ && (e.width != width_ || e.height != height_)) {
        width_ = e.width;
        height_ = e.height;
        desktop_.moveResize(child_, 0, 0, width_, height_);
        // The drawn picture has the old size, so paint must stretch it anew rather than repaint
        // it.
        drawn_ = false;
        paint();
      }
      break;
    case Kind::exposed:
      if (e.window == child_) paint();
      break;
    case Kind::click:
      if (e.window == child_ && !disconnected_ && onMouseDown) onMouseDown();
      break;
    case Kind::focusIn:
      if (onFocusEnter) onFocusEnter();
      break;
    default: break;
  }
}

}  // namespace velmo::viewer
