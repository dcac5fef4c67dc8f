#pragma once
// The server control's small services: the version text, the dotted-address check and the
// log file beside the host program.

#include <atomic>
#include <string>
#include <string_view>

#include "velmoVersion.h"

namespace velmo::server_control {

inline constexpr const char* kServerVersion = VELMO_VERSION;
// The name the server control's log lines begin with.
inline constexpr const char* kServerComponent = "ZOLVelmoServer";

// True for a non-empty text of at most 15 characters, digits and dots only, not starting
// with a dot, every dot followed by a digit, every digit run at most 3 digits and 255,
// and exactly three dots.
bool IsDottedQuadText(std::string_view text);

// Whether log lines go to the log file (zolLog); process-wide, off at load.
std::atomic<bool>& logEnabled();

// The log file: the host program's path with its extension replaced by ".velmo.log"
// (appended when it has none), unless VELMO_LOG_FILE names another.
std::string LogFilePath();

// An error line of the server control: on stderr, and "<date> <time> : <text>" in the log file
// while logging is on; failures are dropped.
void WriteLogLine(std::string_view text);

// A method that answers false, refuses its arguments or does nothing says why in one line:
// "<method>: <why>".
void LogRefusal(std::string_view method, std::string_view why);

}  // namespace velmo::server_control
