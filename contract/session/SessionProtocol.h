#pragma once
// The video session protocol between the server control and its viewers: SessionMessage
// framing (little-endian 32-bit type, 32-bit payload length, payload) and the reassembly of
// messages from a connection's byte stream. The same at both ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "codec_bridge/zolvideoext.h"

namespace velmo::session {

enum SessionMessageType : int32_t {
  smVideoFrame = 21,
  smVideoFormat = 22,
  smAccept = 23,
  smReject = 24,
  smAuthRequest = 25,
  smChat = 27,
};

inline constexpr std::size_t kSessionHeaderBytes = 8;
// Receivers refuse longer payloads: a frame is never longer than the codec's largest coded
// frame, every other message is a short text.
inline constexpr int32_t kMaxFramePayloadLen = kZolMaxCodedFrameBytes;
inline constexpr int32_t kMaxOtherPayloadLen = 64 * 1024;

// The largest PayloadLen a receiver takes for a message type.
int32_t MaxPayloadLen(int32_t msgType);

// The integer as 4 bytes, little-endian.
std::string IntToRawBytes(int32_t value);

// PayloadLen (bytes 4 to 7 of buffer) plus 8, without overflow; -1 while the buffer holds fewer
// than 8 bytes.
int64_t FrameSize(std::string_view buffer);

// True when buffer starts with a whole message: at least 8 bytes, a PayloadLen that is not
// negative, and at least FrameSize bytes.
bool HasCompleteFrame(std::string_view buffer);

// Moves the first message (header and payload) of buffer into message. False, changing
// nothing, unless HasCompleteFrame(buffer).
bool CutFrame(std::string& buffer, std::string& message);

// Writes the 8-byte header at header, for senders that build the payload in place after it.
void WriteSessionHeader(char* header, int32_t msgType, int32_t payloadLen);

// IntToRawBytes(type) + IntToRawBytes(payload length) + payload.
std::string BuildSessionMessage(int32_t msgType, std::string_view payload);

// A received message; Payload points into the reassembly's (or the caller's) bytes and is
// valid only while the handler runs.
struct SessionMessage {
  int32_t MsgType = 0;
  std::string_view Payload;
};

// Reassembly of one connection's stream. Messages are handled whole, one at a time, in stream
// order. A negative PayloadLen, or one above MaxPayloadLen of its type, breaks the stream: the
// buffered bytes are discarded and every later feed answers Broken (the caller closes).
class SessionReassembly {
public:
  enum class Result {
    Ok,       // every whole message handled, the rest kept
    Broken,   // the stream is broken: close the connection
    Stopped,  // the handler asked to stop, or destroyed this reassembly
  };
  // Returns false to stop cutting (the connection is going away); the bytes after the message
  // stay buffered. The handler may also destroy the reassembly.
  using Handler = std::function<bool(const SessionMessage&)>;

  SessionReassembly() = default;
  SessionReassembly(const SessionReassembly&) = delete;
  SessionReassembly& operator=(const SessionReassembly&) = delete;
  ~SessionReassembly();

  // Appends bytes that the socket had and hands every whole message to handler. A feed from
  // inside the handler (a nested read of the same connection) only appends; the outer feed
  // goes on cutting in order.
  Result feed(std::string_view bytes, const Handler& handler);

  // A bound below MaxPayloadLen for every type (a peer not yet admitted sends only short
  // texts); a longer announcement breaks the stream.
  void setPayloadLimit(int32_t limit) { limit_ = limit; }

  std::size_t bufferedBytes() const { return buffer_.size() + pending_.size(); }
  bool broken() const { return broken_; }

private:
  void keepUnhandled(std::string_view data, std::size_t pos, bool fromBuffer);
  Result breakStream();

  std::string buffer_;   // bytes of the message not yet whole
  std::string pending_;  // bytes appended by nested feeds while a handler runs
  int32_t limit_ = kMaxFramePayloadLen;
  bool dispatching_ = false;
  bool broken_ = false;
  bool* destroyed_ = nullptr;  // set while a feed runs, so a handler may destroy us
};

}  // namespace velmo::session
