#include "client_control/ZOLVelmoClientLib_TLB.h"

namespace velmo::client_control {

using com::method;
using I = IZOLVelmoClient;

const com::InterfaceTable& IZOLVelmoClientTable() {
  static const com::InterfaceTable table("IZOLVelmoClient", IID_IZOLVelmoClient,
                                         forms::withActiveFormProperties<I>({
      method<&I::zolClientCall>(0xD9, "zolClientCall",
                                {"ip", "port", "audioport", "authenticationdatatosend", "videowidth", "videoheight",
                                 "audiocodec", "requestCallback", "callbackPort", "callbackAudioPort"}),
      method<&I::zolClientGetAudioOutDeviceCount>(0xDB, "zolClientGetAudioOutDeviceCount", {"count"}),
      method<&I::zolClientGetAudioOutDeviceName>(0xDC, "zolClientGetAudioOutDeviceName", {"deviceindex", "devicename"}),
      method<&I::zolClientDisconnect>(0xDD, "zolClientDisconnect"),
      method<&I::zolClientSelectAudioOuputDevice>(0xDF, "zolClientSelectAudioOuputDevice", {"deviceindex"}),
      method<&I::zolClientStartRecording>(0xE0, "zolClientStartRecording",
                                          {"avifilename", "frametime", "codec", "audio", "video", "AutoSize",
                                           "videowidth", "videoheight", "success"}),
      method<&I::zolClientGetCompressionCodecCount>(0xE1, "zolClientGetCompressionCodecCount", {"count"}),
      method<&I::zolClientGetCompressionCodecDesc>(0xE2, "zolClientGetCompressionCodecDesc", {"index", "description"}),
      method<&I::zolClientStopRecording>(0xE3, "zolClientStopRecording", {"success"}),
      method<&I::zolClientPlaybackRecordedVideo>(0xE4, "zolClientPlaybackRecordedVideo", {"filename"}),
      method<&I::zolClientCaptureImage>(0xE6, "zolClientCaptureImage", {"toFileName"}),
      method<&I::zolClientSetAudioOutDevice>(0xE7, "zolClientSetAudioOutDevice", {"deviceindex"}),
      method<&I::zolClientSendChatMessageToServer>(0xDA, "zolClientSendChatMessageToServer", {"chatMessage"}),
      method<&I::zolClientIsClientConnected>(0xDE, "zolClientIsClientConnected", {"returnvalue"}),
      method<&I::zolClientPause>(0xE5, "zolClientPause", {"video", "audio"}),
      method<&I::zolClientGetVersion>(0xE8, "zolClientGetVersion", {"version"}),
  }));
  return table;
}

const com::InterfaceTable& IZOLVelmoClientEventsTable() {
  using com::boolParam, com::event, com::textParam;
  static const com::InterfaceTable table("IZOLVelmoClientEvents", DIID_IZOLVelmoClientEvents,
                                         forms::withActiveFormEvents({
      event(DISPID_OnChatMessageReceived, "OnChatMessageReceived", {textParam("chatMessage")}),
      event(DISPID_OnClientDisconnect, "OnClientDisconnect"),
      event(DISPID_OnClientConnect, "OnClientConnect", {textParam("remoteAddress")}),
      event(DISPID_OnImageCaptured, "OnImageCaptured", {textParam("filename")}),
      event(DISPID_OnConnectionRequestResponse, "OnConnectionRequestResponse", {boolParam("accepted")}),
  }));
  return table;
}

const com::CoClassDesc& ZOLVelmoClientCoClass() {
  static const com::CoClassDesc coclass{"ZOLVelmoClient", CLASS_ZOLVelmoClient, &IZOLVelmoClientTable(),
                                        &IZOLVelmoClientEventsTable()};
  return coclass;
}

}  // namespace velmo::client_control
