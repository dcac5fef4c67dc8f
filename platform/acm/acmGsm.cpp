// GSM 6.10 through libgsm in the WAV packing: a 65-byte block holds two frames of 160
// samples (32 and 33 bytes), so 320 16-bit mono samples make one block.

#include <gsm.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/acm/acmDriver.h"

namespace velmo::acm {

namespace {

constexpr uint32_t kMinRate = 8000, kMaxRate = 44100;
// These are the rates offered in listings; conversion itself takes any rate from kMinRate to
// kMaxRate, so 16000 Hz works although it is not listed.
constexpr uint32_t kRates[] = {8000, 11025, 22050, 44100};
constexpr uint32_t kPcmBlock = kGsmSamplesPerBlock * 2;  // bytes of 16-bit samples

// Looks at WaveFormatEx fields alone, so a caller may pass the wfx part of a GsmWaveFormat without
// the samples per block behind it.
bool isGsm(const WaveFormatEx& f) {
  return f.formatTag == WAVE_FORMAT_GSM610 && f.channels == 1 && f.blockAlign == kGsmBlockBytes &&
         f.samplesPerSec >= kMinRate && f.samplesPerSec <= kMaxRate;
}

bool isGsmPcm(const WaveFormatEx& f) {
  return wave::checkPcmFormat(&f) == wave::MMSYSERR_NOERROR && f.bitsPerSample == 16 && f.channels == 1 &&
         f.samplesPerSec >= kMinRate && f.samplesPerSec <= kMaxRate;
}

// Owns one libgsm handle. The handle carries the codec's prediction history and, in the WAV
// packing, which half of the block comes next, so one object must serve one stream in one
// direction.
class GsmState {
public:
  GsmState() { restart(); }
  ~GsmState() {
    if (g_) gsm_destroy(g_);
  }
  // A copy would hold the same raw handle and destroy it a second time.
  GsmState(const GsmState&) = delete;
  GsmState& operator=(const GsmState&) = delete;
  // A new handle is the way back to a clean history. The packing option belongs to the handle and
  // has to be set again each time, or libgsm would use its plain 33-byte frames. When gsm_create
  // fails, g_ stays null and convert reports MMSYSERR_NOMEM; a later restart tries again.
  void restart() {
    if (g_) gsm_destroy(g_);
    g_ = gsm_create();
    int one = 1;
    if (g_) gsm_option(g_, GSM_OPT_WAV49, &one);
  }
  gsm get() const { return g_; }

private:
  gsm g_ = nullptr;
};

// 16-bit little-endian samples to and from libgsm's native shorts.
void readSamples(const uint8_t* s, gsm_signal* out) {
  // The byte copy also puts no alignment demand on the caller's buffer, which is why the samples
  // go through a local array instead of a cast pointer. It takes exactly one block, 640 bytes.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, s, kPcmBlock);
  } else {
    for (uint32_t i = 0; i < kGsmSamplesPerBlock; ++i)
      out[i] = static_cast<gsm_signal>(uint16_t(s[2 * i] | (s[2 * i + 1] << 8)));
  }
}

void writeSamples(const gsm_signal* in, uint8_t* d) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(d, in, kPcmBlock);
  } else {
    for (uint32_t i = 0; i < kGsmSamplesPerBlock; ++i) {
      const auto u = static_cast<uint16_t>(in[i]);
      d[2 * i] = static_cast<uint8_t>(u);
      d[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
  }
}

// Encoder or decoder for one stream. Both directions handle whole 65-byte blocks and leave any
// remainder unread, which the caller sees in srcLengthUsed and has to pass in again.
class GsmConverter final : public AcmConverter {
public:
  explicit GsmConverter(bool encode) : encode_(encode) {}

  MMRESULT size(uint32_t in, uint32_t* out, bool fromDestination) const override {
    // Source bytes: every started block is made room for; destination bytes: whole blocks.
    const uint32_t srcBlock = encode_ ? kPcmBlock : kGsmBlockBytes;
    const uint32_t dstBlock = encode_ ? kGsmBlockBytes : kPcmBlock;
    // Encoding 1764 source bytes rounds up: (1764 + 639) / 640 is 3 blocks, so 195 bytes. Asking
    // backwards with 195 destination bytes gives 3 * 640 = 1920 source bytes. The 64-bit
    // arithmetic keeps large inputs from wrapping before the range check.
    const uint64_t n = fromDestination ? uint64_t(in / dstBlock) * srcBlock
                                       : uint64_t((uint64_t(in) + srcBlock - 1) / srcBlock) * dstBlock;
    // Zero comes from an empty input or from a destination smaller than one block.
    if (n == 0 || n > 0xFFFFFFFFu) return ACMERR_NOTPOSSIBLE;
    *out = static_cast<uint32_t>(n);
    return wave::MMSYSERR_NOERROR;
  }

  MMRESULT convert(AcmStreamHeader& h, bool start) override {
    // Without start the codec history carries over, so consecutive headers decode or encode as one
    // continuous signal.
    if (start) state_.restart();
    if (!state_.get()) return wave::MMSYSERR_NOMEM;
    gsm g = state_.get();
    if (encode_) {
      // The smaller side decides: 1280 source bytes are 2 blocks, but a 70-byte destination has
      // room for 1, so one block is converted. Zero blocks is still a success, with both used
      // lengths 0.
      const uint32_t blocks = std::min(h.srcLength / kPcmBlock, h.dstLength / kGsmBlockBytes);
      gsm_signal samples[kGsmSamplesPerBlock];
      for (uint32_t b = 0; b < blocks; ++b) {
        readSamples(h.src + b * kPcmBlock, samples);
        uint8_t* d = h.dst + b * kGsmBlockBytes;
        gsm_encode(g, samples, d);
        // Two frames of 260 bits share the 65 bytes, so the boundary falls inside a byte. The
        // encoder writes 32 bytes first, keeps the 4 leftover bits in its state and puts them at
        // the start of the 33 bytes written here. The two calls must therefore stay paired and in
        // this order.
        gsm_encode(g, samples + 160, d + 32);
      }
      h.srcLengthUsed = blocks * kPcmBlock;
      h.dstLengthUsed = blocks * kGsmBlockBytes;
    } else {
      const uint32_t blocks = std::min(h.srcLength / kGsmBlockBytes, h.dstLength / kPcmBlock);
      gsm_signal samples[kGsmSamplesPerBlock];
      for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t* s = h.src + b * kGsmBlockBytes;
        // A frame that does not decode plays as silence rather than as what was left over.
        if (gsm_decode(g, s, samples) != 0) std::fill(samples, samples + 160, 0);
        // The decoder splits the block the other way round from the encoder: its first call reads
        // 33 bytes and keeps the spare half byte, and the second reads the remaining 32. Hence the
        // offset is 33 here and 32 when encoding.
        if (gsm_decode(g, s + 33, samples + 160) != 0) std::fill(samples + 160, samples + 320, 0);
        writeSamples(samples, h.dst + b * kPcmBlock);
      }
      h.srcLengthUsed = blocks * kGsmBlockBytes;
      h.dstLengthUsed = blocks * kPcmBlock;
    }
    return wave::MMSYSERR_NOERROR;
  }

private:
  const bool encode_;
  GsmState state_;
};

WaveFormatEx pcm16(uint32_t rate) {
  WaveFormatEx f;
  f.formatTag = wave::WAVE_FORMAT_PCM;
  f.channels = 1;
  f.samplesPerSec = rate;
  f.bitsPerSample = 16;
  f.blockAlign = 2;
  f.avgBytesPerSec = 2 * rate;
  return f;
}

class GsmDriver final : public AcmDriver {
public:
  AcmDriverDetails details() const override {
    AcmDriverDetails d;
    d.manufacturerId = 0x7665;
    d.productId = WAVE_FORMAT_GSM610;
    d.driverVersion = 0x01000000;
    d.shortName = "GSM 6.10";
    d.longName = "GSM 6.10 audio codec";
    d.features = "65-byte blocks of 320 samples, 8000 to 44100 Hz";
    return d;
  }

  std::vector<AcmFormatTagDetails> formatTags() const override {
    AcmFormatTagDetails t;
    t.formatTag = WAVE_FORMAT_GSM610;
    t.formatSize = sizeof(GsmWaveFormat);
    t.standardFormats = std::size(kRates);
    t.name = "GSM 6.10";
    return {t};
  }

  std::vector<std::vector<uint8_t>> formats(uint32_t tag) const override {
    std::vector<std::vector<uint8_t>> out;
    if (tag != WAVE_FORMAT_GSM610) return out;
    for (uint32_t rate : kRates) {
      const GsmWaveFormat g = makeGsmFormat(rate);
      const auto* p = reinterpret_cast<const uint8_t*>(&g);
      out.emplace_back(p, p + sizeof g);
    }
    return out;
  }

  uint32_t maxFormatSize() const override { return sizeof(GsmWaveFormat); }

  // On entry dst carries the caller's wishes in the fields its flags name; on success it is
  // overwritten. Every check therefore reads dst before the copy, and a refusal leaves it
  // unchanged.
  MMRESULT suggest(const WaveFormatEx& src, WaveFormatEx* dst, uint32_t dstSize, uint32_t flags) const override {
    const bool tagAsked = flags & ACM_FORMATSUGGESTF_WFORMATTAG;
    if ((flags & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && dst->samplesPerSec != src.samplesPerSec)
      return ACMERR_NOTPOSSIBLE;
    if (isGsmPcm(src)) {
      if (tagAsked && dst->formatTag != WAVE_FORMAT_GSM610) return ACMERR_NOTPOSSIBLE;
      // A GSM record is of no use without its samples per block, so a buffer of 18 bytes is
      // refused rather than filled in part.
      if (dstSize < sizeof(GsmWaveFormat)) return ACMERR_NOTPOSSIBLE;
      const GsmWaveFormat g = makeGsmFormat(src.samplesPerSec);
      std::memcpy(static_cast<void*>(dst), &g, sizeof g);
      return wave::MMSYSERR_NOERROR;
    }
    if (isGsm(src)) {
      if (tagAsked && dst->formatTag != wave::WAVE_FORMAT_PCM) return ACMERR_NOTPOSSIBLE;
      if ((flags & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && dst->bitsPerSample != 16) return ACMERR_NOTPOSSIBLE;
      if ((flags & ACM_FORMATSUGGESTF_NCHANNELS) && dst->channels != 1) return ACMERR_NOTPOSSIBLE;
      const WaveFormatEx f = pcm16(src.samplesPerSec);
      // A PCM format is complete in its first 16 bytes, so a shorter buffer than WaveFormatEx just
      // loses the extraSize field.
      std::memcpy(static_cast<void*>(dst), &f, std::min<uint32_t>(dstSize, sizeof f));
      return wave::MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
  }

  // The direction follows from which side is GSM. Rates must match because nothing here resamples.
  std::unique_ptr<AcmConverter> open(const WaveFormatEx& src, const WaveFormatEx& dst, MMRESULT& err) const override {
    err = ACMERR_NOTPOSSIBLE;
    if (src.samplesPerSec != dst.samplesPerSec) return nullptr;
    if (isGsmPcm(src) && isGsm(dst)) {
      err = wave::MMSYSERR_NOERROR;
      return std::make_unique<GsmConverter>(true);
    }
    if (isGsm(src) && isGsmPcm(dst)) {
      err = wave::MMSYSERR_NOERROR;
      return std::make_unique<GsmConverter>(false);
    }
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<AcmDriver> makeGsmDriver() { return std::make_unique<GsmDriver>(); }

}  // namespace velmo::acm
