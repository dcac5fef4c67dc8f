#pragma once
// Socket objects: small classes over the WinSock layer (IPv4, blocking sockets, every wait a
// select on the one socket with a time-out in milliseconds). Operations answer 0 or a
// WinSock error code; -1 and -2 are this unit's own refusals (no handle, not ready in time,
// short send). The socket manager of unaSocks runs these objects on its socket threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winsock/winsock.h"

namespace velmo::media {

// The process's WinSock start-up: counted users, the first starts it, the last stops it.
class unaWSA {
public:
  // 0, or -1 when the unit lock was not had within 1,000 ms, or WSAStartup's error.
  static int start(uint16_t version = 0x0101);
  static void stop();
  // iMaxUdpDg of the started WinSock; 0 while it is not started.
  static uint16_t maxUdpDatagram();
};

// Trims the text (blanks and control characters); a dotted address is taken as it is, any
// other text is looked up and its first address taken (all of them into *list when given).
int lookupHost(const std::string& text, std::string* dotted, std::vector<std::string>* list = nullptr);
// Leading and trailing blanks and control characters removed.
std::string trimHostText(const std::string& text);

class unaSocket {
public:
  unaSocket(int type, int protocol);
  virtual ~unaSocket();
  unaSocket(const unaSocket&) = delete;
  unaSocket& operator=(const unaSocket&) = delete;

  // Slot 0: closes the handle; it becomes INVALID_SOCKET on success. No handle: 0.
  virtual int closeHandle();
  // Slot 1: binds to addr, or (nullptr) to bindTo with bindToPort, or port when that is 0.
  virtual int bindSocket(const sockaddr_in* addr = nullptr);
  // Slot 2: select on this socket: 1 in the set, 0 not, SOCKET_ERROR.
  virtual int select(winsock::SelectSet set, uint32_t timeoutMs);
  // Slot 3.
  virtual int ioctl(uint32_t cmd, uint32_t* arg);

  winsock::SOCKET handle() const { return handle_; }
  int family() const { return AF_INET; }
  int type() const { return type_; }
  int protocol() const { return protocol_; }
  bool isDatagram() const { return type_ == SOCK_DGRAM; }

  const std::string& host() const { return host_; }
  // Take effect only while the socket is not open; the host text is trimmed.
  void setHost(const std::string& host);
  // A decimal 0..65535, else a protocol name's number; empty: -1; else the lookup's error.
  int setPort(const std::string& port);
  void setPort(uint16_t port);
  uint16_t port() const { return port_; }
  const std::string& bindTo() const { return bindTo_; }
  void setBindTo(const std::string& addr) { bindTo_ = addr; }
  uint16_t bindToPort() const { return bindToPort_; }
  int setBindToPort(const std::string& port);
  void setBindToPort(uint16_t port) { bindToPort_ = port; }
  // The local port the handle is bound to (0 without one).
  uint16_t boundPort() const;

  bool readable(uint32_t timeoutMs, bool noWait = false);
  bool writable(uint32_t timeoutMs, bool noWait = false);
  // 1 when an error is pending, 0 when not, -1 when select fails.
  int hasErrorCondition(uint32_t timeoutMs);
  // Connected, bound (datagram) or listening.
  bool isActive() const;
  bool isListening() const;

  // Nothing when active; else creates the handle, makes the remote address (addr, or host and
  // port), binds to bindTo and bindToPort and connects. cancel ends a pending connect.
  int connect(const sockaddr_in* addr = nullptr, const std::atomic<bool>* cancel = nullptr);
  // Nothing when listening; binds to bindTo and port, then listens (TCP); UDP only binds.
  int listen(int backlog);
  // Binds to bindTo and the given port; -1 means bindToPort.
  int bindToPortNumber(int port = -1);
  // Readable within the time-out: the accepted socket (host and port of the peer);
  // otherwise nullptr with *error 10060 or the accept error.
  std::unique_ptr<unaSocket> accept(int* error, uint32_t timeoutMs);
  // Unless noWait, requires an active socket readable within the time-out (else -1). *size
  // in: buffer size, out: bytes read (0: the peer closed). 10054 also closes the socket.
  int receive(void* buf, int* size, bool noWait, uint32_t timeoutMs);
  // Unless noWait, requires writable within 1 ms (else -1); -2 when fewer bytes went out.
  int send(const void* buf, int len, bool noWait);
  // Unless noWait, requires readable within the time-out (else -2). The byte count, or -1
  // with the WinSock error current (and *from naming the peer of an ICMP report).
  int receiveFrom(sockaddr_in* from, void* buf, int capacity, uint32_t timeoutMs, int flags, bool noWait);
  // Unless noWait, requires writable within the time-out (else 10013); sent in parts of at
  // most the maximum message size; the first failing part ends it with its error.
  int sendTo(const sockaddr_in& to, const void* buf, int len, bool noWait, uint32_t timeoutMs, int flags = 0);
  // SO_MAX_MSG_SIZE, low 16 bits (never 0 for an open handle).
  int maxMsgSize();
  int sendBufferSize(int* size);
  int setSendBufferSize(int size);
  int receiveBufferSize(int* size);
  int setReceiveBufferSize(int size);
  // A non-listening active socket is first shut down both ways when graceful.
  int close(bool graceful = true);

  // The remote address made of host (looked up) and port.
  int remoteAddress(sockaddr_in* addr) const;
  // The local address: bindTo (any when not dotted) with the given port.
  sockaddr_in localAddress(uint16_t port) const;

protected:
  int ensureHandle();

private:
  std::atomic<winsock::SOCKET> handle_{winsock::INVALID_SOCKET};
  int type_;
  int protocol_;
  std::string host_;
  std::string bindTo_ = "0.0.0.0";
  uint16_t bindToPort_ = 0;
  uint16_t port_ = 0;
  bool listening_ = false;
};

class unaTcpSocket : public unaSocket {
public:
  unaTcpSocket() : unaSocket(SOCK_STREAM, IPPROTO_TCP) {}
};

class unaUdpSocket : public unaSocket {
public:
  unaUdpSocket() : unaSocket(SOCK_DGRAM, IPPROTO_UDP) {}
};

// A port text as a number: decimal 0..65535, else a protocol name's number; 0 or the error
// (-1 for an empty text).
int portFromText(const std::string& text, uint16_t* port);

}  // namespace velmo::media
