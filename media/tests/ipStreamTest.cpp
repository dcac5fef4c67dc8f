/*
 * Tests the IP streams over UDP and TCP in three ways: against a Python peer in its own process,
 * against each other on the loopback address, and against plain sockets that send broken or
 * unwanted data. A chain puts the stream under test between a source probe, which feeds it, and a
 * sink probe, which records what it passes on. Callbacks add names to a locked event list, and
 * tests poll that list, the probes and the counters. Servers open first on port 0, and the port
 * they were given is then passed to the other side.
 */
#include "media/unaVCIDEIP.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "media/tests/probePipe.h"
#include "platform/process/process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopbackSocket.h"
#include "tests/support/tempFolder.h"

namespace velmo::media {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using velmo::process::ChildProcess;

// Little-endian 32-bit fields as the record lambda in the IpFormats test builds them: tag 1, rate
// 0x5622 = 22050, 16 bits, 1 channel, and a last field of zero.
const std::vector<uint8_t> kWaveFormat = {1, 0, 0, 0, 0x22, 0x56, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A per-test folder and the Python peer, ended in every case.
class PeerRun {
public:
  // Runs also when an assertion leaves the test early, so a peer that still waits for data does
  // not outlive it.
  ~PeerRun() {
    if (child_) child_->terminate(500);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  // Returns whether the process was spawned, not whether the peer is ready or accepts its
  // arguments. A test learns that from a file the peer writes or from its result.
  bool start(std::vector<std::string> args) {
    const std::string script = std::string(VELMO_TEST_SOURCE_DIR) + "/media/tests/ippeer.py";
    args.insert(args.begin(), {"python3", script});
    args.push_back("--result");
    args.push_back(path("result.json"));
    velmo::process::SpawnOptions options;
    options.searchPath = true;
    child_ = ChildProcess::spawn("python3", args, options);
    return child_.has_value();
  }
  // The peer's result once it ended (bounded); empty when it did not finish.
  std::string result(int ms = 15000) {
    if (!child_ || !child_->waitExit(ms)) return {};
    return readFile(path("result.json"));
  }
  // Any content ends the wait, and a timeout gives an empty string, so the caller has to check for
  // that.
  std::string waitForFile(const std::string& name, int ms = 5000) {
    std::string text;
    eventually([&] { return !(text = readFile(path(name))).empty(); }, ms);
    return text;
  }
  // A file that does not exist reads as empty, which is what lets the callers poll.
  static std::string readFile(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

private:
  // Declared before the child so that it is destroyed after it; the folder stays until the process
  // object is gone.
  test_support::TempFolder dir_{"velmo-ippeer"};
  std::optional<ChildProcess> child_;
};

// A plain text search that depends on the single space after the colon. An empty result from a
// peer that never finished counts as failure.
bool peerOk(const std::string& result) { return result.find("\"ok\": true") != std::string::npos; }

// The key goes into the pattern unescaped, so it must not contain characters with a meaning in a
// regular expression. A missing key gives an empty string, which equals no number and so fails the
// comparison.
std::string jsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + key + "\": (\\d+)"))) return m[1];
  return {};
}

TEST(IpPeer, ChecksumsAndCutsAgreeWithAnIndependentPeer) {
  PeerRun peer;
  ASSERT_TRUE(peer.start({"vectors"}));
  const std::string r = peer.result();
  ASSERT_TRUE(peerOk(r)) << r;
  const std::string digits = "123456789";
  std::vector<uint8_t> ramp(20000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  const std::pair<std::string, std::vector<uint8_t>> inputs[] = {{"empty", {}},
                                                                 {"abc", bytesOf("abc")},
                                                                 {"ff", {0xff}},
                                                                 {"ffff", {0xff, 0xff}},
                                                                 {"digits", bytesOf(digits)},
                                                                 {"zeros4", std::vector<uint8_t>(4)},
                                                                 {"zeros65", std::vector<uint8_t>(65)},
                                                                 {"wave", kWaveFormat},
                                                                 {"ramp20000", ramp}};
  for (const auto& [name, data] : inputs) {
    EXPECT_EQ(jsonNumber(r, "crc_" + name), std::to_string(crc32(data.data(), data.size()))) << name;
    EXPECT_EQ(jsonNumber(r, "fold_" + name), std::to_string(packetChecksum(data.data(), data.size()))) << name;
  }
  // Pairs of data length and datagram limit. The 8-byte header counts towards the limit, so 8000
  // leaves 7992 bytes of data: 7992 is the last length that fits one fragment and 7993 the first
  // that needs two. A limit of 12 leaves 4 bytes, which cuts 100 bytes into 25 fragments.
  for (auto [len, limit] :
       {std::pair<size_t, size_t>{0, 8000}, {7992, 8000}, {7993, 8000}, {20000, 8000}, {65535, 8000}, {100, 12}}) {
    std::vector<uint8_t> data(len), buffer;
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i);
    std::string list;
    sendFragments(cmd_audio, 3, data.data(), len, limit, buffer, [&](const uint8_t* f, size_t) {
      // Room for 8 header bytes as two digits each and the closing zero. Each print also writes a
      // zero, which the next one overwrites. Only the headers are compared, as they carry the cut.
      char hex[17];
      for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", f[i]);
      list += (list.empty() ? "\"" : ", \"") + std::string(hex) + "\"";
      return 0;
    });
    // The list is rebuilt exactly as the peer prints it, with a comma and a space between the
    // items, and then searched for as text.
    const std::string key = "\"cut_" + std::to_string(len) + "/" + std::to_string(limit) + "\": [" + list + "]";
    EXPECT_NE(r.find(key), std::string::npos) << key;
  }
}

// Callbacks may add from several threads while the test counts, so both take the lock.
struct Events {
  std::mutex m;
  std::vector<std::string> seen;
  void add(const std::string& s) {
    std::lock_guard h(m);
    seen.push_back(s);
  }
  size_t count(const std::string& s) {
    std::lock_guard h(m);
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), s));
  }
};

// A chain of provider, IP pipe and consumer: the provider hands the wave record down.
template <class T>
struct Chain {
  Events events;  // outlives the pipes whose handlers record into it
  Probe source = probe();
  std::shared_ptr<T> pipe = base::makeShared<T>();
  Probe sink = probe();
  // The source offers its format to the pipe when opened, and the pipe offers what it receives to
  // the sink. Handlers capture this object and the probes are linked by plain pointers, so a chain
  // must stay where it was built and cannot be moved.
  Chain(tunavclProtoType proto) {
    source->isFormatProvider = true;
    source->format = kWaveFormat;
    pipe->proto = proto;
    pipe->isFormatProvider = true;  // hands a received format down (the server's default)
    pipe->onSocketEvent = [this](unavclInOutIpPipe*, uint32_t, unaSocketEvent ev, const void*, uint32_t) {
      // The event number becomes part of the name. The tests wait for socket0 on a server that has
      // started and for socket8 on a start that failed.
      events.add("socket" + std::to_string(ev));
    };
    source->setConsumer(pipe.get());
    pipe->setConsumer(sink.get());
  }
};

class IpServerAgainstPeer : public ::testing::TestWithParam<tunavclProtoType> {};

TEST_P(IpServerAgainstPeer, HelloFormatAudioRefusalAndBye) {
  Chain<TunavclIPInStream> chain(GetParam());
  auto& server = chain.pipe;
  // Port 0 lets the system choose a free port, so runs side by side do not collide. The real
  // number is known only after the start, which is why the test waits for it before it launches
  // the peer.
  server->port = "0";
  server->bindTo = "127.0.0.1";
  server->onServerNewClient = [&](unavclInOutIpPipe*, uint32_t, bool) { chain.events.add("new"); };
  server->onServerClientDisconnect = [&](unavclInOutIpPipe*, uint32_t, bool) { chain.events.add("gone"); };
  ASSERT_TRUE(chain.source->open());
  ASSERT_TRUE(server->active());
  ASSERT_TRUE(eventually([&] { return server->boundPort() != 0 && chain.events.count("socket0") == 1; }));

  PeerRun peer;
  ASSERT_TRUE(peer.start(
      {"client", "--proto", GetParam() == unapt_UDP ? "udp" : "tcp", "--port", std::to_string(server->boundPort())}));
  // The peer's format is applied below the server, then its audio arrives whole.
  ASSERT_TRUE(chain.sink->waitWritten(2, 8000));
  ASSERT_TRUE(chain.sink->waitApplied(1));
  EXPECT_EQ(chain.sink->applied().back(), kWaveFormat);
  // 40 times 14 characters make 560 bytes, which must reach the sink as a single write.
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += "client-audio-2";
  EXPECT_EQ(chain.sink->written()[0], bytesOf("client-audio-1"));
  EXPECT_EQ(chain.sink->written()[1], bytesOf(repeated));
  // The refused second speaker: reported gone, never new.
  ASSERT_TRUE(eventually([&] { return chain.events.count("gone") == 1; }));
  EXPECT_EQ(chain.events.count("new"), 1u);
  EXPECT_EQ(server->clientCount(), 1u);

  // Must come before the result is asked for: that call blocks until the peer has ended, and the
  // peer's report includes this audio.
  chain.source->produce(bytesOf("server-audio"));
  const std::string r = peer.result();
  EXPECT_TRUE(peerOk(r)) << r;
  EXPECT_NE(r.find("\"serverAudio\": \"server-audio\""), std::string::npos) << r;
  // The peer's bye removes it.
  ASSERT_TRUE(eventually([&] { return chain.events.count("gone") == 2; }));
  EXPECT_EQ(server->clientCount(), 0u);
  // Every packet of the independent peer passed the checksum test, so both sides compute it alike.
  EXPECT_EQ(server->checksumErrors.load(), 0u);
  chain.source->close();
  EXPECT_FALSE(server->active());
}

INSTANTIATE_TEST_SUITE_P(Protocols, IpServerAgainstPeer, ::testing::Values(unapt_UDP, unapt_TCP),
                         [](const auto& p) { return p.param == unapt_UDP ? "Udp" : "Tcp"; });

// The last two fields only add switches to the peer's command line. The lost greeting is tried
// over UDP alone.
struct ClientCase {
  tunavclProtoType proto;
  bool loseHello;
  bool audioFirst;
};

class IpClientAgainstPeer : public ::testing::TestWithParam<ClientCase> {};

TEST_P(IpClientAgainstPeer, GreetsExchangesFormatsAndLeavesOnBye) {
  const ClientCase c = GetParam();
  PeerRun peer;
  std::vector<std::string> args = {"server", "--proto", c.proto == unapt_UDP ? "udp" : "tcp", "--port-file",
                                   peer.path("port")};
  if (c.loseHello) args.push_back("--lose-hello");
  if (c.audioFirst) args.push_back("--audio-first");
  ASSERT_TRUE(peer.start(args));
  // The peer chooses its own port and writes it to this file, so the file also shows that the peer
  // has come up.
  const std::string port = peer.waitForFile("port");
  ASSERT_FALSE(port.empty());

  Chain<TunavclIPOutStream> chain(c.proto);
  auto& client = chain.pipe;
  client->host = "127.0.0.1";
  client->port = port;
  client->onClientConnect = [&](unavclInOutIpPipe*, uint32_t, bool) { chain.events.add("connect"); };
  client->onClientDisconnect = [&](unavclInOutIpPipe*, uint32_t, bool) { chain.events.add("disconnect"); };
  ASSERT_TRUE(chain.source->open());
  ASSERT_TRUE(chain.sink->waitWritten(1, 8000)) << peer.result(100);
  EXPECT_EQ(chain.sink->written()[0], bytesOf("server-audio"));  // never the audio before the format
  ASSERT_FALSE(chain.sink->applied().empty());
  EXPECT_EQ(chain.sink->applied().back(), kWaveFormat);
  chain.source->produce(bytesOf("client-audio"));
  const std::string r = peer.result();
  EXPECT_TRUE(peerOk(r)) << r;
  EXPECT_NE(r.find("\"clientAudio\": \"client-audio\""), std::string::npos) << r;
  // The server's bye deactivates the client.
  ASSERT_TRUE(eventually(
      [&] { return chain.events.count("disconnect") == 1 && !client->active() && !chain.sink->active(); }));
  EXPECT_EQ(chain.events.count("connect"), 1u);
  // Still a single write at the end: audio sent ahead of the format was dropped, not held back and
  // delivered late.
  EXPECT_EQ(chain.sink->written().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpClientAgainstPeer,
                         ::testing::Values(ClientCase{unapt_UDP, false, false}, ClientCase{unapt_TCP, false, false},
                                           ClientCase{unapt_UDP, true, false}, ClientCase{unapt_UDP, false, true},
                                           ClientCase{unapt_TCP, false, true}),
                         [](const auto& p) {
                           // The test library requires these names to be unique and made of
                           // letters, digits or underscores, so a new case needs its own suffix.
                           std::string n = p.param.proto == unapt_UDP ? "Udp" : "Tcp";
                           if (p.param.loseHello) n += "LostHello";
                           if (p.param.audioFirst) n += "AudioBeforeFormat";
                           return n;
                         });

struct LoopCase {
  tunavclProtoType proto;
  tunavclStreamingMode mode;
};

class IpLoopback : public ::testing::TestWithParam<LoopCase> {};

TEST_P(IpLoopback, OutStreamSpeaksToInStream) {
  const LoopCase c = GetParam();
  Chain<TunavclIPInStream> server(c.proto);
  server.pipe->port = "0";
  server.pipe->bindTo = "127.0.0.1";
  server.pipe->streamingMode = c.mode;
  ASSERT_TRUE(server.source->open());
  ASSERT_TRUE(eventually([&] { return server.pipe->boundPort() != 0; }));
  Chain<TunavclIPOutStream> client(c.proto);
  client.pipe->host = "127.0.0.1";
  client.pipe->port = std::to_string(server.pipe->boundPort());
  client.pipe->streamingMode = c.mode;
  ASSERT_TRUE(client.source->open());
  ASSERT_TRUE(eventually([&] { return client.pipe->connected(); }));
  std::vector<uint8_t> big(20000);
  // 20000 bytes need three fragments. Their data would start at offsets 0, 7992 and 15984 with the
  // values 0, 136 and 16, so swapped fragments spoil the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // Written until the format exchange let the first chunk through, then once more.
  ASSERT_TRUE(eventually([&] {
    client.source->produce(bytesOf("chunk"));
    return !server.sink->written().empty();
  }));
  if (c.mode == unasm_VC) {
    client.source->produce(big);
    // Compares the last write, because repeated small chunks from the loop above may still arrive
    // ahead of the big one.
    ASSERT_TRUE(eventually([&] { return server.sink->written().back() == big; }));
    ASSERT_FALSE(server.sink->applied().empty());
    EXPECT_EQ(server.sink->applied().back(), kWaveFormat);
  }
  ASSERT_TRUE(eventually([&] {
    server.source->produce(bytesOf("back"));
    return !client.sink->written().empty();
  }));
  // Raw TCP keeps no message bounds: two of the repeated writes may arrive as one.
  const std::vector<uint8_t> first = client.sink->written()[0];
  const std::vector<uint8_t> back = bytesOf("back");
  if (c.proto == unapt_TCP && c.mode == unasm_RAW) {
    std::vector<uint8_t> repeats;
    // Builds enough whole repeats to cover the first write. If it holds 8 bytes, two rounds give
    // "backback" and they match; 6 bytes would be compared with 8 and fail. Taking the longer of
    // the two sizes keeps an empty write from passing.
    while (repeats.size() < std::max(first.size(), back.size()))
      repeats.insert(repeats.end(), back.begin(), back.end());
    EXPECT_EQ(first, repeats);
  } else {
    EXPECT_EQ(first, back);
  }
  client.source->close();
  // Over raw UDP this passes at once, since the server's count is not required to fall there. In
  // the other modes the client's leaving must reach the server.
  ASSERT_TRUE(
      eventually([&] { return server.pipe->clientCount() == 0 || (c.proto == unapt_UDP && c.mode == unasm_RAW); }));
  server.source->close();
  EXPECT_FALSE(server.pipe->active());
  EXPECT_FALSE(client.pipe->active());
}

INSTANTIATE_TEST_SUITE_P(Modes, IpLoopback,
                         ::testing::Values(LoopCase{unapt_UDP, unasm_VC}, LoopCase{unapt_TCP, unasm_VC},
                                           LoopCase{unapt_UDP, unasm_RAW}, LoopCase{unapt_TCP, unasm_RAW}),
                         [](const auto& p) {
                           return std::string(p.param.proto == unapt_UDP ? "Udp" : "Tcp") +
                                  (p.param.mode == unasm_VC ? "Packets" : "Raw");
                         });

// A client removed while its stack's own thread answers the greeting: the stack is freed
// by the remover, never on the thread that its destructor would have to join.
TEST(IpRemoval, AClientRemovedWhileItsStackAnswersTheGreeting) {
  Chain<TunavclIPInStream> server(unapt_UDP);
  server.pipe->port = "0";
  server.pipe->bindTo = "127.0.0.1";
  std::atomic<bool> taken{false};
  std::atomic<bool> removed{false};
  std::thread remover;
  server.pipe->onDataSent = [&](unavclInOutIpPipe*, uint32_t connectionId, const void*, uint32_t) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // The name is tested first, so a send from another thread does not use up the one chance. The
    // exchange then lets a single call through, even if more packets are sent.
    if (std::string(name) != "ip-packets" || taken.exchange(true)) return;
    // The socket layer's end of the client, raised on another thread while this one sends.
    remover = std::thread([&, connectionId] {
      server.pipe->handleSocketEvent(unaseServerDisconnect, 0, connectionId, nullptr, 0);
      removed = true;
    });
    // Holds the sending thread inside the callback until the other thread has taken the client
    // out, which forces the overlap under test. The limit of 3000 ms keeps a failure from hanging
    // here.
    eventually([&] { return server.pipe->clientCount() == 0; }, 3000);
  };
  ASSERT_TRUE(server.source->open());
  ASSERT_TRUE(eventually([&] { return server.pipe->boundPort() != 0; }));
  Chain<TunavclIPOutStream> client(unapt_UDP);
  client.pipe->host = "127.0.0.1";
  client.pipe->port = std::to_string(server.pipe->boundPort());
  ASSERT_TRUE(client.source->open());
  const bool done = eventually([&] { return removed.load(); });
  // Joined before the assertion, because destroying a thread that is still joinable ends the whole
  // program.
  if (remover.joinable()) remover.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(server.pipe->clientCount(), 0u);
  client.source->close();
  server.source->close();
  EXPECT_FALSE(server.pipe->active());
}

TEST(IpOptions, ClientBitsGateAudioEachWay) {
  Chain<TunavclIPInStream> server(unapt_UDP);
  server.pipe->port = "0";
  server.pipe->bindTo = "127.0.0.1";
  server.pipe->onTextData = [&](unavclInOutIpPipe*, uint32_t, const std::string& t) { server.events.add(t); };
  ASSERT_TRUE(server.source->open());
  ASSERT_TRUE(eventually([&] { return server.pipe->boundPort() != 0; }));
  Chain<TunavclIPOutStream> client(unapt_UDP);
  client.pipe->host = "127.0.0.1";
  client.pipe->port = std::to_string(server.pipe->boundPort());
  client.pipe->onTextData = [&](unavclInOutIpPipe*, uint32_t, const std::string& t) { client.events.add(t); };
  ASSERT_TRUE(client.source->open());
  // Both directions are repeated until each has delivered once, as audio sent before the format
  // exchange is complete may be dropped.
  ASSERT_TRUE(eventually([&] {
    client.source->produce(bytesOf("up"));
    server.source->produce(bytesOf("down"));
    return !server.sink->written().empty() && !client.sink->written().empty();
  }));
  // A text packet is handled whatever the bits say, after what was queued before it: when it
  // arrives, the audio sent before it has had its chance.
  int round = 0;
  // Sends a new mark each way and waits for both. The number makes each mark unique, so a late one
  // from an earlier round cannot satisfy a later wait.
  auto settle = [&] {
    const std::string mark = "mark" + std::to_string(round++);
    client.pipe->sendPacketTo(client.pipe->connectionId(), cmd_text, mark.data(), static_cast<uint32_t>(mark.size()));
    server.pipe->sendPacketTo(0, cmd_text, mark.data(), static_cast<uint32_t>(mark.size()));
    return eventually([&] { return server.events.count(mark) == 1 && client.events.count(mark) == 1; });
  };
  // Drains the repeats of the loop above; otherwise they could still raise the write counts that
  // the cases compare.
  ASSERT_TRUE(settle());
  struct Case {
    uint32_t options;
    bool passesOn, sends;
  } cases[] = {{1, true, false}, {2, false, true}, {0, false, false}, {3, true, true}};
  // Bit 1 lets the client's audio through to the server's sink and bit 2 lets the server's audio
  // out to the client. With options 1 the upward count grows by one while the write down does not
  // return its 4 bytes; with 2 it is the reverse.
  for (const auto& c : cases) {
    server.pipe->setClientOptions(0, c.options);
    EXPECT_EQ(server.pipe->getClientOptions(0), c.options);
    const size_t up = server.sink->written().size(), down = client.sink->written().size();
    EXPECT_EQ(server.pipe->write("down", 4) == 4, c.sends) << c.options;
    client.source->produce(bytesOf("up"));
    ASSERT_TRUE(settle()) << c.options;
    EXPECT_EQ(server.sink->written().size(), up + (c.passesOn ? 1 : 0)) << c.options;
    EXPECT_EQ(client.sink->written().size(), down + (c.sends ? 1 : 0)) << c.options;
  }
}

TEST(IpStartup, APortInUseReportsOnlyTheStartupError) {
  test_support::LoopbackSocket taken(SOCK_DGRAM);
  ASSERT_NE(taken.port(), 0);
  Chain<TunavclIPInStream> chain(unapt_UDP);
  chain.pipe->port = std::to_string(taken.port());
  chain.pipe->bindTo = "127.0.0.1";
  chain.pipe->onServerNewClient = [&](unavclInOutIpPipe*, uint32_t, bool) { chain.events.add("new"); };
  // The result is not checked: the failure is reported by an event, which the next line waits for.
  chain.source->open();
  ASSERT_TRUE(eventually([&] { return chain.events.count("socket8") == 1 && !chain.pipe->active(); }));
  EXPECT_FALSE(chain.sink->active());
  // Gives a late event time to arrive before the whole list is compared, so a start, connect or
  // disconnect event next to the error would be caught.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(chain.events.seen, std::vector<std::string>{"socket8"});

  // A client whose connect is refused likewise.
  Chain<TunavclIPOutStream> client(unapt_TCP);
  client.pipe->host = "127.0.0.1";
  client.pipe->port = std::to_string(taken.port());  // nothing listens on TCP there
  client.pipe->onClientConnect = [&](unavclInOutIpPipe*, uint32_t, bool) { client.events.add("connect"); };
  client.pipe->onClientDisconnect = [&](unavclInOutIpPipe*, uint32_t, bool) { client.events.add("disconnect"); };
  client.source->open();
  ASSERT_TRUE(eventually([&] { return client.events.count("socket8") == 1 && !client.pipe->active(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client.events.seen, std::vector<std::string>{"socket8"});
}

TEST(IpTcpStream, AFragmentBeyondTheBoundsEndsTheConnection) {
  Chain<TunavclIPInStream> server(unapt_TCP);
  server.pipe->port = "0";
  server.pipe->bindTo = "127.0.0.1";
  server.pipe->onServerClientDisconnect = [&](unavclInOutIpPipe*, uint32_t, bool) { server.events.add("gone"); };
  ASSERT_TRUE(server.source->open());
  ASSERT_TRUE(eventually([&] { return server.pipe->boundPort() != 0; }));
  test_support::LoopbackPeer peer(server.pipe->boundPort());
  ASSERT_TRUE(peer.connected());
  uint8_t header[8];
  // The largest data size is 8000 - 8 = 7992. Only the header is sent, so the server has to refuse
  // by the announced length and must not wait for the data.
  unavclInOutIPPacket{cmd_audio, 0, 1, 0x80, 8000}.writeTo(header);  // 8 bytes more than a datagram holds
  ASSERT_TRUE(peer.send({reinterpret_cast<const char*>(header), sizeof header}));
  EXPECT_TRUE(eventually([&] { return server.events.count("gone") == 1; }));
  char buf[16];
  EXPECT_TRUE(
      eventually([&] { return ::recv(peer.fd(), buf, sizeof buf, MSG_DONTWAIT) == 0; }));  // closed by the server
}

TEST(IpFormats, OnlySoundRecordsFromPeersAreUsed) {
  // Writes four fields with the lowest byte first and leaves the last four of the 20 bytes zero.
  auto record = [](uint32_t tag, uint32_t rate, uint32_t bits, uint32_t channels) {
    std::vector<uint8_t> r(20);
    for (int i = 0; i < 4; ++i) {
      r[i] = static_cast<uint8_t>(tag >> (8 * i));
      r[4 + i] = static_cast<uint8_t>(rate >> (8 * i));
      r[8 + i] = static_cast<uint8_t>(bits >> (8 * i));
      r[12 + i] = static_cast<uint8_t>(channels >> (8 * i));
    }
    return r;
  };
  // The cases stand at the edges: rate 192000 passes while 192001 and 999 fail, 8 channels pass
  // while 0 and 9 fail, and 19 bytes are one too few. A bit depth of 0 is refused for tag 1 but
  // accepted for tag 49.
  struct Case {
    std::vector<uint8_t> data;
    bool sound;
  } cases[] = {
      {kWaveFormat, true},
      {record(1, 8000, 8, 1), true},
      {record(1, 192000, 16, 8), true},
      {record(49, 8000, 0, 1), true},  // GSM 6.10 carries no bit depth
      {record(1, 22050, 0, 1), false},
      {record(1, 22050, 24, 1), false},
      {record(1, 22050, 16, 0), false},
      {record(1, 22050, 16, 9), false},
      {record(1, 999, 16, 1), false},
      {record(1, 192001, 16, 1), false},
      {std::vector<uint8_t>(kWaveFormat.begin(), kWaveFormat.begin() + 19), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSoundFormatRecord(c.data.data(), static_cast<uint32_t>(c.data.size())), c.sound);
  // The null pointer comes with a full length, so the length check alone cannot catch it.
  EXPECT_FALSE(isSoundFormatRecord(nullptr, 20));
}

TEST(IpSends, FailuresAreReportedAndNotCounted) {
  Chain<TunavclIPInStream> server(unapt_UDP);
  // No socket thread: nothing can go out.
  EXPECT_EQ(server.pipe->sendPacket(4001, 1, cmd_audio, "x", 1), winsock::WSAENOTCONN);
  server.pipe->port = "0";
  server.pipe->bindTo = "127.0.0.1";
  ASSERT_TRUE(server.source->open());
  EXPECT_EQ(server.pipe->sendPacket(4001, 1, cmd_audio, "x", 1), winsock::WSAENOTCONN);  // no such peer
  std::vector<uint8_t> huge(70000);
  // The same unknown peer as above now gives the size error, so the size is checked before the
  // peer is looked up.
  EXPECT_EQ(server.pipe->sendPacket(4001, 1, cmd_audio, huge.data(), static_cast<uint32_t>(huge.size())),
            winsock::WSAEMSGSIZE);
  EXPECT_EQ(server.pipe->write(huge.data(), static_cast<uint32_t>(huge.size())), 0u);  // no client: nothing written
  EXPECT_EQ(server.pipe->packetsSent.load(), 0u);
  EXPECT_EQ(server.pipe->bytesSent.load(), 0u);
  server.source->close();
}

// A limit of 1 admits one of the two clients and -1 admits both. With a limit of 5 there is room,
// but the handler turns both away, so the limit alone does not decide.
TEST(IpAdmission, LimitsAndTheAcceptHandlerDecide) {
  struct Case {
    int32_t maxClients;
    bool refuseAll;
    size_t admitted;
  } cases[] = {{1, false, 1}, {-1, false, 2}, {5, true, 0}};
  for (const auto& c : cases) {
    Chain<TunavclIPInStream> server(unapt_UDP);
    server.pipe->port = "0";
    server.pipe->bindTo = "127.0.0.1";
    server.pipe->maxClients = c.maxClients;
    if (c.refuseAll) server.pipe->onAcceptClient = [](unavclInOutIpPipe*, uint32_t, bool& accept) { accept = false; };
    ASSERT_TRUE(server.source->open());
    ASSERT_TRUE(eventually([&] { return server.pipe->boundPort() != 0; }));
    // Held by pointer because the handlers keep the address of their chain, which must not change
    // when the vector grows.
    std::vector<std::unique_ptr<Chain<TunavclIPOutStream>>> clients;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<Chain<TunavclIPOutStream>>(unapt_UDP));
      clients.back()->pipe->host = "127.0.0.1";
      clients.back()->pipe->port = std::to_string(server.pipe->boundPort());
      auto* chain = clients.back().get();
      chain->pipe->onClientConnect = [chain](unavclInOutIpPipe*, uint32_t, bool) { chain->events.add("connect"); };
      chain->source->open();
      // The connect event comes for clients that are refused later as well, so it says nothing
      // about admission. Waiting for it brings the clients in one after the other.
      ASSERT_TRUE(eventually([&] { return chain->events.count("connect") == 1; })) << i;
    }
    size_t refused = 2 - c.admitted;
    // A refused client leaves by itself.
    ASSERT_TRUE(eventually([&] {
      size_t inactive = 0;
      for (auto& cl : clients) inactive += !cl->pipe->active();
      return inactive == refused && server.pipe->clientCount() == c.admitted;
    })) << c.maxClients;
    // No client has index 5, and this value is what the call gives then. An admitted client starts
    // with 3, both directions open.
    EXPECT_EQ(server.pipe->getClientOptions(5), 0x80000000u);
    if (c.admitted > 0) {
      EXPECT_EQ(server.pipe->getClientOptions(0), 3u);
    }
  }
}

// Meant for data that fits one fragment, at most 7992 bytes. With more, each fragment would
// replace the one before and only the last would be returned.
std::vector<uint8_t> onePacket(uint8_t command, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> datagram, buffer;
  sendFragments(command, 1, data.data(), data.size(), 8000, buffer, [&](const uint8_t* f, size_t size) {
    datagram.assign(f, f + size);
    return 0;
  });
  return datagram;
}

// A greeting is a bare header with a data length of 0, so the checksum is the only thing wrong
// with it.
std::vector<uint8_t> helloWithChecksum(uint16_t checksum) {
  std::vector<uint8_t> datagram(kPacketHeaderSize);
  unavclInOutIPPacket{cmd_hello, checksum, 1, kLastFragmentFlag, 0}.writeTo(datagram.data());
  return datagram;
}

// The one client place of a server is not taken by a peer that never greets: the real
// client, coming after it, is admitted and its format reaches the server.
TEST(IpAdmission, APeerBecomesAClientOnlyByItsGreeting) {
  struct Case {
    const char* what;
    tunavclProtoType proto;
    std::vector<uint8_t> sent;  // nothing: a TCP peer that stays silent
  };
  const Case cases[] = {
      {"a stray datagram", unapt_UDP, bytesOf("not a packet")},
      {"an empty datagram", unapt_UDP, {}},
      {"audio from an address never greeted", unapt_UDP, onePacket(cmd_audio, bytesOf("audio"))},
      {"a hello with a wrong checksum", unapt_UDP, helloWithChecksum(0x1234)},
      {"a TCP peer that never sends", unapt_TCP, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chain<TunavclIPInStream> server(c.proto);
    server.pipe->port = "0";
    server.pipe->bindTo = "127.0.0.1";
    // Short, so the silent TCP peer loses its place after 300 ms and the test does not have to sit
    // out a longer wait.
    server.pipe->helloTimeout = 300;
    server.pipe->onServerNewClient = [&](unavclInOutIpPipe*, uint32_t, bool) { server.events.add("new"); };
    server.pipe->onServerClientDisconnect = [&](unavclInOutIpPipe*, uint32_t, bool) { server.events.add("gone"); };
    ASSERT_TRUE(server.source->open());
    ASSERT_TRUE(eventually([&] { return server.pipe->boundPort() != 0; }));

    // The hostile peer: a loopback socket that sends what it is given, or nothing.
    test_support::LoopbackSocket hostile(c.proto == unapt_UDP ? SOCK_DGRAM : SOCK_STREAM);
    // Counts the "new" events the unwanted peer causes itself. A stray datagram causes none, but a
    // TCP connection is reported as new before any greeting, so the real client is then the
    // second.
    size_t admittedBefore = 0;
    if (c.proto == unapt_UDP) {
      const std::string_view datagram(reinterpret_cast<const char*>(c.sent.data()), c.sent.size());
      ASSERT_TRUE(hostile.sendTo(server.pipe->boundPort(), datagram));
      // Each kind of bad datagram, the empty one included, has to raise the stray count. Waiting
      // for it proves that the server has dealt with it before the client count is read.
      ASSERT_TRUE(eventually([&] { return server.pipe->strayDatagrams.load() == 1; }));
      EXPECT_EQ(server.pipe->clientCount(), 0u);
    } else {
      ASSERT_TRUE(hostile.connectTo(server.pipe->boundPort()));
      // Connected, it holds the place only until its time to greet has passed.
      ASSERT_TRUE(eventually([&] { return server.events.count("new") == 1; }));
      ASSERT_TRUE(eventually([&] { return server.events.count("gone") == 1; }));
      EXPECT_EQ(server.pipe->clientCount(), 0u);
      admittedBefore = 1;
    }

    Chain<TunavclIPOutStream> client(c.proto);
    client.pipe->host = "127.0.0.1";
    client.pipe->port = std::to_string(server.pipe->boundPort());
    ASSERT_TRUE(client.source->open());
    // The format arrives only from an admitted client, so this shows that the place was free and
    // that the greeting went through.
    ASSERT_TRUE(server.sink->waitApplied(1, 5000));
    EXPECT_EQ(server.sink->applied().back(), kWaveFormat);
    EXPECT_EQ(server.events.count("new"), admittedBefore + 1);
    EXPECT_EQ(server.pipe->clientCount(), 1u);
    EXPECT_TRUE(client.pipe->active());
    client.source->close();
    server.source->close();
  }
}

}  // namespace
}  // namespace velmo::media
