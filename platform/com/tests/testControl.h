#pragma once
// A small control for the tests of the component layer and of velmo-host: a dual interface
// with the kinds of members the real controls have, and an event interface.

#include "platform/com/automation.h"

namespace velmo::com::testing {

inline constexpr CLSID CLSID_TestControl = guidLiteral("{6A1C2E34-5B7D-4F80-9C21-3E4F5A6B7C8D}");
inline constexpr GUID LIBID_TestControlLib = guidLiteral("{6A1C2E35-5B7D-4F80-9C21-3E4F5A6B7C8D}");
inline constexpr char ProgID_TestControl[] = "VelmoTestLib.TestControl";

inline constexpr DISPID DISPID_Add = 0xE0;
inline constexpr DISPID DISPID_Echo = 0xE1;
inline constexpr DISPID DISPID_Fail = 0xE2;
inline constexpr DISPID DISPID_Negate = 0xE3;
inline constexpr DISPID DISPID_Chat = 0xE4;
inline constexpr DISPID DISPID_PressKey = 0xE5;
inline constexpr DISPID DISPID_Swap = 0xE6;
inline constexpr DISPID DISPID_Later = 0xE7;
inline constexpr DISPID DISPID_NotBuilt = 0xE8;

inline constexpr DISPID DISPID_OnKeyPress = 0xCF;
inline constexpr DISPID DISPID_OnDestroy = 0xCD;
inline constexpr DISPID DISPID_OnChat = 0xD5;

class ITestControl : public IDispatch {
public:
  static constexpr IID iid = guidLiteral("{6A1C2E36-5B7D-4F80-9C21-3E4F5A6B7C8D}");
  virtual HRESULT get_Caption(BSTR* value) = 0;
  virtual HRESULT put_Caption(BSTR value) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Active(VARIANT_BOOL* value) = 0;
  virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) = 0;
  virtual HRESULT Echo(const std::string& text, std::string* echoed) = 0;
  virtual HRESULT Fail(const std::string& message) = 0;
  virtual HRESULT Negate(VARIANT_BOOL value, VARIANT_BOOL* negated) = 0;
  // Fires OnChat(text) to the sink.
  virtual HRESULT Chat(BSTR text) = 0;
  // Fires OnKeyPress(key) and returns the key as the sink left it.
  virtual HRESULT PressKey(int16_t key, int16_t* result) = 0;
  // Two out-parameters: only the last one can be the return value.
  virtual HRESULT Swap(int32_t a, int32_t b, int32_t* first, int32_t* second) = 0;
  // Fires OnChat(text) after ms, from the loop of the thread that made the control.
  virtual HRESULT Later(int32_t ms, const std::string& text) = 0;
  // A member without a body yet: E_NOTIMPL.
  virtual HRESULT NotBuilt() = 0;
};

inline constexpr IID DIID_ITestControlEvents = guidLiteral("{6A1C2E37-5B7D-4F80-9C21-3E4F5A6B7C8D}");

}  // namespace velmo::com::testing
