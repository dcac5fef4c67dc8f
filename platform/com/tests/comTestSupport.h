#pragma once
// Helpers of the component layer's tests: a per-test registry, calls by name, a recording sink.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/automation.h"
#include "platform/com/dispatchTable.h"
#include "tests/support/tempFolder.h"

namespace velmo::com::testing {

// A private folder and VELMO_REGISTRY inside it, for the length of a test.
class TempRegistry {
public:
  TempRegistry() { setenv("VELMO_REGISTRY", path_.c_str(), 1); }
  ~TempRegistry() { unsetenv("VELMO_REGISTRY"); }
  const std::string& dir() const { return folder_.path(); }
  const std::string& path() const { return path_; }

private:
  test_support::TempFolder folder_{"velmo-com"};
  std::string path_ = folder_.file("registry");
};

inline DISPID idOf(IDispatch* d, const std::string& name) {
  std::u16string wide = utf16FromUtf8(name);
  OLECHAR* names[] = {wide.data()};
  DISPID id = DISPID_UNKNOWN;
  d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  return id;
}

// Invoke with arguments in declaration order, as a scripting host passes them.
inline HRESULT invoke(IDispatch* d, DISPID id, std::vector<Variant> args, Variant* result = nullptr,
                      WORD flags = DISPATCH_METHOD, EXCEPINFO* excep = nullptr, UINT* argErr = nullptr) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params;
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  DISPID put = DISPID_PROPERTYPUT;
  if (flags & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  return d->Invoke(id, IID_NULL, 0, flags, &params, result, excep, argErr);
}

inline HRESULT invoke(IDispatch* d, const std::string& name, std::vector<Variant> args, Variant* result = nullptr,
                      WORD flags = DISPATCH_METHOD) {
  return invoke(d, idOf(d, name), std::move(args), result, flags);
}

// An event sink that records each call; OnKeyPress-style by-reference I2 arguments are set
// to keyAnswer when it is not -1.
class RecordingSink final : public ComObject<IDispatch> {
public:
  struct Call {
    DISPID dispid;
    std::vector<Variant> args;  // declaration order, references followed
  };
  std::vector<Call> calls;
  int keyAnswer = -1;

  HRESULT GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    Call call{dispid, {}};
    for (UINT i = params->cArgs; i-- > 0;) {
      VARIANT& arg = params->rgvarg[i];
      Variant value;
      VariantCopyInd(&value, &arg);
      call.args.push_back(value);
      if (keyAnswer != -1 && arg.vt == (VT_I2 | VT_BYREF)) *arg.piVal = static_cast<int16_t>(keyAnswer);
    }
    calls.push_back(std::move(call));
    return S_OK;
  }
};

}  // namespace velmo::com::testing
