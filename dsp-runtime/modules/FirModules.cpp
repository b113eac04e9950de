// Block FIRs (float and fract32), FIR decimators and polyphase interpolators (float and fract32),
// and a FIR along frames in every bin of a spectrum.
//
// The host writes taps as floats. The float FIR keeps them in the order written, y[n] = sum of
// tap k x x[n - k], however often set runs (a rate change or a write to another word runs it
// too): the order the kernel wants is a derived copy in a private array of its own. The fract32
// classes convert the taps in their set functions, in the order their kernels state.
//
// N, D, I, T and L size the memory at creation. A process whose words no longer fit it is
// refused (zeros out); set refuses them and writes back the values the memory was made for.

#include <algorithm>

#include "dsp-runtime/kernels/FirKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace fir_modules {
namespace {

constexpr int32_t MAX_TAPS = 1 << 16;

// Per-channel state blocks lie one after another: words per channel of private array k.
uint32_t perChannel(const ModuleCall& call, uint32_t k) {
  return call.in(0).channels ? uint32_t(call.allocated(k) / call.in(0).channels) : 0;
}

bool sameChannels(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 && call.in(0).channels != 0 &&
         call.in(0).channels == call.out(0).channels && !call.in(0).complex && !call.out(0).complex;
}

// Fract32 taps: entry N - 1 - i from host tap i, scaled by 2^-shift.
void reversedFract(const float* host, int32_t* fract, uint32_t n, int32_t shift) {
  for (uint32_t i = 0; i < n; ++i) ScaleToFract(host + i, fract + (n - 1 - i), 1, shift);
}

// ---- Block FIRs ----------------------------------------------------------------------------------
// 0x080F words: 0 N, 1 kept as written. Private 0 host taps (N + 1 floats), 1 history (N + Bin + 3
// floats per channel), 2 the taps in kernel order (N floats, derived by set).
// 0x088E words: 0 N, 1 circular index, 2 post-shift. Private 0 float taps (N), 1 fract32 taps (N),
// 2 circular state (N + Bin + 3 words per channel).

bool floatFir(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t n = call.word(0), c = in.channels, b = in.blockSize;
  const float* kernelTaps = call.array<float>(2, n);
  float* history = call.array<float>(1, uint64_t(perChannel(call, 1)) * c);
  if (!kernelTaps || !history || n == 0 || perChannel(call, 1) < n - 1 + b) return false;
  for (uint32_t k = 0; k < c; ++k) {
    if (n == 1) {
      VecScale(in.floats() + k, int32_t(c), call.out(0).floats() + k, int32_t(c), kernelTaps[0], int32_t(b));
    } else {
      Fir(in.floats() + k, int32_t(c), call.out(0).floats() + k, int32_t(c), kernelTaps,
          history + uint64_t(k) * perChannel(call, 1), int32_t(b), int32_t(n));
    }
  }
  return true;
}

int32_t setFloatFir(const ModuleCall& call, uint32_t) {
  int32_t status = DSP_OK;
  if (call.word(0) != call.allocated(2)) {
    call.word(0) = uint32_t(call.allocated(2));
    status = DSP_OUT_OF_RANGE;
  }
  const uint32_t n = call.word(0);
  const float* host = call.array<float>(0, n);
  float* kernel = call.array<float>(2, n);
  if (!host || !kernel) return DSP_OUT_OF_RANGE;
  std::reverse_copy(host, host + n, kernel);
  return status;
}

int32_t prepareFloatFir(const ModuleCall& call) {
  const int32_t n = call.intWord(0);
  if (!sameChannels(call) || call.in(0).blockSize != call.out(0).blockSize || n < 1 || n > MAX_TAPS) {
    return DSP_OUT_OF_RANGE;
  }
  const uint32_t c = call.in(0).channels, b = call.in(0).blockSize;
  if (int32_t status = AllocatePrivateArray(call, 0, uint32_t(n) + 1, PREFER_HEAP_1_3_2); status != DSP_OK) {
    return status;
  }
  if (int32_t status = AllocatePrivateArray(call, 1, (uint64_t(n) + b + 3) * c, PREFER_HEAP_3_2); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 2, uint32_t(n), PREFER_HEAP_1_3_2);
}

bool fractFir(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t n = call.word(0), c = in.channels, b = in.blockSize;
  const int32_t* taps = call.array<int32_t>(1, n);
  const uint32_t stride = perChannel(call, 2);
  int32_t* state = call.array<int32_t>(2, uint64_t(stride) * c);
  if (!taps || !state || n == 0 || stride < n) return false;
  const int16_t shift = ShiftWord(call.word(2));
  int32_t index = 0;
  for (uint32_t k = 0; k < c; ++k) {
    if (n == 1) {
      VecScaleFract(in.fracts() + k, int32_t(c), call.out(0).fracts() + k, int32_t(c), taps[0], shift, int32_t(b));
      continue;
    }
    // Every channel starts from the stored index and advances alike.
    index = int32_t(call.word(1) % n);
    FirFract(in.fracts() + k, int32_t(c), call.out(0).fracts() + k, int32_t(c), taps, state + uint64_t(k) * stride,
             int32_t(b), int32_t(n), &index, shift);
  }
  if (n > 1) call.word(1) = uint32_t(index);
  return true;
}

int32_t setFractFir(const ModuleCall& call, uint32_t) {
  int32_t status = DSP_OK;
  if (call.word(0) != call.allocated(0)) {
    call.word(0) = uint32_t(call.allocated(0));
    status = DSP_OUT_OF_RANGE;
  }
  const uint32_t n = call.word(0);
  const float* host = call.array<float>(0, n);
  int32_t* fract = call.array<int32_t>(1, n);
  if (!host || !fract) return DSP_OUT_OF_RANGE;
  const int32_t shift = std::max(0, LargestExponent(host, n));
  call.word(2) = uint32_t(shift);
  reversedFract(host, fract, n, shift);
  return status;
}

int32_t prepareFractFir(const ModuleCall& call) {
  const int32_t n = call.intWord(0);
  if (!sameChannels(call) || call.in(0).blockSize != call.out(0).blockSize || n < 1 || n > MAX_TAPS) {
    return DSP_OUT_OF_RANGE;
  }
  if (int32_t status = AllocatePrivateArrays(call, 2, uint32_t(n), PREFER_HEAP_1_3_2); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 2, (uint64_t(n) + call.in(0).blockSize + 3) * call.in(0).channels,
                              PREFER_HEAP_3_2);
}

// ---- Decimators and interpolators -----------------------------------------------------------------
// Word positions differ per class; each row names them. Private 0 float taps, then (fract32) the
// converted taps, then the per-channel state.

struct Multirate {
  bool fract;
  bool interpolator;
  uint32_t factor, taps, perPhase, index, length, shift;  // word numbers (perPhase, shift: ~0u none)
};

constexpr uint32_t NONE = ~0u;
constexpr Multirate FLOAT_DECIMATOR{false, false, 0, 1, NONE, 2, 3, NONE};
constexpr Multirate FRACT_DECIMATOR{true, false, 0, 1, NONE, 2, 3, 4};
constexpr Multirate FLOAT_INTERPOLATOR{false, true, 0, 1, 2, 3, 4, NONE};
constexpr Multirate FRACT_INTERPOLATOR{true, true, 0, 1, 3, 4, 5, 2};

template <const Multirate& M>
constexpr uint32_t STATE = M.fract ? 2 : 1;

// The circular length the state holds per channel (the float interpolator's is one block for
// all channels).
template <const Multirate& M>
int64_t heldLength(const ModuleCall& call) {
  const uint32_t b = call.in(0).blockSize;
  const uint64_t words = M.interpolator && !M.fract ? call.allocated(STATE<M>) : perChannel(call, STATE<M>);
  return int64_t(words) - (M.fract ? int64_t(b) - 1 : int64_t(b) + 2);
}

// Whether the words still fit what the memory and the wires were made for.
template <const Multirate& M>
bool wordsFit(const ModuleCall& call) {
  const int64_t factor = call.intWord(M.factor), n = call.intWord(M.taps), l = call.intWord(M.length);
  const int64_t c = call.in(0).channels, bin = call.in(0).blockSize, bout = call.out(0).blockSize;
  if (factor < 1 || n < 1 || n > int64_t(call.allocated(0)) || l < 1 || l > heldLength<M>(call)) return false;
  if (!M.interpolator) return l >= n + factor - 1 && bout * factor <= bin;
  const int64_t t = call.intWord(M.perPhase);
  return t >= 1 && factor * t <= n && bin * factor <= bout && (M.fract || l >= t * c);
}

template <const Multirate& M>
bool multirate(const ModuleCall& call) {
  if (!wordsFit<M>(call)) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t factor = call.intWord(M.factor), n = call.intWord(M.taps), l = call.intWord(M.length);
  const int32_t c = int32_t(in.channels), bin = int32_t(in.blockSize), bout = int32_t(out.blockSize);
  const uint32_t stride = perChannel(call, STATE<M>);
  const float* floatTaps = call.array<float>(0, uint32_t(n));
  const int32_t* fractTaps = M.fract ? call.array<int32_t>(1, uint32_t(n)) : nullptr;
  uint32_t* state = call.array<uint32_t>(STATE<M>, call.allocated(STATE<M>));
  if (!floatTaps || (M.fract && !fractTaps) || !state) return false;
  const int32_t shift = M.shift == NONE ? 0 : ShiftWord(call.word(M.shift));
  const int32_t start = int32_t(call.word(M.index) % uint32_t(l));
  int32_t index = start;
  if (M.interpolator && !M.fract) {
    FirInterpolator(in.floats(), c, out.floats(), floatTaps, l, reinterpret_cast<float*>(state), &index, bin, factor,
                    call.intWord(M.perPhase));
    call.word(M.index) = uint32_t(index);
    return true;
  }
  for (int32_t k = 0; k < c; ++k) {
    index = start;
    const int32_t* x = in.fracts() + k;
    int32_t* y = out.fracts() + k;
    int32_t* s = reinterpret_cast<int32_t*>(state + uint64_t(k) * stride);
    if (M.interpolator) {
      FirInterpolatorFract(x, c, y, c, fractTaps, s, &index, l, bin, factor, call.intWord(M.perPhase), shift);
    } else if (M.fract) {
      FirDecimatorFract(x, c, y, c, fractTaps, s, &index, bout, n, l, factor, shift);
    } else if (factor == 1 && n == 1) {
      VecScale(in.floats() + k, c, out.floats() + k, c, floatTaps[0], bout);
    } else {
      FirDecimator(in.floats() + k, c, out.floats() + k, c, floatTaps, reinterpret_cast<float*>(s), &index, bout, n,
                   l, factor);
    }
  }
  call.word(M.index) = uint32_t(index);
  return true;
}

template <const Multirate& M>
int32_t setMultirate(const ModuleCall& call, uint32_t) {
  int32_t status = DSP_OK;
  if (!wordsFit<M>(call)) {
    // The taps and the length the memory was made for; a factor that no longer fits them goes
    // back to 1 (interpolators: T to 1).
    call.word(M.taps) = uint32_t(call.allocated(0));
    call.word(M.length) = uint32_t(std::max<int64_t>(heldLength<M>(call), 1));
    if (!wordsFit<M>(call)) call.word(M.factor) = 1;
    if (M.interpolator && !wordsFit<M>(call)) call.word(M.perPhase) = 1;
    status = DSP_OUT_OF_RANGE;
  }
  if (M.fract) {
    const uint32_t n = uint32_t(std::min<uint64_t>(call.word(M.taps), call.allocated(0)));
    const float* host = call.array<float>(0, n);
    int32_t* fract = call.array<int32_t>(1, n);
    if (!host || !fract) return DSP_OUT_OF_RANGE;
    reversedFract(host, fract, n, 0);
  }
  return status;
}

template <const Multirate& M>
int32_t prepareMultirate(const ModuleCall& call) {
  const int32_t n = call.intWord(M.taps), l = call.intWord(M.length);
  if (!sameChannels(call) || n < 1 || n > MAX_TAPS || l < 1 || l > (1 << 20)) return DSP_OUT_OF_RANGE;
  const uint32_t c = call.in(0).channels, b = call.in(0).blockSize;
  if (int32_t status = AllocatePrivateArrays(call, M.fract ? 2 : 1, uint32_t(n), PREFER_HEAP_1_3_2);
      status != DSP_OK) {
    return status;
  }
  const uint64_t perChannelWords = M.fract ? uint64_t(l) + b - 1 : uint64_t(l) + b + 2;
  const int32_t status = AllocatePrivateArray(call, STATE<M>, perChannelWords * c, PREFER_HEAP_3_2);
  if (status != DSP_OK) return status;
  return wordsFit<M>(call) ? DSP_OK : DSP_OUT_OF_RANGE;
}

// ---- FIR along frames in every bin (0x0D2B) ---------------------------------------------------------
// Words: 0 S (tap slots). Private 0 per-bin indices (Bin / 2), 1 per-bin lengths (Bin / 2, from
// the host), 2 histories (2 S floats), 3 taps (2 S floats, from the host).

bool binFir(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t bins = in.blockSize / 2;
  const uint64_t slots = call.allocated(2);
  int32_t* indices = call.array<int32_t>(0, bins);
  const int32_t* lengths = call.array<int32_t>(1, bins);
  float* histories = call.array<float>(2, slots);
  const float* taps = call.array<float>(3, slots);
  if (!indices || !lengths || !histories || !taps) return false;
  // The host's lengths must fit the slots: a real bin takes its length, a complex one twice it.
  uint64_t total = 0;
  for (uint32_t k = 0; k < bins; ++k) {
    if (lengths[k] < 0) return false;
    total += uint64_t(lengths[k]) * (k > 0 && k + 1 < bins ? 2 : 1);
  }
  if (total > slots) return false;
  FirSampleMultiChannel(in.floats(), call.out(0).floats(), histories, taps, lengths, indices, int32_t(bins));
  return true;
}

int32_t prepareBinFir(const ModuleCall& call) {
  const int32_t s = call.intWord(0);
  if (call.inputs() < 1 || call.outputs() < 1 || s < 0 || s > (1 << 20)) return DSP_OUT_OF_RANGE;
  if (call.in(0).channels != 1 || call.out(0).words() < call.in(0).words()) return DSP_OUT_OF_RANGE;
  const uint32_t bins = call.in(0).blockSize / 2;
  if (int32_t status = AllocatePrivateArrays(call, 2, bins, PREFER_HEAP_1_3_2); status != DSP_OK) return status;
  if (int32_t status = AllocatePrivateArray(call, 2, 2 * uint64_t(s), PREFER_HEAP_3_2); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 3, 2 * uint64_t(s), PREFER_HEAP_1_3_2);
}

int32_t setBinSlots(const ModuleCall& call, uint32_t) {
  if (uint64_t(call.word(0)) * 2 != call.allocated(2)) {
    call.word(0) = uint32_t(call.allocated(2) / 2);
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF080F, 2, 3, Guarded<floatFir>, GUARDED_GENERIC_BYPASS, GuardedSet<setFloatFir>, prepareFloatFir, 0x4},
    {0xBEEF088E, 3, 3, Guarded<fractFir>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractFir>, prepareFractFir, 0x8},
    {0xBEEF0CF8, 4, 2, Guarded<multirate<FLOAT_DECIMATOR>>, Guarded<multirate<FLOAT_DECIMATOR>>,
     GuardedSet<setMultirate<FLOAT_DECIMATOR>>, prepareMultirate<FLOAT_DECIMATOR>, 0x30},
    {0xBEEF0CF7, 5, 3, Guarded<multirate<FRACT_DECIMATOR>>, Guarded<multirate<FRACT_DECIMATOR>>,
     GuardedSet<setMultirate<FRACT_DECIMATOR>>, prepareMultirate<FRACT_DECIMATOR>, 0x20},
    {0xBEEF0CFA, 5, 2, Guarded<multirate<FLOAT_INTERPOLATOR>>, Guarded<multirate<FLOAT_INTERPOLATOR>>,
     GuardedSet<setMultirate<FLOAT_INTERPOLATOR>>, prepareMultirate<FLOAT_INTERPOLATOR>, 0x60},
    {0xBEEF0CF9, 6, 3, Guarded<multirate<FRACT_INTERPOLATOR>>, Guarded<multirate<FRACT_INTERPOLATOR>>,
     GuardedSet<setMultirate<FRACT_INTERPOLATOR>>, prepareMultirate<FRACT_INTERPOLATOR>, 0x40},
    {0xBEEF0D2B, 1, 4, Guarded<binFir>, GUARDED_GENERIC_BYPASS, GuardedSet<setBinSlots>, prepareBinFir, 0x18},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace fir_modules

std::span<const ClassRecord> FirClasses() { return fir_modules::RECORDS; }

}  // namespace velmora::dsp::modules
