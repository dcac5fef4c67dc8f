// A library with three of the bridge's four entry points, for the loader's error texts.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int32_t StartDecoder(int32_t, int32_t, int32_t) { return 0; }
__attribute__((visibility("default"))) int32_t EndDecoder() { return 0; }
__attribute__((visibility("default"))) int32_t Decode(const void*, void*, int32_t) { return 0; }
}
