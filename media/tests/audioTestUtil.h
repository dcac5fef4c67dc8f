#pragma once
// Helpers of the audio tests: tones, their frequency and likeness, temp folders, waits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/wave/waveDevices.h"

namespace velmo::media::testing {

inline std::vector<int16_t> tone(uint32_t rate, size_t n, double hz = 440, double amp = 12000) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * std::numbers::pi * hz * i / rate)));
  return s;
}

inline double goertzel(const int16_t* s, size_t n, double hz, double rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double a = 0, b = 0;
  for (size_t i = 0; i < n; ++i) {
    const double c = s[i] + k * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - k * a * b;
}

// True when 440 Hz stands far above its neighbours.
inline bool holds440(const std::vector<int16_t>& s, double rate) {
  const double at = goertzel(s.data(), s.size(), 440, rate);
  return at > 50 * goertzel(s.data(), s.size(), 1000, rate) && at > 50 * goertzel(s.data(), s.size(), 200, rate);
}

// Best correlation of b with a over small lags.
inline double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t skip = 320) {
  double best = -1;
  for (size_t lag = 0; lag < 40; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = skip; i + lag < b.size() && i < a.size(); ++i) {
      ab += double(a[i]) * b[i + lag];
      aa += double(a[i]) * a[i];
      bb += double(b[i + lag]) * b[i + lag];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

inline bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class TempDir {
public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / ("velmo-audio-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

inline void useDevices(const std::string& setting) {
  setenv("VELMO_WAVE_DEVICES", setting.c_str(), 1);
  wave::refreshDevices();
}

}  // namespace velmo::media::testing
