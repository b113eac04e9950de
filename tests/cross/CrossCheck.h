#pragma once
// What the self-checking programs of the ARM cross checks (run-cross-check.sh) share, built
// without a test framework: a failed check is printed and counted, and the program's exit
// status says whether any failed.

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cross {

inline int& failures() {
  static int count = 0;
  return count;
}

inline void check(bool ok, const char* what, long detail = 0) {
  if (!ok) {
    std::printf("FAILED %s (%ld)\n", what, detail);
    ++failures();
  }
}

inline uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The last line and the exit status.
inline int finish() {
  std::printf(failures() == 0 ? "ok\n" : "%d failures\n", failures());
  return failures() == 0 ? 0 : 1;
}

}  // namespace cross
