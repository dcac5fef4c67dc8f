/*
 * Makes objects through the stored create function and counts server locks in the shared
 * ModuleUsage.
 */
#include "platform/com/classFactory.h"

#include "platform/com/dispatchTable.h"

namespace velmo::com {

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  // Holds its own reference until return, so an object lacking the requested interface is released
  // again.
  ComPtr<IUnknown> created;
  const HRESULT hr = safeCall([&] { created = create_(); });
  if (FAILED(hr)) return hr;
  if (!created) return failWith(E_UNEXPECTED, "The class factory made no object");
  return created->QueryInterface(iid, object);
}

HRESULT ClassFactory::LockServer(int lock) {
  if (lock) {
    usage_.lock();
  } else {
    usage_.unlock();
  }
  return S_OK;
}

}  // namespace velmo::com
