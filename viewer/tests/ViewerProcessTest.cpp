// The viewer program across processes: a Python server on loopback plays the server control's
// end of the session, and this test plays the client control on the viewer's parent channel
// (recording the viewer's texts, answering "ALIVE", sending texts of its own).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "components/ssSimpleIPC.h"
#include "platform/desktop/windowRegistry.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"
#include "viewer/tests/ViewerProcessHarness.h"

namespace velmo::viewer {
namespace {

using testing::hex;
using testing::ViewerProcessTest;

TEST_F(ViewerProcessTest, SessionShowsDecodedFramesAndAnswersTexts) {
  codeFrames(176, 144, "ff0000");
  startServer({"format:176x144", "wait-auth", "accept", "frames:40:50", "expect:27", "until-eof"});
  startViewer(fields());
  ASSERT_TRUE(waitForText("ACC"));
  EXPECT_EQ("CONNECTED,127.0.0.1", texts().front());
  ASSERT_TRUE(snapshot(dir() + "/shot.jpg"));
  ASSERT_TRUE(snapshot(dir() + "/shot,2.bmp"));
  for (const char* file : {"/shot.jpg", "/shot,2.bmp"}) {
    const auto mean = meanColour(dir() + file, 176, 144);
    ASSERT_TRUE(mean) << file;
    EXPECT_GT(mean->r, 200) << file;
    EXPECT_LT(mean->g, 60) << file;
    EXPECT_LT(mean->b, 60) << file;
  }
  parent().SendText("CHAT$$,hello");
  parent().SendText("CLOSE");
  // The disconnect is reported inside the send of "CLOSE".
  EXPECT_EQ("DISCONNECTED", texts().back());
  EXPECT_TRUE(waitForExit(0));
  ASSERT_TRUE(waitForServer());
  const auto log = serverLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ("25 " + hex("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><info><auth>bob</auth><cb>N</cb>"
                        "<cbport></cbport><cbaport></cbaport></info>"),
            log[0]);
  EXPECT_EQ("27 " + hex("hello"), log[1]);
  EXPECT_EQ("EOF", log.back());
}

struct HostileCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> texts;  // after "CONNECTED,127.0.0.1", in order
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class ViewerHostileServerTest : public ViewerProcessTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ViewerHostileServerTest, EndsTheSessionCleanly) {
  codeFrames(320, 240, "00ff00");
  startServer(GetParam().steps);
  startViewer(fields());
  EXPECT_TRUE(waitForExit(0));
  auto seen = texts();
  seen.erase(std::remove(seen.begin(), seen.end(), "UALIVE"), seen.end());
  std::vector<std::string> expected{"CONNECTED,127.0.0.1"};
  expected.insert(expected.end(), GetParam().texts.begin(), GetParam().texts.end());
  EXPECT_EQ(expected, seen);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewerHostileServerTest,
    ::testing::Values(
        HostileCase{"reject", {"format:320x240", "wait-auth", "reject", "until-eof"}, {"DISCONNECTED", "REJ"}},
        HostileCase{"rejectAcceptFrameInOneSegment",
                    {"wait-auth", "+reject", "+accept", "frames:1", "until-eof"},
                    {"DISCONNECTED", "REJ"}},
        HostileCase{"negativeLength", {"wait-auth", "+accept", "header:27:-8", "until-eof"}, {"ACC", "DISCONNECTED"}},
        HostileCase{"oversizedFrame", {"wait-auth", "header:21:2000000", "until-eof"}, {"DISCONNECTED"}},
        HostileCase{"oversizedChat", {"wait-auth", "header:27:1000000", "until-eof"}, {"DISCONNECTED"}},
        HostileCase{"hugeFormatThenFramesAndChat",
                    {"wait-auth", "+accept", "+frames:2", "+format:5000x5000", "+format-raw:hello", "+frames:2",
                     "chat:hi", "close"},
                    {"ACC", "MSG_CHAT=hi", "DISCONNECTED"}},
        HostileCase{"chatBeforeAccept", {"wait-auth", "chat:early", "accept", "chat:late", "close"},
                    {"ACC", "MSG_CHAT=late", "DISCONNECTED"}},
        HostileCase{"serverCloses", {"wait-auth", "close"}, {"DISCONNECTED"}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(ViewerProcessTest, RefusedConnectReportsDisconnected) {
  startViewer(fields(closedPort()));
  EXPECT_TRUE(waitForExit(0));
  EXPECT_EQ(std::vector<std::string>{"DISCONNECTED"}, texts());
}

TEST_F(ViewerProcessTest, CloseWhileTheConnectIsPendingEndsTheSession) {
  startServer({}, true);
  startViewer(fields());
  runFor(300);  // the connect is under way and cannot complete
  ASSERT_TRUE(viewerRunning());
  // Sent once the viewer's channel window is there: a slow start must not lose the text.
  ASSERT_TRUE(waitUntil([&] { return parent().SendText("CLOSE"); }));
  EXPECT_TRUE(waitForExit(0, 3000));
  EXPECT_EQ(std::vector<std::string>{"DISCONNECTED"}, textsWithout("UALIVE"));
}

struct StartCase {
  const char* name;
  std::vector<std::pair<int, std::string>> changes;
  bool noFields;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ViewerStartTest : public ViewerProcessTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ViewerStartTest, EndsWithoutASessionOrAReport) {
  startServer({"until-eof"});
  auto f = fields();
  for (const auto& [n, v] : GetParam().changes) f[static_cast<size_t>(n - 1)] = v;
  startViewer(GetParam().noFields ? std::vector<std::string>{} : f);
  EXPECT_TRUE(waitForExit(0, 3000));
  EXPECT_TRUE(texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ViewerStartTest,
                         ::testing::Values(StartCase{"noFields", {}, true}, StartCase{"badAddress", {{1, "1.2.3.256"}}, false},
                                           StartCase{"leadingZero", {{1, "127.0.0.01"}}, false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(ViewerProcessTest, KeepAliveIsAnsweredAndItsLossClosesTheViewer) {
  startServer({"wait-auth", "until-eof"});
  startViewer(fields());
  ASSERT_TRUE(waitForText("UALIVE", 4000));
  EXPECT_TRUE(viewerRunning());
  leaveChannel();
  EXPECT_TRUE(waitForExit(0, 4000));
}

TEST_F(ViewerProcessTest, MsgCloseOnTheDefaultChannelEndsWithoutReport) {
  startServer({"wait-auth", "until-eof"});
  startViewer(fields());
  ASSERT_TRUE(waitForText("CONNECTED,127.0.0.1"));
  components::TssSimpleIPC server;  // the default channel, as the server control's component
  EXPECT_TRUE(server.SendText("MSG_CLOSE"));
  EXPECT_TRUE(waitForExit(0));
  EXPECT_EQ(std::vector<std::string>{"CONNECTED,127.0.0.1"}, textsWithout("UALIVE"));
}

TEST_F(ViewerProcessTest, RecordingRunningAtTheEndIsCompleted) {
  codeFrames(176, 144, "0000ff");
  startServer({"format:176x144", "wait-auth", "accept", "frames:60:30", "until-eof"});
  startViewer(fields());
  ASSERT_TRUE(waitForText("ACC"));
  parent().SendText("RECORD," + dir() + "/a.avi,40,,N,Y,Y,0,0");
  ASSERT_TRUE(snapshot(dir() + "/wait.bmp"));  // frames are being drawn
  runFor(300);
  parent().SendText("CLOSE");
  EXPECT_TRUE(waitForExit(0));
  const auto probe = ffprobe(dir() + "/a.avi");
  EXPECT_NE(std::string::npos, probe.find("width=176")) << probe;
  EXPECT_NE(std::string::npos, probe.find("height=144")) << probe;
  EXPECT_EQ(std::string::npos, probe.find("nb_read_frames=0")) << probe;
}

TEST_F(ViewerProcessTest, StoppedRecordingWithACompressor) {
  codeFrames(176, 144, "ff0000");
  startServer({"format:176x144", "wait-auth", "accept", "frames:60:30", "until-eof"});
  startViewer(fields());
  ASSERT_TRUE(waitForText("ACC"));
  parent().SendText("RECORD," + dir() + "/m.avi,40,MJPG,N,Y,N,160,120");
  ASSERT_TRUE(snapshot(dir() + "/wait.bmp"));
  runFor(300);
  parent().SendText("STOPRECORD");
  const auto probe = ffprobe(dir() + "/m.avi");
  EXPECT_NE(std::string::npos, probe.find("codec_name=mjpeg")) << probe;
  EXPECT_NE(std::string::npos, probe.find("width=160")) << probe;
  EXPECT_EQ(std::string::npos, probe.find("nb_read_frames=0")) << probe;
  EXPECT_EQ(std::string::npos, probe.find("codec_type=audio")) << probe;
}

TEST_F(ViewerProcessTest, BridgeBesideTheProgramOrInTheWorkingFolderIsNotLoaded) {
  // The viewer runs from the shared runtime folder; a library planted there or in the current
  // folder under the bridge's name would lack Encode and stop the start-up.
  const std::string folder = dir() + "/run";
  const std::string program = folder + "/tessaro";
  std::filesystem::copy_file(bin("tessaro"), program);
  for (const std::string& place : {folder, dir()}) {
    std::filesystem::copy_file(std::string(VELMO_TEST_LIBRARY_DIR) + "/libviewer_bridge_without_encode.so",
                               place + "/libzolvideoext.so");
  }
  codeFrames(176, 144, "ff0000");
  startServer({"format:176x144", "wait-auth", "accept", "frames:40:50", "until-eof"});
  startViewer(fields(), false, program);
  ASSERT_TRUE(waitForText("ACC"));
  EXPECT_TRUE(snapshot(dir() + "/real.bmp"));
  const auto mean = meanColour(dir() + "/real.bmp", 176, 144);
  ASSERT_TRUE(mean);
  EXPECT_GT(mean->r, 200);
}

}  // namespace
}  // namespace velmo::viewer
