// Wake-word nets: the int8 dot product, plain and accelerated, against OpenBLAS sdot and the
// machine's peak for the same multiply-add instructions (a loop that never leaves registers);
// and a 441-256-256-120 net per 10 ms frame in each weight form, the float pass against
// OpenBLAS sgemv on the same layers. Every anchor runs in the same binary.
//
// Rates: "MAC/s" counters are multiply-accumulates per second; "rtf" is the time of one
// frame over the 10 ms the frame lasts.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <random>
#include <vector>

#include "wakeword/frontend/wwe_dnn.h"

namespace {

constexpr double kFrameSeconds = 0.010;

struct Vectors {
  std::vector<int16_t> x;
  std::vector<int8_t> w;
  std::vector<float> xf, wf;
  explicit Vectors(size_t n) : x(n + 8), w(n + 8), xf(n), wf(n) {
    std::mt19937 random(5);
    for (auto& v : x) v = static_cast<int16_t>(random() % 8192);
    for (auto& v : w) v = static_cast<int8_t>(random());
    for (auto& v : xf) v = static_cast<float>(random() % 1000) / 1000.0f;
    for (auto& v : wf) v = static_cast<float>(random() % 1000) / 1000.0f - 0.5f;
  }
};

void macRate(benchmark::State& state, size_t macs) {
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(state.iterations() * macs),
                                               benchmark::Counter::kIsRate);
}

template <DotS16S8Fn kernel>
void BM_DotS16S8(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  Vectors v(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(v.x.data(), v.w.data(), n, 300));
    benchmark::ClobberMemory();
  }
  macRate(state, n);
}
BENCHMARK_TEMPLATE(BM_DotS16S8, dotS16S8)->Arg(441)->Arg(256);
BENCHMARK_TEMPLATE(BM_DotS16S8, dotS16S8Neon)->Arg(441)->Arg(256);

void BM_OpenBlasSdot(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Vectors v(static_cast<size_t>(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cblas_sdot(n, v.xf.data(), 1, v.wf.data(), 1));
    benchmark::ClobberMemory();
  }
  macRate(state, static_cast<size_t>(n));
}
BENCHMARK(BM_OpenBlasSdot)->Arg(441)->Arg(256);

void BM_DotF32(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  Vectors v(n);
  for (auto _ : state) benchmark::DoNotOptimize(dotF32(v.xf.data(), v.wf.data(), n));
  macRate(state, n);
}
void BM_DotF32Accelerated(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  Vectors v(n);
  for (auto _ : state) benchmark::DoNotOptimize(dotF32Neon(v.xf.data(), v.wf.data(), n));
  macRate(state, n);
}
BENCHMARK(BM_DotF32)->Arg(441);
BENCHMARK(BM_DotF32Accelerated)->Arg(441);

#if defined(__x86_64__)
// The peak of the accelerated int8 body's instructions: pmaddwd + paddd on eight independent
// register chains (8 MACs per pmaddwd), no loads.
// The accelerated int8 body's instructions (movdqa, pmaddwd, paddd: 8 MACs) on four
// independent register chains, written in assembly so that nothing else enters the loop.
void BM_PeakInt16MultiplyAdd(benchmark::State& state) {
  const uint64_t rounds = 4096;
  for (auto _ : state) {
    uint64_t left = rounds;
    asm volatile(
      "pcmpeqd %%xmm15, %%xmm15\n"
      "pcmpeqd %%xmm8, %%xmm8\n pcmpeqd %%xmm9, %%xmm9\n"
      "pcmpeqd %%xmm10, %%xmm10\n pcmpeqd %%xmm11, %%xmm11\n"
      "1:\n"
      "movdqa %%xmm15, %%xmm0\n pmaddwd %%xmm8, %%xmm0\n paddd %%xmm0, %%xmm4\n"
      "movdqa %%xmm15, %%xmm1\n pmaddwd %%xmm9, %%xmm1\n paddd %%xmm1, %%xmm5\n"
      "movdqa %%xmm15, %%xmm2\n pmaddwd %%xmm10, %%xmm2\n paddd %%xmm2, %%xmm6\n"
      "movdqa %%xmm15, %%xmm3\n pmaddwd %%xmm11, %%xmm3\n paddd %%xmm3, %%xmm7\n"
      "movdqa %%xmm15, %%xmm0\n pmaddwd %%xmm8, %%xmm0\n paddd %%xmm0, %%xmm4\n"
      "movdqa %%xmm15, %%xmm1\n pmaddwd %%xmm9, %%xmm1\n paddd %%xmm1, %%xmm5\n"
      "movdqa %%xmm15, %%xmm2\n pmaddwd %%xmm10, %%xmm2\n paddd %%xmm2, %%xmm6\n"
      "movdqa %%xmm15, %%xmm3\n pmaddwd %%xmm11, %%xmm3\n paddd %%xmm3, %%xmm7\n"
      "dec %0\n"
      "jnz 1b\n"
      : "+r"(left)
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm10", "xmm11", "xmm15", "cc");
  }
  macRate(state, rounds * 8 * 8);
}
BENCHMARK(BM_PeakInt16MultiplyAdd);
#endif

// ---- A net per frame ------------------------------------------------------------------------

const uint32_t kSizes[] = {441, 256, 256, 120};
const uint32_t kKinds[] = {3, 0, 0, 4};
const uint32_t kBias[] = {1, 1, 1, 0};
constexpr size_t kNetMacs = 441 * 255 + 256 * 255 + 256 * 120;

DnnFC* floatNet() {
  static DnnFC* net = dnnCreateF(4, kSizes, kKinds, kBias, 441);
  return net;
}

void frameRate(benchmark::State& state) {
  macRate(state, kNetMacs);
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NetFrame(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  DnnNet* f = dnnInitF(floatNet());
  DnnNet* net = kind == DNN_KIND_F ? dnnClone(f) : dnnConvert(f, kind);
  DnnAlignedC* aligned = nullptr;
  if (kind == DNN_KIND_ALIGNED_C) {
    // Models carry 8-byte rows for the acoustic model.
    aligned = dnnAlignedCRealign(static_cast<DnnAlignedC*>(dnnGetC(net, 0)), 3);
    dnnFree(net);
    net = dnnInitAlignedC(aligned);
  }
  static const char* const kLabels[] = {"int8", "float", "int16", "aligned int8, 8-byte rows", "int4"};
  state.SetLabel(kLabels[kind]);
  std::mt19937 random(2);
  std::vector<float> x(440);
  for (auto& v : x) v = static_cast<float>(random() % 2000) / 1000.0f - 1.0f;
  std::vector<int16_t> out(120);
  DnnVector in{1, x.data()};
  DnnVector o{0, out.data()};
  for (auto _ : state) benchmark::DoNotOptimize(dnnThink(net, &in, &o, nullptr));
  dnnFree(net);
  dnnFreeAlignedC(aligned);
  dnnFree(f);
  frameRate(state);
}
BENCHMARK(BM_NetFrame)->Arg(DNN_KIND_C)->Arg(DNN_KIND_ALIGNED_C)->Arg(DNN_KIND_S)->Arg(DNN_KIND_N)->Arg(DNN_KIND_F);

// The float pass's anchor: OpenBLAS sgemv over the same three weight matrices, with the
// same activations applied in a plain loop.
void BM_OpenBlasSgemvFrame(benchmark::State& state) {
  const DnnFC* net = floatNet();
  std::vector<float> a(441), b(256), c(256), y(120);
  for (auto& v : a) v = 0.5f;
  a[440] = 1.0f;
  const float* w1 = net->weights;
  const float* w2 = w1 + 441 * 255;
  const float* w3 = w2 + 256 * 255;
  auto sigmoid = [](float* v, int n) {
    for (int k = 0; k < n; ++k) v[k] = static_cast<float>(1.0 / (1.0 + std::exp(-double{v[k]})));
  };
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 255, 441, 1.0f, w1, 441, a.data(), 1, 0.0f, b.data(), 1);
    sigmoid(b.data(), 255);
    b[255] = 1.0f;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 255, 256, 1.0f, w2, 256, b.data(), 1, 0.0f, c.data(), 1);
    sigmoid(c.data(), 255);
    c[255] = 1.0f;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 120, 256, 1.0f, w3, 256, c.data(), 1, 0.0f, y.data(), 1);
    float sum = 0.0f;
    for (float& v : y) sum += (v = std::exp(v));
    for (float& v : y) v = std::log(v / sum);
    benchmark::DoNotOptimize(y.data());
  }
  frameRate(state);
}
BENCHMARK(BM_OpenBlasSgemvFrame);

}  // namespace

BENCHMARK_MAIN();
