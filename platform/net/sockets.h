#pragma once
// Non-blocking session sockets on the thread's loop: a listening server socket with its
// connections, and a client socket. Notifications arrive on the loop thread; whole messages
// may be sent from any thread through each connection's queue, so a message is never sent in
// part and never interleaves with another. IPv4 only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::loop {
class Loop;
}

namespace velmo::net {

// Failures of open(); the text is the system's.
class SocketError : public std::runtime_error {
public:
  SocketError(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

private:
  int code_;
};

enum class SendKind {
  Always,     // queued whatever the queue holds (until the hard cap closes the connection)
  Droppable,  // refused while the queue holds more than the drop limit (video frames)
};
enum class SendResult { Sent, Queued, Dropped, Closed };

struct QueueLimits {
  std::size_t dropAbove = 2 * 1024 * 1024;    // Droppable messages wait only below this
  std::size_t closeAbove = 16 * 1024 * 1024;  // past this the peer is too slow: close
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

namespace detail {
struct SocketCore;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Process-wide, never 0 and never reused.
  int32_t handle() const { return handle_; }
  const std::string& remoteAddress() const { return remoteAddress_; }
  uint16_t remotePort() const { return remotePort_; }

  // Sends the whole message now or queues the rest for the loop; any thread. A failed send
  // closes the connection (its error and disconnect notifications follow on the loop thread).
  SendResult send(std::shared_ptr<const std::string> message, SendKind kind = SendKind::Always);
  SendResult sendText(std::string_view text) { return send(std::make_shared<const std::string>(text)); }
  // Everything the socket holds now (loop thread, from the read notification).
  std::string receiveAll();

  // Closes the connection; its disconnect notification follows on the loop thread, after the
  // current notification returns. Queued bytes get one last non-blocking try. Any thread.
  void close();
  bool closed() const { return closed_.load(); }
  std::size_t queuedBytes() const;

private:
  friend struct detail::SocketCore;
  friend class ClientSocket;
  Connection(std::shared_ptr<detail::SocketCore> core, int fd, std::string address, uint16_t port);

  void flushLocked();              // with sendMutex_ held
  void onWritable();               // loop thread
  void failLocked(int errorCode);  // with sendMutex_ held

  std::weak_ptr<detail::SocketCore> core_;
  int fd_;
  const int32_t handle_;
  const std::string remoteAddress_;
  const uint16_t remotePort_;
  std::atomic<bool> closed_{false};
  bool peerClosed_ = false;  // loop thread
  bool notified_ = false;    // loop thread: disconnect fired
  bool readCalled_ = false;  // loop thread
  std::atomic<bool> connecting_{false};

  mutable std::mutex sendMutex_;
  std::vector<std::shared_ptr<const std::string>> queue_;
  std::size_t headOffset_ = 0;  // bytes of queue_.front() already sent
  std::size_t queued_ = 0;
  bool writeWatch_ = false;
  int pendingError_ = 0;
  uint64_t watch_ = 0;
};

// Notifications, all on the loop thread. An error handler may zero the code to keep it from
// going further; the connection's fate is the socket layer's (a failed send closes it).
struct SocketEvents {
  std::function<void(const ConnectionPtr&)> onConnect;
  std::function<void(const ConnectionPtr&)> onRead;
  std::function<void(const ConnectionPtr&)> onDisconnect;
  std::function<void(const ConnectionPtr&, int& errorCode)> onError;
};

class ServerSocket {
public:
  explicit ServerSocket(loop::Loop& loop, QueueLimits limits = {});
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  SocketEvents& events();
  void setPort(int port) { port_ = port; }
  int port() const { return port_; }
  // Listens on every IPv4 address; throws SocketError. Port 0 picks a free port.
  void open();
  // Stops listening and closes every connection; each fires its disconnect notification
  // before close() returns. Loop thread.
  void close();
  bool active() const;
  uint16_t boundPort() const;

  // The open connections in arrival order; any thread.
  std::vector<ConnectionPtr> connections() const;
  std::size_t activeConnections() const;

private:
  std::shared_ptr<detail::SocketCore> core_;
  int port_ = 0;
};

class ClientSocket {
public:
  explicit ClientSocket(loop::Loop& loop, QueueLimits limits = {});
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  SocketEvents& events();
  void setAddress(std::string address) { address_ = std::move(address); }
  void setPort(int port) { port_ = port; }
  // Starts connecting to a dotted IPv4 address (or "localhost"); onConnect follows. Throws
  // SocketError when the address is not one.
  void open();
  void close();
  // Open and connected.
  bool active() const;
  ConnectionPtr connection() const;

private:
  std::shared_ptr<detail::SocketCore> core_;
  std::string address_;
  int port_ = 0;
};

}  // namespace velmo::net
