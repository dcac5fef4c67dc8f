/*
 * Owns the viewer's top-level X window, the picture child inside it and the registry endpoint. The
 * window starts unmapped; publish registers it and maps it unless setToolWindow was called before.
 * Without a display xid_ stays 0 and there is no picture child, so view calls only update state.
 */
#include "viewer/ViewerMainWindow.h"

#include "platform/loop/loop.h"

namespace velmo::viewer {

ViewerMainWindow::ViewerMainWindow(loop::Loop& loop) : loop_(loop) {
  desktop::XWindowParams params;
  params.className = kMainWindowClass;
  params.instanceName = kMainWindowClass;
  params.x = 339;
  params.y = 191;
  params.width = 227;
  params.height = 218;
  params.mapped = false;
  params.decorated = false;
  xid_ = xdesktop_.createWindow(params);
  if (!xdesktop_.hasDisplay() || xid_ == 0) {
    xid_ = 0;
    return;
  }
  picture_ = std::make_unique<ViewerPictureWindow>(xdesktop_, xid_);
  xdesktop_.watchEvents(loop_, [this](const desktop::WindowEvent& e) {
    if (picture_) picture_->onEvent(e);
  });
  picture_->onMouseDown = [this] {
    if (onMouseDown) onMouseDown();
  };
  picture_->onFocusEnter = [this] {
    if (onFocusEnter) onFocusEnter();
  };
}

ViewerMainWindow::~ViewerMainWindow() {
  // The endpoint goes first, so the registry stops naming the window before it is destroyed; the
  // child goes before its parent.
  endpoint_.reset();
  picture_.reset();
  if (xid_) xdesktop_.destroyWindow(xid_);
}

void ViewerMainWindow::setDisconnectedView(bool disconnected) {
  disconnected_ = disconnected;
  if (picture_) picture_->setDisconnectedView(disconnected);
}

void ViewerMainWindow::showPicture(const Bitmap& picture) {
  if (picture_) picture_->showPicture(picture);
}

void ViewerMainWindow::publish() {
  // A second call does nothing, so the endpoint is made once.
  if (endpoint_) return;
  endpoint_ = std::make_unique<desktop::Window>(kMainWindowClass, "");
  if (xid_) {
    endpoint_->setXWindow(xid_);
    if (!toolWindow_) xdesktop_.show(xid_, true);
    xdesktop_.sync();
  }
}

}  // namespace velmo::viewer
