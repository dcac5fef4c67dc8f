/*
 * Checks the pure text functions between control and viewer, with no process or channel involved.
 * One group covers what goes out: the argument list that starts the viewer and the messages sent
 * while it runs, with the values that must be refused. The other covers what comes in, where each
 * text is read into a kind of action and an argument.
 */
#include "client_control/ClientTexts.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace velmo::client_control;

// The program path comes first, so 13 fields give 14 entries. Empty fields must stay as empty
// strings, or the later ones would move up; blanks and quotes pass unchanged, since no shell
// splits the list.
TEST(ViewerCommandLine, ThirteenFieldsInTheirPlaces) {
  ViewerCallArguments call{"127.0.0.1", 8000, 9000, "", 320, 240, "", "Y", "with blank", "\"quoted\"", 2,
                           "{01234567-89AB-CDEF-0123-456789ABCDEF}"};
  const auto argv = ViewerCommandLineFor(call).toArgv("/run/velmo/tessaro");
  const std::vector<std::string> expected{"/run/velmo/tessaro", "127.0.0.1", "8000", "9000", "", "320", "240", "",
                                          "Y", "with blank", "\"quoted\"", "2",
                                          "{01234567-89AB-CDEF-0123-456789ABCDEF}", "FROMCLIENT"};
  EXPECT_EQ(argv, expected);
}

TEST(ViewerCommandLine, EmptyIpIsRefused) {
  try {
    ViewerCommandLineFor({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error : Invalid ip address");
  }
}

// In the pause text A for audio comes before V for video, although video is the first parameter.
// In the record text a true third flag sends both sizes as 0, so "x,y" is not looked at there.
TEST(MethodTexts, AsTheViewerReadsThem) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {PauseText(true, true), "PAV"},
      {PauseText(true, false), "PV"},
      {PauseText(false, true), "PA"},
      {PauseText(false, false), "P"},
      {RecordText("a.avi", 40, "MJPG Motion JPEG", true, false, false, "320", "240"),
       "RECORD,a.avi,40,MJPG Motion JPEG,Y,N,N,320,240"},
      {RecordText("a.avi", 40, "", false, true, true, "320", "x,y"), "RECORD,a.avi,40,,N,Y,Y,0,0"},
      {SnapText("/tmp/a,b.jpg"), "SNAP,/tmp/a,b.jpg"},
      {ChatText("hello, there"), "CHAT$$,hello, there"},
      {ChatText(""), "CHAT$$,"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Record fields are parted by commas, so a comma inside one would shift those after it. A snap
// path may hold commas because it is the last value, while chat refuses its own "$$," mark.
TEST(MethodTexts, ValuesHoldingTheirSeparatorAreRefused) {
  EXPECT_THROW(RecordText("a,b.avi", 40, "", false, true, false, "1", "1"), std::invalid_argument);
  EXPECT_THROW(RecordText("a.avi", 40, "M,J", false, true, false, "1", "1"), std::invalid_argument);
  EXPECT_THROW(RecordText("a.avi", 40, "", false, true, false, "3,2", "1"), std::invalid_argument);
  EXPECT_THROW(ChatText("a$$,b"), std::invalid_argument);
  // The explicit length keeps the zero byte in the string; the bare literal would end after "a".
  EXPECT_THROW(SnapText(std::string("a\0b", 3)), std::invalid_argument);
}

// The argument starts after the first separator and keeps later ones, as in "a_CHAT=b".
// "CONNECTED," with nothing behind it still counts, but "SNAPPED" without its star does not.
TEST(ViewerTexts, EachTextItsAction) {
  using A = ViewerTextAction;
  struct Case {
    std::string text;
    A::Kind kind;
    std::string argument;
  } cases[] = {
      {"UALIVE", A::answerAlive, ""},
      {"DISCONNECTED", A::disconnected, ""},
      {"SNAPPED*/tmp/a.jpg", A::imageCaptured, "/tmp/a.jpg"},
      {"SNAPPED*/tmp/a*b.jpg", A::imageCaptured, "/tmp/a*b.jpg"},
      {"SNAPPED", A::none, ""},
      {"CONNECTED,127.0.0.1", A::connected, "127.0.0.1"},
      {"CONNECTED,", A::connected, ""},
      {"MSG_CHAT=hi", A::chat, "hi"},
      {"MSG_CHAT=", A::chat, ""},
      {"MSG_CHAT=a_CHAT=b", A::chat, "a_CHAT=b"},
      {"ENTER", A::enter, ""},
      {"CLICK", A::click, ""},
      {"ACC", A::accepted, ""},
      {"REJ", A::rejected, ""},
      {"ALIVE", A::none, ""},
      {"close", A::none, ""},
      {"", A::none, ""},
  };
  for (const auto& c : cases) {
    const auto action = ReadViewerText(c.text);
    EXPECT_EQ(action.kind, c.kind) << c.text;
    EXPECT_EQ(action.argument, c.argument) << c.text;
  }
}

}  // namespace
