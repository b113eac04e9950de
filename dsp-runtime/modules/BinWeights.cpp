// Fixed per-bin weighting (filter-and-sum beams): each of K weight sets turns the Nc channels of
// a complex spectrum into one channel, bin by bin, with fixed complex weights from the layout.
// Wired with one input a module puts out all K combinations; with a selector input in front it
// puts out the one the selector names. The side-array member also passes a real array of K
// values per bin beside the spectrum (all of it, or the selected column).
//
// Weight set k, bin h, channel c sits at complex index (k B + h) Nc + c; the side array at
// h K + k. The arrays must cover what the wires need (checked at creation); K is held to what
// they were made for, and to the output's channels.

#include <algorithm>

#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace bin_weights_modules {
namespace {

constexpr uint32_t WORD_SETS = 0, WORD_WEIGHT_FLOATS = 1, WORD_SIDE_PER_SET = 2;
constexpr uint32_t WEIGHTS = 0, SIDE = 1;

struct Beams {
  bool selector;     // two inputs: a selector, then the spectrum
  bool side;         // the side-array member with its second output
  uint32_t bins, channels, sets;
  const WireBuffer* x;
};

Beams beamsOf(const ModuleCall& call, bool sideMember) {
  Beams b;
  b.selector = call.inputs() == 2;
  b.x = &call.in(b.selector ? 1 : 0);
  b.side = sideMember && call.outputs() == 2;
  b.bins = b.x->blockSize / 2;
  b.channels = b.x->channels;
  const int32_t k = call.intWord(WORD_SETS);
  const uint64_t perSet = 2 * uint64_t(b.bins) * b.channels;
  const uint64_t made = perSet == 0 ? UINT32_MAX : call.allocated(WEIGHTS) / perSet;
  b.sets = k <= 0 ? 0 : uint32_t(std::min<uint64_t>(uint64_t(k), made));
  if (!b.selector) b.sets = std::min(b.sets, call.out(0).channels);
  if (b.side) b.sets = std::min<uint64_t>(b.sets, b.bins == 0 ? b.sets : call.allocated(SIDE) / b.bins);
  return b;
}

// Output bin h of set k into y.
void weightedSum(const float* w, const float* x, uint32_t channels, float* y) {
  float re = 0.0f, im = 0.0f;
  for (uint32_t c = 0; c < channels; ++c) {
    const float wr = w[2 * c], wi = w[2 * c + 1], xr = x[2 * c], xi = x[2 * c + 1];
    re += wr * xr - wi * xi;
    im += wi * xr + wr * xi;
  }
  y[0] = re;
  y[1] = im;
}

// The selected set: s < 0 becomes 0 and s >= K becomes K - 1.
uint32_t selected(const ModuleCall& call, const Beams& b) {
  const int32_t s = int32_t(FirstWord(call.in(0)));
  return s < 0 ? 0 : std::min(uint32_t(s), b.sets - 1);
}

template <bool SideMember>
bool beam(const ModuleCall& call) {
  const Beams b = beamsOf(call, SideMember);
  const float* weights = call.array<float>(WEIGHTS, 2 * uint64_t(b.sets) * b.bins * b.channels);
  const float* side = b.side ? call.array<float>(SIDE, uint64_t(b.sets) * b.bins) : nullptr;
  if (!weights || (b.side && !side)) return false;
  const float* x = b.x->floats();
  float* y = call.out(0).floats();
  const uint64_t setFloats = 2 * uint64_t(b.bins) * b.channels;
  if (b.selector) {
    if (b.sets == 0) {
      // No set to select: silence rather than the set before the array.
      ZeroTail(call.out(0), 0);
      if (b.side) ZeroTail(call.out(1), 0);
      return true;
    }
    const uint32_t s = selected(call, b);
    for (uint32_t h = 0; h < b.bins; ++h) {
      weightedSum(weights + s * setFloats + 2 * uint64_t(h) * b.channels, x + 2 * uint64_t(h) * b.channels,
                  b.channels, y + 2 * h);
    }
    if (b.side) VecCopy(side + s, int32_t(b.sets), call.out(1).data, 1, int32_t(b.bins));
    return true;
  }
  const uint32_t outChannels = call.out(0).channels;
  for (uint32_t k = 0; k < b.sets; ++k) {
    for (uint32_t h = 0; h < b.bins; ++h) {
      weightedSum(weights + k * setFloats + 2 * uint64_t(h) * b.channels, x + 2 * uint64_t(h) * b.channels,
                  b.channels, y + 2 * (uint64_t(h) * outChannels + k));
    }
  }
  if (b.side) VecCopy(side, 1, call.out(1).data, 1, int32_t(uint64_t(b.sets) * b.bins));
  return true;
}

// Channel 0 of the spectrum to every output channel; unit side values.
template <bool SideMember>
bool beamBypass(const ModuleCall& call) {
  const Beams b = beamsOf(call, SideMember);
  const uint32_t outChannels = b.selector ? 1 : std::min(b.sets, call.out(0).channels);
  const uint32_t stride = b.selector ? 1 : call.out(0).channels;
  if (b.channels > 0) {
    for (uint32_t k = 0; k < outChannels; ++k) {
      VecCopy2Ch(b.x->data, int32_t(2 * b.channels), call.out(0).data + 2 * k, int32_t(2 * stride), int32_t(b.bins));
    }
  }
  if (b.side) VecFill(call.out(1).floats(), 1, int32_t(uint64_t(b.selector ? 1 : b.sets) * b.bins), 1.0f);
  return true;
}

template <bool SideMember>
int32_t prepareBeams(const ModuleCall& call) {
  if (call.inputs() < 1 || call.inputs() > 2 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const bool selector = call.inputs() == 2;
  const WireBuffer& x = call.in(selector ? 1 : 0);
  const int32_t k = call.intWord(WORD_SETS);
  if (k < 0) return DSP_OUT_OF_RANGE;
  const uint64_t bins = x.blockSize / 2, sets = uint64_t(k);
  const uint64_t needed = 2 * sets * bins * x.channels;
  if (call.word(WORD_WEIGHT_FLOATS) < needed) return DSP_OUT_OF_RANGE;
  // Plain: K channels (at least) of B points; selector: B points.
  const WireBuffer& y = call.out(0);
  if (selector ? y.words() < 2 * bins : y.channels < sets || y.blockSize < 2 * bins) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, WEIGHTS, call.word(WORD_WEIGHT_FLOATS), ARRAY_PREFERENCE);
      status != DSP_OK) {
    return status;
  }
  if (!SideMember) return DSP_OK;
  if (call.word(WORD_SIDE_PER_SET) < bins) return DSP_OUT_OF_RANGE;
  if (call.outputs() == 2 && call.out(1).words() < (selector ? bins : bins * sets)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, SIDE, sets * call.word(WORD_SIDE_PER_SET), ARRAY_PREFERENCE);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF42FC, 2, 1, Guarded<beam<false>>, Guarded<beamBypass<false>>, nullptr, prepareBeams<false>, 0x4},
    {0xBEEF42FD, 3, 2, Guarded<beam<true>>, Guarded<beamBypass<true>>, nullptr, prepareBeams<true>, 0x18},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace bin_weights_modules

std::span<const ClassRecord> BinWeightClasses() { return bin_weights_modules::RECORDS; }

}  // namespace velmora::dsp::modules
