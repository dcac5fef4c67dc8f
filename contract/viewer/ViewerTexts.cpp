#include "contract/viewer/ViewerTexts.h"

#include <cctype>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "components/Brkapart.h"
#include "contract/viewer/ViewerCommandLine.h"

namespace velmo::viewer {

namespace {

// The first words of the texts that carry values, and what their values follow.
constexpr std::string_view kRecordWord = "RECORD", kSnapWord = "SNAP", kChatWord = "CHAT";
constexpr std::string_view kChatSeparator = "$$,";
constexpr std::string_view kConnectedWord = "CONNECTED", kSnappedWord = "SNAPPED", kChatReceivedWord = "MSG_CHAT";

}  // namespace

void RefuseSeparator(const std::string& value, const std::string& separator, const char* what) {
  if (value.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string("Error : ") + what + " holds a NUL character");
  if (!separator.empty() && value.find(separator) != std::string::npos)
    throw std::invalid_argument(std::string("Error : ") + what + " may not hold \"" + separator + "\"");
}

std::string RecordText(const std::string& avifilename, int32_t frametime, const std::string& codec, bool audio,
                       bool video, bool autoSize, const std::string& videowidth, const std::string& videoheight) {
  RefuseSeparator(avifilename, ",", "the file name");
  RefuseSeparator(codec, ",", "the codec");
  auto yn = [](bool on) { return on ? "Y" : "N"; };
  std::string width = "0", height = "0";
  if (!autoSize) {
    RefuseSeparator(videowidth, ",", "the video width");
    RefuseSeparator(videoheight, ",", "the video height");
    width = videowidth;
    height = videoheight;
  }
  return std::string(kRecordWord) + "," + avifilename + "," + std::to_string(frametime) + "," + codec + "," +
         yn(audio) + "," + yn(video) + "," + yn(autoSize) + "," + width + "," + height;
}

std::string PauseText(bool video, bool audio) {
  if (video && audio) return "PAV";
  if (video) return "PV";
  if (audio) return "PA";
  return "P";
}

std::string SnapText(const std::string& toFileName) {
  // The viewer takes everything after the first comma as the name.
  RefuseSeparator(toFileName, "", "the file name");
  return std::string(kSnapWord) + "," + toFileName;
}

std::string ChatText(const std::string& chatMessage) {
  RefuseSeparator(chatMessage, std::string(kChatSeparator), "the chat message");
  return std::string(kChatWord).append(kChatSeparator) + chatMessage;
}

std::string ConnectedText(const std::string& address) { return std::string(kConnectedWord) + "," + address; }
std::string SnappedText(const std::string& file) { return std::string(kSnappedWord) + "*" + file; }
std::string ChatReceivedText(const std::string& chatMessage) {
  return std::string(kChatReceivedWord) + "=" + chatMessage;
}

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The field after the first separator, the rest of the text included, so that a value that
// holds the separator arrives whole. Empty when there is no separator.
std::optional<std::string> afterSeparator(const std::string& text, const std::string& separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + separator.size());
}

std::vector<std::string> splitFields(const std::string& text, const std::string& separator) {
  components::TBrkApart splitter;
  splitter.BaseString = text;
  splitter.BreakString = separator;
  splitter.AllowEmptyString = true;
  splitter.BreakApart();
  return splitter.StringList();
}

bool isYes(const std::string& field) {
  return field.size() == 1 && std::toupper(static_cast<unsigned char>(field[0])) == 'Y';
}

int32_t numberOf(const std::string& field) {
  const auto value = DecimalField(field);
  if (!value) throw std::runtime_error("'" + field + "' is not a valid integer value");
  return *value;
}

RecordRequest readRecordText(const std::string& text) {
  const auto f = splitFields(text, ",");
  if (f.size() != 9) throw std::runtime_error("Parameters missing - Unable to start recording");
  RecordRequest r;
  r.file = f[1];
  r.codec = f[3];
  r.audio = isYes(f[4]);
  r.video = isYes(f[5]);
  r.autoSize = isYes(f[6]);
  r.frameTime = numberOf(f[2]);
  r.width = numberOf(f[7]);
  r.height = numberOf(f[8]);
  return r;
}

}  // namespace

ControlTextRequest ReadControlText(const std::string& text) {
  using R = ControlTextRequest;
  R request;
  if (text == kCloseText) {
    request.kind = R::close;
  } else if (text == kAliveText) {
    request.kind = R::alive;
  } else if (startsWith(text, kRecordWord)) {
    request.kind = R::record;
    request.recording = readRecordText(text);
  } else if (startsWith(text, kSnapWord)) {
    // The name is everything after the first comma, commas included.
    const size_t comma = text.find(',');
    if (comma != std::string::npos && comma + 1 < text.size()) request = {R::snap, text.substr(comma + 1), {}};
  } else if (startsWith(text, kStopRecordText)) {
    request.kind = R::stopRecord;
  } else if (startsWith(text, kChatWord)) {
    const auto f = splitFields(text, std::string(kChatSeparator));
    if (f.size() > 1 && !f[1].empty()) request = {R::chat, f[1], {}};
  } else if (text == "P" || text == "PA" || text == "PAV" || text == "PV") {
    request.kind = R::pause;
    request.pauseVideo = text == "PAV" || text == "PV";
    request.pauseAudio = text == "PAV" || text == "PA";
  }
  return request;
}

ViewerTextAction ReadViewerText(const std::string& text) {
  using A = ViewerTextAction;
  if (text == kAliveAnswerText) return {A::answerAlive, {}};
  if (text == kDisconnectedText) return {A::disconnected, {}};
  if (startsWith(text, kSnappedWord)) {
    if (auto file = afterSeparator(text, "*")) return {A::imageCaptured, *file};
    return {};
  }
  if (startsWith(text, kConnectedWord)) {
    if (auto address = afterSeparator(text, ",")) return {A::connected, *address};
    return {};
  }
  if (startsWith(text, kChatReceivedWord)) {
    if (auto chat = afterSeparator(text, "_CHAT=")) return {A::chat, *chat};
    return {};
  }
  if (text == kEnterText) return {A::enter, {}};
  if (text == kClickText) return {A::click, {}};
  if (text == kAcceptedText) return {A::accepted, {}};
  if (text == kRejectedText) return {A::rejected, {}};
  return {};
}

}  // namespace velmo::viewer
