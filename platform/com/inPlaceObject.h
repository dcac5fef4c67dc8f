#pragma once
// IOleInPlaceObject: how a container places an in-place control. It gives the control's position
// and size in its own pixels (SetObjectRects) and may ask for the control's window.

#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace velmo::com {

struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

class IOleWindow : public IUnknown {
public:
  static constexpr IID iid = guidLiteral("{00000114-0000-0000-C000-000000000046}");
  // The control's X window; 0 without a display.
  virtual HRESULT GetWindow(uint64_t* window) = 0;
  virtual HRESULT ContextSensitiveHelp(VARIANT_BOOL enterMode) = 0;
};

class IOleInPlaceObject : public IOleWindow {
public:
  static constexpr IID iid = guidLiteral("{00000113-0000-0000-C000-000000000046}");
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;
  // The control takes position's place and size (clip is not used); E_INVALIDARG for a
  // rectangle of no size or one larger than 16384 pixels a side.
  virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;
};

// The largest side SetObjectRects takes.
inline constexpr int32_t kMaxControlSide = 16384;

}  // namespace velmo::com
