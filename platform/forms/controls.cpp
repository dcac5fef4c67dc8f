/*
 * Changes the controls' state and decides which handlers run. Clicks and ComboBox::select() run
 * handlers as for a user, while setters here run none except Control::setBounds and Edit::setText,
 * and those only on a real change. A linked action takes the place of a control's own caption and
 * click handler. Reading or writing an item or panel outside its list throws through indexError.
 */
#include "platform/forms/controls.h"

#include <stdexcept>

#include "platform/forms/action.h"
#include "platform/forms/form.h"
#include "platform/forms/surface.h"

namespace velmo::forms {

namespace {

[[noreturn]] void indexError(int index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace

std::string Control::caption() const { return action_ ? action_->caption() : caption_; }
void Control::setCaption(std::string caption) { caption_ = std::move(caption); }
// Both switches must be on: an enabled action cannot revive a disabled control.
bool Control::enabled() const { return enabled_ && (!action_ || action_->enabled()); }

void Control::setBounds(const Bounds& bounds) {
  if (bounds == bounds_) return;
  // Stored before onResize, so the handler reads the new bounds.
  bounds_ = bounds;
  if (onResize) onResize();
}

void Control::click() {
  if (!enabled()) return;
  if (action_) {
    // onClick is no fallback: it stays silent even when the linked action has no handler.
    action_->execute();
  } else if (onClick) {
    onClick();
  }
}

void Image::setPixels(int width, int height, std::vector<uint32_t> pixels) {
  // A 2 x 3 picture needs exactly 6 values. Widening before multiplying avoids int overflow.
  if (width < 0 || height < 0 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    throw std::invalid_argument("Image: pixels do not match the size");
  pixelWidth_ = width;
  pixelHeight_ = height;
  pixels_ = std::move(pixels);
  if (form() && form()->surface()) form()->surface()->update();
}

void Edit::setText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  if (onChange) onChange();
}

bool CheckBox::checked() const { return action() ? action()->checked() : checked_; }

void CheckBox::setChecked(bool checked) {
  if (action()) {
    action()->setChecked(checked);
  } else {
    checked_ = checked;
  }
}

void CheckBox::click() {
  if (!enabled()) return;
  if (action()) {
    action()->execute();
    return;
  }
  // Toggled first, so onClick sees the new state.
  checked_ = !checked_;
  if (onClick) onClick();
}

void RadioButton::setChecked(bool checked) {
  checked_ = checked;
  if (!checked || !form()) return;
  // Writes checked_ directly, so unchecking the others neither recurses nor runs handlers.
  for (const auto& control : form()->controls())
    if (auto* other = dynamic_cast<RadioButton*>(control.get()); other && other != this) other->checked_ = false;
}

void RadioButton::click() {
  if (!enabled()) return;
  setChecked(true);
  if (onClick) onClick();
}

const std::string& ComboBox::item(int index) const {
  if (index < 0 || index >= count()) indexError(index);
  return items_[static_cast<std::size_t>(index)];
}

void ComboBox::add(std::string item) {
  items_.push_back(std::move(item));
  // Kept the same length as items_, since both are read with one index.
  checked_.push_back(false);
}

void ComboBox::clear() {
  items_.clear();
  checked_.clear();
  itemIndex_ = -1;
}

void ComboBox::setItemIndex(int index) { itemIndex_ = (index >= 0 && index < count()) ? index : -1; }

void ComboBox::setText(std::string text) {
  itemIndex_ = -1;
  // The loop runs to the end, so the last duplicate wins: with a, b, a the text a selects index 2.
  for (int i = 0; i < count(); ++i)
    if (items_[static_cast<std::size_t>(i)] == text) itemIndex_ = i;
  freeText_ = itemIndex_ >= 0 ? std::string() : std::move(text);
}

void ComboBox::select(int index) {
  setItemIndex(index);
  // Runs even when the same index is selected again.
  if (onChange) onChange();
}

bool ComboBox::itemChecked(int index) const {
  if (index < 0 || index >= count()) indexError(index);
  return checked_[static_cast<std::size_t>(index)];
}

void ComboBox::setItemChecked(int index, bool checked) {
  if (index < 0 || index >= count()) indexError(index);
  checked_[static_cast<std::size_t>(index)] = checked;
}

const std::string& StatusBar::panelText(int index) const {
  if (index < 0 || index >= panelCount()) indexError(index);
  return texts_[static_cast<std::size_t>(index)];
}

void StatusBar::setPanelText(int index, std::string text) {
  if (index < 0 || index >= panelCount()) indexError(index);
  texts_[static_cast<std::size_t>(index)] = std::move(text);
}

}  // namespace velmo::forms
