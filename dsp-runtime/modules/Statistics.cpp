// Statistics of wires: one figure for the whole block, one per channel, one per sub-block,
// running figures over many blocks, the median of each channel, sample-and-hold, and the channel
// reduce (one figure per frame across the channels).
//
// Each class reads its selector code through its own column: the codes differ between classes
// (the running float statistics have a sum at code 3, the fract32 ones a mean). Variances are
// population variances; extremum indices are first occurrences, and over a pooled block they
// are interleaved positions.

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/StatisticsKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace statistics_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

enum class Stat : uint8_t { Max, Min, MaxAbs, Mean, Rms, StdDev, Variance, MeanSquare, Sum, Energy, None };

struct Column {
  const Stat* codes;
  uint32_t count;
  Stat operator()(int32_t code) const { return code >= 0 && uint32_t(code) < count ? codes[code] : Stat::None; }
};

constexpr Stat BLOCK_CODES[] = {Stat::Max,    Stat::Min,      Stat::MaxAbs,     Stat::Mean, Stat::Rms,
                                Stat::StdDev, Stat::Variance, Stat::MeanSquare, Stat::Sum,  Stat::Energy};
constexpr Stat EXTREMUM_CODES[] = {Stat::Max, Stat::Min, Stat::MaxAbs};
constexpr Stat RUNNING_FLOAT_CODES[] = {Stat::Max,  Stat::Min,    Stat::MaxAbs,   Stat::Sum,       Stat::Mean,
                                        Stat::Rms, Stat::StdDev, Stat::Variance, Stat::MeanSquare};
// The fract32 block column lacks sum and energy; the fract32 running one is that column.
constexpr Column BLOCK{BLOCK_CODES, 10};
constexpr Column BLOCK_FRACT{BLOCK_CODES, 8};
constexpr Column EXTREMUM{EXTREMUM_CODES, 3};
constexpr Column RUNNING_FLOAT{RUNNING_FLOAT_CODES, 9};
constexpr Column RUNNING_FRACT{BLOCK_CODES, 8};

bool hasIndex(Stat s) { return s == Stat::Max || s == Stat::Min || s == Stat::MaxAbs; }

// The statistic of n words from src with stride (1 for a pooled block); index -1 unless it is an
// extremum.
float floatStatistic(Stat s, const float* src, int32_t stride, int32_t n, int32_t* index) {
  *index = -1;
  const bool dense = stride == 1;
  switch (s) {
    case Stat::Max: return dense ? VecMaxIndex(src, n, index) : VecMaxIndexStrided(src, stride, n, index);
    case Stat::Min: return dense ? VecMinIndex(src, n, index) : VecMinIndexStrided(src, stride, n, index);
    case Stat::MaxAbs: return VecMaxAbsIndex(src, stride, n, index);
    case Stat::Mean: return dense ? VecMean(src, n) : VecMeanStrided(src, stride, n);
    case Stat::Rms: return dense ? VecRms(src, n) : VecRmsStrided(src, stride, n);
    case Stat::StdDev: return dense ? VecStdDev(src, n) : VecStdDevStrided(src, stride, n);
    case Stat::Variance: return dense ? VecVariance(src, n) : VecVarianceStrided(src, stride, n);
    case Stat::MeanSquare: return dense ? VecMeanSquare(src, n) : VecMeanSquareStrided(src, stride, n);
    case Stat::Sum: return dense ? VecSum(src, n) : VecSumStrided(src, stride, n);
    case Stat::Energy: return dense ? VecEnergy(src, n) : VecEnergyStrided(src, stride, n);
    case Stat::None: break;
  }
  return 0.0f;
}

int32_t fractStatistic(Stat s, const int32_t* src, int32_t n, int32_t* index) {
  *index = -1;
  switch (s) {
    case Stat::Max: return VecMaxIndexFract(src, n, index);
    case Stat::Min: return VecMinIndexFract(src, n, index);
    case Stat::MaxAbs: return VecMaxAbsIndexFract(src, 1, n, index);
    case Stat::Mean: return VecMeanFract(src, n);
    case Stat::Rms: return VecRmsFract(src, n);
    case Stat::StdDev: return VecStdDevFract(src, n);
    case Stat::Variance: return VecVarianceFract(src, n);
    case Stat::MeanSquare: return VecMeanSquareFract(src, n);
    case Stat::Sum: return VecSumFract(src, n);
    case Stat::Energy: return SaturateFract32(VecEnergyFract(src, n));
    case Stat::None: break;
  }
  return 0;
}

// Whole block: word 0 selector, word 1 result; output 0 word 0 = the result, output 1 word 0
// (float class) = the extremum's interleaved index or -1.
template <typename S>
bool wholeBlock(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  constexpr bool isFloat = std::is_same_v<S, FloatSamples>;
  const Stat s = (isFloat ? BLOCK : BLOCK_FRACT)(call.intWord(0));
  int32_t index = -1;
  if (s != Stat::None) {
    if constexpr (isFloat) {
      call.setFloatWord(1, floatStatistic(s, in.floats(), 1, int32_t(in.words()), &index));
    } else {
      call.word(1) = uint32_t(fractStatistic(s, in.fracts(), int32_t(in.words()), &index));
    }
  }
  if (call.outputs() >= 1) SetFirstWord(call.out(0), call.word(1));
  if (isFloat && call.outputs() >= 2) SetFirstWord(call.out(1), uint32_t(hasIndex(s) ? index : -1));
  return true;
}

int32_t needsOneOrTwoOutputs(const ModuleCall& call) {
  return call.inputs() >= 1 && (call.outputs() == 1 || call.outputs() == 2) ? DSP_OK : DSP_OUT_OF_RANGE;
}

// Per channel: output 0 word c the statistic of channel c, output 1 word c its index or -1.
bool perChannel(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const Stat s = BLOCK(call.intWord(0));
  const WireBuffer& values = call.out(0);
  const WireBuffer* indices = call.outputs() >= 2 ? &call.out(1) : nullptr;
  for (uint32_t c = 0; c < in.channels; ++c) {
    int32_t index = -1;
    if (s != Stat::None && c < values.words()) {
      values.floats()[c] = floatStatistic(s, in.floats() + c, int32_t(in.channels), int32_t(in.blockSize), &index);
    }
    if (indices && c < indices->words()) indices->fracts()[c] = hasIndex(s) ? index : -1;
  }
  return true;
}

// Running extremum: word 0 selector, 1 running value, 2 restart flag.
template <typename S>
bool runningExtremum(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const Stat s = EXTREMUM(call.intWord(0));
  if (s != Stat::None) {
    using T = typename S::T;
    int32_t index = 0;
    T b{};
    if constexpr (std::is_same_v<S, FloatSamples>) {
      b = floatStatistic(s, in.floats(), 1, int32_t(in.words()), &index);
    } else {
      b = fractStatistic(s, in.fracts(), int32_t(in.words()), &index);
    }
    const T r = S::word(call, 1);
    if (call.word(2) != 0) {
      S::setWord(call, 1, b);
      call.word(2) = 0;
    } else if (s == Stat::Min ? b < r : b > r) {
      S::setWord(call, 1, b);
    }
  }
  if (call.outputs() >= 1) SetFirstWord(call.out(0), call.word(1));
  return true;
}

// Running statistics: words 0 selector, 1 result, 2 running mean, 3 running mean square,
// 4 blocks accumulated, 5 restart. Any value access restarts.
constexpr uint32_t RESTART_WORD = 5;
int32_t setRunningRestart(const ModuleCall& call, uint32_t mask) {
  if (mask & (1u << ModuleInstance::PUBLIC_BASE)) call.word(RESTART_WORD) = 1;
  return DSP_OK;
}

// The arithmetic of one type: float, or fract32 with 64-bit products and truncating divisions.
struct FloatRunning {
  using T = float;
  static T average(T r, int32_t k, T b) { return (float(k) * r + b) / float(k + 1); }
  static T square(T x) { return x * x; }
  static T root(T x) { return std::sqrt(std::max(x, 0.0f)); }
  static T minus(T a, T b) { return a - b; }
  static T plus(T a, T b) { return a + b; }
};
struct FractRunning {
  using T = int32_t;
  static T average(T r, int32_t k, T b) { return T((int64_t(k) * r + b) / (int64_t(k) + 1)); }
  static T square(T x) { return Q31Mul(x, x); }
  static T root(T x) {
    const int32_t v = std::max(x, 0);
    int32_t y = 0;
    VecSqrtFract(&v, 1, &y, 1, 1);
    return y;
  }
  static T minus(T a, T b) { return SaturatingSub(a, b); }
  static T plus(T a, T b) { return SaturatingAdd(a, b); }
};

template <typename S, typename R>
bool runningStatistics(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  using T = typename S::T;
  constexpr bool isFloat = std::is_same_v<S, FloatSamples>;
  const WireBuffer& in = call.in(0);
  const Stat s = (isFloat ? RUNNING_FLOAT : RUNNING_FRACT)(call.intWord(0));
  const int32_t n = int32_t(in.words());
  auto block = [&](Stat which) {
    int32_t index = 0;
    if constexpr (isFloat) {
      return floatStatistic(which, in.floats(), 1, n, &index);
    } else {
      return fractStatistic(which, in.fracts(), n, &index);
    }
  };
  const bool restart = call.word(RESTART_WORD) != 0;
  const int32_t k = restart ? 0 : std::clamp(call.intWord(4), 0, INT32_MAX - 1);
  T r = S::word(call, 1);
  switch (s) {
    case Stat::Max: case Stat::MaxAbs: { const T b = block(s); r = restart ? b : std::max(r, b); break; }
    case Stat::Min: { const T b = block(s); r = restart ? b : std::min(r, b); break; }
    case Stat::Sum: { const T b = block(s); r = restart ? b : R::plus(r, b); break; }
    case Stat::Mean: case Stat::MeanSquare: {
      const T b = block(s);
      r = restart ? b : R::average(r, k, b);
      call.word(4) = uint32_t(k + 1);
      break;
    }
    case Stat::Rms: {
      const T b = block(s);
      r = restart ? b : R::root(R::average(R::square(r), k, R::square(b)));
      call.word(4) = uint32_t(k + 1);
      break;
    }
    case Stat::StdDev: case Stat::Variance: {
      const T m = block(Stat::Mean), q = block(Stat::MeanSquare);
      T mean = m, meanSquare = q;
      if (!restart) {
        meanSquare = R::average(S::word(call, 3), k, q);
        mean = R::average(S::word(call, 2), k, m);
      }
      S::setWord(call, 2, mean);
      S::setWord(call, 3, meanSquare);
      call.word(4) = uint32_t(k + 1);
      const T v = restart && n == 1 ? T{} : R::minus(meanSquare, R::square(mean));
      r = s == Stat::StdDev ? R::root(v) : v;
      break;
    }
    default: break;
  }
  if (s != Stat::None) {
    S::setWord(call, 1, r);
    if (restart) call.word(RESTART_WORD) = 0;
  }
  if (call.outputs() >= 1) SetFirstWord(call.out(0), call.word(1));
  return true;
}

// Per sub-block: words 0 sub-block length L (frames), 1 selector, 2 sub-block count K. The K
// sub-blocks must lie inside the input (L x K <= N) and the output must hold K words: set
// refuses larger counts and writes back the largest K that fits; a process that finds them
// rewritten since gives silence.
uint32_t subBlockLimit(const ModuleCall& call) {
  const uint32_t length = call.word(0);
  const uint32_t byInput = length == 0 ? 0 : call.in(0).blockSize / length;
  return std::min(byInput, call.out(0).words());
}

int32_t needsInputAndOutput(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

int32_t setSubBlocks(const ModuleCall& call, uint32_t) {
  const uint32_t limit = subBlockLimit(call);
  if (call.word(2) <= limit) return DSP_OK;
  call.word(2) = limit;
  return DSP_OUT_OF_RANGE;
}

template <typename T>
using BlockKernel = void (*)(const T*, T*, int32_t, int32_t);

template <typename T>
struct BlockKernels {
  BlockKernel<T> of[10];
};
constexpr BlockKernels<float> FLOAT_BLOCKS{{VecBlockMax, VecBlockMin, VecBlockMaxAbs, VecBlockMean, VecBlockRms,
                                            VecBlockStdDev, VecBlockVariance, VecBlockMeanSquare, VecBlockSum,
                                            VecBlockEnergy}};
constexpr BlockKernels<int32_t> FRACT_BLOCKS{
    {VecBlockMaxFract, VecBlockMinFract, VecBlockMaxAbsFract, VecBlockMeanFract, VecBlockRmsFract,
     VecBlockStdDevFract, VecBlockVarianceFract, VecBlockMeanSquareFract, VecBlockSumFract, VecBlockEnergyFract}};

template <typename S>
bool subBlocks(const ModuleCall& call) {
  const uint32_t count = call.word(2);
  if (count > subBlockLimit(call)) return false;
  const Stat s = BLOCK(call.intWord(1));
  if (s == Stat::None || count == 0) return true;
  const int32_t total = int32_t(call.word(0) * count * call.in(0).channels);
  if constexpr (std::is_same_v<S, FloatSamples>) {
    FLOAT_BLOCKS.of[uint32_t(s)](call.in(0).floats(), call.out(0).floats(), total, int32_t(count));
  } else {
    FRACT_BLOCKS.of[uint32_t(s)](call.in(0).fracts(), call.out(0).fracts(), total, int32_t(count));
  }
  return true;
}

// Median per channel, found in scratch wire 0 (at least N words). Only the middle order
// statistics matter, so nth_element finds them without a full sort; NaNs order after every
// number, which keeps the ordering strict and weak whatever the samples hold.
int32_t prepareMedian(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || ScratchCount(call) < 1) return DSP_OUT_OF_RANGE;
  return ScratchWire(call, 0).words() >= call.in(0).blockSize ? DSP_OK : DSP_OUT_OF_RANGE;
}

bool numberFirst(float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

bool median(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  float* scratch = ScratchWire(call, 0).floats();
  const uint32_t n = in.blockSize;
  if (n == 0) return true;
  for (uint32_t c = 0; c < std::min(in.channels, out.words()); ++c) {
    VecCopy(in.floats() + c, int32_t(in.channels), scratch, 1, int32_t(n));
    float* upper = scratch + n / 2;
    std::nth_element(scratch, upper, scratch + n, numberFirst);
    // For an even N the lower middle is the largest of the part below.
    out.floats()[c] = n % 2 ? *upper : (*std::max_element(scratch, upper, numberFirst) + *upper) * 0.5f;
  }
  return true;
}

// Sample and hold: input 0 control (one channel, or one per signal channel), input 1 the
// signal; private 0 the held word of each signal channel.
int32_t prepareSampleHold(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const uint32_t controls = call.in(0).channels;
  if (controls != 1 && controls != call.in(1).channels) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(1).channels, PREFER_HEAP_1_3_2);
}

bool sampleHold(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const WireBuffer& signal = call.in(1);
  const WireBuffer& out = call.out(0);
  uint32_t* held = call.array<uint32_t>(0, signal.channels);
  if (!held) return false;
  const uint32_t channels = std::min(signal.channels, out.channels);
  const uint32_t n = std::min({control.blockSize, signal.blockSize, out.blockSize});
  const bool shared = control.channels == 1;
  for (uint32_t c = 0; c < channels; ++c) {
    VecSampleHold(signal.data + c, int32_t(signal.channels), out.data + c, int32_t(out.channels),
                  control.fracts() + (shared ? 0 : c), int32_t(control.channels), &held[c], int32_t(n));
  }
  return true;
}

// Channel reduce: word 0 the code; output 0 one value per frame, output 1 (optional) the
// channel of each extremum (codes 0-3), the first holding it.
bool channelReduce(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  uint32_t frames = 0;
  int32_t* index = ClearedIndexOutput(call, frames);
  const int32_t code = call.intWord(0);
  if (code < 0 || code > 10) return true;
  const uint32_t k = in.channels;
  float* y = out.floats();
  if (code <= 3) {
    ExtremumAcrossChannels<FloatSamples>(in.floats(), k, y, index, frames, code >= 2, code == 0 || code == 2);
    return true;
  }
  const float inverse = 1.0f / float(k);
  for (uint32_t t = 0; t < frames; ++t) {
    const float* x = in.floats() + uint64_t(t) * k;
    float sum = 0.0f, squares = 0.0f;
    for (uint32_t c = 0; c < k; ++c) {
      sum += x[c];
      squares = std::fma(x[c], x[c], squares);
    }
    float deviation = 0.0f;
    if (code == 6 || code == 7) {
      const float m = sum * inverse;
      for (uint32_t c = 0; c < k; ++c) deviation = std::fma(x[c] - m, x[c] - m, deviation);
    }
    switch (code) {
      case 4: y[t] = sum * inverse; break;
      case 5: y[t] = std::sqrt(std::fabs(squares * inverse)); break;
      case 6: y[t] = std::sqrt(std::fabs(deviation * inverse)); break;
      case 7: y[t] = deviation * inverse; break;
      case 8: y[t] = squares * inverse; break;
      case 9: y[t] = sum; break;
      default: y[t] = squares; break;
    }
  }
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0CCB, 2, 0, Guarded<wholeBlock<FloatSamples>>, BYPASS, nullptr, nullptr, 0x2},
    {0xBEEF0CCA, 2, 0, Guarded<wholeBlock<FractSamples>>, BYPASS},
    {0xBEEF0D59, 1, 0, Guarded<perChannel>, BYPASS, nullptr, needsOneOrTwoOutputs},
    {0xBEEF0D20, 3, 0, Guarded<runningExtremum<FloatSamples>>, BYPASS, nullptr, nullptr, 0x2},
    {0xBEEF0D1F, 3, 0, Guarded<runningExtremum<FractSamples>>, BYPASS},
    {0xBEEF0D22, 6, 0, Guarded<runningStatistics<FloatSamples, FloatRunning>>, BYPASS,
     GuardedSet<setRunningRestart>, nullptr, 0xE},
    {0xBEEF0D21, 6, 0, Guarded<runningStatistics<FractSamples, FractRunning>>, BYPASS,
     GuardedSet<setRunningRestart>},
    {0xBEEF0D3C, 3, 0, Guarded<subBlocks<FloatSamples>>, BYPASS, GuardedSet<setSubBlocks>, needsInputAndOutput},
    {0xBEEF0D3B, 3, 0, Guarded<subBlocks<FractSamples>>, BYPASS, GuardedSet<setSubBlocks>, needsInputAndOutput},
    {0xBEEF0CC9, 0, 0, Guarded<median>, BYPASS, nullptr, prepareMedian},
    {0xBEEF0D24, 0, 1, Guarded<sampleHold>, Guarded<CopyInput1Body>, nullptr, prepareSampleHold},
    {0xBEEF0D28, 1, 0, Guarded<channelReduce>, BYPASS},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace statistics_modules

std::span<const ClassRecord> StatisticsClasses() { return statistics_modules::RECORDS; }

}  // namespace velmora::dsp::modules
