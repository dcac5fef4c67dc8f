#include "server_control/ZOLVelmoServerImpl1.h"

#include <stdexcept>

#include "contract/viewer/ViewerTexts.h"
#include "embedded_viewer/EmbeddedViewer.h"
#include "platform/base/log.h"
#include "platform/forms/controls.h"
#include "platform/forms/presenter.h"
#include "platform/image/bitmap.h"
#include "platform/loop/loop.h"
#include "server_control/FramePath.h"
#include "server_control/FrameSnapshot.h"
#include "server_control/ServerServices.h"


namespace velmo::server_control {

using com::isTrue;
using com::variantBool;

namespace {

// Shows the capture filter's own settings as a modal page; the values typed in are applied
// when the page is closed with OK.
void showDevicePropertyPages(capture::CaptureGraph& graph) {
  auto controls = graph.deviceControls();
  forms::Form page("DevicePropertyPage");
  page.setCaption("Device settings");
  // edits[i] belongs to controls[i]; the loop that applies the values relies on this order.
  std::vector<forms::Edit*> edits;
  for (const auto& control : controls) {
    auto& edit = page.add<forms::Edit>(control.name);
    edit.setText(std::to_string(control.value));
    edits.push_back(&edit);
  }
  // Any other way of closing the page leaves the device untouched.
  if (forms::showModal(page, forms::mrCancel) != forms::mrOk) return;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    try {
      // stoi takes a leading number, so "12 px" gives 12, and it throws for a text without one or
      // beyond int. The try is inside the loop, so one bad entry does not keep the others from
      // being applied.
      const int32_t value = std::stoi(edits[i]->text());
      if (value != controls[i].value) graph.setDeviceControl(controls[i].id, value);
    } catch (const std::exception&) {
      // A value that is not a number leaves that setting as it was.
    }
  }
}

}  // namespace

TZOLVelmoServer::TZOLVelmoServer(com::ModuleUsage* usage)
    : use_(usage ? std::make_unique<com::ModuleUsage::Use>(*usage) : nullptr),
      loop_(loop::Loop::forThisThread()),
      framePath_(FramePath::instance()),
      form_("ZOLVelmoServer"),
      VServer_(loop_, *this, framePath_),
      centralclient_(loop_),
      FilterGraph_([&loop = loop_](std::function<void()> call) { loop.post(std::move(call)); }),
      devices_(FilterGraph_, VServer_, framePath_) {
  ActiveFormCreate();
}

TZOLVelmoServer::~TZOLVelmoServer() { DestroyEvent(); }

void TZOLVelmoServer::ActiveFormCreate() {
  // The three audio forms; only addresses of admitted viewers may listen to the relay.
  // (An address listens at most as often as it holds admitted connections.)
  audio_ = std::make_unique<ServerAudio>([&server = VServer_](const std::string& address) {
    std::size_t admitted = 0;
    switch (server.standingOf(address, &admitted)) {
      case SessionServer::Standing::admitted:
        return relay::ListenerStanding(relay::ListenerAdmission::admitted, uint32_t(admitted));
      case SessionServer::Standing::waiting: return relay::ListenerStanding(relay::ListenerAdmission::waiting);
      default: return relay::ListenerStanding(relay::ListenerAdmission::none);
    }
  });
  VServer_.onAdmissionChanged = [this] {
    if (audio_) audio_->SessionsChanged();
  };
  try {
    ssIPC_ = std::make_unique<components::TssSimpleIPC>();  // the default channel
  } catch (const std::exception&) {
    // Without a desktop there is no running viewer to tell anything.
  }
  form_.setCaption("ZOLVelmoServer");
  form_.setColor(forms::clBlack);
  form_.setBounds({0, 0, 247, 245});
  imgNoCam_ = &form_.add<forms::Image>("imgNoCam");
  imgNoCam_->setAlign(forms::Align::client);
  vg_ = &form_.add<forms::Panel>("vg");
  vg_->setAlign(forms::Align::client);
  vg_->setColor(forms::clBlack);
  audiodev_ = &form_.add<forms::ComboBox>("audiodev");
  audiodev_->setVisible(false);
  audiodev_->clear();
  audio_->FillAudioDevices(*audiodev_);
  form_.add<forms::Image>("Image1").setAlign(forms::Align::top);
  form_.add<forms::Image>("Image2").setAlign(forms::Align::bottom);

  // The standard form events reach the host's sink.
  forms::forwardActiveFormEvents(form_, events());

  VServer_.holdOwner = [this] { return holdSelf(); };
  FilterGraph_.setSampleHandler([this](double time, const uint8_t* buffer, std::size_t length, int w, int h) {
    SampleGrabberBuffer(time, buffer, length, w, h);
  });
  FilterGraph_.setVideoSizeHandler([this](uint16_t w, uint16_t h) {
    auto hold = holdSelf();
    FilterGraphGraphVideoSizeChanged(w, h);
  });

  // The detector keeps its designed 320 x 240, so that the whole grid looks at the picture.
  detector_.OnMotion = [this](motion::TMED&) { postMotionEvent(DISPID_OnMotionDetected); };
  detector_.OnNotMotion = [this](motion::TMED&) { postMotionEvent(DISPID_OnNoMotionDetected); };
  // Socket errors of the central-server connection never reach the host. Once connected the
  // push gets frames as an admitted viewer does; a push that fails is not made again.
  centralclient_.events().onError = [](const net::ConnectionPtr&, int& errorCode) { errorCode = 0; };
  centralclient_.events().onConnect = [this](const net::ConnectionPtr& c) { VServer_.setPushReceiver(c); };
  centralclient_.events().onDisconnect = [this](const net::ConnectionPtr& c) {
    if (VServer_.hasPushReceiver(c)) VServer_.setPushReceiver(nullptr);
  };
  http_ = std::make_unique<CentralClient>(static_cast<CentralClientEvents&>(*this));

  const bool haveCamera = devices_.EnumerateVideoDevices() > 0;
  imgNoCam_->setVisible(!haveCamera);
  vg_->setVisible(haveCamera);

  // Only a viewer program that cannot be written tells every running viewer to close.
  viewer::WriteOutViewerProgram([this] {
    if (ssIPC_) ssIPC_->SendText(viewer::kCloseAllText);
  });
}

void TZOLVelmoServer::DestroyEvent() {
  // Each step on its own: the graph always stops and the sockets always close.
  const forms::DestructionSteps step(
      [] { log::error(kServerComponent, "while the control is destroyed: " + log::describeCurrentException()); });
  // Nothing the steps below cause may hold on to a control that is going away.
  VServer_.holdOwner = nullptr;
  FilterGraph_.setVideoSizeHandler(nullptr);
  lifetime_.end();
  step([&] { http_.reset(); });  // no reply reaches a control that is going away
  step([&] { framePath_.setMotionDetecting(false); });
  step([&] { recording_.stop(); });
  step([&] {
    VServer_.onAdmissionChanged = nullptr;
    audio_.reset();
  });
  step([&] {
    FilterGraph_.clear();
    FilterGraph_.deactivate();
  });
  step([&] { centralclient_.close(); });
  step([&] { VServer_.close(); });
  step([&] { ssIPC_.reset(); });
  step([&] { events().fire(DISPID_OnDestroy); });
}

std::shared_ptr<void> TZOLVelmoServer::holdSelf() {
  // A host may release the control from inside an event handler: the last release then
  // happens when the notification that fired the event ends, not under it.
  AddRef();
  // The void pointer must be turned back into the type it was made from. The control has several
  // bases, whose addresses can differ, so both casts name the same interface.
  return std::shared_ptr<void>(static_cast<IZOLVelmoServer*>(this),
                               [](void* self) { static_cast<IZOLVelmoServer*>(self)->Release(); });
}

void TZOLVelmoServer::postMotionEvent(com::DISPID dispid) {
  // One event a picture, in picture order, fired on the loop thread; a loop that is far
  // behind loses the surplus rather than growing without bound.
  if (pendingMotionEvents_.fetch_add(1) >= 64) {
    pendingMotionEvents_.fetch_sub(1);
    return;
  }
  lifetime_.post(loop_, [this, dispid] {
    pendingMotionEvents_.fetch_sub(1);
    auto hold = holdSelf();
    events().fire(dispid);
  });
}

bool TZOLVelmoServer::showsNoCamImage() const { return imgNoCam_->visible(); }

void TZOLVelmoServer::SampleGrabberBuffer(double, const uint8_t* buffer, std::size_t length, int width, int height) {
  try {
    const EncodedFrame frame = framePath_.EncodeCurrentFrame(buffer, length, width, height);
    if (frame.message) {
      // To the admitted viewers and the central server's push.
      if (!videoStreamPaused_) VServer_.DistributeFrame(frame.message, frame.keyFrame);
      // Only pictures whose coded frame was sent or could have been reach the detector.
      if (framePath_.motionDetecting()) {
        image::Bitmap picture;
        image::fromBottomUpBgr(buffer, width, height, picture);
        detector_.GlobalSensitivity = motionSensitivity_.load();
        detector_.ProcessFrame(&picture);
      }
      recording_.append(buffer, length, width, height);
    }
    pictureFailure_.clear();
  } catch (...) {
    // The next picture starts afresh; a failure that repeats with every picture is said once.
    std::string why = log::describeCurrentException();
    if (why != pictureFailure_) log::error(kServerComponent, "a camera picture was dropped: " + why);
    pictureFailure_ = std::move(why);
  }
  framePath_.setProfileImageRequested(false);
}

void TZOLVelmoServer::FilterGraphGraphVideoSizeChanged(uint16_t width, uint16_t height) {
  // Viewers are told the size that the frame path returns, not the one reported by the graph.
  const auto [w, h] = framePath_.FilterGraphGraphVideoSizeChanged(width, height);
  VServer_.SendFormatToAll(w, h);
}

// --- events ----------------------------------------------------------------------------------

void TZOLVelmoServer::OnSocketEvent(const std::string& eventName, const std::string& remoteAddress,
                                    int32_t socketHandle) {
  // Takes no hold itself, as the socket notification that leads here has taken one through
  // holdOwner. The same goes for the authorization and chat events below.
  events().fire(DISPID_OnSocketEvent, eventName, remoteAddress, socketHandle);
}

void TZOLVelmoServer::OnAuthorizationRequestReceived(const std::string& ip, int32_t port,
                                                     const std::string& authenticationdata, bool callback,
                                                     int32_t sockHandle, int32_t callbackPort,
                                                     int32_t callbackAudioPort) {
  events().fire(DISPID_OnAuthorizationRequestReceived, ip, port, authenticationdata, callback, sockHandle,
                callbackPort, callbackAudioPort);
}

void TZOLVelmoServer::OnChatMessageReceived(const std::string& messageReceived) {
  events().fire(DISPID_OnChatMessageReceived, messageReceived);
}

// --- central server ------------------------------------------------------------------------

void TZOLVelmoServer::OnLoginResponse(const std::string& msg, bool success, const std::string& welcomemsg) {
  // Replies of the central server do not pass through holdOwner, so each of these handlers takes
  // its own hold.
  auto hold = holdSelf();
  events().fire(DISPID_OnLoginResponse, msg, success, welcomemsg);
}

void TZOLVelmoServer::OnViewUserStreamResponse(const std::string& userid, const std::string& videoport,
                                               const std::string& audioPort, const std::string& videosize,
                                               const std::string& audiocodec, const std::string& ip) {
  auto hold = holdSelf();
  events().fire(DISPID_OnViewUserStreamResponse, userid, videoport, audioPort, videosize, audiocodec, ip);
}

void TZOLVelmoServer::OnCentralServerUnavailable() {
  auto hold = holdSelf();
  events().fire(DISPID_OnCentralServerUnavailable);
}

void TZOLVelmoServer::StartPush(const PushEndpoint& endpoint) {
  auto hold = holdSelf();
  // What fails skips the rest and is shown; nothing else is reported.
  try {
    // Video goes first. If it already runs to the same place this returns normally, so a repeated
    // login still gets as far as the audio.
    StartVideoPush(endpoint);
    StartAudioPush(endpoint);
  } catch (const std::exception& e) {
    forms::showMessage(e.what());
  }
}

void TZOLVelmoServer::PushRefused(const std::string& reason) {
  auto hold = holdSelf();
  forms::showMessage(reason);
}

void TZOLVelmoServer::StartVideoPush(const PushEndpoint& endpoint) {
  // One video push at a time. While one goes to port 9000 of an address, a request for the same
  // address and port changes nothing, and one for port 9001 throws; StartPush then shows the text.
  if (centralclient_.connection()) {
    // A later login to the same place leaves the push as it is.
    if (videoPushTo_ && videoPushTo_->address == endpoint.address && videoPushTo_->videoPort == endpoint.videoPort)
      return;
    throw std::runtime_error("The video already goes to the central server at " + videoPushTo_->address + " port " +
                             std::to_string(videoPushTo_->videoPort));
  }
  centralclient_.setAddress(endpoint.address);
  centralclient_.setPort(endpoint.videoPort);
  centralclient_.open();
  // Recorded only once open() has returned, so a failed attempt does not count as the place the
  // video goes to.
  videoPushTo_ = endpoint;
}

void TZOLVelmoServer::StartAudioPush(const PushEndpoint& endpoint) {
  audio_->StartCentralPush(endpoint.address, endpoint.audioPort);
}

HRESULT TZOLVelmoServer::zolCentralLogin(const std::string& userid, const std::string& password,
                                         const std::string& url) {
  return guarded([&] {
    const auto [width, height] = framePath_.encoderSize();
    http_->zolCentralLogin(userid, password, url, width, height);
  });
}
HRESULT TZOLVelmoServer::zolViewUserStream(const std::string& userid, const std::string& url) {
  return guarded([&] { http_->zolViewUserStream(userid, url); });
}
HRESULT TZOLVelmoServer::zolCentralSaveProfileImage(const std::string&, const std::string&) {
  return guarded([&] { framePath_.setProfileImageRequested(true); });
}
// Accepted, and nothing more.
HRESULT TZOLVelmoServer::zolCentralChangeStatus(const std::string&) {
  return guarded([] {});
}
HRESULT TZOLVelmoServer::zolCentralRegister(int32_t, int32_t) {
  return guarded([] {});
}
HRESULT TZOLVelmoServer::zolCentralLogout(const std::string&, const std::string&) {
  return guarded([] {});
}
HRESULT TZOLVelmoServer::zolGetUserList(const std::string&) {
  return guarded([] {});
}
HRESULT TZOLVelmoServer::zolCentralGetProfile(const std::string&) {
  return guarded([] {});
}

HRESULT TZOLVelmoServer::zolShareImg(const std::string&, int32_t) {
  return guarded([] {
    forms::presenter()->messageBox({.title = "Feature is unavailable",
                                    .text = "Not implemented yet",
                                    .kind = forms::MessageKind::information,
                                    .buttons = {forms::mrOk},
                                    .defaultButton = forms::mrOk});
  });
}
HRESULT TZOLVelmoServer::zolCall(const std::string&, int32_t, int32_t, const std::string&, const std::string&,
                                 const std::string&, VARIANT_BOOL, int32_t, int32_t, const std::string&) {
  return guarded([] {
    forms::showMessage(
        "This method has been deprecated and replaced by the zolClientCall method of the ZOLVelmoClient component");
  });
}

// --- frame path ------------------------------------------------------------------------------

HRESULT TZOLVelmoServer::zolSetKeyFrameInterval(int32_t interval) {
  return guarded([&] { framePath_.zolSetKeyFrameInterval(interval); });
}
HRESULT TZOLVelmoServer::zolSetInitialKeyFrameCounter(int32_t Value) {
  return guarded([&] { framePath_.zolSetInitialKeyFrameCounter(Value); });
}
HRESULT TZOLVelmoServer::zolSetEncoderCompressionLevel(int32_t compression) {
  return guarded([&] { framePath_.zolSetEncoderCompressionLevel(compression); });
}
HRESULT TZOLVelmoServer::zolPauseStream(VARIANT_BOOL video, VARIANT_BOOL audio) {
  return guarded([&] {
    // Holds back only the frames to viewers and push. Encoding, motion detection and recording go
    // on during a pause.
    videoStreamPaused_ = isTrue(video);
    audio_->PauseAudio(isTrue(audio));
  });
}

// --- session server --------------------------------------------------------------------------

HRESULT TZOLVelmoServer::zolAcceptRequest(int32_t socketHandle, const std::string& myID) {
  // The host knows the handle from OnSocketEvent or OnAuthorizationRequestReceived. If that
  // connection has closed meanwhile, nothing is recorded.
  return guarded([&] { VServer_.zolAcceptRequest(socketHandle, myID); });
}
HRESULT TZOLVelmoServer::zolRejectRequest(int32_t authHandle) {
  return guarded([&] { VServer_.zolRejectRequest(authHandle); });
}
HRESULT TZOLVelmoServer::zolDisconnectClient(int32_t Handle, VARIANT_BOOL disconnectall) {
  // With disconnectall set, Handle is not looked at.
  return guarded([&] { VServer_.zolDisconnectClient(Handle, isTrue(disconnectall)); });
}
HRESULT TZOLVelmoServer::zolSendChatMessage(const std::string& messageToSend, int32_t socketHandle) {
  return guarded([&] { VServer_.zolSendChatMessage(messageToSend, socketHandle); });
}
HRESULT TZOLVelmoServer::zolGetNumConnectedClients(int32_t* numClients) {
  // Taken from the listener's connections, not from the accepted set.
  return guarded([&] { *numClients = VServer_.zolGetNumConnectedClients(); });
}

// --- capture graph and devices ---------------------------------------------------------------

HRESULT TZOLVelmoServer::zolGetVideoCaptureDeviceCount(int32_t* Value) {
  return guarded([&] { *Value = devices_.zolGetVideoCaptureDeviceCount(); });
}
HRESULT TZOLVelmoServer::zolGetVideoCaptureDeviceName(int32_t index, std::string* Value) {
  return guarded([&] { *Value = devices_.zolGetVideoCaptureDeviceName(index); });
}
HRESULT TZOLVelmoServer::zolGetDeviceList(std::string* devlist) {
  return guarded([&] { *devlist = devices_.zolGetDeviceList(); });
}
HRESULT TZOLVelmoServer::zolSelectVideoDevice(int32_t index, VARIANT_BOOL* returnValue) {
  // False is stored first, so the host finds a defined result even when the selection throws.
  // Starting the preview and capturing a single frame do the same.
  return guarded([&] {
    *returnValue = com::VARIANT_FALSE;
    *returnValue = variantBool(devices_.zolSelectVideoDevice(index));
  });
}
HRESULT TZOLVelmoServer::zolGetVideoSizeCount(int32_t* count) {
  return guarded([&] { *count = devices_.zolGetVideoSizeCount(); });
}
HRESULT TZOLVelmoServer::zolGetVideoSizeName(int32_t index, std::string* name) {
  return guarded([&] { *name = devices_.zolGetVideoSizeName(index); });
}
HRESULT TZOLVelmoServer::zolStartCamPreview(int32_t videosize, VARIANT_BOOL stream, int32_t videoport,
                                            VARIANT_BOOL* returnValue) {
  return guarded([&] {
    *returnValue = com::VARIANT_FALSE;
    *returnValue = variantBool(devices_.zolStartCamPreview(videosize, isTrue(stream), videoport));
  });
}
HRESULT TZOLVelmoServer::zolStopCamPreview(VARIANT_BOOL* Value) {
  return guarded([&] { *Value = variantBool(devices_.zolStopCamPreview()); });
}
HRESULT TZOLVelmoServer::zolRestartFiltergraph() {
  return guarded([&] { devices_.zolRestartFiltergraph(); });
}
HRESULT TZOLVelmoServer::zolShowDeviceConfigurationDialog() {
  // Does not return until the modal page is closed.
  return guarded([&] { showDevicePropertyPages(FilterGraph_); });
}
HRESULT TZOLVelmoServer::zolSetAudioOnlyMode(VARIANT_BOOL Enabled) {
  return guarded([&] { framePath_.setAudioOnly(isTrue(Enabled)); });
}

// --- recording and snapshots ---------------------------------------------------------------

HRESULT TZOLVelmoServer::zolStartRecordingVideoStream(const std::string& filename, int32_t Compressor,
                                                      VARIANT_BOOL* returnValue) {
  return guarded([&] {
    const auto [width, height] = framePath_.encoderSize();
    *returnValue = variantBool(recording_.start(filename, Compressor, width, height, FilterGraph_.running()));
  });
}
HRESULT TZOLVelmoServer::zolStopRecordingVideoStream() {
  return guarded([&] { recording_.stop(); });
}
HRESULT TZOLVelmoServer::zolGetCompressionCodecCount(int32_t* count) {
  return guarded([&] { *count = recording_.fetchCompressorList(); });
}
HRESULT TZOLVelmoServer::zolGetCompressionCodecDesc(int32_t index, std::string* description) {
  return guarded([&] { *description = recording_.compressorName(index); });
}
HRESULT TZOLVelmoServer::zolCaptureSingleFrame(const std::string& filename, VARIANT_BOOL* returnValue) {
  return guarded([&] {
    *returnValue = com::VARIANT_FALSE;
    *returnValue = variantBool(CaptureSingleFrame(FilterGraph_, filename));
  });
}

// --- audio and motion ------------------------------------------------------------------------

HRESULT TZOLVelmoServer::zolGetAudioInDeviceCount(int32_t* count) {
  return guarded([&] { *count = audio_->zolGetAudioInDeviceCount(); });
}
HRESULT TZOLVelmoServer::zolGetAudioInDeviceName(int32_t index, std::string* name) {
  return guarded([&] { *name = audio_->zolGetAudioInDeviceName(index); });
}
HRESULT TZOLVelmoServer::zolOpenAudioIn(int32_t deviceIndex, const std::string& format, int32_t audioPort,
                                        VARIANT_BOOL* returnValue) {
  return guarded([&] { *returnValue = variantBool(audio_->zolOpenAudioIn(deviceIndex, format, audioPort)); });
}
HRESULT TZOLVelmoServer::zolOpenAudioInEx(int32_t deviceIndex, const std::string& format, int32_t audioPort, int32_t,
                                          int32_t, int32_t, int32_t frequency, int32_t bitsPerSample,
                                          int32_t numChannels, VARIANT_BOOL silenceDetection,
                                          VARIANT_BOOL* returnVal) {
  return guarded([&] {
    *returnVal = variantBool(audio_->zolOpenAudioInEx(deviceIndex, format, audioPort, frequency, bitsPerSample,
                                                      numChannels, isTrue(silenceDetection)));
  });
}
HRESULT TZOLVelmoServer::zolCloseAudioIn(VARIANT_BOOL* returnValue) {
  return guarded([&] { *returnValue = variantBool(audio_->zolCloseAudioIn()); });
}
HRESULT TZOLVelmoServer::zolSelectAudioCodec(std::string* codecString) {
  return guarded([&] { *codecString = audio_->zolSelectAudioCodec(); });
}
HRESULT TZOLVelmoServer::zolSetAudioCodec(const std::string& codecString, std::string* returnValue) {
  return guarded([&] { *returnValue = audio_->zolSetAudioCodec(codecString); });
}
HRESULT TZOLVelmoServer::zolStartMotionDetection(int32_t sensitivity) {
  return guarded([&] {
    // Taken over by the streaming thread before its next picture.
    motionSensitivity_ = sensitivity;
    framePath_.setMotionDetecting(true);
  });
}
HRESULT TZOLVelmoServer::zolStopMotionDetection() {
  return guarded([&] { framePath_.setMotionDetecting(false); });
}

// --- small services --------------------------------------------------------------------------

HRESULT TZOLVelmoServer::zolLog(VARIANT_BOOL Enabled) {
  // The switch belongs to the process, so it applies to other controls in it as well.
  return guarded([&] { logEnabled() = isTrue(Enabled); });
}
HRESULT TZOLVelmoServer::zolGetVersion(std::string* version) {
  return guarded([&] { *version = kServerVersion; });
}
HRESULT TZOLVelmoServer::zolValidateIpAddress(const std::string& ipAddress, VARIANT_BOOL* isValid) {
  // True for a well-formed address, as the argument's name says.
  return guarded([&] { *isValid = variantBool(IsDottedQuadText(ipAddress)); });
}

}  // namespace velmo::server_control
