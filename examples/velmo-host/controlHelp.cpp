/*
 * Turns a control's type information into the lines of its help. Methods and properties come from
 * the control's own ITypeInfo, events from the source interface that eventInfo finds through the
 * class information, and addSection formats one kind at a time. Where a control does not offer one
 * of these, its sections are left out without an error.
 */
#include "examples/velmo-host/controlHelp.h"

#include "platform/com/memberText.h"

namespace velmo::examples {

using namespace velmo::com;

namespace {

// The event interface: the default source of the control's class.
ComPtr<ITypeInfo> eventInfo(IDispatch& control) {
  ComPtr<IProvideClassInfo> provide;
  ComPtr<ITypeInfo> coclass;
  if (FAILED(control.QueryInterface(IProvideClassInfo::iid, provide.outVoid())) ||
      FAILED(provide->GetClassInfo(coclass.out())))
    return {};
  UINT count = 0;
  coclass->GetImplTypeCount(&count);
  // The first interface flagged as a source is taken. If the count cannot be read it stays 0, and
  // the result is empty.
  for (UINT i = 0; i < count; ++i) {
    ComPtr<ITypeInfo> info;
    int flags = 0;
    if (SUCCEEDED(coclass->GetImplType(i, info.out(), &flags)) && (flags & IMPLTYPEFLAG_FSOURCE)) return info;
  }
  return {};
}

void addSection(std::vector<std::string>& lines, const char* heading, const std::vector<MemberText>& members,
                MemberText::Kind kind) {
  bool first = true;
  for (const MemberText& m : members) {
    if (m.kind != kind) continue;
    // The heading waits for the first matching member, so a kind without members leaves no line at
    // all.
    if (first) lines.emplace_back(heading);
    first = false;
    lines.push_back("  " + m.name + (kind == MemberText::Kind::property ? " " : "") + m.signature);
    if (!m.help.empty()) lines.push_back("      " + m.help);
  }
}

}  // namespace

std::vector<std::string> ControlHelp(IDispatch& control) {
  std::vector<std::string> lines;
  ComPtr<ITypeInfo> info;
  if (SUCCEEDED(control.GetTypeInfo(0, 0, info.out())) && info) {
    const auto members = describeMembers(membersOf(*info), false);
    addSection(lines, "methods:", members, MemberText::Kind::method);
    addSection(lines, "properties:", members, MemberText::Kind::property);
  }
  if (auto events = eventInfo(control))
    addSection(lines, "events:", describeMembers(membersOf(*events), true), MemberText::Kind::event);
  return lines;
}

}  // namespace velmo::examples
