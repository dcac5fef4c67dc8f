#pragma once
// Opening an X connection. A busy server refuses a connection now and then (every client slot
// taken while other programs are still closing theirs), so a refusal is tried again for a while.

typedef struct _XDisplay Display;

namespace velmo::desktop {

// The connection to display name (nullptr: $DISPLAY); nullptr when the server has refused or
// not answered for about two seconds.
Display* openX11Display(const char* name);

}  // namespace velmo::desktop
