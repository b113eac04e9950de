// Sources and utilities: random step or ramp sources (float and fract32) on a 32-bit LCG,
// constants, an impulse train with a phase, the NaN and infinity scrubber, the trigger watcher,
// the memory load generator and the id publisher.
//
// The load generator is a profiling aid whose repeat count comes from a tuning client: it keeps
// filling its buffer only while the runtime clock says less than one block period has passed,
// so a large count shows as load without holding the pump (and the voice pipeline behind it).

#include <cmath>

#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/Generators.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace sources_modules {
namespace {

// ---- Random step or ramp sources (0x0D1A float, 0x0D19 fract32) --------------------------------
// Words: 0 update rate (Hz), 1 interpolate, 2 slope, 3 next value, 4 samples per update N,
// 5 generator state, 7 countdown, 8 1/N. N = 0 (a rate of 0 or below, or no usable sample rate)
// holds the current value.

uint32_t nextRandom(uint32_t state) { return state * 1664525u + 1013904223u; }

struct FloatSteps {
  using T = float;
  static T word(const ModuleCall& call, uint32_t k) { return call.floatWord(k); }
  static void setWord(const ModuleCall& call, uint32_t k, T v) { call.setFloatWord(k, v); }
  static T valueOf(uint32_t state) { return float(int32_t(state)) * 4.656613e-10f; }
  static T slope(T from, T to, T reciprocal) { return (to - from) * reciprocal; }
  static T add(T v, T slope) { return v + slope; }
  static T reciprocal(int32_t n) { return n > 0 ? 1.0f / float(n) : 0.0f; }
};

struct FractSteps {
  using T = int32_t;
  static T word(const ModuleCall& call, uint32_t k) { return call.intWord(k); }
  static void setWord(const ModuleCall& call, uint32_t k, T v) { call.word(k) = uint32_t(v); }
  static T valueOf(uint32_t state) { return int32_t(state); }
  static T slope(T from, T to, T reciprocal) {
    return int32_t(uint32_t(Q31Mul(to, reciprocal)) - uint32_t(Q31Mul(from, reciprocal)));
  }
  static T add(T v, T slope) { return int32_t(uint32_t(v) + uint32_t(slope)); }
  static T reciprocal(int32_t n) { return n > 1 ? int32_t(2147483648.0 / n) : n == 1 ? FRACT32_MAX : 0; }
};

template <typename S>
bool randomSteps(const ModuleCall& call) {
  using T = typename S::T;
  const WireBuffer& out = call.out(0);
  ZeroWire(out);
  T v = S::word(call, 3), slope = S::word(call, 2);
  const int32_t n = call.intWord(4);
  int32_t countdown = call.intWord(7);
  uint32_t state = call.word(5);
  T* y = reinterpret_cast<T*>(out.data);
  for (uint32_t t = 0; t < HeldFrames(out); ++t) {
    if (n < 1) {
      y[uint64_t(t) * out.channels] = v;
      continue;
    }
    if (countdown <= 0) {
      state = nextRandom(state);
      const T target = S::valueOf(state);
      if (call.word(1) != 0) {
        slope = S::slope(v, target, S::word(call, 8));
      } else {
        slope = T(0);
        v = target;
      }
      countdown = n;
    }
    --countdown;
    y[uint64_t(t) * out.channels] = v;
    v = S::add(v, slope);
  }
  S::setWord(call, 3, v);
  S::setWord(call, 2, slope);
  call.word(5) = state;
  call.word(7) = uint32_t(countdown);
  return true;
}

template <typename S>
int32_t setRandomSteps(const ModuleCall& call, uint32_t) {
  call.word(7) = 0;
  const float rate = WireRate(call.out(0)), updates = call.floatWord(0);
  // At least one sample per update; no updates at all for a rate that is not above 0.
  const int32_t n = UsableRate(rate) && updates > 0.0f ? std::max(CountOf(std::floor(rate / updates)), 1) : 0;
  call.word(4) = uint32_t(n);
  S::setWord(call, 8, S::reciprocal(n));
  return DSP_OK;
}

// ---- Constants (0x0FD5 float, 0x0FD4 fract32) ----------------------------------------------------

template <uint32_t Word>
bool constant(const ModuleCall& call) {
  FillWireWord(call.out(0), call.word(Word));
  return true;
}

int32_t setFractConstant(const ModuleCall& call, uint32_t) {
  call.word(1) = uint32_t(FloatToFract32(call.floatWord(0)));
  return DSP_OK;
}

// ---- Impulse train with a phase (0x0FE0) ---------------------------------------------------------
// Words: 0 period, 1 phase. The first channel of the output.

bool phasedImpulses(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  ZeroWire(out);
  ImpulseTrain(out.data, out.channels, HeldFrames(out), call.intWord(0), call.word(1), FLOAT_ONE_WORD, 0);
  return true;
}

// ---- NaN and infinity scrubber (0x0D0F) ----------------------------------------------------------
// Words: 0 NaN count, 1 infinity count, 2 replacement word.

bool scrubber(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t n = std::min(in.words(), out.words());
  const uint32_t replacement = call.word(2);
  uint32_t nans = call.word(0), infinities = call.word(1);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t w = in.data[k];
    if ((w & 0x7F800000u) != 0x7F800000u) {
      out.data[k] = w;
      continue;
    }
    ++((w & 0x007FFFFFu) != 0 ? nans : infinities);
    out.data[k] = replacement;
  }
  call.word(0) = nans;
  call.word(1) = infinities;
  ZeroTail(out, n);
  return true;
}

// ---- Trigger watcher (0x0FD1) --------------------------------------------------------------------
// Word 0: the last value seen. A new non-zero value raises the module's set-pending bit.

bool triggerWatcher(const ModuleCall& call) {
  const uint32_t v = FirstWord(call.in(0));
  if (v == call.word(0)) return true;
  call.word(0) = v;
  if (v != 0) call.module().pinsAndState |= PINS_SET_PENDING;
  return true;
}

int32_t setNothing(const ModuleCall&, uint32_t) { return DSP_OK; }

int32_t prepareTriggerWatcher(const ModuleCall& call) {
  if (call.inputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, 14, ARRAY_PREFERENCE);
}

// ---- Memory load generator (0x0D62) --------------------------------------------------------------
// Words: 0 repeats R, 1 buffer words W, 2 heap preference, 3 fill value. Private 0: W words.

bool loadGenerator(const ModuleCall& call) {
  const uint64_t words = std::min<uint64_t>(call.word(1), call.allocated(0));
  uint32_t* buffer = words ? call.array<uint32_t>(0, words) : nullptr;
  if (words && !buffer) return false;
  const uint32_t cap = BlockPeriodTicks();
  const uint32_t start = dspTimestamp();
  for (uint32_t r = 0; r < call.word(0) && buffer; ++r) {
    VecFillWord(buffer, 1, call.word(3), int32_t(words));
    if (uint32_t(dspTimestamp() - start) >= cap) break;
  }
  ++call.word(3);
  return true;
}

int32_t prepareLoadGenerator(const ModuleCall& call) {
  if (!ValidLongest(call.intWord(1))) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.word(1), PreferenceOf(call, 2, ARRAY_PREFERENCE));
}

// ---- Id publisher (0x0D55) -----------------------------------------------------------------------
// Words: 0 length L, 1 capacity M, 4 copy of word 1, the rest host data. Private 0: L + 1 words,
// private 1: M words.

bool idPublisher(const ModuleCall& call) {
  SetFirstWord(call.out(0), call.module().header.id);
  call.word(4) = call.word(1);
  return true;
}

int32_t prepareIdPublisher(const ModuleCall& call) {
  if (call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const int32_t length = call.intWord(0), capacity = call.intWord(1);
  if (!ValidLongest(length) || !ValidLongest(capacity)) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, 0, uint64_t(length) + 1, ARRAY_PREFERENCE); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 1, uint64_t(capacity), PREFER_HEAP_2);
}

int32_t prepareSource(const ModuleCall& call) { return call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE; }
int32_t prepareInOut(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D1A, 9, 0, Guarded<randomSteps<FloatSteps>>, GUARDED_GENERIC_BYPASS, GuardedSet<setRandomSteps<FloatSteps>>,
     prepareSource, 0x10D},
    {0xBEEF0D19, 9, 0, Guarded<randomSteps<FractSteps>>, GUARDED_GENERIC_BYPASS, GuardedSet<setRandomSteps<FractSteps>>,
     prepareSource, 0x01},
    {0xBEEF0FD5, 1, 0, Guarded<constant<0>>, GUARDED_GENERIC_BYPASS, nullptr, prepareSource, 0x01},
    {0xBEEF0FD4, 2, 0, Guarded<constant<1>>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractConstant>, prepareSource, 0x01},
    {0xBEEF0FE0, 2, 0, Guarded<phasedImpulses>, GUARDED_GENERIC_BYPASS, nullptr, prepareSource, 0},
    {0xBEEF0D0F, 3, 0, Guarded<scrubber>, GUARDED_GENERIC_BYPASS, nullptr, prepareInOut, 0},
    {0xBEEF0FD1, 1, 1, Guarded<triggerWatcher>, GUARDED_GENERIC_BYPASS, GuardedSet<setNothing>, prepareTriggerWatcher,
     0},
    {0xBEEF0D62, 4, 1, Guarded<loadGenerator>, GUARDED_GENERIC_BYPASS, nullptr, prepareLoadGenerator, 0},
    {0xBEEF0D55, 13, 2, Guarded<idPublisher>, GUARDED_GENERIC_BYPASS, nullptr, prepareIdPublisher, 0},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace sources_modules

std::span<const ClassRecord> SourceClasses() { return sources_modules::RECORDS; }

}  // namespace velmora::dsp::modules
