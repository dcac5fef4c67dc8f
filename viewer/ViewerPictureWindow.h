#pragma once
// imgVideo and pnlWait: a child window that fills the viewer's main window, shows the last
// picture stretched to its size, or "Disconnected" in white on black. It follows the main
// window's size, and reports a button press on it and the focus coming to the main window. The
// main window's desktop makes it, draws it and hands it its events.

#include <cstdint>
#include <functional>

#include "platform/desktop/xDesktop.h"
#include "platform/image/bitmap.h"

namespace velmo::viewer {

class ViewerPictureWindow {
public:
  // The child of `parent`, a window `desktop` made. Throws std::runtime_error when the parent
  // is not there.
  ViewerPictureWindow(desktop::XDesktop& desktop, uint64_t parent);
  ~ViewerPictureWindow();
  ViewerPictureWindow(const ViewerPictureWindow&) = delete;
  ViewerPictureWindow& operator=(const ViewerPictureWindow&) = delete;

  void setDisconnectedView(bool disconnected);
  // Stretches the picture to the window and draws it; the window keeps it for repaints.
  void showPicture(const image::Bitmap& picture);
  uint64_t window() const { return child_; }
  // An event of the desktop's windows.
  void onEvent(const desktop::WindowEvent& event);

  std::function<void()> onMouseDown;
  std::function<void()> onFocusEnter;

private:
  void stretch();
  void paint();

  desktop::XDesktop& desktop_;
  uint64_t parent_;
  uint64_t child_ = 0;
  unsigned width_ = 1, height_ = 1;
  bool disconnected_ = false;
  bool drawn_ = false;
  image::Bitmap picture_;
};

}  // namespace velmo::viewer
