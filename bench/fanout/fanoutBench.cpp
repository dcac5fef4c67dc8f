// The CPU that the server's sending thread spends a frame at 320x240, with 1, 10, 50, 200, 1000
// and 4000 admitted loopback viewers, against a floor measured in the same run: a memcpy of the
// same frame message and one plain send a viewer on loopback. The frame is coded on the bench's
// own thread and handed to the server (DistributeFrame); the sends then run on the server's loop
// thread, whose CPU clock is read before the hand-off and after every viewer has the whole frame.
// The two sides take turns going first. Also the latency from the hand-off to the last byte at
// the last viewer, and the share of one core the loop thread would spend at 15 pictures a second.
//
//   build/dev/bin/fanout_bench            (about a minute)
//
// Viewers are admitted as they arrive, a few at a time, so the server's cap on viewers waiting
// for admission never closes one. Each iteration waits until every viewer has read the whole
// frame, so queues never fill and nothing is dropped; a viewer that is closed, or a frame that
// does not reach every viewer within 10 s, ends the bench with an error.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/common/collectingReporter.h"
#include "platform/capture/backend.h"
#include "platform/capture/capture.h"
#include "platform/loop/loop.h"
#include "server_control/FramePath.h"
#include "contract/session/SessionProtocol.h"
#include "server_control/SessionServer.h"

namespace {

using namespace velmo;
using namespace velmo::server_control;
using Clock = std::chrono::steady_clock;

constexpr int kViewerCounts[] = {1, 10, 50, 200, 1000, 4000};
// Frames a point: enough for steady medians, few enough that the whole bench takes a minute or so.
int framesFor(int viewers) {
  return viewers <= 10 ? 3000 : viewers <= 50 ? 2000 : viewers <= 200 ? 1000 : viewers <= 1000 ? 400 : 200;
}
constexpr double kPicturesPerSecond = 15;

// Works for any clock id: FloorSender::send passes the calling thread's CPU clock, ServerThread
// the clock of its loop thread.
double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

sockaddr_in loopbackAddress(uint16_t port, uint32_t host = 1) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((127u << 24) | host);
  return a;
}

// A listener on 127.0.0.1, or a connection to it from 127.0.0.source (source 1 to 254), so that
// viewers come from many addresses as they would, each within any share of one address.
int loopbackSocket(uint16_t port, bool listen, uint32_t source = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress(port);
  sockaddr_in from = loopbackAddress(0, source);
  const bool ok = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 256) == 0
                         : ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                               ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) std::abort();
  return fd;
}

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

// Admits every viewer as it arrives and counts the ones the server let go.
struct Accepting : SessionServerEvents {
  std::function<void(int32_t)> admit;
  int admitted = 0;
  int disconnected = 0;
  void OnSocketEvent(const std::string& name, const std::string&, int32_t handle) override {
    if (name == "CONNECT") {
      admit(handle);
      ++admitted;
    } else if (name == "DISCONNECT") {
      ++disconnected;
    }
  }
  void OnAuthorizationRequestReceived(const std::string&, int32_t, const std::string&, bool, int32_t, int32_t,
                                      int32_t) override {}
  void OnChatMessageReceived(const std::string&) override {}
};

// The server's loop thread with its listener.
class ServerThread {
public:
  explicit ServerThread(FramePath& path) {
    std::promise<void> ready;
    thread_ = std::thread([&] {
      loop::Loop loop;
      SessionServer server(loop, events_, path);
      // Posted: the accept runs after the connect notification has ended.
      events_.admit = [&](int32_t handle) {
        loop.post([&server, handle] { server.zolAcceptRequest(handle, "bench"); });
      };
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
  uint16_t port() {
    return onLoop([this] { return server_->boundPort(); });
  }
  // The CPU seconds the loop thread has used so far.
  double loopCpuSeconds() {
    clockid_t clock;
    pthread_getcpuclockid(thread_.native_handle(), &clock);
    return cpuSeconds(clock);
  }
  SessionServer& server() { return *server_; }
  Accepting& events() { return events_; }

private:
  std::thread thread_;
  loop::Loop* loop_ = nullptr;
  SessionServer* server_ = nullptr;
  Accepting events_;
};

// Loopback viewers read on one thread; each counts the whole frames it has received. A viewer
// whose connection ends is taken off the reader and counted as lost.
class Viewers {
public:
  explicit Viewers(uint16_t port) : port_(port) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    reader_ = std::thread([this] { read(); });
  }
  ~Viewers() {
    stop_ = true;
    reader_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    ::close(epoll_);
  }
  // count more viewers connect (before the first waitFor).
  void connect(int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) {
      const int fd = loopbackSocket(port_, false, uint32_t(fds_.size() % 254 + 1));
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = uint32_t(fds_.size());
      fds_.push_back(fd);
      counts_.push_back(0);
      completed_.emplace_back();
      buffers_.emplace_back();
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
  }
  // Waits until every viewer holds `frames` whole frames (one more than at the last call): the
  // time the last of them completed its frame, or
  // nothing when a viewer was lost or the frames did not arrive within 10 s.
  std::optional<Clock::time_point> waitFor(uint64_t frames) {
    std::unique_lock lock(mutex_);
    target_ = frames;
    reached_ = std::size_t(std::count_if(counts_.begin(), counts_.end(), [&](uint64_t c) { return c >= frames; }));
    const bool all = changed_.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return lost_ || reached_ == counts_.size(); });
    if (!all || lost_) return std::nullopt;
    return *std::max_element(completed_.begin(), completed_.end());
  }
  int lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

private:
  void read() {
    std::vector<char> chunk(1 << 16);
    epoll_event ready[256];
    while (!stop_) {
      const int n = epoll_wait(epoll_, ready, 256, 20);
      for (int k = 0; k < n; ++k) {
        const uint32_t i = ready[k].data.u32;
        std::lock_guard lock(mutex_);  // connect() may grow the tables meanwhile
        const ssize_t got = ::recv(fds_[i], chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[i], nullptr);
          ::close(fds_[i]);
          fds_[i] = -1;
          ++lost_;
          changed_.notify_all();
          continue;
        }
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
        if (frames == 0) continue;
        const bool before = counts_[i] >= target_;
        counts_[i] += frames;
        completed_[i] = Clock::now();
        if (!before && counts_[i] >= target_ && ++reached_ == counts_.size()) changed_.notify_all();
      }
    }
  }

  uint16_t port_;
  int epoll_ = -1;
  // Guards what follows.
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<uint64_t> counts_;
  std::vector<std::string> buffers_;
  uint64_t target_ = 0;
  std::size_t reached_ = 0;
  int lost_ = 0;
  std::condition_variable changed_;
  std::vector<Clock::time_point> completed_;  // when each viewer's last whole frame came
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The floor: the same message copied once and sent with one plain blocking send a viewer, on the
// calling thread, to viewers of its own.
class FloorSender {
public:
  explicit FloorSender(int count) : listener_(loopbackSocket(0, true)) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    viewers_ = std::make_unique<Viewers>(ntohs(a.sin_port));
    // In batches no larger than the listen backlog.
    for (int done = 0; done < count; done += 128) {
      viewers_->connect(std::min(128, count - done));
      for (int i = done; i < std::min(count, done + 128); ++i)
        fds_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  ~FloorSender() {
    viewers_.reset();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  // CPU seconds of the copy and the sends.
  double send(const std::string& message) {
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    copy_.resize(message.size());
    std::memcpy(copy_.data(), message.data(), message.size());
    for (int fd : fds_)
      if (::send(fd, copy_.data(), copy_.size(), MSG_NOSIGNAL) != ssize_t(copy_.size())) std::abort();
    return cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
  }
  Viewers& viewers() { return *viewers_; }

private:
  int listener_;
  std::unique_ptr<Viewers> viewers_;
  std::vector<int> fds_;
  std::vector<char> copy_;
};

// What the bench cannot go on without: the benchmark ends with an error, and so does the program.
bool failed = false;

void fail(benchmark::State& state, const char* what) {
  std::fprintf(stderr, "fanout bench: %s\n", what);
  failed = true;
  state.SkipWithError(what);
}

void BM_FrameSends(benchmark::State& state) {
  const int viewerCount = int(state.range(0));
  static const auto pictures = testPictures(30);
  FramePath path(bridgeEncoderCalls());
  ServerThread server(path);
  Viewers viewers(server.port());
  FloorSender floor(viewerCount);
  server.onLoop([&] {
    path.FilterGraphGraphVideoSizeChanged(320, 240);
    return 0;
  });
  // A few viewers at a time, each admitted as it arrives, so that few ever wait for admission.
  constexpr int kBatch = 8;
  for (int connected = 0; connected < viewerCount;) {
    const int batch = std::min(kBatch, viewerCount - connected);
    viewers.connect(batch);
    connected += batch;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Asked on the loop after the accepts posted so far, so those have run.
    auto admitted = [&] { return server.onLoop([&] { return server.events().admitted; }); };
    auto gone = [&] { return viewers.lost() + server.onLoop([&] { return server.events().disconnected; }); };
    while (admitted() < connected && gone() == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (gone() > 0) return fail(state, "a viewer was closed before its admission");
    if (admitted() < connected) return fail(state, "a viewer was not admitted within 10 s");
  }

  std::vector<double> latenciesMs;
  uint64_t sent = 0, bytes = 0;
  double serverCpu = 0, floorCpu = 0;
  for (auto _ : state) {
    const auto& picture = pictures[sent % pictures.size()];
    const EncodedFrame frame = path.EncodeCurrentFrame(picture.bgr.data(), picture.bgr.size(), 320, 240);
    if (!frame.message) continue;
    ++sent;
    bytes += frame.message->size();
    auto viaServer = [&] {
      const double before = server.loopCpuSeconds();
      const auto handOff = Clock::now();
      server.server().DistributeFrame(frame.message, frame.keyFrame);
      const auto last = viewers.waitFor(sent);
      if (!last) return false;
      const double cpu = server.loopCpuSeconds() - before;
      serverCpu += cpu;
      state.SetIterationTime(cpu);
      latenciesMs.push_back(std::chrono::duration<double, std::milli>(*last - handOff).count());
      return true;
    };
    auto viaFloor = [&] {
      floorCpu += floor.send(*frame.message);
      return floor.viewers().waitFor(sent).has_value();
    };
    const bool ok = sent % 2 == 0 ? viaServer() && viaFloor() : viaFloor() && viaServer();
    if (!ok) {
      const int lost = viewers.lost() + floor.viewers().lost();
      return fail(state, lost ? "a viewer was lost" : "a frame did not reach every viewer within 10 s");
    }
  }
  std::sort(latenciesMs.begin(), latenciesMs.end());
  if (!latenciesMs.empty()) {
    state.counters["latency_median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["latency_p99_ms"] = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 99 / 100)];
  }
  const double frames = sent ? double(sent) : 1;
  state.counters["send_cpu_us"] = 1e6 * serverCpu / frames;
  state.counters["floor_cpu_us"] = 1e6 * floorCpu / frames;
  state.counters["frame_bytes"] = double(bytes) / frames;
}

}  // namespace

int main(int argc, char** argv) {
  // 4000 viewers and their floor take about 16000 descriptors.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  for (int count : kViewerCounts)
    benchmark::RegisterBenchmark("FrameSends", BM_FrameSends)
        ->Arg(count)
        ->Iterations(framesFor(count))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nCPU of the sending thread a frame, against a memcpy and one send a viewer; the share of one\n"
      "core at %.0f pictures a second:\n",
      kPicturesPerSecond);
  std::map<int, std::pair<double, double>> byCount;
  for (int count : kViewerCounts) {
    const std::string prefix = "FrameSends/" + std::to_string(count) + "/";
    const auto found = reporter.figures.lower_bound(prefix);
    if (found == reporter.figures.end() || found->first.rfind(prefix, 0) != 0) continue;
    auto& f = found->second;
    byCount[count] = {f["send_cpu_us"], f["floor_cpu_us"]};
    std::printf(
        "  %4d viewers: server %8.1f us (%5.1f%% of a core), floor %8.1f us (%5.1f%%), ratio %5.2f; "
        "latency median %.2f ms\n",
        count, f["send_cpu_us"], f["send_cpu_us"] * kPicturesPerSecond / 1e4, f["floor_cpu_us"],
        f["floor_cpu_us"] * kPicturesPerSecond / 1e4,
        f["floor_cpu_us"] > 0 ? f["send_cpu_us"] / f["floor_cpu_us"] : 0.0, f["latency_median_ms"]);
  }
  if (byCount.size() >= 2) {
    const auto& [lowCount, low] = *byCount.begin();
    const auto& [highCount, high] = *byCount.rbegin();
    const double viewersMore = double(highCount - lowCount);
    std::printf("growth a viewer (%d to %d viewers): server %.2f us, floor %.2f us\n", lowCount, highCount,
                (high.first - low.first) / viewersMore, (high.second - low.second) / viewersMore);
  }
  return failed ? 1 : 0;
}
