#pragma once
// The viewer's audio playback: its audio client form in listen mode on the server's audio
// port, the output-device list and menu, and the link of the decoder to the output device
// that admission and the pause texts switch. On the viewer's loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "viewer/ViewerPorts.h"

namespace velmo::relay {
class Tclient_form_main;
}
namespace velmo::forms {
class Form;
class ComboBox;
}  // namespace velmo::forms

namespace velmo::viewer {

class ViewerAudio : public AudioPlayback {
public:
  // A radio item of the output-device menu popAudioDev.
  struct MenuItem {
    std::string caption;
    int32_t tag = 0;
    bool checked = false;
  };

  // Creates the hidden audio form. trace gets what a person should know (no format from the
  // relay, a device that does not open).
  explicit ViewerAudio(std::function<void(const std::string&)> trace,
                       std::function<void(const std::string&)> showMessage = nullptr);
  ~ViewerAudio() override;

  // cbWaveOutDev and popAudioDev from the output devices (item i is device i), the first
  // item marked.
  void fillOutputDevices() override;
  void listen(const std::string& host, int32_t port, int32_t waveOutDevice) override;
  void restart() override;
  void stop() override;
  void close() override;

  const std::vector<MenuItem>& popAudioDev() const { return menu_; }
  const std::vector<std::string>& cbWaveOutDev() const { return devices_; }
  // Choosing a menu item: the output device goes and the chosen one is used next.
  void chooseOutputDevice(int32_t tag);
  relay::Tclient_form_main* audioForm() const { return audioForm_.get(); }

private:
  std::function<void(const std::string&)> trace_;
  std::function<void(const std::string&)> showMessage_;
  std::unique_ptr<relay::Tclient_form_main> audioForm_;
  std::vector<std::string> devices_;
  std::vector<MenuItem> menu_;
  bool outputFailureSaid_ = false;  // once a session
};

}  // namespace velmo::viewer
