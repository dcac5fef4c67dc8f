/*
 * Lets a container place the form and ask for its window, with the calls passed on to the form
 * that Derived supplies. Both working methods test their pointer first, then the calling thread,
 * and touch the form last.
 */
#pragma once
// IOleInPlaceObject over Derived::activeForm(): a container gives the control its place and size.
// A control lists it among its interfaces: ComObject<..., forms::InPlaceObjectImpl<TControl>>.

#include <cstdint>

#include "platform/com/dispatchTable.h"
#include "platform/com/inPlaceObject.h"
#include "platform/forms/form.h"
#include "platform/forms/surface.h"

namespace velmo::forms {

template <class Derived>
class InPlaceObjectImpl : public com::IOleInPlaceObject {
public:
  com::HRESULT GetWindow(uint64_t* window) override {
    if (!window) return com::E_POINTER;
    if (const com::HRESULT hr = thread_.check(); com::FAILED(hr)) return hr;
    // A form without a surface is no error: the caller gets window 0 and S_OK.
    Surface* surface = form().surface();
    *window = surface ? surface->window() : 0;
    return com::S_OK;
  }
  com::HRESULT ContextSensitiveHelp(com::VARIANT_BOOL) override { return com::E_NOTIMPL; }
  com::HRESULT InPlaceDeactivate() override { return com::E_NOTIMPL; }
  com::HRESULT UIDeactivate() override { return com::E_NOTIMPL; }
  com::HRESULT ReactivateAndUndo() override { return com::E_NOTIMPL; }
  com::HRESULT SetObjectRects(const com::RECT* position, const com::RECT*) override {
    if (!position) return com::E_POINTER;
    if (const com::HRESULT hr = thread_.check(); com::FAILED(hr)) return hr;
    // Widened before subtracting: left -2000000000 and right 2000000000 give 4000000000, more than
    // a 32-bit int holds. The range test then comes before the narrowing to int.
    const int64_t width = int64_t(position->right) - position->left;
    const int64_t height = int64_t(position->bottom) - position->top;
    if (width < 1 || height < 1 || width > com::kMaxControlSide || height > com::kMaxControlSide)
      return com::E_INVALIDARG;
    return com::safeCall([&] { form().setBounds({position->left, position->top, int(width), int(height)}); });
  }

protected:
  // Protected and not virtual, so an object can't be deleted through this base.
  ~InPlaceObjectImpl() = default;

private:
  Form& form() { return static_cast<Derived*>(this)->activeForm(); }
  com::ApartmentThread thread_;
};

}  // namespace velmo::forms
