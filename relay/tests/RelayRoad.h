#pragma once
// The relay's road in one process, for the tests: a relay form on free loopback ports with an
// admission the test sets, a speaker form on a tone microphone and listener forms playing
// into WAV-file speakers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/tests/audioTestUtil.h"
#include "relay/u_brClient_main.h"
#include "relay/u_brServer_main.h"

namespace velmo::relay::testing {

using media::testing::eventually;
using media::testing::goertzel;
using media::testing::holds440;
using media::testing::TempFolder;
using media::testing::useDevices;
using media::testing::wavSamples;

inline std::vector<int16_t> tail(const std::vector<int16_t>& s, size_t from) {
  return from >= s.size() ? std::vector<int16_t>{} : std::vector<int16_t>(s.begin() + long(from), s.end());
}

// Power at hz against the signal's whole power: near 1 for a pure tone, near 0 for silence.
inline double toneShare(const std::vector<int16_t>& s, double hz, double rate) {
  if (s.size() < 512) return 0;
  double energy = 0;
  for (const int16_t v : s) energy += double(v) * v;
  if (energy <= 0) return 0;
  return 2 * goertzel(s, hz, rate) / (energy * double(s.size()));
}

// A relay started on free ports; every listener from 127.0.0.1 is admitted while `admitted`.
struct Relay {
  std::atomic<bool> admitted{false};
  std::unique_ptr<Tc_form_main> form = std::make_unique<Tc_form_main>();
  Relay() {
    form->create();
    form->setAdmission([this](const std::string& address) {
      if (address != "127.0.0.1") return ListenerAdmission::none;
      return admitted ? ListenerAdmission::admitted : ListenerAdmission::waiting;
    });
    form->c_edit_speakPort->setText("0");
    form->c_edit_listenPort->setText("0");
    form->a_srv_startExecute();
  }
  void admit(bool on) {
    admitted = on;
    form->reviewListeners();
  }
};

inline std::unique_ptr<Tclient_form_main> speaker(uint16_t port, int device = 0) {
  auto f = std::make_unique<Tclient_form_main>();
  f->create();
  f->c_edit_host->setText("127.0.0.1");
  f->c_edit_speakPort->setText(std::to_string(port));
  f->waveIn->setDeviceId(device);
  f->a_srv_startExecute();
  return f;
}

// A listener whose decoder plays into output device `device` from the start.
inline std::unique_ptr<Tclient_form_main> listener(uint16_t port, int device = 0) {
  auto f = std::make_unique<Tclient_form_main>();
  f->create();
  f->c_edit_host->setText("127.0.0.1");
  f->c_edit_listenPort->setText(std::to_string(port));
  f->c_rb_listen->setChecked(true);
  f->waveOut->setDeviceId(device);
  f->a_srv_startExecute();
  f->codecOut->close(0);
  f->codecOut->setConsumer(f->waveOut.get());
  f->codecOut->open();
  return f;
}

}  // namespace velmo::relay::testing
