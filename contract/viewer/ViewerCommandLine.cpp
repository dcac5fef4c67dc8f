#include "contract/viewer/ViewerCommandLine.h"

#include <array>
#include <charconv>
#include <climits>
#include <stdexcept>

namespace velmo::viewer {

ViewerCommandLine ViewerCommandLine::fromArgv(int argc, const char* const* argv) {
  ViewerCommandLine line;
  line.hasFields = argc > 1;
  for (int i = 1; i < argc && i <= kFieldCount; ++i) {
    if (argv[i]) line.fields[static_cast<size_t>(i - 1)] = argv[i];
  }
  return line;
}

bool ViewerCommandLine::toText(const std::string& programPath, std::string& text) const {
  text.clear();
  if (programPath.find('"') != std::string::npos) return false;
  for (const auto& f : fields) {
    if (f.find('"') != std::string::npos) return false;
  }
  std::string out = "\"" + programPath + "\"";
  for (const auto& f : fields) out += " \"" + f + "\"";
  text = std::move(out);
  return true;
}

std::vector<std::string> ViewerCommandLine::toArgv(const std::string& programPath) const {
  std::vector<std::string> argv;
  argv.reserve(kFieldCount + 1);
  argv.push_back(programPath);
  argv.insert(argv.end(), fields.begin(), fields.end());
  return argv;
}

ViewerCommandLine ViewerCommandLineFor(const ViewerCallArguments& call) {
  if (call.ip.empty()) throw std::invalid_argument(kInvalidIpError);
  ViewerCommandLine line;
  line.hasFields = true;
  line.field(ViewerCommandLine::kIp) = call.ip;
  line.field(ViewerCommandLine::kPort) = std::to_string(call.port);
  line.field(ViewerCommandLine::kAudioPort) = std::to_string(call.audioport);
  line.field(ViewerCommandLine::kAuthenticationData) = call.authenticationdatatosend;
  line.field(ViewerCommandLine::kVideoWidth) = std::to_string(call.videowidth);
  line.field(ViewerCommandLine::kVideoHeight) = std::to_string(call.videoheight);
  line.field(ViewerCommandLine::kAudioCodec) = call.audiocodec;
  line.field(ViewerCommandLine::kRequestCallback) = call.requestCallback;
  line.field(ViewerCommandLine::kCallbackPort) = call.callbackPort;
  line.field(ViewerCommandLine::kCallbackAudioPort) = call.callbackAudioPort;
  line.field(ViewerCommandLine::kAudioOutDeviceIndex) = std::to_string(call.audioOutDeviceIndex);
  line.field(ViewerCommandLine::kInstanceGuid) = call.instanceGuidText;
  line.field(ViewerCommandLine::kStartedBy) = std::string(ViewerCommandLine::kFromClient);
  return line;
}

std::string ViewerCommandLineHelp() {
  static constexpr std::array<std::string_view, ViewerCommandLine::kFieldCount> meanings{
      "ip: the server's IPv4 address in dotted form (any other text ends the viewer)",
      "port: the server's video port",
      "audioport: the server's audio port, 0 for none",
      "authenticationdata: the text the server's host sees with the request (empty: \"Unknown User\")",
      "videowidth: the picture's width in pixels, 1 to 4096",
      "videoheight: the picture's height in pixels, 1 to 4096",
      "audiocodec: the codec text of the sound",
      "requestCallback: Y (or y) when the server should call back",
      "callbackPort: the video port for the call back",
      "callbackAudioPort: the audio port for the call back",
      "audioOutDeviceIndex: the sound output device, counted from 0",
      "instanceGuid: the name of the channel to the starting control (empty: the default channel)",
      "startedBy: FROMCLIENT when a client control started the viewer",
  };
  std::string text =
      "usage: tessaro \"ip\" \"port\" ... (13 fields, each one argument; an empty field keeps its place)\n"
      "The client control starts the viewer so; started by hand, the viewer calls the server itself\n"
      "and ends 10 s after its start when no session is connected by then. Fields:\n";
  for (std::size_t i = 0; i < meanings.size(); ++i)
    text += "  " + std::to_string(i + 1) + ". " + std::string(meanings[i]) + "\n";
  return text;
}

std::optional<int32_t> DecimalField(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t value = 0;
  const char* last = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), last, value, 10);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace velmo::viewer
