// The spectral objects: the power-spectrum analyser, the mel filter bank, the cepstral transform
// and the resynthesiser. Objects are reference counted; their configurations stay the caller's.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/feature_internal.h"
#include "wakeword/frontend/wwe_features.h"

using namespace wwe::features;

// State of one analyser. The configuration is borrowed and read again on every frame, so it must
// outlive the object and keep its sizes. Both buffers are owned scratch, overwritten on each call:
// no signal history stays here, but two frames must not run on one object at once.
struct PsdOb {
  const PsdC* config;
  int32_t alphaQ15;
  int16_t* work;  // N
  int32_t* wide;  // M, the 32-bit frame of psdFrame32
};

struct MelFilterOb {
  const MelFilterC* config;
  WweLogTable log;
  int32_t flags;  // bit 0: log plus one
};

struct ResynthOb {
  const PsdC* config;
  int32_t alphaQ15;
  int16_t* work;        // N
  int16_t* normaliser;  // S, Q12
};

namespace {

template <typename T>
void destroyObject(void* payload) {
  static_cast<T*>(payload)->~T();
}

void freePsd(void* payload) {
  auto* p = static_cast<PsdOb*>(payload);
  memFree(p->work);
  memFree(p->wide);
}
void freeResynth(void* payload) {
  auto* r = static_cast<ResynthOb*>(payload);
  memFree(r->work);
  memFree(r->normaliser);
}
void* zeroInit(void* payload, size_t size) {
  std::memset(payload, 0, size);
  return payload;
}

const RcType kPsdType = {"feature-frame-psd", zeroInit, nullptr, freePsd};
// The filter owns no arrays, only pointers into its configuration, so it has no free function; the
// other two types own their scratch buffers.
const RcType kFilterType = {"feature-frame-filter", zeroInit, nullptr, nullptr};
const RcType kResynthType = {"feature-frame-psd-resynth", zeroInit, nullptr, freeResynth};

// v / 2^n rounded to nearest. The resynthesiser rounds where a floor would leave a bias: the
// de-emphasis integrates every bias about 33-fold into a DC offset.
int16_t roundShift(int64_t v, int n) { return saturate16((v + (int64_t{1} << (n - 1))) >> n); }

// Rounds to the nearest Q15 step: 0.97 gives 31785. The result is 32 bits wide because psdCheck
// admits alpha up to 2, which is 65536.
int32_t alphaQ15(double alpha) { return static_cast<int32_t>(std::floor(0.5 + alpha * 32768.0)); }

// Window coefficient of sample i (Q15): the half window mirrored; an odd window's middle sample
// takes the peak entry.
int32_t psdWindow(const PsdC* c, int i) {
  // With a window of 5, half is 2 and samples 0 to 4 read entries 0, 1, 1, 1, 0; the clamp below
  // serves the middle sample, whose mirrored index would be 2.
  const int half = c->window / 2;
  int k = i < half ? i : c->window - 1 - i;
  if (k >= half) k = half - 1;
  return c->halfWindow[k];
}

// Shared body of psdFrame and psdFrame32: load, normalise, weigh, transform, then square. The
// weighFrame step does the pre-emphasis and windowing in psd->work and is handed the scaled
// previous sample and the running exponent, which it may change. Returns 0 on bad arguments, with
// the outputs untouched.
template <typename Frame>
int analyse(PsdOb* psd, int available, const int16_t* samples, uint32_t* power,
            int16_t* rightShift, int16_t* phase, Frame weighFrame) {
  if (psd == nullptr || samples == nullptr || power == nullptr || rightShift == nullptr ||
      available < 1) {
    return 0;
  }
  const PsdC* c = psd->config;
  const int M = c->window, N = c->fftSize;
  int16_t* x = psd->work;
  // samples[0] is the sample before the frame and serves only the pre-emphasis, so the frame
  // starts at samples[1]. A short input is padded with zeros, as is the space from the window up
  // to the FFT size.
  const int take = std::min(available - 1, M);
  std::memcpy(x, samples + 1, static_cast<size_t>(take) * sizeof(int16_t));
  std::fill(x + take, x + N, int16_t{0});
  int e = 0;
  // Scales the frame to a peak above 8192 and at most 16384, counting the previous sample as part
  // of the block. A peak of 1000 is doubled four times to 16000, giving n = -4 and e = -4.
  const int n = blockNormS16(x, M, 8192, 16384, &e, samples[0]);
  // The input is const and blockNormS16 only used samples[0] as a seed, so the same shift is
  // applied to it by hand. Without it the first pre-emphasis difference would mix two scales.
  const int32_t p = n >= 0 ? samples[0] >> n : static_cast<int16_t>(samples[0] * (1 << -n));
  weighFrame(psd, p, &e);
  rfftS16(c->cosTable, N, x, &e);
  // The real transform packs the Nyquist value into x[1]. It is dropped, so the spectrum covers
  // bins 0 to N/2 - 1 and bin 0 is purely real.
  x[1] = 0;
  for (int j = 0; j < N / 2; ++j) {
    const int32_t re = x[2 * j], im = j == 0 ? 0 : x[2 * j + 1];
    // Each square is at most 2^30, so the sum of two fits in 32 unsigned bits without a check.
    power[j] = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
    if (phase != nullptr) phase[j] = phaseQ14(static_cast<int16_t>(im), static_cast<int16_t>(re));
  }
  *rightShift = saturate16(2 * e);
  // The caller advances by the hop, not by the window, so consecutive frames overlap; near the end
  // of the input the step is limited to what is available.
  return std::min<int>(c->shift, available);
}

}  // namespace

extern "C" {

PsdC* psdConfigCreate(int32_t rate, double alpha, double windowMs, double shiftMs) {
  // The whole condition is negated so that a NaN, which fails every comparison, is refused too. An
  // infinite shift is caught through windowMs >= shiftMs.
  if (!(rate >= 1 && rate <= 96000 && alpha >= 0 && windowMs > 0 && shiftMs > 0 &&
        windowMs >= shiftMs && std::isfinite(alpha) && std::isfinite(windowMs))) {
    return nullptr;
  }
  // At 16000 Hz, 10 ms and 25 ms give a shift of 160 and a window of 400, hence N = 512, 129
  // cosine entries and 200 window entries. The limits are tested while the sizes are still
  // doubles, before they are narrowed.
  const double S = std::floor(rate * shiftMs / 1000.0 + 0.5);
  const double M = std::floor(windowMs * rate / 1000.0 + 0.5);
  if (S < 1 || M < 2 || M > WWE_FFT_MAX_SIZE) return nullptr;
  int N = 4;
  while (N < M) N *= 2;
  auto* c = static_cast<PsdC*>(memAlloc(sizeof(PsdC)));
  std::memset(c, 0, sizeof(PsdC));
  c->alpha = alpha;
  c->rate = rate;
  c->fftSize = static_cast<int16_t>(N);
  c->shift = static_cast<int16_t>(S);
  c->window = static_cast<int16_t>(M);
  // Both ends of the quarter wave are stored, because the transforms read entry N/4 for the sine
  // at angle 0.
  c->cosCount = static_cast<int16_t>(N / 4 + 1);
  c->halfCount = static_cast<int16_t>(c->window / 2);
  c->cosTable = static_cast<int16_t*>(memAlloc(static_cast<size_t>(c->cosCount) * sizeof(int16_t)));
  for (int k = 0; k < c->cosCount; ++k) {
    c->cosTable[k] = static_cast<int16_t>(std::floor(0.5 + 4096.0 * std::cos(2.0 * M_PI * k / N)));
  }
  const int h = c->halfCount;
  c->halfWindow = static_cast<int16_t*>(memAlloc(static_cast<size_t>(h) * sizeof(int16_t)));
  for (int i = 0; i < h; ++i) {
    // Half of a Hamming window over 2h points, so that mirroring it is symmetric. It starts at
    // 0.08, which becomes 5243 in Q16 and 2621 after halving to Q15.
    const double w = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (2.0 * h - 1.0));
    const int64_t q16 = static_cast<int64_t>(std::floor(0.5 + w * 65536.0)) >> 1;
    // Long windows round their peak up to 1.0: saturate it rather than let it wrap to 0.
    c->halfWindow[i] = static_cast<int16_t>(std::min<int64_t>(q16, 32767));
  }
  return c;
}

void psdConfigFree(PsdC* c) {
  if (c == nullptr) return;
  memFree(c->cosTable);
  memFree(c->halfWindow);
  memFree(c);
}

// Returns 0 when the configuration can be used and 1 otherwise. The frame code does not repeat
// these tests: a window within N keeps the sample copy inside the work buffer, and the table
// counts, which may exceed the need, cover every index read.
int psdCheck(const PsdC* c) {
  if (c == nullptr) return 1;
  const int N = c->fftSize, M = c->window;
  if (!isPowerOfTwo(N) || N < 4 || N > WWE_FFT_MAX_SIZE || M < 2 || M > N) return 1;
  if (c->shift < 1 || c->shift > M || c->cosCount < N / 4 + 1 || c->cosTable == nullptr) return 1;
  if (c->halfCount < M / 2 || c->halfWindow == nullptr) return 1;
  if (!std::isfinite(c->alpha) || c->alpha < 0 || c->alpha > 2) return 1;
  return 0;
}

PsdOb* psdCreate(const PsdC* c) {
  if (psdCheck(c) != 0) return nullptr;
  auto* p = static_cast<PsdOb*>(rcAlloc(sizeof(PsdOb), &kPsdType));
  if (p == nullptr) return nullptr;
  p->config = c;
  p->alphaQ15 = alphaQ15(c->alpha);
  p->work = static_cast<int16_t*>(memAlloc(static_cast<size_t>(c->fftSize) * sizeof(int16_t)));
  p->wide = static_cast<int32_t*>(memAlloc(static_cast<size_t>(c->window) * sizeof(int32_t)));
  return p;
}

const PsdC* psdConfig(const PsdOb* p) { return p != nullptr ? p->config : nullptr; }

// The 16-bit path: pre-emphasis and window are applied in place, and the result is rounded down to
// 16 bits at once.
int psdFrame(PsdOb* psd, int available, const int16_t* samples, uint32_t* power,
             int16_t* rightShift, int16_t* phase) {
  return analyse(psd, available, samples, power, rightShift, phase,
                 [](PsdOb* s, int32_t p, int*) {
                   int16_t* x = s->work;
                   for (int i = 0; i < s->config->window; ++i) {
                     const int32_t xi = x[i];
                     const int64_t d = xi - ((int64_t{s->alphaQ15} * p) >> 15);
                     // The coefficient is Q15 but the shift is 16, so the frame comes out at half
                     // its size, without a change to the exponent. In power that is a factor of
                     // four.
                     x[i] = saturate16((psdWindow(s->config, i) * d) >> 16);
                     // x[i] has just been overwritten, so the unfiltered sample is carried in p
                     // for the next difference.
                     p = xi;
                   }
                 });
}

// As psdFrame, but the windowed products stay at 32 bits until the block has been normalised
// again, which keeps low bits that psdFrame would shift out of a quiet frame.
int psdFrame32(PsdOb* psd, int available, const int16_t* samples, uint32_t* power,
               int16_t* rightShift, int16_t* phase) {
  return analyse(psd, available, samples, power, rightShift, phase,
                 [](PsdOb* s, int32_t p, int* e) {
                   int16_t* x = s->work;
                   int32_t* w = s->wide;
                   const int M = s->config->window;
                   for (int i = 0; i < M; ++i) {
                     const int32_t xi = x[i];
                     const int64_t d = xi - ((int64_t{s->alphaQ15} * p) >> 15);
                     w[i] = static_cast<int32_t>(std::clamp<int64_t>(psdWindow(s->config, i) * d,
                                                                     INT32_MIN, INT32_MAX));
                     p = xi;
                   }
                   *e -= 16;
                   // The 16 taken off the exponent stands for the shift that psdFrame performs, so
                   // both paths report the same scale. The upper limit of 16384 lets the values
                   // return to 16 bits.
                   blockNormS32(w, M, 8192, 16384, e, 0);
                   for (int i = 0; i < M; ++i) x[i] = saturate16(w[i]);
                 });
}

// Answers by number: 0 is the samples a full frame needs, including the one before it, and 2 is
// the power bins per frame. A null object or an unknown number gives -1.
int psdInfo(const PsdOb* p, int what) {
  if (p == nullptr) return -1;
  switch (what) {
    case 0: return p->config->window + 1;
    case 1: return 1;
    case 2: return p->config->fftSize / 2;
    default: return -1;
  }
}

int melFilterCheck(const MelFilterC* c) {
  if (c == nullptr || !isPowerOfTwo(c->fftSize) || c->fftSize < 4 || c->fftSize > WWE_FFT_MAX_SIZE) return 1;
  if (c->logSize < 1 || c->logTable == nullptr || c->offsets == nullptr || c->scales == nullptr) return 1;
  const FilterLayout layout{reinterpret_cast<const uint16_t*>(c->edges),
                            reinterpret_cast<const uint16_t*>(c->weights), c->channels};
  return checkLayout(layout, c->edgeCount, c->weightCount, c->fftSize / 2);
}

MelFilterOb* melFilterCreate(const MelFilterC* c, int logPlusOne) {
  if (melFilterCheck(c) != 0) return nullptr;
  auto* f = static_cast<MelFilterOb*>(rcAlloc(sizeof(MelFilterOb), &kFilterType));
  if (f == nullptr) return nullptr;
  f->config = c;
  // With clamp at 0, tableLog does not cut negative exponents off at table[0], so small powers
  // still get distinct logarithms.
  f->log = WweLogTable{c->logTable, c->logSize, 0};
  f->flags = logPlusOne != 0 ? 1 : 0;
  return f;
}

// Turns one power frame into one scaled logarithm per channel. rightShift must be the value the
// analyser gave for this same frame, since it enters every exponent. The return value is the count
// of power bins consumed, not of features written.
int melFilterProcess(MelFilterOb* filter, int16_t rightShift, const uint32_t* power,
                     int16_t* features, int16_t* logEnergy) {
  if (filter == nullptr || power == nullptr || features == nullptr) return 0;
  const MelFilterC* c = filter->config;
  const uint32_t plus = static_cast<uint32_t>(filter->flags & 1);
  const auto* edges = reinterpret_cast<const uint16_t*>(c->edges);
  const auto* weights = reinterpret_cast<const uint16_t*>(c->weights);
  EnergySum energy;
  for (int j = 0; j < c->channels; ++j) {
    const ChannelSum sum = accumulateChannel(power, edges, j, &weights);
    energy.add(sum.a, energy.exponent + 16 - rightShift - sum.f);
    const int16_t log = tableLog(&filter->log, sum.a + plus, sum.f + rightShift + 2);
    features[j] = scaleFeature(log, static_cast<uint16_t>(c->offsets[j]),
                               static_cast<uint16_t>(c->scales[j]));
  }
  if (logEnergy != nullptr) {
    // tableLog takes 32 bits, so a larger energy is capped here instead of losing its high bits.
    const uint64_t m = std::min<uint64_t>(energy.mantissa + plus, UINT32_MAX);
    *logEnergy = saturate16(int32_t{tableLog(&filter->log, static_cast<uint32_t>(m), energy.exponent)} -
                            int64_t{c->energyNorm});
  }
  return c->fftSize / 2;
}

int melFilterInfo(const MelFilterOb* f, int what) {
  if (f == nullptr) return -1;
  switch (what) {
    case 0: return f->config->channels;
    case 1: return f->config->fftSize / 2;
    default: return -1;
  }
}

int cepstrumCheck(const CepstrumC* c) {
  if (c == nullptr || c->inputs < 1 || c->outputs < 1 || c->matrix == nullptr || c->lifter == nullptr) return 1;
  return c->matrixSize >= int32_t{c->inputs} * c->outputs ? 0 : 1;
}

// Expects a configuration that passed cepstrumCheck, as nothing is tested here. Input is read
// again for each row, so output must not overlap it. Returns the number of inputs consumed.
int cepstrumApply(const CepstrumC* c, const int16_t* input, int16_t* output) {
  const int I = c->inputs;
  for (int i = 0; i < c->outputs; ++i) {
    const int16_t* row = c->matrix + static_cast<size_t>(i) * I;
    // A 32-bit sum: wide here, then wrapped as 32-bit arithmetic would (hostile matrices
    // overflow it).
    int64_t wide = 0;
    for (int j = 0; j < I; ++j) wide += int32_t{input[j]} * row[j];
    const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide))) >> 8;
    // The two shifts by 8 remove a Q12 matrix and a lifter in sixteenths: input 1000 times 4096
    // gives 16000 after the first, and times 16 gives 1000 after the second.
    const int64_t v = (int64_t{s} * c->lifter[i]) >> 8;
    output[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32767, 32767));
  }
  return I;
}

ResynthOb* psdResynthCreate(const PsdC* c) {
  // A window of at most two shifts means that a sample is covered by no more than two frames, so
  // one saved tail of M - S samples, never longer than the output, is enough.
  if (psdCheck(c) != 0 || c->window > 2 * c->shift) return nullptr;
  auto* r = static_cast<ResynthOb*>(rcAlloc(sizeof(ResynthOb), &kResynthType));
  if (r == nullptr) return nullptr;
  r->config = c;
  r->alphaQ15 = alphaQ15(c->alpha);
  const int S = c->shift, M = c->window;
  r->work = static_cast<int16_t*>(memAlloc(static_cast<size_t>(c->fftSize) * sizeof(int16_t)));
  r->normaliser = static_cast<int16_t*>(memAlloc(static_cast<size_t>(S) * sizeof(int16_t)));
  // The overlapping window halves summed, then inverted: 32767 x 4096 / sum (Q12).
  const int overlap = std::min(S, M - S);
  for (int i = 0; i < S; ++i) {
    int32_t sum = i < M ? psdWindow(c, i) >> 1 : 0;
    if (i < overlap) sum += psdWindow(c, M - S - i) >> 1;
    // The coefficients are halved to Q14, so a sum of 16384 stands for 1.0 and gives 8191, about
    // 2.0 in Q12. That doubling makes up for the halving in the analysis. A sum of 0 takes the
    // largest gain instead of dividing.
    r->normaliser[i] = saturate16(sum > 0 ? 134213632 / sum : 32767);
  }
  return r;
}

// Inverse of the analysis: polar to packed spectrum, inverse transform, overlap-add, then
// de-emphasis. The caller keeps the state between frames: overlap holds M - S samples and
// lastSample is the final output of the frame before. Without an overlap buffer each frame stands
// alone.
int psdResynthFrame(ResynthOb* r, int bins, const uint32_t* power, int16_t rightShift,
                    const int16_t* phase, int16_t lastSample, int16_t* output, int16_t* overlap) {
  if (r == nullptr || power == nullptr || phase == nullptr || output == nullptr) return 0;
  const PsdC* c = r->config;
  const int N = c->fftSize, S = c->shift, M = c->window;
  // Bins beyond N/2 are ignored, and bins the caller does not supply stay zero.
  const int count = std::min(bins, N / 2);
  int16_t* x = r->work;
  std::fill(x, x + N, int16_t{0});
  for (int k = 0; k < count; ++k) {
    const int32_t m = isqrtU32(power[k]);
    x[2 * k] = saturate16((m * cosQ12(phase[k])) >> 12);
    x[2 * k + 1] = saturate16((m * sinQ12(phase[k])) >> 12);
  }
  x[1] = 0;  // the bin-0 slot of the imaginary part carries the Nyquist value, which is 0
  // rightShift belongs to the power, twice the amplitude exponent, so half of it applies to the
  // square roots.
  int e = rightShift >> 1;
  irfftS16(c->cosTable, N, x, &e);
  for (int i = 0; i < N; ++i) {
    // Brings the block back to exponent 0. The rounding branch runs only for e < 0, so roundShift
    // always gets a shift of at least 1. The cap of 16 on the left shift loses nothing, as even a
    // value of 1 saturates there.
    x[i] = e < 0 ? roundShift(x[i], std::min(-e, 15))
                 : saturate16(int64_t{x[i]} * (int64_t{1} << std::min(e, 16)));
  }
  const int tail = M - S;
  for (int i = 0; i < S; ++i) {
    int32_t v = x[i];
    if (i < tail && overlap != nullptr) v += overlap[i];
    output[i] = roundShift(int64_t{saturate16(v)} * r->normaliser[i], 12);
  }
  if (overlap != nullptr) {
    // The tail is saved before normalisation, because the gain applies to the sum with the next
    // frame.
    for (int i = 0; i < tail; ++i) overlap[i] = x[S + i];
  }
  int32_t y = lastSample;
  for (int i = 0; i < S; ++i) {
    // Undoes the pre-emphasis by feeding the saturated output back: a difference of 30 after an
    // output of 1000 gives 970 + 30 = 1000 at alpha 0.97. Starting from lastSample keeps the
    // recursion continuous across frames.
    y = saturate16(output[i] + roundShift(int64_t{r->alphaQ15} * y, 15));
    output[i] = static_cast<int16_t>(y);
  }
  return S;
}

}  // extern "C"
