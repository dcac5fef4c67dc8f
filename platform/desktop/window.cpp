#include "platform/desktop/window.h"

#include "platform/base/log.h"
#include "platform/desktop/wire.h"
#include "platform/loop/loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace velmo::desktop {

namespace {

using Clock = std::chrono::steady_clock;

bool makeAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Writes all of it, waiting briefly when the socket is full (replies are small, so it rarely is).
bool writeAll(int fd, const std::byte* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

struct Connection {
  int fd = -1;
  loop::WatchId watch = 0;
  std::vector<std::byte> in;
  bool busy = false;  // one of its requests is being handled
};

namespace detail {

struct Endpoint : std::enable_shared_from_this<Endpoint> {
  WindowHandle handle = 0;
  std::shared_ptr<WindowRegistry> registry;
  WindowEntry entry;
  loop::Loop* loop = nullptr;
  std::thread::id owner;
  int listenFd = -1;
  loop::WatchId listenWatch = 0;
  std::vector<std::shared_ptr<Connection>> connections;
  CopyDataHandler handler;
  bool open = true;

  void accept();
  void readFrom(const std::shared_ptr<Connection>& c);
  int64_t deliver(WindowHandle sender, const CopyData& m);
  void close(const std::shared_ptr<Connection>& c);
  void shutdown();
};

}  // namespace detail

namespace {

// Every endpoint of the process, for calls to a window of the sender's own thread.
std::mutex processMutex;
std::unordered_map<WindowHandle, std::weak_ptr<detail::Endpoint>> processEndpoints;

// The endpoints of this thread, served while one of its sends waits.
thread_local std::vector<std::weak_ptr<detail::Endpoint>> threadEndpoints;

// Idle connections of this thread to other windows, reused by the next send.
struct ConnectionPool {
  std::unordered_map<WindowHandle, std::vector<int>> idle;
  ~ConnectionPool() {
    for (auto& [h, fds] : idle)
      for (int fd : fds) ::close(fd);
  }
  int take(WindowHandle h) {
    auto it = idle.find(h);
    if (it == idle.end() || it->second.empty()) return -1;
    int fd = it->second.back();
    it->second.pop_back();
    return fd;
  }
  void give(WindowHandle h, int fd) {
    auto& fds = idle[h];
    if (fds.size() >= 4) {
      ::close(fd);
      return;
    }
    fds.push_back(fd);
  }
};
thread_local ConnectionPool pool;

}  // namespace

struct SendAccess {
  static std::shared_ptr<detail::Endpoint> local(WindowHandle h) {
    std::lock_guard lock(processMutex);
    auto it = processEndpoints.find(h);
    return it == processEndpoints.end() ? nullptr : it->second.lock();
  }
  static void serveOnce(
      const std::vector<pollfd>& fds, size_t first,
      const std::vector<std::pair<std::shared_ptr<detail::Endpoint>, std::shared_ptr<Connection>>>& who) {
    for (size_t i = first; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto& [ep, c] = who[i - first];
      if (c)
        ep->readFrom(c);
      else
        ep->accept();
    }
  }
};

void detail::Endpoint::accept() {
  auto self = shared_from_this();
  while (open) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!peerIsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::weak_ptr<Endpoint> weakSelf = self;
    std::weak_ptr<Connection> weakConn = c;
    c->watch = loop->watch(fd, loop::readable, [weakSelf, weakConn](uint32_t) {
      auto ep = weakSelf.lock();
      auto conn = weakConn.lock();
      if (ep && conn) ep->readFrom(conn);
    });
    connections.push_back(std::move(c));
  }
}

void detail::Endpoint::readFrom(const std::shared_ptr<Connection>& c) {
  if (c->busy || c->fd < 0) return;
  auto self = shared_from_this();
  bool ended = false;
  for (;;) {
    std::byte buf[16384];  // on the stack of every nested delivery: kept small
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
      c->in.insert(c->in.end(), buf, buf + n);
      if (n < static_cast<ssize_t>(sizeof buf)) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ended = n == 0 || errno != EAGAIN;
      break;
    }
  }
  size_t used = 0;
  while (!ended && c->in.size() - used >= wire::requestHeaderSize) {
    auto header = std::span<const std::byte, wire::requestHeaderSize>(c->in.data() + used, wire::requestHeaderSize);
    auto req = wire::decodeRequest(header);
    if (!req) {
      ended = true;
      break;
    }
    if (c->in.size() - used - wire::requestHeaderSize < req->cbData) break;
    // The data is copied out, so a nested read on another connection cannot move it.
    std::vector<std::byte> data(c->in.begin() + used + wire::requestHeaderSize,
                                c->in.begin() + used + wire::requestHeaderSize + req->cbData);
    used += wire::requestHeaderSize + req->cbData;
    wire::Reply reply;
    if (req->target != handle) {
      reply.status = wire::Status::noWindow;
    } else if (req->message == WM_COPYDATA) {
      c->busy = true;
      reply.result = deliver(req->sender, CopyData{req->dwData, data});
      c->busy = false;
    }
    auto bytes = wire::encode(reply);
    if (c->fd < 0 || !writeAll(c->fd, bytes.data(), bytes.size())) {
      ended = true;
      break;
    }
    if (!open) break;
  }
  if (c->fd >= 0) c->in.erase(c->in.begin(), c->in.begin() + std::min(used, c->in.size()));
  if (ended || !open) close(c);
}

int64_t detail::Endpoint::deliver(WindowHandle sender, const CopyData& m) {
  if (!handler) return 0;
  // Kept while it runs: the handler may replace itself or destroy the window.
  CopyDataHandler h = handler;
  try {
    return h(sender, m);
  } catch (...) {
    // Answered as not handled; the sender goes on.
    log::error("velmo desktop", "a window's message handler failed: " + log::describeCurrentException());
    return 0;
  }
}

void detail::Endpoint::close(const std::shared_ptr<Connection>& c) {
  if (c->fd < 0) return;
  loop->unwatch(c->watch);
  ::close(c->fd);
  c->fd = -1;
  std::erase(connections, c);
}

void detail::Endpoint::shutdown() {
  open = false;
  registry->remove(handle);
  {
    std::lock_guard lock(processMutex);
    processEndpoints.erase(handle);
  }
  loop->unwatch(listenWatch);
  ::close(listenFd);
  listenFd = -1;
  // A connection whose request is being handled still gets its answer, then closes.
  auto all = connections;
  for (auto& c : all)
    if (!c->busy) close(c);
  handler = nullptr;
}

Window::Window(std::string className, std::string title, std::shared_ptr<WindowRegistry> registry)
    : endpoint_(std::make_shared<detail::Endpoint>()) {
  auto& ep = *endpoint_;
  ep.registry = std::move(registry);
  ep.handle = WindowRegistry::newHandle();
  ep.loop = &loop::Loop::forThisThread();
  ep.owner = std::this_thread::get_id();
  ep.entry.handle = ep.handle;
  ep.entry.pid = ::getpid();
  ep.entry.ownerStart = processStartTime(ep.entry.pid);
  ep.entry.className = std::move(className);
  ep.entry.title = std::move(title);

  auto path = ep.registry->endpointPath(ep.handle);
  sockaddr_un addr{};
  if (!makeAddress(path, addr)) throw DesktopError("window endpoint path too long: " + path.string());
  ep.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ep.listenFd < 0) throw DesktopError(std::string("window endpoint: ") + std::strerror(errno));
  // A leftover of an ended process that had our pid.
  ::unlink(path.c_str());
  if (::bind(ep.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(ep.listenFd, 128) != 0) {
    int err = errno;
    ::close(ep.listenFd);
    ::unlink(path.c_str());
    throw DesktopError("window endpoint " + path.string() + ": " + std::strerror(err));
  }
  std::weak_ptr<detail::Endpoint> weak = endpoint_;
  ep.listenWatch = ep.loop->watch(ep.listenFd, loop::readable, [weak](uint32_t) {
    if (auto e = weak.lock()) e->accept();
  });
  try {
    ep.registry->publish(ep.entry);
  } catch (...) {
    ep.loop->unwatch(ep.listenWatch);
    ::close(ep.listenFd);
    ::unlink(path.c_str());
    throw;
  }
  {
    std::lock_guard lock(processMutex);
    processEndpoints[ep.handle] = endpoint_;
  }
  std::erase_if(threadEndpoints, [](auto& w) { return w.expired(); });
  threadEndpoints.push_back(endpoint_);
}

Window::~Window() { endpoint_->shutdown(); }

WindowHandle Window::handle() const { return endpoint_->handle; }
const std::string& Window::className() const { return endpoint_->entry.className; }
const std::string& Window::title() const { return endpoint_->entry.title; }
uint64_t Window::xWindow() const { return endpoint_->entry.xid; }
WindowRegistry& Window::registry() const { return *endpoint_->registry; }

void Window::setTitle(std::string title) {
  endpoint_->entry.title = std::move(title);
  endpoint_->registry->publish(endpoint_->entry);
}

void Window::setXWindow(uint64_t xid) {
  endpoint_->entry.xid = xid;
  endpoint_->registry->publish(endpoint_->entry);
}

void Window::setCopyDataHandler(CopyDataHandler handler) { endpoint_->handler = std::move(handler); }

uint32_t sendTimeoutMs() {
  const char* s = std::getenv("VELMO_SEND_TIMEOUT_MS");
  if (s && *s) {
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    if (end && *end == 0 && v > 0 && v <= 3600000) return static_cast<uint32_t>(v);
  }
  return 10000;
}

namespace {

enum class Connect { ok, gone, failed };

Connect connectTo(const std::filesystem::path& path, int& fd) {
  sockaddr_un addr{};
  if (!makeAddress(path, addr)) return Connect::failed;
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Connect::failed;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    fd = -1;
    return err == ECONNREFUSED || err == ENOENT ? Connect::gone : Connect::failed;
  }
  if (!peerIsSameUser(fd)) {
    ::close(fd);
    fd = -1;
    return Connect::failed;
  }
  return Connect::ok;
}

}  // namespace

namespace {

// A window that did not answer in time is not waited on again until its late answer comes
// (or the connection ends), or for this long at most; until then texts to it are not
// delivered, so that the other windows of its title are served without waiting.
constexpr auto kSilentWindowRetry = std::chrono::seconds(60);
constexpr size_t kMaxSilentWindows = 64;

class SilentWindows {
public:
  // Takes the connection on which the answer would come.
  void add(WindowHandle h, int fd) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[h];
    if (e.fd >= 0) ::close(e.fd);
    if (entries_.size() > kMaxSilentWindows) {
      ::close(fd);
      fd = -1;  // still skipped for the while, its answer is no longer looked for
    }
    e = {fd, Clock::now()};
  }

  // True while h is to be skipped.
  bool skip(WindowHandle h) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return false;
    if (!answeredOrEnded(it->second.fd) && Clock::now() - it->second.since < kSilentWindowRetry) return true;
    if (it->second.fd >= 0) ::close(it->second.fd);
    entries_.erase(it);
    return false;
  }

  ~SilentWindows() {
    for (auto& [h, e] : entries_)
      if (e.fd >= 0) ::close(e.fd);
  }

private:
  struct Entry {
    int fd = -1;
    Clock::time_point since;
  };
  static bool answeredOrEnded(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  std::mutex mutex_;
  std::unordered_map<WindowHandle, Entry> entries_;
};

SilentWindows silentWindows;

// One request on its way out: the header and the data, written as the socket takes them.
struct OutgoingRequest {
  OutgoingRequest(const WindowEntry& target, WindowHandle sender, const CopyData& message) : data(message.data) {
    wire::Request req;
    req.message = WM_COPYDATA;
    req.target = target.handle;
    req.sender = sender;
    req.dwData = message.dwData;
    req.cbData = static_cast<uint32_t>(message.data.size());
    header = wire::encode(req);
  }
  bool complete() const { return sent == header.size() + data.size(); }

  // Writes what the socket takes now; false on a failure other than a full socket.
  bool writeSome(int fd) {
    while (!complete()) {
      iovec iov[2];
      int n = 0;
      if (sent < header.size()) iov[n++] = {header.data() + sent, header.size() - sent};
      size_t dataSent = sent > header.size() ? sent - header.size() : 0;
      if (dataSent < data.size()) iov[n++] = {const_cast<std::byte*>(data.data()) + dataSent, data.size() - dataSent};
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = n;
      ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
      if (w > 0)
        sent += w;
      else if (w < 0 && errno == EINTR)
        continue;
      else
        return w < 0 && errno == EAGAIN;
    }
    return true;
  }

  std::array<std::byte, wire::requestHeaderSize> header{};
  std::span<const std::byte> data;
  size_t sent = 0;
};

// A window of the calling thread is called directly; nullopt when the target is not one.
std::optional<SendResult> deliverOnThisThread(const WindowEntry& target, WindowHandle sender,
                                              const CopyData& message) {
  if (target.pid != ::getpid()) return std::nullopt;
  auto ep = SendAccess::local(target.handle);
  if (!ep || ep->owner != std::this_thread::get_id()) return std::nullopt;
  if (!ep->open) return SendResult{};
  return SendResult{true, ep->deliver(sender, message)};
}

// A connection to the target with the request written as far as the socket takes it, or -1.
// A pooled connection may have been closed by its peer since; a fresh one is tried once then.
int connectAndWrite(WindowRegistry& registry, const WindowEntry& target, OutgoingRequest& request) {
  int fd = pool.take(target.handle);
  bool pooled = fd >= 0;
  for (;;) {
    if (fd < 0) {
      switch (connectTo(registry.endpointPath(target.handle), fd)) {
        case Connect::ok: break;
        case Connect::gone: registry.remove(target.handle); return -1;
        case Connect::failed: return -1;
      }
      pooled = false;
    }
    if (request.writeSome(fd)) return fd;
    ::close(fd);
    fd = -1;
    if (!pooled || request.sent > 0) return -1;
  }
}

// This thread's windows, served while the answer is awaited (and nothing else).
void addOwnWindows(std::vector<pollfd>& fds,
                   std::vector<std::pair<std::shared_ptr<detail::Endpoint>, std::shared_ptr<Connection>>>& who) {
  for (auto& weak : threadEndpoints) {
    auto ep = weak.lock();
    if (!ep || !ep->open) continue;
    fds.push_back({ep->listenFd, POLLIN, 0});
    who.emplace_back(ep, nullptr);
    for (auto& c : ep->connections)
      if (!c->busy && c->fd >= 0) {
        fds.push_back({c->fd, POLLIN, 0});
        who.emplace_back(ep, c);
      }
  }
}

// Waits for the answer on fd, finishing the request's writing meanwhile. A window that does
// not answer in time keeps the connection in the silent list, where its late answer is seen.
SendResult awaitAnswer(const WindowEntry& target, int fd, OutgoingRequest& request) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs());
  std::array<std::byte, wire::replySize> replyBytes{};
  size_t got = 0;
  std::vector<pollfd> fds;
  std::vector<std::pair<std::shared_ptr<detail::Endpoint>, std::shared_ptr<Connection>>> who;
  auto fail = [&]() -> SendResult {
    ::close(fd);
    return {};
  };
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (!request.complete() || got > 0) return fail();  // out of step: the connection cannot carry a late answer
      silentWindows.add(target.handle, fd);
      return {};
    }
    fds.assign(1, pollfd{fd, short(POLLIN | (request.complete() ? 0 : POLLOUT)), 0});
    who.clear();
    addOwnWindows(fds, who);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno != EINTR) return fail();
    if (n <= 0) continue;
    short own = fds[0].revents;
    if ((own & POLLOUT) && !request.writeSome(fd)) return fail();
    if (own & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(fd, replyBytes.data() + got, replyBytes.size() - got, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return fail();
      if (r > 0) got += r;
      if (got == replyBytes.size()) {
        auto reply = wire::decodeReply(replyBytes);
        if (!reply || !request.complete()) return fail();
        pool.give(target.handle, fd);
        if (reply->status != wire::Status::handled) return {};
        return {true, reply->result};
      }
    }
    SendAccess::serveOnce(fds, 1, who);
  }
}

}  // namespace

SendResult sendCopyData(WindowRegistry& registry, const WindowEntry& target, WindowHandle sender,
                        const CopyData& message) {
  if (message.data.size() > wire::maxData) return {};
  if (auto local = deliverOnThisThread(target, sender, message)) return *local;
  if (silentWindows.skip(target.handle)) return {};
  OutgoingRequest request(target, sender, message);
  const int fd = connectAndWrite(registry, target, request);
  if (fd < 0) return {};
  return awaitAnswer(target, fd, request);
}

}  // namespace velmo::desktop
