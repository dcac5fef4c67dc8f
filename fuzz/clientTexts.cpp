// The texts a viewer sends its client control, and the values the control refuses to put into
// its own texts.
// Input: the text.

#include <stdexcept>

#include "client_control/ClientTexts.h"

using namespace velmo::client_control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadViewerText(text);
  try {
    RefuseSeparator(text, ",", "file");
    RecordText(text, 40, "MJPG", true, true, false, "320", "240");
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
