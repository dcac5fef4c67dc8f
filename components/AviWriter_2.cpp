#include "components/AviWriter_2.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <mutex>

#include "platform/avifile/fourcc.h"
#include "platform/avifile/wavFile.h"

namespace velmo::components {

using namespace velmo::avifile;

namespace {

// The screen the defaults are taken from; the kit runs headless as well, so this is the size a
// display-less session reports.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

[[noreturn]] void fail(const std::string& text) { throw EAviWriterError(text); }
[[noreturn]] void failAssertion(const std::string& text) { throw EAviAssertionFailed(text); }

// True for anything but a folder: what the platform's FileExists reports.
bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing, and the unlink in
  // InitVideo removes the link and not its target.
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string lowerCase(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension: from the last dot of the file name (not of a folder) to the end.
std::string extensionOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  // In "/a.b/clip" the last dot comes before the last slash, so it belongs to the folder and the
  // result is empty.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

// The default size is a tenth of the screen by integer division, 102 x 76. A null registry is
// replaced, so the other methods use compressors_ without a null check.
TAviWriter_2::TAviWriter_2(std::shared_ptr<const CompressorRegistry> compressors)
    : Height(kScreenHeight / 10), Width(kScreenWidth / 10), compressors_(std::move(compressors)) {
  if (!compressors_) compressors_ = std::make_shared<CompressorRegistry>();
}

TAviWriter_2::~TAviWriter_2() { releaseAll(); }

void TAviWriter_2::SetPixelFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::pf1bit:
    case PixelFormat::pf4bit:
    case PixelFormat::pf8bit:
    case PixelFormat::pf24bit:
    case PixelFormat::pf32bit: pixelFormat_ = format; return;
    default: fail("Pixelformat not supported");
  }
}

void TAviWriter_2::SetWavFileName(const std::string& name) {
  // File names on Linux differ by case, so only the very same name changes nothing.
  if (name == wavFileName_) return;
  // An empty name is accepted and turns the sound track off; the case of the extension does not
  // matter, so ".WAV" passes.
  if (!name.empty() && lowerCase(extensionOf(name)) != ".wav")
    fail("WavFileName must name a file with the .wav extension");
  wavFileName_ = name;
}

image::BitmapInfoHeader TAviWriter_2::frameHeader() const {
  image::BitmapInfoHeader h;
  h.width = Width;
  h.height = Height;
  h.bitCount = std::uint16_t(image::bitsPerPixel(pixelFormat_));
  return h;
}

void TAviWriter_2::GetCompressorList(std::vector<std::string>& list) const {
  list.clear();
  list.push_back("No Compression");
  image::BitmapInfoHeader header = frameHeader();
  for (int index = 0; index <= CompressorRegistry::kMaxIndex; ++index) {
    CompressorInfo info;
    // Skips an index without an entry and goes on, so gaps in the numbering do not end the list.
    if (!compressors_->info(kCompressorTypeVideo, index, info)) continue;
    std::unique_ptr<VideoCompressor> c = compressors_->open(index);
    if (!c || c->compressQuery(header) != AVIERR_OK) continue;
    CompressorInfo open = c->info();
    // The name ends at its first NUL or after 16 characters, whichever comes first; without a NUL,
    // find returns npos and the 16 applies.
    std::string name = open.name.substr(0, std::min(open.name.find('\0'), std::size_t(16)));
    list.push_back(fourccToString(open.fccHandler) + " " + name);
  }
}

void TAviWriter_2::SetCompression(const std::string& code) {
  std::string four = code.substr(0, 4);
  // Cleared before the lookup, so a code that is refused leaves the writer uncompressed, not on
  // the earlier choice. The lookup uses the current Width, Height and pixel format, which should
  // therefore be set first.
  compressorCode_.clear();
  if (four.empty()) return;
  if (!compressors_->locate(kCompressorTypeVideo, stringToFourcc(four), frameHeader()))
    fail("No compressor for " + four + " available");
  compressorCode_ = four;
}

std::uint32_t TAviWriter_2::KeyFrameInterval(std::int32_t frameTime) {
  if (frameTime <= 0) return 0;
  std::uint32_t t = std::uint32_t(frameTime);
  std::uint32_t q = 1000 / t, r = 1000 % t;
  // Compares twice the remainder with the divisor to round without fractions. For 60 ms, 1000 / 60
  // is 16 remainder 40, and 80 > 60 gives 17; for 80 ms it is 12 remainder 40, an exact half, and
  // the even 12 stays.
  if (2 * r > t || (2 * r == t && (q & 1))) ++q;
  return q;
}

// Lets go of the streams before the file. Without compression written_ and raw_ are the same
// stream, so both must be reset to free it. Calling this with nothing open does nothing.
void TAviWriter_2::releaseAll() {
  // The file is completed on disk once the streams and the file itself are let go.
  written_.reset();
  raw_.reset();
  file_.reset();
}

void TAviWriter_2::InitVideo() {
  // A recording still open is completed first, so its frames are not lost.
  releaseAll();
  abort_ = false;
  // Stays false until the last line, so AddFrame refuses to run after any failure in between.
  initialised_ = false;
  if (fileExists(filename) && ::unlink(filename.c_str()) != 0)
    fail("Could not delete " + filename + " file might be in use. Try to close the folder if it's open in Explorer");
  HResult r = AviFile::create(filename, file_);
  if (r != AVIERR_OK) fail("Failed to create AVI video file. Err: $" + hex8(r));
  file_->setSizeLimit(sizeLimit_);

  AviStreamInfo info;
  info.fccType = kStreamTypeVideo;
  info.fccHandler = compressorCode_.empty() ? 0 : stringToFourcc(compressorCode_);
  // The frame rate is rate / scale: with 40 ms a frame, 1000 / 40 is 25 frames a second. A
  // negative FrameTime becomes 0.
  info.scale = std::uint32_t(std::max(FrameTime, 0));
  info.rate = 1000;
  info.quality = 5000;
  info.frameRight = std::int16_t(Width);
  info.frameBottom = std::int16_t(Height);
  if (file_->createStream(info, raw_) != AVIERR_OK) fail("Failed to create AVI video stream");
  // Later changes to Width, Height or the pixel format apply from the next InitVideo; AddFrame
  // uses only these copies.
  recWidth_ = Width;
  recHeight_ = Height;
  recFormat_ = pixelFormat_;
  frameFormat_.clear();
  // A count of zero is also what makes the next frame run SetupVideoFormat.
  frameCount_ = 0;
  initialised_ = true;
}

void TAviWriter_2::AddFrame(const Bitmap& bitmap) {
  if (abort_) return;
  if (!initialised_) fail("Video must be initialized.");
  Bitmap work(recWidth_, recHeight_, recFormat_);
  {
    std::scoped_lock workLock(work.canvasLock());
    std::scoped_lock sourceLock(bitmap.canvasLock());
    if (Stretch) {
      work.stretchDraw({0, 0, recWidth_, recHeight_}, bitmap);
    } else {
      work.fillRect({0, 0, recWidth_, recHeight_}, 0);
      work.draw((recWidth_ - bitmap.width()) / 2, (recHeight_ - bitmap.height()) / 2, bitmap);
    }
  }
  // 32-bit frames are opaque: readers that honour the fourth byte as alpha show the picture.
  if (recFormat_ == PixelFormat::pf32bit) {
    for (int y = 0; y < recHeight_; ++y) {
      std::uint8_t* row = work.scanLine(y);
      for (int x = 0; x < recWidth_; ++x) row[4 * x + 3] = 0xFF;
    }
  }
  WriteFrameBitmap(work, true);
}

void TAviWriter_2::WriteFrameBitmap(const Bitmap& bitmap, bool keyFrame) {
  if (frameCount_ == 0) SetupVideoFormat(bitmap);
  if (bitmap.imageSize() == 0) fail("Failed to retrieve bitmap header and pixels. Err: " + std::to_string(EINVAL));
  HResult r;
  // An exception thrown while writing is turned into an error code, so callers see the same
  // EAviWriterError for both kinds of failure.
  try {
    r = written_->write(frameCount_, 1, bitmap.bits(), bitmap.imageSize(), keyFrame ? AVIIF_KEYFRAME : 0);
  } catch (const std::exception&) {
    r = AVIERR_ERROR;
  }
  if (r != AVIERR_OK) fail("Failed to add Frame. Err: " + hex8(r));
  // Advances only after a successful write, so a failed frame leaves no gap in the stream
  // positions.
  ++frameCount_;
  // The handler gets abort_ by reference at frames 20, 40 and so on. Setting it keeps the frames
  // already written, makes AddFrame ignore later ones and makes WriteAvi leave out the sound.
  if (OnProgress && frameCount_ % 20 == 0) OnProgress(*this, frameCount_, abort_);
}

void TAviWriter_2::SetupVideoFormat(const Bitmap& bitmap) {
  if (bitmap.imageSize() == 0) fail("Failed to retrieve bitmap header and pixels. Err: " + std::to_string(EINVAL));
  frameFormat_ = bitmap.dibInfo();
  if (frameFormat_.size() < image::BitmapInfoHeader::kBytes) fail("Failed to retrieve bitmap info");
  if (!compressorCode_.empty()) {
    AviCompressOptions options;
    options.fccType = kStreamTypeVideo;
    options.fccHandler = stringToFourcc(compressorCode_);
    // With 40 ms a frame this gives 25, one key frame a second.
    options.keyFrameEvery = KeyFrameInterval(FrameTime);
    options.quality = 5000;
    options.flags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    options.format = frameFormat_;
    if (makeCompressedStream(raw_, options, *compressors_, written_) != AVIERR_OK)
      fail("Failed to create compressed stream");
  } else {
    written_ = raw_;
  }
  // Set through written_, so a compressing stream receives the format of the uncompressed frames,
  // and done before the first write.
  if (written_->setFormat(0, frameFormat_.data(), frameFormat_.size()) != AVIERR_OK)
    fail("Failed to set AVI stream format");
}

// Only changes flags: the file stays open until WriteAvi, which needs it to add the sound.
void TAviWriter_2::FinalizeVideo() {
  initialised_ = false;
  finalised_ = true;
}

void TAviWriter_2::WriteAvi() {
  if (abort_ || !finalised_) {
    // The file is closed before the error is thrown, so a recording that was not finalised still
    // keeps its frames on disk.
    releaseAll();
    if (!finalised_) fail("Video must be finalized");
    return;
  }
  std::exception_ptr soundError;
  // Without a file (finalised while idle) there is nothing to add the sound to.
  if (!wavFileName_.empty() && file_) {
    try {
      CopyWavTrack();
    } catch (...) {
      // A sound failure is held back until the video is complete and the finalised flag is reset,
      // then thrown again below with its type intact.
      soundError = std::current_exception();
    }
  }
  releaseAll();
  finalised_ = false;
  if (soundError) std::rethrow_exception(soundError);
}

void TAviWriter_2::CopyWavTrack() {
  WavFile wav;
  HResult r = wav.open(wavFileName_);
  if (r != AVIERR_OK) failAssertion("FileOpen failed. Err: $" + hex8(r));
  r = wav.audioStream();
  if (r != AVIERR_OK) failAssertion("GetStream failed. Err: $" + hex8(r));
  AviStreamInfo info = wav.streamInfo();
  const std::vector<std::uint8_t>& format = wav.formatRecord();
  if (format.empty()) failAssertion("ReadFormat failed. Err: $" + hex8(AVIERR_NODATA));
  // The rest of the header is taken over from the WAV stream, but the new stream begins at zero
  // and is still empty.
  info.start = 0;
  info.length = 0;
  std::shared_ptr<AviStream> audio;
  r = file_->createStream(info, audio);
  if (r != AVIERR_OK) failAssertion("CreateStream failed. Err: $" + hex8(r));
  r = audio->setFormat(0, format.data(), format.size());
  if (r != AVIERR_OK) failAssertion("SetFormat failed. Err: $" + hex8(r));
  // The length comes from the file's real size, never from the header alone.
  std::uint32_t n = wav.lengthInSamples();
  std::vector<std::uint8_t> samples;
  r = wav.readSamples(0, n, samples);
  if (r != AVIERR_OK) failAssertion("StreamRead failed. Err: $" + hex8(r));
  // The sample count is passed as a signed 32-bit number, so it is capped at 2147483647 to keep it
  // from turning negative.
  r = audio->write(0, std::int32_t(std::min<std::uint32_t>(n, 0x7FFFFFFF)), samples.data(), samples.size(), 0);
  if (r != AVIERR_OK) failAssertion("StreamWrite failed. Err: $" + hex8(r));
}

}  // namespace velmo::components
