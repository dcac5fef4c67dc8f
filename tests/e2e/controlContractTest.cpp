// Both controls' dispatch and event interfaces, read through the type information the controls
// give a host (IDispatch::GetTypeInfo, IProvideClassInfo) and the type library their
// registration names, held against one table of what hosts call by name and by number: every member's dispid, name and kind, its parameters'
// names, types, directions and order, which one is the return value, and the events. A
// renamed member or parameter, a shifted dispid, a changed type or a member too many or too
// few fails here.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/com/automation.h"
#include "platform/com/classFactory.h"
#include "platform/com/registryStore.h"
#include "platform/loop/loop.h"
#include "client_control/ZOLVelmoClientLib_TLB.h"
#include "server_control/ZOLVelmoServerLib_TLB.h"
#include "tests/support/tempFolder.h"

namespace {

using namespace velmo;

// --- the table ---------------------------------------------------------------------------------
// Rows: "Interface kind dispid name(parameters)". Parameters: "[out|inout] [retval] name TYPE";
// TYPE is I2, I4, BOOL or BSTR (an enumeration travels as I4). Properties: "Interface get|put
// dispid name TYPE".

struct Property {
  // Compared as text, so it must be spelled the way dispidText prints it: capital hex digits, no
  // leading zeros and a minus sign in front, as in -0x206.
  const char* dispid;
  const char* name;
  // One of the short names typeName gives; any other spelling can never match a row.
  const char* type;
  // When true, expectedRows adds a get row but no put row, so a setter that turns up in the type
  // information counts as one row too many.
  bool readOnly;
};

// The standard ActiveForm properties, the same in both controls, in interface order.
const Property kFormProperties[] = {
    {"0xC9", "Visible", "BOOL", false},
    {"0xCA", "AutoScroll", "BOOL", false},
    {"0xCB", "AutoSize", "BOOL", false},
    {"0xCC", "AxBorderStyle", "I4", false},
    {"-0x206", "Caption", "BSTR", false},
    {"0xCD", "KeyPreview", "BOOL", false},
    {"0xCE", "PixelsPerInch", "I4", false},
    {"0xCF", "PrintScale", "I4", false},
    {"0xD0", "Scaled", "BOOL", false},
    {"0xD1", "Active", "BOOL", true},
    {"0xD2", "DropTarget", "BOOL", false},
    {"0xD3", "HelpFile", "BSTR", false},
    {"0xD4", "ScreenSnap", "BOOL", false},
    {"0xD5", "SnapBuffer", "I4", false},
    {"0xD6", "DoubleBuffered", "BOOL", false},
    {"0xD7", "AlignDisabled", "BOOL", true},
    {"0xD8", "VisibleDockClientCount", "I4", true},
    {"-0x202", "Enabled", "BOOL", false},
};

// The eight standard events at the head of both event interfaces.
const char* const kFormEvents[] = {
    "event 0xC9 OnActivate()",
    "event 0xCA OnClick()",
    "event 0xCB OnCreate()",
    "event 0xCC OnDblClick()",
    "event 0xCD OnDestroy()",
    "event 0xCE OnDeactivate()",
    "event 0xCF OnKeyPress(inout Key I2)",
    "event 0xD0 OnPaint()",
};

// The order is the one in which the interface lists its members, not the order of the dispids:
// 0xE0 is followed by 0xE5. The rows are compared position by position, so a moved entry fails
// even when its text is right. Long entries are neighbouring literals that the compiler joins; a
// comma between two pieces would split one method into two rows.
const char* const kServerMethods[] = {
    "method 0xE0 zolSetKeyFrameInterval(interval I4)",
    "method 0xE5 zolStartCamPreview(videosize I4, stream BOOL, videoport I4, out retval returnValue BOOL)",
    "method 0xE6 zolStopCamPreview(out retval Value BOOL)",
    "method 0xE1 zolGetVideoSizeCount(out retval count I4)",
    "method 0xE2 zolGetVideoSizeName(index I4, out retval name BSTR)",
    "method 0xE4 zolCaptureSingleFrame(filename BSTR, out retval returnValue BOOL)",
    "method 0xE7 zolSelectVideoDevice(index I4, out retval returnValue BOOL)",
    "method 0xE9 zolAcceptRequest(socketHandle I4, myID BSTR)",
    "method 0xEA zolRejectRequest(authHandle I4)",
    "method 0xEB zolDisconnectClient(Handle I4, disconnectall BOOL)",
    "method 0xEE zolSendChatMessage(messageToSend BSTR, socketHandle I4)",
    "method 0xE3 zolShareImg(imgFile BSTR, socketHandle I4)",
    "method 0xF0 zolShowDeviceConfigurationDialog()",
    "method 0xF4 zolGetDeviceList(out retval devlist BSTR)",
    "method 0xDC zolStartRecordingVideoStream(filename BSTR, Compressor I4, out retval returnValue BOOL)",
    "method 0xF9 zolStopRecordingVideoStream()",
    "method 0xFA zolGetCompressionCodecCount(out retval count I4)",
    "method 0xFB zolGetCompressionCodecDesc(index I4, out retval description BSTR)",
    "method 0xDD zolSetInitialKeyFrameCounter(Value I4)",
    "method 0xDE zolCall(ip BSTR, port I4, audioPort I4, authenticationdata BSTR, vidformat BSTR, audiocodec BSTR, "
    "callbackNeeded BOOL, callbackPort I4, callbackAudioPort I4, forceclientcaption BSTR)",
    "method 0xFF zolGetAudioInDeviceCount(out retval count I4)",
    "method 0x100 zolGetAudioInDeviceName(index I4, out retval name BSTR)",
    "method 0x104 zolCentralRegister(userid I4, password I4)",
    "method 0x106 zolCentralLogout(userid BSTR, password BSTR)",
    "method 0x107 zolViewUserStream(userid BSTR, url BSTR)",
    "method 0x108 zolCentralLogin(userid BSTR, password BSTR, url BSTR)",
    "method 0x109 zolGetUserList(myuserid BSTR)",
    "method 0x10B zolCentralSaveProfileImage(userid BSTR, password BSTR)",
    "method 0x10C zolCentralGetProfile(userid BSTR)",
    "method 0x112 zolValidateIpAddress(ipAddress BSTR, out retval isValid BOOL)",
    "method 0x113 zolCentralChangeStatus(newStatus BSTR)",
    "method 0x117 zolOpenAudioIn(deviceIndex I4, format BSTR, audioPort I4, out retval returnValue BOOL)",
    "method 0x118 zolCloseAudioIn(out retval returnValue BOOL)",
    "method 0xF1 zolLog(Enabled BOOL)",
    "method 0xD9 zolGetVideoCaptureDeviceCount(out retval Value I4)",
    "method 0xDA zolGetVideoCaptureDeviceName(index I4, out retval Value BSTR)",
    "method 0xDB zolSetEncoderCompressionLevel(compression I4)",
    "method 0xDF zolPauseStream(video BOOL, audio BOOL)",
    "method 0xE8 zolSetAudioOnlyMode(Enabled BOOL)",
    "method 0xED zolGetVersion(out retval version BSTR)",
    "method 0xEF zolOpenAudioInEx(deviceIndex I4, format BSTR, audioPort I4, input_frequency I4, input_bitsPerSample "
    "I4, "
    "input_numChannels I4, frequency I4, bitsPerSample I4, numChannels I4, silenceDetection BOOL, out retval "
    "returnVal "
    "BOOL)",
    "method 0xEC zolGetNumConnectedClients(out retval numClients I4)",
    "method 0xF2 zolRestartFiltergraph()",
    "method 0xF3 zolSelectAudioCodec(out retval codecString BSTR)",
    "method 0xF5 zolSetAudioCodec(codecString BSTR, out retval returnValue BSTR)",
    "method 0xF6 zolStartMotionDetection(sensitivity I4)",
    "method 0xF7 zolStopMotionDetection()",
};

// These follow the eight standard events, again in interface order, which is why 0xD1 and 0xD2
// stand last. They are kept apart from the client's list because the same number means different
// things: 0xD3 is OnAuthorizationRequestReceived here and OnClientConnect there.
const char* const kServerEvents[] = {
    "event 0xD3 OnAuthorizationRequestReceived(ip BSTR, port I4, authenticationdata BSTR, callback BOOL, sockHandle "
    "I4, "
    "callbackPort I4, callbackAudioPort I4)",
    "event 0xD5 OnChatMessageReceived(messageReceived BSTR)",
    "event 0xD6 OnSocketEvent(eventName BSTR, remoteAddress BSTR, socketHandle I4)",
    "event 0xDA OnLoginResponse(msg BSTR, success BOOL, welcomemsg BSTR)",
    "event 0xE0 OnDisconnectedFromcentralServer()",
    "event 0xE1 OnConnectedToCentralServer()",
    "event 0xE2 OnCentralServerUnavailable()",
    "event 0xF1 OnViewUserStreamResponse(userid BSTR, videoport BSTR, audioPort BSTR, videosize BSTR, audiocodec "
    "BSTR, "
    "ip BSTR)",
    "event 0xD1 OnMotionDetected()",
    "event 0xD2 OnNoMotionDetected()",
};

// Names are compared letter for letter, parameter names included, so spellings such as
// zolClientSelectAudioOuputDevice must stay exactly as the interface gives them. Types matter as
// much: callbackPort is a BSTR here, while the server's zolCall takes it as I4.
const char* const kClientMethods[] = {
    "method 0xD9 zolClientCall(ip BSTR, port I4, audioport I4, authenticationdatatosend BSTR, videowidth I4, "
    "videoheight I4, audiocodec BSTR, requestCallback BSTR, callbackPort BSTR, callbackAudioPort BSTR)",
    "method 0xDB zolClientGetAudioOutDeviceCount(out retval count I4)",
    "method 0xDC zolClientGetAudioOutDeviceName(deviceindex I4, out retval devicename BSTR)",
    "method 0xDD zolClientDisconnect()",
    "method 0xDF zolClientSelectAudioOuputDevice(deviceindex I4)",
    "method 0xE0 zolClientStartRecording(avifilename BSTR, frametime I4, codec BSTR, audio BOOL, video BOOL, "
    "AutoSize BOOL, videowidth BSTR, videoheight BSTR, out retval success BOOL)",
    "method 0xE1 zolClientGetCompressionCodecCount(out retval count I4)",
    "method 0xE2 zolClientGetCompressionCodecDesc(index I4, out retval description BSTR)",
    "method 0xE3 zolClientStopRecording(out retval success BOOL)",
    "method 0xE4 zolClientPlaybackRecordedVideo(filename BSTR)",
    "method 0xE6 zolClientCaptureImage(toFileName BSTR)",
    "method 0xE7 zolClientSetAudioOutDevice(deviceindex I4)",
    "method 0xDA zolClientSendChatMessageToServer(chatMessage BSTR)",
    "method 0xDE zolClientIsClientConnected(out retval returnvalue BOOL)",
    "method 0xE5 zolClientPause(video BOOL, audio BOOL)",
    "method 0xE8 zolClientGetVersion(out retval version BSTR)",
};

// Two entries share some of these lines; each literal is still one event, and they are read from
// left to right.
const char* const kClientEvents[] = {
    "event 0xD1 OnChatMessageReceived(chatMessage BSTR)",    "event 0xD2 OnClientDisconnect()",
    "event 0xD3 OnClientConnect(remoteAddress BSTR)",        "event 0xD4 OnImageCaptured(filename BSTR)",
    "event 0xD5 OnConnectionRequestResponse(accepted BOOL)",
};

// One test parameter: what is needed to load a control, and the names and members its rows should
// show.
struct Library {
  // Handed to dlopen as it is.
  const char* path;
  // Points at the constant from the control's header. It serves twice: to ask the library for its
  // class object and to find the class's registry key.
  const com::CLSID* clsid;
  const char* typeLibrary;
  const char* coclass;
  const char* dispatch;
  const char* events;
  // Holds the rows without the interface name, which expectedRows puts in front.
  std::vector<const char*> methods;
  std::vector<const char*> ownEvents;
};

// GoogleTest finds this through the argument's namespace and uses it wherever it prints the
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const Library& library, std::ostream* out) { *out << library.coclass; }

// Builds the rows in the very order actualRows collects them: type library, coclass, properties,
// methods, standard events, own events. Both functions have to change together.
std::vector<std::string> expectedRows(const Library& library) {
  std::vector<std::string> rows;
  // Type library ZOLVelmo...Lib, version 2.0, locale 0x409, as registered.
  rows.push_back(std::string("typelib ") + library.typeLibrary + " 2.0 locale 409: " + library.dispatch + ", " +
                 library.events);
  // The words "default" and "default source" are what actualRows spells out from the
  // implementation flags, and the dispatch interface has to be implemented first.
  rows.push_back(std::string("coclass ") + library.coclass + ": default " + library.dispatch + ", default source " +
                 library.events);
  // Each property gives its get row directly followed by its put row. The 18 entries, 3 of them
  // read-only, make 18 + 15 = 33 rows.
  for (const Property& p : kFormProperties) {
    rows.push_back(std::string(library.dispatch) + " get " + p.dispid + " " + p.name + " " + p.type);
    if (!p.readOnly) rows.push_back(std::string(library.dispatch) + " put " + p.dispid + " " + p.name + " " + p.type);
  }
  for (const char* m : library.methods) rows.push_back(std::string(library.dispatch) + " " + m);
  for (const char* e : kFormEvents) rows.push_back(std::string(library.events) + " " + e);
  for (const char* e : library.ownEvents) rows.push_back(std::string(library.events) + " " + e);
  return rows;
}

// --- the rows as the type information gives them ----------------------------------------------

std::string typeName(com::VARTYPE vt) {
  switch (vt) {
    case com::VT_I2: return "I2";
    case com::VT_I4: return "I4";
    case com::VT_BOOL: return "BOOL";
    case com::VT_BSTR: return "BSTR";
    case com::VT_VARIANT: return "VARIANT";
    // An unexpected type still gives a readable row that differs from the table; type number 9,
    // for instance, comes out as vt9.
    default: return "vt" + std::to_string(vt);
  }
}

std::string dispidText(com::DISPID dispid) {
  char text[16];
  // The sign is printed apart from the digits because %X takes an unsigned number: -518 becomes
  // -0x206, where a direct conversion would print FFFFFDFA. The longest text is a sign, 0x and
  // eight digits, which fits the 16 bytes with its end mark.
  std::snprintf(text, sizeof text, dispid < 0 ? "-0x%X" : "0x%X", unsigned(dispid < 0 ? -dispid : dispid));
  return text;
}

// GetName hands over a string that the caller must free, so the text is copied out before
// SysFreeString.
std::string nameOf(com::ITypeInfo& info) {
  com::BSTR name = nullptr;
  info.GetName(&name);
  std::string text = com::utf8FromBstr(name);
  com::SysFreeString(name);
  return text;
}

// Writes one member in the table's own notation, with the interface name in front. The server's
// dispid 0xE2 gives "IZOLVelmoServer method 0xE2 zolGetVideoSizeName(index I4, out retval name
// BSTR)".
std::string memberRow(const std::string& owner, const com::MemberDesc& m, bool isEvent) {
  std::string row = owner + " ";
  // Whatever is not a method is treated as a property accessor, and whatever is not a propget is
  // written as put.
  if (m.kind != com::InvokeKind::method) {
    // A property's one parameter is its value.
    row += (m.kind == com::InvokeKind::propget ? "get " : "put ") + dispidText(m.dispid) + " " + m.name;
    // A getter must have exactly one parameter, an out that is the return value; a setter exactly
    // one in parameter. The size is tested first, so params[0] is not touched when the list is
    // empty. The "(malformed)" text occurs in no table row, so a wrong shape fails the comparison.
    const bool shaped = m.params.size() == 1 && (m.kind == com::InvokeKind::propget
                                                     ? m.params[0].dir == com::ParamDir::out && m.params[0].retval
                                                     : m.params[0].dir == com::ParamDir::in);
    return row + " " + (shaped ? typeName(m.params[0].type) : "(malformed)");
  }
  // Events are described as methods too; only the caller knows that the interface is a source, so
  // isEvent chooses the word.
  row += std::string(isEvent ? "event " : "method ") + dispidText(m.dispid) + " " + m.name + "(";
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    const com::ParamDesc& p = m.params[i];
    if (i) row += ", ";
    // A plain in parameter carries no word. The return value shows as "out retval", direction
    // first, as the table has it.
    if (p.dir == com::ParamDir::out) row += "out ";
    if (p.dir == com::ParamDir::inout) row += "inout ";
    if (p.retval) row += "retval ";
    row += p.name + " " + typeName(p.type);
  }
  return row + ")";
}

// Adds one row per member in index order and sorts nothing, so the interface's own order is part
// of what is tested.
void appendMembers(com::ITypeInfo& info, bool isEvent, std::vector<std::string>& rows) {
  const std::string owner = nameOf(info);
  com::UINT count = 0;
  // If the call fails, count keeps its zero and no rows are added; the comparison then ends at the
  // first expected member.
  info.GetMemberCount(&count);
  for (com::UINT i = 0; i < count; ++i) {
    const com::MemberDesc* member = nullptr;
    // The description is only borrowed and is not freed here. A member that can't be read is left
    // out, which shows up as a missing row.
    if (info.GetMember(i, &member) == com::S_OK && member) rows.push_back(memberRow(owner, *member, isEvent));
  }
}

class ControlContract : public ::testing::TestWithParam<Library> {
protected:
  // Runs before the test body, so the folders exist before create() loads and registers the
  // library.
  void SetUp() override { folders.emplace("velmo-contract"); }
  void TearDown() override {
    // Gives work still queued on this thread's loop a turn while the folders are there; after the
    // reset it would find them gone.
    loop::Loop::forThisThread().runFor(20);
    folders.reset();
  }

  // The library's control, made through its class factory.
  static com::ComPtr<com::IDispatch> create(const Library& library) {
    // Every early return hands back this empty pointer, and the test turns that into a failure.
    com::ComPtr<com::IDispatch> made;
    // RTLD_LOCAL keeps the symbols to this handle, as both libraries export the same entry names.
    // The handle is not closed, because the code of the returned control lives in the library and
    // must stay mapped.
    void* handle = dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return made;
    using GetClassObject = com::HRESULT (*)(const com::CLSID&, const com::IID&, void**);
    auto get = reinterpret_cast<GetClassObject>(dlsym(handle, "DllGetClassObject"));
    using Register = com::HRESULT (*)();
    // Registration has to succeed before anything else, since registeredTypeLibrary later reads
    // the keys it wrote.
    auto reg = reinterpret_cast<Register>(dlsym(handle, "DllRegisterServer"));
    if (!reg || reg() != com::S_OK) return made;
    com::ComPtr<com::IClassFactory> factory;
    // The entry point gives the class factory, and the factory gives the control; the null
    // argument means no outer object. The result of CreateInstance is not looked at here, since
    // the caller tests the pointer.
    if (get && get(*library.clsid, com::IClassFactory::iid, factory.outVoid()) == com::S_OK)
      factory->CreateInstance(nullptr, com::IID_IDispatch, made.outVoid());
    return made;
  }

  std::optional<test_support::PrivateFolders> folders;
};

// The type library as the library's registration names it: name, version, locale and the
// interfaces registered as its own.
std::string registeredTypeLibrary(const Library& library) {
  com::RegistryStore store;
  // This text becomes the first row and matches no expected one, so the failure message names the
  // cause.
  if (!store.load()) return "no registry";
  const std::string classKey = "CLSID\\" + com::guidText(*library.clsid);
  // The class key leads to the library id and version, which together name the type library's key.
  // A missing value becomes "?" and the walk goes on, so the row shows which part was absent.
  const std::string libid = store.value(classKey + "\\TypeLib").value_or("?");
  const std::string version = store.value(classKey + "\\Version").value_or("?");
  const std::string key = "TypeLib\\" + libid + "\\" + version;
  std::string row = "typelib " + store.value(key).value_or("?") + " " + version + " locale";
  // Beside the two standard subkeys FLAGS and HELPDIR, a version key holds one subkey per locale.
  // A second locale would lengthen the row and fail the test.
  for (const std::string& sub : store.subKeys(key))
    if (sub != "FLAGS" && sub != "HELPDIR") row += " " + sub;
  row += ":";
  std::vector<std::string> interfaces;
  // An interface belongs to the library when its own TypeLib value equals libid; one without that
  // value compares unequal and is passed over.
  for (const std::string& iid : store.subKeys("Interface"))
    if (store.value("Interface\\" + iid + "\\TypeLib") == libid)
      interfaces.push_back(store.value("Interface\\" + iid).value_or("?"));
  // The keys are named by interface id, so their order says nothing about the names. Sorting puts
  // IZOLVelmoServer before IZOLVelmoServerEvents, a shorter name coming before a longer one that
  // begins with it, and that is the order expectedRows writes.
  std::sort(interfaces.begin(), interfaces.end());
  for (std::size_t i = 0; i < interfaces.size(); ++i) row += (i ? ", " : " ") + interfaces[i];
  return row;
}

// The rows of the control's registration and type information: its type library, its
// coclass, its dispatch interface and its event interface.
std::vector<std::string> actualRows(const Library& library, com::IDispatch& control) {
  std::vector<std::string> rows{registeredTypeLibrary(library)};
  auto provide = com::ComPtr<com::IDispatch>(&control).as<com::IProvideClassInfo>();
  com::ComPtr<com::ITypeInfo> coclass;
  // Without class information the list is replaced by this single row, so the first difference is
  // reported at row 0.
  if (!provide || provide->GetClassInfo(coclass.out()) != com::S_OK) return {"no class information"};
  std::string coclassRow = "coclass " + nameOf(*coclass) + ":";
  com::UINT count = 0;
  coclass->GetImplTypeCount(&count);
  com::ComPtr<com::ITypeInfo> source;
  // Every interface of the coclass goes into one row, so an additional one changes the text.
  for (com::UINT i = 0; i < count; ++i) {
    com::ComPtr<com::ITypeInfo> implemented;
    // Starts at zero, so an implementation that leaves it alone counts as neither default nor
    // source.
    int flags = 0;
    coclass->GetImplType(i, implemented.out(), &flags);
    if (!implemented) continue;
    // The flags become words in a fixed order: both set gives "default source
    // IZOLVelmoServerEvents".
    coclassRow += std::string(i ? ", " : " ") + ((flags & com::IMPLTYPEFLAG_FDEFAULT) ? "default " : "") +
                  ((flags & com::IMPLTYPEFLAG_FSOURCE) ? "source " : "") + nameOf(*implemented);
    // The event interface is reached only through the coclass, so it is kept for its members
    // below. With several sources the last would win, but the coclass row would already differ.
    if (flags & com::IMPLTYPEFLAG_FSOURCE) source = implemented;
  }
  rows.push_back(coclassRow);
  com::ComPtr<com::ITypeInfo> dispatch;
  // The methods come from the control itself, through the type information at index 0, and not
  // from the coclass. That is the way a host calling by name gets them.
  if (control.GetTypeInfo(0, 0x409, dispatch.out()) == com::S_OK && dispatch) appendMembers(*dispatch, false, rows);
  if (source) appendMembers(*source, true, rows);
  return rows;
}

// Where two row lists part, for a readable failure.
std::string firstDifference(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // Stops at the first unequal row, or at the end of the shorter list. Rows count from 0: if four
  // rows agree and the actual list ends there, the text says row 4 and "(no more rows)" for
  // actual.
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  std::string text = "row " + std::to_string(i) + ":\n  expected: ";
  text += i < expected.size() ? expected[i] : "(no more rows)";
  text += "\n  actual:   ";
  text += i < actual.size() ? actual[i] : "(no more rows)";
  return text;
}

TEST_P(ControlContract, TypeInformationHoldsTheTable) {
  const Library& library = GetParam();
  com::ComPtr<com::IDispatch> control = create(library);
  // Stops the test here, as the next line dereferences the pointer. dlerror explains only a failed
  // dlopen or dlsym; a failed registration ends here too.
  ASSERT_TRUE(control) << library.path << ": " << dlerror();
  const std::vector<std::string> actual = actualRows(library, *control);
  const std::vector<std::string> expected = expectedRows(library);
  // The whole lists are compared at once, which also catches extra rows at the end; the added text
  // saves searching two long lists.
  EXPECT_EQ(actual, expected) << firstDifference(actual, expected);
  // The control goes before TearDown runs the loop and removes the folders.
  control.reset();
}

// The initialisers go by position, in the field order of Library. Neighbouring names are all plain
// strings, so two swapped ones would compile and show only as failing rows.
INSTANTIATE_TEST_SUITE_P(BothLibraries, ControlContract,
                         ::testing::Values(Library{VELMO_SERVER_LIBRARY,
                                                   &server_control::CLASS_ZOLVelmoServer,
                                                   "ZOLVelmoServerLib",
                                                   "ZOLVelmoServer",
                                                   "IZOLVelmoServer",
                                                   "IZOLVelmoServerEvents",
                                                   {std::begin(kServerMethods), std::end(kServerMethods)},
                                                   {std::begin(kServerEvents), std::end(kServerEvents)}},
                                           Library{VELMO_CLIENT_LIBRARY,
                                                   &client_control::CLASS_ZOLVelmoClient,
                                                   "ZOLVelmoClientLib",
                                                   "ZOLVelmoClient",
                                                   "IZOLVelmoClient",
                                                   "IZOLVelmoClientEvents",
                                                   {std::begin(kClientMethods), std::end(kClientMethods)},
                                                   {std::begin(kClientEvents), std::end(kClientEvents)}}),
                         [](const ::testing::TestParamInfo<Library>& param) {
                           // Becomes the last part of the test's name, as in .../ZOLVelmoServer.
                           // GoogleTest wants it unique and made of letters, digits and
                           // underscores.
                           return std::string(param.param.coclass);
                         });

}  // namespace
