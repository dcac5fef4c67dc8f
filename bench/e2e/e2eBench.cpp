// The video road at 320x240 in one process: the test-pattern camera (released picture by
// picture), the server control's frame path and session server, loopback TCP, and the
// viewer's main window with its session socket, decoder and frame path; only the window
// itself is a stand-in that notes when a picture is drawn.
//
// GrabToDrawn: one picture released, the time until the viewer has drawn it.
// FramesPerSecond: pictures kept in flight; frames drawn a second.
// TwoWay...: the same while the other direction of a two-way call runs at once, as the other
// host's does: this program again (--far-side) in a process of its own, with its own camera,
// server and viewer, releasing pictures as fast as they are drawn. The benchmark's own figure
// is direction A to B; B_to_A is the far side's over the same time; the _x counters hold each
// direction against the one-way figure of the same run (grab-to-drawn: time over one-way time;
// frames a second: one-way rate over the direction's rate; 1.0 is no slower).
//
// Nothing here draws on a display: tessaro_e2e_bench measures the same road across processes,
// from the server host's grab to the pixels in tessaro's X window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/e2e/testCameraServer.h"
#include "contract/viewer/ViewerTexts.h"
#include "platform/capture/capture.h"
#include "platform/loop/loop.h"
#include "viewer/ViewerBridge.h"
#include "viewer/ViewerClientSocket.h"
#include "viewer/u_Dorvo_main.h"

extern char** environ;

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
  Road() : loop_(loop::Loop::forThisThread()), camera_(loop_, *this), timers_(loop_), vclient_(loop_) {
    viewer::ViewerParts parts;
    parts.loop = &timers_;
    parts.window = &window_;
    parts.ssIPC = &defaultChannel_;
    parts.ipcparent = &parent_;
    parts.vclient = &vclient_;
    parts.aviwriter = &recorder_;
    parts.loadBridge = viewer::LoadInstalledDecoderBridge;
    viewer_ = std::make_unique<viewer::TfrmMain>(std::move(parts));
    const std::string port = std::to_string(camera_.server().boundPort());
    const char* argv[] = {"tessaro", "127.0.0.1", port.c_str(), "0", "bench", "320",     "240",
                          "",        "N",         "",           "",  "0",     "{bench}", "FROMCLIENT"};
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
    loop_.post([this, sockHandle] { camera_.server().zolAcceptRequest(sockHandle, "bench"); });
  }
  void OnChatMessageReceived(const std::string&) override {}

  loop::Loop& loop_;
  bench::TestCameraServer camera_;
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

// Pictures one at a time until stop(count); their mean grab-to-drawn time in ms (negative on
// a time-out). each gets every picture's time in seconds.
template <class Stop, class Each>
double grabToDrawnMs(Road& r, Stop stop, Each each) {
  uint64_t drawn = 0;
  double total = 0;
  int count = 0;
  while (!stop(count)) {
    const auto start = Clock::now();
    if (!r.release(1, drawn)) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    each(seconds);
    total += seconds;
    ++count;
  }
  return count ? total * 1000 / count : -1;
}

// inFlight pictures at a time until stop(); frames drawn a second (negative on a time-out).
template <class Stop>
double framesPerSecond(Road& r, int inFlight, Stop stop) {
  const auto start = Clock::now();
  uint64_t frames = 0;
  while (!stop()) {
    const uint64_t before = r.drawn();
    uint64_t drawn = 0;
    if (!r.release(inFlight, drawn)) return -1;
    frames += drawn - before;
  }
  return double(frames) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The one-way figures of this run, for the two-way benchmarks to hold against.
double oneWayGrabToDrawnMs = 0;
std::map<int, double> oneWayFramesPerSecond;

// The benchmark's iterations, counted where the road asks whether to go on.
class Iterations {
public:
  // end() starts the timing: asked once.
  explicit Iterations(benchmark::State& state) : next_(state.begin()), end_(state.end()) {}
  bool more() {
    if (started_) ++next_;
    started_ = true;
    return next_ != end_;
  }

private:
  benchmark::State::StateIterator next_, end_;
  bool started_ = false;
};

// Runs the benchmark's iterations as pictures one at a time; their mean in ms.
double timedGrabs(benchmark::State& state) {
  Iterations iterations(state);
  const double mean = grabToDrawnMs(
      road(), [&](int) { return !iterations.more(); }, [&](double seconds) { state.SetIterationTime(seconds); });
  if (mean < 0) state.SkipWithError("a picture was not drawn within 2 s");
  return mean;
}

// Runs the benchmark's iterations with inFlight pictures at a time; frames drawn a second.
double timedFrames(benchmark::State& state, int inFlight) {
  Iterations iterations(state);
  const double rate = framesPerSecond(road(), inFlight, [&] { return !iterations.more(); });
  if (rate < 0) state.SkipWithError("pictures were not drawn within 2 s");
  state.counters["frames_per_s"] = rate;
  return rate;
}

void BM_GrabToDrawn(benchmark::State& state) { oneWayGrabToDrawnMs = timedGrabs(state); }
BENCHMARK(BM_GrabToDrawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_FramesPerSecond(benchmark::State& state) {
  oneWayFramesPerSecond[int(state.range(0))] = timedFrames(state, int(state.range(0)));
}
BENCHMARK(BM_FramesPerSecond)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// --- the far side of the two-way call ---------------------------------------------------------

// A line from fd within timeoutMs; false at its end or on time-out.
bool readLine(int fd, std::string& pending, std::string& line, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left < 0 || ::poll(&p, 1, int(left)) <= 0) return false;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, std::size_t(n));
  }
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::exit(1);
}

// The far side, in its process: told "grab" or "fps N" it runs that road until "stop", then
// answers with its figure; ends at the end of its input (or a minute without a word).
int runFarSide() {
  Road& r = road();
  // Warmed up as this side's road is by the one-way benchmarks before the two-way ones.
  grabToDrawnMs(
      r, [](int count) { return count == 200; }, [](double) {});
  std::string pending, line;
  writeLine(1, "ready");
  while (readLine(0, pending, line, 60'000)) {
    auto stopAsked = [&] {
      pollfd p{0, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;  // the stop line is read after the job
    };
    writeLine(1, "running");
    double figure = -1;
    if (line == "grab")
      figure = grabToDrawnMs(
          r, [&](int) { return stopAsked(); }, [](double) {});
    else if (line.starts_with("fps "))
      figure = framesPerSecond(r, std::atoi(line.c_str() + 4), stopAsked);
    if (!readLine(0, pending, line, 60'000) || line != "stop") break;
    writeLine(1, std::to_string(figure));
  }
  theRoad.reset();
  return 0;
}

// This program again as the far side, spoken to over its standard input and output.
class FarSide {
public:
  FarSide() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string self = "/proc/self/exe", flag = "--far-side";
    char* argv[] = {self.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) fail("cannot start the far side");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    expect("ready", 20'000);
  }
  ~FarSide() {
    ::close(to_);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  // Starts job ("grab", "fps N") and returns once it runs.
  void start(const std::string& job) {
    writeLine(to_, job);
    expect("running", 5000);
  }
  // Ends the job: its figure.
  double stop() {
    writeLine(to_, "stop");
    std::string line;
    if (!readLine(from_, pending_, line, 10'000)) fail("the far side did not answer");
    return std::atof(line.c_str());
  }

private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "e2e bench: %s\n", what);
    std::exit(1);
  }
  void expect(const std::string& word, int timeoutMs) {
    std::string line;
    if (!readLine(from_, pending_, line, timeoutMs) || line != word) fail("the far side did not start");
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

std::unique_ptr<FarSide> theFarSide;

FarSide& farSide() {
  if (!theFarSide) theFarSide = std::make_unique<FarSide>();
  return *theFarSide;
}

void BM_TwoWayGrabToDrawn(benchmark::State& state) {
  road();
  farSide().start("grab");
  const double mine = timedGrabs(state);
  const double theirs = farSide().stop();
  state.counters["B_to_A_ms"] = theirs;
  if (oneWayGrabToDrawnMs > 0) {
    state.counters["A_to_B_x"] = mine / oneWayGrabToDrawnMs;
    state.counters["B_to_A_x"] = theirs / oneWayGrabToDrawnMs;
  }
}
BENCHMARK(BM_TwoWayGrabToDrawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_TwoWayFramesPerSecond(benchmark::State& state) {
  const int inFlight = int(state.range(0));
  road();
  farSide().start("fps " + std::to_string(inFlight));
  const double mine = timedFrames(state, inFlight);
  const double theirs = farSide().stop();
  state.counters["B_to_A_frames_per_s"] = theirs;
  if (const double oneWay = oneWayFramesPerSecond[inFlight]; oneWay > 0 && mine > 0 && theirs > 0) {
    state.counters["A_to_B_x"] = oneWay / mine;
    state.counters["B_to_A_x"] = oneWay / theirs;
  }
}
BENCHMARK(BM_TwoWayFramesPerSecond)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The camera gives a picture only when the bench releases one.
  setenv("VELMO_TEST_CAMERA", "step", 1);
  if (argc == 2 && std::string(argv[1]) == "--far-side") return runFarSide();
  benchmark::Initialize(&argc, argv);
  std::printf(
      "The video road at 320x240 in one process: test camera, frame path, session server, loopback TCP,\n"
      "the viewer's session socket, decoder and frame path; the window is a stand-in that counts the\n"
      "pictures drawn (across processes into tessaro's X window: tessaro_e2e_bench).\n");
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theFarSide.reset();
  theRoad.reset();
  return 0;
}
