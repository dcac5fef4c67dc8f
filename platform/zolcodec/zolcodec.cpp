/*
 * Puts a small C interface over libavcodec and libswscale, with at most one H.263+ encoder and one
 * H.263 decoder held in process-wide pointers. An init call builds a codec and hands out raw
 * addresses inside it; the caller fills the input buffer, calls an encode or decode function and
 * reads the output buffer. Encoding turns the bottom-up BGR picture into a YUV frame and then a
 * packet, while decoding sends the packet's picture through BgrScaler. The addresses end with
 * their codec, at its free or at the next successful init, and calls on one codec must come one at
 * a time.
 */
#include "platform/zolcodec/zolcodec.h"

#include "platform/zolcodec/bgrScaler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace velmo::zolcodec {
namespace {

// H.263+ custom picture formats reach 2048 x 1152 in steps of 4.
constexpr int kMaxWidth = 2048;
constexpr int kMaxHeight = 1152;
// Input pictures the encoder may still hold a reference to, plus the one being filled.
constexpr std::size_t kInputFrames = 4;

// The libav free functions take the address of a pointer and null it, so the deleters pass their
// own by-value copy.
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// Drops one reference only: the memory lasts until other holders, such as a packet kept inside the
// decoder, let go as well.
struct BufferFree {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferFree>;

// A level of 0 gives 2, 12 stays 12 and 40 gives 31.
int quantiserFor(int32_t level) { return std::clamp<int32_t>(level, 2, 31); }

// Corrupt frames from the network would otherwise fill stderr.
void quietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Bottom-up BGR rows: the first row in memory is the bottom of the picture.
const uint8_t* topRow(const uint8_t* picture, int width, int height) {
  // For 176 x 144 the offset is 143 x 528 = 75,504 bytes; reading from there with a stride of -528
  // walks the picture from top to bottom.
  return picture + static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(width) * 3;
}

class Encoder {
public:
  static std::unique_ptr<Encoder> create(int width, int height) {
    // Checked before anything is allocated, which bounds the BGR picture at 2048 x 1152 x 3 =
    // 7,077,888 bytes and keeps the int strides far from overflow.
    if (width <= 0 || height <= 0 || width > kMaxWidth || height > kMaxHeight || width % 4 != 0 || height % 4 != 0) {
      return nullptr;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H263P);
    if (codec == nullptr) return nullptr;
    auto encoder = std::unique_ptr<Encoder>(new Encoder(width, height));
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return nullptr;
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    // With no B-frames and one thread a picture's packet is ready right after its send; encode
    // relies on this, as it tries to receive just once.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    // The caller alone places key frames: no scene-change or interval intra pictures.
    ctx->gop_size = INT_MAX / 2;
    ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // lifts the 600-frame interval cap
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // Quality is given in lambda units, hence the factor. This is the starting value; encode sets
    // the quality again on each frame.
    ctx->global_quality = FF_QP2LAMBDA * encoder->quantiser_;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "sc_threshold", "1000000000", 0);
    const int opened = avcodec_open2(ctx.get(), codec, &options);
    // The open leaves options it did not recognise in the dictionary, so it is freed whether or
    // not the open succeeded.
    av_dict_free(&options);
    if (opened < 0) return nullptr;
    encoder->ctx_ = std::move(ctx);

    for (auto& frame : encoder->frames_) {
      frame.reset(av_frame_alloc());
      if (!frame) return nullptr;
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = width;
      frame->height = height;
      if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    }
    encoder->packet_.reset(av_packet_alloc());
    // Both sides have the same size, so this converts colour only; the vertical flip comes from
    // the negative stride in encode.
    encoder->toYuv_.reset(sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!encoder->packet_ || !encoder->toYuv_) return nullptr;
    return encoder;
  }

  // The vectors are never resized after construction, so the addresses given to the caller hold
  // for the encoder's whole life.
  uint8_t* input() { return input_.data(); }
  uint8_t* output() { return output_.data(); }
  void setQuantiser(int q) { quantiser_ = q; }

  int32_t encode(bool keyFrame) {
    AVFrame* frame = writableFrame();
    if (frame == nullptr) return 0;
    const uint8_t* source[1] = {topRow(input_.data(), width_, height_)};
    const int sourceStride[1] = {-width_ * 3};
    sws_scale(toYuv_.get(), source, sourceStride, 0, height_, frame->data, frame->linesize);
    // NONE leaves the choice to the encoder, which predicts from the previous picture; the first
    // picture is coded intra either way, having nothing to predict from.
    frame->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->quality = FF_QP2LAMBDA * quantiser_;
    // Timestamps must keep rising. The counter moves on even when the send fails, so no value is
    // offered twice.
    frame->pts = pts_++;
    if (avcodec_send_frame(ctx_.get(), frame) < 0) return 0;
    int32_t bytes = 0;
    if (avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      // A packet that exactly fills the output buffer is accepted; a larger one is not copied and
      // the call returns 0.
      if (packet_->size > 0 && packet_->size <= static_cast<int>(output_.size())) {
        std::memcpy(output_.data(), packet_->data, static_cast<std::size_t>(packet_->size));
        bytes = packet_->size;
      }
      av_packet_unref(packet_.get());
    }
    return bytes;
  }

private:
  Encoder(int width, int height)
      : width_(width),
        height_(height),
        input_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3),
        output_(static_cast<std::size_t>(kZolCodecCodedFrameCapacity)) {}

  // A picture the encoder no longer references, so that no frame needs a new buffer.
  AVFrame* writableFrame() {
    // Writable means that nobody else holds a reference to the frame's buffers, so filling it
    // cannot alter a picture the encoder still predicts from.
    for (auto& frame : frames_) {
      if (av_frame_is_writable(frame.get())) return frame.get();
    }
    // With every frame still held, the first one gets fresh buffers and the encoder keeps the old
    // ones.
    return av_frame_make_writable(frames_[0].get()) == 0 ? frames_[0].get() : nullptr;
  }

  int width_;
  int height_;
  int quantiser_ = 5;
  int64_t pts_ = 0;
  CodecContextPtr ctx_;
  std::array<FramePtr, kInputFrames> frames_;
  PacketPtr packet_;
  SwsPtr toYuv_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
};

class Decoder {
public:
  static std::unique_ptr<Decoder> create(int width, int height) {
    // No multiple of 4 is asked for here: this is the size of the output picture, and the stream
    // brings its own.
    if (width <= 0 || height <= 0 || width > kMaxWidth || height > kMaxHeight) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
    if (codec == nullptr) return nullptr;
    auto decoder = std::unique_ptr<Decoder>(new Decoder(width, height));
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return nullptr;
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    decoder->ctx_ = std::move(ctx);
    // Reference-counted so that packets can share it without a copy, and longer than the capacity
    // by the padding libavcodec requires after the data.
    decoder->input_.reset(av_buffer_allocz(kZolCodecCodedFrameCapacity + AV_INPUT_BUFFER_PADDING_SIZE));
    decoder->frame_.reset(av_frame_alloc());
    decoder->packet_.reset(av_packet_alloc());
    decoder->toBgr_ = BgrScaler::create(width, height);
    if (!decoder->input_ || !decoder->frame_ || !decoder->packet_ || !decoder->toBgr_) return nullptr;
    return decoder;
  }

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  uint8_t* input() { return input_->data; }
  uint8_t* output() { return output_.data(); }

  int32_t decode(int32_t length) {
    if (length <= 0 || length > kZolCodecCodedFrameCapacity) return 0;
    // The bit reader looks past the end; the padding must read as zeros.
    std::memset(input_->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // The packet gets its own reference, which the unref below drops again; input_ keeps the
    // buffer alive for the next frame.
    packet_->buf = av_buffer_ref(input_.get());
    if (packet_->buf == nullptr) return 0;
    packet_->data = input_->data;
    packet_->size = length;
    int sent = avcodec_send_packet(ctx_.get(), packet_.get());
    if (sent == AVERROR(EAGAIN)) {
      // Left-overs of an earlier bad frame: start clean rather than fall out of step.
      avcodec_flush_buffers(ctx_.get());
      // A refused send leaves the packet with the caller, so the same one can be offered again.
      // There is one retry only.
      sent = avcodec_send_packet(ctx_.get(), packet_.get());
    }
    av_packet_unref(packet_.get());
    if (sent < 0) return 0;

    // A packet is one picture; what a broken one leaves behind is flushed on the next send.
    if (avcodec_receive_frame(ctx_.get(), frame_.get()) < 0) return 0;
    const int32_t result = toBgr_->scale(frame_.get(), output_.data()) ? 1 : 0;
    av_frame_unref(frame_.get());
    return result;
  }

private:
  // The zeros make the output black before the first picture. The slack takes what the scaler
  // writes past the end: 176 x 144 needs 76,032 bytes plus the slack.
  Decoder(int width, int height)
      : output_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 + BgrScaler::kTargetSlack, 0) {}

  CodecContextPtr ctx_;
  BufferPtr input_;
  FramePtr frame_;
  PacketPtr packet_;
  std::unique_ptr<BgrScaler> toBgr_;  // scales into output_, which has the scaler's slack
  std::vector<uint8_t> output_;
};

enum class Started { None, Encoder, Decoder };

// The library's process-wide codecs, as its callers expect.
std::unique_ptr<Encoder> gEncoder;
std::unique_ptr<Decoder> gDecoder;
// Decides whether CodecSetLevel has any effect. Freeing a codec does not reset it, so after
// encoder, then decoder, levels are ignored until an encoder is started again, even if the decoder
// has been freed.
std::atomic<Started> gStartedLast{Started::None};

// A new codec replaces the running one only once it has started.
template <class Codec>
int32_t startCodec(std::unique_ptr<Codec>& running, Started which, uint8_t** inputBuffer, uint8_t** outputBuffer,
                   int32_t width, int32_t height) {
  if (inputBuffer == nullptr || outputBuffer == nullptr) return 0;
  quietLibav();
  // Built aside first, so a failure returns with the running codec and the caller's two pointers
  // unchanged.
  auto codec = Codec::create(width, height);
  if (!codec) return 0;
  // Destroys the previous codec of this kind, and with it the buffers whose addresses an earlier
  // init gave out.
  running = std::move(codec);
  *inputBuffer = running->input();
  *outputBuffer = running->output();
  gStartedLast = which;
  return 1;
}

}  // namespace
}  // namespace velmo::zolcodec

using namespace velmo::zolcodec;

#pragma GCC visibility push(default)
extern "C" {

int32_t CodecInitEncoder(uint8_t** inputBuffer, uint8_t** outputBuffer, int32_t width, int32_t height) {
  return startCodec(gEncoder, Started::Encoder, inputBuffer, outputBuffer, width, height);
}

// The new quantiser applies from the next encoded picture. The pointer is tested too, since the
// encoder may have been freed after it was started last.
void CodecSetLevel(int32_t level) {
  // The decoder has no quality setting.
  if (gStartedLast == Started::Encoder && gEncoder) gEncoder->setQuantiser(quantiserFor(level));
}

// Does nothing when no encoder runs, so it may be called twice.
void CodecFreeEncoder() { gEncoder.reset(); }

int32_t CodecEncodeKeyFrame() { return gEncoder ? gEncoder->encode(true) : 0; }

int32_t CodecEncodeInterFrame() { return gEncoder ? gEncoder->encode(false) : 0; }

int32_t CodecInitDecoder(uint8_t** inputBuffer, uint8_t** outputBuffer, int32_t width, int32_t height) {
  return startCodec(gDecoder, Started::Decoder, inputBuffer, outputBuffer, width, height);
}

// Without a decoder the answer is 0, the same as for a frame that gave no picture.
int32_t CodecDecodeFrame(int32_t length) { return gDecoder ? gDecoder->decode(length) : 0; }

void CodecFreeDecoder() { gDecoder.reset(); }

}  // extern "C"
#pragma GCC visibility pop
