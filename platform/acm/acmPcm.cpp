// The PCM converter: 8 and 16 bits, mono and stereo, at one sample rate.

#include <algorithm>
#include <cstring>

#include "platform/acm/acmDriver.h"

namespace velmo::acm {

namespace {

// Only the listing uses these; a conversion accepts other rates as long as both sides have the
// same one.
constexpr uint32_t kRates[] = {8000, 11025, 22050, 44100};

WaveFormatEx pcm(uint32_t rate, uint16_t bits, uint16_t channels) {
  WaveFormatEx f;
  f.formatTag = wave::WAVE_FORMAT_PCM;
  f.channels = channels;
  f.samplesPerSec = rate;
  f.bitsPerSample = bits;
  f.blockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.avgBytesPerSec = f.blockAlign * rate;
  return f;
}

// Both the inputs of open and the result that suggest builds pass through here, so PcmConverter
// can count on 8 or 16 bits and one or two channels.
bool convertible(const WaveFormatEx& f) {
  return wave::checkPcmFormat(&f) == wave::MMSYSERR_NOERROR && (f.bitsPerSample == 8 || f.bitsPerSample == 16) &&
         (f.channels == 1 || f.channels == 2);
}

// Brings both depths to the signed 16-bit range. 8-bit PCM is unsigned around 128, so 0 becomes
// -32768, 128 becomes 0 and 255 becomes 32512.
int read16(const uint8_t* p, uint16_t bits) {
  if (bits == 8) return (int(*p) - 128) * 256;
  return static_cast<int16_t>(uint16_t(p[0] | (p[1] << 8)));
}

// The inverse of read16. For 8 bits the shift drops the low byte, rounding down: 32767 gives 127 +
// 128 = 255, and -1 gives -1 + 128 = 127. An 8-bit value that went through read16 comes back
// unchanged.
void write16(uint8_t* p, uint16_t bits, int v) {
  if (bits == 8) {
    *p = static_cast<uint8_t>(std::clamp((v >> 8) + 128, 0, 255));
    return;
  }
  const auto u = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768, 32767)));
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

// Keeps its own copies of both formats. Each frame is computed from its own samples alone, so no
// history passes between calls and the start argument has nothing to reset.
class PcmConverter final : public AcmConverter {
public:
  PcmConverter(const WaveFormatEx& src, const WaveFormatEx& dst) : src_(src), dst_(dst) {}

  MMRESULT size(uint32_t in, uint32_t* out, bool fromDestination) const override {
    const uint32_t from = fromDestination ? dst_.blockAlign : src_.blockAlign;
    const uint32_t to = fromDestination ? src_.blockAlign : dst_.blockAlign;
    // Part frames are dropped in both directions, unlike the GSM side, which rounds source bytes
    // up. From 16-bit stereo to 16-bit mono, 1280 bytes are 320 frames of 4 bytes and need 640.
    const uint64_t n = uint64_t(in / from) * to;
    if (n == 0 || n > 0xFFFFFFFFu) return ACMERR_NOTPOSSIBLE;
    *out = static_cast<uint32_t>(n);
    return wave::MMSYSERR_NOERROR;
  }

  MMRESULT convert(AcmStreamHeader& h, bool) override {
    // Limited by whichever buffer holds fewer whole frames; the used lengths below are counted
    // from the same number, so they always describe matching audio.
    const uint32_t frames = std::min(h.srcLength / src_.blockAlign, h.dstLength / dst_.blockAlign);
    const uint32_t sb = src_.bitsPerSample / 8u, db = dst_.bitsPerSample / 8u;
    for (uint32_t i = 0; i < frames; ++i) {
      const uint8_t* s = h.src + i * src_.blockAlign;
      uint8_t* d = h.dst + i * dst_.blockAlign;
      int l = read16(s, src_.bitsPerSample);
      // sb is the byte offset of the right sample. A mono source repeats its sample here, which is
      // what fills both channels of a stereo destination.
      int r = src_.channels == 2 ? read16(s + sb, src_.bitsPerSample) : l;
      if (dst_.channels == 1) {
        // The sum is taken in int, so two full-scale samples cannot overflow: 32767 + 32767 halves
        // back to 32767.
        write16(d, dst_.bitsPerSample, src_.channels == 2 ? (l + r) / 2 : l);
      } else {
        write16(d, dst_.bitsPerSample, l);
        write16(d + db, dst_.bitsPerSample, r);
      }
    }
    h.srcLengthUsed = frames * src_.blockAlign;
    h.dstLengthUsed = frames * dst_.blockAlign;
    return wave::MMSYSERR_NOERROR;
  }

private:
  const WaveFormatEx src_, dst_;
};

class PcmDriver final : public AcmDriver {
public:
  AcmDriverDetails details() const override {
    AcmDriverDetails d;
    d.manufacturerId = 1;
    d.productId = 38;
    d.driverVersion = 0x01000000;
    d.shortName = "PCM Converter";
    d.longName = "PCM sample size and channel conversion";
    d.features = "8 and 16 bits, mono and stereo";
    return d;
  }

  std::vector<AcmFormatTagDetails> formatTags() const override {
    AcmFormatTagDetails t;
    t.formatTag = wave::WAVE_FORMAT_PCM;
    t.formatSize = 16;
    t.standardFormats = std::size(kRates) * 4;
    t.name = "PCM";
    return {t};
  }

  std::vector<std::vector<uint8_t>> formats(uint32_t tag) const override {
    std::vector<std::vector<uint8_t>> out;
    if (tag != wave::WAVE_FORMAT_PCM) return out;
    for (uint32_t rate : kRates)
      for (uint16_t bits : {8, 16})
        for (uint16_t channels : {1, 2}) {
          const WaveFormatEx f = pcm(rate, bits, channels);
          const auto* p = reinterpret_cast<const uint8_t*>(&f);
          // Just the first 16 bytes are listed, leaving out extraSize, to match the formatSize
          // given for the tag. Code that reads such a record must not expect 18 bytes.
          out.emplace_back(p, p + 16);
        }
    return out;
  }

  uint32_t maxFormatSize() const override { return sizeof(WaveFormatEx); }

  // Starts from the source and replaces just the fields whose flags are set. With 8-bit stereo at
  // 8000 Hz and neither bits nor channels asked, the suggestion is the source format itself.
  MMRESULT suggest(const WaveFormatEx& src, WaveFormatEx* dst, uint32_t dstSize, uint32_t flags) const override {
    if (!convertible(src)) return ACMERR_NOTPOSSIBLE;
    if ((flags & ACM_FORMATSUGGESTF_WFORMATTAG) && dst->formatTag != wave::WAVE_FORMAT_PCM) return ACMERR_NOTPOSSIBLE;
    if ((flags & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && dst->samplesPerSec != src.samplesPerSec)
      return ACMERR_NOTPOSSIBLE;
    const uint16_t bits = (flags & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) ? dst->bitsPerSample : src.bitsPerSample;
    const uint16_t channels = (flags & ACM_FORMATSUGGESTF_NCHANNELS) ? dst->channels : src.channels;
    const WaveFormatEx f = pcm(src.samplesPerSec, bits, channels);
    // The requested bits and channels come from the caller unchecked, so the finished format is
    // tested before dst is touched; 300 channels end here.
    if (!convertible(f)) return ACMERR_NOTPOSSIBLE;
    std::memcpy(static_cast<void*>(dst), &f, std::min<uint32_t>(dstSize, sizeof f));
    return wave::MMSYSERR_NOERROR;
  }

  std::unique_ptr<AcmConverter> open(const WaveFormatEx& src, const WaveFormatEx& dst, MMRESULT& err) const override {
    if (!convertible(src) || !convertible(dst) || src.samplesPerSec != dst.samplesPerSec) {
      err = ACMERR_NOTPOSSIBLE;
      return nullptr;
    }
    err = wave::MMSYSERR_NOERROR;
    return std::make_unique<PcmConverter>(src, dst);
  }
};

}  // namespace

std::unique_ptr<AcmDriver> makePcmDriver() { return std::make_unique<PcmDriver>(); }

}  // namespace velmo::acm
