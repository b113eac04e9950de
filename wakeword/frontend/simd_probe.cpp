// haveSIMD: one read of the processor description per process, under the engine's static
// mutex 4 (the net trainer shares it).

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "wakeword/core/wwe_cncr.h"
#include "wakeword/frontend/simd_probe.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

constexpr int kProbeMutex = 4;
constexpr const char* kCpuInfo = "/proc/cpuinfo";
constexpr unsigned kProbed = 1;
constexpr unsigned kVector = 2;    // ARM "neon", x86 "sse4_1"
constexpr unsigned kAdvanced = 4;  // ARM "vfpv4" or "asimd", x86 "fma"

std::atomic<unsigned> g_flags{0};
std::string g_path = kCpuInfo;

bool startsWith(const char* line, const char* prefix) {
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

unsigned probe(const char* path) {
  unsigned flags = kProbed;
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return flags;
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (startsWith(line, "Features")) {
      if (std::strstr(line, " neon ") != nullptr) flags |= kVector;
      if (std::strstr(line, " vfpv4 ") != nullptr || std::strstr(line, " asimd ") != nullptr) {
        flags |= kAdvanced;
      }
      break;
    }
    if (startsWith(line, "flags")) {
      if (std::strstr(line, " sse4_1 ") != nullptr) flags |= kVector;
      if (std::strstr(line, " fma ") != nullptr) flags |= kAdvanced;
      break;
    }
  }
  std::fclose(file);
  return flags;
}

struct Lock {
  Lock() : mutex(cncrMutexNew(kProbeMutex)) {
    if (mutex != nullptr) cncrMutexLock(mutex);
  }
  ~Lock() {
    if (mutex != nullptr) cncrMutexUnlock(mutex);
  }
  CncrMutex* mutex;
};

}  // namespace

namespace wwe::dnn {

void simdProbeReset(const char* cpuinfoPath) {
  Lock lock;
  g_path = cpuinfoPath != nullptr ? cpuinfoPath : kCpuInfo;
  g_flags = 0;
}

unsigned simdProbeFlags() {
  // After the probe the word only changes through a test reset: read it without the lock.
  unsigned flags = g_flags.load(std::memory_order_acquire);
  if (flags != 0) return flags;
  Lock lock;
  flags = g_flags.load(std::memory_order_relaxed);
  if (flags == 0) {
    flags = probe(g_path.c_str());
    g_flags.store(flags, std::memory_order_release);
  }
  return flags;
}

}  // namespace wwe::dnn

extern "C" {

int haveSIMD(void) {
  const unsigned flags = wwe::dnn::simdProbeFlags();
  if (flags <= kProbed) return 0;
  return (flags & kAdvanced) != 0 ? 2 : 1;
}

const char* simdAccelerationText(void) {
  return haveSIMD() != 0 ? "Using Neon acceleration" : "No SIMD acceleration";
}

}  // extern "C"
