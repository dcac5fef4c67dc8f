#pragma once
// aviwriter: the viewer's TAviWriter_2 with its form settings (400 x 300, frame time 60,
// stretch, 32-bit pixels), driven as a recording needs it. Its frames keep real time: a picture
// shows for as long as it was shown, so the file lasts as long as the recording and stays in
// step with its sound track. A frame the file cannot take ends the recording there (the file is
// completed with what it holds); the finish reports it.

#include "components/AviFramePacer.h"
#include "components/AviWriter_2.h"
#include "viewer/ViewerPorts.h"

namespace velmo::viewer {

class ViewerAviRecorder : public AviRecorder {
public:
  ViewerAviRecorder();

  void begin(const AviRecordingSettings& settings) override;
  void addFrame(const Bitmap& picture) override;
  void finish() override;

  components::TAviWriter_2& writer() { return aviwriter_; }

private:
  components::TAviWriter_2 aviwriter_;
  components::AviFramePacer pacer_;
  Bitmap held_;         // the picture last appended
  std::string failure_;  // why the file took no more frames; empty while it takes them
};

}  // namespace velmo::viewer
