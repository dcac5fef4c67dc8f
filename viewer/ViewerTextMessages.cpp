// TfrmMain's text messages from the client control (parent channel) and the default channel,
// and the snapshots they ask for.

#include <algorithm>
#include <stdexcept>

#include "contract/viewer/ViewerTexts.h"
#include "platform/base/log.h"
#include "platform/image/imageFiles.h"
#include "viewer/u_Dorvo_main.h"

namespace velmo::viewer {

namespace {

// The extension from the last dot of the file's own name, as written.
std::string extensionOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return file.substr(dot);
}

}  // namespace

bool TfrmMain::ipcparentTextMsgRecieved(const std::string& text) {
  if (closing_) return true;
  try {
    using R = ControlTextRequest;
    const auto request = ReadControlText(text);
    switch (request.kind) {
      case R::close:
        closeAsked_ = true;
        if (parts_.vclient->active()) {
          parts_.vclient->close();  // its disconnect reports and closes
        } else if (parts_.vclient->connecting()) {
          // The host asked to end a session that is still being made: it is not made.
          parts_.vclient->close();
          sendToParent(kDisconnectedText);
          SetDisconnectedView(true);
          Close();
        }
        break;
      case R::record: {
        const auto& r = request.recording;
        try {
          StartRecording(r.file, r.codec, r.frameTime, r.audio, r.video, r.autoSize, r.width, r.height);
        } catch (const std::exception& e) {
          throw std::runtime_error("cannot record to " + r.file + ": " + e.what());
        }
        break;
      }
      case R::snap: SaveSnapshot(request.argument); break;
      case R::stopRecord: StopRecording(); break;
      case R::chat: SendFrame(session::smChat, request.argument); break;
      case R::pause:
        videoPaused_ = request.pauseVideo;
        if (request.pauseAudio) {
          stopAudio();
        } else {
          restartAudio();
        }
        break;
      case R::alive:
      case R::none: break;
    }
  } catch (const std::exception& e) {
    // The text's keyword, not its argument: a chat text is the person's own.
    dropped(text.substr(0, std::min<size_t>(text.find_first_of(",="), 16)) + ": " + e.what());
    return false;
  }
  return true;
}

void TfrmMain::ssIPCTextMsgRecieved(const std::string& text) {
  if (text != kCloseAllText) return;
  log::info("tessaro", "told to close on the default channel");
  Close();
}

void TfrmMain::SaveSnapshot(const std::string& file) {
  const std::string ext = extensionOf(file);
  const bool jpeg = ext == ".jpg" || ext == ".jpeg";
  if (!jpeg && ext != ".bmp") return;
  if (frameBitmap_.width() <= 0 || frameBitmap_.height() <= 0) throw std::runtime_error("no picture shown yet");
  std::string error;
  const bool saved = jpeg ? image::saveJpegFile(frameBitmap_, file, image::kDefaultJpegQuality, &error)
                          : image::saveBmpFile(frameBitmap_, file, &error);
  if (!saved) throw std::runtime_error(error);
  sendToParent(SnappedText(file));
}

void TfrmMain::restartAudio() {
  if (parts_.audio) parts_.audio->restart();
}

void TfrmMain::stopAudio() {
  if (parts_.audio) parts_.audio->stop();
}

}  // namespace velmo::viewer
