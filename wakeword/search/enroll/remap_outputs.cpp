// Char nets whose outputs follow another names object: output i of the copy is the output of
// the net's own names whose state has the name of the other object's state i.

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/search_internal.h"

// Builds a new net whose output rows and scales are picked from the given net by state name,
// leaving the layers before them as they are. Names are matched first and memory is taken
// afterwards, so a name that is not found returns null with nothing to free. Several new outputs
// may draw on the same old one, and old outputs that no new state names are left out.
extern "C" CnnC* cnnCRemapOutputs(const CnnC* net, const Names* netNames, const Names* newNames) {
  if (net == nullptr || netNames == nullptr || newNames == nullptr) return nullptr;
  const uint32_t s0 = net->sizes[0], s1 = net->sizes[1], s2 = net->sizes[2];
  if (s2 != netNames->realStateCount) return nullptr;
  // The copying below relies on this layout: s1 * s0 weights first, then one row of s1 weights per
  // output; the scales likewise hold s1 values, then one per output.
  if (net->weightCount != s1 * s0 + s2 * s1 || net->scaleCount != s1 + s2) return nullptr;
  std::unordered_map<std::string, uint32_t> outputOf;
  for (uint32_t k = 0; k < s2; ++k) {
    const char* name = namesStateName(netNames, static_cast<uint16_t>(k));
    if (name != nullptr) outputOf.emplace(name, k);  // the first state of a name answers
  }
  const uint32_t outputs = newNames->realStateCount;
  std::vector<uint32_t> source(outputs);
  for (uint32_t i = 0; i < outputs; ++i) {
    const char* name = namesStateName(newNames, static_cast<uint16_t>(i));
    const auto found = name != nullptr ? outputOf.find(name) : outputOf.end();
    if (found == outputOf.end()) {
      std::fprintf(stderr, "Category not found\n");
      return nullptr;
    }
    source[i] = found->second;
  }
  CnnC* copy = cnnCClone(net);
  if (copy == nullptr) return nullptr;
  const int8_t* rows = net->weights + size_t{s1} * s0;
  auto* weights = static_cast<int8_t*>(memAlloc(size_t{s1} * s0 + size_t{outputs} * s1 + 1));
  auto* scales = static_cast<uint16_t*>(memAlloc((size_t{s1} + outputs) * sizeof(uint16_t) + 2));
  std::memcpy(weights, net->weights, size_t{s1} * s0);
  std::memcpy(scales, net->scales, size_t{s1} * sizeof(uint16_t));
  for (uint32_t i = 0; i < outputs; ++i) {
    std::memcpy(weights + size_t{s1} * s0 + size_t{i} * s1, rows + size_t{source[i]} * s1, s1);
    scales[s1 + i] = net->scales[s1 + source[i]];
  }
  // The clone's own arrays have the old output count, so they give way to the new ones, and the
  // sizes and counts must change with them.
  memFree(copy->weights);
  memFree(copy->scales);
  copy->weights = weights;
  copy->scales = scales;
  copy->sizes[2] = static_cast<uint16_t>(outputs);
  copy->weightCount = s1 * s0 + outputs * s1;
  copy->scaleCount = static_cast<uint16_t>(s1 + outputs);
  return copy;
}
