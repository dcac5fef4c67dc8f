// minimal-host [LIBRARY]: the least a C++ host of the kit does. It registers the client control's
// library (default: the one of the installed kit), creates the control through the COM layer on
// a thread that runs the kit's loop, calls one method through the control's interface and one
// through IDispatch, and lets the control go.

#include <cstdio>
#include <string>

#include "client_control/ZOLVelmoClientLib_TLB.h"
#include "platform/com/coCreateInstance.h"
#include "platform/loop/loop.h"

using namespace velmo::com;
using velmo::client_control::CLASS_ZOLVelmoClient;
using velmo::client_control::IZOLVelmoClient;

int main(int argc, char** argv) {
  const std::string library = argc > 1 ? argv[1] : VELMO_CLIENT_LIBRARY;
  // The control runs on the loop of the thread that creates it.
  velmo::loop::Loop& loop = velmo::loop::Loop::forThisThread();

  void* registerServer = nullptr;
  HRESULT hr = findExport(library, "DllRegisterServer", &registerServer);
  if (SUCCEEDED(hr)) hr = reinterpret_cast<DllRegisterServerFn>(registerServer)();
  if (FAILED(hr)) {
    std::fprintf(stderr, "minimal-host: cannot register %s: %s\n", library.c_str(), hresultText(hr).c_str());
    return 1;
  }

  ComPtr<IZOLVelmoClient> control;
  hr = CoCreateInstance(CLASS_ZOLVelmoClient, nullptr, CLSCTX_INPROC_SERVER, IZOLVelmoClient::iid, control.outVoid());
  if (FAILED(hr)) {
    std::fprintf(stderr, "minimal-host: cannot create the client control: %s %s\n", hresultText(hr).c_str(),
                 takeErrorText().c_str());
    return 1;
  }
  std::string version;
  if (FAILED(control->zolClientGetVersion(&version))) return 1;

  // A scripting host's way: the member by name, its value as the call's result.
  std::u16string name = utf16FromUtf8("zolClientIsClientConnected");
  OLECHAR* names[] = {name.data()};
  DISPID dispid = DISPID_UNKNOWN;
  Variant connected;
  DISPPARAMS none;
  if (FAILED(control->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid)) ||
      FAILED(control->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &none, &connected, nullptr, nullptr)))
    return 1;

  std::printf("ZOLVelmoClient %s, viewer running: %s\n", version.c_str(),
              connected.vt == VT_BOOL && connected.boolVal != VARIANT_FALSE ? "yes" : "no");
  loop.runFor(10);
  control.reset();
  return 0;
}
