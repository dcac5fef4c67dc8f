// The library ZOLVelmoClientLib: class registration of TZOLVelmoClient and the four exports
// of an in-process server.

#include <cstdlib>

#include "client_control/ZOLVelmoClientImpl1.h"
#include "embedded_viewer/EmbeddedViewer.h"
#include "platform/com/inprocServer.h"
#include "platform/process/process.h"

namespace velmo::client_control {

namespace {

// The viewer runs from the runtime folder, away from the kit: it is told where the kit's
// libraries are, the folder of this library, in the build tree as in an installed one.
std::vector<std::string> viewerEnvironment() {
  const std::string folder = process::moduleFolder(reinterpret_cast<const void*>(&viewerEnvironment));
  if (folder.empty()) return {};
  const char* libdir = std::getenv("VELMO_LIBDIR");
  const char* search = std::getenv("LD_LIBRARY_PATH");
  std::vector<std::string> env{"LD_LIBRARY_PATH=" + folder + (search && *search ? ":" + std::string(search) : "")};
  if (!libdir || !*libdir) env.push_back("VELMO_LIBDIR=" + folder);
  return env;
}

ViewerProgram libraryViewer() {
  ViewerProgram viewer;
  viewer.environment = viewerEnvironment();
  viewer.writeOut = [] {
    // A file that cannot be written is used as it is.
    return viewer::WriteOutViewerProgram(nullptr);
  };
  try {
    viewer.program = viewer::ViewerProgramPath();
  } catch (const std::exception&) {
    // No private runtime folder: no viewer can be started.
  }
  return viewer;
}

com::InprocServer& server() {
  static com::InprocServer s(
      com::ControlRegistration{
          .clsid = CLASS_ZOLVelmoClient,
          .progId = "ZOLVelmoClientLib.ZOLVelmoClient",
          .description = "ZOLVelmoClient Control",
          .threadingModel = "Apartment",
          .miscStatus = com::OLEMISC_SIMPLEFRAME | com::OLEMISC_ACTSLIKELABEL,
          .toolboxBitmap = 1,
          .typeLibId = LIBID_ZOLVelmoClientLib,
          .typeLibName = "ZOLVelmoClientLib",
          .typeLibVersion = kTypeLibVersion,
          .typeLibLocale = kTypeLibLocale,
          .interfaces = {{IID_IZOLVelmoClient, "IZOLVelmoClient"},
                         {DIID_IZOLVelmoClientEvents, "IZOLVelmoClientEvents"}},
          .categories = {com::CATID_SafeForScripting, com::CATID_SafeForInitializing},
          .insertable = true,
      },
      [] {
        auto control = com::makeObject<TZOLVelmoClient>(libraryViewer(), &server().usage());
        return com::ComPtr<com::IUnknown>(control->unknown());
      });
  return s;
}

}  // namespace

}  // namespace velmo::client_control

using velmo::com::CLSID;
using velmo::com::HRESULT;
using velmo::com::IID;

extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return velmo::client_control::server().getClassObject(clsid, iid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return velmo::client_control::server().canUnloadNow(); }
extern "C" HRESULT DllRegisterServer() { return velmo::client_control::server().registerServer(); }
extern "C" HRESULT DllUnregisterServer() { return velmo::client_control::server().unregisterServer(); }
