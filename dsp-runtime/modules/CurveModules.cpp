// Static curves held in the module: polynomials (float, and fract32 with a derived shift),
// piecewise polynomials on breakpoints (fract32 and float with host-written segment records, and
// a float Hermite spline whose set function derives the records), and a table looked up on a
// linear, log2 or exp2 axis, interpolated or nearest.
//
// N and Pmax size the arrays at creation and stay what the memory was made for: set refuses other
// values and writes the allocated ones back. P, the breakpoints in use, must lie in 2 ... Pmax;
// set refuses anything else and writes back the nearest value in range, and a block run with a P
// rewritten out of range is refused (zeros out).

#include <math.h>

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/CurveKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace curve_modules {
namespace {

// Far beyond any curve a layout holds, small enough that 4 x Pmax words stay a modest array.
constexpr int32_t MAX_POINTS = 1 << 20;

bool sameShape(const ModuleCall& call) {
  return call.inputs() >= 1 && call.outputs() >= 1 && call.in(0).words() == call.out(0).words();
}

// ---- Polynomials ----------------------------------------------------------------------------
// 0x084F words: 0 N; private 0 coefficients (N floats, highest power first).
// 0x08A8 words: 0 N, 1 shift (derived); private 0 host coefficients (N floats), 1 fract32 copies.

bool floatPolynomial(const ModuleCall& call) {
  const uint32_t n = call.word(0);
  const float* coefficients = call.array<float>(0, n);
  if (!coefficients || !sameShape(call)) return false;
  const WireBuffer& in = call.in(0);
  VecPolynomial(in.floats(), 1, call.out(0).floats(), 1, int32_t(n), coefficients, int32_t(in.words()));
  return true;
}

int32_t setFloatPolynomial(const ModuleCall& call, uint32_t) { return HoldWord(call, 0, uint32_t(call.allocated(0))); }

bool fractPolynomial(const ModuleCall& call) {
  const uint32_t n = call.word(0);
  const int32_t* coefficients = call.array<int32_t>(1, n);
  if (!coefficients || !sameShape(call)) return false;
  const WireBuffer& in = call.in(0);
  // The shift is derived, but the host can rewrite it: the kernel takes any count, held to +-64.
  VecPolynomialFract(in.fracts(), 1, call.out(0).fracts(), 1, int32_t(n), coefficients, ShiftWord(call.word(1)),
                     int32_t(in.words()));
  return true;
}

int32_t setFractPolynomial(const ModuleCall& call, uint32_t) {
  const int32_t status = HoldWord(call, 0, uint32_t(call.allocated(0)));
  const uint32_t n = call.word(0);
  const float* host = call.array<float>(0, n);
  int32_t* fract = call.array<int32_t>(1, n);
  if (!host || !fract) return DSP_OUT_OF_RANGE;
  const int32_t shift = LargestExponent(host, n);
  call.word(1) = uint32_t(shift);
  ScaleToFract(host, fract, n, shift);
  return status;
}

template <uint32_t Arrays>
int32_t preparePolynomial(const ModuleCall& call) {
  const int32_t n = call.intWord(0);
  if (!sameShape(call) || n < 0 || n > MAX_POINTS) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArrays(call, Arrays, uint32_t(n), ARRAY_PREFERENCE);
}

// ---- Piecewise curves -----------------------------------------------------------------------
// Words: 0 Pmax, 1 P, then words the process does not read. Private 0 breakpoints (Pmax (x, y)
// pairs), 1 segment records (RecordWords x (Pmax - 1) words).

constexpr uint32_t WORD_CAPACITY = 0, WORD_IN_USE = 1, WORD_MODE = 2;

uint32_t capacity(const ModuleCall& call) { return uint32_t(call.allocated(0) / 2); }

// P when it lies in 2 ... Pmax (0 otherwise).
uint32_t pointsInUse(const ModuleCall& call) {
  const uint32_t p = call.word(WORD_IN_USE);
  return p >= 2 && p <= capacity(call) ? p : 0;
}

int32_t holdPiecewiseSizes(const ModuleCall& call) {
  int32_t status = HoldWord(call, WORD_CAPACITY, capacity(call));
  const int32_t p = call.intWord(WORD_IN_USE);
  if (p < 2 || uint32_t(p) > capacity(call)) status = HoldWord(call, WORD_IN_USE, p < 2 ? 2 : capacity(call));
  return status;
}

template <typename T, uint32_t RecordWords>
struct Piecewise {
  const T* points;
  T* records;
  int32_t segments;
};

template <typename T, uint32_t RecordWords>
bool openPiecewise(const ModuleCall& call, Piecewise<T, RecordWords>& curve) {
  const uint32_t p = pointsInUse(call);
  if (p == 0 || !sameShape(call)) return false;
  curve.points = call.array<T>(0, 2 * uint64_t(p));
  curve.records = call.array<T>(1, uint64_t(RecordWords) * (p - 1));
  curve.segments = int32_t(p - 1);
  return curve.points && curve.records;
}

template <typename T, uint32_t RecordWords, void (*Kernel)(const T*, const T*, int32_t, const T*, T*, int32_t)>
bool piecewise(const ModuleCall& call) {
  Piecewise<T, RecordWords> curve;
  if (!openPiecewise(call, curve)) return false;
  const WireBuffer& in = call.in(0);
  Kernel(reinterpret_cast<const T*>(in.data), curve.points, curve.segments, curve.records,
         reinterpret_cast<T*>(call.out(0).data), int32_t(in.words()));
  return true;
}

int32_t setHostPiecewise(const ModuleCall& call, uint32_t) { return holdPiecewiseSizes(call); }

template <uint32_t RecordWords>
int32_t preparePiecewise(const ModuleCall& call) {
  const int32_t pmax = call.intWord(WORD_CAPACITY), p = call.intWord(WORD_IN_USE);
  if (!sameShape(call) || pmax < 2 || pmax > MAX_POINTS || p < 2 || p > pmax) return DSP_OUT_OF_RANGE;
  if (int32_t status = AllocatePrivateArray(call, 0, 2 * uint64_t(pmax), ARRAY_PREFERENCE); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, 1, uint64_t(RecordWords) * (pmax - 1), ARRAY_PREFERENCE);
}

// Spline records (a, b, d) per segment. Interpolation mode 2 gives straight segments; any other
// mode a Hermite cubic with tangents from the mean angle of the neighbouring slopes, flat at
// every local extremum of the data, the end tangents reflected. Two points in use make one
// straight segment. A zero-width segment is flat at its left point (the process never lands
// inside it), so no record keeps a stale curve.
constexpr uint32_t STRAIGHT_SEGMENTS = 2;

float interiorTangent(float u, float v) {
  if (!(u * v >= 0.0f)) return 0.0f;  // opposite signs, or not a number
  if (u == v) return u;
  if (u == 0.0f || v == 0.0f) return 0.0f;
  return tanf((atanf(u) + atanf(v)) / 2.0f);
}

void buildSpline(const float* xy, uint32_t p, bool straight, float* records) {
  auto slope = [xy](uint32_t k) {
    const float h = xy[2 * k + 2] - xy[2 * k];
    return h != 0.0f ? (xy[2 * k + 3] - xy[2 * k + 1]) / h : 0.0f;
  };
  const uint32_t segments = p - 1;
  if (straight || p == 2) {
    for (uint32_t k = 0; k < segments; ++k) {
      records[3 * k] = records[3 * k + 1] = 0.0f;
      records[3 * k + 2] = slope(k);
    }
    return;
  }
  auto tangent = [&](uint32_t k) {
    if (k == 0) return 2.0f * slope(0) - interiorTangent(slope(0), slope(1));
    if (k == p - 1) return 2.0f * slope(p - 2) - interiorTangent(slope(p - 3), slope(p - 2));
    return interiorTangent(slope(k - 1), slope(k));
  };
  float t0 = tangent(0);
  for (uint32_t k = 0; k < segments; ++k) {
    const float t1 = tangent(k + 1);
    const float h = xy[2 * k + 2] - xy[2 * k];
    float* r = records + 3 * k;
    if (h == 0.0f) {
      r[0] = r[1] = r[2] = 0.0f;
    } else {
      const float inverse = 1.0f / h;
      const float dy = xy[2 * k + 3] - xy[2 * k + 1];
      r[2] = t0;
      r[1] = (3.0f * dy * inverse - (2.0f * t0 + t1)) * inverse;
      r[0] = (2.0f * -dy * inverse + (t0 + t1)) * inverse * inverse;
    }
    t0 = t1;
  }
}

int32_t setSpline(const ModuleCall& call, uint32_t) {
  const int32_t status = holdPiecewiseSizes(call);
  Piecewise<float, 3> curve;
  const uint32_t p = pointsInUse(call);
  curve.points = call.array<float>(0, 2 * uint64_t(p));
  curve.records = call.array<float>(1, 3 * uint64_t(p - 1));
  if (p == 0 || !curve.points || !curve.records) return DSP_OUT_OF_RANGE;
  buildSpline(curve.points, p, call.word(WORD_MODE) == STRAIGHT_SEGMENTS, curve.records);
  return status;
}

// ---- Table lookup ---------------------------------------------------------------------------
// Words: 0 N, 1 axis (0 log2, 1 exp2, other linear), 2 interpolate, 3 lower x, 4 upper x, 5 lower
// mapped, 6 upper mapped, 7 step (derived, not read), 8 scale (derived). Private 0 the table.

enum TableWord : uint32_t { N = 0, AXIS, INTERPOLATE, LOWER, UPPER, LOWER_MAPPED, UPPER_MAPPED, STEP, SCALE };
constexpr uint32_t LOG_AXIS = 0, EXP_AXIS = 1;
constexpr float LOG2_PER_LOG10 = 3.321928f;
// The members of the words the derived ones follow from: the axis and the two bounds.
constexpr uint32_t TABLE_SET_MASK = (1u << (8 + AXIS)) | (1u << (8 + LOWER)) | (1u << (8 + UPPER));

int32_t setTable(const ModuleCall& call, uint32_t mask) {
  const int32_t status = HoldWord(call, N, uint32_t(call.allocated(0)));
  if (!(mask & TABLE_SET_MASK)) return status;
  const float last = float(int32_t(call.word(N)) - 1);
  const float lower = call.floatWord(LOWER), upper = call.floatWord(UPPER);
  switch (call.word(AXIS)) {
    case LOG_AXIS:
      call.setFloatWord(LOWER_MAPPED, log10f(lower) * LOG2_PER_LOG10);
      call.setFloatWord(UPPER_MAPPED, log10f(upper) * LOG2_PER_LOG10);
      call.setFloatWord(STEP, (log10f(upper) - log10f(lower)) / last);
      call.setFloatWord(SCALE, last / (call.floatWord(UPPER_MAPPED) - call.floatWord(LOWER_MAPPED)));
      break;
    case EXP_AXIS:
      call.setFloatWord(LOWER_MAPPED, powf(2.0f, lower));
      call.setFloatWord(UPPER_MAPPED, powf(2.0f, upper));
      call.setFloatWord(SCALE, last / (call.floatWord(UPPER_MAPPED) - call.floatWord(LOWER_MAPPED)));
      break;
    default: call.setFloatWord(SCALE, last / (upper - lower)); break;
  }
  return status;
}

struct Lookup {
  const float* table;
  uint32_t n;
  bool interpolate;

  // A position from words the host may have written anything into: held inside the table (NaN
  // at its start), so no entry outside it is ever read.
  float at(float position) const {
    const float last = float(n - 1);
    if (!(position >= 0.0f)) position = 0.0f;
    if (position > last) position = last;
    if (!interpolate) return table[uint32_t(floorf(std::fma(1.0f, position, 0.5f)))];
    const uint32_t i = std::min(uint32_t(floorf(position)), n - 1);
    if (i + 1 >= n) return table[n - 1];
    const float f = position - float(i);
    return std::fma(table[i + 1], f, table[i] * (1.0f - f));
  }
};

bool tableLookup(const ModuleCall& call) {
  const uint32_t n = call.word(N);
  const float* table = call.array<float>(0, n);
  if (!table || n == 0 || !sameShape(call)) return false;
  const Lookup lookup{table, n, call.word(INTERPOLATE) != 0};
  const uint32_t axis = call.word(AXIS);
  const float lowerMapped = call.floatWord(LOWER_MAPPED), scale = call.floatWord(SCALE);
  float lo = call.floatWord(LOWER), hi = call.floatWord(UPPER);
  if (axis == LOG_AXIS) {
    lo = lowerMapped;
    hi = call.floatWord(UPPER_MAPPED);
  }
  const float* x = call.in(0).floats();
  float* y = call.out(0).floats();
  for (uint32_t k = 0, words = call.in(0).words(); k < words; ++k) {
    float u = x[k], position = 0.0f;
    if (axis == LOG_AXIS) u = log10f(fabsf(u)) * LOG2_PER_LOG10;
    if (axis == EXP_AXIS) u = fabsf(u);
    if (u <= lo) {
      y[k] = table[0];
      continue;
    }
    if (u >= hi) {
      y[k] = table[n - 1];
      continue;
    }
    switch (axis) {
      case LOG_AXIS: position = (u - lowerMapped) * scale; break;
      case EXP_AXIS: position = (powf(2.0f, u) - lowerMapped) * scale; break;
      default: position = (u - lo) * scale; break;
    }
    y[k] = lookup.at(position);
  }
  return true;
}

int32_t prepareTable(const ModuleCall& call) {
  const int32_t n = call.intWord(N);
  if (!sameShape(call) || n < 1 || n > MAX_POINTS) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint32_t(n), ARRAY_PREFERENCE);
}

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

constexpr ModuleClass ROWS[] = {
    {0xBEEF084F, 1, 1, Guarded<floatPolynomial>, BYPASS, GuardedSet<setFloatPolynomial>, preparePolynomial<1>},
    {0xBEEF08A8, 2, 2, Guarded<fractPolynomial>, BYPASS, GuardedSet<setFractPolynomial>, preparePolynomial<2>},
    {0xBEEF08D3, 5, 2, Guarded<piecewise<int32_t, 4, PiecewiseFract>>, BYPASS, GuardedSet<setHostPiecewise>,
     preparePiecewise<4>},
    {0xBEEF08D0, 3, 2, Guarded<piecewise<float, 4, PiecewiseCubic>>, BYPASS, GuardedSet<setHostPiecewise>,
     preparePiecewise<4>},
    {0xBEEF0FFC, 3, 2, Guarded<piecewise<float, 3, PiecewiseHermite>>, BYPASS, GuardedSet<setSpline>,
     preparePiecewise<3>},
    {0xBEEF0D40, 9, 1, Guarded<tableLookup>, BYPASS, GuardedSet<setTable>, prepareTable},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace curve_modules

std::span<const ClassRecord> CurveClasses() { return curve_modules::RECORDS; }

}  // namespace velmora::dsp::modules
