/*
 * Offers Winsock-style calls on top of Linux IPv4 sockets, with Winsock constants and error codes.
 * Most calls run the system call, turn a failing errno into a Winsock code and store it in a
 * per-thread variable that WSAGetLastError() reads. Datagram sockets have the kernel's error queue
 * switched on when created, and the receive calls look there first, so an ICMP refusal comes back
 * as a failed receive that can name the peer. Waiting is built on poll(), which also lets a
 * blocking connect be cancelled.
 */
#include "platform/winsock/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace velmo::winsock {
namespace {

// One value per thread, as in Winsock, so a failure in one thread does not hide another's.
// Successful calls leave it unchanged; read it right after a failure.
thread_local int lastError = 0;

std::mutex startupLock;
int startupCount = 0;

// The result also serves socket() and accept(), whose callers compare it with INVALID_SOCKET.
int fail(int code) {
  lastError = code;
  return SOCKET_ERROR;
}

// Makes a system call that can overwrite errno, so callers save errno first. A failed query counts
// as not a datagram socket.
bool isDatagram(SOCKET s) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

// The error comes in by value, so the query for the socket type cannot disturb it. The type
// matters for ECONNREFUSED, which has two translations.
int failErrno(SOCKET s, int err) { return fail(errnoToWinsock(err, s >= 0 && isDatagram(s))); }

// Errors an ICMP report leaves on a socket; on a datagram socket they name some peer.
bool isIcmpErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EPROTO:
    case EMSGSIZE:
    case ENONET: return true;
    default: return false;
  }
}

// Takes one ICMP report off the socket's error queue: the peer it is about and its errno.
bool takeIcmpReport(SOCKET s, sockaddr_in* peer, int* err) {
  sockaddr_in name{};
  alignas(cmsghdr) char control[512];
  // The queue also returns the start of the datagram that caused the error; one byte is enough, as
  // its content is not used.
  char dummy = 0;
  iovec iov{&dummy, sizeof dummy};
  msghdr msg{};
  // For a message from the error queue this is the destination of the original datagram, that is,
  // the peer the report is about.
  msg.msg_name = &name;
  msg.msg_namelen = sizeof name;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // An empty queue returns here at once instead of blocking. A successful read removes the
  // message, so each report is delivered once.
  if (::recvmsg(s, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
      sock_extended_err ee{};
      // Copying avoids any assumption about how the control data is aligned.
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      *err = static_cast<int>(ee.ee_errno);
      *peer = name;
      return true;
    }
  }
  return false;
}

// A pending ICMP report as the result of a receive on a datagram socket.
bool reportIcmp(SOCKET s, sockaddr_in* from) {
  // from is written only when a report was found. The code is mapped as for a datagram, so a
  // refusal becomes WSAECONNRESET.
  sockaddr_in peer{};
  int err = 0;
  if (!takeIcmpReport(s, &peer, &err)) return false;
  if (from != nullptr) *from = peer;
  lastError = errnoToWinsock(err, true);
  return true;
}

// Gives poll() its timeout: -1, which waits without limit, for a null pointer, and 0 for a
// negative time. Microseconds round up so that a short wait does not become a busy poll: 1024 us
// gives 2 ms.
int toTimeoutMs(const timeval* tv) {
  if (tv == nullptr) return -1;
  int64_t ms = int64_t(tv->tv_sec) * 1000 + (int64_t(tv->tv_usec) + 999) / 1000;
  return ms < 0 ? 0 : static_cast<int>(ms);
}

int pollOne(SOCKET s, short events, int timeoutMs, short* revents) {
  using Clock = std::chrono::steady_clock;
  // Fixed once before the loop, so signals that interrupt poll() cannot stretch the total wait.
  // With a negative timeout it goes unused.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p{s, events, 0};
    int left = timeoutMs;
    if (timeoutMs >= 0) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      left = rest.count() < 0 ? 0 : static_cast<int>(rest.count());
    }
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failErrno(s, errno);
    *revents = p.revents;
    return r;
  }
}

}  // namespace

// Several errno values share one code, and a value not listed becomes WSAEINVAL. EBADF counts as
// WSAENOTSOCK, and EPIPE as a reset because both mean that the connection is gone.
int errnoToWinsock(int err, bool datagram) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same value
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    // Winsock reports port unreachable on a datagram socket as a reset; on a stream socket it is a
    // refused connection.
    case ECONNREFUSED: return datagram ? WSAECONNRESET : WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// Returns its error directly and leaves the per-thread error alone. The low byte is the major
// version: 0x0101 is granted as 1.1, any major version from 2 up as 2.2, and 0x0001 is refused.
// The count rises only after all checks have passed.
int WSAStartup(uint16_t versionRequested, WSAData* data) {
  const int major = versionRequested & 0xff, minor = versionRequested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return WSAEFAULT;
  std::lock_guard hold(startupLock);
  ++startupCount;
  data->wVersion = major >= 2 ? 0x0202 : 0x0101;
  data->wHighVersion = 0x0202;
  data->szDescription = "WinSock 2.0";
  data->szSystemStatus = "Running";
  data->iMaxSockets = 32767;
  data->iMaxUdpDg = kMaxUdpDatagram;
  return 0;
}

// Pairs with a successful WSAStartup(). The count affects nothing but this call; the socket
// functions do not consult it.
int WSACleanup() {
  std::lock_guard hold(startupLock);
  if (startupCount == 0) return fail(WSANOTINITIALISED);
  --startupCount;
  return 0;
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int code) { lastError = code; }

SOCKET socket(int af, int type, int protocol) {
  if (af != AF_INET) return fail(WSAEAFNOSUPPORT);
  const bool ok = (type == SOCK_STREAM && (protocol == IPPROTO_TCP || protocol == 0)) ||
                  (type == SOCK_DGRAM && (protocol == IPPROTO_UDP || protocol == 0));
  // Protocol 0 lets the kernel pick TCP or UDP by type; a mismatch such as a stream with UDP ends
  // here.
  if (!ok) return fail(WSAEPROTONOSUPPORT);
  SOCKET s = ::socket(af, type | SOCK_CLOEXEC, protocol);
  // No descriptor exists yet, so the type argument stands in for the query that failErrno() would
  // make.
  if (s < 0) return fail(errnoToWinsock(errno, type == SOCK_DGRAM));
  if (type == SOCK_DGRAM) {
    // Unconnected datagram sockets hear of ICMP errors only this way.
    int on = 1;
    ::setsockopt(s, SOL_IP, IP_RECVERR, &on, sizeof on);
  }
  return s;
}

int closesocket(SOCKET s) {
  if (s < 0) return fail(WSAENOTSOCK);
  // Linux has released the descriptor even when close() reports EINTR. A retry could close a
  // descriptor that another thread has just been given.
  if (::close(s) != 0 && errno != EINTR) return fail(errnoToWinsock(errno, false));
  return 0;
}

int bind(SOCKET s, const sockaddr_in& addr) {
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failErrno(s, errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  if (::listen(s, backlog) != 0) return failErrno(s, errno);
  return 0;
}

// On a blocking socket this waits until the handshake ends or the cancel flag is set, which gives
// WSAEINTR. It sets no time limit of its own. After a cancel the kernel may still be working on
// the handshake.
int connect(SOCKET s, const sockaddr_in& addr, const std::atomic<bool>* cancel) {
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return failErrno(s, errno);
  if (flags & O_NONBLOCK) {
    // A non-blocking socket answers at once, as the original platform's does.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    // Winsock names a connect in progress WSAEWOULDBLOCK, not WSAEINPROGRESS, and callers then
    // wait for the socket to become writable.
    return errno == EINPROGRESS ? fail(WSAEWOULDBLOCK) : failErrno(s, errno);
  }
  // Switched to non-blocking just for the wait, because a blocking connect could not watch the
  // flag. The old flags are put back after the loop, whether it ended in success, failure or
  // cancel.
  if (::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return failErrno(s, errno);
  int err = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      err = 0;
      for (;;) {
        // Checked before each wait, so a flag that is already set ends the call without any delay.
        // -1 marks the cancel, as errno values are positive.
        if (cancel != nullptr && cancel->load()) {
          err = -1;
          break;
        }
        pollfd p{s, POLLOUT, 0};
        // Waits in slices of 50 ms, which bounds how late a cancel is noticed; a timeout simply
        // goes round again.
        int r = ::poll(&p, 1, 50);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        if (r == 0) continue;
        socklen_t len = sizeof err;
        // Writable means just that the handshake is over, not that it succeeded. SO_ERROR holds
        // the outcome, with 0 for connected.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
  }
  ::fcntl(s, F_SETFL, flags);
  if (err == -1) return fail(WSAEINTR);
  if (err != 0) return failErrno(s, err);
  return 0;
}

// Retries when a signal interrupts the wait, and writes peer only on success.
SOCKET accept(SOCKET s, sockaddr_in* peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  SOCKET n;
  do {
    n = ::accept4(s, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failErrno(s, errno);
  if (peer != nullptr) *peer = a;
  return n;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error where SIGPIPE would end the
// process. The result can be less than len on a stream socket, so callers have to send the rest.
int send(SOCKET s, const void* buf, size_t len, int flags) {
  ssize_t n;
  do {
    n = ::send(s, buf, len, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failErrno(s, errno);
  return static_cast<int>(n);
}

int recv(SOCKET s, void* buf, size_t len, int flags) {
  // A queued report goes ahead of waiting data. Stream sockets pass straight through, as the error
  // queue is enabled for datagram sockets alone.
  if (reportIcmp(s, nullptr)) return SOCKET_ERROR;
  ssize_t n;
  do {
    n = ::recv(s, buf, len, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    // Covers a report that arrives after the first check, for example while the receive was
    // blocked. err was saved before because reading the queue changes errno.
    if (isIcmpErrno(err) && reportIcmp(s, nullptr)) return SOCKET_ERROR;
    return failErrno(s, err);
  }
  return static_cast<int>(n);
}

int sendto(SOCKET s, const void* buf, size_t len, int flags, const sockaddr_in& to) {
  for (int attempt = 0;; ++attempt) {
    ssize_t n = ::sendto(s, buf, len, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return static_cast<int>(n);
    const int err = errno;
    if (err == EINTR) continue;
    // A pending ICMP report about some other peer fails the next send on Linux; the report
    // stays queued for the receiver, and this datagram goes out.
    if (attempt == 0 && isIcmpErrno(err) && err != EMSGSIZE && isDatagram(s)) continue;
    return failErrno(s, err);
  }
}

// When an ICMP report is returned as the error, from names the peer it concerns. On other failures
// from is zeroed, so a caller cannot take an old address for the sender.
int recvfrom(SOCKET s, void* buf, size_t len, int flags, sockaddr_in* from) {
  if (reportIcmp(s, from)) return SOCKET_ERROR;
  sockaddr_in a{};
  socklen_t alen = sizeof a;
  ssize_t n;
  do {
    n = ::recvfrom(s, buf, len, flags, reinterpret_cast<sockaddr*>(&a), &alen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (isIcmpErrno(err) && reportIcmp(s, from)) return SOCKET_ERROR;
    if (from != nullptr) *from = sockaddr_in{};
    return failErrno(s, err);
  }
  if (from != nullptr) *from = a;
  return static_cast<int>(n);
}

int shutdown(SOCKET s, int how) {
  // Any value other than SD_RECEIVE and SD_SEND closes both directions.
  const int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(s, h) != 0) return failErrno(s, errno);
  return 0;
}

// Option names are Winsock numbers and need translating one by one; an unlisted name or another
// level gives WSAENOPROTOOPT.
int getsockopt(SOCKET s, int level, int name, int* value) {
  if (value == nullptr) return fail(WSAEFAULT);
  if (level != WS_SOL_SOCKET) return fail(WSAENOPROTOOPT);
  int native;
  switch (name) {
    // Linux has no such option, so the answer follows from the socket type.
    case WS_SO_MAX_MSG_SIZE: {
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return failErrno(s, errno);
      *value = type == SOCK_DGRAM ? kMaxUdpDatagram : 0xFFFF;
      return 0;
    }
    case WS_SO_ACCEPTCONN: native = SO_ACCEPTCONN; break;
    case WS_SO_TYPE: native = SO_TYPE; break;
    case WS_SO_SNDBUF: native = SO_SNDBUF; break;
    case WS_SO_RCVBUF: native = SO_RCVBUF; break;
    // The stored value is an errno, so it has to be mapped before the caller sees it. Reading it
    // clears the pending error in the kernel.
    case WS_SO_ERROR: {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failErrno(s, errno);
      *value = errnoToWinsock(err, isDatagram(s));
      return 0;
    }
    default: return fail(WSAENOPROTOOPT);
  }
  socklen_t len = sizeof *value;
  if (::getsockopt(s, SOL_SOCKET, native, value, &len) != 0) return failErrno(s, errno);
  return 0;
}

int setsockopt(SOCKET s, int level, int name, int value) {
  if (level != WS_SOL_SOCKET) return fail(WSAENOPROTOOPT);
  int native;
  switch (name) {
    case WS_SO_SNDBUF:
      // 0 asks the original platform to send straight from the caller's buffer; Linux has
      // no such mode and would shrink the buffer to its minimum instead, so keep it.
      if (value == 0) {
        int type = 0;
        socklen_t len = sizeof type;
        // The type itself is not needed: the query makes an invalid socket fail here as it would
        // with any other value.
        if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return failErrno(s, errno);
        return 0;
      }
      native = SO_SNDBUF;
      break;
    case WS_SO_RCVBUF: native = SO_RCVBUF; break;
    default: return fail(WSAENOPROTOOPT);
  }
  if (::setsockopt(s, SOL_SOCKET, native, &value, sizeof value) != 0) return failErrno(s, errno);
  return 0;
}

int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* arg) {
  if (arg == nullptr) return fail(WSAEFAULT);
  if (cmd == WS_FIONREAD) {
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0) return failErrno(s, errno);
    *arg = static_cast<uint32_t>(n);
    return 0;
  }
  if (cmd == WS_FIONBIO) {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return failErrno(s, errno);
    // Changes the one bit and keeps the other flags. connect() reads the same bit to decide
    // whether it waits.
    if (::fcntl(s, F_SETFL, *arg != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0)
      return failErrno(s, errno);
    return 0;
  }
  return fail(WSAEINVAL);
}

int getsockname(SOCKET s, sockaddr_in* addr) {
  socklen_t len = sizeof *addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(addr), &len) != 0) return failErrno(s, errno);
  return 0;
}

int getpeername(SOCKET s, sockaddr_in* addr) {
  socklen_t len = sizeof *addr;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(addr), &len) != 0) return failErrno(s, errno);
  return 0;
}

// Uses shifts in place of division, so 1024 ms count as one second and each remaining ms as 1024
// us. 3000 ms becomes 2 s and 974848 us, slightly under 3 seconds. From a remainder of 977 ms on,
// the product would reach a full second, so it is capped at 999999 to stay a valid microsecond
// field.
timeval timevalFromMs(uint32_t ms) {
  timeval tv;
  tv.tv_sec = static_cast<int32_t>(ms >> 10);
  uint32_t us = (ms & 1023u) << 10;
  tv.tv_usec = static_cast<int32_t>(us > 999999u ? 999999u : us);
  return tv;
}

// Waits on one socket and returns 1 when ready, 0 on timeout and SOCKET_ERROR on failure. A null
// timeout waits without limit, and the caller's timeval is not changed.
int selectOne(SOCKET s, SelectSet set, const timeval* timeout) {
  // poll() skips negative descriptors and would merely time out, so they are refused up front.
  if (s < 0) return fail(WSAENOTSOCK);
  short events = 0;
  short ready = 0;
  switch (set) {
    case SelectSet::Read:
      events = POLLIN;
      // poll() reports hang-up and error without being asked. Both count as ready, so the caller
      // goes on to the receive that returns the end of the stream or the error.
      ready = POLLIN | POLLHUP | POLLERR;
      break;
    case SelectSet::Write:
      events = POLLOUT;
      ready = POLLOUT | POLLHUP | POLLERR;
      break;
    case SelectSet::Except:
      events = POLLPRI;
      // POLLERR makes a queued ICMP report visible in this set, next to urgent data.
      ready = POLLPRI | POLLERR;
      break;
  }
  short revents = 0;
  int r = pollOne(s, events, toTimeoutMs(timeout), &revents);
  if (r < 0) return r;
  if (revents & POLLNVAL) return fail(WSAENOTSOCK);
  // A positive count is not enough, since poll() may have woken for an event that this set does
  // not include.
  return (r > 0 && (revents & ready)) ? 1 : 0;
}

uint32_t inet_addr(const std::string& text) {
  in_addr a{};
  if (text.empty() || ::inet_aton(text.c_str(), &a) == 0) return INADDR_NONE;
  return a.s_addr;
}

// Returns a string of its own, so a later call or another thread cannot overwrite the result.
std::string inet_ntoa(uint32_t networkOrderAddr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrderAddr;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Looks up IPv4 addresses and returns 0 or a Winsock code directly, without setting the per-thread
// error. Addresses are appended in the resolver's order, in network byte order and without
// duplicates. Pass an empty vector, since the final check for no addresses looks at the whole of
// it.
int gethostbyname(const std::string& name, std::vector<uint32_t>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (r != 0) {
    switch (r) {
      case EAI_NONAME: return WSAHOST_NOT_FOUND;
      case EAI_AGAIN: return WSATRY_AGAIN;
#ifdef EAI_NODATA
      case EAI_NODATA: return WSANO_DATA;
#endif
      case EAI_ADDRFAMILY: return WSANO_DATA;
      default: return WSANO_RECOVERY;
    }
  }
  for (addrinfo* i = list; i != nullptr; i = i->ai_next) {
    uint32_t a = reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (uint32_t b : *addresses) seen = seen || a == b;
    if (!seen) addresses->push_back(a);
  }
  ::freeaddrinfo(list);
  return addresses->empty() ? WSANO_DATA : 0;
}

int getprotobyname(const std::string& name, int* number) {
  protoent entry{};
  protoent* found = nullptr;
  char buf[1024];
  // The reentrant call keeps its strings in the local buffer. An unknown name can come back as 0
  // with a null result, so both are tested; number is written on success only.
  if (::getprotobyname_r(name.c_str(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return WSANO_DATA;
  *number = found->p_proto;
  return 0;
}

// The address is expected in network order but the port in host order: pass htonl(INADDR_LOOPBACK)
// together with a plain 80.
sockaddr_in makeAddress(uint32_t networkOrderAddr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = networkOrderAddr;
  return a;
}

}  // namespace velmo::winsock
