// VARIANT coercion as a scripting host's arguments meet a dispatch table: a value of any type
// the controls use (directly or by reference), changed to any type, in place and into another.
// Input: the source type, the target type, the flags, then the value (a text as UTF-8).

#include <cstring>

#include "fuzz/fuzzInput.h"
#include "platform/com/variant.h"

using namespace velmo::com;

namespace {

constexpr VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2,      VT_I4,      VT_BSTR,   VT_DISPATCH,
                              VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_HRESULT};

VARTYPE typeOf(uint8_t b) {
  if (b >= 0xF0) return static_cast<VARTYPE>(b);  // any other number
  const VARTYPE t = kTypes[(b & 0x7F) % std::size(kTypes)];
  return (b & 0x80) ? static_cast<VARTYPE>(t | VT_BYREF) : t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const VARTYPE from = typeOf(input.byte());
  const VARTYPE to = typeOf(input.byte());
  const uint16_t flags = input.byte() & VARIANT_ALPHABOOL;
  const std::string_view value = input.rest();
  int32_t number = 0;
  std::memcpy(&number, value.data(), std::min<std::size_t>(value.size(), 4));

  // What a reference points at: the caller's storage.
  int16_t i2 = static_cast<int16_t>(number);
  int32_t i4 = number;
  VARIANT_BOOL b = number ? VARIANT_TRUE : VARIANT_FALSE;
  Variant text(value);
  BSTR bstr = text.bstrVal;
  Variant inner(number);

  Variant source;
  source.vt = from;
  switch (from & VT_TYPEMASK) {
    case VT_I2: (from & VT_BYREF) ? void(source.piVal = &i2) : void(source.iVal = i2); break;
    case VT_I4:
    case VT_ERROR:
    case VT_HRESULT: (from & VT_BYREF) ? void(source.plVal = &i4) : void(source.lVal = i4); break;
    case VT_BOOL: (from & VT_BYREF) ? void(source.pboolVal = &b) : void(source.boolVal = b); break;
    case VT_BSTR:
      if (from & VT_BYREF)
        source.pbstrVal = &bstr;
      else
        source.bstrVal = SysAllocStringLen(bstr, SysStringLen(bstr));
      break;
    case VT_VARIANT:
      source.vt = static_cast<VARTYPE>(VT_VARIANT | VT_BYREF);
      source.pvarVal = &inner;
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN: source.byref = nullptr; break;  // no object: a null interface
    default: source.vt = (from & VT_BYREF) ? VT_EMPTY : from; break;
  }

  Variant dest;
  VariantChangeType(&dest, &source, flags, to);
  Variant copy;
  VariantCopy(&copy, &source);
  VariantCopyInd(&copy, &source);
  VariantChangeType(&copy, &copy, flags, to);
  // A reference stays the caller's: clearing it frees nothing of theirs.
  if (source.vt & VT_BYREF) source.vt = VT_EMPTY;
  return 0;
}
