// The test control library: the four in-process server exports over one class.

#include "platform/com/tests/testControl.h"

#include <stdexcept>
#include <vector>

#include "platform/com/connectionPoint.h"
#include "platform/com/inprocServer.h"
#include "platform/loop/loop.h"

namespace velmo::com::testing {

namespace {

// Builds a small COM control and serves it from a library. The exports at the end forward to one
// InprocServer, whose creation function makes a TestControl for a request. Static tables describe
// the control's methods and events, and the base templates get them through the class's static
// functions. Most method bodies run inside guarded, which stands between C++ exceptions and the
// HRESULT the caller sees. Events go out through events().fire, either during a call or later from
// a timer on the loop of the creating thread.
class TestControl;
// Declared early because the TestControl constructor calls it, while its definition needs the
// complete class.
InprocServer& server();

// Built on first use and kept until exit, so pointers to it stay valid. A getter and a setter
// share one DISPID and are told apart by propget and propput. The names in braces follow the C++
// parameter order, out-parameters last. Active has no propput entry, so it is read-only.
const InterfaceTable& controlTable() {
  static const InterfaceTable table(
      "ITestControl", ITestControl::iid,
      {
          propget<&ITestControl::get_Caption>(DISPID_CAPTION, "Caption"),
          propput<&ITestControl::put_Caption>(DISPID_CAPTION, "Caption"),
          propget<&ITestControl::get_Enabled>(DISPID_ENABLED, "Enabled"),
          propput<&ITestControl::put_Enabled>(DISPID_ENABLED, "Enabled"),
          propget<&ITestControl::get_Active>(0xD1, "Active"),
          method<&ITestControl::Add>(DISPID_Add, "Add", {"a", "b", "sum"}),
          method<&ITestControl::Echo>(DISPID_Echo, "Echo", {"text", "echoed"}),
          method<&ITestControl::Fail>(DISPID_Fail, "Fail", {"message"}),
          method<&ITestControl::Negate>(DISPID_Negate, "Negate", {"value", "negated"}),
          method<&ITestControl::Chat>(DISPID_Chat, "Chat", {"text"}),
          method<&ITestControl::PressKey>(DISPID_PressKey, "PressKey", {"key", "result"}),
          method<&ITestControl::Swap>(DISPID_Swap, "Swap", {"a", "b", "first", "second"}),
          method<&ITestControl::Later>(DISPID_Later, "Later", {"ms", "text"}),
          method<&ITestControl::NotBuilt>(DISPID_NotBuilt, "NotBuilt"),
      });
  return table;
}

// Key is declared inout, which is why PressKey passes it by reference. The arguments given to fire
// must match these lists in number and type.
const InterfaceTable& eventTable() {
  static const InterfaceTable table("ITestControlEvents", DIID_ITestControlEvents,
                                    {
                                        event(DISPID_OnDestroy, "OnDestroy"),
                                        event(DISPID_OnKeyPress, "OnKeyPress", {{"Key", VT_I2, ParamDir::inout}}),
                                        event(DISPID_OnChat, "OnChat", {{"text", VT_BSTR}}),
                                    });
  return table;
}

const CoClassDesc& coclass() {
  static const CoClassDesc desc{"TestControl", CLSID_TestControl, &controlTable(), &eventTable()};
  return desc;
}

class TestControl final
    : public ComObject<DispatchImpl<ITestControl, TestControl>, ConnectionPointContainerImpl<TestControl>,
                       ProvideClassInfoImpl<TestControl>> {
public:
  static const InterfaceTable& dispatchTable() { return controlTable(); }
  // The qualifier is needed: a plain eventTable() would find this member first and call itself
  // without end.
  static const InterfaceTable& eventTable() { return testing::eventTable(); }
  static const CoClassDesc& classInfo() { return coclass(); }

  TestControl() : use_(server().usage()) {}
  ~TestControl() override {
    // The timer callbacks hold a bare this, so they must be cancelled before the object goes away.
    // OnDestroy is fired afterwards, while the members and base classes still exist.
    for (auto id : timers_) loop_.cancelTimer(id);
    events().fire(DISPID_OnDestroy);
  }

  HRESULT get_Caption(BSTR* value) override {
    return guarded([&] { *value = bstrFromUtf8(caption_); });
  }
  HRESULT put_Caption(BSTR value) override {
    return guarded([&] { caption_ = utf8FromBstr(value); });
  }
  HRESULT get_Enabled(VARIANT_BOOL* value) override {
    return guarded([&] { *value = variantBool(enabled_); });
  }
  HRESULT put_Enabled(VARIANT_BOOL value) override {
    // Anything but zero counts as true. A caller passing 1 reads back VARIANT_TRUE, which is -1.
    return guarded([&] { enabled_ = value != VARIANT_FALSE; });
  }
  HRESULT get_Active(VARIANT_BOOL* value) override {
    return guarded([&] { *value = VARIANT_TRUE; });
  }
  HRESULT Add(int32_t a, int32_t b, int32_t* sum) override {
    // Adding in 64 bits avoids signed overflow, and the narrowing then wraps: 2147483647 + 1 gives
    // -2147483648.
    return guarded([&] { *sum = static_cast<int32_t>(static_cast<int64_t>(a) + b); });
  }
  HRESULT Echo(const std::string& text, std::string* echoed) override {
    return guarded([&] { *echoed = text; });
  }
  HRESULT Fail(const std::string& message) override {
    return guarded([&] { throw std::runtime_error(message); });
  }
  HRESULT Negate(VARIANT_BOOL value, VARIANT_BOOL* negated) override {
    // Compares with VARIANT_FALSE instead of flipping bits: ~1 is -2, which would still count as
    // true.
    return guarded([&] { *negated = variantBool(value == VARIANT_FALSE); });
  }
  HRESULT Chat(BSTR text) override {
    return guarded([&] { events().fire(DISPID_OnChat, utf8FromBstr(text)); });
  }
  HRESULT PressKey(int16_t key, int16_t* result) override {
    return guarded([&] {
      // The sink gets a reference to the local parameter, so the result must be read after fire
      // returns. If a sink changes 65 to 66, the caller gets 66; with no change it gets 65 back.
      events().fire(DISPID_OnKeyPress, Variant::ref(&key));
      *result = key;
    });
  }
  HRESULT Swap(int32_t a, int32_t b, int32_t* first, int32_t* second) override {
    return guarded([&] { *first = b, *second = a; });
  }

  HRESULT Later(int32_t ms, const std::string& text) override {
    return guarded([&] {
      // Checked before the cast to unsigned, where -1 would turn into a wait of 4294967295 ms.
      if (ms < 1) throw std::invalid_argument("ms must be positive");
      // The text is captured by copy because the caller's string may be gone when the timer fires.
      // The id is kept for the destructor to cancel.
      timers_.push_back(
          loop_.setTimer(static_cast<uint32_t>(ms), [this, text] { events().fire(DISPID_OnChat, text); }));
    });
  }

  HRESULT NotBuilt() override { return E_NOTIMPL; }

private:
  // As the first member it is destroyed after the others, so the module stays marked as in use
  // while they are torn down.
  ModuleUsage::Use use_;
  // Bound when the object is made, so Later uses the creating thread's loop whichever thread calls
  // it.
  velmo::loop::Loop& loop_ = velmo::loop::Loop::forThisThread();
  std::vector<velmo::loop::TimerId> timers_;
  std::string caption_ = "TestControl";
  bool enabled_ = true;
};

// One server for the whole library, made on first use. The creation function must not run while
// this static is being initialised, since the TestControl constructor calls server() again.
InprocServer& server() {
  static InprocServer s(
      ControlRegistration{
          .clsid = CLSID_TestControl,
          .progId = ProgID_TestControl,
          .description = "TestControl Control",
          .miscStatus = OLEMISC_SIMPLEFRAME | OLEMISC_ACTSLIKELABEL,
          .toolboxBitmap = 1,
          .typeLibId = LIBID_TestControlLib,
          .typeLibName = "VelmoTestLib",
          .typeLibVersion = "2.0",
          .interfaces = {{ITestControl::iid, "ITestControl"}, {DIID_ITestControlEvents, "ITestControlEvents"}},
          .categories = {CATID_SafeForScripting, CATID_SafeForInitializing},
          .insertable = true,
      },
      [] { return ComPtr<IUnknown>(makeObject<TestControl>()->unknown()); });
  return s;
}

}  // namespace

}  // namespace velmo::com::testing

using namespace velmo::com;

// C linkage keeps the exported names unmangled, so a host can look them up as plain text.
extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return testing::server().getClassObject(clsid, iid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return testing::server().canUnloadNow(); }
extern "C" HRESULT DllRegisterServer() { return testing::server().registerServer(); }
extern "C" HRESULT DllUnregisterServer() { return testing::server().unregisterServer(); }
