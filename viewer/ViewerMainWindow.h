#pragma once
// The main window on the desktop: an X11 window of class "tfrmmain" (with _NET_WM_PID) when a
// display is there, headless state otherwise, and its endpoint in the window registry.
//
// The endpoint is published only when start-up is done: a "tfrmmain" window of the viewer's
// process in the registry (with its X window when there is a display) tells the control that
// the viewer is ready to be embedded. In tool-window mode ("FROMCLIENT") the window stays
// unmapped until the control re-parents and shows it.

#include <memory>

#include "contract/viewer/ViewerNames.h"
#include "platform/desktop/window.h"
#include "platform/desktop/xDesktop.h"
#include "platform/loop/loop.h"
#include "viewer/ViewerPictureWindow.h"
#include "viewer/ViewerPorts.h"

namespace velmo::viewer {

class ViewerMainWindow : public ViewerWindow {
public:
  explicit ViewerMainWindow(loop::Loop& loop);
  ~ViewerMainWindow() override;

  void setToolWindow() override { toolWindow_ = true; }
  void setDisconnectedView(bool disconnected) override;
  void showPicture(const Bitmap& picture) override;

  // Publishes the endpoint and, unless in tool-window mode, shows the window.
  void publish();

  bool toolWindow() const { return toolWindow_; }
  bool disconnectedView() const { return disconnected_; }
  uint64_t xWindow() const { return xid_; }

private:
  loop::Loop& loop_;
  desktop::XDesktop xdesktop_;
  uint64_t xid_ = 0;
  std::unique_ptr<ViewerPictureWindow> picture_;  // with a display only
  std::unique_ptr<desktop::Window> endpoint_;
  bool toolWindow_ = false;
  bool disconnected_ = false;
};

}  // namespace velmo::viewer
