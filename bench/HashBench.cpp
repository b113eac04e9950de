// MD5 and SHA-256 throughput over a large file, with coreutils md5sum and sha256sum hashing
// the same file (from the page cache) in the same run as the anchor.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/Md5.h"
#include "common/Sha256.h"

using namespace velmora::quillwren;

namespace {
constexpr size_t kFileSize = 256 << 20;

const std::string& largeFile() {
  static const std::string path = [] {
    std::string file = bench::scratchDirectory() + "/large";
    std::mt19937_64 random(1);
    std::vector<uint64_t> chunk(1 << 17);
    FILE* out = std::fopen(file.c_str(), "wb");
    for (size_t written = 0; written < kFileSize; written += chunk.size() * 8) {
      for (uint64_t& word : chunk) word = random();
      std::fwrite(chunk.data(), 8, chunk.size(), out);
    }
    std::fclose(out);
    return file;
  }();
  return path;
}

// Reads the file in 1 MiB pieces as a daemon reader would and hashes them.
template <class Hash>
void hashFile(benchmark::State& state) {
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    int fd = ::open(largeFile().c_str(), O_RDONLY);
    Hash hash;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) hash.update(buffer.data(), size_t(n));
    ::close(fd);
    if constexpr (std::is_same_v<Hash, Md5>) {
      benchmark::DoNotOptimize(hash.hexDigest());
    } else {
      uint8_t digest[Sha256::kDigestSize];
      hash.digest(digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void coreutils(benchmark::State& state, const char* tool) {
  std::string command = std::string(tool) + " " + largeFile() + " > /dev/null";
  for (auto _ : state) bench::runOrDie(command);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_Md5File(benchmark::State& state) { hashFile<Md5>(state); }
void BM_Md5sumAnchor(benchmark::State& state) { coreutils(state, "md5sum"); }
void BM_Sha256File(benchmark::State& state) { hashFile<Sha256>(state); }
void BM_Sha256sumAnchor(benchmark::State& state) { coreutils(state, "sha256sum"); }

// The HMAC of a WAMP challenge (about 200 bytes of JSON text) under a 32-byte key.
void BM_HmacSha256Challenge(benchmark::State& state) {
  uint8_t key[32] = {1, 2, 3};
  std::vector<uint8_t> challenge(200, 'c');
  uint8_t out[Sha256::kDigestSize];
  for (auto _ : state) {
    hmacSha256(key, sizeof key, challenge.data(), challenge.size(), out);
    benchmark::DoNotOptimize(out);
  }
}
}  // namespace

// Wall time throughout: the anchors run in child processes.
BENCHMARK(BM_Md5File)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Md5sumAnchor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Sha256File)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Sha256sumAnchor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_HmacSha256Challenge);

BENCHMARK_MAIN();
