#pragma once
// The video session listener VServer of the server control: its connection handlers, the
// reassembly and handling of what viewers send, admission (the accepted set), the dispatch
// methods that accept, reject, disconnect, chat and count, and the fan-out of coded frames
// from the streaming thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/loop/lifetime.h"
#include "platform/net/sockets.h"

namespace velmo::server_control {

class FramePath;

// What the listener reports to the control; called on the loop thread.
class SessionServerEvents {
public:
  virtual void OnSocketEvent(const std::string& eventName, const std::string& remoteAddress,
                             int32_t socketHandle) = 0;
  virtual void OnAuthorizationRequestReceived(const std::string& ip, int32_t port,
                                              const std::string& authenticationdata, bool callback,
                                              int32_t sockHandle, int32_t callbackPort,
                                              int32_t callbackAudioPort) = 0;
  virtual void OnChatMessageReceived(const std::string& messageReceived) = 0;

  virtual ~SessionServerEvents() = default;
};

// What a connection may hold before the host admits it. Viewers send only their AuthInfo and
// chat before that, so each message is bounded by the short-text limit.
struct AdmissionLimits {
  // Connections not yet admitted; further ones are closed at once, unannounced.
  std::size_t maxWaiting = 64;
  // A connection that sends no AuthInfo in this time (and is not admitted) is closed.
  uint32_t authTimeoutMs = 30000;
  // Connections from one remote address not yet admitted, so that one address cannot take
  // every waiting place; further ones from it are closed the same way.
  std::size_t maxWaitingPerAddress = 8;

  // The defaults, or the settings VELMO_MAX_WAITING_VIEWERS, VELMO_AUTH_TIMEOUT_MS and
  // VELMO_MAX_WAITING_PER_ADDRESS.
  static AdmissionLimits fromEnvironment();
};

class SessionServer {
public:
  SessionServer(loop::Loop& loop, SessionServerEvents& events, FramePath& framePath, net::QueueLimits limits = {},
                AdmissionLimits admission = AdmissionLimits::fromEnvironment());
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // Closes, sets the port and listens; throws net::SocketError.
  void open(int port);
  // Every connection closes, each firing "DISCONNECT"; the accepted set is emptied.
  void close();
  bool active() const { return VServer_.active(); }
  uint16_t boundPort() const { return VServer_.boundPort(); }

  // Dispatch methods, loop thread.
  void zolAcceptRequest(int32_t socketHandle, const std::string& myID);
  void zolRejectRequest(int32_t authHandle);
  void zolDisconnectClient(int32_t handle, bool disconnectAll);
  void zolSendChatMessage(const std::string& messageToSend, int32_t socketHandle);
  int32_t zolGetNumConnectedClients() const;

  // smVideoFormat with the FormatInfo of the size to every connection, accepted or not.
  void SendFormatToAll(int32_t width, int32_t height);

  // Streaming thread: hands the frame to the loop thread, which sends it to every accepted
  // connection, so the streaming thread never makes a socket call per viewer. A viewer whose
  // queue is full loses whole frames and then waits for the next key frame; while the loop
  // thread is behind by kMaxPendingFrames, further frames are dropped for everyone.
  void DistributeFrame(const std::shared_ptr<const std::string>& message, bool keyFrame);
  static constexpr int kMaxPendingFrames = 8;

  // A receiver outside the listener (the central server's push) that gets every frame as an
  // admitted viewer does: under the same slow-viewer rules, starting at a key frame. Null
  // ends it; any thread.
  void setPushReceiver(net::ConnectionPtr connection);
  bool hasPushReceiver(const net::ConnectionPtr& connection) const;

  bool isAccepted(int32_t socketHandle) const;
  // What the connections from one dotted address hold: an admitted one, only ones waiting
  // for admission, or none; with admitted, how many are admitted. Any thread.
  enum class Standing { none, waiting, admitted };
  Standing standingOf(const std::string& address, std::size_t* admitted = nullptr) const;
  // After an admission and after a connection ended (loop thread).
  std::function<void()> onAdmissionChanged;

  // Called at the start of every socket notification; what it returns is held until the
  // notification ends (the control keeps itself alive through a host's release).
  std::function<std::shared_ptr<void>()> holdOwner;

private:
  struct Viewer;

  void VServerClientConnect(const net::ConnectionPtr& c);
  bool mayWait(const std::string& address) const;  // with lock_ held
  void closeSilentViewers();
  void VServerClientRead(const net::ConnectionPtr& c);
  void VServerClientDisconnect(const net::ConnectionPtr& c);
  bool HandleSessionMessage(Viewer& viewer, int32_t type, std::string_view payload);
  // False when no connection has that handle.
  bool SendMessageToSocket(int32_t type, std::string_view payload, int32_t socketHandle);
  std::shared_ptr<Viewer> viewerOf(int32_t handle) const;
  void SendFrameToAccepted(const std::shared_ptr<const std::string>& message, bool keyFrame, bool afterDrop);

  loop::Loop& loop_;
  SessionServerEvents& events_;
  FramePath& framePath_;
  const AdmissionLimits admission_;
  net::ServerSocket VServer_;
  uint64_t admissionTimer_ = 0;  // a loop timer
  // Guards the viewers and the accepted set, which the streaming thread reads.
  mutable std::mutex lock_;
  std::map<int32_t, std::shared_ptr<Viewer>> viewers_;
  std::set<int32_t> acceptedSockets_;
  std::shared_ptr<Viewer> push_;
  std::atomic<int> pendingFrames_{0};
  std::atomic<bool> framesDropped_{false};
  loop::Lifetime lifetime_;  // posted frames reach us only while we live
};

}  // namespace velmo::server_control
