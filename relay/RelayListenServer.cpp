#include "relay/RelayListenServer.h"

#include <arpa/inet.h>

#include <climits>
#include <limits>

#include "media/unaVCIDEPackets.h"

namespace velmo::relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kAnyNumber = std::numeric_limits<uint32_t>::max();

}  // namespace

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

TRelayListenServer::Listeners TRelayListenServer::listeners() {
  std::lock_guard hold(mutex_);
  return listeners_;
}

TRelayListenServer::Standings TRelayListenServer::standingsOf(const Listeners& listeners) {
  AdmissionCheck check;
  {
    std::lock_guard hold(mutex_);
    check = admission_;
  }
  Standings standings;
  for (const auto& [id, l] : listeners) {
    if (standings.count(l.address) != 0) continue;
    if (!check)
      standings.emplace(l.address, ListenerStanding(ListenerAdmission::admitted, kAnyNumber));
    else
      standings.emplace(l.address, l.address.empty() ? ListenerStanding() : check(l.address));
  }
  return standings;
}

std::set<uint32_t> TRelayListenServer::withSound(const Listeners& listeners, const Standings& standings) {
  const auto shareOf = [&](const std::string& address) -> uint32_t {
    const auto it = standings.find(address);
    return it == standings.end() || it->second.admission != ListenerAdmission::admitted
               ? 0
               : it->second.admittedConnections;
  };
  std::map<std::string, uint32_t> given;
  std::set<uint32_t> sound;
  // A listener with sound keeps it while its address is admitted (which of an address's
  // listeners outlived its session cannot be told)...
  for (const auto& [id, l] : listeners) {
    if (l.admitted && shareOf(l.address) > 0) {
      sound.insert(id);
      ++given[l.address];
    }
  }
  // ...and the others get it in the order they came, while the address has more admitted
  // connections than listeners with sound.
  for (const auto& [id, l] : listeners) {
    if (!l.admitted && given[l.address] < shareOf(l.address)) {
      sound.insert(id);
      ++given[l.address];
    }
  }
  return sound;
}

std::chrono::milliseconds TRelayListenServer::silentFor(uint32_t connectionId, const Listener& l) {
  if (const uint32_t thread = socketThreadId(); thread != 0) {
    if (media::ConnectionPtr c = socks_->findConnection(thread, connectionId, false, 100))
      return std::chrono::milliseconds(c->idleTime());
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - l.since);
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

uint32_t TRelayListenServer::placeFor(bool withSound, const Listeners& listeners, const Standings& standings,
                                      const std::set<uint32_t>& sound) {
  uint32_t chosen = 0;
  int chosenRank = INT_MAX;
  for (const auto& [id, l] : listeners) {
    if (sound.count(id) != 0) continue;  // a listener with sound keeps its place
    const ListenerAdmission a = standings.at(l.address).admission;
    int rank = 0;
    if (withSound) {
      // A stranger's place first, then one beyond its address's share, then one waiting.
      rank = a == ListenerAdmission::none ? 0 : a == ListenerAdmission::admitted ? 1 : 2;
    } else if (a == ListenerAdmission::waiting || silentFor(id, l) < kUnadmittedGrace) {
      continue;
    }
    if (rank < chosenRank) {  // the first that came, of its rank
      chosen = id;
      chosenRank = rank;
    }
  }
  return chosen;
}

void TRelayListenServer::doAcceptClient(uint32_t connectionId, bool& accept) {
  std::lock_guard decide(decisions_);
  Listener l;
  l.address = peerAddressOf(*this, connectionId);
  l.since = Clock::now();
  Listeners others = listeners();
  others[connectionId] = l;
  const Standings standings = standingsOf(others);
  const std::set<uint32_t> sound = withSound(others, standings);
  const bool hasSound = sound.count(connectionId) != 0;
  others.erase(connectionId);
  if (!accept) {
    // Every place is taken: one of a listener without sound may be given to this one.
    if (const uint32_t given = placeFor(hasSound, others, standings, sound)) {
      drop({given});
      accept = clientCount() < static_cast<uint32_t>(maxClients.load());
    }
  }
  TunavclIPInStream::doAcceptClient(connectionId, accept);
  std::lock_guard hold(mutex_);
  if (!accept) {
    // Not told, it greets again; admitted, its greeting finds a place.
    if (!hasSound) unanswered_.insert(connectionId);
    return;
  }
  l.admitted = hasSound;
  l.everAdmitted = hasSound;
  listeners_[connectionId] = std::move(l);
}

bool TRelayListenServer::tellsRefusal(uint32_t connectionId) {
  std::lock_guard hold(mutex_);
  return unanswered_.erase(connectionId) == 0;
}

void TRelayListenServer::onClientConnectEvent(uint32_t connectionId, bool connected) {
  if (!connected) {
    std::lock_guard hold(mutex_);
    listeners_.erase(connectionId);
  }
  TunavclIPInStream::onClientConnectEvent(connectionId, connected);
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
  std::lock_guard decide(decisions_);
  const Listeners present = listeners();
  const Standings standings = standingsOf(present);
  const std::set<uint32_t> sound = withSound(present, standings);
  std::vector<uint32_t> stale;
  for (const auto& [id, l] : present) {
    if (sound.count(id) != 0) continue;
    // One that lost its sound, and a stranger's past its grace.
    if (l.everAdmitted ||
        (standings.at(l.address).admission == ListenerAdmission::none && silentFor(id, l) >= kUnadmittedGrace))
      stale.push_back(id);
  }
  drop(stale);
  std::vector<uint32_t> newlyAdmitted;
  {
    std::lock_guard hold(mutex_);
    for (auto& [id, l] : listeners_) {
      const bool admitted = sound.count(id) != 0;
      if (admitted && !l.admitted) newlyAdmitted.push_back(id);
      l.admitted = admitted;
      l.everAdmitted = l.everAdmitted || admitted;
    }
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
