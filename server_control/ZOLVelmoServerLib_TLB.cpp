#include "server_control/ZOLVelmoServerLib_TLB.h"

#include "velmoVersion.h"

namespace velmo::server_control {

using com::method;
using I = IZOLVelmoServer;

const com::InterfaceTable& IZOLVelmoServerTable() {
  static const com::InterfaceTable table(
      "IZOLVelmoServer", IID_IZOLVelmoServer,
      forms::withActiveFormProperties<I>({
          method<&I::zolSetKeyFrameInterval>(
              0xE0, "zolSetKeyFrameInterval", {"interval"},
              "a key frame every interval pictures; restarts the count (0: every picture)"),
          method<&I::zolStartCamPreview>(0xE5, "zolStartCamPreview",
                                         {"videosize", "stream", "videoport", "returnValue"},
                                         "opens the video listener on videoport when stream, then runs the camera at "
                                         "the size of index videosize "
                                         "of zolGetVideoSizeName (-1: listener only, no camera)"),
          method<&I::zolStopCamPreview>(0xE6, "zolStopCamPreview", {"Value"},
                                        "stops motion detection, the listener (dropping every viewer) and the "
                                        "camera; false when a step failed"),
          method<&I::zolGetVideoSizeCount>(0xE1, "zolGetVideoSizeCount", {"count"},
                                           "the number of picture sizes the selected camera offers"),
          method<&I::zolGetVideoSizeName>(
              0xE2, "zolGetVideoSizeName", {"index", "name"},
              "the name of size index, as \" RGB 320X240, 24 bits\" (empty above the last)"),
          method<&I::zolCaptureSingleFrame>(0xE4, "zolCaptureSingleFrame", {"filename", "returnValue"},
                                            "saves the current picture as filename (JPEG or BMP by its extension), "
                                            "whole or not at all; a link or anything but a regular file there is "
                                            "refused"),
          method<&I::zolSelectVideoDevice>(
              0xE7, "zolSelectVideoDevice", {"index", "returnValue"},
              "selects camera index of zolGetVideoCaptureDeviceName and lists its sizes (-1: none, false)"),
          method<&I::zolAcceptRequest>(
              0xE9, "zolAcceptRequest", {"socketHandle", "myID"},
              "admits the viewer on connection socketHandle (as OnAuthorizationRequestReceived "
              "names it), sending it myID; it gets pictures from then on"),
          method<&I::zolRejectRequest>(
              0xEA, "zolRejectRequest", {"authHandle"},
              "closes connection authHandle (as OnAuthorizationRequestReceived names it) without a "
              "message: the viewer's host sees OnClientDisconnect"),
          method<&I::zolDisconnectClient>(
              0xEB, "zolDisconnectClient", {"Handle", "disconnectall"},
              "closes the connection with socket handle Handle, or every connection when disconnectall"),
          method<&I::zolSendChatMessage>(
              0xEE, "zolSendChatMessage", {"messageToSend", "socketHandle"},
              "sends messageToSend to the viewer on connection socketHandle, admitted or not (0: to every "
              "admitted viewer)"),
          method<&I::zolShareImg>(0xE3, "zolShareImg", {"imgFile", "socketHandle"},
                                  "shows \"Not implemented yet\"; the arguments are not used"),
          method<&I::zolShowDeviceConfigurationDialog>(
              0xF0, "zolShowDeviceConfigurationDialog", {},
              "shows the selected camera's own settings pages until they are closed"),
          method<&I::zolGetDeviceList>(0xF4, "zolGetDeviceList", {"devlist"}, "the camera names as comma text"),
          method<&I::zolStartRecordingVideoStream>(
              0xDC, "zolStartRecordingVideoStream", {"filename", "Compressor", "returnValue"},
              "records the sent pictures into the AVI file filename with compressor index Compressor of "
              "zolGetCompressionCodecDesc (0: none)"),
          method<&I::zolStopRecordingVideoStream>(0xF9, "zolStopRecordingVideoStream", {},
                                                  "ends the recording and completes the file; fails with the "
                                                  "writer's text when the file could not take a frame (the "
                                                  "recording ended there, the file holds what came before)"),
          method<&I::zolGetCompressionCodecCount>(0xFA, "zolGetCompressionCodecCount", {"count"},
                                                  "fetches the list of video compressors and gives its length"),
          method<&I::zolGetCompressionCodecDesc>(0xFB, "zolGetCompressionCodecDesc", {"index", "description"},
                                                 "compressor index of that list: its code, a blank and its name"),
          method<&I::zolSetInitialKeyFrameCounter>(
              0xDD, "zolSetInitialKeyFrameCounter", {"Value"},
              "the number of key frames after each reset of the count (a new viewer resets it; 0: 2)"),
          method<&I::zolCall>(
              0xDE, "zolCall",
              {"ip", "port", "audioPort", "authenticationdata", "vidformat", "audiocodec",
               "callbackNeeded", "callbackPort", "callbackAudioPort", "forceclientcaption"},
              "shows that the method was replaced by the client control's zolClientCall; the arguments are not used"),
          method<&I::zolGetAudioInDeviceCount>(0xFF, "zolGetAudioInDeviceCount", {"count"},
                                               "the number of sound input devices"),
          method<&I::zolGetAudioInDeviceName>(0x100, "zolGetAudioInDeviceName", {"index", "name"},
                                              "the name of sound input device index (empty outside the list)"),
          method<&I::zolCentralRegister>(0x104, "zolCentralRegister", {"userid", "password"}, "accepted, no effect"),
          method<&I::zolCentralLogout>(0x106, "zolCentralLogout", {"userid", "password"}, "accepted, no effect"),
          method<&I::zolViewUserStream>(
              0x107, "zolViewUserStream", {"userid", "url"},
              "asks the central server at url where userid's stream is (OnViewUserStreamResponse)"),
          method<&I::zolCentralLogin>(0x108, "zolCentralLogin", {"userid", "password", "url"},
                                      "logs userid in at the central server at url (OnLoginResponse)"),
          method<&I::zolGetUserList>(0x109, "zolGetUserList", {"myuserid"}, "accepted, no effect"),
          method<&I::zolCentralSaveProfileImage>(0x10B, "zolCentralSaveProfileImage", {"userid", "password"},
                                                 "asks for the next picture as the profile image"),
          method<&I::zolCentralGetProfile>(0x10C, "zolCentralGetProfile", {"userid"}, "accepted, no effect"),
          method<&I::zolValidateIpAddress>(0x112, "zolValidateIpAddress", {"ipAddress", "isValid"},
                                           "isValid: ipAddress is a dotted IPv4 address"),
          method<&I::zolCentralChangeStatus>(0x113, "zolCentralChangeStatus", {"newStatus"}, "accepted, no effect"),
          method<&I::zolOpenAudioIn>(0x117, "zolOpenAudioIn", {"deviceIndex", "format", "audioPort", "returnValue"},
                                     "sends the sound of input device deviceIndex (-1: the default) to viewers on "
                                     "audioPort (GSM 6.10); format "
                                     "is not used; false on failure"),
          method<&I::zolCloseAudioIn>(0x118, "zolCloseAudioIn", {"returnValue"},
                                      "stops sending sound; false on failure"),
          method<&I::zolLog>(0xF1, "zolLog", {"Enabled"},
                             "whether failures of the sound methods are written to the log"),
          method<&I::zolGetVideoCaptureDeviceCount>(0xD9, "zolGetVideoCaptureDeviceCount", {"Value"},
                                                    "the number of cameras"),
          method<&I::zolGetVideoCaptureDeviceName>(0xDA, "zolGetVideoCaptureDeviceName", {"index", "Value"},
                                                   "the name of camera index"),
          method<&I::zolSetEncoderCompressionLevel>(
              0xDB, "zolSetEncoderCompressionLevel", {"compression"},
              "stores compression, 5 to 100 (others fail, \"Compression level needs to be between 5 and 100\"); "
              "the encoder takes it when the camera next reports its picture size (a preview start or restart), "
              "as its quantiser: 5 to 31, a higher value codes as 31"),
          method<&I::zolPauseStream>(
              0xDF, "zolPauseStream", {"video", "audio"},
              "holds the pictures (video true) and the sound (audio true) to every viewer; false resumes"),
          method<&I::zolSetAudioOnlyMode>(0xE8, "zolSetAudioOnlyMode", {"Enabled"},
                                          "when Enabled, zolStartCamPreview opens the listener only"),
          method<&I::zolGetVersion>(0xED, "zolGetVersion", {"version"}, "the control's version, " VELMO_VERSION),
          method<&I::zolOpenAudioInEx>(0xEF, "zolOpenAudioInEx",
                                       {"deviceIndex", "format", "audioPort", "input_frequency",
                                        "input_bitsPerSample", "input_numChannels", "frequency", "bitsPerSample",
                                        "numChannels", "silenceDetection", "returnVal"},
                                       "as zolOpenAudioIn, in the format whose tag is format at frequency, "
                                       "bitsPerSample and numChannels, with "
                                       "silenceDetection; the input_ arguments are not used"),
          method<&I::zolGetNumConnectedClients>(0xEC, "zolGetNumConnectedClients", {"numClients"},
                                                "the number of open viewer connections, admitted or not"),
          method<&I::zolRestartFiltergraph>(0xF2, "zolRestartFiltergraph", {},
                                            "stops and runs the camera again when it runs"),
          method<&I::zolSelectAudioCodec>(
              0xF3, "zolSelectAudioCodec", {"codecString"},
              "lets the user choose a sound codec and gives its codec text (empty when cancelled); not applied"),
          method<&I::zolSetAudioCodec>(
              0xF5, "zolSetAudioCodec", {"codecString", "returnValue"},
              "applies a codec text (of zolSelectAudioCodec) and gives the codec's description"),
          method<&I::zolStartMotionDetection>(
              0xF6, "zolStartMotionDetection", {"sensitivity"},
              "reports one event a picture, OnMotionDetected or OnNoMotionDetected; sensitivity 0 (or below) "
              "never reports motion, 11 (or above) reports motion in every picture, and between them a higher "
              "sensitivity counts a smaller change"),
          method<&I::zolStopMotionDetection>(0xF7, "zolStopMotionDetection", {}, "stops the motion reports"),
      }));
  return table;
}

const com::InterfaceTable& IZOLVelmoServerEventsTable() {
  using com::boolParam, com::event, com::intParam, com::textParam;
  static const com::InterfaceTable table(
      "IZOLVelmoServerEvents", DIID_IZOLVelmoServerEvents,
      forms::withActiveFormEvents({
          event(DISPID_OnAuthorizationRequestReceived, "OnAuthorizationRequestReceived",
                {textParam("ip"), intParam("port"), textParam("authenticationdata"), boolParam("callback"),
                 intParam("sockHandle"), intParam("callbackPort"), intParam("callbackAudioPort")},
                "a viewer asks to be admitted: ip its address, authenticationdata its text; callback (Y) with "
                "callbackPort (also in port) and callbackAudioPort; answer with zolAcceptRequest or zolRejectRequest "
                "and sockHandle"),
          event(DISPID_OnChatMessageReceived, "OnChatMessageReceived", {textParam("messageReceived")},
                "a viewer sent messageReceived"),
          event(DISPID_OnSocketEvent, "OnSocketEvent",
                {textParam("eventName"), textParam("remoteAddress"), intParam("socketHandle")},
                "eventName \"CONNECT\" when a viewer connects, \"DISCONNECT\" when its connection closes, with its "
                "address and socket handle"),
          event(DISPID_OnLoginResponse, "OnLoginResponse",
                {textParam("msg"), boolParam("success"), textParam("welcomemsg")},
                "the central server's answer to zolCentralLogin"),
          event(DISPID_OnDisconnectedFromcentralServer, "OnDisconnectedFromcentralServer", {}, "never fired"),
          event(DISPID_OnConnectedToCentralServer, "OnConnectedToCentralServer", {}, "never fired"),
          event(DISPID_OnCentralServerUnavailable, "OnCentralServerUnavailable", {},
                "a central-server request ended without its answer: the server could not be reached or took too "
                "long, answered with an error status, or sent a reply that does not parse or answers no request "
                "(a log line says which)"),
          event(DISPID_OnViewUserStreamResponse, "OnViewUserStreamResponse",
                {textParam("userid"), textParam("videoport"), textParam("audioPort"), textParam("videosize"),
                 textParam("audiocodec"), textParam("ip")},
                "the central server's answer to zolViewUserStream: where userid's stream is"),
          event(DISPID_OnMotionDetected, "OnMotionDetected", {}, "the last picture differs from the one before"),
          event(DISPID_OnNoMotionDetected, "OnNoMotionDetected", {},
                "the last picture does not differ from the one before"),
      }));
  return table;
}

// Joins the class identifier to its two interfaces. CLASS_ZOLVelmoServer is also the identifier
// under which the library registers the control, so what a host finds in the registry and what the
// running object says about itself agree. TZOLVelmoServer::classInfo hands this description on.
const com::CoClassDesc& ZOLVelmoServerCoClass() {
  // The method table comes first and the event table second. Both pointers have the same type, so
  // exchanging them would compile and present the events as the callable interface. Taking the
  // addresses works because both functions return references to statics. Those tables are complete
  // before this object is, and statics are destroyed in reverse order of completion, so the
  // pointers stay valid for its whole life.
  static const com::CoClassDesc coclass{"ZOLVelmoServer", CLASS_ZOLVelmoServer, &IZOLVelmoServerTable(),
                                        &IZOLVelmoServerEventsTable()};
  // Returned by reference, so callers share one description and its two table pointers.
  return coclass;
}

}  // namespace velmo::server_control
