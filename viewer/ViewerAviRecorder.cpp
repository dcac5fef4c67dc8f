#include "viewer/ViewerAviRecorder.h"

#include "platform/base/clock.h"

namespace velmo::viewer {

ViewerAviRecorder::ViewerAviRecorder() {
  aviwriter_.Width = 400;
  aviwriter_.Height = 300;
  aviwriter_.FrameTime = 60;
  aviwriter_.Stretch = true;
  aviwriter_.SetPixelFormat(image::PixelFormat::pf32bit);
}

void ViewerAviRecorder::begin(const AviRecordingSettings& settings) {
  aviwriter_.filename.clear();
  aviwriter_.Width = settings.width;
  aviwriter_.Height = settings.height;
  aviwriter_.FrameTime = settings.frameTimeMs;
  aviwriter_.SetCompression(settings.codec);
  aviwriter_.filename = settings.fileName;
  aviwriter_.SetWavFileName(settings.wavFileName);
  aviwriter_.InitVideo();
  // The pictures follow the clock from now on, as the sound track does.
  pacer_.start(settings.frameTimeMs, base::clock().nowMs(), false);
  held_ = Bitmap();
  failure_.clear();
}

void ViewerAviRecorder::addFrame(const Bitmap& picture) {
  if (!failure_.empty()) return;
  const auto step = pacer_.onPicture(base::clock().nowMs());
  try {
    for (std::uint32_t i = 0; i < step.heldCopies && held_.width() > 0; ++i) aviwriter_.AddFrame(held_);
    for (std::uint32_t i = 0; i < step.newCopies; ++i) aviwriter_.AddFrame(picture);
  } catch (const components::EAviWriterError& e) {
    failure_ = aviwriter_.Explained(e.what());
    // Said once; the frames after it are not offered to the file.
    throw RecordingLost(failure_);
  }
  if (step.newCopies > 0) held_ = picture;
}

void ViewerAviRecorder::finish() {
  // A paused or ended stream holds its last picture up to the end.
  const std::uint32_t copies = pacer_.framesToEnd(base::clock().nowMs());
  try {
    for (std::uint32_t i = 0; i < copies && held_.width() > 0 && failure_.empty(); ++i) aviwriter_.AddFrame(held_);
  } catch (const components::EAviWriterError& e) {
    // The held picture's last repeats were lost; the file is completed with the frames it has.
    failure_ = aviwriter_.Explained(e.what());
  }
  held_ = Bitmap();
  aviwriter_.FinalizeVideo();
  const std::string failure = std::move(failure_);
  failure_.clear();
  // A file that took no more writes takes no sound track either: it stays beside the file.
  if (!failure.empty()) aviwriter_.SetWavFileName("");
  aviwriter_.WriteAvi();
  if (!failure.empty()) throw RecordingLost(failure);
}

}  // namespace velmo::viewer
