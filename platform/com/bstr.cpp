/*
 * Allocates and frees length-prefixed UTF-16 strings and converts text between UTF-8 and UTF-16.
 * The allocation functions report failure as null, while bstrFromUtf8 turns that into an
 * exception. Both converters accept malformed input and put a replacement character in its place,
 * so they do not fail on bad text.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace velmo::com {

namespace {

// The byte length sits in the four bytes before the text.
uint32_t* header(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

constexpr char32_t replacement = 0xFFFD;

// Writes one code point as one to four bytes, six bits in each trailing byte. For example 0x20AC
// gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // Keeps the byte count, plus prefix and terminator, within 32 bits, since the prefix is a
  // uint32_t.
  if (length > (std::numeric_limits<uint32_t>::max() - 8) / sizeof(OLECHAR)) return nullptr;
  const std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
  // Prefix, text and terminator share one block: two characters take 4 + 4 + 2 = 10 bytes. Callers
  // get a pointer just past the prefix, so only SysFreeString may free it.
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  block[0] = static_cast<uint32_t>(bytes);
  BSTR result = reinterpret_cast<BSTR>(block + 1);
  // Without a source text the caller gets a zeroed buffer of the requested length to fill.
  if (text) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[length] = 0;
  return result;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  uint32_t length = 0;
  while (text[length]) ++length;
  return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
  if (text) std::free(header(text));
}

uint32_t SysStringByteLen(BSTR text) { return text ? *header(text) : 0; }
uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t c = 0;
    // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    char32_t min = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, c = b & 0x07, min = 0x10000;
    } else {
      out += static_cast<char16_t>(replacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += static_cast<char16_t>(replacement);
      // A broken sequence resumes at the byte that broke it, so E2 82 41 yields one replacement
      // and then "A". A complete but invalid one is skipped whole.
      i = ok ? j : std::max(j, i + 1);
      continue;
    }
    // Values above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving D83D
    // DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i = j;
  }
  return out;
}

std::string utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high surrogate directly followed by a low one is joined; the bounds test must come
    // before reading text[i + 1].
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = replacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

BSTR bstrFromUtf8(std::string_view text) {
  const std::u16string wide = utf16FromUtf8(text);
  // Empty text still gives an allocated, non-null BSTR of length 0.
  BSTR result = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
  if (!result) throw std::bad_alloc();
  return result;
}

std::string utf8FromBstr(BSTR text) {
  if (!text) return {};
  return utf8FromUtf16(std::u16string_view(text, SysStringLen(text)));
}

std::string utf8FromOleString(const OLECHAR* text) {
  if (!text) return {};
  return utf8FromUtf16(std::u16string_view(text));
}

}  // namespace velmo::com
