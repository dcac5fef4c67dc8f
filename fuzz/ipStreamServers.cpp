// The IP stream server (TunavclIPInStream) over real loopback sockets, fed by fresh peer
// sockets: over UDP no peer becomes a client without a valid greeting, and never are there
// more clients than maxClients.
// Input: a byte whose bit 0 picks TCP (else UDP) and whose bits 1-2 give maxClients (0 to 3),
// then records: a peer byte (one of 4 fresh sockets), a two-byte length and the bytes that peer
// sends (a datagram; over TCP a piece of its stream, a length of 0xFFFF closes it).

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fuzz/fuzzInput.h"
#include "media/unaVCIDEIP.h"
#include "media/unaVCIDEPackets.h"
#include "tests/support/eventually.h"
#include "tests/support/loopbackSocket.h"

using namespace velmo;
using namespace velmo::media;

namespace {

constexpr int kPeers = 4;

constexpr std::chrono::milliseconds kPoll{1};

struct Admissions {
  std::mutex m;
  std::set<uint16_t> ports;  // the local ports of the peers admitted
  std::atomic<bool> overFull{false};
  std::atomic<int> decided{0};  // connections admitted or sent away
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const uint8_t setup = input.byte();
  const bool tcp = (setup & 1) != 0;
  const int32_t maxClients = (setup >> 1) & 3;

  Admissions admitted;
  auto server = base::makeShared<TunavclIPInStream>();
  server->proto = tcp ? unapt_TCP : unapt_UDP;
  server->port = "0";
  server->bindTo = "127.0.0.1";
  server->maxClients = maxClients;
  server->helloTimeout = 50;
  TunavclIPInStream* pipe = server.get();
  server->onServerNewClient = [&admitted, pipe, maxClients](unavclInOutIpPipe*, uint32_t connectionId, bool) {
    ++admitted.decided;
    if (pipe->clientCount() > static_cast<uint32_t>(maxClients)) admitted.overFull = true;
    AcquiredConnection connection(pipe->getConnection(connectionId));
    if (!connection) return;
    std::lock_guard hold(admitted.m);
    admitted.ports.insert(ntohs(connection->remoteAddr().sin_port));
  };
  server->onServerClientDisconnect = [&admitted](unavclInOutIpPipe*, uint32_t, bool) { ++admitted.decided; };
  if (!server->open() || !test_support::eventually([&] { return server->boundPort() != 0; }, 5000, kPoll)) __builtin_trap();
  const uint16_t port = server->boundPort();

  std::vector<std::unique_ptr<test_support::LoopbackSocket>> peers;
  std::map<uint16_t, bool> greeted;  // UDP: whether a peer sent a valid greeting
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<test_support::LoopbackSocket>(tcp ? SOCK_STREAM : SOCK_DGRAM));
    greeted[peers.back()->port()] = false;
  }
  std::vector<bool> connected(kPeers, false);
  std::size_t strays = 0;  // datagrams sure to be counted stray: a peer's before its greeting
  for (int records = 0; !input.empty() && records < 32; ++records) {
    const int which = input.byte() % kPeers;
    const uint16_t length = input.u16();
    auto& peer = *peers[static_cast<std::size_t>(which)];
    if (tcp && length == 0xFFFF) {
      peer.close();
      continue;
    }
    const std::string_view bytes = input.rest().substr(0, length);
    input = velmo::fuzz::FuzzInput(reinterpret_cast<const uint8_t*>(input.rest().data()) + bytes.size(),
                                   input.rest().size() - bytes.size());
    if (tcp) {
      if (peer.fd() < 0) continue;
      if (!connected[static_cast<std::size_t>(which)]) connected[static_cast<std::size_t>(which)] = peer.connectTo(port);
      peer.send(bytes);
    } else {
      bool& hello = greeted[peer.port()];
      const bool greeting = isHelloDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      // A datagram too long for UDP is never sent.
      if (!peer.sendTo(port, bytes)) continue;
      if (!hello && !greeting) ++strays;
      hello = hello || greeting;
    }
  }
  if (!tcp) {
    // A last stray from a socket of its own comes after the peers' datagrams on the server's
    // socket; once it is counted, what came before was seen.
    test_support::LoopbackSocket marker(SOCK_DGRAM);
    marker.sendTo(port, "marker");
    test_support::eventually([&] { return server->strayDatagrams.load() >= strays + 1; }, 2000, kPoll);
  } else {
    // Every connection made is admitted or sent away (the server's accepting is its own).
    const int made = static_cast<int>(std::count(connected.begin(), connected.end(), true));
    test_support::eventually([&] { return admitted.decided.load() >= made; }, 1000, kPoll);
  }
  if (server->clientCount() > static_cast<uint32_t>(maxClients) || admitted.overFull) __builtin_trap();
  if (!tcp) {
    std::lock_guard hold(admitted.m);
    for (const uint16_t p : admitted.ports) {
      const auto found = greeted.find(p);
      if (found == greeted.end() || !found->second) __builtin_trap();
    }
  }
  server->close();
  server->onServerNewClient = nullptr;
  server->onServerClientDisconnect = nullptr;
  return 0;
}
