/*
 * Runs TCP and UDP clients and servers on a pool of reusable threads, one socket to a thread, and
 * reports events to one handler. The manager assigns a socket to an idle thread and starts it; the
 * thread listens or connects, then makes short receive passes until it is told to stop. Received
 * bytes are queued per connection for a second thread, which raises the data events, so a slow
 * handler does not directly hold up the socket. Senders and server receive passes share a
 * connection through its lock, and its closing flag lets only one caller remove it. At the end the
 * delivery thread goes first, then the connections, then the socket, which makes the thread idle
 * again.
 */
#include "media/unaSocks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/base/log.h"
#include "platform/base/clock.h"

namespace velmo::media {

namespace ws = velmo::winsock;

namespace {

constexpr uint32_t kStartWait = 10000;
constexpr uint32_t kStartupWait = 5000;
constexpr uint32_t kCloseWait = 3000;
constexpr size_t kInitialPool = 4;
constexpr size_t kMaxPool = 256;
constexpr uint32_t kSendTimeoutMs = 1000;

// Codes that concern one peer when the error names it.
bool isPeerCode(int code) {
  return code == ws::WSAECONNABORTED || code == ws::WSAECONNRESET || code == ws::WSAEHOSTDOWN;
}
// Codes that end the socket (or the connection) in any case.
bool isFatalCode(int code) {
  switch (code) {
    case ws::WSAEFAULT:
    case ws::WSAENOTSOCK:
    case ws::WSAENETDOWN:
    case ws::WSAENETUNREACH:
    case ws::WSAENETRESET:
    case ws::WSAESHUTDOWN: return true;
    default: return false;
  }
}
// ICMP reports a UDP server hears about single peers; they never end the listener.
bool isIcmpCode(int code) {
  // Overlaps isFatalCode in WSAENETDOWN, WSAENETUNREACH and WSAENETRESET. handleSocketError asks
  // this list first for a UDP server, which is why those codes do not close its listener.
  switch (code) {
    case ws::WSAECONNRESET:
    case ws::WSAECONNABORTED:
    case ws::WSAEHOSTDOWN:
    case ws::WSAENETDOWN:
    case ws::WSAENETUNREACH:
    case ws::WSAENETRESET:
    case ws::WSAEHOSTUNREACH:
    case ws::WSAEMSGSIZE: return true;
    default: return false;
  }
}

void setStreamSendTimeout(const std::shared_ptr<unaSocket>& s) {
  // A peer that stops reading must not hold a sender (and the connection's lock) for ever.
  if (s && !s->isDatagram() && s->handle() != ws::INVALID_SOCKET) {
    // Splits milliseconds into seconds and microseconds: 1000 gives 1 s and 0 us, 1500 would give
    // 1 s and 500000 us.
    timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(s->handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

}  // namespace

// ---- connection ----

unaSocksConnection::unaSocksConnection(unaSocksThread* thread, uint32_t id, std::shared_ptr<unaSocket> socket,
                                       const sockaddr_in* peer, bool ownsSocket)
    : thread_(thread),
      id_(id),
      socket_(std::move(socket)),
      ownsSocket_(ownsSocket),
      server_(thread != nullptr && thread->isServer()),
      created_(base::timeMark()),
      lastActivity_(created_) {
  // Peers of a UDP server share the listening socket, so their address has to be passed in.
  // Accepted and client sockets carry the peer's host and port themselves.
  if (peer != nullptr) {
    peer_ = *peer;
  } else if (socket_) {
    socket_->remoteAddress(&peer_);
  }
}

unaSocksConnection::~unaSocksConnection() = default;

bool unaSocksConnection::acquire(uint32_t timeoutMs) {
  if (closing_) return false;
  if (!lock_.enter(timeoutMs)) return false;
  // Asked again because removeConn may have set the flag while this caller waited for the lock.
  // After true the caller holds the lock and must call releaseConnection.
  if (closing_) {
    lock_.leave();
    return false;
  }
  return true;
}

void unaSocksConnection::releaseConnection() { lock_.leave(); }

void unaSocksConnection::touch() { lastActivity_ = base::timeMark(); }

uint64_t unaSocksConnection::idleTime() const { return base::timeElapsed(lastActivity_.load()); }

uint64_t unaSocksConnection::age() const { return base::timeElapsed(created_); }

bool unaSocksConnection::sameAddress(const sockaddr_in& addr) const {
  // Both sides stay in network byte order, so no conversion is needed. Two ports on one host count
  // as two peers.
  return peer_.sin_port == addr.sin_port && peer_.sin_addr.s_addr == addr.sin_addr.s_addr;
}

int unaSocksConnection::send(const void* buf, int len, bool noWait) {
  if (!socket_) return ws::WSAENOTSOCK;
  // The listening UDP socket is not connected to one peer, so the address goes with each datagram.
  // Other sockets are connected and take the plain send; for datagrams that send skips its wait
  // for writability.
  if (socket_->isDatagram() && server_) return socket_->sendTo(peer_, buf, len, true, 0);
  return socket_->send(buf, len, noWait || socket_->isDatagram());
}

// ---- delivery thread ----

unaSocksPacketStormThread::unaSocksPacketStormThread(unaSocksThread* owner, unaSocketEvent dataEvent)
    : base::Thread(base::ThreadPriority::timeCritical, "socks-delivery"), owner_(owner), dataEvent_(dataEvent) {}

unaSocksPacketStormThread::~unaSocksPacketStormThread() { stop(base::infinite); }

bool unaSocksPacketStormThread::add(uint32_t connectionId, const void* data, size_t len) {
  // Nothing to queue counts as success; false is kept for a full queue.
  if (data == nullptr || len < 1) return true;
  {
    std::lock_guard hold(mutex_);
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.id == connectionId; });
    if (it == streams_.end()) {
      streams_.push_back(Stream{connectionId, {}, 0});
      it = streams_.end() - 1;
    }
    // The limit is tested before the chunk is added, so one chunk may pass it: at one byte below
    // the limit a 1000-byte chunk still goes in, and the next one is refused until the queue has
    // drained below the limit.
    if (it->bytes >= kMaxUndeliveredBytes) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    it->chunks.emplace_back(p, p + len);
    it->bytes += len;
  }
  wakeUp();
  return true;
}

void unaSocksPacketStormThread::remove(uint32_t connectionId) {
  // Bytes still queued are discarded with the stream. A chunk the delivery loop has already taken
  // out is still raised.
  std::lock_guard hold(mutex_);
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                [&](const Stream& s) { return s.id == connectionId; }),
                 streams_.end());
}

size_t unaSocksPacketStormThread::pending(uint32_t connectionId) {
  std::lock_guard hold(mutex_);
  for (const auto& s : streams_)
    if (s.id == connectionId) return s.bytes;
  return 0;
}

void unaSocksPacketStormThread::execute() {
  std::vector<uint8_t> chunk;
  while (!shouldStop()) {
    sleep(100);
    bool more = true;
    // Each round takes one chunk per stream, so a busy connection cannot starve the others. With
    // chunks A1, A2, A3 and B1 queued the order is A1, B1, A2, A3.
    while (more && !shouldStop()) {
      more = false;
      size_t index = 0;
      for (;;) {
        uint32_t id = 0;
        {
          // Held only while a chunk is taken out. The handler runs without it, so it may remove a
          // connection, and the socket thread can go on queueing.
          std::lock_guard hold(mutex_);
          while (index < streams_.size() && streams_[index].chunks.empty()) ++index;
          if (index >= streams_.size()) break;
          Stream& s = streams_[index];
          // Takes over the chunk's storage instead of copying it; chunk is empty here because the
          // previous turn cleared it.
          chunk.swap(s.chunks.front());
          s.chunks.pop_front();
          // The bytes leave the count before the handler sees them, so pending covers only what
          // still waits in the queue.
          s.bytes -= chunk.size();
          id = s.id;
          more = more || !s.chunks.empty();
          ++index;
        }
        try {
          owner_->raise(dataEvent_, id, chunk.data(), static_cast<uint32_t>(chunk.size()));
        } catch (...) {
          log::errorOnce("velmo media", "a socket data handler failed: " + log::describeCurrentException());
        }
        chunk.clear();
        if (shouldStop()) break;
      }
    }
  }
}

// ---- socket thread ----

unaSocksThread::unaSocksThread(unaSocks* manager, uint32_t id)
    : base::Thread(base::ThreadPriority::timeCritical, "socks"), manager_(manager), id_(id) {}

unaSocksThread::~unaSocksThread() {
  requestClose();
  stop(base::infinite);
}

bool unaSocksThread::idle() const {
  std::lock_guard hold(socketMutex_);
  // Both tests are needed. A thread that was assigned but not yet activated is stopped and has a
  // socket, while one in the last steps of shutDown has no socket but still runs.
  return socket_ == nullptr && status() == base::ThreadStatus::stopped;
}

std::shared_ptr<unaSocket> unaSocksThread::socket() const {
  std::lock_guard hold(socketMutex_);
  return socket_;
}

uint16_t unaSocksThread::boundPort() const {
  auto s = socket();
  return s ? s->boundPort() : 0;
}

void unaSocksThread::assign(std::shared_ptr<unaSocket> socket, bool server, uint32_t udpTimeout, int backlog) {
  std::lock_guard hold(socketMutex_);
  socket_ = std::move(socket);
  isServer_ = server;
  udpTimeout_ = udpTimeout;
  backlog_ = backlog;
  // Admission rules of the thread's previous user must not carry over, so they have to be set
  // after the server is created.
  admission_ = {};
  setPriority(server ? base::ThreadPriority::timeCritical : base::ThreadPriority::highest);
}

void unaSocksThread::setAdmission(unaSocksPeerAdmission admission) {
  // Only stores the rules: execute copies them once at the start of a run, and the passes read
  // that copy without a lock. To be sure they apply, create the server without wait, set them,
  // then activate.
  std::lock_guard hold(socketMutex_);
  admission_ = std::move(admission);
}

void unaSocksThread::requestClose() {
  // startUp hands this flag to connect, so a connect still pending ends as well.
  closeRequested_ = true;
  stop(0);
}

void unaSocksThread::requestCloseOf(const std::shared_ptr<unaSocket>& socket) {
  // assign takes the same mutex, so the thread cannot be given another socket between the
  // comparison and the request.
  std::lock_guard hold(socketMutex_);
  if (socket_ == nullptr || socket_ != socket) return;
  requestClose();
}

void unaSocksThread::raise(unaSocketEvent ev, uint32_t connectionId, const void* data, uint32_t len) {
  manager_->event(ev, id_, connectionId, data, len);
}

ConnectionPtr unaSocksThread::findConnection(uint32_t connectionId) {
  // The shared pointer keeps the connection alive after the lock is released, but it may be
  // removed meanwhile; callers learn that from closing() or a failed acquire.
  std::lock_guard hold(connMutex_);
  for (const auto& c : connections_)
    if (c->id() == connectionId) return c;
  return nullptr;
}

ConnectionPtr unaSocksThread::findByAddress(const sockaddr_in& addr) {
  std::lock_guard hold(connMutex_);
  for (const auto& c : connections_)
    if (c->sameAddress(addr)) return c;
  return nullptr;
}

size_t unaSocksThread::connectionCount() {
  std::lock_guard hold(connMutex_);
  return connections_.size();
}

void unaSocksThread::removeConn(const ConnectionPtr& c) {
  if (c->closing_.exchange(true)) return;  // someone else frees it
  {
    // Leaves the list first, so no new lookup finds the connection while its current users finish.
    std::lock_guard hold(connMutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
  }
  // Wait for a reader or sender inside the connection before its socket goes.
  const bool held = c->lock_.enter(3000);
  {
    // Drops queued data before the disconnect event below, so those chunks are not raised for a
    // peer already reported as gone.
    std::lock_guard hold(deliveryMutex_);
    if (delivery_) delivery_->remove(c->id());
  }
  // A client's disconnect event comes from shutDown instead.
  if (c->server_) raise(unaseServerDisconnect, c->id());
  if (held) {
    // UDP server peers and the client connection do not own their socket. Closing it here would
    // end the listener for all other peers; shutDown closes it.
    if (c->ownsSocket_ && c->socket_) c->socket_->close(true);
    c->lock_.leave();
  }
}

bool unaSocksThread::removeConnection(uint32_t connectionId) {
  ConnectionPtr c = findConnection(connectionId);
  if (!c) return false;
  removeConn(c);
  return true;
}

void unaSocksThread::deliver(uint32_t connectionId, const void* data, size_t len) {
  // After endDelivery there is no delivery thread, and the data is dropped.
  std::lock_guard hold(deliveryMutex_);
  if (delivery_) delivery_->add(connectionId, data, len);
}

bool unaSocksThread::handleSocketError(bool stop, int code, const sockaddr_in* peer) {
  lastError_ = code;
  // receiveFrom may leave the address zero when the error names nobody.
  const bool hasPeer = peer != nullptr && peer->sin_addr.s_addr != 0;
  auto s = socket();
  const bool udpServer = isServer_ && s && s->isDatagram();
  if (udpServer && isIcmpCode(code)) {
    // About one peer (or none we can name): that peer goes, the listener stays.
    if (hasPeer) {
      if (ConnectionPtr c = findByAddress(*peer)) removeConn(c);
    }
    return hasPeer;
  }
  if (hasPeer && isPeerCode(code)) {
    if (isServer_) {
      if (ConnectionPtr c = findByAddress(*peer)) removeConn(c);
    }
    return true;
  }
  // Without a named peer, a peer code is about this socket's own connection. With stop false the
  // thread keeps running and the caller acts on the result: a WSAECONNRESET in tcpServerPass
  // returns true and costs that one connection, not the listener.
  const bool fatal = isFatalCode(code) || isPeerCode(code);
  if (fatal && stop) requestClose();
  return fatal;
}

void unaSocksThread::clientPass(std::vector<uint8_t>& buffer, uint32_t& wait) {
  auto s = socket();
  if (s->isDatagram()) {
    if (!s->readable(wait)) {
      wait = 50;
      return;
    }
    sockaddr_in from{};
    const int n = s->receiveFrom(&from, buffer.data(), static_cast<int>(buffer.size()), 0, 0, true);
    if (n > 0) {
      // While data flows the next pass waits 1 ms at most; after a quiet pass it goes back to 50
      // ms.
      wait = 1;
      deliver(kFirstConnectionId, buffer.data(), static_cast<size_t>(n));
    } else if (n < 0) {
      const int err = ws::WSAGetLastError();
      if (err != ws::WSAEWOULDBLOCK) handleSocketError(true, err, nullptr);
    }
    // An empty datagram is a datagram: nothing to deliver, nothing closed.
    return;
  }
  {
    // Tested before reading, because add refuses data for a full queue and bytes already taken
    // from a TCP stream would then be lost.
    std::lock_guard hold(deliveryMutex_);
    if (delivery_ && delivery_->pending(kFirstConnectionId) >= kMaxUndeliveredBytes) {
      sleep(5);  // let the handlers catch up; the peer waits in TCP's flow control
      return;
    }
  }
  if (!s->readable(wait)) {
    wait = 50;
    return;
  }
  int size = static_cast<int>(buffer.size());
  const int r = s->receive(buffer.data(), &size, true, 0);
  if (r == 0 && size > 0) {
    wait = 1;
    deliver(kFirstConnectionId, buffer.data(), static_cast<size_t>(size));
  } else if (r == 0) {
    // Success with zero bytes means the peer closed the stream. WSAESHUTDOWN is a fatal code, so
    // the thread is asked to close.
    handleSocketError(true, ws::WSAESHUTDOWN, nullptr);
  } else if (r != ws::WSAEWOULDBLOCK) {
    handleSocketError(true, r, nullptr);
  }
}

void unaSocksThread::acceptPass(const std::shared_ptr<unaSocket>& s, std::vector<ConnectionPtr>& list,
                                uint32_t wait) {
  int err = 0;
  std::unique_ptr<unaSocket> accepted = s->accept(&err, wait);
  if (accepted) {
    std::shared_ptr<unaSocket> owned(std::move(accepted));
    setStreamSendTimeout(owned);
    // The counter starts at kFirstConnectionId and is raised before use, so a server's first
    // connection gets the number after it.
    auto c = std::make_shared<unaSocksConnection>(this, ++counter_, owned, nullptr, true);
    {
      std::lock_guard hold(connMutex_);
      connections_.push_back(c);
    }
    // Raised before the connection joins this pass's list, so the connect event comes before its
    // first data. If the handler removes it at once, the pass skips it as closing.
    raise(unaseServerConnect, c->id());
    list.push_back(c);
  } else if (err != ws::WSAETIMEDOUT) {
    // A client that gave up before it was accepted is its own affair; only a broken
    // listening socket ends the listener.
    lastError_ = err;
    if (err == ws::WSAENOTSOCK || err == ws::WSAEFAULT) requestClose();
  }
}

// A peer that connected and did not greet in time holds no place.
bool unaSocksThread::dropUnconfirmed(const ConnectionPtr& c) {
  // A time-out of 0 turns the check off. With 5000, an unconfirmed connection of age 5000 stays
  // and one of age 5001 goes.
  const uint32_t timeout = runAdmission_.confirmTimeoutMs;
  if (timeout == 0 || c->confirmed() || c->age() <= timeout) return false;
  removeConn(c);
  return true;
}

void unaSocksThread::tcpServerPass(std::vector<uint8_t>& buffer, uint32_t& wait) {
  auto s = socket();
  std::vector<ConnectionPtr> list;
  {
    // The pass works on a copy, so handlers and removeConn can take this mutex and change the list
    // while the loop runs.
    std::lock_guard hold(connMutex_);
    list = connections_;
  }
  // With no connections accept may wait the full 50 ms; otherwise 1 ms, so that it hardly delays
  // reading.
  acceptPass(s, list, list.empty() ? 50 : 1);
  bool received = false;
  for (const ConnectionPtr& c : list) {
    if (shouldStop()) return;
    if (c->closing() || dropUnconfirmed(c)) continue;
    {
      std::lock_guard hold(deliveryMutex_);
      if (delivery_ && delivery_->pending(c->id()) >= kMaxUndeliveredBytes) continue;
    }
    // A connection held by a sender is skipped until the next pass, so it does not hold up the
    // others.
    if (!c->acquire(wait + 1)) continue;
    bool fatal = false;
    const auto& cs = c->socket();
    // With wait at 0 the receive is tried directly, and WSAEWOULDBLOCK simply means there was
    // nothing to read.
    if (wait == 0 || cs->readable(wait)) {
      int size = static_cast<int>(buffer.size());
      const int r = cs->receive(buffer.data(), &size, true, 0);
      if (r == 0 && size > 0) {
        wait = 1;
        received = true;
        deliver(c->id(), buffer.data(), static_cast<size_t>(size));
      } else if (r == 0) {
        fatal = handleSocketError(false, ws::WSAESHUTDOWN, nullptr);
      } else if (r != ws::WSAEWOULDBLOCK) {
        fatal = handleSocketError(false, r, nullptr);
      }
    }
    // removeConn takes this lock itself and closes the socket, so the pass gives up its own hold
    // first.
    c->releaseConnection();
    if (fatal) removeConn(c);
  }
  // Shares about 50 ms among the connections, as each may wait in turn: none gives 50, 4 give 10,
  // and 50 or more give 0.
  if (!received) wait = static_cast<uint32_t>(50 / (list.size() + 1));
}

void unaSocksThread::udpServerPass(std::vector<uint8_t>& buffer, uint32_t& wait, size_t& idleIndex) {
  auto s = socket();
  if (!s->readable(wait)) {
    wait = 50;
    if (udpTimeout_ > 0) {
      ConnectionPtr candidate;
      {
        std::lock_guard hold(connMutex_);
        if (!connections_.empty()) {
          // Looks at one peer per quiet pass, in turn: with 3 peers the index goes 1, 2, 0. The
          // bound check also brings it back to 0 after the list has shrunk.
          idleIndex = idleIndex + 1 >= connections_.size() ? 0 : idleIndex + 1;
          candidate = connections_[idleIndex];
        }
      }
      if (candidate && candidate->idleTime() > udpTimeout_) removeConn(candidate);
    }
    return;
  }
  sockaddr_in from{};
  const int n = s->receiveFrom(&from, buffer.data(), static_cast<int>(buffer.size()), 0, 0, true);
  if (n < 0) {
    const int err = ws::WSAGetLastError();
    if (err != ws::WSAEWOULDBLOCK) handleSocketError(true, err, &from);
    wait = 50;
    return;
  }
  wait = 1;
  ConnectionPtr c = findByAddress(from);
  if (c && n == 0) {
    // An empty datagram is its peer's reset: that peer goes, the listener stays.
    handleSocketError(true, ws::WSAECONNRESET, &from);
    wait = 50;
    return;
  }
  if (!c) {
    // A stray datagram makes no connection: only a greeting does.
    if (runAdmission_.greeting && !runAdmission_.greeting(buffer.data(), static_cast<size_t>(n))) return;
    if (n == 0) return;  // the reset of a peer that is not known
    // The new peer shares the listener's socket and does not own it.
    c = std::make_shared<unaSocksConnection>(this, ++counter_, s, &from, false);
    c->confirm();
    {
      std::lock_guard hold(connMutex_);
      connections_.push_back(c);
    }
    // This connect event carries the peer's sockaddr_in as its data; the one for an accepted TCP
    // connection carries none.
    raise(unaseServerConnect, c->id(), &from, sizeof from);
  }
  // A handler may have refused (and removed) the new peer: its datagram goes nowhere.
  if (!c->acquire(3000)) return;
  c->touch();
  deliver(c->id(), buffer.data(), static_cast<size_t>(n));
  c->releaseConnection();
}

// Binds and listens (server) or connects (client), and starts the delivery thread; false
// with the socket layer's result when the socket could not be had.
bool unaSocksThread::startUp(const std::shared_ptr<unaSocket>& s, int& result) {
  {
    std::lock_guard hold(deliveryMutex_);
    delivery_ = base::make<unaSocksPacketStormThread>(this, isServer_ ? unaseServerData : unaseClientData);
  }
  bool ok = false;
  if (isServer_) {
    result = s->listen(backlog_);
    ok = result == 0 && s->isActive();
    if (ok) raise(unaseServerListen, 0);
  } else {
    result = s->connect(nullptr, &closeRequested_);
    ok = result == 0;
    if (!shouldStop()) {
      setStreamSendTimeout(s);
      if (ok) {
        std::lock_guard hold(connMutex_);
        connections_.push_back(std::make_shared<unaSocksConnection>(this, counter_, s, nullptr, false));
      }
    }
    // From here counter_ - 1 is the client's connection number, which the start-up error and
    // disconnect events use, even when connect failed.
    ++counter_;
  }
  if (!shouldStop()) {
    // Set after a failed attempt too: it tells a waiting createConnection that the attempt is
    // over, not that it succeeded.
    started_.set();
    std::lock_guard hold(deliveryMutex_);
    delivery_->start(kStartWait);
  }
  return ok;
}

// One pass after the other until the thread is told to stop; a pass that throws is left.
void unaSocksThread::runPasses(const std::shared_ptr<unaSocket>& s) {
  // One buffer serves the whole run. The lower bound of 1 keeps a zero or negative answer from
  // becoming a bad vector size.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(1, s->maxMsgSize())));
  if (!isServer_) raise(unaseClientConnect, kFirstConnectionId);
  uint32_t wait = 50;
  size_t idleIndex = 0;
  while (!shouldStop()) {
    try {
      if (!isServer_) {
        clientPass(buffer, wait);
      } else if (s->isDatagram()) {
        udpServerPass(buffer, wait, idleIndex);
      } else {
        tcpServerPass(buffer, wait);
      }
    } catch (...) {
      log::errorOnce("velmo media", "a socket pass failed: " + log::describeCurrentException());
    }
  }
}

void unaSocksThread::endDelivery() {
  // Joined outside the lock: a data handler may be removing a connection just now.
  base::Owned<unaSocksPacketStormThread> finished;
  {
    std::lock_guard hold(deliveryMutex_);
    finished = std::move(delivery_);
  }
}

// The end events, every connection freed, and the thread idle again in the pool.
void unaSocksThread::shutDown(std::shared_ptr<unaSocket> s) {
  if (!isServer_) raise(unaseClientDisconnect, counter_ - 1);
  // removeConn erases the front entry, so the list runs empty. If another thread is already
  // removing that entry, the loop repeats until it has left the list.
  for (;;) {
    ConnectionPtr c;
    {
      std::lock_guard hold(connMutex_);
      if (connections_.empty()) break;
      c = connections_.front();
    }
    removeConn(c);
  }
  if (isServer_) raise(unaseServerStop, 0);
  s->close(true);
  s.reset();
  {
    // Clearing socket_ is what lets the pool reuse this thread, so it comes after the events and
    // the close.
    std::lock_guard hold(socketMutex_);
    socket_.reset();
  }
  started_.reset();
}

void unaSocksThread::execute() {
  counter_ = kFirstConnectionId;
  started_.reset();
  closeRequested_ = false;
  auto s = socket();
  {
    std::lock_guard hold(socketMutex_);
    runAdmission_ = admission_;
  }
  int result = 0;
  if (startUp(s, result)) {
    runPasses(s);
  } else {
    lastError_ = result;
    raise(unaseThreadStartupError, counter_ - 1);
  }
  // Delivery ends before the connections are freed, so no data event follows the disconnect and
  // stop events.
  endDelivery();
  shutDown(std::move(s));
}

// ---- manager ----

unaSocks::unaSocks() {
  startedWinsock_ = unaWSA::start(0x0101) == 0;
  std::lock_guard hold(poolMutex_);
  growTo(kInitialPool);
}

unaSocks::~unaSocks() {
  closeAll(true, true);
  std::vector<base::Owned<unaSocksThread>> pool;
  {
    std::lock_guard hold(poolMutex_);
    pool.swap(pool_);
  }
  // The sockets must be gone before this manager gives up its use of WinSock.
  pool.clear();
  if (startedWinsock_) unaWSA::stop();
}

void unaSocks::growTo(size_t n) {
  while (pool_.size() < n) pool_.push_back(base::make<unaSocksThread>(this, nextThreadId_++));
}

uint32_t unaSocks::poolSize() {
  std::lock_guard hold(poolMutex_);
  return static_cast<uint32_t>(pool_.size());
}

void unaSocks::setPoolSize(uint32_t n) {
  n = std::clamp<uint32_t>(n, 1, kMaxPool);
  // Declared outside the locked block, so the removed threads are destroyed after the mutex is
  // released.
  std::vector<base::Owned<unaSocksThread>> freed;
  {
    std::lock_guard hold(poolMutex_);
    if (n > pool_.size()) {
      growTo(n);
      return;
    }
    // Only idle threads go, so the pool may stay above n: from 12 threads down to 4 with the sixth
    // one busy, 7 are freed and 5 remain.
    for (size_t i = pool_.size(); i-- > n;) {
      if (pool_[i]->idle()) {
        freed.push_back(std::move(pool_[i]));
        pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

unaSocksThread* unaSocks::takeIdle(bool grow) {
  // Called with poolMutex_ held.
  for (int round = 0; round < 2; ++round) {
    for (auto& t : pool_)
      if (t->idle()) return t.get();
    if (!grow || pool_.size() >= kMaxPool) return nullptr;
    // Grows by 8 up to the limit, from 4 to 12 and at last from 252 to 256; the second round then
    // finds a new idle thread.
    growTo(std::min(kMaxPool, pool_.size() + 8));
  }
  return nullptr;
}

unaSocksThread* unaSocks::thread(uint32_t threadId) {
  std::lock_guard hold(poolMutex_);
  for (auto& t : pool_)
    if (t->id() == threadId) return t.get();
  return nullptr;
}

uint32_t unaSocks::createConnection(const std::string& host, const std::string& port, const std::string& bindToPort,
                                    const std::string& bindTo, bool wait, int protocol, uint32_t* connectionId) {
  if (connectionId != nullptr) *connectionId = 0;
  std::shared_ptr<unaSocket> s;
  if (protocol == IPPROTO_TCP) {
    s = std::make_shared<unaTcpSocket>();
  } else {
    s = std::make_shared<unaUdpSocket>();
  }
  s->setHost(host);
  s->setBindTo(bindTo);
  if (s->setPort(port) != 0) return 0;
  if (!bindToPort.empty() && s->setBindToPort(bindToPort) != 0) return 0;
  unaSocksThread* t = nullptr;
  {
    std::lock_guard hold(poolMutex_);
    t = takeIdle(true);
    if (t == nullptr) return 0;
    // Assigned while poolMutex_ is held; otherwise two callers could pick the same idle thread.
    t->assign(s, false, 0, 0);
  }
  // Without wait the thread only holds its socket until activate starts it, and *connectionId
  // stays 0.
  if (wait) {
    t->start(kStartWait);
    const bool done = t->startedEvent().wait(kStartupWait);
    if (connectionId != nullptr) *connectionId = done ? kFirstConnectionId : 0;
  }
  return t->id();
}

uint32_t unaSocks::createServer(const std::string& port, int protocol, const std::string& bindTo, uint32_t udpTimeout,
                                int backlog, bool wait) {
  std::shared_ptr<unaSocket> s;
  if (protocol == IPPROTO_TCP) {
    s = std::make_shared<unaTcpSocket>();
  } else {
    s = std::make_shared<unaUdpSocket>();
  }
  s->setBindTo(bindTo);
  if (s->setPort(port) != 0) return 0;
  unaSocksThread* t = nullptr;
  {
    std::lock_guard hold(poolMutex_);
    t = takeIdle(true);
    if (t == nullptr) return 0;
    t->assign(s, true, udpTimeout, backlog);
  }
  if (wait) t->start(kStartWait);
  return t->id();
}

bool unaSocks::activate(uint32_t threadId) {
  unaSocksThread* t = thread(threadId);
  return t != nullptr && t->socket() != nullptr && t->start(kStartWait);
}

bool unaSocks::closeThread(uint32_t threadId) {
  unaSocksThread* t = thread(threadId);
  if (t == nullptr) return false;
  t->requestClose();
  // An event handler on the socket thread must not wait for its own thread. A data handler runs on
  // the delivery thread, which the socket thread joins before it ends, so there the time limit
  // ends the wait.
  if (!t->isCurrent()) t->stop(kCloseWait);
  return true;
}

void unaSocks::closeAll(bool servers, bool clients) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard hold(poolMutex_);
    for (auto& t : pool_)
      if (t->socket() != nullptr && (t->isServer() ? servers : clients)) ids.push_back(t->id());
  }
  // Closed after the lock is released, because handlers raised meanwhile may call methods that
  // need poolMutex_.
  for (uint32_t id : ids) closeThread(id);
}

ConnectionPtr unaSocks::findConnection(uint32_t threadId, uint32_t connectionId, bool acquire, uint32_t timeoutMs) {
  unaSocksThread* t = thread(threadId);
  if (t == nullptr) return nullptr;
  ConnectionPtr c = t->findConnection(connectionId);
  // With acquire set, nullptr also means the lock was not had in time; a connection returned this
  // way must be released by the caller.
  if (c && acquire && !c->acquire(timeoutMs)) return nullptr;
  return c;
}

int unaSocks::socksSend(uint32_t threadId, uint32_t connectionId, const void* data, int len, uint32_t lockTimeoutMs,
                        bool noWait) {
  unaSocksThread* t = thread(threadId);
  ConnectionPtr c = t != nullptr ? t->findConnection(connectionId) : nullptr;
  if (!c || c->closing()) return ws::WSAENOTCONN;
  // acquire fails for two reasons, and the closing flag tells a removed connection from a lock
  // that stayed busy.
  if (!c->acquire(lockTimeoutMs)) return c->closing() ? ws::WSAENOTCONN : ws::WSAETIMEDOUT;
  const int r = c->send(data, len, noWait);
  c->releaseConnection();
  return r;
}

bool unaSocks::removeConnection(uint32_t threadId, uint32_t connectionId) {
  unaSocksThread* t = thread(threadId);
  ConnectionPtr c = t != nullptr ? t->findConnection(connectionId) : nullptr;
  if (!c) return false;
  t->removeConn(c);
  // A client left without its connection ends; not waited for, since the caller may be
  // one of the threads that end with it. The thread may already run someone else's socket.
  if (!c->fromServer() && t->connectionCount() == 0) t->requestCloseOf(c->socket());
  return true;
}

bool unaSocks::setServerAdmission(uint32_t threadId, unaSocksPeerAdmission admission) {
  unaSocksThread* t = thread(threadId);
  if (t == nullptr || !t->isServer()) return false;
  t->setAdmission(std::move(admission));
  return true;
}

bool unaSocks::confirmConnection(uint32_t threadId, uint32_t connectionId) {
  unaSocksThread* t = thread(threadId);
  ConnectionPtr c = t != nullptr ? t->findConnection(connectionId) : nullptr;
  if (!c) return false;
  c->confirm();
  return true;
}

void unaSocks::setEventHandler(EventHandler h) {
  std::lock_guard hold(handlerMutex_);
  handler_ = std::move(h);
}

void unaSocks::event(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data, uint32_t len) {
  EventHandler h;
  {
    // The handler is copied and then called without the lock, so it may replace itself. Calls can
    // come from several threads at once, and a replaced handler may still be finishing one.
    std::lock_guard hold(handlerMutex_);
    h = handler_;
  }
  // Every event reaches the handler; none is dropped for a busy lock.
  if (h) h(this, ev, threadId, connectionId, data, len);
}

}  // namespace velmo::media
