// The server control as a host sees it: made by the library's class factory, driven through
// IDispatch by name, heard through its event interface.

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>


#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/com/classFactory.h"
#include "platform/com/connectionPoint.h"
#include "platform/com/registryStore.h"
#include "platform/forms/presenter.h"
#include "tests/support/outsideTool.h"
#include "platform/loop/loop.h"
#include "platform/base/log.h"
#include "server_control/ZOLVelmoServerLib_TLB.h"
#include "tests/support/loopbackSocket.h"
#include "tests/support/tempFolder.h"

namespace {

using namespace velmo;
using namespace velmo::com;
using velmo::server_control::DIID_IZOLVelmoServerEvents;
namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so a caller comparing two files must also
// check that one of them has content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();  // in one go: the viewer program is megabytes
  return std::move(all).str();
}

// Records every event; onEvent may act on it.
class Sink final : public ComObject<IDispatch> {
public:
  // One entry an event, oldest first: the dispatch number and the arguments as text in declaration
  // order.
  std::vector<std::pair<DISPID, std::vector<std::string>>> events;
  // Runs after the event has been recorded, so inside it events.back() is the event being
  // delivered.
  std::function<void(DISPID, DISPPARAMS*)> onEvent;

  HRESULT GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // This sink answers to dispatch numbers only; a caller that looked up its members by name would
  // get nothing.
  HRESULT GetIDsOfNames(const IID&, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    std::vector<std::string> args;
    // DISPPARAMS holds the last argument first, so counting down restores the declared order. The
    // test comes before the decrement, which keeps the unsigned counter right for an event without
    // arguments.
    for (UINT i = params->cArgs; i-- > 0;) {
      Variant text;
      VariantChangeType(&text, &params->rgvarg[i], 0, VT_BSTR);
      // An argument that cannot be turned into text is recorded as "?", so the positions of the
      // others stay correct.
      args.push_back(text.vt == VT_BSTR ? utf8FromBstr(text.bstrVal) : std::string("?"));
    }
    events.emplace_back(dispid, args);
    if (onEvent) onEvent(dispid, params);
    return S_OK;
  }
};

class ServerControl : public ::testing::Test {
protected:
  void SetUp() override {
    // The private folders come first, so that whatever the control writes lands in them from the
    // start.
    folders.emplace("velmo-server-control");
    folder = folders->root();
    // Makes the test pattern camera available; set before the library is loaded and before a
    // control is created.
    setenv("VELMO_TEST_CAMERA", "1", 1);
    library = dlopen(VELMO_SERVER_LIBRARY, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
  }
  void TearDown() override {
    // The order matters: the control is released first, then the loop runs for 20 ms so that work
    // it posted can finish, and only then do the folders it may still use disappear.
    control.reset();
    loop.runFor(20);
    folders.reset();
  }

  ComPtr<IDispatch> create() {
    using GetClassObject = HRESULT (*)(const CLSID&, const IID&, void**);
    auto get = reinterpret_cast<GetClassObject>(dlsym(library, "DllGetClassObject"));
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(get(server_control::CLASS_ZOLVelmoServer, IClassFactory::iid, factory.outVoid()), S_OK);
    ComPtr<IDispatch> made;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, made.outVoid()), S_OK);
    return made;
  }
  void connect(ComPtr<IDispatch>& target, Sink* sink) {
    auto container = target.as<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID_IZOLVelmoServerEvents, point.out()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->unknown(), &cookie), S_OK);
  }
  DISPID idOf(const std::string& name) {
    Bstr text(name);
    OLECHAR* names[] = {text.get()};
    DISPID id = DISPID_UNKNOWN;
    control->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    return id;
  }
  // Calls by name; arguments in declaration order. The result is the out-parameter's value.
  HRESULT call(const std::string& name, std::vector<Variant> args, Variant* result = nullptr) {
    std::reverse(args.begin(), args.end());
    DISPPARAMS params;
    params.rgvarg = args.data();
    params.cArgs = UINT(args.size());
    Variant ignored;
    return control->Invoke(idOf(name), GUID_NULL, 0, DISPATCH_METHOD, &params, result ? result : &ignored, nullptr,
                           nullptr);
  }
  fs::path viewerFile() { return folder / "run" / "velmo" / "tessaro"; }

  std::optional<test_support::PrivateFolders> folders;
  fs::path folder;
  void* library = nullptr;
  // The loop belongs to the thread and is shared by the tests running on it, which is one more
  // reason for TearDown to drain it.
  loop::Loop& loop = loop::Loop::forThisThread();
  ComPtr<IDispatch> control;
};

// The dispatch numbers themselves are held by the controls' contract test (tests/e2e); here
// the dispatch by name agrees with the control's type information, in any case of the name.
TEST_F(ServerControl, FindsEveryMemberOfItsTypeInformationByNameInAnyCase) {
  control = create();
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(control->GetTypeInfo(0, 0, info.out()), S_OK);
  UINT count = 0;
  ASSERT_EQ(info->GetMemberCount(&count), S_OK);
  ASSERT_GT(count, 0u);
  for (UINT i = 0; i < count; ++i) {
    const MemberDesc* member = nullptr;
    ASSERT_EQ(info->GetMember(i, &member), S_OK);
    EXPECT_EQ(idOf(member->name), member->dispid) << member->name;
    std::string upper = member->name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(idOf(upper), member->dispid) << upper;
  }
}

TEST_F(ServerControl, RegistersTheClassWithItsCategoriesAndRemovesThem) {
  using Entry = HRESULT (*)();
  auto registerServer = reinterpret_cast<Entry>(dlsym(library, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<Entry>(dlsym(library, "DllUnregisterServer"));
  // All three entry points are checked together before the first is called, as a missing one would
  // be a null function pointer.
  ASSERT_TRUE(registerServer && unregisterServer && dlsym(library, "DllCanUnloadNow"));
  ASSERT_EQ(registerServer(), S_OK);
  const std::string key = "CLSID\\" + guidText(server_control::CLASS_ZOLVelmoServer);
  // The store is read only after registration, as load() takes in what has been written by then.
  RegistryStore store;
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.value(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
  // The two category numbers are the well-known ones that tell a host it may script the control
  // and initialise it with data.
  EXPECT_TRUE(store.keyExists(key + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(store.keyExists(key + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(store.keyExists(key + "\\Insertable"));
  EXPECT_EQ(store.value(key + "\\MiscStatus\\1"), "73728");  // 0x12000
  EXPECT_EQ(store.value(key + "\\Version"), "2.0");
  ASSERT_EQ(unregisterServer(), S_OK);
  // A second store is loaded, because the first holds what was there before the removal.
  RegistryStore after;
  ASSERT_TRUE(after.load());
  EXPECT_FALSE(after.keyExists(key));
}

// An error inside a method reaches the caller as E_UNEXPECTED, and takeErrorText() hands over the
// message that belongs to it. The text is therefore read right after the call that failed.
TEST_F(ServerControl, FailuresCarryTheirTextAndLaterPartsAreNotImplemented) {
  control = create();
  // 2 lies below the lower bound of 5, while the 30 tried next is inside the range.
  EXPECT_EQ(call("zolSetEncoderCompressionLevel", {Variant(int32_t(2))}), E_UNEXPECTED);
  EXPECT_EQ(takeErrorText(), "Compression level needs to be between 5 and 100");
  EXPECT_EQ(call("zolSetEncoderCompressionLevel", {Variant(int32_t(30))}), S_OK);
  EXPECT_EQ(call("zolSelectVideoDevice", {Variant(int32_t(7))}), E_UNEXPECTED);
  EXPECT_EQ(takeErrorText(), "Error selecting video device\r\nAvailable devices :\"Velmo Test Pattern Camera\"");
  Variant valid;
  EXPECT_EQ(call("zolValidateIpAddress", {Variant("10.0.0.1")}, &valid), S_OK);
  EXPECT_EQ(valid.boolVal, VARIANT_TRUE);
  // Five number groups are not an address, but asking about them is no error: the call succeeds
  // and the answer is false.
  EXPECT_EQ(call("zolValidateIpAddress", {Variant("1.2.3.4.5")}, &valid), S_OK);
  EXPECT_EQ(valid.boolVal, VARIANT_FALSE);
  EXPECT_EQ(call("zolStartMotionDetection", {Variant(int32_t(5))}), S_OK);
  // The text shows that the empty user name is what fails here, not the address passed with it.
  EXPECT_EQ(call("zolViewUserStream", {Variant(""), Variant("http://127.0.0.1:9/")}), E_UNEXPECTED);
  EXPECT_EQ(takeErrorText(), "User required");
}

TEST_F(ServerControl, DeviceSettingsAreShownThroughThePresenter) {
  control = create();
  auto scripted = std::make_shared<forms::ScriptedPresenter>();
  // The presenter is shared by the whole process, so the previous one is kept and put back at the
  // end of the test.
  auto previous = forms::setPresenter(scripted);
  EXPECT_EQ(call("zolShowDeviceConfigurationDialog", {}), E_UNEXPECTED);  // no device yet
  // Takes away the message of the expected failure so that it is not left over for a later check.
  takeErrorText();
  Variant selected;
  ASSERT_EQ(call("zolSelectVideoDevice", {Variant(int32_t(0))}, &selected), S_OK);
  // The answer is laid down before the call, because a modal form is answered while the call that
  // shows it is still running.
  scripted->answerModal(forms::mrOk);
  EXPECT_EQ(call("zolShowDeviceConfigurationDialog", {}), S_OK);
  EXPECT_EQ(scripted->modalForms(), std::vector<std::string>{"DevicePropertyPage"});
  forms::setPresenter(previous);
}

TEST_F(ServerControl, ShareImgAndCallOnlyShowTheirMessage) {
  control = create();
  auto scripted = std::make_shared<forms::ScriptedPresenter>();
  auto previous = forms::setPresenter(scripted);
  EXPECT_EQ(call("zolShareImg", {Variant("/no/such/picture.jpg"), Variant(int32_t(7))}), S_OK);
  EXPECT_EQ(call("zolCall",
                 {Variant("127.0.0.1"), Variant(int32_t(1)), Variant(int32_t(2)), Variant("a"), Variant("160x120"),
                  Variant("gsm"), Variant(true), Variant(int32_t(3)), Variant(int32_t(4)), Variant("c")}),
            S_OK);
  const auto messages = scripted->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, "Feature is unavailable");
  EXPECT_EQ(messages[0].text, "Not implemented yet");
  EXPECT_EQ(messages[0].kind, forms::MessageKind::information);
  EXPECT_EQ(messages[0].buttons, std::vector<forms::ModalResult>{forms::mrOk});
  EXPECT_EQ(
      messages[1].text,
      "This method has been deprecated and replaced by the zolClientCall method of the ZOLVelmoClient component");
  // The accepted no-ops: nothing shown, nothing sent.
  EXPECT_EQ(call("zolCentralChangeStatus", {Variant("away")}), S_OK);
  EXPECT_EQ(call("zolCentralRegister", {Variant(int32_t(1)), Variant(int32_t(2))}), S_OK);
  EXPECT_EQ(call("zolCentralLogout", {Variant("u"), Variant("p")}), S_OK);
  EXPECT_EQ(call("zolGetUserList", {Variant("u")}), S_OK);
  EXPECT_EQ(call("zolCentralGetProfile", {Variant("u")}), S_OK);
  EXPECT_EQ(call("zolCentralSaveProfileImage", {Variant("u"), Variant("p")}), S_OK);
  EXPECT_EQ(scripted->messages().size(), 2u);
  forms::setPresenter(previous);
}

TEST_F(ServerControl, CallsFromAnotherThreadAreRefused) {
  control = create();
  HRESULT hr = S_OK;
  // The result is read only after join(), so both threads never use it at once, and the control is
  // still released on the thread that made it.
  std::thread other([&] { hr = call("zolGetVersion", {}); });
  other.join();
  EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
}

// Creating the control is enough to write the program; no method is called. The file must be a
// byte-for-byte copy that only its owner can read, write and run.
TEST_F(ServerControl, WritesTheViewerProgramOutOfItsResource) {
  control = create();
  ASSERT_TRUE(fs::exists(viewerFile()));
  EXPECT_EQ(fs::status(viewerFile()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string written = readFile(viewerFile()), program = readFile(VELMO_VIEWER_PROGRAM);
  // Two unreadable files would both come back empty and compare equal; this check rules that out.
  EXPECT_GT(program.size(), 0u);
  // Megabytes each: compared for size and the first differing byte, never printed.
  EXPECT_EQ(written.size(), program.size());
  if (written != program) {
    // Both ends are passed, so the search stops at the end of the shorter file. For a file that
    // was cut off, the reported position is then its own length.
    const auto differ = std::mismatch(written.begin(), written.end(), program.begin(), program.end());
    ADD_FAILURE() << "first difference at byte " << (differ.first - written.begin());
  }
}

// The link is put where the program would be written, before the control exists. Creation must
// neither write through it nor replace it, and must still succeed.
TEST_F(ServerControl, RefusesToWriteThroughALink) {
  fs::create_directories(viewerFile().parent_path());
  // Gives the folder owner-only rights, so that the link is the one unusual thing the control
  // finds there.
  fs::permissions(viewerFile().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  const fs::path elsewhere = folder / "elsewhere";
  std::ofstream(elsewhere) << "keep me";
  fs::create_symlink(elsewhere, viewerFile());
  control = create();
  EXPECT_TRUE(fs::is_symlink(viewerFile()));
  EXPECT_EQ(readFile(elsewhere), "keep me");
}

// Destroying the control with a viewer connected must close that viewer's socket, and nothing may
// reach the host after OnDestroy.
TEST_F(ServerControl, DestructionDropsViewersAndFiresOnDestroyLast) {
  control = create();
  auto sink = makeObject<Sink>();
  connect(control, sink.get());
  const uint16_t port = test_support::unusedLoopbackPort();
  Variant ok;
  // Size -1 with the listener on opens the port without needing a camera, so no device is selected
  // first.
  ASSERT_EQ(call("zolStartCamPreview", {Variant(int32_t(-1)), Variant(true), Variant(int32_t(port))}, &ok), S_OK);
  ASSERT_EQ(ok.boolVal, VARIANT_TRUE);
  test_support::LoopbackPeer viewer(port);
  EXPECT_TRUE(viewer.connected());
  // The connect event is delivered by the loop, so the test runs it until the event is there, for
  // 3 seconds at most.
  ASSERT_TRUE(loop.runUntil([&] { return !sink->events.empty(); }, 3000));
  EXPECT_EQ(sink->events[0].first, server_control::DISPID_OnSocketEvent);
  control.reset();
  loop.runFor(20);
  // Reading to the end of the stream succeeds only once the server has closed its side of the
  // connection.
  EXPECT_TRUE(viewer.drainsToEof());
  viewer.close();
  ASSERT_FALSE(sink->events.empty());
  EXPECT_EQ(sink->events.back().first, server_control::DISPID_OnDestroy);
  // The sink was connected after the control had been made, so the creation event must not turn up
  // late.
  for (const auto& e : sink->events) EXPECT_NE(e.first, server_control::DISPID_OnCreate);
}

TEST_F(ServerControl, AHostMayReleaseOrStopFromInsideAnEventHandler) {
  control = create();
  auto sink = makeObject<Sink>();
  connect(control, sink.get());
  const uint16_t port = test_support::unusedLoopbackPort();
  Variant ok;
  ASSERT_EQ(call("zolStartCamPreview", {Variant(int32_t(-1)), Variant(true), Variant(int32_t(port))}, &ok), S_OK);
  // First a stop from inside the handler, then the last release from inside the next one.
  int connects = 0;
  sink->onEvent = [&](DISPID dispid, DISPPARAMS*) {
    if (dispid != server_control::DISPID_OnSocketEvent || sink->events.back().second[0] != "CONNECT") return;
    if (++connects == 1) {
      Variant stopped;
      EXPECT_EQ(call("zolStopCamPreview", {}, &stopped), S_OK);
      EXPECT_EQ(stopped.boolVal, VARIANT_TRUE);
    } else {
      control.reset();
    }
  };
  test_support::LoopbackPeer first(port);
  EXPECT_TRUE(first.connected());
  ASSERT_TRUE(loop.runUntil([&] { return sink->events.size() >= 2; }, 3000));
  EXPECT_EQ(sink->events[1].second[0], "DISCONNECT");
  EXPECT_TRUE(first.drainsToEof());
  first.close();
  ASSERT_EQ(call("zolStartCamPreview", {Variant(int32_t(-1)), Variant(true), Variant(int32_t(port))}, &ok), S_OK);
  test_support::LoopbackPeer second(port);
  EXPECT_TRUE(second.connected());
  ASSERT_TRUE(loop.runUntil([&] { return !control; }, 3000));
  loop.runUntil(
      [&] {
        for (const auto& e : sink->events)
          if (e.first == server_control::DISPID_OnDestroy) return true;
        return false;
      },
      3000);
  EXPECT_TRUE(second.drainsToEof());
  second.close();
}

// The mean colour of each quarter of a decoded 320 x 240 picture: top left, top right, bottom
// left, bottom right.
std::vector<std::array<int, 3>> quarterMeans(const std::string& file) {
  const auto rgb = test_support::runTool({"ffmpeg", "-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                                          "-pix_fmt", "rgb24", "-s", "320x240", "-"})
                       .out;
  std::vector<std::array<int, 3>> means(4, {0, 0, 0});
  if (rgb.size() != 320u * 240 * 3) return {};
  std::vector<std::array<long, 3>> sums(4, {0, 0, 0});
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      for (int c = 0; c < 3; ++c) sums[(y >= 120) * 2 + (x >= 160)][c] += rgb[(std::size_t(y) * 320 + x) * 3 + c];
  for (int q = 0; q < 4; ++q)
    for (int c = 0; c < 3; ++c) means[q][c] = int(sums[q][c] / (160 * 120));
  return means;
}

TEST_F(ServerControl, SavesSnapshotsAndRecordsThePreviewInRealTime) {
  control = create();
  Variant ok;
  ASSERT_EQ(call("zolCaptureSingleFrame", {Variant((folder / "stopped.jpg").string())}, &ok), S_OK);
  EXPECT_EQ(ok.boolVal, VARIANT_FALSE);  // no preview
  EXPECT_FALSE(fs::exists(folder / "stopped.jpg"));
  ASSERT_EQ(call("zolSelectVideoDevice", {Variant(int32_t(0))}, &ok), S_OK);
  ASSERT_EQ(call("zolStartCamPreview", {Variant(int32_t(2)), Variant(false), Variant(int32_t(0))}, &ok), S_OK);
  ASSERT_EQ(ok.boolVal, VARIANT_TRUE);
  // The first picture has come once a snapshot succeeds; the size report before it restarts the
  // encoder at 320 x 240.
  const std::string first = (folder / "first.bmp").string();
  ASSERT_TRUE(loop.runUntil(
      [&] {
        Variant saved;
        return call("zolCaptureSingleFrame", {Variant(first)}, &saved) == S_OK && saved.boolVal == VARIANT_TRUE;
      },
      5000));
  loop.runFor(50);

  struct Shot {
    const char* name;
    bool written;
  };
  const Shot shots[] = {{"a.jpeg", true}, {"b.JPG", true}, {"c.Bmp", true}, {"d.png", false}, {"e", false}};
  for (const auto& shot : shots) {
    const fs::path file = folder / shot.name;
    Variant saved;
    ASSERT_EQ(call("zolCaptureSingleFrame", {Variant(file.string())}, &saved), S_OK) << shot.name;
    EXPECT_EQ(saved.boolVal == VARIANT_TRUE, shot.written) << shot.name;
    EXPECT_EQ(fs::exists(file), shot.written) << shot.name;
    if (!shot.written) continue;
    // The test pattern: red, green / blue, white, a moving black bar across it.
    const auto means = quarterMeans(file.string());
    ASSERT_EQ(means.size(), 4u) << shot.name;
    const std::array<std::array<bool, 3>, 4> lit = {
        {{true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}}};
    for (int q = 0; q < 4; ++q)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(means[q][c] > 150, lit[q][c]) << shot.name << " quarter " << q << " channel " << c;
  }

  Variant count;
  ASSERT_EQ(call("zolGetCompressionCodecCount", {}, &count), S_OK);
  ASSERT_GE(count.lVal, 2);
  Variant name;
  ASSERT_EQ(call("zolGetCompressionCodecDesc", {Variant(int32_t(1))}, &name), S_OK);
  EXPECT_EQ(utf8FromBstr(name.bstrVal).substr(0, 4), "MJPG");
  EXPECT_EQ(call("zolGetCompressionCodecDesc", {Variant(count.lVal)}, &name), E_UNEXPECTED);
  EXPECT_EQ(takeErrorText(), "List index out of bounds (" + std::to_string(count.lVal) + ")");

  const std::string avi = (folder / "rec.avi").string();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(call("zolStartRecordingVideoStream", {Variant(avi), Variant(int32_t(0))}, &ok), S_OK);
  ASSERT_EQ(ok.boolVal, VARIANT_TRUE);
  loop.runFor(2000);
  ASSERT_EQ(call("zolStopRecordingVideoStream", {}), S_OK);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(test_support::probeValue(avi, "stream=width", "width"), "320");
  EXPECT_EQ(test_support::probeValue(avi, "stream=height", "height"), "240");
  const int frames = std::stoi(test_support::probeValue(avi, "stream=nb_frames", "nb_frames"));
  EXPECT_NEAR(frames, seconds * 10, 1.0);
  const auto means = quarterMeans(avi);  // the first frame
  ASSERT_EQ(means.size(), 4u);
  EXPECT_GT(means[0][0], 150);
  EXPECT_LT(means[0][2], 100);
}

// Every audio and motion method answers; none is left unimplemented.
TEST_F(ServerControl, AudioMethodsListOpenCloseAndSetTheCodec) {
  // Replaces the sound hardware with two tone inputs and a silent output. It must be set before
  // the control is made, and is removed at the end because the environment is shared by the whole
  // process.
  setenv("VELMO_WAVE_DEVICES", "in:Desk Mic=tone:440;in:Room Mic=tone:660;out:Speaker=null", 1);
  control = create();
  Variant count, name, ok, text;
  ASSERT_EQ(call("zolGetAudioInDeviceCount", {}, &count), S_OK);
  ASSERT_GE(count.lVal, 2);
  ASSERT_EQ(call("zolGetAudioInDeviceName", {Variant(int32_t(1))}, &name), S_OK);
  EXPECT_EQ(utf8FromBstr(name.bstrVal), "Room Mic");
  // Unlike the codec list, an index past the end is no error here; the name is just empty.
  ASSERT_EQ(call("zolGetAudioInDeviceName", {Variant(count.lVal)}, &name), S_OK);
  EXPECT_EQ(utf8FromBstr(name.bstrVal), "");

  const uint16_t port = test_support::unusedLoopbackPort();
  ASSERT_EQ(call("zolOpenAudioIn", {Variant(int32_t(0)), Variant(""), Variant(int32_t(port))}, &ok), S_OK);
  EXPECT_EQ(ok.boolVal, VARIANT_TRUE);
  // Both settings of the second argument must be accepted while the input is open.
  ASSERT_EQ(call("zolPauseStream", {Variant(false), Variant(true)}), S_OK);
  ASSERT_EQ(call("zolPauseStream", {Variant(false), Variant(false)}), S_OK);
  ASSERT_EQ(call("zolCloseAudioIn", {}, &ok), S_OK);
  EXPECT_EQ(ok.boolVal, VARIANT_TRUE);

  ASSERT_EQ(call("zolSetAudioCodec", {Variant("MQABAEAfAABZBgAAQQAAAAIAQAE=")}, &text), S_OK);
  const std::string gsm = utf8FromBstr(text.bstrVal);
  EXPECT_NE(gsm.find("8,000 Hz"), std::string::npos) << gsm;
  // Text that is no valid codec leaves the one set before in force, and the answer describes that
  // one again.
  ASSERT_EQ(call("zolSetAudioCodec", {Variant("!!!")}, &text), S_OK);
  EXPECT_EQ(utf8FromBstr(text.bstrVal), gsm);

  auto scripted = std::make_shared<forms::ScriptedPresenter>();
  auto previous = forms::setPresenter(scripted);
  // No choice stands for a cancelled chooser, for which the call returns an empty text.
  scripted->answerChoice(std::nullopt);
  ASSERT_EQ(call("zolSelectAudioCodec", {}, &text), S_OK);
  EXPECT_EQ(utf8FromBstr(text.bstrVal), "");
  // Put back before the assertions that follow, since a failing one leaves the test at once.
  forms::setPresenter(previous);
  ASSERT_EQ(scripted->choosers().size(), 1u);
  EXPECT_EQ(scripted->choosers()[0].title, "Select a codec");
  unsetenv("VELMO_WAVE_DEVICES");
}

// A false open leaves nothing listening, and the log says why.
TEST_F(ServerControl, AFailedAudioOpenStopsWhatItStartedAndLogsIt) {
  setenv("VELMO_WAVE_DEVICES", "in:Desk Mic=tone:440;out:Speaker=null", 1);
  control = create();
  ASSERT_EQ(call("zolLog", {Variant(true)}), S_OK);
  const fs::path log = [] {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return fs::path(std::string(self, n > 0 ? size_t(n) : 0) + ".velmo.log");
  }();
  fs::remove(log);
  struct Case {
    const char* method;
    std::vector<Variant> args;
    const char* logged;
  };
  const uint16_t port = test_support::unusedLoopbackPort();
  const Case cases[] = {
      {"zolOpenAudioIn", {Variant(int32_t(9)), Variant(""), Variant(int32_t(port))}, "Unable to open waveIn device"},
      {"zolOpenAudioInEx",
       {Variant(int32_t(0)), Variant("gsm"), Variant(int32_t(port)), Variant(int32_t(0)), Variant(int32_t(0)),
        Variant(int32_t(0)), Variant(int32_t(8000)), Variant(int32_t(16)), Variant(int32_t(1)), Variant(false)},
       "'gsm' is not a valid integer value"},
      {"zolOpenAudioInEx",
       {Variant(int32_t(0)), Variant("49"), Variant(int32_t(port)), Variant(int32_t(0)), Variant(int32_t(0)),
        Variant(int32_t(0)), Variant(int32_t(0)), Variant(int32_t(16)), Variant(int32_t(1)), Variant(false)},
       "unsupported audio format"},
  };
  for (const auto& c : cases) {
    Variant ok;
    ASSERT_EQ(call(c.method, c.args, &ok), S_OK) << c.method;
    EXPECT_EQ(ok.boolVal, VARIANT_FALSE) << c.logged;
    // The audio port is free again: the relay was stopped.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.logged;
    ::close(probe);
    const std::string written = readFile(log);
    EXPECT_NE(written.find(" : Exception raised in zolOpenAudioIn "), std::string::npos) << written;
    EXPECT_NE(written.find(c.logged), std::string::npos) << written;
  }
  Variant ok;
  ASSERT_EQ(call("zolOpenAudioInEx",
                 {Variant(int32_t(0)), Variant("49"), Variant(int32_t(port)), Variant(int32_t(0)),
                  Variant(int32_t(0)), Variant(int32_t(0)), Variant(int32_t(8000)), Variant(int32_t(16)),
                  Variant(int32_t(1)), Variant(true)},
                 &ok),
            S_OK);
  EXPECT_EQ(ok.boolVal, VARIANT_TRUE);
  ASSERT_EQ(call("zolLog", {Variant(false)}), S_OK);
  fs::remove(log);
  unsetenv("VELMO_WAVE_DEVICES");
}

// Every call that answers false or does nothing says why in one line on stderr, and in the log
// file while logging is on; the host's answer stays as it was.
TEST_F(ServerControl, RefusalsSayWhyInOneLine) {
  setenv("VELMO_WAVE_DEVICES", "in:Desk Mic=tone:440;out:Speaker=null", 1);
  control = create();
  const std::string stopped = (folder / "stopped.jpg").string();
  const std::string picture = (folder / "picture.png").string();
  const std::string nowhere = (folder / "no-such-folder" / "rec.avi").string();
  const std::string avi = (folder / "rec.avi").string();
  const uint16_t port = test_support::unusedLoopbackPort();
  // A port another program holds.
  const test_support::LoopbackSocket holder({.type = SOCK_DGRAM, .localAddress = "0.0.0.0"});
  const int32_t busy = holder.port();
  ASSERT_NE(busy, 0);

  struct Case {
    const char* method;
    std::vector<Variant> args;
    std::optional<bool> answer;  // the Boolean out-parameter, where the method has one
    std::string line;            // a regular expression for the whole stderr output
  };
  const std::vector<Case> cases = {
      {"zolCaptureSingleFrame",
       {Variant(stopped)},
       false,
       "ZOLVelmoServer: error: zolCaptureSingleFrame: no snapshot to " + stopped +
           ": the preview is not running \\(zolStartCamPreview\\)\n"},
      {"zolCaptureSingleFrame",
       {Variant(picture)},
       false,
       "ZOLVelmoServer: error: zolCaptureSingleFrame: no snapshot to " + picture +
           ": only .jpg, .jpeg and .bmp files are written\n"},
      {"zolStartRecordingVideoStream",
       {Variant(nowhere), Variant(int32_t(0))},
       false,
       "ZOLVelmoServer: error: zolStartRecordingVideoStream: cannot record to " + nowhere + ": .+\n"},
      {"zolStartRecordingVideoStream",
       {Variant(avi), Variant(int32_t(99))},
       false,
       "ZOLVelmoServer: error: zolStartRecordingVideoStream: cannot record to " + avi +
           ": no compressor 99 \\(zolGetCompressionCodecCount lists \\d+\\)\n"},
      {"zolSelectVideoDevice",
       {Variant(int32_t(-1))},
       false,
       "ZOLVelmoServer: error: zolSelectVideoDevice: -1 selects no device\n"},
      {"zolOpenAudioIn",
       {Variant(int32_t(9)), Variant(""), Variant(int32_t(port))},
       false,
       "ZOLVelmoServer: error: Exception raised in zolOpenAudioIn Unable to open waveIn device, error text: .+ "
       "\\(device 9 of \\d+ wave-in devices; VELMO_WAVE_DEVICES adds virtual microphones\\)\n"},
      {"zolOpenAudioIn",
       {Variant(int32_t(0)), Variant(""), Variant(busy)},
       false,
       "ZOLVelmoServer: error: Exception raised in zolOpenAudioIn the audio relay cannot listen on UDP port " +
           std::to_string(busy) + " \\(another program may hold it\\)\n"},
      {"zolAcceptRequest",
       {Variant(int32_t(4242)), Variant("me")},
       std::nullopt,
       "ZOLVelmoServer: error: zolAcceptRequest: no open connection has the handle 4242 \\(handles come with "
       "OnSocketEvent\\)\n"},
      {"zolRejectRequest",
       {Variant(int32_t(4242))},
       std::nullopt,
       "ZOLVelmoServer: error: zolRejectRequest: no open connection has the handle 4242 .+\n"},
      {"zolSendChatMessage",
       {Variant("hello"), Variant(int32_t(4242))},
       std::nullopt,
       "ZOLVelmoServer: error: zolSendChatMessage: no open connection has the handle 4242 .+\n"},
      {"zolDisconnectClient",
       {Variant(int32_t(4242)), Variant(false)},
       std::nullopt,
       "ZOLVelmoServer: error: zolDisconnectClient: no open connection has the handle 4242 .+\n"},
  };
  // A file of this test's own: other tests of this program write the one beside it.
  const std::string logFile = (folder / "refusals.log").string();
  setenv("VELMO_LOG_FILE", logFile.c_str(), 1);
  log::reloadSettings();
  ASSERT_EQ(log::filePath(), logFile);
  ASSERT_EQ(call("zolLog", {Variant(true)}), S_OK);
  for (const auto& c : cases) {
    Variant answer;
    ::testing::internal::CaptureStderr();
    const HRESULT hr = call(c.method, c.args, &answer);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hr, S_OK) << c.method;
    if (c.answer) {
      EXPECT_EQ(answer.boolVal, *c.answer ? VARIANT_TRUE : VARIANT_FALSE) << c.method;
    }
    EXPECT_TRUE(std::regex_match(said, std::regex(c.line))) << c.method << " said: " << said;
  }
  ASSERT_EQ(call("zolLog", {Variant(false)}), S_OK);
  // The file holds the same lines, each after its date, the control's own name left out.
  std::ifstream in(logFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_TRUE(
      std::regex_match(lines[7], std::regex(".+ : zolAcceptRequest: no open connection has the handle 4242 .+")))
      << lines[7];
  unsetenv("VELMO_LOG_FILE");
  log::reloadSettings();
  unsetenv("VELMO_WAVE_DEVICES");
}

// Without a camera the error names the setting that lists the test-pattern camera.
TEST_F(ServerControl, APreviewWithoutACameraNamesTheTestCameraSetting) {
  unsetenv("VELMO_TEST_CAMERA");
  control = create();
  Variant count, ok;
  ASSERT_EQ(call("zolGetVideoCaptureDeviceCount", {}, &count), S_OK);
  if (count.lVal != 0) GTEST_SKIP() << "this machine has a camera";
  EXPECT_EQ(call("zolStartCamPreview", {Variant(int32_t(0)), Variant(false), Variant(int32_t(0))}, &ok),
            E_UNEXPECTED);
  EXPECT_EQ(takeErrorText(),
            "The capture filter has no device (zolSelectVideoDevice selects one; no camera is listed "
            "(VELMO_TEST_CAMERA=1 lists the test-pattern camera))");
}

// One motion event a picture, at the camera's rate, in order, on the loop thread.
TEST_F(ServerControl, MotionEventsComeOnePerPictureOnTheHostThread) {
  control = create();
  auto sink = makeObject<Sink>();
  connect(control, sink.get());
  const auto host = std::this_thread::get_id();
  bool elsewhere = false;
  sink->onEvent = [&](DISPID, DISPPARAMS*) { elsewhere = elsewhere || std::this_thread::get_id() != host; };
  auto motionEvents = [&](DISPID which) {
    return std::count_if(sink->events.begin(), sink->events.end(), [&](const auto& e) { return e.first == which; });
  };
  Variant ok;
  ASSERT_EQ(call("zolSelectVideoDevice", {Variant(int32_t(0))}, &ok), S_OK);
  ASSERT_EQ(call("zolStartCamPreview",
                 {Variant(int32_t(2)), Variant(true), Variant(int32_t(test_support::unusedLoopbackPort()))}, &ok),
            S_OK);
  ASSERT_EQ(ok.boolVal, VARIANT_TRUE);
  ASSERT_EQ(call("zolStartMotionDetection", {Variant(int32_t(0))}), S_OK);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.runUntil([&] { return motionEvents(server_control::DISPID_OnNoMotionDetected) >= 30; }, 10000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(motionEvents(server_control::DISPID_OnMotionDetected), 0);
  // The test camera gives 15 pictures a second.
  EXPECT_GT(seconds, 30 / 15.0 * 0.7);
  EXPECT_LT(seconds, 30 / 15.0 * 2.5);

  ASSERT_EQ(call("zolStartMotionDetection", {Variant(int32_t(11))}), S_OK);
  const size_t switched = sink->events.size();
  ASSERT_TRUE(loop.runUntil([&] { return motionEvents(server_control::DISPID_OnMotionDetected) >= 15; }, 10000));
  // After the first motion event every picture reports motion.
  bool motionSeen = false;
  for (size_t i = switched; i < sink->events.size(); ++i) {
    const DISPID d = sink->events[i].first;
    if (d == server_control::DISPID_OnMotionDetected) motionSeen = true;
    if (motionSeen) {
      EXPECT_EQ(d, server_control::DISPID_OnMotionDetected) << i;
    }
  }
  ASSERT_EQ(call("zolStopMotionDetection", {}), S_OK);
  loop.runFor(300);
  const size_t stopped = sink->events.size();
  loop.runFor(300);
  EXPECT_EQ(sink->events.size(), stopped);
  EXPECT_FALSE(elsewhere);
  sink->onEvent = nullptr;  // OnDestroy comes after this test's locals have gone
}

}  // namespace
