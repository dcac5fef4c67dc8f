/*
 * Writes the camera's pictures into an AVI file at a fixed frame time, repeating pictures so that
 * the file keeps pace with the clock. The last picture is held back as a copy, because how many
 * frames it must fill is known only when the next one arrives or the recording stops. A write
 * error marks the recording as failed but leaves it open; pictures are then ignored until
 * completion closes the file and throws the stored text. Start, stop and the destructor all
 * complete a running file through the same function, with the lock already held.
 */
#include "server_control/ServerRecording.h"

#include <exception>
#include <stdexcept>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "server_control/ServerServices.h"

namespace velmo::server_control {

ServerRecording::ServerRecording(std::shared_ptr<const avifile::CompressorRegistry> compressors)
    : aviwriter_(std::move(compressors)) {
  aviwriter_.Width = 400;
  aviwriter_.Height = 300;
  aviwriter_.FrameTime = kFrameTimeMs;
  aviwriter_.Stretch = true;
  aviwriter_.SetPixelFormat(image::PixelFormat::pf32bit);
}

ServerRecording::~ServerRecording() {
  std::lock_guard lock(recordLock_);
  try {
    completeLocked();
  } catch (...) {
    // The file is closed with what it holds; only the log is left to tell.
    LogRefusal("zolStopRecordingVideoStream",
               "the recording ended with an error: " + log::describeCurrentException());
  }
}

bool ServerRecording::start(const std::string& filename, std::int32_t compressor, std::int32_t width,
                            std::int32_t height, bool picturesFlowing) {
  std::lock_guard lock(recordLock_);
  // The running file is completed rather than left without its headers.
  try {
    // An error from the old file is logged and does not keep the new recording from starting.
    completeLocked();
  } catch (...) {
    LogRefusal("zolStartRecordingVideoStream",
               "the running recording ended with an error: " + log::describeCurrentException());
  }
  try {
    aviwriter_.Width = width;
    aviwriter_.Height = height;
    std::string code;
    if (compressor >= 1) {
      // Entry 0 cannot be chosen by number: with three entries, 1 and 2 are taken and 3 throws,
      // which the catch below turns into false. Until the list has been fetched it is empty, so
      // any number from 1 up fails.
      if (std::size_t(compressor) >= compressorNames_.size())
        throw std::out_of_range("no compressor " + std::to_string(compressor) +
                                " (zolGetCompressionCodecCount lists " + std::to_string(compressorNames_.size()) +
                                ")");
      code = compressorNames_[std::size_t(compressor)].substr(0, 4);
    }
    aviwriter_.SetCompression(code);
    aviwriter_.filename = filename;
    // Comes after the settings above, so that the writer is set up with this recording's size,
    // codec and file name.
    aviwriter_.InitVideo();
  } catch (const std::exception& e) {
    LogRefusal("zolStartRecordingVideoStream", "cannot record to " + filename + ": " + e.what());
    return false;
  }
  // Reached only when the set-up succeeded; after a failure the recorder stays idle and append
  // ignores its pictures.
  pacer_.start(kFrameTimeMs, base::clock().nowMs(), !picturesFlowing);
  recording_ = true;
  return true;
}

void ServerRecording::stop() {
  std::lock_guard lock(recordLock_);
  completeLocked();
}

void ServerRecording::completeLocked() {
  if (!recording_) {
    // An idle writer completes nothing (and reports nothing).
    return;
  }
  // Cleared first, so that an error further down cannot leave the recording marked as running; a
  // second stop then does nothing.
  recording_ = false;
  std::exception_ptr error;
  try {
    // The held picture fills the time up to now. This is skipped after a write failure, since the
    // file has already refused a frame. An error here is kept, not thrown at once, so that the
    // file is still completed below.
    if (failure_.empty()) writeLocked(held_, pacer_.framesToEnd(base::clock().nowMs()));
  } catch (...) {
    error = std::current_exception();
  }
  aviwriter_.FinalizeVideo();
  aviwriter_.WriteAvi();
  held_ = image::Bitmap();
  // A recording that lost frames says so at its stop, with the writer's text.
  const std::string failure = std::move(failure_);
  // A moved-from string has no defined content, so it is cleared explicitly; text left in it would
  // make the next recording ignore its pictures.
  failure_.clear();
  if (!failure.empty()) throw components::EAviWriterError(failure);
  if (error) std::rethrow_exception(error);
}

std::int32_t ServerRecording::fetchCompressorList() {
  std::lock_guard lock(recordLock_);
  // The list is refilled in place, so numbers from an earlier fetch may no longer name the same
  // compressor.
  aviwriter_.GetCompressorList(compressorNames_);
  return std::int32_t(compressorNames_.size());
}

std::string ServerRecording::compressorName(std::int32_t index) const {
  std::lock_guard lock(recordLock_);
  if (index < 0 || std::size_t(index) >= compressorNames_.size())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return compressorNames_[std::size_t(index)];
}

void ServerRecording::append(const std::uint8_t* picture, std::size_t length, int width, int height) {
  // Looks at the arguments alone and so needs no lock; a short buffer must be turned away before
  // the conversion reads width x height x 3 bytes.
  if (!picture || width <= 0 || height <= 0 || length < std::size_t(width) * std::size_t(height) * 3) return;
  std::lock_guard lock(recordLock_);
  // After a failure recording_ stays true until the stop, so the failure text has to be tested as
  // well.
  if (!recording_ || !failure_.empty()) return;
  const auto step = pacer_.onPicture(base::clock().nowMs());
  if (step.newCopies == 0) return;
  try {
    // The previous picture's copies must be written before the conversion overwrites held_ with
    // the new one.
    writeLocked(held_, step.heldCopies);
    image::fromBottomUpBgr(picture, width, height, held_);
    writeLocked(held_, step.newCopies);
  } catch (const components::EAviWriterError& e) {
    // The file could not take the frame (a full disk, a size limit): the recording ends here,
    // the file completed with the frames it holds, and the stop reports it.
    failure_ = e.what();
    WriteLogLine("Recording into " + aviwriter_.filename + " ended: " + aviwriter_.Explained(failure_));
  }
}

void ServerRecording::writeLocked(const image::Bitmap& picture, std::uint32_t copies) {
  // Before the first picture the held bitmap is empty and there is nothing to add. Otherwise 3
  // copies show the picture for 3 x 100 = 300 ms.
  if (picture.width() == 0) return;
  for (std::uint32_t i = 0; i < copies; ++i) aviwriter_.AddFrame(picture);
}

bool ServerRecording::recording() const {
  std::lock_guard lock(recordLock_);
  // Still true after a write failure, until the recording is completed.
  return recording_;
}

std::uint64_t ServerRecording::framesWritten() const {
  std::lock_guard lock(recordLock_);
  return pacer_.framesWritten();
}

}  // namespace velmo::server_control
