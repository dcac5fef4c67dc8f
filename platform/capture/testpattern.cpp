// The test-pattern camera: four coloured quadrants (so flips and channel swaps show) with a
// bar that moves one step a picture, offered as RGB24 in the three sizes the server takes
// and in 640x480. Paced at 15 pictures a second, or released picture by picture in step mode.
// VELMO_TEST_CAMERA holds words separated by commas: "step" for step mode, "2" for the second
// pattern (yellow, cyan, magenta and grey in place of red, green, blue and white), so that
// two hosts' pictures can be told apart; any other value lists the camera with the first.

#include <algorithm>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/capture/backend.h"
#include "platform/capture/capture.h"

namespace velmo::capture {

namespace {

constexpr const char* kMoniker = "test:pattern";
constexpr int kFramesPerSecond = 15;
constexpr uint32_t kBrightnessId = 1;

struct StepGate {
  std::mutex mutex;
  std::condition_variable changed;
  long pending = 0;
};
StepGate& stepGate() {
  static StepGate gate;
  return gate;
}

struct Setting {
  bool step = false;
  bool second = false;  // the second pattern
};

Setting setting() {
  Setting out;
  const char* value = std::getenv("VELMO_TEST_CAMERA");
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view word = rest.substr(0, comma);
    if (word == "step") out.step = true;
    if (word == "2") out.second = true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MediaType rgbType(int width, int height) {
  MediaType type;
  type.compression = kCompressionRgb;
  type.width = width;
  type.height = height;
  type.bitCount = 24;
  type.avgTimePerFrame = 10'000'000 / kFramesPerSecond;
  type.subtype = "RGB24";
  return type;
}

class TestPatternSource : public CaptureSource {
public:
  std::vector<MediaType> mediaTypes() override {
    return {rgbType(160, 120), rgbType(176, 144), rgbType(320, 240), rgbType(640, 480)};
  }
  bool setFormat(const MediaType& type) override {
    if (type.compression != kCompressionRgb || type.bitCount != 24) return false;
    for (const auto& offered : mediaTypes())
      if (offered.width == type.width && offered.height == type.height) {
        width_ = type.width;
        height_ = type.height;
        return true;
      }
    return false;
  }
  bool canConvert() const override { return true; }
  bool startStreaming() override {
    const Setting now = setting();
    step_ = now.step;
    second_ = now.second;
    next_ = std::chrono::steady_clock::now();
    return true;
  }
  ReadResult readPicture(Picture& out, int timeoutMs) override {
    if (step_) {
      auto& gate = stepGate();
      std::unique_lock lock(gate.mutex);
      if (!gate.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return gate.pending > 0; }))
        return ReadResult::Timeout;
      --gate.pending;
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      if (next_ > deadline) {
        std::this_thread::sleep_until(deadline);
        return ReadResult::Timeout;
      }
      std::this_thread::sleep_until(next_);
      next_ += std::chrono::microseconds(1'000'000 / kFramesPerSecond);
      // After a stall, keep the pace instead of bursting to catch up.
      if (next_ < std::chrono::steady_clock::now()) next_ = std::chrono::steady_clock::now();
    }
    paint(out);
    return ReadResult::Picture;
  }
  void stopStreaming() override {}
  std::vector<DeviceControl> controls() override {
    return {{kBrightnessId, "Brightness", 0, 255, 1, 128, brightness_}};
  }
  bool setControl(uint32_t id, int32_t value) override {
    if (id != kBrightnessId || value < 0 || value > 255) return false;
    brightness_ = value;
    return true;
  }

private:
  void paint(Picture& out) {
    out.width = width_;
    out.height = height_;
    out.timeUs = nowUs();
    out.bgr.resize(std::size_t(width_) * height_ * 3);
    const int bar = int((frame_++ * 4) % uint64_t(width_));
    const auto level = uint8_t(std::min(255, brightness_ * 2));
    for (int row = 0; row < height_; ++row) {
      // Memory row 0 is the bottom of the picture.
      const bool top = row >= height_ / 2;
      uint8_t* line = out.bgr.data() + std::size_t(row) * width_ * 3;
      for (int x = 0; x < width_; ++x) {
        const bool left = x < width_ / 2;
        uint8_t b = 0, g = 0, r = 0;
        if (!second_) {
          if (top && left)
            r = level;  // red, top left
          else if (top)
            g = level;  // green, top right
          else if (left)
            b = level;  // blue, bottom left
          else
            r = g = b = level;  // white, bottom right
        } else {
          if (top && left)
            r = g = level;  // yellow, top left
          else if (top)
            g = b = level;  // cyan, top right
          else if (left)
            r = b = level;  // magenta, bottom left
          else
            r = g = b = uint8_t(level / 2);  // grey, bottom right
        }
        if (x >= bar && x < bar + 8) r = g = b = 0;  // the moving bar
        line[x * 3] = b;
        line[x * 3 + 1] = g;
        line[x * 3 + 2] = r;
      }
    }
  }

  int width_ = 320;
  int height_ = 240;
  int brightness_ = 128;
  bool step_ = false;
  bool second_ = false;
  uint64_t frame_ = 0;
  std::chrono::steady_clock::time_point next_;
};

class TestPatternBackend : public Backend {
public:
  std::vector<DeviceInfo> enumerate() override { return {{"Velmo Test Pattern Camera", kMoniker}}; }
  std::unique_ptr<CaptureSource> open(const std::string& moniker) override {
    if (moniker != kMoniker) return nullptr;
    return std::make_unique<TestPatternSource>();
  }
};

}  // namespace

std::shared_ptr<Backend> makeTestPatternBackend() { return std::make_shared<TestPatternBackend>(); }

void stepTestCamera(int count) {
  auto& gate = stepGate();
  {
    std::lock_guard lock(gate.mutex);
    gate.pending += count;
  }
  gate.changed.notify_all();
}

}  // namespace velmo::capture
