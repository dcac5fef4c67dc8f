#include "viewer/contract/ViewerCommandLine.h"

#include <charconv>
#include <climits>
#include <stdexcept>

namespace velmo::viewer {

ViewerCommandLine ViewerCommandLine::fromArgv(int argc, const char* const* argv) {
  ViewerCommandLine line;
  line.hasFields = argc > 1;
  // argv[0] is the program, so argument i lands in fields[i - 1]. The second bound keeps that
  // index within 0 to 12 however many arguments come.
  for (int i = 1; i < argc && i <= kFieldCount; ++i) {
    // A null entry leaves its field empty; building a std::string from a null pointer is
    // undefined.
    if (argv[i]) line.fields[static_cast<size_t>(i - 1)] = argv[i];
  }
  return line;
}

bool ViewerCommandLine::toText(const std::string& programPath, std::string& text) const {
  text.clear();
  // With no escaping, a quote inside a value would end it early and shift the fields after it.
  // text is cleared first, so a refusal leaves it empty.
  if (programPath.find('"') != std::string::npos) return false;
  for (const auto& f : fields) {
    if (f.find('"') != std::string::npos) return false;
  }
  std::string out = "\"" + programPath + "\"";
  for (const auto& f : fields) out += " \"" + f + "\"";
  text = std::move(out);
  return true;
}

// Each value is an argument of its own, so nothing is quoted and, unlike in toText, a double quote
// in a value is allowed. The result has 14 entries, empty fields included.
std::vector<std::string> ViewerCommandLine::toArgv(const std::string& programPath) const {
  std::vector<std::string> argv;
  argv.reserve(kFieldCount + 1);
  argv.push_back(programPath);
  argv.insert(argv.end(), fields.begin(), fields.end());
  return argv;
}

ViewerCommandLine ViewerCommandLineFor(const ViewerCallArguments& call) {
  // Only emptiness is tested here; the form of the address is not.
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
  // Field 13 does not come from the call; it marks the viewer as started by a control.
  line.field(ViewerCommandLine::kStartedBy) = std::string(ViewerCommandLine::kFromClient);
  return line;
}

std::optional<int32_t> DecimalField(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The sign is already cut off, and from_chars would take a minus of its own: "+-1" leaves "-1",
  // which is refused here.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // 64 bits let "-2147483648" be read as 2147483648 and then negated; that magnitude does not fit
  // an int32_t.
  int64_t value = 0;
  const char* last = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), last, value, 10);
  // ptr stops short of last when something follows the digits, as in "12a"; ec reports a number
  // too big for 64 bits.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace velmo::viewer
