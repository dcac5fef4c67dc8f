/*
 * Sets the contract between the control and the programs that host it. A host finds the library,
 * interface, events and class by the four identifiers, then drives the control through one
 * abstract interface that extends the form's own. Calls answer with an HRESULT, and results come
 * back through trailing pointer parameters. News from the control travels the other way as
 * dispatch numbers sent to the host's sink. Three functions hand out the tables that describe the
 * interface, the events and the class.
 */
#pragma once
// The type library ZOLVelmoClientLib 2.0 (locale 0x409): the dual interface IZOLVelmoClient
// with the standard form properties and the methods in interface order, the event interface
// IZOLVelmoClientEvents, and the coclass ZOLVelmoClient.

#include <cstdint>
#include <string>

#include "platform/com/dispatchTable.h"
#include "platform/forms/activeForm.h"

namespace velmo::client_control {

using com::HRESULT;
using com::VARIANT_BOOL;

// The four identifiers differ in one digit of their first group, 10 to 13. Hosts bind by these
// values, so a changed digit cuts off a host that was built with the old one.
inline constexpr com::GUID LIBID_ZOLVelmoClientLib = com::guidLiteral("{8B2E4D10-3C6A-4F1B-A257-5D9C0E3F7A21}");
inline constexpr com::IID IID_IZOLVelmoClient = com::guidLiteral("{8B2E4D11-3C6A-4F1B-A257-5D9C0E3F7A21}");
inline constexpr com::IID DIID_IZOLVelmoClientEvents = com::guidLiteral("{8B2E4D12-3C6A-4F1B-A257-5D9C0E3F7A21}");
inline constexpr com::CLSID CLASS_ZOLVelmoClient = com::guidLiteral("{8B2E4D13-3C6A-4F1B-A257-5D9C0E3F7A21}");
inline constexpr const char* kTypeLibVersion = "2.0";
inline constexpr uint32_t kTypeLibLocale = 0x409;

// TxActiveFormBorderStyle, TxPrintScale, TxMouseButton.
enum TxActiveFormBorderStyle : int32_t { afbNone = 0, afbSingle = 1, afbSunken = 2, afbRaised = 3 };
enum TxPrintScale : int32_t { poNone = 0, poProportional = 1, poPrintToFit = 2 };
enum TxMouseButton : int32_t { mbLeft = 0, mbRight = 1, mbMiddle = 2 };

// The order of the virtual methods fixes their vtable slots. A method put in the middle shifts the
// ones after it for callers that are not rebuilt.
class IZOLVelmoClient : public forms::IActiveForm {
public:
  static constexpr com::IID iid = IID_IZOLVelmoClient;

  // Methods, after the standard ActiveForm properties of forms::IActiveForm.
  virtual HRESULT zolClientCall(const std::string& ip, int32_t port, int32_t audioport,
                                const std::string& authenticationdatatosend, int32_t videowidth, int32_t videoheight,
                                const std::string& audiocodec, const std::string& requestCallback,
                                const std::string& callbackPort, const std::string& callbackAudioPort) = 0;
  virtual HRESULT zolClientGetAudioOutDeviceCount(int32_t* count) = 0;
  virtual HRESULT zolClientGetAudioOutDeviceName(int32_t deviceindex, std::string* devicename) = 0;
  virtual HRESULT zolClientDisconnect() = 0;
  virtual HRESULT zolClientSelectAudioOuputDevice(int32_t deviceindex) = 0;
  // Two answers come back: the HRESULT tells whether the call was handled, success whether the
  // recording began. A viewer that refuses the file gives S_OK with VARIANT_FALSE. The sizes are
  // text here but numbers in zolClientCall.
  virtual HRESULT zolClientStartRecording(const std::string& avifilename, int32_t frametime, const std::string& codec,
                                          VARIANT_BOOL audio, VARIANT_BOOL video, VARIANT_BOOL AutoSize,
                                          const std::string& videowidth, const std::string& videoheight,
                                          VARIANT_BOOL* success) = 0;
  virtual HRESULT zolClientGetCompressionCodecCount(int32_t* count) = 0;
  virtual HRESULT zolClientGetCompressionCodecDesc(int32_t index, std::string* description) = 0;
  virtual HRESULT zolClientStopRecording(VARIANT_BOOL* success) = 0;
  virtual HRESULT zolClientPlaybackRecordedVideo(const std::string& filename) = 0;
  virtual HRESULT zolClientCaptureImage(const std::string& toFileName) = 0;
  virtual HRESULT zolClientSetAudioOutDevice(int32_t deviceindex) = 0;
  virtual HRESULT zolClientSendChatMessageToServer(const std::string& chatMessage) = 0;
  // VARIANT_TRUE is -1, so compare the value with VARIANT_FALSE and not with 1.
  virtual HRESULT zolClientIsClientConnected(VARIANT_BOOL* returnvalue) = 0;
  virtual HRESULT zolClientPause(VARIANT_BOOL video, VARIANT_BOOL audio) = 0;
  virtual HRESULT zolClientGetVersion(std::string* version) = 0;

protected:
  // Protected, so a holder of this interface cannot delete the object through it.
  ~IZOLVelmoClient() override = default;
};

// Dispatch numbers of the event interface: the standard form events, then the control's own.
using forms::DISPID_OnActivate, forms::DISPID_OnClick, forms::DISPID_OnCreate, forms::DISPID_OnDblClick,
    forms::DISPID_OnDestroy, forms::DISPID_OnDeactivate, forms::DISPID_OnKeyPress, forms::DISPID_OnPaint;
// A sink tells the events apart by these numbers, so they must stay as they are for existing
// hosts. Disconnect (0xD2) comes before connect (0xD3).
enum ZOLVelmoClientEventDispid : com::DISPID {
  DISPID_OnChatMessageReceived = 0xD1,
  DISPID_OnClientDisconnect = 0xD2,
  DISPID_OnClientConnect = 0xD3,
  DISPID_OnImageCaptured = 0xD4,
  DISPID_OnConnectionRequestResponse = 0xD5,
};

const com::InterfaceTable& IZOLVelmoClientTable();
const com::InterfaceTable& IZOLVelmoClientEventsTable();
const com::CoClassDesc& ZOLVelmoClientCoClass();

}  // namespace velmo::client_control
