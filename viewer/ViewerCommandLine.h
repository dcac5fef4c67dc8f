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

// A strict decimal 32-bit integer: optional sign and digits only, nothing around them.
std::optional<int32_t> DecimalField(std::string_view text);

}  // namespace velmo::viewer
