#pragma once
// The viewer's command line: after the program path, 13 fields, each in double quotes, one blank
// between; an empty field keeps its position. Fields are read by position; one not given reads
// as empty. The client control writes it (toText, or the argv of toArgv) and the viewer reads it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::viewer {

struct ViewerCommandLine {
  static constexpr int kFieldCount = 13;
  static constexpr std::string_view kFromClient = "FROMCLIENT";

  // The fields' numbers, counted from 1.
  enum Field : int {
    kIp = 1,
    kPort,
    kAudioPort,
    kAuthenticationData,
    kVideoWidth,
    kVideoHeight,
    kAudioCodec,
    kRequestCallback,
    kCallbackPort,
    kCallbackAudioPort,
    kAudioOutDeviceIndex,
    kInstanceGuid,
    kStartedBy,  // kFromClient when the client control started the viewer
  };
  static_assert(kStartedBy == kFieldCount);

  // fields[0] is field 1 (ip) ... fields[12] is field 13 ("FROMCLIENT").
  std::array<std::string, kFieldCount> fields;
  // The program got at least one field (an empty one counts).
  bool hasFields = false;

  // Field n, counted from 1 as the fields are numbered.
  const std::string& field(int n) const { return fields.at(static_cast<size_t>(n - 1)); }
  std::string& field(int n) { return fields.at(static_cast<size_t>(n - 1)); }

  // argv as main gets it: argv[0] is the program, argv[1..13] the fields; more are ignored.
  static ViewerCommandLine fromArgv(int argc, const char* const* argv);

  // The program path and the 13 fields, each double-quoted. Values are not escaped, so none
  // may hold a double quote (false then, and text is left empty).
  bool toText(const std::string& programPath, std::string& text) const;
  // The argv to start the viewer with (no shell): the program path, then the 13 fields.
  std::vector<std::string> toArgv(const std::string& programPath) const;
};

inline constexpr const char* kInvalidIpError = "Error : Invalid ip address";

// What the client control starts a viewer with: the first 12 fields, as the control's Call
// method gets them.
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
// The 13 fields of a viewer started by the client control. Throws std::invalid_argument with
// kInvalidIpError for an empty ip.
ViewerCommandLine ViewerCommandLineFor(const ViewerCallArguments& call);

// What the viewer prints for --help: how it is started and what each field means.
std::string ViewerCommandLineHelp();

// A strict decimal 32-bit integer: optional sign and digits only, nothing around them.
std::optional<int32_t> DecimalField(std::string_view text);

}  // namespace velmo::viewer
