#pragma once
// TfrmMain, the viewer's main window: start-up from the command line, the two timers, the
// session client with the frame display, the text messages with the client control, snapshots
// and recording. Everything runs on the loop thread.
//
// Closing never releases anything while a handler runs: Close() only marks the window closing
// and ends the loop; every handler and the message cutting stop at that mark, and Release()
// (after the loop has returned) completes a running recording and frees the audio form and the
// bridge.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "contract/session/SessionProtocol.h"
#include "viewer/FramePicture.h"
#include "contract/viewer/ViewerCommandLine.h"
#include "viewer/ViewerPorts.h"

namespace velmo::viewer {

inline constexpr int kCheckParentMs = 2000;
inline constexpr int kWaitMs = 10000;

struct ViewerParts {
  ViewerLoop* loop = nullptr;
  ViewerWindow* window = nullptr;
  TextChannel* ssIPC = nullptr;      // the default channel
  TextChannel* ipcparent = nullptr;  // the parent channel
  SessionSocket* vclient = nullptr;
  BridgeLoader loadBridge;
  AviRecorder* aviwriter = nullptr;
  SoundRecorderFactory soundRecorders;  // may be empty
  AudioPlayback* audio = nullptr;       // may be null: no audio playback
  // A message box through the presenter (never blocks).
  std::function<void(const std::string&)> showMessage;
  // An error that a handler dropped, or why the session failed: one line for diagnostics.
  std::function<void(const std::string&)> trace;
};

class TfrmMain {
public:
  explicit TfrmMain(ViewerParts parts);
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;
  ~TfrmMain();

  // Start-up of the main window, in the order of its steps.
  void FormCreate(const ViewerCommandLine& line);
  // After the loop has returned: the close path's releases (once).
  void Release();

  // The main window is closing (the loop ends after the current dispatch).
  bool closing() const { return closing_; }
  // The program's exit status: 1 when it ends because of a failure (a bad field, a connection
  // refused or lost, a reject), else 0.
  int exitStatus() const { return failed_ ? 1 : 0; }

  // State, for the tests.
  int32_t frameWidth() const { return frameWidth_; }
  int32_t frameHeight() const { return frameHeight_; }
  bool accepted() const { return accepted_; }
  bool videoPaused() const { return videoPaused_; }
  bool audioOn() const { return audioOn_; }
  int32_t waveOutDeviceIndex() const { return waveOutDeviceIndex_; }
  bool recordingFrames() const { return recordingFrames_; }
  bool bridgeLoaded() const { return bridge_ != nullptr; }
  const Bitmap& shownPicture() const { return frameBitmap_; }

  // Handlers, public so that the bench and tests can drive them directly.
  // False when the text's handler failed.
  bool ipcparentTextMsgRecieved(const std::string& text);
  void ssIPCTextMsgRecieved(const std::string& text);
  bool DecodeAndDrawFrame(std::string_view payload);
  void ShowFrame();

private:
  // Session (vclient).
  void ConnectToServer(const std::array<uint8_t, 4>& address, const std::string& ip, int32_t port, int32_t audioport,
                       const std::string& authText, int32_t width, int32_t height, const std::string& audiocodec,
                       const std::string& requestCallback, const std::string& callbackPort,
                       const std::string& callbackAudioPort);
  void vclientConnect();
  void vclientRead(std::string_view bytes);
  void vclientDisconnect();
  void vclientError(int& code);
  bool HandleServerMessage(const session::SessionMessage& message);
  void HandleVideoFormat(std::string_view payload);
  void SendFrame(int32_t type, std::string_view payload);

  // Lifetime.
  void timerCheckParentTimer();
  void timerWaitTimer();
  void Close();
  void EndProgram();
  void SetDisconnectedView(bool disconnected);
  void sendToParent(const std::string& text);
  void dropped(const std::string& what);
  // The session ends because of a failure: one line why (the first cause only).
  void failed(const std::string& why);

  // Text messages.
  void SaveSnapshot(const std::string& file);
  void restartAudio();
  void stopAudio();

  // Recording.
  void StartRecording(const std::string& file, const std::string& codec, int32_t frameTime, bool audio, bool video,
                      bool autoSize, int32_t width, int32_t height);
  // RecordingLost, after the clean-up, when the file could not take the recording whole.
  void StopRecording();
  void deleteWavFile();
  void keepUnmergedSound(const std::string& why);

  ViewerParts parts_;

  int32_t frameWidth_ = 320;
  int32_t frameHeight_ = 240;
  bool accepted_ = false;
  bool decoding_ = false;
  bool videoPaused_ = false;
  bool audioOn_ = false;
  int32_t waveOutDeviceIndex_ = 0;
  std::string callbackFlag_ = "n";
  std::string authText_;
  std::string callbackPortText_;
  std::string callbackAudioPortText_;

  session::SessionReassembly receiveBuffer_;
  FramePicture picture_;  // the decoder's output
  Bitmap frameBitmap_;    // the last picture drawn; the loop thread alone touches it
  std::unique_ptr<DecoderBridge> bridge_;

  bool sessionConnected_ = false;  // vclientConnect ran for this session
  bool closeAsked_ = false;        // the control asked for the end of the session
  bool failed_ = false;
  std::string serverText_;  // "address:port", for the lines a person reads
  bool closing_ = false;
  bool released_ = false;

  bool recordingFrames_ = false;
  bool aviOpen_ = false;
  bool soundRecording_ = false;
  std::string wavFileName_;
  std::string aviFileName_;
  std::unique_ptr<SoundRecorder> recorderForm_;
};

}  // namespace velmo::viewer
