#pragma once
// What a capture backend implements: its devices, and an opened device that offers
// formats and delivers pictures already converted to 24-bit bottom-up BGR.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/mediatype.h"

namespace velmo::capture {

struct DeviceInfo {
  std::string friendlyName;
  std::string moniker;  // opaque; names the device for open()
};

// One adjustable setting of a device (brightness, contrast, ...).
struct DeviceControl {
  uint32_t id = 0;
  std::string name;
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t step = 1;
  int32_t defaultValue = 0;
  int32_t value = 0;
};

// One picture: rows bottom-up, blue-green-red bytes, width * height * 3 bytes.
struct Picture {
  int width = 0;
  int height = 0;
  int64_t timeUs = 0;  // time of capture on the monotonic clock
  std::vector<uint8_t> bgr;
};

enum class ReadResult { Picture, Timeout, Failed };

class CaptureSource {
public:
  virtual ~CaptureSource() = default;
  // The formats of the device's first (capture) pin, in the device's order.
  virtual std::vector<MediaType> mediaTypes() = 0;
  // False when the device refuses the format or has no stream configuration.
  virtual bool setFormat(const MediaType& type) = 0;
  // True when pictures of the current format can be converted to BGR.
  virtual bool canConvert() const = 0;
  virtual bool startStreaming() = 0;
  // Waits at most timeoutMs for the next picture; called on the streaming thread only.
  virtual ReadResult readPicture(Picture& out, int timeoutMs) = 0;
  virtual void stopStreaming() = 0;
  virtual std::vector<DeviceControl> controls() { return {}; }
  virtual bool setControl(uint32_t /*id*/, int32_t /*value*/) { return false; }
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual std::vector<DeviceInfo> enumerate() = 0;
  // Null when no device of this backend has that moniker or it cannot be opened.
  virtual std::unique_ptr<CaptureSource> open(const std::string& moniker) = 0;
};

// The test-pattern camera and the V4L2 devices.
std::shared_ptr<Backend> makeTestPatternBackend();
std::shared_ptr<Backend> makeV4l2Backend();

// The backends in effect: the override when one is set, else the test-pattern camera
// (listed first when VELMO_TEST_CAMERA is set) and the V4L2 devices.
std::vector<std::shared_ptr<Backend>> activeBackends();

// Replaces the backends for the lifetime of the object (tests use fakes this way).
class ScopedBackendOverride {
public:
  explicit ScopedBackendOverride(std::vector<std::shared_ptr<Backend>> backends);
  ~ScopedBackendOverride();
  ScopedBackendOverride(const ScopedBackendOverride&) = delete;
  ScopedBackendOverride& operator=(const ScopedBackendOverride&) = delete;
};

}  // namespace velmo::capture
