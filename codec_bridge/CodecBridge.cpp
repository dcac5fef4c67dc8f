/*
 * Moves frames between a caller's memory and the buffers of a codec reached through a table of
 * calls. A start obtains the input and output buffers of one direction; encode and decode then
 * copy in, run the codec and copy out, and an end frees that direction and forgets its buffers.
 * Width, height and level are shared by both directions, so the last start of either sets them.
 * Starts report failure as -1, encode and decode as 0.
 */
#include "codec_bridge/CodecBridge.h"

#include <algorithm>
#include <cstring>

#include "codec_bridge/zolvideoext.h"

namespace velmo::codec_bridge {

namespace {

// Three bytes a pixel, widened before the product: 176 x 144 gives 76032. A result of 0 marks a
// size that cannot be used.
std::size_t pictureBytes(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
}

}  // namespace

int32_t CodecBridge::start(Side& side, bool encoder, int32_t level, int32_t width, int32_t height) {
  // Stored before any check, so a failed start still changes what decode copies next. The codec
  // itself hears of the level only after a successful init.
  width_ = width;
  height_ = height;
  level_ = level;
  // No codec takes a size that is not positive; a running one stays as it is.
  if (pictureBytes(width, height) == 0) return -1;
  uint8_t* input = nullptr;
  uint8_t* output = nullptr;
  const int32_t started = encoder ? ops_.initEncoder(&input, &output, width, height)
                                  : ops_.initDecoder(&input, &output, width, height);
  // A failed init leaves the codec's running side (and its buffers) as they were.
  if (started == 0 || input == nullptr || output == nullptr) return -1;
  side.started = true;
  side.input = input;
  side.output = output;
  // The two directions mirror each other: the encoder takes a raw picture and gives coded bytes,
  // the decoder the reverse.
  side.inputCapacity = encoder ? pictureBytes(width, height) : ops_.codedFrameCapacity;
  side.outputCapacity = encoder ? ops_.codedFrameCapacity : pictureBytes(width, height);
  ops_.setLevel(level);
  return 0;
}

int32_t CodecBridge::startEncoder(int32_t level, int32_t width, int32_t height) {
  return start(encoder_, true, level, width, height);
}

int32_t CodecBridge::startDecoder(int32_t level, int32_t width, int32_t height) {
  return start(decoder_, false, level, width, height);
}

// The destination's size is not passed in, so the caller must provide room for
// kZolMaxCodedFrameBytes.
int32_t CodecBridge::encode(int32_t keyFrame, const void* source, void* destination, int32_t length) {
  if (!encoder_.started || source == nullptr || destination == nullptr || length < 0 ||
      static_cast<std::size_t>(length) > encoder_.inputCapacity) {
    return 0;
  }
  std::memcpy(encoder_.input, source, static_cast<std::size_t>(length));
  const int32_t n = keyFrame != 0 ? ops_.encodeKeyFrame() : ops_.encodeInterFrame();
  // The codec's count is checked before the copy, as it may be negative or exceed the buffer.
  const std::size_t limit = std::min(encoder_.outputCapacity, static_cast<std::size_t>(kZolMaxCodedFrameBytes));
  if (n <= 0 || static_cast<std::size_t>(n) > limit) return 0;
  std::memcpy(destination, encoder_.output, static_cast<std::size_t>(n));
  return n;
}

// The picture is copied out even when the input is refused or the codec fails; the caller then
// gets what the output buffer holds, and the result tells the difference.
int32_t CodecBridge::decode(const void* source, void* destination, int32_t length) {
  if (!decoder_.started || destination == nullptr) return 0;
  int32_t result = 0;
  const std::size_t limit = std::min(decoder_.inputCapacity, static_cast<std::size_t>(kZolMaxCodedFrameBytes));
  if (source != nullptr && length >= 0 && static_cast<std::size_t>(length) <= limit) {
    std::memcpy(decoder_.input, source, static_cast<std::size_t>(length));
    result = ops_.decodeFrame(length);
  }
  // The shared size may be another side's; never more than the decoder's picture.
  const std::size_t bytes = std::min(pictureBytes(width_, height_), decoder_.outputCapacity);
  // With a decoder of 176 x 144 and a later encoder start at 320 x 240, the smaller of 230400 and
  // 76032 is copied.
  std::memcpy(destination, decoder_.output, bytes);
  return result;
}

int32_t CodecBridge::endEncoder() {
  ops_.freeEncoder();
  // Clears the pointers to the freed buffers, so a later encode returns 0 until a new start.
  encoder_ = Side{};
  return 0;
}

int32_t CodecBridge::endDecoder() {
  ops_.freeDecoder();
  decoder_ = Side{};
  return 0;
}

}  // namespace velmo::codec_bridge
