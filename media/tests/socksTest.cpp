/*
 * Runs the socket manager against real loopback sockets and checks which events it raises, in what
 * order and with which connection ids. The manager calls its handler from its own threads, so a
 * Recorder stores the events under a lock while the test waits, with a time limit, for a given
 * number of one kind. Only after such a wait does a test read the list or take its next step. In
 * these tests server connections are numbered from 4001, a client's connection is 4000, and a
 * server that fails to start reports 3999.
 */
#include "media/unaSocks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopbackSocket.h"

namespace velmo::media {
namespace {

namespace ws = velmo::winsock;

// One event as the handler got it. The payload is copied into data, so it stays valid after the
// handler returns; a null payload becomes an empty string whatever its length.
struct Seen {
  unaSocketEvent ev;
  uint32_t thread;
  uint32_t conn;
  std::string data;
};

// Records every event of one manager.
class Recorder {
public:
  // Declared before the manager, so that it outlives the manager's threads.
  void attach(unaSocks& socks) {
    // The handler keeps a pointer to this recorder, which must therefore stay at its address for
    // as long as events can arrive.
    socks.setEventHandler([this](unaSocks*, unaSocketEvent ev, uint32_t t, uint32_t c, const void* d, uint32_t n) {
      std::lock_guard hold(m_);
      seen_.push_back({ev, t, c, std::string(static_cast<const char*>(d), d ? n : 0)});
      cv_.notify_all();
    });
  }
  // Waits (bounded) until an event of that kind has been seen count times.
  bool waitFor(unaSocketEvent ev, size_t count = 1, int ms = 3000) {
    // The count runs from the start of the recording, not from this call: a wait for the second
    // data event asks for 2, even if the first was already waited for. An event that came earlier
    // satisfies the wait at once.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return countLocked(ev) >= count; });
  }
  // Returns a copy, so callers can walk the list without the lock while the manager goes on adding
  // events.
  std::vector<Seen> events() {
    std::lock_guard hold(m_);
    return seen_;
  }
  std::vector<unaSocketEvent> kinds() {
    std::vector<unaSocketEvent> k;
    // Goes through events(), which takes the lock itself; holding m_ here as well would deadlock,
    // since std::mutex is not recursive.
    for (const auto& s : events()) k.push_back(s.ev);
    return k;
  }

private:
  // The caller must hold m_. The wait predicate calls this with the lock already taken, so it must
  // not lock again.
  size_t countLocked(unaSocketEvent ev) {
    size_t n = 0;
    for (const auto& s : seen_) n += s.ev == ev;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A plain peer socket on loopback; a reply that never comes fails the test instead of hanging it.
struct Peer : test_support::LoopbackSocket {
  explicit Peer(int type) : LoopbackSocket(Options{.type = type, .receiveTimeoutMs = 5000}) {}
};

// Used to leave data events out of an order check, because TCP may deliver one send in several
// pieces and their number is not fixed.
std::vector<unaSocketEvent> without(std::vector<unaSocketEvent> k, unaSocketEvent drop) {
  std::erase(k, drop);
  return k;
}

// The servers are created with port "0", which lets the system choose a free one, so the real port
// has to be asked for. Polls up to 300 times at 10 ms, about 3 seconds, and returns 0 if no port
// appears. The id must belong to an existing thread, as the result of thread(id) is used
// unchecked.
uint16_t serverPort(unaSocks& socks, uint32_t id) {
  for (int i = 0; i < 300; ++i) {
    if (uint16_t p = socks.thread(id)->boundPort()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(SocksUdpServer, PeersByAddressAndTheirEventOrder) {
  Recorder rec;
  unaSocks socks;
  rec.attach(socks);
  const uint32_t id = socks.createServer("0", IPPROTO_UDP, "127.0.0.1", 0, 3, true);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(rec.waitFor(unaseServerListen));
  const uint16_t port = serverPort(socks, id);
  Peer a(SOCK_DGRAM), b(SOCK_DGRAM);
  a.sendTo(port, "abc");
  // Each datagram is waited for before the next is sent, which fixes the order checked below:
  // listen, connect, "abc", "de", connect, "xyz" at indexes 0 to 5.
  ASSERT_TRUE(rec.waitFor(unaseServerData));
  a.sendTo(port, "de");
  ASSERT_TRUE(rec.waitFor(unaseServerData, 2));
  b.sendTo(port, "xyz");
  ASSERT_TRUE(rec.waitFor(unaseServerData, 3));

  auto ev = rec.events();
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0].ev, unaseServerListen);
  EXPECT_EQ(ev[1].ev, unaseServerConnect);
  EXPECT_EQ(ev[1].conn, 4001u);
  // The connect event carries the peer's address as a raw 16-byte sockaddr_in. It is copied out
  // with memcpy because the string's buffer promises no suitable alignment.
  ASSERT_EQ(ev[1].data.size(), 16u);
  sockaddr_in addr{};
  std::memcpy(&addr, ev[1].data.data(), 16);
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(addr.sin_port), a.port());
  EXPECT_EQ(ev[2].ev, unaseServerData);
  EXPECT_EQ(ev[2].data, "abc");
  EXPECT_EQ(ev[3].ev, unaseServerData);
  // The second datagram from the same address reuses connection 4001 and raises no new connect;
  // only b's different address opens 4002.
  EXPECT_EQ(ev[3].conn, 4001u);
  EXPECT_EQ(ev[3].data, "de");
  EXPECT_EQ(ev[4].ev, unaseServerConnect);
  EXPECT_EQ(ev[4].conn, 4002u);
  EXPECT_EQ(ev[5].data, "xyz");

  // A peer that went away is reported by ICMP: it goes, the listener stays.
  const uint16_t gone = a.port();
  a.close();
  const std::string ping = "p";
  // The send itself succeeds, since UDP learns of the missing receiver only afterwards. The
  // failure then arrives as the disconnect event waited for next.
  EXPECT_EQ(socks.socksSend(id, 4001, ping.data(), 1, 2000, true), 0);
  ASSERT_TRUE(rec.waitFor(unaseServerDisconnect));
  EXPECT_EQ(rec.events().back().conn, 4001u);
  (void)gone;
  b.sendTo(port, "still");
  ASSERT_TRUE(rec.waitFor(unaseServerData, 4));
  // Once its disconnect has been raised, the id is no longer valid for sending.
  EXPECT_EQ(socks.socksSend(id, 4001, ping.data(), 1, 50, true), ws::WSAENOTCONN);

  ASSERT_TRUE(socks.closeThread(id));
  ASSERT_TRUE(rec.waitFor(unaseServerStop));
  auto k = rec.kinds();
  EXPECT_EQ(k.back(), unaseServerStop);
  // Peer b was still connected, so closing the server must raise its disconnect first; the stop is
  // the last event.
  EXPECT_EQ(k[k.size() - 2], unaseServerDisconnect);
}

// An empty datagram is its peer's reset: that connection goes and its disconnect is raised;
// one from an address not known makes no connection; the listener goes on.
TEST(SocksUdpServer, AnEmptyDatagramIsAResetFromItsPeer) {
  Recorder rec;
  unaSocks socks;
  rec.attach(socks);
  const uint32_t id = socks.createServer("0", IPPROTO_UDP, "127.0.0.1", 0, 3, true);
  ASSERT_TRUE(rec.waitFor(unaseServerListen));
  const uint16_t port = serverPort(socks, id);
  Peer a(SOCK_DGRAM), b(SOCK_DGRAM), stranger(SOCK_DGRAM);
  a.sendTo(port, "abc");
  b.sendTo(port, "xyz");
  // Waiting for both data events makes sure that both peers are registered before the resets are
  // sent.
  ASSERT_TRUE(rec.waitFor(unaseServerData, 2));
  // Sent before a's reset on purpose: both queue at the same server socket, so once a's disconnect
  // is seen, the stranger's datagram has been dealt with and a connect from it would show in the
  // list.
  stranger.sendTo(port, "");
  a.sendTo(port, "");
  ASSERT_TRUE(rec.waitFor(unaseServerDisconnect));
  b.sendTo(port, "still");
  ASSERT_TRUE(rec.waitFor(unaseServerData, 3));
  std::vector<std::pair<unaSocketEvent, uint32_t>> order;
  for (const auto& e : rec.events())
    if (e.ev != unaseServerData) order.emplace_back(e.ev, e.conn);
  const std::vector<std::pair<unaSocketEvent, uint32_t>> expected{{unaseServerListen, 0},
                                                                  {unaseServerConnect, 4001},
                                                                  {unaseServerConnect, 4002},
                                                                  {unaseServerDisconnect, 4001}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(rec.events().back().data, "still");
  EXPECT_EQ(rec.events().back().conn, 4002u);
  // Only b is left: a was removed and the stranger was never added.
  EXPECT_EQ(socks.thread(id)->connectionCount(), 1u);
  EXPECT_EQ(socks.socksSend(id, 4001, "p", 1, 50, true), ws::WSAENOTCONN);
  // The peer that reset comes back as a new connection.
  a.sendTo(port, "again");
  ASSERT_TRUE(rec.waitFor(unaseServerConnect, 3));
  uint32_t last = 0;
  for (const auto& e : rec.events())
    if (e.ev == unaseServerConnect) last = e.conn;
  // Ids are not reused: the same address comes back as 4003, not as its former 4001.
  EXPECT_EQ(last, 4003u);
}

TEST(SocksUdpServer, SilentPeersTimeOutOnlyWithATimeout) {
  for (uint32_t timeout : {200u, 0u}) {
    Recorder rec;
    unaSocks socks;
    rec.attach(socks);
    const uint32_t id = socks.createServer("0", IPPROTO_UDP, "127.0.0.1", timeout, 3, true);
    ASSERT_TRUE(rec.waitFor(unaseServerListen));
    Peer a(SOCK_DGRAM);
    a.sendTo(serverPort(socks, id), "hi");
    ASSERT_TRUE(rec.waitFor(unaseServerData));
    // With 200 ms the disconnect has up to 3 seconds to come. With 0 none may come within 600 ms,
    // three times the other timeout, so waitFor has to return false.
    EXPECT_EQ(rec.waitFor(unaseServerDisconnect, 1, timeout ? 3000 : 600), timeout != 0) << timeout;
  }
}

TEST(SocksTcpServer, ConnectDataDisconnectAndGoesOnAccepting) {
  Recorder rec;
  unaSocks socks;
  rec.attach(socks);
  const uint32_t id = socks.createServer("0", IPPROTO_TCP, "127.0.0.1", 0, 3, true);
  ASSERT_TRUE(rec.waitFor(unaseServerListen));
  const uint16_t port = serverPort(socks, id);
  {
    // A client that resets before it is accepted does not stop the listener.
    Peer r(SOCK_STREAM);
    ASSERT_TRUE(r.connectTo(port));
    // Linger switched on with a time of 0 makes close send a reset instead of the normal shutdown.
    // The socket closes at the end of this block.
    linger l{1, 0};
    ::setsockopt(r.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  Peer a(SOCK_STREAM);
  ASSERT_TRUE(a.connectTo(port));
  ::send(a.fd(), "hello", 5, MSG_NOSIGNAL);
  ASSERT_TRUE(rec.waitFor(unaseServerData));
  a.close();
  // Asks for 2 because the client that reset is also reported with a connect and a disconnect; the
  // second disconnect is a's.
  ASSERT_TRUE(rec.waitFor(unaseServerDisconnect, 2));
  Peer b(SOCK_STREAM);
  ASSERT_TRUE(b.connectTo(port));
  ASSERT_TRUE(rec.waitFor(unaseServerConnect, 3));
  const std::string back = "back";
  // b has sent nothing, so the latest event is its connect and carries the id to reply to.
  const uint32_t conn = rec.events().back().conn;
  EXPECT_EQ(socks.socksSend(id, conn, back.data(), 4, 2000, true), 0);
  char buf[8] = {};
  EXPECT_EQ(::recv(b.fd(), buf, sizeof buf, 0), 4);
  socks.closeThread(id);
  ASSERT_TRUE(rec.waitFor(unaseServerStop));
  // Three connect and disconnect pairs are expected: the reset client, a, and b, whose disconnect
  // comes from closing the server and so precedes the stop.
  EXPECT_EQ(without(rec.kinds(), unaseServerData),
            (std::vector<unaSocketEvent>{unaseServerListen, unaseServerConnect, unaseServerDisconnect,
                                         unaseServerConnect, unaseServerDisconnect, unaseServerConnect,
                                         unaseServerDisconnect, unaseServerStop}));
  std::string all;
  for (const auto& e : rec.events())
    if (e.ev == unaseServerData) all += e.data;
  // The pieces are joined before comparing, so the check holds however TCP split the five bytes.
  EXPECT_EQ(all, "hello");
}

TEST(SocksClient, TcpConnectDataAndPeerClose) {
  Peer listener(SOCK_STREAM);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);
  Recorder rec;
  unaSocks socks;
  rec.attach(socks);
  uint32_t conn = 0;
  const uint32_t id = socks.createConnection("127.0.0.1", std::to_string(listener.port()), "0", "0.0.0.0", true,
                                             IPPROTO_TCP, &conn);
  ASSERT_NE(id, 0u);
  // The id is already filled in when createConnection returns, before any connect event has been
  // waited for.
  EXPECT_EQ(conn, 4000u);
  const int a = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(rec.waitFor(unaseClientConnect));
  ::send(a, "data", 4, MSG_NOSIGNAL);
  ASSERT_TRUE(rec.waitFor(unaseClientData));
  ::close(a);
  ASSERT_TRUE(rec.waitFor(unaseClientDisconnect));
  // The peer's close ends the client with a disconnect alone; no error event goes with it.
  EXPECT_EQ(rec.kinds(), (std::vector<unaSocketEvent>{unaseClientConnect, unaseClientData, unaseClientDisconnect}));
  for (const auto& e : rec.events()) EXPECT_EQ(e.conn, 4000u);
}

TEST(SocksTcpServer, SlowHandlersLoseNoByte) {
  // A handler that holds the first delivery while the peer sends more than the
  // per-connection limit: the rest waits in TCP's flow control, nothing is dropped.
  unaSocks socks;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  size_t received = 0;
  socks.setEventHandler([&](unaSocks*, unaSocketEvent ev, uint32_t, uint32_t, const void*, uint32_t n) {
    if (ev != unaseServerData) return;
    std::unique_lock lock(m);
    received += n;
    cv.notify_all();
    // Waiting releases m, so the test thread can read received and set release meanwhile. Once
    // release is true, later deliveries pass straight through. The 10 second limit keeps a failed
    // test from blocking the handler for good.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  });
  const uint32_t id = socks.createServer("0", IPPROTO_TCP, "127.0.0.1", 0, 3, true);
  const uint16_t port = serverPort(socks, id);
  Peer a(SOCK_STREAM);
  ASSERT_TRUE(a.connectTo(port));
  const size_t total = 6u * 1024 * 1024;
  // Sends from its own thread because send blocks once the buffers on both sides are full, which
  // is the state this test wants to reach; the test thread must stay free to release the handler.
  std::thread sender([&] {
    std::vector<char> block(64 * 1024, 'x');
    size_t sent = 0;
    while (sent < total) {
      const ssize_t n = ::send(a.fd(), block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
      // An error ends the loop early; received then stays below the total and the last check
      // fails.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return received > 0; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the socket thread reads up to the limit meanwhile
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Joined only after the release: with the handler still held, the sender could be stuck in send.
  sender.join();
  {
    std::unique_lock lock(m);
    // All 6 MiB, or 6291456 bytes, must arrive. The sender being done does not mean that the
    // handler has seen everything, hence another wait.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return received == total; })) << received;
  }
  socks.closeThread(id);
}

TEST(SocksClient, FailedConnectRaisesStartupErrorThenDisconnect) {
  uint16_t closed;
  {
    // Takes a port from the system and gives it back at the end of the block, leaving a number
    // that nobody listens on, so the connect is refused.
    Peer p(SOCK_STREAM);
    closed = p.port();
  }
  Recorder rec;
  unaSocks socks;
  rec.attach(socks);
  const uint32_t id = socks.createConnection("127.0.0.1", std::to_string(closed), "0", "0.0.0.0", false, IPPROTO_TCP,
                                             nullptr);
  ASSERT_TRUE(socks.activate(id));
  ASSERT_TRUE(rec.waitFor(unaseClientDisconnect));
  auto ev = rec.events();
  // Exactly two events: the connection was never made, so no connect event is raised, yet the
  // disconnect still comes as the closing event.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].ev, unaseThreadStartupError);
  EXPECT_EQ(ev[0].conn, 4000u);
  EXPECT_EQ(ev[1].ev, unaseClientDisconnect);
  EXPECT_EQ(ev[1].conn, 4000u);
  EXPECT_EQ(socks.thread(id)->lastError(), ws::WSAECONNREFUSED);
}

TEST(SocksClient, UdpClientEndsOnPortUnreachable) {
  uint16_t closed;
  {
    Peer p(SOCK_DGRAM);
    closed = p.port();
  }
  Recorder rec;
  unaSocks socks;
  rec.attach(socks);
  uint32_t conn = 0;
  const uint32_t id = socks.createConnection("127.0.0.1", std::to_string(closed), "0", "0.0.0.0", true, IPPROTO_UDP,
                                             &conn);
  // A UDP connect exchanges nothing with the other side, so the connect event comes even though
  // nobody has the port.
  ASSERT_TRUE(rec.waitFor(unaseClientConnect));
  EXPECT_EQ(socks.socksSend(id, 4000, "x", 1, 2000, true), 0);
  ASSERT_TRUE(rec.waitFor(unaseClientDisconnect));
  EXPECT_EQ(rec.kinds(), (std::vector<unaSocketEvent>{unaseClientConnect, unaseClientDisconnect}));
  // The first datagram draws an ICMP port unreachable. It is reported as a reset connection, not
  // as a refused one as with TCP.
  EXPECT_EQ(socks.thread(id)->lastError(), ws::WSAECONNRESET);
}

TEST(SocksServer, FailedBindRaisesStartupErrorThenStop) {
  for (int proto : {IPPROTO_UDP, IPPROTO_TCP}) {
    Peer taken(proto == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM);
    // On Linux two TCP sockets that both set SO_REUSEADDR can share a port while neither listens;
    // listening makes the second bind fail in any case.
    if (proto == IPPROTO_TCP) ::listen(taken.fd(), 1);
    Recorder rec;
    unaSocks socks;
    rec.attach(socks);
    socks.createServer(std::to_string(taken.port()), proto, "127.0.0.1", 0, 3, true);
    ASSERT_TRUE(rec.waitFor(unaseServerStop));
    auto ev = rec.events();
    // No listen event may appear between the two: the server never got as far as listening, and
    // its stop still follows the error.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].ev, unaseThreadStartupError);
    EXPECT_EQ(ev[0].conn, 3999u);
    EXPECT_EQ(ev[1].ev, unaseServerStop);
  }
}

TEST(SocksPool, GrowsByEightForAFifthSocket) {
  unaSocks socks;
  EXPECT_EQ(socks.poolSize(), 4u);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(socks.createServer("0", IPPROTO_UDP, "127.0.0.1", 0, 3, true));
  // The fifth socket finds all 4 places taken, and the pool grows by 8 to 12.
  EXPECT_EQ(socks.poolSize(), 12u);
  // Ids run from 1 to 5 across the growth. They start at 1 because 0 stands for failure in the
  // other tests' checks.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
}

}  // namespace
}  // namespace velmo::media
