/*
 * Writes a control's class, ProgID, type library and interface keys into the registry store and
 * removes them again. Both directions run as a callback inside RegistryStore::update and build
 * their key paths from a ControlRegistration, so unregistration needs the same ids that
 * registration used. libraryPathOf yields the kind of absolute path registerControl demands; its
 * empty result on failure is refused there with E_INVALIDARG.
 */
#include "platform/com/controlRegistration.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace velmo::com {

namespace {

// A category not listed here gets an empty text, which registerControl still writes as the 409
// value when the category key is new.
std::string categoryName(const CATID& catid) {
  if (catid == CATID_SafeForScripting) return "Controls safely scriptable!";
  if (catid == CATID_SafeForInitializing) return "Controls safely initializable from persistent data!";
  return {};
}

}  // namespace

HRESULT registerControl(const ControlRegistration& c, const std::string& libraryPath,
                        const std::string& registryPath) {
  if (libraryPath.empty() || libraryPath.front() != '/') return E_INVALIDARG;
  return RegistryStore::update(registryPath, [&](RegistryStore& r) {
    const std::string clsid = guidText(c.clsid);
    const std::string key = "CLSID\\" + clsid;
    const std::string libid = guidText(c.typeLibId);
    r.deleteTree(key);  // nothing of an older registration stays behind
    r.setValue(key, "", c.description);
    r.setValue(key + "\\InprocServer32", "", libraryPath);
    r.setValue(key + "\\InprocServer32", "ThreadingModel", c.threadingModel);
    if (!c.progId.empty()) r.setValue(key + "\\ProgID", "", c.progId);
    r.createKey(key + "\\Control");
    r.setValue(key + "\\MiscStatus", "", "0");
    r.setValue(key + "\\MiscStatus\\1", "", std::to_string(c.miscStatus));
    r.setValue(key + "\\ToolboxBitmap32", "", libraryPath + "," + std::to_string(c.toolboxBitmap));
    r.setValue(key + "\\TypeLib", "", libid);
    r.setValue(key + "\\Version", "", c.typeLibVersion);
    for (const CATID& cat : c.categories) {
      const std::string catText = guidText(cat);
      r.createKey(key + "\\Implemented Categories\\" + catText);
      const std::string catKey = "Component Categories\\" + catText;
      // Controls share category keys, so a name already in the store is left as it is.
      if (!r.keyExists(catKey)) r.setValue(catKey + "\\409", "", categoryName(cat));
    }
    if (c.insertable) r.createKey(key + "\\Insertable");
    if (!c.progId.empty()) {
      r.setValue(c.progId, "", c.description);
      r.setValue(c.progId + "\\CLSID", "", clsid);
    }
    const std::string lib = "TypeLib\\" + libid + "\\" + c.typeLibVersion;
    r.setValue(lib, "", c.typeLibName);
    r.setValue(lib + "\\FLAGS", "", "0");
    char locale[12];
    // The key is bare lowercase hex: 0x409 gives "409" and neutral 0 gives "0". Eight digits and
    // the terminator fit in 12 bytes.
    std::snprintf(locale, sizeof locale, "%x", unsigned(c.typeLibLocale));
    r.setValue(lib + "\\" + locale + "\\linux", "", libraryPath);
    r.setValue(lib + "\\HELPDIR", "", std::filesystem::path(libraryPath).parent_path().string());
    for (const InterfaceRegistration& i : c.interfaces) {
      const std::string ikey = "Interface\\" + guidText(i.iid);
      r.setValue(ikey, "", i.name);
      r.setValue(ikey + "\\TypeLib", "", libid);
      r.setValue(ikey + "\\TypeLib", "Version", c.typeLibVersion);
    }
  });
}

HRESULT unregisterControl(const ControlRegistration& c, const std::string& registryPath) {
  return RegistryStore::update(registryPath, [&](RegistryStore& r) {
    const std::string clsid = guidText(c.clsid);
    r.deleteTree("CLSID\\" + clsid);
    // The ProgID key goes only while it still names this class; if another class has since taken
    // the same ProgID, its entry stays.
    if (!c.progId.empty() && r.value(c.progId + "\\CLSID") == clsid) r.deleteTree(c.progId);
    // This removes the library id with every version below it, not just typeLibVersion.
    r.deleteTree("TypeLib\\" + guidText(c.typeLibId));
    for (const InterfaceRegistration& i : c.interfaces) r.deleteTree("Interface\\" + guidText(i.iid));
  });
}

std::string libraryPathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  std::error_code ec;
  // The loader's name may be relative or a symbolic link; canonical makes it absolute and resolves
  // links, and reports a failure through ec instead of throwing.
  const auto canonical = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string() : canonical.string();
}

}  // namespace velmo::com
