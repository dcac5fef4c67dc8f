#include "server_control/ServerServices.h"

#include <cctype>

#include "platform/base/log.h"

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
  // The file is the server control's: its own lines stand in it bare.
  static const bool owned = (log::setFileOwner(kServerComponent), true);
  (void)owned;
  return log::fileSwitch();
}

std::string LogFilePath() { return log::filePath(); }

// The file is switched on only through logEnabled(), which names its owner first.
void WriteLogLine(std::string_view text) { log::error(kServerComponent, text); }

void LogRefusal(std::string_view method, std::string_view why) {
  WriteLogLine(std::string(method) + ": " + std::string(why));
}

}  // namespace velmo::server_control
