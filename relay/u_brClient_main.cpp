#include "relay/u_brClient_main.h"

#include <stdexcept>

#include "media/unaMsAcmClasses.h"
#include "media/unaMsAcmWaveDevices.h"
#include "platform/acm/acm.h"
#include "platform/base/component.h"
#include "relay/CodecText.h"
#include "relay/RelayPorts.h"

namespace velmo::relay {

namespace {

constexpr uint32_t kGsm610 = 49;

// Index 0 is UDP, any other index means TCP. formCreate() selects item 0 in both lists, so UDP is
// the setting after create().
media::tunavclProtoType protoOf(const forms::ComboBox& list) {
  return list.itemIndex() == 0 ? media::unapt_UDP : media::unapt_TCP;
}

// "Sent: 22,050 samples / 1 seconds." from a pipe's byte count and PCM format; empty when a
// sample frame is a byte or less.
std::string statText(const char* what, uint64_t bytes, const media::WaveFormatEx& pcm) {
  // For 16-bit mono a frame is 2 bytes, so 44100 bytes are 22050 samples, at 22050 Hz one second.
  // Eight-bit mono has a frame of 1 and gives no text; zero bits or channels end here as well,
  // before the division.
  const uint64_t frame = uint64_t(pcm.bitsPerSample / 8) * pcm.channels;
  if (frame <= 1) return {};
  const uint64_t samples = bytes / frame;
  const uint64_t seconds = pcm.samplesPerSec ? samples / pcm.samplesPerSec : 0;
  return std::string(what) + media::groupedDecimal(samples) + " samples / " + std::to_string(seconds) + " seconds.";
}

}  // namespace

Tclient_form_main::Tclient_form_main()
    : forms::Form("client_form_main"), loop_(loop::Loop::forThisThread()), random_(std::random_device{}()) {
  waveIn = base::makeShared<media::TunavclWaveInDevice>();
  codecIn = base::makeShared<media::TunavclWaveCodecDevice>();
  ipClient = base::makeShared<media::TunavclIPOutStream>();
  codecOut = base::makeShared<media::TunavclWaveCodecDevice>();
  waveOut = base::makeShared<media::TunavclWaveOutDevice>();
  for (media::unavclInOutPipe* p :
       {static_cast<media::unavclInOutPipe*>(waveIn.get()), static_cast<media::unavclInOutPipe*>(codecIn.get()),
        static_cast<media::unavclInOutPipe*>(ipClient.get()), static_cast<media::unavclInOutPipe*>(codecOut.get()),
        static_cast<media::unavclInOutPipe*>(waveOut.get())})
    p->beginLoading();
  waveIn->set_pcm_samplesPerSec(22050);
  waveIn->set_pcm_numChannels(1);
  waveIn->setConsumer(codecIn.get());
  codecIn->setFormatTag(kGsm610);
  codecIn->setCalcVolume(true);
  codecIn->setConsumer(ipClient.get());
  ipClient->isFormatProvider = true;
  ipClient->bindTo = "0.0.0.0";
  ipClient->bindToPort = "0";
  ipClient->setConsumer(codecOut.get());
  codecOut->setFormatTag(kGsm610);
  codecOut->setInputIsPcm(false);
  codecOut->formatTagImmunable = false;
  waveOut->autoActivate = false;
  for (media::unavclInOutPipe* p :
       {static_cast<media::unavclInOutPipe*>(waveIn.get()), static_cast<media::unavclInOutPipe*>(codecIn.get()),
        static_cast<media::unavclInOutPipe*>(ipClient.get()), static_cast<media::unavclInOutPipe*>(codecOut.get()),
        static_cast<media::unavclInOutPipe*>(waveOut.get())})
    p->loaded();

  ipClient->onClientDisconnect = [this, guard = endGuard_](media::unavclInOutIpPipe*, uint32_t, bool) {
    std::lock_guard hold(guard->mutex);
    if (!guard->ending) ipClientClientDisconnect();
  };
  // A connection that cannot be made ends ipClient without its disconnect: the microphone and
  // the coder must not run on into nothing.
  ipClient->onSocketEvent = [this, guard = endGuard_](media::unavclInOutIpPipe*, uint32_t, media::unaSocketEvent ev,
                                                      const void*, uint32_t) {
    if (ev != media::unaseThreadStartupError) return;
    std::lock_guard hold(guard->mutex);
    if (guard->ending) return;
    stopChain();
    lifetime_.post(loop_, [this] {
      if (onStatus) onStatus("the audio connection could not be made");
    });
  };
  // Only formats the chain can take are applied; a peer's other records leave it as it was.
  codecOut->onFormatChangeBefore = [](media::unavclInOutPipe*, media::unavclInOutPipe*, const void* format,
                                      uint32_t len,
                                      bool& allow) { allow = allow && isSupportedFormatRecord(format, len); };

  c_timer_update = &addTimer("c_timer_update", 500);
  c_timer_update->onTimer = [this] { c_timer_updateTimer(); };
  auto& actions = addActionList("c_actionList_main");
  a_cln_start = &actions.add("a_cln_start", {}, "&Start");
  a_cln_start->onExecute = [this] { a_srv_startExecute(); };
  a_cln_stop = &actions.add("a_cln_stop", {}, "S&top");
  a_cln_stop->onExecute = [this] { a_cln_stopExecute(); };

  setCaption("Brimble");
  setBounds({0, 0, 446, 343});
  add<forms::Label>("Label8").setCaption(" Network Configuration ");
  add<forms::Label>("Label9").setCaption(" Client Mode ");
  add<forms::Label>("Label1").setCaption("Server &Address");
  c_edit_host = &add<forms::Edit>("c_edit_host");
  c_edit_host->setText(kDefaultRelayHost);
  add<forms::Label>("Label2").setCaption("Speak Po&rt");
  c_edit_speakPort = &add<forms::Edit>("c_edit_speakPort");
  c_edit_speakPort->setText(kDefaultSpeakPort);
  add<forms::Label>("Label10").setCaption("&Proto");
  c_comboBox_speakProto = &add<forms::ComboBox>("c_comboBox_speakProto");
  c_comboBox_speakProto->add("UDP");
  add<forms::Label>("Label4").setCaption(
      "This port is used to send audio stream to Brimble Server when client is in \"speak\" mode.");
  add<forms::Label>("Label3").setCaption("&Listen Port");
  c_edit_listenPort = &add<forms::Edit>("c_edit_listenPort");
  c_edit_listenPort->setText(kDefaultListenPort);
  add<forms::Label>("Label11").setCaption("Pr&oto");
  c_comboBox_listenProto = &add<forms::ComboBox>("c_comboBox_listenProto");
  c_comboBox_listenProto->add("UDP");
  add<forms::Label>("Label5").setCaption(
      "This port is used to receive audio stream from Brimble Server when client is in \"listen\" mode.");
  c_rb_speak = &add<forms::RadioButton>("c_rb_speak");
  c_rb_speak->setCaption("Speak");
  add<forms::Label>("Label6").setCaption("Select this mode if you wish to send your stream to Server.");
  c_rb_listen = &add<forms::RadioButton>("c_rb_listen");
  c_rb_listen->setCaption("Listen");
  add<forms::Label>("Label7").setCaption("Select this mode if you wish to receive stream from Server.");
  c_rb_speak->setChecked(true);
  c_button_go = &add<forms::Button>("c_button_go");
  c_button_go->setAction(a_cln_start);
  c_button_stop = &add<forms::Button>("c_button_stop");
  c_button_stop->setAction(a_cln_stop);
  c_checkBox_random = &add<forms::CheckBox>("c_checkBox_random");
  c_checkBox_random->setCaption("Random");
  btnAudioOptions = &add<forms::Button>("btnAudioOptions");
  btnAudioOptions->setCaption("Audio options");
  btnAudioOptions->onClick = [this] { btnAudioOptionsClick(); };
  c_label_stat = &add<forms::Label>("c_label_stat");
  c_label_stat->setCaption("Stat: ");
  c_clb_debug = &add<forms::ComboBox>("c_clb_debug");
  for (const char* name : {"waveIn", "codecIn", "ipClient", "codecOut", "waveOut"}) c_clb_debug->add(name);
  c_clb_debug->setVisible(false);
  c_statusBar_main = &add<forms::StatusBar>("c_statusBar_main", std::vector<int>{100, 50});

  onCreate = [this] { formCreate(); };
  onShow = [this] { formShow(); };
  onCloseQuery = [this](bool& canClose) { formCloseQuery(canClose); };
}

Tclient_form_main::~Tclient_form_main() {
  {
    std::lock_guard hold(endGuard_->mutex);  // waits for a handler that is under way
    endGuard_->ending = true;
  }
  lifetime_.end();
  cancelFormatWatch();
  c_timer_update->setEnabled(false);
  // The whole chain stops, every thread of it joined; the connection goes first, so that no
  // socket event of it runs into the form after this.
  stopChain();
  ipClient.reset();
  waveIn.reset();
  codecIn.reset();
  codecOut.reset();
  waveOut.reset();
  destroy();
}

void Tclient_form_main::formCreate() {
  c_edit_host->setText(kDefaultRelayHost);
  c_edit_speakPort->setText(kDefaultSpeakPort);
  c_edit_listenPort->setText(kDefaultListenPort);
  c_comboBox_speakProto->setItemIndex(0);
  c_comboBox_listenProto->setItemIndex(0);
  c_rb_speak->setChecked(true);
}

void Tclient_form_main::a_srv_startExecute() {
  a_cln_start->setEnabled(false);
  ipClient->host = c_edit_host->text();
  if (!c_rb_speak->checked()) {
    ipClient->proto = protoOf(*c_comboBox_listenProto);
    ipClient->port = c_edit_listenPort->text();
    ipClient->setConsumer(codecOut.get());
    ipClient->open();
    if (watchFormatOnStart) watchForFormat();
    return;
  }
  ipClient->proto = protoOf(*c_comboBox_speakProto);
  ipClient->port = c_edit_speakPort->text();
  ipClient->setConsumer(nullptr);
  if (!waveIn->open()) {
    waveIn->close(0);
    throw std::runtime_error("Unable to open waveIn device, error text: \r\n" + waveIn->getOpenErrorText());
  }
}

void Tclient_form_main::a_cln_stopExecute() {
  a_cln_stop->setEnabled(false);
  cancelFormatWatch();
  stopChain();
}

void Tclient_form_main::stopChain() {
  // Deactivation passes down the chain: codecIn, ipClient and what ipClient feeds. In listen
  // mode waveIn never ran, and a pipe already closed passes nothing on, so the listen chain
  // is closed from its head too.
  waveIn->close(0);
  ipClient->close(0);
  codecOut->close(0);
}

// Called with endGuard_'s mutex held, which keeps the destructor waiting until the chain is down.
void Tclient_form_main::ipClientClientDisconnect() { stopChain(); }

void Tclient_form_main::watchForFormat() {
  // A second start replaces the watch of the first, so one at most is pending.
  cancelFormatWatch();
  formatWatch_ = loop_.setTimer(kNoFormatTimeoutMs, [this] {
    // Cleared first: this timer has fired, and cancelFormatWatch() must not hand its id to the
    // loop again.
    formatWatch_ = 0;
    // Nothing to report once the connection has ended or a format has come. Otherwise the message
    // is all that happens: the connection stays open and may still get its format.
    if (!ipClient->active() || ipClient->hasReceivedFormat()) return;
    if (onStatus)
      onStatus("no audio format from " + ipClient->host + ":" + ipClient->port + " within " +
               std::to_string(kNoFormatTimeoutMs / 1000) + " s");
  });
}

void Tclient_form_main::cancelFormatWatch() {
  if (formatWatch_ != 0) loop_.cancelTimer(formatWatch_);
  formatWatch_ = 0;
}

// False in listen mode, since waveIn is not opened there.
bool Tclient_form_main::speaking() { return waveIn->active() && ipClient->active() && ipClient->connected(); }

void Tclient_form_main::formCloseQuery(bool& canClose) {
  // Off first, so that no later tick enables Start again or, with c_checkBox_random checked,
  // restarts the chain.
  c_timer_update->setEnabled(false);
  a_cln_stop->execute();
  canClose = true;
}

void Tclient_form_main::formShow() {
  c_clb_debug->setVisible(false);
  c_checkBox_random->setVisible(c_clb_debug->visible());
  c_timer_update->setEnabled(true);
}

void Tclient_form_main::c_timer_updateTimer() {
  if (destroying()) return;
  // Both counts are taken on the PCM side, at the microphone or the speaker, so they tell samples
  // and not network bytes.
  const std::string stat = c_rb_speak->checked() ? statText("Sent: ", waveIn->outBytes(), codecIn->waveFormat())
                                                 : statText("Received: ", waveOut->inBytes(), codecOut->waveFormat());
  if (!stat.empty()) c_label_stat->setCaption(stat);
  // The enabled states are derived afresh from ipClient each time, which also brings Start back
  // after a failed start or a lost connection. The mode can be changed only while ipClient is
  // inactive.
  a_cln_start->setEnabled(!ipClient->active());
  a_cln_stop->setEnabled(!a_cln_start->enabled());
  c_rb_speak->setEnabled(a_cln_start->enabled());
  c_rb_listen->setEnabled(c_rb_speak->enabled());
  // One value in thirty matches, so at two ticks a second the chain is started or stopped about
  // every 15 seconds. No number is drawn while the box is unchecked.
  if (c_checkBox_random->checked() && std::uniform_int_distribution<int>(0, 29)(random_) == 25) {
    try {
      if (a_cln_start->enabled()) {
        a_cln_start->execute();
      } else {
        a_cln_stop->execute();
      }
    } catch (const std::exception& e) {
      // A timer tick has no caller to hand the failure to.
      if (onStatus) onStatus(e.what());
    }
  }
}

void Tclient_form_main::btnAudioOptionsClick() {
  // Emptied first, so a cancelled dialog leaves no text behind. The choice is stored as text and
  // description only; codecIn keeps its format until setCodecFromString() is called.
  codecText.clear();
  media::WaveFormatRecord format;
  if (media::chooseFormat(format, codecIn->formatTag(), codecIn->pcm_samplesPerSec(), 0, nullptr, 0,
                          acm::ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT, "Select a codec") != 0 ||
      format.empty())
    return;
  codecDescription = media::formatDescription(*format.get());
  codecText = codecTextOf(*format.get());
}

bool Tclient_form_main::setCodecFromString(const std::string& text, media::TunavclWaveCodecDevice& codec) {
  const auto format = decodeCodecText(text);
  // Both checks come before the codec is touched: a text that is cut short or holds, say, a rate
  // of 0 Hz leaves codec and codecDescription as they were.
  if (!format || !isSupportedCodecFormat(*format->get())) return false;
  const bool result = codec.setCodecFormat(*format);
  codecDescription = media::formatDescription(*format->get());
  return result;
}

}  // namespace velmo::relay
