// Per-bin Kalman adaptive filters with one reference channel: in every bin of a complex spectrum
// the primary D is predicted from the last N frames of the reference X of the same bin, and the
// prediction error E = D - prediction leaves. The weights drift as a first-order random walk
// (factor A), each bin and tap carries a state-error variance, and the measurement noise is
// estimated from the error itself. A residual gain per bin (1 - sum of K x |X|^2) can be mapped
// through a dB curve and applied to E.
//
// Four members share the algorithm: the base, one with a floor under the variances, one with a
// reset-and-hold control wire, and one with a circular history, per-bin gains and a freeze
// input. Sizes: M taps are allocated at creation; N taps (at most M) run.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "dsp-runtime/kernels/ComplexKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/KalmanSupport.h"
#include "dsp-runtime/modules/LaneRows.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace kalman_filters_modules {
namespace {

// Update passes per bin and frame beyond this are refused: layouts run one to a few, and a
// count the host wrote huge would hold the pump for minutes.
constexpr int32_t MAX_PASSES = 64;

// Floor of the noise term, so that a silent bin divides by a tiny number rather than by 0.
constexpr float PSI_FLOOR = 1e-19f;

enum class Variant : uint8_t { Base, Floor, Hold, Circular };

// Private arrays, in allocation order.
enum Array : uint32_t { W, PV, XH, PS, WP, XP, K, G, POINTS, COEFFS };

// Where a member keeps its words and wires; words 0-7 are the base layout's in every member.
struct Member {
  Variant variant;
  uint32_t publicWords;
  uint32_t pointsWord;  // P
  uint32_t primaryInput;
  uint32_t inputs;      // the least input count
  uint32_t floorWord = 0;
};

constexpr uint32_t WORD_M = 0, WORD_N = 1, WORD_LAMBDA = 2, WORD_TAU = 3, WORD_A = 4, WORD_PASSES = 6,
                   WORD_RESIDUAL = 7;
// The hold member: 8 hold time (ms), 9 hold frames, 10 countdown, 11 holding flag, 12 reset value.
constexpr uint32_t WORD_HOLD_MS = 8, WORD_HOLD_FRAMES = 9, WORD_COUNTDOWN = 10, WORD_HOLDING = 11, WORD_RESET = 12;
// The circular member: 8 freeze input present, 9 write position.
constexpr uint32_t WORD_HAS_FREEZE = 8, WORD_POSITION = 9;

constexpr Member BASE{Variant::Base, 11, 9, 0, 2};
constexpr Member FLOORED{Variant::Floor, 12, 10, 0, 2, 8};
constexpr Member HOLD{Variant::Hold, 16, 14, 1, 3};
constexpr Member CIRCULAR{Variant::Circular, 12, 10, 0, 2};

constexpr GainCurve curveOf(const Member& m) { return GainCurve{m.pointsWord, POINTS, COEFFS}; }

uint32_t binsOf(const WireBuffer& primary) { return primary.blockSize / 2; }

// The arrays of one block, checked against the allocation.
struct Arrays {
  float *w, *pv, *xh, *ps, *wp, *xp, *k, *g;
  uint32_t taps;  // M, the stride of every per-bin array
};

bool arraysOf(const ModuleCall& call, uint32_t bins, bool gainsPerBin, Arrays& a) {
  const uint64_t m = call.allocated(PS);
  const uint64_t perBin = uint64_t(bins) * m;
  a.taps = uint32_t(m);
  a.w = call.array<float>(W, 2 * perBin);
  a.pv = call.array<float>(PV, perBin);
  a.xh = call.array<float>(XH, 2 * perBin);
  a.ps = call.array<float>(PS, m);
  a.wp = call.array<float>(WP, 2 * m);
  a.xp = call.array<float>(XP, perBin);
  a.k = call.array<float>(K, gainsPerBin ? perBin : m);
  a.g = call.array<float>(G, bins);
  return a.w && a.pv && a.xh && a.ps && a.wp && a.xp && a.k && a.g;
}

struct Settings {
  uint32_t taps;  // N in use
  float lambda;
  float a;
  int32_t passes;
  bool residual;
  bool floored;
  float floor;
};

float floored(const Settings& s, float v) { return s.floored ? std::max(v, s.floor) : v; }

// The per-tap steps, shared by the bin-at-a-time and the lane forms so that both round alike.
// The error less one tap's prediction: e -= W X.
inline void lessPrediction(float& er, float& ei, float wr, float wi, float xr, float xi) {
  er -= wr * xr - wi * xi;
  ei -= wr * xi + wi * xr;
}
// The variance after the walk, from the scaled variance ps, the variance pv and the weight.
inline float walkedVariance(float ps, float pv, float wr, float wi, float a2) {
  return ps + (1.0f - a2) * (pv + wr * wr + wi * wi);
}
// K; then W = Wp + K conj(X) e and the variance after the update (before any floor).
inline float kalmanGain(float pv, float psi, float xp) { return pv / (psi + pv * xp); }
inline void updateWeight(float& wr, float& wi, float wpr, float wpi, float k, float xr, float xi, float er, float ei) {
  const float cr = xr, ci = -xi;
  wr = wpr + k * (cr * er - ci * ei);
  wi = wpi + k * (cr * ei + ci * er);
}
inline float updatedVariance(float pv, float k, float xp) { return pv * (1.0f - 0.5f * k * xp); }

// One bin over n taps. The history of the bin is read through col(k), the column of tap k; W,
// Pv and K are per tap. d is the bin's primary value, read before E is written (E may be D's
// wire). Inlined, so that a tap count known when compiling unrolls the tap loops.
template <typename Column>
[[gnu::always_inline]] inline void filterBin(const Settings& s, uint32_t n, float dr, float di, float* w, float* pv,
                                             const float* xh, const float* xp, float* ps, float* wp, float* k,
                                             float* e, Column col) {
  const float a2 = s.a * s.a;
  float er = dr, ei = di;
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t c = col(t);
    lessPrediction(er, ei, w[2 * t], w[2 * t + 1], xh[2 * c], xh[2 * c + 1]);
    w[2 * t] *= s.a;
    w[2 * t + 1] *= s.a;
    wp[2 * t] = w[2 * t];
    wp[2 * t + 1] = w[2 * t + 1];
    pv[t] *= a2;
    ps[t] = pv[t];
  }
  e[0] = er;
  e[1] = ei;
  for (int32_t pass = 0; pass < s.passes; ++pass) {
    float sigma = er * er + ei * ei;
    er = dr;
    ei = di;
    for (uint32_t t = 0; t < n; ++t) {
      const uint32_t c = col(t);
      sigma += pv[t] * xp[c];
      pv[t] = floored(s, walkedVariance(ps[t], pv[t], w[2 * t], w[2 * t + 1], a2));
      lessPrediction(er, ei, w[2 * t], w[2 * t + 1], xh[2 * c], xh[2 * c + 1]);
    }
    const float psi = PSI_FLOOR + s.lambda * sigma;
    for (uint32_t t = 0; t < n; ++t) {
      const uint32_t c = col(t);
      k[t] = kalmanGain(pv[t], psi, xp[c]);
      updateWeight(w[2 * t], w[2 * t + 1], wp[2 * t], wp[2 * t + 1], k[t], xh[2 * c], xh[2 * c + 1], er, ei);
      pv[t] = floored(s, updatedVariance(pv[t], k[t], xp[c]));
    }
  }
}

// 1 - sum K |X|^2, held to 0 ... 1.
template <typename Column>
float residualGain(uint32_t taps, const float* k, const float* xp, Column col) {
  float sum = 0.0f;
  for (uint32_t t = 0; t < taps; ++t) sum += k[t] * xp[col(t)];
  return std::clamp(1.0f - sum, 0.0f, 1.0f);
}

Settings settingsOf(const ModuleCall& call, const Member& m, uint32_t allocatedTaps) {
  Settings s;
  s.taps = TapsInUse(call, WORD_N, allocatedTaps);
  s.lambda = call.floatWord(WORD_LAMBDA);
  s.a = call.floatWord(WORD_A);
  s.passes = std::min(call.intWord(WORD_PASSES), MAX_PASSES);
  s.residual = call.intWord(WORD_RESIDUAL) != 0;
  s.floored = m.variant == Variant::Floor;
  s.floor = s.floored ? call.floatWord(m.floorWord) : 0.0f;
  return s;
}

// The shifting history: every bin's newest frame at tap 0, one bin at a time over the taps in
// use (any count).
void shiftingBins(const Settings& s, const Arrays& a, const float* d, const float* x, float* e, uint32_t bins) {
  const uint32_t n = s.taps;
  const auto col = [](uint32_t t) { return t; };
  for (uint32_t h = 0; h < bins; ++h) {
    const uint64_t base = uint64_t(h) * a.taps;
    float* xh = a.xh + 2 * base;
    float* xp = a.xp + base;
    const float dr = d[2 * h], di = d[2 * h + 1], xr = x[2 * h], xi = x[2 * h + 1];
    for (uint32_t t = n; t-- > 1;) {
      xh[2 * t] = xh[2 * t - 2];
      xh[2 * t + 1] = xh[2 * t - 1];
      xp[t] = xp[t - 1];
    }
    if (n >= 1) {
      xh[0] = xr;
      xh[1] = xi;
      xp[0] = xr * xr + xi * xi;
    }
    filterBin(s, n, dr, di, a.w + 2 * base, a.pv + base, xh, xp, a.ps, a.wp, a.k, e + 2 * h, col);
    if (s.residual) a.g[h] = residualGain(n, a.k, xp, col);
  }
}

// The same for N taps known when compiling, eight bins at a time: each chunk of bins is moved
// into per-tap rows (one lane per bin), run through the steps on whole rows and moved back.
// The rows take the bin-at-a-time form's operations in its order (no contraction), so every lane
// rounds as that form does. The per-tap arrays end with the last bin's values, as there.
template <uint32_t N>
struct LaneState {
  using V = Lanes8;
  V d[2];           // D: real, imaginary
  V x[2 * N];       // the history, newest first: real and imaginary of each tap
  V xp[N];          // its powers
  V w[2 * N];       // weights: real and imaginary of each tap
  V pv[N];          // variances
  V wp[2 * N], ps[N], k[N];
  V e[2];
};

// A whole chunk of a module whose allocation matches its taps (the usual case): the records of
// its eight bins lie one after another, so whole rows move by in-register transposes.
template <uint32_t N>
[[gnu::always_inline]] inline void loadChunk(LaneState<N>& c, const Arrays& a, const float* d, const float* x,
                                             uint32_t h0) {
  const uint64_t base = uint64_t(h0) * N;
  RecordsToLanes<2>(d + 2 * uint64_t(h0), c.d);
  RecordsToLanes<2>(x + 2 * uint64_t(h0), c.x);
  // The oldest frame drops out of the history.
  RecordsToLanes<2 * N, 2 * N - 2>(a.xh + 2 * base, c.x + 2);
  RecordsToLanes<N, N - 1>(a.xp + base, c.xp + 1);
  RecordsToLanes<2 * N>(a.w + 2 * base, c.w);
  RecordsToLanes<N>(a.pv + base, c.pv);
}

template <uint32_t N>
[[gnu::always_inline]] inline void storeChunk(const LaneState<N>& c, const Arrays& a, float* e, uint32_t h0) {
  const uint64_t base = uint64_t(h0) * N;
  LanesToRecords<2>(c.e, e + 2 * uint64_t(h0));
  LanesToRecords<2 * N>(c.x, a.xh + 2 * base);
  LanesToRecords<N>(c.xp, a.xp + base);
  LanesToRecords<2 * N>(c.w, a.w + 2 * base);
  LanesToRecords<N>(c.pv, a.pv + base);
}

// Any other chunk (the last bins, or a stride that is not N) goes through records staged with
// stride N; lanes past the last bin run on zeros, which stay finite.
template <uint32_t N>
struct StagedChunk {
  float d[16] = {}, x[16] = {}, e[16] = {};
  float xh[16 * N] = {}, xp[8 * N] = {}, w[16 * N] = {}, pv[8 * N] = {};
};

template <uint32_t N>
void stageChunk(StagedChunk<N>& s, const Arrays& a, const float* d, const float* x, uint32_t h0, uint32_t lanes) {
  for (uint32_t j = 0; j < lanes; ++j) {
    const uint64_t h = h0 + j, base = h * a.taps;
    std::memcpy(s.d + 2 * j, d + 2 * h, 2 * sizeof(float));
    std::memcpy(s.x + 2 * j, x + 2 * h, 2 * sizeof(float));
    std::memcpy(s.xh + 2 * N * j, a.xh + 2 * base, 2 * N * sizeof(float));
    std::memcpy(s.xp + N * j, a.xp + base, N * sizeof(float));
    std::memcpy(s.w + 2 * N * j, a.w + 2 * base, 2 * N * sizeof(float));
    std::memcpy(s.pv + N * j, a.pv + base, N * sizeof(float));
  }
}

template <uint32_t N>
void unstageChunk(const StagedChunk<N>& s, const Arrays& a, float* e, uint32_t h0, uint32_t lanes) {
  for (uint32_t j = 0; j < lanes; ++j) {
    const uint64_t h = h0 + j, base = h * a.taps;
    std::memcpy(e + 2 * h, s.e + 2 * j, 2 * sizeof(float));
    std::memcpy(a.xh + 2 * base, s.xh + 2 * N * j, 2 * N * sizeof(float));
    std::memcpy(a.xp + base, s.xp + N * j, N * sizeof(float));
    std::memcpy(a.w + 2 * base, s.w + 2 * N * j, 2 * N * sizeof(float));
    std::memcpy(a.pv + base, s.pv + N * j, N * sizeof(float));
  }
}

// The steps on whole rows: the prior error, then the update passes.
template <uint32_t N>
[[gnu::always_inline]] inline void filterLanes(const Settings& s, const Arrays& a, LaneState<N>& c) {
  constexpr uint32_t L = 8;
  using V = Lanes8;
  const V am = V{} + s.a, a2 = am * am, lambda = V{} + s.lambda;
  const V walk = 1.0f - a2, psiFloor = V{} + PSI_FLOOR;
  const bool floors = s.floored;
  const float floor = s.floor;
  const auto held = [floors, floor](V& v) {
    if (!floors) return;
    for (uint32_t j = 0; j < L; ++j) v[j] = std::max(v[j], floor);
  };
  V* const w = c.w;
  V* const pv = c.pv;
  const V* const x = c.x;
  const V* const xp = c.xp;
  c.xp[0] = x[0] * x[0] + x[1] * x[1];
  V er = c.d[0], ei = c.d[1];
  for (uint32_t t = 0; t < N; ++t) {
    er -= w[2 * t] * x[2 * t] - w[2 * t + 1] * x[2 * t + 1];
    ei -= w[2 * t] * x[2 * t + 1] + w[2 * t + 1] * x[2 * t];
    w[2 * t] *= am;
    w[2 * t + 1] *= am;
    c.wp[2 * t] = w[2 * t];
    c.wp[2 * t + 1] = w[2 * t + 1];
    pv[t] *= a2;
    c.ps[t] = pv[t];
  }
  c.e[0] = er;
  c.e[1] = ei;
  for (int32_t pass = 0; pass < s.passes; ++pass) {
    V sigma = er * er + ei * ei;
    er = c.d[0];
    ei = c.d[1];
    for (uint32_t t = 0; t < N; ++t) {
      sigma += pv[t] * xp[t];
      pv[t] = c.ps[t] + walk * (pv[t] + w[2 * t] * w[2 * t] + w[2 * t + 1] * w[2 * t + 1]);
      held(pv[t]);
      er -= w[2 * t] * x[2 * t] - w[2 * t + 1] * x[2 * t + 1];
      ei -= w[2 * t] * x[2 * t + 1] + w[2 * t + 1] * x[2 * t];
    }
    const V psi = psiFloor + lambda * sigma;
    for (uint32_t t = 0; t < N; ++t) {
      c.k[t] = pv[t] / (psi + pv[t] * xp[t]);
      const V cr = x[2 * t], ci = -x[2 * t + 1];
      w[2 * t] = c.wp[2 * t] + c.k[t] * (cr * er - ci * ei);
      w[2 * t + 1] = c.wp[2 * t + 1] + c.k[t] * (cr * ei + ci * er);
      pv[t] = pv[t] * (1.0f - 0.5f * c.k[t] * xp[t]);
      held(pv[t]);
    }
  }
  if (s.passes <= 0) {
    // No update ran: K keeps what the module's array holds.
    for (uint32_t t = 0; t < N; ++t) c.k[t] = V{} + a.k[t];
  }
}

// The residual gains of the chunk's bins and, after the last chunk, the per-tap arrays.
template <uint32_t N>
[[gnu::always_inline]] inline void finishChunk(const Settings& s, const Arrays& a, const LaneState<N>& c,
                                               uint32_t bins, uint32_t h0, uint32_t lanes) {
  if (s.residual) {
    for (uint32_t j = 0; j < lanes; ++j) {
      float sum = 0.0f;
      for (uint32_t t = 0; t < N; ++t) sum += c.k[t][j] * c.xp[t][j];
      a.g[h0 + j] = std::clamp(1.0f - sum, 0.0f, 1.0f);
    }
  }
  if (h0 + lanes == bins) {
    for (uint32_t t = 0; t < N; ++t) {
      a.wp[2 * t] = c.wp[2 * t][lanes - 1];
      a.wp[2 * t + 1] = c.wp[2 * t + 1][lanes - 1];
      a.ps[t] = c.ps[t][lanes - 1];
      a.k[t] = c.k[t][lanes - 1];
    }
  }
}

template <uint32_t N>
void shiftingLanes(const Settings& s, const Arrays& a, const float* d, const float* x, float* e, uint32_t bins) {
  constexpr uint32_t L = 8;
  uint32_t h0 = 0;
  LaneState<N> c;
  if (a.taps == N) {
    for (; h0 + L <= bins; h0 += L) {
      loadChunk(c, a, d, x, h0);
      filterLanes(s, a, c);
      storeChunk(c, a, e, h0);
      finishChunk(s, a, c, bins, h0, L);
    }
  }
  for (; h0 < bins; h0 += L) {
    const uint32_t lanes = std::min(L, bins - h0);
    StagedChunk<N> staged;
    stageChunk(staged, a, d, x, h0, lanes);
    Arrays rows = a;
    rows.xh = staged.xh;
    rows.xp = staged.xp;
    rows.w = staged.w;
    rows.pv = staged.pv;
    loadChunk(c, rows, staged.d, staged.x, 0);
    filterLanes(s, a, c);
    storeChunk(c, rows, staged.e, 0);
    unstageChunk(staged, a, e, h0, lanes);
    finishChunk(s, a, c, bins, h0, lanes);
  }
}

void runShifting(const ModuleCall& call, const Member& m, const Arrays& a, const float* d, const float* x, float* e,
                 uint32_t bins) {
  const Settings s = settingsOf(call, m, a.taps);
  switch (s.taps) {
    case 1: return shiftingLanes<1>(s, a, d, x, e, bins);
    case 2: return shiftingLanes<2>(s, a, d, x, e, bins);
    case 3: return shiftingLanes<3>(s, a, d, x, e, bins);
    case 4: return shiftingLanes<4>(s, a, d, x, e, bins);
    case 5: return shiftingLanes<5>(s, a, d, x, e, bins);
    case 6: return shiftingLanes<6>(s, a, d, x, e, bins);
    case 8: return shiftingLanes<8>(s, a, d, x, e, bins);
    default: return shiftingBins(s, a, d, x, e, bins);
  }
}

// The circular history: the new frame goes into column j of every bin, tap t reads column
// (j + t) mod N; gains are kept per bin, and a frozen block only predicts.
void runCircular(const ModuleCall& call, const Member& m, const Arrays& a, const float* d, const float* x, float* e,
                 uint32_t bins, bool frozen) {
  const Settings s = settingsOf(call, m, a.taps);
  const uint32_t n = s.taps;
  const uint32_t j = n == 0 ? 0 : uint32_t(std::clamp<int32_t>(call.intWord(WORD_POSITION), 0, int32_t(n) - 1));
  if (n > 0) {
    VecCopy(x, 2, a.xh + 2 * j, int32_t(2 * a.taps), int32_t(bins));
    VecCopy(x + 1, 2, a.xh + 2 * j + 1, int32_t(2 * a.taps), int32_t(bins));
    VecCplxAbsSquared(x, 2, a.xp + j, int32_t(a.taps), int32_t(bins));
  }
  const auto col = [j, n](uint32_t t) { return (j + t) % n; };
  for (uint32_t h = 0; h < bins; ++h) {
    const uint64_t base = uint64_t(h) * a.taps;
    const float* xh = a.xh + 2 * base;
    const float* xp = a.xp + base;
    float* w = a.w + 2 * base;
    float* k = a.k + base;
    const float dr = d[2 * h], di = d[2 * h + 1];
    if (frozen) {
      float er = dr, ei = di;
      for (uint32_t t = 0; t < n; ++t) {
        const uint32_t c = col(t);
        er -= w[2 * t] * xh[2 * c] - w[2 * t + 1] * xh[2 * c + 1];
        ei -= w[2 * t] * xh[2 * c + 1] + w[2 * t + 1] * xh[2 * c];
      }
      e[2 * h] = er;
      e[2 * h + 1] = ei;
    } else {
      filterBin(s, n, dr, di, w, a.pv + base, xh, xp, a.ps, a.wp, k, e + 2 * h, col);
    }
    if (s.residual) a.g[h] = residualGain(n, k, xp, col);
  }
  call.word(WORD_POSITION) = n == 0 ? 0 : j == 0 ? n - 1 : j - 1;
}

template <const Member& M>
bool process(const ModuleCall& call) {
  const WireBuffer& primary = call.in(M.primaryInput);
  const uint32_t bins = binsOf(primary);
  Arrays a;
  if (!arraysOf(call, bins, M.variant == Variant::Circular, a)) return false;
  const float* d = primary.floats();
  const float* x = call.in(M.primaryInput + 1).floats();
  float* e = call.out(0).floats();
  if (M.variant == Variant::Circular) {
    const bool frozen = call.inputs() > 2 && FirstWord(call.in(2)) != 0;
    runCircular(call, M, a, d, x, e, bins, frozen);
  } else {
    runShifting(call, M, a, d, x, e, bins);
  }
  if (call.intWord(WORD_RESIDUAL) != 0) ApplyGainCurve(call, curveOf(M), a.g, e, bins);
  if (M.variant == Variant::Hold) {
    const uint32_t taps = TapsInUse(call, WORD_N, a.taps);
    if (FirstWord(call.in(0)) != 0) {
      call.word(WORD_COUNTDOWN) = call.word(WORD_HOLD_FRAMES);
      const float reset = call.floatWord(WORD_RESET);
      for (uint32_t h = 0; h < bins; ++h) VecFill(a.pv + uint64_t(h) * a.taps, 1, int32_t(taps), reset);
    }
    // A countdown the host wrote negative counts as idle.
    int32_t countdown = std::max(call.intWord(WORD_COUNTDOWN), 0);
    if (countdown != 0) {
      VecCopy(d, 1, e, 1, int32_t(2 * bins));
      countdown -= 1;
    }
    call.word(WORD_COUNTDOWN) = uint32_t(countdown);
    call.word(WORD_HOLDING) = countdown > 0 ? 1 : 0;
  }
  return true;
}

template <const Member& M>
int32_t set(const ModuleCall& call, uint32_t) {
  const float rate = call.in(M.primaryInput).wire->sampleRate;
  call.setFloatWord(WORD_A, KalmanTransition(rate, call.floatWord(WORD_TAU)));
  int32_t status = CheckTapWord(call, WORD_N, uint32_t(call.allocated(PS)));
  if (int32_t curve = CheckCurvePoints(call, curveOf(M)); curve != DSP_OK) status = curve;
  if (call.intWord(WORD_PASSES) > MAX_PASSES) {
    call.word(WORD_PASSES) = MAX_PASSES;
    status = DSP_OUT_OF_RANGE;
  }
  if (M.variant == Variant::Circular && call.word(WORD_HAS_FREEZE) != (call.inputs() > 2 ? 1u : 0u)) {
    call.word(WORD_HAS_FREEZE) = call.inputs() > 2 ? 1 : 0;
    status = DSP_OUT_OF_RANGE;
  }
  if (DeriveGainCurve(call, curveOf(M)) >= 2 && M.variant == Variant::Hold) {
    const double frames = std::floor(double(rate) * call.floatWord(WORD_HOLD_MS) * 0.001 + 0.5);
    // A NaN hold time (a host word) counts as none.
    call.word(WORD_HOLD_FRAMES) = std::isnan(frames) ? 0 : uint32_t(int32_t(std::clamp(frames, 0.0, double(INT32_MAX))));
  }
  return status;
}

// D, X and E must hold the bins of the primary wire; then the ten arrays.
template <const Member& M>
int32_t prepare(const ModuleCall& call) {
  if (call.inputs() < M.inputs || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  if (M.variant == Variant::Circular && call.inputs() > 3) return DSP_OUT_OF_RANGE;
  const uint32_t bins = binsOf(call.in(M.primaryInput));
  if (call.in(M.primaryInput + 1).words() < 2 * bins || call.out(0).words() < 2 * bins) return DSP_OUT_OF_RANGE;
  const int32_t mWord = call.intWord(WORD_M);
  if (mWord < 0 || call.intWord(WORD_N) < 0 || call.intWord(WORD_N) > mWord) return DSP_OUT_OF_RANGE;
  if (M.variant == Variant::Circular && call.word(WORD_HAS_FREEZE) != (call.inputs() > 2 ? 1u : 0u)) {
    return DSP_OUT_OF_RANGE;
  }
  const uint64_t m = uint64_t(mWord);
  const uint64_t perBin = uint64_t(bins) * m;
  const uint64_t sizes[] = {2 * perBin, perBin, 2 * perBin, m, 2 * m, perBin,
                            M.variant == Variant::Circular ? perBin : m, bins};
  for (uint32_t k = 0; k < std::size(sizes); ++k) {
    if (int32_t status = AllocatePrivateArray(call, k, sizes[k], ARRAY_PREFERENCE); status != DSP_OK) return status;
  }
  return AllocateGainCurve(call, curveOf(M), ARRAY_PREFERENCE);
}

// Float words: 2-5 and the ten arrays (the floor and reset words where a member has them).
constexpr uint32_t floatMask(uint32_t publicWords, uint32_t extra) {
  return 0x3Cu | extra | (0x3FFu << publicWords);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF429A, 11, 10, Guarded<process<BASE>>, GUARDED_GENERIC_BYPASS, GuardedSet<set<BASE>>, prepare<BASE>,
     floatMask(11, 0)},
    {0xBEEF429D, 12, 10, Guarded<process<CIRCULAR>>, GUARDED_GENERIC_BYPASS, GuardedSet<set<CIRCULAR>>,
     prepare<CIRCULAR>, floatMask(12, 0)},
    {0xBEEF429E, 12, 10, Guarded<process<FLOORED>>, GUARDED_GENERIC_BYPASS, GuardedSet<set<FLOORED>>,
     prepare<FLOORED>, floatMask(12, 1u << 8)},
    {0xBEEF42A0, 16, 10, Guarded<process<HOLD>>, GUARDED_GENERIC_BYPASS, GuardedSet<set<HOLD>>, prepare<HOLD>,
     floatMask(16, (1u << 8) | (1u << 12))},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace kalman_filters_modules

std::span<const ClassRecord> KalmanClasses() { return kalman_filters_modules::RECORDS; }

}  // namespace velmora::dsp::modules
