#pragma once
// The relay's listen server: an IP stream server that sends the format and the audio only to
// listeners whose address holds an admitted video connection of the same server control, and
// gives sound to no more listeners of an address than the admitted connections it holds (the
// first to come; one that has sound keeps it while its address is admitted). A listener that
// lost its admission is dropped, and so is one that was never admitted once its address holds
// no connection at all.
//
// The places go first to listeners with sound: an admitted greeting that finds every place
// taken displaces a listener without sound. A greeting without sound takes a free place, or
// the place of a listener without sound that sent nothing for the grace and whose address is
// not waiting for admission; else it is not taken and not told so, and the peer, which greets
// again until it is answered, gets its place once its address is admitted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/unaVCIDEIP.h"

namespace velmo::relay {

// What a video session knows of an address.
enum class ListenerAdmission { none, waiting, admitted };

// An address's admission and the number of its admitted connections.
struct ListenerStanding {
  // An admitted address holds one admitted connection unless told more.
  ListenerStanding(ListenerAdmission a = ListenerAdmission::none)
      : admission(a), admittedConnections(a == ListenerAdmission::admitted ? 1 : 0) {}
  ListenerStanding(ListenerAdmission a, uint32_t admitted) : admission(a), admittedConnections(admitted) {}
  ListenerAdmission admission;
  uint32_t admittedConnections;
};

// Asked on socket threads and on the loop thread: must be thread-safe and quick.
using AdmissionCheck = std::function<ListenerStanding(const std::string& dottedAddress)>;

// The peer's dotted address of one connection of an IP pipe ("" when it is gone).
std::string peerAddressOf(media::unavclInOutIpPipe& pipe, uint32_t connectionId);

class TRelayListenServer : public media::TunavclIPInStream {
public:
  // A listener without sound keeps its place this long at least against greetings without
  // sound: its video session may still be on its way (the viewer starts listening as it
  // connects).
  static constexpr std::chrono::milliseconds kUnadmittedGrace{10000};

  // Without a check every listener counts as admitted, with no bound per address.
  void setAdmission(AdmissionCheck check);
  // Applies the admission of every listener now (after a session change): a newly admitted
  // one gets the format, one that lost its admission is dropped.
  void reviewListeners();
  bool listenerAdmitted(uint32_t connectionId);
  uint32_t admittedCount();

  int sendPacketTo(uint32_t connectionId, uint8_t command, const void* data, uint32_t len) override;
  void doAcceptClient(uint32_t connectionId, bool& accept) override;
  void onClientConnectEvent(uint32_t connectionId, bool connected) override;
  bool tellsRefusal(uint32_t connectionId) override;

private:
  struct Listener {
    std::string address;
    bool admitted = false;
    bool everAdmitted = false;
    std::chrono::steady_clock::time_point since;
  };
  using Listeners = std::map<uint32_t, Listener>;  // in the order they came (ids grow)
  using Standings = std::map<std::string, ListenerStanding>;

  Listeners listeners();
  Standings standingsOf(const Listeners& listeners);
  // The listeners that get sound: per address, those that have it and then the first others,
  // up to its admitted connections.
  static std::set<uint32_t> withSound(const Listeners& listeners, const Standings& standings);
  // Since the listener's last datagram.
  std::chrono::milliseconds silentFor(uint32_t connectionId, const Listener& l);
  // The listener that gives its place to a greeting (with or without sound), or 0.
  uint32_t placeFor(bool withSound, const Listeners& listeners, const Standings& standings,
                    const std::set<uint32_t>& sound);
  void drop(const std::vector<uint32_t>& ids);

  std::mutex decisions_;  // one admission decision at a time (socket thread and owner)
  std::mutex mutex_;
  AdmissionCheck admission_;
  Listeners listeners_;
  std::set<uint32_t> unanswered_;  // not taken, and not told so
};

}  // namespace velmo::relay
