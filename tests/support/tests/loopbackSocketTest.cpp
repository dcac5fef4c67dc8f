#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/support/loopbackSocket.h"

namespace velmo::test_support {
namespace {

// A test's server binds the port some time after it was chosen: one from the ephemeral range
// may be taken meanwhile by any outgoing connection on the machine (seen as "Address already in
// use" while a soak ran beside the suite).
TEST(UnusedLoopbackPort, LiesBelowTheEphemeralRangeFreeForTcpAndUdpAndIsNeverGivenTwice) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::set<uint16_t> seen;
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = unusedLoopbackPort();
    EXPECT_LT(port, low);
    EXPECT_TRUE(seen.insert(port).second) << port;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = ::socket(AF_INET, type, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace velmo::test_support
