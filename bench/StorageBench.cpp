// Settings write latency against the disk's own synchronous write latency (dd oflag=sync,
// measured in the same run) and an in-place synchronous write, and the image cache with 5000 entries: hit latency against a
// plain read of the same file, and the index rebuild at start-up against a plain
// listing-and-stat of the directory.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "bench/BenchSupport.h"
#include "common/Log.h"
#include "common/Md5.h"
#include "storage/FilesystemWithTimestampCache.h"
#include "storage/LruCache.h"
#include "storage/StorageClient.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::storage;

namespace {
constexpr int kImages = 5000;
constexpr size_t kImageBytes = 8 * 1024;  // a cover-art thumbnail
constexpr int kDdWrites = 100;

std::string imageKey(int i) {
  Md5 md5;
  std::string uri = "com.velmora.get_thumbnail_image" + std::to_string(i);
  md5.update(uri.data(), uri.size());
  return md5.hexDigest();
}

const std::string& imageDirectory() {
  static const std::string path = [] {
    std::string dir = bench::scratchDirectory() + "/images";
    FilesystemWithTimestampCache cache(dir);
    std::vector<uint8_t> image(kImageBytes, 0x42);
    for (int i = 0; i < kImages; ++i) cache.set(imageKey(i), image);
    return dir;
  }();
  return path;
}

void BM_SetString(benchmark::State& state) {
  StorageClient settings(bench::scratchDirectory() + "/settings", false);
  for (auto _ : state) settings.setString("paired_devices/0", "AA:BB:CC:DD:EE:FF", true, std::chrono::system_clock::now());
}

// What a single synchronous write of a small block costs on this disk.
void BM_DdSyncWriteAnchor(benchmark::State& state) {
  std::string command = "dd if=/dev/zero of=" + bench::scratchDirectory() + "/dd bs=512 count=" +
                        std::to_string(kDdWrites) + " oflag=sync conv=notrunc status=none";
  for (auto _ : state) bench::runOrDie(command);
  state.counters["per_write"] =
      benchmark::Counter(kDdWrites, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same value written in place (truncate, synchronous write, set the times): no rename
// and no directory sync, but a crash in between leaves an empty value.
void BM_InPlaceSyncWriteAnchor(benchmark::State& state) {
  std::string path = bench::scratchDirectory() + "/in-place";
  std::string value = "AA:BB:CC:DD:EE:FF\n";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, value.data(), value.size()));
    timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
}

void BM_ImageCacheHit(benchmark::State& state) {
  LruCache cache(std::make_unique<FilesystemWithTimestampCache>(imageDirectory()), 52428800);
  std::vector<std::string> keys;
  for (int i = 0; i < kImages; ++i) keys.push_back(imageKey(i));
  std::mt19937 random(3);
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(keys[random() % kImages]));
}

void BM_PlainFileReadAnchor(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < kImages; ++i) paths.push_back(imageDirectory() + "/" + imageKey(i));
  std::vector<uint8_t> buffer(kImageBytes);
  std::mt19937 random(3);
  for (auto _ : state) {
    int fd = ::open(paths[random() % kImages].c_str(), O_RDONLY);
    benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
    ::close(fd);
  }
}

void BM_ImageCacheRebuild(benchmark::State& state) {
  imageDirectory();
  for (auto _ : state) {
    LruCache cache(std::make_unique<FilesystemWithTimestampCache>(imageDirectory()), 52428800);
    benchmark::DoNotOptimize(cache.size());
  }
}

// readdir and one stat per file: the least any rebuild from file times has to do.
void BM_ListAndStatAnchor(benchmark::State& state) {
  for (auto _ : state) {
    DIR* dir = ::opendir(imageDirectory().c_str());
    struct stat info;
    while (const dirent* entry = ::readdir(dir)) benchmark::DoNotOptimize(::fstatat(::dirfd(dir), entry->d_name, &info, 0));
    ::closedir(dir);
  }
}
}  // namespace

BENCHMARK(BM_SetString)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DdSyncWriteAnchor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InPlaceSyncWriteAnchor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageCacheHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainFileReadAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageCacheRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAndStatAnchor)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  setLogThreshold(LOG_ERROR);  // the caches' debug lines would time the log, not the cache
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
