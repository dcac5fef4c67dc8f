#include "server_control/SessionServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "contract/session/SessionDocuments.h"
#include "contract/session/SessionProtocol.h"
#include "platform/loop/loop.h"
#include "server_control/FramePath.h"
#include "server_control/ServerServices.h"

namespace velmo::server_control {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the variable only when its whole text is a number from 1 to largest. "64" counts; "64x",
// "0" and an empty text give the fallback. So does "-5", which strtoull wraps to a value far above
// largest.
uint64_t settingOr(const char* name, uint64_t fallback, uint64_t largest) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end != nullptr && *end == 0 && value > 0 && value <= largest ? value : fallback;
}

}  // namespace

AdmissionLimits AdmissionLimits::fromEnvironment() {
  AdmissionLimits limits;
  limits.maxWaiting = settingOr("VELMO_MAX_WAITING_VIEWERS", limits.maxWaiting, 1000000);
  limits.authTimeoutMs = uint32_t(settingOr("VELMO_AUTH_TIMEOUT_MS", limits.authTimeoutMs, 3600000));
  // Unless set, a smaller cap shares out smaller: a quarter of it, one at least.
  const std::size_t share = std::clamp<std::size_t>(limits.maxWaiting / 4, 1, limits.maxWaitingPerAddress);
  limits.maxWaitingPerAddress = settingOr("VELMO_MAX_WAITING_PER_ADDRESS", share, 1000000);
  return limits;
}

struct SessionServer::Viewer {
  Viewer(net::ConnectionPtr c, Clock::time_point deadline) : connection(std::move(c)), authDeadline(deadline) {
    // Until it is admitted, a viewer sends only short texts.
    connectionBuffer.setPayloadLimit(session::kMaxOtherPayloadLen);
  }
  net::ConnectionPtr connection;
  session::SessionReassembly connectionBuffer;  // loop thread only
  std::atomic<bool> awaitingKeyFrame{true};     // deltas are skipped until a key frame
  bool admitted = false;                        // with lock_ held
  bool authSeen = false;                        // loop thread
  const Clock::time_point authDeadline;
};

SessionServer::SessionServer(loop::Loop& loop, SessionServerEvents& events, FramePath& framePath,
                             net::QueueLimits limits, AdmissionLimits admission)
    : loop_(loop), events_(events), framePath_(framePath), admission_(admission), VServer_(loop, limits) {
  auto& e = VServer_.events();
  e.onConnect = [this](const net::ConnectionPtr& c) {
    auto hold = holdOwner ? holdOwner() : nullptr;
    VServerClientConnect(c);
  };
  e.onRead = [this](const net::ConnectionPtr& c) {
    auto hold = holdOwner ? holdOwner() : nullptr;
    VServerClientRead(c);
  };
  e.onDisconnect = [this](const net::ConnectionPtr& c) {
    auto hold = holdOwner ? holdOwner() : nullptr;
    VServerClientDisconnect(c);
  };
  // Socket errors never reach the host; the socket layer closes what failed.
  e.onError = [](const net::ConnectionPtr&, int& errorCode) { errorCode = 0; };
}

SessionServer::~SessionServer() {
  // No events from a control that is going away.
  auto& e = VServer_.events();
  e.onConnect = nullptr;
  e.onRead = nullptr;
  // close() below still runs this for the open connections, so it keeps the containers right
  // without firing events or onAdmissionChanged.
  e.onDisconnect = [this](const net::ConnectionPtr& c) {
    std::lock_guard lock(lock_);
    viewers_.erase(c->handle());
    acceptedSockets_.erase(c->handle());
  };
  close();
}

void SessionServer::open(int port) {
  close();
  VServer_.setPort(port);
  VServer_.open();
  // Silent connections are looked for a few times within their time.
  const uint32_t period = std::clamp<uint32_t>(admission_.authTimeoutMs / 4, 10, 1000);
  admissionTimer_ = loop_.setTimer(
      period, [this] { closeSilentViewers(); }, true);
}

void SessionServer::close() {
  if (admissionTimer_) loop_.cancelTimer(admissionTimer_);
  admissionTimer_ = 0;
  VServer_.close();  // each connection's disconnect handler runs first
  // Taken only after the connections are closed, because their disconnect handlers lock the same
  // non-recursive mutex.
  std::lock_guard lock(lock_);
  acceptedSockets_.clear();
}

bool SessionServer::mayWait(const std::string& address) const {
  std::size_t waiting = 0, fromAddress = 0;
  for (const auto& [handle, viewer] : viewers_) {
    if (viewer->admitted) continue;
    ++waiting;
    if (viewer->connection->remoteAddress() == address) ++fromAddress;
  }
  return waiting < admission_.maxWaiting && fromAddress < admission_.maxWaitingPerAddress;
}

// Collects under the lock and closes after it, as the disconnect handler takes lock_ too. A viewer
// whose AuthInfo was read is left alone here, however long the host takes to decide.
void SessionServer::closeSilentViewers() {
  const auto now = Clock::now();
  std::vector<net::ConnectionPtr> silent;
  {
    std::lock_guard lock(lock_);
    for (const auto& [handle, viewer] : viewers_)
      if (!viewer->admitted && !viewer->authSeen && now >= viewer->authDeadline) silent.push_back(viewer->connection);
  }
  for (const auto& c : silent) c->close();
}

std::shared_ptr<SessionServer::Viewer> SessionServer::viewerOf(int32_t handle) const {
  std::lock_guard lock(lock_);
  auto it = viewers_.find(handle);
  return it == viewers_.end() ? nullptr : it->second;
}

void SessionServer::VServerClientConnect(const net::ConnectionPtr& c) {
  {
    std::lock_guard lock(lock_);
    if (!mayWait(c->remoteAddress())) {
      c->close();  // never announced, so never reported gone either
      return;
    }
    viewers_[c->handle()] = std::make_shared<Viewer>(c, Clock::now() +
                                                            std::chrono::milliseconds(admission_.authTimeoutMs));
  }
  const auto [width, height] = framePath_.graphSize();
  c->send(std::make_shared<const std::string>(
      session::BuildSessionMessage(session::smVideoFormat, session::WriteFormatInfo(width, height))));
  framePath_.resetKeyFrameCounter();
  events_.OnSocketEvent("CONNECT", c->remoteAddress(), c->handle());
}

void SessionServer::VServerClientRead(const net::ConnectionPtr& c) {
  const std::string bytes = c->receiveAll();
  // Held for the whole feed: a handler that closes the connection (or the listener) must not
  // free the buffer being cut.
  auto viewer = viewerOf(c->handle());
  if (!viewer || bytes.empty()) return;
  const auto result = viewer->connectionBuffer.feed(bytes, [&](const session::SessionMessage& m) {
    return HandleSessionMessage(*viewer, m.MsgType, m.Payload);
  });
  if (result == session::SessionReassembly::Result::Broken) c->close();
}

bool SessionServer::HandleSessionMessage(Viewer& viewer, int32_t type, std::string_view payload) {
  const net::ConnectionPtr& c = viewer.connection;
  if (c->closed()) return false;
  if (type == session::smAuthRequest) {
    bool refused = false;
    auto info = session::ReadAuthInfo(payload, &refused);
    // A request past the document bounds is no viewer's: it is not parsed, and its sender goes.
    if (refused) {
      c->close();
      return false;
    }
    if (!info) return true;
    viewer.authSeen = true;
    const int32_t cbport = session::DecimalOrZero(info->cbport);
    events_.OnAuthorizationRequestReceived(c->remoteAddress(), cbport, info->auth, info->callbackRequested(),
                                           c->handle(), cbport, session::DecimalOrZero(info->cbaport));
  } else if (type == session::smChat) {
    // Only admitted viewers may talk to the host.
    if (isAccepted(c->handle())) events_.OnChatMessageReceived(std::string(payload));
  }
  return !c->closed();
}

void SessionServer::VServerClientDisconnect(const net::ConnectionPtr& c) {
  if (!viewerOf(c->handle())) return;  // closed before it was announced
  // Fired while the viewer is still recorded, so a handler can still ask isAccepted about it.
  // onAdmissionChanged comes after the removal, when standingOf no longer counts this connection.
  events_.OnSocketEvent("DISCONNECT", c->remoteAddress(), c->handle());
  {
    std::lock_guard lock(lock_);
    acceptedSockets_.erase(c->handle());
    viewers_.erase(c->handle());
  }
  if (onAdmissionChanged) onAdmissionChanged();
}

bool SessionServer::SendMessageToSocket(int32_t type, std::string_view payload, int32_t socketHandle) {
  auto message = std::make_shared<const std::string>(session::BuildSessionMessage(type, payload));
  bool sent = false;
  for (const auto& c : VServer_.connections())
    if (c->handle() == socketHandle) {
      c->send(message);
      sent = true;
    }
  return sent;
}

namespace {

std::string noConnection(int32_t handle) {
  return "no open connection has the handle " + std::to_string(handle) + " (handles come with OnSocketEvent)";
}

}  // namespace

void SessionServer::zolAcceptRequest(int32_t socketHandle, const std::string& myID) {
  auto viewer = viewerOf(socketHandle);
  // Admission names an open connection; anything else records nothing.
  if (!viewer || viewer->connection->closed()) {
    LogRefusal("zolAcceptRequest", noConnection(socketHandle));
    return;
  }
  SendMessageToSocket(session::smAccept, myID, socketHandle);
  {
    std::lock_guard lock(lock_);
    acceptedSockets_.insert(socketHandle);
    viewer->awaitingKeyFrame = true;
    viewer->admitted = true;
  }
  viewer->connectionBuffer.setPayloadLimit(session::kMaxFramePayloadLen);
  // The new viewer's first frames are key frames.
  framePath_.resetKeyFrameCounter();
  if (onAdmissionChanged) onAdmissionChanged();
}

void SessionServer::zolRejectRequest(int32_t authHandle) {
  for (const auto& c : VServer_.connections())
    if (c->handle() == authHandle) {
      c->close();
      return;
    }
  LogRefusal("zolRejectRequest", noConnection(authHandle));
}

void SessionServer::zolDisconnectClient(int32_t handle, bool disconnectAll) {
  for (const auto& c : VServer_.connections()) {
    if (disconnectAll) {
      c->close();
    } else if (c->handle() == handle) {
      c->close();
      return;
    }
  }
  if (!disconnectAll) LogRefusal("zolDisconnectClient", noConnection(handle));
}

void SessionServer::zolSendChatMessage(const std::string& messageToSend, int32_t socketHandle) {
  if (socketHandle != 0) {
    if (!SendMessageToSocket(session::smChat, messageToSend, socketHandle))
      LogRefusal("zolSendChatMessage", noConnection(socketHandle));
    return;
  }
  // To all admitted viewers; a connection that was not accepted hears nothing.
  auto message = std::make_shared<const std::string>(session::BuildSessionMessage(session::smChat, messageToSend));
  for (const auto& c : VServer_.connections())
    if (isAccepted(c->handle())) c->send(message);
}

int32_t SessionServer::zolGetNumConnectedClients() const { return int32_t(VServer_.activeConnections()); }

void SessionServer::SendFormatToAll(int32_t width, int32_t height) {
  auto message = std::make_shared<const std::string>(
      session::BuildSessionMessage(session::smVideoFormat, session::WriteFormatInfo(width, height)));
  for (const auto& c : VServer_.connections()) c->send(message);
}

SessionServer::Standing SessionServer::standingOf(const std::string& address, std::size_t* admitted) const {
  std::lock_guard lock(lock_);
  bool seen = false;
  std::size_t count = 0;
  for (const auto& [handle, viewer] : viewers_) {
    if (viewer->connection->remoteAddress() != address) continue;
    seen = true;
    count += acceptedSockets_.count(handle);
  }
  if (admitted != nullptr) *admitted = count;
  return count > 0 ? Standing::admitted : seen ? Standing::waiting : Standing::none;
}

bool SessionServer::isAccepted(int32_t socketHandle) const {
  std::lock_guard lock(lock_);
  return acceptedSockets_.count(socketHandle) != 0;
}

void SessionServer::setPushReceiver(net::ConnectionPtr connection) {
  const bool starts = connection != nullptr;
  {
    std::lock_guard lock(lock_);
    // Kept out of viewers_, so the push neither uses up a waiting place nor meets the time limit.
    push_ = starts ? std::make_shared<Viewer>(std::move(connection), Clock::time_point::max()) : nullptr;
    if (push_) push_->admitted = true;
  }
  // Like a new viewer, the push soon gets key frames.
  if (starts) framePath_.resetKeyFrameCounter();
}

bool SessionServer::hasPushReceiver(const net::ConnectionPtr& connection) const {
  std::lock_guard lock(lock_);
  return push_ && push_->connection == connection;
}

void SessionServer::DistributeFrame(const std::shared_ptr<const std::string>& message, bool keyFrame) {
  if (pendingFrames_.fetch_add(1) >= kMaxPendingFrames) {
    pendingFrames_.fetch_sub(1);
    // Everyone misses this frame; the next frame that goes out tells the viewers so, in order.
    framesDropped_ = true;
    return;
  }
  const bool afterDrop = framesDropped_.exchange(false);
  lifetime_.post(loop_, [this, message, keyFrame, afterDrop] {
    pendingFrames_.fetch_sub(1);
    SendFrameToAccepted(message, keyFrame, afterDrop);
  });
}

void SessionServer::SendFrameToAccepted(const std::shared_ptr<const std::string>& message, bool keyFrame,
                                        bool afterDrop) {
  // Copied under the lock and used without it, so sending does not hold up other threads that need
  // lock_.
  std::vector<std::shared_ptr<Viewer>> receivers;
  {
    std::lock_guard lock(lock_);
    receivers.reserve(acceptedSockets_.size() + 1);
    if (push_) receivers.push_back(push_);
    for (const int32_t handle : acceptedSockets_)
      if (auto it = viewers_.find(handle); it != viewers_.end()) receivers.push_back(it->second);
  }
  for (const auto& viewer : receivers) {
    if (afterDrop) viewer->awaitingKeyFrame = true;
    // A delta builds on the frames before it, so after a loss it is of no use. If a delta is
    // dropped and two deltas and a key frame follow, both deltas are skipped and sending resumes
    // with the key frame.
    if (viewer->awaitingKeyFrame) {
      if (!keyFrame) continue;
      viewer->awaitingKeyFrame = false;
    }
    // A dropped key frame sets the mark again, so the viewer waits for the next one.
    if (viewer->connection->send(message, net::SendKind::Droppable) == net::SendResult::Dropped)
      viewer->awaitingKeyFrame = true;
  }
}

}  // namespace velmo::server_control
