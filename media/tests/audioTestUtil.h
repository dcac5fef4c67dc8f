#pragma once
// Helpers of the audio tests: the tone checks, temp folders, waits, virtual devices, the
// samples of a WAV file being written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <cstring>
#include <string>

#include "platform/avifile/wavFile.h"
#include "platform/wave/waveDevices.h"
#include "tests/support/toneAnalysis.h"

namespace velmo::media::testing {

using test_support::correlation;
using test_support::goertzel;
using test_support::holds440;
using test_support::tone;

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

// The 16-bit samples a WAV file holds so far (a virtual speaker writes as it plays).
inline std::vector<int16_t> wavSamples(const std::string& path) {
  avifile::WavFile f;
  std::vector<uint8_t> data;
  if (f.open(path) == avifile::AVIERR_OK) f.readData(0, static_cast<size_t>(f.dataBytes()), data);
  std::vector<int16_t> s(data.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
  return s;
}

inline void useDevices(const std::string& setting) {
  setenv("VELMO_WAVE_DEVICES", setting.c_str(), 1);
  wave::refreshDevices();
}

}  // namespace velmo::media::testing
