#include "server_control/CentralClient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <stdexcept>

#include "platform/base/log.h"
#include "platform/http/formEncoding.h"
#include "platform/loop/loop.h"
#include "platform/xml/xmlDocument.h"
#include "server_control/ServerServices.h"

namespace velmo::server_control {

namespace {

// The result is a view into text and must not outlive it. For " 80\r\n" the first kept character
// is at 1 and the last at 2, so substr(1, 2) gives 80; blanks alone give an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Five digits at most keep an accepted value far from overflow; a longer text is already refused,
// so wrapping of its unsigned sum cannot change the outcome. "00080" gives 80, and "65536" fails
// the range test.
uint16_t portOf(std::string_view text, const char* what) {
  const std::string_view digits = trimmed(text);
  uint32_t value = 0;
  bool number = !digits.empty() && digits.size() <= 5;
  for (const char c : digits) {
    if (c < '0' || c > '9') number = false;
    value = value * 10 + uint32_t(c - '0');
  }
  if (!number || value < 1 || value > 65535)
    throw std::invalid_argument(std::string("The central server named no usable ") + what + " port: \"" +
                                std::string(text) + "\"");
  return uint16_t(value);
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') return false;
  bool onlyDigitsAndDots = true;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.') return false;
    if (letter || c == '-') onlyDigitsAndDots = false;
  }
  // Digits and dots only are an address or nothing: never handed to a name service.
  return !onlyDigitsAndDots;
}

// Whether the address is the broadcast address of one of this machine's networks.
bool isLocalBroadcast(in_addr address) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr || i->ifa_broadaddr->sa_family != AF_INET)
      continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == address.s_addr;
  }
  freeifaddrs(interfaces);
  return found;
}

}  // namespace

std::string PushAddressRefusal(std::string_view dottedQuad) {
  const std::string text(dottedQuad);
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    return "The central server named no usable address: \"" + text + "\"";
  const uint32_t host = ntohl(address.s_addr);
  const char* kind = (host >> 24) == 0                                 ? "an unspecified"
                     : host == 0xFFFFFFFF || isLocalBroadcast(address) ? "a broadcast"
                     : (host >> 28) == 0xE                             ? "a multicast"
                                                                       : nullptr;
  if (kind == nullptr) return {};
  return std::string("The central server named ") + kind + " address for the push: \"" + text + "\"";
}

std::string LoginRequestBody(const std::string& userid, const std::string& password, int32_t encoderWidth,
                             int32_t encoderHeight) {
  const std::string videosize = std::to_string(encoderWidth) + "x" + std::to_string(encoderHeight);
  return http::formBody(
      {{"id", "login"}, {"userid", userid}, {"password", password}, {"videosize", videosize}, {"audiocodec", "g723"}});
}

std::string ViewUserRequestBody(const std::string& userid) {
  return http::formBody({{"id", "viewuser"}, {"userid", userid}});
}

CheckedEndpoint CheckPushEndpoint(std::string_view ip, std::string_view videoport, std::string_view audioport) {
  CheckedEndpoint checked;
  checked.endpoint.videoPort = portOf(videoport, "video");
  checked.endpoint.audioPort = portOf(audioport, "audio");
  const std::string host(trimmed(ip));
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
    if (const std::string refusal = PushAddressRefusal(host); !refusal.empty()) throw std::invalid_argument(refusal);
    checked.endpoint.address = host;
  } else if (isHostName(host))
    checked.name = host;
  else
    throw std::invalid_argument("The central server named no usable address: \"" + std::string(ip) + "\"");
  return checked;
}

std::string ResolveIPv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string address;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) address = text;
  }
  if (found) freeaddrinfo(found);
  return address;
}

CentralClient::CentralClient(CentralClientEvents& events, http::Settings settings, NameService nameService)
    : events_(events), http_(std::move(settings)), nameService_(std::move(nameService)) {}

CentralClient::~CentralClient() {
  lifetime_.end();
  if (resolver_.joinable()) resolver_.join();
}

void CentralClient::zolCentralLogin(const std::string& userid, const std::string& password, const std::string& url,
                                    int32_t encoderWidth, int32_t encoderHeight) {
  send(url, LoginRequestBody(userid, password, encoderWidth, encoderHeight));
}

void CentralClient::zolViewUserStream(const std::string& userid, const std::string& url) {
  if (userid.empty()) throw std::runtime_error(kUserRequired);
  send(url, ViewUserRequestBody(userid));
}

void CentralClient::send(const std::string& url, const std::string& body) {
  if (busy() || !http_.post(url, body, [this](const http::Result& result) { httpDone(result); }))
    throw std::runtime_error(kRequestUnderWay);
}

void CentralClient::httpDone(const http::Result& result) {
  if (result.outcome != http::Outcome::Replied) {
    std::string why = http::outcomeName(result.outcome);
    if (result.status != 0) why += " (status " + std::to_string(result.status) + ")";
    if (!result.error.empty()) why += ": " + result.error;
    unanswered(why);
    return;
  }
  const auto reply = xml::XmlDocument::read(result.body);
  const std::string actionid = reply ? reply->childText("actionid") : std::string();
  if (!reply) {
    unanswered("the reply does not parse as XML");
  } else if (actionid == "login") {
    loginReply(reply->childText("result"), reply->childText("welcomemsg"), reply->childText("ip"),
               reply->childText("videoport"), reply->childText("audioport"));
  } else if (actionid == "viewuser") {
    events_.OnViewUserStreamResponse(reply->childText("userid"), reply->childText("videoport"),
                                     reply->childText("audioport"), reply->childText("videosize"),
                                     reply->childText("audiocodec"), reply->childText("ip"));
  } else {
    // A reply to nothing we asked: the host still hears that the request ended.
    unanswered("the reply's actionid \"" + actionid + "\" answers no request");
  }
}

void CentralClient::unanswered(const std::string& why) {
  // The event carries no reason: the line says which way the request ended.
  log::warning(kServerComponent, "the central-server request got no answer: " + why);
  events_.OnCentralServerUnavailable();
}

void CentralClient::loginReply(const std::string& result, const std::string& welcomemsg, const std::string& ip,
                               const std::string& videoport, const std::string& audioport) {
  const bool success = result == "success";
  const loop::Lifetime::Weak client = lifetime_.weak();
  events_.OnLoginResponse(result, success, welcomemsg);
  // The host may have let the control go from inside its handler.
  if (!success || !client.alive()) return;
  CheckedEndpoint checked;
  try {
    checked = CheckPushEndpoint(ip, videoport, audioport);
  } catch (const std::invalid_argument& e) {
    events_.PushRefused(e.what());
    return;
  }
  if (checked.name.empty())
    events_.StartPush(checked.endpoint);
  else
    resolveThenPush(checked);
}

void CentralClient::resolveThenPush(const CheckedEndpoint& checked) {
  // A name service may take seconds: the loop thread does not wait for it.
  if (resolver_.joinable()) resolver_.join();
  resolving_ = true;
  const loop::Lifetime::Weak client = lifetime_.weak();
  loop::Loop& owner = loop::Loop::forThisThread();
  resolver_ = std::thread([this, client, &owner, checked, resolve = nameService_] {
    const std::string address = resolve(checked.name);
    if (!client.alive()) return;
    client.post(owner, [this, checked, address] {
      resolving_ = false;
      if (address.empty()) {
        events_.PushRefused("The central server named an address that does not resolve: \"" + checked.name + "\"");
        return;
      }
      if (const std::string refusal = PushAddressRefusal(address); !refusal.empty()) {
        events_.PushRefused(refusal + " (" + checked.name + ")");
        return;
      }
      PushEndpoint endpoint = checked.endpoint;
      endpoint.address = address;
      events_.StartPush(endpoint);
    });
  });
}

}  // namespace velmo::server_control
