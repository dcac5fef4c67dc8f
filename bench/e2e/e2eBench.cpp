// The video road at 320x240 in one process: the test-pattern camera (released picture by
// picture), the server control's frame path and session server, loopback TCP, and the
// viewer's main window with its session socket, decoder and frame path; only the window
// itself is a stand-in that notes when a picture is drawn.
//
// GrabToDrawn: one picture released, the time until the viewer has drawn it.
// FramesPerSecond: pictures kept in flight; frames drawn a second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/capture/capture.h"
#include "platform/loop/loop.h"
#include "server_control/CaptureDevices.h"
#include "server_control/FramePath.h"
#include "server_control/SessionServer.h"
#include "viewer/ViewerBridge.h"
#include "viewer/ViewerClientSocket.h"
#include "viewer/contract/ViewerTexts.h"
#include "viewer/u_Dorvo_main.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

struct Timers : viewer::ViewerLoop {
  explicit Timers(loop::Loop& l) : loop(l) {}
  void startTimer(int periodMs, std::function<void()> tick) override {
    loop.setTimer(static_cast<uint32_t>(periodMs), std::move(tick), true);
  }
  void quit() override {}
  loop::Loop& loop;
};

struct Channel : viewer::TextChannel {
  void setName(const std::string&) override {}
  bool sendText(const std::string& text) override {
    if (text == viewer::kAcceptedText) admitted = true;
    return true;  // a parent that is always there
  }
  bool admitted = false;
};

struct NoRecorder : viewer::AviRecorder {
  void begin(const viewer::AviRecordingSettings&) override {}
  void addFrame(const image::Bitmap&) override {}
  void finish() override {}
};

struct CountingWindow : viewer::ViewerWindow {
  void setToolWindow() override {}
  void setDisconnectedView(bool) override {}
  void showPicture(const image::Bitmap&) override { ++drawn; }
  uint64_t drawn = 0;
};

class Road : private server_control::SessionServerEvents {
public:
  Road()
      : loop_(loop::Loop::forThisThread()),
        server_(loop_, *this, framePath_),
        graph_([this](std::function<void()> call) { loop_.post(std::move(call)); }),
        devices_(graph_, server_, framePath_),
        timers_(loop_),
        vclient_(loop_) {
    graph_.setSampleHandler([this](double, const uint8_t* buffer, std::size_t length, int w, int h) {
      const auto frame = framePath_.EncodeCurrentFrame(buffer, length, w, h);
      if (frame.message) server_.DistributeFrame(frame.message, frame.keyFrame);
    });
    graph_.setVideoSizeHandler([this](uint16_t w, uint16_t h) {
      const auto [fw, fh] = framePath_.FilterGraphGraphVideoSizeChanged(w, h);
      server_.SendFormatToAll(fw, fh);
    });
    devices_.EnumerateVideoDevices();
    if (!devices_.zolSelectVideoDevice(0) || !devices_.zolStartCamPreview(2, true, 0)) fail("no test camera");

    viewer::ViewerParts parts;
    parts.loop = &timers_;
    parts.window = &window_;
    parts.ssIPC = &defaultChannel_;
    parts.ipcparent = &parent_;
    parts.vclient = &vclient_;
    parts.aviwriter = &recorder_;
    parts.loadBridge = viewer::LoadInstalledDecoderBridge;
    viewer_ = std::make_unique<viewer::TfrmMain>(std::move(parts));
    const std::string port = std::to_string(server_.boundPort());
    const char* argv[] = {"tessaro", "127.0.0.1", port.c_str(), "0", "bench", "320", "240", "", "N", "", "",
                          "0", "{bench}", "FROMCLIENT"};
    viewer_->FormCreate(viewer::ViewerCommandLine::fromArgv(14, argv));
    if (!loop_.runUntil([&] { return parent_.admitted; }, 5000)) fail("the viewer was not admitted");
    // Pictures until the first one is drawn (the viewer starts at a key frame).
    for (int i = 0; i < 50 && window_.drawn == 0; ++i) {
      capture::stepTestCamera(1);
      loop_.runUntil([&] { return window_.drawn > 0; }, 200);
    }
    if (window_.drawn == 0) fail("no picture drawn");
  }
  ~Road() override {
    vclient_.close();
    viewer_->Release();
    graph_.clear();
    graph_.deactivate();
    server_.close();
  }

  // Releases count pictures and waits until as many more were drawn; false on time-out.
  bool release(int count, uint64_t& drawn) {
    const uint64_t target = window_.drawn + uint64_t(count);
    capture::stepTestCamera(count);
    const bool ok = loop_.runUntil([&] { return window_.drawn >= target; }, 2000);
    drawn = window_.drawn;
    return ok;
  }
  uint64_t drawn() const { return window_.drawn; }
  loop::Loop& loop() { return loop_; }

private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "e2e bench: %s\n", what);
    std::exit(1);
  }
  void OnSocketEvent(const std::string&, const std::string&, int32_t) override {}
  void OnAuthorizationRequestReceived(const std::string&, int32_t, const std::string&, bool, int32_t sockHandle,
                                      int32_t, int32_t) override {
    loop_.post([this, sockHandle] { server_.zolAcceptRequest(sockHandle, "bench"); });
  }
  void OnChatMessageReceived(const std::string&) override {}

  loop::Loop& loop_;
  server_control::FramePath framePath_{server_control::bridgeEncoderCalls()};
  server_control::SessionServer server_;
  capture::CaptureGraph graph_;
  server_control::CaptureDevices devices_;
  Timers timers_;
  Channel parent_, defaultChannel_;
  NoRecorder recorder_;
  CountingWindow window_;
  viewer::ViewerClientSocket vclient_;
  std::unique_ptr<viewer::TfrmMain> viewer_;
};

// Made by the first benchmark and ended by main, while the thread's loop it unwatches still lives.
std::unique_ptr<Road> theRoad;

Road& road() {
  if (!theRoad) theRoad = std::make_unique<Road>();
  return *theRoad;
}

void BM_GrabToDrawn(benchmark::State& state) {
  auto& r = road();
  uint64_t drawn = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!r.release(1, drawn)) {
      state.SkipWithError("a picture was not drawn within 2 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_GrabToDrawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_FramesPerSecond(benchmark::State& state) {
  auto& r = road();
  const int inFlight = int(state.range(0));
  uint64_t frames = 0;
  for (auto _ : state) {
    const uint64_t before = r.drawn();
    uint64_t drawn = 0;
    if (!r.release(inFlight, drawn)) {
      state.SkipWithError("pictures were not drawn within 2 s");
      break;
    }
    frames += drawn - before;
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesPerSecond)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The camera gives a picture only when the bench releases one.
  setenv("VELMO_TEST_CAMERA", "step", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theRoad.reset();
  return 0;
}
