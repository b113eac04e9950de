// Wake-word engine core: SHA-1 against coreutils' sha1sum, stream copies through a "buffer"
// stream against memcpy, the circular buffer against memcpy, and the key/value store against
// std::map. Every anchor is measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "wakeword/core/wwe_core.h"

namespace {

// Times wake-word core routines next to baselines: hashing, stream copies, a ring of samples and
// string-keyed lookup. Each case prepares its input before its timed loop and reports bytes or
// items, so an engine case and its anchor can be compared as rates. Generated inputs come from
// fixed seeds, which keeps runs comparable. The file-based hash cases share one temporary file,
// created on first use by hashFile() and deleted by main() after the benchmarks have finished.
std::string randomBytes(size_t n) {
  std::mt19937 random(1);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// ---- SHA-1 ---------------------------------------------------------------------------------------

constexpr size_t kHashBytes = 64 << 20;

// Stays empty until hashFile() runs, so main() can tell whether there is anything to delete, for
// instance when a filter selected only the map cases.
std::string g_hashFilePath;  // removed at exit when a case wrote it

// One file for the file-based cases, written once per run.
const std::string& hashFile() {
  // The static initialiser runs on the first call only. Callers fetch the path before their timed
  // loop, so generating and writing the 64 MiB is not measured. The process id in the name keeps
  // two simultaneous runs from overwriting each other's file.
  static const std::string path = [] {
    std::string p = "/tmp/wakeword_core_bench_" + std::to_string(getpid()) + ".bin";
    g_hashFilePath = p;
    std::string bytes = randomBytes(kHashBytes);
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_Sha1Memory(benchmark::State& state) {
  std::string bytes = randomBytes(static_cast<size_t>(state.range(0)));
  // A SHA-1 digest is 20 bytes, so its hex form takes 40 characters plus the terminating NUL.
  char hex[41];
  for (auto _ : state) {
    // A hash context carries state from one update to the next, so each message starts with a new
    // one. Its creation is part of the measured time, which weighs more at 4096 bytes than at 1
    // MiB.
    Sha1Context* context = sha1New(nullptr);
    sha1Update(context, bytes.data(), bytes.size());
    sha1Hex(context, hex);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Memory)->Arg(4096)->Arg(1 << 20);

// The engine reading the file through a "file name" stream, as sha1sum reads it.
void BM_Sha1EngineFile(benchmark::State& state) {
  const std::string& path = hashFile();
  std::vector<char> chunk(64 * 1024);
  char hex[41];
  for (auto _ : state) {
    // Opening and releasing the stream belong to the iteration, because a stream that has been
    // read to its end yields nothing more to hash. The read loop below ends when a read returns 0,
    // and passes on just the n bytes received, which matters for a short last chunk.
    ByteStream* in = static_cast<ByteStream*>(rcRetain(wweStreamFromFileName(path.c_str(), "rb")));
    Sha1Context* context = sha1New(nullptr);
    while (size_t n = wweStreamRead(in, chunk.data(), 1, chunk.size())) sha1Update(context, chunk.data(), n);
    sha1Hex(context, hex);
    rcRelease(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kHashBytes);
}
BENCHMARK(BM_Sha1EngineFile)->Unit(benchmark::kMillisecond);

// Anchor: coreutils' sha1sum on the same file (process start included, about a millisecond).
void BM_Sha1sumFile(benchmark::State& state) {
  // Calling hashFile() here also makes sure the file exists before the first timed process starts.
  const std::string command = "sha1sum " + hashFile();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    char line[256];
    // Reads until end of file, so the digest has been printed before pclose() waits for the
    // process to exit. Both waits fall inside the manual time set below.
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
    }
    pclose(pipe);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kHashBytes);
}
BENCHMARK(BM_Sha1sumFile)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Streams -------------------------------------------------------------------------------------

// A memory stream copied into a "buffer" stream and from there into a memory area.
void BM_StreamCopyThroughBuffer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string source = randomBytes(n);
  std::string sink(n, '\0');
  for (auto _ : state) {
    ByteStream* in = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(source.data(), n, 0)));
    // The buffer must take the whole of n, since it is filled completely before anything is read
    // from it: both copies run one after the other on this thread.
    ByteStream* pipe = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(n, n)));
    ByteStream* out = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(sink.data(), n, 1)));
    wweStreamCopy(pipe, in, n);
    wweStreamCopy(out, pipe, n);
    rcRelease(in);
    rcRelease(pipe);
    rcRelease(out);
  }
  benchmark::DoNotOptimize(sink.data());
  // Counts n once although the bytes move twice. BM_MemcpyTwice counts the same way, so the two
  // rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StreamCopyThroughBuffer)->Arg(64 << 10)->Arg(1 << 20);

// Anchor: the same bytes moved twice with memcpy (in, then out).
void BM_MemcpyTwice(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string source = randomBytes(n);
  std::string middle(n, '\0');
  std::string sink(n, '\0');
  for (auto _ : state) {
    std::memcpy(middle.data(), source.data(), n);
    // Makes the compiler assume that memory was read and changed, so it cannot merge the two
    // copies into one or drop the first.
    benchmark::ClobberMemory();
    std::memcpy(sink.data(), middle.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyTwice)->Arg(64 << 10)->Arg(1 << 20);

// ---- Circular buffer -------------------------------------------------------------------------

// 16-bit samples in blocks of 160 (10 ms at 16 kHz) through a ring of 4096 with chunk 512.
void BM_BufferWriteRead(benchmark::State& state) {
  buffer* ring = static_cast<buffer*>(rcRetain(bufferNew(4096, 2, 512, BUFFER_DEFER)));
  std::vector<int16_t> in(160, 7), out(160);
  for (auto _ : state) {
    // Writes and reads the same number of elements per iteration, so completed calls leave no
    // growing backlog. The counts are elements, not bytes: 160 elements of 2 bytes make the 320
    // bytes reported per iteration.
    bufferWrite(ring, in.data(), in.size());
    bufferRead(ring, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  rcRelease(ring);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 160 * 2);
}
BENCHMARK(BM_BufferWriteRead);

void BM_BufferMemcpyAnchor(benchmark::State& state) {
  std::vector<int16_t> in(160, 7), middle(160), out(160);
  for (auto _ : state) {
    std::memcpy(middle.data(), in.data(), 320);
    benchmark::ClobberMemory();
    std::memcpy(out.data(), middle.data(), 320);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 160 * 2);
}
BENCHMARK(BM_BufferMemcpyAnchor);

// ---- Key/value store -----------------------------------------------------------------------------

// Dotted setting-like keys in random order.
std::vector<std::string> settingKeys(size_t n) {
  std::mt19937 random(2);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The random element number scatters the sort order and may repeat, while the index at the end
    // makes the key unique. A key looks like "task.elem17.setting:42". The shared beginning forces
    // comparisons to go past the first characters.
    keys.push_back("task.elem" + std::to_string(random() % 1000) + ".setting:" + std::to_string(i));
  }
  return keys;
}

void BM_KvStoreInsert(benchmark::State& state) {
  std::vector<std::string> keys = settingKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    KvStore* store = static_cast<KvStore*>(rcRetain(kvStoreNew()));
    for (const auto& key : keys) kvStoreSet(store, key.c_str(), nullptr, nullptr);
    // Tearing down the filled store is part of the iteration, as is the map's destructor in
    // BM_StdMapInsert.
    rcRelease(store);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KvStoreInsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_StdMapInsert(benchmark::State& state) {
  std::vector<std::string> keys = settingKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::map<std::string, void*> map;
    for (const auto& key : keys) map[key] = nullptr;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdMapInsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_KvStoreLookup(benchmark::State& state) {
  std::vector<std::string> keys = settingKeys(static_cast<size_t>(state.range(0)));
  KvStore* store = static_cast<KvStore*>(rcRetain(kvStoreNew()));
  for (const auto& key : keys) kvStoreSet(store, key.c_str(), nullptr, nullptr);
  // Looks keys up in an order unrelated to insertion. BM_StdMapLookup uses the same seeds for keys
  // and shuffle, so both containers answer the same sequence, and the keys asked for are the ones
  // inserted.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  for (auto _ : state) {
    for (const auto& key : keys) {
      void* value;
      benchmark::DoNotOptimize(kvStoreGet(store, key.c_str(), &value));
    }
  }
  rcRelease(store);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KvStoreLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_StdMapLookup(benchmark::State& state) {
  std::vector<std::string> keys = settingKeys(static_cast<size_t>(state.range(0)));
  std::map<std::string, void*> map;
  for (const auto& key : keys) map[key] = nullptr;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  for (auto _ : state) {
    for (const auto& key : keys) benchmark::DoNotOptimize(map.find(key));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdMapLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN() because the temporary file has to be deleted after
// the last case. An unknown argument returns before any case can have created it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_hashFilePath.empty()) std::remove(g_hashFilePath.c_str());
  return 0;
}
