#pragma once
// The server control's recording: aviwriter with its form settings (FrameTime 100, stretch,
// 32-bit pixels, 400 x 300 until the first start), the compressor list as last fetched, and the
// appends of the frame path. One lock keeps an append on the streaming thread apart from the
// writer's set-up and completion on the loop thread: stop waits for an append in progress.
// The file keeps real time: frame k shows the picture of k x 100 ms after the start.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/AviFramePacer.h"
#include "components/AviWriter_2.h"

namespace velmo::server_control {

class ServerRecording {
public:
  static constexpr std::int32_t kFrameTimeMs = 100;

  explicit ServerRecording(
      std::shared_ptr<const avifile::CompressorRegistry> compressors = avifile::CompressorRegistry::installed());
  // Completes a running recording.
  ~ServerRecording();
  ServerRecording(const ServerRecording&) = delete;
  ServerRecording& operator=(const ServerRecording&) = delete;

  // Loop thread. A running recording is completed first. False on any failure of the set-up
  // (no such list entry, no compressor of that code for the size, a file that cannot be made).
  // With pictures flowing the file's time starts now, else with the first picture.
  bool start(const std::string& filename, std::int32_t compressor, std::int32_t width, std::int32_t height,
             bool picturesFlowing = false);
  // Completes the file; throws the writer's error, also that of a frame the file could not take
  // (the recording ended there). Nothing happens without a recording.
  void stop();
  // The compressor list fetched anew for the writer's current size: its number of entries.
  std::int32_t fetchCompressorList();
  // Entry `index` of the list as last fetched; std::out_of_range outside it.
  std::string compressorName(std::int32_t index) const;

  // Streaming thread: one picture of bottom-up BGR, appended while a recording runs.
  void append(const std::uint8_t* picture, std::size_t length, int width, int height);

  bool recording() const;
  std::uint64_t framesWritten() const;

private:
  void completeLocked();
  void writeLocked(const image::Bitmap& picture, std::uint32_t copies);

  mutable std::mutex recordLock_;
  components::TAviWriter_2 aviwriter_;
  components::AviFramePacer pacer_;
  image::Bitmap held_;  // the picture last appended
  std::vector<std::string> compressorNames_;
  bool recording_ = false;
  std::string failure_;  // why the running recording ended early; empty while it runs whole
};

}  // namespace velmo::server_control
