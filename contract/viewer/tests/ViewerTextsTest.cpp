#include "contract/viewer/ViewerTexts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmo::viewer;

// A text, the kind its reader makes of it and the argument it carries.
template <class Kind>
struct TextCase {
  std::string text;
  Kind kind;
  std::string argument;
};

template <class Kind, class Read>
void expectEachRead(const std::vector<TextCase<Kind>>& cases, Read read) {
  for (const auto& c : cases) {
    const auto result = read(c.text);
    EXPECT_EQ(result.kind, c.kind) << c.text;
    EXPECT_EQ(result.argument, c.argument) << c.text;
  }
}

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

TEST(MethodTexts, ValuesHoldingTheirSeparatorAreRefused) {
  EXPECT_THROW(RecordText("a,b.avi", 40, "", false, true, false, "1", "1"), std::invalid_argument);
  EXPECT_THROW(RecordText("a.avi", 40, "M,J", false, true, false, "1", "1"), std::invalid_argument);
  EXPECT_THROW(RecordText("a.avi", 40, "", false, true, false, "3,2", "1"), std::invalid_argument);
  EXPECT_THROW(ChatText("a$$,b"), std::invalid_argument);
  EXPECT_THROW(SnapText(std::string("a\0b", 3)), std::invalid_argument);
}

TEST(ViewerTexts, EachTextItsAction) {
  using A = ViewerTextAction;
  expectEachRead<A::Kind>(
      {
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
      },
      ReadViewerText);
}

TEST(ControlTexts, EachTextItsRequest) {
  using R = ControlTextRequest;
  expectEachRead<R::Kind>(
      {
          {"CLOSE", R::close, ""},
          {"ALIVE", R::alive, ""},
          {"STOPRECORD", R::stopRecord, ""},
          {"SNAP,/tmp/a,b.jpg", R::snap, "/tmp/a,b.jpg"},
          {"SNAP,", R::none, ""},
          {"SNAP", R::none, ""},
          {"CHAT$$,hello, there", R::chat, "hello, there"},
          {"CHAT$$,", R::none, ""},
          {"CHAT", R::none, ""},
          {"PAUSE", R::none, ""},
          {"close", R::none, ""},
          {"UALIVE", R::none, ""},
          {"", R::none, ""},
      },
      ReadControlText);
}

TEST(ControlTexts, RecordTextsWithoutTheirFieldsOrNumbersAreRefused) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"RECORD,a.avi,40,,Y,Y,N,320", "Parameters missing - Unable to start recording"},
      {"RECORD,a,b.avi,40,,Y,Y,N,320,240", "Parameters missing - Unable to start recording"},
      {"RECORD", "Parameters missing - Unable to start recording"},
      {"RECORD,a.avi,x,,Y,Y,N,320,240", "'x' is not a valid integer value"},
      {"RECORD,a.avi,40,,Y,Y,N,320, 240", "' 240' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    try {
      ReadControlText(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
}

// What the control builds, the viewer reads back as it was meant.
TEST(ControlTexts, RoundTrip) {
  struct Case {
    std::string file;
    int32_t frameTime;
    std::string codec;
    bool audio, video, autoSize;
    std::string width, height;
    int32_t readWidth, readHeight;
  } cases[] = {
      {"a.avi", 40, "MJPG Motion JPEG", true, false, false, "320", "240", 320, 240},
      {"/tmp/with blank.avi", 0, "", false, true, true, "320", "x,y", 0, 0},
      {"b.avi", -1, "DIB ", true, true, false, "-5", "+7", -5, 7},
  };
  for (const auto& c : cases) {
    const auto request = ReadControlText(
        RecordText(c.file, c.frameTime, c.codec, c.audio, c.video, c.autoSize, c.width, c.height));
    ASSERT_EQ(request.kind, ControlTextRequest::record) << c.file;
    const auto& r = request.recording;
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.frameTime, c.frameTime);
    EXPECT_EQ(r.codec, c.codec);
    EXPECT_EQ(r.audio, c.audio);
    EXPECT_EQ(r.video, c.video);
    EXPECT_EQ(r.autoSize, c.autoSize);
    EXPECT_EQ(r.width, c.readWidth);
    EXPECT_EQ(r.height, c.readHeight);
  }
  for (bool video : {false, true}) {
    for (bool audio : {false, true}) {
      const auto request = ReadControlText(PauseText(video, audio));
      EXPECT_EQ(request.kind, ControlTextRequest::pause);
      EXPECT_EQ(request.pauseVideo, video);
      EXPECT_EQ(request.pauseAudio, audio);
    }
  }
  for (const std::string file : {"/tmp/a.jpg", "/tmp/a,b.bmp", "x*y"}) {
    const auto request = ReadControlText(SnapText(file));
    EXPECT_EQ(request.kind, ControlTextRequest::snap);
    EXPECT_EQ(request.argument, file);
  }
  for (const std::string chat : {"hi", "hello, there", "a$$b", "$$"}) {
    const auto request = ReadControlText(ChatText(chat));
    EXPECT_EQ(request.kind, ControlTextRequest::chat);
    EXPECT_EQ(request.argument, chat);
  }
  struct Keyword {
    const char* text;
    ControlTextRequest::Kind kind;
  } keywords[] = {{kCloseText, ControlTextRequest::close},
                  {kAliveText, ControlTextRequest::alive},
                  {kStopRecordText, ControlTextRequest::stopRecord}};
  for (const auto& k : keywords) EXPECT_EQ(ReadControlText(k.text).kind, k.kind) << k.text;
}

// What the viewer builds, the control reads back as it was meant.
TEST(ViewerTexts, RoundTrip) {
  using A = ViewerTextAction;
  expectEachRead<A::Kind>(
      {
          {kAliveAnswerText, A::answerAlive, ""},
          {kDisconnectedText, A::disconnected, ""},
          {kEnterText, A::enter, ""},
          {kClickText, A::click, ""},
          {kAcceptedText, A::accepted, ""},
          {kRejectedText, A::rejected, ""},
          {ConnectedText("127.0.0.1"), A::connected, "127.0.0.1"},
          {ConnectedText(""), A::connected, ""},
          {SnappedText("/tmp/a*b.jpg"), A::imageCaptured, "/tmp/a*b.jpg"},
          {ChatReceivedText("hello, _CHAT= there"), A::chat, "hello, _CHAT= there"},
          {ChatReceivedText(""), A::chat, ""},
      },
      ReadViewerText);
}

}  // namespace
