/*
 * Drives a session server over real loopback sockets while the test itself turns the event loop.
 * The viewers are blocking sockets on the test's own thread, so the server mostly moves only
 * inside serveUntil, runFor or runUntil, and a test turns the loop before it reads what the server
 * should have sent or closed. The server's callbacks land in a recorder, from which tests take
 * connection handles by event index and check what was announced, in which order. Two rigs share
 * this shape: a fixture with the server's default limits and one that takes admission limits.
 * Tests that need the loop to run while something else blocks or produces frames use a second
 * thread and join it before checking results.
 */
#include "server_control/SessionServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "contract/session/SessionDocuments.h"
#include "contract/session/SessionProtocol.h"
#include "platform/loop/loop.h"
#include "server_control/FramePath.h"
#include "server_control/tests/FakeEncoder.h"
#include "tests/support/loopbackSocket.h"

namespace {

using namespace velmo;
using namespace velmo::server_control;
using namespace velmo::session;
using fakes::FakeEncoder;

// A request with callback: cbport 5000 is expected back both as the port and as the callback port,
// and cbaport 5001 as the audio port.
const std::string kAuthY =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><info><auth>bob</auth><cb>Y</cb>"
    "<cbport>5000</cbport><cbaport>5001</cbaport></info>";
// A request without callback: its empty port elements must come out as 0.
const std::string kAuthN =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><info><auth>ann</auth><cb>N</cb>"
    "<cbport></cbport><cbaport></cbaport></info>";

// A viewer on a blocking loopback socket.
class Viewer : public test_support::LoopbackPeer {
public:
  // EXPECT, since gtest's fatal assertions cannot be used in a constructor; a viewer that fails to
  // connect marks the test failed but lets it run on.
  explicit Viewer(uint16_t port, int receiveBuffer = 0) : LoopbackPeer(port, {.receiveBuffer = receiveBuffer}) {
    EXPECT_TRUE(connected());
  }
  // From another loopback address.
  Viewer(uint16_t port, const char* from) : LoopbackPeer(port, {.localAddress = from}) { EXPECT_TRUE(connected()); }
  // A failed ASSERT here returns from this helper only, not from the test that called it.
  void send(const std::string& bytes) { ASSERT_TRUE(LoopbackPeer::send(bytes)); }
  void sendMessage(int32_t type, const std::string& payload) { send(BuildSessionMessage(type, payload)); }
  // One whole message, or type -1 at EOF / time-out.
  std::pair<int32_t, std::string> next() {
    // The header is two 32-bit integers in the machine's byte order, type then length. Fewer than
    // eight bytes means the stream ended or the wait ran out.
    std::string header = read(8);
    if (header.size() < 8) return {-1, {}};
    int32_t type, length;
    std::memcpy(&type, header.data(), 4);
    std::memcpy(&length, header.data() + 4, 4);
    // The length counts the payload alone, without the eight header bytes.
    return {type, read(std::size_t(length))};
  }
  bool eof() { return seesEof(); }
  void setTimeout(int ms) { setReceiveTimeout(ms); }
  // Without waiting: the peer closed (or reset) and nothing is left to read.
  bool closedByPeer() {
    char c;
    // MSG_PEEK leaves a waiting byte for next(), and MSG_DONTWAIT keeps this usable as a loop
    // condition, where blocking would stop the server that has to do the closing. Unread data
    // makes the answer false, even if the peer has closed behind it.
    const ssize_t n = ::recv(fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

// Keeps callbacks in order of arrival. It needs no lock because the loop that delivers them is run
// by the thread that reads them.
struct Recorded : SessionServerEvents {
  struct Auth {
    std::string ip;
    int32_t port;
    std::string auth;
    bool callback;
    int32_t handle, callbackPort, callbackAudioPort;
  };
  std::vector<std::pair<std::string, int32_t>> socketEvents;
  std::string onlyFrom = "127.0.0.1";  // every event's address, unless empty
  std::vector<Auth> auths;
  std::vector<std::string> chats;
  // Runs inside the server's own callback, so a test can call back into the server at that point.
  // The request is already recorded by then.
  std::function<void(const Auth&)> onAuth;

  void OnSocketEvent(const std::string& name, const std::string& address, int32_t handle) override {
    if (!onlyFrom.empty()) {
      EXPECT_EQ(address, onlyFrom);
    }
    socketEvents.emplace_back(name, handle);
  }
  void OnAuthorizationRequestReceived(const std::string& ip, int32_t port, const std::string& auth, bool callback,
                                      int32_t handle, int32_t cbPort, int32_t cbaPort) override {
    auths.push_back({ip, port, auth, callback, handle, cbPort, cbaPort});
    if (onAuth) onAuth(auths.back());
  }
  void OnChatMessageReceived(const std::string& text) override { chats.push_back(text); }
};

// Builds a frame whose payload carries its kind in byte 0 and its index in bytes 1 to 4, the rest
// zero, so a reader can tell which frames arrived. The size must be at least 5 to hold both.
std::shared_ptr<const std::string> frameMessage(char kind, uint32_t index, std::size_t size = 64) {
  std::string payload(size, '\0');
  payload[0] = kind;
  std::memcpy(payload.data() + 1, &index, 4);
  return std::make_shared<const std::string>(BuildSessionMessage(smVideoFrame, payload));
}

class SessionServerTest : public ::testing::Test {
protected:
  // Port 0 lets the system pick a free port, so the real number is known only after open.
  void SetUp() override {
    server.open(0);
    port = server.boundPort();
  }
  bool serveUntil(const std::function<bool()>& done) { return loop.runUntil(done, 3000); }
  // The index counts every socket event, not just connects: connectedHandle(1) waits until two
  // events exist and returns the second one's handle. A DISCONNECT in between uses up an index
  // too.
  int32_t connectedHandle(std::size_t i) {
    EXPECT_TRUE(serveUntil([&] { return events.socketEvents.size() > i; }));
    return events.socketEvents[i].second;
  }

  // The server is built from the three members above it. Declared last of the four, it is built
  // after them and destroyed before them; keep this order.
  loop::Loop loop;
  Recorded events;
  FramePath framePath{FakeEncoder::fresh()};
  SessionServer server{loop, events, framePath};
  uint16_t port = 0;
};

TEST_F(SessionServerTest, ANewViewerGetsTheFormatFirstAndIsAnnounced) {
  Viewer viewer(port);
  const int32_t handle = connectedHandle(0);
  EXPECT_EQ(events.socketEvents[0].first, "CONNECT");
  EXPECT_NE(handle, 0);
  auto [type, payload] = viewer.next();
  EXPECT_EQ(type, smVideoFormat);
  // The size is 0x0 because this test gives the frame path no picture size.
  EXPECT_EQ(payload, WriteFormatInfo(0, 0));
  EXPECT_NE(payload.find("<videoformat>0x0</videoformat>"), std::string::npos);
  // The count includes viewers that are still waiting to be accepted.
  EXPECT_EQ(server.zolGetNumConnectedClients(), 1);
}

TEST_F(SessionServerTest, AuthorisationRequestsCarryTheirValues) {
  Viewer a(port), b(port);
  const int32_t ha = connectedHandle(0), hb = connectedHandle(1);
  // Both requests arrive in pieces, interleaved.
  const std::string ma = BuildSessionMessage(smAuthRequest, kAuthY), mb = BuildSessionMessage(smAuthRequest, kAuthN);
  // Five bytes end inside the eight-byte header, while the other viewer's thirty end inside its
  // payload. Running the loop in between makes the server hold both unfinished messages at once,
  // each for its own connection.
  a.send(ma.substr(0, 5));
  b.send(mb.substr(0, 30));
  loop.runFor(20);
  a.send(ma.substr(5));
  b.send(mb.substr(30));
  ASSERT_TRUE(serveUntil([&] { return events.auths.size() == 2; }));
  // The two requests may be handled in either order, so they are told apart by handle.
  for (const auto& auth : events.auths) {
    if (auth.handle == ha) {
      EXPECT_EQ(auth.auth, "bob");
      EXPECT_TRUE(auth.callback);
      EXPECT_EQ(auth.port, 5000);
      EXPECT_EQ(auth.callbackPort, 5000);
      EXPECT_EQ(auth.callbackAudioPort, 5001);
    } else {
      EXPECT_EQ(auth.handle, hb);
      EXPECT_EQ(auth.auth, "ann");
      EXPECT_FALSE(auth.callback);
      EXPECT_EQ(auth.port, 0);
      EXPECT_EQ(auth.callbackAudioPort, 0);
    }
    EXPECT_EQ(auth.ip, "127.0.0.1");
  }
  // Without the header the request is ignored, the connection stays.
  a.sendMessage(smAuthRequest, "<info><auth>x</auth></info>");
  // A valid request on the same connection shows that it is still being read.
  a.sendMessage(smAuthRequest, kAuthY);
  ASSERT_TRUE(serveUntil([&] { return events.auths.size() == 3; }));
}

// An AuthInfo whose auth element carries that many attributes (short distinct names, so that
// 7,000 of them fit in a short message).
std::string authInfoWithAttributes(std::size_t count) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><info><auth";
  for (std::size_t i = 0; i < count; ++i) {
    doc += ' ';
    // Writes i as three base-26 letters, lowest digit first: 0 gives aaa, 1 gives baa, 26 gives
    // aba. That is 17,576 distinct names, and each attribute takes seven bytes, so 7,000 of them
    // take 49,000.
    for (std::size_t n = i, k = 0; k < 3; ++k, n /= 26) doc += char('a' + n % 26);
    doc += "=''";
  }
  return doc + ">bob</auth><cb>N</cb><cbport></cbport><cbaport></cbaport></info>";
}

TEST_F(SessionServerTest, AuthInfoPastTheDocumentBoundsClosesItsConnectionAndHoldsNoHostCall) {
  const std::string hostile = BuildSessionMessage(smAuthRequest, authInfoWithAttributes(7000));
  // The message must be within the length limit, or the connection would be closed for its length
  // and the document bounds would go untested.
  ASSERT_LE(hostile.size(), std::size_t(kMaxOtherPayloadLen));
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 4; ++i) viewers.push_back(std::make_unique<Viewer>(port));
  // Waits for the fourth CONNECT, so that all four are registered before the timing starts.
  connectedHandle(3);

  // A host thread calls into the loop again and again while the documents arrive, each call
  // waiting for its answer.
  std::atomic<bool> sent{false}, done{false};
  // Not atomic: the host thread alone writes it, and the test reads it after the join.
  std::chrono::steady_clock::duration longest{};
  std::thread host([&] {
    while (!sent) std::this_thread::yield();
    for (int call = 0; call < 50; ++call) {
      std::promise<void> answered;
      const auto asked = std::chrono::steady_clock::now();
      // The task runs on the loop's thread, so the time to its answer is the time the loop was
      // kept busy by other work.
      loop.post([&] { answered.set_value(); });
      if (answered.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) break;
      longest = std::max(longest, std::chrono::steady_clock::now() - asked);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  for (auto& v : viewers) v->send(hostile);
  sent = true;
  // Kept in a variable and checked after the join: an ASSERT that returned here would destroy a
  // joinable thread and end the whole program.
  const bool closed = serveUntil([&] {
    return std::count_if(events.socketEvents.begin(), events.socketEvents.end(),
                         [](const auto& e) { return e.first == "DISCONNECT"; }) == 4;
  });
  // The loop has to keep turning after the connections are gone, because the host thread's
  // remaining calls still wait for answers.
  loop.runUntil([&] { return done.load(); }, 30000);
  host.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(events.auths.empty());
  // Far under what parsing those documents costs (seconds).
  EXPECT_LT(longest, std::chrono::milliseconds(250));
  for (auto& v : viewers) {
    EXPECT_EQ(v->next().first, smVideoFormat);
    EXPECT_TRUE(v->eof());
  }
  // A request within the bounds is served as before.
  Viewer fair(port);
  fair.sendMessage(smAuthRequest, kAuthN);
  ASSERT_TRUE(serveUntil([&] { return events.auths.size() == 1; }));
  EXPECT_EQ(events.auths[0].auth, "ann");
}

TEST_F(SessionServerTest, AdmissionNamesAnOpenConnectionAndGatesFramesAndChat) {
  Viewer accepted(port), waiting(port);
  const int32_t ha = connectedHandle(0), hw = connectedHandle(1);
  EXPECT_EQ(accepted.next().first, smVideoFormat);
  EXPECT_EQ(waiting.next().first, smVideoFormat);
  server.zolAcceptRequest(hw + 1000, "nobody");  // no such connection: nothing recorded
  EXPECT_FALSE(server.isAccepted(hw + 1000));
  server.zolAcceptRequest(ha, "host1");
  // Accepting twice is deliberate: each call sends its own accept message, and the viewer stays
  // accepted.
  server.zolAcceptRequest(ha, "host1");
  EXPECT_TRUE(server.isAccepted(ha));
  EXPECT_FALSE(server.isAccepted(hw));
  loop.runFor(10);
  EXPECT_EQ(accepted.next(), std::make_pair(int32_t(smAccept), std::string("host1")));
  EXPECT_EQ(accepted.next(), std::make_pair(int32_t(smAccept), std::string("host1")));
  server.DistributeFrame(frameMessage('K', 1), true);
  loop.runFor(10);  // the loop thread sends it
  // Handle 0 addresses every admitted viewer; a handle of its own reaches that viewer even while
  // it waits.
  server.zolSendChatMessage("to all", 0);
  server.zolSendChatMessage("to you", hw);
  loop.runFor(10);
  auto frame = accepted.next();
  EXPECT_EQ(frame.first, smVideoFrame);
  EXPECT_EQ(frame.second[0], 'K');
  EXPECT_EQ(accepted.next(), std::make_pair(int32_t(smChat), std::string("to all")));
  // The waiting viewer gets neither the frame nor the broadcast, only what was meant for it.
  EXPECT_EQ(waiting.next(), std::make_pair(int32_t(smChat), std::string("to you")));
  // Chat from a viewer that was not admitted does not reach the host.
  waiting.sendMessage(smChat, "spam");
  // An empty chat is still a message and must reach the host as an empty string.
  accepted.sendMessage(smChat, "");
  accepted.sendMessage(smChat, "hi");
  ASSERT_TRUE(serveUntil([&] { return events.chats.size() == 2; }));
  EXPECT_EQ(events.chats, (std::vector<std::string>{"", "hi"}));
}

// What the relay asks of an address (who may listen to the audio), and when it asks again.
TEST_F(SessionServerTest, AnAddressStandsAdmittedWhileOneOfItsConnectionsIs) {
  int changes = 0;
  // Expected to fire for each accept and for each admitted connection that goes away, even when
  // the standing of the address stays the same.
  server.onAdmissionChanged = [&] { ++changes; };
  using Standing = SessionServer::Standing;
  EXPECT_EQ(server.standingOf("127.0.0.1"), Standing::none);
  auto first = std::make_unique<Viewer>(port);
  auto second = std::make_unique<Viewer>(port);
  const int32_t h1 = connectedHandle(0), h2 = connectedHandle(1);
  EXPECT_EQ(server.standingOf("127.0.0.1"), Standing::waiting);
  EXPECT_EQ(server.standingOf("127.0.0.2"), Standing::none);
  server.zolAcceptRequest(h1, "host1");
  EXPECT_EQ(server.standingOf("127.0.0.1"), Standing::admitted);
  EXPECT_EQ(changes, 1);
  server.zolAcceptRequest(h2, "host1");
  // The address was admitted already, yet the second accept counts as a change as well.
  EXPECT_EQ(changes, 2);
  // Admitted while one admitted connection of the address is left.
  first.reset();
  ASSERT_TRUE(serveUntil([&] { return changes == 3; }));
  EXPECT_EQ(server.standingOf("127.0.0.1"), Standing::admitted);
  second.reset();
  ASSERT_TRUE(serveUntil([&] { return changes == 4; }));
  EXPECT_EQ(server.standingOf("127.0.0.1"), Standing::none);
  // The hook refers to a local counter, while the server belongs to the fixture and outlives this
  // function, so it must not be called after this point.
  server.onAdmissionChanged = nullptr;
}

TEST_F(SessionServerTest, RejectClosesWithoutAMessage) {
  Viewer viewer(port);
  const int32_t handle = connectedHandle(0);
  EXPECT_EQ(viewer.next().first, smVideoFormat);
  server.zolRejectRequest(handle);
  ASSERT_TRUE(serveUntil([&] { return events.socketEvents.size() == 2; }));
  EXPECT_EQ(events.socketEvents[1], std::make_pair(std::string("DISCONNECT"), handle));
  EXPECT_TRUE(viewer.eof());
}

TEST_F(SessionServerTest, ClosingTheListenerDisconnectsEveryViewer) {
  Viewer a(port), b(port);
  const int32_t ha = connectedHandle(0);
  connectedHandle(1);
  server.zolAcceptRequest(ha, "me");
  server.close();
  // The loop is not run after close, so both DISCONNECT events must have been delivered before it
  // returned: two connects and two disconnects make four.
  EXPECT_EQ(events.socketEvents.size(), 4u);
  EXPECT_EQ(events.socketEvents[2].first, "DISCONNECT");
  EXPECT_EQ(events.socketEvents[3].first, "DISCONNECT");
  EXPECT_FALSE(server.isAccepted(ha));
  EXPECT_EQ(server.zolGetNumConnectedClients(), 0);
}

TEST_F(SessionServerTest, DisconnectOneOrAll) {
  Viewer a(port), b(port), c(port);
  const int32_t ha = connectedHandle(0);
  // Waits until all three are connected; otherwise the count of 2 below could be reached before
  // the third had arrived.
  connectedHandle(2);
  server.zolDisconnectClient(ha, false);
  ASSERT_TRUE(serveUntil([&] { return server.zolGetNumConnectedClients() == 2; }));
  server.zolDisconnectClient(0, true);
  // The count must fall at once, without the loop running. The events may come later, so the next
  // line waits for them: three connects and three disconnects.
  EXPECT_EQ(server.zolGetNumConnectedClients(), 0);
  ASSERT_TRUE(serveUntil([&] { return events.socketEvents.size() == 6u; }));
}

TEST_F(SessionServerTest, HostCallsFromInsideAHandlerAreSafe) {
  Viewer a(port), b(port);
  connectedHandle(1);
  // The first viewer is admitted so that its chat would normally reach the host. Without this the
  // chat would be ignored anyway, and the empty list below would prove nothing.
  server.zolAcceptRequest(events.socketEvents[0].second, "me");
  // The host rejects in the request handler; the chat in the same write is never handled.
  events.onAuth = [&](const Recorded::Auth& auth) { server.zolRejectRequest(auth.handle); };
  // One write for both messages, so the chat can already be in the server's hands when the handler
  // rejects the sender.
  a.send(BuildSessionMessage(smAuthRequest, kAuthN) + BuildSessionMessage(smChat, "after"));
  ASSERT_TRUE(serveUntil([&] { return events.socketEvents.size() == 3; }));
  EXPECT_TRUE(events.chats.empty());
  // Now the host closes the whole listener from inside the handler.
  events.onAuth = [&](const Recorded::Auth&) { server.close(); };
  b.send(BuildSessionMessage(smAuthRequest, kAuthN) + BuildSessionMessage(smChat, "after"));
  // The fourth event is the second viewer's DISCONNECT, after two connects and the first viewer's
  // DISCONNECT.
  ASSERT_TRUE(serveUntil([&] { return events.socketEvents.size() == 4; }));
  loop.runFor(20);
  EXPECT_TRUE(events.chats.empty());
  EXPECT_FALSE(server.active());
}

TEST_F(SessionServerTest, ABrokenStreamClosesThatConnectionOnly) {
  Viewer bad(port), good(port);
  connectedHandle(1);
  std::string header(8, '\0');
  // A negative length, chosen so that header and payload together would come to zero bytes.
  const int32_t type = smChat, length = -8;
  std::memcpy(header.data(), &type, 4);
  std::memcpy(header.data() + 4, &length, 4);
  bad.send(header);
  ASSERT_TRUE(serveUntil([&] { return events.socketEvents.size() == 3; }));
  EXPECT_EQ(events.socketEvents[2].first, "DISCONNECT");
  EXPECT_EQ(server.zolGetNumConnectedClients(), 1);
}

TEST_F(SessionServerTest, AcceptResetsTheKeyFrameCounter) {
  framePath.FilterGraphGraphVideoSizeChanged(160, 120);
  // Three bytes for each pixel: 160 x 120 x 3 = 57,600.
  std::vector<uint8_t> picture(160 * 120 * 3);
  for (int i = 0; i < 3; ++i) framePath.EncodeCurrentFrame(picture.data(), picture.size(), 160, 120);
  EXPECT_EQ(framePath.keyFrameCounter(), 3);
  Viewer viewer(port);
  const int32_t handle = connectedHandle(0);
  EXPECT_EQ(framePath.keyFrameCounter(), 0);  // on connect
  // Moves the counter off zero, so that the zero after the accept is the accept's doing and not
  // left over from the connect.
  framePath.EncodeCurrentFrame(picture.data(), picture.size(), 160, 120);
  server.zolAcceptRequest(handle, "me");
  EXPECT_EQ(framePath.keyFrameCounter(), 0);  // and on accept
}

TEST_F(SessionServerTest, ThePushGetsFramesAsAnAdmittedViewerFromAKeyFrameOn) {
  net::ServerSocket sink(loop);
  sink.open();
  std::string received;
  // Appends, because TCP keeps no message boundaries: one read may hold part of a frame or
  // several.
  sink.events().onRead = [&](const net::ConnectionPtr& c) { received += c->receiveAll(); };
  net::ClientSocket push(loop);
  push.setAddress("127.0.0.1");
  push.setPort(sink.boundPort());
  // Set before open, so that the connection is handed to the server as soon as it exists.
  push.events().onConnect = [&](const net::ConnectionPtr& c) { server.setPushReceiver(c); };
  push.open();
  ASSERT_TRUE(serveUntil([&] { return push.active(); }));
  EXPECT_TRUE(server.hasPushReceiver(push.connection()));
  EXPECT_EQ(server.zolGetNumConnectedClients(), 0);  // not a viewer of the listener
  const auto key = frameMessage('K', 2), delta = frameMessage('D', 3);
  // A delta frame sent before any key frame must be withheld from the new receiver, so the
  // expected bytes start at frame 2.
  server.DistributeFrame(frameMessage('D', 1), false);
  server.DistributeFrame(key, true);
  server.DistributeFrame(delta, false);
  const std::string expected = *key + *delta;
  ASSERT_TRUE(serveUntil([&] { return received.size() >= expected.size(); }));
  EXPECT_EQ(received, expected);
  // Ended: the frames stop.
  server.setPushReceiver(nullptr);
  EXPECT_FALSE(server.hasPushReceiver(push.connection()));
  server.DistributeFrame(frameMessage('K', 4), true);
  // Gives a wrongly sent frame time to arrive before the bytes are compared again.
  loop.runFor(30);
  EXPECT_EQ(received, expected);
}

// Announces a payload without sending any, so the server has only the header to judge by.
std::string headerOnly(int32_t type, int32_t length) {
  std::string header(8, '\0');
  std::memcpy(header.data(), &type, 4);
  std::memcpy(header.data() + 4, &length, 4);
  return header;
}

// A connection not yet admitted is read only for a viewer's short messages.
TEST_F(SessionServerTest, BeforeAdmissionOnlyShortMessagesAreRead) {
  struct Case {
    const char* what;
    bool admitFirst;
    int32_t type;
    int32_t length;  // announced
    bool closes;
  };
  const Case cases[] = {
      {"a frame announced before admission", false, smVideoFrame, 1000000, true},
      {"a long chat before admission", false, smChat, kMaxOtherPayloadLen + 1, true},
      {"an unknown type announcing much", false, 99, 500000, true},
      {"a chat of the short limit", false, smChat, kMaxOtherPayloadLen, false},
      {"a frame once admitted", true, smVideoFrame, 1000000, false},
  };
  // Index of the next case's CONNECT. Each case adds one connect and one disconnect, so the cases
  // start at 0, 2, 4 and so on; this is why the cases that stay open are disconnected at their
  // end.
  std::size_t connects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewer viewer(port);
    const int32_t handle = connectedHandle(connects);
    const std::size_t eventsBefore = events.socketEvents.size();
    connects = eventsBefore + 1;  // its DISCONNECT comes next
    EXPECT_EQ(viewer.next().first, smVideoFormat);
    if (c.admitFirst) {
      server.zolAcceptRequest(handle, "me");
      EXPECT_EQ(viewer.next().first, smAccept);
    }
    // The announcement and all but the last byte of its payload.
    viewer.send(headerOnly(c.type, c.length));
    // Only eight bytes were sent, so the close must follow from the announcement, without waiting
    // for a payload.
    if (c.closes) {
      ASSERT_TRUE(serveUntil([&] { return events.socketEvents.size() > eventsBefore; }));
      EXPECT_EQ(events.socketEvents.back(), std::make_pair(std::string("DISCONNECT"), handle));
      EXPECT_TRUE(viewer.eof());
      continue;
    }
    const std::string payload(std::size_t(c.length) - 1, 'x');
    // substr shortens the last piece by itself: 999,999 bytes go out as fifteen pieces of 65,536
    // and one of 16,959.
    for (std::size_t sent = 0; sent < payload.size(); sent += 65536) viewer.send(payload.substr(sent, 65536));
    loop.runFor(20);
    // The last byte completes the message; a request behind it is handled.
    viewer.send("x" + BuildSessionMessage(smAuthRequest, kAuthN));
    // Read after the send but before the loop runs again, so it is still the count without the new
    // request.
    const std::size_t auths = events.auths.size();
    ASSERT_TRUE(serveUntil([&] { return events.auths.size() > auths; }));
    EXPECT_EQ(events.auths.back().handle, handle);
    server.zolDisconnectClient(handle, false);
    ASSERT_TRUE(serveUntil([&] { return events.socketEvents.size() > eventsBefore; }));
  }
}

// A listener with admission limits of its own.
struct AdmissionRig {
  // The empty braces leave the queue limits at their defaults; only the admission limits differ
  // from the fixture.
  explicit AdmissionRig(AdmissionLimits limits) : server(loop, events, framePath, {}, limits) {
    server.open(0);
    port = server.boundPort();
  }
  bool serveUntil(const std::function<bool()>& done) { return loop.runUntil(done, 3000); }
  std::size_t count(const char* name) {
    return std::size_t(std::count_if(events.socketEvents.begin(), events.socketEvents.end(),
                                     [&](const auto& e) { return e.first == name; }));
  }

  // Members are initialised in the order declared here, so the loop, events and frame path exist
  // when the constructor passes them to the server.
  loop::Loop loop;
  Recorded events;
  FramePath framePath{FakeEncoder::fresh()};
  SessionServer server;
  uint16_t port = 0;
};

TEST(AdmissionLimits, WaitingConnectionsAreCappedAndTheSurplusClosedUnannounced) {
  // Three waiting places, and a time limit of a minute so that no viewer is closed for being slow
  // during the test.
  AdmissionRig rig({3, 60000});
  std::vector<std::unique_ptr<Viewer>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<Viewer>(rig.port));
  ASSERT_TRUE(rig.serveUntil([&] { return rig.count("CONNECT") == 3; }));
  Viewer surplus(rig.port);
  // The system completes the connect before the server decides, so the surplus viewer does connect
  // and is closed afterwards. As closedByPeer needs an empty socket, this also shows that no
  // format message was sent.
  ASSERT_TRUE(rig.serveUntil([&] { return surplus.closedByPeer(); }));
  rig.loop.runFor(20);
  EXPECT_EQ(rig.count("CONNECT"), 3u);
  EXPECT_EQ(rig.count("DISCONNECT"), 0u);
  EXPECT_EQ(rig.server.zolGetNumConnectedClients(), 3);
  // An admitted viewer no longer waits: there is room for one more.
  rig.server.zolAcceptRequest(rig.events.socketEvents[0].second, "me");
  Viewer next(rig.port);
  ASSERT_TRUE(rig.serveUntil([&] { return rig.count("CONNECT") == 4; }));
  EXPECT_EQ(next.next().first, smVideoFormat);
}

TEST(AdmissionLimits, SettingsAndTheShareOfOneAddress) {
  struct Case {
    const char* waiting;
    const char* perAddress;
    std::size_t maxWaiting, maxWaitingPerAddress;
  };
  // With no share set, the values fit a quarter of the waiting places, held between 1 and 8: 12
  // gives 3, 2 gives 1, 1000 gives 8. A share that is set stands as given, even 20 out of 12,
  // while "0" and "x" fall back to the default.
  const Case cases[] = {
      {nullptr, nullptr, 64, 8}, {"12", nullptr, 12, 3}, {"2", nullptr, 2, 1},  {"1000", nullptr, 1000, 8},
      {nullptr, "20", 64, 20},   {"12", "20", 12, 20},   {nullptr, "0", 64, 8}, {nullptr, "x", 64, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.waiting ? c.waiting : "-") + " " + (c.perAddress ? c.perAddress : "-"));
    for (const auto& [name, value] : {std::pair{"VELMO_MAX_WAITING_VIEWERS", c.waiting},
                                      std::pair{"VELMO_MAX_WAITING_PER_ADDRESS", c.perAddress}}) {
      // A null must remove the variable, or the value of the case before would still apply.
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
    const AdmissionLimits limits = AdmissionLimits::fromEnvironment();
    EXPECT_EQ(limits.maxWaiting, c.maxWaiting);
    EXPECT_EQ(limits.maxWaitingPerAddress, c.maxWaitingPerAddress);
  }
  ::unsetenv("VELMO_MAX_WAITING_VIEWERS");
  ::unsetenv("VELMO_MAX_WAITING_PER_ADDRESS");
}

// One address holds its share of the waiting places, however many it opens; another address
// is still served.
TEST(AdmissionLimits, OneAddressHoldsOnlyItsShareOfTheWaitingPlaces) {
  AdmissionRig rig({64, 60000});
  // This test connects from other loopback addresses, which the recorder's address check would
  // report as failures.
  rig.events.onlyFrom.clear();
  std::vector<std::unique_ptr<Viewer>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Viewer>(rig.port, "127.0.0.2"));
  const auto closed = [&] {
    return std::count_if(idle.begin(), idle.end(), [](const auto& v) { return v->closedByPeer(); });
  };
  // Of 64 connections from one address, 8 keep their places and 56 are closed.
  ASSERT_TRUE(rig.serveUntil([&] { return closed() == 56; })) << closed();
  EXPECT_EQ(rig.count("CONNECT"), 8u);
  EXPECT_EQ(rig.server.zolGetNumConnectedClients(), 8);

  Viewer viewer(rig.port, "127.0.0.3");
  viewer.sendMessage(smAuthRequest, kAuthN);
  ASSERT_TRUE(rig.serveUntil([&] { return !rig.events.auths.empty(); }));
  EXPECT_EQ(rig.events.auths[0].ip, "127.0.0.3");
  EXPECT_EQ(viewer.next().first, smVideoFormat);
  rig.server.zolAcceptRequest(rig.events.auths[0].handle, "me");
  rig.loop.runFor(20);
  EXPECT_EQ(viewer.next(), std::make_pair(int32_t(smAccept), std::string("me")));

  // Reopened, the first address still holds no more than its share.
  Viewer again(rig.port, "127.0.0.2");
  ASSERT_TRUE(rig.serveUntil([&] { return again.closedByPeer(); }));
  // Eight idle viewers and the one from the other address; the reopened connection was not
  // announced.
  EXPECT_EQ(rig.count("CONNECT"), 9u);
  idle.clear();
  // Just the eight that held places are reported as gone. The 56 refused ones were never
  // announced, so they give no DISCONNECT.
  ASSERT_TRUE(rig.serveUntil([&] { return rig.count("DISCONNECT") == 8; }));
  Viewer later(rig.port, "127.0.0.2");
  ASSERT_TRUE(rig.serveUntil([&] { return rig.count("CONNECT") == 10; }));
  EXPECT_EQ(later.next().first, smVideoFormat);
}

TEST(AdmissionLimits, AConnectionWithoutAuthInfoIsClosedInTime) {
  // 200 milliseconds to send the AuthInfo, with ample waiting places, so that time is what closes
  // a connection here.
  AdmissionRig rig({64, 200});
  Viewer silent(rig.port), asking(rig.port), admitted(rig.port);
  ASSERT_TRUE(rig.serveUntil([&] { return rig.count("CONNECT") == 3; }));
  const int32_t silentHandle = rig.events.socketEvents[0].second;
  // Asking is enough to be kept: this viewer is never accepted. The third one is kept by being
  // accepted, without having asked.
  asking.sendMessage(smAuthRequest, kAuthN);
  rig.server.zolAcceptRequest(rig.events.socketEvents[2].second, "me");
  ASSERT_TRUE(rig.serveUntil([&] { return rig.count("DISCONNECT") == 1; }));
  EXPECT_EQ(rig.events.socketEvents.back(), std::make_pair(std::string("DISCONNECT"), silentHandle));
  EXPECT_EQ(silent.next().first, smVideoFormat);
  EXPECT_EQ(silent.next().first, -1);
  // The others stay past the time.
  rig.loop.runFor(400);
  EXPECT_EQ(rig.count("DISCONNECT"), 1u);
  EXPECT_EQ(rig.server.zolGetNumConnectedClients(), 2);
}

TEST(SlowViewer, LosesWholeFramesAndResumesAtAKeyFrame) {
  loop::Loop loop;
  Recorded events;
  FramePath framePath(FakeEncoder::fresh());
  // The stream is 3,000 messages of 2,008 bytes, about 6 MB: far above the first limit of 64 KiB
  // and below the second of 8 MiB.
  SessionServer server(loop, events, framePath, net::QueueLimits{64 * 1024, 8 * 1024 * 1024});
  server.open(0);
  // A small receive buffer, so that the viewer's own socket takes in little of the stream while
  // nobody reads it.
  Viewer slow(server.boundPort(), 4096);
  ASSERT_TRUE(loop.runUntil([&] { return !events.socketEvents.empty(); }, 3000));
  server.zolAcceptRequest(events.socketEvents[0].second, "me");
  // The streaming thread runs ahead of the viewer: one key frame in eight.
  std::atomic<bool> streamed{false};
  std::thread streaming([&] {
    for (uint32_t index = 0; index < 3000; ++index) {
      server.DistributeFrame(frameMessage(index % 8 == 0 ? 'K' : 'D', index, 2000), index % 8 == 0);
      if (index % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    streamed = true;
    loop.post([] {});  // wakes the loop to see it
  });
  // Nothing reads the viewer's socket during this run, so frames pile up on the server's side.
  loop.runUntil([&] { return streamed.load(); }, 8000);
  streaming.join();
  loop.runFor(20);
  // Sent behind the frames, it also tells the reader that the stream is over.
  server.zolSendChatMessage("never dropped", 0);
  std::atomic<bool> done{false};
  std::vector<std::pair<char, uint32_t>> frames;
  bool sawChat = false;
  // The reads block, so they need a thread of their own while this one runs the loop that sends
  // the queued data.
  std::thread reader([&] {
    // Lets the reader finish, and the join below return, even if the chat never comes.
    slow.setTimeout(2000);
    EXPECT_EQ(slow.next().first, smVideoFormat);
    EXPECT_EQ(slow.next().first, smAccept);
    for (;;) {
      auto [type, payload] = slow.next();
      if (type == smChat) {
        sawChat = payload == "never dropped";
        break;
      }
      if (type != smVideoFrame) break;
      uint32_t i;
      std::memcpy(&i, payload.data() + 1, 4);
      frames.emplace_back(payload[0], i);
    }
    done = true;
    loop.post([] {});
  });
  loop.runUntil([&] { return done.load(); }, 8000);
  reader.join();
  EXPECT_TRUE(sawChat);
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.size(), 3000u);  // some were dropped
  EXPECT_EQ(frames[0].first, 'K');
  // A jump in the index is allowed only onto a key frame: 5 followed by 16 passes, 5 followed by
  // 17 fails, as 17 is a delta whose predecessor was lost.
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (frames[i].second != frames[i - 1].second + 1) {
      EXPECT_EQ(frames[i].first, 'K') << "gap before " << frames[i].second;
    }
}

}  // namespace
