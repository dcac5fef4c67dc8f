/*
 * Turns device pictures into tightly packed bottom-up BGR of the same size. create() chooses by
 * pixel format: RawConverter lays plane pointers over the caller's bytes, MjpegConverter decodes
 * into a frame first, and both finish in Scaler, which converts the colours and flips the rows.
 * The library contexts are kept from picture to picture without locking, so a converter serves one
 * thread at a time.
 */
#include "platform/capture/convert.h"

#include <linux/videodev2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace velmo::capture {

namespace {

AVPixelFormat rawFormat(uint32_t v4l2) {
  switch (v4l2) {
    case V4L2_PIX_FMT_BGR24: return AV_PIX_FMT_BGR24;
    case V4L2_PIX_FMT_RGB24: return AV_PIX_FMT_RGB24;
    case V4L2_PIX_FMT_YUYV: return AV_PIX_FMT_YUYV422;
    case V4L2_PIX_FMT_UYVY: return AV_PIX_FMT_UYVY422;
    case V4L2_PIX_FMT_YUV420: return AV_PIX_FMT_YUV420P;
    case V4L2_PIX_FMT_YVU420: return AV_PIX_FMT_YUV420P;  // planes swapped below
    case V4L2_PIX_FMT_NV12: return AV_PIX_FMT_NV12;
    // Doubles as the "unsupported" answer for supports() and create().
    default: return AV_PIX_FMT_NONE;
  }
}

// Scales one picture into the output, writing the rows bottom-up.
class Scaler {
public:
  ~Scaler() { sws_freeContext(context_); }
  bool scale(const uint8_t* const planes[4], const int strides[4], AVPixelFormat format, int width, int height,
             Picture& out) {
    // Reuses the context while size and format stay the same and replaces it otherwise. Input and
    // output sizes are equal, so the simple point filter is enough.
    context_ = sws_getCachedContext(context_, width, height, format, width, height, AV_PIX_FMT_BGR24, SWS_POINT,
                                    nullptr, nullptr, nullptr);
    if (!context_) return false;
    out.width = width;
    out.height = height;
    out.bgr.resize(std::size_t(width) * height * 3);
    // Starts at the last row and steps backwards. At 320x240 a row is 960 bytes, so the top row
    // goes to offset 239 * 960 = 229440 and the bottom row to 0.
    uint8_t* dst[4] = {out.bgr.data() + std::size_t(height - 1) * width * 3, nullptr, nullptr, nullptr};
    int dstStride[4] = {-width * 3, 0, 0, 0};
    return sws_scale(context_, planes, strides, 0, height, dst, dstStride) == height;
  }

private:
  SwsContext* context_ = nullptr;
};

class RawConverter : public PictureConverter {
public:
  RawConverter(uint32_t v4l2, int width, int height)
      : v4l2_(v4l2), format_(rawFormat(v4l2)), width_(width), height_(height) {}
  bool convert(const uint8_t* data, std::size_t length, Picture& out) override {
    // Alignment 1 means rows without padding: YUYV at 320x240 needs 320 * 240 * 2 = 153600 bytes.
    // Longer data is accepted and the rest ignored.
    const int needed = av_image_get_buffer_size(format_, width_, height_, 1);
    if (needed <= 0 || length < std::size_t(needed)) return false;
    uint8_t* planes[4];
    int strides[4];
    // Copies nothing; the planes point into data, which must stay valid until scale() returns.
    av_image_fill_arrays(planes, strides, data, format_, width_, height_, 1);
    // YVU420 stores V before U, while the scaler expects U first. Both planes have the same
    // stride, so the strides need no swap.
    if (v4l2_ == V4L2_PIX_FMT_YVU420) std::swap(planes[1], planes[2]);
    return scaler_.scale(planes, strides, format_, width_, height_, out);
  }

private:
  uint32_t v4l2_;
  AVPixelFormat format_;
  int width_, height_;
  Scaler scaler_;
};

class MjpegConverter : public PictureConverter {
public:
  // Does not report failure itself: whatever could not be made stays null, and ok() tells
  // create().
  MjpegConverter(int width, int height) : width_(width), height_(height) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec) context_ = avcodec_alloc_context3(codec);
    if (context_ && avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~MjpegConverter() override {
    // These calls accept null members, so a half-built converter is destroyed the same way.
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return context_ && packet_ && frame_; }
  bool convert(const uint8_t* data, std::size_t length, Picture& out) override {
    // The 64 MiB limit also keeps the length within the packet's int size.
    if (!ok() || length == 0 || length > 64u * 1024 * 1024) return false;
    // The packet only borrows the caller's bytes; the cast is needed because its data field is not
    // const.
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = int(length);
    if (avcodec_send_packet(context_, packet_) < 0) return false;
    if (avcodec_receive_frame(context_, frame_) < 0) return false;
    bool done = false;
    // A picture of another size than agreed is refused, and out is left untouched.
    if (frame_->width == width_ && frame_->height == height_)
      done = scaler_.scale(frame_->data, frame_->linesize, AVPixelFormat(frame_->format), width_, height_, out);
    // Releases the frame's buffers whether or not the picture was usable.
    av_frame_unref(frame_);
    return done;
  }

private:
  int width_, height_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  Scaler scaler_;
};

}  // namespace

bool PictureConverter::supports(uint32_t v4l2PixelFormat) {
  return v4l2PixelFormat == V4L2_PIX_FMT_MJPEG || rawFormat(v4l2PixelFormat) != AV_PIX_FMT_NONE;
}

std::unique_ptr<PictureConverter> PictureConverter::create(uint32_t v4l2PixelFormat, int width, int height) {
  // With both sides at most 8192, a BGR picture takes up to 8192 * 8192 * 3 = 201326592 bytes,
  // which still fits an int.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return nullptr;
  if (v4l2PixelFormat == V4L2_PIX_FMT_MJPEG) {
    auto converter = std::make_unique<MjpegConverter>(width, height);
    if (!converter->ok()) return nullptr;
    return converter;
  }
  if (rawFormat(v4l2PixelFormat) == AV_PIX_FMT_NONE) return nullptr;
  return std::make_unique<RawConverter>(v4l2PixelFormat, width, height);
}

}  // namespace velmo::capture
