#pragma once
// The capture graph the server control drives: a capture filter bound to a device, the
// sample grabber that hands every 24-bit picture to its owner on the streaming thread (the graph's
// own, from run() to stop()), the preview that keeps the latest picture, and the video-size event
// posted to the loop thread. Every method but the grabber callback runs on the loop thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/backend.h"
#include "platform/capture/mediatype.h"

namespace velmo::capture {

// The video capture devices of every active backend, in enumeration order.
class DeviceEnumerator {
public:
  DeviceEnumerator() { refresh(); }
  std::size_t refresh();
  const std::vector<DeviceInfo>& devices() const { return devices_; }

private:
  std::vector<DeviceInfo> devices_;
};

// Failures of the graph carry a readable text.
class CaptureError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Called on the streaming thread for every picture, never twice at once.
// The buffer holds width * height * 3 bytes of bottom-up BGR.
using SampleHandler =
    std::function<void(double sampleTime, const uint8_t* buffer, std::size_t length, int width, int height)>;
// Hands a call to the loop thread (the loop's post).
using Poster = std::function<void(std::function<void()>)>;

// Keeps the latest picture shown; drawing belongs to whoever embeds it.
class PreviewWindow {
public:
  void deliver(const Picture& picture);
  // A copy of the latest picture (empty before the first).
  Picture current() const;
  uint64_t framesShown() const { return frames_.load(); }
  void clear();

private:
  mutable std::mutex mutex_;
  Picture latest_;
  std::atomic<uint64_t> frames_{0};
};

class CaptureGraph {
public:
  explicit CaptureGraph(Poster poster);
  ~CaptureGraph();
  CaptureGraph(const CaptureGraph&) = delete;
  CaptureGraph& operator=(const CaptureGraph&) = delete;

  // Takes effect at the next run().
  void setSampleHandler(SampleHandler handler);
  // Posted to the loop thread when the running graph learns the picture size, and again
  // whenever it changes.
  void setVideoSizeHandler(std::function<void(uint16_t width, uint16_t height)> handler);

  // The capture filter's device (empty: none).
  void setDeviceMoniker(const std::string& moniker) { moniker_ = moniker; }
  const std::string& deviceMoniker() const { return moniker_; }

  // Instantiates the filters; throws CaptureError when no device is behind the moniker.
  void activate();
  // Stops and releases the filters.
  void deactivate();
  // Stops the graph and drops what was connected by rendering.
  void clear();
  bool active() const { return source_ != nullptr; }
  bool running() const { return running_; }

  // The capture filter's pins: one capture pin while active, none otherwise.
  int pinCount() const { return source_ ? 1 : 0; }
  // The first pin's media types; throws CaptureError while inactive.
  std::vector<MediaType> firstPinMediaTypes();
  // IAMStreamConfig::SetFormat on the first pin: false when refused.
  bool setFormat(const MediaType& type);
  // Connects capture -> grabber (RGB24) -> preview; false when no converter reaches RGB24.
  bool renderPreviewStream();
  // Runs the graph: starts the device and the streaming thread. False on failure.
  bool run();
  // Stops the streaming thread (joined before this returns) and the device.
  void stop();

  // The device's own settings (its property pages); throws CaptureError without a device.
  std::vector<DeviceControl> deviceControls();
  bool setDeviceControl(uint32_t id, int32_t value);

  PreviewWindow& preview() { return preview_; }

private:
  struct Handlers;
  void streamingLoop();

  Poster poster_;
  std::shared_ptr<Handlers> handlers_;
  std::string moniker_;
  std::unique_ptr<CaptureSource> source_;
  bool rendered_ = false;
  bool running_ = false;
  std::atomic<bool> stopRequested_{false};
  std::thread streaming_;
  PreviewWindow preview_;
};

// Pulls the test-pattern camera's next pictures in step mode (VELMO_TEST_CAMERA=step):
// each call lets `count` more pictures through. No effect in paced mode.
void stepTestCamera(int count);

}  // namespace velmo::capture
