#include "viewer/ViewerClientSocket.h"

#include <cerrno>

namespace velmo::viewer {

int SocketErrorCode(int error) {
  switch (error) {
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ECONNRESET: return 10054;
    case ECONNABORTED: return 10053;
    case ENETUNREACH: return 10051;
    case EHOSTUNREACH: return 10065;
    case EADDRNOTAVAIL: return 10049;
    // An errno without a case of its own is shifted by 10000, so 13 becomes 10013, while 0 stays 0
    // and still means no error.
    default: return error == 0 ? 0 : 10000 + error;
  }
}

ViewerClientSocket::ViewerClientSocket(loop::Loop& loop) : loop_(loop), socket_(loop) {
  auto& events = socket_.events();
  events.onConnect = [this](const net::ConnectionPtr&) {
    if (quiet_ || state_ != State::connecting) return;
    state_ = State::connected;
    if (onConnect) onConnect();
  };
  events.onRead = [this](const net::ConnectionPtr& c) {
    const std::string bytes = c->receiveAll();
    if (quiet_ || state_ != State::connected) return;
    if (onRead) onRead(bytes);
  };
  events.onError = [this](const net::ConnectionPtr&, int& code) {
    const int error = code;
    // Cleared before the quiet_ test, so the net layer gets 0 back even for an error that is not
    // passed on.
    code = 0;
    if (quiet_) return;
    if (state_ == State::connecting) {
      connectFailed(error);
    } else if (onError) {
      int socketCode = SocketErrorCode(error);
      onError(socketCode);
    }
  };
  events.onDisconnect = [this](const net::ConnectionPtr&) {
    if (quiet_ || state_ != State::connected) return;
    state_ = State::idle;
    if (onDisconnect) onDisconnect();
  };
}

ViewerClientSocket::~ViewerClientSocket() {
  lifetime_.end();
  quiet_ = true;
  socket_.close();
}

void ViewerClientSocket::open(const std::array<uint8_t, 4>& address, uint16_t port) {
  if (state_ != State::idle) return;
  state_ = State::connecting;
  socket_.setAddress(std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                     std::to_string(address[2]) + "." + std::to_string(address[3]));
  socket_.setPort(port);
  try {
    socket_.open();
  } catch (const net::SocketError& e) {
    // An immediate failure ends the connect the same way as a late one, from the loop.
    const int error = e.code();
    lifetime_.post(loop_, [this, error] {
      if (state_ == State::connecting) connectFailed(error);
    });
  }
}

void ViewerClientSocket::connectFailed(int error) {
  // Idle comes before the handler, so onError may call open again.
  state_ = State::idle;
  if (onError) {
    int code = SocketErrorCode(error);
    onError(code);
  }
}

void ViewerClientSocket::close() {
  if (state_ == State::connecting) {
    state_ = State::idle;
    // Mutes whatever events the net layer raises during the close, since an abandoned connect must
    // end silently.
    quiet_ = true;
    socket_.close();
    quiet_ = false;
  } else if (state_ == State::connected) {
    // The state must still be connected here, as the disconnect handler ignores the event in any
    // other state.
    socket_.close();  // its disconnect runs now
    state_ = State::idle;
  }
}

void ViewerClientSocket::send(std::string_view bytes) {
  if (state_ != State::connected) return;
  if (auto c = socket_.connection()) c->sendText(bytes);
}

std::string ViewerClientSocket::remoteAddress() const {
  const auto c = socket_.connection();
  return c ? c->remoteAddress() : std::string();
}

}  // namespace velmo::viewer
