// TfrmMain's recording: pictures into the AVI writer, sound through a hidden recorder form.

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "viewer/u_Dorvo_main.h"

namespace velmo::viewer {

namespace {

bool endsWithWav(const std::string& file) {
  if (file.size() < 4) return false;
  std::string tail = file.substr(file.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".wav";
}

// The sound track of an AVI recording: "~temp.wav" in the AVI file's folder.
std::string soundTrackFor(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  return folder + "/~temp.wav";
}

}  // namespace

void TfrmMain::StartRecording(const std::string& file, const std::string& codec, int32_t frameTime,
                              bool audio, bool video, bool autoSize, int32_t width, int32_t height) {
  if (!audio && !video) return;
  // A second start while one runs would lose the first recording; it is refused.
  if (recordingFrames_ || aviOpen_ || soundRecording_) {
    throw std::runtime_error("a recording is already running");
  }
  try {
    if (!video) {
      if (!endsWithWav(file)) throw std::runtime_error("not a .wav file: " + file);
      if (!parts_.soundRecorders) throw std::runtime_error("no sound recorder");
      recorderForm_ = parts_.soundRecorders();
      recorderForm_->setFileName(file);
      recorderForm_->newRecording();
      recorderForm_->record();
      soundRecording_ = true;
      return;
    }
    AviRecordingSettings settings;
    settings.width = autoSize ? frameWidth_ : width;
    settings.height = autoSize ? frameHeight_ : height;
    if (frameTime <= 0) throw std::runtime_error("frame time must be above 0");
    if (settings.width < 1 || settings.width > kMaxFrameSide || settings.height < 1 ||
        settings.height > kMaxFrameSide) {
      throw std::runtime_error("recording size out of range");
    }
    settings.frameTimeMs = frameTime;
    settings.codec = codec.substr(0, 4);
    settings.fileName = file;
    aviOpen_ = true;
    // Only a sound track of this recording is merged and deleted, never an earlier one's.
    wavFileName_.clear();
    if (audio && parts_.soundRecorders) {
      wavFileName_ = soundTrackFor(file);
      recorderForm_ = parts_.soundRecorders();
      recorderForm_->setFileName(wavFileName_);
      recorderForm_->newRecording();
      recorderForm_->record();
      soundRecording_ = true;
    }
    settings.wavFileName = wavFileName_;
    parts_.aviwriter->begin(settings);
    recordingFrames_ = true;
  } catch (...) {
    recordingFrames_ = false;
    aviOpen_ = false;
    soundRecording_ = false;
    if (recorderForm_) {
      try {
        recorderForm_->stop();
      } catch (...) {
      }
      recorderForm_.reset();
    }
    deleteWavFile();
    throw;
  }
}

void TfrmMain::StopRecording() {
  try {
    {
      const std::lock_guard<std::mutex> lock(frameLock_);
      recordingFrames_ = false;
    }
    if (soundRecording_) {
      soundRecording_ = false;
      std::unique_ptr<SoundRecorder> recorder = std::move(recorderForm_);
      recorder->stop();
    }
    if (aviOpen_) {
      aviOpen_ = false;
      parts_.aviwriter->finish();
      deleteWavFile();
    }
  } catch (const std::exception& e) {
    dropped(std::string("stop recording: ") + e.what());
    deleteWavFile();
    recordingFrames_ = false;
    aviOpen_ = false;
    soundRecording_ = false;
    recorderForm_.reset();
  }
}

void TfrmMain::deleteWavFile() {
  if (wavFileName_.empty()) return;
  std::remove(wavFileName_.c_str());
  wavFileName_.clear();
}

}  // namespace velmo::viewer
