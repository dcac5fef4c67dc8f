#pragma once
// The codec bridge libzolvideoext: six plain exports over the outside H.263 codec. One frame
// size and one level per process, shared by encoder and decoder (the last start wins); no
// lock: callers keep Encode and a restart on one thread or under one lock.
//
// Raw frames are width x height x 3 bytes of bottom-up BGR; coded frames are H.263.

#include <cstdint>

extern "C" {

// Sets the shared width, height and level, then starts the encoder (decoder). 0 on success,
// -1 when the codec refuses the size (the shared values are replaced all the same).
int32_t StartEncoder(int32_t level, int32_t width, int32_t height);
int32_t StartDecoder(int32_t level, int32_t width, int32_t height);

// Codes length bytes of raw frame from source (a key frame when keyFrame is non-zero) and
// copies the coded frame to destination, which must hold kZolMaxCodedFrameBytes. Returns the
// coded byte count; 0, writing nothing, when no encoder runs, when length exceeds the running
// encoder's picture, or when the coded frame would exceed kZolMaxCodedFrameBytes.
int32_t Encode(int32_t keyFrame, const void* source, void* destination, int32_t length);

// Decodes length bytes of coded frame from source and copies the picture (width x height x 3
// bytes of the shared size, never more than the running decoder's picture) to destination,
// also when the frame did not decode. Returns 1 when the frame decoded, 0 when not. A length
// above kZolMaxCodedFrameBytes (or negative) is refused (0, the previous picture is copied);
// with no decoder running it returns 0 and writes nothing.
int32_t Decode(const void* source, void* destination, int32_t length);

// Stop the encoder (decoder); 0.
int32_t EndEncoder();
int32_t EndDecoder();

}  // extern "C"

// The largest coded frame: Encode's destination capacity and Decode's input bound.
inline constexpr int32_t kZolMaxCodedFrameBytes = 1000000;

// Function types for callers that resolve the exports by name (dlsym).
using ZolStartFn = int32_t (*)(int32_t level, int32_t width, int32_t height);
using ZolEncodeFn = int32_t (*)(int32_t keyFrame, const void* source, void* destination, int32_t length);
using ZolDecodeFn = int32_t (*)(const void* source, void* destination, int32_t length);
using ZolEndFn = int32_t (*)();
