// Spectrum and block classes: a smoother that averages every bin over a neighbourhood of
// constant or proportional width (index arrays built by set, prefix sums in the process), a band
// splitter with complementary raised-cosine masks, windowed overlap-add (float and fract32) and a
// fract32 Schroeder allpass delay.
//
// Bins are turned from frequencies with the input wire's rate word r: bin(f) = f / (r / 2). A
// spectrum of several channels, or a complex one, is smoothed and split stream by stream (each
// channel, and each of its real and imaginary parts) with the same per-bin arrays.
//
// Sizes fixed at creation (the band count, the longest delay) stay what the memory was made for:
// set refuses other values and writes the allocated ones back, and index words a host writes are
// held inside the arrays before any use.

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/MixKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace spectral_smooth_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

// (int)v held to lo ... hi first, so that a huge, negative or NaN value (from words a host
// wrote) gives a bound instead of an undefined conversion.
int32_t heldIndex(float v, int32_t lo, int32_t hi) {
  if (!(v >= float(lo))) return lo;
  if (v >= float(hi)) return hi;
  return int32_t(v);
}

// Words between two bins of one stream, and the streams of a wire: every channel, and both parts
// of a complex bin.
uint32_t streamsOf(const WireBuffer& wire) { return wire.channels * Shape::of(wire).width; }
uint32_t binsOf(const WireBuffer& wire) { return wire.channels ? Shape::of(wire).points : 0; }

bool sameShape(const WireBuffer& a, const WireBuffer& b) {
  return a.channels == b.channels && a.blockSize == b.blockSize && a.complex == b.complex;
}

// ---- Spectral smoother ----------------------------------------------------------------------
// Words: 0 mode (0 constant width in hertz, 1 +-octaves), 1 start frequency, 2 width. Private 0
// lower and 1 upper indices (int32), 2 weights, one each per bin; 3 prefix sums (bins + 1).

constexpr uint32_t CONSTANT_WIDTH = 0, OCTAVE_WIDTH = 1;

int32_t setSmoother(const ModuleCall& call, uint32_t) {
  const WireBuffer& in = call.in(0);
  const int32_t n = int32_t(binsOf(in));
  int32_t* lower = call.array<int32_t>(0, uint32_t(n));
  int32_t* upper = call.array<int32_t>(1, uint32_t(n));
  float* weight = call.array<float>(2, uint32_t(n));
  if (!lower || !upper || !weight) return DSP_OUT_OF_RANGE;
  const float perBin = 1.0f / (in.wire->sampleRate / 2.0f);
  const uint32_t mode = call.word(0);
  const float width = call.floatWord(2);
  const int32_t start = heldIndex(call.floatWord(1) * perBin + 0.5f, 0, n);
  const int32_t d = heldIndex(std::fma(width, perBin, 0.5f), 0, n);
  const float down = powf(2.0f, -width), up = powf(2.0f, width);
  for (int32_t j = 0; j < n; ++j) {
    int32_t lo = j, hi = j + 1;
    if (j >= start && mode == CONSTANT_WIDTH) {
      lo = std::max(j - d, 0);
      hi = std::min(j + d + 1, n - 1);
    } else if (j >= start && mode == OCTAVE_WIDTH) {
      lo = heldIndex(std::fma(float(j), down, 0.5f), 0, n);
      hi = std::min(heldIndex(std::fma(float(j), up, 0.5f), 0, n) + 1, n - 1);
    } else if (j >= start) {
      continue;  // other modes leave these bins as they were
    }
    // An empty neighbourhood (the last bin at width 0) would weigh by 1 / 0: the bin itself.
    if (hi <= lo) {
      lo = j;
      hi = j + 1;
    }
    lower[j] = lo;
    upper[j] = hi;
    weight[j] = 1.0f / float(hi - lo);
  }
  return DSP_OK;
}

bool smooth(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t n = binsOf(in), streams = streamsOf(in);
  const int32_t* lower = call.array<int32_t>(0, n);
  const int32_t* upper = call.array<int32_t>(1, n);
  const float* weight = call.array<float>(2, n);
  float* sums = call.array<float>(3, n + 1);
  if (!lower || !upper || !weight || !sums || !sameShape(in, out)) return false;
  for (uint32_t s = 0; s < streams; ++s) {
    const float* x = in.floats() + s;
    float* y = out.floats() + s;
    sums[0] = 0.0f;
    for (uint32_t k = 0; k < n; ++k) sums[k + 1] = sums[k] + x[uint64_t(k) * streams];
    for (uint32_t j = 0; j < n; ++j) {
      const int32_t lo = std::clamp(lower[j], 0, int32_t(n));
      const int32_t hi = std::clamp(upper[j], lo, int32_t(n));
      y[uint64_t(j) * streams] = (sums[hi] - sums[lo]) * weight[j];
    }
  }
  return true;
}

int32_t prepareSmoother(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || !sameShape(call.in(0), call.out(0))) return DSP_OUT_OF_RANGE;
  const uint32_t n = binsOf(call.in(0));
  if (int32_t status = AllocatePrivateArrays(call, 3, n, ARRAY_PREFERENCE); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 3, uint64_t(n) + 1, ARRAY_PREFERENCE);
}

// ---- Band splitter --------------------------------------------------------------------------
// Words: 0 K bands (one output each). Private 0 crossover frequencies and 1 transition widths
// (K - 1 each, host), 2 the masks (K x bins, derived).

uint32_t bandCount(const ModuleCall& call) { return uint32_t(call.allocated(0)) + 1; }

// The rising edge of one crossover at bin m: 0 below it, a raised cosine across it, 1 above.
// The falling edge is its complement, computed on its own so that both are the stated curves.
struct Crossover {
  int32_t lo, hi;
  float step;  // pi / span

  float rise(int32_t m) const {
    if (m < lo) return 0.0f;
    if (m >= hi) return 1.0f;
    return 0.5f * (1.0f - cosf(step * float(m - lo)));
  }
  float fall(int32_t m) const {
    if (m < lo) return 1.0f;
    if (m >= hi) return 0.0f;
    return 0.5f * (cosf(step * float(m - lo)) + 1.0f);
  }
};

int32_t setSplitter(const ModuleCall& call, uint32_t) {
  const uint32_t k = bandCount(call);
  const int32_t status = HoldWord(call, 0, k);
  const int32_t m = int32_t(binsOf(call.in(0)));
  const float* frequency = call.array<float>(0, k - 1);
  const float* width = call.array<float>(1, k - 1);
  float* masks = call.array<float>(2, uint64_t(k) * m);
  if (!frequency || !width || !masks || m == 0) return DSP_OUT_OF_RANGE;
  const float perBin = 1.0f / (call.in(0).wire->sampleRate / 2.0f);
  auto bin = [&](float f) { return heldIndex(floorf(0.5f + f * perBin), 0, m - 1); };
  for (uint32_t b = 0; b < k; ++b) {
    Crossover below{}, above{};
    if (b > 0) {
      below.lo = bin(frequency[b - 1] - width[b - 1] / 2.0f);
      below.hi = std::max(bin(frequency[b - 1] + width[b - 1] / 2.0f), below.lo);
      below.step = 3.1415927f / float(below.hi - below.lo);
    }
    if (b + 1 < k) {
      above.lo = bin(frequency[b] - width[b] / 2.0f);
      above.hi = std::max(bin(frequency[b] + width[b] / 2.0f), above.lo);
      above.step = 3.1415927f / float(above.hi - above.lo);
    }
    float* mask = masks + uint64_t(b) * m;
    for (int32_t j = 0; j < m; ++j) mask[j] = (b > 0 ? below.rise(j) : 1.0f) * (b + 1 < k ? above.fall(j) : 1.0f);
  }
  return status;
}

bool split(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const uint32_t k = std::min(bandCount(call), call.outputs()), m = binsOf(in), streams = streamsOf(in);
  const float* masks = call.array<float>(2, uint64_t(k) * m);
  if (!masks) return false;
  for (uint32_t b = 0; b < k; ++b) {
    const WireBuffer& out = call.out(b);
    if (!sameShape(in, out)) {
      ZeroWire(out);
      continue;
    }
    for (uint32_t s = 0; s < streams; ++s) {
      VecMul(in.floats() + s, int32_t(streams), masks + uint64_t(b) * m, 1, out.floats() + s, int32_t(streams),
             int32_t(m));
    }
  }
  return true;
}

int32_t prepareSplitter(const ModuleCall& call) {
  const int32_t k = call.intWord(0);
  if (call.inputs() < 1 || k < 1 || uint32_t(k) != call.outputs() || binsOf(call.in(0)) == 0) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArrays(call, 2, uint32_t(k - 1), ARRAY_PREFERENCE); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 2, uint64_t(k) * binsOf(call.in(0)), ARRAY_PREFERENCE);
}

// ---- Windowed overlap-add -------------------------------------------------------------------
// No words. Private 0 the window (Nin, host), 1 the accumulator (Nin frames of the channels).
// Every block adds the windowed frame onto the accumulator, sends its first Nout frames and moves
// the rest up by Nout, clearing the end: with Nin = 2 Nout and a window of ones each output is
// the second half of the previous frame plus the first half of the current one.

template <typename T>
void multiplyAdd(const T* x, int32_t stride, const T* window, T* acc, int32_t n) {
  if constexpr (std::is_same_v<T, float>) {
    VecMulAdd(x, stride, window, 1, acc, stride, acc, stride, n);
  } else {
    VecMulAddFract(x, stride, window, 1, acc, stride, acc, stride, n);
  }
}

template <typename T>
bool overlapAdd(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t c = in.channels, nin = in.blockSize, nout = out.blockSize;
  const T* window = call.array<T>(0, nin);
  T* acc = call.array<T>(1, uint64_t(nin) * c);
  if (!window || !acc || out.channels != c || nout > nin) return false;
  for (uint32_t k = 0; k < c; ++k) {
    multiplyAdd(reinterpret_cast<const T*>(in.data) + k, int32_t(c), window, acc + k, int32_t(nin));
  }
  const uint64_t sent = uint64_t(nout) * c, kept = uint64_t(nin) * c - sent;
  std::memcpy(out.data, acc, sent * sizeof(T));
  std::memmove(acc, acc + sent, kept * sizeof(T));
  std::memset(acc + kept, 0, sent * sizeof(T));
  return true;
}

int32_t prepareOverlapAdd(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  if (in.channels == 0 || out.channels != in.channels || out.blockSize > in.blockSize) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, 0, in.blockSize, ARRAY_PREFERENCE); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 1, uint64_t(in.blockSize) * in.channels, ARRAY_PREFERENCE);
}

// ---- Fract32 allpass delay ------------------------------------------------------------------
// Words: 0 Dmax (frames), 1 D, 2 g (float), 3 g's mantissa (Q31, derived), 4 g's exponent
// (derived), 5 write position (state). Private 0 the line, (Dmax + 1) frames of the channels.
// y = line[read] - g x, line[write] = x + g y: (z^-D - g) / (1 - g z^-D).

enum AllpassWord : uint32_t { LONGEST = 0, DELAY, COEFFICIENT, MANTISSA, EXPONENT, POSITION };

uint32_t longestDelay(const ModuleCall& call) {
  const uint32_t c = call.in(0).channels;
  return c ? uint32_t(call.allocated(0) / c) - 1 : 0;
}

int32_t setAllpass(const ModuleCall& call, uint32_t) {
  const uint32_t longest = longestDelay(call);
  int32_t status = HoldWord(call, LONGEST, longest);
  if (call.word(DELAY) > longest) status = HoldWord(call, DELAY, longest);
  int exponent = 0;
  const float mantissa = frexpf(call.floatWord(COEFFICIENT), &exponent);
  // |mantissa| < 1, so its Q31 truncation fits; infinity and NaN give no coefficient.
  call.word(MANTISSA) = std::isfinite(mantissa) ? uint32_t(int32_t(mantissa * 0x1p31f)) : 0;
  call.word(EXPONENT) = uint32_t(std::isfinite(mantissa) ? exponent : 0);
  return status;
}

bool allpass(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const uint32_t c = in.channels, longest = longestDelay(call), delay = call.word(DELAY);
  const uint64_t length = uint64_t(longest + 1) * c;
  int32_t* line = call.array<int32_t>(0, length);
  if (!line || !sameShape(in, out) || delay > longest || c == 0) return false;
  const int32_t g = call.intWord(MANTISSA), shift = ShiftWord(call.word(EXPONENT));
  uint64_t p = call.word(POSITION) % length;
  uint64_t q = (p + length - uint64_t(delay) * c) % length;
  const int32_t* x = in.fracts();
  int32_t* y = out.fracts();
  for (uint32_t k = 0, n = in.words(); k < n; ++k) {
    const int64_t scaledInput = ShiftClamped64(Q31Mul(g, x[k]), shift);
    const int32_t output = SaturateFract32(int64_t(line[q]) - scaledInput);
    line[p] = SaturatingAdd(x[k], PostShift(Q31Mul(g, output), shift));
    y[k] = output;
    p = p + 1 == length ? 0 : p + 1;
    q = q + 1 == length ? 0 : q + 1;
  }
  call.word(POSITION) = uint32_t(p);
  return true;
}

int32_t prepareAllpass(const ModuleCall& call) {
  const int32_t longest = call.intWord(LONGEST);
  if (call.inputs() < 1 || call.outputs() < 1 || !sameShape(call.in(0), call.out(0)) || call.in(0).channels == 0 ||
      longest < 0 || longest >= (1 << 24)) {
    return DSP_OUT_OF_RANGE;
  }
  return AllocatePrivateArray(call, 0, (uint64_t(longest) + 1) * call.in(0).channels, PREFER_HEAP_3_2);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0CB6, 6, 1, Guarded<allpass>, BYPASS, GuardedSet<setAllpass>, prepareAllpass},
    {0xBEEF0D2F, 3, 4, Guarded<smooth>, BYPASS, GuardedSet<setSmoother>, prepareSmoother},
    {0xBEEF0D31, 1, 3, Guarded<split>, BYPASS, GuardedSet<setSplitter>, prepareSplitter},
    {0xBEEF0D4E, 0, 2, Guarded<overlapAdd<int32_t>>, BYPASS, nullptr, prepareOverlapAdd},
    {0xBEEF0D4F, 0, 2, Guarded<overlapAdd<float>>, BYPASS, nullptr, prepareOverlapAdd},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace spectral_smooth_modules

std::span<const ClassRecord> SpectralSmoothClasses() { return spectral_smooth_modules::RECORDS; }

}  // namespace velmora::dsp::modules
