/*
 * Describes the control to COM as data: one table for the methods a host can call, one for the
 * events it can receive, and a class description that points to both. The control hands these out
 * through dispatchTable, eventTable and classInfo, so a method or event that is added to the class
 * needs its row here as well. Each table is built when its function is first called and lives
 * until the program or library ends; callers get a reference to that one object and must not free
 * it.
 */
#include "client_control/ZOLVelmoClientLib_TLB.h"

#include "velmoVersion.h"

namespace velmo::client_control {

using com::method;
using I = IZOLVelmoClient;

// Each row ties a dispatch id and a name to a member of the interface. The member pointer brings
// the signature, and the braces name its parameters in the same order, results last: zolClientCall
// has ten parameters and ten names, while zolClientGetAudioOutDeviceName ends with devicename,
// which it fills. A parameter that is added to, removed from or moved in the interface must change
// in its row too.
const com::InterfaceTable& IZOLVelmoClientTable() {
  // The ids run from 0xD9 to 0xE8 without a gap, 16 ids for 16 rows, but the rows are not sorted
  // by them: 0xDA, 0xDE and 0xE5 stand near the end. The id counts, not the place, and a host that
  // bound early calls by the number alone, so an id must neither change nor be given to another
  // method; a new one goes after 0xE8. The version row joins VELMO_VERSION to its text at compile
  // time, which works as long as the macro is a string literal.
  static const com::InterfaceTable table(
      "IZOLVelmoClient", IID_IZOLVelmoClient,
      forms::withActiveFormProperties<I>({
          method<&I::zolClientCall>(
              0xD9, "zolClientCall",
              {"ip", "port", "audioport", "authenticationdatatosend", "videowidth", "videoheight", "audiocodec",
               "requestCallback", "callbackPort", "callbackAudioPort"},
              "starts a viewer that calls the server control at ip (dotted IPv4) on its video port "
              "and audio port (0: none), sends authenticationdatatosend with the request and asks "
              "for pictures of videowidth x videoheight; audiocodec is the sound's codec text, "
              "requestCallback \"Y\" asks the server to call back on callbackPort and "
              "callbackAudioPort; the session is told by OnConnectionRequestResponse, "
              "OnClientConnect and OnClientDisconnect"),
          method<&I::zolClientGetAudioOutDeviceCount>(0xDB, "zolClientGetAudioOutDeviceCount", {"count"},
                                                      "the number of sound output devices"),
          method<&I::zolClientGetAudioOutDeviceName>(0xDC, "zolClientGetAudioOutDeviceName",
                                                     {"deviceindex", "devicename"},
                                                     "the name of sound output device deviceindex, counted from 0"),
          method<&I::zolClientDisconnect>(
              0xDD, "zolClientDisconnect", {},
              "ends the viewer's session; OnClientDisconnect comes before the call returns"),
          method<&I::zolClientSelectAudioOuputDevice>(0xDF, "zolClientSelectAudioOuputDevice", {"deviceindex"},
                                                      "the sound output device of the next call's viewer"),
          method<&I::zolClientStartRecording>(
              0xE0, "zolClientStartRecording",
              {"avifilename", "frametime", "codec", "audio", "video", "AutoSize", "videowidth", "videoheight",
               "success"},
              "the viewer records into avifilename (a .wav name for sound alone), a "
              "picture every frametime ms, with the compressor of the four-character code "
              "that codec begins with (empty: none), at the received size when AutoSize, else at "
              "videowidth x videoheight; success: the viewer started it"),
          method<&I::zolClientGetCompressionCodecCount>(0xE1, "zolClientGetCompressionCodecCount", {"count"},
                                                        "fetches the list of video compressors and gives its length"),
          method<&I::zolClientGetCompressionCodecDesc>(
              0xE2, "zolClientGetCompressionCodecDesc", {"index", "description"},
              "compressor index of that list: its code, a blank and its name "
              "(\"No Compression\" first; empty outside the list)"),
          method<&I::zolClientStopRecording>(
              0xE3, "zolClientStopRecording", {"success"},
              "the viewer ends its recording and completes the file; success: a viewer "
              "took the request and its files took the whole recording"),
          method<&I::zolClientPlaybackRecordedVideo>(0xE4, "zolClientPlaybackRecordedVideo", {"filename"},
                                                     "opens filename with the desktop's player"),
          method<&I::zolClientCaptureImage>(0xE6, "zolClientCaptureImage", {"toFileName"},
                                            "the viewer saves the shown picture as toFileName (.jpg, .jpeg or .bmp); "
                                            "OnImageCaptured tells when it is saved"),
          method<&I::zolClientSetAudioOutDevice>(0xE7, "zolClientSetAudioOutDevice", {"deviceindex"},
                                                 "the same as zolClientSelectAudioOuputDevice"),
          method<&I::zolClientSendChatMessageToServer>(0xDA, "zolClientSendChatMessageToServer", {"chatMessage"},
                                                       "sends chatMessage to the server's host"),
          method<&I::zolClientIsClientConnected>(0xDE, "zolClientIsClientConnected", {"returnvalue"},
                                                 "whether the last viewer started still runs (admitted or not)"),
          method<&I::zolClientPause>(0xE5, "zolClientPause", {"video", "audio"},
                                     "holds the pictures (video true) and the sound (audio true); false resumes"),
          method<&I::zolClientGetVersion>(0xE8, "zolClientGetVersion", {"version"},
                                          "the control's version, " VELMO_VERSION),
      }));
  return table;
}

// Events have no C++ member to take a signature from, so textParam and boolParam state the type of
// each argument. Whatever fires an event must pass arguments that agree with its row in number,
// order and type.
const com::InterfaceTable& IZOLVelmoClientEventsTable() {
  using com::boolParam, com::event, com::textParam;
  // The rows use the DISPID constants that firing code and sinks compare with, so an id has one
  // place where it is set. OnDestroy, which a sink of this interface also receives, has no row of
  // its own in this list.
  static const com::InterfaceTable table(
      "IZOLVelmoClientEvents", DIID_IZOLVelmoClientEvents,
      forms::withActiveFormEvents({
          event(DISPID_OnChatMessageReceived, "OnChatMessageReceived", {textParam("chatMessage")},
                "the server's host sent chatMessage"),
          event(DISPID_OnClientDisconnect, "OnClientDisconnect", {},
                "the session ended: disconnected, refused, or the viewer ended"),
          event(DISPID_OnClientConnect, "OnClientConnect", {textParam("remoteAddress")},
                "the viewer is connected to the server at remoteAddress"),
          event(DISPID_OnImageCaptured, "OnImageCaptured", {textParam("filename")},
                "the picture asked for by zolClientCaptureImage is saved as filename"),
          event(DISPID_OnConnectionRequestResponse, "OnConnectionRequestResponse", {boolParam("accepted")},
                "the server's host admitted the call (true); a server of this kit closes a rejected call "
                "without a message, so the host sees OnClientDisconnect then, not false (false comes only "
                "from a server that sends a rejection)"),
      }));
  return table;
}

// The description stores the addresses of the two tables, the calling interface first and the
// event interface second. Calling both functions in the initializer finishes the tables before the
// description exists; as statics are destroyed in reverse order, the pointers stay valid for as
// long as the description does.
const com::CoClassDesc& ZOLVelmoClientCoClass() {
  static const com::CoClassDesc coclass{"ZOLVelmoClient", CLASS_ZOLVelmoClient, &IZOLVelmoClientTable(),
                                        &IZOLVelmoClientEventsTable()};
  return coclass;
}

}  // namespace velmo::client_control
