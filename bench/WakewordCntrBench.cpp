// Wake-word engine core: packing, unpacking and cloning a deep net of 1 MiB of weights through
// the container format, against memcpy of the same bytes (the anchor, measured in the same
// run), and definition lookup by name against std::map.

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wakeword/core/wwe_core.h"

namespace {

constexpr uint32_t kWeights = 1 << 20;

const Cntr_Def* dnnDef() {
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "dnn/cC", &def);
  return def;
}

// A net of 1 MiB of weights with a few layers; the weights dominate the packed form.
DnnCC* makeNet() {
  auto* net = static_cast<DnnCC*>(memAlloc(sizeof(DnnCC)));
  std::memset(net, 0, sizeof *net);
  net->layerCount = 4;
  net->scaleCount = 1024;
  net->weightCount = kWeights;
  Cntr_Alloc(nullptr, dnnDef(), net, 0);
  for (uint32_t k = 0; k < kWeights; ++k) net->weights[k] = static_cast<int8_t>(k * 31);
  for (uint32_t k = 0; k < net->scaleCount; ++k) net->scales[k] = static_cast<uint16_t>(k);
  return net;
}

void freeNet(void* net) {
  Cntr_Free(nullptr, dnnDef(), net);
  memFree(net);
}

void BM_PackNet(benchmark::State& state) {
  DnnCC* net = makeNet();
  uint32_t size = 0;
  Cntr_PackedSize(nullptr, dnnDef(), net, &size);
  std::vector<unsigned char> out(size);
  for (auto _ : state) {
    size_t index = 0;
    Cntr_Pack(nullptr, dnnDef(), net, out.data(), &index);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  freeNet(net);
}
BENCHMARK(BM_PackNet);

void BM_UnpackNet(benchmark::State& state) {
  DnnCC* net = makeNet();
  uint32_t size = 0;
  Cntr_PackedSize(nullptr, dnnDef(), net, &size);
  std::vector<unsigned char> packed(size);
  size_t written = 0;
  Cntr_Pack(nullptr, dnnDef(), net, packed.data(), &written);
  for (auto _ : state) {
    ptrdiff_t index = 0;
    void* back = Cntr_Unpack(nullptr, dnnDef(), nullptr, packed.data(), packed.size(), &index);
    benchmark::DoNotOptimize(back);
    freeNet(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  freeNet(net);
}
BENCHMARK(BM_UnpackNet);

void BM_CloneNet(benchmark::State& state) {
  DnnCC* net = makeNet();
  for (auto _ : state) {
    void* copy = Cntr_Clone(nullptr, dnnDef(), net);
    benchmark::DoNotOptimize(copy);
    freeNet(copy);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWeights);
  freeNet(net);
}
BENCHMARK(BM_CloneNet);

// Anchor: copying the same number of bytes.
void BM_MemcpyAnchor(benchmark::State& state) {
  std::vector<unsigned char> from(kWeights + 2048, 7);
  std::vector<unsigned char> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * from.size());
}
BENCHMARK(BM_MemcpyAnchor);

void BM_DefFind(benchmark::State& state) {
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  size_t k = 0;
  for (auto _ : state) {
    const Cntr_Def* def = nullptr;
    Cntr_DefFind(nullptr, defs[k++ % count]->name, &def);
    benchmark::DoNotOptimize(def);
  }
}
BENCHMARK(BM_DefFind);

// Anchor: the same names in a std::map.
void BM_DefFindMapAnchor(benchmark::State& state) {
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  std::map<std::string, const Cntr_Def*> map;
  for (size_t n = 0; n < count; ++n) map[defs[n]->name] = defs[n];
  size_t k = 0;
  for (auto _ : state) {
    auto it = map.find(defs[k++ % count]->name);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_DefFindMapAnchor);

}  // namespace

BENCHMARK_MAIN();
