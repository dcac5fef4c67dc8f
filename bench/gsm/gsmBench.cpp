// GSM 6.10 through the codec device against libgsm called directly, timed in turns on the
// same audio; and the realtime factor of the microphone -> encoder -> decoder -> speaker
// chain on virtual devices.

#include <benchmark/benchmark.h>
#include <gsm.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <thread>
#include <vector>

#include "bench/common/collectingReporter.h"
#include "media/unaMsAcmCodec.h"
#include "media/unaVCIDEWave.h"
#include "platform/acm/acm.h"
#include "platform/wave/waveDevices.h"

namespace {

using namespace velmo;
using namespace velmo::media;
using Clock = std::chrono::steady_clock;

// Long enough that the wake-up of an idle device thread at the start of each turn does not count.
constexpr uint32_t kSeconds = 16;

// A 440 Hz sine with a peak of 12000, well inside the 16-bit range. The product is already a
// double when it is divided by rate, so no fraction is lost.
std::vector<int16_t> tone(uint32_t rate, size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 440 * i / rate)));
  return s;
}

// Owns one libgsm state with the WAV49 packing switched on. The state carries data from frame to
// frame, so each direct run makes a new one and a block's two halves must go through the same one
// in order.
struct Gsm {
  gsm g = gsm_create();
  Gsm() {
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
  }
  ~Gsm() { gsm_destroy(g); }
};

// libgsm alone: whole 65-byte blocks, as the codec device makes them.
double directEncode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& out) {
  const auto start = Clock::now();
  Gsm s;
  // Samples that do not fill a block are dropped: 16 s at 22050 Hz are 352800 samples, which make
  // 1102 blocks and 71630 bytes.
  out.resize(pcm.size() / 320 * 65);
  std::vector<gsm_signal> block(320);
  for (size_t b = 0; b < pcm.size() / 320; ++b) {
    // gsm_encode takes a pointer to non-const samples, so the block is copied out of the const
    // input.
    std::memcpy(block.data(), pcm.data() + b * 320, 640);
    gsm_encode(s.g, block.data(), out.data() + b * 65);
    // Two frames of 260 bits share 65 bytes. The first call writes 32 bytes and keeps its last 4
    // bits in the state; the second writes the other 33, starting with those bits.
    gsm_encode(s.g, block.data() + 160, out.data() + b * 65 + 32);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The input comes by value because gsm_decode wants non-const bytes. That copy is made before the
// clock starts.
double directDecode(std::vector<uint8_t> packed, std::vector<int16_t>& out) {
  const auto start = Clock::now();
  Gsm s;
  out.resize(packed.size() / 65 * 320);
  for (size_t b = 0; b < packed.size() / 65; ++b) {
    gsm_decode(s.g, packed.data() + b * 65, out.data() + b * 320);
    // The split is the other way round from encoding: the first call reads 33 bytes and keeps the
    // spare half byte for the second, which reads the remaining 32.
    gsm_decode(s.g, packed.data() + b * 65 + 33, out.data() + b * 320 + 160);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The codec device converting `input` written in chunk-sized pieces; seconds until the last
// output arrived.
double throughDevice(unaMsAcmCodec& codec, const uint8_t* input, size_t bytes, size_t expectOut) {
  std::mutex mutex;
  std::condition_variable arrived;
  size_t got = 0;
  // The output count is shared between the handler and the waiting thread, hence the mutex. The
  // handler counts bytes, so expectOut must be in bytes too.
  codec.dataHandler = [&](unaMsAcmStreamDevice*, void*, uint32_t n) {
    std::lock_guard lock(mutex);
    got += n;
    if (got >= expectOut) arrived.notify_one();
  };
  const auto start = Clock::now();
  const uint32_t piece = codec.chunkSize();
  // The last piece may be shorter than a chunk; both callers cut their input to whole chunks
  // beforehand.
  for (size_t at = 0; at < bytes; at += piece)
    codec.writeData(input + at, static_cast<uint32_t>(std::min<size_t>(piece, bytes - at)));
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, std::chrono::seconds(20), [&] { return got >= expectOut; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The handler refers to locals of this function, so it is taken off before they go.
  codec.dataHandler = nullptr;
  return seconds;
}

// Runs both sides of a pair, the first one first this turn and the other first the next, so that
// drift on a loaded machine falls on both alike.
template <class Direct, class Device>
void takeTurns(bool& directFirst, Direct&& direct, Device&& device) {
  if (directFirst) {
    direct();
    device();
  } else {
    device();
    direct();
  }
  directFirst = !directFirst;
}

// The library's own timing covers both sides together, so each side adds up its seconds separately
// and the counters are worked out from those sums.
void EncodePair(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  unaMsAcmDriver* driver = sharedAcmRoot().findDriver(acm::WAVE_FORMAT_GSM610);
  auto codec = base::make<unaMsAcmCodec>(driver, unacdm_acm, false, 0);  // queues without a limit
  codec->codecSetPcmFormat(true, rate, acm::WAVE_FORMAT_GSM610, 1, 16);
  codec->assignStream(false, nullptr);  // output goes to the handler only, as in a chain
  if (codec->openDevice() != 0) return state.SkipWithError("codec did not open");
  auto pcm = tone(rate, rate * kSeconds);
  // chunkSize() is in bytes and a sample has two, hence the halving. With a chunk of 640 bytes,
  // 352800 samples would be cut to 352640.
  pcm.resize(pcm.size() / (codec->chunkSize() / 2) * (codec->chunkSize() / 2));  // whole chunks
  std::vector<uint8_t> packed;
  // The same size that directEncode produces, so both sides are timed over the same output.
  const size_t expect = pcm.size() / 320 * 65;
  double direct = 0, device = 0;
  bool directFirst = true;
  for (auto _ : state) {
    takeTurns(
        directFirst, [&] { direct += directEncode(pcm, packed); },
        [&] {
          device += throughDevice(*codec, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2, expect);
        });
  }
  codec->closeDevice();
  const double samples = double(pcm.size()) * state.iterations();
  state.counters["direct_sps"] = samples / direct;
  state.counters["device_sps"] = samples / device;
  // Both sides handle the same samples, so the ratio of times is the ratio of speeds: 0.9 s direct
  // against 1.0 s through the device is 90 %.
  state.counters["share_pct"] = 100.0 * direct / device;
}

void DecodePair(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  unaMsAcmDriver* driver = sharedAcmRoot().findDriver(acm::WAVE_FORMAT_GSM610);
  auto codec = base::make<unaMsAcmCodec>(driver, unacdm_acm, false, 0);
  const auto g = acm::makeGsmFormat(rate);
  codec->codecSetFormat(false, WaveFormatRecord(&g, sizeof g));
  codec->assignStream(false, nullptr);
  if (codec->openDevice() != 0) return state.SkipWithError("codec did not open");
  const auto pcm = tone(rate, rate * kSeconds);
  std::vector<uint8_t> packed;
  // The input for both decoders comes from the direct encoder; its time is ignored here.
  directEncode(pcm, packed);
  packed.resize(packed.size() / codec->chunkSize() * codec->chunkSize());
  std::vector<int16_t> decoded;
  // Each 65-byte block decodes to 320 samples, counted here as 640 bytes because the handler
  // reports bytes.
  const size_t expect = packed.size() / 65 * 640;
  double direct = 0, device = 0;
  bool directFirst = true;
  for (auto _ : state) {
    takeTurns(
        directFirst, [&] { direct += directDecode(packed, decoded); },
        [&] { device += throughDevice(*codec, packed.data(), packed.size(), expect); });
  }
  codec->closeDevice();
  const double samples = double(packed.size() / 65 * 320) * state.iterations();
  state.counters["direct_sps"] = samples / direct;
  state.counters["device_sps"] = samples / device;
  state.counters["share_pct"] = 100.0 * direct / device;
}

// Adds up all threads of the process, so Chain also catches the work done on device threads.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// A virtual microphone through the GSM pipes into a virtual speaker. Realtime factor: audio
// seconds played per wall second once playing (1.0 when nothing falls behind); the delay from
// the open to the first chunk played; CPU seconds per audio second.
void Chain(benchmark::State& state) {
  setenv("VELMO_WAVE_DEVICES", "in:Mic=tone:440;out:Sink=null", 1);
  wave::refreshDevices();
  const auto rate = static_cast<uint32_t>(state.range(0));
  double audio = 0, wall = 0, cpu = 0, delay = 0;
  for (auto _ : state) {
    auto mic = base::makeShared<TunavclWaveInDevice>();
    auto enc = base::makeShared<TunavclWaveCodecDevice>();
    auto dec = base::makeShared<TunavclWaveCodecDevice>();
    auto spk = base::makeShared<TunavclWaveOutDevice>();
    mic->setDeviceId(0);
    mic->set_pcm_samplesPerSec(rate);
    mic->set_pcm_numChannels(1);
    enc->setFormatTag(acm::WAVE_FORMAT_GSM610);
    dec->setFormatTag(acm::WAVE_FORMAT_GSM610);
    dec->setInputIsPcm(false);
    spk->setDeviceId(0);
    // The devices are linked from microphone to speaker before anything opens. The links take
    // plain pointers, so the shared pointers above must live as long as the chain runs. Only the
    // microphone is opened and closed here.
    mic->setConsumer(enc.get());
    enc->setConsumer(dec.get());
    dec->setConsumer(spk.get());
    std::mutex mutex;
    uint64_t played = 0, firstChunk = 0;
    Clock::time_point first{}, last{};
    spk->onFeedDone = [&](unavclInOutPipe*, void*, uint32_t n) {
      std::lock_guard lock(mutex);
      // Timing starts when the first chunk has finished playing, so its bytes are remembered and
      // later taken off the audio.
      if (played == 0) first = Clock::now(), firstChunk = n;
      played += n;
      last = Clock::now();
    };
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    if (!mic->open()) return state.SkipWithError("chain did not open");
    // At 8000 Hz this is 48000 bytes.
    const uint64_t target = uint64_t(rate) * 2 * 3;  // 3 s of 16-bit mono
    // Checks every 5 ms and gives up after 10 s. The lock is held only for the check, so
    // onFeedDone is not kept waiting during the sleep.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mutex);
      if (played >= target || Clock::now() - start > std::chrono::seconds(10)) break;
    }
    cpu += processCpuSeconds() - cpuStart;
    // The mutex is free while the chain closes, so a late onFeedDone can still finish.
    mic->close();
    std::lock_guard lock(mutex);
    // At 8000 Hz, 48000 bytes played with a first chunk of 640 leave 47360 / 16000 = 2.96 s. If
    // 2.96 s also passed between the first and last chunk, the factor is 1.0.
    audio += double(played - firstChunk) / (rate * 2);
    wall += std::chrono::duration<double>(last - first).count();
    delay += std::chrono::duration<double>(first - start).count();
  }
  state.counters["realtime_factor"] = audio / wall;
  state.counters["start_delay_ms"] = 1000 * delay / state.iterations();
  state.counters["cpu_per_audio_s"] = cpu / audio;
}

using velmo::bench::CollectingReporter;

}  // namespace

int main(int argc, char** argv) {
  for (const char* op : {"Encode", "Decode"})
    benchmark::RegisterBenchmark(op, std::string(op) == "Encode" ? EncodePair : DecodePair)
        ->Arg(8000)
        ->Arg(22050)
        ->Arg(44100)
        ->Unit(benchmark::kMillisecond);
  // One iteration is enough, as it plays about 3 s of audio in real time.
  benchmark::RegisterBenchmark("Chain", Chain)->Arg(8000)->Arg(22050)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  bool met = true;
  std::printf("\ncodec device share of direct libgsm throughput (target >= 90%%):\n");
  for (auto& [name, f] : reporter.figures) {
    if (name.rfind("Chain", 0) == 0) continue;
    // A single rate below 90 % in either direction turns the verdict for the whole run.
    met = met && f["share_pct"] >= 90.0;
    std::printf("  %-14s device %10.0f samples/s, direct %10.0f samples/s: %6.1f%%\n", name.c_str(), f["device_sps"],
                f["direct_sps"], f["share_pct"]);
  }
  std::printf("wave-in -> GSM encoder -> GSM decoder -> wave-out on virtual devices:\n");
  for (auto& [name, f] : reporter.figures) {
    if (name.rfind("Chain", 0) != 0) continue;
    std::printf("  %-14s realtime factor %.3f, first chunk played after %.0f ms, %.4f CPU s per audio s\n",
                name.c_str(), f["realtime_factor"], f["start_delay_ms"], f["cpu_per_audio_s"]);
  }
  std::printf("%s\n", met ? "targets met" : "targets NOT met");
  // The exit status does not depend on the targets; the verdict is only printed.
  return 0;
}
