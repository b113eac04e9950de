// Shapes made by rotating a phasor: the triggered fade (a raised-cosine dip to silence and back,
// float and fract32), the sine whose phase follows an input, and the fract32 quadrature
// oscillators that renormalise their phasor once per block.
//
// Every count and phase a process reads comes from public words a host may rewrite: counts are
// clamped to what they can mean, a phase that is no longer a number restarts at 0, and a
// phasor of zero length stays silent instead of being divided by zero.

#include <cmath>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/FftKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace fade_oscillators_modules {
namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float PI = 3.1415927f;

// ---- Triggered fade (0x081D float, 0x089B fract32) ---------------------------------------------
// Words: 0 trigger, 1-3 fade-out, hold and fade-in times (ms), 4-6 N1-N3, 7-8 fade-out step
// (cos, sin), 9-10 fade-in step, 11-12 phasor (cos, sin), 13 counter. Scratch 0: the envelope.

enum : uint32_t { TRIGGER = 0, TIMES = 1, COUNTS = 4, OUT_STEP = 7, IN_STEP = 9, PHASOR = 11, COUNTER = 13 };

// Samples of a time word, rounded; at most 2^24 (minutes at any rate a layout uses).
int32_t samplesOf(float rate, float ms) {
  const float n = std::floor(std::fma(rate, ms * 0.001f, 0.5f));
  return n > 0.0f ? int32_t(std::fmin(n, float(1 << 24))) : 0;
}

struct FloatFade {
  using T = float;
  static constexpr T ONE = 1.0f;
  static T word(const ModuleCall& call, uint32_t k) { return call.floatWord(k); }
  static void setWord(const ModuleCall& call, uint32_t k, float v) { call.setFloatWord(k, v); }
  static T fromFloat(float v) { return v; }
  static T falling(T c) { return std::fma(0.5f, c, 0.5f); }
  static T rising(T c) { return std::fma(-0.5f, c, 0.5f); }
  static void rotate(T& c, T& s, T cs, T sn) {
    const T next = std::fma(c, cs, -(s * sn));
    s = std::fma(s, cs, c * sn);
    c = next;
  }
  static void apply(const WireBuffer& in, const WireBuffer& out, const WireBuffer& envelope, uint32_t frames) {
    for (uint32_t k = 0; k < in.channels; ++k) {
      VecMul(in.floats() + k, int32_t(in.channels), envelope.floats(), 1, out.floats() + k, int32_t(out.channels),
             int32_t(frames));
    }
  }
};

struct FractFade {
  using T = int32_t;
  static constexpr T ONE = FRACT32_MAX;
  static T word(const ModuleCall& call, uint32_t k) { return call.intWord(k); }
  static void setWord(const ModuleCall& call, uint32_t k, T v) { call.word(k) = uint32_t(v); }
  static T fromFloat(float v) { return FloatToFract32(v); }
  static T falling(T c) { return c > 0x7FFFFFFD ? FRACT32_MAX : (c >> 1) + 0x40000000; }
  static T rising(T c) { return SaturateFract32(int64_t(0x40000000) - (c >> 1)); }
  static void rotate(T& c, T& s, T cs, T sn) {
    const T next = SaturatingSub(Q31Mul(c, cs), Q31Mul(s, sn));
    s = SaturatingAdd(Q31Mul(s, cs), Q31Mul(c, sn));
    c = next;
  }
  static void apply(const WireBuffer& in, const WireBuffer& out, const WireBuffer& envelope, uint32_t frames) {
    for (uint32_t k = 0; k < in.channels; ++k) {
      VecMulFract(in.fracts() + k, int32_t(in.channels), envelope.fracts(), 1, out.fracts() + k,
                  int32_t(out.channels), int32_t(frames));
    }
  }
};

template <typename S>
int32_t setFade(const ModuleCall& call, uint32_t) {
  const float rate = WireRate(call.in(0));
  if (!UsableRate(rate)) return DSP_OK;
  for (uint32_t k = 0; k < 3; ++k) call.word(COUNTS + k) = uint32_t(samplesOf(rate, call.floatWord(TIMES + k)));
  for (uint32_t k : {0u, 2u}) {
    const uint32_t stepWord = k == 0 ? OUT_STEP : IN_STEP;
    float c = -1.0f, s = -8.742278e-8f;
    if (call.intWord(COUNTS + k) < 1) {
      call.word(COUNTS + k) = 1;
    } else {
      c = std::cos(PI / float(call.intWord(COUNTS + k)));
      s = std::sin(PI / float(call.intWord(COUNTS + k)));
    }
    S::setWord(call, stepWord, S::fromFloat(c));
    S::setWord(call, stepWord + 1, S::fromFloat(s));
  }
  return DSP_OK;
}

// Fills env[from, to) with one phase of the cycle; a ramp restarts its phasor at its first sample.
template <typename S>
void ramp(const ModuleCall& call, typename S::T* env, int64_t& c, int64_t start, int64_t from, int64_t to,
          uint32_t stepWord, bool fallingRamp) {
  using T = typename S::T;
  if (c == start) {
    S::setWord(call, PHASOR, S::ONE);
    S::setWord(call, PHASOR + 1, T(0));
  }
  T cosine = S::word(call, PHASOR), sine = S::word(call, PHASOR + 1);
  const T cs = S::word(call, stepWord), sn = S::word(call, stepWord + 1);
  for (int64_t t = from; t < to; ++t, ++c) {
    env[t] = fallingRamp ? S::falling(cosine) : S::rising(cosine);
    S::rotate(cosine, sine, cs, sn);
  }
  S::setWord(call, PHASOR, cosine);
  S::setWord(call, PHASOR + 1, sine);
}

template <typename S>
bool triggeredFade(const ModuleCall& call) {
  using T = typename S::T;
  const WireBuffer& in = call.in(0);
  const WireBuffer& envelope = ScratchWire(call, 0);
  T* env = reinterpret_cast<T*>(envelope.data);
  const int64_t frames = in.blockSize;
  int64_t t = 0;
  if (call.word(TRIGGER) != 0) {
    const int64_t n1 = std::max(call.intWord(COUNTS), 0), n2 = std::max(call.intWord(COUNTS + 1), 0);
    const int64_t n3 = std::max(call.intWord(COUNTS + 2), 0);
    int64_t c = std::max(call.intWord(COUNTER), 0);
    if (c < n1) {
      const int64_t end = std::min(frames, t + n1 - c);
      ramp<S>(call, env, c, 0, t, end, OUT_STEP, true);
      t = end;
    }
    if (t < frames && c < n1 + n2) {
      const int64_t end = std::min(frames, t + n1 + n2 - c);
      std::fill(env + t, env + end, T(0));
      c += end - t;
      t = end;
    }
    if (t < frames && c < n1 + n2 + n3) {
      const int64_t end = std::min(frames, t + n1 + n2 + n3 - c);
      ramp<S>(call, env, c, n1 + n2, t, end, IN_STEP, false);
      t = end;
    }
    if (t < frames) {
      call.word(TRIGGER) = 0;
      c = 0;
    }
    call.word(COUNTER) = uint32_t(c);
  }
  std::fill(env + t, env + frames, S::ONE);
  S::apply(in, call.out(0), envelope, uint32_t(frames));
  return true;
}

int32_t prepareFade(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || ScratchCount(call) < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  if (out.channels != in.channels || out.blockSize != in.blockSize || ScratchWire(call, 0).words() < in.blockSize) {
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

// ---- Sine with a phase input (0x0D14) ------------------------------------------------------------
// Words: 2 phase step per sample. Input 0: one channel of extra phase per sample. Private 0: one
// phase per output channel.

bool phaseInputSine(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  float* phases = call.array<float>(0, out.channels);
  if (!phases) return false;
  const uint32_t frames = std::min(HeldFrames(in), out.blockSize);
  ZeroWire(out);
  const float step = call.floatWord(2);
  for (uint32_t k = 0; k < out.channels; ++k) {
    float phase = std::isfinite(phases[k]) ? phases[k] : 0.0f;
    for (uint32_t t = 0; t < frames; ++t) {
      out.floats()[uint64_t(t) * out.channels + k] = std::sin(phase);
      phase = phase + step + in.floats()[uint64_t(t) * in.channels];
      if (double(phase) > 3.141592653589793) {
        phase -= TWO_PI;
      } else if (double(phase) <= -3.141592653589793) {
        phase += TWO_PI;
      }
      // One wrap keeps any step below a turn in range; larger steps or inputs are reduced.
      if (!(std::fabs(phase) <= TWO_PI)) phase = std::isfinite(phase) ? std::remainder(phase, TWO_PI) : 0.0f;
    }
    phases[k] = phase;
  }
  return true;
}

int32_t preparePhaseSine(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.out(0).channels, ARRAY_PREFERENCE);
}

// ---- Fract32 quadrature oscillators (0x08B4 with a frequency input, 0x08C3 fixed) ------------

// Writes the block from the phasor (x, y) rotating by (c, s), then brings the phasor back to
// unit length. A one-channel output gets y; any other gets x and y in channels 0 and 1.
void rotateFract(const WireBuffer& out, int32_t& x, int32_t& y, int32_t c, int32_t s) {
  ZeroWire(out);
  int32_t* dst = out.fracts();
  for (uint32_t t = 0; t < out.blockSize; ++t) {
    if (out.channels == 1) {
      dst[t] = y;
    } else if (out.channels > 1) {
      dst[uint64_t(t) * out.channels] = x;
      dst[uint64_t(t) * out.channels + 1] = y;
    }
    const int32_t nextX = SaturatingSub(Q31Mul(x, c), Q31Mul(y, s));
    y = SaturatingAdd(Q31Mul(y, c), Q31Mul(x, s));
    x = nextX;
  }
  const int32_t r = SaturatingAdd(Q31Mul(x, x), Q31Mul(y, y));
  int32_t length = 0;
  VecSqrtFract(&r, 1, &length, 1, 1);
  if (length <= 0) return;  // a silent phasor stays silent
  // The reciprocal wants a length in [0.5, 1): a phasor far below unit scales up by 2^shift.
  const int32_t shift = CountSignBitsFract(length, 30);
  int32_t q = 0;
  FractReciprocal(length << shift, &q);
  x = SaturateFract32(ShiftClamped64(Q31Mul(x, q), 1 + shift));
  y = SaturateFract32(ShiftClamped64(Q31Mul(y, q), 1 + shift));
}

// (cos w, sin w) in fract32 for w = frequency x 2 pi / rate; no rotation without a usable rate.
void rotationStep(float frequency, float rate, int32_t& c, int32_t& s) {
  const float w = UsableRate(rate) ? frequency * TWO_PI / rate : 0.0f;
  c = FloatToFract32(std::cos(w));
  s = FloatToFract32(std::sin(w));
}

// 0x08B4 words: 0 smoothing time (ms), 2 smoothed frequency, 3-4 phasor, 5 smoothing coefficient.
bool controlledQuadrature(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  const float alpha = call.floatWord(5);
  float frequency = call.floatWord(2);
  frequency = std::fma(alpha, wordToFloat(FirstWord(call.in(0))), (1.0f - alpha) * frequency);
  if (!std::isfinite(frequency)) frequency = 0.0f;
  call.setFloatWord(2, frequency);
  int32_t c = 0, s = 0, x = call.intWord(3), y = call.intWord(4);
  rotationStep(frequency, WireRate(out), c, s);
  rotateFract(out, x, y, c, s);
  call.word(3) = uint32_t(x);
  call.word(4) = uint32_t(y);
  return true;
}

int32_t setControlledQuadrature(const ModuleCall& call, uint32_t mask) {
  if (mask & WordBit(0)) WriteTimeCoefficient(call, 5, int32_t(call.out(0).blockSize), call.floatWord(0), call.out(0));
  return DSP_OK;
}

// 0x08C3 words: 0 frequency, 2-3 phasor, 4-5 rotation step.
bool fixedQuadrature(const ModuleCall& call) {
  int32_t x = call.intWord(2), y = call.intWord(3);
  rotateFract(call.out(0), x, y, call.intWord(4), call.intWord(5));
  call.word(2) = uint32_t(x);
  call.word(3) = uint32_t(y);
  return true;
}

int32_t setFixedQuadrature(const ModuleCall& call, uint32_t) {
  int32_t c = 0, s = 0;
  rotationStep(call.floatWord(0), WireRate(call.out(0)), c, s);
  call.word(4) = uint32_t(c);
  call.word(5) = uint32_t(s);
  return DSP_OK;
}

int32_t prepareInOut(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}
int32_t prepareOutput(const ModuleCall& call) { return call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE; }

constexpr ModuleClass ROWS[] = {
    {0xBEEF081D, 14, 0, Guarded<triggeredFade<FloatFade>>, GUARDED_GENERIC_BYPASS, GuardedSet<setFade<FloatFade>>,
     prepareFade, 0x1F8E},
    {0xBEEF089B, 14, 0, Guarded<triggeredFade<FractFade>>, GUARDED_GENERIC_BYPASS, GuardedSet<setFade<FractFade>>,
     prepareFade, 0x0E},
    {0xBEEF0D14, 3, 1, Guarded<phaseInputSine>, GUARDED_GENERIC_BYPASS, nullptr, preparePhaseSine, 0x04},
    {0xBEEF08B4, 6, 0, Guarded<controlledQuadrature>, Guarded<controlledQuadrature>,
     GuardedSet<setControlledQuadrature>, prepareInOut, 0x25},
    {0xBEEF08C3, 6, 0, Guarded<fixedQuadrature>, GUARDED_GENERIC_BYPASS, GuardedSet<setFixedQuadrature>,
     prepareOutput, 0x01},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace fade_oscillators_modules

std::span<const ClassRecord> FadeOscillatorClasses() { return fade_oscillators_modules::RECORDS; }

}  // namespace velmora::dsp::modules
