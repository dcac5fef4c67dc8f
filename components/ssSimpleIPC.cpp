#include "components/ssSimpleIPC.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace velmo::components {

namespace {

// IpcInstanceList: the component of each hidden window of this module.
std::mutex instanceMutex;
std::unordered_map<desktop::WindowHandle, TssSimpleIPC*> IpcInstanceList;

TssSimpleIPC* instanceOf(desktop::WindowHandle w) {
  std::lock_guard lock(instanceMutex);
  auto it = IpcInstanceList.find(w);
  return it == IpcInstanceList.end() ? nullptr : it->second;
}

void DoTextMessage(TssSimpleIPC& ipc, std::string text) {
  if (ipc.OnTextMsgRecieved) {
    auto handler = ipc.OnTextMsgRecieved;
    handler(ipc, std::move(text));
  }
}

void DoBinMessage(TssSimpleIPC& ipc, const void* data, int32_t size) {
  if (ipc.OnBinMsgRecieved) {
    auto handler = ipc.OnBinMsgRecieved;
    handler(ipc, data, size);
  }
}

}  // namespace

int64_t TssSimpleIPC::IpcWindowProc(desktop::WindowHandle receiver, const desktop::CopyData& m) {
  TssSimpleIPC* ipc = instanceOf(receiver);
  if (!ipc) return 0;
  if (m.dwData != 0) {
    // Up to the first NUL, never beyond cbData - 1 bytes.
    size_t limit = m.data.empty() ? 0 : m.data.size() - 1;
    const char* bytes = reinterpret_cast<const char*>(m.data.data());
    const void* nul = limit ? std::memchr(bytes, 0, limit) : nullptr;
    size_t length = nul ? static_cast<const char*>(nul) - bytes : limit;
    // A delivery nested inside this handler answers for itself and leaves ours as it was.
    const bool outer = ipc->notDone_;
    ipc->notDone_ = false;
    DoTextMessage(*ipc, std::string(bytes, length));
    // The handler may have destroyed the component.
    ipc = instanceOf(receiver);
    if (!ipc) return 0;
    const bool notDone = ipc->notDone_;
    ipc->notDone_ = outer;
    return notDone ? TssSimpleIPC::textNotDone : 0;
  } else {
    DoBinMessage(*ipc, m.data.data(), static_cast<int32_t>(m.data.size()));
  }
  return 0;
}

TssSimpleIPC::TssSimpleIPC() {
  try {
    window_ = std::make_unique<desktop::Window>(windowClassName, name_);
  } catch (const std::exception&) {
    throw std::runtime_error("DataCopyIPC object create failed");
  }
  desktop::WindowHandle self = window_->handle();
  window_->setCopyDataHandler(
      [self](desktop::WindowHandle, const desktop::CopyData& m) { return IpcWindowProc(self, m); });
  std::lock_guard lock(instanceMutex);
  IpcInstanceList[self] = this;
}

TssSimpleIPC::~TssSimpleIPC() {
  {
    std::lock_guard lock(instanceMutex);
    IpcInstanceList.erase(window_->handle());
  }
  window_.reset();
}

void TssSimpleIPC::setIPCName(const std::string& name) {
  if (name == name_) return;
  name_ = name;
  window_->setTitle(name_);
}

bool TssSimpleIPC::SendText(const std::string& text) {
  // The record holds the text and its NUL; it is sent from here, never kept.
  desktop::CopyData record{1, std::as_bytes(std::span(text.c_str(), text.size() + 1))};
  desktop::WindowRegistry& registry = window_->registry();
  const desktop::WindowHandle self = window_->handle();
  // An empty name would match every untitled window of other programs: only channels are sent to.
  const char* onlyClass = name_.empty() ? windowClassName : nullptr;
  int count = 0;
  for (const auto& w : registry.findAll(onlyClass, name_.c_str(), false)) {
    if (w.handle == self) continue;
    const auto sent = desktop::sendCopyData(registry, w, self, record);
    if (sent.delivered && sent.answer != textNotDone) ++count;
  }
  return count >= 1;
}

}  // namespace velmo::components
