/*
 * Checks which texts pass as a dotted address, which bytes are parsed from one, and which sizes a
 * FramePicture takes. One parameterised test runs over a table of addresses, so a new case needs
 * only a new row. The other two tests hold their values inline.
 */
#include <gtest/gtest.h>

#include "viewer/FramePicture.h"
#include "viewer/ViewerAddress.h"

namespace velmo::viewer {
namespace {

struct AddressCase {
  const char* text;
  bool bad;
};

// gtest finds this by argument lookup and names a case by its text; without it the struct would be
// shown as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class IsBadIpTextTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(IsBadIpTextTest, Decides) { EXPECT_EQ(IsBadIpText(GetParam().text), GetParam().bad) << GetParam().text; }

// Zeros may repeat when the whole field is zero ("00", "0000"), but a leading zero before another
// digit ("02", "04") is bad, and so is a first field of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, IsBadIpTextTest,
    ::testing::Values(AddressCase{"1.2.3.4", false}, AddressCase{"1.0.00.4", false}, AddressCase{"127.0.0.1", false},
                      AddressCase{"255.255.255.255", false}, AddressCase{"1.2.3.0000", false},
                      AddressCase{"0.1.2.3", true}, AddressCase{"1.2.3", true}, AddressCase{"1.2.3.4.5", true},
                      AddressCase{"1..2.3", true}, AddressCase{".1.2.3", true}, AddressCase{"1.2.3.", true},
                      AddressCase{"1234.1.1.1", true}, AddressCase{"1.02.3.4", true}, AddressCase{"1.2.3.256", true},
                      AddressCase{"1.2.3.04", true}, AddressCase{"1.2.3.99999999999", true}, AddressCase{"", true},
                      AddressCase{" 1.2.3.4", true}, AddressCase{"1.2.3.4 ", true}, AddressCase{"a.b.c.d", true}));

TEST(ParseDottedQuad, ValuesFromTheAcceptedText) {
  const auto bytes = ParseDottedQuad("127.0.00.1");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((std::array<uint8_t, 4>{127, 0, 0, 1}), *bytes);
}

TEST(FramePicture, FollowsOnlyAcceptableSizes) {
  FramePicture p;
  EXPECT_TRUE(p.resize(176, 144));
  EXPECT_EQ(176u * 144 * 3, p.byteCount());
  // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, so a check on the product alone could miss
  // it. A refused size must leave the earlier 176 in place.
  for (auto [w, h] : {std::pair{4097, 10}, {-176, -144}, {0, 5}, {65536, 65536}}) {
    EXPECT_FALSE(p.resize(w, h)) << w << "x" << h;
    EXPECT_EQ(176, p.width());
  }
  EXPECT_TRUE(p.resize(0, 0));
  EXPECT_EQ(0u, p.byteCount());
  EXPECT_TRUE(p.resize(4096, 4096));
}

}  // namespace
}  // namespace velmo::viewer
