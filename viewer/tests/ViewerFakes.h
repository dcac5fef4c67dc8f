/*
 * Stands in for the viewer's ports in memory, so that a test drives the main window step by step.
 * Calls from the window leave their trace in public fields, while the test's own calls, such as
 * tick, deliver, connect and receive, run the installed callbacks at once, before they return.
 * FakeBridge and FakeSoundRecorder append to a log the test owns, so one log given to both shows
 * the order of calls between them. Switches such as othersPresent and failBegin must be set before
 * the call they are to affect.
 */
#pragma once
// Fakes of the main window's surroundings that record what the window does with them.

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/ssSimpleIPC.h"
#include "contract/session/SessionProtocol.h"
#include "viewer/ViewerPorts.h"

namespace velmo::viewer::testing {

// Time passes only when a test calls tick. Timers are keyed by period, so a second startTimer with
// the same period replaces the first, and tick throws std::out_of_range for a period nobody
// started.
struct FakeLoop : ViewerLoop {
  std::map<int, std::function<void()>> timers;
  bool quitAsked = false;
  void startTimer(int periodMs, std::function<void()> tick) override { timers[periodMs] = std::move(tick); }
  void quit() override { quitAsked = true; }
  void tick(int periodMs) { timers.at(periodMs)(); }
};

struct FakeWindow : ViewerWindow {
  bool toolWindow = false;
  std::vector<bool> views;  // every setDisconnectedView
  int pictures = 0;
  Bitmap last;
  void setToolWindow() override { toolWindow = true; }
  void setDisconnectedView(bool d) override { views.push_back(d); }
  void showPicture(const Bitmap& p) override {
    ++pictures;
    last = p;
  }
};

// The text is noted before peer runs, so a nested answer already finds it in sent. othersPresent
// is read after peer, which may therefore still change the result.
struct FakeChannel : TextChannel {
  std::string name = components::TssSimpleIPC::defaultIPCName;  // as a new channel starts
  std::vector<std::string> sent;
  bool othersPresent = true;
  // Runs inside sendText, as a nested delivery of the peer's answer would.
  std::function<void(const std::string&)> peer;
  void setName(const std::string& n) override { name = n; }
  bool sendText(const std::string& text) override {
    sent.push_back(text);
    if (peer) peer(text);
    return othersPresent;
  }
  // False when the viewer answered the text as not done.
  bool deliver(const std::string& text) { return !onText || onText(text); }
};

// Moves from idle to connecting in open, and to connected only when the test calls connect; fail
// and close lead back to idle. Each change of state comes before its callback, so a handler that
// asks active() or opens again sees the new state.
struct FakeSocket : SessionSocket {
  enum class State { idle, connecting, connected } state = State::idle;
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
  int opens = 0;
  std::string sentBytes;
  void open(const std::array<uint8_t, 4>& a, uint16_t p) override {
    ++opens;
    address = a;
    port = p;
    state = State::connecting;
  }
  bool active() const override { return state == State::connected; }
  bool connecting() const override { return state == State::connecting; }
  void close() override {
    // Only a connected socket reports a disconnect: closing while connecting, or closing twice,
    // stays silent.
    const bool wasConnected = state == State::connected;
    state = State::idle;
    if (wasConnected && onDisconnect) onDisconnect();
  }
  void send(std::string_view bytes) override {
    // Bytes sent before connect or after close are dropped, so sentBytes holds only what a live
    // connection took.
    if (state == State::connected) sentBytes.append(bytes);
  }
  std::string remoteAddress() const override {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
  }
  void connect() {
    state = State::connected;
    onConnect();
  }
  void fail(int code) {
    state = State::idle;
    int c = code;
    onError(c);
  }
  void receive(std::string_view bytes) { onRead(bytes); }
  void peerCloses() { close(); }
};

// Decodes a "frame" by filling the picture with its first three bytes (B, G, R).
struct FakeBridge : DecoderBridge {
  // Not owned: the test's vector must outlive the bridge.
  std::vector<std::string>* log;
  int32_t width = 320, height = 240;
  explicit FakeBridge(std::vector<std::string>* l) : log(l) {}
  int32_t StartDecoder(int32_t level, int32_t w, int32_t h) override {
    log->push_back("StartDecoder " + std::to_string(level) + " " + std::to_string(w) + " " + std::to_string(h));
    width = w;
    height = h;
    return 0;
  }
  int32_t EndDecoder() override {
    log->push_back("EndDecoder");
    return 0;
  }
  int32_t Decode(const void* source, void* destination, int32_t length) override {
    log->push_back("Decode " + std::to_string(length));
    auto* out = static_cast<uint8_t*>(destination);
    const auto* in = static_cast<const uint8_t*>(source);
    // The destination needs width * height * 3 bytes without row padding, 230400 for 320 by 240. A
    // source shorter than three bytes leaves the picture as it was, yet the call still returns 1.
    for (int32_t i = 0; length >= 3 && i < width * height; ++i) std::memcpy(out + i * 3, in, 3);
    return 1;
  }
  int32_t maxCodedFrameBytes() const override { return session::kMaxFramePayloadLen; }
};

struct FakeAvi : AviRecorder {
  std::vector<AviRecordingSettings> begun;
  int frames = 0;
  int finished = 0;
  bool failBegin = false;
  bool failFinish = false;
  // With 2, the first two addFrame calls count, the third throws and frames stays 2; finish then
  // throws as well. With 0 the very first frame is refused.
  int fullAfter = -1;  // frames the file takes before it is full (-1: no end)
  void begin(const AviRecordingSettings& s) override {
    if (failBegin) throw std::runtime_error("No compressor for " + s.codec + " available");
    begun.push_back(s);
  }
  void addFrame(const Bitmap&) override {
    if (fullAfter >= 0 && frames >= fullAfter) throw RecordingLost("Failed to add Frame. Err: 8004406E");
    ++frames;
  }
  void finish() override {
    // Counted before either throw, so a failed finish shows up in the count too.
    ++finished;
    if (fullAfter >= 0 && frames >= fullAfter) throw RecordingLost("Failed to add Frame. Err: 8004406E");
    if (failFinish) throw std::runtime_error("FileOpen failed. Err: $8004406F");
  }
};

// A recorder that writes a few bytes to its file when it stops.
struct FakeSoundRecorder : SoundRecorder {
  std::vector<std::string>* log;
  std::string file;
  bool silent = false;  // writes nothing, as when the microphone did not open
  std::string failure;  // what the last stop could not write
  explicit FakeSoundRecorder(std::vector<std::string>* l) : log(l) {}
  std::string writeFailure() const override { return failure; }
  void setFileName(const std::string& f) override { file = f; }
  void newRecording() override { log->push_back("new"); }
  void record() override { log->push_back("record " + file); }
  void stop() override {
    log->push_back("stop " + file);
    // The file name picks this failure: "full" anywhere in the path sets it, and a later stop
    // under another name does not clear it. The check precedes silent, so a silent recorder can
    // report it as well.
    if (file.find("full") != std::string::npos) failure = file + ": No space left on device";
    if (silent) return;
    if (FILE* out = std::fopen(file.c_str(), "wb")) {
      // These 69 bytes exceed the 44 of a plain WAV header, so a size check sees more than an
      // empty recording.
      std::fputs("RIFF and more than a header's worth of sound, as a recorder writes it", out);
      std::fclose(out);
    }
  }
};

// Records the calls of the viewer's audio playback; onClose runs inside close().
struct FakeAudio : AudioPlayback {
  std::vector<std::string> calls;
  std::function<void()> onClose;
  void fillOutputDevices() override { calls.push_back("devices"); }
  void listen(const std::string& host, int32_t port, int32_t device) override {
    calls.push_back("listen " + host + " " + std::to_string(port) + " " + std::to_string(device));
  }
  void restart() override { calls.push_back("restart"); }
  void stop() override { calls.push_back("stop"); }
  void close() override {
    // Noted before onClose runs, so calls made from inside it are listed after "close".
    calls.push_back("close");
    if (onClose) onClose();
  }
};

}  // namespace velmo::viewer::testing
