#pragma once
// The DSP library's contract: parameter identifiers with their value types, the buffer
// reference a buffer parameter holds, and the abstract library through which processors are
// created, set, run and freed. True is -1 and false 0.

#include <cstdint>
#include <memory>
#include <string>

namespace velmo::media {

using unaDspBool = int32_t;
inline constexpr unaDspBool kDspTrue = -1;
inline constexpr unaDspBool kDspFalse = 0;

// Type bits (24-27) added to a parameter number.
inline constexpr uint32_t UNADSPDL_PTYPE_INT = 0x01000000;
inline constexpr uint32_t UNADSPDL_PTYPE_FLOAT = 0x02000000;
inline constexpr uint32_t UNADSPDL_PTYPE_BUFFER = 0x03000000;
inline constexpr uint32_t UNADSPDL_PTYPE_MASK = 0x0F000000;
inline constexpr uint32_t UNADSPDL_PNUMBER_MASK = 0x00FFFFFF;

// Parameter numbers this system uses.
inline constexpr uint32_t UNADSPDL_BUF_IN = 0x10100;
inline constexpr uint32_t UNADSPDL_BUF_OUT = 0x10200;
inline constexpr uint32_t UNADSPDL_ND_NOISE_LEVEL = 0x10200;  // float
inline constexpr uint32_t UNADSPDL_EQ_GAIN = 0x10300;         // + section (1, 2)
inline constexpr uint32_t UNADSPDL_EQ_FREQ = 0x10400;
inline constexpr uint32_t UNADSPDL_EQ_Q = 0x10500;
inline constexpr uint32_t UNADSPDL_EQ_TYPE = 0x10600;
inline constexpr uint32_t UNADSPDL_LD_MODE = 0x10600;
inline constexpr uint32_t UNADSPDL_LD_ATTACK = 0x10700;
inline constexpr uint32_t UNADSPDL_LD_RELEASE = 0x10800;
inline constexpr uint32_t UNADSPDL_WINDOW = 0x1ff00;  // level detector: peak window; noise detector: smoothing s
inline constexpr uint32_t UNADSPDL_ND_THRESHOLD = 0x10900;
inline constexpr uint32_t UNADSPDL_ND_SAMPLE_RATE = 0x10b00;
inline constexpr uint32_t UNADSPDL_ND_UPPER_EDGE = 0x10b01;
inline constexpr uint32_t UNADSPDL_ND_LOWER_EDGE = 0x10b02;

// Input and output buffers (whatever their low byte) are held by reference.
inline bool isBoundBuffer(uint32_t number) {
  const uint32_t m = number & 0xF0F00;
  return m == UNADSPDL_BUF_IN || m == UNADSPDL_BUF_OUT;
}

// Processor kinds.
inline constexpr int32_t UNADSPDL_EQ2B = 1;
inline constexpr int32_t UNADSPDL_LD = 2;
inline constexpr int32_t UNADSPDL_DYNPROC = 3;
inline constexpr int32_t UNADSPDL_SPEECHPROC = 4;
inline constexpr int32_t UNADSPDL_ND = 5;
inline constexpr int32_t UNADSPDL_EQMB = 6;
inline constexpr int32_t UNADSPDL_MBSP = 7;

// What a buffer parameter holds: the floats and their count.
struct unaDspLibBuffer {
  float* data = nullptr;
  int32_t count = 0;
};

class unaDspDProcessor;

class unaDspLibAbstract {
public:
  virtual ~unaDspLibAbstract() = default;
  virtual std::unique_ptr<unaDspDProcessor> createObject(int32_t kind) = 0;
  virtual unaDspBool destroyObject(std::unique_ptr<unaDspDProcessor> object) = 0;
  virtual unaDspBool processObject(unaDspDProcessor* object, int32_t samples) = 0;
  virtual std::string getVersion() = 0;
  virtual unaDspBool setParamInt(unaDspDProcessor* object, uint32_t number, int32_t value) = 0;
  virtual unaDspBool setParamFloat(unaDspDProcessor* object, uint32_t number, float value) = 0;
  virtual unaDspBool setParamBuffer(unaDspDProcessor* object, uint32_t number, const float* data, int32_t count) = 0;
  virtual int32_t getParamInt(unaDspDProcessor* object, uint32_t number) = 0;
  virtual float getParamFloat(unaDspDProcessor* object, uint32_t number) = 0;
  virtual const unaDspLibBuffer* getParamBuffer(unaDspDProcessor* object, uint32_t number) = 0;
  virtual int32_t getObjectKind(unaDspDProcessor* object) = 0;
  virtual unaDspBool hasParamInt(unaDspDProcessor* object, uint32_t number) = 0;
  virtual unaDspBool hasParamFloat(unaDspDProcessor* object, uint32_t number) = 0;
  virtual unaDspBool hasParamBuffer(unaDspDProcessor* object, uint32_t number) = 0;
};

}  // namespace velmo::media
