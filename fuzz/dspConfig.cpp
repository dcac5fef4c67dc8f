// The DSP automation's configuration text, loaded after a chunk has been processed, then
// more chunks, and the saved text loaded again.
// Input: one byte of sample format (bits 0-1: 8, 16, 24 or 32 bits; bits 2-3: 1 to 4
// channels), then the text.

#include <cmath>
#include <vector>

#include "fuzz/fuzzInput.h"
#include "media/unaDSPLibAutomation.h"

using namespace velmo::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const uint8_t format = input.byte();
  const int32_t bits = 8 * (1 + (format & 3));
  const int32_t channels = 1 + ((format >> 2) & 3);
  const std::string text(input.rest());

  std::vector<uint8_t> chunk(960);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<uint8_t>(static_cast<int>(127 * std::sin(static_cast<double>(i) / 5.0)));
  unaDspDLibRoot root;
  unaDSPLibAutomat automat(root);
  automat.addObject(UNADSPDL_LD);
  automat.setSampleFormat(8000, bits, channels);
  automat.processChunk(chunk.data(), static_cast<uint32_t>(chunk.size()));
  automat.loadConfig(text);
  automat.processChunk(chunk.data(), static_cast<uint32_t>(chunk.size()), -1, -1, true);
  automat.processChunk(chunk.data(), static_cast<uint32_t>(chunk.size()) / 2);
  std::string saved;
  automat.saveConfig(saved);
  automat.loadConfig(saved);
  automat.processChunk(chunk.data(), static_cast<uint32_t>(chunk.size()));
  for (int32_t c = 0; c < channels; ++c) {
    const float* out = nullptr;
    int32_t len = 0;
    if (automat.getChannelBuffers(c, out, len) == 0 && len > 0 && out != nullptr) {
      volatile float last = out[len - 1];
      (void)last;
    }
  }
  return 0;
}
