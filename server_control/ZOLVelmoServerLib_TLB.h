/*
 * Gives C++ code the contract of the server control: its identifiers, its callable interface and
 * the numbers of its events, with no behaviour of its own. Calls go into the control through pure
 * virtual methods, which report through an HRESULT and hand other results back by trailing
 * pointers. Notifications go the other way and are told apart by dispatch number. Both directions
 * are a binary contract, so method order, signatures and numeric values must stay as they are for
 * existing clients.
 */
#pragma once
// The type library ZOLVelmoServerLib 2.0 (locale 0x409): the dual interface IZOLVelmoServer
// with every property and method in interface order, the event interface
// IZOLVelmoServerEvents, and the coclass ZOLVelmoServer.

#include <cstdint>
#include <string>

#include "platform/com/dispatchTable.h"
#include "platform/forms/activeForm.h"

namespace velmo::server_control {

using com::HRESULT;
using com::VARIANT_BOOL;

// The four identifiers differ only in their first group, which runs from 6F3A1C20 to 6F3A1C23. COM
// clients find the library, interfaces and class by these values, so a changed digit makes the
// control unknown to them.
inline constexpr com::GUID LIBID_ZOLVelmoServerLib = com::guidLiteral("{6F3A1C20-5B7E-4D2A-9C41-3E8B7A0D2C11}");
inline constexpr com::IID IID_IZOLVelmoServer = com::guidLiteral("{6F3A1C21-5B7E-4D2A-9C41-3E8B7A0D2C11}");
inline constexpr com::IID DIID_IZOLVelmoServerEvents = com::guidLiteral("{6F3A1C22-5B7E-4D2A-9C41-3E8B7A0D2C11}");
inline constexpr com::CLSID CLASS_ZOLVelmoServer = com::guidLiteral("{6F3A1C23-5B7E-4D2A-9C41-3E8B7A0D2C11}");
inline constexpr const char* kTypeLibVersion = "2.0";
inline constexpr uint32_t kTypeLibLocale = 0x409;

// TxActiveFormBorderStyle, TxPrintScale, TxMouseButton.
enum TxActiveFormBorderStyle : int32_t { afbNone = 0, afbSingle = 1, afbSunken = 2, afbRaised = 3 };
enum TxPrintScale : int32_t { poNone = 0, poProportional = 1, poPrintToFit = 2 };
// Right comes before middle: 1 is right and 2 is middle. Casting from a numbering that runs left,
// middle, right would swap the two.
enum TxMouseButton : int32_t { mbLeft = 0, mbRight = 1, mbMiddle = 2 };

// Declaration order fixes the vtable slots. Inserting, removing or moving a method shifts the
// later ones, and a client built against the old layout would then call the wrong method.
class IZOLVelmoServer : public forms::IActiveForm {
public:
  static constexpr com::IID iid = IID_IZOLVelmoServer;

  // Methods, after the standard ActiveForm properties of forms::IActiveForm.
  virtual HRESULT zolSetKeyFrameInterval(int32_t interval) = 0;
  // Two results come back: the HRESULT for the call itself and a separate flag in returnValue.
  // Automation stores true in a VARIANT_BOOL as -1, so test it against zero rather than against 1.
  virtual HRESULT zolStartCamPreview(int32_t videosize, VARIANT_BOOL stream, int32_t videoport,
                                     VARIANT_BOOL* returnValue) = 0;
  virtual HRESULT zolStopCamPreview(VARIANT_BOOL* Value) = 0;
  // Lists are read in two steps, a count and then one name per index. Compression codecs, audio
  // inputs and video capture devices follow the same pattern below.
  virtual HRESULT zolGetVideoSizeCount(int32_t* count) = 0;
  virtual HRESULT zolGetVideoSizeName(int32_t index, std::string* name) = 0;
  virtual HRESULT zolCaptureSingleFrame(const std::string& filename, VARIANT_BOOL* returnValue) = 0;
  virtual HRESULT zolSelectVideoDevice(int32_t index, VARIANT_BOOL* returnValue) = 0;
  virtual HRESULT zolAcceptRequest(int32_t socketHandle, const std::string& myID) = 0;
  virtual HRESULT zolRejectRequest(int32_t authHandle) = 0;
  virtual HRESULT zolDisconnectClient(int32_t Handle, VARIANT_BOOL disconnectall) = 0;
  virtual HRESULT zolSendChatMessage(const std::string& messageToSend, int32_t socketHandle) = 0;
  virtual HRESULT zolShareImg(const std::string& imgFile, int32_t socketHandle) = 0;
  virtual HRESULT zolShowDeviceConfigurationDialog() = 0;
  virtual HRESULT zolGetDeviceList(std::string* devlist) = 0;
  virtual HRESULT zolStartRecordingVideoStream(const std::string& filename, int32_t Compressor,
                                               VARIANT_BOOL* returnValue) = 0;
  virtual HRESULT zolStopRecordingVideoStream() = 0;
  virtual HRESULT zolGetCompressionCodecCount(int32_t* count) = 0;
  virtual HRESULT zolGetCompressionCodecDesc(int32_t index, std::string* description) = 0;
  virtual HRESULT zolSetInitialKeyFrameCounter(int32_t Value) = 0;
  // Several neighbouring arguments share a type, so the compiler accepts a swapped pair: the video
  // port precedes the audio port, both for the call and for the callback. The authentication text,
  // callback flag and two callback ports match the fields of AuthInfo in the session code.
  virtual HRESULT zolCall(const std::string& ip, int32_t port, int32_t audioPort,
                          const std::string& authenticationdata, const std::string& vidformat,
                          const std::string& audiocodec, VARIANT_BOOL callbackNeeded, int32_t callbackPort,
                          int32_t callbackAudioPort, const std::string& forceclientcaption) = 0;
  virtual HRESULT zolGetAudioInDeviceCount(int32_t* count) = 0;
  virtual HRESULT zolGetAudioInDeviceName(int32_t index, std::string* name) = 0;
  virtual HRESULT zolCentralRegister(int32_t userid, int32_t password) = 0;
  virtual HRESULT zolCentralLogout(const std::string& userid, const std::string& password) = 0;
  virtual HRESULT zolViewUserStream(const std::string& userid, const std::string& url) = 0;
  virtual HRESULT zolCentralLogin(const std::string& userid, const std::string& password, const std::string& url) = 0;
  virtual HRESULT zolGetUserList(const std::string& myuserid) = 0;
  virtual HRESULT zolCentralSaveProfileImage(const std::string& userid, const std::string& password) = 0;
  virtual HRESULT zolCentralGetProfile(const std::string& userid) = 0;
  virtual HRESULT zolValidateIpAddress(const std::string& ipAddress, VARIANT_BOOL* isValid) = 0;
  virtual HRESULT zolCentralChangeStatus(const std::string& newStatus) = 0;
  virtual HRESULT zolOpenAudioIn(int32_t deviceIndex, const std::string& format, int32_t audioPort,
                                 VARIANT_BOOL* returnValue) = 0;
  virtual HRESULT zolCloseAudioIn(VARIANT_BOOL* returnValue) = 0;
  virtual HRESULT zolLog(VARIANT_BOOL Enabled) = 0;
  virtual HRESULT zolGetVideoCaptureDeviceCount(int32_t* Value) = 0;
  virtual HRESULT zolGetVideoCaptureDeviceName(int32_t index, std::string* Value) = 0;
  virtual HRESULT zolSetEncoderCompressionLevel(int32_t compression) = 0;
  virtual HRESULT zolPauseStream(VARIANT_BOOL video, VARIANT_BOOL audio) = 0;
  virtual HRESULT zolSetAudioOnlyMode(VARIANT_BOOL Enabled) = 0;
  virtual HRESULT zolGetVersion(std::string* version) = 0;
  // Takes two sample descriptions, first the input_ triple and then the unprefixed one. These are
  // six int32_t arguments in a row, so a mix-up compiles without complaint. As a separate method
  // it leaves the signature and slot of zolOpenAudioIn untouched.
  virtual HRESULT zolOpenAudioInEx(int32_t deviceIndex, const std::string& format, int32_t audioPort,
                                   int32_t input_frequency, int32_t input_bitsPerSample, int32_t input_numChannels,
                                   int32_t frequency, int32_t bitsPerSample, int32_t numChannels,
                                   VARIANT_BOOL silenceDetection, VARIANT_BOOL* returnVal) = 0;
  virtual HRESULT zolGetNumConnectedClients(int32_t* numClients) = 0;
  virtual HRESULT zolRestartFiltergraph() = 0;
  virtual HRESULT zolSelectAudioCodec(std::string* codecString) = 0;
  // Answers with text, not with the VARIANT_BOOL that many other methods here use, so the caller
  // has to supply a string for the result.
  virtual HRESULT zolSetAudioCodec(const std::string& codecString, std::string* returnValue) = 0;
  virtual HRESULT zolStartMotionDetection(int32_t sensitivity) = 0;
  virtual HRESULT zolStopMotionDetection() = 0;

protected:
  // Protected, so holders of an interface pointer cannot delete the control through it; a COM
  // object's lifetime is governed by reference counting.
  ~IZOLVelmoServer() override = default;
};

// Dispatch numbers of the event interface: the standard form events, then the control's own.
using forms::DISPID_OnActivate, forms::DISPID_OnClick, forms::DISPID_OnCreate, forms::DISPID_OnDblClick,
    forms::DISPID_OnDestroy, forms::DISPID_OnDeactivate, forms::DISPID_OnKeyPress, forms::DISPID_OnPaint;
// Each number is written out because the list is not in numeric order. An enumerator added at the
// end without a value would follow 0xD2 and become 0xD3, which already belongs to
// DISPID_OnAuthorizationRequestReceived.
enum ZOLVelmoServerEventDispid : com::DISPID {
  DISPID_OnAuthorizationRequestReceived = 0xD3,
  DISPID_OnChatMessageReceived = 0xD5,
  DISPID_OnSocketEvent = 0xD6,
  DISPID_OnLoginResponse = 0xDA,
  DISPID_OnDisconnectedFromcentralServer = 0xE0,
  DISPID_OnConnectedToCentralServer = 0xE1,
  DISPID_OnCentralServerUnavailable = 0xE2,
  DISPID_OnViewUserStreamResponse = 0xF1,
  DISPID_OnMotionDetected = 0xD1,
  DISPID_OnNoMotionDetected = 0xD2,
};

const com::InterfaceTable& IZOLVelmoServerTable();
const com::InterfaceTable& IZOLVelmoServerEventsTable();
const com::CoClassDesc& ZOLVelmoServerCoClass();

}  // namespace velmo::server_control
