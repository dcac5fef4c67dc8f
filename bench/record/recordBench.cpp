// Recording costs: appending a 320x240 picture to an MJPG AVI (as the server's recording does,
// 32-bit frames, stretched) against ffmpeg's mjpeg encoder on the same frames; and the WAV
// reader as fast as possible against sox reading the same file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/collectingReporter.h"
#include "components/AviWriter_2.h"
#include "media/unaMsAcmCodec.h"
#include "media_files/unaRiffStream.h"
#include "tests/support/tempFolder.h"

// Handed to posix_spawnp so that the child programs run with this process's environment.
extern char** environ;

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240, kFrames = 150;
constexpr int kWavSeconds = 120;  // 44100 Hz, 16 bits, stereo: about 21 MB

// Removed at the program's end.
fs::path folder() {
  static const test_support::TempFolder f("velmo-record-bench");
  return f.path();
}

// Moving, detailed pictures, bottom-up BGR as the grabber hands them over.
std::vector<std::uint8_t> framePixels(int n) {
  // Rows are packed without padding: 320 * 3 = 960 bytes is already a multiple of four. A picture
  // takes 230400 bytes.
  std::vector<std::uint8_t> bgr(std::size_t(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &bgr[(std::size_t(y) * kWidth + x) * 3];
      // The cast wraps modulo 256, so this ramp restarts across the row: x = 100 and n = 0 give
      // 300, stored as 44.
      p[0] = std::uint8_t(x * 3 + n * 5);
      // Squares of 16 pixels, alternately brighter by 90, swap places with each n, which gives
      // sharp edges that change from picture to picture.
      p[1] = std::uint8_t(y * 2 + ((x / 16 + y / 16 + n) & 1) * 90);
      // Stays between 28 and 228, so the sine does not wrap.
      p[2] = std::uint8_t(128 + 100 * std::sin((x + n * 4) * 0.05));
    }
  return bgr;
}

// Runs a program to its end; its wall time in seconds, or -1.
double timed(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn. The cast is there because
  // the spawn call takes char* and not const char*.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is thrown away; error messages of the program still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A nonzero result means there is no child, so there is nothing to wait for.
  if (r != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // An end by signal counts as a failure just like a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AviAppendMjpg(benchmark::State& state) {
  // Eight pictures are built before the clock starts, so neither making nor converting them is
  // part of the figure.
  std::vector<image::Bitmap> pictures(8);
  for (int i = 0; i < 8; ++i)
    image::fromBottomUpBgr(framePixels(i).data(), kWidth, kHeight, pictures[std::size_t(i)]);
  components::TAviWriter_2 writer;
  writer.Width = kWidth;
  writer.Height = kHeight;
  writer.FrameTime = 100;
  writer.SetPixelFormat(image::PixelFormat::pf32bit);
  writer.SetCompression("MJPG");
  writer.filename = (folder() / "bench.avi").string();
  // Size, frame time, pixel format, codec and file name are all set before the video is
  // initialised and the first frame added.
  writer.InitVideo();
  std::size_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) writer.AddFrame(pictures[n++ % pictures.size()]);
  // Taken before FinalizeVideo and WriteAvi, so ms_per_frame covers AddFrame alone and not the
  // finishing of the file.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.FinalizeVideo();
  writer.WriteAvi();
  state.counters["ms_per_frame"] = seconds * 1000 / double(n);
}
// The iteration count is fixed, so each repetition appends as many frames as the ffmpeg run
// encodes.
BENCHMARK(BM_AviAppendMjpg)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->Repetitions(3);

void BM_FfmpegMjpeg(benchmark::State& state) {
  const fs::path raw = folder() / "frames.bgr";
  {
    // The inner block closes the stream, so all frames are on file before ffmpeg opens it. They
    // repeat every eight, as in the AVI benchmark.
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      const auto f = framePixels(i % 8);
      out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
  }
  // The process start is measured once with one frame and taken off.
  auto run = [&](int frames) {
    // The raw rows are bottom-up while ffmpeg reads them top-down, so vflip turns the picture;
    // that filter is part of the measured time. The output is overwritten by each run.
    return timed(
        {"ffmpeg", "-v",    "error",   "-y",    "-f",         "rawvideo",  "-pix_fmt",
         "bgr24",  "-s",    "320x240", "-i",    raw.string(), "-frames:v", std::to_string(frames),
         "-vf",    "vflip", "-c:v",    "mjpeg", "-q:v",       "3",         (folder() / "ffmpeg.avi").string()});
  };
  double perFrame = 0;
  for (auto _ : state) {
    const double one = run(1), all = run(kFrames);
    // Start-up and the first frame cancel out, leaving 149 frames: 0.050 s for one and 0.199 s for
    // all give 0.149 / 149, or 1 ms a frame.
    perFrame = (all - one) / (kFrames - 1);
    state.SetIterationTime(perFrame);
  }
  state.counters["ms_per_frame"] = perFrame * 1000;
}
BENCHMARK(BM_FfmpegMjpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);

fs::path wavFile() {
  const fs::path file = folder() / "long.wav";
  // Made by sox on the first call and reused by later repetitions and by the sox benchmark, so
  // both readers get the same file.
  if (!fs::exists(file))
    timed({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", file.string(), "synth", std::to_string(kWavSeconds),
           "sine", "440"});
  return file;
}

// The reader pushes its chunks to dataHandler and reports its end through onStreamDone. This
// function opens it, sleeps until done is set or 60 seconds are over, and closes it before taking
// the byte count.
void BM_WavReadAsFastAsPossible(benchmark::State& state) {
  const fs::path file = wavFile();
  double seconds = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::uint64_t got = 0;
    auto r = base::make<media_files::unaRiffStream>(file.string(), &media::sharedAcmRoot(), false, false);
    r->assignStream(false, nullptr);  // only the data handler takes the chunks
    r->dataHandler = [&](media::unaMsAcmStreamDevice*, void*, std::uint32_t len) { got += len; };
    r->onStreamDone = [&](media_files::unaRiffStream*) {
      // Setting done under the lock keeps the signal from falling between the waiter's check and
      // its sleep.
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    };
    const auto start = Clock::now();
    r->openDevice();
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    // Taken before closeDevice, so closing is not counted.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r->closeDevice();
    bytes = got;
    state.SetIterationTime(seconds);
  }
  // Megabytes are decimal: 21168000 bytes in 0.1 s are about 212 MB/s, and 120 seconds of sound in
  // that time are 1200x.
  state.counters["MB_per_s"] = double(bytes) / seconds / 1e6;
  state.counters["x_realtime"] = kWavSeconds / seconds;
}
BENCHMARK(BM_WavReadAsFastAsPossible)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);

// The samples go to standard output, which timed sends to /dev/null, so no disk write is measured.
// The start of the process is included, and the rate is based on the file's size, header and all.
void BM_SoxRead(benchmark::State& state) {
  const fs::path file = wavFile();
  const double bytes = double(fs::file_size(file));
  double seconds = 0;
  for (auto _ : state) {
    seconds = timed({"sox", file.string(), "-t", "raw", "-"});
    state.SetIterationTime(seconds);
  }
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["x_realtime"] = kWavSeconds / seconds;
}
BENCHMARK(BM_SoxRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs are named with their settings after a "/".
  auto figure = [&](const std::string& name, const char* counter) {
    for (const auto& [run, counters] : reporter.figures)
      if (run.rfind(name + "/", 0) == 0 && counters.count(counter)) return counters.at(counter);
    return 0.0;
  };
  std::printf("\nappend a 320x240 picture to an MJPG AVI: %.2f ms (ffmpeg mjpeg on the same frames: %.2f ms)\n",
              figure("BM_AviAppendMjpg", "ms_per_frame"), figure("BM_FfmpegMjpeg", "ms_per_frame"));
  std::printf("WAV reader as fast as possible: %.0f MB/s, %.0fx real time (sox: %.0f MB/s, %.0fx)\n",
              figure("BM_WavReadAsFastAsPossible", "MB_per_s"), figure("BM_WavReadAsFastAsPossible", "x_realtime"),
              figure("BM_SoxRead", "MB_per_s"), figure("BM_SoxRead", "x_realtime"));
  benchmark::Shutdown();
  return 0;
}
