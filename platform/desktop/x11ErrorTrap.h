#pragma once
// Inside the X11 backend: catches X errors from its construction to its end (after a sync), so a
// call on a window that another program destroyed is a failure, not the end of this process.
// Errors outside any trap are dropped; the handler is one for the process.

typedef struct _XDisplay Display;

namespace velmo::desktop {

class XErrorTrap {
public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Syncs and tells whether an error arrived since the trap was set.
  bool failed();
  int lastError() const { return error_; }

  // Installs the process's handler (once); before the first connection is opened.
  static void install();

private:
  Display* display_;
  XErrorTrap* outer_;
  int error_ = 0;
  friend struct XErrorTrapAccess;
};

}  // namespace velmo::desktop
