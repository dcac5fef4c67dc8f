#include "server_control/ZOLVelmoServerLib_TLB.h"

namespace velmo::server_control {

using com::method;
using I = IZOLVelmoServer;

const com::InterfaceTable& IZOLVelmoServerTable() {
  static const com::InterfaceTable table("IZOLVelmoServer", IID_IZOLVelmoServer,
                                         forms::withActiveFormProperties<I>({
      method<&I::zolSetKeyFrameInterval>(0xE0, "zolSetKeyFrameInterval", {"interval"}),
      method<&I::zolStartCamPreview>(0xE5, "zolStartCamPreview", {"videosize", "stream", "videoport", "returnValue"}),
      method<&I::zolStopCamPreview>(0xE6, "zolStopCamPreview", {"Value"}),
      method<&I::zolGetVideoSizeCount>(0xE1, "zolGetVideoSizeCount", {"count"}),
      method<&I::zolGetVideoSizeName>(0xE2, "zolGetVideoSizeName", {"index", "name"}),
      method<&I::zolCaptureSingleFrame>(0xE4, "zolCaptureSingleFrame", {"filename", "returnValue"}),
      method<&I::zolSelectVideoDevice>(0xE7, "zolSelectVideoDevice", {"index", "returnValue"}),
      method<&I::zolAcceptRequest>(0xE9, "zolAcceptRequest", {"socketHandle", "myID"}),
      method<&I::zolRejectRequest>(0xEA, "zolRejectRequest", {"authHandle"}),
      method<&I::zolDisconnectClient>(0xEB, "zolDisconnectClient", {"Handle", "disconnectall"}),
      method<&I::zolSendChatMessage>(0xEE, "zolSendChatMessage", {"messageToSend", "socketHandle"}),
      method<&I::zolShareImg>(0xE3, "zolShareImg", {"imgFile", "socketHandle"}),
      method<&I::zolShowDeviceConfigurationDialog>(0xF0, "zolShowDeviceConfigurationDialog"),
      method<&I::zolGetDeviceList>(0xF4, "zolGetDeviceList", {"devlist"}),
      method<&I::zolStartRecordingVideoStream>(0xDC, "zolStartRecordingVideoStream", {"filename", "Compressor", "returnValue"}),
      method<&I::zolStopRecordingVideoStream>(0xF9, "zolStopRecordingVideoStream"),
      method<&I::zolGetCompressionCodecCount>(0xFA, "zolGetCompressionCodecCount", {"count"}),
      method<&I::zolGetCompressionCodecDesc>(0xFB, "zolGetCompressionCodecDesc", {"index", "description"}),
      method<&I::zolSetInitialKeyFrameCounter>(0xDD, "zolSetInitialKeyFrameCounter", {"Value"}),
      method<&I::zolCall>(0xDE, "zolCall", {"ip", "port", "audioPort", "authenticationdata", "vidformat", "audiocodec",
                                            "callbackNeeded", "callbackPort", "callbackAudioPort", "forceclientcaption"}),
      method<&I::zolGetAudioInDeviceCount>(0xFF, "zolGetAudioInDeviceCount", {"count"}),
      method<&I::zolGetAudioInDeviceName>(0x100, "zolGetAudioInDeviceName", {"index", "name"}),
      method<&I::zolCentralRegister>(0x104, "zolCentralRegister", {"userid", "password"}),
      method<&I::zolCentralLogout>(0x106, "zolCentralLogout", {"userid", "password"}),
      method<&I::zolViewUserStream>(0x107, "zolViewUserStream", {"userid", "url"}),
      method<&I::zolCentralLogin>(0x108, "zolCentralLogin", {"userid", "password", "url"}),
      method<&I::zolGetUserList>(0x109, "zolGetUserList", {"myuserid"}),
      method<&I::zolCentralSaveProfileImage>(0x10B, "zolCentralSaveProfileImage", {"userid", "password"}),
      method<&I::zolCentralGetProfile>(0x10C, "zolCentralGetProfile", {"userid"}),
      method<&I::zolValidateIpAddress>(0x112, "zolValidateIpAddress", {"ipAddress", "isValid"}),
      method<&I::zolCentralChangeStatus>(0x113, "zolCentralChangeStatus", {"newStatus"}),
      method<&I::zolOpenAudioIn>(0x117, "zolOpenAudioIn", {"deviceIndex", "format", "audioPort", "returnValue"}),
      method<&I::zolCloseAudioIn>(0x118, "zolCloseAudioIn", {"returnValue"}),
      method<&I::zolLog>(0xF1, "zolLog", {"Enabled"}),
      method<&I::zolGetVideoCaptureDeviceCount>(0xD9, "zolGetVideoCaptureDeviceCount", {"Value"}),
      method<&I::zolGetVideoCaptureDeviceName>(0xDA, "zolGetVideoCaptureDeviceName", {"index", "Value"}),
      method<&I::zolSetEncoderCompressionLevel>(0xDB, "zolSetEncoderCompressionLevel", {"compression"}),
      method<&I::zolPauseStream>(0xDF, "zolPauseStream", {"video", "audio"}),
      method<&I::zolSetAudioOnlyMode>(0xE8, "zolSetAudioOnlyMode", {"Enabled"}),
      method<&I::zolGetVersion>(0xED, "zolGetVersion", {"version"}),
      method<&I::zolOpenAudioInEx>(0xEF, "zolOpenAudioInEx", {"deviceIndex", "format", "audioPort", "input_frequency",
                                                              "input_bitsPerSample", "input_numChannels", "frequency",
                                                              "bitsPerSample", "numChannels", "silenceDetection", "returnVal"}),
      method<&I::zolGetNumConnectedClients>(0xEC, "zolGetNumConnectedClients", {"numClients"}),
      method<&I::zolRestartFiltergraph>(0xF2, "zolRestartFiltergraph"),
      method<&I::zolSelectAudioCodec>(0xF3, "zolSelectAudioCodec", {"codecString"}),
      method<&I::zolSetAudioCodec>(0xF5, "zolSetAudioCodec", {"codecString", "returnValue"}),
      method<&I::zolStartMotionDetection>(0xF6, "zolStartMotionDetection", {"sensitivity"}),
      method<&I::zolStopMotionDetection>(0xF7, "zolStopMotionDetection"),
  }));
  return table;
}

const com::InterfaceTable& IZOLVelmoServerEventsTable() {
  using com::boolParam, com::event, com::intParam, com::textParam;
  static const com::InterfaceTable table("IZOLVelmoServerEvents", DIID_IZOLVelmoServerEvents,
                                         forms::withActiveFormEvents({
      event(DISPID_OnAuthorizationRequestReceived, "OnAuthorizationRequestReceived",
            {textParam("ip"), intParam("port"), textParam("authenticationdata"), boolParam("callback"), intParam("sockHandle"),
             intParam("callbackPort"), intParam("callbackAudioPort")}),
      event(DISPID_OnChatMessageReceived, "OnChatMessageReceived", {textParam("messageReceived")}),
      event(DISPID_OnSocketEvent, "OnSocketEvent", {textParam("eventName"), textParam("remoteAddress"), intParam("socketHandle")}),
      event(DISPID_OnLoginResponse, "OnLoginResponse", {textParam("msg"), boolParam("success"), textParam("welcomemsg")}),
      event(DISPID_OnDisconnectedFromcentralServer, "OnDisconnectedFromcentralServer"),
      event(DISPID_OnConnectedToCentralServer, "OnConnectedToCentralServer"),
      event(DISPID_OnCentralServerUnavailable, "OnCentralServerUnavailable"),
      event(DISPID_OnViewUserStreamResponse, "OnViewUserStreamResponse",
            {textParam("userid"), textParam("videoport"), textParam("audioPort"), textParam("videosize"), textParam("audiocodec"), textParam("ip")}),
      event(DISPID_OnMotionDetected, "OnMotionDetected"),
      event(DISPID_OnNoMotionDetected, "OnNoMotionDetected"),
  }));
  return table;
}

const com::CoClassDesc& ZOLVelmoServerCoClass() {
  static const com::CoClassDesc coclass{"ZOLVelmoServer", CLASS_ZOLVelmoServer, &IZOLVelmoServerTable(),
                                        &IZOLVelmoServerEventsTable()};
  return coclass;
}

}  // namespace velmo::server_control
