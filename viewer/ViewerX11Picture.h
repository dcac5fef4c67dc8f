#pragma once
// imgVideo and pnlWait on X11: a child window that fills the viewer's main window, shows the
// last picture stretched to its size, or "Disconnected" in white on black. It follows the main
// window's size, and reports a button press on it and the focus coming to the main window.
// Its own display connection is watched on the loop; X errors go to the desktop layer's handler
// (installed by the XDesktop of the main window, made first), which drops them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/image/bitmap.h"

namespace velmo::loop {
class Loop;
}

namespace velmo::viewer {

class ViewerX11Picture {
public:
  // Opens the display of $DISPLAY and makes the child of the X window `parent`. Throws
  // std::runtime_error when the display or the parent cannot be used.
  ViewerX11Picture(loop::Loop& loop, uint64_t parent);
  ~ViewerX11Picture();
  ViewerX11Picture(const ViewerX11Picture&) = delete;
  ViewerX11Picture& operator=(const ViewerX11Picture&) = delete;

  void setDisconnectedView(bool disconnected);
  // Stretches the picture to the window and draws it; the window keeps it for repaints.
  void showPicture(const image::Bitmap& picture);
  uint64_t window() const;

  std::function<void()> onMouseDown;
  std::function<void()> onFocusEnter;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::viewer
