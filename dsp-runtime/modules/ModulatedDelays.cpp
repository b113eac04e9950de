// Allpasses and delays on a ring of C x (M + 1) words (a fixed allpass, modulated allpasses with
// linear or four-point interpolation, modulated delays in float and fract32), the envelope
// follower with program-dependent smoothing, smoothers that average their first N samples, and
// the fract32 compressor gain computer.
//
// M is fixed by the ring a module took at creation: a process uses the smaller of the word and
// what the ring holds, delays are clamped into it and the write index is taken modulo the ring
// (aligned to a frame), so no word a host writes can move a read or write outside it.

#include <cmath>

#include "dsp-runtime/kernels/FftKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace modulated_delays_modules {
namespace {



// The ring in use: R = C x (M + 1) words with M the smaller of word `mWord` and what was taken.
struct Ring {
  uint32_t* words = nullptr;
  int64_t length = 0;
  int64_t channels = 0;
  int32_t longest = 0;  // M
  int64_t write = 0;    // frame-aligned slot of the current frame

  int64_t back(int64_t from, int64_t frames) const {
    int64_t r = (from - frames * channels) % length;
    return r < 0 ? r + length : r;
  }
  void advance() {
    write += channels;
    if (write >= length) write = 0;
  }
  float f(int64_t slot, int64_t channel) const { return std::bit_cast<float>(words[slot + channel]); }
  int32_t q(int64_t slot, int64_t channel) const { return int32_t(words[slot + channel]); }
};

bool openRing(const ModuleCall& call, uint32_t channels, uint32_t mWord, uint32_t indexWord, Ring& ring) {
  if (channels == 0) return false;
  const int64_t held = int64_t(call.allocated(0) / channels) - 1;
  if (held < 0) return false;
  ring.channels = channels;
  ring.longest = int32_t(std::clamp<int64_t>(call.intWord(mWord), 0, held));
  ring.length = int64_t(channels) * (ring.longest + 1);
  ring.words = call.array<uint32_t>(0, uint64_t(ring.length));
  if (!ring.words) return false;
  ring.write = int64_t(call.word(indexWord) % uint64_t(ring.length));
  ring.write -= ring.write % channels;
  return true;
}

// Private 0: the ring for the signal wire's channels and word mWord.
template <uint32_t SignalPin, uint32_t MWord>
int32_t prepareRing(const ModuleCall& call, uint32_t preference) {
  if (call.inputs() <= SignalPin || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(SignalPin);
  const WireBuffer& out = call.out(0);
  if (in.channels == 0 || out.channels != in.channels || out.blockSize != in.blockSize) return DSP_OUT_OF_RANGE;
  if (SignalPin == 1 && HeldFrames(call.in(0)) < in.blockSize) return DSP_OUT_OF_RANGE;  // a control value per frame
  const int32_t m = call.intWord(MWord);
  if (!ValidLongest(m)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, (uint64_t(m) + 1) * in.channels, preference);
}

// ---- Four-point weights ------------------------------------------------------------------------

struct Weights4 {
  float h[4];  // for the points -1, 0, 1, 2
};

Weights4 weights4(float u) {
  const float u2 = u * u, u3 = u2 * u;
  return {{-0.16667f * u3 + 0.5f * u2 - 0.3333f * u, 0.5f * u3 + (1.0f - (0.5f * u + u2)),
           -0.5f * u3 + 0.5f * u2 + u, (u3 - u) * 0.16667f}};
}

// The same in Q31 from a Q31 fraction, every intermediate saturated.
struct Weights4Fract {
  int32_t h[4];
};

constexpr int32_t HALF_Q31 = 0x40000000, SIXTH_Q31 = 357921099, THIRD_Q31 = 715756299;

Weights4Fract weights4Fract(int32_t u) {
  const int32_t u2 = Q31Mul(u, u), u3 = Q31Mul(u2, u);
  const int32_t halfU3 = Q31Mul(HALF_Q31, u3), halfU2 = Q31Mul(HALF_Q31, u2);
  return {{SaturatingSub(SaturatingSub(halfU2, Q31Mul(SIXTH_Q31, u3)), Q31Mul(THIRD_Q31, u)),
           // 1 - u2 - u / 2 + u3 / 2 in this order keeps every partial sum inside the range.
           SaturatingAdd(SaturatingSub(SaturatingSub(FRACT32_MAX, u2), Q31Mul(HALF_Q31, u)), halfU3),
           SaturatingAdd(SaturatingSub(halfU2, halfU3), u), Q31Mul(SaturatingSub(u3, u), SIXTH_Q31)}};
}

// Slots of the four points for integer delay t: the first is t - 2 frames back (the current
// slot itself when the modulated value is exactly 0), each next one a frame further back.
void points4(const Ring& ring, int64_t t, bool zero, int64_t slots[4]) {
  slots[0] = zero ? ring.write : ring.back(ring.write, t - 2);
  for (int k = 1; k < 4; ++k) slots[k] = ring.back(slots[k - 1], 1);
}

// A frame's delay as whole frames t and a fraction u: a float value clamped to [0, M] (NaN is 0).
struct FramePosition {
  int64_t t;
  float u;
  bool zero() const { return t == 0 && u == 0.0f; }
};
FramePosition positionOf(float value, int32_t longest) {
  const float o = value > 0.0f ? std::fmin(value, float(longest)) : 0.0f;
  const int64_t t = int64_t(o);
  return {t, o - float(t)};  // u is 0 when clamped to M
}

// The slots one frame's reads use, the same for all its channels: the linear pair t and t + 1
// frames back, and for a four-point read its four points.
struct FrameSlots {
  int64_t near = 0, far = 0;
  int64_t points[4] = {};
};
FrameSlots frameSlots(const Ring& ring, int64_t t, bool zero, bool fourPoint) {
  FrameSlots at;
  at.near = ring.back(ring.write, t);
  at.far = ring.back(at.near, 1);
  if (fourPoint) points4(ring, t, zero, at.points);
  return at;
}

// One frame of a float modulated read, control value i x depth + offset: where it reads and
// with which weights.
struct FloatFrameRead {
  FrameSlots at;
  Weights4 w{};
  float u = 0.0f;

  float linear(const Ring& ring, int64_t j) const {
    return std::fma(ring.f(at.near, j), 1.0f - u, u * ring.f(at.far, j));
  }
  float point(const Ring& ring, int k, int64_t j) const { return ring.f(at.points[k], j); }
};

FloatFrameRead floatFrameRead(const Ring& ring, const WireBuffer& control, uint32_t i, float depth, float offset,
                              bool fourPoint) {
  const float value = std::fma(control.floats()[uint64_t(i) * control.channels], depth, offset);
  const FramePosition p = positionOf(value, ring.longest);
  return {frameSlots(ring, p.t, p.zero(), fourPoint), fourPoint ? weights4(p.u) : Weights4{}, p.u};
}

// ---- Fixed allpass (0x0CB7) ---------------------------------------------------------------------
// Words: 0 M, 1 D, 2 a, 3 write index. Output 1 (optional): the delayed word e.

bool fixedAllpass(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  Ring ring;
  if (!openRing(call, in.channels, 0, 3, ring)) return false;
  const int64_t d = std::clamp(call.intWord(1), 0, ring.longest);
  const float a = call.floatWord(2);
  const WireBuffer* delayed = call.outputs() >= 2 && call.out(1).words() >= in.words() ? &call.out(1) : nullptr;
  if (call.outputs() >= 2 && !delayed) ZeroWire(call.out(1));
  int64_t read = ring.back(ring.write, d);
  for (uint64_t k = 0; k < in.words(); ++k) {
    const float e = std::bit_cast<float>(ring.words[read]);
    if (delayed) delayed->floats()[k] = e;
    const float v = std::fma(a, e, in.floats()[k]);
    ring.words[ring.write] = std::bit_cast<uint32_t>(v);
    call.out(0).floats()[k] = std::fma(-v, a, e);
    if (++ring.write >= ring.length) ring.write = 0;
    if (++read >= ring.length) read = 0;
  }
  call.word(3) = uint32_t(ring.write);
  return true;
}

// D above M is refused and M written back.
int32_t setFixedAllpass(const ModuleCall& call, uint32_t) {
  const int64_t held = call.in(0).channels ? int64_t(call.allocated(0) / call.in(0).channels) - 1 : 0;
  const int32_t m = int32_t(std::clamp<int64_t>(call.intWord(0), 0, std::max<int64_t>(held, 0)));
  int32_t status = DSP_OK;
  if (call.intWord(0) != m) {
    call.word(0) = uint32_t(m);
    status = DSP_OUT_OF_RANGE;
  }
  if (call.intWord(1) < 0 || call.intWord(1) > m) {
    call.word(1) = uint32_t(std::clamp(call.intWord(1), 0, m));
    status = DSP_OUT_OF_RANGE;
  }
  return status;
}

// ---- Modulated allpasses (0x0CBB linear, 0x0CBA four-point) -----------------------------------
// Words: 0 M, 1 offset, 2 depth, 3 a, 4 write index. Input 0: control, input 1: audio.

template <bool FourPoint>
bool modulatedAllpass(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const WireBuffer& in = call.in(1);
  Ring ring;
  if (!openRing(call, in.channels, 0, 4, ring)) return false;
  const float offset = call.floatWord(1), depth = call.floatWord(2), a = call.floatWord(3);
  const float* x = in.floats();
  float* y = call.out(0).floats();
  for (uint32_t i = 0; i < in.blockSize; ++i) {
    const FloatFrameRead read = floatFrameRead(ring, control, i, depth, offset, FourPoint);
    const float* h = read.w.h;
    for (int64_t j = 0; j < ring.channels; ++j) {
      const uint64_t k = uint64_t(i) * in.channels + uint64_t(j);
      float out;
      if (FourPoint) {
        out = std::fma(h[3], read.point(ring, 3, j),
                       std::fma(h[2], read.point(ring, 2, j),
                                std::fma(-a, x[k], std::fma(h[0], read.point(ring, 0, j), h[1] * read.point(ring, 1, j)))));
      } else {
        out = std::fma(-a, x[k], read.linear(ring, j));
      }
      y[k] = out;
      ring.words[ring.write + j] = std::bit_cast<uint32_t>(std::fma(out, a, x[k]));
    }
    ring.advance();
  }
  call.word(4) = uint32_t(ring.write);
  return true;
}

// ---- Modulated delays (0x0CE2 float; 0x0CE1 and 0x0CE7 fract32) ---------------------------------

// 0x0CE2 words: 0 M, 1 interpolation (0 linear), 2 offset, 3 depth, 4 write index, 5 heap preference.
bool modulatedDelay(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const WireBuffer& in = call.in(1);
  Ring ring;
  if (!openRing(call, in.channels, 0, 4, ring)) return false;
  const bool fourPoint = call.word(1) != 0;
  const float offset = call.floatWord(2), depth = call.floatWord(3);
  float* y = call.out(0).floats();
  for (uint32_t i = 0; i < in.blockSize; ++i) {
    const FloatFrameRead read = floatFrameRead(ring, control, i, depth, offset, fourPoint);
    const float* h = read.w.h;
    for (int64_t j = 0; j < ring.channels; ++j) {
      const uint64_t k = uint64_t(i) * in.channels + uint64_t(j);
      ring.words[ring.write + j] = in.data[k];
      y[k] = fourPoint ? h[0] * read.point(ring, 0, j) + h[1] * read.point(ring, 1, j) + h[2] * read.point(ring, 2, j) +
                             h[3] * read.point(ring, 3, j)
                       : read.linear(ring, j);
    }
    ring.advance();
  }
  call.word(4) = uint32_t(ring.write);
  return true;
}

// Word positions of the two fract32 classes.
struct FractDelayWords {
  int32_t interpolation;  // -1: four-point only
  uint32_t offset, offsetQ16, depth, depthQ16, index, preference;
};
constexpr FractDelayWords WORDS_0CE1{1, 2, 3, 4, 5, 7, 8};
constexpr FractDelayWords WORDS_0CE7{-1, 1, 2, 3, 4, 6, 7};

// value x 65536 truncated toward zero, within int32 (NaN gives 0).
int32_t q16Of(float value) {
  const float v = value * 65536.0f;
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return int32_t(v);
}

template <const FractDelayWords& W>
int32_t setFractDelay(const ModuleCall& call, uint32_t) {
  call.word(W.offsetQ16) = uint32_t(q16Of(call.floatWord(W.offset)));
  call.word(W.depthQ16) = uint32_t(q16Of(call.floatWord(W.depth)));
  return DSP_OK;
}

template <const FractDelayWords& W>
bool modulatedDelayFract(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const WireBuffer& in = call.in(1);
  Ring ring;
  if (!openRing(call, in.channels, 0, W.index, ring)) return false;
  const bool fourPoint = W.interpolation < 0 || call.word(uint32_t(W.interpolation)) != 0;
  const int32_t offset = call.intWord(W.offsetQ16), depth = call.intWord(W.depthQ16);
  const int64_t limit = int64_t(ring.longest) * 65536;
  int32_t* y = call.out(0).fracts();
  for (uint32_t i = 0; i < in.blockSize; ++i) {
    const int32_t value = SaturatingAdd(offset, Q31Mul(control.fracts()[uint64_t(i) * control.channels], depth));
    const int64_t d = std::min<int64_t>(std::max(value, 0), limit);
    const int64_t t = d >> 16;
    const int32_t u = int32_t((d & 0xFFFF) << 15);
    const FrameSlots at = frameSlots(ring, t, d == 0, fourPoint);
    const Weights4Fract w = fourPoint ? weights4Fract(u) : Weights4Fract{};
    for (int64_t j = 0; j < ring.channels; ++j) {
      const uint64_t k = uint64_t(i) * in.channels + uint64_t(j);
      ring.words[ring.write + j] = in.data[k];
      int64_t sum = 0;
      if (fourPoint) {
        for (int p = 0; p < 4; ++p) sum += int64_t(w.h[p]) * ring.q(at.points[p], j);
      } else {
        sum = int64_t(FRACT32_MAX - u) * ring.q(at.near, j) + int64_t(u) * ring.q(at.far, j);
      }
      y[k] = SaturateFract32(sum >> 31);
    }
    ring.advance();
  }
  call.word(W.index) = uint32_t(ring.write);
  return true;
}

template <uint32_t MWord, uint32_t PreferenceWord>
int32_t prepareModulatedRing(const ModuleCall& call) {
  return prepareRing<1, MWord>(call, PreferenceOf(call, PreferenceWord, ARRAY_PREFERENCE));
}
int32_t prepareAllpassRing(const ModuleCall& call) { return prepareRing<0, 0>(call, PREFER_HEAP_2); }
int32_t prepareModulatedAllpass(const ModuleCall& call) { return prepareRing<1, 0>(call, PREFER_HEAP_2); }

// ---- Envelope follower with program-dependent smoothing (0x0CB5) ------------------------------
// Words: 0-3 time constants, 4-7 coefficients, 8 phase (1 rising), 9 envelope, 10 peak at the
// start of the fall. Inputs: the signal, and optionally a hold word.

bool programEnvelope(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  float y = call.floatWord(9);
  if (call.inputs() >= 2 && FirstWord(call.in(1)) != 0) {
    VecFillWord(out.data, 1, std::bit_cast<uint32_t>(y), int32_t(out.words()));
    return true;
  }
  const float k0 = call.floatWord(4), k1 = call.floatWord(5), k2 = call.floatWord(6), k3 = call.floatWord(7);
  uint32_t phase = call.word(8);
  float peak = call.floatWord(10);
  for (uint64_t n = 0; n < in.words(); ++n) {
    const float c = y, d = std::fabs(in.floats()[n]);
    float k;
    if (c <= d) {
      phase = 1;
      if (d == 0.0f) {
        k = k1;
      } else {
        const float h = (d - c) / d;
        k = std::fma(h, k0, (1.0f - h) * k1);
      }
    } else {
      if (phase == 1 || !(peak > 0.0f)) {
        phase = 0;
        peak = c;
      }
      const float g = (c - d) / peak;
      k = std::fma(g, k2, (1.0f - g) * k3);
    }
    y = std::fma(k, d, (1.0f - k) * c);
    if (!std::isfinite(y)) y = 0.0f;  // a NaN or infinite input must not stick in the state
    out.floats()[n] = y;
  }
  call.word(8) = phase;
  call.setFloatWord(9, y);
  call.setFloatWord(10, peak);
  return true;
}

int32_t setProgramEnvelope(const ModuleCall& call, uint32_t) {
  for (uint32_t k = 0; k < 4; ++k) WriteTimeCoefficient(call, 4 + k, 1, call.floatWord(k), call.in(0));
  return DSP_OK;
}

int32_t prepareProgramEnvelope(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || call.out(0).words() != call.in(0).words()) return DSP_OUT_OF_RANGE;
  return DSP_OK;
}

// ---- Smoothers with start-up averaging (0x0CC0 float, 0x0CBF fract32) --------------------------
// Words: 0 time constant, 1 coefficient, 2 counter, 3 start-up length N, 4 channels of the state
// array. Inputs: the signal, or a reset word then the signal. Private 0: one state per channel.

const WireBuffer& smootherSignal(const ModuleCall& call) { return call.in(call.inputs() >= 2 ? 1 : 0); }

template <bool Fract>
bool startupSmoother(const ModuleCall& call) {
  const WireBuffer& in = smootherSignal(call);
  const WireBuffer& out = call.out(0);
  const uint32_t channels = in.channels;
  uint32_t* states = call.array<uint32_t>(0, channels);
  if (!states) return false;
  if (call.inputs() >= 2 && FirstWord(call.in(0)) != 0) call.word(2) = 0;
  const int64_t n = call.intWord(3);
  const int64_t start = std::max(call.intWord(2), 0);
  int64_t i = start;
  for (uint32_t c = 0; c < channels; ++c) {
    i = start;
    if (Fract) {
      int32_t s = int32_t(states[c]);
      const int32_t k = call.intWord(1);
      for (uint32_t t = 0; t < in.blockSize; ++t) {
        const uint64_t at = uint64_t(t) * channels + c;
        const int32_t x = in.fracts()[at];
        if (i < n) {
          const int32_t r = FloatToFract32(1.0f / float(i + 1));
          const int32_t keep = SaturateFract32(i * int64_t(r));
          s = SaturatingAdd(Q31Mul(x, r), Q31Mul(s, keep));
          ++i;
        } else {
          s = SaturatingAdd(Q31Mul(k, x), Q31Mul(Fract32Complement(k), s));
        }
        out.fracts()[at] = s;
      }
      states[c] = uint32_t(s);
    } else {
      float s = std::bit_cast<float>(states[c]);
      const float k = call.floatWord(1);
      for (uint32_t t = 0; t < in.blockSize; ++t) {
        const uint64_t at = uint64_t(t) * channels + c;
        const float x = in.floats()[at];
        if (i < n) {
          s = std::fma(float(i), s, x) / float(i + 1);
          ++i;
        } else {
          s = std::fma(k, x, (1.0f - k) * s);
        }
        out.floats()[at] = s;
      }
      states[c] = std::bit_cast<uint32_t>(s);
    }
  }
  call.word(2) = uint32_t(int32_t(std::min<int64_t>(i, INT32_MAX)));
  return true;
}

template <bool Fract>
int32_t setStartupSmoother(const ModuleCall& call, uint32_t) {
  const WireBuffer& in = smootherSignal(call);
  WriteTimeCoefficient(call, 1, 1, call.floatWord(0), in, Fract);
  const float rate = WireRate(in);
  if (UsableRate(rate)) {
    const float n = std::fma(rate * call.floatWord(0), 0.001f, 0.5f);
    call.word(3) = uint32_t(n > 0.0f ? int32_t(std::fmin(n, 2147483520.0f)) : 0);
  }
  return DSP_OK;
}

bool copySignal(const ModuleCall& call) {
  const WireBuffer& in = smootherSignal(call);
  CopyAndZeroFill(in.data, in.words(), call.out(0).data, call.out(0).words());
  return true;
}

int32_t prepareStartupSmoother(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = smootherSignal(call);
  if (call.out(0).channels != in.channels || call.out(0).blockSize != in.blockSize) return DSP_OUT_OF_RANGE;
  call.word(4) = in.channels;
  return AllocatePrivateArray(call, 0, in.channels, ARRAY_PREFERENCE);
}

// ---- Fract32 compressor gain computer (0x0CB2) --------------------------------------------------
// Levels in units of 128 dB. Words: 0 threshold (dB), 1 gain below it (dB), 2 ratio, 3-6 attack
// and release times (ms), 7 gain state, 8-10 threshold, gain and slope / 128, 12-15 attack and
// release level and gain coefficients, 16 level state.

int32_t shiftLeftSaturated(int32_t v, int32_t s) { return PostShift(v, s); }

// About 20 log10(level) / 128 of a fract32 level: exponent and a polynomial in the mantissa.
int32_t logLevel(int32_t level) {
  constexpr int32_t A[5] = {-639209571 >> 5, 202017807 >> 5, 1238211947 >> 5, -856309067 >> 5, 257306901 >> 5};
  const int32_t n = CountSignBitsFract(level, 31);
  const int32_t u = int32_t(uint32_t(level) << n);
  const int32_t u2 = Q31Mul(u, u), u3 = Q31Mul(u2, u);
  int32_t y = SaturateFract32(int64_t(-n) * A[1] + A[0]);
  y = SaturatingAdd(y, Q31Mul(u, A[2]));
  y = SaturatingAdd(y, Q31Mul(u2, A[3]));
  y = SaturatingAdd(y, Q31Mul(u3, A[4]));
  return shiftLeftSaturated(y, 4);
}

// 2^(G x 128 / 6.02) of a gain G in units of 128 dB, as Q24.
int32_t linearGain(int32_t gain) {
  constexpr int32_t B[5] = {2786635, 16777214, 11675120, 3772608, 1329489};
  const int32_t x = shiftLeftSaturated(Q31Mul(B[0], gain), 7);
  const int32_t k = x >> 24, f = x & 0xFFFFFF;
  if (k >= 8) return FRACT32_MAX;
  const int32_t f2 = Q31Mul(f, f) << 7, f3 = Q31Mul(f, f2) << 7;
  int32_t p = SaturatingAdd(B[1], Q31Mul(B[2], f) << 7);
  p = SaturatingAdd(p, Q31Mul(B[3], f2) << 7);
  p = SaturatingAdd(p, Q31Mul(B[4], f3) << 7);
  return k > 0 ? shiftLeftSaturated(p, k) : p >> std::min(-k, 31);
}

bool gainComputer(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t b = std::min(in.blockSize, std::min(in.words(), out.words()));
  ZeroWire(out);
  int32_t m = 0;
  for (uint32_t t = 0; t < b; ++t) m = std::max(m, in.fracts()[t]);
  int32_t level = call.intWord(16);
  const bool attack = level < m;
  const int32_t c = call.intWord(attack ? 12 : 14), d = call.intWord(attack ? 13 : 15);
  level = SaturatingAdd(level, SaturatingSub(Q31Mul(m, c), Q31Mul(level, c)));
  call.word(16) = uint32_t(level);
  const int32_t over = SaturatingSub(logLevel(level), call.intWord(8));
  const int32_t gain =
      SaturatingSub(call.intWord(9), over >= 0 ? shiftLeftSaturated(Q31Mul(over, call.intWord(10)), 7) : 0);
  const int32_t target = shiftLeftSaturated(Q31Mul(linearGain(gain), d), 7);
  int32_t s = call.intWord(7);
  for (uint32_t t = 0; t < b; ++t) {
    s = SaturatingAdd(s, SaturatingSub(target, Q31Mul(s, d)));
    out.fracts()[t] = s;
  }
  call.word(7) = uint32_t(s);
  return true;
}

// Level and gain coefficients of one side: the time split between the block detector and the
// per-sample glide.
void writeSplitCoefficients(const ModuleCall& call, uint32_t timeWord, uint32_t shortestWord, uint32_t firstCoefficient) {
  const WireBuffer& in = call.in(0);
  const float rate = WireRate(in);
  if (!UsableRate(rate)) return;
  const float time = call.floatWord(timeWord);
  const float glide = std::fmax(time / 2.0f, call.floatWord(shortestWord));
  const float block = float(in.blockSize);
  call.word(firstCoefficient) =
      uint32_t(FloatToFract32(TimeConstantToCoeff(int32_t(in.blockSize), std::fmax(block / rate, time - glide), rate)));
  call.word(firstCoefficient + 1) = uint32_t(FloatToFract32(TimeConstantToCoeff(1, glide, rate)));
}

int32_t setGainComputer(const ModuleCall& call, uint32_t mask) {
  call.word(8) = uint32_t(FloatToFract32(call.floatWord(0) / 128.0f));
  call.word(9) = uint32_t(FloatToFract32(call.floatWord(1) / 128.0f));
  if (mask & WordBit(2)) call.word(10) = uint32_t(FloatToFract32(SlopeOfRatio(call.floatWord(2)) / 128.0f));
  if (mask & WordBit(3)) writeSplitCoefficients(call, 3, 4, 12);
  if (mask & WordBit(5)) writeSplitCoefficients(call, 5, 6, 14);
  return DSP_OK;
}

int32_t prepareInOut(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

constexpr ModuleProcessFn COPY_AUDIO = Guarded<CopyInput1Body>;

constexpr ModuleClass ROWS[] = {
    {0xBEEF0CB7, 4, 1, Guarded<fixedAllpass>, GUARDED_GENERIC_BYPASS, GuardedSet<setFixedAllpass>, prepareAllpassRing,
     0x04},
    {0xBEEF0CBB, 5, 1, Guarded<modulatedAllpass<false>>, COPY_AUDIO, nullptr, prepareModulatedAllpass, 0x0E},
    {0xBEEF0CBA, 5, 1, Guarded<modulatedAllpass<true>>, COPY_AUDIO, nullptr, prepareModulatedAllpass, 0x0E},
    {0xBEEF0CE2, 6, 1, Guarded<modulatedDelay>, COPY_AUDIO, nullptr, prepareModulatedRing<0, 5>, 0x0C},
    {0xBEEF0CE1, 9, 1, Guarded<modulatedDelayFract<WORDS_0CE1>>, COPY_AUDIO, GuardedSet<setFractDelay<WORDS_0CE1>>,
     prepareModulatedRing<0, 8>, 0x14},
    {0xBEEF0CE7, 8, 1, Guarded<modulatedDelayFract<WORDS_0CE7>>, COPY_AUDIO, GuardedSet<setFractDelay<WORDS_0CE7>>,
     prepareModulatedRing<0, 7>, 0x0A},
    {0xBEEF0CB5, 11, 0, Guarded<programEnvelope>, GUARDED_GENERIC_BYPASS, GuardedSet<setProgramEnvelope>,
     prepareProgramEnvelope, 0x6FF},
    {0xBEEF0CC0, 5, 1, Guarded<startupSmoother<false>>, Guarded<copySignal>, GuardedSet<setStartupSmoother<false>>,
     prepareStartupSmoother, 0x03},
    {0xBEEF0CBF, 5, 1, Guarded<startupSmoother<true>>, Guarded<copySignal>, GuardedSet<setStartupSmoother<true>>,
     prepareStartupSmoother, 0x01},
    {0xBEEF0CB2, 17, 0, Guarded<gainComputer>, FILL_BYPASS<uint32_t(FRACT32_MAX)>, GuardedSet<setGainComputer>,
     prepareInOut, 0x7F},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace modulated_delays_modules

std::span<const ClassRecord> ModulatedDelayClasses() { return modulated_delays_modules::RECORDS; }

}  // namespace velmora::dsp::modules
