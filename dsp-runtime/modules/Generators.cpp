// Sources without inputs that write a test or control signal every block: the multi-waveform
// oscillator, gliding sines (float and fract32), the float quadrature oscillator, sawtooth,
// fract32 ramp, white noise, impulse trains and pulse generators. Phases and positions live in
// public words, so a generator continues across blocks and a host can read or reset it.
//
// A period below one sample gives no impulses (an impulse loop must always advance), and counts
// derived from a rate and a time are clamped to the int32 range; a NaN count is 0.

#include <cmath>

#include "dsp-runtime/kernels/GeneratorKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/Generators.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

int32_t CountOf(float value) {
  if (!(value > 0.0f)) return 0;
  return value >= 2147483520.0f ? INT32_MAX : int32_t(value);
}

void ImpulseTrain(uint32_t* dst, uint32_t stride, uint32_t n, int32_t period, uint32_t& nextWord, uint32_t value,
                  uint32_t zero) {
  for (uint32_t t = 0; t < n; ++t) dst[uint64_t(t) * stride] = zero;
  if (period < 1) return;
  const int32_t next = int32_t(nextWord);
  int64_t p = period < next || next < 0 ? 0 : next;
  for (; p < n; p += period) dst[uint64_t(p) * stride] = value;
  nextWord = uint32_t(int32_t(std::min<int64_t>(p - n, INT32_MAX)));
}

namespace generators_modules {
namespace {

float* floatWordPtr(const ModuleCall& call, uint32_t k) { return reinterpret_cast<float*>(&call.word(k)); }
int32_t* intWordPtr(const ModuleCall& call, uint32_t k) { return reinterpret_cast<int32_t*>(&call.word(k)); }

// The samples a generator writes: the first N = block size words of output 0.
uint32_t samplesOf(const ModuleCall& call) { return std::min(call.out(0).blockSize, call.out(0).words()); }
float rateOf(const ModuleCall& call) { return WireRate(call.out(0)); }

// ---- Multi-waveform oscillator (0x0876) ----------------------------------------------------------
// Words: 0 waveform, 1 frequency, 2 amplitude, 3 offset (deg), 4 offset (rad), 5-6 sine and
// square phase and increment, 7 impulse period, 8 next impulse, 9-10 triangle, 11-12 sawtooth.

enum Waveform : int32_t { SINE = 0, SQUARE = 1, TRIANGLE = 2, SAWTOOTH = 3, IMPULSES = 4 };

bool multiWaveform(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  const uint32_t n = samplesOf(call);
  float* y = out.floats();
  ZeroWire(out);
  const float offset = call.floatWord(4);
  switch (call.intWord(0)) {
    case SINE:
      call.setFloatWord(5, call.floatWord(5) + offset);
      GenSine(y, floatWordPtr(call, 5), floatWordPtr(call, 6), int32_t(n), call.floatWord(6), 1.0f);
      call.setFloatWord(5, call.floatWord(5) - offset);
      break;
    case SQUARE:
      call.setFloatWord(5, call.floatWord(5) + offset);
      GenSquare(y, floatWordPtr(call, 5), int32_t(n), call.floatWord(6));
      call.setFloatWord(5, call.floatWord(5) - offset);
      break;
    case TRIANGLE:
      call.setFloatWord(9, call.floatWord(9) + offset * 0.31830987f);
      GenTriangle(y, floatWordPtr(call, 9), int32_t(n), call.floatWord(10));
      call.setFloatWord(9, call.floatWord(9) - offset * 0.31830987f);
      break;
    case SAWTOOTH:
      call.setFloatWord(11, GenSawtooth(y, int32_t(n), call.floatWord(11) + offset * 0.15915494f, call.floatWord(12)) -
                                offset * 0.15915494f);
      break;
    case IMPULSES: ImpulseTrain(out.data, 1, n, call.intWord(7), call.word(8), FLOAT_ONE_WORD, 0); break;
    default: return true;
  }
  VecScale(y, 1, y, 1, call.floatWord(2), int32_t(n));
  return true;
}

int32_t setMultiWaveform(const ModuleCall& call, uint32_t mask) {
  const float rate = rateOf(call);
  if ((mask & WordBit(1)) && UsableRate(rate)) {
    const float f = call.floatWord(1);
    call.word(7) = uint32_t(CountOf(std::floor(rate / f)));
    call.setFloatWord(6, f * 6.2831855f / rate);
    call.setFloatWord(12, 2.0f * f / rate);
    call.setFloatWord(10, 4.0f * f / rate);
  }
  if (mask & WordBit(3)) call.setFloatWord(4, call.floatWord(3) * 0.017453294f);
  return DSP_OK;
}

// ---- Sines with frequency glide (0x0879 float, 0x08C4 fract32) ----------------------------------
// Words: 0 frequency, 1 glide time (ms), 3 glide coefficient, 4 phase, 5 target increment,
// 6 current increment.

template <bool Fract>
int32_t setGlidingSine(const ModuleCall& call, uint32_t) {
  const float rate = rateOf(call);
  if (!UsableRate(rate)) return DSP_OK;
  WriteTimeCoefficient(call, 3, 1, call.floatWord(1), call.out(0), Fract);
  const float increment = call.floatWord(0) * 3.1415927f / (rate * 0.5f);
  if (Fract) {
    const float q28 = increment * 268435456.0f;
    call.word(5) = uint32_t(std::isnan(q28) ? 0 : q28 >= 2147483520.0f ? INT32_MAX : q28 <= -2147483648.0f ? INT32_MIN
                                                                                                            : int32_t(q28));
  } else {
    call.setFloatWord(5, increment);
  }
  return DSP_OK;
}

bool glidingSine(const ModuleCall& call) {
  ZeroWire(call.out(0));
  GenSine(call.out(0).floats(), floatWordPtr(call, 4), floatWordPtr(call, 6), int32_t(samplesOf(call)),
          call.floatWord(5), call.floatWord(3));
  return true;
}

bool glidingSineFract(const ModuleCall& call) {
  ZeroWire(call.out(0));
  GenSineFract(call.out(0).fracts(), intWordPtr(call, 4), intWordPtr(call, 6), call.intWord(5), call.intWord(3),
               int32_t(samplesOf(call)));
  return true;
}

// ---- Float quadrature oscillator (0x0FFB) --------------------------------------------------------
// Words: 0 frequency, 2-3 phasor (x, y), 4-5 cos and sin of the step.

bool quadrature(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  ZeroWire(out);
  if (out.channels == 0) return true;
  GenSineQuadrature(out.floats(), floatWordPtr(call, 2), floatWordPtr(call, 3), int32_t(out.channels),
                    call.floatWord(4), call.floatWord(5), int32_t(out.blockSize));
  return true;
}

int32_t setQuadrature(const ModuleCall& call, uint32_t) {
  const float rate = rateOf(call);
  const float w = UsableRate(rate) ? call.floatWord(0) * 6.2831855f / rate : 0.0f;
  call.setFloatWord(4, std::cos(w));
  call.setFloatWord(5, std::sin(w));
  return DSP_OK;
}

// ---- Sawtooth (0x0FF3), ramp (0x08B7), white noise (0x087B) -------------------------------------

bool sawtooth(const ModuleCall& call) {
  ZeroWire(call.out(0));
  call.setFloatWord(1, GenSawtooth(call.out(0).floats(), int32_t(samplesOf(call)), call.floatWord(1), call.floatWord(2)));
  return true;
}

int32_t setSawtooth(const ModuleCall& call, uint32_t) {
  if (UsableRate(rateOf(call))) call.setFloatWord(2, call.floatWord(0) * 2.0f / rateOf(call));
  return DSP_OK;
}

bool ramp(const ModuleCall& call) {
  ZeroWire(call.out(0));
  GenRampInt(call.out(0).fracts(), intWordPtr(call, 1), call.intWord(2), int32_t(samplesOf(call)));
  return true;
}

int32_t setRamp(const ModuleCall& call, uint32_t) {
  if (UsableRate(rateOf(call))) call.word(2) = uint32_t(FloatToFract32(call.floatWord(0) / rateOf(call)));
  return DSP_OK;
}

bool whiteNoise(const ModuleCall& call) {
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    GenWhiteNoise(call.out(k).fracts(), &call.word(0), int32_t(call.out(k).words()));
  }
  return true;
}

// ---- Impulse trains (0x0875 float and 0x0892 fract32 in ms; 0x0890 int32 in samples) ---------

template <uint32_t One>
bool impulsesInMs(const ModuleCall& call) {
  ZeroWire(call.out(0));
  ImpulseTrain(call.out(0).data, 1, samplesOf(call), call.intWord(1), call.word(2), One, 0);
  return true;
}

int32_t setImpulsesInMs(const ModuleCall& call, uint32_t) {
  const float rate = rateOf(call);
  if (UsableRate(rate)) call.word(1) = uint32_t(CountOf(rate * 0.001f * call.floatWord(0)));
  return DSP_OK;
}

bool impulsesInSamples(const ModuleCall& call) {
  ZeroWire(call.out(0));
  ImpulseTrain(call.out(0).data, 1, samplesOf(call), call.intWord(0), call.word(1), uint32_t(FRACT32_MAX), 0);
  return true;
}

// ---- Pulse generators (0x0878 float, 0x08AB fract32) ---------------------------------------------
// Words: 0 period (ms), 1 on time (ms), 2 repeat, 3 period in samples, 4 on time in samples,
// 5 position.

template <uint32_t One>
bool pulses(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  ZeroWire(out);
  const uint32_t n = samplesOf(call);
  int64_t position = call.intWord(5);
  if (position == 0 && call.word(2) == 0) return true;
  const int64_t period = call.intWord(3), on = call.intWord(4);
  for (uint32_t t = 0; t < n; ++t) {
    out.data[t] = position < on && position >= 0 ? One : 0;
    if (++position >= period) {
      position = 0;
      if (call.word(2) == 0) break;  // a one-shot ends: the rest of the block stays cleared
    }
  }
  call.word(5) = uint32_t(int32_t(std::clamp<int64_t>(position, INT32_MIN, INT32_MAX)));
  return true;
}

int32_t setPulses(const ModuleCall& call, uint32_t) {
  const float rate = rateOf(call);
  if (!UsableRate(rate)) return DSP_OK;
  call.word(3) = uint32_t(CountOf(std::fma(rate, call.floatWord(0) * 0.001f, 0.5f)));
  call.word(4) = uint32_t(CountOf(std::fma(rate, call.floatWord(1) * 0.001f, 0.5f)));
  return DSP_OK;
}

int32_t prepareSource(const ModuleCall& call) { return call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE; }

constexpr ModuleClass ROWS[] = {
    {0xBEEF0876, 13, 0, Guarded<multiWaveform>, GUARDED_GENERIC_BYPASS, GuardedSet<setMultiWaveform>, prepareSource,
     0x1E7E},
    {0xBEEF0879, 7, 0, Guarded<glidingSine>, GUARDED_GENERIC_BYPASS, GuardedSet<setGlidingSine<false>>, prepareSource,
     0x7B},
    {0xBEEF08C4, 7, 0, Guarded<glidingSineFract>, GUARDED_GENERIC_BYPASS, GuardedSet<setGlidingSine<true>>,
     prepareSource, 0x03},
    {0xBEEF0FFB, 6, 0, Guarded<quadrature>, GUARDED_GENERIC_BYPASS, GuardedSet<setQuadrature>, prepareSource, 0x3D},
    {0xBEEF0FF3, 3, 0, Guarded<sawtooth>, GUARDED_GENERIC_BYPASS, GuardedSet<setSawtooth>, prepareSource, 0x07},
    {0xBEEF08B7, 3, 0, Guarded<ramp>, GUARDED_GENERIC_BYPASS, GuardedSet<setRamp>, prepareSource, 0x01},
    {0xBEEF087B, 1, 0, Guarded<whiteNoise>, GUARDED_GENERIC_BYPASS, nullptr, prepareSource, 0},
    {0xBEEF0875, 3, 0, Guarded<impulsesInMs<FLOAT_ONE_WORD>>, GUARDED_GENERIC_BYPASS, GuardedSet<setImpulsesInMs>,
     prepareSource, 0x01},
    {0xBEEF0892, 3, 0, Guarded<impulsesInMs<uint32_t(FRACT32_MAX)>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setImpulsesInMs>, prepareSource, 0x01},
    {0xBEEF0890, 2, 0, Guarded<impulsesInSamples>, GUARDED_GENERIC_BYPASS, nullptr, prepareSource, 0},
    {0xBEEF0878, 6, 0, Guarded<pulses<FLOAT_ONE_WORD>>, GUARDED_GENERIC_BYPASS, GuardedSet<setPulses>, prepareSource,
     0x03},
    {0xBEEF08AB, 6, 0, Guarded<pulses<uint32_t(FRACT32_MAX)>>, GUARDED_GENERIC_BYPASS, GuardedSet<setPulses>,
     prepareSource, 0x03},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace generators_modules

std::span<const ClassRecord> GeneratorClasses() { return generators_modules::RECORDS; }

}  // namespace velmora::dsp::modules
