// Per-bin Kalman adaptive filters with several reference channels: in every bin the primary D is
// predicted from the last frames of all references together, and the state-error covariance of
// each tap is a full Hermitian matrix over the references, so the update accounts for their
// correlation. Two-reference members (one with its weights on two more outputs) run a number of
// update passes; the many-reference member runs one.
//
// Per bin and tap the covariance is kept as its real diagonal and its upper pairs (i < j, in row
// order); the lower half is the conjugate. The residual gain 1 - sum Re(K X) is not clamped.

#include <algorithm>
#include <cstring>

#include "dsp-runtime/modules/KalmanSupport.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace kalman_multi_filters_modules {
namespace {

constexpr float PSI_FLOOR_TWO = 1e-19f;
constexpr float PSI_FLOOR_MANY = 3e-10f;  // the float 0x2FA4ED3F
constexpr int32_t MAX_PASSES = 64;        // as the one-reference filters

// Which private array holds what; the two layouts differ in order and in their unused arrays.
struct ArrayIndex {
  uint32_t w, wp, pd, po, ps, xh, xp, xc, pn, qn, k, g, points, coeffs;
  uint32_t full;  // the many-reference member's covariance scratch, UINT32_MAX when none
};
constexpr ArrayIndex TWO_ARRAYS{0, 1, 2, 3, 4, 6, 7, 8, 10, 12, 14, 15, 16, 17, UINT32_MAX};
constexpr ArrayIndex MANY_ARRAYS{0, 1, 2, 3, 4, 7, 8, 9, 11, 13, 15, 16, 17, 18, 6};

enum class Kind : uint8_t { Two, TwoWithWeights, Many };

struct Member {
  Kind kind;
  uint32_t publicWords;
  uint32_t arrays;
  ArrayIndex index;
  // Word positions.
  uint32_t m, taps, lambda, tau, a, passes, residual, points;
  float psiFloor;
};

constexpr Member TWO{Kind::Two, 11, 18, TWO_ARRAYS, 0, 1, 2, 3, 4, 6, 7, 9, PSI_FLOOR_TWO};
constexpr Member TWO_WEIGHTS{Kind::TwoWithWeights, 11, 18, TWO_ARRAYS, 0, 1, 2, 3, 4, 6, 7, 9, PSI_FLOOR_MANY};
// Passes: none (one pass per block). Words 1 Nr, 2 Np, 10 = 2 Nr, 11 = 2 Np must agree with wire 1.
constexpr Member MANY{Kind::Many, 15, 19, MANY_ARRAYS, 0, 3, 4, 5, 6, UINT32_MAX, 9, 13, PSI_FLOOR_MANY};
constexpr uint32_t WORD_NR = 1, WORD_NP = 2, WORD_FRAME_FLOATS = 10, WORD_PAIR_FLOATS = 11;

constexpr GainCurve curveOf(const Member& m) { return GainCurve{m.points, m.index.points, m.index.coeffs}; }

uint32_t binsOf(const ModuleCall& call) { return call.in(0).blockSize / 2; }
uint32_t referencesOf(const ModuleCall& call) { return call.in(1).channels; }
uint32_t pairsOf(uint32_t nr) { return nr * (nr - 1) / 2; }

struct View {
  float *w, *wp, *pd, *po, *ps, *xh, *xp, *xc, *pn, *qn, *k, *g;
  float* u;  // Nr complex: x^T P of the current tap
  uint32_t m, nr, np;
};

struct Settings {
  uint32_t taps;
  float lambda, a, psiFloor;
  int32_t passes;
};

// Pair index of (i, j), i < j, in row order.
uint32_t pairOf(uint32_t i, uint32_t j, uint32_t nr) { return i * nr - i * (i + 1) / 2 + (j - i - 1); }

struct Cplx {
  float re = 0, im = 0;
};
inline Cplx mul(Cplx a, Cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cplx conj(Cplx a) { return {a.re, -a.im}; }
inline Cplx at(const float* p, uint64_t i) { return {p[2 * i], p[2 * i + 1]}; }

// Covariance entry (i, j) of a tap from its diagonal and pairs.
Cplx entry(const float* pd, const float* po, uint32_t i, uint32_t j, uint32_t nr) {
  if (i == j) return {pd[i], 0.0f};
  return i < j ? at(po, pairOf(i, j, nr)) : conj(at(po, pairOf(j, i, nr)));
}

// x^T P conj(x) of one tap: sum P_cc |X_c|^2 + 2 sum Re(P_ij X_i conj(X_j)).
float quadratic(const float* pd, const float* po, const float* xp, const float* xc, uint32_t nr, uint32_t np) {
  float sum = 0.0f;
  for (uint32_t c = 0; c < nr; ++c) sum += pd[c] * xp[c];
  for (uint32_t p = 0; p < np; ++p) sum += 2.0f * mul(at(po, p), at(xc, p)).re;
  return sum;
}

// e = D - sum W Xh over the taps in use of one bin.
Cplx prediction(Cplx d, const float* w, const float* xh, uint64_t entries) {
  for (uint64_t j = 0; j < entries; ++j) {
    const Cplx p = mul(at(w, j), at(xh, j));
    d.re -= p.re;
    d.im -= p.im;
  }
  return d;
}

void filterBin(const Settings& s, const View& v, uint32_t h, Cplx d, const float* x, float* e) {
  const uint32_t nr = v.nr, np = v.np, n = s.taps;
  const uint64_t base = uint64_t(h) * v.m;
  float* w = v.w + 2 * base * nr;
  float* pd = v.pd + base * nr;
  float* po = v.po + 2 * base * np;
  float* xh = v.xh + 2 * base * nr;
  float* xp = v.xp + base * nr;
  float* xc = v.xc + 2 * base * np;
  float* pn = v.pn + base * nr;
  float* qn = v.qn + 2 * base * np;
  float* k = v.k + 2 * base * nr;
  // History: one tap toward older, the newest frame at tap 0.
  if (n >= 2) {
    std::memmove(xh + 2 * nr, xh, sizeof(float) * 2 * nr * (n - 1));
    std::memmove(xp + nr, xp, sizeof(float) * nr * (n - 1));
    std::memmove(xc + 2 * np, xc, sizeof(float) * 2 * np * (n - 1));
  }
  if (n >= 1) {
    for (uint32_t c = 0; c < nr; ++c) {
      xh[2 * c] = x[2 * c];
      xh[2 * c + 1] = x[2 * c + 1];
      xp[c] = x[2 * c] * x[2 * c] + x[2 * c + 1] * x[2 * c + 1];
      for (uint32_t j = c + 1; j < nr; ++j) {
        const Cplx p = mul(at(x, c), conj(at(x, j)));
        xc[2 * pairOf(c, j, nr)] = p.re;
        xc[2 * pairOf(c, j, nr) + 1] = p.im;
      }
    }
  }
  const uint64_t entries = uint64_t(n) * nr;
  const float a2 = s.a * s.a;
  Cplx err = prediction(d, w, xh, entries);
  for (uint64_t j = 0; j < entries; ++j) {
    w[2 * j] *= s.a;
    w[2 * j + 1] *= s.a;
    v.wp[2 * j] = w[2 * j];
    v.wp[2 * j + 1] = w[2 * j + 1];
    pd[j] *= a2;
    v.ps[j] = pd[j];
  }
  for (uint64_t j = 0; j < 2 * uint64_t(n) * np; ++j) po[j] *= a2;
  e[0] = err.re;
  e[1] = err.im;
  for (int32_t pass = 0; pass < s.passes; ++pass) {
    float sigma = err.re * err.re + err.im * err.im;
    for (uint32_t t = 0; t < n; ++t) {
      sigma += quadratic(pd + t * nr, po + 2 * t * np, xp + t * nr, xc + 2 * t * np, nr, np);
    }
    for (uint64_t j = 0; j < entries; ++j) {
      pd[j] = v.ps[j] + (1.0f - a2) * (pd[j] + w[2 * j] * w[2 * j] + w[2 * j + 1] * w[2 * j + 1]);
    }
    const float psi = s.psiFloor + s.lambda * sigma;
    for (uint32_t t = 0; t < n; ++t) {
      const float* tpd = pd + t * nr;
      const float* tpo = po + 2 * t * np;
      const float dt = psi + quadratic(tpd, tpo, xp + t * nr, xc + 2 * t * np, nr, np);
      const float inv = 1.0f / dt;
      for (uint32_t c = 0; c < nr; ++c) pn[t * nr + c] = tpd[c] * inv;
      for (uint32_t p = 0; p < 2 * np; ++p) qn[2 * t * np + p] = tpo[p] * inv;
      // K_i = sum_j (P / d)_ij conj(X_j)
      for (uint32_t i = 0; i < nr; ++i) {
        Cplx sum;
        for (uint32_t j = 0; j < nr; ++j) {
          const Cplx term = mul(entry(tpd, tpo, i, j, nr), conj(at(xh + 2 * t * nr, j)));
          sum.re += term.re;
          sum.im += term.im;
        }
        k[2 * (t * nr + i)] = sum.re * inv;
        k[2 * (t * nr + i) + 1] = sum.im * inv;
      }
    }
    err = prediction(d, w, xh, entries);
    for (uint64_t j = 0; j < entries; ++j) {
      const Cplx ke = mul(at(k, j), err);
      w[2 * j] = v.wp[2 * j] + ke.re;
      w[2 * j + 1] = v.wp[2 * j + 1] + ke.im;
    }
    // P <- P - K x^T P on each tap's matrix, from the old values.
    for (uint32_t t = 0; t < n; ++t) {
      float* tpd = pd + t * nr;
      float* tpo = po + 2 * t * np;
      const float* tx = xh + 2 * t * nr;
      for (uint32_t j = 0; j < nr; ++j) {
        Cplx u;
        for (uint32_t m = 0; m < nr; ++m) {
          const Cplx term = mul(at(tx, m), entry(tpd, tpo, m, j, nr));
          u.re += term.re;
          u.im += term.im;
        }
        v.u[2 * j] = u.re;
        v.u[2 * j + 1] = u.im;
      }
      for (uint32_t i = 0; i < nr; ++i) {
        const Cplx ki = at(k, t * nr + i);
        tpd[i] -= mul(ki, at(v.u, i)).re;
        for (uint32_t j = i + 1; j < nr; ++j) {
          const Cplx change = mul(ki, at(v.u, j));
          tpo[2 * pairOf(i, j, nr)] -= change.re;
          tpo[2 * pairOf(i, j, nr) + 1] -= change.im;
        }
      }
    }
  }
}

float residualGain(const View& v, uint32_t h, uint32_t taps) {
  const uint64_t base = 2 * uint64_t(h) * v.m * v.nr;
  float sum = 0.0f;
  for (uint64_t j = 0; j < uint64_t(taps) * v.nr; ++j) sum += mul(at(v.k + base, j), at(v.xh + base, j)).re;
  return 1.0f - sum;
}

template <const Member& M>
bool viewOf(const ModuleCall& call, View& v, float* u) {
  const ArrayIndex& ix = M.index;
  const uint64_t bins = binsOf(call), m = call.allocated(ix.ps) / std::max(referencesOf(call), 1u);
  const uint64_t nr = referencesOf(call), np = pairsOf(uint32_t(nr));
  v.m = uint32_t(m);
  v.nr = uint32_t(nr);
  v.np = uint32_t(np);
  v.w = call.array<float>(ix.w, 2 * bins * m * nr);
  v.wp = call.array<float>(ix.wp, 2 * m * nr);
  v.pd = call.array<float>(ix.pd, bins * m * nr);
  v.po = call.array<float>(ix.po, 2 * bins * m * np);
  v.ps = call.array<float>(ix.ps, m * nr);
  v.xh = call.array<float>(ix.xh, 2 * bins * m * nr);
  v.xp = call.array<float>(ix.xp, bins * m * nr);
  v.xc = call.array<float>(ix.xc, 2 * bins * m * np);
  v.pn = call.array<float>(ix.pn, bins * m * nr);
  v.qn = call.array<float>(ix.qn, 2 * bins * m * np);
  v.k = call.array<float>(ix.k, 2 * bins * m * nr);
  v.g = call.array<float>(ix.g, bins);
  v.u = ix.full == UINT32_MAX ? u : call.array<float>(ix.full, 2 * nr);
  return v.w && v.wp && v.pd && v.po && v.ps && v.xh && v.xp && v.xc && v.pn && v.qn && v.k && v.g && v.u;
}

template <const Member& M>
bool process(const ModuleCall& call) {
  float u[4];  // x^T P of a two-reference tap
  View v;
  if (!viewOf<M>(call, v, u)) return false;
  const uint32_t bins = binsOf(call);
  Settings s;
  s.taps = TapsInUse(call, M.taps, v.m);
  s.lambda = call.floatWord(M.lambda);
  s.a = call.floatWord(M.a);
  s.psiFloor = M.psiFloor;
  s.passes = M.kind == Kind::Many ? 1 : std::min(call.intWord(M.passes), MAX_PASSES);
  const bool residual = call.intWord(M.residual) != 0;
  const float* d = call.in(0).floats();
  const float* x = call.in(1).floats();
  float* e = call.out(0).floats();
  for (uint32_t h = 0; h < bins; ++h) {
    const Cplx dh{d[2 * h], d[2 * h + 1]};
    filterBin(s, v, h, dh, x + 2 * uint64_t(h) * v.nr, e + 2 * h);
    if (residual) v.g[h] = residualGain(v, h, s.taps);
    if (M.kind == Kind::TwoWithWeights) {
      // Every tap's weights of the bin, taps beyond N included.
      for (uint32_t r = 0; r < 2; ++r) {
        VecCopy2Ch(v.w + 2 * uint64_t(h) * v.m * 2 + 2 * r, 4, call.out(1 + r).floats() + 2 * uint64_t(h) * v.m, 2,
                   int32_t(v.m));
      }
    }
  }
  if (residual) ApplyGainCurve(call, curveOf(M), v.g, e, bins);
  return true;
}

// The words of the many-reference member that must agree with wire 1.
bool wordsAgree(const ModuleCall& call) {
  const uint32_t nr = referencesOf(call), np = pairsOf(nr);
  return call.word(WORD_NR) == nr && call.word(WORD_NP) == np && call.word(WORD_FRAME_FLOATS) == 2 * nr &&
         call.word(WORD_PAIR_FLOATS) == 2 * np;
}

void writeAgreeingWords(const ModuleCall& call) {
  const uint32_t nr = referencesOf(call), np = pairsOf(nr);
  call.word(WORD_NR) = nr;
  call.word(WORD_NP) = np;
  call.word(WORD_FRAME_FLOATS) = 2 * nr;
  call.word(WORD_PAIR_FLOATS) = 2 * np;
}

template <const Member& M>
int32_t set(const ModuleCall& call, uint32_t) {
  call.setFloatWord(M.a, KalmanTransition(call.in(0).wire->sampleRate, call.floatWord(M.tau)));
  const uint32_t taps = uint32_t(call.allocated(M.index.ps) / std::max(referencesOf(call), 1u));
  int32_t status = CheckTapWord(call, M.taps, taps);
  if (int32_t curve = CheckCurvePoints(call, curveOf(M)); curve != DSP_OK) status = curve;
  if (M.kind != Kind::Many && call.intWord(M.passes) > MAX_PASSES) {
    call.word(M.passes) = MAX_PASSES;
    status = DSP_OUT_OF_RANGE;
  }
  if (M.kind == Kind::Many && !wordsAgree(call)) {
    writeAgreeingWords(call);
    status = DSP_OUT_OF_RANGE;
  }
  DeriveGainCurve(call, curveOf(M));
  return status;
}

template <const Member& M>
int32_t prepare(const ModuleCall& call) {
  const uint32_t outputs = M.kind == Kind::TwoWithWeights ? 3 : 1;
  if (call.inputs() < 2 || call.outputs() < outputs) return DSP_OUT_OF_RANGE;
  const uint64_t bins = binsOf(call), nr = referencesOf(call), np = pairsOf(uint32_t(nr));
  if (M.kind == Kind::Many ? (nr == 0 || !wordsAgree(call)) : nr != 2) return DSP_OUT_OF_RANGE;
  if (call.in(1).words() < 2 * bins * nr || call.out(0).words() < 2 * bins) return DSP_OUT_OF_RANGE;
  const int32_t mWord = call.intWord(M.m), nWord = call.intWord(M.taps);
  if (mWord < 0 || nWord < 0 || nWord > mWord) return DSP_OUT_OF_RANGE;
  const uint64_t m = uint64_t(mWord), l = 2 * bins;
  for (uint32_t r = 1; M.kind == Kind::TwoWithWeights && r <= 2; ++r) {
    if (call.out(r).words() < 2 * bins * m) return DSP_OUT_OF_RANGE;
  }
  const ArrayIndex& ix = M.index;
  uint64_t sizes[19] = {};
  sizes[ix.w] = m * l * nr;
  sizes[ix.wp] = 2 * m * nr;
  sizes[ix.pd] = bins * nr * m;
  sizes[ix.po] = np * m * l;
  sizes[ix.ps] = m * nr;
  sizes[ix.xh] = m * l * nr;
  sizes[ix.xp] = bins * nr * m;
  sizes[ix.xc] = np * m * l;
  sizes[ix.pn] = bins * nr * m;
  sizes[ix.qn] = np * m * l;
  sizes[ix.k] = 2 * m * l * nr;
  sizes[ix.g] = bins;
  if (M.kind == Kind::Many) {
    sizes[5] = np * m * l;
    sizes[ix.full] = 2 * nr * nr;
    sizes[10] = m * nr;
    sizes[12] = np * m * 2;
    sizes[14] = 2 * m * nr;
  } else {
    // Scratch the two-reference layout keeps (A^2 P12 and three more), allocated as it is.
    sizes[5] = m * l;
    sizes[9] = m * nr;
    sizes[11] = 2 * m;
    sizes[13] = 2 * m * nr;
  }
  for (uint32_t k = 0; k < M.arrays - 2; ++k) {
    if (int32_t status = AllocatePrivateArray(call, k, sizes[k], ARRAY_PREFERENCE); status != DSP_OK) return status;
  }
  return AllocateGainCurve(call, curveOf(M), ARRAY_PREFERENCE);
}

// Float words: lambda, tau, A (and the carried float) and every array.
constexpr ModuleClass ROWS[] = {
    {0xBEEF429B, 11, 18, Guarded<process<TWO>>, GUARDED_GENERIC_BYPASS, GuardedSet<set<TWO>>, prepare<TWO>,
     0x3Cu | (0x3FFFFu << 11)},
    {0xBEEF429F, 11, 18, Guarded<process<TWO_WEIGHTS>>, GUARDED_GENERIC_BYPASS, GuardedSet<set<TWO_WEIGHTS>>,
     prepare<TWO_WEIGHTS>, 0x3Cu | (0x3FFFFu << 11)},
    {0xBEEF42A1, 15, 19, Guarded<process<MANY>>, GUARDED_GENERIC_BYPASS, GuardedSet<set<MANY>>, prepare<MANY>,
     0xF0u | (0x7FFFFu << 15)},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace kalman_multi_filters_modules

std::span<const ClassRecord> KalmanMultiClasses() { return kalman_multi_filters_modules::RECORDS; }

}  // namespace velmora::dsp::modules
