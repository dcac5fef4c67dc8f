#pragma once
// Automation: IDispatch with its argument block, the type descriptions that dispatch tables
// are made of, ITypeInfo over them, and the per-thread error information.

#include <string>
#include <typeinfo>
#include <string_view>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace velmo::com {

inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_ENABLED = -514;
inline constexpr DISPID DISPID_CAPTION = -518;

// Arguments in reverse order: rgvarg[0] is the last one.
struct DISPPARAMS {
  VARIANTARG* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};

struct EXCEPINFO {
  WORD wCode = 0;
  WORD wReserved = 0;
  BSTR bstrSource = nullptr;
  BSTR bstrDescription = nullptr;
  BSTR bstrHelpFile = nullptr;
  DWORD dwHelpContext = 0;
  HRESULT scode = S_OK;
};
// Frees the texts and zeroes the block.
void clearExcepInfo(EXCEPINFO* info);

// --- type descriptions --------------------------------------------------------------------

enum class InvokeKind { method = DISPATCH_METHOD, propget = DISPATCH_PROPERTYGET, propput = DISPATCH_PROPERTYPUT };
enum class ParamDir { in, out, inout };

struct ParamDesc {
  std::string name;
  VARTYPE type = VT_EMPTY;  // VT_I2, VT_I4, VT_BOOL, VT_BSTR or VT_VARIANT
  ParamDir dir = ParamDir::in;
  bool retval = false;  // the out-parameter scripting hosts get as the call's value
};


struct MemberDesc {
  DISPID dispid = DISPID_UNKNOWN;
  std::string name;
  InvokeKind kind = InvokeKind::method;
  std::vector<ParamDesc> params;  // declaration order
  std::string help;               // one line: what the member does, or when the event fires (the help string)
  // Runs the member on an object of the table's interface; null for events.
  // args are in declaration order, each already of its parameter's type.
  HRESULT (*call)(void* object, VARIANT* args) = nullptr;
  const std::type_info* objectType = nullptr;  // the class call expects
};

enum class TypeKind { dispatch, coclass };
inline constexpr int IMPLTYPEFLAG_FDEFAULT = 1;
inline constexpr int IMPLTYPEFLAG_FSOURCE = 2;

class ITypeInfo : public IUnknown {
public:
  static constexpr IID iid = guidLiteral("{00020401-0000-0000-C000-000000000046}");
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetGuid(GUID* guid) = 0;
  virtual HRESULT GetKind(TypeKind* kind) = 0;
  // Members in table order; the descriptions live as long as the type information.
  virtual HRESULT GetMemberCount(UINT* count) = 0;
  virtual HRESULT GetMember(UINT index, const MemberDesc** member) = 0;
  // kind 0 accepts any kind.
  virtual HRESULT FindMember(DISPID dispid, WORD kinds, const MemberDesc** member) = 0;
  virtual HRESULT GetIDsOfNames(OLECHAR** names, UINT count, DISPID* ids) = 0;
  // For a coclass: its interfaces with IMPLTYPEFLAG_* flags.
  virtual HRESULT GetImplTypeCount(UINT* count) = 0;
  virtual HRESULT GetImplType(UINT index, ITypeInfo** info, int* flags) = 0;
};

class IDispatch : public IUnknown {
public:
  static constexpr IID iid = IID_IDispatch;
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(const IID& riid, OLECHAR** names, UINT count, LCID lcid, DISPID* ids) = 0;
  // A failing member's result comes back as it is; its text is the thread's error
  // information and, when excepInfo is given, its description.
  virtual HRESULT Invoke(DISPID dispid, const IID& riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argErr) = 0;
};

// Lets a host find the class's type information, its event interface among it.
class IProvideClassInfo : public IUnknown {
public:
  static constexpr IID iid = guidLiteral("{B196B283-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;
};

// --- error information --------------------------------------------------------------------

class IErrorInfo : public IUnknown {
public:
  static constexpr IID iid = guidLiteral("{1CF2B120-547D-101B-8E65-08002B2BD119}");
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
};

// The calling thread's error information: set by a failing call, taken (and cleared) by
// the caller that reads it.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);  // S_FALSE when there is none
ComPtr<IErrorInfo> makeErrorInfo(std::string_view descriptionUtf8, std::string_view sourceUtf8 = {},
                                 const GUID& iid = GUID_NULL);

// Sets the thread's error text and returns hr, for "return failWith(E_UNEXPECTED, ...)".
HRESULT failWith(HRESULT hr, std::string_view descriptionUtf8);
// The thread's error text without taking it; empty when none is set.
std::string peekErrorText();
// Takes the thread's error text; empty when none is set.
std::string takeErrorText();

}  // namespace velmo::com
