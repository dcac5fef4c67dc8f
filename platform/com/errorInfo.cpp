// The per-thread error information and EXCEPINFO helpers.

#include "platform/com/automation.h"

namespace velmo::com {

namespace {

// Keeps its own copies of the texts, since the string_views given to it need not outlive the call.
// Each getter hands out a new BSTR that the caller frees.
class ErrorInfo final : public ComObject<IErrorInfo> {
public:
  ErrorInfo(std::string_view description, std::string_view source, const GUID& iid)
      : description_(description), source_(source), iid_(iid) {}

  HRESULT GetGUID(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = iid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* source) override {
    if (!source) return E_POINTER;
    *source = bstrFromUtf8(source_);
    return S_OK;
  }
  HRESULT GetDescription(BSTR* description) override {
    if (!description) return E_POINTER;
    *description = bstrFromUtf8(description_);
    return S_OK;
  }

private:
  std::string description_;
  std::string source_;
  GUID iid_;
};

// One slot a thread, so an error set on one thread is never seen or cleared by another.
ComPtr<IErrorInfo>& threadErrorInfo() {
  thread_local ComPtr<IErrorInfo> info;
  return info;
}

std::string descriptionOf(IErrorInfo* info) {
  if (!info) return {};
  Bstr text;
  if (FAILED(info->GetDescription(text.out()))) return {};
  return text.utf8();
}

}  // namespace

// Frees the three strings, then resets the struct so that a second call frees only nulls, which
// SysFreeString ignores.
void clearExcepInfo(EXCEPINFO* info) {
  if (!info) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  *info = EXCEPINFO{};
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  threadErrorInfo() = ComPtr<IErrorInfo>(info);
  return S_OK;
}

// Moves the reference out of the slot to the caller, who must release it; a second call gets null
// and S_FALSE.
HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (!info) return E_POINTER;
  *info = threadErrorInfo().detach();
  return *info ? S_OK : S_FALSE;
}

ComPtr<IErrorInfo> makeErrorInfo(std::string_view description, std::string_view source, const GUID& iid) {
  return makeObject<ErrorInfo>(description, source, iid);
}

HRESULT failWith(HRESULT hr, std::string_view description) {
  SetErrorInfo(0, makeErrorInfo(description).get());
  return hr;
}

std::string peekErrorText() { return descriptionOf(threadErrorInfo().get()); }

// Unlike peekErrorText it empties the slot: detach gives up the reference and attach adopts it, so
// it is released on return.
std::string takeErrorText() {
  ComPtr<IErrorInfo> info = ComPtr<IErrorInfo>::attach(threadErrorInfo().detach());
  return descriptionOf(info.get());
}

}  // namespace velmo::com
