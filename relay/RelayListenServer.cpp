/*
 * Keeps a table of connected listeners and lets format and audio packets through only to the
 * admitted ones. Accepting a client adds its entry, reviewListeners asks the admission check again
 * and refreshes the entry, and a disconnect or drop removes it; sendPacketTo relies on the stored
 * flag. The mutex guards the table and the check function, and is released before the check, the
 * base class or a send runs, so these can call back in without a deadlock.
 */
#include "relay/RelayListenServer.h"

#include <arpa/inet.h>

#include "media/unaVCIDEPackets.h"

namespace velmo::relay {

std::string peerAddressOf(media::unavclInOutIpPipe& pipe, uint32_t connectionId) {
  media::AcquiredConnection c(pipe.getConnection(connectionId));
  if (!c) return {};
  const sockaddr_in peer = c->remoteAddr();
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

void TRelayListenServer::setAdmission(AdmissionCheck check) {
  std::lock_guard hold(mutex_);
  admission_ = std::move(check);
}

ListenerAdmission TRelayListenServer::admissionOf(const std::string& address) {
  AdmissionCheck check;
  {
    std::lock_guard hold(mutex_);
    check = admission_;
  }
  if (!check) return ListenerAdmission::admitted;
  // An address that could not be read counts as unknown without asking the check; with no check
  // set, even that listener is admitted.
  return address.empty() ? ListenerAdmission::none : check(address);
}

bool TRelayListenServer::listenerAdmitted(uint32_t connectionId) {
  std::lock_guard hold(mutex_);
  const auto it = listeners_.find(connectionId);
  return it != listeners_.end() && it->second.admitted;
}

uint32_t TRelayListenServer::admittedCount() {
  std::lock_guard hold(mutex_);
  uint32_t n = 0;
  for (const auto& [id, l] : listeners_) n += l.admitted ? 1 : 0;
  return n;
}

void TRelayListenServer::doAcceptClient(uint32_t connectionId, bool& accept) {
  if (!accept) {
    // Every place is taken: listeners that never got admitted make room for this one.
    const auto stale = staleListeners(true);
    if (!stale.empty()) {
      drop(stale);
      // Counted again, because dropping listeners need not have freed a place by now.
      accept = clientCount() < static_cast<uint32_t>(maxClients.load());
    }
  }
  // The base class has the last word and may still refuse, so the entry is made only after it has
  // agreed.
  TunavclIPInStream::doAcceptClient(connectionId, accept);
  if (!accept) return;
  Listener l;
  l.address = peerAddressOf(*this, connectionId);
  l.admitted = admissionOf(l.address) == ListenerAdmission::admitted;
  l.everAdmitted = l.admitted;
  l.since = std::chrono::steady_clock::now();
  std::lock_guard hold(mutex_);
  listeners_[connectionId] = std::move(l);
}

void TRelayListenServer::onClientConnectEvent(uint32_t connectionId, bool connected) {
  if (!connected) {
    std::lock_guard hold(mutex_);
    listeners_.erase(connectionId);
  }
  TunavclIPInStream::onClientConnectEvent(connectionId, connected);
}

std::vector<uint32_t> TRelayListenServer::staleListeners(bool full) {
  // Works on a copy because admissionOf takes the same mutex, which is not recursive.
  std::map<uint32_t, Listener> listeners;
  {
    std::lock_guard hold(mutex_);
    listeners = listeners_;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint32_t> stale;
  for (const auto& [id, l] : listeners) {
    const ListenerAdmission a = admissionOf(l.address);
    const bool pastGrace = now - l.since >= kUnadmittedGrace;
    // A once-admitted listener goes as soon as its address is no longer admitted, with no grace.
    // One never admitted whose address is still waiting survives a normal review even after 10
    // seconds, but gives way when the server is full.
    if (full) {
      if (!l.everAdmitted && a != ListenerAdmission::admitted && pastGrace) stale.push_back(id);
    } else if (l.everAdmitted ? a != ListenerAdmission::admitted : a == ListenerAdmission::none && pastGrace) {
      stale.push_back(id);
    }
  }
  return stale;
}

void TRelayListenServer::drop(const std::vector<uint32_t>& ids) {
  {
    std::lock_guard hold(mutex_);
    for (const uint32_t id : ids) listeners_.erase(id);  // nothing more goes to them
  }
  // Without a socket thread there is nothing to send through or close, so removing the table
  // entries is all that happens.
  const uint32_t thread = socketThreadId();
  if (thread == 0) return;
  for (const uint32_t id : ids) {
    // Told first, so that its chain stops instead of waiting for audio that never comes.
    TunavclIPInStream::sendPacketTo(id, media::cmd_bye, nullptr, 0);
    socks_->removeConnection(thread, id);
  }
}

void TRelayListenServer::reviewListeners() {
  // Listeners that lost their admission leave first, so the loop below deals with those that
  // remain.
  drop(staleListeners(false));
  std::vector<uint32_t> newlyAdmitted;
  std::map<uint32_t, Listener> listeners;
  {
    std::lock_guard hold(mutex_);
    listeners = listeners_;
  }
  for (const auto& [id, l] : listeners) {
    const bool admitted = admissionOf(l.address) == ListenerAdmission::admitted;
    std::lock_guard hold(mutex_);
    // The check ran without the lock, so the listener may have disconnected meanwhile; the live
    // entry is looked up again instead of trusting the copy.
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    // Compared before the flag is overwritten, so only a change to admitted triggers the format
    // packet, not every review.
    if (admitted && !it->second.admitted) newlyAdmitted.push_back(id);
    it->second.admitted = admitted;
    it->second.everAdmitted = it->second.everAdmitted || admitted;
  }
  // The format goes first; the audio follows once it went (the stack holds audio back).
  for (const uint32_t id : newlyAdmitted) sendFormatPacket(id);
}

// Commands that are neither format nor audio go straight to the base class, admitted or not. For
// the others, connection 0 addresses all admitted listeners, and a single connection that is not
// admitted gets -1.
int TRelayListenServer::sendPacketTo(uint32_t connectionId, uint8_t command, const void* data, uint32_t len) {
  if (!media::isFormatCommand(command) && !media::isAudioCommand(command))
    return TunavclIPInStream::sendPacketTo(connectionId, command, data, len);
  if (connectionId != 0)
    return listenerAdmitted(connectionId) ? TunavclIPInStream::sendPacketTo(connectionId, command, data, len) : -1;
  std::vector<uint32_t> admitted;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [id, l] : listeners_)
      if (l.admitted) admitted.push_back(id);
  }
  // One success is enough: sends returning 0 and then -1 give 0. If none succeeds the last error
  // is returned, and with no admitted listener the result stays -1.
  int result = -1;
  bool anySent = false;
  for (const uint32_t id : admitted) {
    result = TunavclIPInStream::sendPacketTo(id, command, data, len);
    anySent = anySent || result == 0;
  }
  return anySent ? 0 : result;
}

}  // namespace velmo::relay
