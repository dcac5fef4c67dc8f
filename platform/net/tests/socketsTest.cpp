/*
 * Exercises the server and client sockets against real loopback connections: arrival order,
 * closing, slow peers, resets, ports in use, exhausted descriptors and failed connects. Loop and
 * sockets share the test's thread, so notifications that come through the loop arrive only while a
 * test runs it, and the handlers record them in plain containers without locks. Extra threads
 * appear only where a sender or a reader has to work beside that thread.
 */
#include "platform/net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/loop/loop.h"
#include "tests/support/loopbackSocket.h"

namespace {

using namespace velmo;
using net::ConnectionPtr;
using test_support::LoopbackPeer;

// Keeps a listening server whose handlers log what happens. The loop is declared before the server
// and so outlives it. The logs are destroyed before the server, which is harmless because the
// server's destructor clears its handlers before it closes the remaining connections.
class ServerSockets : public ::testing::Test {
protected:
  void SetUp() override {
    auto& e = server.events();
    e.onConnect = [this](const ConnectionPtr& c) { connects.push_back(c); };
    e.onDisconnect = [this](const ConnectionPtr& c) { disconnects.push_back(c->handle()); };
    e.onRead = [this](const ConnectionPtr& c) { received[c->handle()] += c->receiveAll(); };
    e.onError = [this](const ConnectionPtr&, int& code) {
      errors.push_back(code);
      code = 0;
    };
    server.setPort(0);
    server.open();
    // Read after open(), since boundPort() gives 0 while nothing listens.
    port = server.boundPort();
  }
  bool serveUntil(const std::function<bool()>& done) { return loop.runUntil(done, 3000); }

  loop::Loop loop;
  net::ServerSocket server{loop};
  uint16_t port = 0;
  std::vector<ConnectionPtr> connects;
  std::vector<int32_t> disconnects;
  std::map<int32_t, std::string> received;
  std::vector<int> errors;
};

TEST_F(ServerSockets, AnnouncesReadsAndDropsConnectionsInArrivalOrder) {
  LoopbackPeer a(port), b(port);
  ASSERT_TRUE(serveUntil([&] { return connects.size() == 2; }));
  auto list = server.connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], connects[0]);
  EXPECT_EQ(list[0]->remoteAddress(), "127.0.0.1");
  EXPECT_NE(list[0]->handle(), 0);
  EXPECT_LT(list[0]->handle(), list[1]->handle());
  ASSERT_TRUE(a.send("hello"));
  ASSERT_TRUE(b.send("there"));
  ASSERT_TRUE(
      serveUntil([&] { return received[list[0]->handle()] == "hello" && received[list[1]->handle()] == "there"; }));
  const int32_t first = list[0]->handle();
  // The server learns of this through a read that returns 0 bytes: receiveAll() marks the peer as
  // closed, and the connection is finished once the read handler returns.
  a.close();
  ASSERT_TRUE(serveUntil([&] { return disconnects.size() == 1; }));
  EXPECT_EQ(disconnects[0], first);
  EXPECT_EQ(server.activeConnections(), 1u);
  // A later connection never gets an old handle back.
  LoopbackPeer c(port);
  ASSERT_TRUE(serveUntil([&] { return connects.size() == 3; }));
  std::set<int32_t> handles;
  for (auto& conn : connects) handles.insert(conn->handle());
  // The set merges equal handles, so three entries for three connections prove that none was
  // repeated, including that of the closed one.
  EXPECT_EQ(handles.size(), 3u);
}

TEST_F(ServerSockets, ClosingTheListenerNotifiesEveryConnection) {
  LoopbackPeer a(port), b(port);
  ASSERT_TRUE(serveUntil([&] { return connects.size() == 2; }));
  // Closing finishes each connection directly instead of posting to the loop, so the checks below
  // need no further loop run.
  server.close();
  EXPECT_EQ(disconnects.size(), 2u);  // before close() returned
  EXPECT_FALSE(server.active());
  EXPECT_EQ(server.activeConnections(), 0u);
  EXPECT_TRUE(a.seesEof());
  EXPECT_TRUE(b.seesEof());
}

TEST_F(ServerSockets, CloseFromInsideANotificationFinishesAfterIt) {
  server.events().onRead = [this](const ConnectionPtr& c) {
    received[c->handle()] += c->receiveAll();
    // close() marks the connection closed at once, which is why the send below is refused, but
    // only posts the finishing. The loop notification finishes it as soon as this handler returns;
    // the posted call then finds it already notified, so one disconnect is logged.
    c->close();
    EXPECT_TRUE(disconnects.empty());  // not under our feet
    EXPECT_EQ(c->send(std::make_shared<const std::string>("late")), net::SendResult::Closed);
  };
  LoopbackPeer a(port);
  ASSERT_TRUE(a.send("x"));
  ASSERT_TRUE(serveUntil([&] { return disconnects.size() == 1; }));
  EXPECT_TRUE(a.seesEof());
}

TEST_F(ServerSockets, QueuedBytesReachThePeerBeforeALocalClose) {
  LoopbackPeer a(port);
  ASSERT_TRUE(serveUntil([&] { return connects.size() == 1; }));
  auto c = connects[0];
  c->sendText("accept;");
  c->sendText("chat;");
  c->close();
  ASSERT_TRUE(serveUntil([&] { return disconnects.size() == 1; }));
  // 7 + 5 = 12 bytes, in the order sent.
  EXPECT_EQ(a.read(12), "accept;chat;");
  EXPECT_TRUE(a.seesEof());
}

// Messages of a fixed pattern: 4-byte length, then bytes all equal to the low byte of the length.
std::shared_ptr<const std::string> patterned(uint32_t payload) {
  // A payload of 10000 (0x2710) makes a message of 10004 bytes whose body is all 0x10, so a torn
  // or mixed message shows up as a wrong byte or length.
  std::string m(4 + payload, char(payload & 0xFF));
  std::memcpy(m.data(), &payload, 4);
  return std::make_shared<const std::string>(std::move(m));
}

TEST(SlowPeer, DropsWholeFramesThenClosesPastTheHardCap) {
  loop::Loop loop;
  // Droppable messages are refused above 200,000 queued bytes, and the connection closes above
  // 2,000,000.
  net::QueueLimits limits{200 * 1000, 2 * 1000 * 1000};
  net::ServerSocket server(loop, limits);
  std::vector<ConnectionPtr> connects;
  bool disconnected = false;
  server.events().onConnect = [&](const ConnectionPtr& c) { connects.push_back(c); };
  server.events().onDisconnect = [&](const ConnectionPtr&) { disconnected = true; };
  server.setPort(0);
  server.open();
  LoopbackPeer peer(server.boundPort(), {.receiveBuffer = 4096});
  ASSERT_TRUE(loop.runUntil([&] { return connects.size() == 1; }, 3000));
  auto c = connects[0];
  // From another thread, as the streaming thread sends frames.
  int dropped = 0, queued = 0;
  // The loop does not run meanwhile, so once the kernel's buffers are full the queue only grows
  // until frames are dropped.
  std::thread sender([&] {
    for (int i = 0; i < 2000; ++i) {
      const auto r = c->send(patterned(10000 + i), net::SendKind::Droppable);
      dropped += r == net::SendResult::Dropped;
      queued += r == net::SendResult::Queued;
    }
  });
  sender.join();
  EXPECT_GT(dropped, 0);
  EXPECT_GT(queued, 0);
  // The limit is compared before a message is added, so the queue may end above it by the last
  // frame let in.
  EXPECT_LE(c->queuedBytes(), limits.dropAbove + 11000);
  // Other messages are never dropped; what the peer reads are whole messages in order.
  EXPECT_NE(c->send(patterned(7)), net::SendResult::Dropped);
  // Reads on its own thread because this one must run the loop, which flushes the queue as the
  // peer makes room.
  std::thread reader([&] {
    std::string head = peer.read(4);
    uint32_t last = 0;
    while (head.size() == 4) {
      uint32_t length;
      std::memcpy(&length, head.data(), 4);
      const std::string body = peer.read(length);
      ASSERT_EQ(body.size(), length);
      ASSERT_EQ(body.find_first_not_of(char(length & 0xFF)), std::string::npos);
      if (length == 7) break;
      // Frame lengths rise by one per send, so dropped frames leave gaps but the order must still
      // be strictly increasing.
      EXPECT_GT(length, last);
      last = length;
      head = peer.read(4);
    }
  });
  loop.runUntil([&] { return c->queuedBytes() == 0; }, 5000);
  reader.join();
  EXPECT_EQ(c->queuedBytes(), 0u);
  // Past the hard cap the connection closes.
  LoopbackPeer stalled(server.boundPort(), {.receiveBuffer = 4096});
  ASSERT_TRUE(loop.runUntil([&] { return connects.size() == 2; }, 3000));
  net::SendResult last = net::SendResult::Sent;
  // Nobody reads and the loop stands still, so at 20,004 bytes each about a hundred queued
  // messages pass the cap. The send that passes it returns Closed itself; the disconnect is posted
  // and needs the loop below.
  for (int i = 0; i < 2000 && last != net::SendResult::Closed; ++i) last = connects[1]->send(patterned(20000));
  EXPECT_EQ(last, net::SendResult::Closed);
  ASSERT_TRUE(loop.runUntil([&] { return disconnected; }, 3000));
}

TEST_F(ServerSockets, APeerResetDuringSendsRaisesNoSignal) {
  LoopbackPeer a(port);
  ASSERT_TRUE(serveUntil([&] { return connects.size() == 1; }));
  a.reset();
  auto c = connects[0];
  // Either a failing send or a read on the loop may discover the reset. The local pointer keeps
  // the connection object valid after it is finished.
  for (int i = 0; i < 50 && !c->closed(); ++i) {
    c->send(patterned(60000));
    loop.runFor(2);
  }
  EXPECT_TRUE(c->closed());
  ASSERT_TRUE(serveUntil([&] { return disconnects.size() == 1; }));
}

TEST_F(ServerSockets, PortInUseFailsWithTextAndReopenRightAfterCloseWorks) {
  net::ServerSocket second(loop);
  second.setPort(port);
  try {
    second.open();
    FAIL() << "opened a port in use";
  } catch (const net::SocketError& e) {
    // The text comes from strerror for the failed bind or listen, with the port appended.
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  LoopbackPeer a(port);
  ASSERT_TRUE(serveUntil([&] { return connects.size() == 1; }));
  server.close();
  // The configured port is still 0, which would pick a free port instead of reusing this one.
  server.setPort(port);
  EXPECT_NO_THROW(server.open());
  EXPECT_TRUE(server.active());
}

double threadCpuSeconds() {
  timespec ts{};
  // Counts only time this thread spends on a processor, so waiting in the loop adds almost
  // nothing.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Out of descriptors, the listener takes the connection off its backlog and closes it (the
// peer sees the end at once) instead of being told of it again and again; once descriptors
// are free it accepts as before.
TEST_F(ServerSockets, OutOfDescriptorsRefusesWithoutSpinningAndAcceptsAgain) {
  LoopbackPeer warm(port);
  ASSERT_TRUE(serveUntil([&] { return connects.size() == 1; }));
  // Both made now: connecting needs no new descriptor.
  test_support::LoopbackSocket refused, later;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, so it can be raised again afterwards. At 512 or less, opening
  // fails before the 1024 bound on fillers is reached.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; fillers.size() < 1024 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // The kernel completes the connect from the listener's backlog, before the server accepts
  // anything.
  ASSERT_TRUE(refused.connectTo(port));
  char c;
  // recv returning 0 means the server closed its end; MSG_DONTWAIT keeps the check from blocking
  // the loop that has to do it.
  ASSERT_TRUE(serveUntil([&] { return ::recv(refused.fd(), &c, 1, MSG_DONTWAIT) == 0; }));
  const double before = threadCpuSeconds();
  loop.runFor(200);
  EXPECT_LT(threadCpuSeconds() - before, 0.1);  // a spinning loop would use all of it
  // A refused connection is never announced, so only the first one is counted.
  EXPECT_EQ(connects.size(), 1u);

  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(later.connectTo(port));
  EXPECT_TRUE(serveUntil([&] { return connects.size() == 2; }));
}

TEST(ClientSockets, ConnectsSendsAndReportsAFailedConnect) {
  loop::Loop loop;
  net::ServerSocket server(loop);
  std::string got;
  server.events().onRead = [&](const ConnectionPtr& c) { got += c->receiveAll(); };
  server.setPort(0);
  server.open();
  net::ClientSocket client(loop);
  bool connected = false;
  client.events().onConnect = [&](const ConnectionPtr&) { connected = true; };
  client.setAddress("localhost");
  client.setPort(server.boundPort());
  client.open();
  // The connection is listed as soon as open() returns, though active() stays false until the
  // connect completes.
  client.connection()->sendText("early");  // queued until the connect completes
  ASSERT_TRUE(loop.runUntil([&] { return connected; }, 3000));
  EXPECT_TRUE(client.active());
  client.connection()->sendText("+late");
  ASSERT_TRUE(loop.runUntil([&] { return got == "early+late"; }, 3000));
  client.close();
  EXPECT_FALSE(client.active());

  // Taken before the close, after which boundPort() gives 0. With the listener gone, connecting to
  // this port is refused.
  const uint16_t deadPort = server.boundPort();
  server.close();
  net::ClientSocket refused(loop);
  int error = 0;
  refused.events().onError = [&](const ConnectionPtr&, int& code) {
    error = code;
    code = 0;
  };
  refused.setAddress("127.0.0.1");
  refused.setPort(deadPort);
  refused.open();
  // The refusal arrives through the loop, as the socket's pending error, and not as an exception
  // from open().
  ASSERT_TRUE(loop.runUntil([&] { return error != 0; }, 3000));
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_FALSE(refused.active());
  net::ClientSocket bad(loop);
  bad.setAddress("not an address");
  bad.setPort(80);
  // Text that is no IPv4 address is rejected before a socket is created, so this failure is thrown
  // at once.
  EXPECT_THROW(bad.open(), net::SocketError);
}

}  // namespace
