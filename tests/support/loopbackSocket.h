#pragma once
// A blocking socket on 127.0.0.1 for tests that play the far end: a viewer or client that
// connects, a datagram peer, or a listener. Bound at once to a port of the system's choice;
// every receive gives up after a time-out, so a reply that never comes fails the test instead
// of hanging it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace velmo::test_support {

class LoopbackSocket {
public:
  struct Options {
    int type = SOCK_STREAM;
    int receiveTimeoutMs = 3000;
    int receiveBuffer = 0;                   // bytes; 0 leaves the system's size
    const char* localAddress = "127.0.0.1";  // another of 127.0.0.0/8 makes another peer
  };

  explicit LoopbackSocket(int type = SOCK_STREAM);
  explicit LoopbackSocket(const Options& options);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const;

  bool connectTo(uint16_t port);
  bool listen(int backlog = 1);
  // True when every byte went.
  bool send(std::string_view bytes);
  bool sendTo(uint16_t port, std::string_view bytes);
  // Exactly n bytes, or what came before the end or the time-out.
  std::string read(std::size_t n);
  // The next receive sees the end of the stream.
  bool seesEof();
  // Reads until the end of the stream: false at a time-out or an error first.
  bool drainsToEof();
  void setReceiveTimeout(int ms);
  // Closes with a reset instead of an orderly end.
  void reset();
  void close();

private:
  int fd_ = -1;
};

// A stream connected to 127.0.0.1:port; check connected().
class LoopbackPeer : public LoopbackSocket {
public:
  explicit LoopbackPeer(uint16_t port, Options options = {});
  bool connected() const { return connected_; }

private:
  bool connected_ = false;
};

// A loopback port that nobody holds at the moment of the call, for TCP and UDP alike, below the
// kernel's ephemeral range so that no outgoing connection takes it meanwhile (else one of type
// from bind(0)); never the same one twice in a process.
uint16_t unusedLoopbackPort(int type = SOCK_STREAM);

}  // namespace velmo::test_support
