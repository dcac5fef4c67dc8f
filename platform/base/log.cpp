/*
 * Turns each message into one line and sends it to stderr, to the log file, or to both. Settings
 * and file state live in a single process-wide Channel, reached through ready(), which reads the
 * environment on first use; callers then take the channel's mutex before touching it. The stderr
 * copy is filtered by level, while the file copy depends on the atomic switch alone. File lines
 * are dated and go through appendToFile, which picks the path, falls back to the per-user folder
 * if allowed, and remembers the place that worked.
 */
#include "platform/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "platform/base/fileOutput.h"

namespace velmo::log {

namespace {

// Matches lower-case names exactly. Null and an unknown name both give empty, so readSettings has
// to look at the variable again to tell them apart.
std::optional<Level> levelNamed(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view name(text);
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "notice") return Level::notice;
  if (name == "warning" || name == "warn") return Level::warning;
  if (name == "error") return Level::error;
  return std::nullopt;
}

struct Settings {
  bool stderrOn = true;
  // Empty leaves the choice to defaultLevel.
  std::optional<Level> stderrLevel;  // from VELMO_LOG_LEVEL
  // Set by the program, not the environment, so takeSettings carries it across a reload.
  Level defaultLevel = Level::notice;
  std::string file;      // VELMO_LOG_FILE
  std::string badLevel;  // a VELMO_LOG_LEVEL that names no level
};

struct Channel {
  std::mutex mutex;  // one line at a time; guards the settings and the file state
  Settings settings;
  std::string owner;
  std::string path;     // the log file the settings name (VELMO_LOG_FILE, else beside the program)
  std::string writing;  // the file lines went to last (path, or its fallback); empty before
  // This flag and the next keep a lasting failure from being reported with each line;
  // reloadSettings resets both.
  bool fallbackSaid = false;
  bool fileFailureSaid = false;
};

Channel& channel() {
  static Channel c;
  return c;
}

Settings readSettings() {
  Settings s;
  const char* onOff = std::getenv("VELMO_LOG_STDERR");
  // Exactly "0" turns stderr off; "false" or "no" leaves it on.
  s.stderrOn = !(onOff != nullptr && std::strcmp(onOff, "0") == 0);
  const char* level = std::getenv("VELMO_LOG_LEVEL");
  s.stderrLevel = levelNamed(level);
  if (level != nullptr && !s.stderrLevel) s.badLevel = level;
  const char* file = std::getenv("VELMO_LOG_FILE");
  if (file != nullptr) s.file = file;
  return s;
}

void sayOnStderr(const Channel& c, const std::string& text);
std::string programLogName();

// The caller holds c.mutex.
void takeSettings(Channel& c) {
  // readSettings starts from a fresh Settings, which would put the level back to notice.
  const Level keep = c.settings.defaultLevel;
  c.settings = readSettings();
  c.settings.defaultLevel = keep;
  c.path = c.settings.file.empty() ? programLogName() : c.settings.file;
  // Forgets the file in use, so the next line tries the new path first.
  c.writing.clear();
  // The new settings are already in place here, so VELMO_LOG_STDERR=0 silences this warning too.
  if (!c.settings.badLevel.empty())
    sayOnStderr(c,
                "VELMO_LOG_LEVEL=" + c.settings.badLevel + " names no level (debug, info, notice, warning, error)");
}

std::once_flag settingsRead;

// Threads that arrive during the first read wait in call_once. The mutex is free again on return,
// and callers lock it themselves; it is not recursive, so nothing may call ready() and lock again
// while holding it.
Channel& ready() {
  Channel& c = channel();
  std::call_once(settingsRead, [&c] {
    const std::lock_guard hold(c.mutex);
    takeSettings(c);
  });
  return c;
}

// Info and notice carry no word, so such a line reads "unit: what happened".
const char* levelWord(Level level) {
  switch (level) {
    case Level::debug: return "debug: ";
    case Level::info:
    case Level::notice: return "";
    case Level::warning: return "warning: ";
    case Level::error: return "error: ";
  }
  return "";
}

// The result is dropped and no error text is asked for: a failed log write does not reach the
// caller.
void writeAll(int fd, const std::string& text) { base::writeAllTo(fd, text.data(), text.size(), {}, nullptr); }

std::string stamp() {
  char text[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // On 0 the buffer's content is unspecified, so it is made an empty string before it is returned.
  if (std::strftime(text, sizeof text, "%x %X", &local) == 0) text[0] = '\0';
  return text;
}

// Appends, where openFileForWriting would empty the file and lose earlier lines. With O_NONBLOCK a
// FIFO without a reader fails here instead of holding the logging thread.
int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
}

// For example /opt/app/player.bin gives /opt/app/player.velmo.log. Empty when the link cannot be
// read, which appendToFile takes as no file.
std::string programLogName() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  program.replace_extension(".velmo.log");
  return program.string();
}

// Relative values are passed over, since they would make the place depend on the working
// directory.
std::string stateFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    return std::string(state) + "/velmo";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/state/velmo";
  return {};
}

// Keeps the file name and swaps the folder: /usr/bin/probe.velmo.log becomes probe.velmo.log in
// the state folder.
std::string fallbackPathFor(const std::string& path) {
  const std::string folder = stateFolder();
  if (folder.empty() || path.empty()) return {};
  return folder + "/" + std::filesystem::path(path).filename().string();
}

// A line the channel says about itself, on stderr (where the user looks when the file is not
// where they expect it).
void sayOnStderr(const Channel& c, const std::string& text) {
  // Goes straight to the descriptor: write() would lock the mutex that the callers already hold.
  if (c.settings.stderrOn) writeAll(STDERR_FILENO, "velmo: warning: " + text + "\n");
}

// Runs under c.mutex. The file is opened and closed for each line, so one deleted in between is
// created again.
void appendToFile(Channel& c, const std::string& line) {
  // Once a file took a line, the next ones go there without looking again.
  if (!c.writing.empty()) {
    const int fd = openForAppend(c.writing);
    if (fd >= 0) {
      writeAll(fd, line);
      ::close(fd);
      return;
    }
    // The remembered file no longer opens, so the search starts over from c.path.
    c.writing.clear();
  }
  const std::string& path = c.path;
  if (path.empty()) return;
  int fd = openForAppend(path);
  std::string opened = path;
  // A file named by VELMO_LOG_FILE gets no fallback; its failure is reported instead.
  if (fd < 0 && c.settings.file.empty()) {
    // The program's folder may not be the user's to write: the per-user state folder is.
    const int why = errno;
    const std::string other = fallbackPathFor(path);
    if (!other.empty()) {
      std::error_code ignored;
      // A failure here shows up in the open that follows.
      std::filesystem::create_directories(std::filesystem::path(other).parent_path(), ignored);
      fd = openForAppend(other);
      opened = other;
      if (fd >= 0 && !c.fallbackSaid) {
        c.fallbackSaid = true;
        sayOnStderr(c, "cannot write the log file " + path + " (" + std::strerror(why) + "); writing " + other);
      }
    }
    // The warning below names path, so it needs the reason path failed, not the fallback's.
    if (fd < 0) errno = why;
  }
  if (fd < 0) {
    if (!c.fileFailureSaid) {
      c.fileFailureSaid = true;
      sayOnStderr(c, "cannot write the log file " + path + " (" + std::strerror(errno) + ")");
    }
    return;
  }
  c.writing = opened;
  writeAll(fd, line);
  ::close(fd);
}

}  // namespace

std::atomic<bool>& fileSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

void setFileOwner(std::string_view component) {
  Channel& c = ready();
  const std::lock_guard hold(c.mutex);
  c.owner = component;
}

void write(Level level, std::string_view component, std::string_view message) {
  // One line a message: a line break inside the text (with the blanks around it) becomes one
  // blank, since a new line would start without the component's name.
  std::string text;
  text.reserve(message.size());
  // Traced: "text: \r\nno device\n" loses the blank before the break, skips "\n" after "\r", gains
  // one blank and drops the last one, giving "text: no device".
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '\n' && message[i] != '\r') {
      text += message[i];
      continue;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (i + 1 < message.size() && (message[i + 1] == '\n' || message[i + 1] == '\r' || message[i + 1] == ' ')) ++i;
    text += ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  Channel& c = ready();
  const bool toFile = fileSwitch().load();
  const std::lock_guard hold(c.mutex);
  const Level lowest = c.settings.stderrLevel.value_or(c.settings.defaultLevel);
  // Compares by the order in which Level declares its values, so reordering them changes the
  // filter.
  if (c.settings.stderrOn && level >= lowest)
    writeAll(STDERR_FILENO, std::string(component) + ": " + levelWord(level) + text + "\n");
  if (toFile) {
    // The owner's lines lose the level word along with the name.
    const std::string named = component == c.owner ? text : std::string(component) + ": " + levelWord(level) + text;
    appendToFile(c, stamp() + " : " + named + "\n");
  }
}

void writeOnce(Level level, std::string_view component, std::string_view key, std::string_view message) {
  static std::mutex lock;
  static std::set<std::string> said;
  {
    const std::lock_guard hold(lock);
    // Bounded: past this many keys the oldest knowledge goes and a line may be said again.
    if (said.size() >= 1024) said.clear();
    // The separator keeps ("a", "bc") apart from ("ab", "c"). The level is not part of the key,
    // and a line counts as said even if the filter then hides it.
    if (!said.insert(std::string(component) + '\n' + std::string(key)).second) return;
  }
  write(level, component, message);
}

// Gives the chosen path even while lines go to the fallback.
std::string filePath() {
  Channel& c = ready();
  const std::lock_guard hold(c.mutex);
  return c.path;
}

void setDefaultStderrLevel(Level level) {
  Channel& c = ready();
  const std::lock_guard hold(c.mutex);
  c.settings.defaultLevel = level;
}

// The owner, the file switch, the default level and the keys of writeOnce survive a reload.
void reloadSettings() {
  Channel& c = ready();
  const std::lock_guard hold(c.mutex);
  takeSettings(c);
  c.fallbackSaid = false;
  c.fileFailureSaid = false;
}

// Meant for use inside a catch block; with no exception in flight it gives the same text as for
// one not derived from std::exception.
std::string describeCurrentException() {
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an unknown exception";
}

}  // namespace velmo::log
