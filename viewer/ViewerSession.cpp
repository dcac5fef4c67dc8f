// TfrmMain's session client: connect, the authorisation request, reassembly of the server's
// messages, decoding and drawing.

#include <cctype>
#include <cstring>

#include "contract/session/SessionDocuments.h"
#include "contract/viewer/ViewerTexts.h"
#include "platform/base/log.h"
#include "viewer/u_Dorvo_main.h"

namespace velmo::viewer {

namespace {

constexpr int32_t kDecoderLevel = 5;
constexpr int kErrorTimedOut = 10060;
constexpr int kErrorRefused = 10061;

std::string connectErrorText(int code) {
  switch (code) {
    case kErrorTimedOut: return "timed out (10060)";
    case kErrorRefused: return "connection refused (10061)";
    default: return "socket error " + std::to_string(code);
  }
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void TfrmMain::ConnectToServer(const std::array<uint8_t, 4>& address, const std::string& ip, int32_t port,
                               int32_t audioport, const std::string& authText, int32_t width, int32_t height,
                               const std::string& audiocodec, const std::string& requestCallback,
                               const std::string& callbackPort, const std::string& callbackAudioPort) {
  try {
    authText_ = authText.empty() ? "Unknown User" : authText;
    callbackFlag_ = upperCase(requestCallback);
    if (callbackFlag_ != "Y" && callbackFlag_ != "N") callbackFlag_ = "N";
    if (requestCallback == "Y") {
      callbackPortText_ = callbackPort;
      callbackAudioPortText_ = callbackAudioPort;
    }
    picture_.resize(width, height);
    frameWidth_ = width;
    frameHeight_ = height;
    bridge_->StartDecoder(kDecoderLevel, frameWidth_, frameHeight_);
    serverText_ = ip + ":" + std::to_string(port);
    if (!parts_.vclient->active() && !parts_.vclient->connecting()) {
      sessionConnected_ = false;
      parts_.vclient->open(address, static_cast<uint16_t>(port));
    }
    if (audioport != 0 && !audiocodec.empty()) {
      audioOn_ = true;
      if (parts_.audio) parts_.audio->listen(ip, audioport, waveOutDeviceIndex_);
    }
  } catch (const std::exception& e) {
    // The box says why; the viewer has no session and ends with a failure.
    failed_ = true;
    if (parts_.showMessage) parts_.showMessage(e.what());
  }
}

void TfrmMain::vclientConnect() {
  if (closing_) return;
  sessionConnected_ = true;
  log::info("tessaro", "connected to " + serverText_ + "; waiting for the server to admit this viewer");
  sendToParent(ConnectedText(parts_.vclient->remoteAddress()));
  if (closing_) return;
  SetDisconnectedView(false);
  session::AuthInfo info;
  info.auth = authText_;
  info.cb = callbackFlag_;
  info.cbport = callbackPortText_;
  info.cbaport = callbackAudioPortText_;
  SendFrame(session::smAuthRequest, session::WriteAuthInfo(info));
}

void TfrmMain::vclientRead(std::string_view bytes) {
  if (closing_) return;
  if (!parts_.vclient->active()) SetDisconnectedView(true);
  const auto result = receiveBuffer_.feed(bytes, [this](const session::SessionMessage& m) {
    return HandleServerMessage(m);
  });
  if (result == session::SessionReassembly::Result::Broken && !closing_) {
    // A negative or oversized length: the stream cannot be followed any more.
    failed("the session with " + serverText_ + " ended: the server sent a message that cannot be read");
    parts_.vclient->close();
  }
}

void TfrmMain::vclientDisconnect() {
  accepted_ = false;
  if (closing_) return;
  if (closeAsked_) {
    log::info("tessaro", "the session with " + serverText_ + " ended");
  } else {
    failed("the session with " + serverText_ + " ended: the server closed the connection");
  }
  sendToParent(kDisconnectedText);
  SetDisconnectedView(true);
  Close();
}

void TfrmMain::vclientError(int& code) {
  const bool connectFailed = !sessionConnected_;
  if (connectFailed && !closing_) {
    // Every failed connect ends the session the host asked for, whatever the cause.
    failed("cannot connect to " + serverText_ + ": " + connectErrorText(code));
    sendToParent(kDisconnectedText);
    SetDisconnectedView(true);
    Close();
  }
  code = 0;
}

bool TfrmMain::HandleServerMessage(const session::SessionMessage& message) {
  if (closing_) return false;
  switch (message.MsgType) {
    case session::smAccept:
      try {
        SetDisconnectedView(false);
        accepted_ = true;
        log::info("tessaro", "admitted by " + serverText_);
        if (audioOn_) restartAudio();
        sendToParent(kAcceptedText);
      } catch (const std::exception& e) {
        if (parts_.showMessage) parts_.showMessage(std::string("Error in authentication method : ") + e.what());
      }
      break;
    case session::smReject:
      failed("the server " + serverText_ + " rejected this viewer");
      parts_.vclient->close();
      sendToParent(kRejectedText);
      EndProgram();
      break;
    case session::smVideoFrame:
      if (accepted_ && !videoPaused_ && !decoding_) {
        decoding_ = true;
        if (DecodeAndDrawFrame(message.Payload)) ShowFrame();
        decoding_ = false;
      }
      break;
    case session::smVideoFormat: HandleVideoFormat(message.Payload); break;
    case session::smChat:
      if (accepted_) sendToParent(ChatReceivedText(std::string(message.Payload)));
      break;
    default: break;
  }
  return !closing_;
}

// Unreadable payloads and sizes are ignored, leaving the picture and decoder as they were.
void TfrmMain::HandleVideoFormat(std::string_view payload) {
  const auto info = session::ReadFormatInfo(payload);
  if (!info) return;
  const auto size = session::ParseVideoFormat(info->videoformat);
  if (!size) return;
  // A size the picture buffer cannot follow is refused; the decoder keeps its size.
  if (!picture_.resize(size->width, size->height)) {
    dropped("video format refused: " + info->videoformat);
    return;
  }
  frameWidth_ = size->width;
  frameHeight_ = size->height;
  if (!bridge_) return;
  // The decoder takes its size only at the start, so it is ended and started again to match the
  // resized buffer.
  bridge_->EndDecoder();
  bridge_->StartDecoder(kDecoderLevel, frameWidth_, frameHeight_);
}

bool TfrmMain::DecodeAndDrawFrame(std::string_view payload) {
  // Without a bridge or a sized buffer there is nowhere to decode to, and the caller shows
  // nothing.
  if (!bridge_ || picture_.byteCount() == 0) return false;
  // The codec's input holds no more than its largest frame.
  if (payload.size() > static_cast<size_t>(bridge_->maxCodedFrameBytes())) {
    dropped("frame of " + std::to_string(payload.size()) + " bytes skipped");
    return false;
  }
  bridge_->Decode(payload.data(), picture_.data(), static_cast<int32_t>(payload.size()));
  // The decoder's output is bottom-up BGR; it is converted into frameBitmap_, which both the
  // window and the recording use.
  image::fromBottomUpBgr(picture_.data(), picture_.width(), picture_.height(), frameBitmap_);
  return true;
}

void TfrmMain::ShowFrame() {
  try {
    parts_.window->showPicture(frameBitmap_);
    if (recordingFrames_) parts_.aviwriter->addFrame(frameBitmap_);
  } catch (const std::exception& e) {
    dropped(std::string("show frame: ") + e.what());
  }
}

void TfrmMain::SendFrame(int32_t type, std::string_view payload) {
  // Without a connection the message is dropped, not kept for later.
  if (!parts_.vclient->active()) return;
  parts_.vclient->send(session::BuildSessionMessage(type, payload));
}

}  // namespace velmo::viewer
