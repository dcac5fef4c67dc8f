// event-host PORT [SECONDS]: a C++ host that handles the server control's events, in the order
// docs/hosting.md gives. It registers the server control's library (the installed kit's),
// creates the control on a thread that runs the kit's loop, gives it its place, connects an
// IDispatch event sink, starts the preview with the test-pattern camera and a listener on
// PORT, prints OnSocketEvent and OnAuthorizationRequestReceived and admits every viewer that
// asks. SECONDS (default 2) after the first admission it lets the control go, which ends the
// viewers' sessions, and exits 0; without an admission in 60 s it exits 1.
//   event-host 5000 &  tessaro 127.0.0.1 5000 0 alice 320 240 "" N "" "" 0 "" ""

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com/coCreateInstance.h"
#include "platform/com/connectionPoint.h"
#include "platform/com/inPlaceObject.h"
#include "platform/loop/loop.h"
#include "server_control/ZOLVelmoServerLib_TLB.h"

using namespace velmo::com;
using namespace velmo::server_control;

namespace {

std::string text(const VARIANT& v) { return v.vt == VT_BSTR ? utf8FromBstr(v.bstrVal) : std::string(); }
int32_t integer(const VARIANT& v) { return v.vt == VT_I4 ? v.lVal : 0; }
bool boolean(const VARIANT& v) { return v.vt == VT_BOOL && v.boolVal != VARIANT_FALSE; }

// The control calls Invoke on its loop thread, one event at a time, and goes on when it returns;
// the arguments arrive last first (DispatchSink::argument counts them in their declared order).
class EventSink final : public DispatchSink {
public:
  EventSink(velmo::loop::Loop& loop, ComPtr<IZOLVelmoServer> control) : loop_(loop), control_(std::move(control)) {}

  int admitted() const { return admitted_; }
  void forget() { control_.reset(); }  // before the control goes: the sink must not keep it

  HRESULT Invoke(DISPID dispid, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (!params) return E_POINTER;
    if (dispid == DISPID_OnSocketEvent && params->cArgs == 3) {
      std::printf("OnSocketEvent %s %s %d\n", text(argument(*params, 0)).c_str(), text(argument(*params, 1)).c_str(),
                  integer(argument(*params, 2)));
    } else if (dispid == DISPID_OnAuthorizationRequestReceived && params->cArgs == 7) {
      const int32_t sockHandle = integer(argument(*params, 4));
      std::printf("OnAuthorizationRequestReceived ip %s authenticationdata \"%s\" callback %s sockHandle %d\n",
                  text(argument(*params, 0)).c_str(), text(argument(*params, 2)).c_str(),
                  boolean(argument(*params, 3)) ? "true" : "false", sockHandle);
      // Admitted after this handler returns: a call into the control from inside its event
      // would run in the middle of the control's own work.
      loop_.post([this, sockHandle] { admit(sockHandle); });
    }
    std::fflush(stdout);
    return S_OK;
  }

private:
  void admit(int32_t socketHandle) {
    if (!control_) return;
    const HRESULT hr = control_->zolAcceptRequest(socketHandle, "event-host");
    if (FAILED(hr)) {
      std::fprintf(stderr, "event-host: zolAcceptRequest: %s %s\n", hresultText(hr).c_str(), takeErrorText().c_str());
      return;
    }
    ++admitted_;
    std::printf("admitted %d\n", socketHandle);
    std::fflush(stdout);
  }

  velmo::loop::Loop& loop_;
  ComPtr<IZOLVelmoServer> control_;
  int admitted_ = 0;
};

int fail(const char* step, HRESULT hr) {
  std::fprintf(stderr, "event-host: %s: %s %s\n", step, hresultText(hr).c_str(), takeErrorText().c_str());
  return 1;
}

// The index of the 320 x 240 size among the selected camera's, else the first size.
int32_t sizeIndex(IZOLVelmoServer& control) {
  int32_t count = 0;
  control.zolGetVideoSizeCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    if (SUCCEEDED(control.zolGetVideoSizeName(i, &name)) && name.find("320X240") != std::string::npos) return i;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: event-host PORT [SECONDS]\n");
    return 2;
  }
  const int32_t port = std::atoi(argv[1]);
  const uint32_t seconds = argc > 2 ? uint32_t(std::atoi(argv[2])) : 2;
  // The test-pattern camera, unless the environment chose otherwise.
  setenv("VELMO_TEST_CAMERA", "1", 0);

  // 1. The thread that creates the control runs its loop: every method is called and every
  //    event arrives on this thread.
  velmo::loop::Loop& loop = velmo::loop::Loop::forThisThread();

  // 2. Register the library (writes its class into the registry store), then create the control.
  void* registerServer = nullptr;
  HRESULT hr = findExport(VELMO_SERVER_LIBRARY, "DllRegisterServer", &registerServer);
  if (SUCCEEDED(hr)) hr = reinterpret_cast<DllRegisterServerFn>(registerServer)();
  if (FAILED(hr)) return fail("DllRegisterServer", hr);
  ComPtr<IZOLVelmoServer> control;
  hr = CoCreateInstance(CLASS_ZOLVelmoServer, nullptr, CLSCTX_INPROC_SERVER, IZOLVelmoServer::iid, control.outVoid());
  if (FAILED(hr)) return fail("CoCreateInstance", hr);

  // 3. Its place in the host: position and size in pixels.
  ComPtr<IOleInPlaceObject> place;
  if (SUCCEEDED(control->QueryInterface(IOleInPlaceObject::iid, place.outVoid()))) {
    const RECT rect{0, 0, 320, 240};
    place->SetObjectRects(&rect, &rect);
  }

  // 4. The event sink on the control's connection point for its event interface.
  auto sink = makeObject<EventSink>(loop, control);
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  hr = control->QueryInterface(IConnectionPointContainer::iid, container.outVoid());
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID_IZOLVelmoServerEvents, point.out());
  if (SUCCEEDED(hr)) hr = point->Advise(sink->unknown(), &cookie);
  if (FAILED(hr)) return fail("Advise", hr);

  // 5. Methods: the first camera, the preview at 320 x 240 and the listener on port.
  VARIANT_BOOL done = VARIANT_FALSE;
  hr = control->zolSelectVideoDevice(0, &done);
  if (FAILED(hr) || done == VARIANT_FALSE) return fail("zolSelectVideoDevice", hr);
  hr = control->zolStartCamPreview(sizeIndex(*control), VARIANT_TRUE, port, &done);
  if (FAILED(hr) || done == VARIANT_FALSE) return fail("zolStartCamPreview", hr);
  std::printf("listening on port %d\n", port);
  std::fflush(stdout);

  // 6. Run the loop: events arrive from inside it.
  const bool admitted = loop.runUntil([&] { return sink->admitted() > 0; }, 60000);
  if (admitted) loop.runFor(seconds * 1000);

  // 7. Tear down: stop, disconnect the sink, let the control go (its last event, OnDestroy,
  //    reaches a sink still connected; this one is gone by then).
  control->zolStopCamPreview(&done);
  point->Unadvise(cookie);
  sink->forget();
  point.reset();
  container.reset();
  place.reset();
  control.reset();
  loop.runFor(10);
  if (!admitted) std::fprintf(stderr, "event-host: no viewer was admitted in 60 s\n");
  return admitted ? 0 : 1;
}
