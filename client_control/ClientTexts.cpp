/*
 * Translates between the client's values and the texts exchanged with a viewer. In one direction
 * it fills the viewer's numbered command line fields and builds command texts, in which commas
 * separate the values. RefuseSeparator stands before the joining and throws for a value that would
 * break the format. In the other direction ReadViewerText turns a received text into an action
 * with its value. The functions keep no state, so they can be called in any order.
 */
#include "client_control/ClientTexts.h"

#include <stdexcept>

namespace velmo::client_control {

// Only an empty address is refused, and before any field is set. The field numbers are the
// contract with the viewer: changing one moves a value to another meaning there. Numbers are
// passed as decimal text.
viewer::ViewerCommandLine ViewerCommandLineFor(const ViewerCallArguments& call) {
  if (call.ip.empty()) throw std::invalid_argument(kInvalidIpError);
  viewer::ViewerCommandLine line;
  line.hasFields = true;
  line.field(1) = call.ip;
  line.field(2) = std::to_string(call.port);
  line.field(3) = std::to_string(call.audioport);
  line.field(4) = call.authenticationdatatosend;
  line.field(5) = std::to_string(call.videowidth);
  line.field(6) = std::to_string(call.videoheight);
  line.field(7) = call.audiocodec;
  line.field(8) = call.requestCallback;
  line.field(9) = call.callbackPort;
  line.field(10) = call.callbackAudioPort;
  line.field(11) = std::to_string(call.audioOutDeviceIndex);
  line.field(12) = call.instanceGuidText;
  line.field(13) = std::string(viewer::ViewerCommandLine::kFromClient);
  return line;
}

// An empty separator checks for NUL alone. It has to be tested for, because searching for an empty
// string succeeds at position 0 and would refuse every value.
void RefuseSeparator(const std::string& value, const std::string& separator, const char* what) {
  if (value.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string("Error : ") + what + " holds a NUL character");
  if (!separator.empty() && value.find(separator) != std::string::npos)
    throw std::invalid_argument(std::string("Error : ") + what + " may not hold \"" + separator + "\"");
}

// Values are joined by position, so a comma within one would shift all that follow. File a.avi,
// frame time 100, codec MJPG, audio and video on and automatic size give
// "RECORD,a.avi,100,MJPG,Y,Y,Y,0,0".
std::string RecordText(const std::string& avifilename, int32_t frametime, const std::string& codec, bool audio,
                       bool video, bool autoSize, const std::string& videowidth, const std::string& videoheight) {
  RefuseSeparator(avifilename, ",", "the file name");
  RefuseSeparator(codec, ",", "the codec");
  auto yn = [](bool on) { return on ? "Y" : "N"; };
  std::string width = "0", height = "0";
  // With automatic size the caller's width and height are neither checked nor sent; both fields
  // stay "0" so that the count of fields does not change.
  if (!autoSize) {
    RefuseSeparator(videowidth, ",", "the video width");
    RefuseSeparator(videoheight, ",", "the video height");
    width = videowidth;
    height = videoheight;
  }
  return "RECORD," + avifilename + "," + std::to_string(frametime) + "," + codec + "," + yn(audio) + "," +
         yn(video) + "," + yn(autoSize) + "," + width + "," + height;
}

// The letters name what is to be paused; with neither chosen the bare "P" is sent.
std::string PauseText(bool video, bool audio) {
  if (video && audio) return "PAV";
  if (video) return "PV";
  if (audio) return "PA";
  return "P";
}

std::string SnapText(const std::string& toFileName) {
  // The viewer takes everything after the first comma as the name.
  RefuseSeparator(toFileName, "", "the file name");
  return "SNAP," + toFileName;
}

std::string ChatText(const std::string& chatMessage) {
  // Commas are allowed in a message, since the separator here is the longer "$$,".
  RefuseSeparator(chatMessage, "$$,", "the chat message");
  return "CHAT$$," + chatMessage;
}

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
  // A text shorter than the prefix compares as different, so it needs no length check.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The field after the first separator, the rest of the text included, so that a value that
// holds the separator arrives whole. Empty when there is no separator.
std::optional<std::string> afterSeparator(const std::string& text, const std::string& separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string::npos) return std::nullopt;
  // For "SNAPPED*a*b.bmp" and "*" this gives "a*b.bmp". A separator at the very end gives an empty
  // value, which differs from having none.
  return text.substr(at + separator.size());
}

}  // namespace

// Texts without a value must match exactly, while those with one are recognised by their
// beginning. A known beginning without its separator, like an unknown text, gives a default action
// and no exception.
ViewerTextAction ReadViewerText(const std::string& text) {
  using A = ViewerTextAction;
  if (text == "UALIVE") return {A::answerAlive, {}};
  if (text == "DISCONNECTED") return {A::disconnected, {}};
  if (startsWith(text, "SNAPPED")) {
    if (auto file = afterSeparator(text, "*")) return {A::imageCaptured, *file};
    return {};
  }
  if (startsWith(text, "CONNECTED")) {
    if (auto address = afterSeparator(text, ",")) return {A::connected, *address};
    return {};
  }
  if (startsWith(text, "MSG_CHAT")) {
    if (auto chat = afterSeparator(text, "_CHAT=")) return {A::chat, *chat};
    return {};
  }
  if (text == "ENTER") return {A::enter, {}};
  if (text == "CLICK") return {A::click, {}};
  if (text == "ACC") return {A::accepted, {}};
  if (text == "REJ") return {A::rejected, {}};
  return {};
}

}  // namespace velmo::client_control
