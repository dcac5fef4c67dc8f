#include "platform/zolcodec/bgrScaler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmo::zolcodec {
namespace {

constexpr std::size_t kGuardBytes = 256;
constexpr uint8_t kGuard = 0xA5;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// A decoded picture as the decoder gives it: YUV 4:2:0, the top half red, the bottom half blue.
std::unique_ptr<AVFrame, FrameFree> redOverBlue(int width, int height) {
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  // Whole rows, padding included: the scaler reads it.
  for (int y = 0; y < height; ++y) {
    const bool top = y < height / 2;
    std::memset(frame->data[0] + y * frame->linesize[0], top ? 81 : 41, static_cast<std::size_t>(frame->linesize[0]));
    if (y % 2 == 0) {
      std::memset(frame->data[1] + (y / 2) * frame->linesize[1], top ? 90 : 240,
                  static_cast<std::size_t>(frame->linesize[1]));
      std::memset(frame->data[2] + (y / 2) * frame->linesize[2], top ? 240 : 110,
                  static_cast<std::size_t>(frame->linesize[2]));
    }
  }
  return frame;
}

// libswscale writes whole words past a row's end; at many sizes that used to land past the
// picture. The target here is the picture and the scaler's slack, with a guard region after it.
TEST(BgrScaler, WritesOnlyThePictureAtEverySize) {
  struct Case {
    int width, height;
  };
  const Case sizes[] = {{8, 8},    {100, 60},  {2, 1152},    {1, 1},       {3, 5},     {7, 1},
                        {1, 1152}, {2048, 1},  {2048, 1152}, {2047, 1151}, {130, 97},  {641, 479},
                        {128, 96}, {176, 144}, {320, 240},   {640, 480},   {352, 288}, {10, 6}};
  // 0 x 0: the target's own size; 4 x 1408 into the small ones is past a one-pass bilinear ratio.
  const Case sources[] = {{0, 0}, {176, 144}, {8, 8}, {4, 1408}};
  for (const auto& size : sizes) {
    for (const auto& from : sources) {
      const int sw = from.width ? from.width : size.width, sh = from.height ? from.height : size.height;
      SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " into " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      auto scaler = BgrScaler::create(size.width, size.height);
      ASSERT_NE(scaler, nullptr);
      const std::size_t bytes = static_cast<std::size_t>(size.width) * size.height * 3;
      const std::size_t slack = BgrScaler::kTargetSlack;
      std::vector<uint8_t> target(bytes + slack + kGuardBytes, kGuard);
      auto source = redOverBlue(sw, sh);
      // Twice: the second conversion reuses the scaler's context.
      for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(scaler->scale(source.get(), target.data()));
      EXPECT_EQ(std::vector<uint8_t>(target.begin() + static_cast<std::ptrdiff_t>(bytes + slack), target.end()),
                std::vector<uint8_t>(kGuardBytes, kGuard));
      if (size.height >= 4 && sh >= 4) {
        const uint8_t* top = target.data() + bytes - 3;  // the last pixel in memory is the top right
        EXPECT_GT(top[2], 180);
        EXPECT_LT(top[0], 80);
        EXPECT_GT(target[0], 180) << "the bottom row is blue";
      }
    }
  }
}

TEST(BgrScaler, RefusesEmptyPictures) {
  EXPECT_EQ(BgrScaler::create(0, 8), nullptr);
  EXPECT_EQ(BgrScaler::create(8, -1), nullptr);
  auto scaler = BgrScaler::create(8, 8);
  ASSERT_NE(scaler, nullptr);
  std::unique_ptr<AVFrame, FrameFree> empty(av_frame_alloc());
  std::vector<uint8_t> target(8 * 8 * 3 + BgrScaler::kTargetSlack, kGuard);
  EXPECT_FALSE(scaler->scale(empty.get(), target.data()));
  EXPECT_EQ(target, std::vector<uint8_t>(target.size(), kGuard));
}

}  // namespace
}  // namespace velmo::zolcodec
