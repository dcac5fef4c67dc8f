/*
 * Implements signal processors that take settings, input and output as numbered parameters. A
 * caller creates one through the root, sets parameters, binds buffers and has n samples processed;
 * process() recomputes derived values when changed() says so. The level detector and the equaliser
 * work alone, while the noise detector drives an equaliser and three level detectors over its own
 * buffers. Filter history and envelopes stay in the objects between calls, so a signal can arrive
 * in consecutive blocks.
 */
#include "media/unaDSPDlib.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmo::media {

// --- parameters ---

const unaDspDLibParams::Record* unaDspDLibParams::find(uint32_t number, uint32_t type) const {
  // The key joins number and type, so one number can hold an int, a float and a buffer side by
  // side.
  const auto it = records_.find((number & UNADSPDL_PNUMBER_MASK) | type);
  return it == records_.end() ? nullptr : &it->second;
}

void unaDspDLibParams::setInt(uint32_t number, int32_t value) { at(number, UNADSPDL_PTYPE_INT).intValue = value; }

void unaDspDLibParams::setFloat(uint32_t number, float value) { at(number, UNADSPDL_PTYPE_FLOAT).floatValue = value; }

// Numbers accepted by isBoundBuffer() keep the caller's pointer, which must stay valid while
// process() uses it; others get their own copy. For a copy, null data with a count of 3 gives
// three zeros, and a count of 0 or less gives null data.
void unaDspDLibParams::setBuffer(uint32_t number, const float* data, int32_t count) {
  Record& r = at(number, UNADSPDL_PTYPE_BUFFER);
  if (isBoundBuffer(number & UNADSPDL_PNUMBER_MASK)) {
    r.buffer.data = const_cast<float*>(data);  // the caller's memory, bound while valid
  } else {
    r.owned.assign(count > 0 ? static_cast<size_t>(count) : 0, 0.0f);
    if (data && count > 0) std::copy(data, data + count, r.owned.begin());
    // Taken again after each assign(), which may have moved the storage.
    r.buffer.data = r.owned.empty() ? nullptr : r.owned.data();
  }
  r.buffer.count = count;
}

int32_t unaDspDLibParams::getInt(uint32_t number) const {
  const Record* r = find(number, UNADSPDL_PTYPE_INT);
  return r ? r->intValue : 0;
}

float unaDspDLibParams::getFloat(uint32_t number) const {
  const Record* r = find(number, UNADSPDL_PTYPE_FLOAT);
  return r ? r->floatValue : 0.0f;
}

const unaDspLibBuffer* unaDspDLibParams::getBuffer(uint32_t number) const {
  const Record* r = find(number, UNADSPDL_PTYPE_BUFFER);
  return r ? &r->buffer : nullptr;
}

namespace {

const unaDspLibBuffer kNoBuffer{};

// An unset buffer comes back as an empty one, so process() can test the data pointer directly.
const unaDspLibBuffer& bufferOf(const unaDspDProcessor& p, uint32_t number) {
  const unaDspLibBuffer* b = p.params().getBuffer(number);
  return b ? *b : kNoBuffer;
}

double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

// --- level detector ---

unaDspDL_LD::unaDspDL_LD() : unaDspDProcessor(UNADSPDL_LD) {
  // Mode 0 is the RMS-like level. Times are in samples: 44.1 and 88.2 are 1 ms and 2 ms at 44100
  // Hz.
  setInt(UNADSPDL_LD_MODE, 0);
  setFloat(UNADSPDL_LD_ATTACK, 44.1f);
  setFloat(UNADSPDL_LD_RELEASE, 88.2f);
}

// Tracks the signal's power, or in mode 1 the peak of a sliding window, and smooths it with
// separate attack and release. Both buffers need the same count, at least n; otherwise nothing is
// written.
bool unaDspDL_LD::process(int32_t n) {
  const unaDspLibBuffer& in = bufferOf(*this, UNADSPDL_BUF_IN);
  const unaDspLibBuffer& out = bufferOf(*this, UNADSPDL_BUF_OUT);
  if (!in.data || !out.data || in.count != out.count || in.count < n || n < 0) return false;
  if (changed()) {
    // Longer times give coefficients nearer 1 and a slower envelope: 44.1 gives 22.05 / 24.05 =
    // 0.917, while 0 gives 0 and the envelope follows at once.
    const float halfAttack = params().getFloat(UNADSPDL_LD_ATTACK) / 2;
    const float halfRelease = params().getFloat(UNADSPDL_LD_RELEASE) / 2;
    attackC_ = double(halfAttack) / (double(halfAttack) + 2);
    releaseC_ = double(halfRelease) / (double(halfRelease) + 2);
    peak_ = params().getInt(UNADSPDL_LD_MODE) == 1;
    if (peak_) {
      // The default attack gives a span of 22.05, rounded up to 23 slots. At least one slot is
      // needed, as the loop writes to the window for every sample.
      double span = halfAttack;
      if (params().hasFloat(UNADSPDL_WINDOW) && params().getFloat(UNADSPDL_WINDOW) > 0)
        span = params().getFloat(UNADSPDL_WINDOW) / 2.0;
      const size_t len = std::max<size_t>(1, static_cast<size_t>(std::ceil(std::max(span, 0.0))));
      if (len != window_.size()) {
        window_.assign(len, 0.0);
        writePos_ = 0;
        max_ = 0;
        // No slot has position -1, so the first nonzero sample becomes the maximum.
        maxPos_ = -1;
      }
    }
  }
  static const float kPowerGain = static_cast<float>(dbToLinear(6));  // 1.9952623
  for (int32_t i = 0; i < n; ++i) {
    const float x = in.data[i];
    double d;
    if (peak_) {
      const double a = std::fabs(double(x));
      window_[writePos_] = a;
      // A full scan is needed only when the new sample overwrites the maximum. With 5, 2, 1 stored
      // and 3 replacing the 5, it finds 3.
      if (static_cast<long>(writePos_) == maxPos_) {
        size_t at = window_.size() - 1;
        double m = window_[at];
        for (size_t k = at; k-- > 0;)
          if (window_[k] > m) m = window_[k], at = k;
        max_ = m;
        maxPos_ = static_cast<long>(at);
      } else if (a > max_) {
        max_ = a;
        maxPos_ = static_cast<long>(writePos_);
      }
      if (++writePos_ == window_.size()) writePos_ = 0;
      d = max_;
    } else {
      // A sine's mean square is half its squared amplitude. The gain of nearly 2 makes up for
      // that, so a steady sine of amplitude 1 reads about 1 with equal attack and release.
      d = double(kPowerGain) * x * x;
    }
    const double c = d > envelope_ ? attackC_ : releaseC_;
    envelope_ = envelope_ * c + (1 - c) * d;
    // In mode 0 the envelope stays a power; the root is taken for the output alone.
    out.data[i] = static_cast<float>(peak_ ? envelope_ : std::sqrt(envelope_));
  }
  clearChanged();
  return true;
}

// --- two-band parametric equaliser ---

unaDspDL_EQ2B::unaDspDL_EQ2B() : unaDspDProcessor(UNADSPDL_EQ2B) {
  // Parameter numbers are a base plus the section, 1 or 2. Frequencies are fractions of the sample
  // rate, and type 0 passes the signal through.
  for (int s = 1; s <= 2; ++s) {
    setFloat(UNADSPDL_EQ_GAIN + s, 1.0f);
    setFloat(UNADSPDL_EQ_FREQ + s, s == 1 ? 500.0f / 44100 : 2000.0f / 44100);
    setFloat(UNADSPDL_EQ_Q + s, 1.0f);
    setInt(UNADSPDL_EQ_TYPE + s, 0);
  }
}

void unaDspDL_EQ2B::design(int s) {
  const int type = params().getInt(UNADSPDL_EQ_TYPE + s);
  const double f = params().getFloat(UNADSPDL_EQ_FREQ + s);
  const double q = params().getFloat(UNADSPDL_EQ_Q + s);
  const double gain = params().getFloat(UNADSPDL_EQ_GAIN + s);
  // The negated comparisons refuse NaN too, and the frequency must lie below half the sample rate.
  // Type 0 also returns here.
  if (type < 1 || type > 5 || !(q > 0) || !(f > 0) || !(f < 0.5) || !(gain > 0)) return;  // keeps the old set
  const double w0 = 2 * std::numbers::pi * f, cw = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  // At the centre of a peaking filter the response is (alpha * A) / (alpha / A) = A * A, so a
  // linear gain of 4 needs A = 2.
  const double A = std::sqrt(gain), sA = 2 * std::sqrt(A) * alpha;
  double b0, b1, b2, a0, a1, a2;
  switch (type) {
    case 1:  // peaking
      b0 = 1 + alpha * A, b1 = -2 * cw, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * cw, a2 = 1 - alpha / A;
      break;
    case 2:  // low-pass
      b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = (1 - cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
      break;
    case 3:  // high-pass
      b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = (1 + cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
      break;
    case 4:  // low shelf
      b0 = A * ((A + 1) - (A - 1) * cw + sA), b1 = 2 * A * ((A - 1) - (A + 1) * cw),
      b2 = A * ((A + 1) - (A - 1) * cw - sA);
      a0 = (A + 1) + (A - 1) * cw + sA, a1 = -2 * ((A - 1) + (A + 1) * cw), a2 = (A + 1) + (A - 1) * cw - sA;
      break;
    default:  // high shelf
      b0 = A * ((A + 1) + (A - 1) * cw + sA), b1 = -2 * A * ((A - 1) + (A + 1) * cw),
      b2 = A * ((A + 1) + (A - 1) * cw - sA);
      a0 = (A + 1) - (A - 1) * cw + sA, a1 = 2 * ((A - 1) - (A + 1) * cw), a2 = (A + 1) - (A - 1) * cw - sA;
      break;
  }
  Section& c = sections_[s - 1];
  // Feedback terms are stored negated so that process() can add all five products.
  c.b0 = b0 / a0, c.b1 = b1 / a0, c.b2 = b2 / a0, c.f1 = -a1 / a0, c.f2 = -a2 / a0;
}

// Runs each sample through section 1, then section 2. Unlike the level detector it clamps n: 1000
// samples asked of a buffer of 882 handles 882 and returns true.
bool unaDspDL_EQ2B::process(int32_t n) {
  const unaDspLibBuffer& in = bufferOf(*this, UNADSPDL_BUF_IN);
  const unaDspLibBuffer& out = bufferOf(*this, UNADSPDL_BUF_OUT);
  if (!in.data || !out.data || out.count <= 0 || out.count != in.count) return false;
  n = std::clamp(n, 0, in.count);
  if (changed()) design(1), design(2);
  const bool on[2] = {params().getInt(UNADSPDL_EQ_TYPE + 1) != 0, params().getInt(UNADSPDL_EQ_TYPE + 2) != 0};
  for (int32_t i = 0; i < n; ++i) {
    float x = in.data[i];
    for (int s = 0; s < 2; ++s) {
      Section& c = sections_[s];
      const float y = on[s] ? static_cast<float>(c.b0 * x + c.b1 * c.x1 + c.b2 * c.x2 + c.f1 * c.y1 + c.f2 * c.y2)
                            : x;
      // History moves on in a bypassed section too, so one switched on later starts from recent
      // samples.
      c.x2 = c.x1, c.x1 = x, c.y2 = c.y1, c.y1 = y;
      x = y;
    }
    out.data[i] = x;
  }
  clearChanged();
  return true;
}

// --- noise level detector ---

unaDspDL_ND::unaDspDL_ND() : unaDspDProcessor(UNADSPDL_ND) {
  setFloat(UNADSPDL_WINDOW, 1.0f);
  setFloat(UNADSPDL_ND_THRESHOLD, 0.7f);
  setFloat(UNADSPDL_ND_SAMPLE_RATE, 44100.0f);
  setFloat(UNADSPDL_ND_UPPER_EDGE, 3000.0f);
  setFloat(UNADSPDL_ND_LOWER_EDGE, 300.0f);
}

// Smooths the fast level into a noise estimate while the band between the edges carries enough of
// the whole signal, and otherwise holds it. The output buffer is optional.
bool unaDspDL_ND::process(int32_t n) {
  const unaDspLibBuffer& in = bufferOf(*this, UNADSPDL_BUF_IN);
  const unaDspLibBuffer& out = bufferOf(*this, UNADSPDL_BUF_OUT);
  if (!in.data || n < 0 || n > in.count) return false;
  // The inner level detectors need equal counts on both sides, so a new n rebinds them. It also
  // restarts the estimate at -25 dB, about 0.056; blocks of equal length keep what was learned.
  if (changed() || n != boundFor_) {
    noise_ = static_cast<float>(dbToLinear(-25));
    // Growing may move the storage, so the buffers are bound after this.
    if (static_cast<size_t>(n) > filtered_.size()) {
      for (auto* b : {&filtered_, &bandBuf_, &fullBuf_, &fastBuf_}) b->resize(static_cast<size_t>(n));
    }
    const float sr = params().getFloat(UNADSPDL_ND_SAMPLE_RATE);
    const float q = static_cast<float>(1 / std::numbers::sqrt2);
    // High-pass at the lower edge, then low-pass at the upper one, make a band-pass. The equaliser
    // wants fractions below 0.5: 3000 / 44100 is 0.068.
    band_.setInt(UNADSPDL_EQ_TYPE + 1, 3);
    band_.setFloat(UNADSPDL_EQ_FREQ + 1, params().getFloat(UNADSPDL_ND_LOWER_EDGE) / sr);
    band_.setFloat(UNADSPDL_EQ_Q + 1, q);
    band_.setInt(UNADSPDL_EQ_TYPE + 2, 2);
    band_.setFloat(UNADSPDL_EQ_FREQ + 2, params().getFloat(UNADSPDL_ND_UPPER_EDGE) / sr);
    band_.setFloat(UNADSPDL_EQ_Q + 2, q);
    // Both compared levels use the same 50 ms, 2205 samples at 44100 Hz, so their ratio reflects
    // the band and not the timing.
    for (auto* ld : {&bandLevel_, &fullLevel_}) {
      ld->setInt(UNADSPDL_LD_MODE, 0);
      ld->setFloat(UNADSPDL_LD_ATTACK, sr * 0.05f);
      ld->setFloat(UNADSPDL_LD_RELEASE, sr * 0.05f);
    }
    fastLevel_.setInt(UNADSPDL_LD_MODE, 0);
    fastLevel_.setFloat(UNADSPDL_LD_ATTACK, sr * 0.01f);
    fastLevel_.setFloat(UNADSPDL_LD_RELEASE, sr * 0.01f);
    fastLevel_.setFloat(UNADSPDL_WINDOW, sr * 0.01f);
    band_.setBuffer(UNADSPDL_BUF_OUT, filtered_.data(), n);
    bandLevel_.setBuffer(UNADSPDL_BUF_IN, filtered_.data(), n);
    bandLevel_.setBuffer(UNADSPDL_BUF_OUT, bandBuf_.data(), n);
    fullLevel_.setBuffer(UNADSPDL_BUF_OUT, fullBuf_.data(), n);
    fastLevel_.setBuffer(UNADSPDL_BUF_OUT, fastBuf_.data(), n);
    boundFor_ = n;
    threshold_ = params().getFloat(UNADSPDL_ND_THRESHOLD);
    const float s = params().getFloat(UNADSPDL_WINDOW);
    // At 44100 Hz and 1 second this is 44099 / 44101, about 0.99995, so one sample barely moves
    // the estimate.
    smoothing_ = (sr * s - 1) / (sr * s + 1);
  }
  // The caller's input may lie elsewhere at each call, so it is bound every time.
  fastLevel_.setBuffer(UNADSPDL_BUF_IN, in.data, n);
  fullLevel_.setBuffer(UNADSPDL_BUF_IN, in.data, n);
  band_.setBuffer(UNADSPDL_BUF_IN, in.data, n);
  // Must run before bandLevel_, which reads the filtered_ buffer it fills.
  band_.process(n);
  bandLevel_.process(n);
  fullLevel_.process(n);
  fastLevel_.process(n);
  static const float kBelow = static_cast<float>(dbToLinear(-3));  // 0.7079458
  const bool write = out.data && out.count >= n;
  for (int32_t i = 0; i < n; ++i) {
    const float full = fullBuf_[static_cast<size_t>(i)];
    // Testing full first avoids dividing by zero in silence. The estimate drifts to 3 dB below the
    // fast level: a steady 0.1 leads to about 0.071.
    if (full > 0 && bandBuf_[static_cast<size_t>(i)] / full > threshold_)
      noise_ = kBelow * fastBuf_[static_cast<size_t>(i)] * (1 - smoothing_) + smoothing_ * noise_;
    if (write) out.data[i] = noise_;
  }
  // Stored before clearChanged(), so that writing a result cannot pass for a new setting and
  // restart the estimate.
  setFloat(UNADSPDL_ND_NOISE_LEVEL, noise_);
  clearChanged();
  return true;
}

// --- root ---

std::unique_ptr<unaDspDProcessor> unaDspDLibRoot::createObject(int32_t kind) {
  // The caller owns the result and must expect null for a kind not listed.
  switch (kind) {
    case UNADSPDL_EQ2B: return std::make_unique<unaDspDL_EQ2B>();
    case UNADSPDL_LD: return std::make_unique<unaDspDL_LD>();
    case UNADSPDL_ND: return std::make_unique<unaDspDL_ND>();
    default: return nullptr;  // the other kinds are not run by this system
  }
}

// Takes ownership, so the caller has to move its pointer in; an empty one is accepted too.
unaDspBool unaDspDLibRoot::destroyObject(std::unique_ptr<unaDspDProcessor> object) {
  object.reset();
  return kDspTrue;
}

unaDspBool unaDspDLibRoot::processObject(unaDspDProcessor* o, int32_t samples) {
  return o && o->process(samples) ? kDspTrue : kDspFalse;
}

unaDspBool unaDspDLibRoot::setParamInt(unaDspDProcessor* o, uint32_t number, int32_t value) {
  if (!o) return kDspFalse;
  o->setInt(number, value);
  return kDspTrue;
}

unaDspBool unaDspDLibRoot::setParamFloat(unaDspDProcessor* o, uint32_t number, float value) {
  if (!o) return kDspFalse;
  o->setFloat(number, value);
  return kDspTrue;
}

unaDspBool unaDspDLibRoot::setParamBuffer(unaDspDProcessor* o, uint32_t number, const float* data, int32_t count) {
  if (!o) return kDspFalse;
  o->setBuffer(number, data, count);
  return kDspTrue;
}

int32_t unaDspDLibRoot::getParamInt(unaDspDProcessor* o, uint32_t number) {
  return o ? o->params().getInt(number) : 0;
}
float unaDspDLibRoot::getParamFloat(unaDspDProcessor* o, uint32_t number) {
  return o ? o->params().getFloat(number) : 0.0f;
}
// The buffer record belongs to the object and must not be used after the object is destroyed.
const unaDspLibBuffer* unaDspDLibRoot::getParamBuffer(unaDspDProcessor* o, uint32_t number) {
  return o ? o->params().getBuffer(number) : nullptr;
}
int32_t unaDspDLibRoot::getObjectKind(unaDspDProcessor* o) { return o ? o->kind() : 0; }
// Tells an unset parameter from one set to 0, which getParamInt() cannot.
unaDspBool unaDspDLibRoot::hasParamInt(unaDspDProcessor* o, uint32_t number) {
  return o && o->params().hasInt(number) ? kDspTrue : kDspFalse;
}
unaDspBool unaDspDLibRoot::hasParamFloat(unaDspDProcessor* o, uint32_t number) {
  return o && o->params().hasFloat(number) ? kDspTrue : kDspFalse;
}
unaDspBool unaDspDLibRoot::hasParamBuffer(unaDspDProcessor* o, uint32_t number) {
  return o && o->params().hasBuffer(number) ? kDspTrue : kDspFalse;
}

}  // namespace velmo::media
