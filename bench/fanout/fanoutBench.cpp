// The server's per-frame handler at 320x240 (encode through the codec bridge, one frame
// message, fan-out to every admitted viewer) with 1 and with 50 loopback viewers, and the
// latency from the grab to the last byte of the frame at the last viewer.
//
//   build/dev/bin/fanout_bench
//
// Each iteration hands one test-pattern picture to the handler, then waits (outside the timed
// part) until every viewer has read the whole frame, so queues never fill and nothing is
// dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/backend.h"
#include "platform/capture/capture.h"
#include "platform/loop/loop.h"
#include "server_control/FramePath.h"
#include "server_control/session/SessionProtocol.h"
#include "server_control/SessionServer.h"

namespace {

using namespace velmo;
using namespace velmo::server_control;
using Clock = std::chrono::steady_clock;

std::vector<capture::Picture> testPictures(int count) {
  setenv("VELMO_TEST_CAMERA", "step", 1);
  auto source = capture::makeTestPatternBackend()->open("test:pattern");
  for (const auto& type : source->mediaTypes())
    if (type.width == 320 && type.height == 240) source->setFormat(type);
  source->startStreaming();
  capture::stepTestCamera(count);
  std::vector<capture::Picture> pictures;
  pictures.resize(std::size_t(count));
  for (auto& p : pictures) source->readPicture(p, 1000);
  return pictures;
}

struct Accepting : SessionServerEvents {
  std::vector<int32_t> handles;
  void OnSocketEvent(const std::string& name, const std::string&, int32_t handle) override {
    if (name == "CONNECT") handles.push_back(handle);
  }
  void OnAuthorizationRequestReceived(const std::string&, int32_t, const std::string&, bool, int32_t, int32_t,
                                      int32_t) override {}
  void OnChatMessageReceived(const std::string&) override {}
};

// The server's loop thread with its listener.
class ServerThread {
public:
  ServerThread() {
    std::promise<void> ready;
    thread_ = std::thread([&] {
      loop::Loop loop;
      SessionServer server(loop, events_, FramePath::instance());
      server.open(0);
      loop_ = &loop;
      server_ = &server;
      ready.set_value();
      loop.run();
      server.close();
    });
    ready.get_future().wait();
  }
  ~ServerThread() {
    loop_->quit();
    thread_.join();
  }
  template <class F>
  auto onLoop(F&& f) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    loop_->post([&task] { task(); });
    return result.get();
  }
  uint16_t port() { return onLoop([this] { return server_->boundPort(); }); }
  SessionServer& server() { return *server_; }
  Accepting& events() { return events_; }

private:
  std::thread thread_;
  loop::Loop* loop_ = nullptr;
  SessionServer* server_ = nullptr;
  Accepting events_;
};

// Loopback viewers read on one thread; each counts the whole frames it has received.
class Viewers {
public:
  Viewers(uint16_t port, int count) : counts_(std::size_t(count)), buffers_(std::size_t(count)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = uint32_t(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
      fds_.push_back(fd);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~Viewers() {
    stop_ = true;
    reader_.join();
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  // Waits until every viewer holds `frames` whole frames; the time the last one completed.
  Clock::time_point waitFor(uint64_t frames) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::all_of(counts_.begin(), counts_.end(), [&](uint64_t c) { return c >= frames; });
    });
    return last_;
  }

private:
  void read() {
    std::vector<char> chunk(1 << 16);
    epoll_event ready[64];
    while (!stop_) {
      const int n = epoll_wait(epoll_, ready, 64, 20);
      for (int k = 0; k < n; ++k) {
        const uint32_t i = ready[k].data.u32;
        const ssize_t got = ::recv(fds_[i], chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got <= 0) continue;
        std::string& b = buffers_[i];
        b.append(chunk.data(), std::size_t(got));
        std::size_t pos = 0;
        uint64_t frames = 0;
        while (b.size() - pos >= 8) {
          int32_t type, length;
          std::memcpy(&type, b.data() + pos, 4);
          std::memcpy(&length, b.data() + pos + 4, 4);
          if (b.size() - pos < 8 + std::size_t(length)) break;
          pos += 8 + std::size_t(length);
          frames += type == velmo::session::smVideoFrame;
        }
        b.erase(0, pos);
        if (frames) {
          std::lock_guard lock(mutex_);
          counts_[i] += frames;
          last_ = Clock::now();
          changed_.notify_all();
        }
      }
    }
  }

  int epoll_ = -1;
  std::vector<int> fds_;
  std::vector<uint64_t> counts_;
  std::vector<std::string> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point last_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void BM_FrameHandler(benchmark::State& state) {
  const int viewerCount = int(state.range(0));
  static const auto pictures = testPictures(30);
  auto& path = FramePath::instance();
  ServerThread server;
  Viewers viewers(server.port(), viewerCount);
  server.onLoop([&] {
    path.FilterGraphGraphVideoSizeChanged(320, 240);
    return 0;
  });
  // Every viewer connected, then admitted.
  for (int i = 0; i < 500 && server.onLoop([&] { return int(server.events().handles.size()); }) < viewerCount; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server.onLoop([&] {
    for (int32_t h : server.events().handles) server.server().zolAcceptRequest(h, "bench");
    return 0;
  });

  std::vector<double> latenciesMs;
  uint64_t sent = 0, bytes = 0;
  for (auto _ : state) {
    const auto& picture = pictures[sent % pictures.size()];
    const auto grab = Clock::now();
    const EncodedFrame frame = path.EncodeCurrentFrame(picture.bgr.data(), picture.bgr.size(), 320, 240);
    if (frame.message) server.server().DistributeFrame(frame.message, frame.keyFrame);
    const auto handled = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(handled - grab).count());
    if (!frame.message) continue;
    ++sent;
    bytes += frame.message->size();
    const auto last = viewers.waitFor(sent);
    latenciesMs.push_back(std::chrono::duration<double, std::milli>(last - grab).count());
  }
  std::sort(latenciesMs.begin(), latenciesMs.end());
  if (!latenciesMs.empty()) {
    state.counters["latency_median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["latency_p99_ms"] = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 99 / 100)];
  }
  state.counters["frame_bytes"] = sent ? double(bytes) / double(sent) : 0;
  state.counters["viewers"] = viewerCount;
}

BENCHMARK(BM_FrameHandler)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
