#pragma once
// VARIANT for the types the controls use: EMPTY, I2, I4, BOOL, BSTR, ERROR, DISPATCH, UNKNOWN,
// and references to them (VT_BYREF). VariantChangeType coerces as scripting hosts need:
// "5000" to I4, any non-zero number to true.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"

namespace velmo::com {

class IUnknown;
class IDispatch;

using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

// The 16-bit Boolean: true is -1. A distinct type so that tables tell it from I2.
enum VARIANT_BOOL : int16_t { VARIANT_FALSE = 0, VARIANT_TRUE = -1 };
constexpr VARIANT_BOOL variantBool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }
// Any value but VARIANT_FALSE is true, as callers may pass 1.
constexpr bool isTrue(VARIANT_BOOL v) { return v != VARIANT_FALSE; }

struct VARIANT {
  VARTYPE vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    int16_t iVal;
    int32_t lVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    int16_t* piVal;
    int32_t* plVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    void* byref;
  };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
// dest := a deep copy of src (BSTRs copied, interfaces AddRef'ed). dest is cleared first.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Like VariantCopy, but a reference is followed and its value copied.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// dest := src converted to type vt (references followed). dest may be src.
// DISP_E_TYPEMISMATCH when the value cannot be read as vt, DISP_E_OVERFLOW when it does not fit.
inline constexpr uint16_t VARIANT_ALPHABOOL = 0x2;  // BOOL to BSTR as "True"/"False", not "-1"/"0"
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt);

// A VARIANT that clears itself.
class Variant : public VARIANT {
public:
  Variant() { VariantInit(this); }
  Variant(int32_t v) : Variant() { vt = VT_I4, lVal = v; }
  Variant(int16_t v) : Variant() { vt = VT_I2, iVal = v; }
  Variant(VARIANT_BOOL v) : Variant() { vt = VT_BOOL, boolVal = v; }
  Variant(bool v) : Variant(variantBool(v)) {}
  Variant(std::string_view utf8) : Variant() { vt = VT_BSTR, bstrVal = bstrFromUtf8(utf8); }
  Variant(const char* utf8) : Variant(std::string_view(utf8)) {}
  Variant(const std::string& utf8) : Variant(std::string_view(utf8)) {}
  Variant(const VARIANT& other) : Variant() { VariantCopy(this, &other); }
  Variant(const Variant& other) : Variant() { VariantCopy(this, &other); }
  Variant(Variant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
  Variant& operator=(const Variant& other) {
    if (this != &other) VariantCopy(this, &other);
    return *this;
  }
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) {
      VariantClear(this);
      static_cast<VARIANT&>(*this) = other;
      VariantInit(&other);
    }
    return *this;
  }
  ~Variant() { VariantClear(this); }

  // References for by-reference (in-out) arguments; the target stays the caller's.
  static Variant ref(int16_t* target) { return byRef(VT_I2, target); }
  static Variant ref(int32_t* target) { return byRef(VT_I4, target); }
  static Variant ref(VARIANT_BOOL* target) { return byRef(VT_BOOL, target); }
  static Variant ref(BSTR* target) { return byRef(VT_BSTR, target); }
  static Variant ref(VARIANT* target) { return byRef(VT_VARIANT, target); }

  // Gives up ownership: the caller now clears the returned value.
  VARIANT detach() {
    VARIANT v = *this;
    VariantInit(this);
    return v;
  }

private:
  static Variant byRef(VARTYPE type, void* target) {
    Variant v;
    v.vt = static_cast<VARTYPE>(type | VT_BYREF);
    v.byref = target;
    return v;
  }
};

}  // namespace velmo::com
