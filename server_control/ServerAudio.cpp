/*
 * Carries the microphone's sound through a local client into a relay that serves the listeners,
 * and on request through a second client to a central server. Opening starts the relay first,
 * because the local client needs the speak port the relay was given, and then waits until the
 * sound really flows. A failure on the way is logged, and both ends are stopped again. The central
 * client is started on its own and is untouched by opening or closing the local chain.
 */
#include "server_control/ServerAudio.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "media/unaVCLUtils.h"
#include "platform/forms/controls.h"
#include "platform/wave/waveDevices.h"
#include "relay/u_brClient_main.h"
#include "relay/u_brServer_main.h"
#include "server_control/ServerServices.h"

namespace velmo::server_control {

namespace {

// The format argument of the extended open: a decimal format tag, nothing else.
uint32_t formatTagOf(const std::string& text) {
  std::size_t used = 0;
  int value = -1;
  try {
    // stoi stops at the first character that is no digit, so the used count must equal the length:
    // "85x" uses 2 of 3 and is refused. Text without digits or beyond int throws, leaves value at
    // -1 and ends in the same error below.
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  if (text.empty() || used != text.size() || value < 0 || value > 0xFFFF)
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return static_cast<uint32_t>(value);
}

void checkPcm(int32_t frequency, int32_t bits, int32_t channels) {
  // The limits are inclusive: 8000 and 48000 Hz both pass.
  if (frequency < 8000 || frequency > 48000 || (bits != 8 && bits != 16) || channels < 1 || channels > 2)
    throw std::invalid_argument("unsupported audio format: " + std::to_string(frequency) + " Hz, " +
                                std::to_string(bits) + " bits, " + std::to_string(channels) + " channels");
}

// Blocks the calling thread, polling every 2 ms. The condition is tested before the time, so one
// that already holds succeeds even with a wait of 0, and the steady clock keeps changes of the
// system time out of the limit.
bool waitUntil(const std::function<bool()>& done, uint32_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

ServerAudio::ServerAudio(relay::AdmissionCheck admission)
    : relay_(std::make_unique<relay::Tc_form_main>()),
      local_(std::make_unique<relay::Tclient_form_main>()),
      central_(std::make_unique<relay::Tclient_form_main>()) {
  relay_->create();
  // The admission check is in place before any open can start the relay, so no listener is handled
  // without it.
  relay_->setAdmission(std::move(admission));
  relay_->hide();
  local_->create();
  central_->create();
  central_->hide();
}

ServerAudio::~ServerAudio() {
  // The order is spelled out because members would otherwise be destroyed in reverse order of
  // declaration, the central client first.
  relay_.reset();
  local_.reset();
  central_.reset();
}

void ServerAudio::FillAudioDevices(forms::ComboBox& audiodev) {
  // The box is kept by pointer and not owned. It must outlive the calls that count and name the
  // devices, which read their answers from it.
  audiodev_ = &audiodev;
  wave::refreshDevices();  // what is plugged in now
  media::FillWaveDeviceNames(audiodev, true, false);
}

int32_t ServerAudio::zolGetAudioInDeviceCount() const { return audiodev_ ? audiodev_->count() : 0; }

std::string ServerAudio::zolGetAudioInDeviceName(int32_t index) const {
  // Before the first fill, and for an index outside the list, the name is empty.
  if (!audiodev_ || index < 0 || index >= audiodev_->count()) return {};
  return audiodev_->item(index);
}

void ServerAudio::stopAll() {
  relay_->a_srv_stopExecute();
  local_->a_cln_stopExecute();
}

// Shared by both ways of opening. `configure` may be empty; the forms then keep the formats they
// already hold. Exceptions derived from std::exception end in the log and a false result, not at
// the caller.
bool ServerAudio::open(int32_t deviceIndex, int32_t audioPort, const std::function<void()>& configure) {
  try {
    // A second open starts afresh rather than on top of a running chain.
    if (relay_->speakServer->active() || relay_->listenServer->active() || local_->ipClient->active()) stopAll();
    if (audioPort < 0 || audioPort > 65535) throw std::invalid_argument("audio port " + std::to_string(audioPort));

    relay_->c_comboBox_speakProto->setItemIndex(0);
    relay_->c_comboBox_listenProto->setItemIndex(0);
    relay_->c_edit_listenPort->setText(std::to_string(audioPort));
    // Its own free speak port, so that two controls on one machine never take each other's
    // microphone.
    relay_->c_edit_speakPort->setText("0");
    relay_->a_srv_startExecute();
    // Starting does not yet mean listening. The wait also has to come before the speak port is
    // read below.
    if (!relay_->waitUntilRelaying(kStartTimeoutMs))
      throw std::runtime_error("the audio relay cannot listen on UDP port " + std::to_string(audioPort) +
                               " (another program may hold it)");

    local_->c_edit_host->setText("localhost");
    local_->c_comboBox_speakProto->setItemIndex(0);
    local_->c_comboBox_listenProto->setItemIndex(0);
    local_->c_rb_speak->setChecked(true);
    // The relay was asked for port 0, so the real number exists only after its start and is
    // fetched from it here.
    local_->c_edit_speakPort->setText(std::to_string(relay_->speakPort()));
    local_->waveIn->setDeviceId(deviceIndex);
    // Runs after the relay is up but before the microphone opens, so the formats are set in time;
    // what it throws takes the same way out as a failed start.
    if (configure) configure();
    try {
      local_->a_srv_startExecute();
    } catch (const std::runtime_error& e) {
      const uint32_t microphones = wave::deviceCount(wave::Direction::In);
      // A number within the list, or -1, keeps the form's own error. With 2 microphones, -1, 0 and
      // 1 are rethrown unchanged and 2 gets the longer text; with none, every number does.
      if (microphones > 0 && deviceIndex >= -1 && deviceIndex < int32_t(microphones)) throw;
      // A device number the list does not hold: say where the list comes from.
      throw std::runtime_error(std::string(e.what()) + " (device " + std::to_string(deviceIndex) + " of " +
                               std::to_string(microphones) +
                               " wave-in devices; VELMO_WAVE_DEVICES adds virtual microphones)");
    }
    // The local start can return before the connection stands. This wait has its own limit, so an
    // open may block for the relay's wait and this one together.
    if (!waitUntil([&] { return local_->speaking(); }, kStartTimeoutMs))
      throw std::runtime_error("the microphone does not reach the audio relay");
    return true;
  } catch (const std::exception& e) {
    WriteLogLine(std::string("Exception raised in zolOpenAudioIn ") + e.what());
  }
  try {
    // Stopping has its own try block, because an error while cleaning up must not replace the
    // false result with an exception.
    stopAll();
  } catch (const std::exception& e) {
    WriteLogLine(std::string("Exception raised in zolOpenAudioIn ") + e.what());
  }
  return false;
}

// The format text is accepted but not used here.
bool ServerAudio::zolOpenAudioIn(int32_t deviceIndex, const std::string&, int32_t audioPort) {
  return open(deviceIndex, audioPort, nullptr);
}

bool ServerAudio::zolOpenAudioInEx(int32_t deviceIndex, const std::string& format, int32_t audioPort,
                                   int32_t frequency, int32_t bitsPerSample, int32_t numChannels,
                                   bool silenceDetection) {
  // The lambda holds the arguments by reference, which is sound because open calls it before
  // returning and does not store it.
  return open(deviceIndex, audioPort, [&] {
    // Checked ahead of the setters, so a refused rate, width or channel count reaches neither the
    // microphone nor the codec.
    checkPcm(frequency, bitsPerSample, numChannels);
    auto& waveIn = *local_->waveIn;
    auto& codecIn = *local_->codecIn;
    waveIn.set_pcm_samplesPerSec(static_cast<uint32_t>(frequency));
    waveIn.set_pcm_bitsPerSample(static_cast<uint32_t>(bitsPerSample));
    waveIn.set_pcm_numChannels(static_cast<uint32_t>(numChannels));
    codecIn.setFormatTag(formatTagOf(format));
    codecIn.set_pcm_samplesPerSec(static_cast<uint32_t>(frequency));
    codecIn.set_pcm_bitsPerSample(static_cast<uint32_t>(bitsPerSample));
    codecIn.set_pcm_numChannels(static_cast<uint32_t>(numChannels));
    codecIn.setSilenceDetectionMode(silenceDetection ? media::unasdm_DSP : media::unasdm_none);
  });
}

bool ServerAudio::zolCloseAudioIn() {
  try {
    stopAll();
    return true;
  } catch (const std::exception& e) {
    WriteLogLine(std::string("Exception raised in zolOpenCloseIn ") + e.what());
    return false;
  }
}

std::string ServerAudio::zolSelectAudioCodec() {
  local_->btnAudioOptionsClick();
  return local_->codecText;
}

std::string ServerAudio::zolSetAudioCodec(const std::string& codecString) {
  // The codec is set first because its resulting wave format is what the microphone is given next.
  local_->setCodecFromString(codecString, *local_->codecIn);
  // The microphone records in the PCM format that the codec takes.
  local_->waveIn->applyWaveFormat(&local_->codecIn->waveFormat());
  return local_->codecDescription;
}

void ServerAudio::StartCentralPush(const std::string& address, uint16_t port) {
  auto& form = *central_;
  const std::string portText = std::to_string(port);
  if (form.waveIn->active() || form.ipClient->active()) {
    if (form.c_edit_host->text() == address && form.c_edit_speakPort->text() == portText) return;
    throw std::runtime_error("The audio already goes to the central server at " + form.c_edit_host->text() +
                             " port " + form.c_edit_speakPort->text());
  }
  form.c_edit_host->setText(address);
  form.c_comboBox_speakProto->setItemIndex(0);
  form.c_comboBox_listenProto->setItemIndex(0);
  form.c_rb_speak->setChecked(true);
  form.c_edit_speakPort->setText(portText);
  // Unlike the local open, this does not wait for the connection, and an exception from the start
  // goes to the caller.
  form.a_srv_startExecute();
}

void ServerAudio::PauseAudio(bool paused) { relay_->pauseSpeaker(paused); }

void ServerAudio::SessionsChanged() { relay_->reviewListeners(); }

}  // namespace velmo::server_control
