#pragma once
// Tclient_form_main, the audio client: a form holding a whole audio chain, run in one of two
// modes. Speak: waveIn -> codecIn -> ipClient captures the microphone, compresses it and sends
// it to a relay's speak port. Listen: ipClient -> codecOut receives the relay's stream on its
// listen port and decompresses it; whoever wants to hear it links codecOut to waveOut. The
// form works hidden; its status timer runs only while it is shown.
//
// Thread rules: construct, start, stop and choose on the loop thread. The disconnect
// and socket-failure handlers run on ipClient's socket thread and only stop the chain.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "media/unaVCIDEIP.h"
#include "media/unaVCIDEWave.h"
#include "platform/forms/form.h"
#include "platform/loop/lifetime.h"
#include "platform/loop/loop.h"

namespace velmo::relay {

inline constexpr const char* kDefaultRelayHost = "192.168.1.1";

class Tclient_form_main : public forms::Form {
public:
  // A listener that gets no format from its relay within this time says so (onStatus).
  static constexpr uint32_t kNoFormatTimeoutMs = 5000;

  Tclient_form_main();
  ~Tclient_form_main() override;

  // Components.
  std::shared_ptr<media::TunavclWaveInDevice> waveIn;
  std::shared_ptr<media::TunavclWaveCodecDevice> codecIn;
  std::shared_ptr<media::TunavclIPOutStream> ipClient;
  std::shared_ptr<media::TunavclWaveCodecDevice> codecOut;
  std::shared_ptr<media::TunavclWaveOutDevice> waveOut;
  forms::Timer* c_timer_update = nullptr;
  forms::Action* a_cln_start = nullptr;
  forms::Action* a_cln_stop = nullptr;

  // Controls.
  forms::Edit* c_edit_host = nullptr;
  forms::Edit* c_edit_speakPort = nullptr;
  forms::ComboBox* c_comboBox_speakProto = nullptr;
  forms::Edit* c_edit_listenPort = nullptr;
  forms::ComboBox* c_comboBox_listenProto = nullptr;
  forms::RadioButton* c_rb_speak = nullptr;
  forms::RadioButton* c_rb_listen = nullptr;
  forms::Button* c_button_go = nullptr;
  forms::Button* c_button_stop = nullptr;
  forms::CheckBox* c_checkBox_random = nullptr;
  forms::Button* btnAudioOptions = nullptr;
  forms::Label* c_label_stat = nullptr;
  forms::ComboBox* c_clb_debug = nullptr;
  forms::StatusBar* c_statusBar_main = nullptr;

  // Fields.
  std::string codecText;         // the last codec chosen with the button; empty after a cancel
  std::string codecDescription;  // the description of the last format chosen or set

  // Handlers. a_srv_startExecute throws std::runtime_error when the microphone does not open.
  void formCreate();
  void a_srv_startExecute();
  void a_cln_stopExecute();
  void ipClientClientDisconnect();
  void formCloseQuery(bool& canClose);
  void formShow();
  void c_timer_updateTimer();
  void btnAudioOptionsClick();
  // Applies a codec text to codec: false (and nothing changes) unless it decodes to a
  // supported format that the codec takes.
  bool setCodecFromString(const std::string& text, media::TunavclWaveCodecDevice& codec);

  // Speak mode: the microphone runs and ipClient has its connection.
  bool speaking();
  // Listen mode: whether the start watches for the relay's format at once. A listener that
  // hears nothing before it is admitted (the viewer) watches from its admission on instead.
  bool watchFormatOnStart = true;
  // Says so (onStatus) when no format has come within kNoFormatTimeoutMs from now.
  void watchForFormat();

  // A line about the chain a person should know of (a relay that sends no format, a
  // connection that could not be made); on the loop thread.
  std::function<void(const std::string&)> onStatus;

private:
  void stopChain();
  void cancelFormatWatch();

  // Socket-thread handlers run under this guard and leave the form alone once it is ending;
  // shared, so that a handler still on its way never touches a freed lock.
  struct EndGuard {
    std::mutex mutex;
    bool ending = false;
  };
  std::shared_ptr<EndGuard> endGuard_ = std::make_shared<EndGuard>();
  loop::Loop& loop_;
  loop::TimerId formatWatch_ = 0;
  std::mt19937 random_;
  // Calls posted from socket threads reach the form only while this lives.
  loop::Lifetime lifetime_;
};

}  // namespace velmo::relay
