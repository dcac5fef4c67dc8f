// The standard ActiveForm properties and events, on a small control made of them.

#include <gtest/gtest.h>

#include "platform/com/tests/comTestSupport.h"
#include "platform/forms/activeForm.h"

namespace {

using namespace velmo;
using namespace velmo::com;
using forms::Form;
namespace support = velmo::com::testing;

// Derived from IActiveForm, so one dispatch table can serve the standard form members and Ping
// together.
class IFormControl : public forms::IActiveForm {
public:
  static constexpr IID iid = guidLiteral("{0B9A4C10-7E21-4C3B-9F52-6D1E2A3B4C5D}");
  virtual HRESULT Ping(int32_t* answer) = 0;
};
inline constexpr IID DIID_IFormControlEvents = guidLiteral("{0B9A4C11-7E21-4C3B-9F52-6D1E2A3B4C5D}");

class FormControl final
    : public ComObject<forms::ActiveFormImpl<IFormControl, FormControl>, ConnectionPointContainerImpl<FormControl>> {
public:
  // Built at the first call and shared by all instances. Ping is added at 0xE0, clear of the
  // standard ids 0xC9 to 0xD8 looked up below.
  static const InterfaceTable& dispatchTable() {
    static const InterfaceTable t("IFormControl", IFormControl::iid,
                                  forms::withActiveFormProperties<IFormControl>({
                                      method<&IFormControl::Ping>(0xE0, "Ping", {"answer"}),
                                  }));
    return t;
  }
  static const InterfaceTable& eventTable() {
    static const InterfaceTable t("IFormControlEvents", DIID_IFormControlEvents, forms::withActiveFormEvents({}));
    return t;
  }

  // A sink hears only what is forwarded, so forwarding is set up here, before anyone can reach the
  // form to raise an event.
  FormControl() {
    form_.setCaption("FormControl");
    forms::forwardActiveFormEvents(form_, events());
  }
  // Runs while the control is still whole: form_ and then the base with the connection points are
  // torn down only after this body.
  ~FormControl() override { form_.destroy(); }

  Form& activeForm() { return form_; }
  HRESULT Ping(int32_t* answer) override {
    return guarded([&] { *answer = 1; });
  }

private:
  Form form_{"TFormControl"};
};

struct ActiveFormTest : ::testing::Test {
  loop::Loop& loop = loop::Loop::forThisThread();
  ComPtr<FormControl> control = makeObject<FormControl>();
  // Borrowed, without a reference of its own; control, declared before it, keeps the object alive.
  IDispatch* dispatch = static_cast<IFormControl*>(control.get());
};

TEST_F(ActiveFormTest, PropertiesHaveTheirDispidsAndReachTheForm) {
  struct Case {
    const char* name;
    DISPID dispid;
  } cases[] = {{"Visible", 0xC9},
               {"AutoScroll", 0xCA},
               {"AxBorderStyle", 0xCC},
               {"Caption", -0x206},
               {"PixelsPerInch", 0xCE},
               {"PrintScale", 0xCF},
               {"Active", 0xD1},
               {"HelpFile", 0xD3},
               {"SnapBuffer", 0xD5},
               {"AlignDisabled", 0xD7},
               {"VisibleDockClientCount", 0xD8},
               {"Enabled", -0x202},
               {"Ping", 0xE0}};
  // COM keeps negative dispids for its standard members, which is why Caption and Enabled stand
  // apart from the others.
  for (const Case& c : cases) EXPECT_EQ(support::idOf(dispatch, c.name), c.dispid) << c.name;

  Variant v;
  ASSERT_EQ(support::invoke(dispatch, "Caption", {}, &v, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(utf8FromBstr(v.bstrVal), "FormControl");
  ASSERT_EQ(support::invoke(dispatch, "Visible", {Variant(true)}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  EXPECT_TRUE(control->activeForm().shown());
  ASSERT_EQ(support::invoke(dispatch, "PrintScale", {Variant(2)}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  // The number 2 put through dispatch arrives in the form as the enumerator.
  EXPECT_EQ(control->activeForm().properties().printScale, forms::PrintScale::poPrintToFit);
  ASSERT_EQ(support::invoke(dispatch, "PixelsPerInch", {}, &v, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(v.lVal, 96);

  // A value outside the enumeration fails the put and leaves its reason in the error text.
  EXPECT_EQ(support::invoke(dispatch, "AxBorderStyle", {Variant(7)}, nullptr, DISPATCH_PROPERTYPUT), E_UNEXPECTED);
  EXPECT_EQ(takeErrorText(), "Invalid property value");
  // Active has an id, as checked above, but no put, so the assignment finds no member.
  EXPECT_EQ(support::invoke(dispatch, "Active", {Variant(true)}, nullptr, DISPATCH_PROPERTYPUT),
            DISP_E_MEMBERNOTFOUND);
  ASSERT_EQ(support::invoke(dispatch, "Ping", {}, &v), S_OK);
  EXPECT_EQ(v.lVal, 1);
}

TEST_F(ActiveFormTest, FormEventsReachTheSinkAndAKeyItChangesReachesTheForm) {
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(control->FindConnectionPoint(DIID_IFormControlEvents, point.out()), S_OK);
  auto sink = makeObject<support::RecordingSink>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink->unknown(), &cookie), S_OK);

  Form& form = control->activeForm();
  form.activate();
  form.clickForm();
  form.dblClick();
  form.paint();
  form.deactivate();
  // The sink writes this into the key it is handed, and keyPress returns what is left of it.
  sink->keyAnswer = 0;
  EXPECT_EQ(form.keyPress('a'), 0) << "the host suppressed the key";
  std::vector<DISPID> seen;
  for (const auto& call : sink->calls) seen.push_back(call.dispid);
  // In the order raised, not in numeric order: activate, click, double click, paint (0xD0),
  // deactivate (0xCE), key press.
  EXPECT_EQ(seen, (std::vector<DISPID>{0xC9, 0xCA, 0xCC, 0xD0, 0xCE, 0xCF}));
  // The record holds the key as it arrived, before the sink's 0 replaced it.
  EXPECT_EQ(sink->calls.back().args[0].iVal, 'a');
}

}  // namespace
