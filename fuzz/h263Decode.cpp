// The viewer's decode path: a decoder of the size a server's FormatInfo names (any the viewer
// accepts), fed coded frames of any size.
// Input: the decoder's width and height (two bytes each, little-endian, folded into 1..2048 and
// 1..1152), then frames, each after its length (two bytes); what is left is the last frame.

#include "fuzz/fuzzInput.h"
#include "platform/zolcodec/zolcodec.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const int32_t width = 1 + input.u16() % 2048;
  const int32_t height = 1 + input.u16() % 1152;
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (CodecInitDecoder(&in, &out, width, height) == 0) __builtin_trap();
  for (int frames = 0; !input.empty() && frames < 16; ++frames) {
    std::size_t length = input.u16();
    std::string_view rest = input.rest();
    if (length == 0 || length > rest.size()) length = rest.size();
    std::memcpy(in, rest.data(), length);
    if (CodecDecodeFrame(static_cast<int32_t>(length)) == 1) {
      // The whole picture is there to be read.
      volatile uint8_t last = out[static_cast<std::size_t>(width) * height * 3 - 1];
      (void)last;
    }
    velmo::fuzz::FuzzInput after(reinterpret_cast<const uint8_t*>(rest.data()) + length, rest.size() - length);
    input = after;
  }
  CodecFreeDecoder();
  return 0;
}
