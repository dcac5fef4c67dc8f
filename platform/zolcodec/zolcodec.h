#pragma once
// The outside H.263 codec library (libzolcodec): one encoder and one decoder per process,
// each owning its frame buffers from its init until its free. Raw pictures are 24-bit
// bottom-up BGR, width x height x 3 bytes; coded frames are H.263 (H.263+ picture headers
// for the sizes plain H.263 lacks).

#include <cstdint>

extern "C" {

// Starts the encoder for width x height (each a multiple of 4, at most 2048 x 1152) and stores
// the addresses of its input buffer (width x height x 3 bytes) and output buffer
// (kZolCodecCodedFrameCapacity bytes). Non-zero on success; 0 on failure, leaving a running
// encoder and both pointers untouched.
int32_t CodecInitEncoder(uint8_t** inputBuffer, uint8_t** outputBuffer, int32_t width, int32_t height);

// Quality level of the codec started last: the fixed quantiser, clamped to 2..31.
void CodecSetLevel(int32_t level);

void CodecFreeEncoder();

// Codes the picture in the input buffer into the output buffer; the byte count, 0 on failure.
int32_t CodecEncodeKeyFrame();
int32_t CodecEncodeInterFrame();

// Starts the decoder for pictures of width x height (1..2048 x 1..1152); its input buffer holds
// kZolCodecCodedFrameCapacity bytes, its output buffer width x height x 3 bytes (black until
// the first picture). Non-zero on success; 0 on failure, leaving a running decoder untouched.
int32_t CodecInitDecoder(uint8_t** inputBuffer, uint8_t** outputBuffer, int32_t width, int32_t height);

// Decodes the length bytes in the input buffer. 1 when a picture was decoded into the output
// buffer (scaled to the decoder's size when the stream carries another), 0 when not: the
// output buffer then keeps the previous picture.
int32_t CodecDecodeFrame(int32_t length);

void CodecFreeDecoder();

}  // extern "C"

// Capacity of the encoder's output buffer and of the decoder's input buffer: the largest coded
// frame the session protocol carries.
inline constexpr int32_t kZolCodecCodedFrameCapacity = 1000000;
