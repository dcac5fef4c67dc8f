#pragma once
// Tc_form_main, the audio relay: a form with two IP stream servers. The one speaker that
// connects to speakServer (from this machine only) sends its format and audio, which
// speakServer hands to listenServer, which sends them to each admitted listener. The form is
// normally hidden; its status timer runs only while it is shown.
//
// Thread rules: construct, start, stop, pause and review on the loop thread; the
// client events arrive on socket threads and only set the two flags.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/unaVCIDEIP.h"
#include "platform/forms/form.h"
#include "relay/RelayListenServer.h"
#include "relay/RelayPorts.h"

namespace velmo::relay {

class Tc_form_main : public forms::Form {
public:
  Tc_form_main();
  ~Tc_form_main() override;

  // Components.
  std::shared_ptr<media::TunavclIPInStream> speakServer;
  std::shared_ptr<TRelayListenServer> listenServer;
  forms::Timer* c_timer_update = nullptr;
  forms::Timer* closetimer = nullptr;
  forms::Action* a_srv_start = nullptr;
  forms::Action* a_srv_stop = nullptr;
  forms::Action* a_accept_speaker = nullptr;
  forms::Action* a_accept_listener = nullptr;

  // Controls.
  forms::Edit* c_edit_speakPort = nullptr;
  forms::ComboBox* c_comboBox_speakProto = nullptr;
  forms::Edit* c_edit_listenPort = nullptr;
  forms::ComboBox* c_comboBox_listenProto = nullptr;
  forms::Button* c_button_start = nullptr;
  forms::Button* c_button_stop = nullptr;
  forms::CheckBox* c_checkBox_acceptSpeaker = nullptr;
  forms::ComboBox* c_comboBox_listener = nullptr;
  forms::CheckBox* c_checkBox_allowListen = nullptr;
  forms::Label* c_label_received = nullptr;
  forms::Label* c_label_listeners = nullptr;
  forms::Label* c_label_served = nullptr;
  forms::ComboBox* c_clb_debug = nullptr;
  forms::StatusBar* c_statusBar_main = nullptr;

  // Handlers.
  void formCreate();
  void a_srv_startExecute();
  void a_srv_stopExecute();
  void a_accept_speakerExecute();
  void a_accept_listenerExecute();
  void c_comboBox_listenerChange();
  void c_timer_updateTimer();
  void closetimerTimer();
  void formCloseQuery(bool& canClose);
  void formShow();

  // Both servers active with their ports bound, within timeoutMs; false as soon as one of
  // them ended (a port in use, for instance).
  bool waitUntilRelaying(uint32_t timeoutMs);
  // The speak server's port while it runs (its edit may say "0": any free port).
  uint16_t speakPort() { return speakServer->boundPort(); }
  uint16_t listenPort() { return listenServer->boundPort(); }

  // The speaker's audio is held back while paused, for the speaker that is connected and for
  // one that connects later.
  void pauseSpeaker(bool paused);
  bool speakerPaused() const { return speakerPaused_.load(); }

  // Who may listen (see TRelayListenServer); review after each change of the sessions.
  void setAdmission(AdmissionCheck check) { listenServer->setAdmission(std::move(check)); }
  void reviewListeners() { listenServer->reviewListeners(); }

  bool listenersChanged() const { return listenersChanged_.load(); }
  bool speakerChanged() const { return speakerChanged_.load(); }

private:
  void speakServerServerNewClient();
  void applySpeakerOptions();

  std::atomic<bool> listenersChanged_{false};
  std::atomic<bool> speakerChanged_{false};
  std::atomic<bool> speakerPaused_{false};
};

// The listener list's selection after a rebuild: old index against the new count.
int listenerSelectionAfterRebuild(int oldIndex, int count);

}  // namespace velmo::relay
