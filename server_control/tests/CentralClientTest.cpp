// The central-server client's request bodies and the check of the push endpoint a login reply
// names. What crosses the wire against a directory server is central_server.py's.

#include "server_control/CentralClient.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace velmo::server_control;

// Values are form-encoded: a blank becomes +, and a literal + becomes %2B so that the two stay
// distinct. Encoding & and = keeps a value from being read as a further field. Bytes of UTF-8 are
// encoded one by one, so C3 BC turns into %C3%BC.
TEST(CentralRequests, FieldsInTheirOrderEveryValueEncoded) {
  EXPECT_EQ(LoginRequestBody("a&b=c+d e", "p@ss w%rd", 160, 120),
            "id=login&userid=a%26b%3Dc%2Bd+e&password=p%40ss+w%25rd&videosize=160x120&audiocodec=g723");
  // An empty password still sends its field.
  EXPECT_EQ(LoginRequestBody("anna", "", 320, 240), "id=login&userid=anna&password=&videosize=320x240&audiocodec=g723");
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

// Ports must be whole decimal numbers from 1 to 65535. Cut to 16 bits, 70000 would become 70000 -
// 65536 = 4464, a valid but wrong port.
TEST(PushEndpoint, IsCheckedBeforeAnythingIsSent) {
  const EndpointCase cases[] = {
      {"127.0.0.1", "5000", "5001", "127.0.0.1", "", 5000, 5001},
      {" 10.1.2.3\n", " 1 ", "65535", "10.1.2.3", "", 1, 65535},  // blanks around are not part of it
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.videoport + " " + c.audioport);
    if (!c.address) {
      EXPECT_THROW(CheckPushEndpoint(c.ip, c.videoport, c.audioport), std::invalid_argument);
      // Goes on before the comparisons, which need non-null texts.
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
  try {
    // The audio port is good here, so the text has to blame the video port and quote the value as
    // it was received.
    CheckPushEndpoint("127.0.0.1", "70000", "5001");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The central server named no usable video port: \"70000\"");
  }
}

}  // namespace
