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
#include "tests/support/eventually.h"
#include "tests/support/tempFolder.h"
#include "tests/support/toneAnalysis.h"

namespace velmo::media::testing {

using test_support::correlation;
using test_support::eventually;
using test_support::goertzel;
using test_support::holds440;
using test_support::TempFolder;
using test_support::tone;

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
