/*
 * Runs an audio relay from two stream servers and keeps a form's controls in step with them. A
 * speaker's audio enters speakServer, which feeds its consumer listenServer, so opening the first
 * opens the second. Client events on socket threads set atomic flags, which a 500 ms timer later
 * turns into updates of the listener list and checkboxes. The pause choice lives both in
 * speakerPaused_ and in an option bit of each connected speaker, so code that changes one has to
 * change the other.
 */
#include "relay/u_brServer_main.h"

#include <chrono>
#include <thread>

#include "media/unaMsAcmClasses.h"
#include "platform/base/component.h"
#include "relay/CodecText.h"

namespace velmo::relay {

namespace {

constexpr uint32_t kPassReceived = 1;  // audio of this client is passed on
constexpr uint32_t kSendAudio = 2;     // audio is sent to this client
constexpr uint32_t kNoClient = 0x80000000u;
constexpr const char* kSpeakerHost = "127.0.0.1";

// Row 0 means UDP and every other index means TCP, including the -1 of a list with no selection.
// That is why formCreate selects row 0 in both lists.
media::tunavclProtoType protoOf(const forms::ComboBox& list) {
  return list.itemIndex() == 0 ? media::unapt_UDP : media::unapt_TCP;
}

}  // namespace

// Keeps the old row where it still exists. With 3 rows left, old 4 gives 2 and old 1 stays 1; old
// -1 gives 0, so the first listener to appear becomes selected. With no rows the result is -1.
int listenerSelectionAfterRebuild(int oldIndex, int count) {
  if (oldIndex >= count) return count - 1;
  if (oldIndex >= 0) return oldIndex;
  return count >= 1 ? 0 : -1;
}

Tc_form_main::Tc_form_main() : forms::Form("c_form_main") {
  speakServer = base::makeShared<media::TunavclIPInStream>();
  listenServer = base::makeShared<TRelayListenServer>();
  speakServer->beginLoading();
  listenServer->beginLoading();
  speakServer->setConsumer(listenServer.get());
  // Speakers come from this machine only: the server control's own audio client.
  speakServer->bindTo = kSpeakerHost;
  // Can only turn an acceptance into a refusal. A client whose address cannot be found is refused
  // too, because an empty address differs from kSpeakerHost.
  speakServer->onAcceptClient = [](media::unavclInOutIpPipe* sender, uint32_t id, bool& accept) {
    if (accept && peerAddressOf(*sender, id) != kSpeakerHost) accept = false;
  };
  speakServer->onServerNewClient = [this](media::unavclInOutIpPipe*, uint32_t, bool) {
    speakServerServerNewClient();
  };
  listenServer->bindTo = "0.0.0.0";
  listenServer->maxClients = 10;
  listenServer->udpTimeout = 0;  // idle listeners are never dropped
  listenServer->onServerNewClient = [this](media::unavclInOutIpPipe*, uint32_t, bool) { listenersChanged_ = true; };
  listenServer->onServerClientDisconnect = [this](media::unavclInOutIpPipe*, uint32_t, bool) {
    listenersChanged_ = true;
  };
  // A speaker's format record is relayed only when the listeners' chains can take it.
  listenServer->onFormatChangeBefore = [](media::unavclInOutPipe*, media::unavclInOutPipe*, const void* format,
                                          uint32_t len,
                                          bool& allow) { allow = allow && isSupportedFormatRecord(format, len); };
  speakServer->loaded();
  listenServer->loaded();

  c_timer_update = &addTimer("c_timer_update", 500);
  c_timer_update->onTimer = [this] { c_timer_updateTimer(); };
  closetimer = &addTimer("closetimer", 2000);
  closetimer->onTimer = [this] { closetimerTimer(); };
  auto& actions = addActionList("c_actionList_main");
  a_srv_start = &actions.add("a_srv_start", "srv", "&Start");
  a_srv_start->onExecute = [this] { a_srv_startExecute(); };
  a_srv_stop = &actions.add("a_srv_stop", "srv", "S&top");
  a_srv_stop->setEnabled(false);
  a_srv_stop->onExecute = [this] { a_srv_stopExecute(); };
  a_accept_speaker = &actions.add("a_accept_speaker", "accept", "&Accept Stream from Speaker");
  a_accept_speaker->onExecute = [this] { a_accept_speakerExecute(); };
  a_accept_listener = &actions.add("a_accept_listener", "accept", "Allo&w Streaming to this Listener");
  a_accept_listener->onExecute = [this] { a_accept_listenerExecute(); };

  setBounds({0, 0, 422, 282});
  add<forms::Label>("Label1").setCaption("Speak &Port");
  c_edit_speakPort = &add<forms::Edit>("c_edit_speakPort");
  c_edit_speakPort->setText(kDefaultSpeakPort);
  add<forms::Label>("Label5").setCaption("P&roto");
  c_comboBox_speakProto = &add<forms::ComboBox>("c_comboBox_speakProto");
  c_comboBox_speakProto->add("UDP");
  add<forms::Label>("Label2").setCaption("&Listen Port");
  c_edit_listenPort = &add<forms::Edit>("c_edit_listenPort");
  c_edit_listenPort->setText(kDefaultListenPort);
  add<forms::Label>("Label6").setCaption("Pr&oto");
  c_comboBox_listenProto = &add<forms::ComboBox>("c_comboBox_listenProto");
  c_comboBox_listenProto->add("UDP");
  c_button_start = &add<forms::Button>("c_button_start");
  c_button_start->setAction(a_srv_start);
  c_button_stop = &add<forms::Button>("c_button_stop");
  c_button_stop->setAction(a_srv_stop);
  c_checkBox_acceptSpeaker = &add<forms::CheckBox>("c_checkBox_acceptSpeaker");
  c_checkBox_acceptSpeaker->setAction(a_accept_speaker);
  add<forms::Label>("Label7").setCaption("List&ener");
  c_comboBox_listener = &add<forms::ComboBox>("c_comboBox_listener");
  c_comboBox_listener->onChange = [this] { c_comboBox_listenerChange(); };
  c_checkBox_allowListen = &add<forms::CheckBox>("c_checkBox_allowListen");
  c_checkBox_allowListen->setAction(a_accept_listener);
  c_label_received = &add<forms::Label>("c_label_received");
  c_label_received->setCaption("Listeners:");
  c_label_listeners = &add<forms::Label>("c_label_listeners");
  c_label_listeners->setCaption("Listeners:");
  c_label_served = &add<forms::Label>("c_label_served");
  c_label_served->setCaption("Served: ");
  c_clb_debug = &add<forms::ComboBox>("c_clb_debug");
  c_clb_debug->add("speakServer");
  c_clb_debug->add("listenServer");
  c_clb_debug->setVisible(false);
  c_clb_debug->setEnabled(false);
  c_statusBar_main = &add<forms::StatusBar>("c_statusBar_main", std::vector<int>{100, 50});

  // The speaker is relayed until someone pauses it.
  a_accept_speaker->setChecked(true);

  onCreate = [this] { formCreate(); };
  onShow = [this] { formShow(); };
  onCloseQuery = [this](bool& canClose) { formCloseQuery(canClose); };
  setVisible(false);
}

Tc_form_main::~Tc_form_main() {
  // A tick reads both servers, so the timer stops before they are released.
  c_timer_update->setEnabled(false);
  // The servers end before the handlers that point at this form.
  speakServer->close(0);
  listenServer->close(0);
  speakServer.reset();
  listenServer.reset();
  destroy();
}

void Tc_form_main::formCreate() {
  c_edit_speakPort->setText(kDefaultSpeakPort);
  c_edit_listenPort->setText(kDefaultListenPort);
  c_comboBox_speakProto->setItemIndex(0);
  c_comboBox_listenProto->setItemIndex(0);
}

// Protocol and port are set on both servers before open(), because that one call starts
// listenServer too, which would otherwise open with its earlier values.
void Tc_form_main::a_srv_startExecute() {
  a_srv_start->setEnabled(false);
  speakServer->proto = protoOf(*c_comboBox_speakProto);
  listenServer->proto = protoOf(*c_comboBox_listenProto);
  speakServer->port = c_edit_speakPort->text();
  listenServer->port = c_edit_listenPort->text();
  speakServer->open();  // opens listenServer too, as its consumer
}

void Tc_form_main::a_srv_stopExecute() {
  a_srv_stop->setEnabled(false);
  speakServer->close(0);
  listenServer->close(0);  // also when it was opened without the speaker
  listenersChanged_ = true;
}

// Blocks the calling thread and polls every 2 ms, because a server can be active while boundPort()
// is still 0. An inactive server ends the wait at once, so this belongs after a start. The state
// is tested before the clock, so a timeout of 0 still gets one full check.
bool Tc_form_main::waitUntilRelaying(uint32_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const bool up = speakServer->active() && listenServer->active();
    if (up && speakServer->boundPort() != 0 && listenServer->boundPort() != 0) return true;
    if (!up || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs on a socket thread. The checkbox can wait for a tick, but the pause bit cannot: the timer
// runs only while the form is shown, and a paused speaker's audio would pass until then.
void Tc_form_main::speakServerServerNewClient() {
  speakerChanged_ = true;
  applySpeakerOptions();
}

// Brings the pass bit in line with speakerPaused_ and keeps the other bits: options 3 become 2
// when paused, and 2 become 3 when not. Both the loop thread and socket threads call this, which
// is why the choice is atomic.
void Tc_form_main::applySpeakerOptions() {
  // Every client: one that leaves may still be listed before the one that comes.
  for (uint32_t i = 0; i < speakServer->clientCount(); ++i) {
    const uint32_t options = speakServer->getClientOptions(i);
    // A client may leave between the count and this read; the list then ends here.
    if (options & kNoClient) return;
    speakServer->setClientOptions(i, speakerPaused_ ? options & ~kPassReceived : options | kPassReceived);
  }
}

// The choice is stored before it is applied, so a speaker that connects in between reads the new
// value in its own connect handler. In the other order it could keep the old one.
void Tc_form_main::pauseSpeaker(bool paused) {
  speakerPaused_ = paused;
  applySpeakerOptions();
  a_accept_speaker->setChecked(!paused);
}

// Flips the bit of client 0 and lets speakerPaused_ follow: options 3 become 2, so the next
// speaker starts paused too. The flip leaves the kNoClient bit alone, so without a client the
// stored choice stays as it was.
void Tc_form_main::a_accept_speakerExecute() {
  const uint32_t options = speakServer->getClientOptions(0) ^ kPassReceived;
  speakServer->setClientOptions(0, options);
  if (!(options & kNoClient)) speakerPaused_ = !(options & kPassReceived);
  a_accept_speaker->setChecked(options & kPassReceived);
}

// The row number serves as the client index, because the rebuild in c_timer_updateTimer adds row i
// for client i. The choice is kept only in that client's options, so a later listener does not
// inherit it.
void Tc_form_main::a_accept_listenerExecute() {
  const int index = c_comboBox_listener->itemIndex();
  if (index < 0) return;
  const uint32_t options = listenServer->getClientOptions(static_cast<uint32_t>(index)) ^ kSendAudio;
  listenServer->setClientOptions(static_cast<uint32_t>(index), options);
  a_accept_listener->setChecked(options & kSendAudio);
}

void Tc_form_main::c_comboBox_listenerChange() {
  const int index = c_comboBox_listener->itemIndex();
  a_accept_listener->setChecked(index >= 0 &&
                                (listenServer->getClientOptions(static_cast<uint32_t>(index)) & kSendAudio) != 0);
}

void Tc_form_main::c_timer_updateTimer() {
  if (destroying()) return;
  c_label_received->setCaption(speakServer->hasReceivedFormat()
                                   ? "Received  : " + media::groupedDecimal(speakServer->packetsReceived) +
                                         " packets."
                                   : std::string("Waiting for data stream"));
  c_label_listeners->setCaption("Listeners : " + std::to_string(listenServer->clientCount()) + "/" +
                                std::to_string(listenServer->maxClients.load()));
  c_label_served->setCaption("Served    : " + media::groupedDecimal(listenServer->inBytes()) + " bytes.");

  const bool started = speakServer->active();
  a_srv_start->setEnabled(!started);
  c_edit_speakPort->setEnabled(!started);
  c_comboBox_speakProto->setEnabled(!started);
  a_accept_speaker->setEnabled(started && speakServer->clientCount() > 0);
  const bool listening = listenServer->active();
  // Stop works while either server runs, so a half-started relay can be stopped.
  a_srv_stop->setEnabled(started || listening);
  c_edit_listenPort->setEnabled(!listening);
  c_comboBox_listenProto->setEnabled(!listening);
  c_comboBox_listener->setEnabled(listening);
  a_accept_listener->setEnabled(listening && c_comboBox_listener->itemIndex() >= 0);

  // The exchange clears the flag before the state is read, so an event that arrives during the
  // update sets it again for the next tick. Clearing it afterwards could lose that event.
  if (speakerChanged_.exchange(false))
    a_accept_speaker->setChecked((speakServer->getClientOptions(0) & kPassReceived) != 0);
  if (listenersChanged_.exchange(false)) {
    const int old = c_comboBox_listener->itemIndex();
    c_comboBox_listener->clear();
    const uint32_t count = listenServer->clientCount();
    for (uint32_t i = 0; i < count; ++i) {
      const std::string address = peerAddressOf(*listenServer, listenServer->getClientConnId(i));
      uint16_t port = 0;
      // The holder tests false when the connection has gone, and port then stays 0. Its scope ends
      // with this statement, so no connection is held while the next row is built.
      if (media::AcquiredConnection c{listenServer->getConnection(listenServer->getClientConnId(i))})
        port = ntohs(c->remoteAddr().sin_port);
      c_comboBox_listener->add(
          "Listener #" + std::to_string(i) + " / " +
          (address.empty() ? std::string("Unknown Client") : address + ":" + std::to_string(port)));
    }
    c_comboBox_listener->setItemIndex(listenerSelectionAfterRebuild(old, c_comboBox_listener->count()));
    // The same row may now stand for another client, so the checkbox is read again even if the
    // index did not move.
    c_comboBox_listenerChange();
  }
}

// While a speaker is connected each tick just returns, and the next one asks again.
void Tc_form_main::closetimerTimer() {
  if (speakServer->clientCount() > 0) return;
  a_srv_stopExecute();
  close();
}

// Never vetoes the close. The status timer goes off here, and formShow turns it on again if the
// form is shown later.
void Tc_form_main::formCloseQuery(bool& canClose) {
  c_timer_update->setEnabled(false);
  speakServer->close(0);
  canClose = true;
}

void Tc_form_main::formShow() {
  c_clb_debug->setVisible(false);
  c_timer_update->setEnabled(true);
}

}  // namespace velmo::relay
