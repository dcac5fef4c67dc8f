// The viewer program across processes: a Python server on loopback plays the server control's
// end of the session, and this test plays the client control on the viewer's parent channel
// (recording the viewer's texts, answering "ALIVE", sending texts of its own).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "components/ssSimpleIPC.h"
#include "platform/desktop/windowRegistry.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"
#include "tests/support/toneAnalysis.h"
#include "viewer/tests/ViewerProcessHarness.h"

namespace velmo::viewer {
namespace {

using testing::hex;
using testing::ViewerProcessTest;

TEST_F(ViewerProcessTest, SessionShowsDecodedFramesAndAnswersTexts) {
  // Pure red passes through the codec and, for one of the two files, through JPEG, so the checks
  // below accept channel ranges and not exact values.
  codeFrames(176, 144, "ff0000");
  startServer({"format:176x144", "wait-auth", "accept", "frames:40:50", "expect:27", "until-eof"});
  startViewer(fields());
  ASSERT_TRUE(waitForText("ACC"));
  EXPECT_EQ("CONNECTED,127.0.0.1", texts().front());
  ASSERT_TRUE(snapshot(dir() + "/shot.jpg"));
  // The comma belongs to the file name. Commas also separate the fields of texts such as "RECORD",
  // so the picture is found below only if the name was not cut at it.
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
  // An entry is the message type, a space and the payload in hex, so the auth message reads "25
  // ..." and the chat "27 ...". The size check must come first, because log[0] and log[1] are read
  // without a bounds check.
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

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostileCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class ViewerHostileServerTest : public ViewerProcessTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ViewerHostileServerTest, EndsTheSessionCleanly) {
  codeFrames(320, 240, "00ff00");
  startServer(GetParam().steps);
  startViewer(fields());
  // A session the server ends, or cannot keep, ends the viewer with a failure.
  EXPECT_TRUE(waitForExit(1));
  auto seen = texts();
  seen.erase(std::remove(seen.begin(), seen.end(), "UALIVE"), seen.end());
  std::vector<std::string> expected{"CONNECTED,127.0.0.1"};
  expected.insert(expected.end(), GetParam().texts.begin(), GetParam().texts.end());
  EXPECT_EQ(expected, seen);
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores. The rows tell two kinds of bad input apart: a bad length in a header (-8, 1000000
// or 2000000) ends the session, while a 5000x5000 format does not, since the chat sent after it
// still arrives as "MSG_CHAT=hi". Chat before the accept gives no text, as "early" shows. After a
// rejection "DISCONNECTED" precedes "REJ", and an accept that follows it yields no "ACC".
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
        HostileCase{"chatBeforeAccept",
                    {"wait-auth", "chat:early", "accept", "chat:late", "close"},
                    {"ACC", "MSG_CHAT=late", "DISCONNECTED"}},
        HostileCase{"serverCloses", {"wait-auth", "close"}, {"DISCONNECTED"}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(ViewerProcessTest, RefusedConnectReportsDisconnected) {
  startViewer(fields(closedPort()));
  EXPECT_TRUE(waitForExit(1));
  EXPECT_EQ(std::vector<std::string>{"DISCONNECTED"}, texts());
}

TEST_F(ViewerProcessTest, CloseWhileTheConnectIsPendingEndsTheSession) {
  startServer({}, true);
  startViewer(fields());
  runFor(300);  // the connect is under way and cannot complete
  ASSERT_TRUE(viewerRunning());
  // Sent once the viewer's channel window is there: a slow start must not lose the text.
  ASSERT_TRUE(waitUntil([&] { return parent().SendText("CLOSE"); }));
  // The limit of 3000 ms stays below the viewer's wait timer of 10000 ms, so that timer cannot be
  // what ended the program; "CLOSE" has to do it.
  EXPECT_TRUE(waitForExit(0, 3000));
  // "DISCONNECTED" is reported here although no "CONNECTED" came before it.
  EXPECT_EQ(std::vector<std::string>{"DISCONNECTED"}, textsWithout("UALIVE"));
}

struct StartCase {
  const char* name;
  // Pairs of a field number, counted from 1 as in the help text, and the value that replaces the
  // default.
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
  EXPECT_TRUE(waitForExit(1, 3000));
  EXPECT_TRUE(texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ViewerStartTest,
                         ::testing::Values(StartCase{"noFields", {}, true},
                                           StartCase{"badAddress", {{1, "1.2.3.256"}}, false},
                                           StartCase{"leadingZero", {{1, "127.0.0.01"}}, false}),
                         [](const auto& c) { return std::string(c.param.name); });

// Run by hand (no control, no parent channel), the viewer says how its session goes and why it
// ends, one line each, and ends with 1 when it ends because of a failure.
struct HandCase {
  const char* name;
  std::vector<std::string> steps;  // the server's; empty: no server on the port
  std::vector<std::pair<int, std::string>> changes;
  int exitCode;
  const char* said;  // the viewer's stderr, with PORT for the server's port
  uint32_t deadlineMs;
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class ViewerByHandTest : public ViewerProcessTest, public ::testing::WithParamInterface<HandCase> {};

TEST_P(ViewerByHandTest, SaysWhyItEnds) {
  const auto& c = GetParam();
  std::string port;
  if (c.steps.empty()) {
    port = closedPort();
  } else {
    startServer(c.steps);
  }
  auto f = fields(port);
  f[11] = f[12] = "";  // no parent channel, not from the client control
  for (const auto& [n, v] : c.changes) f[static_cast<size_t>(n - 1)] = v;
  if (port.empty()) port = f[1];
  const std::string err = dir() + "/viewer.err";
  startViewer(f, false, "", err);
  EXPECT_TRUE(waitForExit(c.exitCode, c.deadlineMs));
  std::ifstream in(err);
  std::stringstream said;
  said << in.rdbuf();
  std::string expected = c.said;
  for (size_t at; (at = expected.find("PORT")) != std::string::npos;) expected.replace(at, 4, port);
  EXPECT_EQ(said.str(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewerByHandTest,
    ::testing::Values(
        HandCase{"refusedPort",
                 {},
                 {},
                 1,
                 "tessaro: error: cannot connect to 127.0.0.1:PORT: connection refused (10061)\n",
                 8000},
        HandCase{"lostServer",
                 {"format:320x240", "wait-auth", "accept", "close"},
                 {},
                 1,
                 "tessaro: connected to 127.0.0.1:PORT; waiting for the server to admit this viewer\n"
                 "tessaro: admitted by 127.0.0.1:PORT\n"
                 "tessaro: error: the session with 127.0.0.1:PORT ended: the server closed the connection\n",
                 8000},
        HandCase{"rejected",
                 {"format:320x240", "wait-auth", "reject", "until-eof"},
                 {},
                 1,
                 "tessaro: connected to 127.0.0.1:PORT; waiting for the server to admit this viewer\n"
                 "tessaro: error: the server 127.0.0.1:PORT rejected this viewer\n",
                 8000},
        HandCase{"badAddress",
                 {"until-eof"},
                 {{1, "1.2.3.256"}},
                 1,
                 "tessaro: error: '1.2.3.256' is not a dotted IPv4 address (field 1)\n",
                 8000},
        // A field that is no number leaves the viewer without a session until its wait ends it.
        HandCase{"badField",
                 {"until-eof"},
                 {{5, "wide"}},
                 1,
                 "tessaro: error: no session: 'wide' is not a valid integer value\n",
                 15000}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(ViewerProcessTest, HelpNamesTheThirteenFieldsAndEndsWell) {
  const auto help = runTool({bin("tessaro"), "--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  const std::string text = help.text();
  // The labels are searched together with their numbers, so inserting or moving a field ahead of
  // one of them fails here.
  for (const char* field : {"1. ip:", "5. videowidth:", "12. instanceGuid:", "13. startedBy:"})
    EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
}

TEST_F(ViewerProcessTest, KeepAliveIsAnsweredAndItsLossClosesTheViewer) {
  startServer({"wait-auth", "until-eof"});
  startViewer(fields());
  // The keep-alive timer runs at 2000 ms, so 4000 ms leaves room for a slow start.
  ASSERT_TRUE(waitForText("UALIVE", 4000));
  EXPECT_TRUE(viewerRunning());
  // With the parent channel gone the next keep-alive cannot be delivered, and that failed send is
  // what makes the viewer close.
  leaveChannel();
  EXPECT_TRUE(waitForExit(0, 4000));
}

TEST_F(ViewerProcessTest, MsgCloseOnTheDefaultChannelEndsWithoutReport) {
  startServer({"wait-auth", "until-eof"});
  startViewer(fields());
  // Waiting for the session first makes the final comparison meaningful: "CONNECTED" is there, and
  // a "DISCONNECTED" caused by "MSG_CLOSE" would show up as a second text.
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
  // After the file come the frame time, the compressor (empty here), then Y or N for sound, video
  // and automatic size, and last a width and height. With automatic size on, 0,0 is passed and the
  // file takes the session's 176x144.
  parent().SendText("RECORD," + dir() + "/a.avi,40,,N,Y,Y,0,0");
  ASSERT_TRUE(snapshot(dir() + "/wait.bmp"));  // frames are being drawn
  runFor(300);
  // No "STOPRECORD" is sent, so the file can only be completed by Release() after the viewer's
  // loop has returned.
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
  // Automatic size is off here, so the file must have the given width of 160 and not the session's
  // 176.
  parent().SendText("RECORD," + dir() + "/m.avi,40,MJPG,N,Y,N,160,120");
  ASSERT_TRUE(snapshot(dir() + "/wait.bmp"));
  runFor(300);
  parent().SendText("STOPRECORD");
  // The viewer is still running when the file is probed, so "STOPRECORD" itself must have
  // completed it.
  const auto probe = ffprobe(dir() + "/m.avi");
  EXPECT_NE(std::string::npos, probe.find("codec_name=mjpeg")) << probe;
  EXPECT_NE(std::string::npos, probe.find("width=160")) << probe;
  EXPECT_EQ(std::string::npos, probe.find("nb_read_frames=0")) << probe;
  EXPECT_EQ(std::string::npos, probe.find("codec_type=audio")) << probe;
}

// One stream's "key=value" lines of ffprobe's -show_streams output, by codec type.
std::map<std::string, std::string> streamOf(const std::string& probe, const std::string& type) {
  std::istringstream in(probe);
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    // Clearing at the opening mark keeps values of an earlier stream, such as its duration, from
    // leaking into this one.
    if (line == "[STREAM]") fields.clear();
    const auto eq = line.find('=');
    // Only the first '=' splits the line, so "width=176" gives "width" and "176", and a value may
    // itself contain '='.
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    if (line == "[/STREAM]" && fields["codec_type"] == type) return fields;
  }
  // An empty map means that no stream of this type was found; callers test for it with empty().
  return {};
}

bool holdsTone(const std::string& u8Samples) {
  std::vector<int16_t> s;
  // Unsigned 8-bit sound has its silence at 128. Shifted and scaled, 0 becomes -32768 and 255
  // becomes 32512, so the result fits 16 bits.
  for (unsigned char c : u8Samples) s.push_back(static_cast<int16_t>((int(c) - 128) * 256));
  // More than 4000 samples at 8000 a second is over half a second of sound, so an empty or nearly
  // empty track fails before the tone is looked for.
  return s.size() > 4000 && velmo::test_support::holds440(s, 8000);
}

// The microphone is a virtual tone; the sound track is merged into the AVI file, a sound-only
// recording is a WAV file, and a second start completes the first recording.
TEST_F(ViewerProcessTest, RecordingsWithSoundKeepBothTracksInStep) {
  // The viewer inherits the environment when it is started, so this must precede startViewer(); it
  // is unset right after so that viewers of later tests do not get the tone.
  setenv("VELMO_WAVE_DEVICES", "in:Mic=tone:440", 1);  // the viewer's microphone
  codeFrames(176, 144, "00ff00");
  startServer({"format:176x144", "wait-auth", "accept", "frames:200:30", "until-eof"});
  startViewer(fields());
  unsetenv("VELMO_WAVE_DEVICES");
  ASSERT_TRUE(waitForText("ACC"));
  ASSERT_TRUE(snapshot(dir() + "/wait.bmp"));
  parent().SendText("RECORD," + dir() + "/s.avi,100,,Y,Y,Y,0,0");
  runFor(2000);
  parent().SendText("STOPRECORD");  // handled before the send returns
  const auto probe = ffprobe(dir() + "/s.avi");
  auto video = streamOf(probe, "video"), audio = streamOf(probe, "audio");
  // Both maps must be filled before the duration is read below, since std::stod throws on the
  // empty string a missing key gives.
  ASSERT_FALSE(video.empty()) << probe;
  ASSERT_FALSE(audio.empty()) << probe;
  EXPECT_EQ(audio["codec_name"], "pcm_u8");
  EXPECT_EQ(audio["sample_rate"], "8000");
  // The audio's length as ffmpeg decodes it: a byte a sample.
  const std::string samples =
      runTool({"ffmpeg", "-v", "error", "-i", dir() + "/s.avi", "-map", "0:a", "-f", "u8", "-"}).text();
  // One byte is one sample, so 16000 bytes are 2.0 seconds.
  const double videoSeconds = std::stod(video["duration"]), audioSeconds = samples.size() / 8000.0;
  // The tracks are held close to each other (0.2 s), but more loosely to the 2000 ms of recording
  // (0.5 s), which includes scheduling delays.
  EXPECT_NEAR(videoSeconds, audioSeconds, 0.2) << probe;
  EXPECT_NEAR(videoSeconds, 2.0, 0.5) << probe;
  EXPECT_TRUE(holdsTone(samples));
  // The sound track was a file of its own beside the AVI, and it is gone.
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(entry.path().filename().string().find("~temp"), std::string::npos) << entry.path();

  // Sound is on and video off. A run of 1000 ms gives about 8000 samples, well above the 4000 that
  // holdsTone() asks for.
  parent().SendText("RECORD," + dir() + "/o.wav,100,,Y,N,N,0,0");
  runFor(1000);
  parent().SendText("STOPRECORD");
  EXPECT_TRUE(holdsTone(runTool({"sox", dir() + "/o.wav", "-t", "u8", "-"}).text()));

  parent().SendText("RECORD," + dir() + "/one.avi,100,,Y,Y,Y,0,0");
  runFor(600);
  parent().SendText("RECORD," + dir() + "/two.avi,100,,Y,Y,Y,0,0");
  runFor(600);
  parent().SendText("STOPRECORD");
  for (const char* name : {"/one.avi", "/two.avi"}) {
    const auto p = ffprobe(dir() + name);
    EXPECT_FALSE(streamOf(p, "video").empty()) << name << p;
    EXPECT_FALSE(streamOf(p, "audio").empty()) << name << p;
  }
  parent().SendText("CLOSE");
  EXPECT_TRUE(waitForExit(0));
}

TEST_F(ViewerProcessTest, BridgeBesideTheProgramOrInTheWorkingFolderIsNotLoaded) {
  // The viewer runs from the shared runtime folder; a library planted there or in the current
  // folder under the bridge's name would lack Encode and stop the start-up.
  const std::string folder = dir() + "/run";
  const std::string program = folder + "/tessaro";
  std::filesystem::copy_file(bin("tessaro"), program);
  for (const std::string& place : {folder, dir()}) {
    // This library has StartDecoder, EndDecoder and Decode but no Encode, and it is copied under
    // the bridge's own file name.
    std::filesystem::copy_file(std::string(VELMO_TEST_LIBRARY_DIR) + "/libviewer_bridge_without_encode.so",
                               place + "/libzolvideoext.so");
  }
  codeFrames(176, 144, "ff0000");
  startServer({"format:176x144", "wait-auth", "accept", "frames:40:50", "until-eof"});
  startViewer(fields(), false, program);
  // The bridge is loaded before the connect, so a failed load would mean no session and no "ACC".
  // The red picture then shows that the loaded bridge really decodes.
  ASSERT_TRUE(waitForText("ACC"));
  EXPECT_TRUE(snapshot(dir() + "/real.bmp"));
  const auto mean = meanColour(dir() + "/real.bmp", 176, 144);
  ASSERT_TRUE(mean);
  EXPECT_GT(mean->r, 200);
}

}  // namespace
}  // namespace velmo::viewer
