#include "platform/net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/loop/loop.h"

namespace velmo::net {

namespace {

std::atomic<int32_t> nextHandle{1};

int32_t takeHandle() {
  // Handles count up from 1 and are never handed out twice.
  return nextHandle.fetch_add(1, std::memory_order_relaxed);
}

std::string errorText(int code) { return std::strerror(code); }

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kReadPerNotification = 1024 * 1024;  // the rest waits for the next one
// Descriptors a listener leaves to the rest of the process (timers, files, pipes): a new
// connection that would take one of them is refused.
constexpr int kDescriptorHeadroom = 16;
constexpr uint32_t kAcceptPauseMs = 250;

bool outOfDescriptors(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

// Descriptors are numbered from the lowest free one, so a number this high means that fewer
// than the headroom are left.
bool leavesHeadroom(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return rlim_t(fd) + kDescriptorHeadroom < limit.rlim_cur;
}

int openSpareDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

namespace detail {

// What the sockets and their connections share; connections reach it from other threads
// through a weak pointer, so it may end before them.
struct SocketCore : std::enable_shared_from_this<SocketCore> {
  SocketCore(loop::Loop& l, QueueLimits q) : loop(l), limits(q) {}

  loop::Loop& loop;
  QueueLimits limits;
  SocketEvents events;
  int listenFd = -1;
  loop::WatchId listenWatch = 0;
  // Kept so that a connection can still be taken off the backlog (and closed) when the
  // process has no descriptor left; without one the listener is paused.
  int spareFd = -1;
  bool acceptPaused = false;

  mutable std::mutex listMutex;
  std::vector<ConnectionPtr> connections;

  ConnectionPtr adopt(int fd, const sockaddr_in& peer) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    ConnectionPtr c(new Connection(shared_from_this(), fd, text, ntohs(peer.sin_port)));
    {
      std::lock_guard lock(listMutex);
      connections.push_back(c);
    }
    std::weak_ptr<Connection> weak = c;
    std::lock_guard lock(c->sendMutex_);
    c->watch_ = loop.watch(fd, loop::readable, [this, weak](uint32_t ready) {
      if (auto conn = weak.lock()) onReady(conn, ready);
    });
    return c;
  }

  // Loop thread. A listener out of descriptors refuses, and never spins: the level-triggered
  // backlog is drained through the spare descriptor, or the listener waits for one of its
  // connections to end.
  void acceptAll() {
    for (int i = 0; i < 64 && listenFd >= 0; ++i) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == ECONNABORTED || errno == EINTR) continue;  // nothing to announce
        if (outOfDescriptors(errno)) refuseWithoutDescriptors();
        return;  // EAGAIN: the backlog is empty
      }
      if (!leavesHeadroom(fd)) {
        ::close(fd);  // refused: the peer sees its connection closed
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = adopt(fd, peer);
      notify(events.onConnect, c);
    }
  }

  void refuseWithoutDescriptors() {
    if (spareFd < 0) {
      pauseAccepting();
      return;
    }
    ::close(spareFd);
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd = openSpareDescriptor();  // taken meanwhile by another thread: the next time pauses
  }

  void pauseAccepting() {
    if (acceptPaused || listenFd < 0) return;
    acceptPaused = true;
    loop.modifyWatch(listenWatch, 0);
    // Tried again after a while when a timer can be had, else when a connection ends.
    try {
      std::weak_ptr<SocketCore> weak = shared_from_this();
      loop.setTimer(kAcceptPauseMs, [weak] {
        if (auto core = weak.lock()) core->resumeAccepting();
      });
    } catch (const std::exception&) {
    }
  }

  // A descriptor came free.
  void resumeAccepting() {
    if (spareFd < 0 && listenFd >= 0) spareFd = openSpareDescriptor();
    if (!acceptPaused || listenFd < 0) return;
    acceptPaused = false;
    loop.modifyWatch(listenWatch, loop::readable);
  }

  // A handler may end the socket (and with it this core and its handlers): both are kept
  // until the handler has returned.
  void notify(const std::function<void(const ConnectionPtr&)>& handler, const ConnectionPtr& c) {
    if (!handler) return;
    auto keep = shared_from_this();
    auto call = handler;
    call(c);
  }

  void onReady(const ConnectionPtr& c, uint32_t ready) {
    if (c->notified_) return;
    if (c->connecting_) {
      connected(c);
      return;
    }
    if (ready & loop::writable) c->onWritable();
    if (c->closed()) {
      finish(c);
      return;
    }
    if (ready & (loop::readable | loop::hangup | loop::failed)) {
      c->readCalled_ = false;
      auto keep = shared_from_this();
      notify(events.onRead, c);
      if (!c->readCalled_ && !c->notified_) c->receiveAll();  // nobody read: drain, do not spin
      if (c->peerClosed_ || c->closed()) finish(c);
    }
  }

  // Loop thread: a client's connect finished, one way or the other.
  void connected(const ConnectionPtr& c) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c->fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error == EINPROGRESS || error == EALREADY) return;
    c->connecting_ = false;
    if (error != 0) {
      {
        std::lock_guard lock(c->sendMutex_);
        c->closed_ = true;
        c->pendingError_ = error;
      }
      finish(c);
      return;
    }
    {
      std::lock_guard lock(c->sendMutex_);
      loop.modifyWatch(c->watch_, c->queue_.empty() ? loop::readable : loop::readable | loop::writable);
      c->writeWatch_ = !c->queue_.empty();
    }
    notify(events.onConnect, c);
  }

  // Loop thread: the end of a connection, notified once.
  void finish(const ConnectionPtr& c) {
    if (c->notified_) return;
    c->notified_ = true;
    int error = 0;
    {
      std::lock_guard lock(c->sendMutex_);
      c->closed_ = true;
      error = c->pendingError_;
      if (c->fd_ >= 0 && error == 0) {
        c->flushLocked();  // one last try for what is queued
        ::shutdown(c->fd_, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 16 && ::recv(c->fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
      }
      loop.unwatch(c->watch_);
      c->watch_ = 0;
      if (c->fd_ >= 0) ::close(c->fd_);
      c->fd_ = -1;
      c->queue_.clear();
      c->queued_ = 0;
    }
    auto keep = shared_from_this();
    if (error != 0 && events.onError) {
      int code = error;
      auto call = events.onError;
      call(c, code);
    }
    notify(events.onDisconnect, c);
    {
      std::lock_guard lock(listMutex);
      connections.erase(std::remove(connections.begin(), connections.end(), c), connections.end());
    }
    resumeAccepting();
  }

  // Any thread.
  void scheduleFinish(const ConnectionPtr& c) {
    std::weak_ptr<SocketCore> weak = shared_from_this();
    loop.post([weak, c] {
      if (auto core = weak.lock()) core->finish(c);
    });
  }

  void closeAll() {
    std::vector<ConnectionPtr> all;
    {
      std::lock_guard lock(listMutex);
      all = connections;
    }
    for (const auto& c : all) finish(c);
  }

  void stopListening() {
    if (spareFd >= 0) ::close(spareFd);
    spareFd = -1;
    acceptPaused = false;
    if (listenFd < 0) return;
    loop.unwatch(listenWatch);
    ::close(listenFd);
    listenFd = -1;
  }
};

}  // namespace detail

// --- Connection -------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::SocketCore> core, int fd, std::string address, uint16_t port)
    : core_(core), fd_(fd), handle_(takeHandle()), remoteAddress_(std::move(address)), remotePort_(port) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Connection::queuedBytes() const {
  std::lock_guard lock(sendMutex_);
  return queued_;
}

SendResult Connection::send(std::shared_ptr<const std::string> message, SendKind kind) {
  if (!message || message->empty()) return SendResult::Sent;
  auto core = core_.lock();
  std::lock_guard lock(sendMutex_);
  if (closed_ || fd_ < 0 || !core) return SendResult::Closed;
  if (!queue_.empty() || connecting_) {
    if (kind == SendKind::Droppable && queued_ > core->limits.dropAbove) return SendResult::Dropped;
    queued_ += message->size();
    queue_.push_back(std::move(message));
    if (queued_ > core->limits.closeAbove) {
      failLocked(ENOBUFS);
      return SendResult::Closed;
    }
    return SendResult::Queued;
  }
  const ssize_t n = ::send(fd_, message->data(), message->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == ssize_t(message->size())) return SendResult::Sent;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    failLocked(errno);
    return SendResult::Closed;
  }
  // The rest goes before any later message.
  headOffset_ = n > 0 ? std::size_t(n) : 0;
  queued_ = message->size() - headOffset_;
  queue_.push_back(std::move(message));
  if (!writeWatch_) {
    writeWatch_ = true;
    if (watch_ && !connecting_) core->loop.modifyWatch(watch_, loop::readable | loop::writable);
  }
  return SendResult::Queued;
}

void Connection::flushLocked() {
  while (!queue_.empty() && fd_ >= 0) {
    const std::string& head = *queue_.front();
    const ssize_t n = ::send(fd_, head.data() + headOffset_, head.size() - headOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failLocked(errno);
      return;
    }
    headOffset_ += std::size_t(n);
    queued_ -= std::size_t(n);
    if (headOffset_ < head.size()) return;
    queue_.erase(queue_.begin());
    headOffset_ = 0;
  }
}

void Connection::onWritable() {
  auto core = core_.lock();
  std::lock_guard lock(sendMutex_);
  flushLocked();
  if (queue_.empty() && writeWatch_ && core) {
    writeWatch_ = false;
    if (watch_) core->loop.modifyWatch(watch_, loop::readable);
  }
}

void Connection::failLocked(int errorCode) {
  if (closed_) return;
  closed_ = true;
  pendingError_ = errorCode;
  if (auto core = core_.lock()) core->scheduleFinish(shared_from_this());
}

std::string Connection::receiveAll() {
  readCalled_ = true;
  std::string data;
  if (fd_ < 0 || peerClosed_) return data;
  while (data.size() < kReadPerNotification) {
    const std::size_t old = data.size();
    data.resize(old + kReadChunk);
    const ssize_t n = ::recv(fd_, data.data() + old, kReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      data.resize(old + std::size_t(n));
      continue;
    }
    data.resize(old);
    if (n == 0) {
      peerClosed_ = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::lock_guard lock(sendMutex_);
      if (!closed_) {
        closed_ = true;
        pendingError_ = errno;
      }
      peerClosed_ = true;
    }
    break;
  }
  return data;
}

void Connection::close() {
  if (closed_.exchange(true)) return;
  // Finished after the current notification returns, so nothing in use goes away under it.
  if (auto core = core_.lock()) core->scheduleFinish(shared_from_this());
}

// --- ServerSocket ------------------------------------------------------------------------------

ServerSocket::ServerSocket(loop::Loop& loop, QueueLimits limits)
    : core_(std::make_shared<detail::SocketCore>(loop, limits)) {}

ServerSocket::~ServerSocket() {
  core_->events = {};  // the owner is going away: nothing more to tell it
  core_->stopListening();
  core_->closeAll();
}

SocketEvents& ServerSocket::events() { return core_->events; }

void ServerSocket::open() {
  if (core_->listenFd >= 0) return;
  if (port_ < 0 || port_ > 65535) throw SocketError("Port " + std::to_string(port_) + " is not a TCP port", EINVAL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(errorText(errno), errno);
  const int one = 1;
  // A listener opened again right after its viewers were dropped must not wait for TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(uint16_t(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(fd, 64) < 0) {
    const int code = errno;
    ::close(fd);
    throw SocketError(errorText(code) + " (port " + std::to_string(port_) + ")", code);
  }
  core_->listenFd = fd;
  core_->spareFd = openSpareDescriptor();
  std::weak_ptr<detail::SocketCore> weak = core_;
  core_->listenWatch = core_->loop.watch(fd, loop::readable, [weak](uint32_t) {
    if (auto core = weak.lock()) core->acceptAll();
  });
}

void ServerSocket::close() {
  core_->stopListening();
  core_->closeAll();
}

bool ServerSocket::active() const { return core_->listenFd >= 0; }

uint16_t ServerSocket::boundPort() const {
  if (core_->listenFd < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(core_->listenFd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return 0;
  return ntohs(address.sin_port);
}

std::vector<ConnectionPtr> ServerSocket::connections() const {
  std::lock_guard lock(core_->listMutex);
  std::vector<ConnectionPtr> open;
  for (const auto& c : core_->connections)
    if (!c->closed()) open.push_back(c);
  return open;
}

std::size_t ServerSocket::activeConnections() const { return connections().size(); }

// --- ClientSocket ------------------------------------------------------------------------------

ClientSocket::ClientSocket(loop::Loop& loop, QueueLimits limits)
    : core_(std::make_shared<detail::SocketCore>(loop, limits)) {}

ClientSocket::~ClientSocket() {
  core_->events = {};
  core_->closeAll();
}

SocketEvents& ClientSocket::events() { return core_->events; }

void ClientSocket::open() {
  if (connection()) return;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(uint16_t(port_));
  const std::string host = address_ == "localhost" ? "127.0.0.1" : address_;
  if (port_ <= 0 || port_ > 65535 || inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1)
    throw SocketError("Cannot connect to \"" + address_ + "\" port " + std::to_string(port_), EINVAL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(errorText(errno), errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0 && errno != EINPROGRESS) {
    const int code = errno;
    ::close(fd);
    throw SocketError(errorText(code), code);
  }
  auto c = core_->adopt(fd, peer);
  c->connecting_ = true;
  std::lock_guard lock(c->sendMutex_);
  core_->loop.modifyWatch(c->watch_, loop::writable);
}

void ClientSocket::close() { core_->closeAll(); }

bool ClientSocket::active() const {
  auto c = connection();
  return c && !c->connecting_;
}

ConnectionPtr ClientSocket::connection() const {
  std::lock_guard lock(core_->listMutex);
  for (const auto& c : core_->connections)
    if (!c->closed()) return c;
  return nullptr;
}

}  // namespace velmo::net
