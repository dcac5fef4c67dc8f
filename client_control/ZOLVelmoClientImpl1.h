#pragma once
// TZOLVelmoClient, the client control: an ActiveForm that starts the viewer program, embeds
// the viewer's window in its black panel and turns methods into texts on its own channel
// and the viewer's texts into events.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_control/RunningProcs.h"
#include "client_control/ZOLVelmoClientLib_TLB.h"
#include "components/AviWriter_2.h"
#include "components/ssSimpleIPC.h"
#include "contract/viewer/ViewerCommandLine.h"
#include "platform/com/classFactory.h"
#include "platform/com/connectionPoint.h"
#include "platform/desktop/xDesktop.h"
#include "platform/forms/activeForm.h"
#include "platform/forms/form.h"
#include "platform/forms/inPlaceObject.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"
#include "velmoVersion.h"

namespace velmo::client_control {

// Where the viewer program comes from: writeOut puts it at program (false when it could not);
// environment holds NAME=value entries the viewer is started with besides the host's.
struct ViewerProgram {
  std::function<bool()> writeOut;
  std::filesystem::path program;
  std::vector<std::string> environment;
};

// How long zolClientCall waits for a started viewer's window.
inline constexpr int kViewerReadyTimeoutMs = 10000;
// How long a viewer told to close may take before it is ended.
inline constexpr int kViewerCloseTimeoutMs = 3000;

inline constexpr const char* kClientVersion = VELMO_VERSION;

class TZOLVelmoClient final
    : public com::ComObject<forms::ActiveFormImpl<IZOLVelmoClient, TZOLVelmoClient>,
                            com::ConnectionPointContainerImpl<TZOLVelmoClient>,
                            com::ProvideClassInfoImpl<TZOLVelmoClient>, forms::InPlaceObjectImpl<TZOLVelmoClient>> {
public:
  static const com::InterfaceTable& dispatchTable() { return IZOLVelmoClientTable(); }
  static const com::InterfaceTable& eventTable() { return IZOLVelmoClientEventsTable(); }
  static const com::CoClassDesc& classInfo() { return ZOLVelmoClientCoClass(); }

  TZOLVelmoClient(ViewerProgram viewer, com::ModuleUsage* usage = nullptr);

  // The standard form properties come from ActiveFormImpl.

  HRESULT zolClientCall(const std::string& ip, int32_t port, int32_t audioport,
                        const std::string& authenticationdatatosend, int32_t videowidth, int32_t videoheight,
                        const std::string& audiocodec, const std::string& requestCallback,
                        const std::string& callbackPort, const std::string& callbackAudioPort) override;
  HRESULT zolClientGetAudioOutDeviceCount(int32_t* count) override;
  HRESULT zolClientGetAudioOutDeviceName(int32_t deviceindex, std::string* devicename) override;
  HRESULT zolClientDisconnect() override;
  HRESULT zolClientSelectAudioOuputDevice(int32_t deviceindex) override;
  HRESULT zolClientStartRecording(const std::string& avifilename, int32_t frametime, const std::string& codec,
                                  VARIANT_BOOL audio, VARIANT_BOOL video, VARIANT_BOOL AutoSize,
                                  const std::string& videowidth, const std::string& videoheight,
                                  VARIANT_BOOL* success) override;
  HRESULT zolClientGetCompressionCodecCount(int32_t* count) override;
  HRESULT zolClientGetCompressionCodecDesc(int32_t index, std::string* description) override;
  HRESULT zolClientStopRecording(VARIANT_BOOL* success) override;
  HRESULT zolClientPlaybackRecordedVideo(const std::string& filename) override;
  HRESULT zolClientCaptureImage(const std::string& toFileName) override;
  HRESULT zolClientSetAudioOutDevice(int32_t deviceindex) override;
  HRESULT zolClientSendChatMessageToServer(const std::string& chatMessage) override;
  HRESULT zolClientIsClientConnected(VARIANT_BOOL* returnvalue) override;
  HRESULT zolClientPause(VARIANT_BOOL video, VARIANT_BOOL audio) override;
  HRESULT zolClientGetVersion(std::string* version) override;

  // What a host's surface and tests see of the control.
  forms::Form& activeForm() { return form_; }
  const std::string& instanceGuidText() const { return instanceGuidText_; }
  uint32_t viewerProcessId() const { return viewerProcessId_; }
  uint64_t viewerWindow() const { return viewerWindow_; }
  uint64_t panelWindow() const;

protected:
  ~TZOLVelmoClient() override;

private:
  void ActiveFormCreate();
  void DestroyEvent();
  void FillAudioOutDevices();
  void StartViewerProcess(const std::filesystem::path& program, const viewer::ViewerCommandLine& line);
  void CloseRunningViewer();
  void viewerEnded();
  void embedViewer(uint64_t xid);
  void pnlContainerResize();
  void ipcTextMsgRecieved(const std::string& text);
  bool sendText(const std::string& text);
  void refuseWhileDestroying() const;

  std::unique_ptr<com::ModuleUsage::Use> use_;
  loop::Loop& loop_;
  ViewerProgram viewerProgram_;
  forms::Form form_;
  forms::Panel* pnlContainer_ = nullptr;
  forms::Label* lblGuid_ = nullptr;
  forms::ComboBox* cbAudioOutDev_ = nullptr;
  std::unique_ptr<components::TssSimpleIPC> ipc_;
  components::TAviWriter_2 aviwriter_;
  std::unique_ptr<TRunningProcs> processPoller_;
  std::vector<std::string> codecList_;
  std::string instanceGuidText_;
  desktop::XDesktop xdesktop_;

  std::optional<process::ChildProcess> viewer_;
  loop::WatchId viewerWatch_ = 0;
  uint32_t viewerProcessId_ = 0;
  uint64_t viewerWindow_ = 0;
  bool viewerReportedEnd_ = true;  // "DISCONNECTED" came, or no viewer was started
  std::vector<process::ChildProcess> shellOpens_;
  bool destroying_ = false;
};

// The device index of the viewer's sound output, one for the whole library.
std::atomic<int32_t>& audioOutDeviceIndex();

}  // namespace velmo::client_control
