#pragma once
// What an in-process server library needs for its four exports. A control library keeps one
// InprocServer as a function-local static and forwards:
//
//   extern "C" HRESULT DllGetClassObject(const CLSID& c, const IID& i, void** o) { return server().getClassObject(c, i, o); }
//   extern "C" HRESULT DllCanUnloadNow() { return server().canUnloadNow(); }
//   extern "C" HRESULT DllRegisterServer() { return server().registerServer(); }
//   extern "C" HRESULT DllUnregisterServer() { return server().unregisterServer(); }

#include "platform/com/classFactory.h"
#include "platform/com/controlRegistration.h"

namespace velmo::com {

class InprocServer {
public:
  InprocServer(ControlRegistration registration, ClassFactory::Create create)
      : registration_(std::move(registration)), create_(std::move(create)) {}

  HRESULT getClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != registration_.clsid) return CLASS_E_CLASSNOTAVAILABLE;
    return makeObject<ClassFactory>(usage_, create_)->QueryInterface(iid, object);
  }
  HRESULT canUnloadNow() const { return usage_.inUse() ? S_FALSE : S_OK; }
  // Registers the library that holds this object (a static of the control library).
  HRESULT registerServer() {
    const std::string path = libraryPathOf(this);
    if (path.empty()) return failWith(SELFREG_E_CLASS, "cannot find the control library's own path");
    return registerControl(registration_, path);
  }
  HRESULT unregisterServer() { return unregisterControl(registration_); }

  ModuleUsage& usage() { return usage_; }
  const ControlRegistration& registration() const { return registration_; }

private:
  ControlRegistration registration_;
  ClassFactory::Create create_;
  ModuleUsage usage_;
};

}  // namespace velmo::com
