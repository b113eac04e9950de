// The deep-net model structures: checks, free, copy, creation, row re-layout and the
// quantising conversions between the five weight forms.

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/wwe_elements.h"

using namespace wwe::dnn;

namespace {

// Checks, creates, copies, frees and converts deep nets whose weights are float, int16, int8,
// padded int8 or packed int4. A weight matrix has one row for each non-bias unit of layer 1 and
// up, as long as the layer before it or that layer's padded stride; the integer forms add one
// scale per row, and whatever lies behind the matrix counts as trailing values. Conversions check
// the source, measure it with shape, then walk rows and scales in step. They return a new net that
// owns its arrays, or null when the source fails its check.
constexpr uint32_t kMaxCount = 65535;

// Rounds up to a multiple of 2^exponent by masking: pad(13, 3) and pad(16, 3) both give 16, and
// exponent 0 changes nothing.
uint32_t pad(uint32_t x, uint32_t exponent) {
  uint32_t unit = 1u << exponent;
  return (x + unit - 1) & ~(unit - 1);
}

// Sixteen 4-bit weights fill 8 bytes, and a row is always a whole number of such blocks: 16
// weights take 8 bytes, 17 take 16.
uint32_t int4RowBytes(uint32_t size) { return (size + 15) / 16 * 8; }

// The common fields of the forms with a plain layer table.
struct Layers {
  // A view only: the pointers still belong to the net it was made from, so it must not be used
  // after that net is freed.
  uint32_t count;
  const uint16_t* sizes;
  const uint8_t* kinds;
};

template <typename Net>
Layers layersOf(const Net* net) {
  return {net->layerCount, net->sizes, net->kinds};
}

// Row total and matrix count of rows `stride(i)` apart; false for an inconsistent table.
template <typename Stride>
bool shape(const Layers& l, Stride stride, uint64_t* rowTotal, uint64_t* matrix) {
  // The stride is asked for the layer before the rows, since a row has one weight per unit of the
  // previous layer. Zero layers pass with both totals zero.
  return checkLayers(l.count, l.sizes, l.kinds, stride, rowTotal, matrix);
}

// The result of shape is ignored, so the table has to be checked beforehand. Bias units count as
// columns but not as rows: sizes 10, 5, 3 with a bias in the middle layer give 4 * 10 + 3 * 5 =
// 55.
uint64_t plainMatrix(const Layers& l) {
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  shape(l, [&](uint32_t i) { return l.sizes[i]; }, &rowTotal, &matrix);
  return matrix;
}

// Checks of a plain-form net: counts, arrays present, enough scales and weights.
bool plainValid(const Layers& l, uint64_t scaleCount, const void* scales, uint64_t weightCount,
                const void* weights, bool scaled) {
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  if (!shape(l, [&](uint32_t i) { return l.sizes[i]; }, &rowTotal, &matrix)) return false;
  // More scales or weights than the matrix needs are accepted; the surplus is what the conversions
  // treat as trailing.
  if (scaled && (scaleCount < rowTotal || (rowTotal > 0 && scales == nullptr))) return false;
  return weightCount >= matrix && (matrix == 0 || weights != nullptr);
}

// The output-layer kind rewrite of the conversions between float and the integer forms.
void toIntegerOutputKind(uint8_t* kinds, uint32_t count) {
  // Only the last layer is rewritten. A hidden layer with activation 0 keeps it in both
  // directions.
  if (count > 0 && activation(kinds[count - 1]) == 0) kinds[count - 1] = 1;
}
void toFloatOutputKind(uint8_t* kinds, uint32_t count) {
  if (count > 0 && activation(kinds[count - 1]) == 1) kinds[count - 1] = 0;
}

// Trailing values: to float as they stand; from float truncated toward zero, low 8 bits.
int8_t trailingByte(float value) {
  if (!std::isfinite(value)) return 0;
  double t = std::trunc(static_cast<double>(value));
  // The bound lies just under 2^63, beyond which the cast to int64_t would be undefined.
  if (std::fabs(t) >= 9.2e18) return 0;
  // Keeps the low byte instead of saturating: 300.7 becomes 300, then 44, while -1.5 becomes -1.
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<int64_t>(t) & 0xFF));
}
int16_t trailingWord(float value) {
  if (!std::isfinite(value)) return 0;
  double t = std::trunc(static_cast<double>(value));
  if (std::fabs(t) >= 9.2e18) return 0;
  // The same rule with 16 bits: 70000.9 becomes 70000, then 4464.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int64_t>(t) & 0xFFFF));
}

// Per-row scale of the float-to-int8 and float-to-int16 rules: ceilf(max |w| * 512).
uint16_t rowScale(const float* row, uint32_t n) {
  float m = 0.0f;
  // Comparisons with NaN are false, so a NaN weight never becomes the maximum and the row is
  // scaled by its other values.
  for (uint32_t k = 0; k < n; ++k) m = std::max(m, std::fabs(row[k]));
  // Rounding up keeps |w| / (scale / 512) at or below one: a maximum of 0.3 gives 153.6, stored as
  // 154.
  float s = std::ceil(m * 512.0f);
  // Written as a negated comparison so that it catches infinity and NaN too. Maxima from about 128
  // upward saturate.
  if (!(s < 65535.0f)) return std::isnan(s) ? 0 : 65535;
  return static_cast<uint16_t>(s);
}

// Quantises every row of a float weight matrix with `levels` steps per scale (127 or 4096).
template <typename T>
void quantiseRows(const Layers& l, const float* weights, uint16_t* scales, T* out, double levels) {
  // w and s run over the whole matrix without resetting, so weights, scales and out must all be
  // laid out in the same row order.
  size_t w = 0;
  size_t s = 0;
  for (uint32_t i = 1; i < l.count; ++i) {
    uint32_t n = l.sizes[i - 1];
    for (uint32_t r = 0; r < rows(l.sizes, l.kinds, i); ++r, w += n) {
      uint16_t scale = rowScale(weights + w, n);
      scales[s++] = scale;
      // A row of zeros has scale 0; dividing by one instead turns it into zeros and avoids 0 / 0.
      double divisor = scale == 0 ? 1.0 : scale / 512.0;
      for (uint32_t k = 0; k < n; ++k) {
        // With 127 levels and scale 154 the divisor is 0.30078, so 0.3 becomes 126.67 and rounds
        // to 127, and -0.15 becomes -63.
        out[w + k] = roundTo<T>(static_cast<double>(weights[w + k]) * levels / divisor);
      }
    }
  }
}

// Real weights of an integer matrix: w * scale / (512 * levels), as float.
template <typename T>
void dequantiseRows(const Layers& l, const T* weights, const uint16_t* scales, float* out,
                    double levels) {
  size_t w = 0;
  size_t s = 0;
  for (uint32_t i = 1; i < l.count; ++i) {
    uint32_t n = l.sizes[i - 1];
    for (uint32_t r = 0; r < rows(l.sizes, l.kinds, i); ++r, w += n) {
      // The inverse of quantiseRows, so levels must be the value the weights were made with.
      // Weight 127 at scale 154 returns as 0.30078, not as the 0.3 it may have come from.
      double factor = scales[s++] * (1.0 / 512.0) / levels;
      for (uint32_t k = 0; k < n; ++k) out[w + k] = static_cast<float>(weights[w + k] * factor);
    }
  }
}

template <typename Net>
Net* plainShell(const Layers& l) {
  // Fills in the layer table only. Counts stay zero and the other pointers null from newStruct
  // until the caller sets them.
  auto* net = newStruct<Net>();
  net->layerCount = static_cast<uint16_t>(l.count);
  net->sizes = copyArray(l.sizes, l.count);
  net->kinds = copyArray(l.kinds, l.count);
  return net;
}

template <typename... Arrays>
void freeArrays(Arrays*... arrays) {
  (memFree(arrays), ...);
}

// The int8 and int16 forms share their fields but the weight type.
template <typename Net>
void freeScaled(Net* net) {
  if (net == nullptr) return;
  // The arrays go first because their pointers are read out of the structure freed next.
  freeArrays(net->sizes, net->kinds, net->scales, net->weights);
  memFree(net);
}

template <typename Net>
Net* copyScaled(const Net* net) {
  // Copies by the stored counts without checking them against the layer table, so trailing values
  // and surplus scales come along too.
  if (net == nullptr) return nullptr;
  auto* copy = plainShell<Net>(layersOf(net));
  copy->scaleCount = net->scaleCount;
  copy->weightCount = net->weightCount;
  copy->scales = copyArray(net->scales, net->scaleCount);
  copy->weights = copyArray(net->weights, net->weightCount);
  return copy;
}

// Quantises a float net row by row into the int8 or int16 form (`levels` 127 or 4096).
template <typename Net, typename Trail>
Net* fromFloat(const DnnFC* net, double levels, Trail trail) {
  if (dnnCheckF(net) != 0) return nullptr;
  Layers l = layersOf(net);
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  shape(l, [&](uint32_t i) { return l.sizes[i]; }, &rowTotal, &matrix);
  // One scale per row is stored, and the scale count has only 16 bits.
  if (rowTotal > kMaxCount) return nullptr;
  using Weight = std::remove_pointer_t<decltype(Net::weights)>;
  auto* result = plainShell<Net>(l);
  result->scaleCount = static_cast<uint16_t>(rowTotal);
  result->scales = rowTotal > 0 ? zeroArray<uint16_t>(rowTotal) : nullptr;
  result->weightCount = net->weightCount;
  result->weights = net->weightCount > 0 ? zeroArray<Weight>(net->weightCount) : nullptr;
  quantiseRows(l, net->weights, result->scales, result->weights, levels);
  // Values behind the matrix have no scale, so they are converted one by one by the trail rule and
  // not quantised.
  for (uint64_t k = matrix; k < net->weightCount; ++k) result->weights[k] = trail(net->weights[k]);
  // Changes the copy's kinds only; l still views the source, so the row counts used above are not
  // affected.
  toIntegerOutputKind(result->kinds, l.count);
  return result;
}

// The int4 grid of a row: the real scale 7 * step when all distinct values lie on a common
// step, else the fallback ceilf(max |w| * 512) / 512.
float int4RealScale(const float* row, uint32_t n) {
  // Looks for evenly spaced weights, as a net that came from int4 would have, so that they map
  // back to whole codes. The method takes the distinct values, averages the smallest gaps between
  // them and tests that every value is a multiple of that step.
  float m = 0.0f;
  bool finite = true;
  for (uint32_t k = 0; k < n; ++k) {
    m = std::max(m, std::fabs(row[k]));
    finite = finite && std::isfinite(row[k]);
  }
  // Scales are stored in 16 bits: a larger fallback saturates.
  const float fallback = std::min(std::ceil(m * 512.0f), 65535.0f) / 512.0f;
  // Infinite or NaN weights have no usable gaps, so the row takes the plain maximum rule.
  if (!finite) return fallback;
  std::vector<float> distinct;
  for (uint32_t k = 0; k < n; ++k) {
    if (std::find(distinct.begin(), distinct.end(), row[k]) == distinct.end()) {
      distinct.push_back(row[k]);
      // Four bits give sixteen codes; a row with more distinct values cannot lie on such a grid.
      if (distinct.size() > 16) return fallback;
    }
  }
  // A single value leaves no gap to measure.
  if (distinct.size() < 2) return fallback;
  std::sort(distinct.begin(), distinct.end());
  std::vector<float> steps;
  // Sorting the values first makes each difference a gap between neighbours; sorting the gaps then
  // puts the likeliest single step in front.
  for (size_t k = 1; k < distinct.size(); ++k) steps.push_back(distinct[k] - distinct[k - 1]);
  std::sort(steps.begin(), steps.end());
  size_t first = 0;
  while (first < steps.size() && !(steps[first] > 0.0f)) ++first;
  if (first == steps.size()) return fallback;
  float sum = steps[first];
  size_t length = 1;
  for (size_t k = first + 1; k < steps.size(); ++k) {
    // Stops at the first jump in gap size, so gaps of several steps stay out of the average.
    // Values -0.5, 0, 0.25, 0.5 have gaps 0.25, 0.25, 0.5; the last exceeds 0.375, so the step is
    // 0.25.
    if (static_cast<double>(steps[k]) > 1.5 * static_cast<double>(steps[k - 1])) break;
    sum += steps[k];
    ++length;
  }
  const float step = sum / static_cast<float>(length);
  for (float value : distinct) {
    double q = static_cast<double>(value / step);
    // One value off the grid by more than 1e-4 of a step rejects it. The negated test also rejects
    // a NaN quotient.
    if (!(std::fabs(q - std::floor(q + 0.5)) <= 1e-4)) return fallback;
  }
  // Code 7 stands for the full scale, so w * 7 / (7 * step) is the step number itself. A step of
  // 0.25 returns 1.75, stored as 896.
  return 7.0f * step;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Checks and counts
// ---------------------------------------------------------------------------------------

int dnnCheckC(const DnnCC* net) {
  // A net with no layers passes: both totals are zero, so no scales or weights are required.
  return net != nullptr && plainValid(layersOf(net), net->scaleCount, net->scales,
                                      net->weightCount, net->weights, true)
             ? 0
             : 1;
}

int dnnCheckS(const DnnSC* net) {
  return net != nullptr && plainValid(layersOf(net), net->scaleCount, net->scales,
                                      net->weightCount, net->weights, true)
             ? 0
             : 1;
}

int dnnCheckF(const DnnFC* net) {
  // Float nets carry no scales, so that test is switched off by the last argument.
  return net != nullptr &&
                 plainValid(layersOf(net), 0, nullptr, net->weightCount, net->weights, false)
             ? 0
             : 1;
}

int dnnCheckAlignedC(const DnnAlignedC* net) {
  // The exponent is later used as a shift count in pad, and 15 is also the most alignable accepts.
  if (net == nullptr || net->alignment > 15) return 1;
  Layers l{net->layerCount, net->sizes, net->kinds};
  if (l.count > 0 && net->paddedSizes == nullptr) return 1;
  for (uint32_t i = 0; i < l.count; ++i) {
    // A stride shorter than its row would make neighbouring rows overlap.
    if (net->paddedSizes[i] < net->sizes[i]) return 1;
  }
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  if (!shape(l, [&](uint32_t i) { return net->paddedSizes[i]; }, &rowTotal, &matrix)) return 1;
  if (net->scaleCount < rowTotal || (rowTotal > 0 && net->scales == nullptr)) return 1;
  return net->weightBytes >= matrix && (matrix == 0 || net->weights != nullptr) ? 0 : 1;
}

int dnnCheckN(const DnnNC2* net) {
  if (net == nullptr) return 1;
  Layers l = layersOf(net);
  if (l.count > 0 && net->rowBytes == nullptr) return 1;
  // The last layer is skipped because no rows follow it, so its rowBytes entry is not used as a
  // stride.
  for (uint32_t i = 0; i + 1 < l.count; ++i) {
    // An odd row needs its half-filled byte: 5 weights take at least 3 bytes.
    if (net->rowBytes[i] < (net->sizes[i] + 1u) / 2) return 1;
  }
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  if (!shape(l, [&](uint32_t i) { return net->rowBytes[i]; }, &rowTotal, &matrix)) return 1;
  if (net->scaleCount < rowTotal || (rowTotal > 0 && net->scales == nullptr)) return 1;
  return net->weightBytes >= matrix && (matrix == 0 || net->weights != nullptr) ? 0 : 1;
}

// Counts the matrix without trailing values. Zero means either an invalid net or one without
// weights, so callers that care must use dnnCheckC.
uint32_t dnnNumWeightsC(const DnnCC* net) {
  return dnnCheckC(net) == 0 ? static_cast<uint32_t>(plainMatrix(layersOf(net))) : 0;
}
uint32_t dnnNumWeightsS(const DnnSC* net) {
  return dnnCheckS(net) == 0 ? static_cast<uint32_t>(plainMatrix(layersOf(net))) : 0;
}
uint32_t dnnNumWeightsF(const DnnFC* net) {
  return dnnCheckF(net) == 0 ? static_cast<uint32_t>(plainMatrix(layersOf(net))) : 0;
}
// The result is in bytes with row padding included, unlike the other three counts, since rowBytes
// is the stride here.
uint32_t dnnNumWeightsN(const DnnNC2* net) {
  if (dnnCheckN(net) != 0) return 0;
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  shape(layersOf(net), [&](uint32_t i) { return net->rowBytes[i]; }, &rowTotal, &matrix);
  return static_cast<uint32_t>(matrix);
}

// ---------------------------------------------------------------------------------------
// Free and copy
// ---------------------------------------------------------------------------------------

void dnnFreeC(DnnCC* net) { freeScaled(net); }
void dnnFreeS(DnnSC* net) { freeScaled(net); }

void dnnFreeF(DnnFC* net) {
  if (net == nullptr) return;
  freeArrays(net->sizes, net->kinds, net->weights);
  memFree(net);
}

void dnnFreeAlignedC(DnnAlignedC* net) {
  if (net == nullptr) return;
  freeArrays(net->sizes, net->paddedSizes, net->kinds, net->scales, net->weights);
  memFree(net);
}

void dnnFreeN(DnnNC2* net) {
  if (net == nullptr) return;
  freeArrays(net->sizes, net->rowBytes, net->kinds, net->scales, net->weights);
  memFree(net);
}

DnnCC* dnnCopyC(const DnnCC* net) { return copyScaled(net); }
DnnSC* dnnCopyS(const DnnSC* net) { return copyScaled(net); }

DnnFC* dnnCopyF(const DnnFC* net) {
  if (net == nullptr) return nullptr;
  auto* copy = plainShell<DnnFC>(layersOf(net));
  copy->weightCount = net->weightCount;
  copy->weights = copyArray(net->weights, net->weightCount);
  return copy;
}

DnnAlignedC* dnnCopyAlignedC(const DnnAlignedC* net) {
  if (net == nullptr) return nullptr;
  auto* copy = newStruct<DnnAlignedC>();
  *copy = *net;
  // The structure assignment above also copied the source's pointers. Each one must be replaced,
  // or both nets would free the same array.
  copy->sizes = copyArray(net->sizes, net->layerCount);
  copy->paddedSizes = copyArray(net->paddedSizes, net->layerCount);
  copy->kinds = copyArray(net->kinds, net->layerCount);
  copy->scales = copyArray(net->scales, net->scaleCount);
  copy->weights = copyArray(net->weights, net->weightBytes);
  return copy;
}

// ---------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------

DnnFC* dnnCreateF(uint32_t layerCount, const uint32_t* sizes, const uint32_t* kinds,
                  const uint32_t* biasFlags, uint32_t seed) {
  // Everything that can be refused from the arguments is refused before the first allocation, so
  // these exits have nothing to free.
  if (layerCount > kMaxCount) return nullptr;
  if (layerCount > 0 && (sizes == nullptr || kinds == nullptr || biasFlags == nullptr)) {
    return nullptr;
  }
  for (uint32_t i = 0; i < layerCount; ++i) {
    // Kinds are limited to the three activation bits; the bias bit is added below from biasFlags.
    if (sizes[i] > kMaxCount || kinds[i] > 7) return nullptr;
    // A bias unit needs a unit to live in (rows would be negative).
    if (biasFlags[i] != 0 && sizes[i] == 0) return nullptr;
  }
  auto* net = newStruct<DnnFC>();
  net->layerCount = static_cast<uint16_t>(layerCount);
  if (layerCount == 0) return net;
  net->sizes = zeroArray<uint16_t>(layerCount);
  net->kinds = zeroArray<uint8_t>(layerCount);
  for (uint32_t i = 0; i < layerCount; ++i) {
    net->sizes[i] = static_cast<uint16_t>(sizes[i]);
    net->kinds[i] = static_cast<uint8_t>(kinds[i] | (biasFlags[i] != 0 ? kBiasBit : 0));
  }
  // Sizes and kinds must be in the net by now, as the matrix size is worked out from them.
  uint64_t matrix = plainMatrix(layersOf(net));
  if (matrix > UINT32_MAX) {
    dnnFreeF(net);
    return nullptr;
  }
  net->weightCount = static_cast<uint32_t>(matrix);
  net->weights = matrix > 0 ? zeroArray<float>(matrix) : nullptr;
  RanState* random = ranNew(seed);
  size_t w = 0;
  for (uint32_t i = 1; i < layerCount; ++i) {
    const double fanIn = net->sizes[i - 1];
    for (uint32_t r = 0; r < rows(net->sizes, net->kinds, i); ++r) {
      for (uint32_t k = 0; k < net->sizes[i - 1]; ++k) {
        // Maps a draw from 0 to 2^30 onto -1 to 1. Draws are used up in weight order, so changing
        // the loops changes the net a seed produces.
        double u = 2.0 * ranNext(random) * (1.0 / 1073741824.0) - 1.0;
        // The spread shrinks with the fan-in: 9 inputs keep the range at 1, 900 inputs narrow it
        // to 0.1.
        net->weights[w++] = static_cast<float>(u / (std::sqrt(fanIn) / 3.0));
      }
    }
  }
  ranFree(random);
  return net;
}

// ---------------------------------------------------------------------------------------
// Row layout
// ---------------------------------------------------------------------------------------

uint32_t dnnAlignWeights(const uint8_t* kinds, const uint16_t* sizes, uint32_t layerCount,
                         uint32_t sourceExponent, const int8_t* source, uint32_t targetExponent,
                         int8_t** out) {
  // Layer 0 has no rows of its own and counts only as the width of layer 1.
  uint64_t total = 0;
  for (uint32_t i = 1; i < layerCount; ++i) {
    total += uint64_t{pad(sizes[i - 1], targetExponent)} * rows(sizes, kinds, i);
  }
  // Starts zeroed, so padding bytes are zero and do not repeat whatever stood in the source's
  // padding. The caller owns this block.
  auto* target = zeroArray<int8_t>(total);
  size_t from = 0;
  size_t to = 0;
  for (uint32_t i = 1; i < layerCount; ++i) {
    const uint32_t n = sizes[i - 1];
    for (uint32_t r = 0; r < rows(sizes, kinds, i); ++r) {
      if (n > 0) std::memcpy(target + to, source + from, n);
      // Source and target advance by their own strides: 13 weights going from exponent 0 to 3 move
      // 13 bytes on one side and 16 on the other.
      from += pad(n, sourceExponent);
      to += pad(n, targetExponent);
    }
  }
  *out = target;
  return static_cast<uint32_t>(total);
}

}  // extern "C"

namespace {

DnnAlignedC* alignedFrom(uint32_t layerCount, const uint16_t* sizes, const uint8_t* kinds,
                         uint16_t scaleCount, const uint16_t* scales, uint32_t sourceExponent,
                         const int8_t* weights, uint32_t exponent) {
  // Works for sources whose rows are pad(size, sourceExponent) apart; callers with other strides
  // must repack first. Trailing values are not carried over.
  auto* net = newStruct<DnnAlignedC>();
  net->layerCount = static_cast<uint16_t>(layerCount);
  net->scaleCount = scaleCount;
  net->alignment = static_cast<uint16_t>(exponent);
  net->sizes = copyArray(sizes, layerCount);
  net->kinds = copyArray(kinds, layerCount);
  net->scales = copyArray(scales, scaleCount);
  if (layerCount > 0) {
    net->paddedSizes = zeroArray<uint16_t>(layerCount);
    for (uint32_t i = 0; i < layerCount; ++i) {
      // The narrowing fits only because callers have run alignable with the same exponent.
      net->paddedSizes[i] = static_cast<uint16_t>(pad(sizes[i], exponent));
    }
  }
  net->weightBytes =
      dnnAlignWeights(kinds, sizes, layerCount, sourceExponent, weights, exponent, &net->weights);
  return net;
}

// Padded sizes above 65535 do not fit the stored form.
bool alignable(const uint16_t* sizes, uint32_t count, uint32_t exponent) {
  if (exponent > 15) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Size 65530 with exponent 3 pads to 65536 and is refused.
    if (pad(sizes[i], exponent) > kMaxCount) return false;
  }
  return true;
}

}  // namespace

extern "C" {

DnnAlignedC* dnnCToAlignedC(const DnnCC* net, uint32_t exponent) {
  // The order matters: alignable reads the sizes array, which only a passed check guarantees to be
  // there.
  if (dnnCheckC(net) != 0 || !alignable(net->sizes, net->layerCount, exponent)) return nullptr;
  // Source exponent 0 stands for rows that follow one another without padding.
  return alignedFrom(net->layerCount, net->sizes, net->kinds, net->scaleCount, net->scales, 0,
                     net->weights, exponent);
}

DnnAlignedC* dnnAlignedCRealign(const DnnAlignedC* net, uint32_t exponent) {
  if (dnnCheckAlignedC(net) != 0 || !alignable(net->sizes, net->layerCount, exponent)) {
    return nullptr;
  }
  // Rows of the source are paddedSizes apart, which is pad(size, alignment) for nets made
  // here; a stored net with wider padding is re-laid row by row from its own strides.
  for (uint32_t i = 0; i < net->layerCount; ++i) {
    if (net->paddedSizes[i] != pad(net->sizes[i], net->alignment)) {
      // Goes through the unpadded form, which reads the real strides. The result holds its own
      // copies, so the plain net can be freed at once.
      DnnCC* plain = dnnAlignedCToC(net);
      DnnAlignedC* result = dnnCToAlignedC(plain, exponent);
      dnnFreeC(plain);
      return result;
    }
  }
  return alignedFrom(net->layerCount, net->sizes, net->kinds, net->scaleCount, net->scales,
                     net->alignment, net->weights, exponent);
}

DnnCC* dnnAlignedCToC(const DnnAlignedC* net) {
  if (dnnCheckAlignedC(net) != 0) return nullptr;
  Layers l{net->layerCount, net->sizes, net->kinds};
  auto* result = plainShell<DnnCC>(l);
  result->scaleCount = net->scaleCount;
  result->scales = copyArray(net->scales, net->scaleCount);
  uint64_t matrix = plainMatrix(l);
  result->weightCount = static_cast<uint32_t>(matrix);
  result->weights = zeroArray<int8_t>(matrix);
  size_t from = 0;
  size_t to = 0;
  for (uint32_t i = 1; i < l.count; ++i) {
    const uint32_t n = net->sizes[i - 1];
    for (uint32_t r = 0; r < rows(l.sizes, l.kinds, i); ++r) {
      if (n > 0) std::memcpy(result->weights + to, net->weights + from, n);
      // Reading steps over the padding while writing does not, which leaves the rows contiguous.
      from += net->paddedSizes[i - 1];
      to += n;
    }
  }
  // zeroArray returns a block even for no values; it is released so that an empty net has null
  // weights, as in the other conversions.
  if (matrix == 0) {
    memFree(result->weights);
    result->weights = nullptr;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Conversions between the weight forms
// ---------------------------------------------------------------------------------------

DnnFC* dnnCToF(const DnnCC* net) {
  if (dnnCheckC(net) != 0) return nullptr;
  Layers l = layersOf(net);
  auto* result = plainShell<DnnFC>(l);
  result->weightCount = net->weightCount;
  result->weights = net->weightCount > 0 ? zeroArray<float>(net->weightCount) : nullptr;
  // 127 has to match the levels dnnFToC quantises with.
  dequantiseRows(l, net->weights, net->scales, result->weights, 127.0);
  const uint64_t matrix = plainMatrix(l);
  // Trailing bytes become floats of the same value, with no scale applied.
  for (uint64_t k = matrix; k < net->weightCount; ++k) result->weights[k] = net->weights[k];
  toFloatOutputKind(result->kinds, l.count);
  return result;
}

DnnFC* dnnSToF(const DnnSC* net) {
  if (dnnCheckS(net) != 0) return nullptr;
  Layers l = layersOf(net);
  auto* result = plainShell<DnnFC>(l);
  result->weightCount = net->weightCount;
  result->weights = net->weightCount > 0 ? zeroArray<float>(net->weightCount) : nullptr;
  // scale * 2^-9 * 2^-12 * w, in float and in that order.
  size_t w = 0;
  // The loop is written out in float and not shared with dequantiseRows, which multiplies in
  // double and could round differently.
  size_t s = 0;
  for (uint32_t i = 1; i < l.count; ++i) {
    for (uint32_t r = 0; r < rows(l.sizes, l.kinds, i); ++r) {
      // Scale 512 makes weight 4096 exactly 1.0.
      const float factor = static_cast<float>(net->scales[s++]) * (1.0f / 512.0f) * (1.0f / 4096.0f);
      for (uint32_t k = 0; k < l.sizes[i - 1]; ++k, ++w) {
        result->weights[w] = factor * static_cast<float>(net->weights[w]);
      }
    }
  }
  // w has stopped at the end of the matrix, so it marks the first trailing value.
  for (uint64_t k = w; k < net->weightCount; ++k) result->weights[k] = net->weights[k];
  toFloatOutputKind(result->kinds, l.count);
  return result;
}

// 127 levels put the largest weight of a row at or just under 127, unless its scale saturated.
DnnCC* dnnFToC(const DnnFC* net) { return fromFloat<DnnCC>(net, 127.0, trailingByte); }

// 4096 levels leave int16 room up to about eight times the stored scale, which takes up weights
// beyond a saturated scale.
DnnSC* dnnFToS(const DnnFC* net) { return fromFloat<DnnSC>(net, 4096.0, trailingWord); }

}  // extern "C"

namespace {

// Re-quantises an integer net into another integer width through its real weights; the
// kind bytes stay, trailing values follow `trail`.
template <typename To, typename From, typename Trail>
void requantise(const From* net, To* result, double fromLevels, double toLevels, int32_t limit,
                Trail trail) {
  Layers l = layersOf(net);
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  shape(l, [&](uint32_t i) { return l.sizes[i]; }, &rowTotal, &matrix);
  using Weight = std::remove_pointer_t<decltype(result->weights)>;
  // The row total fits 16 bits because the checked source has at least that many scales in its own
  // 16-bit count.
  result->scaleCount = static_cast<uint16_t>(rowTotal);
  result->scales = rowTotal > 0 ? zeroArray<uint16_t>(rowTotal) : nullptr;
  result->weightCount = net->weightCount;
  result->weights = net->weightCount > 0 ? zeroArray<Weight>(net->weightCount) : nullptr;
  std::vector<float> real(matrix);
  // Scales are worked out anew from the real weights and not copied. An int8 row with scale 1024
  // whose largest weight is 64 has a real maximum of 1.0079 and gets scale 517.
  dequantiseRows(l, net->weights, net->scales, real.data(), fromLevels);
  std::vector<int32_t> quantised(matrix);
  quantiseRows(l, real.data(), result->scales, quantised.data(), toLevels);
  for (uint64_t k = 0; k < matrix; ++k) {
    // Quantising into 32 bits first lets the limit be symmetric; going straight to int8 could give
    // -128.
    result->weights[k] = static_cast<Weight>(std::clamp(quantised[k], -limit, limit));
  }
  for (uint64_t k = matrix; k < net->weightCount; ++k) result->weights[k] = trail(net->weights[k]);
}

}  // namespace

extern "C" {

DnnSC* dnnCToS(const DnnCC* net) {
  if (dnnCheckC(net) != 0) return nullptr;
  auto* result = plainShell<DnnSC>(layersOf(net));
  // Trailing bytes keep their value and sign. The kinds need no rewrite, because both integer
  // forms number the output activation alike.
  requantise(net, result, 127.0, 4096.0, 32767, [](int8_t v) { return static_cast<int16_t>(v); });
  return result;
}

DnnCC* dnnSToC(const DnnSC* net) {
  if (dnnCheckS(net) != 0) return nullptr;
  auto* result = plainShell<DnnCC>(layersOf(net));
  // A trailing word keeps only its low byte, so 300 arrives as 44.
  requantise(net, result, 4096.0, 127.0, 127,
             [](int16_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF)); });
  return result;
}

DnnNC2* dnnFToN(const DnnFC* net) {
  // The int4 form is made only for nets whose input layer has activation 3.
  if (dnnCheckF(net) != 0 || net->layerCount == 0 || activation(net->kinds[0]) != 3) {
    return nullptr;
  }
  Layers l = layersOf(net);
  uint64_t rowTotal = 0;
  uint64_t floatMatrix = 0;
  shape(l, [&](uint32_t i) { return l.sizes[i]; }, &rowTotal, &floatMatrix);
  if (rowTotal > kMaxCount) return nullptr;
  auto* result = newStruct<DnnNC2>();
  result->layerCount = net->layerCount;
  result->sizes = copyArray(net->sizes, l.count);
  result->kinds = copyArray(net->kinds, l.count);
  result->rowBytes = zeroArray<uint16_t>(l.count);
  for (uint32_t i = 0; i + 1 < l.count; ++i) {
    result->rowBytes[i] = static_cast<uint16_t>(int4RowBytes(l.sizes[i]));
  }
  // No row uses the last entry as a stride, so it holds the plain size.
  result->rowBytes[l.count - 1] = l.sizes[l.count - 1];
  uint64_t matrixBytes = 0;
  // The second pass measures the same rows with byte strides; rowTotal comes out unchanged.
  shape(l, [&](uint32_t i) { return result->rowBytes[i]; }, &rowTotal, &matrixBytes);
  const uint64_t trailing = net->weightCount - floatMatrix;
  result->weightBytes = static_cast<uint32_t>(matrixBytes + trailing);
  result->weights = zeroArray<uint8_t>(matrixBytes + trailing);
  result->scaleCount = static_cast<uint16_t>(rowTotal);
  result->scales = rowTotal > 0 ? zeroArray<uint16_t>(rowTotal) : nullptr;
  size_t w = 0;
  size_t s = 0;
  uint8_t* row = result->weights;
  for (uint32_t i = 1; i < l.count; ++i) {
    const uint32_t n = l.sizes[i - 1];
    for (uint32_t r = 0; r < rows(l.sizes, l.kinds, i); ++r, w += n) {
      float real = int4RealScale(net->weights + w, n);
      double used = real;
      // A zero scale means the row has nothing but zeros to encode. Storing 512, which is 1.0,
      // avoids the division by zero and decodes to zeros.
      if (real == 0.0f) {
        result->scales[s++] = 512;
        used = 1.0;
      } else {
        // The stored scale is rounded, but the codes below are computed from the unrounded one, so
        // grid values still hit whole codes.
        result->scales[s++] = roundTo<uint16_t>(static_cast<double>(real) * 512.0);
      }
      for (uint32_t k = 0; k < n; ++k) {
        int q = roundTo<int32_t>(static_cast<double>(net->weights[w + k]) * 7.0 / used);
        // Signed 4-bit codes run from -8 to 7. With real scale 1.75, weight 0.5 becomes code 2.
        q = std::clamp(q, -8, 7);
        // Even positions fill the low half of the byte and odd ones the high half, so codes 2 and
        // -3 make 0xD2. The OR relies on the zeroed array.
        row[k / 2] |= static_cast<uint8_t>((q & 15) << (k % 2 == 0 ? 0 : 4));
      }
      // Moves by the padded stride, so each row starts on its own 8-byte block and the unused
      // codes stay zero.
      row += result->rowBytes[i - 1];
    }
  }
  // Trailing values travel one byte each, by the int8 rule.
  for (uint64_t k = 0; k < trailing; ++k) {
    result->weights[matrixBytes + k] = static_cast<uint8_t>(trailingByte(net->weights[floatMatrix + k]));
  }
  toIntegerOutputKind(result->kinds, l.count);
  return result;
}

DnnFC* dnnNToF(const DnnNC2* net) {
  if (dnnCheckN(net) != 0) return nullptr;
  Layers l = layersOf(net);
  uint64_t rowTotal = 0;
  uint64_t matrixBytes = 0;
  shape(l, [&](uint32_t i) { return net->rowBytes[i]; }, &rowTotal, &matrixBytes);
  const uint64_t matrix = plainMatrix(l);
  const uint64_t trailing = net->weightBytes - matrixBytes;
  // Unpacking can almost double the number of values, so a byte count that fits 32 bits may not
  // fit as a weight count.
  if (matrix + trailing > UINT32_MAX) return nullptr;
  auto* result = plainShell<DnnFC>(l);
  result->weightCount = static_cast<uint32_t>(matrix + trailing);
  result->weights = result->weightCount > 0 ? zeroArray<float>(result->weightCount) : nullptr;
  size_t w = 0;
  size_t s = 0;
  const uint8_t* row = net->weights;
  for (uint32_t i = 1; i < l.count; ++i) {
    for (uint32_t r = 0; r < rows(l.sizes, l.kinds, i); ++r) {
      // Undoes dnnFToN: scale 896 gives a factor of 0.25, so code 2 returns as 0.5.
      const float factor = static_cast<float>(net->scales[s++]) * (1.0f / 512.0f) / 7.0f;
      for (uint32_t k = 0; k < l.sizes[i - 1]; ++k) {
        int nibble = (row[k / 2] >> (k % 2 == 0 ? 0 : 4)) & 15;
        // Codes 8 to 15 are the negative ones: 13 stands for -3.
        result->weights[w++] = factor * static_cast<float>(nibble >= 8 ? nibble - 16 : nibble);
      }
      row += net->rowBytes[i - 1];
    }
  }
  for (uint64_t k = 0; k < trailing; ++k) {
    // The cast to int8_t restores the sign of the byte stored by trailingByte.
    result->weights[matrix + k] = static_cast<int8_t>(net->weights[matrixBytes + k]);
  }
  toFloatOutputKind(result->kinds, l.count);
  return result;
}

// Adds output units that duplicate existing ones, with the same weights and scale. With 3 outputs
// and indexes 2, 2 the net ends up with 5, the last two equal to output 2. An empty list is a
// success and changes nothing.
int dnnAppendOutputs(DnnCC* net, const uint16_t* indexes, uint32_t count) {
  if (net == nullptr) return -1;
  if (count == 0 || indexes == nullptr) return 0;
  if (dnnCheckC(net) != 0 || net->layerCount < 2) return -1;
  Layers l = layersOf(net);
  const uint32_t last = l.count - 1;
  const uint32_t outputs = rows(l.sizes, l.kinds, last);
  const uint32_t n = l.sizes[last - 1];
  for (uint32_t k = 0; k < count; ++k) {
    // All indexes are checked before the arrays are touched, so a refused call leaves the net as
    // it was.
    if (indexes[k] >= outputs) return -1;
  }
  uint64_t rowTotal = 0;
  uint64_t matrix = 0;
  shape(l, [&](uint32_t i) { return l.sizes[i]; }, &rowTotal, &matrix);
  // The sums are done in 64 bits so that they cannot wrap before being compared with the field
  // limits.
  if (l.sizes[last] + uint64_t{count} > kMaxCount || net->scaleCount + uint64_t{count} > kMaxCount ||
      net->weightCount + uint64_t{count} * n > UINT32_MAX) {
    return -1;
  }
  // Output rows sit at the end of the matrix; new rows and scales go right after the
  // existing ones, so trailing values stay behind the matrix.
  const uint64_t firstRow = matrix - uint64_t{outputs} * n;
  const uint64_t trailing = net->weightCount - matrix;
  const uint64_t extraScales = net->scaleCount - rowTotal;
  // The arrays may move, so pointers into the old weights or scales must not be kept across this
  // call.
  net->weights = static_cast<int8_t*>(memRealloc(net->weights, net->weightCount + count * n));
  // Trailing values move up before the new rows are written, or the rows would overwrite them. Old
  // and new places can overlap, hence memmove.
  std::memmove(net->weights + matrix + uint64_t{count} * n, net->weights + matrix, trailing);
  net->scales = static_cast<uint16_t*>(memRealloc(net->scales, (net->scaleCount + count) * 2u));
  std::memmove(net->scales + rowTotal + count, net->scales + rowTotal, extraScales * 2);
  // Output scales are the last ones in use, just as the output rows are the last of the matrix.
  const uint64_t firstScale = rowTotal - outputs;
  for (uint32_t k = 0; k < count; ++k) {
    std::memcpy(net->weights + matrix + uint64_t{k} * n,
                net->weights + firstRow + uint64_t{indexes[k]} * n, n);
    net->scales[rowTotal + k] = net->scales[firstScale + indexes[k]];
  }
  // Sizes and counts change last, since every offset above was taken from the old ones.
  net->sizes[last] = static_cast<uint16_t>(net->sizes[last] + count);
  net->scaleCount = static_cast<uint16_t>(net->scaleCount + count);
  net->weightCount += count * n;
  return 0;
}

}  // extern "C"

// --- the aligned form of an element's net, stored before a save -----------------------

extern "C" int dfSetAlignedDnnConfig(DataFlow* element, const DnnCC* net,
                                     const DnnAlignedC* aligned) {
  // Exponent 3 pads rows to 8 bytes.
  constexpr uint32_t kExponent = 3;
  DnnAlignedC* converted = nullptr;
  // A plain net takes precedence over an aligned one. An aligned net already at this exponent, or
  // no net at all, returns success without storing anything.
  if (net != nullptr) {
    converted = dnnCToAlignedC(net, kExponent);
  } else if (aligned != nullptr && aligned->alignment != kExponent) {
    converted = dnnAlignedCRealign(aligned, kExponent);
  } else {
    return 0;
  }
  if (converted == nullptr) {
    dfSetDetail(element, "Deep net conversion to \"dnn/cAlignedC\" failed.");
    return DF_RC_FAILED;
  }
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "dnn/cAlignedC", &def) != 0) {
    // Until an object has been created around it, the converted net belongs to this function, so
    // both failure exits must free it.
    dnnFreeAlignedC(converted);
    dfSetDetail(element, "Required container definition for \"dnn/cAlignedC\" not found.");
    return DF_RC_FAILED;
  }
  CntrObject* object = Cntr_ObjCreate(nullptr, def, converted);
  if (object == nullptr) {
    dnnFreeAlignedC(converted);
    return DF_RC_NO_MEMORY;
  }
  return dfSetObject(element, "config", object);
}
