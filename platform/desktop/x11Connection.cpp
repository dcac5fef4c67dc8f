#include "platform/desktop/x11Connection.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/log.h"

namespace velmo::desktop {

namespace {

// What body writes to stderr. The X library writes the server's refusal ("Authorization
// required, ...") straight to descriptor 2 at every attempt; caught here it is said once,
// through the log channel. Whatever else reaches descriptor 2 meanwhile is caught too: it is
// given back when the connection is made.
std::string caughtStderr(const std::function<void()>& body) {
  static std::mutex one;
  const std::lock_guard hold(one);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    body();
    return {};
  }
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    body();
    return {};
  }
  std::fflush(stderr);
  ::dup2(ends[1], STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(ends[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(ends[0]);
  return text;
}

std::string trimmed(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A display that cannot be opened is said once a process.
void sayUnopened(const std::string& name, const std::string& reason) {
  log::writeOnce(log::Level::warning, "velmo desktop", name,
                 "cannot open the display " + name + (reason.empty() ? "" : " (" + reason + ")") +
                     "; the kit runs without windows");
}

}  // namespace

Display* openX11Display(const char* name) {
  using namespace std::chrono;
  const char* fromEnvironment = std::getenv("DISPLAY");
  const std::string shown = name ? name : fromEnvironment ? fromEnvironment : "";
  const auto deadline = steady_clock::now() + seconds(2);
  auto pause = milliseconds(5);
  std::string reason;
  for (;;) {
    Display* display = nullptr;
    const std::string written = caughtStderr([&] { display = XOpenDisplay(name); });
    if (display) {
      if (!written.empty()) (void)!::write(STDERR_FILENO, written.data(), written.size());
      return display;
    }
    reason = trimmed(written);
    // Only a full server is worth waiting for; a refused authorisation stays refused.
    if (!reason.empty() && reason.find("Maximum number of clients") == std::string::npos) break;
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(200));
  }
  sayUnopened(shown, reason);
  return nullptr;
}

}  // namespace velmo::desktop
