#pragma once
// TssSimpleIPC: short 8-bit texts between programs of one desktop over a named channel. Each instance
// owns a hidden top-level window titled with the channel name; a text goes, synchronously, to every
// other window of that title.

#include "platform/desktop/window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmo::components {

class TssSimpleIPC;

using TssIPCTextMsgRecieved = std::function<void(TssSimpleIPC& Sender, std::string MsgBuf)>;
// MsgBuf is valid only while the handler runs.
using TssIPCBinMsgRecieved = std::function<void(TssSimpleIPC& Sender, const void* MsgBuf, int32_t MsgSize)>;

class TssSimpleIPC {
public:
  static constexpr const char* defaultIPCName = "ssSimpleIPC_IPCName";
  static constexpr const char* windowClassName = "ssSimpleIPC_CommWnd";
  // The answer to a text that its receiver did not act on (AnswerNotDone).
  static constexpr int64_t textNotDone = -1;

  // Joins the default channel on the calling thread, which serves the events from its loop.
  // Throws std::runtime_error("DataCopyIPC object create failed").
  TssSimpleIPC();
  ~TssSimpleIPC();
  TssSimpleIPC(const TssSimpleIPC&) = delete;
  TssSimpleIPC& operator=(const TssSimpleIPC&) = delete;

  const std::string& IPCName() const { return name_; }
  // A different name (case counts) retitles the window at once; the same name changes nothing.
  void setIPCName(const std::string& name);

  // To every other window titled IPCName; true when at least one of them received it and did
  // not answer textNotDone.
  bool SendText(const std::string& text);

  // Called from inside OnTextMsgRecieved: the text is answered textNotDone, so that the sender
  // learns that it was not acted on.
  void AnswerNotDone() { notDone_ = true; }

  TssIPCTextMsgRecieved OnTextMsgRecieved;
  TssIPCBinMsgRecieved OnBinMsgRecieved;

  desktop::WindowHandle windowHandle() const { return window_->handle(); }

private:
  std::string name_ = defaultIPCName;
  std::unique_ptr<desktop::Window> window_;
  bool notDone_ = false;

  // The window procedure of every hidden window.
  static int64_t IpcWindowProc(desktop::WindowHandle receiver, const desktop::CopyData& m);
};

}  // namespace velmo::components
