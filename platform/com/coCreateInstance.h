#pragma once
// Making objects of registered classes: the class's library (InprocServer32 in the registry
// store) is loaded once and stays loaded; its DllGetClassObject gives the class factory.

#include <string>
#include <string_view>

#include "platform/com/classFactory.h"
#include "platform/com/guid.h"

namespace velmo::com {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 1;

using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

// REGDB_E_CLASSNOTREG when the class is not registered, CO_E_DLLNOTFOUND when its library
// (an absolute path) does not load, CO_E_ERRORINDLL when it has no DllGetClassObject; the
// reason is the thread's error text. E_ACCESSDENIED when the registry file belongs to another
// user or may be written by others (it names code to load).
HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void* reserved, const IID& iid, void** object);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object);
// CO_E_CLASSSTRING when no class is registered under progId.
HRESULT CLSIDFromProgID(std::string_view progId, CLSID* clsid);

// Loads a library (absolute path) for the process's lifetime and finds an export in it;
// null with the reason as the thread's error text. For hosts that register libraries.
void* libraryExport(const std::string& path, const char* name);
// The same with its result: CO_E_DLLNOTFOUND or CO_E_ERRORINDLL.
HRESULT findExport(const std::string& path, const char* name, void** symbol);

}  // namespace velmo::com
