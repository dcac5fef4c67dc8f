#pragma once
// The relay's listen server: an IP stream server that sends the format and the audio only to
// listeners whose address holds an admitted video connection of the same server control.
// A listener that lost its admission (the last admitted connection from its address ended)
// is dropped, and so is one that was never admitted once its address holds no connection at
// all, so stale listeners never keep the places.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media/unaVCIDEIP.h"

namespace velmo::relay {

// What a video session knows of an address.
enum class ListenerAdmission { none, waiting, admitted };
// Asked on socket threads and on the loop thread: must be thread-safe and quick.
using AdmissionCheck = std::function<ListenerAdmission(const std::string& dottedAddress)>;

// The peer's dotted address of one connection of an IP pipe ("" when it is gone).
std::string peerAddressOf(media::unavclInOutIpPipe& pipe, uint32_t connectionId);

class TRelayListenServer : public media::TunavclIPInStream {
public:
  // A listener never admitted stays this long at least: its video session may still be on
  // its way (the viewer starts listening as it connects).
  static constexpr std::chrono::milliseconds kUnadmittedGrace{10000};

  // Without a check every listener counts as admitted.
  void setAdmission(AdmissionCheck check);
  // Applies the admission of every listener now (after a session change): a newly admitted
  // one gets the format, one that lost its admission is dropped.
  void reviewListeners();
  bool listenerAdmitted(uint32_t connectionId);
  uint32_t admittedCount();

  int sendPacketTo(uint32_t connectionId, uint8_t command, const void* data, uint32_t len) override;
  void doAcceptClient(uint32_t connectionId, bool& accept) override;
  void onClientConnectEvent(uint32_t connectionId, bool connected) override;

private:
  struct Listener {
    std::string address;
    bool admitted = false;
    bool everAdmitted = false;
    std::chrono::steady_clock::time_point since;
  };
  ListenerAdmission admissionOf(const std::string& address);
  // Listeners to drop now; with `full`, only those never admitted past their grace.
  std::vector<uint32_t> staleListeners(bool full);
  void drop(const std::vector<uint32_t>& ids);

  std::mutex mutex_;
  AdmissionCheck admission_;
  std::map<uint32_t, Listener> listeners_;
};

}  // namespace velmo::relay
