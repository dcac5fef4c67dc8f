// The session stream as a viewer or a server reads it: bytes in pieces of any size, cut into
// messages, whose FormatInfo and AuthInfo payloads are read.
// Input: one byte of piece size (0: all at once), then the stream.

#include "contract/session/SessionDocuments.h"
#include "contract/session/SessionProtocol.h"
#include "fuzz/fuzzInput.h"

using namespace velmo::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const std::size_t piece = input.byte();
  std::string_view stream = input.rest();
  SessionReassembly reassembly;
  int handled = 0;
  const auto handler = [&](const SessionMessage& m) {
    if (static_cast<int64_t>(m.Payload.size()) > MaxPayloadLen(m.MsgType)) __builtin_trap();
    if (m.MsgType == smVideoFormat) {
      if (const auto info = ReadFormatInfo(m.Payload)) ParseVideoFormat(info->videoformat);
    } else if (m.MsgType == smAuthRequest) {
      if (const auto auth = ReadAuthInfo(m.Payload)) DecimalOrZero(auth->cbport);
    }
    // Now and then the connection goes away in the middle of a feed.
    return ++handled % 7 != 0;
  };
  while (!stream.empty()) {
    const std::size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size());
    if (reassembly.feed(stream.substr(0, n), handler) == SessionReassembly::Result::Broken) break;
    stream.remove_prefix(n);
  }
  return 0;
}
