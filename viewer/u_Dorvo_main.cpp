/*
 * Runs the viewer's session as callbacks on one event loop. The constructor hooks the window, both
 * text channels, the socket and two timers to this object, and FormCreate then turns the
 * command-line fields into a connection. Close and EndProgram ask the loop to quit, while Release
 * does the actual clean-up. The shared closing_ flag silences clicks, focus reports and timers
 * once the end has begun.
 */
#include "viewer/u_Dorvo_main.h"

#include <stdexcept>

#include "contract/viewer/ViewerTexts.h"
#include "platform/base/log.h"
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
  // This channel's handler answers true for whatever text arrives, while the parent channel's
  // passes on its handler's own result.
  parts_.ssIPC->onText = [this](const std::string& text) {
    ssIPCTextMsgRecieved(text);
    return true;
  };
  parts_.ipcparent->onText = [this](const std::string& text) { return ipcparentTextMsgRecieved(text); };
  parts_.vclient->onConnect = [this] { vclientConnect(); };
  parts_.vclient->onRead = [this](std::string_view bytes) { vclientRead(bytes); };
  parts_.vclient->onDisconnect = [this] { vclientDisconnect(); };
  parts_.vclient->onError = [this](int& code) { vclientError(code); };
  parts_.window->onMouseDown = [this] {
    if (!closing_) sendToParent(kClickText);
  };
  parts_.window->onFocusEnter = [this] {
    if (!closing_) sendToParent(kEnterText);
  };
  // Both timers run from the moment the window exists.
  parts_.loop->startTimer(kCheckParentMs, [this] { timerCheckParentTimer(); });
  parts_.loop->startTimer(kWaitMs, [this] { timerWaitTimer(); });
}

TfrmMain::~TfrmMain() {
  // Recordings are completed first, with the handlers still attached. The handlers capture this,
  // so they are then cleared lest a part call into a destroyed object.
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

// Failures end in different ways: missing fields or a bad address quit the loop at once, while
// anything thrown leaves the viewer running until timerWaitTimer finds no connection.
void TfrmMain::FormCreate(const ViewerCommandLine& line) {
  if (!line.hasFields) {
    failed("no command-line fields (tessaro --help shows them)");
    EndProgram();
    return;
  }
  using L = ViewerCommandLine;
  if (line.field(L::kStartedBy) == L::kFromClient) parts_.window->setToolWindow();
  try {
    bridge_ = parts_.loadBridge();
    frameBitmap_ = Bitmap(0, 0, image::PixelFormat::pf24bit);
    if (parts_.audio) parts_.audio->fillOutputDevices();
    // An empty field leaves the device index as it was instead of failing as a non-number.
    if (!line.field(L::kAudioOutDeviceIndex).empty())
      waveOutDeviceIndex_ = numericField(line, L::kAudioOutDeviceIndex);
    if (!line.field(L::kInstanceGuid).empty()) parts_.ipcparent->setName(line.field(L::kInstanceGuid));
    const auto address = ParseDottedQuad(line.field(L::kIp));
    if (!address) {
      failed("'" + line.field(L::kIp) + "' is not a dotted IPv4 address (field 1)");
      Close();
      return;
    }
    // The audio port may be 0, but the session port below must be at least 1.
    const int32_t audioport = portField(line, L::kAudioPort, 0);
    const int32_t width = numericField(line, L::kVideoWidth);
    const int32_t height = numericField(line, L::kVideoHeight);
    const int32_t port = portField(line, L::kPort, 1);
    if (!AcceptableFrameSize(width, height)) throw std::runtime_error("video size out of range");
    ConnectToServer(*address, line.field(L::kIp), port, audioport, line.field(L::kAuthenticationData), width, height,
                    line.field(L::kAudioCodec), line.field(L::kRequestCallback), line.field(L::kCallbackPort),
                    line.field(L::kCallbackAudioPort));
  } catch (const std::exception& e) {
    // The viewer stays without a session until its wait timer ends it.
    failed(std::string("no session: ") + e.what());
  } catch (...) {
    failed("no session: " + log::describeCurrentException());
  }
}

void TfrmMain::Release() {
  // Makes a second call harmless, so the destructor can call this even after an earlier release.
  if (released_) return;
  released_ = true;
  closing_ = true;
  // A recording that runs when the viewer ends is completed, not lost.
  try {
    if (recordingFrames_ || aviOpen_ || soundRecording_) StopRecording();
  } catch (const RecordingLost&) {
    // Said in the log by the stop; nobody is left to answer.
  }
  if (parts_.audio) {
    try {
      // The destructor runs this too, and an exception escaping from there would terminate the
      // program.
      parts_.audio->close();
    } catch (const std::exception& e) {
      dropped(std::string("audio close: ") + e.what());
    }
  }
  bridge_.reset();
}

void TfrmMain::timerCheckParentTimer() {
  if (closing_) return;
  // The keep-alive doubles as the test for the parent: a send that fails means it has gone. That
  // is not recorded through failed().
  if (parts_.ipcparent->sendText(kAliveAnswerText)) return;
  log::info("tessaro", "the client control has gone; closing");
  Close();
}

void TfrmMain::timerWaitTimer() {
  if (closing_) return;
  // An active connection is enough here, even if the server has not yet admitted the viewer.
  if (parts_.vclient->active()) return;
  failed("not connected to " + (serverText_.empty() ? std::string("a server") : serverText_) + " within " +
         std::to_string(kWaitMs / 1000) + " s");
  EndProgram();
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

// The send's result is ignored, since a vanished parent is noticed by timerCheckParentTimer.
void TfrmMain::sendToParent(const std::string& text) { parts_.ipcparent->sendText(text); }

void TfrmMain::dropped(const std::string& what) {
  if (parts_.trace) parts_.trace(what);
}

void TfrmMain::failed(const std::string& why) {
  // The first reason wins. After a width of "wide" is reported, the wait timer's later "not
  // connected" message is suppressed, leaving one line that names the real cause.
  if (failed_) return;
  failed_ = true;
  dropped(why);
}

}  // namespace velmo::viewer
