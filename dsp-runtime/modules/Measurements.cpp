// Float classes that turn a signal into a measurement or a control signal: a histogram with
// under and over counts, a smoothed histogram per channel, a comparator with hysteresis, an
// integrator, a block-to-block difference, a slew-rate limiter and a peak-hold envelope that
// follows every element of the block on its own (as spectra want).
//
// A bin count K sizes the memory at creation: a process uses no more than what was allocated and
// set refuses a larger K, writing back the allocated one.

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace measurements_modules {
namespace {

float sampleRateOf(const WireBuffer& wire) { return wire.wire->sampleRate; }

// The element-wise classes: output 0 holds every word of input 0.
bool elementsFit(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 && call.out(0).words() >= call.in(0).words();
}

// K in use: the word, within what private array k holds.
uint32_t binsInUse(const ModuleCall& call, uint32_t k, uint64_t perBin = 1) {
  const int32_t bins = call.intWord(0);
  return bins <= 0 ? 0 : uint32_t(std::min<uint64_t>(uint64_t(bins), call.allocated(k) / perBin));
}

template <uint32_t Array, uint32_t PerChannel>
int32_t setBinCount(const ModuleCall& call) {
  const uint64_t perBin = PerChannel ? std::max<uint32_t>(call.in(0).channels, 1) : 1;
  const uint64_t held = call.allocated(Array) / perBin;
  if (call.intWord(0) < 1 || uint64_t(call.intWord(0)) > held) {
    call.word(0) = uint32_t(held);
    return DSP_OUT_OF_RANGE;
  }
  return DSP_OK;
}

bool validBinCount(int32_t k) { return k >= 1 && k <= (1 << 20); }

// ---- Histogram (0x0D06) ---------------------------------------------------------------------------
// Words: 0 K, 1 lowest bin centre m, 2 bin width w, 3 clear request, 4 samples counted, 5 below the
// first bin, 6 above the last. Private 0: K int32 counts. Optional output: the counts.

bool histogram(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t k = binsInUse(call, 0);
  uint32_t* counts = call.array<uint32_t>(0, k);
  if (!counts) return false;
  if (call.word(3) != 0) {
    VecFillWord(counts, 1, 0, int32_t(k));
    call.word(3) = 0;
  }
  const float m = call.floatWord(1), inverse = 1.0f / call.floatWord(2);
  for (uint32_t t = 0; t < in.words(); ++t) {
    const float bin = std::floor(std::fma(in.floats()[t] - m, inverse, 0.5f));
    if (!(bin >= 0.0f)) {
      ++call.word(5);  // below, and a NaN with it
    } else if (bin >= float(k)) {
      ++call.word(6);
    } else {
      ++counts[uint32_t(bin)];
    }
  }
  call.word(4) += in.words();
  if (call.outputs() >= 1) {
    const uint32_t n = std::min(k, call.out(0).words());
    VecCopy(counts, 1, call.out(0).data, 1, int32_t(n));
  }
  return true;
}

int32_t prepareHistogram(const ModuleCall& call) {
  if (call.inputs() < 1 || !validBinCount(call.intWord(0))) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint32_t(call.intWord(0)), PREFER_HEAP_1_3_2);
}

int32_t setHistogram(const ModuleCall& call, uint32_t) { return setBinCount<0, 0>(call); }

// ---- Smoothed histogram (0x0D5A) -------------------------------------------------------------------
// Inputs: data, freeze word, [reset word]. Words: 0 K, 1 reset source (1: input 2), 2 lower edge
// a, 3 upper edge b, 4 time constant (ms), 5 keep factor (derived), 6 bin width (derived), 7 reset
// flag. Private 0: K words (kept, not used), 1: the histograms, bin k of channel c at k x C + c,
// 2: K counts. The output holds the K x C histogram words; words beyond them are zero.

bool smoothedHistogram(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t c = in.channels, b = in.blockSize;
  const bool resetInput = call.word(1) == 1;
  if (resetInput && call.inputs() < 3) return false;
  const uint32_t k = std::min(binsInUse(call, 2), binsInUse(call, 1, std::max(c, 1u)));
  float* smoothed = call.array<float>(1, uint64_t(k) * c);
  uint32_t* counts = call.array<uint32_t>(2, k);
  if (!smoothed || !counts) return false;
  if (resetInput) call.word(7) = FirstWord(call.in(2));
  if (call.word(7) != 0 && k > 0) {
    VecFill(smoothed, 1, int32_t(uint64_t(k) * c), 1.0f / float(k));
    call.word(7) = 0;
  }
  if (FirstWord(call.in(1)) == 0 && k > 0 && b > 0) {
    const float a = call.floatWord(2), inverse = 1.0f / call.floatWord(6), beta = call.floatWord(5);
    const float weight = (1.0f - beta) / float(b);
    for (uint32_t ch = 0; ch < c; ++ch) {
      VecFillWord(counts, 1, 0, int32_t(k));
      for (uint32_t t = 0; t < b; ++t) {
        const float x = in.floats()[uint64_t(t) * c + ch];
        const float j = x == a ? 0.0f : std::ceil((x - a) * inverse - 1.0f);
        if (j >= 0.0f && j < float(k)) ++counts[uint32_t(j)];
      }
      for (uint32_t bin = 0; bin < k; ++bin) {
        float& h = smoothed[uint64_t(bin) * c + ch];
        h = weight * float(counts[bin]) + beta * h;
      }
    }
  }
  CopyAndZeroFill(reinterpret_cast<const uint32_t*>(smoothed), uint64_t(k) * c, call.out(0).data, call.out(0).words());
  return true;
}

int32_t setSmoothedHistogram(const ModuleCall& call, uint32_t) {
  const int32_t status = setBinCount<2, 0>(call);
  const WireBuffer& in = call.in(0);
  const float alpha = TimeConstantToCoeff(int32_t(in.blockSize), call.floatWord(4), sampleRateOf(in));
  call.setFloatWord(5, 1.0f - alpha);
  call.setFloatWord(6, (call.floatWord(3) - call.floatWord(2)) / float(std::max(call.intWord(0), 1)));
  return status;
}

int32_t prepareSmoothedHistogram(const ModuleCall& call) {
  const int32_t k = call.intWord(0);
  if (call.inputs() < 2 || call.outputs() < 1 || !validBinCount(k) || call.in(0).channels == 0) {
    return DSP_OUT_OF_RANGE;
  }
  if (int32_t status = AllocatePrivateArray(call, 0, uint32_t(k), PREFER_HEAP_1_3_2); status != DSP_OK) return status;
  if (int32_t status = AllocatePrivateArray(call, 1, uint64_t(k) * call.in(0).channels, PREFER_HEAP_1_3_2);
      status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 2, uint32_t(k), PREFER_HEAP_1_3_2);
}

// ---- Per-sample control signals -------------------------------------------------------------------

// 0x0D07 words: 0 upper threshold, 1 lower threshold; private 0 the state of each channel.
bool hysteresis(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  uint32_t* states = call.array<uint32_t>(0, in.channels);
  if (!states || !elementsFit(call)) return false;
  const float upper = call.floatWord(0), lower = call.floatWord(1);
  for (uint32_t t = 0; t < in.blockSize; ++t) {
    for (uint32_t c = 0; c < in.channels; ++c) {
      const uint64_t k = uint64_t(t) * in.channels + c;
      const float x = in.floats()[k];
      if (states[c] != 0 && x < lower) states[c] = 0;
      else if (states[c] == 0 && x > upper) states[c] = 1;
      call.out(0).data[k] = states[c] != 0 ? 1 : 0;
    }
  }
  return true;
}

// 0x0D0A words: 0 time T (s); private 0 one accumulator per channel.
bool integrator(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  float* acc = call.array<float>(0, in.channels);
  if (!acc || !elementsFit(call)) return false;
  const float rate = 1.0f / (sampleRateOf(in) * call.floatWord(0));
  for (uint32_t t = 0; t < in.blockSize; ++t) {
    for (uint32_t c = 0; c < in.channels; ++c) {
      const uint64_t k = uint64_t(t) * in.channels + c;
      acc[c] = std::fma(in.floats()[k], rate, acc[c]);
      call.out(0).floats()[k] = acc[c];
    }
  }
  return true;
}

// 0x0D2C words: 0 gain g; private 0 the previous block.
bool blockDifference(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  float* previous = call.array<float>(0, in.words());
  if (!previous || !elementsFit(call)) return false;
  const float scale = call.floatWord(0) * sampleRateOf(in);
  for (uint32_t k = 0; k < in.words(); ++k) {
    call.out(0).floats()[k] = scale * (in.floats()[k] - previous[k]);
    previous[k] = in.floats()[k];
  }
  return true;
}

int32_t prepareBlockDifference(const ModuleCall& call) {
  if (!elementsFit(call)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(0).words(), PREFER_HEAP_1_3_2);
}

int32_t prepareChannelElements(const ModuleCall& call) {
  return elementsFit(call) ? PrepareChannelStates(call) : DSP_OUT_OF_RANGE;
}

// 0x0D37 words: 0 rate unit (0 per sample, 1 per ms, other per second), 1 largest fall, 2 largest
// rise, 3 restart request, 4 fall per sample, 5 rise per sample (derived); private 0 the last
// output of each channel.
bool slewLimiter(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  float* last = call.array<float>(0, in.channels);
  if (!last || !elementsFit(call)) return false;
  const float fall = call.floatWord(4), rise = call.floatWord(5);
  const bool restart = call.word(3) == 1;
  for (uint32_t c = 0; c < in.channels; ++c) {
    float y = restart && in.blockSize ? in.floats()[c] : last[c];
    for (uint32_t t = 0; t < in.blockSize; ++t) {
      const uint64_t k = uint64_t(t) * in.channels + c;
      float step = in.floats()[k] - y;
      step = step > rise ? rise : std::max(step, fall);
      y += step;
      call.out(0).floats()[k] = y;
    }
    last[c] = y;
  }
  if (restart) call.word(3) = 0;
  return true;
}

int32_t setSlewRates(const ModuleCall& call, uint32_t) {
  const uint32_t unit = call.word(0);
  const float fs = sampleRateOf(call.in(0));
  const float per = unit == 0 ? 1.0f : unit == 1 ? fs * 0.001f : fs;
  call.setFloatWord(4, call.floatWord(1) / per);
  call.setFloatWord(5, call.floatWord(2) / per);
  return DSP_OK;
}

// 0x0D29 words: 0 attack ms, 1 hold ms, 2 release ms, 3 attack and 4 release coefficients, 5 hold
// (blocks) (derived). Private 0 the envelope, 1 the hold counters, one per element of the block.
bool peakHold(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t n = in.words();
  float* envelope = call.array<float>(0, n);
  int32_t* hold = call.array<int32_t>(1, n);
  if (!envelope || !hold || !elementsFit(call)) return false;
  const float attack = call.floatWord(3), release = call.floatWord(4);
  const int32_t holdBlocks = call.intWord(5);
  for (uint32_t k = 0; k < n; ++k) {
    const float d = std::fabs(in.floats()[k]);
    float& env = envelope[k];
    if (env < d) {
      env = d * attack + env * (1.0f - attack);
      hold[k] = holdBlocks;
    } else if (hold[k] > 0) {
      --hold[k];
    } else {
      env = d * release + env * (1.0f - release);
    }
    call.out(0).floats()[k] = env;
  }
  return true;
}

bool peakHoldBypass(const ModuleCall& call) {
  VecFill(call.out(0).floats(), 1, int32_t(call.out(0).words()), 1.0f);
  return true;
}

int32_t setPeakHold(const ModuleCall& call, uint32_t) {
  const float fs = sampleRateOf(call.in(0));
  call.setFloatWord(3, TimeConstantToCoeff(1, call.floatWord(0), fs));
  call.setFloatWord(4, TimeConstantToCoeff(1, call.floatWord(2), fs));
  // NaN and out-of-range hold times become no hold, or the longest count.
  const float blocks = fs * call.floatWord(1) * 0.001f + 0.5f;
  call.word(5) = uint32_t(blocks >= 1.0f ? int32_t(std::min(blocks, 2.0e9f)) : 0);
  return DSP_OK;
}

int32_t preparePeakHold(const ModuleCall& call) {
  if (!elementsFit(call)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArrays(call, 2, call.in(0).words(), PREFER_HEAP_1_3_2);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D06, 7, 1, Guarded<histogram>, Guarded<histogram>, GuardedSet<setHistogram>, prepareHistogram, 0x6},
    {0xBEEF0D5A, 8, 3, Guarded<smoothedHistogram>, GUARDED_GENERIC_BYPASS, GuardedSet<setSmoothedHistogram>,
     prepareSmoothedHistogram, 0x27C},
    {0xBEEF0D07, 2, 1, Guarded<hysteresis>, Guarded<hysteresis>, nullptr, prepareChannelElements, 0x3},
    {0xBEEF0D0A, 1, 1, Guarded<integrator>, GUARDED_GENERIC_BYPASS, nullptr, prepareChannelElements, 0x3},
    {0xBEEF0D2C, 1, 1, Guarded<blockDifference>, GUARDED_GENERIC_BYPASS, nullptr, prepareBlockDifference, 0x3},
    {0xBEEF0D37, 6, 1, Guarded<slewLimiter>, GUARDED_GENERIC_BYPASS, GuardedSet<setSlewRates>, prepareChannelElements,
     0x76},
    {0xBEEF0D29, 6, 2, Guarded<peakHold>, Guarded<peakHoldBypass>, GuardedSet<setPeakHold>, preparePeakHold, 0xDF},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace measurements_modules

std::span<const ClassRecord> MeasurementClasses() { return measurements_modules::RECORDS; }

}  // namespace velmora::dsp::modules
