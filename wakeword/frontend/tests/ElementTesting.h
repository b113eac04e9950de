#pragma once
// Helpers of the element tests: the layer installed, model data wrapped as Objects, seeded
// nets, and runs of a task over bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/tests/Owned.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_fcontext.h"

namespace wwe::element::testing {

using wwe::testing::Graph;
using wwe::testing::Owned;
using wwe::testing::Task;

// The layer's definitions and element types registered, with the engine's test types.
inline void installLayer() {
  wwe::testing::registerEngineTestTypes();
  ASSERT_EQ(wweFrontendInstall(), 0);
  ASSERT_EQ(dfRegisterAll(), 0);
}

// A new Object (count 0) owning `data` of container `name`.
inline CntrObject* wrap(const char* name, void* data) {
  const Cntr_Def* def = nullptr;
  EXPECT_EQ(Cntr_DefFind(nullptr, name, &def), 0) << name;
  return def != nullptr ? Cntr_ObjCreate(nullptr, def, data) : nullptr;
}

// An int8 net from a seeded float net: linear inputs with a bias unit, sigmoid hidden layers
// with bias units, log-softmax outputs.
inline DnnCC* seededNet(const std::vector<uint32_t>& sizes, uint32_t seed) {
  std::vector<uint32_t> kinds(sizes.size(), 0), bias(sizes.size(), 1);
  kinds.front() = 3;
  kinds.back() = 4;
  bias.back() = 0;
  auto f = wwe::dnn::testing::seeded(sizes, kinds, bias, seed);
  return dnnFToC(f.get());
}

// A "dnn/cC/array" of copies of the given nets (NULL entries stay empty).
inline DnnCCArray* netArray(const std::vector<const DnnCC*>& nets) {
  auto* array = static_cast<DnnCCArray*>(memAlloc(sizeof(DnnCCArray)));
  array->count = static_cast<uint32_t>(nets.size());
  array->nets = static_cast<DnnCC*>(memAlloc(nets.size() * sizeof(DnnCC)));
  std::memset(array->nets, 0, nets.size() * sizeof(DnnCC));
  for (size_t k = 0; k < nets.size(); ++k) {
    if (nets[k] == nullptr) continue;
    DnnCC* copy = dnnCopyC(nets[k]);
    array->nets[k] = *copy;
    memFree(copy);
  }
  return array;
}

// A "fcontext/def" on the engine heap.
inline FcontextDef* contextDef(int32_t dim, int32_t left, int32_t right,
                               const std::vector<FcontextPipe>& blocks, int32_t capacity = 0) {
  auto* def = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
  def->frameDim = dim;
  def->left = left;
  def->right = right;
  int32_t need = dim * (left + right + 1);
  for (const FcontextPipe& b : blocks) need = std::max(need, b.dimOut * b.framesOut);
  def->capacity = capacity != 0 ? capacity : need;
  def->blockCount = static_cast<int32_t>(blocks.size());
  def->blocks = nullptr;
  if (!blocks.empty()) {
    def->blocks = static_cast<FcontextPipe*>(memAlloc(blocks.size() * sizeof(FcontextPipe)));
    std::memcpy(def->blocks, blocks.data(), blocks.size() * sizeof(FcontextPipe));
  }
  return def;
}

struct RunResult {
  int rc;
  std::string output;
  std::string text;
};

// Feeds `input` to channel "in", collects channel "out" and runs the task.
inline RunResult run(DataFlow* task, const std::string& input, const char* in = "in",
                     const char* out = "out") {
  Owned<ByteStream> sink(wweStreamFromBuffer(1024, 1 << 26));
  EXPECT_EQ(dfSetChannelStream(task, DF_INPUT, in,
                               wweStreamFromMemory(const_cast<char*>(input.data()), input.size(), 0)),
            0);
  EXPECT_EQ(dfSetChannelStream(task, DF_OUTPUT, out, sink), 0);
  int rc = dfRun(task);
  return {rc, wwe::testing::drainStream(sink), dfErrorDetail(task)};
}

template <typename T>
std::string bytesOf(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <typename T>
std::vector<T> valuesOf(const std::string& bytes) {
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// Random Q12 feature values in [-2, 2).
inline std::vector<int16_t> randomFrames(size_t count, uint32_t seed) {
  std::vector<int16_t> values(count);
  uint32_t state = seed * 2654435761u + 1;
  for (int16_t& v : values) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(state >> 16) % 16384 - 8192);
  }
  return values;
}

}  // namespace wwe::element::testing
