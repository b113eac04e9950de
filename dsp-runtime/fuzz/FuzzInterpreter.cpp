// libFuzzer target: tuning packets from outside, run through the interpreter.
//
// Input: byte 0 picks the packet buffer's size and whether checksums are made right (most
// packets would fail the checksum otherwise); byte 1 bit 0 pumps the layouts afterwards; then
// little-endian words, cut into packets by their length fields. The buffer is exactly as large
// as chosen, so the sanitizer sees any access past it; the heaps are the runtime's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/TuningInterpreter.h"
#include "dsp-runtime/fuzz/FuzzSupport.h"

using namespace velmora::dsp;

namespace {
constexpr uint32_t CAPACITIES[] = {3, 4, 5, 8, 16, 64, 264, 4105};
uint64_t g_packets = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::prepareRuntime();
  std::atexit([] { std::fprintf(stderr, "tuning packets run: %llu\n", static_cast<unsigned long long>(g_packets)); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t capacity = CAPACITIES[data[0] % std::size(CAPACITIES)];
  const bool fixChecksums = (data[0] & 0x80) == 0;
  const bool pump = data[1] & 1;
  const std::vector<uint32_t> words = fuzzing::wordsOf(data + 2, size - 2);

  RuntimeInstance& instance = fuzzing::freshInstance();
  std::vector<uint32_t> buffer(capacity);
  ScopedPacketBuffer installed(buffer.data(), capacity);
  for (size_t at = 0; at < words.size();) {
    // A packet takes the words its length names (at least one, at most what is left).
    const size_t length = std::min<size_t>(std::max<uint32_t>(words[at] >> 16, 1), words.size() - at);
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy_n(words.begin() + std::ptrdiff_t(at), std::min<size_t>(length, capacity), buffer.begin());
    if (fixChecksums && length >= 2 && length <= capacity) {
      buffer[length - 1] = 0;
      for (size_t i = 0; i + 1 < length; ++i) buffer[length - 1] ^= buffer[i];
    }
    ExecuteTuningPacket(instance);
    ++g_packets;
    if (pump) PumpLayoutsByDividers(instance);
    at += length;
  }
  return 0;
}
