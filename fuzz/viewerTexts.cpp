// The text messages between the client control and its viewer, read at either end: what a
// viewer sends the control and what the control sends the viewer; and the values the control
// refuses to put into its own texts and command line.
// Input: the text.

#include <stdexcept>

#include "contract/viewer/ViewerCommandLine.h"
#include "contract/viewer/ViewerTexts.h"

using namespace velmo::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadViewerText(text);
  try {
    const auto request = ReadControlText(text);
    if (request.kind == ControlTextRequest::record) {
      // What the viewer reads the control can write again.
      const auto& r = request.recording;
      const auto again = ReadControlText(RecordText(r.file, r.frameTime, r.codec, r.audio, r.video, r.autoSize,
                                                    std::to_string(r.width), std::to_string(r.height)));
      if (again.kind != ControlTextRequest::record || again.recording.file != r.file) __builtin_trap();
    }
  } catch (const std::exception&) {  // a RECORD text the viewer refuses
  }
  try {
    RefuseSeparator(text, ",", "file");
    SnapText(text);
  } catch (const std::invalid_argument&) {
  }
  try {
    RefuseSeparator(text, "$$,", "chat");
    ChatText(text);
  } catch (const std::invalid_argument&) {
  }
  try {
    ViewerCallArguments call;
    call.ip = text;
    call.authenticationdatatosend = text;
    ViewerCommandLineFor(call);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
