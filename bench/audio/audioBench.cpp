// The audio road in one process on virtual devices: microphone -> GSM -> relay -> GSM ->
// speaker. Measures the latency from the tone's onset at the microphone to its onset at the
// speaker against the sum of the chunk durations along the road, and the relay's cost per
// packet with 10 admitted listeners against one.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "bench/common/collectingReporter.h"
#include "media/unaVCIDEPackets.h"
#include "platform/avifile/wavFile.h"
#include "platform/wave/waveDevices.h"
#include "relay/u_brClient_main.h"
#include "relay/u_brServer_main.h"
#include "tests/support/eventually.h"
#include "tests/support/tempFolder.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// In samples per second. The microphone file and the format record given to the relay both use it,
// so they change together.
constexpr uint32_t kRate = 22050;
constexpr double kSilenceSeconds = 0.6;
// A quarter of the tone's peak of 12000. The sine reaches about 1500, 2980 and 4410 one, two and
// three samples after it begins, so the third passes the level, about 0.14 ms in.
constexpr int16_t kOnsetLevel = 3000;

double msSince(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Waits are polled finely: the time until a condition holds is what some figures measure.
constexpr auto kFinePoll = std::chrono::microseconds(500);

// Writes 16-bit mono PCM: 13230 samples of silence, then three seconds of a 440 Hz sine. The
// integers go out in the host's byte order, which suits WAV on a little-endian machine.
void writeMicrophoneFile(const std::string& path) {
  const size_t silent = size_t(kSilenceSeconds * kRate), n = silent + 3 * kRate;
  std::vector<int16_t> s(n, 0);
  for (size_t i = silent; i < n; ++i)
    s[i] = static_cast<int16_t>(
        std::lround(12000 * std::sin(2 * std::numbers::pi * 440 * double(i - silent) / kRate)));
  const uint32_t data = uint32_t(n * 2);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36. With 79380
  // samples, data is 158760 and this field 158796.
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(s.data()), data);
}

// The first sample at or above the onset level in a 16-bit file, or -1.
long onsetIn(const std::string& path) {
  avifile::WavFile f;
  std::vector<uint8_t> bytes;
  // The same -1 stands for a file that does not open and for one without an onset, so a caller can
  // poll before the speaker has written anything.
  if (f.open(path) != avifile::AVIERR_OK) return -1;
  f.readData(0, static_cast<size_t>(f.dataBytes()), bytes);
  // Stopping at i + 1 leaves out a last odd byte, which can be there while the file is still being
  // written.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, &bytes[i], 2);
    // The absolute value lets a negative half-wave count as well. The result is a sample index,
    // not a byte offset.
    if (std::abs(int(v)) >= kOnsetLevel) return long(i / 2);
  }
  return -1;
}

// Turns a pipe's chunk size into milliseconds. The flag tells whether the chunk is counted in GSM
// bytes or in PCM bytes: 195 GSM bytes are 3 blocks of 320 samples, 43.5 ms at 22050 Hz, while
// 1764 bytes of 16-bit mono PCM are 40 ms.
double chunkMs(const media::unavclInOutWavePipe& pipe, bool compressedInput) {
  const double bytes = pipe.getChunkSize();
  const auto& f = pipe.waveFormat();
  if (compressedInput) return bytes / 65.0 * 320.0 * 1000.0 / f.samplesPerSec;  // GSM blocks
  const double perSecond = double(f.samplesPerSec) * f.channels * (f.bitsPerSample / 8);
  // A format with no bits per sample gives zero bytes a second; the chunk then counts as 0 ms
  // instead of dividing by zero.
  return perSecond > 0 ? bytes * 1000.0 / perSecond : 0;
}

void useDevices(const std::string& setting) {
  // The variable is replaced before the refresh, so that the device list is renewed with the new
  // setting in place.
  setenv("VELMO_WAVE_DEVICES", setting.c_str(), 1);
  wave::refreshDevices();
}

void BM_MicrophoneToSpeaker(benchmark::State& state) {
  const test_support::TempFolder dir("velmo-audio-bench");
  const std::string mic = dir.file("mic.wav"), heard = dir.file("heard.wav");
  writeMicrophoneFile(mic);
  double latency = 0, chunks = 0, parts[4] = {};
  for (auto _ : state) {
    // A file left by an earlier iteration would already hold an onset and end the wait at once.
    fs::remove(heard);
    useDevices("in:Onset=wav:" + mic + ";out:Heard=wav:" + heard);
    relay::Tc_form_main relayForm;
    relayForm.create();
    // Port 0 lets the system pick a free port; the clients ask the relay for the real ones once it
    // runs.
    relayForm.c_edit_speakPort->setText("0");
    relayForm.c_edit_listenPort->setText("0");
    relayForm.a_srv_startExecute();
    if (!relayForm.waitUntilRelaying(3000)) state.SkipWithError("relay did not start");

    relay::Tclient_form_main ear;
    ear.create();
    ear.c_edit_host->setText("127.0.0.1");
    ear.c_edit_listenPort->setText(std::to_string(relayForm.listenPort()));
    ear.c_rb_listen->setChecked(true);
    ear.waveOut->setDeviceId(0);
    ear.a_srv_startExecute();
    // The decoder is closed while the speaker becomes its consumer, then opened again with the new
    // link in place.
    ear.codecOut->close(0);
    ear.codecOut->setConsumer(ear.waveOut.get());
    ear.codecOut->open();
    // The listener must be connected before the microphone starts, or the beginning of the sound
    // could pass with nobody to hear it.
    test_support::eventually([&] { return relayForm.listenServer->clientCount() == 1; }, 3000, kFinePoll);

    // The speaker file's growth, sampled as it is written.
    std::vector<std::pair<Clock::time_point, uint64_t>> growth;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching) {
        // With the error code, a speaker file that does not exist yet is skipped rather than
        // thrown about.
        std::error_code ec;
        const auto size = fs::file_size(heard, ec);
        // An entry is added only when the size changes, so its time is when that size was first
        // seen, to within about one polling step.
        if (!ec && (growth.empty() || growth.back().second != size)) growth.emplace_back(Clock::now(), size);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });

    relay::Tclient_form_main mouth;
    mouth.create();
    mouth.c_edit_host->setText("127.0.0.1");
    mouth.c_edit_speakPort->setText(std::to_string(relayForm.speakPort()));
    mouth.waveIn->setDeviceId(0);
    // Taken before the microphone starts, so the time it needs to start counts as part of the
    // latency.
    const auto opened = Clock::now();
    mouth.a_srv_startExecute();
    test_support::eventually([&] { return onsetIn(heard) >= 0 && growth.size() > 2; }, 8000, kFinePoll);
    // Gives the watcher time to note the size that covers the onset, which this thread may have
    // found first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    watching = false;
    watcher.join();

    // When the file first held the onset sample (44 header bytes before the samples).
    const long at = onsetIn(heard);
    Clock::time_point out{};
    // Sizes are in the order seen, so the first one large enough is the earliest. An onset at
    // sample 15000 needs 44 + 15001 * 2 = 30046 bytes.
    for (const auto& [when, size] : growth)
      if (at >= 0 && size >= 44 + uint64_t(at + 1) * 2) {
        out = when;
        break;
      }
    // The tone starts 600 ms into the microphone file, so its onset is reckoned from the opening
    // time rather than observed.
    const auto in = opened + std::chrono::microseconds(long(kSilenceSeconds * 1e6));
    const double ms = at >= 0 && out != Clock::time_point{} ? msSince(in, out) : -1;
    state.SetIterationTime(ms / 1000.0);
    latency = ms;
    parts[0] = chunkMs(*mouth.waveIn, false);
    parts[1] = chunkMs(*mouth.codecIn, false);
    // Only the decoder's chunk is measured in GSM bytes; the other three are PCM.
    parts[2] = chunkMs(*ear.codecOut, true);
    parts[3] = chunkMs(*ear.waveOut, false);
    chunks = parts[0] + parts[1] + parts[2] + parts[3];
    mouth.a_cln_stopExecute();
    ear.a_cln_stopExecute();
  }
  state.counters["latency_ms"] = latency;
  state.counters["chunks_ms"] = chunks;
  state.counters["mic_ms"] = parts[0];
  state.counters["coder_ms"] = parts[1];
  state.counters["decoder_ms"] = parts[2];
  state.counters["speaker_ms"] = parts[3];
}
// Manual time reports the latency alone, without the set-up and the silence before the tone.
BENCHMARK(BM_MicrophoneToSpeaker)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A greeting from a plain UDP socket, as a listener sends it.
int greetingListener(uint16_t port) {
  // The caller owns the returned socket and closes it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The address served with port 0 to bind to a free local port; with the port filled in, it
  // becomes the relay's address for the greeting.
  a.sin_port = htons(port);
  std::vector<uint8_t> buffer;
  media::sendFragments(media::cmd_hello, 1, nullptr, 0, 8000, buffer, [&](const uint8_t* d, size_t n) {
    return ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(n) ? 0 : -1;
  });
  return fd;
}

void BM_RelayPacket(benchmark::State& state) {
  const int listeners = int(state.range(0));
  relay::Tc_form_main relayForm;
  relayForm.create();
  relayForm.c_edit_speakPort->setText("0");
  relayForm.c_edit_listenPort->setText("0");
  relayForm.a_srv_startExecute();
  relayForm.waitUntilRelaying(3000);
  std::vector<int> fds;
  // Nothing here reads these sockets. They stay open so that each listener's port remains bound
  // while the relay sends.
  for (int i = 0; i < listeners; ++i) fds.push_back(greetingListener(relayForm.listenPort()));
  // Timing with some listeners not yet admitted would make a packet look cheaper than it is.
  test_support::eventually([&] { return relayForm.listenServer->admittedCount() == uint32_t(listeners); }, 3000,
                           kFinePoll);
  // The speaker's format, as the speak server hands it on: GSM 6.10 at 22050 Hz.
  uint32_t record[5] = {49, kRate, 16, 1, 0};
  relayForm.listenServer->applyFormat(record, sizeof record, false, relayForm.speakServer.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<uint8_t> packet(65 * 3, 0x5A);  // one 40 ms chunk of GSM, about
  uint64_t sent = 0;
  for (auto _ : state) {
    relayForm.listenServer->write(packet.data(), uint32_t(packet.size()));
    ++sent;
  }
  // The inverted rate is seconds per packet: a million packets in 2 s give 2e-6, which main prints
  // as 2000 ns. Without UseRealTime the rate rests on this thread's CPU time, so work done on
  // other threads is not in it.
  state.counters["ns_per_packet"] = benchmark::Counter(double(sent),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ns_per_listener"] = benchmark::Counter(double(sent) * listeners,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  relayForm.a_srv_stopExecute();
  for (const int fd : fds) ::close(fd);
}
BENCHMARK(BM_RelayPacket)->Arg(1)->Arg(10)->Repetitions(3)->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The figures of the first benchmark whose name starts so (medians with repetitions).
  auto figures = [&](const std::string& prefix) {
    for (auto& [name, counters] : reporter.figures)
      if (name.rfind(prefix, 0) == 0) return counters;
    return std::map<std::string, double>{};
  };
  // A benchmark left out by a filter yields an empty map, whose missing entries read as 0; hence
  // the guard on the ratio below.
  auto road = figures("BM_MicrophoneToSpeaker");
  std::printf(
      "\nmicrophone to speaker (onset written by the speaker): %.1f ms; sum of chunk durations along the "
      "road: %.1f ms (microphone %.1f + coder %.1f + decoder %.1f + speaker %.1f); ratio %.2f\n",
      road["latency_ms"], road["chunks_ms"], road["mic_ms"], road["coder_ms"], road["decoder_ms"], road["speaker_ms"],
      road["chunks_ms"] > 0 ? road["latency_ms"] / road["chunks_ms"] : 0);
  // The slash after the argument keeps 1 from matching 10. It is there because Repetitions adds a
  // further part to the name.
  auto one = figures("BM_RelayPacket/1/");
  auto ten = figures("BM_RelayPacket/10/");
  std::printf(
      "relay per packet: %.0f ns with 1 listener, %.0f ns with 10 (%.2fx); per listener served %.0f ns "
      "against %.0f ns (%.2fx, target within 2x)\n",
      one["ns_per_packet"] * 1e9, ten["ns_per_packet"] * 1e9, ten["ns_per_packet"] / one["ns_per_packet"],
      ten["ns_per_listener"] * 1e9, one["ns_per_listener"] * 1e9, ten["ns_per_listener"] / one["ns_per_listener"]);
  benchmark::Shutdown();
  return 0;
}
