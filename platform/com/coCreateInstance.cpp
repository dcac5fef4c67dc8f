/*
 * Turns a class identifier or a registered class name into a live object. CoCreateInstance asks
 * CoGetClassObject for a factory, which looks up the library path in the registry store, loads
 * that library and calls its DllGetClassObject. Loaded handles are kept in one process-wide map
 * under a mutex. Failures found here leave their reason as the thread's error text.
 */
#include "platform/com/coCreateInstance.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/com/registryStore.h"

namespace velmo::com {

namespace {

// Libraries are never unloaded: objects and type descriptions handed out point into them.
void* loadLibrary(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, void*> loaded;
  std::lock_guard guard(lock);
  // Only successful loads are stored, so a path that failed is tried afresh on the next call.
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  if (path.empty() || path.front() != '/') {
    failWith(CO_E_DLLNOTFOUND, "The library path \"" + path + "\" is not absolute");
    return nullptr;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so the text is fetched once and kept.
    const char* why = dlerror();
    failWith(CO_E_DLLNOTFOUND, why ? why : "cannot load " + path);
    return nullptr;
  }
  loaded.emplace(path, handle);
  return handle;
}

// The registry names code to load: only a file of this user that no one else may write counts.
HRESULT requireTrustedRegistry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return S_OK;  // no file: nothing registered
  // Mode 0644 passes, while 0664 is refused because the group may write.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return failWith(E_ACCESSDENIED, "The registry " + path + " belongs to another user or may be written by others");
  return S_OK;
}

}  // namespace

HRESULT findExport(const std::string& path, const char* name, void** symbol) {
  *symbol = nullptr;
  void* handle = loadLibrary(path);
  if (!handle) return CO_E_DLLNOTFOUND;
  *symbol = dlsym(handle, name);
  if (!*symbol) return failWith(CO_E_ERRORINDLL, path + " has no " + name);
  return S_OK;
}

// The result code is dropped here: null is the only sign of failure, and findExport has already
// set the error text.
void* libraryExport(const std::string& path, const char* name) {
  void* symbol = nullptr;
  findExport(path, name, &symbol);
  return symbol;
}

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void*, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return failWith(REGDB_E_CLASSNOTREG, "Only in-process classes are served");
  RegistryStore store;
  // Must come before the load, because the path read from this file decides which code runs in the
  // process.
  if (const HRESULT hr = requireTrustedRegistry(store.path()); FAILED(hr)) return hr;
  std::string error;
  if (!store.load(&error)) return failWith(REGDB_E_READREGDB, error);
  const auto path = store.value("CLSID\\" + guidText(clsid) + "\\InprocServer32");
  if (!path || path->empty()) return failWith(REGDB_E_CLASSNOTREG, "Class " + guidText(clsid) + " is not registered");
  void* symbol = nullptr;
  if (const HRESULT hr = findExport(*path, "DllGetClassObject", &symbol); FAILED(hr)) return hr;
  // From here the library decides: its result is returned unchanged.
  return reinterpret_cast<DllGetClassObjectFn>(symbol)(clsid, iid, object);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The factory is needed only for this call and is released on return; the new object has its own
  // reference.
  ComPtr<IClassFactory> factory;
  if (const HRESULT hr = CoGetClassObject(clsid, context, nullptr, IClassFactory::iid, factory.outVoid()); FAILED(hr))
    return hr;
  return factory->CreateInstance(outer, iid, object);
}

HRESULT CLSIDFromProgID(std::string_view progId, CLSID* clsid) {
  // The output is reset before any lookup, so each later failure leaves GUID_NULL in it.
  if (!clsid) return E_POINTER;
  *clsid = GUID_NULL;
  RegistryStore store;
  std::string error;
  if (!store.load(&error)) return failWith(REGDB_E_READREGDB, error);
  if (progId.empty()) return failWith(CO_E_CLASSSTRING, "No class name given");
  const auto text = store.value(std::string(progId) + "\\CLSID");
  // A missing entry and text that is not a valid GUID both end as an empty optional, and so give
  // the same error.
  const auto parsed = text ? parseGuid(*text) : std::nullopt;
  if (!parsed) return failWith(CO_E_CLASSSTRING, "No class is registered as " + std::string(progId));
  *clsid = *parsed;
  return S_OK;
}

}  // namespace velmo::com
