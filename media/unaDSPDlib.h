#pragma once
// The DSP library: the root that makes processors by kind, the typed parameter store of a
// processor, and the processors silence detection runs: the level detector (kind 2), the
// two-band parametric equaliser (kind 1) and the noise level detector (kind 5) built from
// one equaliser and three level detectors. Every processor works on one channel of floats
// from its bound input buffer into its bound output buffer. Nothing here locks: one thread
// at a time uses a processor.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "media/unaDspLibH.h"

namespace velmo::media {

// Parameter records of one processor, keyed by the typed identifier.
class unaDspDLibParams {
public:
  void setInt(uint32_t number, int32_t value);
  void setFloat(uint32_t number, float value);
  // Input and output buffers keep the reference; others are copied.
  void setBuffer(uint32_t number, const float* data, int32_t count);
  bool hasInt(uint32_t number) const { return find(number, UNADSPDL_PTYPE_INT) != nullptr; }
  bool hasFloat(uint32_t number) const { return find(number, UNADSPDL_PTYPE_FLOAT) != nullptr; }
  bool hasBuffer(uint32_t number) const { return find(number, UNADSPDL_PTYPE_BUFFER) != nullptr; }
  int32_t getInt(uint32_t number) const;
  float getFloat(uint32_t number) const;
  const unaDspLibBuffer* getBuffer(uint32_t number) const;

private:
  struct Record {
    int32_t intValue = 0;
    float floatValue = 0;
    unaDspLibBuffer buffer;
    std::vector<float> owned;
  };
  const Record* find(uint32_t number, uint32_t type) const;
  Record& at(uint32_t number, uint32_t type) { return records_[(number & UNADSPDL_PNUMBER_MASK) | type]; }
  std::map<uint32_t, Record> records_;
};

class unaDspDProcessor {
public:
  explicit unaDspDProcessor(int32_t kind) : kind_(kind) {}
  virtual ~unaDspDProcessor() = default;
  unaDspDProcessor(const unaDspDProcessor&) = delete;
  unaDspDProcessor& operator=(const unaDspDProcessor&) = delete;

  int32_t kind() const { return kind_; }
  unaDspDLibParams& params() { return params_; }
  const unaDspDLibParams& params() const { return params_; }
  void setInt(uint32_t n, int32_t v) { params_.setInt(n, v), changed_ = true; }
  void setFloat(uint32_t n, float v) { params_.setFloat(n, v), changed_ = true; }
  void setBuffer(uint32_t n, const float* d, int32_t c) { params_.setBuffer(n, d, c), changed_ = true; }
  bool changed() const { return changed_; }

  // Processes n samples; false (nothing changed) when the buffers do not allow it.
  virtual bool process(int32_t n) = 0;

protected:
  void clearChanged() { changed_ = false; }

private:
  const int32_t kind_;
  unaDspDLibParams params_;
  bool changed_ = true;
};

class unaDspDL_LD final : public unaDspDProcessor {
public:
  unaDspDL_LD();
  bool process(int32_t n) override;

private:
  std::vector<double> window_;
  size_t writePos_ = 0;
  long maxPos_ = -1;
  double max_ = 0;
  double attackC_ = 0, releaseC_ = 0;
  double envelope_ = 0;
  bool peak_ = false;
};

class unaDspDL_EQ2B final : public unaDspDProcessor {
public:
  unaDspDL_EQ2B();
  bool process(int32_t n) override;

private:
  struct Section {
    double b0 = 1, b1 = 0, b2 = 0, f1 = 0, f2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  void design(int section);
  Section sections_[2];
};

class unaDspDL_ND final : public unaDspDProcessor {
public:
  unaDspDL_ND();
  bool process(int32_t n) override;

private:
  unaDspDL_EQ2B band_;
  unaDspDL_LD bandLevel_, fullLevel_, fastLevel_;
  std::vector<float> filtered_, bandBuf_, fullBuf_, fastBuf_;
  int32_t boundFor_ = -1;
  float threshold_ = 0, noise_ = 0, smoothing_ = 0;
};

class unaDspDLibRoot final : public unaDspLibAbstract {
public:
  std::unique_ptr<unaDspDProcessor> createObject(int32_t kind) override;
  unaDspBool destroyObject(std::unique_ptr<unaDspDProcessor> object) override;
  unaDspBool processObject(unaDspDProcessor* object, int32_t samples) override;
  std::string getVersion() override { return "1.D.02"; }
  unaDspBool setParamInt(unaDspDProcessor* object, uint32_t number, int32_t value) override;
  unaDspBool setParamFloat(unaDspDProcessor* object, uint32_t number, float value) override;
  unaDspBool setParamBuffer(unaDspDProcessor* object, uint32_t number, const float* data, int32_t count) override;
  int32_t getParamInt(unaDspDProcessor* object, uint32_t number) override;
  float getParamFloat(unaDspDProcessor* object, uint32_t number) override;
  const unaDspLibBuffer* getParamBuffer(unaDspDProcessor* object, uint32_t number) override;
  int32_t getObjectKind(unaDspDProcessor* object) override;
  unaDspBool hasParamInt(unaDspDProcessor* object, uint32_t number) override;
  unaDspBool hasParamFloat(unaDspDProcessor* object, uint32_t number) override;
  unaDspBool hasParamBuffer(unaDspDProcessor* object, uint32_t number) override;
};

}  // namespace velmo::media
