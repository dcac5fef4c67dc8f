#pragma once
// What the main window needs of the world around it, one small interface each: the loop, the
// window, the two text channels, the session socket, the codec bridge, the AVI writer, snapshot
// files, and the audio hooks. main.cpp wires the real layers in; tests wire fakes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/bitmap.h"

namespace velmo::viewer {

// Pictures are 24-bit device-independent bitmaps (platform/image).
using image::Bitmap;

class ViewerLoop {
public:
  virtual ~ViewerLoop() = default;
  // A periodic timer on the loop thread; the first tick comes one period after the start.
  virtual void startTimer(int periodMs, std::function<void()> tick) = 0;
  // The loop ends after the current dispatch.
  virtual void quit() = 0;
};

class ViewerWindow {
public:
  virtual ~ViewerWindow() = default;
  // No taskbar button, and no map until the control embeds the window.
  virtual void setToolWindow() = 0;
  // The disconnected view ("Disconnected" on black) in place of the picture, or back.
  virtual void setDisconnectedView(bool disconnected) = 0;
  // Shows the picture stretched to the window; the picture is copied.
  virtual void showPicture(const Bitmap& picture) = 0;

  std::function<void()> onMouseDown;   // a button went down on the picture
  std::function<void()> onFocusEnter;  // the video panel got the input focus
};

// One TssSimpleIPC component.
class TextChannel {
public:
  virtual ~TextChannel() = default;
  virtual void setName(const std::string& name) = 0;
  // True when another window of the channel received the text.
  virtual bool sendText(const std::string& text) = 0;

  // False: the text was not acted on, and is answered as not done.
  std::function<bool(const std::string&)> onText;
};

// The non-blocking session socket vclient.
class SessionSocket {
public:
  virtual ~SessionSocket() = default;
  // Starts a connect; its end comes as onConnect or onError.
  virtual void open(const std::array<uint8_t, 4>& address, uint16_t port) = 0;
  virtual bool active() const = 0;      // connected
  virtual bool connecting() const = 0;  // a connect runs
  // Connected: the connection closes and onDisconnect runs before this returns. Connecting: the
  // connect is abandoned without an event.
  virtual void close() = 0;
  // Sends the bytes after everything sent before; skipped unless connected.
  virtual void send(std::string_view bytes) = 0;
  // The peer's dotted address.
  virtual std::string remoteAddress() const = 0;

  std::function<void()> onConnect;
  std::function<void(std::string_view)> onRead;
  std::function<void()> onDisconnect;
  // A connect that failed (the socket is then idle), or an error on the connection (its
  // disconnect follows). The handler may set the code to 0.
  std::function<void(int& code)> onError;
};

// The decoder side of the codec bridge, resolved from the loaded library.
class DecoderBridge {
public:
  virtual ~DecoderBridge() = default;
  virtual int32_t StartDecoder(int32_t level, int32_t width, int32_t height) = 0;
  virtual int32_t EndDecoder() = 0;
  virtual int32_t Decode(const void* source, void* destination, int32_t length) = 0;
  // The longest coded frame the decoder takes.
  virtual int32_t maxCodedFrameBytes() const = 0;
};

// Loads the bridge; throws std::runtime_error with the start-up's error text.
using BridgeLoader = std::function<std::unique_ptr<DecoderBridge>()>;

// The AVI writer aviwriter as a recording uses it. Every call throws std::exception on failure.
struct AviRecordingSettings {
  std::string fileName;  // the AVI file, written directly
  std::string codec;     // four-character code; empty: no compression
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameTimeMs = 0;
  std::string wavFileName;  // the sound track merged at the end; empty: none
};

// The file could not take the recording (a full disk, a file-size limit): the recording ended
// early, its file completed with the frames it holds.
class RecordingLost : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class AviRecorder {
public:
  virtual ~AviRecorder() = default;
  // Sets the writer up and starts the video stream.
  virtual void begin(const AviRecordingSettings& settings) = 0;
  // Appends the picture as the next frame.
  virtual void addFrame(const Bitmap& picture) = 0;
  // Finishes the video stream and writes the file, merging the sound track when there is one.
  // RecordingLost when frames could not be stored (the sound track is then not merged).
  virtual void finish() = 0;
};

// The hidden sound recorder form of a recording with sound.
class SoundRecorder {
public:
  virtual ~SoundRecorder() = default;
  virtual void setFileName(const std::string& file) = 0;  // savetofilename
  virtual void newRecording() = 0;                        // New
  virtual void record() = 0;                              // Record
  virtual void stop() = 0;                                // Stop: writes the WAV file
  // Why the last Stop could not write the WAV file whole; empty when it did (or had nothing).
  virtual std::string writeFailure() const { return {}; }
};
// Empty when this viewer has no sound recorder.
using SoundRecorderFactory = std::function<std::unique_ptr<SoundRecorder>()>;

// The audio client form in listen mode.
class AudioPlayback {
public:
  virtual ~AudioPlayback() = default;
  // The output-device list and its menu, at start-up.
  virtual void fillOutputDevices() {}
  virtual void listen(const std::string& host, int32_t port, int32_t waveOutDevice) = 0;
  virtual void restart() = 0;  // link the decoder to the output device and run it
  virtual void stop() = 0;     // unlink: nothing is heard
  virtual void close() = 0;    // the whole chain stopped, every thread joined
};

}  // namespace velmo::viewer
