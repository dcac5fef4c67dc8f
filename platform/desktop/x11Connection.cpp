/*
 * Tries to open a display until it succeeds or two seconds have passed, with pauses that double
 * from 5 ms up to 200.
 */
#include "platform/desktop/x11Connection.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace velmo::desktop {

Display* openX11Display(const char* name) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(2);
  auto pause = milliseconds(5);
  for (;;) {
    if (Display* display = XOpenDisplay(name)) return display;
    const auto now = steady_clock::now();
    if (now >= deadline) return nullptr;
    // Cut to the time left, so the last try comes at the deadline.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(200));
  }
}

}  // namespace velmo::desktop
