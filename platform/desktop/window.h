#pragma once
// Top-level windows as endpoints of the user's desktop, and messages sent to them across processes.
//
// A window listens on a Unix socket in the runtime folder; the thread that creates it serves its
// messages from its loop. A sent message waits for the receiver's answer; while it waits, the
// sending thread serves messages sent to its own windows and nothing else (no timers, no other
// watches, no posted calls), so a receiver may send back from inside its handler, and two processes
// sending to each other at once both get through. Only peers of the same uid are served or sent to.

#include "platform/desktop/windowRegistry.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace velmo::desktop {

inline constexpr uint32_t WM_COPYDATA = 74;

namespace detail {
struct Endpoint;
}

class DesktopError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct CopyData {
  uint64_t dwData = 0;
  std::span<const std::byte> data;  // valid only while the handler runs
};

// Called on the window's loop thread; the answer goes back to the sender. An exception ends at the
// delivery (the answer is then 0).
using CopyDataHandler = std::function<int64_t(WindowHandle sender, const CopyData& message)>;

class Window {
public:
  // Creates and publishes the window for the calling thread, whose loop serves it; the window is
  // used and destroyed on that thread. Throws DesktopError or RuntimeFolderError.
  Window(std::string className, std::string title,
         std::shared_ptr<WindowRegistry> registry = WindowRegistry::current());
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowHandle handle() const;
  const std::string& className() const;
  const std::string& title() const;
  // Retitles at once (searches see the new title); the window keeps its place in the order.
  void setTitle(std::string title);
  uint64_t xWindow() const;
  void setXWindow(uint64_t xid);
  void setCopyDataHandler(CopyDataHandler handler);
  WindowRegistry& registry() const;

private:
  std::shared_ptr<detail::Endpoint> endpoint_;
};

struct SendResult {
  bool delivered = false;  // the receiver handled it and answered in time
  int64_t answer = 0;
};

// The time a sent message waits for its answer: VELMO_SEND_TIMEOUT_MS, else 10000 ms.
uint32_t sendTimeoutMs();

// Sends WM_COPYDATA (wParam = sender) to target and waits for the answer. A window of the calling
// thread is called directly. A target whose endpoint is gone is removed from the registry.
SendResult sendCopyData(WindowRegistry& registry, const WindowEntry& target, WindowHandle sender,
                        const CopyData& message);

}  // namespace velmo::desktop
