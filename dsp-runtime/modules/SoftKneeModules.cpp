// Soft-knee curves and table lookups, element by element: two straight lines through (a, a)
// joined by a quadratic over a - k ... a + k (by slopes, or by ratios whose reciprocals are the
// slopes), a two-dimensional table read with bilinear interpolation over inputs in -1 ... 1, and
// integer-indexed tables whose index is held inside the table.
//
// Table sizes are fixed at creation: set refuses another size and writes the allocated one back;
// a block run with a size rewritten beyond the table is refused (zeros out).

#include <math.h>

#include <algorithm>
#include <cmath>

#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace soft_knee_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;
// Far beyond any table a layout holds; keeps N x N well inside 32 bits.
constexpr int32_t MAX_SIDE = 1 << 12;
constexpr int32_t MAX_ENTRIES = 1 << 24;

bool sameShape(const ModuleCall& call, uint32_t inputs) {
  if (call.inputs() < inputs || call.outputs() < 1) return false;
  for (uint32_t k = 0; k < inputs; ++k) {
    if (call.in(k).words() != call.out(0).words()) return false;
  }
  return true;
}

// ---- Soft knees ------------------------------------------------------------------------------
// 0x0FFD words: 0 knee point a, 1 slope below, 2 slope above, 3 knee half-width k.
// 0x0D44 words: 0 a, 1 ratio mode, 2 slope below, 3 slope above, 4 ratio below, 5 ratio above,
// 6 k. Private 0 of both: the quadratic q0 ... q3 (q3 is always 0).

struct KneeWords {
  uint32_t point, below, above, halfWidth;
};
constexpr KneeWords SLOPE_KNEE{0, 1, 2, 3};
constexpr KneeWords RATIO_KNEE{0, 2, 3, 6};
constexpr uint32_t RATIO_MODE = 1, RATIO_BELOW = 4, RATIO_ABOVE = 5;

template <const KneeWords& W>
bool softKnee(const ModuleCall& call) {
  const float* q = call.array<float>(0, 4);
  if (!q || !sameShape(call, 1)) return false;
  const float a = call.floatWord(W.point), k = call.floatWord(W.halfWidth);
  const float s1 = call.floatWord(W.below), s2 = call.floatWord(W.above);
  const float* x = call.in(0).floats();
  float* y = call.out(0).floats();
  for (uint32_t i = 0, n = call.in(0).words(); i < n; ++i) {
    const float v = x[i];
    if (v <= a - k) {
      y[i] = std::fma(v - a, s1, a);
    } else if (v >= a + k) {
      y[i] = std::fma(v - a, s2, a);
    } else {
      y[i] = std::fma(std::fma(q[2], v, q[1]), v, q[0]);
    }
  }
  return true;
}

// The quadratic meeting both lines with their value and slope at a - k and a + k.
template <const KneeWords& W>
int32_t setSoftKnee(const ModuleCall& call, uint32_t) {
  float* q = call.array<float>(0, 4);
  if (!q) return DSP_OUT_OF_RANGE;
  if (&W == &RATIO_KNEE && call.word(RATIO_MODE) != 0) {
    auto slopeOf = [](float ratio) { return ratio == 0.0f ? 1000000.0f : 1.0f / ratio; };
    call.setFloatWord(W.below, slopeOf(call.floatWord(RATIO_BELOW)));
    call.setFloatWord(W.above, slopeOf(call.floatWord(RATIO_ABOVE)));
  }
  const float a = call.floatWord(W.point), k = call.floatWord(W.halfWidth);
  const float s1 = call.floatWord(W.below), s2 = call.floatWord(W.above);
  q[0] = q[1] = q[2] = q[3] = 0.0f;
  if (k != 0.0f) {
    const float inverse = 1.0f / k;
    const float f = (s2 - s1) * 0.25f;
    const float g = k + a;
    q[2] = f * inverse;
    q[1] = g * inverse * 0.5f * (s1 - s2) + s2;
    q[0] = (1.0f - s2) * a + g * g * inverse * f;
  }
  return DSP_OK;
}

int32_t prepareSoftKnee(const ModuleCall& call) {
  if (!sameShape(call, 1)) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, 4, ARRAY_PREFERENCE);
}

// ---- Tables ----------------------------------------------------------------------------------
// Words: 0 the table's side N (2-D: N x N entries) or size N. Private 0 the table.

int32_t setPlaneTable(const ModuleCall& call, uint32_t) {
  return HoldWord(call, 0, uint32_t(std::sqrt(double(call.allocated(0)))));
}
int32_t setIndexedTable(const ModuleCall& call, uint32_t) { return HoldWord(call, 0, uint32_t(call.allocated(0))); }

// Input -1 ... 1 to a row or column coordinate 0 ... just below N - 1 (NaN at 0).
float gridCoordinate(float x, float half, float top) {
  const float v = std::fma(x, half, half);
  if (!(v >= 0.0f)) return 0.0f;
  return std::min(v, top);
}

bool planeTable(const ModuleCall& call) {
  const uint32_t n = call.word(0);
  const float* t = call.array<float>(0, uint64_t(n) * n);
  if (!t || n < 2 || n > uint32_t(MAX_SIDE) || !sameShape(call, 2)) return false;
  const float half = float(n - 1) / 2.0f, top = float(n - 1) * 0.9999f;
  const float* x0 = call.in(0).floats();
  const float* x1 = call.in(1).floats();
  float* y = call.out(0).floats();
  for (uint32_t k = 0, words = call.out(0).words(); k < words; ++k) {
    const float r = gridCoordinate(x0[k], half, top), c = gridCoordinate(x1[k], half, top);
    const float row = floorf(r), column = floorf(c);
    const float fr = r - row, fc = c - column;
    const uint32_t i = uint32_t(column) + n * uint32_t(row);
    y[k] = (t[i] * (1.0f - fr) + fr * t[i + n]) * (1.0f - fc) + (t[i + 1] * (1.0f - fr) + fr * t[i + n + 1]) * fc;
  }
  return true;
}

bool indexedTable(const ModuleCall& call) {
  const uint32_t n = call.word(0);
  const uint32_t* table = call.array<uint32_t>(0, n);
  if (!table || n == 0 || !sameShape(call, 1)) return false;
  const int32_t* x = call.in(0).fracts();
  uint32_t* y = call.out(0).data;
  for (uint32_t k = 0, words = call.in(0).words(); k < words; ++k) y[k] = table[std::clamp(x[k], 0, int32_t(n - 1))];
  return true;
}

int32_t preparePlaneTable(const ModuleCall& call) {
  const int32_t n = call.intWord(0);
  if (!sameShape(call, 2) || n < 2 || n > MAX_SIDE) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint64_t(n) * n, ARRAY_PREFERENCE);
}

int32_t prepareIndexedTable(const ModuleCall& call) {
  const int32_t n = call.intWord(0);
  if (!sameShape(call, 1) || n < 1 || n > MAX_ENTRIES) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, uint32_t(n), ARRAY_PREFERENCE);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D3D, 1, 1, Guarded<planeTable>, BYPASS, GuardedSet<setPlaneTable>, preparePlaneTable},
    // The first indexed table looks up in bypass too.
    {0xBEEF0D3E, 1, 1, Guarded<indexedTable>, Guarded<indexedTable>, GuardedSet<setIndexedTable>, prepareIndexedTable},
    {0xBEEF0D3F, 1, 1, Guarded<indexedTable>, BYPASS, GuardedSet<setIndexedTable>, prepareIndexedTable},
    {0xBEEF0D44, 7, 1, Guarded<softKnee<RATIO_KNEE>>, BYPASS, GuardedSet<setSoftKnee<RATIO_KNEE>>, prepareSoftKnee},
    {0xBEEF0FFD, 4, 1, Guarded<softKnee<SLOPE_KNEE>>, BYPASS, GuardedSet<setSoftKnee<SLOPE_KNEE>>, prepareSoftKnee},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace soft_knee_modules

std::span<const ClassRecord> SoftKneeClasses() { return soft_knee_modules::RECORDS; }

}  // namespace velmora::dsp::modules
