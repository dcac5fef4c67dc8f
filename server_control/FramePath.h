#pragma once
// The frame path: one encoder behind one lock, the key-frame policy and its counter, the
// encoder restart on a new capture size, and the encode of each picture into one frame
// message shared by all its receivers. The server controls of a process share one
// (instance()); its users are handed it, and tests make their own on a fake encoder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "codec_bridge/zolvideoext.h"

namespace velmo::server_control {

// The encoder calls of the codec bridge; tests put a fake in their place.
struct EncoderCalls {
  ZolStartFn start = nullptr;
  ZolEncodeFn encode = nullptr;
  ZolEndFn end = nullptr;
};
EncoderCalls bridgeEncoderCalls();

// Key or delta for the next frame, advancing the counter: delta while the counter differs
// from the interval and has reached the initial count, else key (the counter wraps to 0 when
// it equals the interval).
bool NextFrameIsKey(int32_t& keyFrameCounter, int32_t keyFrameInterval, int32_t initialKeyFrames);

inline constexpr const char* kCompressionLevelError = "Compression level needs to be between 5 and 100";

struct EncodedFrame {
  std::shared_ptr<const std::string> message;  // smVideoFrame, header included; null: dropped
  bool keyFrame = false;
};

class FramePath {
public:
  // The one of the process, on the codec bridge's encoder.
  static FramePath& instance();

  explicit FramePath(const EncoderCalls& calls);
  FramePath(const FramePath&) = delete;
  FramePath& operator=(const FramePath&) = delete;

  // Loop thread.
  void zolSetKeyFrameInterval(int32_t interval);
  void zolSetInitialKeyFrameCounter(int32_t value);
  // Throws std::invalid_argument with kCompressionLevelError below 5 or above 100.
  void zolSetEncoderCompressionLevel(int32_t compression);
  // The next frames of the common stream start with key frames.
  void resetKeyFrameCounter();
  // A size report of the graph: a new size restarts the encoder. Returns the size for the
  // FormatInfo document ("0x0" when a side is 0).
  std::pair<int32_t, int32_t> FilterGraphGraphVideoSizeChanged(uint16_t width, uint16_t height);
  void RestartEncoder(int32_t level);

  // Streaming thread: encodes one picture (bottom-up BGR of width x height). Dropped (null
  // message) before the first restart, after a failed encoder start, for a picture that is
  // not of the encoder's size or is short, and when the coded frame is outside
  // 1..kZolMaxCodedFrameBytes.
  EncodedFrame EncodeCurrentFrame(const uint8_t* picture, std::size_t length, int width, int height);

  // The size last reported by the graph, for FormatInfo of new connections.
  std::pair<int32_t, int32_t> graphSize() const;
  // The size of the coded pictures (the recordings' frame size; 160 x 120 before the first
  // encoder start).
  std::pair<int32_t, int32_t> encoderSize() const;
  int32_t compressionLevel() const;
  int32_t keyFrameCounter() const;
  bool encoderStarted() const;

  // Switches of the server controls, shared by all of them: pictures reach the motion
  // detector; the preview runs no camera.
  void setMotionDetecting(bool on) { motionDetecting_ = on; }
  bool motionDetecting() const { return motionDetecting_; }
  void setAudioOnly(bool on) { audioOnly_ = on; }
  bool audioOnly() const { return audioOnly_; }
  // A profile image was asked for; the next picture clears it.
  void setProfileImageRequested(bool on) { profileImageRequested_ = on; }
  bool profileImageRequested() const { return profileImageRequested_; }

private:
  std::atomic<bool> motionDetecting_{false};
  std::atomic<bool> audioOnly_{false};
  std::atomic<bool> profileImageRequested_{false};
  mutable std::mutex encoderLock_;
  EncoderCalls calls_;
  int32_t compressionLevel_ = 5;
  int32_t keyFrameInterval_ = 5;
  int32_t initialKeyFrames_ = 2;
  int32_t keyFrameCounter_ = 0;
  int32_t graphWidth_ = 0, graphHeight_ = 0;
  int32_t encoderWidth_ = 160, encoderHeight_ = 120;
  std::size_t frameBytes_ = 0;
  bool encoderStarted_ = false;
  std::unique_ptr<uint8_t[]> encodedFrame_;  // kZolMaxCodedFrameBytes + 1, allocated once
  int32_t encodedSize_ = 0;
};

}  // namespace velmo::server_control
