/*
 * Frames outgoing messages and cuts incoming bytes back into messages. Two ways of cutting exist:
 * CutFrame works on a caller's own string and applies no upper length limit, while
 * SessionReassembly::feed checks each length against the type's maximum and the current limit.
 * feed can be re-entered or its object destroyed from inside the handler; dispatching_, pending_
 * and destroyed_ carry that state between the calls.
 */
#include "contract/session/SessionProtocol.h"

#include <algorithm>

namespace velmo::session {

namespace {

// Needs 4 readable bytes. Going through unsigned char keeps a byte such as 0xFF from
// sign-extending over the higher ones.
int32_t readRawInt(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

void writeRawInt(char* bytes, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  bytes[0] = static_cast<char>(v & 0xFF);
  bytes[1] = static_cast<char>((v >> 8) & 0xFF);
  bytes[2] = static_cast<char>((v >> 16) & 0xFF);
  bytes[3] = static_cast<char>((v >> 24) & 0xFF);
}

}  // namespace

int32_t MaxPayloadLen(int32_t msgType) { return msgType == smVideoFrame ? kMaxFramePayloadLen : kMaxOtherPayloadLen; }

std::string IntToRawBytes(int32_t value) {
  std::string bytes(4, '\0');
  writeRawInt(bytes.data(), value);
  return bytes;
}

int64_t FrameSize(std::string_view buffer) {
  if (buffer.size() < kSessionHeaderBytes) return -1;
  // The sum is made in 64 bits: a length of 2147483647 gives 2147483655 instead of overflowing. A
  // length of -1 gives 7, which HasCompleteFrame rejects as below the header size.
  return static_cast<int64_t>(readRawInt(buffer.data() + 4)) + static_cast<int64_t>(kSessionHeaderBytes);
}

bool HasCompleteFrame(std::string_view buffer) {
  if (buffer.size() < kSessionHeaderBytes) return false;
  const int64_t size = FrameSize(buffer);
  return size >= static_cast<int64_t>(kSessionHeaderBytes) && static_cast<int64_t>(buffer.size()) >= size;
}

bool CutFrame(std::string& buffer, std::string& message) {
  if (!HasCompleteFrame(buffer)) return false;
  const auto size = static_cast<std::size_t>(FrameSize(buffer));
  message.assign(buffer, 0, size);
  buffer.erase(0, size);
  return true;
}

void WriteSessionHeader(char* header, int32_t msgType, int32_t payloadLen) {
  writeRawInt(header, msgType);
  writeRawInt(header + 4, payloadLen);
}

std::string BuildSessionMessage(int32_t msgType, std::string_view payload) {
  std::string message(kSessionHeaderBytes + payload.size(), '\0');
  WriteSessionHeader(message.data(), msgType, static_cast<int32_t>(payload.size()));
  message.replace(kSessionHeaderBytes, payload.size(), payload);
  return message;
}

SessionReassembly::~SessionReassembly() {
  if (destroyed_ != nullptr) *destroyed_ = true;
}

// Clears destroyed_ because it points at a local of the feed that is about to return. Swapping
// with empty strings gives the buffers' memory back, which clear() need not do.
SessionReassembly::Result SessionReassembly::breakStream() {
  broken_ = true;
  dispatching_ = false;
  destroyed_ = nullptr;
  std::string().swap(buffer_);
  std::string().swap(pending_);
  return Result::Broken;
}

// Keeps data[pos..] (not yet whole) followed by what nested feeds appended.
void SessionReassembly::keepUnhandled(std::string_view data, std::size_t pos, bool fromBuffer) {
  // With fromBuffer, data is a view of buffer_ itself, so the handled front is erased in place.
  // Otherwise buffer_ is empty and takes the tail of the caller's bytes, which do not outlive the
  // call.
  if (fromBuffer) {
    buffer_.erase(0, pos);
  } else {
    buffer_.assign(data.substr(pos));
  }
  if (!pending_.empty()) {
    buffer_.append(pending_);
    pending_.clear();
  }
}

SessionReassembly::Result SessionReassembly::feed(std::string_view bytes, const Handler& handler) {
  if (broken_) return Result::Broken;
  // The running handler's Payload may point into buffer_, and appending there could move it.
  // Nested bytes therefore wait in pending_.
  if (dispatching_) {
    pending_.append(bytes);
    return Result::Ok;
  }

  // With nothing buffered, whole messages are handled straight from the caller's bytes.
  bool fromBuffer = !buffer_.empty();
  if (fromBuffer) buffer_.append(bytes);
  std::string_view data = fromBuffer ? std::string_view(buffer_) : bytes;

  bool destroyed = false;
  destroyed_ = &destroyed;
  dispatching_ = true;
  for (;;) {
    std::size_t pos = 0;
    while (data.size() - pos >= kSessionHeaderBytes) {
      const int32_t msgType = readRawInt(data.data() + pos);
      const int32_t payloadLen = readRawInt(data.data() + pos + 4);
      // Checked as soon as the header is in, before waiting for the payload, so an oversized
      // message is never collected. limit_ is read again for each message, so a handler that
      // changes it affects the next message of the same feed.
      if (payloadLen < 0 || payloadLen > std::min(MaxPayloadLen(msgType), limit_)) return breakStream();
      if (data.size() - pos - kSessionHeaderBytes < static_cast<std::size_t>(payloadLen)) {
        break;
      }
      const SessionMessage message{msgType, data.substr(pos + kSessionHeaderBytes, payloadLen)};
      // Advanced before the handler runs, so a message that stops the feed is not delivered again.
      pos += kSessionHeaderBytes + static_cast<std::size_t>(payloadLen);
      const bool goOn = handler(message);
      // Must come first after the handler: once destroyed is set, the members are gone and only
      // locals may be touched.
      if (destroyed) return Result::Stopped;
      if (!goOn) {
        keepUnhandled(data, pos, fromBuffer);
        dispatching_ = false;
        destroyed_ = nullptr;
        return Result::Stopped;
      }
    }
    // Read before keepUnhandled, which empties pending_. New bytes may complete a message, so
    // another round is needed.
    const bool morePending = !pending_.empty();
    keepUnhandled(data, pos, fromBuffer);
    if (!morePending) break;
    fromBuffer = true;
    // buffer_ has just been changed, so the old view is stale and must be taken again.
    data = buffer_;
  }
  dispatching_ = false;
  destroyed_ = nullptr;

  // A large message arrives in many reads: grow the buffer once.
  if (buffer_.size() >= kSessionHeaderBytes) {
    // Eight or more bytes left over mean the loop stopped on an incomplete payload, so this length
    // has already passed the limit check. A header announcing 50000 reserves 50008.
    buffer_.reserve(kSessionHeaderBytes + static_cast<std::size_t>(readRawInt(buffer_.data() + 4)));
  }
  return Result::Ok;
}

}  // namespace velmo::session
