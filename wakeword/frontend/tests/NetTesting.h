/*
 * Builds small nets from value lists and supplies the smart pointer types that free them. makeC
 * and makeF fill a net by hand and return a raw pointer that the caller must own, normally through
 * OwnedC or OwnedF. seeded() leaves the construction to dnnCreateF and returns an owner at once.
 * The arrays of a hand-made net are copies made by heap(), so they outlive the argument vectors.
 */
#pragma once
// Small builders for the net tests: structures made from value lists, freed by their owners.

#include <cstdint>
#include <memory>
#include <vector>

#include "wakeword/frontend/dnn_internal.h"

namespace wwe::dnn::testing {

template <typename T>
T* heap(const std::vector<T>& values) {
  return copyArray(values.data(), values.size());
}

// The counts come from the vector lengths and are not compared with each other; kinds has no count
// of its own beside layerCount. Layers and scales are counted in 16 bits, so lists must stay below
// 65536 entries.
inline DnnCC* makeC(std::vector<uint16_t> sizes, std::vector<uint8_t> kinds,
                    std::vector<uint16_t> scales, std::vector<int8_t> weights) {
  auto* net = newStruct<DnnCC>();
  net->layerCount = static_cast<uint16_t>(sizes.size());
  net->scaleCount = static_cast<uint16_t>(scales.size());
  net->weightCount = static_cast<uint32_t>(weights.size());
  net->sizes = heap(sizes);
  net->kinds = heap(kinds);
  net->scales = heap(scales);
  net->weights = heap(weights);
  return net;
}

inline DnnFC* makeF(std::vector<uint16_t> sizes, std::vector<uint8_t> kinds,
                    std::vector<float> weights) {
  auto* net = newStruct<DnnFC>();
  net->layerCount = static_cast<uint16_t>(sizes.size());
  net->weightCount = static_cast<uint32_t>(weights.size());
  net->sizes = heap(sizes);
  net->kinds = heap(kinds);
  net->weights = heap(weights);
  return net;
}

// One deleter per net type, so that each pointer type is tied at compile time to its own free
// function. unique_ptr does not call a deleter for null.
struct FreeC { void operator()(DnnCC* n) const { dnnFreeC(n); } };
struct FreeS { void operator()(DnnSC* n) const { dnnFreeS(n); } };
struct FreeF { void operator()(DnnFC* n) const { dnnFreeF(n); } };
struct FreeA { void operator()(DnnAlignedC* n) const { dnnFreeAlignedC(n); } };
struct FreeN { void operator()(DnnNC2* n) const { dnnFreeN(n); } };
struct FreeCnn { void operator()(CnnC* n) const { cnnCFree(n); } };
struct FreeNet { void operator()(DnnNet* n) const { dnnFree(n); } };
struct FreeCnnNet { void operator()(CnnNet* n) const { cnnFree(n); } };
using OwnedC = std::unique_ptr<DnnCC, FreeC>;
using OwnedS = std::unique_ptr<DnnSC, FreeS>;
using OwnedF = std::unique_ptr<DnnFC, FreeF>;
using OwnedA = std::unique_ptr<DnnAlignedC, FreeA>;
using OwnedN = std::unique_ptr<DnnNC2, FreeN>;
using OwnedCnn = std::unique_ptr<CnnC, FreeCnn>;
using OwnedNet = std::unique_ptr<DnnNet, FreeNet>;
using OwnedCnnNet = std::unique_ptr<CnnNet, FreeCnnNet>;

// A seeded float net: sizes, activations and bias flags per layer.
inline OwnedF seeded(std::vector<uint32_t> sizes, std::vector<uint32_t> kinds,
                     std::vector<uint32_t> bias, uint32_t seed) {
  // Only the length of sizes is passed on, so kinds and bias need at least as many entries.
  return OwnedF(dnnCreateF(static_cast<uint32_t>(sizes.size()), sizes.data(), kinds.data(),
                           bias.data(), seed));
}

}  // namespace wwe::dnn::testing
