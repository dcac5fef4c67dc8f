#pragma once
// A form's window, when a display is there: shown and hidden with the form, sized with it, in
// the form's colour, with a child window for each panel (what embedded windows are re-parented
// into), each image (its picture drawn stretched) and each label and button (its caption drawn;
// a button's click clicks it). Clicks, double clicks, key presses,
// exposures and focus changes become the form's events, delivered on the loop of the thread that
// opened the surface. The windows and their drawing are the desktop layer's.

#include <map>
#include <memory>

#include "platform/desktop/xDesktop.h"

namespace velmo::forms {

class Control;
class Form;
class Image;
class Panel;

// The server's default font, near enough to lay captions out.
inline constexpr int kCaptionCharWidth = 6;
inline constexpr int kCaptionLineHeight = 15;

class Surface {
public:
  // nullptr when DISPLAY is unset, the display cannot be opened or the parent window is gone.
  static std::unique_ptr<Surface> open(Form& form, unsigned long parentWindow);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  unsigned long window() const { return window_; }
  // Brings the window in line with the form: mapped while shown, its size, the panels'.
  void update();

private:
  explicit Surface(Form& form);
  void onEvent(const desktop::WindowEvent& event);
  void draw(const Image& image, uint64_t window);
  void drawCaption(const Control& control, uint64_t window);

  Form& form_;
  desktop::XDesktop desktop_;
  uint64_t window_ = 0;
  std::map<Panel*, uint64_t> panels_;
  std::map<Image*, uint64_t> images_;
  std::map<Control*, uint64_t> texts_;  // labels and buttons
  uint32_t lastClick_ = 0;
  bool mapped_ = false;
};

}  // namespace velmo::forms
