#include "viewer/ViewerAudio.h"

#include <exception>

#include "media/unaVCLUtils.h"
#include "platform/forms/controls.h"
#include "platform/forms/form.h"
#include "relay/u_brClient_main.h"

namespace velmo::viewer {

ViewerAudio::ViewerAudio(std::function<void(const std::string&)> trace,
                         std::function<void(const std::string&)> showMessage)
    : trace_(std::move(trace)),
      showMessage_(std::move(showMessage)),
      audioForm_(std::make_unique<relay::Tclient_form_main>()) {
  audioForm_->create();
  audioForm_->hide();
  // The relay sends nothing before the server admits this viewer.
  audioForm_->watchFormatOnStart = false;
  audioForm_->onStatus = [this](const std::string& line) {
    if (trace_) trace_("audio: " + line);
  };
}

ViewerAudio::~ViewerAudio() { close(); }

void ViewerAudio::fillOutputDevices() {
  // The form only hosts the combo box while it is filled; devices_ keeps a copy of the names after
  // both are gone.
  forms::Form holder("cbWaveOutDevHolder");
  auto& list = holder.add<forms::ComboBox>("cbWaveOutDev");
  media::FillWaveDeviceNames(list, false, false);
  devices_ = list.items();
  menu_.clear();
  for (std::size_t i = 0; i < devices_.size(); ++i) menu_.push_back({devices_[i], static_cast<int32_t>(i), i == 0});
}

void ViewerAudio::chooseOutputDevice(int32_t tag) {
  // With three items, tag 1 leaves the marks off, on, off, even when the form is already gone.
  for (auto& item : menu_) item.checked = item.tag == tag;
  if (!audioForm_) return;
  try {
    audioForm_->waveOut->close(0);
    audioForm_->waveOut->setDeviceId(tag);
  } catch (const std::exception& e) {
    if (showMessage_) showMessage_(std::string("Unable to open output device for playback : ") + e.what());
  }
}

void ViewerAudio::listen(const std::string& host, int32_t port, int32_t waveOutDevice) {
  if (!audioForm_) return;
  auto& f = *audioForm_;
  outputFailureSaid_ = false;
  f.waveOut->setDeviceId(waveOutDevice);
  f.c_edit_host->setText(host);
  f.c_edit_listenPort->setText(std::to_string(port));
  f.c_comboBox_listenProto->setItemIndex(0);
  f.c_rb_listen->setChecked(true);
  f.a_srv_startExecute();
}

void ViewerAudio::restart() {
  if (!audioForm_) return;
  auto& codecOut = *audioForm_->codecOut;
  if (codecOut.active()) codecOut.close(0);
  codecOut.setConsumer(audioForm_->waveOut.get());
  // Activation passes down the chain and opens the output device.
  codecOut.open();
  if (audioForm_->ipClient->active()) audioForm_->watchForFormat();
  if (audioForm_->waveOut->active() || outputFailureSaid_) return;
  // Said once a session, not at every resume.
  outputFailureSaid_ = true;
  if (trace_) trace_("audio: the output device does not open: " + audioForm_->waveOut->getOpenErrorText());
}

void ViewerAudio::stop() {
  if (audioForm_) audioForm_->codecOut->close(0);
}

// The destructor calls this too, so a second call must find the null pointer and do nothing.
void ViewerAudio::close() {
  if (!audioForm_) return;
  audioForm_->close();  // its close query stops the whole chain
  audioForm_.reset();   // every thread of the chain joined
}

}  // namespace velmo::viewer
