/*
 * Clears, copies and converts VARIANT values while keeping straight who owns the string or
 * interface inside. The copying and converting calls build an owned result in a temporary, and
 * only then clear and overwrite the destination. That order leaves the destination as it was on
 * failure. A value tagged VT_BYREF is not freed here, since its target belongs to someone else.
 */
#include "platform/com/variant.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/com/unknown.h"

namespace velmo::com {

// All zero bits mean VT_EMPTY. Nothing is released, so this suits only fresh storage or a value
// whose ownership has already moved elsewhere.
void VariantInit(VARIANT* v) { std::memset(v, 0, sizeof *v); }

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_POINTER;
  // A tag such as VT_BSTR | VT_BYREF (0x4008) only borrows its target, so nothing is released for
  // it.
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        if (v->punkVal) v->punkVal->Release();
        break;
      default: break;
    }
  }
  // The value is now VT_EMPTY, so a second clear finds nothing to free.
  VariantInit(v);
  return S_OK;
}

namespace {

// A shallow value copy: the union as it is, without owning anything new.
HRESULT copyOwned(VARIANT* dest, const VARIANT& src) {
  // The bitwise copy is enough for numbers and by-reference pointers; a string gets a new buffer
  // below and an interface one more reference. dest is written only at the end, after each step
  // that can fail.
  VARIANT copy = src;
  if (!(src.vt & VT_BYREF)) {
    switch (src.vt) {
      case VT_BSTR:
        if (src.bstrVal) {
          // The length comes from the BSTR itself and not from a terminator, so embedded null
          // characters survive the copy.
          copy.bstrVal = SysAllocStringLen(src.bstrVal, SysStringLen(src.bstrVal));
          if (!copy.bstrVal) return E_OUTOFMEMORY;
        }
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        if (src.punkVal) src.punkVal->AddRef();
        break;
      case VT_EMPTY:
      case VT_NULL:
      case VT_I2:
      case VT_I4:
      case VT_BOOL:
      case VT_ERROR:
      case VT_HRESULT: break;
      default: return DISP_E_BADVARTYPE;
    }
  }
  *dest = copy;
  return S_OK;
}

// The value a reference points at, as a non-reference VARIANT that owns nothing.
HRESULT followRef(const VARIANT& src, VARIANT* out) {
  if (!(src.vt & VT_BYREF)) {
    *out = src;
    return S_OK;
  }
  if (!src.byref) return E_POINTER;
  VariantInit(out);
  const VARTYPE base = src.vt & VT_TYPEMASK;
  out->vt = base;
  switch (base) {
    case VT_I2: out->iVal = *src.piVal; break;
    case VT_I4:
    case VT_ERROR: out->lVal = *src.plVal; break;
    case VT_BOOL: out->boolVal = *src.pboolVal; break;
    case VT_BSTR: out->bstrVal = *src.pbstrVal; break;
    case VT_DISPATCH: out->pdispVal = *src.ppdispVal; break;
    case VT_UNKNOWN: out->punkVal = *src.ppunkVal; break;
    // The inner VARIANT may hold a plain value or a further reference. The recursive call handles
    // both and overwrites out, tag included.
    case VT_VARIANT: return followRef(*src.pvarVal, out);
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads a number out of a plain value; true/false texts only where a Boolean is wanted.
HRESULT numberOf(const VARIANT& v, bool forBool, int64_t* out) {
  switch (v.vt) {
    case VT_EMPTY: *out = 0; return S_OK;
    case VT_I2: *out = v.iVal; return S_OK;
    case VT_I4: *out = v.lVal; return S_OK;
    case VT_BOOL: *out = v.boolVal ? -1 : 0; return S_OK;
    case VT_BSTR: {
      const std::string text = utf8FromBstr(v.bstrVal);
      std::string_view t = trimmed(text);
      if (forBool && equalsNoCase(t, "true")) return *out = -1, S_OK;
      if (forBool && equalsNoCase(t, "false")) return *out = 0, S_OK;
      // std::from_chars accepts a minus sign but no plus, so a leading plus is dropped: " +42 " is
      // trimmed to "+42" and read as 42.
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      if (t.empty()) return DISP_E_TYPEMISMATCH;
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
      if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
      // The whole text must be one number. For "12abc" reading stops at the "a", short of the end,
      // which is a type mismatch and not 12.
      if (ec != std::errc() || end != t.data() + t.size()) return DISP_E_TYPEMISMATCH;
      *out = value;
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_POINTER;
  if (dest == src) return S_OK;
  VARIANT copy;
  if (const HRESULT hr = copyOwned(&copy, *src); FAILED(hr)) return hr;
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_POINTER;
  VARIANT plain;
  if (const HRESULT hr = followRef(*src, &plain); FAILED(hr)) return hr;
  VARIANT copy;
  if (const HRESULT hr = copyOwned(&copy, plain); FAILED(hr)) return hr;
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) {
  if (!dest || !src) return E_POINTER;
  VARIANT plain;
  if (const HRESULT hr = followRef(*src, &plain); FAILED(hr)) return hr;

  // plain may borrow the source's string or interface, so it must not be cleared. result owns what
  // it holds and releases it on an early return.
  Variant result;
  // VT_VARIANT as the target accepts whatever type the value has, so it is copied without
  // conversion.
  if (vt == VT_VARIANT || vt == plain.vt) {
    if (const HRESULT hr = copyOwned(&result, plain); FAILED(hr)) return hr;
  } else {
    switch (vt) {
      case VT_EMPTY: break;
      case VT_I2:
      case VT_I4:
      case VT_BOOL: {
        int64_t n = 0;
        if (const HRESULT hr = numberOf(plain, vt == VT_BOOL, &n); FAILED(hr)) return hr;
        result.vt = vt;
        if (vt == VT_BOOL) {
          result.boolVal = variantBool(n != 0);
        } else if (vt == VT_I2) {
          // The text "70000" reads well as a number but is above 32767, so asking for VT_I2 gives
          // DISP_E_OVERFLOW, while VT_I4 takes it.
          if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max())
            return DISP_E_OVERFLOW;
          result.iVal = static_cast<int16_t>(n);
        } else {
          if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
            return DISP_E_OVERFLOW;
          result.lVal = static_cast<int32_t>(n);
        }
        break;
      }
      case VT_BSTR: {
        std::string text;
        switch (plain.vt) {
          case VT_EMPTY: break;
          case VT_I2: text = std::to_string(plain.iVal); break;
          case VT_I4: text = std::to_string(plain.lVal); break;
          case VT_BOOL:
            text = (flags & VARIANT_ALPHABOOL) ? (plain.boolVal ? "True" : "False") : (plain.boolVal ? "-1" : "0");
            break;
          default: return DISP_E_TYPEMISMATCH;
        }
        result = Variant(std::string_view(text));
        break;
      }
      default: return DISP_E_TYPEMISMATCH;
    }
  }
  // Neither src nor plain is read after this point, which is what lets dest be src. detach then
  // empties result, so its destructor does not free what dest has just received.
  VariantClear(dest);
  *dest = result.detach();
  return S_OK;
}

}  // namespace velmo::com
