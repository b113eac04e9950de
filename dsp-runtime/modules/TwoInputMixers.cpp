// Two inputs under gliding gains: the two-gain mixers, the crossfade set by a parameter, the
// crossfader driven by a control wire (linear or equal-power law) and the balance control that
// splits two paths by a sine/cosine law.
//
// The first input is scaled into the output, the second added with the matching
// multiply-accumulate glide. A complex wire glides its real and imaginary parts as two streams
// of the same trajectory.

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/MixKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace two_input_mixers_modules {
namespace {

bool sameShape(const WireBuffer& a, const WireBuffer& b) {
  return a.channels == b.channels && a.blockSize == b.blockSize && a.complex == b.complex;
}

// Inputs first .. first+1 and output 0 all of one shape.
template <uint32_t First>
int32_t prepareTwoIntoOne(const ModuleCall& call) {
  if (call.inputs() != First + 2 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& a = call.in(First);
  return sameShape(a, call.in(First + 1)) && sameShape(a, call.out(0)) ? DSP_OK : DSP_OUT_OF_RANGE;
}

// Words per frame (streams) and frames of a wire.
int32_t streamsOf(const WireBuffer& w) { return int32_t(Shape::of(w).width * w.channels); }
int32_t pointsOf(const WireBuffer& w) { return int32_t(Shape::of(w).points); }

// a into out toward gainA, then b added toward gainB, one trajectory per input over all streams.
void mixTwo(const WireBuffer& a, const WireBuffer& b, const WireBuffer& out, const ModuleCall& call, uint32_t stateA,
            uint32_t stateB, float gainA, float gainB, float coefficient) {
  float sa = call.floatWord(stateA);
  float sb = call.floatWord(stateB);
  VecScaleSmoothInterleaved(a.floats(), out.floats(), streamsOf(a), &sa, gainA, coefficient, pointsOf(a));
  VecMacSmoothInterleaved(b.floats(), out.floats(), streamsOf(b), &sb, gainB, coefficient, pointsOf(b));
  call.setFloatWord(stateA, sa);
  call.setFloatWord(stateB, sb);
}

// ---- 0xBEEF085E: two-gain mixer ---------------------------------------------------------------

namespace mixer {
enum : uint32_t { GAIN_0, GAIN_1, TIME, STATE_0, STATE_1, COEFFICIENT };
}

int32_t setMixer(const ModuleCall& call, uint32_t mask) {
  if (mask & WordBit(mixer::TIME)) {
    WriteTimeCoefficient(call, mixer::COEFFICIENT, 1, call.floatWord(mixer::TIME), call.in(0));
  }
  return DSP_OK;
}

bool mixTwoGains(const ModuleCall& call) {
  mixTwo(call.in(0), call.in(1), call.out(0), call, mixer::STATE_0, mixer::STATE_1, call.floatWord(mixer::GAIN_0),
         call.floatWord(mixer::GAIN_1), call.floatWord(mixer::COEFFICIENT));
  return true;
}

// ---- 0xBEEF08C6: two-gain mixer, fract32 ------------------------------------------------------

namespace fractmixer {
enum : uint32_t { GAIN_0, GAIN_1, TIME, TARGET_0, STATE_0, TARGET_1, STATE_1, COEFFICIENT, SHIFT, SCALE };
}

int32_t setMixerFract(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, fractmixer::COEFFICIENT, 1, call.floatWord(fractmixer::TIME), call.in(0), true);
  const float scale = call.floatWord(fractmixer::SCALE);
  call.word(fractmixer::TARGET_0) = uint32_t(FloatToFract32(scale * call.floatWord(fractmixer::GAIN_0)));
  call.word(fractmixer::TARGET_1) = uint32_t(FloatToFract32(scale * call.floatWord(fractmixer::GAIN_1)));
  return DSP_OK;
}

bool mixTwoGainsFract(const ModuleCall& call) {
  const WireBuffer& a = call.in(0);
  const WireBuffer& b = call.in(1);
  const WireBuffer& out = call.out(0);
  const int32_t streams = streamsOf(a);
  if (streams == 0) {
    call.word(fractmixer::STATE_0) = 0;
    call.word(fractmixer::STATE_1) = 0;
    return true;
  }
  const int16_t shift = ShiftWord(call.word(fractmixer::SHIFT));
  const int32_t coefficient = call.intWord(fractmixer::COEFFICIENT);
  int32_t s0 = call.intWord(fractmixer::STATE_0);
  ScaleSmoothPerChannelFract(a.fracts(), out.fracts(), streams, &s0, call.intWord(fractmixer::TARGET_0), shift,
                             coefficient, pointsOf(a));
  // The second input's trajectory is shared across its channels as well.
  const int32_t start = call.intWord(fractmixer::STATE_1);
  int32_t s1 = start;
  for (int32_t c = 0; c < streams; ++c) {
    s1 = start;
    VecMacSmoothFract(b.fracts() + c, streams, out.fracts() + c, streams, &s1, call.intWord(fractmixer::TARGET_1), shift,
                      coefficient, pointsOf(b));
  }
  call.word(fractmixer::STATE_0) = uint32_t(s0);
  call.word(fractmixer::STATE_1) = uint32_t(s1);
  return true;
}

// ---- 0xBEEF085F: crossfade by a parameter -----------------------------------------------------

namespace crossfade {
enum : uint32_t { POSITION, LAW, TIME, STATE_A, STATE_B, COEFFICIENT };
}

bool crossfadeByWord(const ModuleCall& call) {
  // The position is not clamped: beyond [0, 1] the linear law extrapolates.
  const float x = call.floatWord(crossfade::POSITION);
  const bool squared = call.intWord(crossfade::LAW) != 0;
  const float a = squared ? (1.0f - x) * (1.0f - x) : 1.0f - x;
  const float b = squared ? x * x : x;
  mixTwo(call.in(0), call.in(1), call.out(0), call, crossfade::STATE_A, crossfade::STATE_B, a, b,
         call.floatWord(crossfade::COEFFICIENT));
  return true;
}

// ---- 0xBEEF0812: crossfader on a control wire -------------------------------------------------

namespace crossfader {
enum : uint32_t { TIME, LAW, STATE_A, STATE_B, COEFFICIENT };
}

int32_t setCrossfader(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, crossfader::COEFFICIENT, 1, call.floatWord(crossfader::TIME), call.in(1));
  return DSP_OK;
}

// Equal power: p(0) = 0, p(1) = 1, p(0.5) about 0.7071 (3 dB down in the middle).
float equalPower(float t) { return t * t * std::fma(std::fma(t, 3.3137f, -8.6274f), t, 6.3137f); }

bool crossfadeByWire(const ModuleCall& call) {
  // fmin / fmax return the number when the other operand is NaN: NaN becomes 1.
  const float x = std::fmax(std::fmin(std::bit_cast<float>(FirstWord(call.in(0))), 1.0f), 0.0f);
  const bool equal = call.intWord(crossfader::LAW) != 0;
  const float gainA = equal ? equalPower(1.0f - x) : 1.0f - x;
  const float gainB = equal ? equalPower(x) : x;
  const WireBuffer& a = call.in(1);
  const WireBuffer& b = call.in(2);
  const WireBuffer& out = call.out(0);
  const int32_t streams = streamsOf(a);
  const float coefficient = call.floatWord(crossfader::COEFFICIENT);
  float sa = call.floatWord(crossfader::STATE_A);
  float sb = call.floatWord(crossfader::STATE_B);
  for (int32_t c = 0; c < streams; ++c) {
    sa = call.floatWord(crossfader::STATE_A);
    sb = call.floatWord(crossfader::STATE_B);
    VecScaleSmooth(a.floats() + c, streams, out.floats() + c, streams, gainA, coefficient, &sa, pointsOf(a));
    VecMacSmooth(b.floats() + c, streams, out.floats() + c, streams, gainB, coefficient, &sb, pointsOf(b));
  }
  call.setFloatWord(crossfader::STATE_A, sa);
  call.setFloatWord(crossfader::STATE_B, sb);
  return true;
}

// ---- 0xBEEF087D / 0xBEEF0888: balance ---------------------------------------------------------

namespace balance {
enum : uint32_t { POSITION, TIME, STATE_0, STATE_1, COEFFICIENT, TARGET_0, TARGET_1 };
constexpr float QUARTER_PI = 0.7853982f;
}  // namespace balance

int32_t prepareBalance(const ModuleCall& call) {
  if (call.inputs() != 2 || call.outputs() != 2) return DSP_OUT_OF_RANGE;
  for (uint32_t k = 0; k < 2; ++k) {
    if (!sameShape(call.in(k), call.out(k))) return DSP_OUT_OF_RANGE;
  }
  return call.in(0).blockSize == call.in(1).blockSize && call.in(0).complex == call.in(1).complex ? DSP_OK
                                                                                                     : DSP_OUT_OF_RANGE;
}

template <bool Fract>
int32_t setBalance(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, balance::COEFFICIENT, 1, call.floatWord(balance::TIME), call.in(0), Fract);
  // Multiply and add rounded apart, as two steps.
  const float turn = call.floatWord(balance::POSITION) * balance::QUARTER_PI;
  const float angle = balance::QUARTER_PI + turn;
  float s = 0.0f, c = 0.0f;
  ::sincosf(angle, &s, &c);
  if (Fract) {
    call.word(balance::TARGET_0) = uint32_t(FloatToFract32(c));
    call.word(balance::TARGET_1) = uint32_t(FloatToFract32(s));
  } else {
    call.setFloatWord(balance::TARGET_0, c);
    call.setFloatWord(balance::TARGET_1, s);
  }
  return DSP_OK;
}

template <bool Fract>
bool balancePaths(const ModuleCall& call) {
  for (uint32_t k = 0; k < 2; ++k) {
    const WireBuffer& in = call.in(k);
    const WireBuffer& out = call.out(k);
    const uint32_t stateWord = balance::STATE_0 + k;
    const uint32_t targetWord = balance::TARGET_0 + k;
    if constexpr (Fract) {
      int32_t g = call.intWord(stateWord);
      ScaleSmoothPerChannelFract(in.fracts(), out.fracts(), streamsOf(in), &g, call.intWord(targetWord), 0,
                                 call.intWord(balance::COEFFICIENT), pointsOf(in));
      call.word(stateWord) = uint32_t(g);
    } else {
      float g = call.floatWord(stateWord);
      VecScaleSmoothInterleaved(in.floats(), out.floats(), streamsOf(in), &g, call.floatWord(targetWord),
                                call.floatWord(balance::COEFFICIENT), pointsOf(in));
      call.setFloatWord(stateWord, g);
    }
  }
  return true;
}

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

constexpr ModuleClass ROWS[] = {
    {0xBEEF085E, 6, 0, Guarded<mixTwoGains>, BYPASS, GuardedSet<setMixer>, prepareTwoIntoOne<0>, 0x3F},
    {0xBEEF08C6, 10, 0, Guarded<mixTwoGainsFract>, BYPASS, GuardedSet<setMixerFract>, prepareTwoIntoOne<0>, 0x207},
    {0xBEEF085F, 6, 0, Guarded<crossfadeByWord>, BYPASS, GuardedSet<setMixer>, prepareTwoIntoOne<0>, 0x3D},
    {0xBEEF0812, 5, 0, Guarded<crossfadeByWire>, BYPASS, GuardedSet<setCrossfader>, prepareTwoIntoOne<1>, 0x1D},
    {0xBEEF087D, 7, 0, Guarded<balancePaths<false>>, BYPASS, GuardedSet<setBalance<false>>, prepareBalance, 0x7F},
    {0xBEEF0888, 7, 0, Guarded<balancePaths<true>>, BYPASS, GuardedSet<setBalance<true>>, prepareBalance, 0x3},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace two_input_mixers_modules

std::span<const ClassRecord> TwoInputMixerClasses() { return two_input_mixers_modules::RECORDS; }

}  // namespace velmora::dsp::modules
