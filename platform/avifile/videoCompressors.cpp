/*
 * Uncompressed frames are turned into Motion JPEG on their way into an AVI stream. The registry
 * holds factories, and makeCompressedStream picks the first compressor whose code and input format
 * match, then wraps it with the raw stream in a CompressedStream. On that stream setFormat must
 * succeed before write: it stores the input header and gives the raw stream the coded format
 * instead. Each write then compresses one frame into a reused buffer and passes the result on with
 * its key frame flag.
 */
#include "platform/avifile/videoCompressors.h"

#include <algorithm>

#include "platform/avifile/fourcc.h"
#include "platform/image/imageFiles.h"

namespace velmo::avifile {

namespace {

// The bytes are joined as unsigned, so the top byte can be shifted into the sign bit, and then
// converted: FF FF FF FF gives -1. Bitmap heights need the sign, as it tells the row order.
std::int32_t le32s(const std::uint8_t* p) {
  return std::int32_t(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                      (std::uint32_t(p[3]) << 24));
}

constexpr std::uint32_t kMjpg = fourcc('M', 'J', 'P', 'G');

// Motion JPEG: every frame a baseline JPEG, so every frame is a key frame.
class MjpegCompressor : public VideoCompressor {
public:
  CompressorInfo info() const override {
    return {kCompressorTypeVideo, kMjpg, "Motion JPEG", "Motion JPEG (libjpeg)"};
  }
  // Accepts uncompressed single-plane frames of 24 or 32 bits in either row order. The 65500 bound
  // is libjpeg's own limit on a side.
  HResult compressQuery(const BitmapInfoHeader& in) const override {
    bool depth = in.bitCount == 24 || in.bitCount == 32;
    int h = in.height < 0 ? -in.height : in.height;
    bool size = in.width > 0 && in.width <= 65500 && h > 0 && h <= 65500;
    return depth && size && in.compression == 0 && in.planes == 1 ? AVIERR_OK : AVIERR_BADFORMAT;
  }
  // The coded format has a positive height whatever the input's row order, and 24 bits even for
  // 32-bit input. The image size is that of unpadded 24-bit pixels, not of the JPEG data: 320 x
  // 240 gives 230400.
  BitmapInfoHeader outputFormat(const BitmapInfoHeader& in) const override {
    BitmapInfoHeader out;
    out.width = in.width;
    out.height = in.height < 0 ? -in.height : in.height;
    out.bitCount = 24;
    out.compression = kMjpg;
    out.sizeImage = std::uint32_t(out.width) * std::uint32_t(out.height) * 3;
    return out;
  }
  HResult compress(const BitmapInfoHeader& in, const std::uint8_t* bits, std::int32_t quality,
                   std::vector<std::uint8_t>& out, bool& keyFrame) override {
    if (compressQuery(in) != AVIERR_OK) return AVIERR_BADFORMAT;
    // The stride is kept signed because it is negated for bottom-up frames.
    std::ptrdiff_t stride = std::ptrdiff_t(image::dibStride(in.width, in.bitCount));
    int h = in.height < 0 ? -in.height : in.height;
    // Positive heights are bottom-up: the top row is the last in memory.
    const std::uint8_t* top = in.height > 0 ? bits + (h - 1) * stride : bits;
    // For a bottom-up frame of 240 rows, top is bits + 239 * stride and each step goes back one
    // stride, so the encoder still receives the rows from top to bottom.
    std::ptrdiff_t step = in.height > 0 ? -stride : stride;
    // Rounds the 0..10000 scale to the nearest JPEG quality: 7549 gives 75 and 7550 gives 76. A
    // quality of 0 becomes 1, the lowest the clamp lets through.
    int jpegQuality = std::clamp(int((quality + 50) / 100), 1, 100);
    out = image::encodeJpegRows(top, step, in.width, h, in.bitCount, jpegQuality);
    keyFrame = true;
    return out.empty() ? AVIERR_CANTCOMPRESS : AVIERR_OK;
  }
};

// Shares ownership of the raw stream and is the sole owner of its compressor.
class CompressedStream : public AviStream {
public:
  CompressedStream(std::shared_ptr<AviStream> raw, std::unique_ptr<VideoCompressor> compressor,
                   const AviCompressOptions& options)
      : raw_(std::move(raw)), compressor_(std::move(compressor)), options_(options) {}

  // Takes the uncompressed format and gives the raw stream the compressor's output format in its
  // place. Only the fixed header is read; a colour table after it is ignored.
  HResult setFormat(std::int64_t position, const std::uint8_t* format, std::size_t size) override {
    if (size < BitmapInfoHeader::kBytes) return AVIERR_BADFORMAT;
    input_ = readInfoHeader(format);
    if (compressor_->compressQuery(input_) != AVIERR_OK) return AVIERR_BADFORMAT;
    std::uint8_t coded[BitmapInfoHeader::kBytes];
    compressor_->outputFormat(input_).writeTo(coded);
    HResult r = raw_->setFormat(position, coded, sizeof coded);
    // Set only once the raw stream has accepted the format, because write() refuses frames until
    // then.
    if (r == AVIERR_OK) formatSet_ = true;
    return r;
  }
  // Takes exactly one frame a call. The caller's flags are ignored, since the compressor decides
  // what is a key frame.
  HResult write(std::int64_t position, std::int32_t samples, const std::uint8_t* data, std::size_t size,
                std::uint32_t) override {
    if (!formatSet_) return AVIERR_BADFORMAT;
    if (samples != 1 || size < std::size_t(input_.sizeImage)) return AVIERR_BADSIZE;
    bool key = false;
    HResult r = compressor_->compress(input_, data, std::int32_t(options_.quality), coded_, key);
    if (r != AVIERR_OK) return r;
    return raw_->write(position, 1, coded_.data(), coded_.size(), key ? AVIIF_KEYFRAME : 0);
  }
  AviStreamInfo info() const override { return raw_->info(); }

private:
  std::shared_ptr<AviStream> raw_;
  std::unique_ptr<VideoCompressor> compressor_;
  AviCompressOptions options_;
  BitmapInfoHeader input_;
  bool formatSet_ = false;
  std::vector<std::uint8_t> coded_;
};

}  // namespace

// The caller must supply at least BitmapInfoHeader::kBytes readable bytes; no length is passed or
// checked here.
BitmapInfoHeader readInfoHeader(const std::uint8_t* b) {
  BitmapInfoHeader h;
  h.size = std::uint32_t(le32s(b));
  h.width = le32s(b + 4);
  h.height = le32s(b + 8);
  h.planes = std::uint16_t(b[12] | (b[13] << 8));
  h.bitCount = std::uint16_t(b[14] | (b[15] << 8));
  h.compression = std::uint32_t(le32s(b + 16));
  h.sizeImage = std::uint32_t(le32s(b + 20));
  h.xPelsPerMeter = le32s(b + 24);
  h.yPelsPerMeter = le32s(b + 28);
  h.clrUsed = std::uint32_t(le32s(b + 32));
  h.clrImportant = std::uint32_t(le32s(b + 36));
  // Uncompressed headers may leave the image size at zero, so it is worked out from the row stride
  // and the height without its sign: 320 x -240 at 24 bits gives 960 * 240 = 230400. A compressed
  // format keeps its zero.
  if (h.sizeImage == 0 && h.compression == 0) {
    int rows = h.height < 0 ? -h.height : h.height;
    h.sizeImage = std::uint32_t(image::dibStride(h.width, h.bitCount) * std::size_t(rows));
  }
  return h;
}

std::unique_ptr<VideoCompressor> makeMjpegCompressor() { return std::make_unique<MjpegCompressor>(); }

// Built once, on first use, and then handed out as const, so nothing can be added to the shared
// list afterwards. The order of the add() calls sets the index of each compressor.
std::shared_ptr<const CompressorRegistry> CompressorRegistry::installed() {
  static const std::shared_ptr<const CompressorRegistry> registry = [] {
    auto r = std::make_shared<CompressorRegistry>();
    r->add(makeMjpegCompressor);
    return r;
  }();
  return registry;
}

bool CompressorRegistry::info(std::uint32_t fccType, int index, CompressorInfo& out) const {
  if (index < 0 || index > kMaxIndex || std::size_t(index) >= factories_.size()) return false;
  if (fccType != kCompressorTypeVideo) return false;
  // The list holds factories, so a temporary compressor is made just to ask for its description.
  out = factories_[std::size_t(index)]()->info();
  return true;
}

std::unique_ptr<VideoCompressor> CompressorRegistry::open(int index) const {
  if (index < 0 || std::size_t(index) >= factories_.size()) return nullptr;
  return factories_[std::size_t(index)]();
}

// Tries the factories in the order they were added and returns the very instance that accepted the
// format; those that do not match are destroyed along the way.
std::unique_ptr<VideoCompressor> CompressorRegistry::locate(std::uint32_t fccType, std::uint32_t fccHandler,
                                                            const BitmapInfoHeader& input) const {
  if (fccType != kCompressorTypeVideo) return nullptr;
  for (const Factory& make : factories_) {
    std::unique_ptr<VideoCompressor> c = make();
    if (c->info().fccHandler == fccHandler && c->compressQuery(input) == AVIERR_OK) return c;
  }
  return nullptr;
}

// Pass different variables for raw and out: out is cleared first, so that every failure leaves it
// null. The format in the options serves to choose the compressor; the new stream still needs its
// own setFormat call before frames can be written.
HResult makeCompressedStream(const std::shared_ptr<AviStream>& raw, const AviCompressOptions& options,
                             const CompressorRegistry& registry, std::shared_ptr<AviStream>& out) {
  out.reset();
  if (!raw) return AVIERR_BADHANDLE;
  // Must come before readInfoHeader, which reads the whole fixed header unchecked.
  if (options.format.size() < BitmapInfoHeader::kBytes) return AVIERR_BADFORMAT;
  std::unique_ptr<VideoCompressor> c = registry.locate(kCompressorTypeVideo, options.fccHandler,
                                                       readInfoHeader(options.format.data()));
  if (!c) return AVIERR_NOCOMPRESSOR;
  out = std::make_shared<CompressedStream>(raw, std::move(c), options);
  return AVIERR_OK;
}

}  // namespace velmo::avifile
