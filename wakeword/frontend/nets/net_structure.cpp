// Structure operations on deep nets: output classes lowered and duplicated, the layers two
// nets share, nets joined side by side, input features zeroed and outputs pruned to a smaller
// names object. The int8, float and int16 forms share one editable layout.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/search/wwe_search.h"

using namespace wwe::dnn;

namespace {

// A deep net of any scaled or float form as plain vectors; trailing values stay after the
// matrix.
template <typename T>
struct Editable {
  // Units per layer, counting the bias unit where the layer has one. Layer 0 is the input, so it
  // has no rows or scales.
  std::vector<uint16_t> sizes;
  std::vector<uint8_t> kinds;
  std::vector<uint16_t> scales;
  std::vector<T> weights;
  // Number of weights belonging to the layers; anything in weights from this index on is trailing.
  // Edits that change the rows must keep it in mind when choosing insert and erase positions.
  size_t matrix = 0;

  uint32_t layers() const { return static_cast<uint32_t>(sizes.size()); }
  // The bias unit has no incoming weights, so it is left out of the row count, although it still
  // adds a column to the next layer's rows.
  uint32_t rowsOf(uint32_t l) const { return sizes[l] - biasFlag(kinds[l]); }
  uint32_t outputs() const { return rowsOf(layers() - 1); }
  // Layer l holds rowsOf(l) rows of sizes[l - 1] weights. For sizes 4, 3, 2 with a bias in layer
  // 1, block 1 is 2 x 4 = 8 and block 2 is 2 x 3 = 6, so blockStart(2) is 8 and blockStart(3), the
  // whole matrix, is 14.
  size_t blockStart(uint32_t l) const {
    size_t start = 0;
    for (uint32_t i = 1; i < l; ++i) start += size_t{rowsOf(i)} * sizes[i - 1];
    return start;
  }
  size_t scaleStart(uint32_t l) const {
    size_t start = 0;
    for (uint32_t i = 1; i < l; ++i) start += rowsOf(i);
    return start;
  }
};

// Tells at compile time whether the model struct has a scales member. Forms without one leave
// Editable::scales empty, which the edits use as their test for unscaled nets.
template <typename Model>
constexpr bool kScaled = requires(Model* m) { m->scales; };

template <typename Model>
using WeightOf = std::remove_pointer_t<decltype(Model::weights)>;

template <typename Model>
Editable<WeightOf<Model>> editable(const Model* model) {
  Editable<WeightOf<Model>> e;
  e.sizes.assign(model->sizes, model->sizes + model->layerCount);
  e.kinds.assign(model->kinds, model->kinds + model->layerCount);
  if constexpr (kScaled<Model>) e.scales.assign(model->scales, model->scales + model->scaleCount);
  e.weights.assign(model->weights, model->weights + model->weightCount);
  // Derived from sizes and kinds rather than from weightCount, so the difference between the two
  // is what counts as trailing.
  e.matrix = e.blockStart(model->layerCount);
  return e;
}

// matrix is not stored: a later editable() works it out again from sizes and kinds. An edit that
// leaves those out of step with the weights would therefore shift every later block.
template <typename Model>
Model* modelOf(const Editable<WeightOf<Model>>& e) {
  auto* model = newStruct<Model>();
  model->layerCount = static_cast<uint16_t>(e.sizes.size());
  model->sizes = copyArray(e.sizes.data(), e.sizes.size());
  model->kinds = copyArray(e.kinds.data(), e.kinds.size());
  if constexpr (kScaled<Model>) {
    model->scaleCount = static_cast<uint16_t>(e.scales.size());
    model->scales = copyArray(e.scales.data(), e.scales.size());
  }
  model->weightCount = static_cast<uint32_t>(e.weights.size());
  model->weights = copyArray(e.weights.data(), e.weights.size());
  return model;
}

bool refusedAligned(const DnnNet* net) {
  if (dnnKind(net) != DNN_KIND_ALIGNED_C) return false;
  std::fprintf(stderr, "Operation on NNAM_S08_ALIGNED net type is not supported.\n");
  return true;
}

// Calls edit(Editable<T>&) on a copy of the net's layout for the int8, float and int16
// forms and returns a new owning handle over the result; NULL when edit refuses.
template <typename Edit>
DnnNet* reshaped(const DnnNet* net, Edit edit) {
  // The model type is deduced from the cast pointer, so one edit body serves all three element
  // types. The edit works on the vectors, leaving the source net untouched.
  auto run = [&](auto* model) -> DnnNet* {
    using Model = std::remove_const_t<std::remove_pointer_t<decltype(model)>>;
    auto e = editable(model);
    // Refusal comes before modelOf, so no new model has been created that would need freeing.
    if (!edit(e)) return nullptr;
    return dnnInitOwned(modelOf<Model>(e), dnnKind(net));
  };
  void* model = dnnGetC(const_cast<DnnNet*>(net), 0);
  switch (dnnKind(net)) {
    case DNN_KIND_C: return run(static_cast<const DnnCC*>(model));
    case DNN_KIND_F: return run(static_cast<const DnnFC*>(model));
    case DNN_KIND_S: return run(static_cast<const DnnSC*>(model));
    default: return nullptr;
  }
}

// Calls visit(const Editable<T>& a, const Editable<T>& b) for two nets of one editable form.
template <typename Visit>
auto visitPair(const DnnNet* a, const DnnNet* b, Visit visit) -> decltype(visit(
    std::declval<const Editable<int8_t>&>(), std::declval<const Editable<int8_t>&>())) {
  void* ma = dnnGetC(const_cast<DnnNet*>(a), 0);
  void* mb = dnnGetC(const_cast<DnnNet*>(b), 0);
  // Only a's kind is examined, and whatever is not the int8 or float form is read as int16.
  // Callers must first make sure that both kinds are equal and suitable, or b would be read
  // through the wrong struct.
  switch (dnnKind(a)) {
    case DNN_KIND_C:
      return visit(editable(static_cast<const DnnCC*>(ma)), editable(static_cast<const DnnCC*>(mb)));
    case DNN_KIND_F:
      return visit(editable(static_cast<const DnnFC*>(ma)), editable(static_cast<const DnnFC*>(mb)));
    default:
      return visit(editable(static_cast<const DnnSC*>(ma)), editable(static_cast<const DnnSC*>(mb)));
  }
}

// The struct is picked by element type while kind is passed through, so kind must be the one that
// belongs to T.
template <typename T>
DnnNet* owningOf(int kind, const Editable<T>& e) {
  if constexpr (std::is_same_v<T, int8_t>) return dnnInitOwned(modelOf<DnnCC>(e), kind);
  if constexpr (std::is_same_v<T, float>) return dnnInitOwned(modelOf<DnnFC>(e), kind);
  if constexpr (std::is_same_v<T, int16_t>) return dnnInitOwned(modelOf<DnnSC>(e), kind);
}

bool editableKind(int kind) { return kind == DNN_KIND_C || kind == DNN_KIND_F || kind == DNN_KIND_S; }

// The first layer (1-based) where the two nets differ, or layers() when none does; -1 when they
// cannot be compared.
template <typename T>
int firstDifferingLayer(const Editable<T>& a, const Editable<T>& b) {
  // Both nets must have the same number of layers, because b is indexed by a's layer count. The
  // input layers are not compared here; dnnCompatible does that beforehand.
  const bool scaled = !a.scales.empty() || !b.scales.empty();
  for (uint32_t l = 1; l < a.layers(); ++l) {
    if ((a.kinds[l] & 7) != (b.kinds[l] & 7)) return -1;
    // This has to precede the scale and weight comparisons: once rows and row width agree, the
    // ranges taken from a and b have the same length.
    if (a.rowsOf(l) != b.rowsOf(l) || a.sizes[l - 1] != b.sizes[l - 1]) return static_cast<int>(l);
    const size_t rows = a.rowsOf(l);
    if (scaled && !std::equal(a.scales.begin() + a.scaleStart(l), a.scales.begin() + a.scaleStart(l) + rows,
                              b.scales.begin() + b.scaleStart(l))) {
      return static_cast<int>(l);
    }
    // Weights must match exactly, with no tolerance as in the char net comparison. The row width
    // includes the bias column, so a differing bias weight also makes the layer differ.
    const size_t count = rows * a.sizes[l - 1];
    if (!std::equal(a.weights.begin() + a.blockStart(l), a.weights.begin() + a.blockStart(l) + count,
                    b.weights.begin() + b.blockStart(l))) {
      return static_cast<int>(l);
    }
  }
  return static_cast<int>(a.layers());
}

// Bit l of mask marks layer l as shared, bit 0 being the input. Shared layers are taken from a
// alone; the others hold a's units, then b's, then at most one bias. With bit 0 clear the joined
// net takes a's inputs followed by b's.
template <typename T>
DnnNet* concatenated(int kind, const Editable<T>& a, const Editable<T>& b, uint32_t mask) {
  const uint32_t layers = a.layers();
  // Shifting a 32-bit value by 32 or more is undefined, so deeper layers count as not shared.
  auto shared = [&](uint32_t l) { return l < 32 && (mask >> l & 1u) != 0; };
  Editable<T> joined;
  for (uint32_t l = 0; l < layers; ++l) {
    if ((a.kinds[l] & 7) != (b.kinds[l] & 7)) return nullptr;
    if (shared(l)) {
      if (a.sizes[l] != b.sizes[l]) return nullptr;  // B's rows would not fit A's layer
      joined.sizes.push_back(a.sizes[l]);
      joined.kinds.push_back(a.kinds[l]);
      continue;
    }
    // The two bias units merge into one. Three units plus bias beside two units plus bias give 3 +
    // 2 + 1 = 6, not 7.
    const uint32_t bias = biasFlag(a.kinds[l]) | biasFlag(b.kinds[l]);
    const uint32_t size = a.rowsOf(l) + b.rowsOf(l) + bias;
    if (size > 65535) return nullptr;
    joined.sizes.push_back(static_cast<uint16_t>(size));
    joined.kinds.push_back(static_cast<uint8_t>(a.kinds[l] | (bias << 7)));
  }
  const bool scaled = !a.scales.empty();
  // Scales are appended in the same row order as the weights below, a's rows before b's in each
  // layer, because a scale is found by its row's position.
  for (uint32_t l = 1; l < layers && scaled; ++l) {
    auto append = [&](const Editable<T>& net) {
      const auto first = net.scales.begin() + net.scaleStart(l);
      joined.scales.insert(joined.scales.end(), first, first + net.rowsOf(l));
    };
    append(a);
    if (!shared(l)) append(b);
  }
  // A row of `net` laid out over the joined lower layer: own units at `offset`, bias last.
  auto appendRow = [&](const Editable<T>& net, uint32_t l, uint32_t r, uint32_t offset) {
    const T* row = net.weights.data() + net.blockStart(l) + size_t{r} * net.sizes[l - 1];
    // Both nets read the same units of a shared lower layer, so the row already has the right
    // width and needs no padding.
    if (shared(l - 1)) {
      joined.weights.insert(joined.weights.end(), row, row + net.sizes[l - 1]);
      return;
    }
    // Zero weights cut the row off from the other net's units. For three units in a, two in b and
    // a bias, a row of b becomes 0, 0, 0, w0, w1, bias.
    std::vector<T> laid(joined.sizes[l - 1], T{0});
    std::copy(row, row + net.rowsOf(l - 1), laid.begin() + offset);
    // The merged bias sits at the end of the joined layer, not behind the net's own units. If this
    // net has no bias and the other does, the column stays 0.
    if (biasFlag(net.kinds[l - 1]) != 0) laid.back() = row[net.rowsOf(l - 1)];
    joined.weights.insert(joined.weights.end(), laid.begin(), laid.end());
  };
  for (uint32_t l = 1; l < layers; ++l) {
    for (uint32_t r = 0; r < a.rowsOf(l); ++r) appendRow(a, l, r, 0);
    // b's rows of a shared layer are dropped. That relies on the layers beneath being shared too,
    // which dnnConcat arranges by closing the mask downward.
    if (shared(l)) continue;
    for (uint32_t r = 0; r < b.rowsOf(l); ++r) appendRow(b, l, r, a.rowsOf(l - 1));
  }
  joined.matrix = joined.weights.size();
  // Compares what was written with what sizes and kinds imply; a mismatch would make every later
  // block offset wrong.
  if (joined.matrix != joined.blockStart(layers)) {
    std::printf("Internal error concatenating weights : %d != %d\n", int(joined.matrix),
                int(joined.blockStart(layers)));
    return nullptr;
  }
  const Editable<T>& trailing = a.weights.size() > a.matrix ? a : b;
  joined.weights.insert(joined.weights.end(), trailing.weights.begin() + trailing.matrix,
                        trailing.weights.end());
  return owningOf(kind, joined);
}

}  // namespace

extern "C" {

DnnNet* dnnLowerClasses(const DnnNet* net) {
  if (refusedAligned(net)) return nullptr;
  // Keeps the first half of the output rows, rounding down, so 5 outputs leave 2.
  return reshaped(net, [](auto& e) {
    const uint32_t last = e.layers() - 1;
    // A net with just an input layer has no weight block, and sizes[last - 1] would lie out of
    // range.
    if (last == 0) return false;
    const uint32_t outputs = e.outputs();
    const uint32_t kept = outputs / 2;
    const size_t width = e.sizes[last - 1];
    const size_t end = e.matrix;
    // The dropped rows end at the matrix end, not at the vector end, so trailing values survive.
    // With 6 outputs of width 4 and a matrix of 100, weights 88 to 99 are removed.
    e.weights.erase(e.weights.begin() + (end - (outputs - kept) * width), e.weights.begin() + end);
    if (!e.scales.empty()) {
      const size_t first = e.scaleStart(last) + kept;
      e.scales.erase(e.scales.begin() + first, e.scales.begin() + first + (outputs - kept));
    }
    e.sizes[last] = static_cast<uint16_t>(kept + biasFlag(e.kinds[last]));
    return true;
  });
}

DnnNet* dnnDupClasses(const DnnNet* net) {
  if (refusedAligned(net)) return nullptr;
  return reshaped(net, [](auto& e) {
    const uint32_t last = e.layers() - 1;
    // The doubled row count plus the bias must fit the 16-bit layer size.
    if (last == 0 || 2u * e.outputs() + biasFlag(e.kinds[last]) > 65535) return false;
    const uint32_t outputs = e.outputs();
    // The rows are copied out first because a vector can't insert a range of its own elements.
    const auto rows = std::vector(e.weights.begin() + e.blockStart(last), e.weights.begin() + e.matrix);
    // Inserting at the matrix end puts the copies right behind the original rows and ahead of
    // trailing values, so class k returns as class outputs + k.
    e.weights.insert(e.weights.begin() + e.matrix, rows.begin(), rows.end());
    if (!e.scales.empty()) {
      const size_t first = e.scaleStart(last);
      const auto scales = std::vector(e.scales.begin() + first, e.scales.begin() + first + outputs);
      e.scales.insert(e.scales.begin() + first + outputs, scales.begin(), scales.end());
    }
    // The bias is counted once, not doubled: 3 outputs plus bias go from size 4 to 7.
    e.sizes[last] = static_cast<uint16_t>(2 * outputs + biasFlag(e.kinds[last]));
    return true;
  });
}

// Returns 0 when the nets can be compared and -1 when they can't. A single null net gives 0 with
// an empty mask. The mask carries one bit, for the highest shared layer, and dnnConcat adds the
// layers below it.
int dnnCompatible(const DnnNet* a, const DnnNet* b, uint32_t* sharedMask) {
  if (sharedMask != nullptr) *sharedMask = 0;
  if (a == nullptr && b == nullptr) return -1;
  if (a == nullptr || b == nullptr) return 0;
  if (dnnKind(a) >= DNN_KIND_N || dnnKind(b) >= DNN_KIND_N) return -1;
  if (refusedAligned(a) || refusedAligned(b)) return -1;
  if (dnnKind(a) != dnnKind(b)) return -1;
  return visitPair(a, b, [&](const auto& ea, const auto& eb) {
    if (ea.layers() != eb.layers() || ea.layers() < 2 || ea.sizes[0] != eb.sizes[0] ||
        ea.kinds[0] != eb.kinds[0]) {
      return -1;
    }
    const int layer = firstDifferingLayer(ea, eb);
    if (layer < 0) return -1;
    // The layers below the first differing one are shared; the output layer never is.
    const uint32_t bit = static_cast<uint32_t>(std::min<int>(layer, int(ea.layers()) - 1)) - 1;
    // If layer 1 already differs, bit is 0 and just the input is shared. Two identical four-layer
    // nets give layer 4, clamped to 3, so bit 2 and mask 4. A bit of 8 or more is not reported and
    // the mask stays 0.
    if (sharedMask != nullptr && bit < 8) *sharedMask = 1u << bit;
    return 0;
  });
}

DnnNet* dnnConcat(const DnnNet* a, const DnnNet* b, uint32_t mask) {
  // With one net absent the result is a copy of the other, whatever the mask says.
  if (a == nullptr) return dnnClone(b);
  if (b == nullptr) return dnnClone(a);
  if (dnnKind(a) != dnnKind(b)) {
    std::printf("Error: The dnn's being concatenated do not have the same type.\n");
    return nullptr;
  }
  if (dnnKind(a) == DNN_KIND_N) return nullptr;
  if (!editableKind(dnnKind(a))) {
    std::printf("Error: The type of the dnn's being concatendated is not handled.\n");
    return nullptr;
  }
  const uint16_t* sizesA = nullptr;
  const uint16_t* sizesB = nullptr;
  const uint32_t layers = dnnGetLayerSizes(a, &sizesA);
  if (layers != dnnGetLayerSizes(b, &sizesB) || layers < 2) return nullptr;
  if (mask != 0) {
    const uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(mask));
    // At least the output layer must stay separate: with 3 layers the highest shareable one is
    // layer 1.
    if (layers < highest + 2) {
      std::printf("Error: sharing too many layers\n");
      return nullptr;
    }
    // A layer can be shared only if everything feeding it is shared too. Mask 4 has highest bit 2
    // and becomes 8 - 1 = 7, sharing layers 0, 1 and 2.
    mask = highest >= 31 ? ~0u : (2u << highest) - 1;  // closed downward
  }
  return visitPair(a, b, [&](const auto& ea, const auto& eb) {
    return concatenated(dnnKind(a), ea, eb, mask);
  });
}

// Unlike the other operations this changes the net in place, so it insists on a handle that owns
// its model. inputMask needs one byte per input without the bias; a zero byte switches that input
// off.
int dnnZeroFeat(DnnNet* net, const uint8_t* inputMask) {
  if (net == nullptr || inputMask == nullptr) return -1;
  if (refusedAligned(net)) return -1;
  if (!editableKind(dnnKind(net)) || dnnOwnsModel(net) == 0) return -1;
  auto zero = [&](auto* model) {
    // Leaving the bias out of the loop keeps its weights intact and avoids reading past a mask
    // sized for the real inputs.
    const uint32_t inputs = model->sizes[0] - biasFlag(model->kinds[0]);
    const uint32_t rows = model->sizes[1] - biasFlag(model->kinds[1]);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t k = 0; k < inputs; ++k) {
        // Only the first block reads the inputs, and it starts at weight 0. Rows are sizes[0]
        // apart, bias column included: with 4 inputs plus bias, input 1 of row 2 is weight 2 * 5 +
        // 1 = 11.
        if (inputMask[k] == 0) model->weights[size_t{r} * model->sizes[0] + k] = 0;
      }
    }
  };
  void* model = dnnGetC(net, 0);
  switch (dnnKind(net)) {
    case DNN_KIND_C: zero(static_cast<DnnCC*>(model)); break;
    case DNN_KIND_F: zero(static_cast<DnnFC*>(model)); break;
    default: zero(static_cast<DnnSC*>(model)); break;
  }
  return 0;
}

// Returns 0 on success, 1 for unusable arguments or a failed rebuild, 2 when state and output
// counts do not fit, and 3 when a state of smaller is not found in names. *out is null unless the
// result is 0.
int dnnPrune(const DnnNet* net, const struct Names* names, const struct Names* smaller,
             DnnNet** out) {
  if (out != nullptr) *out = nullptr;
  if (net == nullptr || names == nullptr || smaller == nullptr || out == nullptr) return 1;
  if (refusedAligned(net) || !editableKind(dnnKind(net))) return 1;
  if (names->stateCount < smaller->stateCount) return 2;
  // One output per state, or (acoustic nets whose special scores come from elsewhere) one per
  // real state: then only the real states are kept.
  const bool realOnly = names->realStateCount != names->stateCount && names->realStateCount == dnnNumOutputs(net);
  if (!realOnly && names->stateCount != dnnNumOutputs(net)) return 2;
  const uint16_t searched = realOnly ? names->realStateCount : names->stateCount;
  std::vector<uint16_t> sources(realOnly ? smaller->realStateCount : smaller->stateCount);
  for (uint16_t j = 0; j < sources.size(); ++j) {
    const char* name = namesStateName(smaller, j);
    uint16_t k = 0;
    // Takes the first state with an equal name, so duplicates in names resolve to the lowest
    // index. A null name matches nothing and ends in return 3.
    while (k < searched &&
           (name == nullptr || namesStateName(names, k) == nullptr ||
            std::strcmp(namesStateName(names, k), name) != 0)) {
      ++k;
    }
    if (k == searched) return 3;
    sources[j] = k;
  }
  *out = reshaped(net, [&](auto& e) {
    const uint32_t last = e.layers() - 1;
    const size_t width = e.sizes[last - 1];
    const size_t block = e.blockStart(last);
    // Rows are picked from e while the result grows in a separate copy, since sources may reorder
    // or repeat rows and editing in place could overwrite one still needed.
    auto pruned = e;
    pruned.weights.resize(block);
    if (!e.scales.empty()) pruned.scales.resize(e.scaleStart(last));
    for (uint16_t source : sources) {
      // Output j takes row sources[j], so the new net follows the order of smaller. With width 5
      // and sources 2 and 0, the rows starting at block + 10 and block + 0 are copied in that
      // order.
      const auto row = e.weights.begin() + block + source * width;
      pruned.weights.insert(pruned.weights.end(), row, row + width);
      if (!e.scales.empty()) pruned.scales.push_back(e.scales[e.scaleStart(last) + source]);
    }
    if (!e.scales.empty()) {
      // Scales stored after those of the output rows are carried over behind the shortened list.
      pruned.scales.insert(pruned.scales.end(), e.scales.begin() + e.scaleStart(last) + e.outputs(),
                           e.scales.end());
    }
    pruned.matrix = pruned.weights.size();
    // The resize to block also cut the trailing values, so they are put back after the new matrix
    // size has been recorded.
    pruned.weights.insert(pruned.weights.end(), e.weights.begin() + e.matrix, e.weights.end());
    pruned.sizes[last] = static_cast<uint16_t>(sources.size() + biasFlag(e.kinds[last]));
    e = std::move(pruned);
    return true;
  });
  return *out != nullptr ? 0 : 1;
}

}  // extern "C"
