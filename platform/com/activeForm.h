/*
 * Answers the property getters and setters of a control's dual interface by reading and writing a
 * forms::Form. Each body is a lambda passed to the guarded method that Base supplies, so a throw
 * from the form or from a range check happens inside it. Some properties are plain fields of
 * properties(), while visibility, caption, enabled and active state go through the form's own
 * methods. Booleans and enums are converted here between their automation types and the form's C++
 * types.
 */
#pragma once
// The ActiveForm wrapper's standard properties (Visible ... Enabled) over a headless form, for
// a control whose dual interface I declares them. Derived gives form(); the bodies follow the
// rules of DispatchImpl::guarded.
//
//   class TMyControl : public ComObject<ActiveFormImpl<DispatchImpl<IMy, TMyControl>, TMyControl>, ...>

#include <stdexcept>

#include "platform/com/variant.h"
#include "platform/forms/form.h"

namespace velmo::com {

// Derived must be the class that inherits this template, because formOf() casts this to it. Base
// must already declare these getters and setters as virtual, or the overrides do not compile.
template <class Base, class Derived>
class ActiveFormImpl : public Base {
public:
  using Base::Base;

// Makes one getter and setter pair over a bool field of properties(). The setter takes every value
// other than VARIANT_FALSE as true, so 1 and -1 store the same thing. The explicit this-> is
// needed because guarded lives in a base that depends on a template parameter.
#define VELMO_ACTIVEFORM_BOOL(Name, field)                                                              \
  HRESULT get_##Name(VARIANT_BOOL* Value) override {                                                 \
    return this->guarded([&] { *Value = variantBool(formOf().properties().field); });                \
  }                                                                                                  \
  HRESULT put_##Name(VARIANT_BOOL Value) override {                                                  \
    return this->guarded([&] { formOf().properties().field = Value != VARIANT_FALSE; });             \
  }
  VELMO_ACTIVEFORM_BOOL(AutoScroll, autoScroll)
  VELMO_ACTIVEFORM_BOOL(AutoSize, autoSize)
  VELMO_ACTIVEFORM_BOOL(KeyPreview, keyPreview)
  VELMO_ACTIVEFORM_BOOL(Scaled, scaled)
  VELMO_ACTIVEFORM_BOOL(DropTarget, dropTarget)
  VELMO_ACTIVEFORM_BOOL(ScreenSnap, screenSnap)
  VELMO_ACTIVEFORM_BOOL(DoubleBuffered, doubleBuffered)
#undef VELMO_ACTIVEFORM_BOOL

  HRESULT get_Visible(VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = variantBool(formOf().visible()); });
  }
  HRESULT put_Visible(VARIANT_BOOL Value) override {
    // Goes through setVisible and not a field of properties(), so the form itself handles the
    // change.
    return this->guarded([&] { formOf().setVisible(Value != VARIANT_FALSE); });
  }
  HRESULT get_AxBorderStyle(int32_t* Value) override {
    return this->guarded([&] { *Value = int32_t(formOf().properties().axBorderStyle); });
  }
  HRESULT put_AxBorderStyle(int32_t Value) override {
    return this->guarded([&] {
      // A cast to the enum checks nothing, so a number outside afbNone to afbRaised is rejected
      // before the form is touched and the old style stays.
      if (Value < int32_t(forms::BorderStyle::afbNone) || Value > int32_t(forms::BorderStyle::afbRaised))
        throw std::invalid_argument("Invalid property value");
      formOf().properties().axBorderStyle = forms::BorderStyle(Value);
    });
  }
  HRESULT get_Caption(std::string* Value) override {
    return this->guarded([&] { *Value = formOf().caption(); });
  }
  HRESULT put_Caption(const std::string& Value) override {
    return this->guarded([&] { formOf().setCaption(Value); });
  }
  HRESULT get_PixelsPerInch(int32_t* Value) override {
    return this->guarded([&] { *Value = formOf().properties().pixelsPerInch; });
  }
  // Takes any int32_t, unlike the enum setters, which check a range first.
  HRESULT put_PixelsPerInch(int32_t Value) override {
    return this->guarded([&] { formOf().properties().pixelsPerInch = Value; });
  }
  HRESULT get_PrintScale(int32_t* Value) override {
    return this->guarded([&] { *Value = int32_t(formOf().properties().printScale); });
  }
  HRESULT put_PrintScale(int32_t Value) override {
    return this->guarded([&] {
      // Same order as for the border style: check the range, then cast and store.
      if (Value < int32_t(forms::PrintScale::poNone) || Value > int32_t(forms::PrintScale::poPrintToFit))
        throw std::invalid_argument("Invalid property value");
      formOf().properties().printScale = forms::PrintScale(Value);
    });
  }
  // Has no setter beside it, like AlignDisabled and VisibleDockClientCount below: callers can only
  // read these through this class.
  HRESULT get_Active(VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = variantBool(formOf().active()); });
  }
  HRESULT get_HelpFile(std::string* Value) override {
    return this->guarded([&] { *Value = formOf().properties().helpFile; });
  }
  HRESULT put_HelpFile(const std::string& Value) override {
    return this->guarded([&] { formOf().properties().helpFile = Value; });
  }
  HRESULT get_SnapBuffer(int32_t* Value) override {
    return this->guarded([&] { *Value = formOf().properties().snapBuffer; });
  }
  HRESULT put_SnapBuffer(int32_t Value) override {
    return this->guarded([&] { formOf().properties().snapBuffer = Value; });
  }
  HRESULT get_AlignDisabled(VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = variantBool(formOf().properties().alignDisabled); });
  }
  HRESULT get_VisibleDockClientCount(int32_t* Value) override {
    return this->guarded([&] { *Value = formOf().properties().visibleDockClientCount; });
  }
  HRESULT get_Enabled(VARIANT_BOOL* Value) override {
    return this->guarded([&] { *Value = variantBool(formOf().enabled()); });
  }
  HRESULT put_Enabled(VARIANT_BOOL Value) override {
    return this->guarded([&] { formOf().setEnabled(Value != VARIANT_FALSE); });
  }

protected:
  // Protected, so nobody can delete a control through a pointer to this layer.
  ~ActiveFormImpl() override = default;

private:
  // The cast has no run-time check and relies on Derived being the real class. The form is asked
  // for on each access and never cached here.
  forms::Form& formOf() { return static_cast<Derived*>(this)->form(); }
};

}  // namespace velmo::com
