// The viewer's session with the real codec bridge, so that real frames are decoded at the
// sizes a server's FormatInfo chooses (input as fuzz/viewerSessionDriver.h reads it).

#include "fuzz/viewerSessionDriver.h"
#include "viewer/ViewerBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::runViewerSession(data, size, velmo::viewer::LoadInstalledDecoderBridge);
  return 0;
}
