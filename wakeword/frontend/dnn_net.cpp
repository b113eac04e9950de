// DnnNet: the run-time handle of a deep net, its forward passes with the device's
// fixed-point arithmetic, the input and output forms, copies and conversions, and expQ.

#include <algorithm>
#include <cmath>
#include <utility>

#include "wakeword/frontend/dnn_internal.h"

using namespace wwe::dnn;

// Runs a feed-forward net layer by layer over scratch buffers held in a handle, while the weights
// stay in a model that the handle borrows or owns. An init function checks the model, and
// newHandle then sizes the buffers and picks a NetOps table by kind. dnnThink goes through that
// table in a fixed order: load the input into bufferA, run the layers, then convert the last layer
// to the caller's form. Integer passes keep linear values at scale 4096 and logarithms at scale
// 1024. Clones and conversions build a second model, and the new handle owns it.
struct DnnNet;

namespace {

// The forward, input and output entries of one table must agree on the element type of the
// buffers, int16 or float, because the buffers are untyped in the handle.
struct NetOps {
  void (*forward)(DnnNet* net, const uint8_t* mask);
  int (*input)(DnnNet* net, const DnnVector* input);
  int (*output)(DnnNet* net, DnnVector* output);
  void (*release)(DnnNet* net);
};

}  // namespace

struct DnnNet {
  int kind;
  // Nonzero when dnnFree must also free the model; set by owning() and cleared when dnnGetC
  // detaches.
  int ownsModel;
  // Untyped: kind alone decides which structure every cast assumes, so the two must always be set
  // together.
  const void* model;
  void* output;   // where the last pass left the output layer
  void* bufferA;  // integer A/B kinds: even layers; kinds 1 and 2: every layer in turn
  void* bufferB;  // integer A/B kinds: odd layers
  const NetOps* ops;
  // The layer table of the model, whatever its form.
  uint32_t layerCount;
  // Points into the model, as kinds does, so both are valid only as long as the model is. A size
  // counts the bias slot when the layer has one.
  const uint16_t* sizes;
  const uint8_t* kinds;
};

namespace wwe::dnn {

// ---------------------------------------------------------------------------------------
// Fixed-point functions
// ---------------------------------------------------------------------------------------

int32_t expFix(int32_t a) {
  // The argument must not be positive, or the index would pass 63. integerSoftmax ensures this by
  // subtracting a maximum first.
  int32_t x = -a;
  int halvings = 0;
  // Brings x into the table's range by halving; the loop at the end squares once per halving,
  // since exp(-x) is exp(-x/2) squared. For a = -5000, x goes 5000, 2500, 1250 with two halvings,
  // then k = 39 and index = 24.
  while (x > 2048) {
    x >>= 1;
    ++halvings;
  }
  const int32_t k = x >> 5;
  const int32_t index = 63 - k;  // -1 for x = 2048: the extended table entry
  const int32_t base = kExp[index];
  const int32_t next = index == 63 ? 2064 : kExp[index + 1];
  int32_t r = base + (((x - 32 * k) * (next - base)) >> 5);
  // 2048 stands for 1.0 here, so each square is shifted by 11 to keep the scale. Small results
  // reach 0 this way, which is the underflow that integerSoftmax watches for.
  for (int i = 0; i < halvings; ++i) r = (r * r) >> 11;
  return r;
}

// Natural logarithm with 8192 standing for 1.0 in both argument and result. Zero and negative
// arguments give -94314, which equals 8192 * ln(0.00001), the same floor that floatOutput applies.
int32_t lnFix(int32_t a) {
  if (a <= 0) return -94314;
  if (a > 16384) return 5678;
  int32_t shifts = 0;
  // Each doubling is paid back as 5678, which is 8192 * ln 2. For a = 2048 (0.25) two shifts reach
  // 8192, and 11356 is taken off the table value.
  while (a < 8192) {
    a <<= 1;
    ++shifts;
  }
  // -1 for a normalised argument below 8320 (a probability of 1.0 among them).
  const int32_t index = std::min(((a - 8192) >> 7) - 1, 63);
  return kLn[index] - 5678 * shifts;
}

int16_t sigmoidQ12(int32_t acc) {
  // Multiplying by 116 and shifting by 16 divides by about 565, the width of one table step. For
  // acc = 1000, h = 1, index = 33 and f = 435, so entries 33 and 34 are weighted 130 and 435.
  const int64_t h = (int64_t{acc} * 116) >> 16;
  const auto index = static_cast<int16_t>(h + 32);
  if (index < 0) return 0;
  // The interpolation reads index + 1, so 62 is the last usable index.
  if (index > 62) return kOne;
  const auto f = static_cast<int16_t>(acc - 565 * h);
  return static_cast<int16_t>(((565 - f) * kSigmoid[index] + f * kSigmoid[index + 1]) >> 12);
}

int16_t logSigmoidQ10(int32_t acc) {
  // This division truncates toward zero, unlike the shift in sigmoidQ12, so f is zero or negative
  // for a negative acc. For acc = -1000, h = -2, index = 30 and f = -288. Replacing it with a
  // shift would change results.
  const int64_t h = (int64_t{acc} * 184) / 65536;
  const int64_t index = h + 32;
  // Far below zero ln(sigmoid(x)) is nearly x itself, so the accumulator is only rescaled from
  // 4096 to 1024 per unit and held at the floor.
  if (index < 0) return static_cast<int16_t>(std::max<int32_t>(acc / 4, kLogFloor));
  if (index > 62) return 0;
  const int64_t f = acc - 356 * h;
  const int64_t value = ((356 - f) * kLogSigmoid[index] + f * kLogSigmoid[index + 1]) / 1024;
  return clampTo<int16_t>(value, -32767, 32767);
}

// The kind must be the one the model was made with, since it picks the cast and the matching free
// function. An unknown kind frees nothing.
void freeModel(int kind, const void* model) {
  void* m = const_cast<void*>(model);
  switch (kind) {
    case DNN_KIND_C: dnnFreeC(static_cast<DnnCC*>(m)); break;
    case DNN_KIND_F: dnnFreeF(static_cast<DnnFC*>(m)); break;
    case DNN_KIND_S: dnnFreeS(static_cast<DnnSC*>(m)); break;
    case DNN_KIND_ALIGNED_C: dnnFreeAlignedC(static_cast<DnnAlignedC*>(m)); break;
    case DNN_KIND_N: dnnFreeN(static_cast<DnnNC2*>(m)); break;
    default: break;
  }
}

}  // namespace wwe::dnn

namespace {

// ---------------------------------------------------------------------------------------
// Integer layers
// ---------------------------------------------------------------------------------------

int16_t integerActivation(uint32_t kind, int32_t acc) {
  // Kind 4 never arrives here because integerLayer sends it to the softmax. Kind 6 is only clamped
  // here; its group step needs the whole layer and follows in integerLayer.
  switch (kind) {
    case 0: return sigmoidQ12(acc);
    case 1: return logSigmoidQ10(acc);
    case 2:
    case 6: return clampTo<int16_t>(acc, 0, 32767);
    case 5:
      // tanh is taken on the real value and scaled back: acc = 4096 is 1.0, tanh gives 0.76159,
      // and 3119 is stored.
      return clampTo<int16_t>(static_cast<int64_t>(std::trunc(4096.0 * std::tanh(acc / 4096.0))),
                              -32767, 32767);
    case 7: return clampTo<int16_t>(acc, 0, 4095);
    default: return clampTo<int16_t>(acc, -32767, 32767);
  }
}

// Units of a group below the group's maximum become 0 (group size 0 acts as 1).
template <typename T>
void groupMaximum(T* out, uint32_t units, uint32_t group) {
  if (group == 0) group = 1;
  for (uint32_t start = 0; start < units; start += group) {
    // The last group may be shorter than the others when units is not a multiple of group.
    const uint32_t end = std::min(units, start + group);
    // Starting at 0 suits the callers, which have already raised negative values to 0. Equal
    // maxima all survive: 5, 9, 9 becomes 0, 9, 9.
    T top = 0;
    for (uint32_t j = start; j < end; ++j) top = std::max(top, out[j]);
    for (uint32_t j = start; j < end; ++j) {
      if (out[j] < top) out[j] = 0;
    }
  }
}

// The fixed-point softmax in log form. A layer whose every selected value lies so far below 0
// that each exponential underflows is taken again from its true maximum (a softmax does not
// change under a shift), instead of reporting every unit as impossible.
template <typename Acc>
void integerSoftmax(int16_t* out, uint32_t units, uint32_t size, const uint8_t* mask, Acc acc) {
  // Starts at 0, so m is never below 0 on the first attempt; top keeps the true maximum for the
  // second. Either one is at least as large as every selected value, as expFix requires.
  int32_t running = 0;
  int32_t top = INT32_MIN;
  for (uint32_t j = 0; j < units; ++j) {
    // A masked unit is left unwritten here, so its slot holds an old value. Every later loop must
    // test the mask before reading it.
    if (mask != nullptr && mask[j] == 0) continue;
    // Clamped on both sides: a 16-bit store must not wrap a very negative value upward.
    const auto v = clampTo<int16_t>(acc(j), -32768, 32767);
    out[j] = v;
    running = std::max<int32_t>(running, v);
    top = std::max<int32_t>(top, v);
  }
  auto total = [&](int32_t m) {
    int32_t sum = 0;
    for (uint32_t j = 0; j < units; ++j) {
      if (mask == nullptr || mask[j] != 0) sum += expFix(out[j] - m);
    }
    return sum;
  };
  int32_t m = running;
  int32_t sum = total(m);
  // top is still INT32_MIN when no unit was selected, and then there is nothing to retry.
  if (sum <= 0 && top != INT32_MIN) {
    m = top;
    sum = total(m);
  }
  if (sum <= 0) {
    // Fills the whole size, not just the computed units, so a bias slot is overwritten too. The
    // pass sets that slot again before the next layer reads it.
    std::fill(out, out + size, kLogFloor);
    return;
  }
  for (uint32_t j = 0; j < units; ++j) {
    const int32_t p = mask != nullptr && mask[j] == 0 ? 0 : expFix(out[j] - m);
    // p << 13 over sum is the probability with 8192 as 1.0, and >> 3 takes its logarithm from
    // scale 8192 to 1024. With two equal units the quotient is 4096, so lnFix subtracts 5678 once,
    // about 710 after the shift.
    out[j] = p <= 0 ? kLogFloor : static_cast<int16_t>(lnFix((p << 13) / sum) >> 3);
  }
}

// One integer layer: `units` computed values from acc(j), `mask` only on the output layer.
template <typename Acc>
void integerLayer(int16_t* out, uint32_t units, uint32_t size, uint8_t kindByte,
                  const uint8_t* mask, Acc acc) {
  const uint32_t kind = activation(kindByte);
  if (kind == 4) {
    integerSoftmax(out, units, size, mask, acc);
    return;
  }
  for (uint32_t j = 0; j < units; ++j) {
    if (mask != nullptr && mask[j] == 0) {
      // Kind 1 yields logarithms, so an excluded unit gets the log floor; 0 would mean a
      // probability of 1. Its accumulator is not computed at all.
      out[j] = kind == 1 ? kLogFloor : 0;
      continue;
    }
    out[j] = integerActivation(kind, acc(j));
  }
  if (kind == 6) groupMaximum(out, units, groupSize(kindByte));
}

// The A/B layer loop of the int8, aligned and int4 passes. `acc(i, j, in)` gives unit j's
// accumulator of layer i over the vector `in`.
template <typename Acc>
void abPass(DnnNet* net, const uint8_t* mask, Acc acc) {
  auto* a = static_cast<int16_t*>(net->bufferA);
  auto* b = static_cast<int16_t*>(net->bufferB);
  const uint16_t* sizes = net->sizes;
  const uint8_t* kinds = net->kinds;
  const uint32_t last = net->layerCount - 1;
  for (uint32_t i = 1; i <= last; ++i) {
    // The bias input is the last slot of a layer's vector. It is written just before the layer is
    // read, so whatever the previous layer left there does not matter.
    if (biasFlag(kinds[i - 1]) != 0) a[sizes[i - 1] - 1] = kOne;
    const uint32_t units = rows(sizes, kinds, i);
    integerLayer(b, units, sizes[i], kinds[i], i == last ? mask : nullptr,
                 [&](uint32_t j) { return acc(i, j, a); });
    // The vector just written becomes the next input, so after the loop a is the last layer. With
    // three layers, layer 1 goes to bufferB and layer 2 to bufferA, overwriting the input.
    std::swap(a, b);
  }
  net->output = a;
}

// Per-layer offsets of the rows and scales of a plain or padded matrix, for layers visited
// in order (a layer without units is stepped over).
struct Cursor {
  uint64_t weight = 0;  // first weight (byte) of the current layer
  uint32_t scale = 0;   // first scale of the current layer
  uint32_t layer = 1;
  void advanceTo(uint32_t i, const uint16_t* sizes, const uint8_t* kinds, const uint16_t* stride) {
    for (; layer < i; ++layer) {
      // Row length times row count: a first matrix of 16 rows with stride 40 puts layer 2 at
      // weight 640 and scale 16.
      weight += uint64_t{stride[layer - 1]} * rows(sizes, kinds, layer);
      scale += rows(sizes, kinds, layer);
    }
  }
};

void forwardInt8(DnnNet* net, const uint8_t* mask) {
  const DotS16S8Fn kernel = dotS16S8Select(1);
  const int8_t* weights;
  const uint16_t* scales;
  const uint16_t* stride;
  if (net->kind == DNN_KIND_C) {
    const auto* model = static_cast<const DnnCC*>(net->model);
    weights = model->weights;
    scales = model->scales;
    // Unpadded rows follow each other directly, so the stride is the layer size. The aligned form
    // steps by paddedSizes, while the dot product still runs over the unpadded size.
    stride = model->sizes;
  } else {
    const auto* model = static_cast<const DnnAlignedC*>(net->model);
    weights = model->weights;
    scales = model->scales;
    stride = model->paddedSizes;
  }
  Cursor at;
  abPass(net, mask, [&](uint32_t i, uint32_t j, const int16_t* in) {
    at.advanceTo(i, net->sizes, net->kinds, stride);
    return kernel(in, weights + at.weight + uint64_t{j} * stride[i - 1], net->sizes[i - 1],
                  scales[at.scale + j]);
  });
}

void forwardInt4(DnnNet* net, const uint8_t* mask) {
  const DotS16S4Fn kernel = dotS16S4Select(1);
  const auto* model = static_cast<const DnnNC2*>(net->model);
  Cursor at;
  abPass(net, mask, [&](uint32_t i, uint32_t j, const int16_t* in) {
    at.advanceTo(i, net->sizes, net->kinds, model->rowBytes);
    // Rows are stepped in bytes through rowBytes, while the kernel's length is a count of weights;
    // the two differ for 4-bit weights.
    return kernel(in, model->weights + at.weight + uint64_t{j} * model->rowBytes[i - 1],
                  net->sizes[i - 1], model->scales[at.scale + j]);
  });
}

// int16 weights: every layer's vector follows the previous one in one buffer. The sum is
// taken in 64 bits (a 32-bit sum of 16 x 16-bit products can wrap on wide layers).
void forwardInt16(DnnNet* net, const uint8_t* mask) {
  const auto* model = static_cast<const DnnSC*>(net->model);
  auto* in = static_cast<int16_t*>(net->bufferA);
  const uint16_t* sizes = net->sizes;
  const uint8_t* kinds = net->kinds;
  const uint32_t last = net->layerCount - 1;
  const int16_t* w = model->weights;
  const uint16_t* scales = model->scales;
  for (uint32_t i = 1; i <= last; ++i) {
    const uint32_t n = sizes[i - 1];
    if (biasFlag(kinds[i - 1]) != 0) in[n - 1] = kOne;
    // The output vector starts right behind the input vector, bias slot included. This stays in
    // bounds because newHandle allocates the sum of all layer sizes.
    int16_t* out = in + n;
    const uint32_t units = rows(sizes, kinds, i);
    integerLayer(out, units, sizes[i], kinds[i], i == last ? mask : nullptr, [&](uint32_t j) {
      const int16_t* row = w + uint64_t{j} * n;
      int64_t sum = 0;
      for (uint32_t k = 0; k < n; ++k) sum += int32_t{in[k]} * int32_t{row[k]};
      // The >> 12 removes the scale of the weight product, then the row scale applies with 512 as
      // 1.0. A sum of 8192000 becomes 2000, and a scale of 768 makes it 3000.
      return clampTo<int32_t>((scales[j] * (sum >> 12)) >> 9, INT32_MIN, INT32_MAX);
    });
    // Weights and scales have no offset table, so both pointers must advance by exactly what this
    // layer used, masked units included.
    w += uint64_t{units} * n;
    scales += units;
    in = out;
  }
  net->output = in;
}

// ---------------------------------------------------------------------------------------
// Float layers
// ---------------------------------------------------------------------------------------

float floatActivation(uint32_t kind, float s, bool keepNegative) {
  // Kinds 0 and 1 both give the plain sigmoid here, since floatOutput takes the logarithm itself.
  // The integer pass instead stores a logarithm for kind 1.
  switch (kind) {
    case 0:
    case 1: {
      const double clamped = std::clamp(static_cast<double>(s), -100.0, 100.0);
      return static_cast<float>(1.0 / (1.0 + std::exp(-clamped)));
    }
    case 2:
    case 6: return std::max(s, 0.0f);
    case 5: {
      const double e = std::exp(2.0 * static_cast<double>(s));
      // For large s, e is infinite and the quotient would be NaN, so the limit 1 is used. Negative
      // results survive only with keepNegative, which forwardFloat sets when the layer has a mask.
      float t = std::isinf(e) ? 1.0f : static_cast<float>((e - 1.0) / (e + 1.0));
      return t < 0.0f && !keepNegative ? 0.0f : t;
    }
    case 7: return std::clamp(s, 0.0f, 1.0f);
    default: return s;
  }
}

// The float softmax. Masked units take part with s = 0 and output 0. The maximum is taken
// off before the exponentials so that large sums cannot overflow; the result is the same up
// to rounding.
template <typename Dot>
void floatSoftmax(float* out, uint32_t units, const uint8_t* mask, Dot dot) {
  bool anyMasked = false;
  float top = -INFINITY;
  for (uint32_t j = 0; j < units; ++j) {
    if (mask != nullptr && mask[j] == 0) {
      anyMasked = true;
      continue;
    }
    out[j] = dot(j);
    top = std::max(top, out[j]);
  }
  // Masked units add exp(0 - top) to the sum, so top must cover their 0 as well. One selected unit
  // at 0 beside one masked unit therefore gives 0.5, not 1; the integer softmax leaves masked
  // units out of its sum.
  if (anyMasked) top = std::max(top, 0.0f);
  if (!std::isfinite(top)) top = 0.0f;
  double sum = 0.0;
  for (uint32_t j = 0; j < units; ++j) {
    const bool masked = mask != nullptr && mask[j] == 0;
    // Sums of 1000 and 999 become exponentials 1 and 0.368, then outputs 0.731 and 0.269.
    const double e = std::exp(static_cast<double>(masked ? 0.0f : out[j]) - top);
    if (!masked) out[j] = static_cast<float>(e);
    sum += e;
  }
  for (uint32_t j = 0; j < units; ++j) {
    const bool masked = mask != nullptr && mask[j] == 0;
    out[j] = masked ? 0.0f : static_cast<float>(out[j] / sum);
  }
}

void forwardFloat(DnnNet* net, const uint8_t* mask) {
  const DotF32Fn dot = dotF32Select(1);
  const auto* model = static_cast<const DnnFC*>(net->model);
  auto* in = static_cast<float*>(net->bufferA);
  const uint16_t* sizes = net->sizes;
  const uint8_t* kinds = net->kinds;
  const uint32_t last = net->layerCount - 1;
  const float* w = model->weights;
  for (uint32_t i = 1; i <= last; ++i) {
    const uint32_t n = sizes[i - 1];
    if (biasFlag(kinds[i - 1]) != 0) in[n - 1] = 1.0f;
    float* out = in + n;
    const uint32_t units = rows(sizes, kinds, i);
    const uint32_t kind = activation(kinds[i]);
    const uint8_t* m = i == last ? mask : nullptr;
    // Row j has n weights, the last of which multiplies the bias slot when the layer has one.
    auto unit = [&](uint32_t j) { return dot(in, w + uint64_t{j} * n, n); };
    if (kind == 4) {
      floatSoftmax(out, units, m, unit);
    } else if (kind == 6) {
      for (uint32_t j = 0; j < units; ++j) out[j] = std::max(unit(j), 0.0f);
      groupMaximum(out, units, groupSize(kinds[i]));
    } else {
      for (uint32_t j = 0; j < units; ++j) {
        out[j] = m != nullptr && m[j] == 0 ? 0.0f : floatActivation(kind, unit(j), m != nullptr);
      }
    }
    w += uint64_t{units} * n;
    in = out;
  }
  net->output = in;
}

// ---------------------------------------------------------------------------------------
// Input and output forms
// ---------------------------------------------------------------------------------------

uint32_t inputCount(const DnnNet* net) { return net->sizes[0] - biasFlag(net->kinds[0]); }

// Type 0 is int16 already at scale 4096 and is copied as is; type 1 is float, so 1.5 becomes 6144.
// Other types are refused with 1 before anything is written.
int integerInput(DnnNet* net, const DnnVector* input) {
  auto* a = static_cast<int16_t*>(net->bufferA);
  const uint32_t n = inputCount(net);
  if (input->type == 0) {
    if (n > 0) std::memcpy(a, input->data, n * sizeof(int16_t));
  } else if (input->type == 1) {
    const auto* values = static_cast<const float*>(input->data);
    for (uint32_t k = 0; k < n; ++k) a[k] = roundTo<int16_t>(static_cast<double>(values[k]) * 4096.0);
  } else {
    return 1;
  }
  return 0;
}

// Mirror of integerInput: int16 values are divided by 4096, floats are copied unchanged.
int floatInput(DnnNet* net, const DnnVector* input) {
  auto* a = static_cast<float*>(net->bufferA);
  const uint32_t n = inputCount(net);
  if (input->type == 0) {
    const auto* values = static_cast<const int16_t*>(input->data);
    for (uint32_t k = 0; k < n; ++k) a[k] = static_cast<float>(values[k]) * (1.0f / 4096.0f);
  } else if (input->type == 1) {
    if (n > 0) std::memcpy(a, input->data, n * sizeof(float));
  } else {
    return 1;
  }
  return 0;
}

// The layer is read as logarithms at scale 1024 whatever its activation. Types 0 and 1 give the
// logarithm as int16 or float, 2 and 3 its exponential. An unknown type writes nothing yet still
// returns 0. The data must hold dnnNumOutputs elements.
int integerOutput(DnnNet* net, DnnVector* output) {
  const auto* v = static_cast<const int16_t*>(net->output);
  const uint32_t n = dnnNumOutputs(net);
  for (uint32_t k = 0; k < n; ++k) {
    switch (output->type) {
      case 0: static_cast<int16_t*>(output->data)[k] = v[k]; break;
      case 1: static_cast<float*>(output->data)[k] = static_cast<float>(v[k]) / 1024.0f; break;
      case 2: static_cast<int16_t*>(output->data)[k] = static_cast<int16_t>(expQ(v[k]) >> 2); break;
      case 3: static_cast<float*>(output->data)[k] = std::exp(static_cast<float>(v[k]) / 1024.0f); break;
      default: return 0;
    }
  }
  return 0;
}

// floor(x) saturated to 16 bits (an infinite output is possible for a stored net).
int16_t floorToInt16(double x) {
  return static_cast<int16_t>(std::clamp(std::floor(x), -32768.0, 32767.0));
}

int floatOutput(DnnNet* net, DnnVector* output) {
  const auto* v = static_cast<const float*>(net->output);
  const uint32_t n = dnnNumOutputs(net);
  for (uint32_t k = 0; k < n; ++k) {
    // The floor keeps the logarithm finite. A zero output gives ln(0.00001) * 1024 = -11789.2,
    // stored as -11790 for type 0.
    const float p = v[k] > 1e-5f ? v[k] : 1e-5f;  // NaN takes the floor too
    switch (output->type) {
      case 0:
        static_cast<int16_t*>(output->data)[k] = floorToInt16(std::log(p) * 1024.0f);
        break;
      case 1: static_cast<float*>(output->data)[k] = std::log(p); break;
      case 2:
        // Scale 1024 for 1.0, so 0.5 is stored as 512; values of 32 and above saturate at 32767.
        static_cast<int16_t*>(output->data)[k] = floorToInt16(p * 1024.0f);
        break;
      case 3: static_cast<float*>(output->data)[k] = p; break;
      default: return 0;
    }
  }
  return 0;
}

// Leaves the model alone; dnnFree deals with it beforehand, while the handle can still be read.
void releaseNet(DnnNet* net) {
  memFree(net->bufferA);
  memFree(net->bufferB);
  memFree(net);
}

const NetOps kInt8Ops{forwardInt8, integerInput, integerOutput, releaseNet};
const NetOps kInt4Ops{forwardInt4, integerInput, integerOutput, releaseNet};
const NetOps kInt16Ops{forwardInt16, integerInput, integerOutput, releaseNet};
const NetOps kFloatOps{forwardFloat, floatInput, floatOutput, releaseNet};

// ---------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------

DnnNet* newHandle(int kind, const void* model, uint32_t layerCount, const uint16_t* sizes,
                  const uint8_t* kinds) {
  // The passes compute layerCount - 1 unsigned, so an empty net must never get a handle.
  if (layerCount == 0) return nullptr;
  auto* net = newStruct<DnnNet>();
  net->kind = kind;
  // Borrowed, not copied: the caller must keep the model alive as long as the handle, unless
  // owning() takes it over.
  net->model = model;
  net->layerCount = layerCount;
  net->sizes = sizes;
  net->kinds = kinds;
  if (kind == DNN_KIND_F || kind == DNN_KIND_S) {
    uint64_t total = 0;
    // One vector after another: sizes 40, 128, 64 need 232 elements here, whereas the A/B kinds
    // need 64 for the even layers and 128 for the odd one.
    for (uint32_t i = 0; i < layerCount; ++i) total += sizes[i];
    if (kind == DNN_KIND_F) {
      net->bufferA = zeroArray<float>(std::max<uint64_t>(total, 1));
      net->ops = &kFloatOps;
    } else {
      net->bufferA = zeroArray<int16_t>(std::max<uint64_t>(total, 1));
      net->ops = &kInt16Ops;
    }
    net->output = net->bufferA;
  } else {
    // Starting at 1 avoids an empty allocation, for instance when a net has no odd layer.
    uint32_t even = 1;
    uint32_t odd = 1;
    for (uint32_t i = 0; i < layerCount; ++i) {
      uint32_t& largest = i % 2 == 0 ? even : odd;
      largest = std::max<uint32_t>(largest, sizes[i]);
    }
    net->bufferA = zeroArray<int16_t>(even);
    net->bufferB = zeroArray<int16_t>(odd);
    net->ops = kind == DNN_KIND_N ? &kInt4Ops : &kInt8Ops;
    net->output = net->bufferA;
  }
  return net;
}

// Goes through the public init functions so that each model passes its check before a handle
// exists.
DnnNet* anyInit(int kind, const void* model) {
  switch (kind) {
    case DNN_KIND_C: return dnnInitC(static_cast<const DnnCC*>(model));
    case DNN_KIND_F: return dnnInitF(static_cast<const DnnFC*>(model));
    case DNN_KIND_S: return dnnInitS(static_cast<const DnnSC*>(model));
    case DNN_KIND_ALIGNED_C: return dnnInitAlignedC(static_cast<const DnnAlignedC*>(model));
    case DNN_KIND_N: return dnnInitN(static_cast<const DnnNC2*>(model));
    default: return nullptr;
  }
}

// A handle that owns `model`, or nullptr (the model freed) when there is none.
DnnNet* owning(int kind, void* model) {
  if (model == nullptr) return nullptr;
  DnnNet* net = anyInit(kind, model);
  if (net == nullptr) {
    freeModel(kind, model);
    return nullptr;
  }
  net->ownsModel = 1;
  return net;
}

// The int8 form of any model but int4, and whether it is a new structure.
DnnCC* asInt8(int kind, const void* model, bool* made) {
  *made = kind != DNN_KIND_C;
  switch (kind) {
    case DNN_KIND_C: return const_cast<DnnCC*>(static_cast<const DnnCC*>(model));
    case DNN_KIND_F: return dnnFToC(static_cast<const DnnFC*>(model));
    case DNN_KIND_S: return dnnSToC(static_cast<const DnnSC*>(model));
    case DNN_KIND_ALIGNED_C: return dnnAlignedCToC(static_cast<const DnnAlignedC*>(model));
    default: *made = false; return nullptr;
  }
}

// The result must be a separate model or nullptr, since owning() will free it. Int4 converts only
// to and from float; the remaining pairs go through int8.
void* convertModel(int from, const void* model, int to) {
  if (from == to) {
    switch (from) {
      case DNN_KIND_C: return dnnCopyC(static_cast<const DnnCC*>(model));
      case DNN_KIND_F: return dnnCopyF(static_cast<const DnnFC*>(model));
      case DNN_KIND_S: return dnnCopyS(static_cast<const DnnSC*>(model));
      case DNN_KIND_ALIGNED_C: return dnnCopyAlignedC(static_cast<const DnnAlignedC*>(model));
      default: return nullptr;
    }
  }
  if (from == DNN_KIND_N) {
    return to == DNN_KIND_F ? dnnNToF(static_cast<const DnnNC2*>(model)) : nullptr;
  }
  if (to == DNN_KIND_N) {
    return from == DNN_KIND_F ? dnnFToN(static_cast<const DnnFC*>(model)) : nullptr;
  }
  // Direct pairs first, where the path through int8 would quantise twice.
  if (from == DNN_KIND_F && to == DNN_KIND_S) return dnnFToS(static_cast<const DnnFC*>(model));
  if (from == DNN_KIND_S && to == DNN_KIND_F) return dnnSToF(static_cast<const DnnSC*>(model));
  bool made = false;
  DnnCC* c = asInt8(from, model, &made);
  if (c == nullptr) return nullptr;
  void* result = nullptr;
  switch (to) {
    // A new int8 structure can be handed over directly, but when c is the source model itself it
    // has to be copied, or two handles would share it.
    case DNN_KIND_C: result = made ? c : dnnCopyC(c); break;
    case DNN_KIND_F: result = dnnCToF(c); break;
    case DNN_KIND_S: result = dnnCToS(c); break;
    case DNN_KIND_ALIGNED_C: result = dnnCToAlignedC(c, 0); break;
    default: break;
  }
  // Drops the int8 intermediate unless it is the result; the source model is never freed here.
  if (made && result != c) dnnFreeC(c);
  return result;
}

}  // namespace

extern "C" {

DnnNet* dnnInitC(const DnnCC* net) {
  if (dnnCheckC(net) != 0) return nullptr;
  return newHandle(DNN_KIND_C, net, net->layerCount, net->sizes, net->kinds);
}

DnnNet* dnnInitAlignedC(const DnnAlignedC* net) {
  if (dnnCheckAlignedC(net) != 0) return nullptr;
  return newHandle(DNN_KIND_ALIGNED_C, net, net->layerCount, net->sizes, net->kinds);
}

DnnNet* dnnInitN(const DnnNC2* net) {
  if (dnnCheckN(net) != 0) return nullptr;
  return newHandle(DNN_KIND_N, net, net->layerCount, net->sizes, net->kinds);
}

DnnNet* dnnInitS(const DnnSC* net) {
  if (dnnCheckS(net) != 0) return nullptr;
  return newHandle(DNN_KIND_S, net, net->layerCount, net->sizes, net->kinds);
}

DnnNet* dnnInitF(const DnnFC* net) {
  if (dnnCheckF(net) != 0) return nullptr;
  return newHandle(DNN_KIND_F, net, net->layerCount, net->sizes, net->kinds);
}

// The first non-null model decides: if its check fails the result is nullptr, and the later ones
// are not tried.
DnnNet* dnnInit(const DnnCC* c, const DnnSC* s, const DnnFC* f) {
  if (c != nullptr) return dnnInitC(c);
  if (s != nullptr) return dnnInitS(s);
  if (f != nullptr) return dnnInitF(f);
  return nullptr;
}

// The kind must match the real type of the model, as nothing but the cast depends on it. The
// aligned form is refused here and goes through dnnInitAlignedC.
DnnNet* dnnInitType(const void* model, int kind) {
  if (model == nullptr || kind == DNN_KIND_ALIGNED_C) return nullptr;
  return anyInit(kind, model);
}

// The clone has its own model and fresh buffers, so it can outlive the source. Int4 handles cannot
// be cloned.
DnnNet* dnnClone(const DnnNet* net) {
  if (net == nullptr || net->kind == DNN_KIND_N) return nullptr;
  return owning(net->kind, convertModel(net->kind, net->model, net->kind));
}

DnnNet* dnnConvert(const DnnNet* net, int kind) {
  if (net == nullptr || kind < DNN_KIND_C || kind > DNN_KIND_N) return nullptr;
  return owning(kind, convertModel(net->kind, net->model, kind));
}

void dnnFree(DnnNet* net) {
  if (net == nullptr) return;
  // The model goes first because its kind and pointer are stored in the handle that release frees.
  if (net->ownsModel != 0) freeModel(net->kind, net->model);
  net->ops->release(net);
}

void* dnnGetC(DnnNet* net, int detach) {
  if (net == nullptr) return nullptr;
  // Detaching hands ownership to the caller, so it fails for a borrowed model. The handle goes on
  // reading the model, which must therefore not be freed while the handle is in use.
  if (detach != 0) {
    if (net->ownsModel == 0) return nullptr;
    net->ownsModel = 0;
  }
  return const_cast<void*>(net->model);
}

int dnnKind(const DnnNet* net) { return net != nullptr ? net->kind : -1; }

// Includes the bias slot of layer 0 if there is one, so it can be one more than the number of
// values dnnThink reads.
uint32_t dnnNumInputs(const DnnNet* net) { return net != nullptr ? net->sizes[0] : 0; }

uint32_t dnnNumOutputs(const DnnNet* net) {
  if (net == nullptr || net->layerCount == 0) return 0;
  return rows(net->sizes, net->kinds, net->layerCount - 1);
}

// The array belongs to the model and must not be used after the model is freed.
uint32_t dnnGetLayerSizes(const DnnNet* net, const uint16_t** sizes) {
  if (net == nullptr || sizes == nullptr) return 0;
  *sizes = net->sizes;
  return net->layerCount;
}

uint32_t dnnGetLayerKinds(const DnnNet* net, const uint8_t** kinds) {
  if (net == nullptr || kinds == nullptr) return 0;
  *kinds = net->kinds;
  return net->layerCount;
}

// Input must be loaded for every call because a pass may overwrite bufferA. Calls on one handle
// share its buffers and must not overlap. The mask has one byte per output unit, 0 to exclude it,
// or is null for all units. A null output runs the pass without converting the result.
int dnnThink(DnnNet* net, const DnnVector* input, DnnVector* output, const uint8_t* mask) {
  if (net == nullptr || input == nullptr) return 1;
  int rc = net->ops->input(net, input);
  if (rc != 0) return rc;
  net->ops->forward(net, mask);
  return output != nullptr ? net->ops->output(net, output) : 0;
}

int32_t expQ(int32_t a) {
  if (a < -9227) return 0;
  // Probabilities above 1.0 are not representable: a positive logarithm counts as 0.
  const uint32_t x = a > 0 ? 0u : static_cast<uint32_t>(-a);
  // Splits exp(-x) into two table factors, since exp(-(128h + l)) is exp(-128h) * exp(-l). For a =
  // -1000, x = 1000 gives h = 7 and l = 104. The cut-off above bounds h at 72.
  const uint32_t product = uint32_t{kExpQHigh[x >> 7]} * kExpQLow[x & 127];
  // Adding half of 2^19 rounds to nearest, and widening to 64 bits first keeps that addition from
  // wrapping.
  return static_cast<int32_t>((uint64_t{product} + (1u << 18)) >> 19);
}

// Handles over models made by the net reshaping operations.
DnnNet* dnnInitOwned(void* model, int kind) { return owning(kind, model); }

int dnnOwnsModel(const DnnNet* net) { return net != nullptr ? net->ownsModel : 0; }

}  // extern "C"
