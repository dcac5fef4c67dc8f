#pragma once
// The kit's diagnostics channel: one line a message, the component's name first. Notices (what
// a person must see though nothing failed, such as a message box without a display), warnings
// and errors go to stderr by default; while the log file is on, every line goes there too.
// Process-wide by design (one copy in this shared library); safe from any thread.
//
// Settings, read once at first use:
//   VELMO_LOG_LEVEL   lowest level written to stderr: debug, info, notice (default), warning,
//                     error
//   VELMO_LOG_STDERR  0 turns stderr off
//   VELMO_LOG_FILE    the log file to write instead of the one beside the program

#include <atomic>
#include <string>
#include <string_view>

namespace velmo::log {

enum class Level { debug, info, notice, warning, error };

void write(Level level, std::string_view component, std::string_view message);

inline void debug(std::string_view component, std::string_view message) { write(Level::debug, component, message); }
inline void info(std::string_view component, std::string_view message) { write(Level::info, component, message); }
inline void notice(std::string_view component, std::string_view message) { write(Level::notice, component, message); }
inline void warning(std::string_view component, std::string_view message) {
  write(Level::warning, component, message);
}
inline void error(std::string_view component, std::string_view message) { write(Level::error, component, message); }

// A line that may come again with every pass of a loop or every try: said once a process for
// each key of the component.
void writeOnce(Level level, std::string_view component, std::string_view key, std::string_view message);

// An error that may come again with every pass of a loop (a dropped exception of a device
// thread): each text is said once a process.
inline void errorOnce(std::string_view component, std::string_view message) {
  writeOnce(Level::error, component, message, message);
}

// Whether lines go to the log file; off at load.
std::atomic<bool>& fileSwitch();
// The component whose lines the file holds bare ("<date> : <text>"); others' lines carry
// their name ("<date> : <component>: <text>").
void setFileOwner(std::string_view component);

// The log file: VELMO_LOG_FILE, else the program's path with its extension replaced by
// ".velmo.log". When the latter cannot be written, lines go to the same name in
// $XDG_STATE_HOME/velmo (else ~/.local/state/velmo), said once on stderr.
std::string filePath();

// The lowest level that reaches stderr unless VELMO_LOG_LEVEL says otherwise (a program run
// by hand may want its progress lines).
void setDefaultStderrLevel(Level level);

// Reads the settings again (for tests that change the environment).
void reloadSettings();

// Text of a caught exception for a log line.
std::string describeCurrentException();

}  // namespace velmo::log
