#include "viewer/ViewerAviRecorder.h"

#include "platform/base/log.h"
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
}

void ViewerAviRecorder::addFrame(const Bitmap& picture) {
  const auto step = pacer_.onPicture(base::clock().nowMs());
  for (std::uint32_t i = 0; i < step.heldCopies && held_.width() > 0; ++i) aviwriter_.AddFrame(held_);
  for (std::uint32_t i = 0; i < step.newCopies; ++i) aviwriter_.AddFrame(picture);
  if (step.newCopies > 0) held_ = picture;
}

void ViewerAviRecorder::finish() {
  // A paused or ended stream holds its last picture up to the end.
  const std::uint32_t copies = pacer_.framesToEnd(base::clock().nowMs());
  try {
    for (std::uint32_t i = 0; i < copies && held_.width() > 0; ++i) aviwriter_.AddFrame(held_);
  } catch (...) {
    // The file is completed with the frames it has.
    log::error("tessaro", "the recording's last frames are not written: " + log::describeCurrentException());
  }
  held_ = Bitmap();
  aviwriter_.FinalizeVideo();
  aviwriter_.WriteAvi();
}

}  // namespace velmo::viewer
