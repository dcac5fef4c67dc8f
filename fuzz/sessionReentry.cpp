// The session reassembly entered again from its own handler, as a connection's handlers do: a
// nested read feeds the next bytes of the same stream, a handler stops the cutting (the
// connection goes away) or destroys the reassembly. The messages handled must be those of a
// plain reading of the stream, in order, none twice, and the bytes kept those not yet whole.
// Input: one byte of piece size (0: all at once), one byte n, n action bytes (message k takes
// action k mod n: bit 0 feeds the next piece from inside, bit 1 stops, the bits 2 to 4 all set
// destroy), then the stream.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzzInput.h"
#include "contract/session/SessionProtocol.h"

using namespace velmo::session;

namespace {

using Message = std::pair<int32_t, std::string>;

int32_t rawInt(std::string_view bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return static_cast<int32_t>(value);
}

// The stream read the plain way: messages one after the other until a broken header or bytes
// that are not yet a whole message.
struct PlainReading {
  std::vector<Message> messages;
  bool broken = false;
  std::size_t leftover = 0;
};

PlainReading readPlainly(std::string_view stream) {
  PlainReading plain;
  std::size_t pos = 0;
  while (stream.size() - pos >= kSessionHeaderBytes) {
    const int32_t type = rawInt(stream, pos);
    const int32_t length = rawInt(stream, pos + 4);
    if (length < 0 || length > MaxPayloadLen(type)) {
      plain.broken = true;
      return plain;
    }
    if (stream.size() - pos - kSessionHeaderBytes < static_cast<std::size_t>(length)) break;
    plain.messages.emplace_back(type, std::string(stream.substr(pos + kSessionHeaderBytes, length)));
    pos += kSessionHeaderBytes + static_cast<std::size_t>(length);
  }
  plain.leftover = stream.size() - pos;
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const std::size_t pieceSize = input.byte();
  std::string actions;
  for (std::size_t n = input.byte(); n > 0 && !input.empty(); --n) actions += static_cast<char>(input.byte());
  const std::string_view stream = input.rest();
  const PlainReading plain = readPlainly(stream);

  auto reassembly = std::make_unique<SessionReassembly>();
  std::size_t fed = 0;
  const auto nextPiece = [&] {
    const std::size_t n = pieceSize == 0 ? stream.size() - fed : std::min(pieceSize, stream.size() - fed);
    const std::string_view piece = stream.substr(fed, n);
    fed += n;
    return piece;
  };
  std::vector<Message> handled;
  bool destroyed = false;
  SessionReassembly::Handler handler = [&](const SessionMessage& m) {
    const std::size_t k = handled.size();
    handled.emplace_back(m.MsgType, std::string(m.Payload));
    const uint8_t action = actions.empty() ? 0 : static_cast<uint8_t>(actions[k % actions.size()]);
    // Bytes appended from inside are handled by the feed under way, after this message.
    if ((action & 1) != 0 && fed < stream.size()) {
      if (reassembly->feed(nextPiece(), handler) != SessionReassembly::Result::Ok) __builtin_trap();
    }
    if ((action & 0x1c) == 0x1c) {
      reassembly.reset();
      destroyed = true;
      return false;
    }
    return (action & 2) == 0;
  };

  bool broken = false;
  // Stops leave whole messages buffered: empty feeds go on with them, a bounded number of times.
  for (std::size_t feeds = 0; feeds < stream.size() + handled.size() + 2 && !destroyed && !broken; ++feeds) {
    const bool more = fed < stream.size();
    const auto result = reassembly->feed(more ? nextPiece() : std::string_view(), handler);
    if (result == SessionReassembly::Result::Broken) broken = true;
    if (result == SessionReassembly::Result::Ok && !more) break;
  }

  // What was handled is the plain reading, or the start of it when the reassembly went away.
  if (handled.size() > plain.messages.size()) __builtin_trap();
  for (std::size_t i = 0; i < handled.size(); ++i) {
    if (handled[i] != plain.messages[i]) __builtin_trap();
  }
  if (destroyed) return 0;
  if (broken != plain.broken || handled.size() != plain.messages.size()) __builtin_trap();
  if (!broken && reassembly->bufferedBytes() != plain.leftover) __builtin_trap();
  if (broken && reassembly->bufferedBytes() != 0) __builtin_trap();
  return 0;
}
