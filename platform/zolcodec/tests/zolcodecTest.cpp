/*
 * Drives the exported codec functions end to end: a synthetic picture goes into the encoder's
 * input buffer, and the coded bytes are checked either by libavcodec's own H.263 decoder or by
 * feeding them to the library's decoder. The codecs under test are process-wide, so each test
 * starts the ones it needs and the fixture frees both afterwards. Buffers holds the addresses an
 * init call hands out; that memory belongs to the codec and dies with it.
 */
#include "platform/zolcodec/zolcodec.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/syntheticPicture.h"

namespace velmo::zolcodec {
namespace {

using test_support::syntheticPicture;

struct Buffers {
  uint8_t* input = nullptr;
  uint8_t* output = nullptr;
};

// The picture has to match the size the encoder was started with, because the copy takes its
// length from the picture and not from the buffer. The coded bytes are copied out, since the next
// encode overwrites the same output buffer. A failed encode is reported and gives an empty string.
std::string encodeOne(const Buffers& encoder, int width, int height, int index, bool key) {
  const auto picture = syntheticPicture(width, height, index);
  std::memcpy(encoder.input, picture.data(), picture.size());
  const int32_t n = key ? CodecEncodeKeyFrame() : CodecEncodeInterFrame();
  EXPECT_GT(n, 0);
  return std::string(reinterpret_cast<const char*>(encoder.output), static_cast<std::size_t>(n > 0 ? n : 0));
}

// An independent reading of the coded frames: libavcodec's own decoder and its picture types.
class ReferenceDecoder {
public:
  // EXPECT is used here because the ASSERT macros return from the function, which a constructor
  // does not allow.
  ReferenceDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
    ctx_ = avcodec_alloc_context3(codec);
    EXPECT_EQ(avcodec_open2(ctx_, codec, nullptr), 0);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~ReferenceDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // 'I', 'P', or '?' when no picture came out; the picture size in width/height.
  char pictureType(const std::string& coded, int* width = nullptr, int* height = nullptr) {
    std::vector<uint8_t> padded(coded.begin(), coded.end());
    // libavcodec's bit readers may read beyond the end of the data, so zeroed padding follows it;
    // packet_->size below leaves the padding out.
    padded.resize(coded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The packet only borrows the vector's memory and holds no buffer reference, so freeing the
    // packet later does not touch it.
    packet_->data = padded.data();
    packet_->size = static_cast<int>(coded.size());
    if (avcodec_send_packet(ctx_, packet_) < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return '?';
    if (width != nullptr) *width = frame_->width;
    if (height != nullptr) *height = frame_->height;
    const char type = av_get_picture_type_char(frame_->pict_type);
    av_frame_unref(frame_);
    return type;
  }

private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

class ZolCodec : public ::testing::Test {
protected:
  // Runs after a failed ASSERT too, so no codec leaks into the next test. Freeing a codec that was
  // never started does nothing.
  void TearDown() override {
    CodecFreeEncoder();
    CodecFreeDecoder();
  }
};

TEST_F(ZolCodec, SizesTheCodecTakes) {
  struct Case {
    int width, height;
    bool encoder, decoder;
  };
  // The encoder needs multiples of 4 and the decoder does not: 170 % 4 and 142 % 4 are both 2, so
  // those two sizes start only a decoder. 2052 and 1156 lie one step of 4 above the limits.
  const Case cases[] = {
      {160, 120, true, true},   {176, 144, true, true},     {320, 240, true, true},     {4, 4, true, true},
      {2048, 1152, true, true}, {170, 144, false, true},    {176, 142, false, true},    {0, 0, false, false},
      {-4, 4, false, false},    {2052, 1152, false, false}, {2048, 1156, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Buffers b;
    EXPECT_EQ(CodecInitEncoder(&b.input, &b.output, c.width, c.height) != 0, c.encoder);
    // A failed init leaves the pointers alone, so they are still null from the initialiser.
    EXPECT_EQ(b.input != nullptr, c.encoder);
    CodecFreeEncoder();
    Buffers d;
    EXPECT_EQ(CodecInitDecoder(&d.input, &d.output, c.width, c.height) != 0, c.decoder);
    EXPECT_EQ(d.output != nullptr, c.decoder);
    CodecFreeDecoder();
  }
}

TEST_F(ZolCodec, KeyFramesOnlyWhenAsked) {
  Buffers b;
  ASSERT_NE(CodecInitEncoder(&b.input, &b.output, 176, 144), 0);
  CodecSetLevel(5);
  ReferenceDecoder reference;
  // Far past libavcodec's usual 600-frame key-frame cap.
  std::string types;
  for (int i = 0; i < 700; ++i) {
    // Pictures 4 to 649 make a run of 646 inter frames, longer than the 600-frame cap, before the
    // next key frame is asked for.
    const bool key = i == 0 || i == 3 || i == 650;
    int width = 0, height = 0;
    types += reference.pictureType(encodeOne(b, 176, 144, i, key), &width, &height);
    // Width and height start at 0 for each picture, so a frame that yields no picture stops the
    // test here.
    ASSERT_EQ(width, 176);
    ASSERT_EQ(height, 144);
  }
  std::string expected(700, 'P');
  expected[0] = expected[3] = expected[650] = 'I';
  EXPECT_EQ(types, expected);
}

TEST_F(ZolCodec, LevelIsAClampedQuantiser) {
  Buffers b;
  ASSERT_NE(CodecInitEncoder(&b.input, &b.output, 160, 120), 0);
  // Codes the same picture as a key frame each time, so the quantiser is the only thing that can
  // change the remaining bytes.
  auto keyFrameAt = [&](int32_t level) {
    CodecSetLevel(level);
    // Past the start code and the temporal reference, which counts pictures.
    return encodeOne(b, 160, 120, 0, true).substr(4);
  };
  const std::string q2 = keyFrameAt(2), q1 = keyFrameAt(1), q31 = keyFrameAt(31), q99 = keyFrameAt(99);
  const std::string q5 = keyFrameAt(5);
  // Levels 1 and 99 lie outside 2..31 and must give the very bytes of the nearest limit. Comparing
  // inside EXPECT_TRUE keeps the binary strings out of a failure message.
  EXPECT_TRUE(q1 == q2);
  EXPECT_TRUE(q99 == q31);
  // A larger quantiser is coarser and leaves fewer bytes, so the sizes must fall from level 2 to 5
  // to 31.
  EXPECT_GT(q2.size(), q5.size());
  EXPECT_GT(q5.size(), q31.size());
}

TEST_F(ZolCodec, FailedInitKeepsTheRunningCodec) {
  Buffers b;
  ASSERT_NE(CodecInitEncoder(&b.input, &b.output, 176, 144), 0);
  // Starting from a copy of the live addresses shows whether the refused init (170 is no multiple
  // of 4) wrote to either pointer.
  Buffers after = b;
  EXPECT_EQ(CodecInitEncoder(&after.input, &after.output, 170, 144), 0);
  EXPECT_EQ(after.input, b.input);
  EXPECT_EQ(after.output, b.output);
  EXPECT_FALSE(encodeOne(b, 176, 144, 0, true).empty());
  // The size is valid here, so the refusal comes from the null address alone.
  EXPECT_EQ(CodecInitEncoder(nullptr, &after.output, 176, 144), 0);
}

TEST_F(ZolCodec, DecoderKeepsItsPictureOnBadFrames) {
  Buffers e, d;
  ASSERT_NE(CodecInitEncoder(&e.input, &e.output, 320, 240), 0);
  ASSERT_NE(CodecInitDecoder(&d.input, &d.output, 320, 240), 0);
  const std::size_t bytes = 320 * 240 * 3;
  EXPECT_EQ(std::vector<uint8_t>(d.output, d.output + bytes), std::vector<uint8_t>(bytes, 0)) << "black at start";

  const std::string key = encodeOne(e, 320, 240, 0, true);
  // The copy fits whatever the encoder produced, because its output buffer and the decoder's input
  // buffer have the same capacity.
  std::memcpy(d.input, key.data(), key.size());
  EXPECT_EQ(CodecDecodeFrame(static_cast<int32_t>(key.size())), 1);
  const std::vector<uint8_t> picture(d.output, d.output + bytes);

  // The fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 3000; ++j) d.input[j] = static_cast<uint8_t>(random());
    EXPECT_EQ(CodecDecodeFrame(3000), 0);
    EXPECT_EQ(std::vector<uint8_t>(d.output, d.output + bytes), picture);
  }
  EXPECT_EQ(CodecDecodeFrame(0), 0);
  EXPECT_EQ(CodecDecodeFrame(-1), 0);
  // One byte over the capacity must be refused before the decoder writes its zero padding at that
  // offset.
  EXPECT_EQ(CodecDecodeFrame(kZolCodecCodedFrameCapacity + 1), 0);
  std::memcpy(d.input, key.data(), key.size() / 2);
  CodecDecodeFrame(static_cast<int32_t>(key.size() / 2));  // truncated: any result, no overrun

  // A good frame after garbage decodes again.
  const std::string next = encodeOne(e, 320, 240, 1, true);
  // This is a key frame, which needs no earlier picture, so whatever the truncated one left in the
  // decoder does not matter.
  std::memcpy(d.input, next.data(), next.size());
  EXPECT_EQ(CodecDecodeFrame(static_cast<int32_t>(next.size())), 1);
}

TEST_F(ZolCodec, StreamOfAnotherSizeIsScaledIntoTheDecodersPicture) {
  Buffers e, d;
  ASSERT_NE(CodecInitEncoder(&e.input, &e.output, 320, 240), 0);
  ASSERT_NE(CodecInitDecoder(&d.input, &d.output, 176, 144), 0);
  const std::string key = encodeOne(e, 320, 240, 0, true);
  std::memcpy(d.input, key.data(), key.size());
  EXPECT_EQ(CodecDecodeFrame(static_cast<int32_t>(key.size())), 1);
  // The top band of the source is red: the last row in memory (the top) is red.
  const uint8_t* top = d.output + static_cast<std::size_t>(143) * 176 * 3;
  // Pixels are stored blue, green, red, so index 2 is red and index 0 is blue. Row 143 is the last
  // of 144 rows.
  EXPECT_GT(top[2], 180);
  EXPECT_LT(top[0], 80);
  EXPECT_GT(d.output[0], 180) << "the bottom row is blue";
}

// Sizes the viewer takes from a server's FormatInfo, the stream coded at a camera size. Run
// under valgrind as well, which sees writes libswscale makes outside the decoder's picture.
TEST_F(ZolCodec, DecodesIntoPicturesOfOddSizes) {
  Buffers e;
  ASSERT_NE(CodecInitEncoder(&e.input, &e.output, 176, 144), 0);
  // Both frames are coded once and replayed into each decoder below. The inter frame builds on the
  // key frame, so the key frame has to go in first.
  const std::string key = encodeOne(e, 176, 144, 0, true);
  const std::string inter = encodeOne(e, 176, 144, 1, false);
  struct Case {
    int width, height;
  };
  const Case cases[] = {{8, 8}, {100, 60}, {2, 1152}, {1, 1}, {3, 7}, {2048, 1}, {641, 479}, {176, 144}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Buffers d;
    ASSERT_NE(CodecInitDecoder(&d.input, &d.output, c.width, c.height), 0);
    for (const std::string* frame : {&key, &inter}) {
      std::memcpy(d.input, frame->data(), frame->size());
      EXPECT_EQ(CodecDecodeFrame(static_cast<int32_t>(frame->size())), 1);
    }
    // The colours are checked from 8 rows up; for 1x1, 3x7 and 2048x1 only the success of decoding
    // is checked.
    if (c.height >= 8) {
      // The last pixel in memory is the right end of the top row: for 8x8 it starts at byte (64 -
      // 1) * 3 = 189 of 192.
      const uint8_t* top = d.output + (static_cast<std::size_t>(c.height) * c.width - 1) * 3;
      EXPECT_GT(top[2], 180);
      EXPECT_GT(d.output[0], 180) << "the bottom row is blue";
    }
    CodecFreeDecoder();
  }
}

}  // namespace
}  // namespace velmo::zolcodec
