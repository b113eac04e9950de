// Gain laws and level meters: the low-level gain computers (an attack/release envelope of the
// level, then threshold, slope and a quadratic soft knee in decibels), the volume controls with
// loudness compensation over an inner gliding section, and the smoothed block RMS meter.
//
// A wire of no samples writes nothing and leaves the last-gain word as it was. The fract32 gain
// computer's bypass writes unity in its output's own Q8.24 format (0x01000000), so that a
// bypassed computer leaves the downstream multiplier neutral.

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"
#include "dsp-runtime/modules/SectionSupport.h"

namespace velmora::dsp::modules {

namespace gain_law_modules {
namespace {

using namespace sections;

// Turns a public word's index into its bit in the change mask a Set call receives, so each setter
// can recompute just the derived words that depend on what changed.
constexpr uint32_t maskOf(uint32_t publicWord) { return 1u << (ModuleInstance::PUBLIC_BASE + publicWord); }
constexpr uint32_t KNEE_WORDS = 3;
constexpr int32_t Q824_ONE = 0x01000000;

// Samples both wires hold on the one channel a gain computer runs.
uint32_t gainFrames(const ModuleCall& call) { return std::min(HeldFrames(call.in(0)), call.out(0).words()); }

// Both gain computers keep the three knee coefficients in private array 0, highest power first.
// The wires are checked here because the process bodies and setters use input 0 and output 0
// without a check of their own.
int32_t prepareKnee(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, KNEE_WORDS, ARRAY_PREFERENCE);
}

// ---- 0xBEEF0CEF: float gain computer -------------------------------------------------------------

namespace floatLaw {
enum : uint32_t { THRESHOLD = 0, SLOPE = 1, KNEE = 2, ATTACK = 3, RELEASE = 4, LAST = 5, ATTACK_C = 6,
                  RELEASE_C = 7, ENVELOPE = 8 };
}  // namespace floatLaw

// 20 log10|a| from the exponent and the log2 polynomial; the floor below the normal range.
float fastDb20(float a) {
  // The comparison below is negated so that NaN takes the floor as well as zero and subnormals.
  // From there frexpf gives m in [0.5, 1), the polynomial approximates log2 m, and 6.0206 is 20
  // log10 2.
  a = std::fabs(a);
  if (!(a >= 0x1p-126f)) return DB20_FLOOR;
  int e = 0;
  const float m = frexpf(a, &e);
  return (((LOG2_POLY[0] * m + LOG2_POLY[1]) * m + LOG2_POLY[2]) * m + (float(e) + LOG2_POLY[3])) * 6.0206f;
}

// Inverse of the decibel step: 0.1660964 is log2(10) / 20, so t is the power of two, split into a
// whole part and a fraction in [0, 1) for the polynomial. For g = -9, t is about -1.495, whole is
// -2, the fraction 0.505, and 1.419 / 4 gives 0.355.
float fastUndb20(float g) {
  const float t = g * 0.1660964f;
  const float whole = std::floor(t);
  if (!std::isfinite(whole)) return std::isnan(whole) ? 0.0f : whole > 0 ? INFINITY : 0.0f;
  // The clamp comes before the conversion because a float outside the int range has no defined int
  // value. At 300 either way scalbnf already overflows to infinity or reaches zero, so the result
  // is unchanged.
  return scalbnf(Pow2Polynomial(t - whole), int(std::clamp(whole, -300.0f, 300.0f)));
}

// Works in two passes over the output wire: the first leaves the envelope in y, the second
// replaces each envelope value with its gain. Only the envelope carries over from one block to the
// next.
bool floatGainComputer(const ModuleCall& call) {
  using namespace floatLaw;
  const float* k = call.array<float>(0, KNEE_WORDS);
  if (!k) return false;
  const uint32_t n = gainFrames(call);
  if (n == 0) return true;
  const float* x = call.in(0).floats();
  float* y = call.out(0).floats();
  const float attack = call.floatWord(ATTACK_C), release = call.floatWord(RELEASE_C);
  const float t = call.floatWord(THRESHOLD), r = call.floatWord(SLOPE), w = call.floatWord(KNEE);
  float a = call.floatWord(ENVELOPE);
  for (uint32_t i = 0; i < n; ++i) {
    // The attack coefficient applies while the input lies above the envelope, the release
    // coefficient otherwise. With c = 0.25, an envelope of 0.2 and an input of 1, the new envelope
    // is 0.25 + 0.15 = 0.4.
    const float c = a < x[i] ? attack : release;
    a = std::fma(x[i], c, a * (1.0f - c));
    y[i] = a;
  }
  call.setFloatWord(ENVELOPE, a);
  for (uint32_t i = 0; i < n; ++i) {
    const float level = fastDb20(y[i]);
    // From t + w upwards the gain is exactly 1. With a knee width of 0 this test and the next one
    // meet at t, so the division by w further down is not reached.
    if (level >= t + w) {
      y[i] = 1.0f;
      continue;
    }
    float g;
    if (level < t - w) {
      // Below the knee the gain is (1 - r)(t - level) dB. With t = -40, r = 2 and a level of -60
      // this is 20 - 40 = -20 dB, a factor of 0.1.
      g = (t - level) - r * (t - level);
    } else {
      // u runs from -1 at the lower edge of the knee to 1 at the upper edge, which is the variable
      // the stored coefficients are made for.
      const float u = (level - t) / w;
      g = std::fma(std::fma(k[0], u, k[1]), u, k[2]);
    }
    y[i] = fastUndb20(g);
  }
  call.setFloatWord(LAST, y[n - 1]);
  return true;
}

int32_t setFloatGainComputer(const ModuleCall& call, uint32_t mask) {
  using namespace floatLaw;
  if (mask & maskOf(ATTACK)) WriteTimeCoefficient(call, ATTACK_C, 1, call.floatWord(ATTACK), call.in(0));
  if (mask & maskOf(RELEASE)) WriteTimeCoefficient(call, RELEASE_C, 1, call.floatWord(RELEASE), call.in(0));
  // The knee depends on slope and width together, so a change of either rebuilds it. The threshold
  // is absent because u is measured from it.
  if (mask & (maskOf(SLOPE) | maskOf(KNEE))) {
    float* k = call.array<float>(0, KNEE_WORDS);
    if (!k) return DSP_OUT_OF_RANGE;
    const float r = call.floatWord(SLOPE), w = call.floatWord(KNEE);
    if (w != 0.0f) {
      // The coefficients expand to b (1 - u)^2 / 4. At u = -1 this is b = (1 - r) w, the value of
      // the straight line there, and at u = 1 it is 0; the slopes match at both ends too, so the
      // gain curve has no corner.
      const float b = (1.0f - r) * w;
      k[0] = 0.25f * b, k[1] = -0.5f * b, k[2] = 0.25f * b;
    } else {
      k[0] = 0.0f, k[1] = 1.0f - r, k[2] = 0.0f;
    }
  }
  return DSP_OK;
}

// ---- 0xBEEF0CEE: fract32 gain computer (levels in dB / 8192) ---------------------------------------

namespace fractLaw {
enum : uint32_t { THRESHOLD = 0, SLOPE = 1, KNEE = 2, ATTACK = 3, RELEASE = 4, LAST = 5, T = 6, S = 7, W = 8,
                  INVERSE_W = 9, ATTACK_C = 10, RELEASE_C = 11, ENVELOPE = 12 };
}  // namespace fractLaw

// Same law as the float computer in fixed point: envelope into y, then the whole block to
// logarithms, the law per sample, and the whole block back to linear. The vector calls work in
// place, so the order of the passes matters.
bool fractGainComputer(const ModuleCall& call) {
  using namespace fractLaw;
  const int32_t* k = call.array<int32_t>(0, KNEE_WORDS);
  if (!k) return false;
  const uint32_t n = gainFrames(call);
  if (n == 0) return true;
  const int32_t* x = call.in(0).fracts();
  int32_t* y = call.out(0).fracts();
  const int32_t attack = call.intWord(ATTACK_C), release = call.intWord(RELEASE_C);
  int32_t c = call.intWord(ENVELOPE);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t e = c < x[i] ? attack : release;
    c = SaturatingAdd(c, SaturateFract32(int64_t(Q31Mul(e, x[i])) - Q31Mul(e, c)));
    y[i] = c;
  }
  // Saved before the logarithm overwrites y, because the envelope has to continue in the linear
  // domain.
  call.word(ENVELOPE) = uint32_t(c);
  VecLog2Fract(y, y, int32_t(n), 1, 14);
  const int32_t t = call.intWord(T), s = call.intWord(S), w = call.intWord(W), inverseW = call.intWord(INVERSE_W);
  const int32_t hi = SaturatingAdd(t, w), lo = SaturatingSub(t, w);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t level = y[i];
    int32_t g = 0;
    if (level >= hi) {
      g = 0;
    } else if (level < lo) {
      // Both factors are scaled by 1 / 8192, so their product carries 1 / 8192 twice; 13 bits up
      // (8192 = 2^13) restores a single scale. The two products in the knee are shifted for the
      // same reason.
      g = PostShift(Q31Mul(SaturatingSub(t, level), s), 13);
    } else {
      const int32_t d = Q31Mul(SaturatingSub(level, t), inverseW);
      const int32_t partial = SaturatingAdd(PostShift(Q31Mul(d, k[0]), 13), k[1]);
      g = SaturatingAdd(PostShift(Q31Mul(d, partial), 13), k[2]);
    }
    // Six bits up change the scale from dB / 8192 to dB / 128 for the power-of-two step: -20 dB
    // goes in as -0.15625.
    y[i] = PostShift(g, 6);
  }
  VecPow2Fract(y, y, int32_t(n));
  // Seven bits up take Q8.24 to Q1.31: a gain of 0.5 is 0x00800000 before and 0x40000000 after.
  call.word(LAST) = uint32_t(PostShift(y[n - 1], 7));
  return true;
}

int32_t setFractGainComputer(const ModuleCall& call, uint32_t mask) {
  using namespace fractLaw;
  if (mask & maskOf(ATTACK)) WriteTimeCoefficient(call, ATTACK_C, 1, call.floatWord(ATTACK), call.in(0), true);
  if (mask & maskOf(RELEASE)) WriteTimeCoefficient(call, RELEASE_C, 1, call.floatWord(RELEASE), call.in(0), true);
  if (mask & maskOf(THRESHOLD)) call.word(T) = uint32_t(FloatToFract32(call.floatWord(THRESHOLD) / 8192.0f));
  const float r = call.floatWord(SLOPE), w = call.floatWord(KNEE);
  if (mask & maskOf(SLOPE)) call.word(S) = uint32_t(FloatToFract32((1.0f - r) / 8192.0f));
  if (mask & (maskOf(SLOPE) | maskOf(KNEE))) {
    int32_t* k = call.array<int32_t>(0, KNEE_WORDS);
    if (!k) return DSP_OUT_OF_RANGE;
    call.word(W) = uint32_t(FloatToFract32(w / 8192.0f));
    if (w == 0.0f) {
      k[0] = 0, k[1] = FloatToFract32((1.0f - r) / 8192.0f), k[2] = 0;
      call.word(INVERSE_W) = 0;
    } else {
      const float b = (1.0f - r) * w;
      // These are the float coefficients b / 4 and -b / 2 divided by 8192. For r = 2 and w = 6, b
      // is -6 and k[2] stands for -1.5 dB, the gain right at the threshold.
      k[0] = k[2] = FloatToFract32(b / 32768.0f);
      k[1] = FloatToFract32(-b / 16384.0f);
      call.word(INVERSE_W) = uint32_t(FloatToFract32(1.0f / w));
    }
  }
  return DSP_OK;
}

bool fractUnityBypass(const ModuleCall& call) {
  FillWireWord(call.out(0), uint32_t(Q824_ONE));
  return true;
}
bool floatUnityBypass(const ModuleCall& call) {
  FillWireWord(call.out(0), FLOAT_ONE_WORD);
  return true;
}

// ---- 0xBEEF081A / 08D6: volume with loudness compensation ----------------------------------------
// H(z) = c + d N(z) / A(z): the linear volume c plus a boost branch of the level the boost law
// gives, growing as the volume falls below 0 dB. A(z) is the inner section's own denominator.

namespace loudness {
enum : uint32_t { VOLUME = 0, C2 = 2, C1 = 3, C0 = 4, N0 = 5, N1 = 6, N2 = 7 };
enum : uint32_t { FLOAT_INNER_TARGET = 2, FLOAT_INNER_A1 = 5 };  // public words of the float inner
constexpr uint32_t FRACT_INNER_SECTION = 0;                      // private array of the fract32 inner
constexpr uint32_t FRACT_INNER_SECTION_MASK = 0x2000;
constexpr uint32_t B1 = FloatBits(-1.9917855f), B2 = FloatBits(0.9918522f), ONE = FloatBits(1.0f);
// The starting numerator (1, B1, B2) equals the denominator (1, B1, B2), so the inner section
// passes its signal unchanged until a numerator is set.
constexpr uint32_t FLOAT_INNER_WORDS[] = {1,  FloatBits(10.0f), ONE, B1, B2, B1, B2, ONE, B1, B2, B1, B2,
                                          FloatBits(0.064493f)};
constexpr uint32_t FRACT_INNER_WORDS[] = {1, FloatBits(10.0f), 0x08414E80, 1, 1};
}  // namespace loudness

constexpr InnerModule FLOAT_LOUDNESS_INNER[] = {
    {0xBEEF080D, INNER_PINS, INNER_ON_OWN_WIRES, loudness::FLOAT_INNER_WORDS}};
constexpr InnerModule FRACT_LOUDNESS_INNER[] = {
    {0xBEEF0886, INNER_PINS, INNER_ON_OWN_WIRES, loudness::FRACT_INNER_WORDS}};

// The numerator for the denominator a1, a2; false when it is not finite.
bool loudnessNumerator(const ModuleCall& call, float a1, float a2, float* b) {
  using namespace loudness;
  auto w = [&](uint32_t word) { return call.floatWord(word); };
  const float v = w(VOLUME);
  const float c = std::exp(v * LN_PER_DB20);
  float d = 0.0f;
  // The polynomial in v gives the boost in dB, and d is what that boost adds to c. At v = -20, c
  // is 0.1; a boost of 6.02 dB gives d = 0.1, so the gain is 0.2 where N / A is 1. From 0 dB up d
  // stays 0 and the response is the flat gain c.
  if (v < 0.0f) d = c * (std::exp(((w(C2) * v + w(C1)) * v + w(C0)) * LN_PER_DB20) - 1.0f);
  // Puts c + d N / A over the common denominator: c A + d N, with A's leading coefficient 1.
  b[0] = w(N0) * d + c, b[1] = w(N1) * d + c * a1, b[2] = w(N2) * d + c * a2;
  return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]);
}

// Ignores the mask and recomputes the numerator on every Set. The denominator is read from the
// inner module, and nothing is written there unless the new numerator is finite, so a rejected
// volume leaves the old filter in place.
template <bool Fract>
int32_t setLoudness(const ModuleCall& call, uint32_t) {
  using namespace loudness;
  ModuleCall inner;
  if (!OpenInnerModule(call, 0, inner)) return DSP_OUT_OF_RANGE;
  float b[3];
  if constexpr (Fract) {
    float* section = inner.array<float>(FRACT_INNER_SECTION, SECTION_WORDS);
    if (!section || !loudnessNumerator(call, section[3], section[4], b)) return DSP_OUT_OF_RANGE;
    // The numerator has to be in the section array before the inner Set runs, since that call is
    // what tells the inner module of the change.
    std::copy_n(b, 3, section);
    return CallModuleSet(&inner.module(), FRACT_INNER_SECTION_MASK);
  } else {
    if (!loudnessNumerator(call, inner.floatWord(FLOAT_INNER_A1), inner.floatWord(FLOAT_INNER_A1 + 1), b)) {
      return DSP_OUT_OF_RANGE;
    }
    for (uint32_t k = 0; k < 3; ++k) inner.setFloatWord(FLOAT_INNER_TARGET + k, b[k]);
    return DSP_OK;
  }
}

// ---- 0xBEEF08DA: block RMS meter -------------------------------------------------------------------
// One smoothed mean square per channel of input 0 and one output value per channel per block.

namespace rms {
enum : uint32_t { TIME = 0, MINUS_X = 1, ONE_MINUS_X = 2 };
}  // namespace rms

bool blockRms(const ModuleCall& call) {
  using namespace rms;
  const WireBuffer& in = call.in(0);
  float* state = call.array<float>(0, in.channels);
  if (!state && in.channels) return false;
  const uint32_t frames = HeldFrames(in);
  const uint32_t channels = std::min(in.channels, call.out(0).words());
  if (frames == 0) return true;
  // Folding 1 / frames into the weight turns the sum of squares into a mean without a division per
  // channel.
  const float minusX = call.floatWord(MINUS_X), weight = call.floatWord(ONE_MINUS_X) * (1.0f / float(frames));
  const float* x = in.floats();
  for (uint32_t ch = 0; ch < channels; ++ch) {
    float energy = 0.0f;
    for (uint32_t t = 0; t < frames; ++t) {
      const float v = x[uint64_t(t) * in.channels + ch];
      energy = std::fma(v, v, energy);
    }
    // The stored coefficient is -x, so the subtraction adds x times the old state. With x = 0.9, a
    // state of 0.04 and a block mean square of 0.25, the new state is 0.025 + 0.036 = 0.061 and
    // the output about 0.247.
    state[ch] = energy * weight - state[ch] * minusX;
    call.out(0).floats()[ch] = std::sqrt(state[ch]);
  }
  ZeroTail(call.out(0), channels);
  return true;
}

int32_t setBlockRms(const ModuleCall& call, uint32_t mask) {
  using namespace rms;
  if (!(mask & maskOf(TIME))) return DSP_OK;
  const WireBuffer& in = call.in(0);
  const float rate = WireRate(in);
  if (!UsableRate(rate) || in.blockSize == 0) return DSP_OK;
  // The state moves once per block, so the rate used is blocks per second; 6283.185 is 2000 pi. At
  // 48000 Hz, blocks of 48 and a time of 100, x is exp(-0.0628), about 0.939. A time of 0 gives x
  // = 0, which means no smoothing.
  const float x = std::exp(-6283.185f / call.floatWord(TIME) / (rate / float(in.blockSize)));
  if (!std::isfinite(x)) return DSP_OUT_OF_RANGE;
  call.setFloatWord(MINUS_X, -x);
  call.setFloatWord(ONE_MINUS_X, 1.0f - x);
  return DSP_OK;
}

// In the plain rows the second number counts the public words and must stay one above the last
// index of the class's enum (ENVELOPE = 8 gives 9); the third counts the private arrays its
// prepare function allocates.
constexpr ModuleClass ROWS[] = {
    {0xBEEF0CEF, 9, 1, Guarded<floatGainComputer>, Guarded<floatUnityBypass>, GuardedSet<setFloatGainComputer>,
     prepareKnee, 0x1FF},
    {0xBEEF0CEE, 13, 1, Guarded<fractGainComputer>, Guarded<fractUnityBypass>, GuardedSet<setFractGainComputer>,
     prepareKnee, 0x1F},
    CompoundRow(0xBEEF081A, 8, GuardedSet<setLoudness<false>>, 0xFD, FLOAT_LOUDNESS_INNER),
    CompoundRow(0xBEEF08D6, 8, GuardedSet<setLoudness<true>>, 0xFD, FRACT_LOUDNESS_INNER),
    {0xBEEF08DA, 3, 1, Guarded<blockRms>, GUARDED_GENERIC_BYPASS, GuardedSet<setBlockRms>, PrepareChannelStates, 0x7},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace gain_law_modules

// The span refers to a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const ClassRecord> GainLawClasses() { return gain_law_modules::RECORDS; }

}  // namespace velmora::dsp::modules
