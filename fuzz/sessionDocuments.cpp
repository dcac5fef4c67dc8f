// The XML payloads of the session: FormatInfo and AuthInfo as received, the frame size text,
// the port texts; and a frame size written from two numbers reads back as those numbers.
// Input: the payload.

#include <cstring>

#include "contract/session/SessionDocuments.h"

using namespace velmo::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (const auto info = ReadFormatInfo(payload)) ParseVideoFormat(info->videoformat);
  if (const auto auth = ReadAuthInfo(payload)) {
    DecimalOrZero(auth->cbport);
    DecimalOrZero(auth->cbaport);
    // What the server reads it can write again.
    if (!ReadAuthInfo(WriteAuthInfo(*auth))) __builtin_trap();
  }
  ParseVideoFormat(payload);
  DecimalOrZero(payload);
  if (size >= 8) {
    int32_t width, height;
    std::memcpy(&width, data, 4);
    std::memcpy(&height, data + 4, 4);
    const auto written = ReadFormatInfo(WriteFormatInfo(width, height));
    if (!written) __builtin_trap();
    const auto parsed = ParseVideoFormat(written->videoformat);
    if (width > 0 && height > 0 && (!parsed || parsed->width != width || parsed->height != height)) __builtin_trap();
  }
  return 0;
}
