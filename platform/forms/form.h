#pragma once
// A headless form: it owns its controls, timers and action lists, carries the standard
// properties and events of an ActiveForm, and is shown, hidden, activated, clicked and typed
// into by its host (or by its surface when a display is there).
//
// Two phases: the owner calls create() after construction (onCreate runs once the derived
// form is complete) and destroy() before destruction (onDestroy runs while it still is).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/forms/action.h"
#include "platform/forms/controls.h"
#include "platform/forms/modalResult.h"
#include "platform/forms/timer.h"

namespace velmo::forms {

class Surface;

// TxActiveFormBorderStyle and TxPrintScale, in their declared order.
enum class BorderStyle : int32_t { afbNone = 0, afbSingle = 1, afbSunken = 2, afbRaised = 3 };
enum class PrintScale : int32_t { poNone = 0, poProportional = 1, poPrintToFit = 2 };

// The standard ActiveForm properties kept as state (Visible, Caption and Enabled are the
// form's own; Active is whether it is activated).
struct ActiveFormProperties {
  bool autoScroll = false;
  bool autoSize = false;
  BorderStyle axBorderStyle = BorderStyle::afbNone;
  bool keyPreview = false;
  int32_t pixelsPerInch = 96;
  PrintScale printScale = PrintScale::poProportional;
  bool scaled = true;
  bool dropTarget = false;
  std::string helpFile;
  bool screenSnap = false;
  int32_t snapBuffer = 10;
  bool doubleBuffered = false;
  bool alignDisabled = false;          // read only
  int32_t visibleDockClientCount = 0;  // read only
};

class Form : public Control {
public:
  explicit Form(std::string name);
  ~Form() override;

  // Components, owned by the form, found by name.
  template <class T, class... A>
  T& add(std::string name, A&&... args) {
    static_assert(std::is_base_of_v<Control, T>);
    auto control = std::make_unique<T>(this, std::move(name), std::forward<A>(args)...);
    T& ref = *control;
    controls_.push_back(std::move(control));
    return ref;
  }
  Timer& addTimer(std::string name, uint32_t intervalMs);
  ActionList& addActionList(std::string name);
  Control* find(const std::string& name) const;
  template <class T>
  T* findAs(const std::string& name) const {
    return dynamic_cast<T*>(find(name));
  }
  const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }
  const std::vector<std::unique_ptr<Timer>>& timers() const { return timers_; }

  void create();
  void destroy();
  bool created() const { return created_; }
  bool destroying() const { return destroying_; }

  // Showing starts the form's enabled timers; hiding stops them. setVisible shows or hides.
  void setVisible(bool visible) override;
  void show();
  void hide();
  bool shown() const { return shown_; }
  // onCloseQuery may refuse; else the form hides and onClose runs. True when it closed.
  bool close();

  // What users do to the form (the surface calls these; hosts and tests may too).
  void activate();
  void deactivate();
  bool active() const { return active_; }
  void clickForm();
  void dblClick();
  // Runs onKeyPress, which may change the key; 0 means the key is suppressed.
  int16_t keyPress(int16_t key);
  void paint();

  // Client-aligned controls fill the form; top and bottom ones keep their height.
  void setBounds(const Bounds& bounds) override;

  ActiveFormProperties& properties() { return properties_; }
  const ActiveFormProperties& properties() const { return properties_; }

  ModalResult modalResult() const { return modalResult_; }
  void setModalResult(ModalResult result) { modalResult_ = result; }

  Surface* surface() const { return surface_.get(); }
  // Gives the form an X11 window (a child of parentWindow, 0 for a top-level one) when a
  // display is there; false when none is.
  bool attachSurface(unsigned long parentWindow = 0);

  std::function<void()> onCreate;
  std::function<void()> onDestroy;
  std::function<void()> onShow;
  std::function<void()> onHide;
  std::function<void()> onActivate;
  std::function<void()> onDeactivate;
  std::function<void()> onDblClick;
  std::function<void(int16_t& key)> onKeyPress;
  std::function<void()> onPaint;
  std::function<void(bool& canClose)> onCloseQuery;
  std::function<void()> onClose;

private:
  void refreshTimers();
  void realign();

  std::vector<std::unique_ptr<Control>> controls_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<ActionList>> actionLists_;
  ActiveFormProperties properties_;
  ModalResult modalResult_ = mrNone;
  bool created_ = false;
  bool destroying_ = false;
  bool shown_ = false;
  bool active_ = false;
  std::unique_ptr<Surface> surface_;
};

// Shows form modally through the process's presenter; the form is closed with the answer,
// which is also returned.
ModalResult showModal(Form& form, ModalResult defaultResult);

}  // namespace velmo::forms
