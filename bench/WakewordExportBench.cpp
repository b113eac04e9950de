// DSP export: the deep-net data file (V20) of a net of 256 KiB of weights for a packed-byte
// target, as binary data and as C source, against memcpy of the binary form's bytes (the
// anchor, measured in the same run).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/export/wwe_export.h"

namespace {

// Layers 512 -> 256 -> 256 -> 128 (with bias units): about 256 Ki weights.
struct Net {
  std::vector<uint16_t> sizes{513, 257, 257, 128};
  std::vector<uint8_t> kinds{0x83, 0x80, 0x80, 0x04};
  std::vector<uint16_t> scales;
  std::vector<int8_t> weights;
  DnnCC net{};
  ImfccddC features{};
  Net() {
    const uint32_t count = 256 * 513 + 256 * 257 + 128 * 257;
    weights.resize(count);
    for (uint32_t k = 0; k < count; ++k) weights[k] = static_cast<int8_t>(k * 31);
    scales.assign(256 + 256 + 128, 3000);
    net = DnnCC{4, static_cast<uint16_t>(scales.size()), count, sizes.data(), kinds.data(), scales.data(), weights.data()};
  }
};

std::string drain(ByteStream* s) {
  std::string bytes;
  char piece[65536];
  for (size_t n; (n = wweStreamRead(s, piece, 1, sizeof piece)) != 0;) bytes.append(piece, n);
  return bytes;
}

void exportNet(benchmark::State& state, bool source) {
  Net n;
  size_t bytes = 0;
  for (auto _ : state) {
    ByteStream* out = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1 << 20, 1 << 26)));
    char version[DSP_VERSION_SIZE];
    deepOutputDnn("pc38", "", &n.net, nullptr, 0, nullptr, source ? nullptr : out, source ? out : nullptr,
                  &n.features, 0, version);
    bytes = drain(out).size();
    rcRelease(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n.weights.size()));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_ExportNetBinary(benchmark::State& state) { exportNet(state, false); }
void BM_ExportNetSource(benchmark::State& state) { exportNet(state, true); }

// The anchor: copying the binary form's bytes once.
void BM_MemcpyAnchor(benchmark::State& state) {
  Net n;
  std::vector<char> from(n.weights.size() + 4096, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n.weights.size()));
}

BENCHMARK(BM_ExportNetBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportNetSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
