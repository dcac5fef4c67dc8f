/*
 * Checks the text form of a codec format, a Base64 wave format record, and the rules for which
 * formats are taken. Decoding only asks whether the bytes make a whole record; whether the chain
 * supports it is a separate question put to isSupportedCodecFormat(). Exchange records have
 * another layout and a check of their own, held to the same kind of limits.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "relay/CodecText.h"

namespace {

using namespace velmo;
using namespace velmo::relay;

constexpr const char* kGsm8000 = "MQABAEAfAABZBgAAQQAAAAIAQAE=";  // tag 49, 8000 Hz, 1625 B/s, 65, 0, 2, 320
constexpr const char* kPcm22050 = "AQABACJWAABErAAAAgAQAA==";     // PCM 22050 Hz 16-bit mono

TEST(CodecText, KnownRecordsBothWays) {
  const auto gsm = decodeCodecText(kGsm8000);
  ASSERT_TRUE(gsm);
  EXPECT_EQ(gsm->get()->formatTag, 49);
  EXPECT_EQ(gsm->get()->samplesPerSec, 8000u);
  EXPECT_EQ(gsm->get()->blockAlign, 65);
  EXPECT_EQ(gsm->size(), 20u);
  EXPECT_EQ(codecTextOf(*gsm->get()), kGsm8000);
  EXPECT_TRUE(isSupportedCodecFormat(*gsm->get()));

  const auto pcm = decodeCodecText(kPcm22050);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->get()->formatTag, 1);
  EXPECT_EQ(pcm->get()->samplesPerSec, 22050u);
  EXPECT_EQ(codecTextOf(*pcm->get()), kPcm22050);
  EXPECT_TRUE(isSupportedCodecFormat(*pcm->get()));
}

TEST(CodecText, CharactersOutsideTheAlphabetAreSkipped) {
  // With the space, line break, '-' and '*' left out, 27 characters remain: 162 bits, which are 20
  // whole bytes and 2 spare bits. The closing '=' is not needed either.
  const auto gsm = decodeCodecText("MQAB AEAf\r\nAABZ-BgAA*QQAAAAIAQAE");
  ASSERT_TRUE(gsm);
  EXPECT_EQ(codecTextOf(*gsm->get()), kGsm8000);
}

struct ShortText {
  const char* text;
  const char* why;
};

TEST(CodecText, TextsTooShortForTheirRecordGiveNothing) {
  // A PCM record is complete at 16 bytes; the GSM one needs 18, the last two giving the extra
  // size, and then that many more. The GSM text of 26 characters yields 19 bytes where 18 + 2 are
  // declared.
  const ShortText cases[] = {
      {"", "nothing at all"},
      {"AQ", "one byte: not even the tag"},
      {"AQABACJWAABErAAAAgAQ", "15 bytes of a PCM record"},
      {"MQABAEAfAABZBgAAQQAAAA", "16 bytes of a GSM record: no extra size"},
      {"MQABAEAfAABZBgAAQQAAAAIAQA", "GSM declaring 2 extra bytes with 1 present"},
      {"!!!", "no Base64 at all"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeCodecText(c.text)) << c.why;
}

media::WaveFormatEx pcm(uint16_t channels, uint32_t rate, uint16_t bits) {
  media::WaveFormatEx f;
  f.formatTag = 1;
  f.channels = channels;
  f.samplesPerSec = rate;
  f.bitsPerSample = bits;
  // Derived from the arguments, so the fields agree with each other: 2 channels of 8 bits give 2
  // bytes a frame, at 48000 Hz 96000 bytes a second.
  f.blockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.avgBytesPerSec = rate * f.blockAlign;
  return f;
}

TEST(CodecText, OnlySaneFormatsOfTheSupportedTagsAreTaken) {
  struct Case {
    media::WaveFormatEx format;
    bool supported;
    const char* why;
  };
  media::WaveFormatEx gsmStereo = *decodeCodecText(kGsm8000)->get();
  gsmStereo.channels = 2;
  media::WaveFormatEx alaw = pcm(1, 8000, 8);
  alaw.formatTag = 6;
  const Case cases[] = {
      {pcm(1, 22050, 16), true, "mono 16-bit"},     {pcm(2, 48000, 8), true, "stereo 8-bit at the top rate"},
      {pcm(0, 22050, 16), false, "no channels"},    {pcm(3, 22050, 16), false, "three channels"},
      {pcm(1, 0, 16), false, "a zero rate"},        {pcm(1, 7999, 16), false, "below 8000 Hz"},
      {pcm(1, 96000, 16), false, "above 48000 Hz"}, {pcm(1, 22050, 12), false, "12 bits"},
      {gsmStereo, false, "GSM in stereo"},          {alaw, false, "a tag the chain has no codec for"},
  };
  for (const auto& c : cases) EXPECT_EQ(isSupportedCodecFormat(c.format), c.supported) << c.why;
}

TEST(CodecText, ExchangeRecordsFollowTheSameRule) {
  auto record = [](uint32_t tag, uint32_t rate, uint32_t bits, uint32_t channels, size_t size = 20) {
    // The record starts with four 32-bit values and the rest stays zero. The values fill 16 bytes,
    // yet 19 bytes are refused and 20 taken, so the length is checked by itself.
    std::vector<uint8_t> r(size, 0);
    const uint32_t v[] = {tag, rate, bits, channels};
    std::memcpy(r.data(), v, std::min(size, sizeof v));
    return r;
  };
  EXPECT_TRUE(isSupportedFormatRecord(record(49, 22050, 16, 1, 154).data(), 154));
  EXPECT_TRUE(isSupportedFormatRecord(record(1, 8000, 8, 2).data(), 20));
  EXPECT_FALSE(isSupportedFormatRecord(record(1, 8000, 8, 2).data(), 19));
  EXPECT_FALSE(isSupportedFormatRecord(record(49, 0, 16, 1).data(), 20));
  EXPECT_FALSE(isSupportedFormatRecord(record(1, 22050, 16, 0).data(), 20));
  EXPECT_FALSE(isSupportedFormatRecord(record(85, 22050, 16, 1).data(), 20));
  EXPECT_FALSE(isSupportedFormatRecord(nullptr, 20));
}

}  // namespace
