#pragma once
// The DSP automation: a list of processors run over chunks of interleaved PCM, one channel
// at a time as floats. Channel 0 is handled by the object itself, every further channel by
// a copy kept in step through the configuration text of the settings. On two of them the
// silence decision rests: a chunk is silent when no channel's level rises above its noise.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/unaDSPDlib.h"
#include "platform/base/gate.h"

namespace velmo::media {

inline constexpr int32_t kDspEFail = static_cast<int32_t>(0x80004005u);

class unaDSPLibAutomat {
public:
  static constexpr uint32_t kGateTimeout = 3000;
  static constexpr uint32_t kDestroyTimeout = 4000;

  explicit unaDSPLibAutomat(unaDspLibAbstract& root);
  ~unaDSPLibAutomat();
  unaDSPLibAutomat(const unaDSPLibAutomat&) = delete;
  unaDSPLibAutomat& operator=(const unaDSPLibAutomat&) = delete;

  // 0, or kDspEFail for a format it cannot unpack (nothing changes then).
  int32_t setSampleFormat(int32_t samplesPerSec, int32_t bitsPerSample, int32_t channels, bool noCopies = false);
  unaDspDProcessor* addObject(int32_t kind);
  size_t objectCount() const { return processors_.size(); }
  unaDspDProcessor* objectAt(size_t index) const;
  int32_t indexOfObject(const unaDspDProcessor* p) const;

  bool setObjectParamInt(unaDspDProcessor* p, uint32_t number, int32_t value);
  bool setObjectParamFloat(unaDspDProcessor* p, uint32_t number, float value);
  bool setObjectParamBuffer(unaDspDProcessor* p, uint32_t number, const float* data, int32_t count);
  // p is a processor of channel 0; the same position is read in the channel's copy.
  bool getObjectParamFloat(unaDspDProcessor* p, int32_t channel, uint32_t number, float& value);
  // 0 with the channel's output buffer and its length, or kDspEFail.
  int32_t getChannelBuffers(int32_t channel, const float*& data, int32_t& length);

  int32_t setLength(int32_t samples, bool force = false);
  // channel < 0: all channels; limit < 0: no limit. 0, or -1 when the gate was not entered.
  int32_t processChunk(void* data, uint32_t bytes, int32_t channel = -1, int32_t limit = -1, bool writeBack = false);
  int32_t saveConfig(std::string& text);
  int32_t loadConfig(const std::string& text);

  int32_t samplesPerSec() const { return rate_; }
  int32_t channels() const { return channels_; }
  int32_t length() const { return length_; }

private:
  struct Entry {
    std::unique_ptr<unaDspDProcessor> processor;
    std::string identity;
  };
  enum class Type { integer, floating, buffer };
  bool setParam(unaDspDProcessor* p, uint32_t number, Type type, int32_t i, float f, const float* data,
                int32_t count);
  void record(const Entry& e, uint32_t number, std::string value);
  void bind(unaDspDProcessor* p);
  int32_t channelProcedure(int32_t channel, void* data, uint32_t bytes, int32_t n, bool writeBack);
  void unpack(const void* data, uint32_t bytes, int32_t channel, int32_t n);
  void pack(void* data, uint32_t bytes, int32_t channel, int32_t n) const;
  void clearProcessors();

  unaDspLibAbstract& root_;
  base::Gate gate_;
  std::vector<Entry> processors_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::vector<std::unique_ptr<unaDSPLibAutomat>> copies_;
  bool outOfStep_ = false;
  uint32_t nextIdentity_ = 0;
  int32_t rate_ = 0, bits_ = 0, channels_ = 0, shift_ = 0;
  std::vector<float> in_, out_;
  int32_t length_ = 0;
};

// The silence decision of the stream devices' DSP mode: a level detector on one
// automation, a noise level detector on another, both on one root.
class unaDSPSilenceDecision {
public:
  unaDSPSilenceDecision();
  ~unaDSPSilenceDecision();
  // Sets both automations to the PCM format the chunks will have.
  void setFormat(int32_t samplesPerSec, int32_t bitsPerSample, int32_t channels);
  // True when no channel of the chunk sounds above its noise level.
  bool isSilent(void* data, uint32_t bytes);
  unaDspDProcessor* levelDetector() const { return level_; }
  unaDspDProcessor* noiseDetector() const { return noise_; }

private:
  unaDspDLibRoot root_;
  std::unique_ptr<unaDSPLibAutomat> levelAutomat_, noiseAutomat_;
  unaDspDProcessor* level_ = nullptr;
  unaDspDProcessor* noise_ = nullptr;
};

}  // namespace velmo::media
