#pragma once
// One sent message on an endpoint's stream socket: a fixed little-endian header and the data, then a
// fixed reply once the receiving window has handled it. Several requests may follow each other on
// one connection; each gets its reply before the next is sent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmo::desktop::wire {

inline constexpr uint32_t requestMagic = 0x47534d56;  // "VMSG"
inline constexpr uint32_t replyMagic = 0x50524d56;    // "VMRP"
// Bound on the data of one message; a larger request ends the connection.
inline constexpr uint32_t maxData = 16u << 20;

struct Request {
  uint32_t message = 0;  // the window message number (WM_COPYDATA)
  uint64_t target = 0;   // the receiving window
  uint64_t sender = 0;   // the sending window (wParam)
  uint64_t dwData = 0;
  uint32_t cbData = 0;  // bytes of data after the header
};

enum class Status : uint32_t { handled = 1, noWindow = 2 };

struct Reply {
  Status status = Status::handled;
  int64_t result = 0;
};

inline constexpr size_t requestHeaderSize = 40;
inline constexpr size_t replySize = 16;

std::array<std::byte, requestHeaderSize> encode(const Request& r);
std::array<std::byte, replySize> encode(const Reply& r);

// nullopt when the magic is wrong or cbData is beyond maxData.
std::optional<Request> decodeRequest(std::span<const std::byte, requestHeaderSize> bytes);
std::optional<Reply> decodeReply(std::span<const std::byte, replySize> bytes);

}  // namespace velmo::desktop::wire
