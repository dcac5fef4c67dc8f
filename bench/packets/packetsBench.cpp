// Audio packet figures: cutting a packet into fragments and putting it together again, and
// the loopback UDP round trip of one 65-byte audio packet (a GSM block) from an out-stream
// to an in-stream and back.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/unaVCIDEIP.h"
#include "media/unaVCIDEPackets.h"

namespace {

using namespace velmo::media;

// Each fragment that sendFragments hands to the callback goes straight into r, so cutting and
// putting together are interleaved within one iteration. The reassembler calls the inner function
// with a packet once it has one, and delivered adds up the payload bytes that came out.
void BM_FragmentAndReassemble(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  // The buffer is declared outside the loop, so storage it has grown to can carry over from one
  // iteration to the next.
  std::vector<uint8_t> data(len), buffer;
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 31);
  unaFragmentReassembler r(false);
  size_t delivered = 0;
  // Successive packets get successive numbers, so fragments of one are not taken for those of the
  // one before; after 65535 the number wraps to 0.
  uint16_t id = 1;
  for (auto _ : state) {
    sendFragments(cmd_audio, id++, data.data(), len, 8000, buffer, [&](const uint8_t* f, size_t n) {
      r.feed(f, n, [&](IPPacket&& p) { delivered += p.data.size(); });
      return 0;
    });
  }
  // Checked once after the loop, to keep the test out of the timing. With len 1764 and 1000
  // iterations exactly 1764000 bytes must have come out; a lost or doubled packet changes the sum.
  if (delivered != len * state.iterations()) state.SkipWithError("a packet was lost");
  state.SetBytesProcessed(static_cast<int64_t>(len * state.iterations()));
}
BENCHMARK(BM_FragmentAndReassemble)
    ->Arg(65)
    ->Arg(1764)
    ->Arg(20000)
    ->Arg(65535)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A pipe that hands every chunk written into it to a function.
class Tap : public unavclInOutPipe {
public:
  std::function<void(const void*, uint32_t)> onChunk;
  // Atomic because isActive may be asked on another thread than the one that opens or closes the
  // pipe.
  std::atomic<bool> isOpen{false};
  std::vector<uint8_t> format;
  // Plays the part of a device that has captured data: the chunk goes to the consumers through
  // onNewData, whose parameter is not const, hence the cast.
  bool produce(const void* data, uint32_t len) { return onNewData(const_cast<void*>(data), len, this); }
  // Reports the whole chunk as taken, whether or not a function is set.
  uint32_t doWrite(const void* data, uint32_t len, unavclInOutPipe*) override {
    if (onChunk) onChunk(data, len);
    return len;
  }
  uint32_t doRead(void*, uint32_t) override { return 0; }
  uint32_t getAvailableDataLen(int) override { return 0; }
  bool doOpen() override {
    unavclInOutPipe::doOpen();
    isOpen = true;
    return true;
  }
  void doClose() override {
    unavclInOutPipe::doClose();
    isOpen = false;
  }
  bool isActive() override { return isOpen; }
  bool enter(uint32_t) override { return true; }
  void leave() override {}
  std::vector<uint8_t> getFormatExchangeData() override { return format; }
};

// A block travels clientSource, client, UDP, server, serverSink, then serverSource, server, UDP,
// client, clientSink. Both ends live in this process, so the figure covers two trips through the
// streams and the loopback.
void BM_UdpRoundTripOf65ByteAudio(benchmark::State& state) {
  const std::vector<uint8_t> wave = {49, 0, 0, 0, 0x40, 0x1f, 0, 0, 0, 0,
                                     0,  0, 1, 0, 0,    0,    0, 0, 0, 0};  // GSM 6.10, 8 kHz, mono
  auto clientSource = velmo::base::makeShared<Tap>();
  auto client = velmo::base::makeShared<TunavclIPOutStream>();
  auto clientSink = velmo::base::makeShared<Tap>();
  auto serverSource = velmo::base::makeShared<Tap>();
  auto server = velmo::base::makeShared<TunavclIPInStream>();
  auto serverSink = velmo::base::makeShared<Tap>();
  clientSource->isFormatProvider = serverSource->isFormatProvider = true;
  clientSource->format = serverSource->format = wave;
  client->isFormatProvider = true;
  // Port 0 lets the system pick a free port, so runs cannot collide on a fixed one; boundPort
  // tells which it was.
  server->port = "0";
  server->bindTo = "127.0.0.1";
  serverSource->setConsumer(server.get());
  server->setConsumer(serverSink.get());
  // The server sends every chunk straight back.
  serverSink->onChunk = [&](const void* d, uint32_t n) { serverSource->produce(d, n); };
  // Guards returned, which the sink changes while the benchmark's thread waits on cv.
  std::mutex m;
  std::condition_variable cv;
  uint64_t returned = 0;
  clientSink->onChunk = [&](const void*, uint32_t) {
    std::lock_guard h(m);
    ++returned;
    cv.notify_all();
  };
  serverSource->open();
  // The client needs the real port, so the server opens first and is polled for at most 500 times
  // 2 ms, about one second.
  for (int i = 0; i < 500 && server->boundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  client->host = "127.0.0.1";
  client->port = std::to_string(server->boundPort());
  clientSource->setConsumer(client.get());
  client->setConsumer(clientSink.get());
  clientSource->open();
  std::vector<uint8_t> block(65, 0x5A);
  // Waits for a total count and not for the next signal, so a block that came back before the wait
  // began still counts.
  auto waitReturned = [&](uint64_t n, int ms) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return returned >= n; });
  };
  // Until both formats went their way, audio is held back: send until one comes back.
  bool ready = false;
  // At most 300 tries of 10 ms each, about three seconds.
  for (int i = 0; i < 300 && !ready; ++i) {
    clientSource->produce(block.data(), 65);
    ready = waitReturned(1, 10);
  }
  if (!ready) {
    state.SkipWithError("no audio came back");
    return;
  }
  // Several warm-up blocks may still be on their way. The pause lets them land, since a late one
  // would be taken for the answer to the first timed block.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> micros;
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard h(m);
      // Read before sending: if 7 blocks have returned so far, this round ends when the count
      // reaches 8.
      target = returned + 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    clientSource->produce(block.data(), 65);
    if (!waitReturned(target, 1000)) {
      state.SkipWithError("a round trip was lost");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    // With all 2000 samples sorted, the median is the one at index 1000 and p99 the one at index
    // 1980.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  // Closed while the mutex, the counter and the other locals still exist, because the chunk
  // functions hold references to them.
  clientSource->close();
  serverSource->close();
}
BENCHMARK(BM_UdpRoundTripOf65ByteAudio)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
