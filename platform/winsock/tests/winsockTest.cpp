/*
 * Runs the socket layer against real loopback sockets and checks its results and error codes. Pure
 * conversions such as errno mapping and timeouts are compared with tables, while the socket tests
 * provoke actual refusals, resets and full queues. Ports are picked by the kernel, so the tests
 * need no fixed port number. A small owning wrapper closes each socket at the end of its scope,
 * and some tests rely on that to obtain a port without a listener.
 */
#include "platform/winsock/winsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace ws = velmo::winsock;

namespace {

// The datagram flag is part of the input because ECONNREFUSED maps differently for the two socket
// types.
struct ErrnoCase {
  int err;
  bool datagram;
  int code;
};

TEST(WinsockErrors, ErrnoMapsToWinsockCodes) {
  const ErrnoCase cases[] = {
      {0, false, 0},
      {EINTR, false, ws::WSAEINTR},
      {EACCES, false, ws::WSAEACCES},
      {EFAULT, false, ws::WSAEFAULT},
      {EINVAL, false, ws::WSAEINVAL},
      {EAGAIN, false, ws::WSAEWOULDBLOCK},
      {EBADF, false, ws::WSAENOTSOCK},
      {ENOTSOCK, false, ws::WSAENOTSOCK},
      {EMSGSIZE, true, ws::WSAEMSGSIZE},
      {EADDRINUSE, false, ws::WSAEADDRINUSE},
      {EADDRNOTAVAIL, false, ws::WSAEADDRNOTAVAIL},
      {ENETDOWN, false, ws::WSAENETDOWN},
      {ENETUNREACH, false, ws::WSAENETUNREACH},
      {ENETRESET, false, ws::WSAENETRESET},
      {ECONNABORTED, false, ws::WSAECONNABORTED},
      {ECONNRESET, false, ws::WSAECONNRESET},
      {EPIPE, false, ws::WSAECONNRESET},
      {ENOBUFS, false, ws::WSAENOBUFS},
      {EISCONN, false, ws::WSAEISCONN},
      {ENOTCONN, false, ws::WSAENOTCONN},
      {ESHUTDOWN, false, ws::WSAESHUTDOWN},
      {ETIMEDOUT, false, ws::WSAETIMEDOUT},
      {ECONNREFUSED, false, ws::WSAECONNREFUSED},
      {ECONNREFUSED, true, ws::WSAECONNRESET},  // port unreachable on a datagram socket
      {EHOSTDOWN, false, ws::WSAEHOSTDOWN},
      {EHOSTUNREACH, false, ws::WSAEHOSTUNREACH},
  };
  // The message names the errno and the flag, since a bare mismatch of two codes would not tell
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ws::errnoToWinsock(c.err, c.datagram), c.code) << "errno " << c.err << " datagram " << c.datagram;
  }
}

// The conversion counts 1024 ms as a second and 1024 us as a millisecond. 3000 ms is 2 seconds
// with 952 left over, and 952 * 1024 gives 974848 us. 1000 ms would give 1024000 us, so it is
// capped at 999999.
TEST(WinsockWaits, MillisecondsBecomeSelectTimeouts) {
  struct Case {
    uint32_t ms;
    int32_t sec, usec;
  } cases[] = {{0, 0, 0},         {1, 0, 1024}, {50, 0, 51200},    {1000, 0, 999999},
               {1023, 0, 999999}, {1024, 1, 0}, {3000, 2, 974848}, {10000, 9, 802816}};
  for (const auto& c : cases) {
    ws::timeval tv = ws::timevalFromMs(c.ms);
    EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
  }
}

// The major version sits in the low byte: 0x0101 is 1.1 and is granted as asked, while 0x0001 is
// 1.0 and is refused. The refused call does not raise the startup count, so it needs no cleanup.
TEST(WinsockStartup, ReportsVersionAndMaximumDatagram) {
  ws::WSAData data;
  ASSERT_EQ(ws::WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(data.iMaxUdpDg, ws::kMaxUdpDatagram);
  EXPECT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(ws::WSAStartup(0x0001, &data), ws::WSAVERNOTSUPPORTED);
}

// Owns one descriptor and closes it on destruction. The constructor does not check for failure, so
// s may be INVALID_SOCKET.
struct Socket {
  ws::SOCKET s;
  explicit Socket(int type) : s(ws::socket(AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP)) {}
  ~Socket() {
    if (s != ws::INVALID_SOCKET) ws::closesocket(s);
  }
  // Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
  // result is in host byte order, as makeAddress() expects.
  uint16_t bindLoopback() {
    EXPECT_EQ(ws::bind(s, ws::makeAddress(htonl(INADDR_LOOPBACK), 0)), 0);
    sockaddr_in a{};
    ws::getsockname(s, &a);
    return ntohs(a.sin_port);
  }
};

// A loopback port that nothing listens on.
uint16_t closedUdpPort() {
  // The destructor closes the probe on return, so what remains is a port number that was free a
  // moment ago.
  Socket probe(SOCK_DGRAM);
  return probe.bindLoopback();
}

TEST(WinsockSockets, AreCloseOnExecAndRefuseOtherFamilies) {
  Socket udp(SOCK_DGRAM), tcp(SOCK_STREAM);
  ASSERT_NE(udp.s, ws::INVALID_SOCKET);
  // Close-on-exec keeps the sockets from leaking into child programs.
  EXPECT_TRUE(::fcntl(udp.s, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(tcp.s, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(ws::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
  int size = 0;
  ASSERT_EQ(ws::getsockopt(udp.s, ws::WS_SOL_SOCKET, ws::WS_SO_MAX_MSG_SIZE, &size), 0);
  EXPECT_EQ(size, ws::kMaxUdpDatagram);
  ASSERT_EQ(ws::getsockopt(tcp.s, ws::WS_SOL_SOCKET, ws::WS_SO_MAX_MSG_SIZE, &size), 0);
  // Stream sockets have no message limit of their own, and the layer answers with a fixed 0xFFFF.
  EXPECT_EQ(size, 0xFFFF);
  EXPECT_EQ(ws::setsockopt(udp.s, ws::WS_SOL_SOCKET, ws::WS_SO_SNDBUF, 0), 0);
  ASSERT_EQ(ws::getsockopt(udp.s, ws::WS_SOL_SOCKET, ws::WS_SO_SNDBUF, &size), 0);
  EXPECT_GT(size, 8000);  // a zero request keeps a buffer that holds a whole fragment
}

// A send to a closed port brings back an ICMP port unreachable, which the kernel queues on the
// sending socket. The test follows that report from select through an unrelated send to the
// receive that delivers it.
TEST(WinsockUdp, PortUnreachableNamesThePeerOnAnUnconnectedSocket) {
  const uint16_t closed = closedUdpPort();
  Socket server(SOCK_DGRAM), other(SOCK_DGRAM);
  server.bindLoopback();
  const uint16_t otherPort = other.bindLoopback();
  const char ping[] = "x";
  ASSERT_EQ(ws::sendto(server.s, ping, 1, 0, ws::makeAddress(htonl(INADDR_LOOPBACK), closed)), 1);
  ws::timeval tv = ws::timevalFromMs(2000);
  // The queued report raises POLLERR, which the Except set counts as ready, so this wait ends
  // without any data having arrived.
  ASSERT_EQ(ws::selectOne(server.s, ws::SelectSet::Except, &tv), 1);
  // A send to another peer is not spoiled by the pending report.
  ASSERT_EQ(ws::sendto(server.s, ping, 1, 0, ws::makeAddress(htonl(INADDR_LOOPBACK), otherPort)), 1);
  char buf[16];
  sockaddr_in from{};
  // The receive fails, yet from is filled with the peer that refused, so a server with many peers
  // can tell which one is gone.
  EXPECT_EQ(ws::recvfrom(server.s, buf, sizeof buf, 0, &from), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
  EXPECT_EQ(ntohs(from.sin_port), closed);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // The report is taken once; the socket goes on working.
  tv = ws::timevalFromMs(0);
  EXPECT_EQ(ws::selectOne(server.s, ws::SelectSet::Except, &tv), 0);
  // Port 0 is no valid destination, so this send fails and queues nothing for the server to
  // receive.
  ASSERT_EQ(ws::sendto(other.s, "ab", 2, 0, ws::makeAddress(htonl(INADDR_LOOPBACK), 0) /*invalid*/),
            ws::SOCKET_ERROR);
  sockaddr_in serverAddr{};
  ws::getsockname(server.s, &serverAddr);
  ASSERT_EQ(ws::sendto(other.s, "ab", 2, 0, serverAddr), 2);
  // An ordinary datagram still arrives after the failed receive, now with its real sender in from.
  EXPECT_EQ(ws::recvfrom(server.s, buf, sizeof buf, 0, &from), 2);
  EXPECT_EQ(ntohs(from.sin_port), otherPort);
}

// On a datagram socket a result of 0 is a real, empty message and not the end of a stream, so it
// must not turn into an error.
TEST(WinsockUdp, EmptyDatagramIsReceivedAsZeroBytes) {
  Socket a(SOCK_DGRAM), b(SOCK_DGRAM);
  a.bindLoopback();
  b.bindLoopback();
  sockaddr_in addr{};
  ws::getsockname(b.s, &addr);
  ASSERT_EQ(ws::sendto(a.s, "", 0, 0, addr), 0);
  char buf[4];
  sockaddr_in from{};
  EXPECT_EQ(ws::recvfrom(b.s, buf, sizeof buf, 0, &from), 0);
}

TEST(WinsockUdp, ConnectedSocketHearsRefusalAsReset) {
  Socket c(SOCK_DGRAM);
  ASSERT_EQ(ws::connect(c.s, ws::makeAddress(htonl(INADDR_LOOPBACK), closedUdpPort())), 0);
  ASSERT_EQ(ws::send(c.s, "x", 1, 0), 1);
  ws::timeval tv = ws::timevalFromMs(2000);
  // Read is used here instead of Except: a pending socket error counts as readable too, so that
  // the following receive can fetch it.
  ASSERT_EQ(ws::selectOne(c.s, ws::SelectSet::Read, &tv), 1);
  char buf[4];
  EXPECT_EQ(ws::recv(c.s, buf, sizeof buf, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
}

TEST(WinsockTcp, RefusedConnectAndResetPeerGiveCodesNotSignals) {
  // A port with no listener.
  uint16_t port;
  {
    Socket probe(SOCK_STREAM);
    port = probe.bindLoopback();
  }
  Socket c(SOCK_STREAM);
  EXPECT_EQ(ws::connect(c.s, ws::makeAddress(htonl(INADDR_LOOPBACK), port)), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNREFUSED);

  Socket l(SOCK_STREAM);
  port = l.bindLoopback();
  ASSERT_EQ(ws::listen(l.s, 1), 0);
  Socket k(SOCK_STREAM);
  // The kernel completes the handshake from the listen queue, so a blocking connect returns before
  // accept() has been called in this same thread.
  ASSERT_EQ(ws::connect(k.s, ws::makeAddress(htonl(INADDR_LOOPBACK), port)), 0);
  sockaddr_in peer{};
  ws::SOCKET a = ws::accept(l.s, &peer);
  ASSERT_NE(a, ws::INVALID_SOCKET);
  // The accepted socket does not inherit the flag from the listener; it has to be requested in the
  // accept call itself.
  EXPECT_TRUE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
  ws::closesocket(a);
  // The first send is answered by a reset, a later one fails: without MSG_NOSIGNAL this
  // would raise SIGPIPE and end the test program.
  char buf[1024] = {};
  int result = 0;
  // The reset needs a moment to arrive, so the sends repeat with a 2 ms pause, which allows about
  // 100 ms in total.
  for (int i = 0; i < 50 && result != ws::SOCKET_ERROR; ++i) {
    result = ws::send(k.s, buf, sizeof buf, 0);
    if (result != ws::SOCKET_ERROR) ::usleep(2000);
  }
  EXPECT_EQ(result, ws::SOCKET_ERROR);
  // Linux may report ECONNRESET or EPIPE at this point; both map to the same code, so the check
  // does not depend on which one comes.
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
}

TEST(WinsockTcp, ConnectGivesUpWhenCancelled) {
  // A loopback listener whose queue is full drops further handshakes, so a connect waits.
  Socket l(SOCK_STREAM);
  const uint16_t port = l.bindLoopback();
  ASSERT_EQ(ws::listen(l.s, 0), 0);
  std::vector<std::unique_ptr<Socket>> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(std::make_unique<Socket>(SOCK_STREAM));
    ws::SOCKET f = fillers.back()->s;
    // The fillers must not block, because those beyond the queue's room never finish their
    // handshake. Their connect results are ignored for the same reason.
    ws::ioctlsocket(f, ws::WS_FIONBIO, std::make_unique<uint32_t>(1).get());
    ws::connect(f, ws::makeAddress(htonl(INADDR_LOOPBACK), port));
  }
  Socket c(SOCK_STREAM);
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The cancel flag is polled about every 50 ms, so with the flag set after 100 ms the call should
  // end near 150 ms. The limit of 2 seconds below leaves room for a slow machine.
  int r = ws::connect(c.s, ws::makeAddress(htonl(INADDR_LOOPBACK), port), &cancel);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The thread is joined before the skip and the checks, since leaving the scope with a joinable
  // thread would terminate the program.
  stopper.join();
  if (r == 0) GTEST_SKIP() << "the listener took the connection";
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINTR);
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(WinsockWaits, SelectTimesOutAndSeesData) {
  Socket a(SOCK_DGRAM), b(SOCK_DGRAM);
  a.bindLoopback();
  b.bindLoopback();
  ws::timeval tv = ws::timevalFromMs(20);
  EXPECT_EQ(ws::selectOne(b.s, ws::SelectSet::Read, &tv), 0);
  // selectOne() takes the timeout as const, so tv still holds 20 ms here. An idle datagram socket
  // is writable at once.
  EXPECT_EQ(ws::selectOne(b.s, ws::SelectSet::Write, &tv), 1);
  sockaddr_in addr{};
  ws::getsockname(b.s, &addr);
  ws::sendto(a.s, "hi", 2, 0, addr);
  tv = ws::timevalFromMs(1000);
  EXPECT_EQ(ws::selectOne(b.s, ws::SelectSet::Read, &tv), 1);
  // A negative descriptor must give an error and not a timeout, because poll() itself ignores
  // negative descriptors.
  EXPECT_EQ(ws::selectOne(-1, ws::SelectSet::Read, &tv), ws::SOCKET_ERROR);
}

TEST(WinsockNames, AddressesAndLookups) {
  EXPECT_EQ(ws::inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ws::inet_addr("not an address"), INADDR_NONE);
  EXPECT_EQ(ws::inet_addr(""), INADDR_NONE);
  // The value is in network order, so its bytes read 0A 00 01 02 from the first to the last.
  EXPECT_EQ(ws::inet_ntoa(htonl(0x0A000102)), "10.0.1.2");
  std::vector<uint32_t> addrs;
  ASSERT_EQ(ws::gethostbyname("localhost", &addrs), 0);
  ASSERT_FALSE(addrs.empty());
  EXPECT_EQ(ntohl(addrs[0]) >> 24, 127u);
  // gethostbyname() appends to the vector, so the earlier result has to go first.
  addrs.clear();
  // The .invalid domain is reserved and never resolves. The exact code depends on the resolver, so
  // any failure is accepted.
  EXPECT_NE(ws::gethostbyname("no-such-host.invalid", &addrs), 0);
  int number = -1;
  EXPECT_EQ(ws::getprotobyname("no-such-protocol", &number), ws::WSANO_DATA);
}

}  // namespace
