#pragma once
// Subnormal floats flushed to zero, in and out, while a pump runs; the caller's setting is put
// back afterwards. A filter or smoother decaying in silence (a quiet echo reference, muted
// microphones) otherwise settles into subnormal values, and every operation on them takes many
// times as long: the voice layout took twice its usual time per block in digital silence.

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace velmora::dsp {

// This thread's floating-point control register: MXCSR on x86, FPSCR on 32-bit ARM with a
// floating-point unit, FPCR on 64-bit ARM; 0 (and nothing set) elsewhere.
inline uint64_t FloatControlWord() {
#if defined(__SSE__) || defined(__x86_64__)
  return _mm_getcsr();
#elif defined(__aarch64__)
  uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
#elif defined(__arm__) && defined(__ARM_FP)
  uint32_t fpscr;
  asm volatile("vmrs %0, fpscr" : "=r"(fpscr) : : "memory");
  return fpscr;
#else
  return 0;
#endif
}

inline void SetFloatControlWord([[maybe_unused]] uint64_t word) {
#if defined(__SSE__) || defined(__x86_64__)
  _mm_setcsr(uint32_t(word));
#elif defined(__aarch64__)
  asm volatile("msr fpcr, %0" : : "r"(word) : "memory");
#elif defined(__arm__) && defined(__ARM_FP)
  asm volatile("vmsr fpscr, %0" : : "r"(uint32_t(word)) : "memory");
#endif
}

// The control register bits that flush subnormal results and operands to zero.
#if defined(__SSE__) || defined(__x86_64__)
inline constexpr uint64_t FLUSH_SUBNORMAL_BITS = (1u << 15) | (1u << 6);  // MXCSR.FTZ, MXCSR.DAZ
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP))
inline constexpr uint64_t FLUSH_SUBNORMAL_BITS = uint64_t(1) << 24;  // FPCR.FZ, FPSCR.FZ
#else
inline constexpr uint64_t FLUSH_SUBNORMAL_BITS = 0;
#endif

class FlushSubnormals {
 public:
  FlushSubnormals() : saved_(FloatControlWord()) { SetFloatControlWord(saved_ | FLUSH_SUBNORMAL_BITS); }
  ~FlushSubnormals() { SetFloatControlWord(saved_); }
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;

 private:
  uint64_t saved_;
};

}  // namespace velmora::dsp
