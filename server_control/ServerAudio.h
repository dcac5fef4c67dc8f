#pragma once
// The server control's audio: its three audio forms (the relay, the local audio client that
// speaks the microphone to the relay, and the central audio client used after a central
// login) and the dispatch methods that list the microphones, open and close the chain, choose
// and set the codec and pause the relayed microphone. All on the loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relay/RelayListenServer.h"

namespace velmo::forms {
class ComboBox;
}
namespace velmo::relay {
class Tc_form_main;
class Tclient_form_main;
}  // namespace velmo::relay

namespace velmo::server_control {

class ServerAudio {
public:
  // The relay waits this long for its two ports and the local client for its connection.
  static constexpr uint32_t kStartTimeoutMs = 3000;

  // Creates the three forms (creation steps 1 to 3). `admission` tells who may listen: the
  // addresses of the control's admitted video connections.
  explicit ServerAudio(relay::AdmissionCheck admission);
  // Frees the relay, the local client and the central client, in this order.
  ~ServerAudio();
  ServerAudio(const ServerAudio&) = delete;
  ServerAudio& operator=(const ServerAudio&) = delete;

  // Creation step 5: the wave-in device names in device order, no mapper entry.
  void FillAudioDevices(forms::ComboBox& audiodev);

  int32_t zolGetAudioInDeviceCount() const;
  std::string zolGetAudioInDeviceName(int32_t index) const;
  // True only when the relay listens and the microphone speaks to it; on any failure what was
  // started is stopped again and the log gets "Exception raised in zolOpenAudioIn " + why.
  bool zolOpenAudioIn(int32_t deviceIndex, const std::string& format, int32_t audioPort);
  bool zolOpenAudioInEx(int32_t deviceIndex, const std::string& format, int32_t audioPort, int32_t frequency,
                        int32_t bitsPerSample, int32_t numChannels, bool silenceDetection);
  bool zolCloseAudioIn();
  // The codec text chosen in the chooser, empty when cancelled; not applied.
  std::string zolSelectAudioCodec();
  // Applies a codec text (a text that is none leaves the codec as it was) and gives the
  // description of the codec's format.
  std::string zolSetAudioCodec(const std::string& codecString);
  // True holds the relayed microphone back, false relays it again; it holds for a speaker
  // that reconnects.
  void PauseAudio(bool paused);
  // The sessions changed (an admission, a disconnect): listeners follow their admission.
  void SessionsChanged();

  // The audio half of the central server's push: the central audio client form speaks from
  // the default microphone over UDP to address and port. Started again for the same place
  // while it runs, it is left as it is; another place while it runs is refused. Throws
  // std::runtime_error with the reason (the form's own when the microphone does not open).
  void StartCentralPush(const std::string& address, uint16_t port);

private:
  bool open(int32_t deviceIndex, int32_t audioPort, const std::function<void()>& configure);
  void stopAll();

  forms::ComboBox* audiodev_ = nullptr;
  std::unique_ptr<relay::Tc_form_main> relay_;
  std::unique_ptr<relay::Tclient_form_main> local_;
  std::unique_ptr<relay::Tclient_form_main> central_;
};

}  // namespace velmo::server_control
