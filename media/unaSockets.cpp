/*
 * Carries a socket from its settings to a closed handle: ensureHandle makes the handle on first
 * need, it is then bound and connected or set listening, and closeHandle takes it away again.
 * Whether a socket is active is mostly asked of the system, through its peer or local address,
 * with the listening flag as the one state kept here. The transfer methods wait with select first
 * unless told not to, and hand WinSock codes back as results. Process-wide start-up and host
 * lookups run under two separate gates.
 */
#include "media/unaSockets.h"

#include "platform/base/gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace velmo::media {

namespace ws = velmo::winsock;

namespace {

// Guards the user count, status and data below. It is not the gate of lookupHost, so a slow name
// lookup does not make start, stop or maxUdpDatagram run out of their 1,000 ms.
base::Gate unitLock;
base::Gate wsaLock;
int wsaUsers = 0;
int wsaStatus = ws::WSASYSNOTREADY;
ws::WSAData wsaData;

ws::timeval waitRecord(uint32_t ms) { return ws::timevalFromMs(ms); }

int selectFor(ws::SOCKET s, ws::SelectSet set, uint32_t ms) {
  // A null time record makes select wait without limit, so kInfinite must not go through the
  // conversion to a timeval.
  if (ms == ws::kInfinite) return ws::selectOne(s, set, nullptr);
  ws::timeval tv = waitRecord(ms);
  return ws::selectOne(s, set, &tv);
}

}  // namespace

int unaWSA::start(uint16_t version) {
  base::GateHold hold(unitLock, 1000);
  if (!hold) return -1;
  // Only the caller that finds the count at zero runs WSAStartup. Later callers get the stored
  // status, and their version argument has no effect.
  if (wsaUsers == 0) wsaStatus = ws::WSAStartup(version, &wsaData);
  ++wsaUsers;
  return wsaStatus;
}

void unaWSA::stop() {
  base::GateHold hold(unitLock, 1000);
  if (!hold || wsaUsers == 0) return;
  if (--wsaUsers == 0) {
    if (wsaStatus == 0) ws::WSACleanup();
    wsaStatus = ws::WSASYSNOTREADY;
    wsaData = ws::WSAData{};
  }
}

uint16_t unaWSA::maxUdpDatagram() {
  base::GateHold hold(unitLock, 1000);
  return (hold && wsaUsers > 0 && wsaStatus == 0) ? wsaData.iMaxUdpDg : 0;
}

std::string trimHostText(const std::string& text) {
  // Tested as unsigned: bytes from 0x80 up would be negative as plain char on many platforms and
  // would pass for blanks.
  auto blank = [](unsigned char c) { return c <= ' '; };
  size_t b = 0, e = text.size();
  while (b < e && blank(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && blank(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

int lookupHost(const std::string& text, std::string* dotted, std::vector<std::string>* list) {
  const std::string name = trimHostText(text);
  base::GateHold hold(wsaLock, 5000);
  if (!hold) return -1;
  uint32_t addr = ws::inet_addr(name);
  if (addr == INADDR_NONE || addr == 0) {
    std::vector<uint32_t> all;
    int r = ws::gethostbyname(name, &all);
    if (r != 0) return r;
    addr = all.front();
    if (list != nullptr)
      for (uint32_t a : all) list->push_back(ws::inet_ntoa(a));
  }
  if (dotted != nullptr) *dotted = ws::inet_ntoa(addr);
  return 0;
}

int portFromText(const std::string& text, uint16_t* port) {
  const std::string t = trimHostText(text);
  if (t.empty()) return -1;
  // Five digits at most keep the value well inside strtol's range. "8080" gives 8080; "70000"
  // passes this test, is above 65535 and goes on to the protocol lookup, as "123456" does
  // directly.
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) && t.size() <= 5) {
    const long v = std::strtol(t.c_str(), nullptr, 10);
    if (v <= 65535) {
      *port = static_cast<uint16_t>(v);
      return 0;
    }
  }
  int number = 0;
  int r = ws::getprotobyname(t, &number);
  if (r != 0) return r;
  *port = static_cast<uint16_t>(number);
  return 0;
}

unaSocket::unaSocket(int type, int protocol) : type_(type), protocol_(protocol) {}

// Inside a destructor virtual calls stay in this class, so an override of closeHandle is not
// reached from here.
unaSocket::~unaSocket() { close(true); }

int unaSocket::ensureHandle() {
  if (handle_ != ws::INVALID_SOCKET) return 0;
  ws::SOCKET s = ws::socket(AF_INET, type_, protocol_);
  if (s == ws::INVALID_SOCKET) return ws::WSAGetLastError();
  handle_ = s;
  return 0;
}

int unaSocket::closeHandle() {
  // The exchange lets one of several closing threads win the handle, so it is closed once. The
  // member is already INVALID_SOCKET when closesocket runs, even if that call then fails.
  ws::SOCKET s = handle_.exchange(ws::INVALID_SOCKET);
  listening_ = false;
  if (s == ws::INVALID_SOCKET) return 0;
  return ws::closesocket(s) == 0 ? 0 : ws::WSAGetLastError();
}

sockaddr_in unaSocket::localAddress(uint16_t port) const {
  uint32_t addr = ws::inet_addr(bindTo_);
  if (addr == INADDR_NONE) addr = htonl(INADDR_ANY);
  return ws::makeAddress(addr, port);
}

int unaSocket::bindSocket(const sockaddr_in* addr) {
  int r = ensureHandle();
  if (r != 0) return r;
  const sockaddr_in a = addr != nullptr ? *addr : localAddress(bindToPort_ != 0 ? bindToPort_ : port_);
  return ws::bind(handle_, a) == 0 ? 0 : ws::WSAGetLastError();
}

int unaSocket::select(ws::SelectSet set, uint32_t timeoutMs) { return selectFor(handle_, set, timeoutMs); }

int unaSocket::ioctl(uint32_t cmd, uint32_t* arg) {
  return ws::ioctlsocket(handle_, cmd, arg) == 0 ? 0 : ws::WSAGetLastError();
}

void unaSocket::setHost(const std::string& host) {
  if (!isActive()) host_ = trimHostText(host);
}

int unaSocket::setPort(const std::string& port) {
  // An active socket keeps its port and the answer is still 0, so 0 alone does not prove that the
  // port was taken.
  if (isActive()) return 0;
  uint16_t p = 0;
  int r = portFromText(port, &p);
  if (r == 0) port_ = p;
  return r;
}

void unaSocket::setPort(uint16_t port) {
  if (!isActive()) port_ = port;
}

int unaSocket::setBindToPort(const std::string& port) {
  uint16_t p = 0;
  int r = portFromText(port, &p);
  if (r == 0) bindToPort_ = p;
  return r;
}

uint16_t unaSocket::boundPort() const {
  sockaddr_in a{};
  if (handle_ == ws::INVALID_SOCKET || ws::getsockname(handle_, &a) != 0) return 0;
  return ntohs(a.sin_port);
}

bool unaSocket::readable(uint32_t timeoutMs, bool noWait) {
  return noWait || selectFor(handle_, ws::SelectSet::Read, timeoutMs) == 1;
}

bool unaSocket::writable(uint32_t timeoutMs, bool noWait) {
  return noWait || selectFor(handle_, ws::SelectSet::Write, timeoutMs) == 1;
}

int unaSocket::hasErrorCondition(uint32_t timeoutMs) {
  int r = selectFor(handle_, ws::SelectSet::Except, timeoutMs);
  return r < 0 ? -1 : r;
}

bool unaSocket::isListening() const { return listening_ && handle_ != ws::INVALID_SOCKET; }

bool unaSocket::isActive() const {
  const ws::SOCKET s = handle_;
  if (s == ws::INVALID_SOCKET) return false;
  if (listening_) return true;
  sockaddr_in a{};
  // A stream socket has a peer address only while connected. A datagram socket needs no peer: it
  // counts as active once it has a local port.
  if (type_ == SOCK_STREAM) return ws::getpeername(s, &a) == 0;
  return ws::getsockname(s, &a) == 0 && a.sin_port != 0;
}

int unaSocket::remoteAddress(sockaddr_in* addr) const {
  std::string dotted;
  int r = lookupHost(host_, &dotted);
  if (r != 0) return r;
  *addr = ws::makeAddress(ws::inet_addr(dotted), port_);
  return 0;
}

int unaSocket::connect(const sockaddr_in* addr, const std::atomic<bool>* cancel) {
  if (isActive()) return 0;
  int r = ensureHandle();
  if (r != 0) return r;
  sockaddr_in remote{};
  if (addr != nullptr) {
    remote = *addr;
  } else if ((r = remoteAddress(&remote)) != 0) {
    return r;
  }
  // Binding first makes the connection leave from bindTo. With bindToPort 0 the system picks a
  // free local port.
  if (ws::bind(handle_, localAddress(bindToPort_)) != 0) return ws::WSAGetLastError();
  return ws::connect(handle_, remote, cancel) == 0 ? 0 : ws::WSAGetLastError();
}

int unaSocket::listen(int backlog) {
  if (isListening()) return 0;
  int r = ensureHandle();
  if (r != 0) return r;
  if (type_ == SOCK_STREAM) {
    // A restarted server gets its port back while old connections linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (ws::bind(handle_, localAddress(port_)) != 0) return ws::WSAGetLastError();
  if (type_ == SOCK_STREAM && ws::listen(handle_, backlog) != 0) return ws::WSAGetLastError();
  // Set for UDP as well, where the socket is merely bound; a second listen then returns early
  // instead of binding the same handle again.
  listening_ = true;
  return 0;
}

int unaSocket::bindToPortNumber(int port) {
  int r = ensureHandle();
  if (r != 0) return r;
  const uint16_t p = port < 0 ? bindToPort_ : static_cast<uint16_t>(port);
  return ws::bind(handle_, localAddress(p)) == 0 ? 0 : ws::WSAGetLastError();
}

std::unique_ptr<unaSocket> unaSocket::accept(int* error, uint32_t timeoutMs) {
  *error = 0;
  if (!readable(timeoutMs)) {
    *error = ws::WSAETIMEDOUT;
    return nullptr;
  }
  sockaddr_in peer{};
  ws::SOCKET s = ws::accept(handle_, &peer);
  if (s == ws::INVALID_SOCKET) {
    *error = ws::WSAGetLastError();
    return nullptr;
  }
  auto accepted = std::make_unique<unaSocket>(type_, protocol_);
  accepted->handle_ = s;
  // With the peer's dotted address and port stored as host and port, remoteAddress on the accepted
  // socket gives the peer without a name lookup.
  accepted->host_ = ws::inet_ntoa(peer.sin_addr.s_addr);
  accepted->port_ = ntohs(peer.sin_port);
  accepted->bindTo_ = bindTo_;
  return accepted;
}

int unaSocket::receive(void* buf, int* size, bool noWait, uint32_t timeoutMs) {
  // On this -1 *size still holds the buffer size, not a byte count, so callers must look at the
  // result first.
  if (!noWait && (!isActive() || !readable(timeoutMs))) return -1;
  int n = ws::recv(handle_, buf, static_cast<size_t>(*size), noWait ? MSG_DONTWAIT : 0);
  if (n < 0) {
    *size = 0;
    // Read before closeHandle, whose own socket calls can replace the last error.
    const int err = ws::WSAGetLastError();
    if (err == ws::WSAECONNRESET) closeHandle();
    return err;
  }
  *size = n;
  return 0;
}

int unaSocket::send(const void* buf, int len, bool noWait) {
  if (!noWait && !writable(1)) return -1;
  int n = ws::send(handle_, buf, static_cast<size_t>(len), 0);
  if (n < 0) return ws::WSAGetLastError();
  // The -2 does not say how many bytes went out, so sending the whole block again on a stream
  // would repeat its beginning.
  return n < len ? -2 : 0;
}

int unaSocket::receiveFrom(sockaddr_in* from, void* buf, int capacity, uint32_t timeoutMs, int flags, bool noWait) {
  if (!noWait && !readable(timeoutMs)) return -2;
  const int room = std::min(capacity, maxMsgSize());
  return ws::recvfrom(handle_, buf, static_cast<size_t>(room), flags | (noWait ? MSG_DONTWAIT : 0), from);
}

int unaSocket::sendTo(const sockaddr_in& to, const void* buf, int len, bool noWait, uint32_t timeoutMs, int flags) {
  if (!noWait && !writable(timeoutMs)) return ws::WSAEACCES;
  // maxMsgSize answers 0 when it fails, and a part of 0 would never move the offset. With a part
  // of 1000 and len 2500 the data leaves as datagrams of 1000, 1000 and 500 bytes, which the
  // receiver sees as three messages.
  const int part = std::max(1, maxMsgSize());
  const auto* p = static_cast<const uint8_t*>(buf);
  int offset = 0;
  // The body runs once even for len 0, so an empty datagram can be sent.
  do {
    const int n = std::min(part, len - offset);
    if (ws::sendto(handle_, p + offset, static_cast<size_t>(n), flags, to) < 0) return ws::WSAGetLastError();
    offset += n;
  } while (offset < len);
  return 0;
}

int unaSocket::maxMsgSize() {
  int size = 0;
  if (ws::getsockopt(handle_, ws::WS_SOL_SOCKET, ws::WS_SO_MAX_MSG_SIZE, &size) != 0) return 0;
  return size & 0xFFFF;
}

int unaSocket::sendBufferSize(int* size) {
  return ws::getsockopt(handle_, ws::WS_SOL_SOCKET, ws::WS_SO_SNDBUF, size) == 0 ? 0 : ws::WSAGetLastError();
}
int unaSocket::setSendBufferSize(int size) {
  return ws::setsockopt(handle_, ws::WS_SOL_SOCKET, ws::WS_SO_SNDBUF, size) == 0 ? 0 : ws::WSAGetLastError();
}
int unaSocket::receiveBufferSize(int* size) {
  return ws::getsockopt(handle_, ws::WS_SOL_SOCKET, ws::WS_SO_RCVBUF, size) == 0 ? 0 : ws::WSAGetLastError();
}
int unaSocket::setReceiveBufferSize(int size) {
  return ws::setsockopt(handle_, ws::WS_SOL_SOCKET, ws::WS_SO_RCVBUF, size) == 0 ? 0 : ws::WSAGetLastError();
}

int unaSocket::close(bool graceful) {
  if (handle_ == ws::INVALID_SOCKET) return 0;
  // Only a connected stream has two directions to shut down. The result is not looked at, since
  // the handle is closed next in any case.
  if (graceful && !listening_ && type_ == SOCK_STREAM && isActive()) ws::shutdown(handle_, ws::SD_BOTH);
  return closeHandle();
}

}  // namespace velmo::media
