#include "viewer/u_Dorvo_main.h"

#include <stdexcept>

#include "viewer/ViewerAddress.h"

namespace velmo::viewer {

namespace {

// A numeric field of the command line; one that is not a number aborts the start-up.
int32_t numericField(const ViewerCommandLine& line, int n) {
  const auto value = DecimalField(line.field(n));
  if (!value) throw std::runtime_error("'" + line.field(n) + "' is not a valid integer value");
  return *value;
}

// A port field: a number the socket can use (a value past 16 bits would name another port).
int32_t portField(const ViewerCommandLine& line, int n, int32_t lowest) {
  const int32_t value = numericField(line, n);
  if (value < lowest || value > 65535) throw std::runtime_error("'" + line.field(n) + "' is not a valid port");
  return value;
}

}  // namespace

TfrmMain::TfrmMain(ViewerParts parts) : parts_(std::move(parts)) {
  parts_.ssIPC->onText = [this](const std::string& text) { ssIPCTextMsgRecieved(text); };
  parts_.ipcparent->onText = [this](const std::string& text) { ipcparentTextMsgRecieved(text); };
  parts_.vclient->onConnect = [this] { vclientConnect(); };
  parts_.vclient->onRead = [this](std::string_view bytes) { vclientRead(bytes); };
  parts_.vclient->onDisconnect = [this] { vclientDisconnect(); };
  parts_.vclient->onError = [this](int& code) { vclientError(code); };
  parts_.window->onMouseDown = [this] {
    if (!closing_) sendToParent("CLICK");
  };
  parts_.window->onFocusEnter = [this] {
    if (!closing_) sendToParent("ENTER");
  };
  // Both timers run from the moment the window exists.
  parts_.loop->startTimer(kCheckParentMs, [this] { timerCheckParentTimer(); });
  parts_.loop->startTimer(kWaitMs, [this] { timerWaitTimer(); });
}

TfrmMain::~TfrmMain() {
  Release();
  parts_.ssIPC->onText = nullptr;
  parts_.ipcparent->onText = nullptr;
  parts_.vclient->onConnect = nullptr;
  parts_.vclient->onRead = nullptr;
  parts_.vclient->onDisconnect = nullptr;
  parts_.vclient->onError = nullptr;
  parts_.window->onMouseDown = nullptr;
  parts_.window->onFocusEnter = nullptr;
}

void TfrmMain::FormCreate(const ViewerCommandLine& line) {
  if (!line.hasFields) {
    EndProgram();
    return;
  }
  if (line.field(13) == ViewerCommandLine::kFromClient) parts_.window->setToolWindow();
  try {
    bridge_ = parts_.loadBridge();
    frameBitmap_ = Bitmap(0, 0, image::PixelFormat::pf24bit);
    if (parts_.audio) parts_.audio->fillOutputDevices();
    if (!line.field(11).empty()) waveOutDeviceIndex_ = numericField(line, 11);
    if (!line.field(12).empty()) parts_.ipcparent->setName(line.field(12));
    const auto address = ParseDottedQuad(line.field(1));
    if (!address) {
      Close();
      return;
    }
    const int32_t audioport = portField(line, 3, 0);
    const int32_t width = numericField(line, 5);
    const int32_t height = numericField(line, 6);
    const int32_t port = portField(line, 2, 1);
    if (!AcceptableFrameSize(width, height)) throw std::runtime_error("video size out of range");
    ConnectToServer(*address, line.field(1), port, audioport, line.field(4), width, height,
                    line.field(7), line.field(8), line.field(9), line.field(10));
  } catch (const std::exception& e) {
    dropped(std::string("start-up: ") + e.what());
  } catch (...) {
    dropped("start-up failed");
  }
}

void TfrmMain::Release() {
  if (released_) return;
  released_ = true;
  closing_ = true;
  // A recording that runs when the viewer ends is completed, not lost.
  if (recordingFrames_ || aviOpen_ || soundRecording_) StopRecording();
  if (parts_.audio) {
    try {
      parts_.audio->close();
    } catch (const std::exception& e) {
      dropped(std::string("audio close: ") + e.what());
    }
  }
  const std::lock_guard<std::mutex> lock(frameLock_);
  bridge_.reset();
}

void TfrmMain::timerCheckParentTimer() {
  if (closing_) return;
  if (!parts_.ipcparent->sendText("UALIVE")) Close();
}

void TfrmMain::timerWaitTimer() {
  if (closing_) return;
  if (!parts_.vclient->active()) EndProgram();
}

void TfrmMain::Close() {
  if (closing_) return;
  closing_ = true;
  parts_.loop->quit();
}

void TfrmMain::EndProgram() {
  closing_ = true;
  parts_.loop->quit();
}

void TfrmMain::SetDisconnectedView(bool disconnected) { parts_.window->setDisconnectedView(disconnected); }

void TfrmMain::sendToParent(const std::string& text) { parts_.ipcparent->sendText(text); }

void TfrmMain::dropped(const std::string& what) {
  if (parts_.trace) parts_.trace(what);
}

}  // namespace velmo::viewer
