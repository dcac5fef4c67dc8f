#pragma once
// The standard properties and events of an ActiveForm. A control's dual interface derives
// from IActiveForm, which declares the property accessors first, in this order:
//   get_Visible(VARIANT_BOOL*), put_Visible(VARIANT_BOOL)
//   get_AutoScroll(VARIANT_BOOL*), put_AutoScroll(VARIANT_BOOL)
//   get_AutoSize(VARIANT_BOOL*), put_AutoSize(VARIANT_BOOL)
//   get_AxBorderStyle(int32_t*), put_AxBorderStyle(int32_t)
//   get_Caption(std::string*), put_Caption(const std::string&)
//   get_KeyPreview(VARIANT_BOOL*), put_KeyPreview(VARIANT_BOOL)
//   get_PixelsPerInch(int32_t*), put_PixelsPerInch(int32_t)
//   get_PrintScale(int32_t*), put_PrintScale(int32_t)
//   get_Scaled(VARIANT_BOOL*), put_Scaled(VARIANT_BOOL)
//   get_Active(VARIANT_BOOL*)
//   get_DropTarget(VARIANT_BOOL*), put_DropTarget(VARIANT_BOOL)
//   get_HelpFile(std::string*), put_HelpFile(const std::string&)
//   get_ScreenSnap(VARIANT_BOOL*), put_ScreenSnap(VARIANT_BOOL)
//   get_SnapBuffer(int32_t*), put_SnapBuffer(int32_t)
//   get_DoubleBuffered(VARIANT_BOOL*), put_DoubleBuffered(VARIANT_BOOL)
//   get_AlignDisabled(VARIANT_BOOL*)
//   get_VisibleDockClientCount(int32_t*)
//   get_Enabled(VARIANT_BOOL*), put_Enabled(VARIANT_BOOL)
//
//   class IControl : public forms::IActiveForm { /* the methods */ };
//   class TControl : public com::ComObject<forms::ActiveFormImpl<IControl, TControl>, ...> {
//     static const com::InterfaceTable& dispatchTable();  // withActiveFormProperties<IControl>({...})
//     forms::Form& activeForm();
//   };

#include <functional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include "platform/com/connectionPoint.h"
#include "platform/com/dispatchTable.h"
#include "platform/forms/form.h"

namespace velmo::forms {

// Dispids of the eight standard events of the event interface.
inline constexpr com::DISPID DISPID_OnActivate = 0xC9;
// The event ids run from 0xC9 to 0xD0 and overlap the property ids: 0xCA is OnClick here and
// AutoScroll in withActiveFormProperties. They belong to different interfaces, so an id means
// something only together with its interface.
inline constexpr com::DISPID DISPID_OnClick = 0xCA;
inline constexpr com::DISPID DISPID_OnCreate = 0xCB;
inline constexpr com::DISPID DISPID_OnDblClick = 0xCC;
// forwardActiveFormEvents links no form handler to this id, so a control that wants the event sent
// must fire it.
inline constexpr com::DISPID DISPID_OnDestroy = 0xCD;
inline constexpr com::DISPID DISPID_OnDeactivate = 0xCE;
// The one standard event with an argument; it is passed by reference so that the sink's change
// reaches the form.
inline constexpr com::DISPID DISPID_OnKeyPress = 0xCF;
inline constexpr com::DISPID DISPID_OnPaint = 0xD0;

// The standard properties at the head of a control's dual interface, in interface order.
// A control's interface derives from it: class IControl : public forms::IActiveForm { ... }.
class IActiveForm : public com::IDispatch {
public:
  // Declaration order is part of the binary contract: callers bound to the interface reach an
  // accessor by its position. Inserting, removing or swapping one here shifts those after it,
  // including the methods a control's own interface adds, so callers must be rebuilt and the table
  // below kept in step.
  virtual com::HRESULT get_Visible(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_Visible(com::VARIANT_BOOL Value) = 0;
  virtual com::HRESULT get_AutoScroll(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_AutoScroll(com::VARIANT_BOOL Value) = 0;
  virtual com::HRESULT get_AutoSize(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_AutoSize(com::VARIANT_BOOL Value) = 0;
  virtual com::HRESULT get_AxBorderStyle(int32_t* Value) = 0;
  virtual com::HRESULT put_AxBorderStyle(int32_t Value) = 0;
  virtual com::HRESULT get_Caption(std::string* Value) = 0;
  virtual com::HRESULT put_Caption(const std::string& Value) = 0;
  virtual com::HRESULT get_KeyPreview(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_KeyPreview(com::VARIANT_BOOL Value) = 0;
  virtual com::HRESULT get_PixelsPerInch(int32_t* Value) = 0;
  virtual com::HRESULT put_PixelsPerInch(int32_t Value) = 0;
  virtual com::HRESULT get_PrintScale(int32_t* Value) = 0;
  virtual com::HRESULT put_PrintScale(int32_t Value) = 0;
  virtual com::HRESULT get_Scaled(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_Scaled(com::VARIANT_BOOL Value) = 0;
  // Active has no put accessor, and neither have AlignDisabled and VisibleDockClientCount: a host
  // can read these three but not set them through this interface.
  virtual com::HRESULT get_Active(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT get_DropTarget(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_DropTarget(com::VARIANT_BOOL Value) = 0;
  virtual com::HRESULT get_HelpFile(std::string* Value) = 0;
  virtual com::HRESULT put_HelpFile(const std::string& Value) = 0;
  virtual com::HRESULT get_ScreenSnap(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_ScreenSnap(com::VARIANT_BOOL Value) = 0;
  virtual com::HRESULT get_SnapBuffer(int32_t* Value) = 0;
  virtual com::HRESULT put_SnapBuffer(int32_t Value) = 0;
  virtual com::HRESULT get_DoubleBuffered(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_DoubleBuffered(com::VARIANT_BOOL Value) = 0;
  virtual com::HRESULT get_AlignDisabled(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT get_VisibleDockClientCount(int32_t* Value) = 0;
  virtual com::HRESULT get_Enabled(com::VARIANT_BOOL* Value) = 0;
  virtual com::HRESULT put_Enabled(com::VARIANT_BOOL Value) = 0;
};

// The steps of a control's destruction: what a step throws ends that step only, so that every
// later step still runs. `failed` hears of each such exception from inside the handler, where
// it is the current exception.
class DestructionSteps {
public:
  explicit DestructionSteps(std::function<void()> failed = {}) : failed_(std::move(failed)) {}
  template <class Body>
  void operator()(Body&& body) const noexcept {
    try {
      body();
    } catch (...) {
      try {
        if (failed_) failed_();
      } catch (...) {
      }
    }
  }

private:
  std::function<void()> failed_;
};

// The property entries of I's table, in interface order, followed by members.
template <class I>
requires std::is_base_of_v<IActiveForm, I> std::vector<com::MemberDesc> withActiveFormProperties(
    std::vector<com::MemberDesc> members) {
  // A get and a put entry share one dispid, as the two halves of one property; a property without
  // a put entry is read-only. The 33 entries match the 33 accessors of IActiveForm one for one.
  // Most ids count up from 0xC9 to 0xD8, while Caption (-0x206, that is -518) and Enabled (-0x202,
  // that is -514) use COM's negative stock ids, by which a host can find them on different
  // controls.
  std::vector<com::MemberDesc> all{
      com::propget<&IActiveForm::get_Visible, I>(0xC9, "Visible", "whether the control's form is shown"),
      com::propput<&IActiveForm::put_Visible, I>(0xC9, "Visible"),
      com::propget<&IActiveForm::get_AutoScroll, I>(
          0xCA, "AutoScroll", "whether the form shows scroll bars when its content does not fit"),
      com::propput<&IActiveForm::put_AutoScroll, I>(0xCA, "AutoScroll"),
      com::propget<&IActiveForm::get_AutoSize, I>(0xCB, "AutoSize", "whether the form sizes itself to its content"),
      com::propput<&IActiveForm::put_AutoSize, I>(0xCB, "AutoSize"),
      com::propget<&IActiveForm::get_AxBorderStyle, I>(0xCC, "AxBorderStyle",
                                                       "the border: 0 none, 1 single, 2 sunken, 3 raised"),
      com::propput<&IActiveForm::put_AxBorderStyle, I>(0xCC, "AxBorderStyle"),
      com::propget<&IActiveForm::get_Caption, I>(-0x206, "Caption", "the form's caption text"),
      com::propput<&IActiveForm::put_Caption, I>(-0x206, "Caption"),
      com::propget<&IActiveForm::get_KeyPreview, I>(0xCD, "KeyPreview",
                                                    "whether the form sees key presses before its controls"),
      com::propput<&IActiveForm::put_KeyPreview, I>(0xCD, "KeyPreview"),
      com::propget<&IActiveForm::get_PixelsPerInch, I>(0xCE, "PixelsPerInch", "the form's design resolution, 96"),
      com::propput<&IActiveForm::put_PixelsPerInch, I>(0xCE, "PixelsPerInch"),
      com::propget<&IActiveForm::get_PrintScale, I>(
          0xCF, "PrintScale", "how the form prints: 0 as it is, 1 proportional, 2 to fit the page"),
      com::propput<&IActiveForm::put_PrintScale, I>(0xCF, "PrintScale"),
      com::propget<&IActiveForm::get_Scaled, I>(0xD0, "Scaled",
                                                "whether the form scales with the screen's resolution"),
      com::propput<&IActiveForm::put_Scaled, I>(0xD0, "Scaled"),
      com::propget<&IActiveForm::get_Active, I>(0xD1, "Active", "whether the form is the active one"),
      com::propget<&IActiveForm::get_DropTarget, I>(0xD2, "DropTarget", "whether the form takes dragged objects"),
      com::propput<&IActiveForm::put_DropTarget, I>(0xD2, "DropTarget"),
      com::propget<&IActiveForm::get_HelpFile, I>(0xD3, "HelpFile", "the name of the form's help file"),
      com::propput<&IActiveForm::put_HelpFile, I>(0xD3, "HelpFile"),
      com::propget<&IActiveForm::get_ScreenSnap, I>(0xD4, "ScreenSnap",
                                                    "whether the form snaps to the screen's edges"),
      com::propput<&IActiveForm::put_ScreenSnap, I>(0xD4, "ScreenSnap"),
      com::propget<&IActiveForm::get_SnapBuffer, I>(0xD5, "SnapBuffer", "the distance in pixels at which it snaps"),
      com::propput<&IActiveForm::put_SnapBuffer, I>(0xD5, "SnapBuffer"),
      com::propget<&IActiveForm::get_DoubleBuffered, I>(0xD6, "DoubleBuffered",
                                                        "whether the form draws through an off-screen picture"),
      com::propput<&IActiveForm::put_DoubleBuffered, I>(0xD6, "DoubleBuffered"),
      com::propget<&IActiveForm::get_AlignDisabled, I>(0xD7, "AlignDisabled",
                                                       "whether aligning the form's controls is held off"),
      com::propget<&IActiveForm::get_VisibleDockClientCount, I>(0xD8, "VisibleDockClientCount",
                                                                "the number of shown controls docked on the form"),
      com::propget<&IActiveForm::get_Enabled, I>(-0x202, "Enabled", "whether the form takes input"),
      com::propput<&IActiveForm::put_Enabled, I>(-0x202, "Enabled"),
  };
  // The control's own entries come last, as its interface declares its methods after the inherited
  // accessors. They should use dispids other than 0xC9 to 0xD8, -0x206 and -0x202, which the
  // entries above already take.
  all.insert(all.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  return all;
}

// The eight standard events (OnKeyPress's Key is an in-out I2), followed by events.
std::vector<com::MemberDesc> withActiveFormEvents(std::vector<com::MemberDesc> events);

// Fires the form's activate, click, create, double click, deactivate, key press and paint
// events to the sink; a key changed by the sink goes back to the form. OnDestroy is the
// control's own to fire, last in its destruction.
void forwardActiveFormEvents(Form& form, com::ConnectionPoint& events);

// I's property accessors over Derived::activeForm(). Visible shows or hides the form;
// AxBorderStyle and PrintScale refuse values outside their enumerations.
template <class I, class Derived>
requires std::is_base_of_v<IActiveForm, I>
class ActiveFormImpl : public com::DispatchImpl<I, Derived> {
public:
  com::HRESULT get_Visible(com::VARIANT_BOOL* Value) override {
    // Value must point to storage the caller owns, as it is written directly. In COM a true
    // VARIANT_BOOL is -1 rather than 1, so the accessors convert through variantBool and isTrue
    // instead of casting. The answer comes from the form's present state, not from the properties
    // record.
    return this->guarded([&] { *Value = com::variantBool(form().shown()); });
  }
  com::HRESULT put_Visible(com::VARIANT_BOOL Value) override {
    // Calls the form rather than setting a flag, so whatever the form does on showing or hiding
    // happens during this call, inside guarded().
    return this->guarded([&] { form().setVisible(com::isTrue(Value)); });
  }
  com::HRESULT get_AutoScroll(com::VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = com::variantBool(p().autoScroll); });
  }
  com::HRESULT put_AutoScroll(com::VARIANT_BOOL Value) override {
    // Only the properties record changes; the form is not told. The same holds for the other
    // setters that go through p(), so code that depends on such a property has to read it from the
    // record when it needs it.
    return this->guarded([&] { p().autoScroll = com::isTrue(Value); });
  }
  com::HRESULT get_AutoSize(com::VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = com::variantBool(p().autoSize); });
  }
  com::HRESULT put_AutoSize(com::VARIANT_BOOL Value) override {
    return this->guarded([&] { p().autoSize = com::isTrue(Value); });
  }
  com::HRESULT get_AxBorderStyle(int32_t* Value) override {
    return this->guarded([&] { *Value = static_cast<int32_t>(p().axBorderStyle); });
  }
  com::HRESULT put_AxBorderStyle(int32_t Value) override {
    // The check runs before the cast and the assignment, so a refused value leaves the old border
    // in place: 3 is stored, while 4 and -1 throw inside the lambda, within guarded()'s reach. A
    // border style added to the enumeration needs the limit here raised too.
    return this->guarded([&] { p().axBorderStyle = static_cast<BorderStyle>(inRange(Value, 3)); });
  }
  com::HRESULT get_Caption(std::string* Value) override {
    // The caption belongs to the form, not to the properties record, so a change made by the
    // program through the form is what a host reads next.
    return this->guarded([&] { *Value = form().caption(); });
  }
  com::HRESULT put_Caption(const std::string& Value) override {
    return this->guarded([&] { form().setCaption(Value); });
  }
  com::HRESULT get_KeyPreview(com::VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = com::variantBool(p().keyPreview); });
  }
  com::HRESULT put_KeyPreview(com::VARIANT_BOOL Value) override {
    return this->guarded([&] { p().keyPreview = com::isTrue(Value); });
  }
  com::HRESULT get_PixelsPerInch(int32_t* Value) override {
    return this->guarded([&] { *Value = p().pixelsPerInch; });
  }
  com::HRESULT put_PixelsPerInch(int32_t Value) override {
    // Stored as passed; of the integer properties only AxBorderStyle and PrintScale go through
    // inRange.
    return this->guarded([&] { p().pixelsPerInch = Value; });
  }
  com::HRESULT get_PrintScale(int32_t* Value) override {
    return this->guarded([&] { *Value = static_cast<int32_t>(p().printScale); });
  }
  com::HRESULT put_PrintScale(int32_t Value) override {
    // The last valid value is 2 here, one less than for the border style: 3 throws and the
    // previous scale stays.
    return this->guarded([&] { p().printScale = static_cast<PrintScale>(inRange(Value, 2)); });
  }
  com::HRESULT get_Scaled(com::VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = com::variantBool(p().scaled); });
  }
  com::HRESULT put_Scaled(com::VARIANT_BOOL Value) override {
    return this->guarded([&] { p().scaled = com::isTrue(Value); });
  }
  com::HRESULT get_Active(com::VARIANT_BOOL* Value) override {
    // Asked of the form at each call, so the answer follows activation without a copy to keep up
    // to date.
    return this->guarded([&] { *Value = com::variantBool(form().active()); });
  }
  com::HRESULT get_DropTarget(com::VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = com::variantBool(p().dropTarget); });
  }
  com::HRESULT put_DropTarget(com::VARIANT_BOOL Value) override {
    return this->guarded([&] { p().dropTarget = com::isTrue(Value); });
  }
  com::HRESULT get_HelpFile(std::string* Value) override {
    return this->guarded([&] { *Value = p().helpFile; });
  }
  com::HRESULT put_HelpFile(const std::string& Value) override {
    return this->guarded([&] { p().helpFile = Value; });
  }
  com::HRESULT get_ScreenSnap(com::VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = com::variantBool(p().screenSnap); });
  }
  com::HRESULT put_ScreenSnap(com::VARIANT_BOOL Value) override {
    return this->guarded([&] { p().screenSnap = com::isTrue(Value); });
  }
  com::HRESULT get_SnapBuffer(int32_t* Value) override {
    return this->guarded([&] { *Value = p().snapBuffer; });
  }
  com::HRESULT put_SnapBuffer(int32_t Value) override {
    // A distance only: setting it does not switch snapping on, which is the separate ScreenSnap
    // flag.
    return this->guarded([&] { p().snapBuffer = Value; });
  }
  com::HRESULT get_DoubleBuffered(com::VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = com::variantBool(p().doubleBuffered); });
  }
  com::HRESULT put_DoubleBuffered(com::VARIANT_BOOL Value) override {
    return this->guarded([&] { p().doubleBuffered = com::isTrue(Value); });
  }
  com::HRESULT get_AlignDisabled(com::VARIANT_BOOL* Value) override {
    // Read from the record, which the program's own code has to keep current, since no accessor
    // here writes it.
    return this->guarded([&] { *Value = com::variantBool(p().alignDisabled); });
  }
  com::HRESULT get_VisibleDockClientCount(int32_t* Value) override {
    return this->guarded([&] { *Value = p().visibleDockClientCount; });
  }
  com::HRESULT get_Enabled(com::VARIANT_BOOL* Value) override {
    // Enabled lives in the form itself, like Visible, Caption and Active; the remaining properties
    // are in the record.
    return this->guarded([&] { *Value = com::variantBool(form().enabled()); });
  }
  com::HRESULT put_Enabled(com::VARIANT_BOOL Value) override {
    return this->guarded([&] { form().setEnabled(com::isTrue(Value)); });
  }

protected:
  // Protected, so that code outside cannot delete a control through a pointer to this helper
  // class.
  ~ActiveFormImpl() override = default;

private:
  // The cast is valid only because Derived is the class that inherits from this one; naming
  // another class as Derived would be undefined behaviour. It also rules out using the accessors
  // from this class's constructor or destructor, when the Derived part is not yet built or already
  // gone.
  Form& form() { return static_cast<Derived*>(this)->activeForm(); }
  // Fetched anew through activeForm() at each use, so no pointer to the form or its record is held
  // here.
  ActiveFormProperties& p() { return form().properties(); }
  static int32_t inRange(int32_t v, int32_t last) {
    // Both ends are allowed: with last = 2 the values 0, 1 and 2 pass. Throwing, rather than
    // clamping, keeps the caller's assignment from happening. Call it only inside guarded(), as
    // the accessors must answer with an HRESULT.
    if (v < 0 || v > last) throw std::invalid_argument("Invalid property value");
    return v;
  }
};

}  // namespace velmo::forms
