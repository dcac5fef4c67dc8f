// The viewer's decode path: a decoder of the size a server's FormatInfo names (any the viewer
// accepts), fed coded frames of any size, and started again at a new size between frames as
// the viewer does at every FormatInfo.
// Input: the decoder's width and height (two bytes each, little-endian, folded into 1..2048 and
// 1..1152), then frames, each after its length (two bytes); what is left is the last frame. A
// length with its top bit set (0x8000 and above) is no frame: a new width and height follow.

#include "fuzz/fuzzInput.h"
#include "platform/zolcodec/zolcodec.h"

#include <cstring>

namespace {

volatile int blackPictures = 0;

struct Size {
  int32_t width, height;
};

Size readSize(velmo::fuzz::FuzzInput& input) {
  const int32_t width = 1 + input.u16() % 2048;
  const int32_t height = 1 + input.u16() % 1152;
  return {width, height};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  Size picture = readSize(input);
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (CodecInitDecoder(&in, &out, picture.width, picture.height) == 0) __builtin_trap();
  for (int frames = 0; !input.empty() && frames < 16; ++frames) {
    std::size_t length = input.u16();
    if (length & 0x8000) {
      picture = readSize(input);
      CodecFreeDecoder();
      if (CodecInitDecoder(&in, &out, picture.width, picture.height) == 0) __builtin_trap();
      continue;
    }
    std::string_view rest = input.rest();
    if (length == 0 || length > rest.size()) length = rest.size();
    std::memcpy(in, rest.data(), length);
    if (CodecDecodeFrame(static_cast<int32_t>(length)) == 1) {
      // The whole picture is there to be read, and every byte of it set (a branch on each
      // byte is what makes valgrind tell of uninitialised ones).
      const std::size_t bytes = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3;
      uint8_t all = 0;
      for (std::size_t i = 0; i < bytes; ++i) all = static_cast<uint8_t>(all | out[i]);
      if (all == 0) blackPictures = blackPictures + 1;
    }
    velmo::fuzz::FuzzInput after(reinterpret_cast<const uint8_t*>(rest.data()) + length, rest.size() - length);
    input = after;
  }
  CodecFreeDecoder();
  return 0;
}
