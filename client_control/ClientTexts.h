#pragma once
// The texts between the client control and its viewer: what the methods send, the viewer's
// command line, and what the control makes of the viewer's texts.

#include <cstdint>
#include <optional>
#include <string>

#include "viewer/ViewerCommandLine.h"

namespace velmo::client_control {

inline constexpr const char* kInvalidIpError = "Error : Invalid ip address";

// The 13 fields of the viewer's command line, in their order. Throws std::invalid_argument
// with kInvalidIpError for an empty ip.
struct ViewerCallArguments {
  std::string ip;
  int32_t port = 0;
  int32_t audioport = 0;
  std::string authenticationdatatosend;
  int32_t videowidth = 0;
  int32_t videoheight = 0;
  std::string audiocodec;
  std::string requestCallback;
  std::string callbackPort;
  std::string callbackAudioPort;
  int32_t audioOutDeviceIndex = 0;
  std::string instanceGuidText;
};
viewer::ViewerCommandLine ViewerCommandLineFor(const ViewerCallArguments& call);

// Throws std::invalid_argument when value holds the separator its text is cut at (the
// receiver would read other fields than were meant) or a NUL.
void RefuseSeparator(const std::string& value, const std::string& separator, const char* what);

// "RECORD,<file>,<frametime>,<codec>,<A>,<V>,<S>,<W>,<H>"; W and H are "0" with AutoSize.
std::string RecordText(const std::string& avifilename, int32_t frametime, const std::string& codec, bool audio,
                       bool video, bool autoSize, const std::string& videowidth, const std::string& videoheight);
// "PAV", "PV", "PA" or "P".
std::string PauseText(bool video, bool audio);
std::string SnapText(const std::string& toFileName);
std::string ChatText(const std::string& chatMessage);

// What a viewer's text asks of the control, in the order the texts are tested.
struct ViewerTextAction {
  enum Kind { none, answerAlive, disconnected, imageCaptured, connected, chat, enter, click, accepted, rejected };
  Kind kind = none;
  std::string argument;  // the file, address or chat text
};
ViewerTextAction ReadViewerText(const std::string& text);

}  // namespace velmo::client_control
