/*
 * Turns member descriptions into readable entries for help text. membersOf collects the
 * descriptions from type information; describeMembers then makes one entry for a method or event
 * and folds the get and put of a property into one. Signatures are built from the parameter list
 * and the type names.
 */
#include "platform/com/memberText.h"

#include <algorithm>

namespace velmo::com {

std::string vartypeName(VARTYPE type) {
  switch (type) {
    case VT_BSTR: return "BSTR";
    case VT_I4: return "I4";
    case VT_BOOL: return "BOOL";
    case VT_I2: return "I2";
    case VT_VARIANT: return "VARIANT";
    // Other types show as their number: VT_EMPTY gives "VT 0".
    default: return "VT " + std::to_string(type);
  }
}

namespace {

// The return value is held back until the end: a I4, b I4 and a retval c I4 give "(a I4, b I4) ->
// c I4".
std::string parameterList(const MemberDesc& member) {
  std::string list, value;
  for (const ParamDesc& p : member.params) {
    if (p.retval) {
      value = " -> " + p.name + " " + vartypeName(p.type);
      continue;
    }
    if (!list.empty()) list += ", ";
    if (p.dir == ParamDir::out) list += "out ";
    if (p.dir == ParamDir::inout) list += "inout ";
    list += p.name + " " + vartypeName(p.type);
  }
  return "(" + list + ")" + value;
}

}  // namespace

std::vector<MemberText> describeMembers(const std::vector<const MemberDesc*>& members, bool events) {
  std::vector<MemberText> out;
  for (const MemberDesc* m : members) {
    if (m->kind == InvokeKind::method) {
      out.push_back({events ? MemberText::Kind::event : MemberText::Kind::method, m->dispid, m->name,
                     parameterList(*m), m->help});
      continue;
    }
    auto same = std::find_if(out.begin(), out.end(), [&](const MemberText& t) {
      return t.kind == MemberText::Kind::property && t.dispid == m->dispid;
    });
    // The first half seen supplies the name, type and place in the list; the second turns "BSTR,
    // read only" into "BSTR, read/write".
    if (same == out.end()) {
      const VARTYPE type = m->params.empty() ? VT_EMPTY : m->params.front().type;
      out.push_back({MemberText::Kind::property, m->dispid, m->name,
                     vartypeName(type) + (m->kind == InvokeKind::propget ? ", read only" : ", write only"), m->help});
      continue;
    }
    // The other half of a property.
    same->signature = same->signature.substr(0, same->signature.find(',')) + ", read/write";
    if (same->help.empty()) same->help = m->help;
  }
  return out;
}

// The vector holds pointers, not copies, so it must not outlive the descriptions; members that
// cannot be read are left out.
std::vector<const MemberDesc*> membersOf(ITypeInfo& info) {
  std::vector<const MemberDesc*> members;
  UINT count = 0;
  if (FAILED(info.GetMemberCount(&count))) return members;
  for (UINT i = 0; i < count; ++i) {
    const MemberDesc* member = nullptr;
    if (SUCCEEDED(info.GetMember(i, &member)) && member) members.push_back(member);
  }
  return members;
}

}  // namespace velmo::com
