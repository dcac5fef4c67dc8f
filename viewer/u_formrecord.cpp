#include "viewer/u_formrecord.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/base/log.h"
#include "platform/forms/presenter.h"
#include "platform/loop/loop.h"
#include "platform/wave/waveDevices.h"
#include "viewer/u_formformat.h"

namespace velmo::viewer {

namespace {

void showError(const std::string& text, const std::string& title) {
  forms::MessageBoxRequest box;
  box.title = title;
  box.text = text;
  box.kind = forms::MessageKind::error;
  forms::presenter()->messageBox(box);
}

// A loaded file's format is the recording format from then on: only what the devices run.
bool loadableFormat(const media::WaveFormatEx& f) {
  // The rate limits equal those of RateFromText, so a loaded file and the format dialog keep to
  // the same range.
  return f.formatTag == wave::WAVE_FORMAT_PCM && (f.bitsPerSample == 8 || f.bitsPerSample == 16) && f.channels >= 1 &&
         f.channels <= 2 && f.samplesPerSec >= 1000 && f.samplesPerSec <= 96000;
}

template <class Pipe>
std::shared_ptr<Pipe> makePipe(std::uint32_t rate, std::uint32_t bits, std::uint32_t channels) {
  auto pipe = base::makeShared<Pipe>();
  pipe->set_pcm_samplesPerSec(rate);
  pipe->set_pcm_bitsPerSample(bits);
  pipe->set_pcm_numChannels(channels);
  return pipe;
}

}  // namespace

// A blank goes in wherever the count of digits still to come is a multiple of three: 1234567 has 6
// left after the first digit and becomes "1 234 567".
std::string GroupedDigits(std::uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string MemoryPanelText(std::uint64_t allocatedKiB) { return "Mem: " + GroupedDigits(allocatedKiB) + " KB"; }

// The position keeps two decimals while the total is cut to whole seconds: at 8000 bytes per
// second, position 12000 of 20000 bytes gives "1.50 s / 2 s". The percentage is of the whole
// buffer, so 8 MiB shows as 50%.
std::string UsagePanelText(std::uint32_t bufferLen, std::uint32_t bufferPos, std::uint32_t bytesPerSecond) {
  const long used = std::lround(double(bufferLen) * 100.0 / kSampleBufferBytes);
  // A format without bytes (none chosen yet) shows no time rather than dividing by zero.
  const double bps = bytesPerSecond ? double(bytesPerSecond) : 0.0;
  char pos[32];
  std::snprintf(pos, sizeof pos, "%.2f", bps > 0 ? bufferPos / bps : 0.0);
  const std::uint64_t total = bytesPerSecond ? bufferLen / bytesPerSecond : 0;
  return "Used: " + std::to_string(used) + "%  Pos: " + pos + " s / " + GroupedDigits(total) + " s";
}

Tformrecord::Tformrecord(loop::Loop& loop, Tc_form_format* formatDialog)
    : loop_(loop),
      formatDialog_(formatDialog),
      form_("formrecord"),
      openDialog_("c_openDialog_wave"),
      sampleBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kSampleBufferBytes)) {
  buildForm();
  form_.create();
}

Tformrecord::~Tformrecord() {
  lifetime_.end();
  // Whatever still runs is stopped; the form's close runs Stop only while Stop is enabled.
  FormClose();
  for (media::unavclInOutPipe* pipe :
       {static_cast<media::unavclInOutPipe*>(waveIn.get()), static_cast<media::unavclInOutPipe*>(wavReadWrite.get()),
        static_cast<media::unavclInOutPipe*>(waveOut.get())})
    pipe->close();
  // The devices' threads end here, before the buffer they write into goes.
  waveIn.reset();
  wavReadWrite.reset();
  waveOut.reset();
  form_.destroy();
}

void Tformrecord::buildForm() {
  form_.setCaption("Sound Recording Demo");
  form_.setBounds({0, 0, 427, 183});
  form_.add<forms::Control>("c_trackBar_pos");
  form_.add<forms::Control>("c_progressBar_memLoad");
  savetofilename = &form_.add<forms::Edit>("savetofilename");
  savetofilename->setText("savetofilename");
  c_rb_over = &form_.add<forms::RadioButton>("c_rb_over");
  c_rb_over->setCaption("Overwrite");
  c_rb_over->setChecked(true);
  c_rb_ins = &form_.add<forms::RadioButton>("c_rb_ins");
  c_rb_ins->setCaption("Insert");
  c_statusBar_main = &form_.add<forms::StatusBar>("c_statusBar_main", std::vector<int>{100, 200, 50});
  c_timer_main = &form_.addTimer("c_timer_main", 500);
  c_timer_main->onTimer = [this] { c_timer_mainTimer(); };

  auto& actions = form_.addActionList("c_actionList_main");
  auto action = [&](const char* name, const char* category, const char* caption, void (Tformrecord::*handler)()) {
    forms::Action& a = actions.add(name, category, caption);
    if (handler) a.onExecute = [this, handler] { (this->*handler)(); };
    return &a;
  };
  a_wave_record = action("a_wave_record", "wave", "&Record", &Tformrecord::a_wave_recordExecute);
  a_wave_play = action("a_wave_play", "wave", "&Playback", &Tformrecord::a_wave_playExecute);
  a_wave_stop = action("a_wave_stop", "wave", "&Stop", &Tformrecord::a_wave_stopExecute);
  // Nothing runs yet. While this action is disabled, executing it does nothing, which FormClose
  // and a_file_loadExecute rely on.
  a_wave_stop->setEnabled(false);
  a_wave_cut = action("a_wave_cut", "wave", "&Cut", nullptr);  // does nothing
  a_file_save = action("a_file_save", "file", "S&ave as...", nullptr);
  a_file_load = action("a_file_load", "file", "&Open...", &Tformrecord::a_file_loadExecute);
  a_wave_changeFormat = action("a_wave_changeFormat", "wave", "Change Recording &Format",
                               &Tformrecord::a_wave_changeFormatExecute);
  a_file_new = action("a_file_new", "file", "&New", &Tformrecord::a_file_newExecute);
  for (auto [name, a] :
       {std::pair{"c_btn_start", a_wave_record}, std::pair{"c_btn_stop", a_wave_stop},
        std::pair{"c_btn_play", a_wave_play}, std::pair{"Button2", a_file_save}, std::pair{"Button3", a_file_load}})
    form_.add<forms::Button>(name).setAction(a);
  form_.add<forms::Button>("c_btn_begin").onClick = [this] { seekToStart(); };
  form_.add<forms::Button>("c_btn_end").onClick = [this] { seekToEnd(); };

  openDialog_.setCaption("Select wave file to load");
  c_openDialog_wave = &openDialog_.add<forms::Edit>("FileName");
  openDialog_.create();

  // The pipes, 8000 Hz, 8 bits, mono; both devices are the mapper (-1).
  waveIn = makePipe<media::TunavclWaveInDevice>(8000, 8, 1);
  waveIn->onDataAvailable = [this](media::unavclInOutPipe*, void* data, std::uint32_t len) {
    waveInDataAvailable(data, len);
  };
  waveIn->loaded();
  wavReadWrite = makePipe<media_files::TunavclWaveRiff>(8000, 8, 1);
  wavReadWrite->onDataAvailable = [this](media::unavclInOutPipe*, void* data, std::uint32_t len) {
    waveInDataAvailable(data, len);
  };
  wavReadWrite->loaded();
  waveOut = makePipe<media::TunavclWaveOutDevice>(8000, 8, 1);
  waveOut->onFeedChunk = [this](media::unavclInOutPipe*, void*, std::uint32_t len) { waveOutFeedChunk(len); };
  waveOut->loaded();

  // The timer rewrites the form's caption, so the plain one is kept here as the prefix for later
  // ones.
  baseCaption_ = form_.caption();
  a_file_newExecute();
}

// 44100 Hz, 16 bits, stereo gives 44100 * 2 * 2 = 176400. The result is a stored copy, so it goes
// stale unless this runs after each format change.
void Tformrecord::computeBytesPerSecond() {
  bytesPerSecond_ = waveIn->pcm_samplesPerSec() * (waveIn->pcm_bitsPerSample() / 8) * waveIn->pcm_numChannels();
}

// Opening a file stays enabled even while recording, because a_file_loadExecute stops the
// recording itself.
void Tformrecord::setIdleControls(bool idle) {
  for (forms::Action* a : {a_wave_play, a_wave_record, a_wave_cut, a_wave_changeFormat, a_file_new})
    a->setEnabled(idle);
  form_.find("c_trackBar_pos")->setEnabled(idle);
  c_rb_over->setEnabled(idle);
  c_rb_ins->setEnabled(idle);
  a_wave_stop->setEnabled(!idle);
}

void Tformrecord::FormShow() {
  computeBytesPerSecond();
  c_timer_main->setEnabled(true);
}

void Tformrecord::FormClose() {
  c_timer_main->setEnabled(false);
  a_wave_stop->execute();
}

void Tformrecord::a_file_newExecute() {
  bufferPos_ = 0;
  bufferLen_ = 0;
}

void Tformrecord::a_wave_recordExecute() {
  waveOut->close();
  insertMode_ = c_rb_ins->checked();
  if (insertMode_) {
    insertPos_ = bufferPos_;
    insertStream_.clear();
  }
  stopPosted_ = false;
  waveIn->open();
  if (!waveIn->active()) {
    insertMode_ = false;
    showError(waveIn->getOpenErrorText(), "Unable to open recording device");
    if (wave::deviceCount(wave::Direction::In) == 0)
      log::warning("tessaro",
                   "the recording has no sound: there is no wave-in device (VELMO_WAVE_DEVICES adds "
                   "virtual microphones)");
    return;
  }
  setIdleControls(false);
}

// Serves both the capture device and the WAV reader. Insert mode collects the bytes in
// insertStream_ and leaves the sample buffer alone until the stop, though both counters already
// include them.
void Tformrecord::waveInDataAvailable(const void* data, std::uint32_t len) {
  const std::uint32_t len0 = bufferLen_, pos = bufferPos_;
  // An insertion keeps the old tail, so the whole length must fit; overwriting only needs space
  // after the position. A chunk larger than the room is cut to it.
  const std::uint32_t room = insertMode_ ? kSampleBufferBytes - len0 : kSampleBufferBytes - pos;
  const std::uint32_t n = std::min(len, room);
  if (n == 0) {
    // The buffer is full: the stop runs on the loop thread, once.
    postStop();
    return;
  }
  if (insertMode_) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    insertStream_.insert(insertStream_.end(), p, p + n);
    bufferLen_ = len0 + n;
  } else {
    std::memcpy(sampleBuffer_.get() + pos, data, n);
    // Overwriting in the middle does not shorten the sound: with length 1000, 300 bytes at 900
    // give 1200, while the same bytes at 100 leave 1000.
    bufferLen_ = std::max(len0, pos + n);
  }
  bufferPos_ = pos + n;
}

void Tformrecord::postStop() {
  if (stopPosted_.exchange(true)) return;
  lifetime_.post(loop_, [this] {
    a_wave_stopExecute();
    wavReadWrite->close();
  });
}

void Tformrecord::a_wave_stopExecute() {
  waveIn->close();
  waveOut->close();
  if (insertMode_) {
    // The old tail moves up behind the inserted sound, which then fills the gap.
    const std::uint32_t len = bufferLen_, pos = bufferPos_;
    const std::uint32_t tail = len - pos;
    std::uint8_t* buf = sampleBuffer_.get();
    if (tail > 0) std::memmove(buf + pos, buf + insertPos_, tail);
    const std::uint32_t n = std::min<std::uint32_t>(std::uint32_t(insertStream_.size()),
                                                    kSampleBufferBytes - insertPos_);
    if (n > 0) std::memcpy(buf + insertPos_, insertStream_.data(), n);
    insertPos_ += n;
    insertStream_.clear();
    insertMode_ = false;
  }
  setIdleControls(true);
  saved_ = false;
  saveFailure_.clear();
  const std::string file = savetofilename->text();
  if (bufferLen_ > 0 && !file.empty()) {
    wavReadWrite->applyWaveFormat(&waveIn->waveFormat());
    saved_ = wavReadWrite->saveToFile(file, sampleBuffer_.get(), bufferLen_);
    if (!saved_) {
      const auto* device = wavReadWrite->getRiffDevice();
      const std::string why = device ? device->writeFailure() : std::string();
      saveFailure_ = why.empty() ? "The sound could not be written to " + file : why;
      showError("The sound could not be written to " + file + (why.empty() ? "" : " (" + why + ")"),
                "Unable to save recording");
    }
  }
}

// Playback starts at bufferPos_, which a recording leaves behind its last byte; after recording to
// the end, seekToStart must come first or playback stops at once.
void Tformrecord::a_wave_playExecute() {
  waveIn->close();
  waveOut->open();
  if (!waveOut->active()) {
    showError(waveOut->getOpenErrorText(), "Unable to open playback device");
    return;
  }
  a_wave_stop->setEnabled(true);
  a_wave_play->setEnabled(false);
  a_file_new->setEnabled(false);
  // The device starts once it holds its first chunks; each chunk it plays asks for the next.
  for (int i = 0; i <= media::unaWaveDevice::kOutStartChunks; ++i) waveOutFeedChunk(waveOut->getChunkSize());
}

void Tformrecord::waveOutFeedChunk(std::uint32_t len) {
  const std::uint32_t pos = bufferPos_, total = bufferLen_;
  const std::uint32_t n = std::min(len, total > pos ? total - pos : 0u);
  if (n == 0) {
    lifetime_.post(loop_, [this] { a_wave_stop->execute(); });
    return;
  }
  waveOut->write(sampleBuffer_.get() + pos, n);
  bufferPos_ = pos + n;
}

void Tformrecord::a_file_loadExecute() {
  // A running recording or playback ends here even if the dialog is then cancelled.
  a_wave_stop->execute();
  if (forms::showModal(openDialog_, forms::mrCancel) != forms::mrOk) return;
  const std::string file = c_openDialog_wave->text();
  if (file.empty()) return;
  wavReadWrite->close();
  wavReadWrite->setIsInput(true);
  wavReadWrite->setFileName(file);
  const auto record = wavReadWrite->getFormatExchangeData();
  const media::WaveFormatEx& format = wavReadWrite->waveFormat();
  // The check comes before the counters are reset, so a refused file leaves the present sound and
  // format in place.
  if (!loadableFormat(format)) {
    showError("The file's sound format cannot be recorded: " + file, "Select wave file to load");
    return;
  }
  // The file's chunks are stored through waveInDataAvailable, so the counters must be zero and
  // insert mode off before the file is opened.
  bufferPos_ = 0;
  bufferLen_ = 0;
  insertMode_ = false;
  stopPosted_ = false;
  wavReadWrite->open();
  waveIn->applyWaveFormat(&format);
  waveOut->applyWaveFormat(&waveIn->waveFormat());
  computeBytesPerSecond();
}

void Tformrecord::a_wave_changeFormatExecute() {
  if (!formatDialog_) return;
  std::int32_t rate = std::int32_t(waveIn->pcm_samplesPerSec()), bits = std::int32_t(waveIn->pcm_bitsPerSample()),
               channels = std::int32_t(waveIn->pcm_numChannels());
  if (!formatDialog_->EditFormat(rate, bits, channels)) return;
  // The buffer holds bare bytes without a format, so old sound would play wrongly at the new one.
  // Confirming the dialog empties it even if no value was changed.
  a_file_newExecute();
  waveIn->set_pcm_samplesPerSec(std::uint32_t(rate));
  waveIn->set_pcm_bitsPerSample(std::uint32_t(bits));
  waveIn->set_pcm_numChannels(std::uint32_t(channels));
  waveOut->applyWaveFormat(&waveIn->waveFormat());
  computeBytesPerSecond();
}

// Record is disabled while capturing, so the seeks cannot move the write position then. It stays
// enabled during playback, where seeking to the end makes the next chunk request stop the device.
void Tformrecord::seekToStart() {
  if (a_wave_record->enabled()) bufferPos_ = 0;
}

void Tformrecord::seekToEnd() {
  if (a_wave_record->enabled()) bufferPos_ = bufferLen_.load();
}

// One step is 128 KiB, so the full buffer spans 128 steps. Position 3 means byte 393216, or the
// end of the sound if that comes sooner.
void Tformrecord::trackBarChanged(int position) {
  trackBarPosition_ = position;
  if (trackBarUpdating_ || position < 0) return;
  bufferPos_ = std::min<std::uint32_t>(std::uint32_t(position) * kTrackStepBytes, bufferLen_);
}

void Tformrecord::c_timer_mainTimer() {
  if (form_.destroying()) return;
  // uordblks counts heap blocks in use and hblkhd the memory in separately mapped blocks, where
  // large allocations may end up; the sum covers both.
  const struct mallinfo2 info = mallinfo2();
  c_statusBar_main->setPanelText(0, MemoryPanelText((info.uordblks + info.hblkhd) / 1024));
  c_statusBar_main->setPanelText(1, UsagePanelText(bufferLen_, bufferPos_, bytesPerSecond_));
  std::string device = "Wave Mapper";
  if (auto* d = waveIn->getWaveInDevice()) device = d->caps().productName;
  form_.setCaption(wavReadWrite->active() ? "Loading... " : baseCaption_ + " \\ " + device);
  progressPosition_ = int(bufferLen_ / kTrackStepBytes);
  // Steps round down, so without this flag each tick would pull the position back: byte 200000 is
  // step 1, which would seek to 131072.
  trackBarUpdating_ = true;
  trackBarChanged(int(bufferPos_ / kTrackStepBytes));
  trackBarUpdating_ = false;
}

}  // namespace velmo::viewer
