// Three-layer char nets: conversion to and from the equivalent int8 deep net, and the cheap
// evaluation that the phrase-spot decoder and the enrollment code use.

#include <algorithm>
#include <cstdio>

#include "wakeword/frontend/dnn_internal.h"

using namespace wwe::dnn;

namespace {

// Moves three-layer nets between the int8 deep form and the char form, and evaluates the char form
// in fixed point. cnnInit checks a model and binds row pointers and work arrays to it; cnnThink
// then runs an input vector through the sigmoid hidden layer and the log-sigmoid outputs. The
// evaluator borrows the model's weights, scales and tables, so the model must outlive it. The work
// arrays live in the evaluator, so one evaluator cannot serve two cnnThink calls at the same time.
constexpr uint16_t kTableSize = 64;
// Read through biasFlag and activation, 0x83 is a bias unit with activation 3, 0x00 is activation
// 0 and 0x01 is activation 1. With no bias flag on layers 1 and 2, their row counts are simply s1
// and s2.
constexpr uint8_t kCharKinds[3] = {0x83, 0x00, 0x01};

bool charShape(const CnnC* net) {
  if (net == nullptr || net->sizes[0] == 0) return false;
  // Sizes are widened to 64 bits because two products of 16-bit sizes can add up to more than 32
  // bits hold.
  const uint64_t s0 = net->sizes[0];
  const uint64_t s1 = net->sizes[1];
  const uint64_t s2 = net->sizes[2];
  return net->scaleCount >= s1 + s2 && net->weightCount >= s1 * s0 + s2 * s1 &&
         (net->scaleCount == 0 || net->scales != nullptr) &&
         (net->weightCount == 0 || net->weights != nullptr);
}

// The output unit of a char net: floors where the deep-net pass truncates.
int16_t charLogSigmoid(int64_t p, const int16_t* table) {
  const int64_t v = p >> 9;
  // Multiplying by 184/65536 stands in for a division by 356. For v = 356 it gives h = 0 and f =
  // 356, which lands exactly on table[33]; v = 357 gives h = 1, f = 1.
  const int64_t h = (v * 184) >> 16;
  const auto index = static_cast<int16_t>(h + 32);
  // Far below zero the logarithm of the sigmoid approaches its argument, so the argument itself is
  // returned in Q10, held at the floor.
  if (index < 0) return static_cast<int16_t>(std::max<int64_t>(p >> 11, kLogFloor));
  // Interpolation reads index + 1, so 62 is the last usable index of the 64 entries.
  if (index > 62) return 0;
  const int64_t f = v - 356 * h;
  const int64_t value = ((356 - f) * table[index] + f * table[index + 1]);
  return clampTo<int16_t>(value >> 10, -32768, 32767);  // floor of the division by 1024
}

int16_t charSigmoid(int64_t v, const int16_t* table) {
  // The same trick with step 565: v = 564 gives h = 0, v = 565 gives h = 1 with f = 0, and v = -1
  // gives h = -1 with f = 564, so f stays non-negative below zero too.
  const int64_t h = (v * 116) >> 16;
  const auto index = static_cast<int16_t>(h + 32);
  if (index < 0) return 0;
  if (index > 62) return kOne;
  const auto f = static_cast<int16_t>(v - 565 * h);
  return static_cast<int16_t>(((565 - f) * table[index] + f * table[index + 1]) >> 12);
}

int32_t wrappedSum(const int16_t* x, const int8_t* w, uint32_t n) {
  // Unsigned addition makes overflow wrap in a defined way. One product can reach 2^22, so 512
  // such terms are enough to pass the signed range.
  uint32_t sum = 0;
  for (uint32_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(int32_t{x[k]} * int32_t{w[k]});
  return static_cast<int32_t>(sum);
}

}  // namespace

struct CnnNet {
  const CnnC* model;
  // Both row tables point into the model's weights; cnnFree releases the tables but not the rows.
  const int8_t** hiddenRows;
  const int8_t** outputRows;
  int16_t* x;  // inputs with the bias unit; then the outputs
  int16_t* h;
  const uint16_t* hiddenScales;
  const uint16_t* outputScales;
};

extern "C" {

CnnC* dnnCToCnnC(const DnnCC* net) {
  if (dnnCheckC(net) != 0 || net->layerCount != 3) return nullptr;
  // The char form has no field for kinds, so only this exact pattern can be converted; cnnCToDnnC
  // puts it back.
  if (!std::equal(kCharKinds, kCharKinds + 3, net->kinds)) return nullptr;
  auto* result = newStruct<CnnC>();
  std::copy(net->sizes, net->sizes + 3, result->sizes);
  const uint32_t s0 = net->sizes[0];
  const uint32_t s1 = net->sizes[1];
  const uint32_t s2 = net->sizes[2];
  result->tableSize = kTableSize;
  result->sigmoid = copyArray(kSigmoid, kTableSize);
  result->logSigmoid = copyArray(kLogSigmoid, kTableSize);
  result->scaleCount = static_cast<uint16_t>(s1 + s2);
  result->scales = copyArray(net->scales, s1 + s2);
  // Sizes 4, 3, 2 give 3 * 4 + 2 * 3 = 18 weights. Values behind the matrix are left out.
  result->weightCount = s1 * s0 + s2 * s1;
  result->weights = copyArray(net->weights, result->weightCount);
  return result;
}

DnnCC* cnnCToDnnC(const CnnC* net) {
  if (net == nullptr || net->sizes[0] == 0) return nullptr;
  const uint64_t s0 = net->sizes[0];
  const uint64_t s1 = net->sizes[1];
  const uint64_t s2 = net->sizes[2];
  // Counts must match exactly here, whereas charShape also accepts surplus scales and weights.
  if (net->scaleCount != s1 + s2 || net->weightCount != s1 * (s2 + s0)) return nullptr;
  if ((net->scaleCount > 0 && net->scales == nullptr) ||
      (net->weightCount > 0 && net->weights == nullptr)) {
    return nullptr;
  }
  // A scale with its top bit set is only reported; the conversion carries on and copies it
  // unchanged.
  for (uint32_t k = 0; k < net->scaleCount; ++k) {
    if ((net->scales[k] & 0x8000) != 0) std::fprintf(stderr, "Oops: %i:%i\n", k, net->scales[k]);
  }
  auto* result = newStruct<DnnCC>();
  result->layerCount = 3;
  result->sizes = copyArray(net->sizes, 3);
  result->kinds = copyArray(kCharKinds, 3);
  result->scaleCount = net->scaleCount;
  result->scales = copyArray(net->scales, net->scaleCount);
  result->weightCount = net->weightCount;
  result->weights = copyArray(net->weights, net->weightCount);
  return result;
}

void cnnCFree(CnnC* net) {
  if (net == nullptr) return;
  memFree(net->weights);
  memFree(net->scales);
  memFree(net->sigmoid);
  memFree(net->logSigmoid);
  memFree(net);
}

CnnNet* cnnInit(const CnnC* net) {
  if (!charShape(net) || net->tableSize < kTableSize || net->sigmoid == nullptr ||
      net->logSigmoid == nullptr) {
    return nullptr;
  }
  const uint32_t s0 = net->sizes[0];
  const uint32_t s1 = net->sizes[1];
  const uint32_t s2 = net->sizes[2];
  auto* cnn = newStruct<CnnNet>();
  cnn->model = net;
  cnn->hiddenRows = zeroArray<const int8_t*>(std::max(s1, 1u));
  cnn->outputRows = zeroArray<const int8_t*>(std::max(s2, 1u));
  for (uint32_t j = 0; j < s1; ++j) cnn->hiddenRows[j] = net->weights + size_t{j} * s0;
  for (uint32_t i = 0; i < s2; ++i) {
    cnn->outputRows[i] = net->weights + size_t{s1} * s0 + size_t{i} * s1;
  }
  // Inputs and outputs share this array, hence the larger size; s0 is at least 1 after charShape.
  cnn->x = zeroArray<int16_t>(std::max(s0, s2));
  cnn->h = zeroArray<int16_t>(std::max(s1, 1u));
  cnn->hiddenScales = net->scales;
  cnn->outputScales = net->scales + s1;
  return cnn;
}

void cnnFree(CnnNet* net) {
  if (net == nullptr) return;
  memFree(net->hiddenRows);
  memFree(net->outputRows);
  memFree(net->x);
  memFree(net->h);
  memFree(net);
}

// Input holds s0 - 1 values, as the last unit is the bias. A null mask computes every output, and
// a null output leaves the results in net->x only.
void cnnThink(CnnNet* net, const int16_t* input, int16_t* output, const uint8_t* mask) {
  const CnnC* model = net->model;
  const uint32_t s0 = model->sizes[0];
  const uint32_t s1 = model->sizes[1];
  const uint32_t s2 = model->sizes[2];
  int16_t* x = net->x;
  std::copy(input, input + (s0 - 1), x);
  x[s0 - 1] = kOne;
  for (uint32_t j = 0; j < s1; ++j) {
    // A sum of 12800 becomes 100 after the first shift, and scale 512 then leaves it at 100, so
    // 512 acts as a factor of one.
    const int64_t v = (int64_t{wrappedSum(x, net->hiddenRows[j], s0) >> 7} * net->hiddenScales[j]) >> 9;
    net->h[j] = charSigmoid(static_cast<int32_t>(v), model->sigmoid);
  }
  // From here x is overwritten with outputs, which works only because all hidden units have
  // already been computed from it.
  for (uint32_t i = 0; i < s2; ++i) {
    if (mask != nullptr && mask[i] == 0) {
      x[i] = kLogFloor;
      continue;
    }
    // The last shift is left to charLogSigmoid, which needs p at two precisions.
    const int64_t p = int64_t{wrappedSum(net->h, net->outputRows[i], s1) >> 7} * net->outputScales[i];
    x[i] = charLogSigmoid(p, model->logSigmoid);
  }
  if (output != nullptr) std::copy(x, x + s2, output);
}

}  // extern "C"
