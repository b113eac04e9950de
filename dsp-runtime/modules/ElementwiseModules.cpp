// Element-wise functions: one row per class naming the function (a single-precision C library
// call, an expression over one, or a vector kernel) and its arity, 1 -> 1, 2 -> 1 or 1 -> 2.
// Every class works on the words all its wires hold (n = channels x block size when the layout
// gives them one shape) in index order; output words beyond that are zeroed, and a wire of no
// words is never written. No class keeps state; the two fract32 classes with a parameter read it
// from public word 0 at every block.

#include <math.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace elementwise_modules {
namespace {

// The word views the row functions take: raw words, the row knowing their type.
using UnaryFn = void (*)(const uint32_t* x, uint32_t* y, int32_t n, int32_t parameter);
using BinaryFn = void (*)(const uint32_t* a, const uint32_t* b, uint32_t* y, int32_t n);
using SplitFn = void (*)(const uint32_t* x, uint32_t* y0, uint32_t* y1, int32_t n);

const float* floats(const uint32_t* w) { return reinterpret_cast<const float*>(w); }
float* floats(uint32_t* w) { return reinterpret_cast<float*>(w); }
const int32_t* fracts(const uint32_t* w) { return reinterpret_cast<const int32_t*>(w); }
int32_t* fracts(uint32_t* w) { return reinterpret_cast<int32_t*>(w); }

template <float (*F)(float)>
void perElement(const uint32_t* x, uint32_t* y, int32_t n, int32_t) {
  for (int32_t k = 0; k < n; ++k) floats(y)[k] = F(floats(x)[k]);
}

template <float (*F)(float, float)>
void perPair(const uint32_t* a, const uint32_t* b, uint32_t* y, int32_t n) {
  for (int32_t k = 0; k < n; ++k) floats(y)[k] = F(floats(a)[k], floats(b)[k]);
}

// Kernels of the (src, stride, dst, stride, n) and (src, dst, n) forms.
template <void (*K)(const float*, int32_t, float*, int32_t, int32_t)>
void stridedKernel(const uint32_t* x, uint32_t* y, int32_t n, int32_t) {
  K(floats(x), 1, floats(y), 1, n);
}
template <void (*K)(const float*, float*, int32_t)>
void plainKernel(const uint32_t* x, uint32_t* y, int32_t n, int32_t) {
  K(floats(x), floats(y), n);
}
template <void (*K)(const int32_t*, int32_t, int32_t*, int32_t, int32_t)>
void fractKernel(const uint32_t* x, uint32_t* y, int32_t n, int32_t) {
  K(fracts(x), 1, fracts(y), 1, n);
}
template <void (*K)(const int32_t*, int32_t, int32_t*, int32_t, int32_t, int32_t)>
void fractKernelWithParameter(const uint32_t* x, uint32_t* y, int32_t n, int32_t parameter) {
  K(fracts(x), 1, fracts(y), 1, parameter, n);
}

float tenToThe(float x) { return expf(x * 2.3025851f); }
float log10ByLn(float x) { return logf(x) * 0.4342945f; }
float log2ByLn(float x) { return logf(x) * 1.442695f; }
float square(float x) { return x * x; }
float powOfMagnitude(float a, float b) { return powf(fabsf(a), b); }
float undb10(float x) { return expf(x * 0.23025851f); }

// 2^-126: below it (zero, subnormals) and NaN the decibel forms give their floor.
constexpr float SMALLEST_NORMAL = 0x1p-126f;

float db10(float x) {
  const float a = fabsf(x);
  return a >= SMALLEST_NORMAL ? logf(a) * DB10_PER_LN : DB10_FLOOR;
}

// 2^i for i in the normal exponent range, built from its bits: a product with it is scalbnf's
// result without a library call.
float powerOfTwo(int i) { return std::bit_cast<float>(uint32_t(i + 127) << 23); }

// log2 from the exponent and the mantissa polynomial, fused in the polynomial's own order. The
// split of a normal float is frexpf's, read from its bits; infinity goes through frexpf.
float db10Fast(float x) {
  const float a = fabsf(x);
  if (!(a >= SMALLEST_NORMAL)) return DB10_FLOOR;
  int exponent = 0;
  float m = 0.0f;
  if (std::isfinite(a)) {
    const uint32_t bits = std::bit_cast<uint32_t>(a);
    m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F000000u);
    exponent = int(bits >> 23) - 126;
  } else {
    m = frexpf(a, &exponent);
  }
  const float tail = float(exponent) + LOG2_POLY[3];
  return std::fma(std::fma(std::fma(LOG2_POLY[0], m, LOG2_POLY[1]), m, LOG2_POLY[2]), m, tail) * DB10_PER_OCTAVE;
}

// 2^t split into whole and fraction; the power-of-two polynomial of the fraction scaled by the
// whole as scalbnf scales it. Beyond +-300 octaves the result is 0 or infinity whatever the
// fraction, so the whole part is held there before it becomes an int.
float undb10Fast(float x) {
  const float t = x * OCTAVES_PER_DB10;
  const float whole = floorf(t);
  const float f = t - whole;
  float p = POW2_POLY[0];
  for (int k = 1; k < 6; ++k) p = std::fma(p, f, POW2_POLY[k]);
  if (std::isnan(whole)) return p;
  const int i = int(std::clamp(whole, -300.0f, 300.0f));
  // Within the normal exponents the product is exact or rounds (to a subnormal, or to
  // infinity) just as scalbnf does.
  return i >= -126 && i <= 127 ? p * powerOfTwo(i) : scalbnf(p, i);
}

void scaleByPowerOfTwo(const uint32_t* a, const uint32_t* b, uint32_t* y, int32_t n) {
  for (int32_t k = 0; k < n; ++k) floats(y)[k] = scalbnf(floats(a)[k], fracts(b)[k]);
}

void mantissaAndExponent(const uint32_t* x, uint32_t* y0, uint32_t* y1, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    int exponent = 0;
    floats(y0)[k] = frexpf(floats(x)[k], &exponent);
    fracts(y1)[k] = exponent;
  }
}

void fractionAndWhole(const uint32_t* x, uint32_t* y0, uint32_t* y1, int32_t n) {
  for (int32_t k = 0; k < n; ++k) floats(y0)[k] = modff(floats(x)[k], &floats(y1)[k]);
}

enum class Arity : uint8_t { Unary, Binary, Split };

struct Elementwise {
  uint32_t classId;
  Arity arity;
  UnaryFn unary = nullptr;
  BinaryFn binary = nullptr;
  SplitFn split = nullptr;
  uint16_t publicWords = 0;  // 1: public word 0 is the unary function's parameter
};

constexpr Elementwise unary(uint32_t classId, UnaryFn fn, uint16_t publicWords = 0) {
  return {classId, Arity::Unary, fn, nullptr, nullptr, publicWords};
}
constexpr Elementwise binary(uint32_t classId, BinaryFn fn) { return {classId, Arity::Binary, nullptr, fn}; }
constexpr Elementwise split(uint32_t classId, SplitFn fn) { return {classId, Arity::Split, nullptr, nullptr, fn}; }

constexpr Elementwise FUNCTIONS[] = {
    unary(0xBEEF082B, stridedKernel<VecAbs>),
    unary(0xBEEF0851, perElement<acosf>),
    unary(0xBEEF0852, perElement<asinf>),
    unary(0xBEEF0853, perElement<atanf>),
    binary(0xBEEF0854, perPair<atan2f>),  // input 0 the ordinate, input 1 the abscissa
    unary(0xBEEF0855, perElement<cosf>),
    unary(0xBEEF0856, perElement<coshf>),
    unary(0xBEEF0857, perElement<sinf>),
    unary(0xBEEF0858, perElement<sinhf>),
    unary(0xBEEF0859, perElement<tanf>),
    unary(0xBEEF085A, perElement<tanhf>),
    unary(0xBEEF0830, perElement<expf>),
    unary(0xBEEF083B, perElement<tenToThe>),
    unary(0xBEEF0835, perElement<logf>),
    unary(0xBEEF0836, perElement<log10ByLn>),
    unary(0xBEEF0837, perElement<log2ByLn>),
    binary(0xBEEF083A, perPair<powOfMagnitude>),
    binary(0xBEEF0832, perPair<fmodf>),
    unary(0xBEEF083F, stridedKernel<VecSqrtAbs>),
    unary(0xBEEF0840, perElement<square>),
    unary(0xBEEF083C, stridedKernel<VecReciprocal>),
    split(0xBEEF0833, mantissaAndExponent),
    split(0xBEEF0838, fractionAndWhole),
    binary(0xBEEF0834, scaleByPowerOfTwo),  // input 1 holds int32 exponents
    unary(0xBEEF0846, perElement<db10>),
    unary(0xBEEF0847, perElement<db10Fast>),
    unary(0xBEEF0848, plainKernel<VecDb20>),
    unary(0xBEEF0849, plainKernel<VecDb20Approx>),
    unary(0xBEEF084A, perElement<undb10>),
    unary(0xBEEF084B, perElement<undb10Fast>),
    unary(0xBEEF084C, plainKernel<VecUndb20>),
    unary(0xBEEF084D, plainKernel<VecUndb20Approx>),
    unary(0xBEEF0880, fractKernel<VecAbsFract>),
    unary(0xBEEF08CF, fractKernel<VecSqrtFract>),
    unary(0xBEEF0898, fractKernel<VecLog10Fract>),
    unary(0xBEEF08B1, fractKernelWithParameter<VecReciprocalFract>, 1),  // q integer bits
    unary(0xBEEF08C2, fractKernelWithParameter<VecShiftFract>, 1),       // shift count
};
constexpr size_t COUNT = std::size(FUNCTIONS);

bool apply(const Elementwise& f, const ModuleCall& call) {
  const uint32_t ins = f.arity == Arity::Binary ? 2 : 1, outs = f.arity == Arity::Split ? 2 : 1;
  if (call.inputs() < ins || call.outputs() < outs) return false;
  const uint32_t n = CommonWordsOfPins(call);
  switch (f.arity) {
    case Arity::Unary: f.unary(call.in(0).data, call.out(0).data, int32_t(n), f.publicWords ? call.intWord(0) : 0); break;
    case Arity::Binary: f.binary(call.in(0).data, call.in(1).data, call.out(0).data, int32_t(n)); break;
    case Arity::Split: f.split(call.in(0).data, call.out(0).data, call.out(1).data, int32_t(n)); break;
  }
  for (uint32_t k = 0; k < call.outputs(); ++k) ZeroTail(call.out(k), n);
  return true;
}

template <size_t I>
bool elementwiseBody(const ModuleCall& call) {
  return apply(FUNCTIONS[I], call);
}

// The rows, one per entry of the table above.
template <size_t... I>
struct RowTable {
  static constexpr ModuleClass ROWS[] = {ModuleClass{FUNCTIONS[I].classId, FUNCTIONS[I].publicWords, 0,
                                                     Guarded<elementwiseBody<I>>, GUARDED_GENERIC_BYPASS}...};
};
template <size_t... I>
constexpr RowTable<I...> rowTableOf(std::index_sequence<I...>) {
  return {};
}
using Rows = decltype(rowTableOf(std::make_index_sequence<COUNT>{}));
constexpr auto RECORDS = RecordsOf<Rows::ROWS, COUNT>();

}  // namespace
}  // namespace elementwise_modules

std::span<const ClassRecord> ElementwiseClasses() { return elementwise_modules::RECORDS; }

}  // namespace velmora::dsp::modules
