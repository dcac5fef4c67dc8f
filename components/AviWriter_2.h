#pragma once
// TAviWriter_2: turns a series of bitmaps into an AVI file with one video stream, compressed on
// the fly when a compressor is chosen, and adds the sound of a WAV file as a second stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/avifile/aviFile.h"
#include "platform/avifile/videoCompressors.h"
#include "platform/image/bitmap.h"

namespace velmo::components {

using image::Bitmap;
using image::PixelFormat;

// Errors of the general kind, carrying the writer's fixed texts.
class EAviWriterError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// The sound step's failures are assertion failures (still errors of the general kind).
class EAviAssertionFailed : public EAviWriterError {
public:
  using EAviWriterError::EAviWriterError;
};

class TAviWriter_2 {
public:
  using TProgressEvent = std::function<void(TAviWriter_2& sender, std::int32_t frameCount, bool& abort)>;

  explicit TAviWriter_2(
      std::shared_ptr<const avifile::CompressorRegistry> compressors = avifile::CompressorRegistry::installed());
  ~TAviWriter_2();
  TAviWriter_2(const TAviWriter_2&) = delete;
  TAviWriter_2& operator=(const TAviWriter_2&) = delete;

  std::int32_t Height;
  std::int32_t Width;
  std::int32_t FrameTime = 1000;  // milliseconds a frame
  bool Stretch = true;
  std::string filename;
  TProgressEvent OnProgress;

  PixelFormat GetPixelFormat() const { return pixelFormat_; }
  // pf1bit, pf4bit, pf8bit, pf24bit and pf32bit; any other fails and the value stays.
  void SetPixelFormat(PixelFormat format);
  const std::string& GetWavFileName() const { return wavFileName_; }
  void SetWavFileName(const std::string& name);

  // "No Compression", then "<code> <short name>" for every compressor that takes frames of the
  // current Width, Height and PixelFormat.
  void GetCompressorList(std::vector<std::string>& list) const;
  void SetCompression(const std::string& code);
  void InitVideo();
  void AddFrame(const Bitmap& bitmap);
  void FinalizeVideo();
  void WriteAvi();

  // Frames a second rounded to the nearest integer, halves to the even neighbour: the key-frame
  // interval handed to a compressor.
  static std::uint32_t KeyFrameInterval(std::int32_t frameTime);
  // Files stop growing below this size (at most the AVI 1.0 limit); for tests and small media.
  void SetFileSizeLimit(std::uint64_t bytes) { sizeLimit_ = bytes; }
  // Why the file of the running recording could not take a write; empty when it could.
  std::string WriteFailure() const { return file_ ? file_->writeFailure() : std::string(); }
  // `what` (an error's text) with the file's reason after it in brackets, when there is one.
  std::string Explained(const std::string& what) const {
    const std::string why = WriteFailure();
    return why.empty() ? what : what + " (" + why + ")";
  }

private:
  image::BitmapInfoHeader frameHeader() const;
  void WriteFrameBitmap(const Bitmap& bitmap, bool keyFrame);
  void SetupVideoFormat(const Bitmap& bitmap);
  void CopyWavTrack();
  void releaseAll();

  std::shared_ptr<const avifile::CompressorRegistry> compressors_;
  PixelFormat pixelFormat_ = PixelFormat::pf24bit;
  std::string wavFileName_;
  std::string compressorCode_;
  std::uint64_t sizeLimit_ = avifile::AviFile::kAvi10SizeLimit;

  std::shared_ptr<avifile::AviFile> file_;
  std::shared_ptr<avifile::AviStream> raw_;
  std::shared_ptr<avifile::AviStream> written_;
  std::vector<std::uint8_t> frameFormat_;
  std::int32_t frameCount_ = 0;
  // The geometry of the running recording, fixed at InitVideo so every frame fits the header.
  std::int32_t recWidth_ = 0, recHeight_ = 0;
  PixelFormat recFormat_ = PixelFormat::pf24bit;
  bool abort_ = false;
  bool initialised_ = false;
  bool finalised_ = false;
};

}  // namespace velmo::components
