#pragma once
// Runs the outside programs that check what we write (ffprobe, ffmpeg, sox, xprop) for tests:
// argv only, output captured, bounded time. And the small file helpers that go with them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/tempFolder.h"  // the folders the checked files are written to

namespace velmo::test_support {

struct ToolResult {
  int exitCode = -1;  // -1: did not start or was killed at the deadline
  std::vector<std::uint8_t> out;
  std::string err;
  std::string text() const { return std::string(out.begin(), out.end()); }
};

// `meanwhile`, when given, is called every few milliseconds while the tool runs (a test
// that must keep serving its loop).
ToolResult runTool(const std::vector<std::string>& argv, int timeoutMs = 8000,
                   const std::function<void()>& meanwhile = {});

// ffprobe's "key=value" lines of one section (-show_entries ... -of default=nw=1), in order.
std::vector<std::pair<std::string, std::string>> probeEntries(const std::string& file, const std::string& entries,
                                                              const std::string& select = "");
std::string probeValue(const std::string& file, const std::string& entries, const std::string& key,
                       const std::string& select = "");

// A PCM WAV file's bytes: RIFF, a 16-byte "fmt " record and the samples.
std::vector<std::uint8_t> pcmWav(int rate, int bits, int channels, const std::vector<std::uint8_t>& samples);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Peak signal-to-noise ratio of two 8-bit sample arrays, in dB (99 when equal; 0 for arrays
// of different or no length).
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes);
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace velmo::test_support
