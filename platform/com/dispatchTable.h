#pragma once
// Table-driven dispatch. One table per interface lists its members (dispid, name, kind and
// parameters with names, types and directions); IDispatch and the type information are read
// from it. Member entries are made from the C++ method itself, which fixes the types:
//
//   const com::InterfaceTable& table() {
//     static const com::InterfaceTable t("IThing", IThing::iid, {
//       com::propget<&IThing::get_Caption>(DISPID_CAPTION, "Caption"),
//       com::propput<&IThing::put_Caption>(DISPID_CAPTION, "Caption"),
//       com::method<&IThing::Start>(0xE5, "Start", {"size", "stream", "port", "returnValue"},
//                                   "starts the stream of size index size on port"),
//     });
//     return t;
//   }
//
// Parameter types: int16_t (I2), int32_t (I4), VARIANT_BOOL (BOOL), BSTR or std::string (BSTR,
// UTF-8 inside), const VARIANT& (any); a pointer to one of them is an out-parameter (name it
// with com::inout(...) for an in-out one). A last out-parameter is the call's return value.
// Each entry may end with its help string, the one line a reference and a host's help show.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/com/automation.h"

namespace velmo::com {

// --- running members safely -----------------------------------------------------------------

// Runs body; an exception becomes E_UNEXPECTED with its text as the thread's error
// information. body returns HRESULT or nothing (S_OK). Clears old error information first.
template <class F>
HRESULT safeCall(F&& body) noexcept {
  SetErrorInfo(0, nullptr);
  try {
    if constexpr (std::is_same_v<decltype(body()), void>) {
      body();
      return S_OK;
    } else {
      return body();
    }
  } catch (const std::exception& e) {
    return failWith(E_UNEXPECTED, e.what());
  } catch (...) {
    return failWith(E_UNEXPECTED, "Unknown exception");
  }
}

// The thread an object was created on (its loop thread); calls from elsewhere are refused.
class ApartmentThread {
public:
  bool current() const { return std::this_thread::get_id() == id_; }
  // RPC_E_WRONG_THREAD with error text when called from another thread, else S_OK.
  HRESULT check() const;

private:
  std::thread::id id_ = std::this_thread::get_id();
};

// --- parameter binding ------------------------------------------------------------------------

struct ParamName {
  ParamName(const char* n) : name(n) {}
  ParamName(std::string n) : name(std::move(n)) {}
  std::string name;
  bool inout = false;
};
inline ParamName inout(std::string name) {
  ParamName p(std::move(name));
  p.inout = true;
  return p;
}

namespace detail {

template <class T>
struct Arg;  // how a VARIANT of the parameter's type becomes the C++ argument

template <class T, VARTYPE Vt, T VARIANT::*Field>
struct ValueArg {
  static constexpr VARTYPE vt = Vt;
  static constexpr bool pointer = false;
  explicit ValueArg(VARIANT& v) : value(v.*Field) {}
  T get() const { return value; }
  void finish(VARIANT&) {}
  T value;
};
template <class T, VARTYPE Vt, T VARIANT::*Field>
struct PointerArg {
  static constexpr VARTYPE vt = Vt;
  static constexpr bool pointer = true;
  explicit PointerArg(VARIANT& v) : variant(&v) {}
  T* get() const { return &(variant->*Field); }
  void finish(VARIANT&) {}
  VARIANT* variant;
};

template <>
struct Arg<int16_t> : ValueArg<int16_t, VT_I2, &VARIANT::iVal> {
  using ValueArg::ValueArg;
};
template <>
struct Arg<int32_t> : ValueArg<int32_t, VT_I4, &VARIANT::lVal> {
  using ValueArg::ValueArg;
};
template <>
struct Arg<VARIANT_BOOL> : ValueArg<VARIANT_BOOL, VT_BOOL, &VARIANT::boolVal> {
  using ValueArg::ValueArg;
};
template <>
struct Arg<BSTR> : ValueArg<BSTR, VT_BSTR, &VARIANT::bstrVal> {
  using ValueArg::ValueArg;
};
template <>
struct Arg<int16_t*> : PointerArg<int16_t, VT_I2, &VARIANT::iVal> {
  using PointerArg::PointerArg;
};
template <>
struct Arg<int32_t*> : PointerArg<int32_t, VT_I4, &VARIANT::lVal> {
  using PointerArg::PointerArg;
};
template <>
struct Arg<VARIANT_BOOL*> : PointerArg<VARIANT_BOOL, VT_BOOL, &VARIANT::boolVal> {
  using PointerArg::PointerArg;
};
template <>
struct Arg<BSTR*> : PointerArg<BSTR, VT_BSTR, &VARIANT::bstrVal> {
  using PointerArg::PointerArg;
};

template <>
struct Arg<std::string> {
  static constexpr VARTYPE vt = VT_BSTR;
  static constexpr bool pointer = false;
  explicit Arg(VARIANT& v) : value(utf8FromBstr(v.bstrVal)) {}
  const std::string& get() const { return value; }
  void finish(VARIANT&) {}
  std::string value;
};
template <>
struct Arg<std::string*> {
  static constexpr VARTYPE vt = VT_BSTR;
  static constexpr bool pointer = true;
  explicit Arg(VARIANT& v) : value(utf8FromBstr(v.bstrVal)) {}
  std::string* get() { return &value; }
  void finish(VARIANT& v) {
    SysFreeString(v.bstrVal);
    v.bstrVal = bstrFromUtf8(value);
  }
  std::string value;
};
template <>
struct Arg<VARIANT> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static constexpr bool pointer = false;
  explicit Arg(VARIANT& v) : variant(&v) {}
  const VARIANT& get() const { return *variant; }
  void finish(VARIANT&) {}
  VARIANT* variant;
};
template <>
struct Arg<VARIANT*> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static constexpr bool pointer = true;
  explicit Arg(VARIANT& v) : variant(&v) {}
  VARIANT* get() const { return variant; }
  void finish(VARIANT&) {}
  VARIANT* variant;
};

// const std::string& and const VARIANT& bind like their plain types.
template <class T>
using ArgOf = Arg<std::conditional_t<std::is_pointer_v<T>, T, std::remove_cvref_t<T>>>;

template <auto Fn>
struct MemberTraits;
template <class C, class... A, HRESULT (C::*Fn)(A...)>
struct MemberTraits<Fn> {
  using Class = C;
  static constexpr std::size_t arity = sizeof...(A);
  static std::vector<ParamDesc> params(const std::vector<ParamName>& names) {
    std::vector<ParamDesc> out;
    std::size_t i = 0;
    ((out.push_back(describe<ArgOf<A>>(names[i++]))), ...);
    if (!out.empty() && out.back().dir == ParamDir::out) out.back().retval = true;
    return out;
  }
  // object points at an O, which has C's method (O is C or derives from it).
  template <class O>
  static HRESULT call(void* object, VARIANT* args) {
    return callWith(static_cast<C*>(static_cast<O*>(object)), args, std::index_sequence_for<A...>{});
  }

private:
  template <class H>
  static ParamDesc describe(const ParamName& n) {
    return ParamDesc{n.name, H::vt, H::pointer ? (n.inout ? ParamDir::inout : ParamDir::out) : ParamDir::in, false};
  }
  template <std::size_t... I>
  static HRESULT callWith(C* object, VARIANT* args, std::index_sequence<I...>) {
    std::tuple<ArgOf<A>...> holders{ArgOf<A>(args[I])...};
    const HRESULT hr = (object->*Fn)(std::get<I>(holders).get()...);
    (std::get<I>(holders).finish(args[I]), ...);
    return hr;
  }
};

void requireNames(std::string_view member, std::size_t expected, std::size_t given);

template <class Object, class Traits>
using ObjectOf = std::conditional_t<std::is_void_v<Object>, typename Traits::Class, Object>;

template <auto Fn, class Object>
MemberDesc bind(DISPID dispid, std::string name, InvokeKind kind, std::vector<ParamName> names, std::string help) {
  using Traits = MemberTraits<Fn>;
  using O = ObjectOf<Object, Traits>;
  static_assert(std::is_base_of_v<typename Traits::Class, O>, "the method is not one of the object's");
  requireNames(name, Traits::arity, names.size());
  MemberDesc m;
  m.dispid = dispid;
  m.name = std::move(name);
  m.kind = kind;
  m.params = Traits::params(names);
  m.call = &Traits::template call<O>;
  m.objectType = &typeid(O);
  m.help = std::move(help);
  return m;
}

}  // namespace detail

// Object: the interface the table is for, when Fn is declared in a base interface of it.
template <auto Fn, class Object = void>
MemberDesc method(DISPID dispid, std::string name, std::vector<ParamName> params = {}, std::string help = {}) {
  return detail::bind<Fn, Object>(dispid, std::move(name), InvokeKind::method, std::move(params), std::move(help));
}
// Fn takes one out-parameter.
template <auto Fn, class Object = void>
MemberDesc propget(DISPID dispid, std::string name, std::string help = {}) {
  return detail::bind<Fn, Object>(dispid, std::move(name), InvokeKind::propget, {"Value"}, std::move(help));
}
// Fn takes one in-parameter.
template <auto Fn, class Object = void>
MemberDesc propput(DISPID dispid, std::string name, std::string help = {}) {
  return detail::bind<Fn, Object>(dispid, std::move(name), InvokeKind::propput, {"Value"}, std::move(help));
}
// An event of a dispatch-only event interface: no call, parameters as the sink gets them.
MemberDesc event(DISPID dispid, std::string name, std::vector<ParamDesc> params = {}, std::string help = {});
// The in-parameters events carry, by type.
inline ParamDesc textParam(std::string name) { return {std::move(name), VT_BSTR}; }
inline ParamDesc intParam(std::string name) { return {std::move(name), VT_I4}; }
inline ParamDesc boolParam(std::string name) { return {std::move(name), VT_BOOL}; }

// --- tables ----------------------------------------------------------------------------------

class InterfaceTable {
public:
  // Refuses (std::logic_error) duplicate members, a name with two dispids, members bound to
  // different classes, and properties with the wrong parameters.
  InterfaceTable(std::string name, const IID& iid, std::vector<MemberDesc> members);

  const std::string& name() const { return name_; }
  const IID& iid() const { return iid_; }
  const std::vector<MemberDesc>& members() const { return members_; }
  const std::type_info* objectType() const { return objectType_; }

  // kinds: DISPATCH_* bits; 0 for any kind.
  const MemberDesc* find(DISPID dispid, WORD kinds = 0) const;
  // Without regard to case; DISPID_UNKNOWN when there is no such member.
  DISPID idOfName(std::string_view name) const;

private:
  std::string name_;
  IID iid_;
  std::vector<MemberDesc> members_;
  const std::type_info* objectType_ = nullptr;
};

struct CoClassDesc {
  std::string name;
  CLSID clsid;
  const InterfaceTable* defaultInterface = nullptr;
  const InterfaceTable* defaultSource = nullptr;  // the event interface
};

ComPtr<ITypeInfo> makeTypeInfo(const InterfaceTable& table);
ComPtr<ITypeInfo> makeTypeInfo(const CoClassDesc& coclass);

// IDispatch::GetIDsOfNames over a table: names[0] is the member, further names its
// parameters (their positions). DISP_E_UNKNOWNNAME when one is not found.
HRESULT idsOfNames(const InterfaceTable& table, OLECHAR** names, UINT count, DISPID* ids);

// IDispatch::Invoke over a table: picks the member of that dispid and kind, checks the
// argument count (a last out-parameter may be left to the return value), coerces the
// arguments, calls, and writes back out-parameters and the return value.
HRESULT invokeTable(const InterfaceTable& table, void* object, DISPID dispid, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// The codes a call through IDispatch (or a dual interface's vtable) answers besides S_OK, in
// the order the controls' reference lists them; each comes with the error information's text
// where the call sets one.
struct CallFailure {
  HRESULT code;
  const char* name;
  const char* meaning;
};
const std::vector<CallFailure>& callFailures();

// std::logic_error unless the table's members were bound to methods of type.
void requireTableType(const InterfaceTable& table, const std::type_info& type);

// IDispatch for a dual interface I, read from Derived::dispatchTable() (a static function
// returning the table). Derived implements I's methods, each body inside guarded(), so that
// vtable and dispatch callers meet the same rules.
template <class I, class Derived>
class DispatchImpl : public I {
public:
  DispatchImpl() : table_(Derived::dispatchTable()) { requireTableType(table_, typeid(I)); }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    *info = makeTypeInfo(table_).detach();
    return S_OK;
  }
  HRESULT GetIDsOfNames(const IID&, OLECHAR** names, UINT count, LCID, DISPID* ids) override {
    return idsOfNames(table_, names, count, ids);
  }
  HRESULT Invoke(DISPID dispid, const IID&, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    if (const HRESULT hr = thread_.check(); FAILED(hr)) return hr;
    return invokeTable(table_, static_cast<void*>(static_cast<I*>(this)), dispid, flags, params, result, excepInfo,
                       argErr);
  }

protected:
  ~DispatchImpl() override = default;
  const ApartmentThread& apartment() const { return thread_; }
  // The rules of every method: only on the object's loop thread; exceptions become E_UNEXPECTED.
  template <class F>
  HRESULT guarded(F&& body) const {
    if (const HRESULT hr = thread_.check(); FAILED(hr)) return hr;
    return safeCall(std::forward<F>(body));
  }

private:
  const InterfaceTable& table_;
  ApartmentThread thread_;
};

// IProvideClassInfo from Derived::classInfo() (a static function returning the description).
template <class Derived>
class ProvideClassInfoImpl : public IProvideClassInfo {
public:
  HRESULT GetClassInfo(ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = makeTypeInfo(Derived::classInfo()).detach();
    return S_OK;
  }

protected:
  ~ProvideClassInfoImpl() override = default;
};

}  // namespace velmo::com
