#pragma once
// A form's X11 window, when a display is there: shown and hidden with the form, sized with it,
// black (the form's colour), with a child window for each panel (what embedded windows are
// re-parented into) and each image (its picture drawn stretched). Clicks, double clicks, key presses, exposures and focus changes become
// the form's events, delivered on the loop of the thread that opened the surface.

#include <memory>

#include "platform/loop/loop.h"

namespace velmo::forms {

class Form;
class Image;

class Surface {
public:
  // nullptr when DISPLAY is unset, the display cannot be opened or the parent window is gone.
  static std::unique_ptr<Surface> open(Form& form, unsigned long parentWindow);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  unsigned long window() const;
  // X errors on surfaces' own connections are dropped, not fatal; how many so far.
  static int droppedErrors();
  // Brings the window in line with the form: mapped while shown, its size, the panels'.
  void update();

private:
  struct Impl;
  explicit Surface(std::unique_ptr<Impl> impl);
  void serve();
  void serveQueued();
  void draw(const Image& image, unsigned long window);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::forms
