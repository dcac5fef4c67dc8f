#pragma once
// The members of an interface as text: one entry a member, with its signature and its help
// string, for a host's help and for the reference of the controls.

#include <string>
#include <vector>

#include "platform/com/automation.h"

namespace velmo::com {

// "BSTR", "I4", "BOOL", "I2" or "VARIANT".
std::string vartypeName(VARTYPE type);

struct MemberText {
  enum class Kind { method, property, event };
  Kind kind = Kind::method;
  DISPID dispid = DISPID_UNKNOWN;
  std::string name;
  // Methods and events: "(a I4, out b BSTR) -> c BOOL" ("-> c" for the return value);
  // properties: "BSTR, read/write" (or "read only").
  std::string signature;
  std::string help;
};

// In table order; a property's get and put make one entry (the help of either). events: the
// members are an event interface's.
std::vector<MemberText> describeMembers(const std::vector<const MemberDesc*>& members, bool events);

// The members of type information (an interface's or an event interface's).
std::vector<const MemberDesc*> membersOf(ITypeInfo& info);

}  // namespace velmo::com
