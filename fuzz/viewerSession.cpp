// The viewer's session with a fake decoder bridge, which paints a frame's first three bytes:
// the stream, the texts, socket errors and timers (see fuzz/viewerSessionDriver.h).

#include "fuzz/viewerSessionDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> bridgeLog;
  velmo::fuzz::runViewerSession(data, size, [&bridgeLog]() -> std::unique_ptr<velmo::viewer::DecoderBridge> {
    return std::make_unique<velmo::viewer::testing::FakeBridge>(&bridgeLog);
  });
  return 0;
}
