// The library ZOLVelmoServerLib: class registration of TZOLVelmoServer and the four exports
// of an in-process server.

#include "platform/com/inprocServer.h"
#include "server_control/ZOLVelmoServerImpl1.h"

namespace velmo::server_control {

namespace {

// The local static is built on the first call, and the language guards that step against
// concurrent callers. The four exports and the factory function all use this one object.
com::InprocServer& server() {
  // The factory function below calls server() again, so it must not run while this constructor is
  // still working; it may run only once s is complete.
  static com::InprocServer s(
      com::ControlRegistration{
          .clsid = CLASS_ZOLVelmoServer,
          .progId = "ZOLVelmoServerLib.ZOLVelmoServer",
          .description = "ZOLVelmoServer Control",
          .threadingModel = "Apartment",
          .miscStatus = com::OLEMISC_SIMPLEFRAME | com::OLEMISC_ACTSLIKELABEL,
          .toolboxBitmap = 1,
          .typeLibId = LIBID_ZOLVelmoServerLib,
          .typeLibName = "ZOLVelmoServerLib",
          .typeLibVersion = kTypeLibVersion,
          .typeLibLocale = kTypeLibLocale,
          .interfaces = {{IID_IZOLVelmoServer, "IZOLVelmoServer"},
                         {DIID_IZOLVelmoServerEvents, "IZOLVelmoServerEvents"}},
          .categories = {com::CATID_SafeForScripting, com::CATID_SafeForInitializing},
          .insertable = true,
      },
      [] {
        // Ties the new control to this module's usage, the same object DllCanUnloadNow consults
        // through server().
        auto control = com::makeObject<TZOLVelmoServer>(&server().usage());
        return com::ComPtr<com::IUnknown>(control->unknown());
      });
  return s;
}

}  // namespace

}  // namespace velmo::server_control

using velmo::com::CLSID;
using velmo::com::HRESULT;
using velmo::com::IID;

// C linkage keeps the four names unmangled, because COM looks them up by name in the library.
extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return velmo::server_control::server().getClassObject(clsid, iid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return velmo::server_control::server().canUnloadNow(); }
extern "C" HRESULT DllRegisterServer() { return velmo::server_control::server().registerServer(); }
extern "C" HRESULT DllUnregisterServer() { return velmo::server_control::server().unregisterServer(); }
