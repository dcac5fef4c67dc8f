#pragma once
// Tones for audio tests and the checks made on what comes back: the power at one frequency
// (Goertzel) and the likeness of two signals (best correlation over small lags).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace velmo::test_support {

inline std::vector<int16_t> tone(uint32_t rate, size_t n, double hz = 440, double amp = 12000) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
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

inline double goertzel(const std::vector<int16_t>& s, double hz, double rate) {
  return goertzel(s.data(), s.size(), hz, rate);
}

// True when 440 Hz stands far above its neighbours.
inline bool holds440(const std::vector<int16_t>& s, double rate) {
  const double at = goertzel(s, 440, rate);
  return at > 50 * goertzel(s, 1000, rate) && at > 50 * goertzel(s, 200, rate);
}

// Best correlation of b with a over lags of up to 40 samples (a codec may delay a little),
// from sample `skip` on.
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

}  // namespace velmo::test_support
