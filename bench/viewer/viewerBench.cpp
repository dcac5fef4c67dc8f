// The viewer's frame path at 320x240: decode alone (the bridge's Decode into the picture
// buffer) against decode and draw (the main window's DecodeAndDrawFrame and ShowFrame: the
// picture into the frame bitmap and onto the window), headless and, with a display, stretched
// into an X11 window of 640x480.
//
// Prints each benchmark, then a summary of milliseconds a frame and what drawing adds, and, with
// a display, the draw alone of a decoded picture stretched to 320x240, 640x480 and 1280x960
// (through shared memory and through the request, until the server has it) against a memcpy of
// the drawn picture's bytes, timed in turns.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_bridge/zolvideoextLibrary.h"
#include "platform/desktop/xDesktop.h"
#include "platform/loop/loop.h"
#include "tests/support/syntheticPicture.h"
#include "viewer/ViewerBridge.h"
#include "viewer/ViewerPictureWindow.h"
#include "viewer/u_Dorvo_main.h"

namespace {

using namespace velmo;

constexpr int kWidth = 320, kHeight = 240;
constexpr int kFrames = 50;  // one key frame, then inter frames, cycled in order

// Runs the real encoder over moving synthetic pictures and keeps each coded frame as a string.
// Without an encoder the process ends here, since there would be nothing to decode.
std::vector<std::string> codedFrames() {
  auto bridge = codec_bridge::ZolVideoExtLibrary::open();
  if (!bridge || bridge->StartEncoder(5, kWidth, kHeight) != 0) {
    std::fprintf(stderr, "no encoder\n");
    std::exit(1);
  }
  std::vector<std::string> frames;
  // One output buffer serves all frames; each result is copied out by its returned length before
  // the next Encode overwrites it.
  std::vector<uint8_t> out(kZolMaxCodedFrameBytes);
  for (int i = 0; i < kFrames; ++i) {
    const auto raw = test_support::syntheticPicture(kWidth, kHeight, i);
    // Only picture 0 is asked for as a key frame, so the later ones have to be decoded in order
    // after it.
    const int32_t n = bridge->Encode(i == 0, raw.data(), out.data(), static_cast<int32_t>(raw.size()));
    frames.emplace_back(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  }
  bridge->EndEncoder();
  return frames;
}

const std::vector<std::string>& frames() {
  // Encoded on the first call and shared from then on. main makes that call before the benchmarks,
  // which keeps the encoding out of their times.
  static const std::vector<std::string> f = codedFrames();
  return f;
}

// What the main window needs to run its frame path and nothing more.
struct Quiet : viewer::ViewerLoop, viewer::TextChannel, viewer::SessionSocket, viewer::AviRecorder {
  // The callback is dropped, so no timer work of the main window can run in between the timed
  // frames.
  void startTimer(int, std::function<void()>) override {}
  void quit() override {}
  void setName(const std::string&) override {}
  bool sendText(const std::string&) override { return true; }
  void open(const std::array<uint8_t, 4>&, uint16_t) override {}
  bool active() const override { return false; }
  bool connecting() const override { return true; }
  void close() override {}
  void send(std::string_view) override {}
  std::string remoteAddress() const override { return {}; }
  void begin(const viewer::AviRecordingSettings&) override {}
  // Recording costs nothing here, so it cannot add to the draw figures.
  void addFrame(const image::Bitmap&) override {}
  void finish() override {}
};

// Discards the finished picture, so what remains measurable is the decoding and the main window's
// drawing into its own frame bitmap.
struct HeadlessWindow : viewer::ViewerWindow {
  void setToolWindow() override {}
  void setDisconnectedView(bool) override {}
  void showPicture(const image::Bitmap&) override {}
};

// A real window of twice the picture's width and height, so each shown frame is stretched to four
// times as many pixels. The event handler holds this object's address, so the object must stay
// where it was built.
struct X11Window : viewer::ViewerWindow {
  desktop::XDesktop desk;
  uint64_t top = 0;
  std::unique_ptr<viewer::ViewerPictureWindow> picture;
  explicit X11Window(loop::Loop& loop) {
    desktop::XWindowParams params;
    params.className = "tfrmmain";
    params.width = 640;
    params.height = 480;
    params.mapped = true;
    top = desk.createWindow(params);
    // Sends the creation of the top window to the server before the picture window is built on it.
    desk.sync();
    picture = std::make_unique<viewer::ViewerPictureWindow>(desk, top);
    desk.watchEvents(loop, [this](const desktop::WindowEvent& e) { picture->onEvent(e); });
  }
  ~X11Window() override {
    // The picture window goes first, because it was built on the desktop and on the top window
    // that is destroyed next.
    picture.reset();
    desk.destroyWindow(top);
  }
  void setToolWindow() override {}
  void setDisconnectedView(bool) override {}
  void showPicture(const image::Bitmap& p) override { picture->showPicture(p); }
};

// Sets up a real TfrmMain around silent parts, so that frame() runs the viewer's own decode and
// draw code. The form gets plain pointers to quiet, ipc and the window. The first two are declared
// before form and are therefore destroyed after it; the caller must keep the window alive longer
// than this object.
struct FramePath {
  Quiet quiet;
  // A second silent object, so that the IPC channel and its parent are two distinct objects to the
  // form.
  Quiet ipc;
  std::unique_ptr<viewer::TfrmMain> form;
  explicit FramePath(viewer::ViewerWindow& window) {
    viewer::ViewerParts parts;
    parts.loop = &quiet;
    parts.window = &window;
    parts.ssIPC = &ipc;
    parts.ipcparent = &quiet;
    parts.vclient = &quiet;
    parts.aviwriter = &quiet;
    parts.loadBridge = viewer::LoadInstalledDecoderBridge;
    form = std::make_unique<viewer::TfrmMain>(std::move(parts));
    // The positions match the fields a client fills in: address, port, audio port, authentication
    // data, width and height, after the program name at index 0.
    const char* argv[] = {"tessaro", "127.0.0.1", "5000", "0", "", "320", "240"};
    form->FormCreate(viewer::ViewerCommandLine::fromArgv(7, argv));
  }
  void frame(size_t i) {
    // The index wraps, so frame 50 is the key frame again and each inter frame follows the one it
    // was coded after. ShowFrame runs only when the frame was decoded and drawn.
    if (form->DecodeAndDrawFrame(frames()[i % frames().size()])) form->ShowFrame();
  }
};

// The baseline for the drawing figures: the same frames in the same order, decoded into a plain
// buffer of 320 * 240 * 3 = 230400 bytes with no window code involved.
void BM_DecodeAlone(benchmark::State& state) {
  auto bridge = viewer::LoadInstalledDecoderBridge();
  bridge->StartDecoder(5, kWidth, kHeight);
  std::vector<uint8_t> picture(kWidth * kHeight * 3);
  size_t i = 0;
  for (auto _ : state) {
    // Starts at the key frame and cycles in order, as the inter frames need.
    const auto& f = frames()[i++ % frames().size()];
    // Keeps the compiler from treating the result of the call as unused.
    benchmark::DoNotOptimize(bridge->Decode(f.data(), picture.data(), static_cast<int32_t>(f.size())));
  }
  bridge->EndDecoder();
}

void BM_DecodeAndDrawHeadless(benchmark::State& state) {
  HeadlessWindow window;
  FramePath path(window);
  size_t i = 0;
  for (auto _ : state) path.frame(i++);
}

void BM_DecodeAndDrawX11(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as none, and the benchmark is then reported as skipped.
  if (!display || !*display) {
    state.SkipWithError("no display");
    return;
  }
  // Declared before the window, so it is destroyed after the window that registered its events
  // with it; the path in turn goes before both.
  loop::Loop loop;
  X11Window window(loop);
  FramePath path(window);
  size_t i = 0;
  for (auto _ : state) {
    path.frame(i++);
    // Gives the loop a turn after each frame, so handling the window's events is part of the time,
    // as it is in the running viewer.
    loop.dispatch(0);
  }
}

BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndDrawHeadless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndDrawX11)->Unit(benchmark::kMillisecond);

// The paths timed in turns, a whole run of frames (from the key frame) each turn, over the
// same frames; the summary gives the median turn of each.
double medianMsPerFrame(std::vector<double> turns) {
  // The list is a copy, so the caller's order is kept. Of 21 turns the one at index 10 is the
  // middle; a turn of 100 ms over 50 frames gives 2 ms a frame.
  std::sort(turns.begin(), turns.end());
  return turns[turns.size() / 2] / kFrames;
}

// Times the paths alternately instead of one after the other, so a slow spell of the machine
// touches all of them and the differences stay meaningful. Every turn begins with a restarted
// decoder and the key frame.
void summary() {
  constexpr int kTurns = 21;
  auto bridge = viewer::LoadInstalledDecoderBridge();
  std::vector<uint8_t> picture(kWidth * kHeight * 3);
  HeadlessWindow headless;
  FramePath headlessPath(headless);
  const char* display = std::getenv("DISPLAY");
  const bool x11 = display && *display;
  // The order matters on the way out: the path is destroyed first, then the window it draws on,
  // then the loop that watches the window.
  std::unique_ptr<loop::Loop> loop;
  std::unique_ptr<X11Window> window;
  std::unique_ptr<FramePath> x11Path;
  if (x11) {
    loop = std::make_unique<loop::Loop>();
    window = std::make_unique<X11Window>(*loop);
    x11Path = std::make_unique<FramePath>(*window);
  }
  auto timeTurn = [](const std::function<void(size_t)>& step) {
    const auto start = std::chrono::steady_clock::now();
    // Runs exactly once through the 50 frames, from the key frame on, so no wrapping is needed.
    for (size_t i = 0; i < kFrames; ++i) step(i);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> decode, drawHeadless, drawX11;
  for (int t = 0; t < kTurns; ++t) {
    // One decoder per process: each turn restarts it, as a format message would.
    bridge->EndDecoder();
    bridge->StartDecoder(5, kWidth, kHeight);
    decode.push_back(timeTurn([&](size_t i) {
      const auto& f = frames()[i];
      bridge->Decode(f.data(), picture.data(), static_cast<int32_t>(f.size()));
    }));
    // The path decodes with the process's single decoder, so restarting it through this bridge
    // clears what the previous turn left behind.
    bridge->EndDecoder();
    bridge->StartDecoder(5, kWidth, kHeight);
    drawHeadless.push_back(timeTurn([&](size_t i) { headlessPath.frame(i); }));
    if (x11) {
      bridge->EndDecoder();
      bridge->StartDecoder(5, kWidth, kHeight);
      drawX11.push_back(timeTurn([&](size_t i) {
        x11Path->frame(i);
        // Event handling is inside the timed step, as in the X11 benchmark.
        loop->dispatch(0);
      }));
    }
  }
  // The draw cost is not timed by itself but is the difference of two medians. Noise can make it
  // slightly negative, which is why it is printed with a sign.
  const double d = medianMsPerFrame(decode);
  const double h = medianMsPerFrame(drawHeadless);
  std::printf("\nviewer frame path at %dx%d, median of %d turns of %d frames:\n", kWidth, kHeight, kTurns, kFrames);
  std::printf("  decode alone                                 %.3f ms a frame\n", d);
  std::printf("  decode and draw into the frame bitmap        %.3f ms a frame (draw %+.3f ms)\n", h, h - d);
  if (x11) {
    const double x = medianMsPerFrame(drawX11);
    // The rate follows from the time: 4 ms a frame are 250 frames a second.
    std::printf("  decode and draw on X11, stretched to 640x480 %.3f ms a frame (draw %+.3f ms, %.0f frames/s)\n", x,
                x - d, 1000.0 / x);
  }
}

// The draw alone: the decoded picture stretched onto a window of each size, in turns with a
// memcpy of as many bytes as the drawn picture holds (4 a pixel).
void drawSummary() {
  // Decoding is done once up front, so the turns contain only copying, stretching or drawing. For
  // each window size four things are timed in rotation, and the memcpy serves as the unit the
  // other three are compared with.
  constexpr int kTurns = 15, kDraws = 20;
  struct Size {
    unsigned width, height;
  };
  const Size sizes[] = {{320, 240}, {640, 480}, {1280, 960}};
  auto bridge = viewer::LoadInstalledDecoderBridge();
  bridge->StartDecoder(5, kWidth, kHeight);
  std::vector<uint8_t> raw(kWidth * kHeight * 3);
  // Ten frames in order, the key frame first; the picture drawn later is what the tenth one left
  // in raw.
  for (size_t i = 0; i < 10; ++i)
    bridge->Decode(frames()[i].data(), raw.data(), static_cast<int32_t>(frames()[i].size()));
  bridge->EndDecoder();
  image::Bitmap picture;
  image::fromBottomUpBgr(raw.data(), kWidth, kHeight, picture);
  const image::PixelRows rows = *image::pixelRowsOf(picture);

  // Two connections, one for each way of drawing, so both can be timed in the same rotation.
  desktop::XDesktop shared(desktop::Drawing::sharedMemoryWhereOffered);
  desktop::XDesktop request(desktop::Drawing::putImage);
  std::printf(
      "\ndraw of the decoded %dx%d picture, stretched (a turn ends when the server has drawn it all), median of %d "
      "turns of %d:\n",
      kWidth, kHeight, kTurns, kDraws);
  for (const Size& size : sizes) {
    desktop::XWindowParams params;
    params.width = size.width;
    params.height = size.height;
    params.mapped = true;
    const uint64_t sharedWindow = shared.createWindow(params);
    const uint64_t requestWindow = request.createWindow(params);
    // Waits for both windows, so their creation does not fall into the first timed turn.
    shared.sync();
    request.sync();
    // For 640x480 this is 640 * 480 * 4 = 1228800 bytes.
    const size_t bytes = size_t(size.width) * size.height * 4;
    // Filling both buffers touches their memory beforehand, so the first copy does not pay for
    // fresh pages.
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    // A turn ends when the server has drawn all its pictures.
    auto timeTurn = [](const std::function<void()>& step, const std::function<void()>& finish) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kDraws; ++i) step();
      // Inside the measured time: drawing calls may return before the server is done, and without
      // this a turn would show only the cost of handing them over.
      finish();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kDraws;
    };
    std::vector<uint32_t> stretched(size_t(size.width) * size.height);
    image::StretchPlan plan;
    // The plan depends only on the two sizes, so it is made once per size and is not part of the
    // stretch figure.
    plan.plan(kWidth, kHeight, {0, 0, int(size.width), int(size.height)}, int(size.width), int(size.height));
    std::vector<double> copy, stretch, viaShared, viaRequest;
    for (int t = 0; t < kTurns; ++t) {
      copy.push_back(timeTurn(
          [&] {
            std::memcpy(to.data(), from.data(), bytes);
            // Nothing reads the copied bytes, so without these two calls the compiler could drop
            // the memcpy.
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
          },
          [] {}));
      stretch.push_back(timeTurn(
          [&] {
            image::stretchToRgb32(rows, plan, stretched.data(), size.width);
            benchmark::ClobberMemory();
          },
          [] {}));
      // The step stretches and hands over the picture, and the finish waits for the server, so
      // this figure includes work that the stretch alone leaves out.
      viaShared.push_back(
          timeTurn([&] { shared.drawPicture(sharedWindow, rows, size.width, size.height); }, [&] { shared.sync(); }));
      viaRequest.push_back(timeTurn([&] { request.drawPicture(requestWindow, rows, size.width, size.height); },
                                    [&] { request.sync(); }));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      // With 15 turns this is the one at index 7.
      return v[v.size() / 2];
    };
    const double c = median(copy), st = median(stretch), m = median(viaShared), r = median(viaRequest);
    // Each factor is the time divided by that of the memcpy: 0.6 ms against 0.2 ms prints as
    // 3.00x. Shared memory is asked about after the drawing, so the note reflects what was in use
    // by then.
    std::printf(
        "  %4ux%-4u memcpy of %7zu bytes %.3f ms | stretch alone %.3f ms (%.2fx) | shared memory%s %.3f ms "
        "(%.2fx) | XPutImage %.3f ms (%.2fx)\n",
        size.width, size.height, bytes, c, st, st / c, shared.drawsThroughSharedMemory() ? "" : " (not offered)", m,
        m / c, r, r / c);
    shared.destroyWindow(sharedWindow);
    request.destroyWindow(requestWindow);
  }
}

}  // namespace

// The frames are encoded first, so a missing encoder ends the run at once. The two summaries use
// their own timing loops and run whichever benchmarks the command line selects.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  frames();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  const char* display = std::getenv("DISPLAY");
  // The draw figures need an X server; without a display they are left out.
  if (display && *display) drawSummary();
  return 0;
}
