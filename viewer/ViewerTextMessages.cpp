// TfrmMain's text messages from the client control (parent channel) and the default channel,
// and the snapshots they ask for.

#include <cctype>

#include "components/Brkapart.h"
#include "platform/image/imageFiles.h"
#include "viewer/u_Dorvo_main.h"

namespace velmo::viewer {

namespace {

std::vector<std::string> splitFields(const std::string& text, const std::string& separator) {
  components::TBrkApart splitter;
  splitter.BaseString = text;
  splitter.BreakString = separator;
  splitter.AllowEmptyString = true;
  splitter.BreakApart();
  return splitter.StringList();
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool isYes(const std::string& field) {
  return field.size() == 1 && std::toupper(static_cast<unsigned char>(field[0])) == 'Y';
}

int32_t numberOf(const std::string& field) {
  const auto value = DecimalField(field);
  if (!value) throw std::runtime_error("'" + field + "' is not a valid integer value");
  return *value;
}

// The extension from the last dot of the file's own name, as written.
std::string extensionOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return file.substr(dot);
}

}  // namespace

void TfrmMain::ipcparentTextMsgRecieved(const std::string& text) {
  if (closing_) return;
  try {
    if (text == "CLOSE") {
      if (parts_.vclient->active()) {
        parts_.vclient->close();  // its disconnect reports and closes
      } else if (parts_.vclient->connecting()) {
        // The host asked to end a session that is still being made: it is not made.
        parts_.vclient->close();
        sendToParent("DISCONNECTED");
        SetDisconnectedView(true);
        Close();
      }
    } else if (text == "ALIVE") {
    } else if (startsWith(text, "RECORD")) {
      const auto f = splitFields(text, ",");
      if (f.size() != 9) throw std::runtime_error("Parameters missing - Unable to start recording");
      const bool audio = isYes(f[4]);
      const bool video = isYes(f[5]);
      const bool autoSize = isYes(f[6]);
      const int32_t frameTime = numberOf(f[2]);
      const int32_t width = numberOf(f[7]);
      const int32_t height = numberOf(f[8]);
      StartRecording(f[1], f[3], frameTime, audio, video, autoSize, width, height);
    } else if (startsWith(text, "SNAP")) {
      // The name is everything after the first comma, commas included.
      const size_t comma = text.find(',');
      const std::string file = comma == std::string::npos ? std::string() : text.substr(comma + 1);
      if (!file.empty()) SaveSnapshot(file);
    } else if (startsWith(text, "STOPRECORD")) {
      StopRecording();
    } else if (startsWith(text, "CHAT")) {
      const auto f = splitFields(text, "$$,");
      if (f.size() > 1 && !f[1].empty()) SendFrame(session::smChat, f[1]);
    } else if (text == "P") {
      videoPaused_ = false;
      restartAudio();
    } else if (text == "PA") {
      videoPaused_ = false;
      stopAudio();
    } else if (text == "PAV") {
      videoPaused_ = true;
      stopAudio();
    } else if (text == "PV") {
      videoPaused_ = true;
      restartAudio();
    }
  } catch (const std::exception& e) {
    dropped(text.substr(0, 16) + ": " + e.what());
  }
}

void TfrmMain::ssIPCTextMsgRecieved(const std::string& text) {
  if (text == "MSG_CLOSE") Close();
}

void TfrmMain::SaveSnapshot(const std::string& file) {
  const std::string ext = extensionOf(file);
  const bool jpeg = ext == ".jpg" || ext == ".jpeg";
  if (!jpeg && ext != ".bmp") return;
  {
    const std::lock_guard<std::mutex> lock(frameLock_);
    if (frameBitmap_.width() <= 0 || frameBitmap_.height() <= 0) throw std::runtime_error("no picture shown yet");
    std::string error;
    const bool saved = jpeg ? image::saveJpegFile(frameBitmap_, file, image::kDefaultJpegQuality, &error)
                            : image::saveBmpFile(frameBitmap_, file, &error);
    if (!saved) throw std::runtime_error(error);
  }
  sendToParent("SNAPPED*" + file);
}

void TfrmMain::restartAudio() {
  if (parts_.audio) parts_.audio->restart();
}

void TfrmMain::stopAudio() {
  if (parts_.audio) parts_.audio->stop();
}

}  // namespace velmo::viewer
