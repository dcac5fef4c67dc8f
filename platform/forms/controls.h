#pragma once
// Headless controls as the forms of the controls, the relay and the viewer use them: state and
// change events only. A form's surface (forms/surface.h) shows them when a display is there.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmo::forms {

class Action;
class Form;

struct Bounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

enum class Align { none, top, bottom, client };

inline constexpr uint32_t clBlack = 0x000000;
inline constexpr uint32_t clWhite = 0xFFFFFF;
inline constexpr uint32_t clBtnFace = 0xF0F0F0;

class Control {
public:
  Control(Form* form, std::string name) : form_(form), name_(std::move(name)) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& name() const { return name_; }
  Form* form() const { return form_; }

  // Caption and enabled state come from a linked action while one is linked.
  std::string caption() const;
  void setCaption(std::string caption);
  bool enabled() const;
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool visible() const { return visible_; }
  // A form shows or hides itself.
  virtual void setVisible(bool visible) { visible_ = visible; }
  const Bounds& bounds() const { return bounds_; }
  virtual void setBounds(const Bounds& bounds);
  Align align() const { return align_; }
  void setAlign(Align align) { align_ = align; }
  uint32_t color() const { return color_; }
  void setColor(uint32_t rgb) { color_ = rgb; }
  int32_t tag() const { return tag_; }
  void setTag(int32_t tag) { tag_ = tag; }

  Action* action() const { return action_; }
  void setAction(Action* action) { action_ = action; }

  // A click as a user makes it: nothing while disabled; else the linked action (which runs
  // only while enabled) or onClick.
  virtual void click();

  std::function<void()> onClick;
  std::function<void()> onResize;

private:
  Form* form_;
  std::string name_;
  std::string caption_;
  bool enabled_ = true;
  bool visible_ = true;
  Bounds bounds_;
  Align align_ = Align::none;
  uint32_t color_ = clBtnFace;
  int32_t tag_ = 0;
  Action* action_ = nullptr;
};

class Label : public Control {
public:
  using Control::Control;
};

class Button : public Control {
public:
  using Control::Control;
};

class Panel : public Control {
public:
  using Control::Control;
  bool doubleBuffered() const { return doubleBuffered_; }
  void setDoubleBuffered(bool on) { doubleBuffered_ = on; }
  // The X window of the panel while its form has a surface, else 0: what embedded windows
  // are re-parented into.
  unsigned long windowId() const { return windowId_; }
  void setWindowId(unsigned long id) { windowId_ = id; }

private:
  bool doubleBuffered_ = false;
  unsigned long windowId_ = 0;
};

// A picture: pixels (0x00RRGGBB, rows top down) that the surface draws stretched to the
// control's size, or a file name kept for whoever loads it. Headless, only the state is kept.
class Image : public Control {
public:
  using Control::Control;
  const std::string& picture() const { return picture_; }
  void setPicture(std::string file) { picture_ = std::move(file); }

  int pictureWidth() const { return pixelWidth_; }
  int pictureHeight() const { return pixelHeight_; }
  const std::vector<uint32_t>& pixels() const { return pixels_; }
  // std::invalid_argument unless pixels holds width * height values. On the form's loop thread.
  void setPixels(int width, int height, std::vector<uint32_t> pixels);

private:
  std::string picture_;
  int pixelWidth_ = 0;
  int pixelHeight_ = 0;
  std::vector<uint32_t> pixels_;
};

class Edit : public Control {
public:
  using Control::Control;
  const std::string& text() const { return text_; }
  // onChange runs when the text really changes.
  void setText(std::string text);
  std::function<void()> onChange;

private:
  std::string text_;
};

class CheckBox : public Control {
public:
  using Control::Control;
  // Linked to an action, the box shows the action's checked state.
  bool checked() const;
  void setChecked(bool checked);
  // A click toggles the box, or runs its action, which sets the state itself.
  void click() override;

private:
  bool checked_ = false;
};

// Radio buttons of one form form one group: checking one unchecks the others.
class RadioButton : public Control {
public:
  using Control::Control;
  bool checked() const { return checked_; }
  void setChecked(bool checked);
  void click() override;

private:
  bool checked_ = false;
};

// A drop-down list (or a check list): items, the selected index (-1: none), a 32-bit tag.
class ComboBox : public Control {
public:
  using Control::Control;
  const std::vector<std::string>& items() const { return items_; }
  int count() const { return static_cast<int>(items_.size()); }
  // std::out_of_range "List index out of bounds (i)" outside the list.
  const std::string& item(int index) const;
  void add(std::string item);
  void clear();
  int itemIndex() const { return itemIndex_; }
  // -1 or an index outside the list selects nothing. No onChange (as when set in code).
  void setItemIndex(int index);
  // A selection as a user makes it: sets the index and runs onChange.
  void select(int index);
  // The selected item's text, or the text typed into a combo that allows free text.
  std::string text() const { return itemIndex_ >= 0 ? items_[static_cast<std::size_t>(itemIndex_)] : freeText_; }
  // Selects the item of that text, or (none matching) keeps the text as typed.
  void setText(std::string text);
  bool itemChecked(int index) const;
  void setItemChecked(int index, bool checked);
  std::function<void()> onChange;

private:
  std::vector<std::string> items_;
  std::vector<bool> checked_;
  int itemIndex_ = -1;
  std::string freeText_;
};

class StatusBar : public Control {
public:
  StatusBar(Form* form, std::string name, std::vector<int> panelWidths = {})
      : Control(form, std::move(name)), widths_(std::move(panelWidths)), texts_(widths_.size()) {}
  int panelCount() const { return static_cast<int>(texts_.size()); }
  const std::string& panelText(int index) const;
  void setPanelText(int index, std::string text);

private:
  std::vector<int> widths_;
  std::vector<std::string> texts_;
};

}  // namespace velmo::forms
