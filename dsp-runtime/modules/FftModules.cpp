// FFT module classes: complex transforms, real-input transforms and their inverses, in fract32 on
// the library's block-floating-point FFT and in float on the float FFT plans. Each transforms
// every channel of its input once per block, one channel at a time through its scratch wire;
// the transform size follows from the wire's block size. Spectra of real transforms carry the
// N/2 + 1 bins 0 ... N/2 on a complex wire of block size N + 2.
//
// Sizes: fract32 transforms take powers of two up to 1024 points, float ones 4 ... 16384; any
// other size fails the module's creation. Float plans are made once per size and kind for the
// whole process (creation runs under the runtime lock) and kept for its life.

#include <array>
#include <bit>
#include <memory>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/FftKernels.h"
#include "dsp-runtime/kernels/FloatFft.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace fft_modules {
namespace {

constexpr uint32_t FRACT_MAX_POINTS = 1024;
constexpr int32_t NEGATE = int32_t(0x80000000);  // -1.0: the Q31 rules make -(-1.0) 0x7FFFFFFF
constexpr int32_t INVERSE = -1;

enum class Transform : uint8_t { Complex, Real, RealInverse };

bool powerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The transform size of a module: from its input, or from its output for the float inverse.
uint32_t sizeOf(const ModuleCall& call, Transform t, bool fromOutput) {
  const uint32_t b = fromOutput ? call.out(0).blockSize : call.in(0).blockSize;
  switch (t) {
    case Transform::Complex: return b / 2;
    case Transform::Real: return b;
    case Transform::RealInverse: return b >= 2 ? b - 2 : 0;
  }
  return 0;
}

// ---- Float plans, one per size and kind for the process ---------------------------------------

constexpr uint32_t PLAN_SLOTS = 14;  // slot i holds size 2^(i + 1); slot 0 unused

FloatFftPlan* cachedPlan(FloatFftKind kind, uint32_t n) {
  static std::array<std::unique_ptr<FloatFftPlan>, PLAN_SLOTS> complexPlans, realPlans;
  if (n < uint32_t(FloatFftPlan::MIN_SIZE) || n > uint32_t(FloatFftPlan::MAX_SIZE) || !powerOfTwo(n)) return nullptr;
  auto& slot = (kind == FloatFftKind::Complex ? complexPlans : realPlans)[std::countr_zero(n) - 1];
  if (!slot) slot = FloatFftPlan::create(kind, int32_t(n));
  return slot.get();
}

FloatFftKind kindOf(Transform t) { return t == Transform::Complex ? FloatFftKind::Complex : FloatFftKind::Real; }

// ---- Shapes -------------------------------------------------------------------------------------

struct Shape {
  uint32_t n;         // transform size
  uint32_t channels;  // of the input, and of the output
};

// Words each side of a transform holds per channel.
uint32_t inputWords(Transform t, uint32_t n) { return t == Transform::Complex ? 2 * n : t == Transform::Real ? n : n + 2; }
uint32_t outputWords(Transform t, uint32_t n) { return t == Transform::Complex ? 2 * n : t == Transform::Real ? n + 2 : n; }

struct Fft {
  Transform transform;
  bool isFloat;
  uint32_t publicWords;
};

// Scratch words of one channel.
uint32_t scratchWords(const Fft& f, uint32_t n) {
  if (!f.isFloat || f.transform == Transform::Complex) return 2 * n;
  return f.transform == Transform::Real ? n : n + 2;
}

Shape shapeOf(const ModuleCall& call, const Fft& f) {
  const bool fromOutput = f.isFloat && f.transform == Transform::RealInverse;
  return {sizeOf(call, f.transform, fromOutput), call.in(0).channels};
}

template <const Fft& F>
int32_t prepare(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1 || ScratchCount(call) < 1) return DSP_OUT_OF_RANGE;
  const Shape s = shapeOf(call, F);
  const bool sizeOk = F.isFloat ? cachedPlan(kindOf(F.transform), s.n) != nullptr
                                : powerOfTwo(s.n) && s.n <= FRACT_MAX_POINTS &&
                                      (F.transform == Transform::Complex || s.n >= 2);
  if (!sizeOk) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  if (out.channels != in.channels || in.blockSize < inputWords(F.transform, s.n) ||
      out.blockSize < outputWords(F.transform, s.n) || ScratchWire(call, 0).words() < scratchWords(F, s.n)) {
    return DSP_OUT_OF_RANGE;
  }
  if (!F.isFloat) return DSP_OK;
  // The record {size index, buffer reference} and the working buffer.
  const uint64_t working = F.transform == Transform::Complex ? 2 * uint64_t(s.n) : uint64_t(s.n) + 2;
  const uint32_t preference = F.transform == Transform::Complex ? PREFER_HEAP_1_3_2 : PREFER_HEAP_3_2;
  if (int32_t status = AllocatePrivateArray(call, 0, 2, preference); status != DSP_OK) return status;
  if (int32_t status = AllocatePrivateArray(call, 1, working, preference); status != DSP_OK) return status;
  uint32_t* record = call.array<uint32_t>(0, 2);
  record[0] = uint32_t(std::countr_zero(s.n) - 1);
  record[1] = call.module().words()[ModuleInstance::PUBLIC_BASE + F.publicWords + 1];
  return DSP_OK;
}

// ---- fract32 ------------------------------------------------------------------------------------

// Left shifts saturate exactly; right shifts are arithmetic.
int32_t shiftSaturated(int32_t x, int32_t e) {
  if (e <= 0) return x >> std::min(-e, 31);
  const int64_t y = int64_t(x) * (int64_t(1) << std::min(e, 32));
  return int32_t(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
}

// The forward transform of the scratch points; answers the block exponent.
int32_t transformFract(int32_t* scratch, uint32_t n) {
  FftFractBitReverse(scratch, int32_t(2 * n));
  return FftFractScaled(scratch, int32_t(n));
}

void negateImaginary(int32_t* scratch, uint32_t points) {
  VecScaleFract(scratch + 1, 2, scratch + 1, 2, NEGATE, 0, int32_t(points));
}

bool complexFract(const ModuleCall& call) {
  const Shape s = shapeOf(call, {Transform::Complex, false, 2});
  const int32_t c2 = int32_t(2 * s.channels);
  const bool inverse = call.intWord(0) == INVERSE;
  int32_t* scratch = ScratchWire(call, 0).fracts();
  for (uint32_t c = 0; c < s.channels; ++c) {
    const int32_t* in = call.in(0).fracts() + 2 * c;
    int32_t* out = call.out(0).fracts() + 2 * c;
    VecCopy2Ch(in, c2, scratch, 2, int32_t(s.n));
    if (inverse) {
      VecScaleFract(scratch, 1, scratch, 1, call.intWord(1), 0, int32_t(2 * s.n));
      negateImaginary(scratch, s.n);
    }
    const int32_t e = transformFract(scratch, s.n);
    if (inverse) negateImaginary(scratch, s.n);
    VecShiftFract(scratch, 2, out, c2, e, int32_t(s.n));
    VecShiftFract(scratch + 1, 2, out + 1, c2, e, int32_t(s.n));
  }
  return true;
}

bool realFract(const ModuleCall& call) {
  const Shape s = shapeOf(call, {Transform::Real, false, 0});
  const uint32_t half = s.n / 2;
  const int32_t c2 = int32_t(2 * s.channels);
  int32_t* scratch = ScratchWire(call, 0).fracts();
  for (uint32_t c = 0; c < s.channels; ++c) {
    int32_t* out = call.out(0).fracts() + 2 * c;
    VecCopy(call.in(0).fracts() + c, int32_t(s.channels), scratch, 2, int32_t(s.n));
    VecFillWord(scratch + 1, 2, 0, int32_t(s.n));
    const int32_t e = transformFract(scratch, s.n);
    VecShiftFract(scratch, 2, out, c2, e, int32_t(half));
    VecShiftFract(scratch + 1, 2, out + 1, c2, e, int32_t(half));
    out[uint64_t(half) * c2] = shiftSaturated(scratch[2 * half], e);
    out[uint64_t(half) * c2 + 1] = shiftSaturated(scratch[2 * half + 1], e);
  }
  return true;
}

bool realInverseFract(const ModuleCall& call) {
  const Shape s = shapeOf(call, {Transform::RealInverse, false, 1});
  const uint32_t half = s.n / 2;
  const int32_t c2 = int32_t(2 * s.channels);
  int32_t* scratch = ScratchWire(call, 0).fracts();
  for (uint32_t c = 0; c < s.channels; ++c) {
    const int32_t* in = call.in(0).fracts() + 2 * c;
    VecFillWord(scratch, 1, 0, int32_t(2 * s.n));
    VecCopy2Ch(in, c2, scratch, 2, int32_t(half + 1));
    // The upper half is the conjugate mirror of the lower one.
    if (half >= 2) {
      for (uint32_t k = 1; k < half; ++k) {
        scratch[2 * (s.n - k)] = scratch[2 * k];
        scratch[2 * (s.n - k) + 1] = scratch[2 * k + 1];
      }
      negateImaginary(scratch + 2 * (half + 1), half - 1);
    }
    VecScaleFract(scratch, 1, scratch, 1, call.intWord(0), 0, int32_t(2 * s.n));
    negateImaginary(scratch, s.n);
    const int32_t e = transformFract(scratch, s.n);
    VecShiftFract(scratch, 2, call.out(0).fracts() + c, int32_t(s.channels), e, int32_t(s.n));
  }
  return true;
}

// ---- float --------------------------------------------------------------------------------------

template <Transform T>
bool floatTransform(const ModuleCall& call) {
  const Fft f{T, true, 0};
  const Shape s = shapeOf(call, f);
  FloatFftPlan* plan = cachedPlan(kindOf(T), s.n);
  float* working = call.array<float>(1, T == Transform::Complex ? 2 * uint64_t(s.n) : uint64_t(s.n) + 2);
  if (!plan || !working) return false;
  const int32_t c2 = int32_t(2 * s.channels), c1 = int32_t(s.channels);
  float* scratch = ScratchWire(call, 0).floats();
  // One channel is read where it lies; more are gathered into the scratch wire first.
  const bool gather = s.channels > 1;
  const float* in = call.in(0).floats();
  for (uint32_t c = 0; c < s.channels; ++c) {
    if (T == Transform::Complex) {
      if (gather) VecCopy2Ch(in + 2 * c, c2, scratch, 2, int32_t(s.n));
      if (call.intWord(0) == INVERSE) {
        plan->backward(gather ? scratch : in, working);
      } else {
        plan->forward(gather ? scratch : in, working);
      }
      VecCopy2Ch(working, 2, call.out(0).floats() + 2 * c, c2, int32_t(s.n));
    } else if (T == Transform::Real) {
      if (gather) VecCopy(in + c, c1, scratch, 1, int32_t(s.n));
      plan->realForward(gather ? scratch : in, working);
      VecCopy2Ch(working, 2, call.out(0).floats() + 2 * c, c2, int32_t(s.n / 2 + 1));
    } else {
      if (gather) VecCopy2Ch(in + 2 * c, c2, scratch, 2, int32_t(s.n / 2 + 1));
      plan->realBackward(gather ? scratch : in, working);
      VecCopy(working, 1, call.out(0).floats() + c, c1, int32_t(s.n));
    }
  }
  return true;
}

constexpr Fft COMPLEX_FRACT{Transform::Complex, false, 2};
constexpr Fft COMPLEX_FLOAT{Transform::Complex, true, 1};
constexpr Fft REAL_FRACT{Transform::Real, false, 0};
constexpr Fft REAL_FLOAT{Transform::Real, true, 0};
constexpr Fft INVERSE_FRACT{Transform::RealInverse, false, 1};
constexpr Fft INVERSE_FLOAT{Transform::RealInverse, true, 0};

// Plans are kept for the process: the reset call has nothing to drop.
int32_t keepPlans(const ModuleCall&, uint32_t) { return DSP_OK; }

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

constexpr ModuleClass ROWS[] = {
    {0xBEEF0CCD, 2, 0, Guarded<complexFract>, BYPASS, nullptr, prepare<COMPLEX_FRACT>},
    {0xBEEF0CCE, 1, 2, Guarded<floatTransform<Transform::Complex>>, BYPASS, GuardedSet<keepPlans>,
     prepare<COMPLEX_FLOAT>},
    {0xBEEF0CF4, 0, 0, Guarded<realFract>, BYPASS, nullptr, prepare<REAL_FRACT>},
    {0xBEEF0CF5, 0, 2, Guarded<floatTransform<Transform::Real>>, BYPASS, GuardedSet<keepPlans>, prepare<REAL_FLOAT>},
    {0xBEEF0D08, 1, 0, Guarded<realInverseFract>, BYPASS, nullptr, prepare<INVERSE_FRACT>},
    {0xBEEF0D09, 0, 2, Guarded<floatTransform<Transform::RealInverse>>, BYPASS, GuardedSet<keepPlans>,
     prepare<INVERSE_FLOAT>},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace fft_modules

std::span<const ClassRecord> FftClasses() { return fft_modules::RECORDS; }

}  // namespace velmora::dsp::modules
