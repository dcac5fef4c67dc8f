#pragma once
// What DllRegisterServer writes for a control into the registry store, and removes again:
//   CLSID\{clsid}                      @ = description
//     InprocServer32                   @ = library path, ThreadingModel
//     ProgID, Control, MiscStatus\1, ToolboxBitmap32, TypeLib, Version
//     Implemented Categories\{catid}   (one key each)
//     Insertable
//   <ProgID>\CLSID                     @ = {clsid}
//   TypeLib\{libid}\<version>          @ = library name; <locale, hex>\linux = library path
//                                      (the type information is read from the library itself)
//   Interface\{iid}                    @ = interface name, TypeLib
//   Component Categories\{catid}\409   @ = the category's name (kept on unregistration)

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/registryStore.h"

namespace velmo::com {

inline constexpr CATID CATID_SafeForScripting = guidLiteral("{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
inline constexpr CATID CATID_SafeForInitializing = guidLiteral("{7DD95802-9882-11CF-9FA9-00AA006C42C4}");

inline constexpr uint32_t OLEMISC_ACTSLIKELABEL = 0x2000;
inline constexpr uint32_t OLEMISC_SIMPLEFRAME = 0x10000;

struct InterfaceRegistration {
  IID iid;
  std::string name;
};

struct ControlRegistration {
  CLSID clsid;
  std::string progId;       // "Library.Class"
  std::string description;  // the class key's default value
  std::string threadingModel = "Apartment";
  uint32_t miscStatus = 0;
  int toolboxBitmap = 1;
  GUID typeLibId;
  std::string typeLibName;
  std::string typeLibVersion = "1.0";
  uint32_t typeLibLocale = 0;  // 0: neutral
  std::vector<InterfaceRegistration> interfaces;
  std::vector<CATID> categories;
  bool insertable = false;
};

HRESULT registerControl(const ControlRegistration& control, const std::string& libraryPath,
                        const std::string& registryPath = RegistryStore::defaultPath());
HRESULT unregisterControl(const ControlRegistration& control,
                          const std::string& registryPath = RegistryStore::defaultPath());

// The absolute path of the loaded library that holds address; empty when none does.
std::string libraryPathOf(const void* address);

}  // namespace velmo::com
