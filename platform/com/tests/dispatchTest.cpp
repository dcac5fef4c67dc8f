// Dispatch, events, type information and threads, on the test control made through
// CoCreateInstance from its registered library.

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/coCreateInstance.h"
#include "platform/com/connectionPoint.h"
#include "platform/com/dispatchTable.h"
#include "platform/com/tests/comTestSupport.h"
#include "platform/com/tests/testControl.h"

namespace {

using namespace velmo::com;
using namespace velmo::com::testing;

// Exercises one control from both sides: through IDispatch, as a scripting host calls it, and
// through the ITestControl vtable, as C++ code does. SetUp registers the library in a private
// registry, creates the control by its CLSID and keeps two pointers to it, control and dispatch,
// so a test can change state on one side and read it on the other. Event tests first call
// connectSink, which also fills point so that the connection can be ended. Tests that watch the
// control's end must release the fixture's own pointers first. The InterfaceTable test needs no
// control and runs outside the fixture.
class ControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Registration has to come first, because CoCreateInstance finds the library through the
    // registry. The registry member has already pointed VELMO_REGISTRY at a temporary file by now,
    // so the user's own store is not touched.
    auto reg = reinterpret_cast<DllRegisterServerFn>(libraryExport(VELMO_TEST_CONTROL, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr) << takeErrorText();
    ASSERT_EQ(reg(), S_OK) << takeErrorText();
    ASSERT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, ITestControl::iid,
                               control.outVoid()),
              S_OK)
        << takeErrorText();
    dispatch = control.as<IDispatch>();
    ASSERT_TRUE(dispatch);
  }

  // The checks here are EXPECT because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one. The caller holds a reference to the sink and can read
  // its calls even after the control is gone.
  ComPtr<RecordingSink> connectSink(DWORD* cookie) {
    auto container = control.as<IConnectionPointContainer>();
    EXPECT_TRUE(container);
    EXPECT_EQ(container->FindConnectionPoint(DIID_ITestControlEvents, point.out()), S_OK);
    auto sink = makeObject<RecordingSink>();
    EXPECT_EQ(point->Advise(sink->unknown(), cookie), S_OK);
    return sink;
  }

  // Declared first so that it is destroyed last: the pointers below are released while the folder
  // and VELMO_REGISTRY still exist.
  TempRegistry registry;
  ComPtr<ITestControl> control;
  ComPtr<IDispatch> dispatch;
  ComPtr<IConnectionPoint> point;
};

TEST_F(ControlTest, NamesAreFoundWithoutRegardToCase) {
  for (const char* name : {"Add", "add", "ADD", "aDd"}) EXPECT_EQ(idOf(dispatch.get(), name), DISPID_Add) << name;
  EXPECT_EQ(idOf(dispatch.get(), "caption"), DISPID_CAPTION);

  // The first name is the member; the names after it are parameters of that member, whose ids are
  // their positions. Add takes a, b and sum, so "B" gives 1, again without regard to case.
  std::u16string member = u"Add", p1 = u"B", p2 = u"nope";
  OLECHAR* names[] = {member.data(), p1.data(), p2.data()};
  DISPID ids[3];
  // One unknown name fails the whole call, yet the names that were found still get their ids and
  // the missing one gets DISPID_UNKNOWN.
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_Add);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
}

TEST_F(ControlTest, UnknownNamesAndDispidsFail) {
  EXPECT_EQ(idOf(dispatch.get(), "NoSuchMethod"), DISPID_UNKNOWN);
  std::u16string name = u"NoSuchMethod";
  OLECHAR* names[] = {name.data()};
  DISPID id;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  Variant result;
  // No member has the dispid 0x4242, so the call fails on lookup, before arguments matter.
  EXPECT_EQ(invoke(dispatch.get(), 0x4242, {}, &result), DISP_E_MEMBERNOTFOUND);
  // Active has a get only.
  EXPECT_EQ(invoke(dispatch.get(), 0xD1, {Variant(true)}, nullptr, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);
}

TEST_F(ControlTest, OutParameterComesBackAsTheResultByNameOrDispid) {
  Variant result;
  // Add has three parameters and two are passed; the omitted last one, sum, arrives in result as 2
  // + 40 = 42.
  ASSERT_EQ(invoke(dispatch.get(), "add", {Variant(2), Variant(40)}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);

  Variant echoed;
  // The literal is split because a \x escape takes in every hex digit that follows: joined, "\x9F"
  // and "e" would be read as one escape, \x9Fe.
  ASSERT_EQ(invoke(dispatch.get(), DISPID_Echo,
                   {Variant("gr\xC3\xBC\xC3\x9F"
                            "e")},
                   &echoed),
            S_OK);
  EXPECT_EQ(echoed.vt, VT_BSTR);
  EXPECT_EQ(utf8FromBstr(echoed.bstrVal),
            "gr\xC3\xBC\xC3\x9F"
            "e");
}

TEST_F(ControlTest, OutParametersMayBePassedByReference) {
  int32_t first = 0, second = 0;
  Variant result;
  // Each reference takes the place of an out-parameter, so Swap writes straight into first and
  // second.
  ASSERT_EQ(invoke(dispatch.get(), "Swap", {Variant(1), Variant(2), Variant::ref(&first), Variant::ref(&second)},
                   &result),
            S_OK);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  // The last one alone may be left to the result; the first cannot.
  first = 0;
  ASSERT_EQ(invoke(dispatch.get(), "Swap", {Variant(1), Variant(2), Variant::ref(&first)}, &result), S_OK);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(result.lVal, 1);
  // Three arguments are an acceptable count for Swap, but the plain 3 stands where first needs a
  // reference, so the type is what fails.
  EXPECT_EQ(invoke(dispatch.get(), "Swap", {Variant(1), Variant(2), Variant(3)}, &result), DISP_E_TYPEMISMATCH);

  BSTR text = nullptr;
  ASSERT_EQ(invoke(dispatch.get(), "Echo", {Variant("by ref"), Variant::ref(&text)}), S_OK);
  EXPECT_EQ(utf8FromBstr(text), "by ref");
  // Variant::ref leaves its target with the caller, so the string written into text is the test's
  // to free.
  SysFreeString(text);
}

TEST_F(ControlTest, ArgumentsAreCoercedToTheParameterTypes) {
  Variant result;
  // "5000" is read as 5000 and true as -1, the value of VARIANT_TRUE, hence 4999.
  ASSERT_EQ(invoke(dispatch.get(), "Add", {Variant("5000"), Variant(true)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 4999);
  for (Variant v : {Variant(1), Variant(int16_t{7}), Variant("-3"), Variant(VARIANT_TRUE)}) {
    ASSERT_EQ(invoke(dispatch.get(), "Negate", {v}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_FALSE);  // any non-zero input was true
  }
  ASSERT_EQ(invoke(dispatch.get(), "Echo", {Variant(123)}, &result), S_OK);
  EXPECT_EQ(utf8FromBstr(result.bstrVal), "123");

  // Starts at a value the call would not give, so the 0 checked below must have been written by
  // Invoke.
  UINT argErr = 99;
  std::vector<Variant> args{Variant(1), Variant("abc")};
  EXPECT_EQ(invoke(dispatch.get(), DISPID_Add, args, &result, DISPATCH_METHOD, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  // invoke reverses the arguments into rgvarg, so "abc", the second of two, is at index 0.
  EXPECT_EQ(argErr, 0u);  // positions count from the last argument
  // The text is a readable number but larger than 2147483647, the most an I4 holds, so this is an
  // overflow and not a type mismatch.
  EXPECT_EQ(invoke(dispatch.get(), "Add", {Variant(1), Variant("99999999999")}, &result), DISP_E_OVERFLOW);
}

TEST_F(ControlTest, WrongArgumentCountsFail) {
  Variant result;
  EXPECT_EQ(invoke(dispatch.get(), "Add", {Variant(1)}, &result), DISP_E_BADPARAMCOUNT);
  // A value in the return value's place is one argument too many, counted before any type.
  EXPECT_EQ(invoke(dispatch.get(), "Add", {Variant(1), Variant(2), Variant(3)}, &result), DISP_E_BADPARAMCOUNT);
  // Four arguments are accepted when the last is a reference, as the Swap test shows; a plain 4 in
  // that place counts as one too many. The count is judged first, so the plain 3 does not turn
  // this into a type mismatch.
  EXPECT_EQ(invoke(dispatch.get(), "Swap", {Variant(1), Variant(2), Variant(3), Variant(4)}, &result),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(invoke(dispatch.get(), "Add", {Variant(1), Variant(2), Variant(3), Variant(4)}, &result),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(invoke(dispatch.get(), "Fail", {}, &result), DISP_E_BADPARAMCOUNT);
}

TEST_F(ControlTest, PropertiesGetAndPut) {
  Variant result;
  ASSERT_EQ(invoke(dispatch.get(), "Caption", {}, &result, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(utf8FromBstr(result.bstrVal), "TestControl");
  // For a put, invoke also names the value DISPID_PROPERTYPUT, the one named argument it ever
  // passes.
  ASSERT_EQ(invoke(dispatch.get(), "Caption", {Variant("New")}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  // Scripting hosts ask for "method or get" when they read a value.
  ASSERT_EQ(invoke(dispatch.get(), "caption", {}, &result, DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(utf8FromBstr(result.bstrVal), "New");
  // An I4 of 0 is coerced to VARIANT_FALSE. Reading it back through the vtable into a variable
  // that starts as true shows that both sides share one state.
  ASSERT_EQ(invoke(dispatch.get(), DISPID_ENABLED, {Variant(0)}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  VARIANT_BOOL enabled = VARIANT_TRUE;
  ASSERT_EQ(control->get_Enabled(&enabled), S_OK);
  EXPECT_EQ(enabled, VARIANT_FALSE);
}

TEST_F(ControlTest, AnExceptionBecomesUnexpectedWithItsTextAsErrorInformation) {
  EXCEPINFO excep;
  Variant result;
  ASSERT_EQ(invoke(dispatch.get(), DISPID_Fail, {Variant("Compression level needs to be between 5 and 100")}, &result,
                   DISPATCH_METHOD, &excep),
            E_UNEXPECTED);
  EXPECT_EQ(excep.scode, E_UNEXPECTED);
  EXPECT_EQ(utf8FromBstr(excep.bstrDescription), "Compression level needs to be between 5 and 100");
  clearExcepInfo(&excep);
  // The text is still there after excep was cleared: the error information is kept apart from the
  // EXCEPINFO.
  EXPECT_EQ(takeErrorText(), "Compression level needs to be between 5 and 100");

  // Through the vtable the same; a later successful call clears it.
  EXPECT_EQ(control->Fail("vtable"), E_UNEXPECTED);
  // Peeking leaves the text in place, so the empty text after Add is the work of the successful
  // call and not of this read.
  EXPECT_EQ(peekErrorText(), "vtable");
  int32_t sum;
  EXPECT_EQ(control->Add(1, 1, &sum), S_OK);
  EXPECT_EQ(takeErrorText(), "");
}

TEST_F(ControlTest, CallsFromAnotherThreadFailWithWrongThread) {
  // Both start as S_OK, so a call that never ran would fail the checks. The join makes it sound to
  // read them afterwards.
  HRESULT viaDispatch = S_OK, viaVtable = S_OK;
  std::thread([&] {
    Variant result;
    viaDispatch = invoke(dispatch.get(), DISPID_Add, {Variant(1), Variant(2)}, &result);
    int32_t sum = 0;
    viaVtable = control->Add(1, 2, &sum);
  }).join();
  EXPECT_EQ(viaDispatch, RPC_E_WRONG_THREAD);
  EXPECT_EQ(viaVtable, RPC_E_WRONG_THREAD);
}

TEST_F(ControlTest, EventsReachTheSinkWithTheirDispids) {
  DWORD cookie = 0;
  auto sink = connectSink(&cookie);
  EXPECT_NE(cookie, 0u);
  ASSERT_EQ(invoke(dispatch.get(), "Chat", {Variant("hello")}), S_OK);
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].dispid, DISPID_OnChat);
  // Must stop the test on failure, as the next line indexes args.
  ASSERT_EQ(sink->calls[0].args.size(), 1u);
  EXPECT_EQ(utf8FromBstr(sink->calls[0].args[0].bstrVal), "hello");

  // A by-reference argument changed by the sink is handed back.
  sink->keyAnswer = 0;
  // Differs from the sink's answer of 0, so the 0 below has to come through the event and back.
  int16_t key = -1;
  ASSERT_EQ(control->PressKey(65, &key), S_OK);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(sink->calls.back().dispid, DISPID_OnKeyPress);
  // The sink records the value before it writes its answer, so the record shows 65 although the
  // key came back as 0.
  EXPECT_EQ(sink->calls.back().args[0].iVal, 65);

  // One sink at a time; after Unadvise nothing arrives.
  DWORD second = 0;
  auto other = makeObject<RecordingSink>();
  EXPECT_EQ(point->Advise(other->unknown(), &second), CONNECT_E_ADVISELIMIT);
  // A cookie that matches no connection is refused and leaves the existing one alone, so the right
  // cookie still works next.
  EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  ASSERT_EQ(invoke(dispatch.get(), "Chat", {Variant("again")}), S_OK);
  // The two are the first Chat and the PressKey; "again" was not delivered.
  EXPECT_EQ(sink->calls.size(), 2u);
}

TEST_F(ControlTest, WithoutASinkNothingIsFiredAndNothingFails) {
  ASSERT_EQ(invoke(dispatch.get(), "Chat", {Variant("nobody listens")}), S_OK);
  int16_t key = 0;
  EXPECT_EQ(control->PressKey(13, &key), S_OK);
  // With no sink to change it, the key comes back as it was passed.
  EXPECT_EQ(key, 13);
}

TEST_F(ControlTest, DestructionFiresOnDestroyToAConnectedSink) {
  DWORD cookie = 0;
  auto sink = connectSink(&cookie);
  // The event comes with the release of the last reference, so the fixture has to drop all its
  // pointers. The control ends inside these resets, and the record can be checked straight after
  // them.
  point.reset();
  dispatch.reset();
  control.reset();
  ASSERT_FALSE(sink->calls.empty());
  EXPECT_EQ(sink->calls.back().dispid, DISPID_OnDestroy);
}

TEST_F(ControlTest, TypeInformationDescribesTheTable) {
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.out()), S_OK);
  const MemberDesc* add = nullptr;
  ASSERT_EQ(info->FindMember(DISPID_Add, DISPATCH_METHOD, &add), S_OK);
  EXPECT_EQ(add->name, "Add");
  // The table counts sum as a parameter, marked as an out-parameter and return value, although a
  // script passes just a and b.
  ASSERT_EQ(add->params.size(), 3u);
  EXPECT_EQ(add->params[0].name, "a");
  EXPECT_EQ(add->params[0].type, VT_I4);
  EXPECT_EQ(add->params[2].dir, ParamDir::out);
  EXPECT_TRUE(add->params[2].retval);

  const MemberDesc* echo = nullptr;
  // With flags of 0 the member is found by its dispid alone.
  ASSERT_EQ(info->FindMember(DISPID_Echo, 0, &echo), S_OK);
  EXPECT_EQ(echo->params[0].type, VT_BSTR);

  // The class's information leads to the event interface.
  auto provide = control.as<IProvideClassInfo>();
  ASSERT_TRUE(provide);
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(provide->GetClassInfo(coclass.out()), S_OK);
  UINT count = 0;
  coclass->GetImplTypeCount(&count);
  ASSERT_EQ(count, 2u);
  ComPtr<ITypeInfo> events;
  int flags = 0;
  // Index 1 is the event interface. Its flags mark it as the default source, which tells a host
  // where to connect a sink.
  ASSERT_EQ(coclass->GetImplType(1, events.out(), &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  const MemberDesc* key = nullptr;
  ASSERT_EQ(events->FindMember(DISPID_OnKeyPress, 0, &key), S_OK);
  EXPECT_EQ(key->name, "OnKeyPress");
  // The key is inout because a sink may replace it, as PressKey relies on.
  EXPECT_EQ(key->params[0].dir, ParamDir::inout);
}

TEST_F(ControlTest, LibraryCanUnloadOnlyWithoutLiveObjects) {
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(libraryExport(VELMO_TEST_CONTROL, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  // Both pointers count a reference to the same object, so the library stays in use until the
  // second is released too.
  dispatch.reset();
  control.reset();
  EXPECT_EQ(canUnload(), S_OK);
}

// Tables refuse mistakes when they are built, not when a host first calls.
class Thing : public IDispatch {
public:
  // Nothing implements Thing: method<> needs the address and signature of a member, not an object.
  virtual HRESULT Go(int32_t a) = 0;
  virtual HRESULT Stop() = 0;
};

TEST(InterfaceTable, RefusesInconsistentTables) {
  // Go has one parameter and no name is given for it, so method<> itself throws, before there is a
  // table.
  EXPECT_THROW(method<&Thing::Go>(1, "Go", {}), std::logic_error);  // names do not match the signature
  EXPECT_THROW(InterfaceTable("Thing", IID_NULL,
                              {method<&Thing::Go>(1, "Go", {"a"}), method<&Thing::Stop>(1, "Stop")}),
               std::logic_error);  // one dispid twice
  // "Go" and "go" are one name, since lookup ignores case, and it could not lead to two dispids.
  EXPECT_THROW(InterfaceTable("Thing", IID_NULL, {method<&Thing::Go>(1, "Go", {"a"}), method<&Thing::Stop>(2, "go")}),
               std::logic_error);  // one name, two dispids
  // The same two members with distinct names and dispids are accepted, so the throws above are due
  // to the mistakes.
  EXPECT_NO_THROW(
      InterfaceTable("Thing", IID_NULL, {method<&Thing::Go>(1, "Go", {"a"}), method<&Thing::Stop>(2, "Stop")}));
}

}  // namespace

namespace {

// The reference's table of errors lists what a call can answer: each code there happens.
TEST_F(ControlTest, EveryListedCallFailureHappens) {
  Variant result;
  // The calls are stored and run later, in this order. The order matters, as the codes are
  // compared with callFailures() position by position.
  const std::vector<std::pair<HRESULT, std::function<HRESULT()>>> cases = {
      {E_UNEXPECTED, [&] { return invoke(dispatch.get(), "Fail", {Variant("why")}, &result); }},
      {DISP_E_UNKNOWNNAME,
       [&] {
         std::u16string name = u"NoSuchMethod";
         OLECHAR* names[] = {name.data()};
         DISPID id;
         return dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
       }},
      {DISP_E_MEMBERNOTFOUND, [&] { return invoke(dispatch.get(), 0x4242, {}, &result); }},
      {DISP_E_BADPARAMCOUNT, [&] { return invoke(dispatch.get(), "Add", {Variant(1)}, &result); }},
      {DISP_E_TYPEMISMATCH,
       [&] {
         return invoke(dispatch.get(), "Add", {Variant(1), Variant("abc")}, &result);
       }},
      {DISP_E_OVERFLOW,
       [&] {
         return invoke(dispatch.get(), "Add", {Variant(1), Variant("99999999999")}, &result);
       }},
      {DISP_E_NONAMEDARGS,
       [&] {
         // Detached values are no longer cleared by a Variant; that leaks nothing here, as an I4
         // owns no memory.
         VARIANT args[2] = {Variant(1).detach(), Variant(2).detach()};
         // Names one argument by its parameter position, 1 for b. Invoke refuses this for a
         // method, even though the count and types would fit Add.
         DISPID named[1] = {1};
         DISPPARAMS params;
         params.rgvarg = args;
         params.cArgs = 2;
         params.rgdispidNamedArgs = named;
         params.cNamedArgs = 1;
         return dispatch->Invoke(DISPID_Add, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
       }},
      {E_POINTER,
       [&] {
         // Without a DISPPARAMS the call has to answer E_POINTER instead of reading through the
         // null pointer.
         return dispatch->Invoke(DISPID_Add, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr);
       }},
      {RPC_E_WRONG_THREAD,
       [&] {
         HRESULT hr = S_OK;
         std::thread([&] { hr = invoke(dispatch.get(), DISPID_Add, {Variant(1), Variant(2)}, &result); }).join();
         return hr;
       }},
  };
  std::vector<HRESULT> listed, provoked;
  for (const CallFailure& f : callFailures()) listed.push_back(f.code);
  for (const auto& [code, call] : cases) {
    EXPECT_EQ(call(), code) << hresultText(code);
    provoked.push_back(code);
  }
  // Equal vectors mean the same codes, in the same number and order. A code added to
  // callFailures() needs its case at the same place in cases.
  EXPECT_EQ(listed, provoked) << "a listed code without a case, or a case without its row";
}

}  // namespace
