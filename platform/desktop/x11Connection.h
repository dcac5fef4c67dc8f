#pragma once
// Opening an X connection. A busy server refuses a connection now and then (every client slot
// taken while other programs are still closing theirs), so that refusal, and a server that does
// not answer, are tried again for a while; a refused authorisation is not.

typedef struct _XDisplay Display;

namespace velmo::desktop {

// The connection to display name (nullptr: $DISPLAY); nullptr when the server has refused or
// not answered for about two seconds, said once a process in one line with the server's reason.
Display* openX11Display(const char* name);

}  // namespace velmo::desktop
