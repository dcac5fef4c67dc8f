/*
 * Checks the form of dotted addresses and appends time-stamped lines to a log file beside the host
 * program. WriteLogLine opens and closes the file for each line, so no descriptor is kept between
 * calls.
 */
#include "server_control/ServerServices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>

namespace velmo::server_control {

bool IsDottedQuadText(std::string_view text) {
  if (text.empty() || text.size() > 15 || text.front() == '.') return false;
  int dots = 0, digits = 0, value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1]))) return false;
      ++dots;
      digits = value = 0;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
    // Tested after each digit: "256" fails at its 6, "0001" at its fourth digit, and value cannot
    // overflow.
    if (++digits > 3 || value > 255) return false;
  }
  return dots == 3;
}

std::atomic<bool>& logEnabled() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

std::string LogFilePath() {
  std::error_code error;
  // The link names the running program, not this library; on failure the empty path makes
  // WriteLogLine drop the line.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  program.replace_extension(".velmo.log");
  return program.string();
}

void WriteLogLine(std::string_view text) {
  if (!logEnabled()) return;
  const std::string path = LogFilePath();
  if (path.empty()) return;
  char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // strftime leaves the buffer unspecified when it returns 0.
  if (std::strftime(stamp, sizeof stamp, "%x %X", &local) == 0) stamp[0] = '\0';
  std::string line = std::string(stamp) + " : " + std::string(text) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace velmo::server_control
