#include "viewer/ViewerAviRecorder.h"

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
}

void ViewerAviRecorder::addFrame(const Bitmap& picture) { aviwriter_.AddFrame(picture); }

void ViewerAviRecorder::finish() {
  aviwriter_.FinalizeVideo();
  aviwriter_.WriteAvi();
}

}  // namespace velmo::viewer
