#pragma once
// TZOLVelmoServer, the server control: an ActiveForm driven through IZOLVelmoServer. It holds
// the capture graph, the session listener VServer and the form; it is created and destroyed
// in the order its lifecycle fixes, and fires its events to the host's sink on the host's
// loop thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "components/ssSimpleIPC.h"
#include "motion/MED.h"
#include "platform/capture/capture.h"
#include "platform/com/connectionPoint.h"
#include "platform/com/classFactory.h"
#include "platform/forms/activeForm.h"
#include "platform/forms/form.h"
#include "platform/forms/inPlaceObject.h"
#include "platform/loop/lifetime.h"
#include "server_control/CaptureDevices.h"
#include "server_control/CentralClient.h"
#include "server_control/ServerRecording.h"
#include "server_control/ServerAudio.h"
#include "server_control/SessionServer.h"
#include "server_control/ZOLVelmoServerLib_TLB.h"

namespace velmo::loop {
class Loop;
}

namespace velmo::server_control {

// Only a reference to it is held below, so the incomplete type is enough for this header.
class FramePath;

class TZOLVelmoServer final
    : public com::ComObject<forms::ActiveFormImpl<IZOLVelmoServer, TZOLVelmoServer>,
                            com::ConnectionPointContainerImpl<TZOLVelmoServer>,
                            com::ProvideClassInfoImpl<TZOLVelmoServer>, forms::InPlaceObjectImpl<TZOLVelmoServer>>,
      private SessionServerEvents,
      private CentralClientEvents {
public:
  // The tables are statics inside the functions called here, so the references stay valid until
  // the module's statics are destroyed.
  static const com::InterfaceTable& dispatchTable() { return IZOLVelmoServerTable(); }
  static const com::InterfaceTable& eventTable() { return IZOLVelmoServerEventsTable(); }
  static const com::CoClassDesc& classInfo() { return ZOLVelmoServerCoClass(); }

  // The class factory passes the module's usage; with the default null the control can be created
  // outside a registered module, as a local host would.
  explicit TZOLVelmoServer(com::ModuleUsage* usage = nullptr);

  // The standard ActiveForm properties come from forms::ActiveFormImpl.

  HRESULT zolSetKeyFrameInterval(int32_t interval) override;
  HRESULT zolStartCamPreview(int32_t videosize, VARIANT_BOOL stream, int32_t videoport,
                             VARIANT_BOOL* returnValue) override;
  HRESULT zolStopCamPreview(VARIANT_BOOL* Value) override;
  HRESULT zolGetVideoSizeCount(int32_t* count) override;
  HRESULT zolGetVideoSizeName(int32_t index, std::string* name) override;
  HRESULT zolCaptureSingleFrame(const std::string& filename, VARIANT_BOOL* returnValue) override;
  HRESULT zolSelectVideoDevice(int32_t index, VARIANT_BOOL* returnValue) override;
  HRESULT zolAcceptRequest(int32_t socketHandle, const std::string& myID) override;
  HRESULT zolRejectRequest(int32_t authHandle) override;
  HRESULT zolDisconnectClient(int32_t Handle, VARIANT_BOOL disconnectall) override;
  HRESULT zolSendChatMessage(const std::string& messageToSend, int32_t socketHandle) override;
  HRESULT zolShareImg(const std::string& imgFile, int32_t socketHandle) override;
  HRESULT zolShowDeviceConfigurationDialog() override;
  HRESULT zolGetDeviceList(std::string* devlist) override;
  HRESULT zolStartRecordingVideoStream(const std::string& filename, int32_t Compressor,
                                       VARIANT_BOOL* returnValue) override;
  HRESULT zolStopRecordingVideoStream() override;
  HRESULT zolGetCompressionCodecCount(int32_t* count) override;
  HRESULT zolGetCompressionCodecDesc(int32_t index, std::string* description) override;
  HRESULT zolSetInitialKeyFrameCounter(int32_t Value) override;
  HRESULT zolCall(const std::string& ip, int32_t port, int32_t audioPort, const std::string& authenticationdata,
                  const std::string& vidformat, const std::string& audiocodec, VARIANT_BOOL callbackNeeded,
                  int32_t callbackPort, int32_t callbackAudioPort, const std::string& forceclientcaption) override;
  HRESULT zolGetAudioInDeviceCount(int32_t* count) override;
  HRESULT zolGetAudioInDeviceName(int32_t index, std::string* name) override;
  HRESULT zolCentralRegister(int32_t userid, int32_t password) override;
  HRESULT zolCentralLogout(const std::string& userid, const std::string& password) override;
  HRESULT zolViewUserStream(const std::string& userid, const std::string& url) override;
  HRESULT zolCentralLogin(const std::string& userid, const std::string& password, const std::string& url) override;
  HRESULT zolGetUserList(const std::string& myuserid) override;
  HRESULT zolCentralSaveProfileImage(const std::string& userid, const std::string& password) override;
  HRESULT zolCentralGetProfile(const std::string& userid) override;
  HRESULT zolValidateIpAddress(const std::string& ipAddress, VARIANT_BOOL* isValid) override;
  HRESULT zolCentralChangeStatus(const std::string& newStatus) override;
  HRESULT zolOpenAudioIn(int32_t deviceIndex, const std::string& format, int32_t audioPort,
                         VARIANT_BOOL* returnValue) override;
  HRESULT zolCloseAudioIn(VARIANT_BOOL* returnValue) override;
  HRESULT zolLog(VARIANT_BOOL Enabled) override;
  HRESULT zolGetVideoCaptureDeviceCount(int32_t* Value) override;
  HRESULT zolGetVideoCaptureDeviceName(int32_t index, std::string* Value) override;
  HRESULT zolSetEncoderCompressionLevel(int32_t compression) override;
  HRESULT zolPauseStream(VARIANT_BOOL video, VARIANT_BOOL audio) override;
  HRESULT zolSetAudioOnlyMode(VARIANT_BOOL Enabled) override;
  HRESULT zolGetVersion(std::string* version) override;
  HRESULT zolOpenAudioInEx(int32_t deviceIndex, const std::string& format, int32_t audioPort, int32_t input_frequency,
                           int32_t input_bitsPerSample, int32_t input_numChannels, int32_t frequency,
                           int32_t bitsPerSample, int32_t numChannels, VARIANT_BOOL silenceDetection,
                           VARIANT_BOOL* returnVal) override;
  HRESULT zolGetNumConnectedClients(int32_t* numClients) override;
  HRESULT zolRestartFiltergraph() override;
  HRESULT zolSelectAudioCodec(std::string* codecString) override;
  HRESULT zolSetAudioCodec(const std::string& codecString, std::string* returnValue) override;
  HRESULT zolStartMotionDetection(int32_t sensitivity) override;
  HRESULT zolStopMotionDetection() override;

  // What a host's surface and tests see of the control.
  forms::Form& activeForm() { return form_; }
  bool showsNoCamImage() const;
  // Asks the listener for the port it is bound to instead of repeating the videoport argument of
  // zolStartCamPreview.
  uint16_t videoPort() const { return VServer_.boundPort(); }
  capture::CaptureGraph& filterGraph() { return FilterGraph_; }
  // Dereferences audio_ without a check, so it may be called only while audio_ holds an object.
  ServerAudio& audio() { return *audio_; }

protected:
  // Protected, so code outside cannot delete the control or put it on the stack; it is destroyed
  // virtually through its base.
  ~TZOLVelmoServer() override;

private:
  void ActiveFormCreate();
  void DestroyEvent();
  // On the capture graph's streaming thread, once a picture: encodes, sends, feeds the motion
  // detector and the recording; what the host must hear is posted to the loop thread.
  void SampleGrabberBuffer(double sampleTime, const uint8_t* buffer, std::size_t length, int width, int height);
  // Loop thread (posted by the graph).
  void FilterGraphGraphVideoSizeChanged(uint16_t width, uint16_t height);
  std::shared_ptr<void> holdSelf();
  // Takes the DISPID as an argument, so one path can serve both OnMotionDetected and
  // OnNoMotionDetected.
  void postMotionEvent(com::DISPID dispid);

  // The parameters of these three match the events of the same names in IZOLVelmoServerEventsTable
  // in number and order. Change both together.
  void OnSocketEvent(const std::string& eventName, const std::string& remoteAddress, int32_t socketHandle) override;
  void OnAuthorizationRequestReceived(const std::string& ip, int32_t port, const std::string& authenticationdata,
                                      bool callback, int32_t sockHandle, int32_t callbackPort,
                                      int32_t callbackAudioPort) override;
  void OnChatMessageReceived(const std::string& messageReceived) override;

  void OnLoginResponse(const std::string& msg, bool success, const std::string& welcomemsg) override;
  void OnViewUserStreamResponse(const std::string& userid, const std::string& videoport, const std::string& audioPort,
                                const std::string& videosize, const std::string& audiocodec,
                                const std::string& ip) override;
  void OnCentralServerUnavailable() override;
  void StartPush(const PushEndpoint& endpoint) override;
  void PushRefused(const std::string& reason) override;
  void StartVideoPush(const PushEndpoint& endpoint);
  void StartAudioPush(const PushEndpoint& endpoint);

  std::unique_ptr<com::ModuleUsage::Use> use_;
  loop::Loop& loop_;
  FramePath& framePath_;  // the process's, shared by every server control
  forms::Form form_;
  forms::Image* imgNoCam_ = nullptr;
  forms::Panel* vg_ = nullptr;
  SessionServer VServer_;
  net::ClientSocket centralclient_;
  std::optional<PushEndpoint> videoPushTo_;  // where centralclient was last opened
  std::unique_ptr<CentralClient> http_;      // the form's http component and its reply handling
  capture::CaptureGraph FilterGraph_;
  CaptureDevices devices_;
  std::atomic<bool> videoStreamPaused_{false};
  ServerRecording recording_;
  std::unique_ptr<components::TssSimpleIPC> ssIPC_;
  std::unique_ptr<ServerAudio> audio_;
  forms::ComboBox* audiodev_ = nullptr;
  motion::TMED detector_;
  std::atomic<int> pendingMotionEvents_{0};
  std::string pictureFailure_;  // the last picture's failure, on the streaming thread
  std::atomic<int> motionSensitivity_{5};
  // Calls posted to the loop reach the control only while this lives.
  loop::Lifetime lifetime_;
};

}  // namespace velmo::server_control
