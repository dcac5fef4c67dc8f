#pragma once
// The server control's client of the central directory server: the login and view-user
// requests (form POSTs, one at a time), the reading of the XML replies, and the check of the
// push endpoint a successful login names. Every request ends in exactly one event: its reply
// event, or OnCentralServerUnavailable for a host that cannot be reached, a time-out, an HTTP
// error status, a lost transfer, a reply that does not parse or one whose actionid is unknown.
// Loop thread only; events arrive on that thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/httpClient.h"
#include "platform/loop/lifetime.h"

namespace velmo::server_control {

inline constexpr const char* kUserRequired = "User required";
inline constexpr const char* kRequestUnderWay = "A request to the central server is still under way";

// The request bodies, in their fields' order, every value form-encoded.
std::string LoginRequestBody(const std::string& userid, const std::string& password, int32_t encoderWidth,
                             int32_t encoderHeight);
std::string ViewUserRequestBody(const std::string& userid);

// Where a successful login sends the video (TCP) and the audio (UDP).
struct PushEndpoint {
  std::string address;  // dotted IPv4
  uint16_t videoPort = 0;
  uint16_t audioPort = 0;
  bool operator==(const PushEndpoint&) const = default;
};

// The push endpoint as a reply names it, checked before anything is sent there: a port is
// decimal 1 to 65535; the address a dotted quad, or a host name to be resolved (`name` is
// set and `address` empty). Throws std::invalid_argument with the reason.
// An address the push may go to names one host: not unspecified (0.0.0.0/8, which connects
// to a listener of this machine), not the broadcast address, not multicast; empty when it
// may, else the reason.
std::string PushAddressRefusal(std::string_view dottedQuad);

struct CheckedEndpoint {
  PushEndpoint endpoint;
  std::string name;
};
CheckedEndpoint CheckPushEndpoint(std::string_view ip, std::string_view videoport, std::string_view audioport);

// What the client reports to the control; loop thread.
class CentralClientEvents {
public:
  virtual void OnLoginResponse(const std::string& msg, bool success, const std::string& welcomemsg) = 0;
  virtual void OnViewUserStreamResponse(const std::string& userid, const std::string& videoport,
                                        const std::string& audioPort, const std::string& videosize,
                                        const std::string& audiocodec, const std::string& ip) = 0;
  virtual void OnCentralServerUnavailable() = 0;
  // After OnLoginResponse with success: the checked endpoint, or why it cannot be used.
  virtual void StartPush(const PushEndpoint& endpoint) = 0;
  virtual void PushRefused(const std::string& reason) = 0;

  virtual ~CentralClientEvents() = default;
};

// The dotted IPv4 address a host name resolves to, empty when it does not. Called on a thread
// of its own; the default asks the system's name service.
using NameService = std::function<std::string(const std::string& name)>;
std::string ResolveIPv4(const std::string& name);

class CentralClient {
public:
  explicit CentralClient(CentralClientEvents& events, http::Settings settings = http::settingsFromEnvironment(),
                         NameService nameService = ResolveIPv4);
  // Cancels what is under way; no event follows.
  ~CentralClient();
  CentralClient(const CentralClient&) = delete;
  CentralClient& operator=(const CentralClient&) = delete;

  // Send the request and return at once. Throw std::runtime_error (nothing sent) while an
  // earlier request is under way, and for a view-user request without a user id.
  void zolCentralLogin(const std::string& userid, const std::string& password, const std::string& url,
                       int32_t encoderWidth, int32_t encoderHeight);
  void zolViewUserStream(const std::string& userid, const std::string& url);

  // From a request until its event has been delivered (a login's push endpoint included).
  bool busy() const { return http_.busy() || resolving_; }

  // What the end of a request delivers: its events follow, the push's once the name of its
  // endpoint is resolved. Public so that replies can be handed in without a server.
  void httpDone(const http::Result& result);

private:
  void send(const std::string& url, const std::string& body);
  // Writes why the request ended without its reply event, then fires OnCentralServerUnavailable.
  void unanswered(const std::string& why);
  void loginReply(const std::string& result, const std::string& welcomemsg, const std::string& ip,
                  const std::string& videoport, const std::string& audioport);
  void resolveThenPush(const CheckedEndpoint& checked);

  CentralClientEvents& events_;
  http::HttpClient http_;
  NameService nameService_;
  bool resolving_ = false;
  std::thread resolver_;
  loop::Lifetime lifetime_;  // posted results reach us only while we live
};

}  // namespace velmo::server_control
