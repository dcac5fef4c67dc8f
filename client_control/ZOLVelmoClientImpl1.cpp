#include "client_control/ZOLVelmoClientImpl1.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "contract/viewer/ViewerNames.h"
#include "contract/viewer/ViewerTexts.h"
#include "media/unaVCLUtils.h"
#include "platform/base/log.h"
#include "platform/com/guid.h"
#include "platform/desktop/windowRegistry.h"
#include "platform/forms/surface.h"

namespace velmo::client_control {

using com::isTrue;
using com::variantBool;

namespace {

constexpr const char* kComponent = "ZOLVelmoClient";

void logLine(const std::string& text) { log::error(kComponent, text); }

// A text for the viewer that no viewer took: the method still succeeds, the log says so.
void noViewerTook(const char* method, bool sent) {
  if (!sent) log::warning(kComponent, std::string(method) + ": no viewer runs to take it (zolClientCall starts one)");
}

std::string endOf(int status) {
  if (WIFSIGNALED(status)) return std::string("by signal ") + strsignal(WTERMSIG(status));
  return "with exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::atomic<int32_t>& audioOutDeviceIndex() {
  static std::atomic<int32_t> index{0};
  return index;
}

TZOLVelmoClient::TZOLVelmoClient(ViewerProgram viewer, com::ModuleUsage* usage)
    : use_(usage ? std::make_unique<com::ModuleUsage::Use>(*usage) : nullptr),
      loop_(loop::Loop::forThisThread()),
      viewerProgram_(std::move(viewer)),
      form_("ZOLVelmoClient") {
  ActiveFormCreate();
}

TZOLVelmoClient::~TZOLVelmoClient() { DestroyEvent(); }

void TZOLVelmoClient::ActiveFormCreate() {
  form_.setCaption("ZOLVelmoClient");
  pnlContainer_ = &form_.add<forms::Panel>("pnlContainer");
  pnlContainer_->setAlign(forms::Align::client);
  lblGuid_ = &form_.add<forms::Label>("lblGuid");
  lblGuid_->setVisible(false);
  cbAudioOutDev_ = &form_.add<forms::ComboBox>("cbAudioOutDev");
  cbAudioOutDev_->setVisible(false);
  form_.setBounds({0, 0, 247, 241});  // the panel fills it
  aviwriter_.Width = 400;
  aviwriter_.Height = 300;
  aviwriter_.FrameTime = 60;
  aviwriter_.Stretch = true;
  aviwriter_.SetPixelFormat(components::PixelFormat::pf32bit);

  forms::forwardActiveFormEvents(form_, events());
  pnlContainer_->onResize = [this] { pnlContainerResize(); };

  instanceGuidText_ = com::guidText(com::newGuid());
  pnlContainer_->setColor(forms::clBlack);
  lblGuid_->setCaption(instanceGuidText_);
  processPoller_ = std::make_unique<TRunningProcs>(form_);
  pnlContainer_->setDoubleBuffered(true);
  try {
    ipc_ = std::make_unique<components::TssSimpleIPC>();
    ipc_->setIPCName(instanceGuidText_);
    ipc_->OnTextMsgRecieved = [this](components::TssSimpleIPC&, std::string text) { ipcTextMsgRecieved(text); };
  } catch (const std::exception& e) {
    // Without a private runtime folder no viewer can talk to the control.
    logLine(std::string("no parent channel: ") + e.what());
  }
  FillAudioOutDevices();
  try {
    if (viewerProgram_.writeOut) viewerProgram_.writeOut();
  } catch (const std::exception& e) {
    // The file that is there is used.
    log::warning(kComponent, std::string("the viewer program is not written again: ") + e.what());
  }
  form_.create();
  // With a display the form gets its own window, and the panel one to embed the viewer in.
  if (form_.attachSurface(0)) form_.show();
}

void TZOLVelmoClient::DestroyEvent() {
  destroying_ = true;
  const forms::DestructionSteps step(
      [] { logLine("while the control is destroyed: " + log::describeCurrentException()); });
  step([&] { sendText(viewer::kCloseText); });
  // The panel goes with the form: a viewer window still in it is given back to the desktop
  // first, so that a viewer that has not ended yet keeps its window.
  step([&] {
    if (viewerWindow_ && xdesktop_.state(viewerWindow_)) {
      xdesktop_.show(viewerWindow_, false);
      xdesktop_.reparent(viewerWindow_, 0, 0, 0);
      xdesktop_.sync();
    }
    viewerWindow_ = 0;
  });
  step([&] { events().fire(DISPID_OnDestroy); });
  if (viewerWatch_) loop_.unwatch(viewerWatch_);
  viewerWatch_ = 0;
  viewer_.reset();  // a viewer still running is left to end by itself
  processPoller_.reset();
  ipc_.reset();
  step([&] { form_.destroy(); });
}

void TZOLVelmoClient::refuseWhileDestroying() const {
  if (destroying_) throw std::runtime_error("Error : the control is being destroyed");
}

bool TZOLVelmoClient::sendText(const std::string& text) { return ipc_ && ipc_->SendText(text); }

uint64_t TZOLVelmoClient::panelWindow() const { return pnlContainer_->windowId(); }

void TZOLVelmoClient::FillAudioOutDevices() {
  cbAudioOutDev_->clear();
  media::FillWaveDeviceNames(*cbAudioOutDev_, false, false, nullptr);
}

// --- the viewer's process and window -----------------------------------------------------------

void TZOLVelmoClient::CloseRunningViewer() {
  if (!viewer_ || !viewer_->running()) return;
  // Two viewers on one channel would both act on every text: the old one goes first.
  sendText(viewer::kCloseText);
  if (!viewer_->waitExit(kViewerCloseTimeoutMs)) viewer_->terminate(1000);
  viewerEnded();
}

void TZOLVelmoClient::viewerEnded() {
  if (viewerWatch_) loop_.unwatch(viewerWatch_);
  viewerWatch_ = 0;
  std::optional<int> status;
  if (viewer_) status = viewer_->waitExit(0);  // reaps it
  viewerWindow_ = 0;
  // A viewer that ended without a word (killed, or given an address it could not call) still
  // ends the host's session, once.
  if (!viewerReportedEnd_) {
    log::warning(kComponent, "the viewer ended" + (status ? " " + endOf(*status) : std::string()) +
                                 " before it reported the session's end");
    viewerReportedEnd_ = true;
    events().fire(DISPID_OnClientDisconnect);
  }
}

void TZOLVelmoClient::StartViewerProcess(const std::filesystem::path& program,
                                         const viewer::ViewerCommandLine& line) {
  process::SpawnOptions options;
  options.extraEnv = viewerProgram_.environment;
  auto child = process::ChildProcess::spawn(program.string(), line.toArgv(program.string()), options);
  if (!child) {
    logLine("cannot start the viewer " + program.string() + ": " + std::strerror(errno));
    return;
  }
  if (viewerWatch_) loop_.unwatch(viewerWatch_);
  viewerWatch_ = 0;
  viewer_ = std::move(child);
  viewerProcessId_ = uint32_t(viewer_->pid());
  viewerWindow_ = 0;
  viewerReportedEnd_ = false;
  viewerWatch_ = loop_.watch(viewer_->fd(), loop::readable, [this](uint32_t) { viewerEnded(); });

  // The viewer is ready once its main window is published; only a window of this process
  // counts, so that another control's viewer is never taken.
  const pid_t pid = viewer_->pid();
  std::optional<desktop::WindowEntry> window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kViewerReadyTimeoutMs);
  try {
    auto registry = desktop::WindowRegistry::current();
    while (std::chrono::steady_clock::now() < deadline && viewer_->running()) {
      // With a display, the window is ready once its X window is known too.
      for (const auto& entry : registry->findAll(viewer::kMainWindowClass, nullptr)) {
        if (entry.pid == pid && (entry.xid || !xdesktop_.hasDisplay())) window = entry;
      }
      if (window) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (const std::exception& e) {
    logLine(std::string("no window registry: ") + e.what());
  }
  if (!window) {
    // A viewer that has ended already is reported by its watch.
    if (viewer_->running()) log::warning(kComponent, "the viewer's window did not appear; it runs unembedded");
    return;
  }
  embedViewer(window->xid);
}

void TZOLVelmoClient::embedViewer(uint64_t xid) {
  viewerWindow_ = xid;
  if (!xid || !panelWindow()) return;  // headless: nothing to show
  xdesktop_.setDecorations(xid, false);
  xdesktop_.reparent(xid, panelWindow(), 0, 0);
  pnlContainerResize();
  xdesktop_.show(xid, true);
  xdesktop_.sync();
}

void TZOLVelmoClient::pnlContainerResize() {
  if (!viewerWindow_) return;
  const auto& bounds = pnlContainer_->bounds();
  if (!xdesktop_.moveResize(viewerWindow_, 0, 0, unsigned(bounds.width), unsigned(bounds.height)))
    viewerWindow_ = 0;  // the window has gone
}

// --- texts from the viewer -----------------------------------------------------------------------

void TZOLVelmoClient::ipcTextMsgRecieved(const std::string& text) {
  try {
    const auto action = viewer::ReadViewerText(text);
    switch (action.kind) {
      case viewer::ViewerTextAction::answerAlive: sendText(viewer::kAliveText); break;
      case viewer::ViewerTextAction::disconnected:
        viewerReportedEnd_ = true;
        events().fire(DISPID_OnClientDisconnect);
        break;
      case viewer::ViewerTextAction::imageCaptured: events().fire(DISPID_OnImageCaptured, action.argument); break;
      case viewer::ViewerTextAction::connected: events().fire(DISPID_OnClientConnect, action.argument); break;
      case viewer::ViewerTextAction::chat: events().fire(DISPID_OnChatMessageReceived, action.argument); break;
      case viewer::ViewerTextAction::click: form_.clickForm(); break;
      case viewer::ViewerTextAction::accepted: events().fire(DISPID_OnConnectionRequestResponse, true); break;
      case viewer::ViewerTextAction::rejected: events().fire(DISPID_OnConnectionRequestResponse, false); break;
      case viewer::ViewerTextAction::enter:  // the form has no enter handler
      case viewer::ViewerTextAction::none: break;
    }
  } catch (...) {
    // A host's handler that fails does not reach the channel.
    logLine("an event handler of the host failed on \"" + text.substr(0, 16) +
            "\": " + log::describeCurrentException());
  }
}

// --- methods --------------------------------------------------------------------------------------

HRESULT TZOLVelmoClient::zolClientCall(const std::string& ip, int32_t port, int32_t audioport,
                                       const std::string& authenticationdatatosend, int32_t videowidth,
                                       int32_t videoheight, const std::string& audiocodec,
                                       const std::string& requestCallback, const std::string& callbackPort,
                                       const std::string& callbackAudioPort) {
  return guarded([&] {
    refuseWhileDestroying();
    viewer::ViewerCallArguments call{ip,
                                     port,
                                     audioport,
                                     authenticationdatatosend,
                                     videowidth,
                                     videoheight,
                                     audiocodec,
                                     requestCallback,
                                     callbackPort,
                                     callbackAudioPort,
                                     audioOutDeviceIndex().load(),
                                     instanceGuidText_};
    const auto line = viewer::ViewerCommandLineFor(call);
    for (const auto& field : line.fields) viewer::RefuseSeparator(field, "", "a call argument");
    try {
      CloseRunningViewer();
      if (viewerProgram_.writeOut) viewerProgram_.writeOut();
      StartViewerProcess(viewerProgram_.program, line);
    } catch (const std::exception& e) {
      // The host learns of the session from the viewer's events only.
      logLine(std::string("viewer start: ") + e.what());
    }
  });
}

HRESULT TZOLVelmoClient::zolClientGetAudioOutDeviceCount(int32_t* count) {
  return guarded([&] { *count = cbAudioOutDev_->count(); });
}
HRESULT TZOLVelmoClient::zolClientGetAudioOutDeviceName(int32_t deviceindex, std::string* devicename) {
  return guarded([&] { *devicename = cbAudioOutDev_->item(deviceindex); });
}
HRESULT TZOLVelmoClient::zolClientDisconnect() {
  return guarded([&] { sendText(viewer::kCloseText); });
}
HRESULT TZOLVelmoClient::zolClientSelectAudioOuputDevice(int32_t deviceindex) {
  return guarded([&] { audioOutDeviceIndex() = deviceindex; });
}
HRESULT TZOLVelmoClient::zolClientSetAudioOutDevice(int32_t deviceindex) {
  return zolClientSelectAudioOuputDevice(deviceindex);
}
HRESULT TZOLVelmoClient::zolClientStartRecording(const std::string& avifilename, int32_t frametime,
                                                 const std::string& codec, VARIANT_BOOL audio, VARIANT_BOOL video,
                                                 VARIANT_BOOL AutoSize, const std::string& videowidth,
                                                 const std::string& videoheight, VARIANT_BOOL* success) {
  return guarded([&] {
    const std::string text = viewer::RecordText(avifilename, frametime, codec, isTrue(audio), isTrue(video),
                                                isTrue(AutoSize), videowidth, videoheight);
    // Whether a viewer took the request.
    const bool sent = sendText(text);
    noViewerTook("zolClientStartRecording", sent);
    *success = variantBool(sent);
  });
}
HRESULT TZOLVelmoClient::zolClientStopRecording(VARIANT_BOOL* success) {
  return guarded([&] {
    const bool sent = sendText(viewer::kStopRecordText);
    noViewerTook("zolClientStopRecording", sent);
    *success = variantBool(sent);
  });
}
HRESULT TZOLVelmoClient::zolClientGetCompressionCodecCount(int32_t* count) {
  return guarded([&] {
    codecList_.clear();
    aviwriter_.GetCompressorList(codecList_);
    *count = int32_t(codecList_.size());
  });
}
HRESULT TZOLVelmoClient::zolClientGetCompressionCodecDesc(int32_t index, std::string* description) {
  return guarded([&] {
    *description = index >= 0 && std::size_t(index) < codecList_.size() ? codecList_[std::size_t(index)] : "";
  });
}
HRESULT TZOLVelmoClient::zolClientPlaybackRecordedVideo(const std::string& filename) {
  return guarded([&] {
    viewer::RefuseSeparator(filename, "", "the file name");
    // A name that starts with "-" would read as an option of the opener.
    const std::string target = !filename.empty() && filename[0] == '-' ? "./" + filename : filename;
    std::erase_if(shellOpens_, [](process::ChildProcess& opener) { return !opener.running(); });
    if (auto opener = process::shellOpen(target)) shellOpens_.push_back(std::move(*opener));
  });
}
HRESULT TZOLVelmoClient::zolClientCaptureImage(const std::string& toFileName) {
  return guarded([&] { noViewerTook("zolClientCaptureImage", sendText(viewer::SnapText(toFileName))); });
}
HRESULT TZOLVelmoClient::zolClientSendChatMessageToServer(const std::string& chatMessage) {
  return guarded([&] { noViewerTook("zolClientSendChatMessageToServer", sendText(viewer::ChatText(chatMessage))); });
}
HRESULT TZOLVelmoClient::zolClientIsClientConnected(VARIANT_BOOL* returnvalue) {
  // Our own child, watched through its pidfd: an ended viewer (a zombie too) or a reused
  // process number never reads as running.
  return guarded([&] { *returnvalue = variantBool(viewerProcessId_ != 0 && viewer_ && viewer_->running()); });
}
HRESULT TZOLVelmoClient::zolClientPause(VARIANT_BOOL video, VARIANT_BOOL audio) {
  return guarded([&] { noViewerTook("zolClientPause", sendText(viewer::PauseText(isTrue(video), isTrue(audio)))); });
}
HRESULT TZOLVelmoClient::zolClientGetVersion(std::string* version) {
  return guarded([&] { *version = kClientVersion; });
}

}  // namespace velmo::client_control
