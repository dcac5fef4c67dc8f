/*
 * Builds one device list per direction, virtual devices first and ALSA devices after them, and
 * answers counts, lookups and capability calls by position in that list. Both lists live in a
 * single Enumeration, filled at first use and rebuilt by refreshDevices(). The public functions
 * that reach it take its mutex first, since its own methods don't lock. Lookups hand out copies,
 * so a result outlives a refresh, but a position may name another device afterwards.
 */
#include "platform/wave/waveDevices.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <mutex>

#include "platform/base/log.h"

namespace velmo::wave {

namespace {

constexpr uint32_t kAllPcmFormats = 0x000FFFFF;  // every WAVE_FORMAT_* rate/bits/channels bit

WaveCaps makeCaps(const std::string& name, uint16_t channels, Direction dir) {
  WaveCaps caps;
  caps.productName = cutToCodePoints(name, kMaxProductNameChars);
  caps.formats = kAllPcmFormats;
  caps.channels = channels;
  caps.support = dir == Direction::Out ? 0x0C : 0;  // volume and left/right volume
  return caps;
}

// ALSA's default handler prints to stderr; this one swallows the messages that probing absent or
// busy devices causes. It is set for the whole process and stays in place after the enumeration.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::vector<DeviceInfo> alsaDevices(Direction dir) {
  std::vector<DeviceInfo> out;
  snd_lib_error_set_handler(quietAlsa);
  const auto stream = dir == Direction::In ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int card = -1;
  // Starting from -1 asks for the first card, and ALSA sets the number back to -1 after the last
  // one. The device loop below works the same way.
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    const std::string hw = "hw:" + std::to_string(card);
    // A card that can't be opened is left out, so list positions don't follow card numbers.
    if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* cardInfo = nullptr;
    snd_ctl_card_info_alloca(&cardInfo);
    std::string cardName = hw;
    if (snd_ctl_card_info(ctl, cardInfo) == 0) cardName = snd_ctl_card_info_get_name(cardInfo);
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      snd_pcm_info_t* info = nullptr;
      snd_pcm_info_alloca(&info);
      snd_pcm_info_set_device(info, static_cast<unsigned>(device));
      snd_pcm_info_set_subdevice(info, 0);
      snd_pcm_info_set_stream(info, stream);
      // Fails for a device without a stream in the wanted direction, which keeps playback-only
      // devices out of the input list and the reverse.
      if (snd_ctl_pcm_info(ctl, info) < 0) continue;
      DeviceInfo d;
      d.kind = DeviceKind::Alsa;
      d.card = card;
      d.device = device;
      // Card 1, device 0 becomes "plughw:1,0"; the plug layer converts formats and rates the
      // hardware lacks.
      d.alsaName = "plughw:" + std::to_string(card) + "," + std::to_string(device);
      // The two channels are a fixed figure, not one asked of the device.
      d.caps = makeCaps(cardName + ": " + snd_pcm_info_get_name(info), 2, dir);
      out.push_back(std::move(d));
    }
    snd_ctl_close(ctl);
  }
  return out;
}

// The caller must hold the mutex for load(), list() and hasVirtual(), and for as long as it uses
// the reference list() returns, because load() replaces the contents.
struct Enumeration {
  std::mutex mutex;
  bool read = false;
  std::vector<DeviceInfo> in, out;
  size_t virtualIn = 0, virtualOut = 0;
  std::string warnedFor;  // the setting whose unreadable entries were named

  void load() {
    const char* setting = std::getenv("VELMO_WAVE_DEVICES");
    const std::string text = setting ? setting : "";
    // Only the last text is remembered: a refresh with the same setting stays quiet, while
    // changing it and changing it back warns again. An unset variable reads as empty text, which
    // matches the initial value.
    if (text != warnedFor) {
      warnedFor = text;
      for (const auto& entry : unreadableVirtualDevices(text))
        log::warning("velmo wave", "VELMO_WAVE_DEVICES: \"" + entry +
                                       "\" names no device and is skipped (in:NAME=tone:HZ, in:NAME=wav:PATH, "
                                       "out:NAME=wav:PATH or out:NAME=null)");
    }
    in = parseVirtualDevices(text, Direction::In);
    out = parseVirtualDevices(text, Direction::Out);
    // Must be counted before the ALSA devices are appended, or hasVirtual() would take a sound
    // card for a virtual device.
    virtualIn = in.size();
    virtualOut = out.size();
    for (auto& d : alsaDevices(Direction::In)) in.push_back(std::move(d));
    for (auto& d : alsaDevices(Direction::Out)) out.push_back(std::move(d));
    read = true;
  }
  const std::vector<DeviceInfo>& list(Direction dir) {
    if (!read) load();
    return dir == Direction::In ? in : out;
  }
  bool hasVirtual(Direction dir) {
    if (!read) load();
    return (dir == Direction::In ? virtualIn : virtualOut) > 0;
  }
};

Enumeration& enumeration() {
  static Enumeration e;
  return e;
}

}  // namespace

// The limit is tested only where a character starts; the inner loop then skips the continuation
// bytes (binary 10xxxxxx). For two euro signs and a limit of 1, pos moves from 0 to 3, the limit
// is met, and the first three bytes are returned.
std::string cutToCodePoints(const std::string& text, uint32_t maxChars) {
  size_t pos = 0;
  for (uint32_t chars = 0; pos < text.size(); ++chars) {
    if (chars == maxChars) return text.substr(0, pos);
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text;
}

namespace {

// The setting's entries between its semicolons, empty ones included.
std::vector<std::string> settingEntries(const std::string& setting) {
  std::vector<std::string> entries;
  size_t start = 0;
  // The <= lets a final semicolon yield a last empty entry: "a;" gives "a" and "". Empty text
  // gives one empty entry.
  while (start <= setting.size()) {
    size_t end = setting.find(';', start);
    if (end == std::string::npos) end = setting.size();
    entries.push_back(setting.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

}  // namespace

std::vector<DeviceInfo> parseVirtualDevices(const std::string& setting, Direction dir) {
  std::vector<DeviceInfo> out;
  const std::string prefix = dir == Direction::In ? "in:" : "out:";
  for (const std::string& entry : settingEntries(setting)) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    // The first '=' ends the name, so a name can't contain one but a path can: "in:a=wav:/x=y.wav"
    // has the path "/x=y.wav".
    const size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(prefix.size(), eq - prefix.size());
    const std::string source = entry.substr(eq + 1);
    DeviceInfo d;
    if (dir == Direction::In && source.rfind("tone:", 0) == 0) {
      char* tail = nullptr;
      d.toneHz = std::strtod(source.c_str() + 5, &tail);
      // Rejects text with no number, anything left after the number ("440Hz"), and zero, negative
      // or NaN values; the negated comparison is what catches NaN.
      if (tail == source.c_str() + 5 || *tail != '\0' || !(d.toneHz > 0)) continue;
      d.kind = DeviceKind::VirtualTone;
    } else if (source.rfind("wav:", 0) == 0 && source.size() > 4) {
      d.kind = DeviceKind::VirtualWavFile;
      d.path = source.substr(4);
    } else if (dir == Direction::Out && source == "null") {
      d.kind = DeviceKind::VirtualNull;
    } else {
      continue;
    }
    // A nameless device still takes its position in the list; only its capabilities stay empty.
    if (!name.empty()) d.caps = makeCaps(name, 1, dir);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> unreadableVirtualDevices(const std::string& setting) {
  std::vector<std::string> out;
  for (const std::string& entry : settingEntries(setting)) {
    if (entry.empty()) continue;
    // An entry holds no semicolon, so each call parses it alone. It is unreadable only if neither
    // direction accepts it, which keeps a valid out: entry from being reported for failing as
    // input.
    if (parseVirtualDevices(entry, Direction::In).empty() && parseVirtualDevices(entry, Direction::Out).empty())
      out.push_back(entry);
  }
  return out;
}

uint32_t deviceCount(Direction dir) {
  auto& e = enumeration();
  std::lock_guard lock(e.mutex);
  return static_cast<uint32_t>(e.list(dir).size());
}

std::optional<DeviceInfo> deviceInfo(Direction dir, int id) {
  auto& e = enumeration();
  std::lock_guard lock(e.mutex);
  const auto& list = e.list(dir);
  if (id == -1) {
    // A machine set up with virtual devices records and plays through them by default, so the
    // whole audio road runs without a sound card.
    if (e.hasVirtual(dir)) return list.front();
    // Made up on the spot and not part of the list, so it is returned even when the list is empty
    // and deviceCount() doesn't include it.
    DeviceInfo mapper;
    mapper.kind = DeviceKind::Mapper;
    mapper.alsaName = "default";
    mapper.caps = makeCaps("Default", 2, dir);
    return mapper;
  }
  if (id < 0 || static_cast<size_t>(id) >= list.size()) return std::nullopt;
  return list[static_cast<size_t>(id)];
}

void refreshDevices() {
  auto& e = enumeration();
  std::lock_guard lock(e.mutex);
  e.load();
}

uint32_t getWaveInDeviceCount() { return deviceCount(Direction::In); }
uint32_t getWaveOutDeviceCount() { return deviceCount(Direction::Out); }

// On failure caps is left untouched; an unknown id and a device without readable capabilities look
// the same to the caller.
static bool capsOf(Direction dir, int deviceId, WaveCaps& caps) {
  const auto info = deviceInfo(dir, deviceId);
  if (!info || !info->caps) return false;
  caps = *info->caps;
  return true;
}

bool getWaveInCaps(int deviceId, WaveCaps& caps) { return capsOf(Direction::In, deviceId, caps); }
bool getWaveOutCaps(int deviceId, WaveCaps& caps) { return capsOf(Direction::Out, deviceId, caps); }

}  // namespace velmo::wave
