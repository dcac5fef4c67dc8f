#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "contract/session/SessionProtocol.h"
#include "tests/support/tempFolder.h"
#include "viewer/tests/ViewerFakes.h"
#include "viewer/u_Dorvo_main.h"

namespace velmo::viewer {
namespace {

using namespace velmo::viewer::testing;
using session::BuildSessionMessage;

// The 13 command line fields of a start that works. In index order: address, port, audio port,
// user name, width, height, audio codec, callback flag, two callback ports, audio device, channel
// name and the FROMCLIENT marker. Tests change single entries, so the positions must match the
// command line.
const std::vector<std::string> kGoodFields = {"127.0.0.1", "5000", "0", "", "320",    "240",       "",
                                              "",          "",     "",  "", "{GUID}", "FROMCLIENT"};

// Only the type and the length, with no content behind them, so the viewer has to judge the
// message by its header.
std::string withLength(int32_t type, int32_t length) {
  return session::IntToRawBytes(type) + session::IntToRawBytes(length);
}

// Three colour bytes and five more, 8 in all, which is the number in "Decode 8". The explicit
// length is needed because the text starts with zero bytes. The picture drawn from it is expected
// to be red.
std::string red() { return std::string("\x00\x00\xff", 3) + "frame"; }

class TfrmMainTest : public ::testing::Test {
protected:
  FakeLoop loop;
  FakeWindow window;
  FakeChannel ssIPC, parent;
  FakeSocket socket;
  FakeAvi avi;
  FakeAudio audio;
  test_support::TempFolder temp{"viewer-test"};
  std::string dir = temp.path();
  std::vector<std::string> bridgeLog, traces, messages;
  bool bridgeMissing = false;
  std::unique_ptr<TfrmMain> form;

  void SetUp() override { form = std::make_unique<TfrmMain>(makeParts()); }

  // The parts are plain pointers and callbacks into this fixture, so it must outlive the form. No
  // source of sound recorders is set here; TfrmMainSoundTest adds one.
  ViewerParts makeParts() {
    ViewerParts p;
    p.loop = &loop;
    p.window = &window;
    p.ssIPC = &ssIPC;
    p.ipcparent = &parent;
    p.vclient = &socket;
    p.loadBridge = [this]() -> std::unique_ptr<DecoderBridge> {
      if (bridgeMissing) throw std::runtime_error("could not find dll");
      return std::make_unique<FakeBridge>(&bridgeLog);
    };
    p.aviwriter = &avi;
    p.audio = &audio;
    p.showMessage = [this](const std::string& m) { messages.push_back(m); };
    p.trace = [this](const std::string& t) { traces.push_back(t); };
    return p;
  }


  // A directory is listed in no particular order, so the names are sorted to be comparable.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The first argument is the program name, so field 1 lands in argv[1]. The pointers refer to the
  // strings in fields, which stay alive until FormCreate returns.
  void start(const std::vector<std::string>& fields) {
    std::vector<const char*> argv{"tessaro"};
    for (const auto& f : fields) argv.push_back(f.c_str());
    form->FormCreate(ViewerCommandLine::fromArgv(static_cast<int>(argv.size()), argv.data()));
  }
  // Brings the form to the admitted state: started, connected and accepted. Tests that need the
  // steps before the accept go through them one by one instead.
  void admit() {
    start(kGoodFields);
    socket.connect();
    socket.receive(BuildSessionMessage(23, "host"));
  }
  // Counts entries that begin with "Decode"; "StartDecoder" and "EndDecoder" contain the word but
  // do not start with it.
  int decodes() const {
    return static_cast<int>(std::count_if(bridgeLog.begin(), bridgeLog.end(),
                                          [](const std::string& s) { return s.rfind("Decode", 0) == 0; }));
  }
  bool sentToParent(const std::string& text) const {
    return std::find(parent.sent.begin(), parent.sent.end(), text) != parent.sent.end();
  }
};

// One start with some fields changed and what must follow: whether a connection is tried, whether
// the form is closing, and the name the parent channel ends up with.
struct StartCase {
  const char* name;
  std::vector<std::pair<int, std::string>> changes;  // field number, value
  bool opened;
  bool closing;
  const char* channel;
};

// Found by the test library through its argument type, so a failing case is shown by name rather
// than as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TfrmMainStartTest : public TfrmMainTest, public ::testing::WithParamInterface<StartCase> {};

// Whatever goes wrong at the start, neither a message box nor a text to the parent may come of it.
TEST_P(TfrmMainStartTest, FollowsTheStartUpOrder) {
  auto fields = kGoodFields;
  // Field numbers count from 1, the vector from 0.
  for (const auto& [n, v] : GetParam().changes) fields[static_cast<size_t>(n - 1)] = v;
  start(fields);
  EXPECT_EQ(GetParam().opened ? 1 : 0, socket.opens);
  EXPECT_EQ(GetParam().closing, form->closing());
  EXPECT_EQ(GetParam().channel, parent.name);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(parent.sent.empty());
}

// The channel name tells how far a start got. A bad device number stops it before the channel is
// named, so the default name remains, while a bad width, port or address is found only afterwards.
// A bad address is the one case here that closes the form. Port 65616 is 65536 + 80 and must be
// refused, not wrapped round to 80.
INSTANTIATE_TEST_SUITE_P(
    Table, TfrmMainStartTest,
    ::testing::Values(StartCase{"good", {}, true, false, "{GUID}"},
                      StartCase{"addressWithZeroPart", {{1, "127.0.00.1"}}, true, false, "{GUID}"},
                      StartCase{"badAddress", {{1, "1.02.3.4"}}, false, true, "{GUID}"},
                      StartCase{"widthNotANumber", {{5, "abc"}}, false, false, "{GUID}"},
                      StartCase{"deviceNotANumber", {{11, "x"}}, false, false, "ssSimpleIPC_IPCName"},
                      StartCase{"portPast16Bits", {{2, "65616"}}, false, false, "{GUID}"},
                      StartCase{"portZero", {{2, "0"}}, false, false, "{GUID}"},
                      StartCase{"noChannel", {{12, ""}}, true, false, "ssSimpleIPC_IPCName"},
                      StartCase{"sizeTooLarge", {{5, "5000"}}, false, false, "{GUID}"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(TfrmMainTest, StartWithoutFieldsEndsAtOnce) {
  form->FormCreate(ViewerCommandLine{});
  EXPECT_TRUE(loop.quitAsked);
  EXPECT_EQ(0, socket.opens);
  EXPECT_FALSE(form->bridgeLoaded());
}

// The marker is compared with its case, so the lower-case spelling gives an ordinary window.
TEST_F(TfrmMainTest, ToolWindowOnlyForFromClientExactly) {
  auto fields = kGoodFields;
  fields[12] = "fromclient";
  start(fields);
  EXPECT_FALSE(window.toolWindow);
}

// The bridge is loaded before the channel is named, so its failure leaves the default name. The
// reason goes to the trace and not into a message box.
TEST_F(TfrmMainTest, MissingBridgeStartsNoSessionAndSaysWhy) {
  bridgeMissing = true;
  start(kGoodFields);
  EXPECT_EQ(0, socket.opens);
  EXPECT_EQ("ssSimpleIPC_IPCName", parent.name);
  ASSERT_EQ(1u, traces.size());
  EXPECT_NE(std::string::npos, traces[0].find("could not find dll"));
  EXPECT_TRUE(messages.empty());
}

// The test never completes the connection, so the one bridge entry proves that the decoder is
// ready before any frame could arrive.
TEST_F(TfrmMainTest, DecoderStartsForTheCommandLineSizeBeforeTheConnect) {
  start(kGoodFields);
  ASSERT_EQ(1u, bridgeLog.size());
  EXPECT_EQ("StartDecoder 5 320 240", bridgeLog[0]);
  EXPECT_EQ(5000, socket.port);
}

// Four command line fields and the content of the info document they must lead to.
struct AuthCase {
  const char* auth;
  const char* callback;
  const char* cbport;
  const char* cbaport;
  const char* infoBody;
};

void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << "auth '" << c.auth << "' callback '" << c.callback << "'";
}

class TfrmMainAuthTest : public TfrmMainTest, public ::testing::WithParamInterface<AuthCase> {};

// As soon as the connection stands, the parent is told and the admission request goes out. The
// sent bytes are compared as a whole, so nothing may be sent besides that one message.
TEST_P(TfrmMainAuthTest, ConnectReportsAndAsksForAdmission) {
  auto fields = kGoodFields;
  fields[3] = GetParam().auth;
  fields[7] = GetParam().callback;
  fields[8] = GetParam().cbport;
  fields[9] = GetParam().cbaport;
  start(fields);
  socket.connect();
  ASSERT_FALSE(parent.sent.empty());
  EXPECT_EQ("CONNECTED,127.0.0.1", parent.sent[0]);
  const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><info>") + GetParam().infoBody +
                          "</info>";
  EXPECT_EQ(BuildSessionMessage(25, doc), socket.sentBytes);
  EXPECT_FALSE(window.views.back());
}

// An empty name becomes "Unknown User". Only a capital "Y" passes the callback ports on: "y" still
// gives Y but leaves both ports empty, and other words give N. Characters with a meaning in XML
// are escaped, so a name cannot break the document.
INSTANTIATE_TEST_SUITE_P(
    Table, TfrmMainAuthTest,
    ::testing::Values(
        AuthCase{"", "", "", "", "<auth>Unknown User</auth><cb>N</cb><cbport></cbport><cbaport></cbaport>"},
        AuthCase{"bob", "Y", "5000", "5001",
                 "<auth>bob</auth><cb>Y</cb><cbport>5000</cbport><cbaport>5001</cbaport>"},
        AuthCase{"bob", "y", "5000", "5001", "<auth>bob</auth><cb>Y</cb><cbport></cbport><cbaport></cbaport>"},
        AuthCase{"bob", "maybe", "5000", "5001", "<auth>bob</auth><cb>N</cb><cbport></cbport><cbaport></cbaport>"},
        AuthCase{"", "Y", "", "5001", "<auth>Unknown User</auth><cb>Y</cb><cbport></cbport><cbaport>5001</cbaport>"},
        AuthCase{"a<b&c", "N", "", "", "<auth>a&lt;b&amp;c</auth><cb>N</cb><cbport></cbport><cbaport></cbaport>"}));

// The same frame is sent before and after the accept. The early one is not even decoded, so it
// cannot turn up later as a picture.
TEST_F(TfrmMainTest, FramesAreDrawnOnlyAfterAccept) {
  start(kGoodFields);
  socket.connect();
  socket.receive(BuildSessionMessage(21, red()));
  EXPECT_EQ(0, decodes());
  socket.receive(BuildSessionMessage(23, "host"));
  EXPECT_TRUE(sentToParent("ACC"));
  socket.receive(BuildSessionMessage(21, red()));
  EXPECT_EQ(1, decodes());
  ASSERT_EQ(1, window.pictures);
  EXPECT_EQ(320, window.last.width());
  EXPECT_EQ(image::rgb(0xff, 0, 0), window.last.pixel(10, 10));
}

// Format and frame arrive in one read, so the new size has to be in force before the frame behind
// it is handled. The old decoder is ended before the next one starts.
TEST_F(TfrmMainTest, FormatRestartsTheDecoder) {
  admit();
  socket.receive(
      BuildSessionMessage(
          22,
          "<?xml version=\"1.0\" "
          "encoding=\"iso-8859-1\"?><info><videoformat>176x144</videoformat><audiocodec>g723</audiocodec></info>") +
      BuildSessionMessage(21, red()));
  EXPECT_EQ((std::vector<std::string>{"StartDecoder 5 320 240", "EndDecoder", "StartDecoder 5 176 144", "Decode 8"}),
            bridgeLog);
  EXPECT_EQ(176, window.last.width());
  EXPECT_EQ(144, window.last.height());
}

// An upper-case X, too large a size and negative numbers are all ignored, and the decoder keeps
// running at 320. For 65536x65536 the product is 2 to the power of 32, which would wrap to 0 in 32
// bits, so checking the area that way would let it pass.
TEST_F(TfrmMainTest, UnusableFormatsChangeNothing) {
  admit();
  for (const char* payload :
       {"hello", "<info><videoformat>176X144</videoformat></info>",
        "<info><videoformat>5000x5000</videoformat></info>", "<info><videoformat>-176x-144</videoformat></info>",
        "<info><videoformat>65536x65536</videoformat></info>"}) {
    socket.receive(BuildSessionMessage(22, payload));
  }
  EXPECT_EQ(1u, bridgeLog.size());
  EXPECT_EQ(320, form->frameWidth());
}

// Unlike the unusable formats, 0x0 does take effect: the frame behind it is not drawn at 320x240
// but dropped, until a real size comes.
TEST_F(TfrmMainTest, ZeroFormatDrawsNothingUntilARealSize) {
  admit();
  socket.receive(BuildSessionMessage(22, "<info><videoformat>0x0</videoformat></info>") +
                 BuildSessionMessage(21, red()));
  EXPECT_EQ(0, window.pictures);
  socket.receive(BuildSessionMessage(22, "<info><videoformat>160x120</videoformat></info>") +
                 BuildSessionMessage(21, red()));
  EXPECT_EQ(1, window.pictures);
}

// The parent hears of the lost connection before it hears of the reason, and the viewer then ends
// by itself.
TEST_F(TfrmMainTest, RejectReportsDisconnectedThenRejAndEnds) {
  start(kGoodFields);
  socket.connect();
  socket.receive(BuildSessionMessage(24, ""));
  EXPECT_EQ((std::vector<std::string>{"CONNECTED,127.0.0.1", "DISCONNECTED", "REJ"}), parent.sent);
  EXPECT_TRUE(loop.quitAsked);
}

struct LengthCase {
  int32_t type;
  int32_t length;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << "type " << c.type << " length " << c.length; }

class TfrmMainBrokenLengthTest : public TfrmMainTest, public ::testing::WithParamInterface<LengthCase> {};

// The connection is closed on the header alone, without waiting for content that may never come. A
// length of -8 would make a message of 0 bytes together with its two 4-byte integers, so the
// cutting would not move forward.
TEST_P(TfrmMainBrokenLengthTest, ClosesTheConnection) {
  start(kGoodFields);
  socket.connect();
  socket.receive(withLength(GetParam().type, GetParam().length));
  EXPECT_FALSE(socket.active());
  EXPECT_EQ("DISCONNECTED", parent.sent.back());
  EXPECT_TRUE(form->closing());
}

INSTANTIATE_TEST_SUITE_P(Table, TfrmMainBrokenLengthTest,
                         ::testing::Values(LengthCase{27, -8}, LengthCase{27, 0x7ffffff0}, LengthCase{21, 1000001},
                                           LengthCase{22, 65537}));

// Chat from before the accept is dropped, not kept for later. An empty chat is still passed on
// once the viewer is admitted.
TEST_F(TfrmMainTest, ChatIsPassedOnOnlyWhenAdmitted) {
  start(kGoodFields);
  socket.connect();
  socket.receive(BuildSessionMessage(27, "early"));
  socket.receive(BuildSessionMessage(23, "") + BuildSessionMessage(27, "hi") + BuildSessionMessage(27, ""));
  EXPECT_FALSE(sentToParent("MSG_CHAT=early"));
  EXPECT_TRUE(sentToParent("MSG_CHAT=hi"));
  EXPECT_EQ("MSG_CHAT=", parent.sent.back());
}

TEST_F(TfrmMainTest, CloseNestedInTheAcceptStopsTheCutting) {
  // The host ends the call from its acceptance event; the frames behind the accept in the
  // same read are not handled any more.
  parent.peer = [this](const std::string& text) {
    // The answer arrives while the viewer is still inside its own send of "ACC", so the form is
    // closed underneath the code that is handling the read.
    if (text == "ACC") parent.deliver("CLOSE");
  };
  start(kGoodFields);
  socket.connect();
  socket.receive(BuildSessionMessage(23, "") + BuildSessionMessage(21, red()) +
                 BuildSessionMessage(22, "<info><videoformat>176x144</videoformat></info>") +
                 BuildSessionMessage(21, red()));
  EXPECT_EQ(0, decodes());
  // Only the decoder start from FormCreate; the format message behind the accept was not applied
  // either.
  EXPECT_EQ(1u, bridgeLog.size());
  EXPECT_EQ((std::vector<std::string>{"CONNECTED,127.0.0.1", "ACC", "DISCONNECTED"}), parent.sent);
  EXPECT_TRUE(form->closing());
  socket.receive(BuildSessionMessage(21, red()));
  EXPECT_EQ(0, decodes());
}

// The reject decides: the accept in the same read comes too late to send "ACC" or to let the frame
// through.
TEST_F(TfrmMainTest, RejectAcceptAndFrameInOneSegment) {
  start(kGoodFields);
  socket.connect();
  socket.receive(BuildSessionMessage(24, "") + BuildSessionMessage(23, "") + BuildSessionMessage(21, red()));
  EXPECT_EQ((std::vector<std::string>{"CONNECTED,127.0.0.1", "DISCONNECTED", "REJ"}), parent.sent);
  EXPECT_EQ(0, decodes());
}

class TfrmMainConnectFailureTest : public TfrmMainTest, public ::testing::WithParamInterface<int> {};

// Every failure code ends the same way. "CONNECTED" was never sent, yet "DISCONNECTED" is, so the
// host control always learns that the attempt is over.
TEST_P(TfrmMainConnectFailureTest, ReportsDisconnected) {
  start(kGoodFields);
  socket.fail(GetParam());
  EXPECT_EQ((std::vector<std::string>{"DISCONNECTED"}), parent.sent);
  EXPECT_TRUE(form->closing());
}

INSTANTIATE_TEST_SUITE_P(Table, TfrmMainConnectFailureTest, ::testing::Values(10061, 10060, 10051, 10049));

// A connection attempt still under way is given up, and the parent gets the same report as after a
// failed one.
TEST_F(TfrmMainTest, CloseWhileConnectingEndsTheSession) {
  start(kGoodFields);
  parent.deliver("CLOSE");
  EXPECT_FALSE(socket.connecting());
  EXPECT_EQ((std::vector<std::string>{"DISCONNECTED"}), parent.sent);
  EXPECT_TRUE(form->closing());
}

// The lower-case text is not a request and leaves the connection alone. After "CLOSE" the report
// is already there when deliver returns, without the loop having run.
TEST_F(TfrmMainTest, CloseWhileConnectedReportsInsideTheSend) {
  start(kGoodFields);
  socket.connect();
  parent.deliver("close");
  EXPECT_TRUE(socket.active());
  parent.deliver("CLOSE");
  EXPECT_EQ("DISCONNECTED", parent.sent.back());
  EXPECT_TRUE(form->closing());
  parent.deliver("SNAP," + dir + "/x.bmp");
  EXPECT_TRUE(files().empty());
}

// Each parent check sends "UALIVE" and goes on as long as somebody else is on the channel; once
// nobody is, the form closes. The wait timer must not end a viewer that is connected.
TEST_F(TfrmMainTest, Timers) {
  start(kGoodFields);
  loop.tick(kCheckParentMs);
  EXPECT_EQ("UALIVE", parent.sent.back());
  EXPECT_FALSE(form->closing());
  socket.connect();
  loop.tick(kWaitMs);
  EXPECT_FALSE(loop.quitAsked);
  parent.othersPresent = false;
  loop.tick(kCheckParentMs);
  EXPECT_TRUE(form->closing());
}

// The bad width prevents a session but does not close the form, so the wait timer is what keeps
// such a viewer from staying behind.
TEST_F(TfrmMainTest, WaitTimerEndsAViewerWithoutSession) {
  auto fields = kGoodFields;
  fields[4] = "abc";
  start(fields);
  loop.tick(kWaitMs);
  EXPECT_TRUE(loop.quitAsked);
}

// This close comes over the other channel and reports nothing, whereas "CLOSE" from the parent is
// answered with "DISCONNECTED". The sent texts are cleared first so that those of the admission do
// not count.
TEST_F(TfrmMainTest, MsgCloseOnTheDefaultChannelClosesSilently) {
  admit();
  parent.sent.clear();
  ssIPC.deliver("UALIVE");
  EXPECT_FALSE(form->closing());
  ssIPC.deliver("MSG_CLOSE");
  EXPECT_TRUE(form->closing());
  EXPECT_TRUE(parent.sent.empty());
}

struct SnapCase {
  const char* name;   // after "SNAP," and the folder
  const char* saved;  // the file in the folder, or ""
};

void PrintTo(const SnapCase& c, std::ostream* os) { *os << c.name; }

class TfrmMainSnapTest : public TfrmMainTest, public ::testing::WithParamInterface<SnapCase> {};

TEST_P(TfrmMainSnapTest, SavesTheShownPicture) {
  admit();
  socket.receive(BuildSessionMessage(21, red()));
  parent.sent.clear();
  // A folder whose name ends like a picture: in "d.jpg/x" the ending belongs to the folder and not
  // to the file, so nothing may be saved.
  std::filesystem::create_directory(dir + "/d.jpg");
  // The case without a name sends a bare "SNAP,", without even the folder.
  parent.deliver(std::string("SNAP,") + (*GetParam().name ? dir + "/" + GetParam().name : ""));
  std::vector<std::string> expectedFiles{"d.jpg"};
  std::vector<std::string> replies;
  // A saved picture is answered with its full path, a refused one with nothing at all.
  if (*GetParam().saved) {
    expectedFiles.push_back(GetParam().saved);
    std::sort(expectedFiles.begin(), expectedFiles.end());
    replies.push_back("SNAPPED*" + dir + "/" + GetParam().saved);
  }
  EXPECT_EQ(expectedFiles, files());
  EXPECT_EQ(replies, parent.sent);
}

// The ending chooses the format and is compared with its case, so "x.JPG" is refused like "x.png".
// Commas in the name are kept, and missing folders are not created.
INSTANTIATE_TEST_SUITE_P(Table, TfrmMainSnapTest,
                         ::testing::Values(SnapCase{"x.jpg", "x.jpg"}, SnapCase{"x.jpeg", "x.jpeg"},
                                           SnapCase{"x.bmp", "x.bmp"}, SnapCase{"a,b.jpg", "a,b.jpg"},
                                           SnapCase{"", ""}, SnapCase{"x.png", ""}, SnapCase{"x.JPG", ""},
                                           SnapCase{"d.jpg/x", ""}, SnapCase{"no/such/x.bmp", ""}));

// Being admitted with a known size is not enough; without a first frame there is no picture to
// save and no answer.
TEST_F(TfrmMainTest, SnapBeforeAnyPictureSavesNothing) {
  admit();
  parent.sent.clear();
  parent.deliver("SNAP," + dir + "/x.bmp");
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(parent.sent.empty());
}

// Only two of the four texts reach the server. The reader ends the chat at a second "$$,", so
// "a$$,b" is sent as "a"; this is the loss ChatText avoids by refusing such a text.
TEST_F(TfrmMainTest, ChatTextsToTheServer) {
  admit();
  socket.sentBytes.clear();
  for (const char* text : {"CHAT$$,hello", "CHAT$$,", "CHATTER", "CHAT$$,a$$,b"}) parent.deliver(text);
  EXPECT_EQ(BuildSessionMessage(27, "hello") + BuildSessionMessage(27, "a"), socket.sentBytes);
}

// Each pause text sets both states anew rather than adding to the last one: "PA" after "PV" pauses
// the sound and lets the video run again.
TEST_F(TfrmMainTest, PauseDropsFramesUntilResumed) {
  admit();
  parent.deliver("PAV");
  socket.receive(BuildSessionMessage(21, red()));
  EXPECT_EQ(0, decodes());
  parent.deliver("P");
  socket.receive(BuildSessionMessage(21, red()));
  EXPECT_EQ(1, decodes());
  parent.deliver("PV");
  EXPECT_TRUE(form->videoPaused());
  parent.deliver("PA");
  EXPECT_FALSE(form->videoPaused());
}

TEST_F(TfrmMainTest, VideoRecordingTakesTheShownFrames) {
  admit();
  EXPECT_TRUE(parent.deliver("RECORD,/v/a.avi,100,,N,Y,N,160,120"));
  ASSERT_EQ(1u, avi.begun.size());
  EXPECT_EQ("/v/a.avi", avi.begun[0].fileName);
  EXPECT_EQ(160, avi.begun[0].width);
  EXPECT_EQ(100, avi.begun[0].frameTimeMs);
  EXPECT_EQ("", avi.begun[0].codec);
  EXPECT_EQ("", avi.begun[0].wavFileName);
  // Two frames go into the recording. The third comes during the pause and is not recorded either,
  // which is why the count is still 2 at the end.
  socket.receive(BuildSessionMessage(21, red()) + BuildSessionMessage(21, red()));
  parent.deliver("PAV");
  socket.receive(BuildSessionMessage(21, red()));
  // A second start completes the running recording first.
  EXPECT_TRUE(parent.deliver("RECORD,/v/b.avi,100,,N,Y,N,160,120"));
  EXPECT_EQ(1, avi.finished);
  ASSERT_EQ(2u, avi.begun.size());
  EXPECT_EQ("/v/b.avi", avi.begun[1].fileName);
  parent.deliver("STOPRECORD");
  EXPECT_EQ(2, avi.frames);
  EXPECT_EQ(2, avi.finished);
  // A stop with nothing running must not complete the last file a second time.
  parent.deliver("STOPRECORD");
  EXPECT_EQ(2, avi.finished);
}

// The value returned by deliver tells the sender whether the request was carried out. With neither
// sound nor video wanted there is nothing to do, and that counts as done; a comma in the name, a
// frame time of 0 or a width of 99999 is refused before the writer is touched.
TEST_F(TfrmMainTest, RecordTextsThatStartNothing) {
  admit();
  // A refused request is answered as not done; one that asks for nothing is done.
  const struct {
    const char* text;
    bool done;
  } cases[] = {
      {"RECORD,/v/a,b.avi,100,,N,Y,N,160,120", false}, {"RECORD,/v/a.avi,100,,N,N,N,0,0", true},
      {"RECORD,/v/a.avi,x,,N,Y,N,160,120", false},     {"RECORD,/v/a.avi,0,,N,Y,N,160,120", false},
      {"RECORD,/v/a.avi,60,,N,Y,N,99999,120", false},  {"RECORD,/v/a.wav,60,,Y,N,N,0,0", false},
      {"RECORD,/v/a.avi,60,,Y,N,N,0,0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parent.deliver(c.text), c.done) << c.text;
  EXPECT_TRUE(avi.begun.empty());
  EXPECT_FALSE(form->recordingFrames());
  // Here the request itself is good and the writer fails. The form must not believe that it is
  // recording, and the trace names the codec by its first four characters, "No C".
  avi.failBegin = true;
  EXPECT_FALSE(parent.deliver("RECORD,/v/a.avi,60,No Compression,N,Y,N,160,120"));
  EXPECT_FALSE(form->recordingFrames());
  EXPECT_NE(std::string::npos, traces.back().find("No compressor for No C available"));
}

// The automatic size takes the 176x144 of the current format instead of the 0,0 in the text. The
// lower-case "y" counts as yes, and the codec is cut to "MJPG".
TEST_F(TfrmMainTest, AutoSizeAndTheEndCompleteARecording) {
  admit();
  socket.receive(BuildSessionMessage(22, "<info><videoformat>176x144</videoformat></info>"));
  parent.deliver("RECORD,/v/a.avi,60,MJPG-extra,N,y,Y,0,0");
  ASSERT_EQ(1u, avi.begun.size());
  EXPECT_EQ(176, avi.begun[0].width);
  EXPECT_EQ(144, avi.begun[0].height);
  EXPECT_EQ("MJPG", avi.begun[0].codec);
  ssIPC.deliver("MSG_CLOSE");
  // Closing and releasing both follow a running recording, yet it must be completed exactly once.
  form->Release();
  EXPECT_EQ(1, avi.finished);
}

// Recordings with sound: the sound track is a new file of this recording beside the AVI file,
// never a name someone else holds; a merge that fails keeps the video and the sound.
class TfrmMainSoundTest : public TfrmMainTest {
protected:
  void SetUp() override {
    TfrmMainTest::SetUp();
    form.reset();  // its handlers go before the new window's come
    auto p = makeParts();
    p.soundRecorders = [this]() -> std::unique_ptr<SoundRecorder> {
      auto recorder = std::make_unique<FakeSoundRecorder>(&soundLog);
      // Copied when a recorder is made, so silentRecorder has to be set before the record text is
      // delivered.
      recorder->silent = silentRecorder;
      return recorder;
    };
    form = std::make_unique<TfrmMain>(std::move(p));
  }
  std::vector<std::string> soundLog;
  bool silentRecorder = false;
};

TEST_F(TfrmMainSoundTest, TheSoundTrackIsAFileOfItsOwnBesideTheAvi) {
  // Someone else's files under the old fixed name are left alone.
  std::filesystem::create_symlink("/nonexistent/target", dir + "/~temp.wav");
  admit();
  parent.deliver("RECORD," + dir + "/a.avi,100,,Y,Y,N,160,120");
  ASSERT_EQ(1u, avi.begun.size());
  const std::string track = avi.begun[0].wavFileName;
  // The track is named after the AVI file with an addition of its own, and it exists as a real
  // file from the start of the recording.
  EXPECT_EQ(track.rfind(dir + "/a.avi.~temp-", 0), 0u) << track;
  EXPECT_EQ(track.substr(track.size() - 4), ".wav");
  EXPECT_TRUE(std::filesystem::is_regular_file(track));
  parent.deliver("STOPRECORD");
  EXPECT_EQ(1, avi.finished);
  // Once the sound is merged, the track has served its purpose and is removed.
  EXPECT_FALSE(std::filesystem::exists(track));
  // is_symlink looks at the link and not at its missing target, so this shows that the link was
  // neither replaced nor deleted.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/~temp.wav"));
  EXPECT_EQ((std::vector<std::string>{"new", "record " + track, "stop " + track}), soundLog);
}

TEST_F(TfrmMainSoundTest, AFailedMergeKeepsTheVideoAndTheSoundAndSaysSo) {
  admit();
  avi.failFinish = true;
  parent.deliver("RECORD," + dir + "/b.avi,100,,Y,Y,N,160,120");
  parent.deliver("STOPRECORD");
  EXPECT_EQ(1, avi.finished);
  // When the merge fails, the sound is kept under the name of the video with the ending changed:
  // b.avi gives b.wav.
  EXPECT_TRUE(std::filesystem::exists(dir + "/b.wav"));
  ASSERT_FALSE(traces.empty());
  EXPECT_NE(std::string::npos, traces[traces.size() - 2].find("the sound was not added to " + dir + "/b.avi"))
      << traces[traces.size() - 2];
  EXPECT_EQ(files(), std::vector<std::string>{"b.wav"});  // no sound track left behind
  // Without sound (the microphone did not open) nothing is kept, and no track is left.
  silentRecorder = true;
  // The merge still fails here, but a silent recorder leaves no sound worth keeping, so no c.wav
  // may appear.
  parent.deliver("RECORD," + dir + "/c.avi,100,,Y,Y,N,160,120");
  parent.deliver("STOPRECORD");
  EXPECT_EQ(files(), std::vector<std::string>{"b.wav"});
}

TEST_F(TfrmMainSoundTest, AFileThatTakesNoMoreFramesMakesTheStopAnswerFalse) {
  // The video stops where the file was full, the sound stays beside it, and the log says why.
  admit();
  avi.fullAfter = 1;
  ASSERT_TRUE(parent.deliver("RECORD," + dir + "/full.avi,100,,Y,Y,N,160,120"));
  socket.receive(BuildSessionMessage(21, red()) + BuildSessionMessage(21, red()));
  EXPECT_FALSE(parent.deliver("STOPRECORD"));
  EXPECT_FALSE(form->recordingFrames());
  EXPECT_EQ(files(), std::vector<std::string>{"full.wav"});
  const bool said = std::any_of(traces.begin(), traces.end(), [&](const std::string& t) {
    return t == "the recording into " + dir + "/full.avi ended early: Failed to add Frame. Err: 8004406E";
  });
  EXPECT_TRUE(said);
  // The next recording starts afresh and stops as usual.
  avi.fullAfter = -1;
  EXPECT_TRUE(parent.deliver("RECORD," + dir + "/next.avi,100,,N,Y,N,160,120"));
  EXPECT_TRUE(parent.deliver("STOPRECORD"));
  // A sound-only recording whose WAV file could not be written whole answers false as well.
  ASSERT_TRUE(parent.deliver("RECORD," + dir + "/full-sound.wav,60,,Y,N,N,0,0"));
  EXPECT_FALSE(parent.deliver("STOPRECORD"));
  EXPECT_EQ(traces.end()[-2], "the sound of the recording was not written whole: " + dir +
                                  "/full-sound.wav: No space left on device");
}

TEST_F(TfrmMainSoundTest, ASecondStartCompletesTheFirstRecordingWithItsSound) {
  admit();
  parent.deliver("RECORD," + dir + "/one.avi,100,,Y,Y,N,160,120");
  parent.deliver("RECORD," + dir + "/two.avi,100,,Y,Y,N,160,120");
  ASSERT_EQ(2u, avi.begun.size());
  EXPECT_EQ(1, avi.finished);
  // Tracks of separate recordings never share a name, so the second cannot overwrite sound that
  // the first still needs. By now the first is finished and its track gone.
  EXPECT_NE(avi.begun[0].wavFileName, avi.begun[1].wavFileName);
  EXPECT_FALSE(std::filesystem::exists(avi.begun[0].wavFileName));
  parent.deliver("STOPRECORD");
  EXPECT_EQ(2, avi.finished);
  // One stop for each recording, so the first recorder was not left running when the second began.
  EXPECT_EQ(std::count_if(soundLog.begin(), soundLog.end(),
                          [](const std::string& s) { return s.rfind("stop", 0) == 0; }),
            2);
}

// Audio playback: listening from the session start when asked for, linked at admission,
// switched by the pause texts, closed before the bridge goes.
TEST_F(TfrmMainTest, AudioListensLinksAtAdmissionAndFollowsThePauseTexts) {
  auto fields = kGoodFields;
  fields[2] = "17861";
  fields[6] = "gsm";
  fields[10] = "2";
  start(fields);
  EXPECT_TRUE(form->audioOn());
  // Listening starts with the session, before the socket is connected, with the port and device
  // from the command line.
  EXPECT_EQ(audio.calls, (std::vector<std::string>{"devices", "listen 127.0.0.1 17861 2"}));
  socket.connect();
  socket.receive(BuildSessionMessage(23, "host"));
  // Only the sound part of each text matters: "PA" and "PAV" stop playback, "P" and "PV" start it
  // again. The first "restart" in the list below comes from the admission.
  for (const char* text : {"PA", "P", "PAV", "PV"}) parent.deliver(text);
  EXPECT_EQ(audio.calls, (std::vector<std::string>{"devices", "listen 127.0.0.1 17861 2", "restart", "stop",
                                                   "restart", "stop", "restart"}));
  bool bridgeStillLoaded = false;
  // Looks at the bridge at the very moment audio is closed, which is the only way to prove the
  // order; afterwards both are gone.
  audio.onClose = [&] { bridgeStillLoaded = form->bridgeLoaded(); };
  ssIPC.deliver("MSG_CLOSE");
  form->Release();
  EXPECT_EQ(audio.calls.back(), "close");
  EXPECT_TRUE(bridgeStillLoaded);
  EXPECT_FALSE(form->bridgeLoaded());
}

// Audio is asked for by a port that is not 0 together with a codec; the session goes on without.
class TfrmMainAudioOff : public TfrmMainTest,
                         public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

// Either missing part is enough to leave audio off. The devices are still asked for once, but no
// listen or restart may follow, and the admission itself is not affected.
TEST_P(TfrmMainAudioOff, NoListeningAndAdmissionLeavesAudioAlone) {
  auto fields = kGoodFields;
  fields[2] = GetParam().first;
  fields[6] = GetParam().second;
  start(fields);
  EXPECT_FALSE(form->audioOn());
  socket.connect();
  socket.receive(BuildSessionMessage(23, "host"));
  EXPECT_TRUE(form->accepted());
  EXPECT_EQ(audio.calls, std::vector<std::string>{"devices"});
}

INSTANTIATE_TEST_SUITE_P(PortOrCodecMissing, TfrmMainAudioOff,
                         ::testing::Values(std::make_pair("0", "gsm"), std::make_pair("17861", "")));

}  // namespace
}  // namespace velmo::viewer
