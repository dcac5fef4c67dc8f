/*
 * Runs a list of signal processors over interleaved PCM and builds a silence decision on two such
 * lists. processChunk takes the gate, brings the per-channel copies into step, sizes the float
 * buffers and sends each channel through channelProcedure, which unpacks samples, runs the
 * processors and can pack the result back. Parameter changes are kept as text, and saveConfig and
 * loadConfig use that text to rebuild the copies. Some methods take the gate while their caller
 * already holds it, so it has to admit its holder again. The root must outlive the automations
 * that use it.
 */
#include "media/unaDSPLibAutomation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <strings.h>

#include "platform/base/log.h"
#include "platform/base/base64.h"

namespace velmo::media {

namespace {

// A type letter followed by the base64 of the raw bytes, so floats survive exactly. On a
// little-endian machine the integer 1 becomes IAQAAAA==.
std::string valueText(char type, const void* bytes, size_t size) {
  return type + base::base64Encode(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size));
}

// Splits at either line end character, so CR LF yields an extra empty line, which is dropped for
// want of an equals sign. Only the first equals sign divides a line, which keeps base64 padding in
// the value. A repeated key takes its last value.
std::map<std::string, std::string> parseLines(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return keys;
}

// A missing key and a text that is no number both give 0, which loadConfig takes as no objects, no
// parameters or an entry to skip.
int32_t readInt(const std::map<std::string, std::string>& keys, const std::string& key) {
  const auto it = keys.find(key);
  if (it == keys.end()) return 0;
  return static_cast<int32_t>(std::strtol(it->second.c_str(), nullptr, 10));
}

}  // namespace

unaDSPLibAutomat::unaDSPLibAutomat(unaDspLibAbstract& root) : root_(root) {}

unaDSPLibAutomat::~unaDSPLibAutomat() {
  if (!gate_.enter(kDestroyTimeout)) return;  // members go with the object all the same
  length_ = 0;
  copies_.clear();
  settings_.clear();
  clearProcessors();
  gate_.leave();
}

void unaDSPLibAutomat::clearProcessors() {
  for (auto& e : processors_)
    if (e.processor) root_.destroyObject(std::move(e.processor));
  processors_.clear();
}

int32_t unaDSPLibAutomat::setSampleFormat(int32_t rate, int32_t bits, int32_t channels, bool noCopies) {
  // A bounded channel count: each one becomes a copy of this automation.
  if (rate <= 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || channels <= 0 || channels > 256)
    return kDspEFail;
  base::GateHold hold(gate_, kGateTimeout);
  if (!hold) return kDspEFail;
  rate_ = rate, bits_ = bits, channels_ = channels;
  // 24-bit samples take four bytes like 32-bit ones, so 1 << shift_ is 1, 2, 4 and 4 for 8, 16, 24
  // and 32 bits.
  shift_ = bits == 8 ? 0 : bits == 16 ? 1 : 2;
  copies_.clear();
  // Channel 0 belongs to this object, so six channels need five copies. They start without
  // processors and are filled by the next processChunk over all channels. They get their format
  // with noCopies set, or each would make copies of its own.
  if (!noCopies && channels > 1) {
    for (int32_t c = 1; c < channels; ++c) copies_.push_back(std::make_unique<unaDSPLibAutomat>(root_));
    outOfStep_ = true;
  }
  return 0;
}

// The list keeps ownership; the returned pointer dies with loadConfig or the destructor.
// Identities come from a counter that is not reset when the list is cleared.
unaDspDProcessor* unaDSPLibAutomat::addObject(int32_t kind) {
  auto p = root_.createObject(kind);
  if (!p) return nullptr;
  unaDspDProcessor* raw = p.get();
  processors_.push_back({std::move(p), "P" + std::to_string(nextIdentity_++)});
  bind(raw);
  outOfStep_ = true;
  return raw;
}

unaDspDProcessor* unaDSPLibAutomat::objectAt(size_t index) const {
  return index < processors_.size() ? processors_[index].processor.get() : nullptr;
}

int32_t unaDSPLibAutomat::indexOfObject(const unaDspDProcessor* p) const {
  if (!p) return -1;
  for (size_t i = 0; i < processors_.size(); ++i)
    if (processors_[i].processor.get() == p) return static_cast<int32_t>(i);
  return -1;
}

// Processors keep the addresses of in_ and out_, so a reallocation or a change of length has to be
// followed by a new bind.
void unaDSPLibAutomat::bind(unaDspDProcessor* p) {
  root_.setParamBuffer(p, UNADSPDL_BUF_IN, in_.data(), length_);
  root_.setParamBuffer(p, UNADSPDL_BUF_OUT, out_.data(), length_);
}

// Setting a parameter again overwrites its entry in place, so settings_ holds one value per name.
void unaDSPLibAutomat::record(const Entry& e, uint32_t number, std::string value) {
  const std::string name = e.identity + "." + std::to_string(number);
  for (auto& [n, v] : settings_)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  settings_.emplace_back(name, std::move(value));
}

// The root is asked first, so a refused value is neither stored nor passed on. An accepted one is
// recorded for saveConfig, then set on the processor at the same position in the copies. A
// processor outside this list can still be set but leaves no record.
bool unaDSPLibAutomat::setParam(unaDspDProcessor* p, uint32_t number, Type type, int32_t i, float f,
                                const float* data, int32_t count) {
  base::GateHold hold(gate_, kGateTimeout);
  if (!hold) return false;
  unaDspBool ok = kDspFalse;
  switch (type) {
    case Type::integer: ok = root_.setParamInt(p, number, i); break;
    case Type::floating: ok = root_.setParamFloat(p, number, f); break;
    case Type::buffer: ok = root_.setParamBuffer(p, number, data, count); break;
  }
  if (!ok) return false;
  // The in and out buffers belong to one automation; their addresses mean nothing in a saved text
  // or in another channel's copy.
  if (type == Type::buffer && isBoundBuffer(number)) return true;
  const int32_t index = indexOfObject(p);
  if (index >= 0) {
    const Entry& e = processors_[static_cast<size_t>(index)];
    switch (type) {
      case Type::integer: record(e, number, valueText('I', &i, 4)); break;
      case Type::floating: record(e, number, valueText('F', &f, 4)); break;
      case Type::buffer:
        record(e, number, data && count > 0 ? valueText('C', data, size_t(count) * 4) : std::string("C"));
        break;
    }
  }
  // Copies that are out of step are left alone, as the next run over all channels rebuilds them
  // from the recorded settings, this one included.
  if (!outOfStep_ && index >= 0) {
    for (auto& copy : copies_) {
      unaDspDProcessor* other = copy->objectAt(static_cast<size_t>(index));
      if (!other) {
        outOfStep_ = true;
        break;
      }
      copy->setParam(other, number, type, i, f, data, count);
    }
  }
  return true;
}

bool unaDSPLibAutomat::setObjectParamInt(unaDspDProcessor* p, uint32_t number, int32_t value) {
  return setParam(p, number, Type::integer, value, 0, nullptr, 0);
}
bool unaDSPLibAutomat::setObjectParamFloat(unaDspDProcessor* p, uint32_t number, float value) {
  return setParam(p, number, Type::floating, 0, value, nullptr, 0);
}
bool unaDSPLibAutomat::setObjectParamBuffer(unaDspDProcessor* p, uint32_t number, const float* data, int32_t count) {
  return setParam(p, number, Type::buffer, 0, 0, data, count);
}

bool unaDSPLibAutomat::getObjectParamFloat(unaDspDProcessor* p, int32_t channel, uint32_t number, float& value) {
  if (channel < 0) return false;
  if (channel == 0) {
    if (!p) return false;
    value = root_.getParamFloat(p, number);
    return true;
  }
  if (static_cast<size_t>(channel) > copies_.size()) return false;
  const int32_t index = indexOfObject(p);
  if (index < 0) return false;
  unaDspDProcessor* other = copies_[static_cast<size_t>(channel - 1)]->objectAt(static_cast<size_t>(index));
  if (!other) return false;
  value = root_.getParamFloat(other, number);
  return true;
}

// The pointer leads into the live output buffer, so the next chunk overwrites it and a change of
// length or format can make it invalid. Channel 1 is the first copy, which answers for itself as
// channel 0.
int32_t unaDSPLibAutomat::getChannelBuffers(int32_t channel, const float*& data, int32_t& length) {
  if (channel < 0) return kDspEFail;
  if (channel == 0) {
    data = out_.data();
    length = length_;
    return 0;
  }
  if (static_cast<size_t>(channel) > copies_.size()) return kDspEFail;
  return copies_[static_cast<size_t>(channel - 1)]->getChannelBuffers(0, data, length);
}

// With force, buffers and length stay as they are and n plays no part; the processors are only
// bound again. Otherwise a new length clears both buffers, and an unchanged one returns before the
// gate is taken.
int32_t unaDSPLibAutomat::setLength(int32_t n, bool force) {
  if (n == length_ && !force) return 0;
  base::GateHold hold(gate_, kGateTimeout);
  if (!hold) return -1;
  if (!force) {
    in_.assign(static_cast<size_t>(std::max(n, 0)), 0.0f);
    out_.assign(static_cast<size_t>(std::max(n, 0)), 0.0f);
    length_ = std::max(n, 0);
  }
  for (auto& e : processors_)
    if (e.processor) bind(e.processor.get());
  return 0;
}

// Sample k of channel c starts at (k * channels_ + c) * sampleBytes: in 16-bit stereo, sample 3 of
// channel 1 is at byte 14. The loop stops at the first sample that would reach beyond bytes. in_
// must already hold n values, so the length is set before this runs.
void unaDSPLibAutomat::unpack(const void* data, uint32_t bytes, int32_t c, int32_t n) {
  if (c < 0 || c >= channels_) return;
  const auto* b = static_cast<const uint8_t*>(data);
  const uint32_t sampleBytes = 1u << shift_;
  for (int32_t k = 0; k < n; ++k) {
    const uint64_t at = (uint64_t(k) * channels_ + c) * sampleBytes;
    if (at + sampleBytes > bytes) break;
    const uint8_t* s = b + at;
    float v;
    switch (bits_) {
      // 8-bit samples are unsigned around 128, which gives about -0.5 to 0.5. pack uses the same
      // factor and offset, so an untouched value comes back unchanged.
      case 8: v = (float(s[0]) - 128) / 255; break;
      case 16: v = float(int16_t(uint16_t(s[0] | (s[1] << 8)))) / 32767; break;
      case 24: {
        int32_t i;
        std::memcpy(&i, s, 4);
        v = float(i) / 8388607;
        break;
      }
      default: std::memcpy(&v, s, 4); break;
    }
    in_[static_cast<size_t>(k)] = v;
  }
}

void unaDSPLibAutomat::pack(void* data, uint32_t bytes, int32_t c, int32_t n) const {
  if (c < 0 || c >= channels_) return;
  auto* b = static_cast<uint8_t*>(data);
  const uint32_t sampleBytes = 1u << shift_;
  for (int32_t k = 0; k < n; ++k) {
    const uint64_t at = (uint64_t(k) * channels_ + c) * sampleBytes;
    if (at + sampleBytes > bytes) break;
    uint8_t* s = b + at;
    float x = out_[static_cast<size_t>(k)];
    // Clamping keeps the integer conversions below in range: 1.5 becomes 1.0 and, in 16 bits,
    // 32767. NaN is tested first because clamp cannot order it.
    x = std::isnan(x) ? -1.0f : std::clamp(x, -1.0f, 1.0f);
    switch (bits_) {
      case 8: s[0] = static_cast<uint8_t>(std::clamp(std::nearbyint(double(x) * 255 + 128), 0.0, 255.0)); break;
      case 16: {
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::nearbyint(double(x) * 32767)));
        s[0] = static_cast<uint8_t>(v), s[1] = static_cast<uint8_t>(v >> 8);
        break;
      }
      case 24: {
        const auto v = static_cast<int32_t>(std::nearbyint(double(x) * 8388607));
        std::memcpy(s, &v, 4);
        break;
      }
      default: std::memcpy(s, &x, 4); break;
    }
  }
}

// A positive c goes to copy c - 1 under its negated number, which tells the copy to do the work
// itself: channel 2 reaches copies_[1] as -2 and is turned back to 2 to find its samples in the
// shared chunk.
int32_t unaDSPLibAutomat::channelProcedure(int32_t c, void* data, uint32_t bytes, int32_t n, bool writeBack) {
  if (c > 0) {
    if (static_cast<size_t>(c) > copies_.size()) return -1;
    return copies_[static_cast<size_t>(c - 1)]->channelProcedure(-c, data, bytes, n, writeBack);
  }
  c = -c;  // a copy works on the channel it was handed
  if (processors_.empty()) {
    unpack(data, bytes, c, n);  // the channel passes as it came
    std::copy(in_.begin(), in_.begin() + std::min<int32_t>(n, length_), out_.begin());
    return 0;
  }
  for (auto& e : processors_) {
    if (!e.processor) continue;
    // The chunk is unpacked again for each processor. With writeBack, one therefore hears what the
    // one before it packed; without, each gets the original samples and they do not form a chain.
    unpack(data, bytes, c, n);
    root_.processObject(e.processor.get(), n);
    if (writeBack && e.processor->kind() != UNADSPDL_MBSP) pack(data, bytes, c, n);
  }
  return 0;
}

int32_t unaDSPLibAutomat::processChunk(void* data, uint32_t bytes, int32_t channel, int32_t limit, bool writeBack) {
  base::GateHold hold(gate_, kGateTimeout);
  if (!hold) return -1;
  if (channels_ <= 0 || !data) return 0;
  // Samples per channel, with an incomplete last frame dropped: 640 bytes of 16-bit stereo are 320
  // samples, so n is 160.
  int32_t n = static_cast<int32_t>((bytes >> shift_) / static_cast<uint32_t>(channels_));
  if (limit >= 0) n = std::min(n, limit);
  // Only a run over all channels rebuilds the copies. loadConfig makes new processors in them, so
  // their running state starts over while that of channel 0 goes on.
  if (channel < 0 && channels_ > 1 && outOfStep_) {
    std::string text;
    saveConfig(text);
    for (auto& copy : copies_) {
      copy->setSampleFormat(rate_, bits_, channels_, true);
      copy->loadConfig(text);
      copy->setLength(n);
    }
    outOfStep_ = false;
  }
  if (const int32_t r = setLength(n)) return r;
  for (auto& copy : copies_)
    if (copy->length() != n)
      if (const int32_t r = copy->setLength(n)) return r;
  if (channel < 0) {
    for (int32_t c = 0; c < channels_; ++c) {
      try {
        channelProcedure(c, data, bytes, n, writeBack);
      } catch (...) {
        // one channel's failure leaves the others to run
        log::errorOnce("velmo media", "DSP channel " + std::to_string(c) + ": " + log::describeCurrentException());
      }
    }
    return 0;
  }
  return channelProcedure(channel, data, bytes, n, writeBack);
}

// Parameters are written under the processor's position, not its identity, so the text fits
// another automation too: a first setting P7.3 on the second entry becomes obj.1.param.0.id=3.
int32_t unaDSPLibAutomat::saveConfig(std::string& text) {
  text.clear();
  base::GateHold hold(gate_, kGateTimeout);
  if (!hold) return -1;
  text = "numObjects=" + std::to_string(processors_.size()) + "\r\n";
  for (size_t i = 0; i < processors_.size(); ++i) {
    const Entry& e = processors_[i];
    const std::string obj = "obj." + std::to_string(i);
    text += obj + ".id=" + std::to_string(e.processor ? e.processor->kind() : 0) + "\r\n";
    size_t j = 0;
    // The dot belongs to the prefix; without it P1 would also collect the settings of P10.
    const std::string prefix = e.identity + ".";
    for (const auto& [name, value] : settings_) {
      if (!e.processor || strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
      const std::string param = obj + ".param." + std::to_string(j);
      text += param + ".id=" + name.substr(prefix.size()) + "\r\n";
      text += param + ".value=" + value + "\r\n";
      ++j;
    }
    text += obj + ".numParams=" + std::to_string(j) + "\r\n";
  }
  return 0;
}

// Replaces the whole list, so pointers from addObject or objectAt are dead afterwards. Values go
// through the setObjectParam methods and are thereby recorded again under the new identities.
int32_t unaDSPLibAutomat::loadConfig(const std::string& text) {
  base::GateHold hold(gate_, kGateTimeout);
  if (!hold) return -1;
  const auto keys = parseLines(text);
  clearProcessors();
  settings_.clear();
  // This clamp and the one on numParams bound the loops whatever number the text holds.
  const int32_t count = std::clamp(readInt(keys, "numObjects"), 0, 1024);
  for (int32_t i = 0; i < count; ++i) {
    const std::string obj = "obj." + std::to_string(i);
    const int32_t kind = readInt(keys, obj + ".id");
    unaDspDProcessor* p = kind >= 1 ? addObject(kind) : nullptr;
    if (!p) {
      // An object that cannot be made leaves an empty entry, which keeps later ones at the
      // positions the text gives them. saveConfig writes it as id 0.
      processors_.push_back({nullptr, "P" + std::to_string(nextIdentity_++)});
      continue;
    }
    const int32_t params = std::clamp(readInt(keys, obj + ".numParams"), 0, 4096);
    for (int32_t j = 0; j < params; ++j) {
      const std::string param = obj + ".param." + std::to_string(j);
      const int32_t number = readInt(keys, param + ".id");
      const auto it = keys.find(param + ".value");
      if (number <= 0 || it == keys.end() || it->second.empty()) continue;
      const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(it->second[0])));
      const auto bytes = base::base64Decode(std::string_view(it->second).substr(1));
      if (!bytes || bytes->empty()) continue;
      const auto num = static_cast<uint32_t>(number);
      if (type == 'C') {
        // The input and output buffers are the automation's own, bound by it; a text naming
        // them would leave a processor pointing into this loop's vector.
        if (isBoundBuffer(num)) continue;
        // Only whole floats are taken: 10 bytes give two values. The vector ends with this pass,
        // which works because the parameter store copies buffers other than input and output.
        std::vector<float> floats(bytes->size() / 4);
        if (!floats.empty()) std::memcpy(floats.data(), bytes->data(), floats.size() * 4);
        setObjectParamBuffer(p, num, floats.data(), static_cast<int32_t>(floats.size()));
      } else if (bytes->size() == 4 && type == 'F') {
        float f;
        std::memcpy(&f, bytes->data(), 4);
        setObjectParamFloat(p, num, f);
      } else if (bytes->size() == 4 && type == 'I') {
        int32_t v;
        std::memcpy(&v, bytes->data(), 4);
        setObjectParamInt(p, num, v);
      }
    }
  }
  return 0;
}

// --- silence decision ---

unaDSPSilenceDecision::unaDSPSilenceDecision()
    : levelAutomat_(std::make_unique<unaDSPLibAutomat>(root_)),
      noiseAutomat_(std::make_unique<unaDSPLibAutomat>(root_)) {
  // Both pointers refer to processors owned by the automations; they also serve to find the same
  // position in the other channels' copies.
  level_ = levelAutomat_->addObject(UNADSPDL_LD);
  noise_ = noiseAutomat_->addObject(UNADSPDL_ND);
}

// The automations hand their processors back to root_, so they have to go before it.
unaDSPSilenceDecision::~unaDSPSilenceDecision() {
  levelAutomat_.reset();
  noiseAutomat_.reset();
}

void unaDSPSilenceDecision::setFormat(int32_t rate, int32_t bits, int32_t channels) {
  levelAutomat_->setSampleFormat(rate, bits, channels);
  noiseAutomat_->setSampleFormat(rate, bits, channels);
  // The noise detector takes the sample rate as a parameter. Set after the format, it is recorded
  // and reaches the copies with the next chunk.
  noiseAutomat_->setObjectParamFloat(noise_, UNADSPDL_ND_SAMPLE_RATE, static_cast<float>(rate));
}

bool unaDSPSilenceDecision::isSilent(void* data, uint32_t bytes) {
  levelAutomat_->processChunk(data, bytes);
  noiseAutomat_->processChunk(data, bytes);
  for (int32_t c = 0; c < levelAutomat_->channels(); ++c) {
    const float* out = nullptr;
    int32_t len = 0;
    float noise = 0;
    // A channel whose values cannot be read makes the chunk count as sound.
    if (levelAutomat_->getChannelBuffers(c, out, len) != 0) return false;
    if (!noiseAutomat_->getObjectParamFloat(noise_, c, UNADSPDL_ND_NOISE_LEVEL, noise)) return false;
    float peak = 0;
    for (int32_t i = 0; i < len; ++i) peak = std::max(peak, out[i]);
    // The comparison is strict, so a peak equal to the noise level is still silent. With a noise
    // level of 0.03 in two channels and peaks of 0.02 and 0.05, the second channel ends the search
    // with false.
    if (peak > noise) return false;
  }
  return true;
}

}  // namespace velmo::media
