// Adaptive FIRs and long allpasses: the normalised LMS filters (a reference filtered to track a
// desired signal; the output, the error and optionally the coefficients wired out) and the
// Schroeder allpasses whose delay memory is kept as 16-bit words.
//
// The sizes a module was built with are its allocations, which a host cannot rewrite: a tap count
// or delay word beyond them is refused by set and written back to the largest allowed value, and
// the process never reads past them. Any write to the fract32 NLMS runs its set, which reloads the
// working coefficients from the float array: what the filter had adapted is discarded.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/FirKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace adaptive_modules {
namespace {

// A word that must lie in [0, bound]: refused and held at the nearest end otherwise.
int32_t HoldAtMost(const ModuleCall& call, uint32_t k, int64_t bound) {
  const int32_t v = call.intWord(k);
  return v < 0 ? HoldWord(call, k, 0) : v > bound ? HoldWord(call, k, uint32_t(bound)) : DSP_OK;
}

bool ValidCount(int32_t n) { return n >= 1 && n <= (1 << 20); }

// ---- 0xBEEF0D0C: float NLMS --------------------------------------------------------------------
// Inputs desired and reference, outputs filter output and error (and optionally the coefficients,
// padded with zeros to Nmax), all single-channel.

namespace floatNlms {
enum : uint32_t { NMAX = 0, TAPS = 1, MU = 2, INDEX = 3 };
enum : uint32_t { COEFFICIENTS = 0, HISTORY = 1 };
}  // namespace floatNlms

int32_t prepareFloatNlms(const ModuleCall& call) {
  using namespace floatNlms;
  if (call.inputs() < 2 || call.outputs() < 2 || call.outputs() > 3 || !ValidCount(call.intWord(NMAX))) {
    return DSP_OUT_OF_RANGE;
  }
  if (int32_t status = AllocatePrivateArray(call, COEFFICIENTS, call.word(NMAX), ARRAY_PREFERENCE); status != DSP_OK) {
    return status;
  }
  if (int32_t status = AllocatePrivateArray(call, HISTORY, call.word(NMAX), PREFER_HEAP_3_2); status != DSP_OK) {
    return status;
  }
  return HoldAtMost(call, TAPS, call.word(NMAX));
}

bool floatNlmsBody(const ModuleCall& call) {
  using namespace floatNlms;
  const uint64_t nmax = call.allocated(COEFFICIENTS);
  const int32_t taps = std::clamp<int32_t>(call.intWord(TAPS), 0, int32_t(nmax));
  float* coefficients = call.array<float>(COEFFICIENTS, nmax);
  float* history = call.array<float>(HISTORY, nmax);
  if (!coefficients || !history) return false;
  const uint32_t n = CommonWords({&call.in(0), &call.in(1), &call.out(0), &call.out(1)});
  if (taps == 0) {
    // No taps: no output, and the error is the desired signal itself.
    ZeroWire(call.out(0));
    CopyAndZeroFill(call.in(0).data, n, call.out(1).data, call.out(1).words());
  } else {
    int32_t index = call.intWord(INDEX);
    NlmsFilter(call.in(0).floats(), call.in(1).floats(), call.out(0).floats(), call.out(1).floats(),
               call.floatWord(MU), coefficients, history, &index, int32_t(n), taps);
    call.word(INDEX) = uint32_t(index);
    ZeroTail(call.out(0), n);
    ZeroTail(call.out(1), n);
  }
  if (call.outputs() == 3) {
    CopyAndZeroFill(reinterpret_cast<const uint32_t*>(coefficients), uint64_t(taps), call.out(2).data,
                    std::min<uint64_t>(nmax, call.out(2).words()));
    ZeroTail(call.out(2), nmax);
  }
  return true;
}

int32_t setFloatNlms(const ModuleCall& call, uint32_t) {
  return HoldAtMost(call, floatNlms::TAPS, int64_t(call.allocated(floatNlms::COEFFICIENTS)));
}

// ---- 0xBEEF0D0D: fract32 NLMS ------------------------------------------------------------------
// Inputs reference and desired; every channel runs with the one shared coefficient set and the
// shared energy and leaving-sample words, each over its own linear history.

namespace fractNlms {
enum : uint32_t { TAPS = 0, MU = 1, SHIFT = 4, MU_FRACT = 5, ENERGY = 6, LEAVING = 7 };
enum : uint32_t { FLOAT_COEFFICIENTS = 0, COEFFICIENTS = 1, HISTORY = 2 };
}  // namespace fractNlms

int32_t prepareFractNlms(const ModuleCall& call) {
  using namespace fractNlms;
  const int32_t taps = call.intWord(TAPS);
  if (call.inputs() < 2 || call.outputs() < 2 || !ValidCount(taps)) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const uint64_t history = uint64_t(in.channels) * (uint64_t(taps) + in.blockSize - 1);
  for (auto [array, words, preference] : {std::tuple{FLOAT_COEFFICIENTS, uint64_t(taps), ARRAY_PREFERENCE},
                                          std::tuple{COEFFICIENTS, uint64_t(taps), ARRAY_PREFERENCE},
                                          std::tuple{HISTORY, history, PREFER_HEAP_3_2}}) {
    if (int32_t status = AllocatePrivateArray(call, array, words, preference); status != DSP_OK) return status;
  }
  return DSP_OK;
}

bool fractNlmsBody(const ModuleCall& call) {
  using namespace fractNlms;
  const int32_t taps = int32_t(call.allocated(COEFFICIENTS));
  if (call.intWord(TAPS) != taps) return false;
  const WireBuffer& in = call.in(0);
  const uint32_t channels = in.channels, frames = in.blockSize;
  for (const WireBuffer* w : {&call.in(1), &call.out(0), &call.out(1)}) {
    if (w->words() < in.words()) return false;
  }
  const uint64_t perChannel = uint64_t(taps) + frames - 1;
  int32_t* coefficients = call.array<int32_t>(COEFFICIENTS, uint64_t(taps));
  int32_t* history = call.array<int32_t>(HISTORY, perChannel * channels);
  if (!coefficients || (!history && channels)) return false;
  int32_t* energy = reinterpret_cast<int32_t*>(&call.word(ENERGY));
  int32_t* leaving = reinterpret_cast<int32_t*>(&call.word(LEAVING));
  for (uint32_t c = 0; c < channels; ++c) {
    NlmsFilterFract(in.fracts() + c, call.in(1).fracts() + c, call.out(0).fracts() + c, call.out(1).fracts() + c,
                    history + perChannel * c, coefficients, energy, leaving, int32_t(frames), int32_t(channels), taps,
                    call.intWord(MU_FRACT), call.intWord(SHIFT));
  }
  ZeroTail(call.out(0), in.words());
  ZeroTail(call.out(1), in.words());
  return true;
}

int32_t setFractNlms(const ModuleCall& call, uint32_t) {
  using namespace fractNlms;
  const uint64_t taps = call.allocated(COEFFICIENTS);
  if (call.word(TAPS) != taps) return HoldWord(call, TAPS, uint32_t(taps));
  const float* source = call.array<float>(FLOAT_COEFFICIENTS, taps);
  int32_t* coefficients = call.array<int32_t>(COEFFICIENTS, taps);
  if (!source || !coefficients) return DSP_OUT_OF_RANGE;
  call.word(MU_FRACT) = uint32_t(FloatToFract32(call.floatWord(MU)));
  // Reversed: float coefficient i meets x[n - i], as in the float class.
  for (uint64_t i = 0; i < taps; ++i) coefficients[taps - 1 - i] = FloatToFract32(source[i]);
  return DSP_OK;
}

// ---- 0xBEEF0CB9 / 0CB8: Schroeder allpass over a 16-bit delay line ----------------------------
// The memory holds C (Dmax + 1) interleaved frames of 16-bit samples; a delay of D frames reads
// C D samples behind the write index.

namespace allpass {
enum : uint32_t { DMAX = 0, DELAY = 1, GAIN = 2 };
enum : uint32_t { FLOAT_WRITE = 3, MANTISSA = 3, EXPONENT = 4, FRACT_WRITE = 5 };
}  // namespace allpass

uint64_t delaySamples(const ModuleCall& call) { return uint64_t(call.in(0).channels) * (call.word(allpass::DMAX) + 1ull); }

int32_t prepareAllpass16(const ModuleCall& call) {
  using namespace allpass;
  if (call.inputs() < 1 || call.outputs() < 1 || call.outputs() > 2 || !ValidLongest(call.intWord(DMAX))) {
    return DSP_OUT_OF_RANGE;
  }
  if (int32_t status = AllocatePrivateArray(call, 0, (delaySamples(call) + 1) / 2, PREFER_HEAP_3); status != DSP_OK) {
    return status;
  }
  return HoldAtMost(call, DELAY, call.intWord(DMAX));
}

// The delay memory as 16-bit samples, with its length; null when the words no longer fit it.
int16_t* delayMemory(const ModuleCall& call, int32_t& length) {
  const uint64_t samples = delaySamples(call);
  if (samples == 0 || samples > 2 * call.allocated(0) || samples > uint64_t(INT32_MAX)) return nullptr;
  length = int32_t(samples);
  return reinterpret_cast<int16_t*>(call.array<uint32_t>(0, (samples + 1) / 2));
}

template <bool Fract>
bool allpass16Body(const ModuleCall& call) {
  using namespace allpass;
  int32_t length = 0;
  int16_t* memory = delayMemory(call, length);
  if (!memory) return false;
  const WireBuffer& in = call.in(0);
  const uint32_t n = std::min(in.words(), CommonWordsOfPins(call));
  const uint32_t channels = in.channels;
  const int64_t delay = std::clamp<int64_t>(call.intWord(DELAY), 0, call.word(DMAX));
  const uint32_t writeWord = Fract ? FRACT_WRITE : FLOAT_WRITE;
  int32_t write = int32_t(uint32_t(call.intWord(writeWord)) % uint32_t(length));
  int32_t read = int32_t((write - delay * channels % length + length) % length);
  const WireBuffer& delayed = call.outputs() == 2 ? call.out(1) : call.out(0);
  if constexpr (Fract) {
    AllpassDelay16Fract(memory, length, &write, &read, in.fracts(), call.out(0).fracts(), delayed.fracts(),
                        call.intWord(MANTISSA), call.intWord(EXPONENT), int32_t(n));
  } else {
    AllpassDelay16(memory, length, &write, &read, call.floatWord(GAIN), in.floats(), call.out(0).floats(),
                   delayed.floats(), int32_t(n));
  }
  call.word(writeWord) = uint32_t(write);
  for (uint32_t k = 0; k < call.outputs(); ++k) ZeroTail(call.out(k), n);
  return true;
}

int32_t setFloatAllpass16(const ModuleCall& call, uint32_t) {
  return HoldAtMost(call, allpass::DELAY, call.intWord(allpass::DMAX));
}

int32_t setFractAllpass16(const ModuleCall& call, uint32_t) {
  using namespace allpass;
  int exponent = 0;
  const float g = call.floatWord(GAIN);
  frexpf(g, &exponent);
  if (!std::isfinite(g)) exponent = 0;
  call.word(EXPONENT) = uint32_t(exponent);
  call.word(MANTISSA) = uint32_t(FloatToFract32(std::ldexp(g, -exponent)));
  return HoldAtMost(call, DELAY, call.intWord(DMAX));
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D0C, 4, 2, Guarded<floatNlmsBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setFloatNlms>, prepareFloatNlms,
     0x4},
    {0xBEEF0D0D, 8, 3, Guarded<fractNlmsBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractNlms>, prepareFractNlms,
     0x2},
    {0xBEEF0CB9, 4, 1, Guarded<allpass16Body<false>>, GUARDED_GENERIC_BYPASS, GuardedSet<setFloatAllpass16>,
     prepareAllpass16, 0x4},
    {0xBEEF0CB8, 6, 1, Guarded<allpass16Body<true>>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractAllpass16>,
     prepareAllpass16, 0x4},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace adaptive_modules

std::span<const ClassRecord> AdaptiveClasses() { return adaptive_modules::RECORDS; }

}  // namespace velmora::dsp::modules
