#pragma once
// Tformrecord, the sound recorder: captures the microphone into a 16 MiB buffer, plays it back,
// loads a WAV file into it and writes it out as a WAV file when recording stops. The viewer uses
// it hidden, as the engine of a recording's sound (New, Record, Stop, and the file name).
//
// The buffer counters are written on the capture thread and read on the loop thread, so they
// are atomic; a stop asked for by the capture thread (the buffer is full) runs on the main
// thread's loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/unaVCIDEWave.h"
#include "media_files/unaVCIDERiff.h"
#include "platform/forms/form.h"
#include "platform/loop/lifetime.h"
#include "viewer/ViewerPorts.h"

namespace velmo::loop {
class Loop;
}

namespace velmo::viewer {

class Tc_form_format;

inline constexpr std::uint32_t kSampleBufferBytes = 16 * 1024 * 1024;
inline constexpr std::uint32_t kTrackStepBytes = 128 * 1024;

// The status bar's panels.
std::string MemoryPanelText(std::uint64_t allocatedKiB);
std::string UsagePanelText(std::uint32_t bufferLen, std::uint32_t bufferPos, std::uint32_t bytesPerSecond);
// Digits grouped by three with a blank.
std::string GroupedDigits(std::uint64_t value);

class Tformrecord final : public SoundRecorder {
public:
  // The dialog may be null: the format then stays as it is.
  Tformrecord(loop::Loop& loop, Tc_form_format* formatDialog);
  ~Tformrecord() override;
  Tformrecord(const Tformrecord&) = delete;
  Tformrecord& operator=(const Tformrecord&) = delete;

  // SoundRecorder, as the viewer drives it.
  void setFileName(const std::string& file) override { savetofilename->setText(file); }
  void newRecording() override { a_file_newExecute(); }
  void record() override { a_wave_recordExecute(); }
  void stop() override { a_wave_stopExecute(); }

  // Handlers.
  void FormShow();
  void FormClose();
  void a_file_newExecute();
  void a_wave_recordExecute();
  void a_wave_stopExecute();
  void a_wave_playExecute();
  void a_file_loadExecute();
  void a_wave_changeFormatExecute();
  void waveInDataAvailable(const void* data, std::uint32_t len);
  void waveOutFeedChunk(std::uint32_t len);
  void c_timer_mainTimer();
  void seekToStart();
  void seekToEnd();
  void trackBarChanged(int position);

  forms::Form& form() { return form_; }
  std::uint32_t bufferLen() const { return bufferLen_; }
  std::uint32_t bufferPos() const { return bufferPos_; }
  const std::uint8_t* sampleBuffer() const { return sampleBuffer_.get(); }
  std::uint32_t bytesPerSecond() const { return bytesPerSecond_; }
  // Whether the last WAV file was written whole.
  bool saved() const { return saved_; }
  std::string writeFailure() const override { return saveFailure_; }

  forms::Edit* savetofilename = nullptr;
  forms::RadioButton* c_rb_over = nullptr;
  forms::RadioButton* c_rb_ins = nullptr;
  forms::StatusBar* c_statusBar_main = nullptr;
  forms::Timer* c_timer_main = nullptr;
  forms::Edit* c_openDialog_wave = nullptr;  // the open dialog's file name
  std::shared_ptr<media::TunavclWaveInDevice> waveIn;
  std::shared_ptr<media_files::TunavclWaveRiff> wavReadWrite;
  std::shared_ptr<media::TunavclWaveOutDevice> waveOut;
  forms::Action* a_wave_record = nullptr;
  forms::Action* a_wave_play = nullptr;
  forms::Action* a_wave_stop = nullptr;
  forms::Action* a_wave_cut = nullptr;
  forms::Action* a_file_save = nullptr;
  forms::Action* a_file_load = nullptr;
  forms::Action* a_wave_changeFormat = nullptr;
  forms::Action* a_file_new = nullptr;

private:
  void buildForm();
  void setIdleControls(bool idle);
  void computeBytesPerSecond();
  void postStop();

  loop::Loop& loop_;
  Tc_form_format* formatDialog_;
  forms::Form form_;
  forms::Form openDialog_;
  std::unique_ptr<std::uint8_t[]> sampleBuffer_;
  std::atomic<std::uint32_t> bufferLen_{0};
  std::atomic<std::uint32_t> bufferPos_{0};
  std::atomic<bool> insertMode_{false};
  std::uint32_t insertPos_ = 0;
  std::vector<std::uint8_t> insertStream_;
  std::atomic<bool> stopPosted_{false};
  std::uint32_t bytesPerSecond_ = 0;
  std::string baseCaption_;
  int trackBarPosition_ = 0;
  int progressPosition_ = 0;
  bool trackBarUpdating_ = false;
  bool saved_ = false;
  std::string saveFailure_;  // why the last save failed; empty when it did not
  // Calls posted to the loop reach the form only while this lives.
  loop::Lifetime lifetime_;
};

}  // namespace velmo::viewer
