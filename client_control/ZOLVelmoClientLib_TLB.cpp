#include "client_control/ZOLVelmoClientLib_TLB.h"

namespace velmo::client_control {

using com::method;
using com::propget;
using com::propput;
using I = IZOLVelmoClient;

const com::InterfaceTable& IZOLVelmoClientTable() {
  static const com::InterfaceTable table("IZOLVelmoClient", IID_IZOLVelmoClient, {
      propget<&I::get_Visible>(0xC9, "Visible"),
      propput<&I::put_Visible>(0xC9, "Visible"),
      propget<&I::get_AutoScroll>(0xCA, "AutoScroll"),
      propput<&I::put_AutoScroll>(0xCA, "AutoScroll"),
      propget<&I::get_AutoSize>(0xCB, "AutoSize"),
      propput<&I::put_AutoSize>(0xCB, "AutoSize"),
      propget<&I::get_AxBorderStyle>(0xCC, "AxBorderStyle"),
      propput<&I::put_AxBorderStyle>(0xCC, "AxBorderStyle"),
      propget<&I::get_Caption>(-0x206, "Caption"),
      propput<&I::put_Caption>(-0x206, "Caption"),
      propget<&I::get_KeyPreview>(0xCD, "KeyPreview"),
      propput<&I::put_KeyPreview>(0xCD, "KeyPreview"),
      propget<&I::get_PixelsPerInch>(0xCE, "PixelsPerInch"),
      propput<&I::put_PixelsPerInch>(0xCE, "PixelsPerInch"),
      propget<&I::get_PrintScale>(0xCF, "PrintScale"),
      propput<&I::put_PrintScale>(0xCF, "PrintScale"),
      propget<&I::get_Scaled>(0xD0, "Scaled"),
      propput<&I::put_Scaled>(0xD0, "Scaled"),
      propget<&I::get_Active>(0xD1, "Active"),
      propget<&I::get_DropTarget>(0xD2, "DropTarget"),
      propput<&I::put_DropTarget>(0xD2, "DropTarget"),
      propget<&I::get_HelpFile>(0xD3, "HelpFile"),
      propput<&I::put_HelpFile>(0xD3, "HelpFile"),
      propget<&I::get_ScreenSnap>(0xD4, "ScreenSnap"),
      propput<&I::put_ScreenSnap>(0xD4, "ScreenSnap"),
      propget<&I::get_SnapBuffer>(0xD5, "SnapBuffer"),
      propput<&I::put_SnapBuffer>(0xD5, "SnapBuffer"),
      propget<&I::get_DoubleBuffered>(0xD6, "DoubleBuffered"),
      propput<&I::put_DoubleBuffered>(0xD6, "DoubleBuffered"),
      propget<&I::get_AlignDisabled>(0xD7, "AlignDisabled"),
      propget<&I::get_VisibleDockClientCount>(0xD8, "VisibleDockClientCount"),
      propget<&I::get_Enabled>(-0x202, "Enabled"),
      propput<&I::put_Enabled>(-0x202, "Enabled"),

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
  });
  return table;
}

namespace {
com::ParamDesc text(const char* name) { return {name, com::VT_BSTR, com::ParamDir::in, false}; }
com::ParamDesc boolean(const char* name) { return {name, com::VT_BOOL, com::ParamDir::in, false}; }
}  // namespace

const com::InterfaceTable& IZOLVelmoClientEventsTable() {
  using com::event;
  static const com::InterfaceTable table("IZOLVelmoClientEvents", DIID_IZOLVelmoClientEvents, {
      event(DISPID_OnActivate, "OnActivate"),
      event(DISPID_OnClick, "OnClick"),
      event(DISPID_OnCreate, "OnCreate"),
      event(DISPID_OnDblClick, "OnDblClick"),
      event(DISPID_OnDestroy, "OnDestroy"),
      event(DISPID_OnDeactivate, "OnDeactivate"),
      event(DISPID_OnKeyPress, "OnKeyPress", {{"Key", com::VT_I2, com::ParamDir::inout, false}}),
      event(DISPID_OnPaint, "OnPaint"),
      event(DISPID_OnChatMessageReceived, "OnChatMessageReceived", {text("chatMessage")}),
      event(DISPID_OnClientDisconnect, "OnClientDisconnect"),
      event(DISPID_OnClientConnect, "OnClientConnect", {text("remoteAddress")}),
      event(DISPID_OnImageCaptured, "OnImageCaptured", {text("filename")}),
      event(DISPID_OnConnectionRequestResponse, "OnConnectionRequestResponse", {boolean("accepted")}),
  });
  return table;
}

const com::CoClassDesc& ZOLVelmoClientCoClass() {
  static const com::CoClassDesc coclass{"ZOLVelmoClient", CLASS_ZOLVelmoClient, &IZOLVelmoClientTable(),
                                        &IZOLVelmoClientEventsTable()};
  return coclass;
}

}  // namespace velmo::client_control
