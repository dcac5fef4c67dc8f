#pragma once
// The server control's half of the video road in a bench's own process: the test-pattern camera
// at 320x240 (VELMO_TEST_CAMERA set by the bench), the frame path coding each picture on the
// streaming thread, and the session server on the thread's loop.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "platform/capture/capture.h"
#include "platform/loop/loop.h"
#include "server_control/CaptureDevices.h"
#include "server_control/FramePath.h"
#include "server_control/SessionServer.h"

namespace velmo::bench {

class TestCameraServer {
public:
  // grabbed is called on the streaming thread as each picture arrives, before it is coded.
  TestCameraServer(loop::Loop& loop, server_control::SessionServerEvents& events,
                   std::function<void()> grabbed = nullptr)
      : server_(loop, events, framePath_),
        graph_([&loop](std::function<void()> call) { loop.post(std::move(call)); }),
        devices_(graph_, server_, framePath_) {
    graph_.setSampleHandler(
        [this, grabbed = std::move(grabbed)](double, const uint8_t* buffer, std::size_t length, int w, int h) {
          if (grabbed) grabbed();
          const auto frame = framePath_.EncodeCurrentFrame(buffer, length, w, h);
          if (frame.message) server_.DistributeFrame(frame.message, frame.keyFrame);
        });
    graph_.setVideoSizeHandler([this](uint16_t w, uint16_t h) {
      const auto [fw, fh] = framePath_.FilterGraphGraphVideoSizeChanged(w, h);
      server_.SendFormatToAll(fw, fh);
    });
    devices_.EnumerateVideoDevices();
    if (!devices_.zolSelectVideoDevice(0) || !devices_.zolStartCamPreview(2, true, 0)) {
      std::fprintf(stderr, "bench: no test camera\n");
      std::exit(1);
    }
  }
  ~TestCameraServer() {
    graph_.clear();
    graph_.deactivate();
    server_.close();
  }
  TestCameraServer(const TestCameraServer&) = delete;
  TestCameraServer& operator=(const TestCameraServer&) = delete;

  server_control::SessionServer& server() { return server_; }

private:
  server_control::FramePath framePath_{server_control::bridgeEncoderCalls()};
  server_control::SessionServer server_;
  capture::CaptureGraph graph_;
  server_control::CaptureDevices devices_;
};

}  // namespace velmo::bench
