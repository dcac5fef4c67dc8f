// The control's lifecycle with a stand-in viewer: its start with 13 fields, the embedding into
// the panel, resizing, a viewer that goes away, a second call, and destruction.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "client_control/ZOLVelmoClientImpl1.h"
#include "components/ssSimpleIPC.h"
#include "platform/com/automation.h"
#include "platform/com/inPlaceObject.h"
#include "platform/desktop/xDesktop.h"
#include "platform/loop/loop.h"
#include "tests/support/tempFolder.h"

namespace {

using namespace velmo;
using namespace velmo::com;
using client_control::TZOLVelmoClient;
namespace fs = std::filesystem;

// Stands in for a host's event handler: it notes the id of each event in order of arrival and
// drops the arguments. Events come through Invoke by id, so the type and name lookups can stay
// unimplemented.
class Sink final : public ComObject<IDispatch> {
public:
  std::vector<DISPID> events;
  HRESULT GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    events.push_back(dispid);
    return S_OK;
  }
};

// Gives each test a fresh control with a connected sink and a stub viewer that runs as a real
// process. The tests steer the stub by the authentication text, by a file name or by a text on the
// control's channel, and read its arguments back from a file.
class ClientControl : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(folder / "run");
    // A runtime folder is expected to be open to its owner alone, whatever the umask gave it.
    fs::permissions(folder / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(folder / "with blank");
    setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    // The viewer inherits the test's environment, so this tells the stub where to write its
    // arguments; fields() reads the same file.
    setenv("STUB_VIEWER_ARGV", (folder / "argv").c_str(), 1);
    // The program path holds a blank: it goes whole as the first argument.
    program = folder / "with blank" / "tessaro";
    // The members go by position: writeOut, program, environment. The error_code overload turns a
    // failed copy into false instead of an exception, and overwrite_existing lets a copy over an
    // earlier one count as written.
    client_control::ViewerProgram viewer{[this] {
                                           std::error_code ec;
                                           return fs::copy_file(STUB_VIEWER, program,
                                                                fs::copy_options::overwrite_existing, ec);
                                         },
                                         program,
                                         // The copy finds the kit's libraries as the library's viewer does.
                                         {std::string("LD_LIBRARY_PATH=") + VELMO_TEST_LIBRARY_DIR}};
    control = makeObject<TZOLVelmoClient>(viewer);
    sink = makeObject<Sink>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(control->FindConnectionPoint(client_control::DIID_IZOLVelmoClientEvents, point.out()), S_OK);
    // The cookie is dropped because no test disconnects the sink. It stays connected while the
    // control is destroyed, which is how the last events get recorded.
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->unknown(), &cookie), S_OK);
  }
  void TearDown() override {
    // The id must be read before reset, and control is already null in tests that destroyed it
    // themselves.
    const uint32_t pid = control ? control->viewerProcessId() : 0;
    control.reset();
    // The check for 0 matters: kill with pid 0 would signal the test's own process group.
    if (pid) ::kill(pid_t(pid), SIGKILL);
    loop.runFor(20);
  }
  // The blank in the default text shows that an argument is not split. A failed ASSERT here leaves
  // this helper but not the test, so tests that need a running viewer check connected()
  // afterwards.
  void call(const std::string& auth = "a b") {
    ASSERT_EQ(control->zolClientCall("127.0.0.1", 1, 2, auth, 320, 240, "", "N", "", ""), S_OK);
  }
  bool connected() {
    VARIANT_BOOL on = VARIANT_FALSE;
    control->zolClientIsClientConnected(&on);
    return on != VARIANT_FALSE;
  }
  long disconnects() const { return std::ranges::count(sink->events, client_control::DISPID_OnClientDisconnect); }
  // One line is one argument. An empty argument, such as the audio codec, is an empty line and
  // still counts; a missing file gives an empty list, which fails the size check.
  std::vector<std::string> fields() {
    std::ifstream in(folder / "argv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Must stay before folder, which is initialized from it.
  test_support::TempFolder temp{"velmo-client-control"};
  fs::path folder = temp.path(), program;
  loop::Loop& loop = loop::Loop::forThisThread();
  ComPtr<TZOLVelmoClient> control;
  ComPtr<Sink> sink;
  desktop::XDesktop x;
};

TEST_F(ClientControl, CallStartsTheViewerWithItsFieldsAndEmbedsIt) {
  EXPECT_FALSE(connected());
  call();
  EXPECT_TRUE(connected());
  const auto f = fields();
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(f[0], "127.0.0.1");
  EXPECT_EQ(f[3], "a b");
  EXPECT_EQ(f[10], "0");
  EXPECT_EQ(f[11], control->instanceGuidText());
  EXPECT_EQ(f[12], "FROMCLIENT");
  // The skip comes after the argument checks, so those still count on a machine without a display.
  if (!x.hasDisplay()) GTEST_SKIP() << "no display: nothing to embed";
  ASSERT_NE(control->viewerWindow(), 0u);
  auto state = x.state(control->viewerWindow());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->parent, control->panelWindow());
  EXPECT_TRUE(state->mapped);
  EXPECT_FALSE(state->decorated);
  EXPECT_EQ(state->width, 247u);
  // The new size must reach the viewer's window before setBounds returns, as the loop is not run
  // before the state is read.
  control->activeForm().setBounds({0, 0, 400, 300});
  state = x.state(control->viewerWindow());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->width, 400u);
  EXPECT_EQ(state->height, 300u);
}

TEST_F(ClientControl, AViewerThatEndsIsForgotten) {
  call();
  ASSERT_TRUE(connected());
  // A second endpoint under the control's own channel name reaches the stub directly; EXIT makes
  // it end by itself, without the control having asked.
  components::TssSimpleIPC peer;
  peer.setIPCName(control->instanceGuidText());
  peer.SendText("EXIT");
  EXPECT_TRUE(loop.runUntil([&] { return !connected() && control->viewerWindow() == 0; }, 5000));
  control->activeForm().setBounds({0, 0, 300, 200});  // no window to move
  // It ended without "DISCONNECTED": the host still learns that its session ended, once.
  loop.runFor(50);
  // The 50 ms before this give a wrongly repeated event time to arrive.
  EXPECT_EQ(disconnects(), 1);
}

// What the control cannot do says why in one line; the host's answers stay as they are.
TEST_F(ClientControl, WhatCannotBeDoneSaysWhyInOneLine) {
  struct Case {
    const char* method;
    std::function<HRESULT()> call;
  };
  // Starts as true, so the false expected after the loop must have been written by the control.
  VARIANT_BOOL success = VARIANT_TRUE;
  const Case cases[] = {
      {"zolClientSendChatMessageToServer", [&] { return control->zolClientSendChatMessageToServer("hello"); }},
      {"zolClientCaptureImage", [&] { return control->zolClientCaptureImage((folder / "shot.jpg").string()); }},
      {"zolClientPause", [&] { return control->zolClientPause(VARIANT_TRUE, VARIANT_FALSE); }},
      {"zolClientStartRecording",
       [&] {
         return control->zolClientStartRecording((folder / "rec.avi").string(), 100, "", VARIANT_FALSE, VARIANT_TRUE,
                                                 VARIANT_TRUE, "0", "0", &success);
       }},
      {"zolClientStopRecording", [&] { return control->zolClientStopRecording(&success); }},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The calls still return S_OK: a host learns of the failure from the success value, where
    // there is one, and from the line on stderr.
    EXPECT_EQ(c.call(), S_OK) << c.method;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("ZOLVelmoClient: warning: ") + c.method +
                  ": no viewer runs to take it (zolClientCall starts one)\n");
  }
  EXPECT_EQ(success, VARIANT_FALSE);

  // A viewer that ends without a word is said with how it ended.
  call();
  ASSERT_TRUE(connected());
  components::TssSimpleIPC peer;
  peer.setIPCName(control->instanceGuidText());
  ::testing::internal::CaptureStderr();
  // Capturing began after the call, so the text compared below holds what the viewer's end
  // produced and nothing from its start.
  peer.SendText("EXIT");
  EXPECT_TRUE(loop.runUntil([&] { return disconnects() > 0; }, 5000));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ZOLVelmoClient: warning: the viewer ended with exit status 0 before it reported the session's end\n");

  // A viewer program that cannot be started.
  const fs::path missing = folder / "nowhere" / "tessaro";
  // No writeOut is given and the program's folder does not exist, so starting it fails with the
  // system's text for a missing file.
  auto other = makeObject<TZOLVelmoClient>(client_control::ViewerProgram{nullptr, missing, {}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(other->zolClientCall("127.0.0.1", 1, 2, "", 320, 240, "", "N", "", ""), S_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ZOLVelmoClient: error: cannot start the viewer " + missing.string() + ": No such file or directory\n");
}

TEST_F(ClientControl, AViewerThatEndsBeforeItsWindowIsReportedOnceAndNotAsRunning) {
  ::testing::internal::CaptureStderr();
  // The text tells the stub to end before it shows a window, while zolClientCall is still waiting
  // for one.
  call("end-at-once");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("runs unembedded"), std::string::npos) << said;
  // The event may already have come during the call; the condition then holds at once.
  EXPECT_TRUE(loop.runUntil([&] { return disconnects() > 0; }, 5000));
  loop.runFor(50);
  EXPECT_EQ(disconnects(), 1);
  EXPECT_FALSE(connected());
}

TEST_F(ClientControl, RecordingSucceedsOnlyWhenTheViewerActsOnIt) {
  VARIANT_BOOL success = VARIANT_TRUE;
  // No viewer takes it.
  ASSERT_EQ(control->zolClientStartRecording("a.avi", 40, "", VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE, "0", "0",
                                             &success),
            S_OK);
  EXPECT_EQ(success, VARIANT_FALSE);
  call();
  // The stub declines this file name. The text was delivered all the same, so success has to
  // follow the viewer's answer and not the sending. 40 is the time per picture in ms, 1000 / 40 =
  // 25 pictures a second.
  ASSERT_EQ(control->zolClientStartRecording("refused.avi", 40, "", VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE, "0",
                                             "0", &success),
            S_OK);
  EXPECT_EQ(success, VARIANT_FALSE);
  ASSERT_EQ(control->zolClientStartRecording("a.avi", 40, "", VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE, "0", "0",
                                             &success),
            S_OK);
  EXPECT_EQ(success, VARIANT_TRUE);
}

TEST_F(ClientControl, SecondCallClosesTheFirstViewer) {
  call();
  const uint32_t first = control->viewerProcessId();
  call();
  EXPECT_NE(control->viewerProcessId(), first);
  // The loop is not run in between, so the second call itself must have waited for the first
  // viewer to end.
  EXPECT_FALSE(process::isProcessRunning(pid_t(first)));
  EXPECT_TRUE(connected());
  // One event for the first session and none for the second, which still runs.
  EXPECT_EQ(sink->events, std::vector<DISPID>{client_control::DISPID_OnClientDisconnect});
}

TEST_F(ClientControl, DestroyTellsTheViewerFirstThenFiresOnDestroy) {
  call();
  const pid_t pid = pid_t(control->viewerProcessId());
  control.reset();
  // The fixture's own reference keeps the sink readable after the control is gone.
  EXPECT_EQ(sink->events,
            (std::vector<DISPID>{client_control::DISPID_OnClientDisconnect, client_control::DISPID_OnDestroy}));
  // Polls up to 500 times 10 ms, 5 seconds in all, as the viewer may outlive the control for a
  // moment.
  for (int i = 0; i < 500 && process::isProcessRunning(pid); ++i) usleep(10000);
  EXPECT_FALSE(process::isProcessRunning(pid));
}

TEST_F(ClientControl, AViewerStillRunningGetsItsWindowBackOnDestroy) {
  if (!x.hasDisplay()) GTEST_SKIP() << "no display";
  call("ignore-close");
  const uint64_t window = control->viewerWindow();
  ASSERT_NE(window, 0u);
  // Kept for the kill at the end: TearDown finds control null after the reset and ends no viewer.
  const pid_t pid = pid_t(control->viewerProcessId());
  control.reset();
  const auto state = x.state(window);
  ASSERT_TRUE(state) << "the viewer's window went with the panel";
  // X destroys child windows along with their parent, so the window survives only if it left the
  // panel first; parent 0 means it is top-level again.
  EXPECT_EQ(state->parent, 0u);
  ::kill(pid, SIGKILL);
}

TEST_F(ClientControl, AHostGivesTheControlItsPlaceAndTheViewerFollows) {
  ComPtr<IOleInPlaceObject> place;
  ASSERT_EQ(control->QueryInterface(IOleInPlaceObject::iid, place.outVoid()), S_OK);
  // RECT holds left, top, right, bottom: the first is 10 - 10 = 0 wide and 40 high, the second
  // 20000 wide and 10 high. One bad side is enough for a refusal.
  const RECT empty{10, 10, 10, 50}, huge{0, 0, 20000, 10};
  EXPECT_EQ(place->SetObjectRects(&empty, &empty), E_INVALIDARG);
  EXPECT_EQ(place->SetObjectRects(&huge, &huge), E_INVALIDARG);
  call();
  const RECT rect{0, 0, 320, 240};
  ASSERT_EQ(place->SetObjectRects(&rect, &rect), S_OK);
  EXPECT_EQ(control->activeForm().bounds(), (forms::Bounds{0, 0, 320, 240}));
  uint64_t window = 0;
  ASSERT_EQ(place->GetWindow(&window), S_OK);
  if (!x.hasDisplay()) GTEST_SKIP() << "no display: no window to size";
  EXPECT_NE(window, 0u);
  const auto state = x.state(control->viewerWindow());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->width, 320u);
  EXPECT_EQ(state->height, 240u);
}

TEST_F(ClientControl, TwoControlsHaveTwoChannels) {
  // No viewer program is needed here, as the channel name exists from construction.
  auto other = makeObject<TZOLVelmoClient>(client_control::ViewerProgram{});
  EXPECT_NE(other->instanceGuidText(), control->instanceGuidText());
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(control->instanceGuidText().size(), 38u);
  EXPECT_EQ(control->instanceGuidText().front(), '{');
}

}  // namespace
