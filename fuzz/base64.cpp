// Base64 text as the configuration and the controls receive it; and any bytes encoded read
// back as the same bytes.
// Input: the text (and the bytes).

#include "platform/base/base64.h"

using namespace velmo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = base64Decode(text)) base64Encode(std::span<const uint8_t>(*bytes));
  const auto back = base64Decode(base64Encode(std::span<const uint8_t>(data, size)));
  if (!back || *back != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  return 0;
}
