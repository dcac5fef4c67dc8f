// GUID text, BSTR storage and UTF-8 conversion, VARIANT coercion.

#include <gtest/gtest.h>

#include <set>

#include "platform/com/automation.h"

namespace {

using namespace velmo::com;

// Checks the value types of the component layer: GUIDs, BSTRs, VARIANTs, result codes and error
// text. Most tests pass literal input through a conversion and compare it with a literal result,
// often going back again to show that nothing was lost. The tables of cases put the input beside
// its expected result, so a new rule usually needs only a new row. The last test covers state kept
// per thread, where the order of peeking and taking matters.
TEST(Guid, TextFormRoundTripsWithBracesAndUpperCase) {
  const auto g = parseGuid("{6a1c2e34-5b7d-4f80-9c21-3e4f5a6b7c8d}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Data1, 0x6A1C2E34u);
  EXPECT_EQ(g->Data2, 0x5B7D);
  EXPECT_EQ(g->Data4[7], 0x8D);
  EXPECT_EQ(guidText(*g), "{6A1C2E34-5B7D-4F80-9C21-3E4F5A6B7C8D}");
}

// In order: empty text, no braces, a last group one digit short, one digit too long, a plus sign
// in place of a dash, and a letter that is not hexadecimal.
TEST(Guid, MalformedTextsAreRefused) {
  for (const char* text : {"", "6A1C2E34-5B7D-4F80-9C21-3E4F5A6B7C8D", "{6A1C2E34-5B7D-4F80-9C21-3E4F5A6B7C8}",
                           "{6A1C2E34-5B7D-4F80-9C21-3E4F5A6B7C8DD}", "{6A1C2E34+5B7D-4F80-9C21-3E4F5A6B7C8D}",
                           "{6A1C2E34-5B7D-4F80-9C21-3E4F5A6B7CXD}"})
    EXPECT_FALSE(parseGuid(text)) << text;
}

TEST(Guid, NewGuidsAreDistinctVersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = guidText(newGuid());
    // Two braces, 32 digits and four dashes make 38 characters. Index 15 is the first digit of the
    // third group, the version. Index 20 starts the fourth group, whose top two bits are fixed to
    // binary 10, leaving 8, 9, A or B.
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text[15], '4') << text;
    EXPECT_TRUE(std::string("89AB").find(text[20]) != std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Bstr, StoresItsByteLengthBeforeTheTextAndAZeroAfter) {
  const char16_t text[] = u"ab\0c";
  // The length is passed explicitly because the text has a zero inside; counting up to the first
  // zero would give 2 instead of 4.
  BSTR b = SysAllocStringLen(text, 4);
  ASSERT_NE(b, nullptr);
  // The 32-bit prefix just before the text counts bytes, not characters: four UTF-16 units of two
  // bytes make 8. The closing zero is not included.
  EXPECT_EQ(reinterpret_cast<uint32_t*>(b)[-1], 8u);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(utf8FromBstr(b), std::string("ab\0c", 4));  // embedded zero kept
  SysFreeString(b);
  // A null BSTR is a valid empty string, so both its length and its text must work without a
  // buffer.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(utf8FromBstr(nullptr), "");
}

TEST(Bstr, Utf8ConvertsBothWays) {
  // The rows cover UTF-8 sequences of one to four bytes. The four-byte one lies above U+FFFF and
  // becomes the two units D83D and DE00.
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Hello", u"Hello"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8) << c.utf8;
    Bstr b(c.utf8);
    EXPECT_EQ(b.utf8(), c.utf8);
  }
}

TEST(Bstr, BrokenInputBecomesReplacementCharacters) {
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, so
  // \xFFb would be read as one number.
  EXPECT_EQ(utf16FromUtf8("a\xFF"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf16FromUtf8("a\xC3"), u"a\uFFFD");            // cut sequence
  EXPECT_EQ(utf16FromUtf8("\xC0\xAF"), u"\uFFFD");          // overlong
  EXPECT_EQ(utf16FromUtf8("\xED\xA0\x80"), u"\uFFFD");      // encoded surrogate
  EXPECT_EQ(utf8FromUtf16(u"x\xD800y"), "x\xEF\xBF\xBDy");  // unpaired surrogate
}

// When hr is a failure the loop never looks at expected, so those rows leave it empty.
struct Coercion {
  Variant from;
  VARTYPE to;
  HRESULT hr;
  Variant expected;
};

TEST(Variant, ChangeTypeCoercesAsScriptingHostsNeed) {
  int32_t referenced = 42;
  // Text must be a number as a whole: surrounding blanks and a sign are accepted, "12abc" and ""
  // are not. Numbers outside the target range overflow instead of wrapping, such as 40000 against
  // the VT_I2 limit of 32767. True is stored as -1, which is why it converts to -1 and "-1".
  const Coercion cases[] = {
      {Variant("5000"), VT_I4, S_OK, Variant(5000)},
      {Variant(" -12 "), VT_I4, S_OK, Variant(-12)},
      {Variant("+7"), VT_I2, S_OK, Variant(int16_t{7})},
      {Variant("12abc"), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
      {Variant(""), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
      {Variant("99999999999"), VT_I4, DISP_E_OVERFLOW, Variant()},
      {Variant(40000), VT_I2, DISP_E_OVERFLOW, Variant()},
      {Variant(5), VT_BOOL, S_OK, Variant(VARIANT_TRUE)},
      {Variant(int16_t{1}), VT_BOOL, S_OK, Variant(VARIANT_TRUE)},
      {Variant(0), VT_BOOL, S_OK, Variant(VARIANT_FALSE)},
      {Variant("True"), VT_BOOL, S_OK, Variant(VARIANT_TRUE)},
      {Variant("false"), VT_BOOL, S_OK, Variant(VARIANT_FALSE)},
      {Variant("2"), VT_BOOL, S_OK, Variant(VARIANT_TRUE)},
      {Variant("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, Variant()},
      {Variant(VARIANT_TRUE), VT_I4, S_OK, Variant(-1)},
      {Variant(123), VT_BSTR, S_OK, Variant("123")},
      {Variant(VARIANT_TRUE), VT_BSTR, S_OK, Variant("-1")},
      {Variant(), VT_I4, S_OK, Variant(0)},
      {Variant(), VT_BSTR, S_OK, Variant("")},
      {Variant::ref(&referenced), VT_BSTR, S_OK, Variant("42")},
  };
  for (const Coercion& c : cases) {
    Variant out;
    const HRESULT hr = VariantChangeType(&out, &c.from, 0, c.to);
    EXPECT_EQ(hr, c.hr) << "from vt " << c.from.vt << " to " << c.to;
    // A failed conversion has no result to compare, so only its code is checked.
    if (FAILED(hr)) continue;
    ASSERT_EQ(out.vt, c.expected.vt);
    switch (out.vt) {
      case VT_I2: EXPECT_EQ(out.iVal, c.expected.iVal); break;
      case VT_I4: EXPECT_EQ(out.lVal, c.expected.lVal); break;
      case VT_BOOL: EXPECT_EQ(out.boolVal, c.expected.boolVal); break;
      case VT_BSTR: EXPECT_EQ(utf8FromBstr(out.bstrVal), utf8FromBstr(c.expected.bstrVal)); break;
      default: break;
    }
  }
}

TEST(Variant, ChangeTypeInPlaceAndCopiesOwnTheirText) {
  Variant v("17");
  // Source and destination are the same variant, so the text must be read before the number takes
  // its place.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 17);

  Variant a("text");
  Variant b = a;
  // Two owners need two buffers: with a shared one, clearing a would leave b pointing at freed
  // text.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  VariantClear(&a);
  EXPECT_EQ(utf8FromBstr(b.bstrVal), "text");
}

TEST(Hresult, TextIsEightHexDigits) {
  // Small codes are padded with zeros, and codes with the top bit set print as unsigned, without a
  // minus sign.
  EXPECT_EQ(hresultText(E_UNEXPECTED), "0x8000FFFF");
  EXPECT_EQ(hresultText(S_OK), "0x00000000");
  EXPECT_EQ(hresultText(RPC_E_WRONG_THREAD), "0x8001010E");
}

TEST(ErrorInfo, IsPerThreadAndTakenOnce) {
  failWith(E_UNEXPECTED, "main thread text");
  std::string other;
  // The join makes sure the other thread has written its result before it is read. That thread
  // finds no text, and its attempt to take one leaves this thread's text in place.
  std::thread([&] { other = takeErrorText(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(peekErrorText(), "main thread text");
  ComPtr<IErrorInfo> info;
  // Peeking left the text where it was, so GetErrorInfo still finds it. That call takes it away,
  // so the second one returns S_FALSE.
  ASSERT_EQ(GetErrorInfo(0, info.out()), S_OK);
  Bstr text;
  info->GetDescription(text.out());
  EXPECT_EQ(text.utf8(), "main thread text");
  EXPECT_EQ(GetErrorInfo(0, info.out()), S_FALSE);
}

}  // namespace
