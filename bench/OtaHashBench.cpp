// The update package's MD5 as the OTA manager computes it (the file read in 64-byte blocks
// through a buffered stream), against coreutils md5sum hashing the same 256 MiB file (from
// the page cache) in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "ota/OtaManager.h"

using namespace velmora::quillwren;

namespace {
constexpr size_t kPackageSize = 256 << 20;

const std::string& package() {
  static const std::string path = [] {
    std::string file = bench::scratchDirectory() + "/package.swu";
    std::mt19937_64 random(3);
    std::vector<uint64_t> chunk(1 << 17);
    FILE* out = std::fopen(file.c_str(), "wb");
    for (size_t written = 0; written < kPackageSize; written += chunk.size() * 8) {
      for (uint64_t& word : chunk) word = random();
      std::fwrite(chunk.data(), 8, chunk.size(), out);
    }
    std::fclose(out);
    return file;
  }();
  return path;
}

void BM_PackageHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ota::OtaManager::packageHash(package()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPackageSize));
}

void BM_Md5sumAnchor(benchmark::State& state) {
  const std::string command = "md5sum " + package() + " > /dev/null";
  for (auto _ : state) bench::runOrDie(command);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPackageSize));
}
}  // namespace

// Wall time: the anchor runs in a child process.
BENCHMARK(BM_PackageHash)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Md5sumAnchor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
