// The pump's subnormal guard without a test framework, for the armhf cross build run under qemu
// as well as this machine: inside the guard a subnormal product is zero, outside it is not, and
// the caller's whole floating-point mode (here a rounding mode of its own, and a guard of its
// own around a nested one) is what it was once the guard is gone. Prints the control register
// first, then what must be the same on every processor. Exit status 1 on a failed check.

#include <cfenv>
#include <cinttypes>
#include <cstdio>

#include "dsp-runtime/FlushSubnormals.h"
#include "tests/cross/CrossCheck.h"

namespace {

using cross::bits;
using cross::check;
using velmora::dsp::FloatControlWord;
using velmora::dsp::FlushSubnormals;

// 1e-39 (subnormal) halved, through memory so that the compiler cannot fold it.
uint32_t halfOfSubnormal() {
  volatile float tiny = 1e-39f;
  volatile float half = 0.5f;
  volatile float product = tiny * half;
  return bits(product);
}

// 2^-126 (the smallest normal) times 1 - 2^-24: a subnormal result from normal operands.
uint32_t subnormalFromNormals() {
  volatile float smallest = 1.17549435e-38f;
  volatile float justUnderOne = 0.99999994f;
  volatile float product = smallest * justUnderOne;
  return bits(product);
}

void report(const char* what, uint32_t value) { std::printf("%s %08" PRIx32 "\n", what, value); }

}  // namespace

int main() {
  std::printf("control word %016" PRIx64 " flush bits %016" PRIx64 "\n", FloatControlWord(),
              velmora::dsp::FLUSH_SUBNORMAL_BITS);
  check(velmora::dsp::FLUSH_SUBNORMAL_BITS != 0, "the guard knows this processor's flush bits");

  report("before the guard", halfOfSubnormal());
  check(halfOfSubnormal() != 0, "a subnormal product before the guard");
  const uint64_t callerMode = FloatControlWord();
  {
    const FlushSubnormals flush;
    report("inside the guard", halfOfSubnormal());
    report("inside the guard, from normal operands", subnormalFromNormals());
    check(halfOfSubnormal() == 0, "a subnormal product flushed inside the guard");
    check(subnormalFromNormals() == 0, "a subnormal result of normal operands flushed inside the guard");
  }
  // Read before anything is computed again: arithmetic sets the register's sticky status flags.
  check(FloatControlWord() == callerMode, "the caller's mode back after the guard");
  report("after the guard", halfOfSubnormal());
  check(halfOfSubnormal() != 0, "a subnormal product after the guard");

  // A caller with a rounding mode of its own keeps it; one that flushes already keeps flushing
  // after a nested guard.
  check(std::fesetround(FE_TOWARDZERO) == 0, "rounding towards zero set");
  const uint64_t towardZero = FloatControlWord();
  {
    const FlushSubnormals outer;
    {
      const FlushSubnormals inner;
      check(std::fegetround() == FE_TOWARDZERO, "the caller's rounding inside the guard");
    }
    report("after a nested guard, inside the outer one", halfOfSubnormal());
    check(halfOfSubnormal() == 0, "still flushed after a nested guard");
  }
  check(FloatControlWord() == towardZero, "the caller's rounding mode back after the guard");
  check(std::fegetround() == FE_TOWARDZERO, "rounding towards zero after the guard");
  std::fesetround(FE_TONEAREST);

  return cross::finish();
}
