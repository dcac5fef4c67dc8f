// tessaro, the viewer program: one video session with a server control, started by the client
// control with a command line of 13 fields, embedded into its surface and driven by text
// messages.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/base/log.h"

#include "platform/forms/messageWindow.h"
#include "platform/forms/presenter.h"
#include "platform/loop/loop.h"
#include "viewer/ViewerAudio.h"
#include "viewer/ViewerAviRecorder.h"
#include "viewer/ViewerBridge.h"
#include "viewer/ViewerChannel.h"
#include "viewer/ViewerClientSocket.h"
#include "contract/viewer/ViewerCommandLine.h"
#include "viewer/ViewerMainWindow.h"
#include "viewer/u_Dorvo_main.h"
#include "viewer/u_formformat.h"
#include "viewer/u_formrecord.h"

namespace {

using namespace velmo;

class LoopTimers : public viewer::ViewerLoop {
public:
  explicit LoopTimers(loop::Loop& loop) : loop_(loop) {}
  void startTimer(int periodMs, std::function<void()> tick) override {
    loop_.setTimer(static_cast<uint32_t>(periodMs), std::move(tick), true);
  }
  void quit() override { loop_.quit(); }

private:
  loop::Loop& loop_;
};

int runViewer(int argc, char** argv) {
  const auto line = viewer::ViewerCommandLine::fromArgv(argc, argv);
  // Run by hand, it says how the session goes; under its control only what fails.
  if (line.field(viewer::ViewerCommandLine::kStartedBy) != viewer::ViewerCommandLine::kFromClient)
    log::setDefaultStderrLevel(log::Level::info);
  loop::Loop loop;
  // On a display, message boxes are windows; none holds the viewer's loop.
  forms::presentOnDisplay(false);
  LoopTimers timers(loop);
  viewer::ViewerMainWindow window(loop);
  viewer::ViewerChannel ssIPC;
  viewer::ViewerChannel ipcparent;
  viewer::ViewerClientSocket vclient(loop);
  viewer::ViewerAviRecorder aviwriter;
  viewer::Tc_form_format formatDialog;

  auto trace = [](const std::string& text) { log::error("tessaro", text); };
  auto showError = [](const std::string& text) {
    forms::MessageBoxRequest box;
    box.text = text;
    box.kind = forms::MessageKind::error;
    box.waits = false;  // the session goes on while the box is shown
    forms::presenter()->messageBox(box);
  };
  viewer::ViewerAudio audio(trace, showError);

  viewer::ViewerParts parts;
  parts.loop = &timers;
  parts.window = &window;
  parts.ssIPC = &ssIPC;
  parts.ipcparent = &ipcparent;
  parts.vclient = &vclient;
  parts.loadBridge = viewer::LoadInstalledDecoderBridge;
  parts.aviwriter = &aviwriter;
  parts.soundRecorders = [&loop, &formatDialog]() -> std::unique_ptr<viewer::SoundRecorder> {
    return std::make_unique<viewer::Tformrecord>(loop, &formatDialog);
  };
  parts.audio = &audio;
  parts.showMessage = showError;
  parts.trace = trace;

  viewer::TfrmMain frmMain(std::move(parts));
  frmMain.FormCreate(line);
  window.publish();
  // An error that escapes a handler is dropped; the loop goes on until the window closes.
  for (;;) {
    try {
      loop.run();
      break;
    } catch (const std::exception& e) {
      log::error("tessaro", e.what());
    }
  }
  frmMain.Release();
  return frmMain.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(velmo::viewer::ViewerCommandLineHelp().c_str(), stdout);
    return 0;
  }
  try {
    return runViewer(argc, argv);
  } catch (const std::exception& e) {
    velmo::log::error("tessaro", e.what());
    return 1;
  }
}
