// TfrmMain's recording: pictures into the AVI writer, sound through a hidden recorder form.

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/base/log.h"
#include "viewer/u_Dorvo_main.h"

namespace velmo::viewer {

namespace {

bool endsWithWav(const std::string& file) {
  if (file.size() < 4) return false;
  std::string tail = file.substr(file.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".wav";
}

// The sound track of an AVI recording: a file of our own beside the AVI file, made anew (never
// an existing file or a link someone put there), "<avi>.~temp-XXXXXX.wav".
std::string makeSoundTrackFor(const std::string& file) {
  std::string name = file + ".~temp-XXXXXX.wav";
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error("cannot make a sound track beside " + file + ": " + std::strerror(errno));
  ::close(fd);
  return name;
}

// Where a sound track that could not be merged is kept: the AVI file's name with ".wav".
std::string keptSoundFor(const std::string& aviFile) {
  const size_t slash = aviFile.rfind('/');
  const size_t dot = aviFile.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? aviFile.substr(0, dot)
                               : aviFile;
  return stem + ".wav";
}

}  // namespace

void TfrmMain::StartRecording(const std::string& file, const std::string& codec, int32_t frameTime, bool audio,
                              bool video, bool autoSize, int32_t width, int32_t height) {
  if (!audio && !video) return;
  // A second start completes the running recording first, so that no file is left unfinished.
  if (recordingFrames_ || aviOpen_ || soundRecording_) StopRecording();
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
    aviFileName_ = file;
    aviOpen_ = true;
    // Only a sound track of this recording is merged and deleted, never an earlier one's.
    wavFileName_.clear();
    if (audio && parts_.soundRecorders) {
      wavFileName_ = makeSoundTrackFor(file);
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
        dropped("the sound recorder does not stop: " + log::describeCurrentException());
      }
      recorderForm_.reset();
    }
    deleteWavFile();
    throw;
  }
}

void TfrmMain::StopRecording() {
  // Frames or sound the files could not take are reported after the clean-up: the stop answers
  // false.
  std::string lost;
  try {
    recordingFrames_ = false;
    if (soundRecording_) {
      soundRecording_ = false;
      std::unique_ptr<SoundRecorder> recorder = std::move(recorderForm_);
      recorder->stop();
      lost = recorder->writeFailure();
      if (!lost.empty()) dropped("the sound of the recording was not written whole: " + lost);
    }
    if (aviOpen_) {
      aviOpen_ = false;
      try {
        parts_.aviwriter->finish();
      } catch (const RecordingLost& e) {
        lost = e.what();
        dropped("the recording into " + aviFileName_ + " ended early: " + lost);
        if (!wavFileName_.empty()) keepUnmergedSound(lost);
      } catch (const std::exception& e) {
        keepUnmergedSound(e.what());
        throw;
      }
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
  if (!lost.empty()) throw RecordingLost(lost);
}

void TfrmMain::keepUnmergedSound(const std::string& why) {
  // The AVI file holds the video; the sound it could not take stays beside it when it can.
  std::string kept;
  struct stat st {};
  // An empty track (the microphone did not open) is nothing to keep.
  if (!wavFileName_.empty() && ::lstat(wavFileName_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 44) {
    const std::string target = keptSoundFor(aviFileName_);
    if (::renameat2(AT_FDCWD, wavFileName_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      kept = target;
      wavFileName_.clear();
    }
  }
  dropped("the sound was not added to " + aviFileName_ + " (" + why + "); the file holds the video" +
          (kept.empty() ? std::string() : ", the sound is in " + kept));
}

void TfrmMain::deleteWavFile() {
  if (wavFileName_.empty()) return;
  std::remove(wavFileName_.c_str());
  wavFileName_.clear();
}

}  // namespace velmo::viewer
