#pragma once
// The socket manager: a pool of socket threads, one per listening (server) or connecting
// (client) socket. A socket thread binds, listens or connects, then loops on short select
// waits: it accepts TCP connections, tells new UDP peers by their address, reads, and drops
// idle UDP peers. Each peer is a connection numbered from 4000 within its thread. Received
// bytes are queued per connection and reported by the thread's delivery thread, so reading
// goes on while handlers run. Everything is reported through the virtual event entry.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "media/unaSockets.h"
#include "platform/base/event.h"
#include "platform/base/gate.h"
#include "platform/base/thread.h"

namespace velmo::media {

enum unaSocketEvent : uint32_t {
  unaseServerListen = 0,
  unaseServerStop = 1,
  unaseServerConnect = 2,
  unaseServerData = 3,
  unaseServerDisconnect = 4,
  unaseClientConnect = 5,
  unaseClientData = 6,
  unaseClientDisconnect = 7,
  unaseThreadStartupError = 8,
};

constexpr uint32_t kFirstConnectionId = 4000;
// Undelivered bytes a connection may hold; a TCP connection is not read beyond it.
constexpr size_t kMaxUndeliveredBytes = 4u * 1024 * 1024;

class unaSocks;
class unaSocksThread;

// Who a server thread takes for a peer; set before the thread starts, kept for its run.
struct unaSocksPeerAdmission {
  // UDP: a datagram from an address not yet known makes a connection only when this accepts
  // it; any other is dropped. Empty: every datagram does.
  std::function<bool(const uint8_t* data, size_t len)> greeting;
  // TCP: a connection its owner has not confirmed within this time is closed; 0 never.
  uint32_t confirmTimeoutMs = 0;
};

class unaSocksConnection {
public:
  unaSocksConnection(unaSocksThread* thread, uint32_t id, std::shared_ptr<unaSocket> socket, const sockaddr_in* peer,
                     bool ownsSocket);
  ~unaSocksConnection();
  unaSocksConnection(const unaSocksConnection&) = delete;
  unaSocksConnection& operator=(const unaSocksConnection&) = delete;

  // Enters the connection's lock; fails for a closing connection.
  bool acquire(uint32_t timeoutMs);
  void releaseConnection();
  sockaddr_in remoteAddr() const { return peer_; }
  void touch();
  uint64_t idleTime() const;
  bool sameAddress(const sockaddr_in& addr) const;
  // UDP server: a datagram to the peer; otherwise a send on the connection's socket.
  int send(const void* buf, int len, bool noWait);

  uint32_t id() const { return id_; }
  // Made by a server thread (accepted or greeted), not by a client's connect.
  bool fromServer() const { return server_; }
  bool closing() const { return closing_.load(); }
  // The owner took it for a peer (its greeting came).
  void confirm() { confirmed_ = true; }
  bool confirmed() const { return confirmed_.load(); }
  uint64_t age() const;
  unaSocksThread* thread() const { return thread_; }
  const std::shared_ptr<unaSocket>& socket() const { return socket_; }

private:
  friend class unaSocksThread;
  unaSocksThread* thread_;
  uint32_t id_;
  std::shared_ptr<unaSocket> socket_;
  bool ownsSocket_;
  // The thread's kind when the connection was made: the thread may run another socket by the
  // time an outside caller ends or sends on this one.
  const bool server_;
  sockaddr_in peer_{};
  std::atomic<bool> closing_{false};
  std::atomic<bool> confirmed_{false};
  base::Gate lock_;
  const uint64_t created_;
  std::atomic<uint64_t> lastActivity_;
};

using ConnectionPtr = std::shared_ptr<unaSocksConnection>;

// Holds an acquired connection and releases it at the end of the scope.
class AcquiredConnection {
public:
  AcquiredConnection() = default;
  explicit AcquiredConnection(ConnectionPtr c) : c_(std::move(c)) {}
  AcquiredConnection(AcquiredConnection&& o) noexcept : c_(std::move(o.c_)) {}
  AcquiredConnection& operator=(AcquiredConnection&& o) noexcept {
    reset();
    c_ = std::move(o.c_);
    return *this;
  }
  ~AcquiredConnection() { reset(); }
  void reset() {
    if (c_) c_->releaseConnection();
    c_.reset();
  }
  unaSocksConnection* operator->() const { return c_.get(); }
  explicit operator bool() const { return c_ != nullptr; }
  const ConnectionPtr& get() const { return c_; }

private:
  ConnectionPtr c_;
};

// Reports the received bytes of one socket thread, one receive call's worth per
// connection per pass, in the order the connections came.
class unaSocksPacketStormThread : public base::Thread {
public:
  unaSocksPacketStormThread(unaSocksThread* owner, unaSocketEvent dataEvent);
  ~unaSocksPacketStormThread() override;
  // false: the connection already holds the limit (the data is not taken).
  bool add(uint32_t connectionId, const void* data, size_t len);
  void remove(uint32_t connectionId);
  size_t pending(uint32_t connectionId);

protected:
  void execute() override;

private:
  struct Stream {
    uint32_t id;
    std::deque<std::vector<uint8_t>> chunks;
    size_t bytes = 0;
  };
  unaSocksThread* owner_;
  unaSocketEvent dataEvent_;
  std::mutex mutex_;
  std::vector<Stream> streams_;
};

class unaSocksThread : public base::Thread {
public:
  unaSocksThread(unaSocks* manager, uint32_t id);
  ~unaSocksThread() override;

  uint32_t id() const { return id_; }
  bool isServer() const { return isServer_; }
  int lastError() const { return lastError_.load(); }
  bool idle() const;
  // The socket this thread runs, nullptr while idle.
  std::shared_ptr<unaSocket> socket() const;
  // The local port of the thread's socket (0 before it is bound).
  uint16_t boundPort() const;

  ConnectionPtr findConnection(uint32_t connectionId);
  ConnectionPtr findByAddress(const sockaddr_in& addr);
  size_t connectionCount();
  // Removes and frees a connection; events are raised on the calling thread.
  bool removeConnection(uint32_t connectionId);
  // Asks the thread to end, ending a pending connect too.
  void requestClose();
  // The same, only while the thread still runs this socket.
  void requestCloseOf(const std::shared_ptr<unaSocket>& socket);
  // Before the thread starts (server threads).
  void setAdmission(unaSocksPeerAdmission admission);
  base::Event& startedEvent() { return started_; }

protected:
  void execute() override;

private:
  friend class unaSocks;
  friend class unaSocksPacketStormThread;
  void assign(std::shared_ptr<unaSocket> socket, bool server, uint32_t udpTimeout, int backlog);
  void raise(unaSocketEvent ev, uint32_t connectionId, const void* data = nullptr, uint32_t len = 0);
  void removeConn(const ConnectionPtr& c);
  // Classifies a receive error; true when it is fatal (for the peer or the thread).
  bool handleSocketError(bool stop, int code, const sockaddr_in* peer);
  // The steps of a run.
  bool startUp(const std::shared_ptr<unaSocket>& s, int& result);
  void runPasses(const std::shared_ptr<unaSocket>& s);
  void endDelivery();
  void shutDown(std::shared_ptr<unaSocket> s);
  void clientPass(std::vector<uint8_t>& buffer, uint32_t& wait);
  void acceptPass(const std::shared_ptr<unaSocket>& s, std::vector<ConnectionPtr>& list, uint32_t wait);
  bool dropUnconfirmed(const ConnectionPtr& c);
  void tcpServerPass(std::vector<uint8_t>& buffer, uint32_t& wait);
  void udpServerPass(std::vector<uint8_t>& buffer, uint32_t& wait, size_t& idleIndex);
  void deliver(uint32_t connectionId, const void* data, size_t len);

  unaSocks* manager_;
  const uint32_t id_;
  mutable std::mutex socketMutex_;
  std::shared_ptr<unaSocket> socket_;
  bool isServer_ = false;
  std::atomic<int> lastError_{0};
  uint32_t counter_ = kFirstConnectionId;
  base::Event started_{true};
  uint32_t udpTimeout_ = 0;
  int backlog_ = 3;
  unaSocksPeerAdmission admission_;     // with socketMutex_ held
  unaSocksPeerAdmission runAdmission_;  // the socket thread's copy for the run
  std::atomic<bool> closeRequested_{false};
  std::mutex connMutex_;
  std::vector<ConnectionPtr> connections_;
  base::Owned<unaSocksPacketStormThread> delivery_;
  std::mutex deliveryMutex_;
};

class unaSocks {
public:
  using EventHandler = std::function<void(unaSocks* sender, unaSocketEvent ev, uint32_t threadId,
                                          uint32_t connectionId, const void* data, uint32_t len)>;

  unaSocks();
  virtual ~unaSocks();
  unaSocks(const unaSocks&) = delete;
  unaSocks& operator=(const unaSocks&) = delete;

  // A client socket thread for host:port (protocol 6 or 17). With wait it is started and its
  // start-up awaited (*connectionId 4000 once done); without, *connectionId is 0 and the
  // thread waits for activate(). 0 when no thread could be had.
  uint32_t createConnection(const std::string& host, const std::string& port, const std::string& bindToPort,
                            const std::string& bindTo, bool wait, int protocol, uint32_t* connectionId);
  uint32_t createServer(const std::string& port, int protocol, const std::string& bindTo, uint32_t udpTimeout,
                        int backlog, bool wait);
  bool activate(uint32_t threadId);
  bool closeThread(uint32_t threadId);
  void closeAll(bool servers, bool clients);
  // The connection, acquired when asked (nullptr when that fails); release it after use.
  ConnectionPtr findConnection(uint32_t threadId, uint32_t connectionId, bool acquire, uint32_t timeoutMs);
  // 0 when sent; WSAENOTCONN when there is no such connection, WSAETIMEDOUT when its lock
  // was not had in time, else the send's code.
  int socksSend(uint32_t threadId, uint32_t connectionId, const void* data, int len, uint32_t lockTimeoutMs,
                bool noWait);
  bool removeConnection(uint32_t threadId, uint32_t connectionId);
  // Who a server thread takes for a peer; before activate(). False without such a thread.
  bool setServerAdmission(uint32_t threadId, unaSocksPeerAdmission admission);
  // The owner took the connection for a peer (see unaSocksPeerAdmission::confirmTimeoutMs).
  bool confirmConnection(uint32_t threadId, uint32_t connectionId);

  uint32_t poolSize();
  void setPoolSize(uint32_t n);
  // The thread with that id (nullptr when absent).
  unaSocksThread* thread(uint32_t threadId);

  void setEventHandler(EventHandler h);

  // The event entry, on the thread that raises the event.
  virtual void event(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data, uint32_t len);

private:
  unaSocksThread* takeIdle(bool grow);
  void growTo(size_t n);

  bool startedWinsock_ = false;
  std::mutex poolMutex_;
  std::vector<base::Owned<unaSocksThread>> pool_;
  uint32_t nextThreadId_ = 1;
  std::mutex handlerMutex_;
  EventHandler handler_;
};

}  // namespace velmo::media
