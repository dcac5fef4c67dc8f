/*
 * Checks how TBrkApart cuts a text into fields at a separator. The table cases set BaseString,
 * BreakString and AllowEmptyString, run BreakApart and compare StringList; the two single tests
 * check that a new text drops the earlier fields and that SetStringList takes a copy. Setting a
 * property does not cut anything by itself in these tests: they call BreakApart after each change.
 */
#include "components/Brkapart.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using velmo::components::TBrkApart;
using Fields = std::vector<std::string>;

struct SplitCase {
  const char* base;
  const char* separator;
  bool allowEmpty;
  Fields expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case shows its text and
// separator instead of raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << '"' << c.base << "\" at \"" << c.separator << '"' << (c.allowEmpty ? " keeping empty fields" : "");
}

class BreakApartTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(BreakApartTable, GivesFieldsInTextOrder) {
  const SplitCase& c = GetParam();
  TBrkApart splitter;
  splitter.BaseString = c.base;
  splitter.BreakString = c.separator;
  splitter.AllowEmptyString = c.allowEmpty;
  splitter.BreakApart();
  EXPECT_EQ(splitter.StringList(), c.expected);
  // A second call replaces the list rather than adding to it.
  splitter.BreakApart();
  EXPECT_EQ(splitter.StringList(), c.expected);
}

// The separator counts as one whole, case-sensitive string: "x$$y" stays uncut at "$$,". Matching
// runs from the left, so "aaa" at "aa" leaves an empty field and "a". An empty separator leaves
// the text whole.
INSTANTIATE_TEST_SUITE_P(
    Splitter, BreakApartTable,
    ::testing::Values(SplitCase{"a,b,c", ",", false, {"a", "b", "c"}}, SplitCase{"a,,b", ",", false, {"a", "b"}},
                      SplitCase{"a,,b", ",", true, {"a", "", "b"}}, SplitCase{",a", ",", false, {"a"}},
                      SplitCase{",a", ",", true, {"", "a"}}, SplitCase{"a,", ",", false, {"a"}},
                      SplitCase{"a,", ",", true, {"a", ""}}, SplitCase{"abc", ",", false, {"abc"}},
                      SplitCase{"", ",", false, {}}, SplitCase{"", ",", true, {""}},
                      SplitCase{"a,b", "", false, {"a,b"}}, SplitCase{"x$$,y", "$$,", false, {"x", "y"}},
                      SplitCase{"x$$y", "$$,", false, {"x$$y"}}, SplitCase{"aaa", "aa", false, {"a"}},
                      SplitCase{"aaa", "aa", true, {"", "a"}}, SplitCase{"320X240", "x", false, {"320X240"}},
                      SplitCase{" , ", ",", false, {" ", " "}}, SplitCase{"a,b,a", ",", false, {"a", "b", "a"}}));

TEST(BreakApart, NewTextReplacesOldFields) {
  TBrkApart splitter;
  splitter.BreakString = ",";
  splitter.BaseString = "a,b,c";
  splitter.BreakApart();
  splitter.BaseString = "z";
  splitter.BreakApart();
  EXPECT_EQ(splitter.StringList(), Fields{"z"});
}

TEST(BreakApart, SettingTheListCopiesIt) {
  TBrkApart splitter;
  Fields mine{"one", "two"};
  splitter.SetStringList(mine);
  mine.push_back("three");
  EXPECT_EQ(splitter.StringList(), (Fields{"one", "two"}));
}

}  // namespace
