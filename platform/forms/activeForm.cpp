/*
 * Builds the head of a control's event table and links a form's handlers to its connection point.
 * Both work from the same DISPID constants, so the id fired is the id described.
 */
#include "platform/forms/activeForm.h"

namespace velmo::forms {

std::vector<com::MemberDesc> withActiveFormEvents(std::vector<com::MemberDesc> events) {
  std::vector<com::MemberDesc> all{
      com::event(DISPID_OnActivate, "OnActivate", {}, "the form was activated"),
      com::event(DISPID_OnClick, "OnClick", {}, "the form was clicked"),
      com::event(DISPID_OnCreate, "OnCreate", {},
                 "the form was created; this happens before a host can connect, so no host receives it"),
      com::event(DISPID_OnDblClick, "OnDblClick", {}, "the form was double-clicked"),
      com::event(DISPID_OnDestroy, "OnDestroy", {}, "the control is destroyed; the last event it fires"),
      com::event(DISPID_OnDeactivate, "OnDeactivate", {}, "the form was deactivated"),
      com::event(DISPID_OnKeyPress, "OnKeyPress", {{"Key", com::VT_I2, com::ParamDir::inout}},
                 "a key was pressed on the form; the host may change Key (0 suppresses it)"),
      com::event(DISPID_OnPaint, "OnPaint", {}, "the form painted itself"),
  };
  all.insert(all.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  return all;
}

void forwardActiveFormEvents(Form& form, com::ConnectionPoint& events) {
  // The handlers keep a reference to events, so the connection point must outlive them on the
  // form. Existing handlers in these slots are replaced.
  auto fire = [&events](com::DISPID id) { return [&events, id] { events.fire(id); }; };
  form.onActivate = fire(DISPID_OnActivate);
  form.onClick = fire(DISPID_OnClick);
  form.onCreate = fire(DISPID_OnCreate);
  form.onDblClick = fire(DISPID_OnDblClick);
  form.onDeactivate = fire(DISPID_OnDeactivate);
  form.onPaint = fire(DISPID_OnPaint);
  // Key travels by reference: a sink that writes 0 changes the form's own variable, which the form
  // can read once fire() returns.
  form.onKeyPress = [&events](int16_t& key) { events.fire(DISPID_OnKeyPress, com::Variant::ref(&key)); };
}

}  // namespace velmo::forms
