#pragma once
// The processor probe behind haveSIMD, with the seam the tests use: the file it reads and a
// reset of its once-per-process cache.

namespace wwe::dnn {

// Points the probe at another file (nullptr: "/proc/cpuinfo") and forgets the cached result.
void simdProbeReset(const char* cpuinfoPath);

// The cached flags word: bit 0 probed, bit 1 the basic vector unit, bit 2 the richer one.
unsigned simdProbeFlags();

}  // namespace wwe::dnn
