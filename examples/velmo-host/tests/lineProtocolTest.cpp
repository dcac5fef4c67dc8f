/*
 * Checks the host's text handling without a control or a second process: command lines, value
 * formatting, the control list of the command line, and the cutting of input into lines. Larger
 * sets of inputs are tables run through a loop, with the case named in the failure message. Parsed
 * arguments are compared as formatValue writes them, so parser and formatter have to agree on one
 * notation.
 */
#include <gtest/gtest.h>

#include "examples/velmo-host/hostedControls.h"
#include "examples/velmo-host/lineProtocol.h"
#include "examples/velmo-host/lineReader.h"

namespace {

using namespace velmo::examples;
using namespace velmo::com;

// Comparing written text also tells types apart: true comes back bare, while the string "true"
// comes back in quotes.
TEST(LineProtocol, CommandsAndArgumentsAreRead) {
  struct Case {
    const char* line;
    Command::Kind kind;
    const char* name;
    std::vector<std::string> args;  // as formatValue writes them
  } cases[] = {
      {"zolGetVersion", Command::Kind::call, "zolGetVersion", {}},
      {"  zolStartCamPreview 1 true 5000  ", Command::Kind::call, "zolStartCamPreview", {"1", "true", "5000"}},
      {"zolLog false", Command::Kind::call, "zolLog", {"false"}},
      {"zolSetKeyFrameInterval -25", Command::Kind::call, "zolSetKeyFrameInterval", {"-25"}},
      {"zolSendChatMessage \"say \\\"hi\\\" \\\\ bye\" 0",
       Command::Kind::call,
       "zolSendChatMessage",
       {"\"say \\\"hi\\\" \\\\ bye\"", "0"}},
      {"Echo \"true\" \"\"", Command::Kind::call, "Echo", {"\"true\"", "\"\""}},
      {"get Caption", Command::Kind::get, "Caption", {}},
      {"set Caption \"two words\"", Command::Kind::set, "Caption", {"\"two words\""}},
      {"set Visible true", Command::Kind::set, "Visible", {"true"}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto command = parseCommand(c.line, &error);
    // An assertion, not an expectation, because command is dereferenced right after it.
    ASSERT_TRUE(command) << c.line << ": " << error;
    EXPECT_EQ(command->kind, c.kind) << c.line;
    EXPECT_EQ(command->name, c.name) << c.line;
    std::vector<std::string> args;
    for (const Variant& v : command->args) args.push_back(formatValue(v));
    EXPECT_EQ(args, c.args) << c.line;
  }
}

TEST(LineProtocol, MalformedLinesAreRefusedWithAReason) {
  // Among the refused forms are an open string, an unknown escape, a bare word that is neither
  // number nor boolean, 99999999999 (above the 32-bit limit of 2147483647), text glued to a
  // closing quote, and get or set with the wrong number of words.
  for (const char* line :
       {"Echo \"unterminated", "Echo \"bad \\q escape\"", "Echo yes", "Add 1 99999999999", "Add 1.5", "\"Quoted\" 1",
        "get", "get A B", "set A", "set A 1 2", "Echo \"a\"b", "Add 0x10", "2fast"}) {
    std::string error;
    EXPECT_FALSE(parseCommand(line, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
  for (const char* line : {"", "   ", "# a comment", "  #zolGetVersion", "#"}) {
    // Starts non-empty to show that parseCommand clears it: ScriptHost::execute stays silent only
    // when the error is empty.
    std::string error = "left over";
    EXPECT_FALSE(parseCommand(line, &error)) << line;
    EXPECT_TRUE(error.empty()) << "a blank or comment line is no error: " << line;
  }
}

TEST(LineProtocol, ValuesAreWrittenInTheSameNotation) {
  EXPECT_EQ(formatValue(Variant(42)), "42");
  EXPECT_EQ(formatValue(Variant(int16_t{-3})), "-3");
  EXPECT_EQ(formatValue(Variant(VARIANT_TRUE)), "true");
  EXPECT_EQ(formatValue(Variant(false)), "false");
  // The line break in the value is written as an escape, which keeps one answer on one line.
  EXPECT_EQ(formatValue(Variant("a \"b\" \\ c\nd")), "\"a \\\"b\\\" \\\\ c\\nd\"");
  // Out-parameters reach formatValue as plain values, but event arguments may be references, which
  // are written as the value they point to.
  int16_t key = 65;
  EXPECT_EQ(formatValue(Variant::ref(&key)), "65");
}

}  // namespace

namespace {

// A repeated name gets a number from 2 on, and a bare library is named by its file without "lib"
// and the extension, so /x/libA.so gives A. Different paths to files of one name still count as
// repeats.
TEST(ControlList, KindsAndLibrariesAreNamedOnce) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> names;  // empty: refused
  } cases[] = {
      {{"server"}, {"server"}},
      {{"server", "client"}, {"server", "client"}},
      {{"server", "--library", "/x/libA.so", "client"}, {"server", "client"}},
      {{"server", "server", "server"}, {"server", "server2", "server3"}},
      {{"/x/libZOLVelmoServerLib.so", "./libZOLVelmoServerLib.so"}, {"ZOLVelmoServerLib", "ZOLVelmoServerLib2"}},
      {{}, {}},
      {{"viewer"}, {}},
      {{"--library", "/x/libA.so"}, {}},
      {{"server", "--library"}, {}},
      {{"server", "help", "--library", "/x/libA.so", "--size", "320x240", "client"}, {"server", "client"}},
      {{"/x/libA.so", "--size", "10x10"}, {"A"}},
      {{"/x/libA.so", "--library", "/x/libB.so"}, {}},
      {{"server", "--size", "0x240"}, {}},
      {{"server", "--size", "320x240x1"}, {}},
      {{"help"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"velmo-host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string error;
    // The 1 steps over the program name, as in main.
    const auto choices = parseControlList(int(argv.size()), argv.data(), 1, &error);
    std::vector<std::string> names;
    if (choices)
      for (const ControlChoice& s : *choices) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << (c.args.empty() ? "(none)" : c.args[0]);
    // A refusal needs a reason, and an accepted list must leave the error empty.
    EXPECT_EQ(!choices, !error.empty());
  }
}

TEST(ControlList, EachControlKeepsItsOwnOptions) {
  // Options belong to the control before them: the size goes to server, help and the library to
  // client.
  const char* argv[] = {"velmo-host", "server", "--size", "320x240", "client", "help", "--library", "/x/libC.so"};
  std::string error;
  const auto choices = parseControlList(8, argv, 1, &error);
  ASSERT_TRUE(choices) << error;
  ASSERT_EQ(choices->size(), 2u);
  EXPECT_EQ((*choices)[0].size, (std::pair<int32_t, int32_t>{320, 240}));
  EXPECT_FALSE((*choices)[0].help);
  EXPECT_EQ((*choices)[0].library, "");
  EXPECT_FALSE((*choices)[1].size);
  EXPECT_TRUE((*choices)[1].help);
  EXPECT_EQ((*choices)[1].library, "/x/libC.so");
}

TEST(ControlList, NamedLinesCarryTheNameAfterTheirFirstWord) {
  EXPECT_EQ(namedLine("server", "RESULT 0x00000000 true"), "RESULT server 0x00000000 true");
  EXPECT_EQ(namedLine("client", "EVENT OnClientDisconnect"), "EVENT client OnClientDisconnect");
  // A line of one word has no rest, so the name simply ends it.
  EXPECT_EQ(namedLine("client", "WORD"), "WORD client");
}

}  // namespace

namespace {

TEST(LineReader, CutsLinesWhateverTheReadsAndSkipsOverlongOnes) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> lines;  // "!" for an overlong line's report
  };
  // The bound is 8 and does not count the line break. In "over the bound over reads" the second
  // read makes 5 + 4 = 9 and is reported, "abc" is dropped, and the break after "def" ends the
  // skip, so "ok" is kept.
  const Case cases[] = {
      {"lines in one read", {"a\nbb\n\nccc"}, {"a", "bb", "", "ccc"}},
      {"a line over reads", {"ab", "cd", "e\nf"}, {"abcde", "f"}},
      {"line breaks alone", {"\n", "\n"}, {"", ""}},
      {"a line of the bound", {"12345678\n"}, {"12345678"}},
      {"over the bound in one read", {"123456789\nok\n"}, {"!", "ok"}},
      {"over the bound over reads", {"12345", "6789", "abc", "def\nok"}, {"!", "ok"}},
      {"reported once, skipped to its end", {"123456789", "123456789", "\n\n"}, {"!", ""}},
      {"an overlong last line", {"1234567890"}, {"!"}},
      {"two overlong lines", {"123456789\n123456789\nx\n"}, {"!", "!", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    // Both handlers write to one list, so the order of reports and lines is checked too.
    LineReader reader([&](const std::string& line) { got.push_back(line); }, [&] { got.push_back("!"); }, 8);
    for (const auto& bytes : c.reads) reader.feed(bytes);
    // Last lines without a break, such as "ccc", arrive only through this call.
    reader.finish();
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
