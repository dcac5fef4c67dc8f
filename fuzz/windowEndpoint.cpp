// A window's endpoint as another process of the user reaches it: any bytes on a connection to
// its socket, read as sent messages and answered while the window's loop runs.
// Input: the bytes; a first request header whose target is 0 is given the window's handle, so
// that messages reach the window's handler.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/desktop/window.h"
#include "platform/desktop/wire.h"
#include "platform/loop/loop.h"

using namespace velmo;
using namespace velmo::desktop;

namespace {

struct Desktop {
  std::shared_ptr<WindowRegistry> registry;
  std::unique_ptr<Window> window;
};

// Thread-local, as the loop it uses: it goes before the loop does.
Desktop& fuzzedDesktop() {
  thread_local Desktop d = [] {
    std::string name = (std::filesystem::temp_directory_path() / "velmo-fuzz-endpoint-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) std::abort();
    static std::filesystem::path folder = name;
    std::atexit([] { std::filesystem::remove_all(folder); });
    Desktop made;
    made.registry = WindowRegistry::forFolder(folder);
    made.window = std::make_unique<Window>("FuzzClass", "fuzz", made.registry);
    made.window->setCopyDataHandler(
        [](WindowHandle, const CopyData& m) { return static_cast<int64_t>(m.data.size() + m.dwData); });
    return made;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Desktop& d = fuzzedDesktop();
  auto& loop = loop::Loop::forThisThread();
  std::vector<uint8_t> bytes(data, data + std::min<std::size_t>(size, 64 * 1024));
  const WindowHandle handle = d.window->handle();
  if (bytes.size() >= 16 && std::all_of(bytes.begin() + 8, bytes.begin() + 16, [](uint8_t b) { return b == 0; }))
    std::memcpy(bytes.data() + 8, &handle, 8);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = d.registry->endpointPath(handle).string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  std::size_t sent = 0;
  bool peerClosed = false;
  // Bounded: the endpoint answers and closes once it has read the end of the bytes.
  for (int round = 0; round < 200 && !peerClosed; ++round) {
    if (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (sent == bytes.size()) ::shutdown(fd, SHUT_WR);
    } else if (round == 0) {
      ::shutdown(fd, SHUT_WR);
    }
    loop.dispatch(round == 0 ? 0 : 5);
    uint8_t reply[wire::replySize * 16];
    for (;;) {
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n > 0) continue;
      peerClosed = n == 0 || errno != EAGAIN;
      break;
    }
  }
  ::close(fd);
  loop.dispatch(0);
  return 0;
}
