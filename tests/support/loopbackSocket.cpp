#include "tests/support/loopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace velmo::test_support {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

LoopbackSocket::LoopbackSocket(int type) : LoopbackSocket(Options{.type = type}) {}

LoopbackSocket::LoopbackSocket(const Options& options) : fd_(::socket(AF_INET, options.type | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  // Before the bind, so that a stream's window follows it.
  if (options.receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  setReceiveTimeout(options.receiveTimeoutMs);
  sockaddr_in a = loopback(0);
  ::inet_pton(AF_INET, options.localAddress, &a.sin_addr);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

LoopbackSocket::~LoopbackSocket() { close(); }

uint16_t LoopbackSocket::port() const {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool LoopbackSocket::connectTo(uint16_t port) {
  const sockaddr_in a = loopback(port);
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool LoopbackSocket::listen(int backlog) { return ::listen(fd_, backlog) == 0; }

bool LoopbackSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed far end into an error return instead of a SIGPIPE that would end
    // the test program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(std::size_t(sent));
  }
  return true;
}

bool LoopbackSocket::sendTo(uint16_t port, std::string_view bytes) {
  const sockaddr_in a = loopback(port);
  return ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         ssize_t(bytes.size());
}

std::string LoopbackSocket::read(std::size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    // Never asks for more than is still wanted, so bytes after the first n stay in the socket for
    // the next read.
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, std::size_t(got));
  }
  return out;
}

bool LoopbackSocket::seesEof() {
  char c;
  // Takes one byte if data is waiting; a time-out gives -1 and so false.
  return ::recv(fd_, &c, 1, 0) == 0;
}

bool LoopbackSocket::drainsToEof() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

void LoopbackSocket::setReceiveTimeout(int ms) {
  // 1500 ms becomes 1 s and 500000 µs. Zero would mean waiting without limit.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void LoopbackSocket::reset() {
  // Lingering with zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void LoopbackSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

LoopbackPeer::LoopbackPeer(uint16_t port, Options options) : LoopbackSocket(options) { connected_ = connectTo(port); }

namespace {

// The first port of the kernel's ephemeral range, from which bind(0) and outgoing connections take theirs.
int ephemeralLow() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  return low;
}

bool freeFor(uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

}  // namespace

uint16_t unusedLoopbackPort(int type) {
  // Below the ephemeral range: a port from bind(0) could go to another program's outgoing
  // connection before the test's server binds it. Free for TCP and UDP, since a control
  // listens on both; never the same one twice in a process.
  static std::mutex lock;
  static std::set<uint16_t> given;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard guard(lock);
  std::uniform_int_distribution<int> below(10000, std::max(ephemeralLow(), 12000) - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(below(random));
    if (given.count(port) || !freeFor(port, SOCK_STREAM) || !freeFor(port, SOCK_DGRAM)) continue;
    given.insert(port);
    return port;
  }
  return LoopbackSocket(type).port();
}

}  // namespace velmo::test_support
