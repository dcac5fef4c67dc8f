#pragma once
// vclient on the net layer's client socket, with the socket component's rules the session
// relies on: active means connected; a close of a connected socket runs its disconnect before
// it returns, a close of a connecting one abandons it silently; connect errors carry the
// socket API's numbers (10060 timed out, 10061 refused).

#include <memory>

#include "platform/loop/lifetime.h"
#include "platform/loop/loop.h"
#include "platform/net/sockets.h"
#include "viewer/ViewerPorts.h"

namespace velmo::viewer {

// errno as the socket API numbers it.
int SocketErrorCode(int error);

class ViewerClientSocket : public SessionSocket {
public:
  explicit ViewerClientSocket(loop::Loop& loop);
  // Closes without any event.
  ~ViewerClientSocket() override;

  void open(const std::array<uint8_t, 4>& address, uint16_t port) override;
  bool active() const override { return state_ == State::connected; }
  bool connecting() const override { return state_ == State::connecting; }
  void close() override;
  void send(std::string_view bytes) override;
  std::string remoteAddress() const override;

private:
  enum class State { idle, connecting, connected };

  void connectFailed(int error);

  loop::Loop& loop_;
  net::ClientSocket socket_;
  State state_ = State::idle;
  bool quiet_ = false;  // events of a socket being abandoned are not passed on
  loop::Lifetime lifetime_;
};

}  // namespace velmo::viewer
