/*
 * Checks the values the viewer reads from text, namely addresses, decimal numbers and its own
 * command line, and the sizes a FramePicture takes. The command line tests build an object with
 * fromArgv, read or change its fields by position, and turn it back with toText or toArgv.
 * Positions matter throughout, because an empty field is a value and must not shift the ones after
 * it.
 */
#include <gtest/gtest.h>

#include "viewer/FramePicture.h"
#include "viewer/ViewerAddress.h"
#include "viewer/ViewerCommandLine.h"

namespace velmo::viewer {
namespace {

struct AddressCase {
  const char* text;
  bool bad;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class IsBadIpTextTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(IsBadIpTextTest, Decides) { EXPECT_EQ(IsBadIpText(GetParam().text), GetParam().bad) << GetParam().text; }

// The last field of 99999999999 does not fit in 32 bits and must be refused, not wrapped into
// range. Length alone does not decide: "0000" passes where "1234" fails. Spaces on either side are
// not trimmed.
INSTANTIATE_TEST_SUITE_P(Table, IsBadIpTextTest,
                         ::testing::Values(AddressCase{"1.2.3.4", false}, AddressCase{"1.0.00.4", false},
                                           AddressCase{"127.0.0.1", false}, AddressCase{"255.255.255.255", false},
                                           AddressCase{"1.2.3.0000", false}, AddressCase{"0.1.2.3", true},
                                           AddressCase{"1.2.3", true}, AddressCase{"1.2.3.4.5", true},
                                           AddressCase{"1..2.3", true}, AddressCase{".1.2.3", true},
                                           AddressCase{"1.2.3.", true}, AddressCase{"1234.1.1.1", true},
                                           AddressCase{"1.02.3.4", true}, AddressCase{"1.2.3.256", true},
                                           AddressCase{"1.2.3.04", true}, AddressCase{"1.2.3.99999999999", true},
                                           AddressCase{"", true}, AddressCase{" 1.2.3.4", true},
                                           AddressCase{"1.2.3.4 ", true}, AddressCase{"a.b.c.d", true}));

TEST(ParseDottedQuad, ValuesFromTheAcceptedText) {
  const auto bytes = ParseDottedQuad("127.0.00.1");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((std::array<uint8_t, 4>{127, 0, 0, 1}), *bytes);
}

// One sign and then digits are accepted, with nothing before or after them. The limits are those
// of int32_t: 2147483648 is one past the maximum and gives no value, while -2147483648 is exactly
// INT32_MIN.
TEST(DecimalField, StrictDecimal) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {{"0", 0},          {"320", 320},  {"-8", -8},       {"+5", 5},
               {"", std::nullopt}, {"abc", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt},
               {"0x10", std::nullopt}, {"+-1", std::nullopt}, {"2147483648", std::nullopt},
               {"-2147483648", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(DecimalField(c.text), c.value) << c.text;
}

TEST(ViewerCommandLine, FieldsKeepTheirPositions) {
  const char* argv[] = {"/run/tessaro", "127.0.0.1", "5000", "0", "", "320", "240", "", "Y", "", "7001", "0",
                        "{GUID}", "FROMCLIENT"};
  // The count of 14 is the program name and 13 fields, and field(n) is argv[n]: field(10) is
  // "7001" although fields 4, 7 and 9 before it are empty.
  const auto line = ViewerCommandLine::fromArgv(14, argv);
  EXPECT_TRUE(line.hasFields);
  EXPECT_EQ("", line.field(9));
  EXPECT_EQ("7001", line.field(10));
  EXPECT_EQ("{GUID}", line.field(12));
  std::string text;
  // Empty fields are written as "" so that they keep their place when the text is split again.
  ASSERT_TRUE(line.toText("/run/tessaro", text));
  EXPECT_EQ("\"/run/tessaro\" \"127.0.0.1\" \"5000\" \"0\" \"\" \"320\" \"240\" \"\" \"Y\" \"\" \"7001\" \"0\" \"{GUID}\" \"FROMCLIENT\"",
            text);
  EXPECT_EQ(14u, line.toArgv("/run/tessaro").size());
}

TEST(ViewerCommandLine, MissingFieldsReadEmptyAndQuotesAreRefused) {
  const char* argv[] = {"tessaro", "127.0.0.1", "5000"};
  auto line = ViewerCommandLine::fromArgv(3, argv);
  // With three arguments the last given field is 2; reading position 13 gives an empty text
  // instead of failing.
  EXPECT_EQ("", line.field(13));
  // A count of 1 leaves just the program name, hence no fields.
  EXPECT_FALSE(ViewerCommandLine::fromArgv(1, argv).hasFields);
  // field() gives access to the stored text, so it can be assigned. A quote inside a field would
  // end its quoted part early, so toText refuses it and also clears the "x" that was in the
  // output.
  line.field(4) = "a\"b";
  std::string text = "x";
  EXPECT_FALSE(line.toText("tessaro", text));
  EXPECT_EQ("", text);
}

TEST(FramePicture, FollowsOnlyAcceptableSizes) {
  FramePicture p;
  EXPECT_TRUE(p.resize(176, 144));
  EXPECT_EQ(176u * 144 * 3, p.byteCount());
  for (auto [w, h] : {std::pair{4097, 10}, {-176, -144}, {0, 5}, {65536, 65536}}) {
    EXPECT_FALSE(p.resize(w, h)) << w << "x" << h;
    EXPECT_EQ(176, p.width());
  }
  // 0 x 0 is the accepted way to an empty picture, although 0 x 5 is refused above.
  EXPECT_TRUE(p.resize(0, 0));
  EXPECT_EQ(0u, p.byteCount());
  EXPECT_TRUE(p.resize(4096, 4096));
}

}  // namespace
}  // namespace velmo::viewer
