/*
 * Checks tables of interface members when they are built, and then answers name lookups and calls
 * from them. A table's constructor refuses inconsistent entries, so later lookups can take the
 * first match. A call picks a member by dispid and flags, converts the caller's arguments into a
 * private array in declaration order, runs the member on that array, and copies results back after
 * success. Callers look names up first and then invoke with the dispid they got.
 */
#include "platform/com/dispatchTable.h"

#include <cctype>
#include <stdexcept>

namespace velmo::com {

namespace {

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Compares byte by byte. The cast to unsigned char is needed because tolower is undefined for
  // negative values, which bytes of non-ASCII UTF-8 can give where char is signed.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The enumerator's value doubles as its bit in the dispatch flags, which is why it can be masked
// against kinds and flags directly.
WORD kindBit(InvokeKind k) { return static_cast<WORD>(k); }

std::string describe(const InterfaceTable& table, const MemberDesc& m) { return table.name() + "." + m.name; }

}  // namespace

HRESULT ApartmentThread::check() const {
  if (current()) return S_OK;
  return failWith(RPC_E_WRONG_THREAD, "The object was called from a thread other than the one that created it");
}

namespace detail {

// Runs while a table's entries are being made, before MemberTraits::params indexes the names by
// parameter position. A four-parameter method given three names stops here instead of reading past
// the list.
void requireNames(std::string_view member, std::size_t expected, std::size_t given) {
  if (expected != given)
    throw std::logic_error("dispatch table: " + std::string(member) + " takes " + std::to_string(expected) +
                           " parameters, " + std::to_string(given) + " names given");
}

}  // namespace detail

// Sets neither call nor objectType. The table constructor therefore skips the class check for
// events, and invokeTable answers DISP_E_MEMBERNOTFOUND for a member without a call.
MemberDesc event(DISPID dispid, std::string name, std::vector<ParamDesc> params, std::string help) {
  MemberDesc m;
  m.dispid = dispid;
  m.name = std::move(name);
  m.kind = InvokeKind::method;
  m.params = std::move(params);
  m.help = std::move(help);
  return m;
}

InterfaceTable::InterfaceTable(std::string name, const IID& iid, std::vector<MemberDesc> members)
    : name_(std::move(name)), iid_(iid), members_(std::move(members)) {
  // Each entry is checked against those before it, so every pair is compared once. A throw here
  // means the table never comes into being.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const MemberDesc& m = members_[i];
    if (m.objectType) {
      if (objectType_ && *objectType_ != *m.objectType)
        throw std::logic_error("dispatch table: " + describe(*this, m) + " is bound to another class");
      objectType_ = m.objectType;
    }
    if (m.kind == InvokeKind::propput && (m.params.size() != 1 || m.params[0].dir != ParamDir::in))
      throw std::logic_error("dispatch table: " + describe(*this, m) + " must take one in-parameter");
    if (m.kind == InvokeKind::propget && (m.params.size() != 1 || !m.params[0].retval))
      throw std::logic_error("dispatch table: " + describe(*this, m) + " must take one out-parameter");
    for (std::size_t j = 0; j < i; ++j) {
      const MemberDesc& o = members_[j];
      if (o.dispid == m.dispid && o.kind == m.kind)
        throw std::logic_error("dispatch table: " + describe(*this, m) + " repeats dispid " +
                               std::to_string(m.dispid));
      // Both tests must agree. A get and a put of Caption under one dispid give true and true and
      // pass; Caption under two dispids gives true and false and throws, as do two names on one
      // dispid.
      if (sameNoCase(o.name, m.name) != (o.dispid == m.dispid))
        throw std::logic_error("dispatch table: " + describe(*this, m) + " and " + o.name +
                               " must share a dispid exactly when they share a name");
    }
  }
}

// The pointer refers into the table's own vector, so it is good for as long as the table lives.
// With kinds 0, a property that has both a get and a put yields whichever was listed first.
const MemberDesc* InterfaceTable::find(DISPID dispid, WORD kinds) const {
  for (const MemberDesc& m : members_)
    if (m.dispid == dispid && (kinds == 0 || (kinds & kindBit(m.kind)))) return &m;
  return nullptr;
}

// The first match is enough, since the constructor guarantees that entries sharing a name share a
// dispid.
DISPID InterfaceTable::idOfName(std::string_view name) const {
  for (const MemberDesc& m : members_)
    if (sameNoCase(m.name, name)) return m.dispid;
  return DISPID_UNKNOWN;
}

// A table with no bound methods, such as one made of events, has no object type and passes for any
// type.
void requireTableType(const InterfaceTable& table, const std::type_info& type) {
  if (table.objectType() && *table.objectType() != type)
    throw std::logic_error("dispatch table " + table.name() + " belongs to another interface");
}

const std::vector<CallFailure>& callFailures() {
  static const std::vector<CallFailure> failures = {
      {E_UNEXPECTED, "E_UNEXPECTED", "the member failed; the text says why"},
      {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME", "no member (or parameter) of that name, from GetIDsOfNames"},
      {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND",
       "no member of that dispid and kind, as a property put on a read-only one"},
      {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT",
       "not as many arguments as the member takes (a value in the return value's place is one too many)"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH",
       "an argument cannot be read as its parameter's type, or an out-parameter was not passed by reference"},
      {DISP_E_OVERFLOW, "DISP_E_OVERFLOW", "a number does not fit its parameter's type"},
      {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS", "named arguments, which only a property put's value may be"},
      {E_POINTER, "E_POINTER", "a pointer the call needs is null"},
      {RPC_E_WRONG_THREAD, "RPC_E_WRONG_THREAD", "called from another thread than the one that created the control"},
  };
  return failures;
}

// An unknown name does not stop the loop: the remaining slots are still filled, and the failure is
// returned at the end. With the members Start(size, stream, port, returnValue), the names "start"
// and "port" give Start's dispid and 2.
HRESULT idsOfNames(const InterfaceTable& table, OLECHAR** names, UINT count, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  if (count == 0) return S_OK;
  HRESULT hr = S_OK;
  const DISPID id = table.idOfName(utf8FromOleString(names[0]));
  ids[0] = id;
  if (id == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  const MemberDesc* member = id == DISPID_UNKNOWN ? nullptr : table.find(id);
  for (UINT i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    if (member) {
      const std::string param = utf8FromOleString(names[i]);
      for (std::size_t p = 0; p < member->params.size(); ++p)
        if (sameNoCase(member->params[p].name, param)) ids[i] = static_cast<DISPID>(p);
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

namespace {

// Picks the member: a method first, then a property get, then a put, as the flags allow.
const MemberDesc* pickMember(const InterfaceTable& table, DISPID dispid, WORD flags) {
  // Hosts may set the method and property-get flags together, so the order decides. Flags for a
  // put by reference are served by the ordinary put entry.
  for (InvokeKind k : {InvokeKind::method, InvokeKind::propget, InvokeKind::propput}) {
    WORD want = kindBit(k);
    if (k == InvokeKind::propput) want |= DISPATCH_PROPERTYPUTREF;
    if (flags & want)
      if (const MemberDesc* m = table.find(dispid, kindBit(k))) return m;
  }
  return nullptr;
}

// Writes an out value back into a caller's reference.
HRESULT writeBack(VARIANT& target, const VARIANT& value) {
  // The mask drops VT_BYREF, leaving the type the caller's reference points at.
  const VARTYPE base = target.vt & VT_TYPEMASK;
  if (base == VT_VARIANT) return VariantCopy(target.pvarVal, &value);
  Variant converted;
  // Conversion goes to a temporary first, so a value that cannot be converted leaves the caller's
  // variable as it was.
  if (const HRESULT hr = VariantChangeType(&converted, &value, 0, base); FAILED(hr)) return hr;
  switch (base) {
    case VT_I2: *target.piVal = converted.iVal; break;
    case VT_I4: *target.plVal = converted.lVal; break;
    case VT_BOOL: *target.pboolVal = converted.boolVal; break;
    case VT_BSTR:
      // The caller's old string is freed before the new one replaces it. Ownership then moves to
      // the caller, so the temporary is emptied to keep it from freeing the same string.
      SysFreeString(*target.pbstrVal);
      *target.pbstrVal = converted.bstrVal;
      converted.bstrVal = nullptr;
      converted.vt = VT_EMPTY;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

void fillExcepInfo(EXCEPINFO* info, HRESULT hr) {
  if (!info) return;
  clearExcepInfo(info);
  info->scode = hr;
  info->bstrDescription = bstrFromUtf8(peekErrorText());
}

}  // namespace

HRESULT invokeTable(const InterfaceTable& table, void* object, DISPID dispid, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  if (!params) return E_POINTER;
  if (params->cArgs && !params->rgvarg) return E_POINTER;
  const MemberDesc* member = pickMember(table, dispid, flags);
  if (!member || !member->call) return DISP_E_MEMBERNOTFOUND;

  // Named arguments: only the value of a property put.
  if (params->cNamedArgs > 0) {
    // A property put is expected to tag its value with DISPID_PROPERTYPUT; an untagged value is
    // accepted too, because this check runs just when named arguments are present.
    const bool putValue = member->kind == InvokeKind::propput && params->cNamedArgs == 1 &&
                          params->rgdispidNamedArgs && params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
    if (!putValue) return DISP_E_NONAMEDARGS;
  }

  const std::size_t declared = member->params.size();
  const std::size_t given = params->cArgs;
  const bool hasRetval = declared > 0 && member->params.back().retval;
  // With four declared parameters, the last a return value, a caller may pass four arguments or
  // three; in the second case the value goes to result.
  const bool retvalLeft = hasRetval && given == declared - 1;
  if (given != declared && !retvalLeft) return DISP_E_BADPARAMCOUNT;
  // A value where the return value's reference would go is one argument too many, not an
  // argument of the wrong type: a script that passes an extra value to a function hears so.
  if (hasRetval && given == declared && !(params->rgvarg[0].vt & VT_BYREF)) return DISP_E_BADPARAMCOUNT;

  // work[i] is parameter i (declaration order); the caller's arguments run backwards.
  std::vector<Variant> work(declared);
  // Indexes from given, not declared, so it also holds when the return value is left out. With
  // three arguments, parameter 0 is rgvarg[2]. It must not be used for i >= given.
  auto callerArg = [&](std::size_t i) -> VARIANT& { return params->rgvarg[given - 1 - i]; };
  for (std::size_t i = 0; i < declared; ++i) {
    const ParamDesc& p = member->params[i];
    const bool passed = i < given;
    if (passed && p.dir != ParamDir::in && !(callerArg(i).vt & VT_BYREF)) {
      // The reported index is the position in rgvarg, not the parameter's position.
      if (argErr) *argErr = static_cast<UINT>(given - 1 - i);
      return DISP_E_TYPEMISMATCH;
    }
    if (passed && p.dir != ParamDir::out) {
      const HRESULT hr = VariantChangeType(&work[i], &callerArg(i), 0, p.type);
      if (FAILED(hr)) {
        if (argErr) *argErr = static_cast<UINT>(given - 1 - i);
        // Overflow keeps its own code; other conversion failures are reported as a type mismatch.
        return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
      }
    } else if (p.type != VT_VARIANT) {
      work[i].vt = p.type;  // zero of its type, for the member to fill
    }
  }

  HRESULT hr;
  try {
    // The member sees the converted copies, so nothing reaches the caller's variables if it fails
    // or throws.
    hr = member->call(object, work.data());
  } catch (const std::exception& e) {
    hr = failWith(E_UNEXPECTED, e.what());
  } catch (...) {
    hr = failWith(E_UNEXPECTED, "Unknown exception");
  }
  if (FAILED(hr)) {
    fillExcepInfo(excepInfo, hr);
    return hr;
  }

  for (std::size_t i = 0; i < declared; ++i) {
    const ParamDesc& p = member->params[i];
    if (p.dir == ParamDir::in) continue;
    if (i < given) {
      // A failed write-back ends the call, but values already written for earlier parameters stay
      // written.
      if (const HRESULT w = writeBack(callerArg(i), work[i]); FAILED(w)) return w;
    } else if (result) {
      // Reached when the caller left the return value out. Clearing releases what result held, and
      // detach hands over the new value without a copy.
      VariantClear(result);
      *result = work[i].detach();
    }
  }
  return hr;
}

}  // namespace velmo::com
