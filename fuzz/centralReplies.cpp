// The server control's reading of a central server's reply: how a request ended and the reply
// body, turned into the host's events and, after a successful login, the start of the push.
// The name service is replaced, so that no name leaves the process.
// Input: one byte for how the request ended (Replied unless it is 1 to 6, the other
// outcomes), the reply body up to a NUL byte, then what the name service answers: nothing
// (the name does not resolve) or four bytes of an IPv4 address.

#include <arpa/inet.h>

#include <atomic>
#include <string>

#include "fuzz/fuzzInput.h"
#include "platform/loop/loop.h"
#include "server_control/CentralClient.h"

using namespace velmo;
using namespace velmo::server_control;

namespace {

struct Events : CentralClientEvents {
  int replies = 0;  // reply events and OnCentralServerUnavailable
  int loginSuccesses = 0;
  int pushes = 0;  // StartPush and PushRefused
  PushEndpoint pushedTo;
  bool pushed = false;

  void OnLoginResponse(const std::string&, bool success, const std::string&) override {
    ++replies;
    if (success) ++loginSuccesses;
  }
  void OnViewUserStreamResponse(const std::string&, const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&) override {
    ++replies;
  }
  void OnCentralServerUnavailable() override { ++replies; }
  void StartPush(const PushEndpoint& endpoint) override {
    ++pushes;
    pushed = true;
    pushedTo = endpoint;
  }
  void PushRefused(const std::string&) override { ++pushes; }
};

bool dottedQuad(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const uint8_t ending = input.byte();
  const std::string_view rest = input.rest();
  const std::size_t nul = rest.find('\0');
  http::Result result;
  result.outcome = ending >= 1 && ending <= 6 ? static_cast<http::Outcome>(ending) : http::Outcome::Replied;
  result.status = result.outcome == http::Outcome::Replied ? 200 : 0;
  result.body = std::string(rest.substr(0, nul));
  std::string answer;
  if (nul != std::string_view::npos && rest.size() - nul > 4) {
    const auto* b = reinterpret_cast<const uint8_t*>(rest.data() + nul + 1);
    answer = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }

  loop::Loop& loop = loop::Loop::forThisThread();
  Events events;
  std::atomic<int> asked{0};
  std::string askedName;
  {
    CentralClient client(events, http::Settings{}, [&](const std::string& name) {
      askedName = name;
      ++asked;
      return answer;
    });
    client.httpDone(result);
    // A name is resolved on a thread of its own; its outcome comes back through the loop.
    if (!loop.runUntil([&] { return !client.busy(); }, 10000)) __builtin_trap();
  }

  // Exactly one event a reply.
  if (events.replies != 1) __builtin_trap();
  // After a successful login exactly one of push started or push refused; else neither.
  if (events.pushes != (events.loginSuccesses == 1 ? 1 : 0)) __builtin_trap();
  // The name service hears only names: never a dotted address.
  if (asked > 1 || (asked == 1 && (askedName.empty() || dottedQuad(askedName)))) __builtin_trap();
  if (events.pushed) {
    // A push only to a checked address (the reply's own, or what the name resolved to: one host,
    // no broadcast, multicast or unspecified address) and ports of 1 to 65535.
    const PushEndpoint& to = events.pushedTo;
    if (!dottedQuad(to.address) || to.videoPort == 0 || to.audioPort == 0) __builtin_trap();
    if (!PushAddressRefusal(to.address).empty()) __builtin_trap();
    if (asked == 1 && to.address != answer) __builtin_trap();
  }
  return 0;
}
