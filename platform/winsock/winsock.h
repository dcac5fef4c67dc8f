#pragma once
// WinSock 1.1 calls for IPv4 on blocking POSIX sockets.
//
// Results and errors are WinSock's: calls answer 0 (or a byte count, a handle) and
// SOCKET_ERROR with the code in WSAGetLastError(). Every wait is selectOne() on one
// socket with a WinSock time-out record; it runs on ppoll, so any descriptor number works.
// Sockets are close-on-exec, sends never raise SIGPIPE, and a UDP socket learns of ICMP
// errors (port unreachable and the like) for its peers: recvfrom() then fails with the
// WinSock code and names the peer the error is about, as the original platform does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace velmo::winsock {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// WinSock error codes in use by this layer and its callers.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// The largest UDP payload an IPv4 datagram can carry.
constexpr uint16_t kMaxUdpDatagram = 65507;

// The start-up record WSAStartup fills.
struct WSAData {
  uint16_t wVersion = 0;
  uint16_t wHighVersion = 0;
  std::string szDescription;
  std::string szSystemStatus;
  uint16_t iMaxSockets = 0;
  uint16_t iMaxUdpDg = 0;
};

// Asks for a version (low byte major, high byte minor); 1.1 and later give 1.1.
int WSAStartup(uint16_t versionRequested, WSAData* data);
int WSACleanup();

int WSAGetLastError();
void WSASetLastError(int code);

// The WinSock code for an errno of a call on a socket of the given kind. A refused
// datagram (ICMP port unreachable) is 10054 on the original platform, not 10061.
int errnoToWinsock(int err, bool datagram);

// socket(); only AF_INET with SOCK_STREAM/IPPROTO_TCP or SOCK_DGRAM/IPPROTO_UDP.
SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr_in& addr);
int listen(SOCKET s, int backlog);
// Blocking connect. While it waits it looks at *cancel every 50 ms (when given) and
// gives up with WSAEINTR once it is set, so that a stop request is never held up.
int connect(SOCKET s, const sockaddr_in& addr, const std::atomic<bool>* cancel = nullptr);
SOCKET accept(SOCKET s, sockaddr_in* peer);
int send(SOCKET s, const void* buf, size_t len, int flags);
int recv(SOCKET s, void* buf, size_t len, int flags);
int sendto(SOCKET s, const void* buf, size_t len, int flags, const sockaddr_in& to);
// On an ICMP error about a peer: SOCKET_ERROR, the WinSock code, and *from names that peer
// (zeroed when the error names none).
int recvfrom(SOCKET s, void* buf, size_t len, int flags, sockaddr_in* from);
constexpr int SD_RECEIVE = 0, SD_SEND = 1, SD_BOTH = 2;
int shutdown(SOCKET s, int how);

// Options in the platform's numbering; values are 32-bit.
constexpr int WS_SOL_SOCKET = 0xffff;
constexpr int WS_SO_ACCEPTCONN = 0x0002;
constexpr int WS_SO_TYPE = 0x1008;
constexpr int WS_SO_SNDBUF = 0x1001;
constexpr int WS_SO_RCVBUF = 0x1002;
constexpr int WS_SO_ERROR = 0x1007;
constexpr int WS_SO_MAX_MSG_SIZE = 0x2003;
int getsockopt(SOCKET s, int level, int name, int* value);
int setsockopt(SOCKET s, int level, int name, int value);

// ioctlsocket commands of the platform.
constexpr uint32_t WS_FIONREAD = 0x4004667Fu;
constexpr uint32_t WS_FIONBIO = 0x8004667Eu;
int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* arg);

int getsockname(SOCKET s, sockaddr_in* addr);
int getpeername(SOCKET s, sockaddr_in* addr);

// The time-out record of select.
struct timeval {
  int32_t tv_sec = 0;
  int32_t tv_usec = 0;
};
// A wait of ms milliseconds as the system hands it to select: ms SHR 10 seconds and
// (ms AND 1023) SHL 10 microseconds, capped at 999,999. 0xFFFFFFFF waits without limit
// (the result then is nullptr through waitRecord()).
timeval timevalFromMs(uint32_t ms);
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class SelectSet { Read, Write, Except };
// select() on one socket: 1 when it is in the set within the time-out (nullptr: no limit),
// 0 when not, SOCKET_ERROR on failure. Readable also means closed or in error; the
// exception set means an error is pending (an ICMP report on a datagram socket) or
// urgent data arrived.
int selectOne(SOCKET s, SelectSet set, const timeval* timeout);

// Dotted text to a network-order address; INADDR_NONE (all bits) when it is not one.
uint32_t inet_addr(const std::string& text);
std::string inet_ntoa(uint32_t networkOrderAddr);
// The IPv4 addresses of a host name (network order), first the preferred one; 0 or
// WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA.
int gethostbyname(const std::string& name, std::vector<uint32_t>* addresses);
// The number of a protocol name of /etc/protocols; 0 or WSANO_DATA.
int getprotobyname(const std::string& name, int* number);

// A socket address made of a network-order address and a host-order port.
sockaddr_in makeAddress(uint32_t networkOrderAddr, uint16_t port);

}  // namespace velmo::winsock
