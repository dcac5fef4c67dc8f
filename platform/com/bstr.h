#pragma once
// BSTR: UTF-16 text with its byte length stored in the four bytes before the first character
// and a terminating zero after the last. A null BSTR is the empty text.
// Text inside the system is UTF-8; these helpers convert at the dispatch boundary.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::com {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);
uint32_t SysStringByteLen(BSTR text);

// Invalid UTF-8 sequences and unpaired surrogates become U+FFFD.
std::u16string utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::u16string_view text);

BSTR bstrFromUtf8(std::string_view text);
std::string utf8FromBstr(BSTR text);                 // honours the stored length (embedded zeros kept)
std::string utf8FromOleString(const OLECHAR* text);  // a zero-terminated text, not a BSTR

// An owned BSTR.
class Bstr {
public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) : text_(bstrFromUtf8(utf8)) {}
  Bstr(const Bstr& other)
      : text_(other.text_ ? SysAllocStringLen(other.text_, SysStringLen(other.text_)) : nullptr) {}
  Bstr(Bstr&& other) noexcept : text_(other.release()) {}
  Bstr& operator=(Bstr other) noexcept {
    std::swap(text_, other.text_);
    return *this;
  }
  ~Bstr() { SysFreeString(text_); }

  // Takes ownership of a BSTR handed out by someone else.
  static Bstr attach(BSTR text) {
    Bstr b;
    b.text_ = text;
    return b;
  }

  BSTR get() const { return text_; }
  BSTR* out() {  // for out-parameters: frees the old text first
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  BSTR release() {
    BSTR t = text_;
    text_ = nullptr;
    return t;
  }
  std::string utf8() const { return utf8FromBstr(text_); }
  uint32_t length() const { return SysStringLen(text_); }

private:
  BSTR text_ = nullptr;
};

}  // namespace velmo::com
