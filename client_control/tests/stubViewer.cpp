// A stand-in for the viewer in the control's tests: it publishes a "tfrmmain" window (an
// unmapped X window when there is a display), joins the channel of field 12, writes its
// fields to $STUB_VIEWER_ARGV, answers "CLOSE" with "DISCONNECTED" and ends, unless field 4
// is "ignore-close"; with field 4 "end-at-once" it ends before its window appears. "EXIT" ends it
// without a word. A "RECORD," text for the file "refused.avi" is answered as not done.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "components/ssSimpleIPC.h"
#include "contract/viewer/ViewerNames.h"
#include "contract/viewer/ViewerTexts.h"
#include "platform/desktop/window.h"
#include "platform/desktop/xDesktop.h"
#include "platform/loop/loop.h"

int main(int argc, char** argv) {
  using namespace velmo;
  if (const char* file = std::getenv("STUB_VIEWER_ARGV")) {
    if (FILE* out = std::fopen(file, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
      std::fclose(out);
    }
  }
  if (argc < 14) return 2;
  if (std::strcmp(argv[4], "end-at-once") == 0) return 3;
  const bool ignoreClose = std::strcmp(argv[4], "ignore-close") == 0;
  auto& loop = loop::Loop::forThisThread();
  components::TssSimpleIPC parent;
  parent.setIPCName(argv[12]);
  parent.OnTextMsgRecieved = [&](components::TssSimpleIPC& self, const std::string& text) {
    if (text == "EXIT") loop.quit();
    if (text.rfind("RECORD,refused.avi,", 0) == 0) self.AnswerNotDone();
    if (text == viewer::kCloseText && !ignoreClose) {
      self.SendText(viewer::kDisconnectedText);
      loop.quit();
    }
  };
  desktop::XDesktop x;
  desktop::XWindowParams params;
  params.className = viewer::kMainWindowClass;
  params.width = 50;
  params.height = 40;
  const uint64_t xid = x.hasDisplay() ? x.createWindow(params) : 0;
  x.sync();
  desktop::Window window(viewer::kMainWindowClass, "stub");
  window.setXWindow(xid);
  loop.run();
  return 0;
}
