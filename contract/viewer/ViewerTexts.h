#pragma once
// The text messages between the client control and its viewer, both ways, with their builders
// and their readers, and the one text a server control sends every viewer.

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::viewer {

// Control to viewer.
inline constexpr const char* kCloseText = "CLOSE";
inline constexpr const char* kAliveText = "ALIVE";
inline constexpr const char* kStopRecordText = "STOPRECORD";
// Server control to every viewer, on the default channel.
inline constexpr const char* kCloseAllText = "MSG_CLOSE";

// Viewer to control.
inline constexpr const char* kAliveAnswerText = "UALIVE";
inline constexpr const char* kDisconnectedText = "DISCONNECTED";
inline constexpr const char* kEnterText = "ENTER";
inline constexpr const char* kClickText = "CLICK";
inline constexpr const char* kAcceptedText = "ACC";
inline constexpr const char* kRejectedText = "REJ";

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

// "CONNECTED,<address>", "SNAPPED*<file>" and "MSG_CHAT=<text>".
std::string ConnectedText(const std::string& address);
std::string SnappedText(const std::string& file);
std::string ChatReceivedText(const std::string& chatMessage);

// What a control's text asks of the viewer.
struct RecordRequest {
  std::string file;
  int32_t frameTime = 0;
  std::string codec;
  bool audio = false, video = false, autoSize = false;
  int32_t width = 0, height = 0;
};
struct ControlTextRequest {
  enum Kind { none, close, alive, record, snap, stopRecord, chat, pause };
  Kind kind = none;
  std::string argument;  // the snapshot's file or the chat text (an empty one asks nothing: none)
  RecordRequest recording;
  bool pauseVideo = false, pauseAudio = false;
};
// Throws std::runtime_error for a RECORD text without its nine fields ("Parameters missing -
// Unable to start recording") or with a number that is none.
ControlTextRequest ReadControlText(const std::string& text);

// What a viewer's text asks of the control, in the order the texts are tested.
struct ViewerTextAction {
  enum Kind { none, answerAlive, disconnected, imageCaptured, connected, chat, enter, click, accepted, rejected };
  Kind kind = none;
  std::string argument;  // the file, address or chat text
};
ViewerTextAction ReadViewerText(const std::string& text);

}  // namespace velmo::viewer
