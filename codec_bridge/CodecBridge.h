#pragma once
// The bridge's state and steps over a table of codec calls, so that the exports forward to the
// outside codec and tests can put a fake codec in its place.

#include <cstddef>
#include <cstdint>

namespace velmo::codec_bridge {

struct CodecOps {
  int32_t (*initEncoder)(uint8_t** inputBuffer, uint8_t** outputBuffer, int32_t width, int32_t height);
  void (*setLevel)(int32_t level);
  void (*freeEncoder)();
  int32_t (*encodeKeyFrame)();
  int32_t (*encodeInterFrame)();
  int32_t (*initDecoder)(uint8_t** inputBuffer, uint8_t** outputBuffer, int32_t width, int32_t height);
  int32_t (*decodeFrame)(int32_t length);
  void (*freeDecoder)();
  // Capacity of the encoder's output and of the decoder's input buffer.
  std::size_t codedFrameCapacity;
};

class CodecBridge {
public:
  explicit CodecBridge(const CodecOps& ops) : ops_(ops) {}

  int32_t startEncoder(int32_t level, int32_t width, int32_t height);
  int32_t startDecoder(int32_t level, int32_t width, int32_t height);
  int32_t encode(int32_t keyFrame, const void* source, void* destination, int32_t length);
  int32_t decode(const void* source, void* destination, int32_t length);
  int32_t endEncoder();
  int32_t endDecoder();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t level() const { return level_; }

private:
  // One direction of the codec, with the capacities of the buffers it was started with.
  struct Side {
    bool started = false;
    uint8_t* input = nullptr;
    uint8_t* output = nullptr;
    std::size_t inputCapacity = 0;
    std::size_t outputCapacity = 0;
  };

  int32_t start(Side& side, bool encoder, int32_t level, int32_t width, int32_t height);

  CodecOps ops_;
  int32_t width_ = 320;
  int32_t height_ = 240;
  int32_t level_ = 5;
  Side encoder_;
  Side decoder_;
};

}  // namespace velmo::codec_bridge
