/*
 * Turns captured pictures into coded video messages and decides which of them are key frames. A
 * size report stores the graph's size, and the restart that follows copies it into the encoder's
 * size and starts the encoder; from then on a picture is coded when it matches that size. The
 * interval, level and counter set on one thread are read by the encode on another, so all of this
 * state stays behind one lock. The encoder calls come in through a table of functions and are made
 * with that lock held.
 */
#include "server_control/FramePath.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "contract/session/SessionProtocol.h"

namespace velmo::server_control {

namespace {
constexpr std::size_t kEncodedFrameCapacity = std::size_t(kZolMaxCodedFrameBytes) + 1;
// Larger pictures are not a camera's; their byte count would not fit the encoder's length.
constexpr int32_t kMaxSide = 4096;
}  // namespace

EncoderCalls bridgeEncoderCalls() { return {&::StartEncoder, &::Encode, &::EndEncoder}; }

// With interval 5, initial count 2 and the counter at 0, the calls give key, key, delta, delta,
// delta, key, and the counter is 0 again: a round of six. The test for the interval comes first,
// so an interval of 1 with the same initial count gives key frames alone.
bool NextFrameIsKey(int32_t& counter, int32_t interval, int32_t initial) {
  if (counter != interval && counter >= initial) {
    // Saturates, so a negative interval gives delta frames for ever without overflow.
    if (counter < INT32_MAX) ++counter;
    return false;
  }
  // The addition cannot overflow: it is reached with a counter below the initial count.
  counter = counter == interval ? 0 : counter + 1;
  return true;
}

FramePath& FramePath::instance() {
  static FramePath path(bridgeEncoderCalls());
  return path;
}

FramePath::FramePath(const EncoderCalls& calls)
    : calls_(calls), encodedFrame_(std::make_unique<uint8_t[]>(kEncodedFrameCapacity)) {}

void FramePath::zolSetKeyFrameInterval(int32_t interval) {
  std::lock_guard lock(encoderLock_);
  keyFrameInterval_ = interval;
  // The counter restarts with the interval, because one already past a smaller interval would
  // climb on without meeting it: at 4 with a new interval of 3, the following frames would all be
  // deltas.
  keyFrameCounter_ = 0;
}

void FramePath::zolSetInitialKeyFrameCounter(int32_t value) {
  std::lock_guard lock(encoderLock_);
  // Zero selects the default of 2; other values are kept as they are, and the counter is left
  // where it stands.
  initialKeyFrames_ = value == 0 ? 2 : value;
}

void FramePath::zolSetEncoderCompressionLevel(int32_t compression) {
  if (compression < 5 || compression > 100) throw std::invalid_argument(kCompressionLevelError);
  std::lock_guard lock(encoderLock_);
  // This just stores the level. A running encoder keeps the one it was started with until the next
  // restart passes this value on.
  compressionLevel_ = compression;
}

void FramePath::resetKeyFrameCounter() {
  std::lock_guard lock(encoderLock_);
  keyFrameCounter_ = 0;
}

std::pair<int32_t, int32_t> FramePath::FilterGraphGraphVideoSizeChanged(uint16_t width, uint16_t height) {
  // A report with a zero side changes nothing: the stored size and a running encoder stay as they
  // were.
  if (width == 0 || height == 0) return {0, 0};
  int32_t level;
  {
    // The inner scope gives the lock back before RestartEncoder, which takes it again; the mutex
    // is not recursive, so holding it across the call would deadlock.
    std::lock_guard lock(encoderLock_);
    graphWidth_ = width;
    graphHeight_ = height;
    level = compressionLevel_;
  }
  RestartEncoder(level);
  return {width, height};
}

void FramePath::RestartEncoder(int32_t level) {
  std::lock_guard lock(encoderLock_);
  std::memset(encodedFrame_.get(), 0, kEncodedFrameCapacity);
  keyFrameCounter_ = 0;
  // The old encoder ends before the new one starts. The call is also made on the first restart,
  // when none has been started yet.
  calls_.end();
  compressionLevel_ = level;
  encoderWidth_ = graphWidth_;
  encoderHeight_ = graphHeight_;
  // Cleared ahead of the size check, so that a size out of range leaves the path dropping pictures
  // instead of coding with an ended encoder.
  encoderStarted_ = false;
  frameBytes_ = 0;
  if (encoderWidth_ <= 0 || encoderHeight_ <= 0 || encoderWidth_ > kMaxSide || encoderHeight_ > kMaxSide) return;
  // At the largest size this is 4096 x 4096 x 3 = 50,331,648 bytes, which fits the int32_t handed
  // to the encoder.
  frameBytes_ = std::size_t(encoderWidth_) * std::size_t(encoderHeight_) * 3;
  // Frames are dropped until a start succeeds.
  encoderStarted_ = calls_.start(compressionLevel_, encoderWidth_, encoderHeight_) == 0;
}

EncodedFrame FramePath::EncodeCurrentFrame(const uint8_t* picture, std::size_t length, int width, int height) {
  EncodedFrame frame;
  std::lock_guard lock(encoderLock_);
  // Pictures of the previous size can still arrive after a restart. They are dropped here, before
  // the counter moves, so they use up no key frame.
  if (!encoderStarted_ || width != encoderWidth_ || height != encoderHeight_ || length < frameBytes_ ||
      picture == nullptr)
    return frame;
  encodedSize_ = 0;
  // The counter advances before the encode, so a frame that fails to code still uses its turn. Its
  // keyFrame flag may then be true beside a null message; test the message to see whether there is
  // a frame.
  frame.keyFrame = NextFrameIsKey(keyFrameCounter_, keyFrameInterval_, initialKeyFrames_);
  encodedSize_ = calls_.encode(frame.keyFrame ? 1 : 0, picture, encodedFrame_.get(), int32_t(frameBytes_));
  if (encodedSize_ <= 0 || encodedSize_ > kZolMaxCodedFrameBytes) return frame;
  // Built once, shared by every receiver.
  std::string message(session::kSessionHeaderBytes + std::size_t(encodedSize_), '\0');
  session::WriteSessionHeader(message.data(), session::smVideoFrame, encodedSize_);
  // The coded bytes are copied out because the next encode writes into the same buffer while
  // receivers may still hold this message.
  std::memcpy(message.data() + session::kSessionHeaderBytes, encodedFrame_.get(), std::size_t(encodedSize_));
  frame.message = std::make_shared<const std::string>(std::move(message));
  return frame;
}

std::pair<int32_t, int32_t> FramePath::graphSize() const {
  std::lock_guard lock(encoderLock_);
  // Both sides are read under one lock, so a caller gets a width and height from the same report.
  return {graphWidth_, graphHeight_};
}

std::pair<int32_t, int32_t> FramePath::encoderSize() const {
  std::lock_guard lock(encoderLock_);
  return {encoderWidth_, encoderHeight_};
}

int32_t FramePath::compressionLevel() const {
  std::lock_guard lock(encoderLock_);
  return compressionLevel_;
}

int32_t FramePath::keyFrameCounter() const {
  std::lock_guard lock(encoderLock_);
  return keyFrameCounter_;
}

bool FramePath::encoderStarted() const {
  std::lock_guard lock(encoderLock_);
  return encoderStarted_;
}

}  // namespace velmo::server_control
