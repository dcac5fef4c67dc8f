/*
 * Keeps a form's life in a few flags and tells the surface, the timers and the event handlers of a
 * change in a set order. Create, show, hide, activate and destroy test their flag first, so a
 * repeated call returns before a handler runs. Layout starts in setBounds, which places the
 * aligned controls and then has the surface follow. Without a surface the same steps run and the
 * drawing is left out.
 */
#include "platform/forms/form.h"

#include <algorithm>

#include "platform/forms/presenter.h"
#include "platform/forms/surface.h"

namespace velmo::forms {

// Qualified to reach the base flag: Form::setVisible would go to hide(), which returns at once
// while shown_ is false.
Form::Form(std::string name) : Control(this, std::move(name)) { Control::setVisible(false); }

Form::~Form() {
  destroy();
  // Goes while controls_ is intact, since the surface's destructor writes to the panels.
  surface_.reset();
}

Timer& Form::addTimer(std::string name, uint32_t intervalMs) {
  timers_.push_back(std::make_unique<Timer>(*this, std::move(name), intervalMs));
  return *timers_.back();
}

ActionList& Form::addActionList(std::string name) {
  actionLists_.push_back(std::make_unique<ActionList>(std::move(name)));
  return *actionLists_.back();
}

Control* Form::find(const std::string& name) const {
  for (const auto& c : controls_)
    if (c->name() == name) return c.get();
  return nullptr;
}

void Form::create() {
  if (created_) return;
  created_ = true;
  if (onCreate) onCreate();
}

void Form::destroy() {
  if (destroying_) return;
  // Set before any handler runs, so destroy() or show() called from one returns at once.
  destroying_ = true;
  refreshTimers();  // nothing ticks into a form that is going
  shown_ = false;
  if (surface_) surface_->update();
  if (created_ && onDestroy) onDestroy();
}

void Form::setVisible(bool visible) {
  if (visible) {
    show();
  } else {
    hide();
  }
}

void Form::show() {
  if (destroying_ || shown_) return;
  shown_ = true;
  // An unqualified call would come back to show(), find shown_ set and leave the base flag
  // unchanged.
  Control::setVisible(true);
  if (surface_) surface_->update();
  if (onShow) onShow();
  // After onShow, so timers that the handler adds are refreshed too.
  refreshTimers();
}

void Form::hide() {
  if (!shown_) return;
  shown_ = false;
  Control::setVisible(false);
  refreshTimers();
  if (surface_) surface_->update();
  if (onHide) onHide();
}

bool Form::close() {
  bool canClose = true;
  if (onCloseQuery) onCloseQuery(canClose);
  if (!canClose) return false;
  hide();
  if (onClose) onClose();
  return true;
}

void Form::activate() {
  if (active_) return;
  active_ = true;
  if (onActivate) onActivate();
}

void Form::deactivate() {
  if (!active_) return;
  active_ = false;
  if (onDeactivate) onDeactivate();
}

void Form::clickForm() {
  if (enabled() && onClick) onClick();
}

void Form::dblClick() {
  if (enabled() && onDblClick) onDblClick();
}

int16_t Form::keyPress(int16_t key) {
  if (onKeyPress) onKeyPress(key);
  return key;
}

void Form::paint() {
  if (onPaint) onPaint();
}

void Form::setBounds(const Bounds& bounds) {
  Control::setBounds(bounds);
  realign();
  if (surface_) surface_->update();
}

// In a form 200 high, a top control of 30 and a bottom one of 20 leave a client control top 30 and
// height 150. The client pass comes second because edge controls later in the list still take
// room.
void Form::realign() {
  const Bounds& area = this->bounds();
  int top = 0;
  int bottom = area.height;
  for (const auto& c : controls_) {
    const Bounds& b = c->bounds();
    switch (c->align()) {
      case Align::top:
        c->setBounds({0, top, area.width, b.height});
        top += b.height;
        break;
      case Align::bottom:
        bottom -= b.height;
        c->setBounds({0, bottom, area.width, b.height});
        break;
      default: break;
    }
  }
  for (const auto& c : controls_)
    if (c->align() == Align::client) c->setBounds({0, top, area.width, std::max(0, bottom - top)});
}

void Form::refreshTimers() {
  for (const auto& t : timers_) t->refresh();
}

bool Form::attachSurface(unsigned long parentWindow) {
  if (surface_) return true;
  surface_ = Surface::open(*this, parentWindow);
  return static_cast<bool>(surface_);
}

ModalResult showModal(Form& form, ModalResult defaultResult) {
  const ModalResult answer = presenter()->showModal({form.name(), form.caption(), defaultResult});
  form.setModalResult(answer);
  return answer;
}

}  // namespace velmo::forms
