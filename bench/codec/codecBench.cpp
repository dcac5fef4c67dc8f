// Codec and session-protocol figures: H.263 encode and decode at the server's sizes through the
// codec bridge (loaded as the viewer loads it) and straight on libavcodec with the same
// settings and frames, and the reassembly of a stream of frame messages.
//
// Prints each benchmark, then the bridge's share of the direct throughput (target: at least
// 90%) and the reassembly rate (target: at least 1 GB/s).

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/common/collectingReporter.h"
#include "codec_bridge/zolvideoextLibrary.h"
#include "contract/session/SessionProtocol.h"
#include "tests/support/syntheticPicture.h"

namespace {

using velmo::codec_bridge::ZolVideoExtLibrary;
using velmo::test_support::syntheticPicture;

// A multiple of the key frame interval, so pictures 0 and 25 are key frames and the step from 49
// back to 0 lands on one. A decoder can therefore go round the coded frames without a break in
// prediction.
constexpr int kFrames = 50;  // distinct pictures cycled through
constexpr int kKeyFrameInterval = 25;
// Given to the bridge as its level and to libavcodec as the quantiser; the two must agree for the
// comparison to be fair.
constexpr int kLevel = 5;

struct Size {
  int width, height;
};
// main registers and prints the benchmarks from this one list, so a size added here appears in
// both.
constexpr Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}};

const std::vector<std::vector<uint8_t>>& pictures(int width, int height) {
  // Kept for the whole run, so making the pictures costs time once per size. A map's elements stay
  // where they are when others are added, so the returned references remain valid.
  static std::map<int, std::vector<std::vector<uint8_t>>> cache;
  // The key joins both sides, 320x240 giving 3200240, and is unique while heights stay below
  // 10000.
  auto& frames = cache[width * 10000 + height];
  if (frames.empty()) {
    for (int i = 0; i < kFrames; ++i) frames.push_back(syntheticPicture(width, height, i));
  }
  return frames;
}

ZolVideoExtLibrary& bridge() {
  // Loaded on first use and shared by all the benchmarks, so its encoder and decoder state carries
  // over from one to the next unless ended. A failed load ends the program, since nothing could be
  // compared.
  static std::unique_ptr<ZolVideoExtLibrary> library = [] {
    std::string error;
    auto loaded = ZolVideoExtLibrary::open(&error);
    if (!loaded) {
      std::fprintf(stderr, "codec bridge: %s\n", error.c_str());
      std::exit(1);
    }
    return loaded;
  }();
  return *library;
}

// libavcodec used the plain way, with the codec library's settings. Like the bridge, it takes
// each picture into a buffer of its own before converting it, so both read warm pictures.
class DirectEncoder {
public:
  DirectEncoder(int width, int height)
      : width_(width), height_(height), staging_(static_cast<std::size_t>(width) * height * 3) {
    // The H.263+ encoder is needed because libavcodec's plain H.263 one takes only the standard
    // picture sizes, which 160x120 and 320x240 are not.
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H263P);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = width;
    ctx_->height = height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, 25};
    ctx_->max_b_frames = 0;
    ctx_->thread_count = 1;
    // An interval this long keeps the encoder from placing key frames by itself; encode() asks for
    // them picture by picture.
    ctx_->gop_size = INT_MAX / 2;
    // Without this level of compliance, libavcodec's encoder would cut the long key frame interval
    // down to 600.
    ctx_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    // Fixes the quantiser instead of aiming at a bit rate. The quality is given in lambda units,
    // 118 to a quantiser step, so level 5 becomes 590.
    ctx_->flags |= AV_CODEC_FLAG_QSCALE;
    ctx_->global_quality = FF_QP2LAMBDA * kLevel;
    AVDictionary* options = nullptr;
    // A threshold this high stops a scene change from turning a predicted picture into a key
    // frame.
    av_dict_set(&options, "sc_threshold", "1000000000", 0);
    avcodec_open2(ctx_, codec, &options);
    // Opening leaves the options it did not use in the dictionary, which still belongs to the
    // caller.
    av_dict_free(&options);
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    // The buffer is sized from the format, width and height, so these must be set first.
    av_frame_get_buffer(frame_, 0);
    packet_ = av_packet_alloc();
    sws_ = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                          nullptr, nullptr);
  }
  ~DirectEncoder() {
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Codes one picture and returns its coded size, or 0 if the encoder gave no packet. The picture
  // must hold at least width * height * 3 bytes, as that many are copied.
  int encode(const uint8_t* bgrBottomUp, bool key) {
    std::memcpy(staging_.data(), bgrBottomUp, staging_.size());
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // buffer of its own before it is overwritten.
    av_frame_make_writable(frame_);
    // Rows are stored bottom first, so reading starts at the last one and steps backwards. At
    // 320x240 it begins at byte 239 * 960 = 229440 with a stride of -960.
    const uint8_t* src[1] = {staging_.data() + static_cast<std::size_t>(height_ - 1) * width_ * 3};
    const int stride[1] = {-width_ * 3};
    sws_scale(sws_, src, stride, 0, height_, frame_->data, frame_->linesize);
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame_->quality = FF_QP2LAMBDA * kLevel;
    // The encoder expects timestamps that rise with every frame.
    frame_->pts = pts_++;
    int bytes = 0;
    // With no B-frames and one thread, each picture gives its packet at once, so one receive per
    // send is enough.
    if (avcodec_send_frame(ctx_, frame_) == 0 && avcodec_receive_packet(ctx_, packet_) == 0) {
      // The size is read first because unreferencing the packet clears it.
      bytes = packet_->size;
      av_packet_unref(packet_);
    }
    return bytes;
  }

private:
  int width_, height_;
  std::vector<uint8_t> staging_;
  int64_t pts_ = 0;
  AVCodecContext* ctx_;
  AVFrame* frame_;
  AVPacket* packet_;
  SwsContext* sws_;
};

class DirectDecoder {
public:
  DirectDecoder(int width, int height) : width_(width), height_(height) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~DirectDecoder() {
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Decodes one frame into a bottom-up BGR picture of the constructor's size; on failure it
  // returns false and leaves the output untouched. The length leaves out the padding, which must
  // still follow the data because libavcodec may read past the end.
  bool decode(const std::vector<uint8_t>& paddedFrame, int length, uint8_t* bgrBottomUp) {
    // The packet only borrows the bytes and has no buffer of its own, so freeing it later does not
    // free the caller's frame.
    packet_->data = const_cast<uint8_t*>(paddedFrame.data());
    packet_->size = length;
    if (avcodec_send_packet(ctx_, packet_) < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return false;
    // The decoded size and format are known only now. The converter is made on the first frame and
    // reused while these stay the same.
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                                width_, height_, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* dst[1] = {bgrBottomUp + static_cast<std::size_t>(height_ - 1) * width_ * 3};
    const int stride[1] = {-width_ * 3};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
    av_frame_unref(frame_);
    return true;
  }

private:
  int width_, height_;
  AVCodecContext* ctx_;
  AVFrame* frame_;
  AVPacket* packet_;
  // Stays null until a frame is decoded; freeing a null converter does nothing.
  SwsContext* sws_ = nullptr;
};

// The coded frames of the pictures, key frames at the interval, each with decoder padding.
const std::vector<std::vector<uint8_t>>& codedFrames(int width, int height, std::vector<int>& lengths) {
  static std::map<int, std::pair<std::vector<std::vector<uint8_t>>, std::vector<int>>> cache;
  auto& entry = cache[width * 10000 + height];
  if (entry.first.empty()) {
    DirectEncoder encoder(width, height);
    std::vector<char> out(kZolMaxCodedFrameBytes);
    // The frames are coded through the bridge, so both decoders are later given the very same
    // stream.
    bridge().StartEncoder(kLevel, width, height);
    for (int i = 0; i < kFrames; ++i) {
      const auto& picture = pictures(width, height)[static_cast<std::size_t>(i)];
      // The pictures must be coded in order, as those between key frames are predicted from the
      // ones before.
      const int n = bridge().Encode(i % kKeyFrameInterval == 0, picture.data(), out.data(),
                                    static_cast<int32_t>(picture.size()));
      std::vector<uint8_t> padded(out.begin(), out.begin() + n);
      // The zeros are added after the coded bytes and the length is kept apart: with 64 bytes of
      // padding, a frame of 1000 is stored as 1064 and its length stays 1000.
      padded.resize(static_cast<std::size_t>(n) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      entry.first.push_back(std::move(padded));
      entry.second.push_back(n);
    }
    bridge().EndEncoder();
  }
  // The lengths are copied out, while the frames are returned by reference to the cache.
  lengths = entry.second;
  return entry.first;
}

// Times one call, in nanoseconds.
template <class Call>
int64_t timed(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Runs both, taking turns at going first so that neither always finds the caches warm.
template <class Bridge, class Direct>
void runPair(int i, Bridge& viaBridge, Direct& viaDirect, int64_t& bridgeNs, int64_t& directNs) {
  if (i % 2 == 0) {
    bridgeNs += timed(viaBridge);
    directNs += timed(viaDirect);
  } else {
    directNs += timed(viaDirect);
    bridgeNs += timed(viaBridge);
  }
}

// Each iteration codes the same frame through the bridge and straight on libavcodec, so that
// both see the same machine load; the counters give both rates and the bridge's share.
void setPairCounters(benchmark::State& state, int64_t bridgeNs, int64_t directNs) {
  const double frames = static_cast<double>(state.iterations());
  const double bridgeRate = frames / (static_cast<double>(bridgeNs) / 1e9);
  const double directRate = frames / (static_cast<double>(directNs) / 1e9);
  state.counters["bridge_fps"] = bridgeRate;
  state.counters["direct_fps"] = directRate;
  // The frame count cancels out, so the share is direct time over bridge time: 2.0 ms a frame
  // against 1.9 gives 500 and 526 frames a second, or 95%.
  state.counters["share_pct"] = 100.0 * bridgeRate / directRate;
}

void EncodePair(benchmark::State& state, Size size) {
  const auto& frames = pictures(size.width, size.height);
  std::vector<char> out(kZolMaxCodedFrameBytes + 1);
  auto& b = bridge();
  // The library calls this function several times with different iteration counts, so the shared
  // encoder is ended and started afresh. With i back at 0, both encoders then begin with a key
  // frame.
  b.EndEncoder();
  b.StartEncoder(kLevel, size.width, size.height);
  DirectEncoder direct(size.width, size.height);
  int64_t bridgeNs = 0, directNs = 0;
  int i = 0;
  // The benchmark's own time spans both codecs and the clock readings, so only the counters tell
  // them apart.
  for (auto _ : state) {
    const auto& picture = frames[static_cast<std::size_t>(i % kFrames)];
    const bool key = i % kKeyFrameInterval == 0;
    auto viaBridge = [&] {
      benchmark::DoNotOptimize(b.Encode(key, picture.data(), out.data(), static_cast<int32_t>(picture.size())));
    };
    auto viaDirect = [&] { benchmark::DoNotOptimize(direct.encode(picture.data(), key)); };
    runPair(i, viaBridge, viaDirect, bridgeNs, directNs);
    ++i;
  }
  b.EndEncoder();
  setPairCounters(state, bridgeNs, directNs);
}

void DecodePair(benchmark::State& state, Size size) {
  std::vector<int> lengths;
  // Fetched before the decoder starts and the timing begins, so coding the frames on first use is
  // not measured.
  const auto& coded = codedFrames(size.width, size.height, lengths);
  std::vector<uint8_t> bridgePicture(static_cast<std::size_t>(size.width) * size.height * 3);
  std::vector<uint8_t> directPicture(bridgePicture.size());
  auto& b = bridge();
  b.StartDecoder(kLevel, size.width, size.height);
  DirectDecoder direct(size.width, size.height);
  int64_t bridgeNs = 0, directNs = 0;
  int i = 0;
  for (auto _ : state) {
    const auto k = static_cast<std::size_t>(i % kFrames);
    auto viaBridge = [&] { benchmark::DoNotOptimize(b.Decode(coded[k].data(), bridgePicture.data(), lengths[k])); };
    auto viaDirect = [&] { benchmark::DoNotOptimize(direct.decode(coded[k], lengths[k], directPicture.data())); };
    runPair(i, viaBridge, viaDirect, bridgeNs, directNs);
    ++i;
  }
  b.EndDecoder();
  setPairCounters(state, bridgeNs, directNs);
}

// A stream of frame messages of camera-like sizes with a chat now and then, read in chunks.
void Reassembly(benchmark::State& state) {
  const auto readSize = static_cast<std::size_t>(state.range(0));
  std::string stream;
  std::size_t payloadBytes = 0;
  for (int i = 0; i < 2000; ++i) {
    // Every 25th message has the size of a key frame; the others spread over 1500 to 5499 bytes
    // without randomness, message 1 having 5419 and message 2 having 5338. The stream is thus the
    // same in every run.
    const std::size_t frameBytes = i % 25 == 0 ? 12000 : 1500 + static_cast<std::size_t>((i * 7919) % 4000);
    stream += velmo::session::BuildSessionMessage(velmo::session::smVideoFrame,
                                                  std::string(frameBytes, static_cast<char>(i)));
    payloadBytes += frameBytes;
    if (i % 100 == 0) {
      stream += velmo::session::BuildSessionMessage(velmo::session::smChat, "hello");
      payloadBytes += 5;
    }
  }
  std::size_t handledBytes = 0;
  const velmo::session::SessionReassembly::Handler handler =
      [&handledBytes](const velmo::session::SessionMessage& m) {
        handledBytes += m.Payload.size();
        return true;
      };
  for (auto _ : state) {
    // A new object for each pass, so that nothing buffered in one can reach the next.
    velmo::session::SessionReassembly reassembly;
    handledBytes = 0;
    // The last read is usually shorter, as substr stops at the end of the stream. Messages
    // therefore straddle reads at varying places.
    for (std::size_t pos = 0; pos < stream.size(); pos += readSize) {
      reassembly.feed(std::string_view(stream).substr(pos, readSize), handler);
    }
    // Compares total payload only, which shows lost or surplus bytes but not a changed order.
    if (handledBytes != payloadBytes) {
      state.SkipWithError("messages lost in reassembly");
      break;
    }
  }
  // Counts the whole stream with its message framing, not just the payload.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

using velmo::bench::CollectingReporter;

// main builds the names both for registering and for looking up the figures with this, so the two
// cannot drift apart.
std::string sizeName(Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

}  // namespace

int main(int argc, char** argv) {
  for (const Size size : kSizes) {
    const std::string name = sizeName(size);
    benchmark::RegisterBenchmark(("Encode/" + name).c_str(), EncodePair, size);
    benchmark::RegisterBenchmark(("Decode/" + name).c_str(), DecodePair, size);
  }
  benchmark::RegisterBenchmark("Reassembly/read", Reassembly)->Arg(1460)->Arg(16384)->Arg(65536);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Covers only the benchmarks that ran: one left out by a filter is passed over and cannot fail a
  // target.
  bool met = true;
  std::printf("\nbridge share of direct libavcodec throughput (target >= 90%%):\n");
  for (const char* op : {"Encode", "Decode"}) {
    for (const Size size : kSizes) {
      const std::string name = sizeName(size);
      const auto found = reporter.figures.find(std::string(op) + "/" + name);
      if (found == reporter.figures.end()) continue;
      auto& f = found->second;
      met = met && f["share_pct"] >= 90.0;
      std::printf("  %s %-8s bridge %8.0f frames/s, direct %8.0f frames/s: %6.1f%%\n", op, name.c_str(),
                  f["bridge_fps"], f["direct_fps"], f["share_pct"]);
    }
  }
  std::printf("reassembly of frame messages (target >= 1 GB/s):\n");
  for (auto& [name, f] : reporter.figures) {
    // Matched by prefix because the read size is part of the name, as in Reassembly/read/1460.
    if (name.rfind("Reassembly", 0) != 0) continue;
    std::printf("  %-22s %8.2f GB/s\n", name.c_str(), f["bytes_per_second"] / 1e9);
    met = met && f["bytes_per_second"] >= 1e9;
  }
  std::printf("%s\n", met ? "targets met" : "targets NOT met");
  // A missed target changes the last line printed but not the exit status.
  return 0;
}
