// The viewer's AVI recorder on a fake clock: pictures of the sizes a server's FormatInfo may
// choose, every pixel format of the writer, stretched or centred, compressed or not, with a
// sound track, without, or with a broken one. A finished file must read back as RIFF AVI holding
// exactly the frames its pacer asked for.
// Input: a settings byte (bits 0-2 pixel format, bit 3 centred, bits 4-5 codec: none, MJPG, an
// unknown one; bits 6-7 sound: none, a WAV file, a broken one, a missing one), the frame time
// (one byte, 20 to 275 ms), the recording's width and height (two bytes each; 0 and 0: the first
// picture's), then pictures: a width and a height (two bytes each), the milliseconds since the
// last one (two bytes, at most 250) and a colour byte; the last two bytes the time to the stop.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "components/AviFramePacer.h"
#include "fuzz/fuzzInput.h"
#include "platform/base/clock.h"
#include "viewer/ViewerAviRecorder.h"

using namespace velmo;

namespace {

// The picture sizes the viewer accepts reach 4096 a side; the area is held to what a camera
// gives so that a run stays quick.
constexpr int kMaxSide = 4096;
constexpr int kMaxArea = 320 * 240;
// A picture comes at most this long after the one before it, so an input asks for a few hundred
// frames at most.
constexpr uint16_t kMaxGapMs = 250;

int side(uint16_t value) { return 1 + value % kMaxSide; }
int heightWithin(int width, int height) { return std::max(1, std::min(height, kMaxArea / width)); }

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("velmo-fuzz-avi-" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return p;
  }();
  return path;
}

uint32_t le32(const std::string& b, std::size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A mono 8-bit PCM WAV file of a tenth of a second at 8000 Hz.
std::string wavFile() {
  const std::string samples(800, '\x80');
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(36 + uint32_t(samples.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(8000) +
         u32(8000) + u16(1) + u16(8) + "data" + u32(uint32_t(samples.size())) + samples;
}

struct Counted {
  std::size_t videoChunks = 0;
  std::size_t soundChunks = 0;
  uint32_t totalFrames = 0;
};

// Walks the chunks of a list (or of the file) between begin and end; false when one runs past
// its container.
bool walk(const std::string& file, std::size_t begin, std::size_t end, Counted& counted) {
  std::size_t at = begin;
  while (at + 8 <= end) {
    const std::string id = file.substr(at, 4);
    const uint32_t size = le32(file, at + 4);
    if (size > end - at - 8) return false;
    if (id == "LIST" || id == "RIFF") {
      if (size < 4 || !walk(file, at + 12, at + 8 + size, counted)) return false;
    } else if (id == "avih") {
      if (size < 20) return false;
      counted.totalFrames = le32(file, at + 8 + 16);
    } else if (id == "00db" || id == "00dc") {
      ++counted.videoChunks;
    } else if (id == "01wb") {
      ++counted.soundChunks;
    }
    at += 8 + size + (size & 1);
  }
  return at == end || at == end + 1 || end - at < 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const uint8_t settingsByte = input.byte();
  const int frameTime = 20 + input.byte();
  const uint16_t recordWidth = input.u16();
  const uint16_t recordHeight = input.u16();
  const bool centred = (settingsByte & 8) != 0;
  const int codec = (settingsByte >> 4) & 3;
  const int sound = settingsByte >> 6;

  const std::filesystem::path avi = folder() / "recording.avi";
  const std::filesystem::path wav = folder() / "~temp.wav";
  if (sound == 1) writeFile(wav, wavFile());
  if (sound == 2) writeFile(wav, "RIFF\x04\x00\x00\x00WAVE");

  base::FakeClock clock;
  base::ScopedClock installed(clock);
  viewer::ViewerAviRecorder recorder;
  try {
    recorder.writer().SetPixelFormat(static_cast<image::PixelFormat>((settingsByte & 7) % 7));
  } catch (const std::exception&) {
    // A format the writer does not take: it keeps its own.
  }
  recorder.writer().Stretch = !centred;

  viewer::AviRecordingSettings settings;
  settings.fileName = avi.string();
  settings.codec = codec == 0 ? "" : codec == 1 ? "MJPG" : "XVID";
  settings.frameTimeMs = frameTime;
  settings.wavFileName = sound == 0 ? "" : wav.string();

  std::vector<std::tuple<int, int, uint16_t, uint8_t>> pictures;
  while (input.rest().size() >= 7 && pictures.size() < 16) {
    const int w = side(input.u16());
    const int h = heightWithin(w, side(input.u16()));
    const uint16_t afterMs = input.u16() % (kMaxGapMs + 1);
    pictures.emplace_back(w, h, afterMs, input.byte());
  }
  const uint16_t toStopMs = input.u16() % (kMaxGapMs + 1);
  // Auto-size: the size of the picture shown when the recording starts.
  if (recordWidth == 0 && recordHeight == 0) {
    settings.width = pictures.empty() ? 320 : std::get<0>(pictures.front());
    settings.height = pictures.empty() ? 240 : std::get<1>(pictures.front());
  } else {
    settings.width = side(recordWidth);
    settings.height = heightWithin(settings.width, side(recordHeight));
  }

  bool whole = true;
  try {
    recorder.begin(settings);
  } catch (const std::exception&) {
    std::filesystem::remove(avi);
    std::filesystem::remove(wav);
    return 0;
  }
  // The pacer the recorder follows, read at the same times.
  components::AviFramePacer pacer;
  pacer.start(frameTime, clock.nowMs(), false);
  std::uint64_t asked = 0;
  bool held = false;
  for (const auto& [w, h, afterMs, colour] : pictures) {
    clock.advance(afterMs);
    const auto step = pacer.onPicture(clock.nowMs());
    asked += (held ? step.heldCopies : 0) + step.newCopies;
    held = held || step.newCopies > 0;
    image::Bitmap picture(w, h, image::PixelFormat::pf24bit);
    for (int y = 0; y < h; y += 7) picture.setPixel(w / 2, y, image::rgb(colour, uint8_t(y), uint8_t(w)));
    try {
      recorder.addFrame(picture);
    } catch (const std::exception&) {
      whole = false;
    }
  }
  clock.advance(toStopMs);
  if (held) asked += pacer.framesToEnd(clock.nowMs());
  try {
    recorder.finish();
  } catch (const std::exception&) {
    // A sound track that is broken or missing fails the merge; the video is kept.
    whole = whole && sound >= 2;
  }

  std::ifstream in(avi, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(avi);
  std::filesystem::remove(wav);
  if (!whole) return 0;
  // RIFF AVI, its size the file's, its chunks within their lists, the frames the pacer asked for.
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "AVI ") != 0) __builtin_trap();
  if (le32(file, 4) != file.size() - 8) __builtin_trap();
  Counted counted;
  if (!walk(file, 0, file.size(), counted)) __builtin_trap();
  if (counted.videoChunks != asked || counted.totalFrames != asked) __builtin_trap();
  if (sound == 1 && counted.soundChunks == 0) __builtin_trap();
  return 0;
}
