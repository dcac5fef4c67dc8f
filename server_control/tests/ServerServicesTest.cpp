/*
 * Checks two helpers of the server: the strict test for dotted IPv4 text, run over a table of
 * cases, and the log writer, run against the real log file. The log test depends on shared state,
 * namely the file at the log path and the global switch, so it sets both itself and leaves the
 * file removed and the switch off.
 */
#include "server_control/ServerServices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace velmo::server_control;

struct AddressCase {
  const char* text;
  bool valid;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DottedQuad : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DottedQuad, WantsFourPartsOfAtMost255) { EXPECT_EQ(IsDottedQuadText(GetParam().text), GetParam().valid); }

// The cases fix the rule at its edges: each part has one to three digits, so "001" passes and
// "0001" fails although both mean 1, and surrounding blanks are refused.
INSTANTIATE_TEST_SUITE_P(ServerServices, DottedQuad,
                         ::testing::Values(AddressCase{"10.0.0.1", true}, AddressCase{"001.2.3.4", true},
                                           AddressCase{"255.255.255.255", true}, AddressCase{"0.0.0.0", true},
                                           AddressCase{"1.2.3.4.5", false},  // exactly three dots
                                           AddressCase{"256.1.1.1", false}, AddressCase{"1..2.3", false},
                                           AddressCase{"1.2.3", false}, AddressCase{"1.2.3.0004", false},
                                           AddressCase{"1.2.3.", false}, AddressCase{".1.2.3", false},
                                           AddressCase{"", false}, AddressCase{"1.2.3.a", false},
                                           AddressCase{" 1.2.3.4", false}, AddressCase{"1.2.3.4 ", false},
                                           AddressCase{"0001.2.3.4", false}, AddressCase{"001.002.003.004", true},
                                           AddressCase{"1.2.3.-4", false}));

TEST(ServerLog, AppendsDatedLinesOnlyWhileEnabled) {
  const std::string path = LogFilePath();
  // Being an assertion, this ends the test before the removal below can touch some other file.
  ASSERT_NE(path.find(".velmo.log"), std::string::npos);
  // Lines left from an earlier run would break both the existence check and the line count.
  std::filesystem::remove(path);
  logEnabled() = false;
  WriteLogLine("not written");
  EXPECT_FALSE(std::filesystem::exists(path));
  logEnabled() = true;
  WriteLogLine("Exception raised in zolOpenAudioIn text");
  WriteLogLine("second");
  logEnabled() = false;
  WriteLogLine("not written either");
  std::ifstream in(path);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  // A third line would mean that the text written after switching off got through.
  EXPECT_FALSE(std::getline(in, third));
  // The match covers the whole line: some text in front, then " : " and the message unchanged.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(.+ : Exception raised in zolOpenAudioIn text)"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex(R"(.+ : second)"))) << second;
  std::filesystem::remove(path);
}

}  // namespace
