// The six exports of libzolvideoext, forwarding to the outside codec library.

#include "codec_bridge/zolvideoext.h"

#include "codec_bridge/CodecBridge.h"
#include "platform/zolcodec/zolcodec.h"

static_assert(kZolMaxCodedFrameBytes == kZolCodecCodedFrameCapacity,
              "the bridge's frame bound is the codec library's buffer");

namespace {

// All six exports share this one object, which carries the state from a start call to the later
// encode and decode calls. It is built on the first call, not when the library is loaded.
velmo::codec_bridge::CodecBridge& bridge() {
  static velmo::codec_bridge::CodecBridge state(
      velmo::codec_bridge::CodecOps{CodecInitEncoder, CodecSetLevel, CodecFreeEncoder, CodecEncodeKeyFrame,
                                    CodecEncodeInterFrame, CodecInitDecoder, CodecDecodeFrame, CodecFreeDecoder,
                                    static_cast<std::size_t>(kZolCodecCodedFrameCapacity)});
  return state;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int32_t StartEncoder(int32_t level, int32_t width, int32_t height) {
  return bridge().startEncoder(level, width, height);
}

int32_t StartDecoder(int32_t level, int32_t width, int32_t height) {
  return bridge().startDecoder(level, width, height);
}

int32_t Encode(int32_t keyFrame, const void* source, void* destination, int32_t length) {
  return bridge().encode(keyFrame, source, destination, length);
}

int32_t Decode(const void* source, void* destination, int32_t length) {
  return bridge().decode(source, destination, length);
}

int32_t EndEncoder() { return bridge().endEncoder(); }

int32_t EndDecoder() { return bridge().endDecoder(); }

}  // extern "C"
#pragma GCC visibility pop
