// The central-server client's request bodies and the check of the push endpoint a login reply
// names. What crosses the wire against a directory server is central_server.py's.

#include "server_control/CentralClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmo::server_control;

TEST(CentralRequests, FieldsInTheirOrderEveryValueEncoded) {
  EXPECT_EQ(LoginRequestBody("a&b=c+d e", "p@ss w%rd", 160, 120),
            "id=login&userid=a%26b%3Dc%2Bd+e&password=p%40ss+w%25rd&videosize=160x120&audiocodec=g723");
  EXPECT_EQ(LoginRequestBody("anna", "", 320, 240),
            "id=login&userid=anna&password=&videosize=320x240&audiocodec=g723");
  EXPECT_EQ(ViewUserRequestBody("J\xC3\xBCrgen"), "id=viewuser&userid=J%C3%BCrgen");
}

// What a login reply names and what the check makes of it. In an accepted row either address or
// name is filled and the other is empty; a refused row has null for both.
struct EndpointCase {
  const char* ip;
  const char* videoport;
  const char* audioport;
  const char* address;  // null: refused
  const char* name;
  uint16_t videoPort, audioPort;
};

TEST(PushEndpoint, IsCheckedBeforeAnythingIsSent) {
  const EndpointCase cases[] = {
      {"127.0.0.1", "5000", "5001", "127.0.0.1", "", 5000, 5001},
      {" 10.1.2.3\n", " 1 ", "65535", "10.1.2.3", "", 1, 65535},   // blanks around are not part of it
      {"localhost", "5000", "5001", "", "localhost", 5000, 5001},  // a name, resolved later
      {"central-1.example", "80", "81", "", "central-1.example", 80, 81},
      {"127.0.0.1", "0", "5001", nullptr, nullptr, 0, 0},
      {"127.0.0.1", "65536", "5001", nullptr, nullptr, 0, 0},
      {"127.0.0.1", "70000", "5001", nullptr, nullptr, 0, 0},  // never cut down to 4464
      {"127.0.0.1", "-5", "5001", nullptr, nullptr, 0, 0},
      {"127.0.0.1", "abc", "5001", nullptr, nullptr, 0, 0},
      {"127.0.0.1", "", "5001", nullptr, nullptr, 0, 0},
      {"127.0.0.1", "5000", "", nullptr, nullptr, 0, 0},
      {"127.0.0.1", "5000", "12x", nullptr, nullptr, 0, 0},
      {"", "5000", "5001", nullptr, nullptr, 0, 0},
      {"256.1.1.1", "5000", "5001", nullptr, nullptr, 0, 0},  // digits and dots: an address or nothing
      {"1.2.3.4.5", "5000", "5001", nullptr, nullptr, 0, 0},
      {"1.2.3", "5000", "5001", nullptr, nullptr, 0, 0},
      {"not an address", "5000", "5001", nullptr, nullptr, 0, 0},
      {"host;rm -rf", "5000", "5001", nullptr, nullptr, 0, 0},
      {"-leading", "5000", "5001", nullptr, nullptr, 0, 0},
      // One host only: never this machine's every listener, a broadcast or a group.
      {"0.0.0.0", "5000", "5001", nullptr, nullptr, 0, 0},
      {"000.000.000.000", "5000", "5001", nullptr, nullptr, 0, 0},
      {"0.1.2.3", "5000", "5001", nullptr, nullptr, 0, 0},
      {"255.255.255.255", "5000", "5001", nullptr, nullptr, 0, 0},
      {"224.0.0.1", "5000", "5001", nullptr, nullptr, 0, 0},
      {"239.255.255.250", "5000", "5001", nullptr, nullptr, 0, 0},
      {"127.0.0.2", "5000", "5001", "127.0.0.2", "", 5000, 5001},
      {"223.255.255.254", "5000", "5001", "223.255.255.254", "", 5000, 5001},
      {"240.0.0.1", "5000", "5001", "240.0.0.1", "", 5000, 5001},
      {"1.0.0.0", "5000", "5001", "1.0.0.0", "", 5000, 5001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.videoport + " " + c.audioport);
    if (!c.address) {
      EXPECT_THROW(CheckPushEndpoint(c.ip, c.videoport, c.audioport), std::invalid_argument);
      continue;
    }
    const CheckedEndpoint checked = CheckPushEndpoint(c.ip, c.videoport, c.audioport);
    EXPECT_EQ(checked.endpoint.address, c.address);
    EXPECT_EQ(checked.name, c.name);
    EXPECT_EQ(checked.endpoint.videoPort, c.videoPort);
    EXPECT_EQ(checked.endpoint.audioPort, c.audioPort);
  }
}

TEST(PushEndpoint, TheRefusalSaysWhatWasWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"70000", "The central server named no usable video port: \"70000\""},
      {"0.0.0.0", "The central server named an unspecified address for the push: \"0.0.0.0\""},
      {"255.255.255.255", "The central server named a broadcast address for the push: \"255.255.255.255\""},
      {"224.1.2.3", "The central server named a multicast address for the push: \"224.1.2.3\""},
  };
  for (const auto& [what, text] : cases) {
    const bool port = std::string_view(what).find('.') == std::string_view::npos;
    try {
      CheckPushEndpoint(port ? "127.0.0.1" : what, port ? what : "5000", "5001");
      ADD_FAILURE() << what << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  EXPECT_EQ(PushAddressRefusal("10.0.0.1"), "");
}

TEST(PushEndpoint, TheBroadcastAddressesOfThisMachinesNetworksAreRefused) {
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  std::vector<std::string> broadcasts;
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr, text, sizeof text);
    broadcasts.emplace_back(text);
  }
  freeifaddrs(interfaces);
  if (broadcasts.empty()) GTEST_SKIP() << "no network with a broadcast address here";
  for (const auto& address : broadcasts)
    EXPECT_NE(PushAddressRefusal(address).find("a broadcast address"), std::string::npos) << address;
}

}  // namespace
