// The float PMVDR feature object: the integer kind's road in single-precision floating point
// (power spectrum, perceptual warp, warped autocorrelation, Schur recursion, MVDR spectrum,
// cepstrum, voicing and normalisation), with a trace of one frame's intermediate values.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/context_kinds.h"
#include "wakeword/frontend/features/feature_internal.h"
#include "wakeword/frontend/wwe_feature_kinds.h"

using namespace wwe::features;

// Turns 16-bit samples into float cepstral feature vectors, one for each shift of the input, with
// a log energy beside each. fpmvdrCreate checks the configuration and sizes the buffers once;
// fpmvdrProcess then cuts the input into frames and runs analyseFrame on them, which works through
// the shared buffers and leaves its result in output. Samples, the carried sample and the running
// means live on between calls, so a stream must be fed in order, and one object cannot serve two
// streams at once. fpmvdrContext rounds the vectors to 16-bit integers and passes them to the
// context stage.
struct FpmvdrOb {
  const FpmvdrC* config = nullptr;
  int32_t frameCount = 0;
  int32_t held = 0;
  int32_t counter = 0;
  int16_t carried = 0;
  int16_t* samples = nullptr;  // L (the framing's buffer)
  std::vector<float> mean;     // D
  std::vector<float> output;   // D
  // Work: the two transforms' complex buffers and the per-frame spectra.
  std::vector<std::complex<float>> spectrum;
  std::vector<float> frame, power, warped, correlation, upper, lower, reflection, predictor, previous, mu,
      denominator, logs, cepstrum;
  bool trace = false;
};

namespace {

// Raises the zero-lag term by 0.5 percent before the Schur recursion, which steadies the
// prediction when the spectrum is nearly singular.
constexpr float kWhiteNoise = 1.005f;

// In-place radix-2 DFT of M points with the table's e^{-2 pi i k / M}; inverse conjugates the
// twiddles (and leaves the 1/M to the caller).
void transform(const float* table, int M, std::complex<float>* x, bool inverse) {
  // Reorders the input by reversed index bits. r is counted up from the top bit downwards, and the
  // r > i test swaps each pair once: for M = 8, x[1] and x[4] change places at i = 1 and are left
  // alone at i = 4.
  for (int i = 0, r = 0; i < M; ++i) {
    if (r > i) std::swap(x[i], x[r]);
    int bit = M >> 1;
    while (bit > 0 && (r & bit) != 0) {
      r ^= bit;
      bit >>= 1;
    }
    r |= bit;
  }
  for (int h = 1; h < M; h *= 2) {
    // One table serves all stages by striding: for M = 8 and h = 2 the step is 2, so the factors
    // used are entries 0 and 2. k stays below M / 2, which is why M interleaved floats are enough.
    const int step = M / (2 * h);
    for (int j = 0; j < h; ++j) {
      const int k = j * step;
      const std::complex<float> w(table[2 * k], inverse ? table[2 * k + 1] : -table[2 * k + 1]);
      for (int a = j; a < M; a += 2 * h) {
        const std::complex<float> t = w * x[a + h];
        x[a + h] = x[a] - t;
        x[a] += t;
      }
    }
  }
}

// The power spectrum (M/2 + 1 bins) of M real values.
void powerOf(const float* table, int M, const float* values, std::complex<float>* work, float* power) {
  // Assigning a float also clears the imaginary part left over from the previous transform in the
  // shared work buffer.
  for (int i = 0; i < M; ++i) work[i] = values[i];
  transform(table, M, work, false);
  for (int k = 0; k <= M / 2; ++k) power[k] = std::norm(work[k]);
}

// The inverse transform of M/2 + 1 real bins (imaginary parts 0), divided by M.
void inverseOf(const float* table, int M, const float* bins, std::complex<float>* work, float* out) {
  for (int k = 0; k <= M / 2; ++k) work[k] = bins[k];
  // Mirrors the lower half so that the result is real: for M = 8, work[5] takes bins[3].
  for (int k = M / 2 + 1; k < M; ++k) work[k] = bins[M - k];
  transform(table, M, work, true);
  for (int i = 0; i < M; ++i) out[i] = work[i].real() / static_cast<float>(M);
}

// The format must take an int index and then a double, in that order.
void traceValues(bool on, const char* format, const float* values, int count) {
  if (!on) return;
  for (int i = 0; i < count; ++i) std::printf(format, i, static_cast<double>(values[i]));
}

void traceInverse(bool on, int number, const float* in, int inCount, const float* out, int outCount) {
  if (!on) return;
  for (int i = 0; i < inCount; ++i) std::printf("float2 irealfftIn in %d %f\n", i, static_cast<double>(in[i]));
  for (int i = 0; i < outCount; ++i) {
    std::printf("float2 inverseSpectrum%d out %d %f\n", number, i, static_cast<double>(out[i]));
  }
}

float windowAt(const FpmvdrC* c, int i) {
  // Only the first half of the symmetric window is stored. With length 5 and halfCount 2, samples
  // 0 to 4 read entries 0, 1, 1, 1, 0; the clamp is what serves the middle sample, whose mirrored
  // index would be 2.
  const int k = i < c->halfCount ? i : c->length - 1 - i;
  return c->halfWindow[std::clamp(k, 0, c->halfCount - 1)];
}

// One frame of L samples into the output; returns its log energy.
float analyseFrame(FpmvdrOb* ob) {
  const FpmvdrC* c = ob->config;
  const int L = c->length, N = c->fftSize, K = c->poleSize, p = c->order, D = c->dimension;
  const bool trace = ob->trace;
  std::complex<float>* work = ob->spectrum.data();
  // 1. Pre-emphasis and window.
  float* y = ob->frame.data();
  float previous = ob->carried;
  for (int i = 0; i < L; ++i) {
    const float x = ob->samples[i];
    y[i] = (x - 0.97f * previous) * windowAt(c, i);
    previous = x;
  }
  std::fill(y + L, y + N, 0.0f);
  // The next frame starts shift samples later, so the sample just before it is number shift - 1 of
  // this one. Taking the last sample instead would break the pre-emphasis wherever frames overlap.
  ob->carried = ob->samples[c->shift - 1];
  traceValues(trace, "float2 preEmphasis buf %d %f\n", y, N);
  // 2. Power spectrum.
  float* P = ob->power.data();
  powerOf(c->twiddles, N, y, work, P);
  traceValues(trace, "float2 powerSpectrum1 data %d %f\n", P, N / 2 + 1);
  // 3. Log energy over the raw frame.
  double energy = 0, weights = 0;
  for (int i = 0; i < L; ++i) {
    // Uses the untouched samples, not y, so pre-emphasis does not affect the energy.
    const double w = windowAt(c, i), v = ob->samples[i] * w;
    energy += v * v;
    weights += w;
    if (trace) {
      std::printf("float2 linE linE %d %.2f (pipe=%d, window=%.2f, sum=%.2f, add=%.2f)\n", i, energy,
                  int{ob->samples[i]}, w, weights, v * v);
    }
  }
  const float linear = weights > 0 ? static_cast<float>(energy / weights) : 0.0f;
  // Values up to 1 give 0, so silence yields neither a negative nor an infinite energy.
  const float logEnergy = linear > 1 ? 2.5f * std::log10(linear) : 0.0f;
  // 4. Mean power.
  double sum = 0;
  for (int k = c->firstMeanBin; k <= N / 2; ++k) sum += P[k];
  // The floor keeps R above zero for a silent frame; R later scales the spectrum and supplies the
  // first cepstrum.
  const float R = std::max(static_cast<float>(sum / (static_cast<double>(L) * N / 2)), 1e-10f);
  if (trace) {
    std::printf("float2 linearE linearE 0 %f\n", static_cast<double>(linear));
    std::printf("float2 logEnergy logEnergy 0 %f\n", static_cast<double>(logEnergy));
    std::printf("float2 energyRawE rawE 0 %f\n", static_cast<double>(R));
  }
  // 5. Warping.
  float* W = ob->warped.data();
  const int warped = std::min<int>(c->warpedBins, N / 2 + 1);
  for (int i = 0; i <= N / 2; ++i) {
    if (i >= warped) {
      W[i] = 0;
      continue;
    }
    const int lo = c->lowerBins[i], hi = c->upperBins[i];
    // Interpolates between two bins at a fractional position: with lo = 3, hi = 4 and position
    // 3.25, the result is P[3] plus a quarter of the step to P[4].
    W[i] = P[lo] + (P[hi] - P[lo]) * (c->positions[i] - static_cast<float>(lo));
  }
  traceValues(trace, "float2 perceptualWarp warped %d %f\n", W, N / 2 + 1);
  // 6. Warped autocorrelation.
  float* r = ob->correlation.data();
  inverseOf(c->twiddles, N, W, work, r);
  traceInverse(trace, 1, W, N / 2 + 1, r, N);
  // 7. Voicing.
  const float v = std::max(r[0], 1.0f);
  const int first = c->firstLag, width = c->bandWidth, last = L - width - 1;
  for (int j = first; trace && j < L; ++j) {
    std::printf("float2 voicingMeasureBuf buf %d %f\n", j, static_cast<double>((r[j] / v) * (r[j] / v)));
  }
  float best = 0;
  int bestStart = first;
  if (first <= last) {
    auto g = [&](int j) { return (r[j] / v) * (r[j] / v); };
    float window = 0;
    for (int j = first; j < first + width; ++j) window += g(j);
    best = window;
    for (int start = first; start <= last; ++start) {
      // Slides the band sum by one lag instead of adding it up again: with first = 10 and width =
      // 3, start 11 adds g(13) and drops g(10).
      if (start > first) window += g(start + width - 1) - g(start - 1);
      if (trace) {
        std::printf("float2 voicingMeasureSum sum %d %f (%.2f %.2f)\n", start, static_cast<double>(window),
                    static_cast<double>(g(start + width - 1)), static_cast<double>(start > first ? g(start - 1) : 0));
      }
      // The strict comparison keeps the earliest band when two are equal.
      if (window > best) {
        best = window;
        bestStart = start;
      }
    }
  }
  // Without a positive sum the logarithm is skipped and the voicing stays 0.
  const float voicing = best > 0 ? std::log(best) : best;
  // Equals the number of band starts searched, so after a search the pitch lies from 0 to just
  // below 1.
  const int span = L - width - first;
  // A band as wide as the search leaves no range for the pitch: 0.
  const float pitch = span != 0 ? static_cast<float>(bestStart - first) / static_cast<float>(span) : 0.0f;
  if (trace) {
    std::printf("float2 voicingMeasureNum num 0 %f (%d - %d)\n", static_cast<double>(bestStart - first), bestStart, first);
    std::printf("float2 voicingMeasureDen den 0 %f\n", static_cast<double>(span));
    std::printf("float2 voicing voicing 0 %f\n", static_cast<double>(voicing));
    std::printf("float2 pitch pitch 0 %f\n", static_cast<double>(pitch));
  }
  // 8. Linear prediction: Schur, then step-up.
  float* a = ob->predictor.data();
  float* u = ob->upper.data();
  float* l = ob->lower.data();
  const float r0 = kWhiteNoise * r[0];
  if (trace) {
    std::printf("float2 prelpc prelpc %d %f\n", 0, static_cast<double>(r0));
    for (int i = 1; i <= p; ++i) std::printf("float2 prelpc prelpc %d %f\n", i, static_cast<double>(r[i]));
  }
  // Sets up the two Schur rows one lag apart: u starts at r[1], l at the raised r[0].
  for (int i = 0; i < p; ++i) {
    u[i] = r[i + 1];
    l[i] = i == 0 ? r0 : r[i];
  }
  for (int j = 1; j <= p; ++j) {
    const float k = l[0] != 0 ? u[0] / l[0] : 0.0f;
    ob->reflection[static_cast<size_t>(j)] = k;
    for (int i = 0; i + j < p; ++i) {
      // Both rows are updated in place, so the new u[i] waits in a local until l[i] has been
      // worked out from the old one. Entry i + 1 is still untouched at this point.
      const float nextUpper = u[i + 1] - k * l[i + 1];
      l[i] = l[i] - k * u[i];
      u[i] = nextUpper;
    }
  }
  std::fill(a, a + p + 1, 0.0f);
  a[0] = 1.0f;
  for (int j = 1; j <= p; ++j) {
    // The step-up reads the old coefficients from both ends, i and j - i, so it needs a copy;
    // working in place would mix orders.
    std::copy(a, a + p + 1, ob->previous.begin());
    const float k = ob->reflection[static_cast<size_t>(j)];
    a[j] = -k;
    for (int i = 1; i < j; ++i) a[i] = ob->previous[static_cast<size_t>(i)] - k * ob->previous[static_cast<size_t>(j - i)];
  }
  traceValues(trace, "float2 lpc lpc %d %f\n", a, p + 1);
  // 9. MVDR.
  float* mu = ob->mu.data();
  for (int k = 0; k <= p; ++k) {
    float m = 0;
    for (int j = 0; j <= p - k; ++j) {
      // For p = 1 and a = {1, -0.5} this gives mu[0] = 2 * 1 + 0 * 0.25 = 2 and mu[1] = 1 * 1 *
      // -0.5 = -0.5.
      const float term = static_cast<float>(p + 1 - k - 2 * j) * a[j] * a[j + k];
      if (trace) std::printf("float2 lpc2mvdr %d %d %f\n", k, j, static_cast<double>(term));
      m += term;
    }
    mu[k] = m;
  }
  traceValues(trace, "float2 MVDR MVDR %d %f\n", mu, p + 1);
  // Reuses the frame buffer, which is free once the power spectrum and its trace are done. It is
  // sized for the larger of the two transforms.
  float* sequence = ob->frame.data();
  std::fill(sequence, sequence + K, 0.0f);
  // Lays mu out symmetrically around index p, needing 2p + 1 places, which fpmvdrCheck holds to at
  // most K. Centring at p instead of 0 changes only the phase, and powerOf discards that.
  for (int k = 0; k <= p; ++k) sequence[p - k] = sequence[p + k] = mu[k];
  traceValues(trace, "float2 mvdr mvdr %d %f\n", sequence, K);
  float* Dk = ob->denominator.data();
  powerOf(c->poleTwiddles, K, sequence, work, Dk);
  traceValues(trace, "float2 powerSpectrum2 data %d %f\n", Dk, K / 2 + 1);
  // 10. Level and log spectrum.
  double level = 0;
  for (int k = c->firstPoleBin; k <= K / 2; ++k) {
    level += Dk[k];
    if (trace) std::printf("float2 mvdrE mvdrE %d %f\n", k, level);
  }
  const float Em = static_cast<float>(level / ((2.0 * p + 1) * K / 2));
  const float Q = Em >= 1.00000001f ? R / std::log10(Em) : R / 1e-10f;
  if (trace) {
    std::printf("float2 mvdrRawE rawE 0 %f\n", static_cast<double>(Em));
    std::printf("float2 mvdrEnergy mvdrEnergy 0 %f\n", Em > 0 ? std::log10(static_cast<double>(Em)) : 0.0);
    std::printf("float2 mvdrScaleFactor scaleFactor 0 %f\n", static_cast<double>(Q));
  }
  float* lambda = ob->logs.data();
  // The added 0.1 keeps the logarithm finite where a bin is zero.
  for (int k = 0; k <= K / 2; ++k) lambda[k] = std::log(0.1f + Q * Dk[k]);
  traceValues(trace, "float2 logCompression logCompression %d %f\n", lambda, K / 2 + 1);
  // 11. Cepstrum.
  float* cep = ob->cepstrum.data();
  inverseOf(c->poleTwiddles, K, lambda, work, cep);
  traceInverse(trace, 2, lambda, K / 2 + 1, cep, K);
  // Replaces the transform's own zeroth term with a level taken from the mean power R; it must
  // come after inverseOf, which writes the whole buffer.
  cep[0] = std::log(R + 1.0f);
  traceValues(trace, "float2 pmvdrFrame before %d %f\n", cep, D);
  // 12. Normalisation.
  for (int i = 0; i < D; ++i) {
    const int X = ob->counter;
    if (ob->counter < c->counterCap) ++ob->counter;
    // Once the counter reaches the cap, n stays at counterCap + 1, so a new value enters with a
    // fixed share: 1/102 for a cap of 100.
    const float n = static_cast<float>(X < c->counterCap ? X : c->counterCap + 1);
    const float scaled = (cep[i] - c->offsets[i]) * c->scales[i];
    float& m = ob->mean[static_cast<size_t>(i)];
    // Subtracts the mean as it stood before this frame, so the first frame after a full reset
    // comes out as scaled.
    const float out = scaled - m;
    if (trace) {
      std::printf("float2 outputP outputP %d %f\n", i, static_cast<double>(scaled));
      std::printf("float2 outputV outputV %d %f\n", i, static_cast<double>(m));
    }
    m = (out + m * n) / (n + 1);
    ob->output[static_cast<size_t>(i)] = out;
  }
  // 13. Voicing and pitch after the cepstra.
  if (c->lastCepstrum + 1 >= 0 && c->lastCepstrum + 1 < D) ob->output[static_cast<size_t>(c->lastCepstrum + 1)] = voicing;
  // Like the voicing before it, the pitch overwrites a normalised value, and it is left out when
  // the dimension has no room for it.
  if (c->lastCepstrum + 2 >= 0 && c->lastCepstrum + 2 < D) ob->output[static_cast<size_t>(c->lastCepstrum + 2)] = pitch;
  traceValues(trace, "float2 output output %d %f\n", ob->output.data(), D);
  return logEnergy;
}

// Rounds to 1/1024 steps with halves going up, so -2.5 steps become -2. Values out of range are
// clamped and NaN becomes 0, since casting either to int16_t directly would be undefined.
int16_t q10(float v) {
  const double x = std::floor(0.5 + 1024.0 * static_cast<double>(v));
  return static_cast<int16_t>(std::isnan(x) ? 0 : std::clamp(x, -32768.0, 32767.0));
}

// Halves go away from zero here, so -2.5 steps become -3 where q10 gives -2. fpmvdrContext uses
// this one for energies and q10 for features, so swapping them changes results.
int16_t q10RoundAway(float v) {
  const double x = std::round(1024.0 * static_cast<double>(v));
  return static_cast<int16_t>(std::isnan(x) ? 0 : std::clamp(x, -32768.0, 32767.0));
}

// Gives the contextKindGetFeats template one set of names for this kind's calls.
struct FpmvdrKind {
  using Object = FpmvdrOb;
  using Config = FpmvdrC;
  static Object* create(const Config* c) { return fpmvdrCreate(c); }
  static void free(Object* ob) { fpmvdrFree(ob); }
  static void reset(Object* ob, int full) { fpmvdrReset(ob, full); }
  static int dimension(const Object* ob) { return ob->config->dimension; }
  static int context(Object* ob, FcontextOb* context, const int16_t* x, int n, int D, int16_t** features,
                     int16_t** energy, int* frames, int* dim) {
    return fpmvdrContext(ob, context, x, n, D, features, energy, frames, dim);
  }
};

bool isPowerOfTwoSize(int n) { return n >= 4 && n <= WWE_FFT_MAX_SIZE && (n & (n - 1)) == 0; }

}  // namespace

extern "C" {

// Returns 0 for a usable configuration and 1 otherwise. analyseFrame indexes its buffers without
// further tests and relies on these limits, so a new table or size used there needs a check here.
int fpmvdrCheck(const FpmvdrC* c) {
  if (c == nullptr) return 1;
  const int N = c->fftSize, K = c->poleSize, L = c->length, S = c->shift, p = c->order, D = c->dimension;
  if (!isPowerOfTwoSize(N) || !isPowerOfTwoSize(K) || L < 1 || L > N || S < 1 || S > L) return 1;
  // The autocorrelation is read up to lag p, which needs p below N, and D values are read from a
  // cepstrum of K.
  if (p < 1 || 2 * p + 1 > K || p >= N || D < 1 || D > K) return 1;
  if (c->halfWindow == nullptr || c->halfCount < 1 || c->halfCount < L / 2) return 1;
  // The tables hold exactly the M interleaved values of their transform.
  if (c->twiddles == nullptr || c->twiddleCount != N || c->poleTwiddles == nullptr || c->poleTwiddleCount != K) return 1;
  if (c->offsets == nullptr || c->scales == nullptr || c->bandWidth < 1 || c->firstLag < 0 || c->counterCap < 0) return 1;
  if (c->firstMeanBin < 0 || c->firstMeanBin > N / 2 || c->firstPoleBin < 0 || c->firstPoleBin > K / 2) return 1;
  if (c->warpedBins < 0 || (c->warpedBins > 0 && (c->lowerBins == nullptr || c->upperBins == nullptr ||
                                                   c->positions == nullptr))) {
    return 1;
  }
  // Bins past N / 2 + 1 are not read by the warp, so only the used part is checked.
  for (int k = 0; k < std::min<int>(c->warpedBins, N / 2 + 1); ++k) {
    if (c->lowerBins[k] < 0 || c->lowerBins[k] > N / 2 || c->upperBins[k] < 0 || c->upperBins[k] > N / 2) return 1;
  }
  return 0;
}

FpmvdrOb* fpmvdrCreate(const FpmvdrC* c) {
  if (fpmvdrCheck(c) != 0) return nullptr;
  auto* ob = new FpmvdrOb();
  // Keeps a pointer and not a copy: the configuration must outlive the object, and fpmvdrFree
  // leaves it alone.
  ob->config = c;
  const size_t L = static_cast<size_t>(c->length), N = static_cast<size_t>(c->fftSize),
               K = static_cast<size_t>(c->poleSize), p = static_cast<size_t>(c->order),
               D = static_cast<size_t>(c->dimension);
  ob->samples = static_cast<int16_t*>(memAlloc(L * sizeof(int16_t)));
  std::memset(ob->samples, 0, L * sizeof(int16_t));
  ob->mean.assign(D, 0.0f);
  ob->output.assign(D, 0.0f);
  ob->spectrum.assign(std::max(N, K), 0.0f);
  ob->frame.assign(std::max(N, K), 0.0f);
  ob->power.assign(N / 2 + 1, 0.0f);
  ob->warped.assign(N / 2 + 1, 0.0f);
  ob->correlation.assign(N, 0.0f);
  ob->upper.assign(p, 0.0f);
  ob->lower.assign(p, 0.0f);
  ob->reflection.assign(p + 1, 0.0f);
  ob->predictor.assign(p + 1, 0.0f);
  ob->previous.assign(p + 1, 0.0f);
  ob->mu.assign(p + 1, 0.0f);
  ob->denominator.assign(K / 2 + 1, 0.0f);
  ob->logs.assign(K / 2 + 1, 0.0f);
  ob->cepstrum.assign(K, 0.0f);
  return ob;
}

// Starts a new stream. With full at 0 the means and their counter survive, so normalisation
// carries on from earlier audio; otherwise it begins again from zero.
void fpmvdrReset(FpmvdrOb* ob, int full) {
  if (ob == nullptr) return;
  std::memset(ob->samples, 0, static_cast<size_t>(ob->config->length) * sizeof(int16_t));
  ob->held = 0;
  ob->frameCount = 0;
  ob->carried = 0;
  if (full != 0) {
    std::fill(ob->mean.begin(), ob->mean.end(), 0.0f);
    ob->counter = 0;
  }
}

void fpmvdrFree(FpmvdrOb* ob) {
  if (ob == nullptr) return;
  memFree(ob->samples);
  delete ob;
}

// Frees the arrays before the struct that holds their pointers. No object created from this
// configuration may be used afterwards.
void fpmvdrFreeC(FpmvdrC* c) {
  if (c == nullptr) return;
  for (void* block : {static_cast<void*>(c->halfWindow), static_cast<void*>(c->twiddles),
                      static_cast<void*>(c->poleTwiddles), static_cast<void*>(c->lowerBins),
                      static_cast<void*>(c->positions), static_cast<void*>(c->upperBins),
                      static_cast<void*>(c->offsets), static_cast<void*>(c->scales)}) {
    memFree(block);
  }
  memFree(c);
}

const FpmvdrC* fpmvdrConfig(const FpmvdrOb* ob) { return ob != nullptr ? ob->config : nullptr; }

// Changes nothing in the object, so it can be asked before fpmvdrProcess to size the output, as
// fpmvdrContext does.
int fpmvdrFramesReady(const FpmvdrOb* ob, int count) {
  return ob != nullptr ? readyFrames(ob->held, count, ob->config->length, ob->config->shift) : 0;
}

int fpmvdrProcess(FpmvdrOb* ob, const int16_t* samples, int count, float** frames, int maxFrames, float* logEnergy) {
  if (ob == nullptr) return 0;
  const FpmvdrC* c = ob->config;
  // The traced frame: "FRAME" read as a number (a text that is none reads as 0).
  const char* selected = std::getenv("FRAME");
  const long traced = selected != nullptr ? std::strtol(selected, nullptr, 10) : -1;
  int stored = 0, index = 0;
  frameSamples(ob, c->length, c->shift, samples, count, [&] {
    // The index starts at 0 on every call, so FRAME picks a frame within the call and not within
    // the stream. Without the variable, traced is -1 and matches none.
    ob->trace = index++ == traced;
    const float energy = analyseFrame(ob);
    ob->trace = false;
    storeFrame(ob->output.data(), c->dimension, energy, frames, logEnergy, maxFrames, &stored);
  });
  return stored;
}

int fpmvdrContext(FpmvdrOb* ob, FcontextOb* context, const int16_t* samples, int count, int dimension,
                  int16_t** features, int16_t** logEnergy, int* frameCount, int* outputDim) {
  if (ob == nullptr || context == nullptr || features == nullptr || frameCount == nullptr || outputDim == nullptr ||
      dimension != ob->config->dimension) {
    return 99;
  }
  const int F = fpmvdrFramesReady(ob, count);
  // At least one row is reserved, so the buffers are not empty when no frame is ready.
  const size_t rows = static_cast<size_t>(std::max(F, 1)), D = static_cast<size_t>(dimension);
  std::vector<float> values(rows * D), energies(rows);
  std::vector<float*> pointers(rows);
  for (size_t k = 0; k < rows; ++k) pointers[k] = values.data() + k * D;
  const int got = fpmvdrProcess(ob, samples, count, pointers.data(), F, energies.data());
  std::vector<int16_t> fixed(static_cast<size_t>(got) * D + 1);
  for (size_t i = 0; i < static_cast<size_t>(got) * D; ++i) fixed[i] = q10(values[i]);
  // The frames have been analysed by now, so samples, means and counter have moved on even if the
  // context stage returns an error.
  int rc = contextRun(context, fixed.data(), got, dimension, features, frameCount, outputDim);
  // A return of 1 becomes -99 when the reported frame count differs from the number analysed;
  // other codes pass unchanged.
  if (rc != 0 && *frameCount != got && rc == 1) rc = -99;
  // The energies are allocated only on success, and the block then belongs to the caller.
  if (rc == 0 && logEnergy != nullptr) {
    *logEnergy = static_cast<int16_t*>(memAlloc(rows * sizeof(int16_t)));
    for (int k = 0; k < got; ++k) (*logEnergy)[k] = q10RoundAway(energies[static_cast<size_t>(k)]);
  }
  return rc;
}

int fpmvdrGetFeats(FpmvdrOb* given, const FpmvdrC* config, FcontextOb* givenContext, const FcontextDef* contextDef,
                   int passes, const int16_t* samples, int count, int16_t*** features, int* frameCount,
                   int* dimension, int16_t** logEnergy) {
  return contextKindGetFeats<FpmvdrKind>("fpmvdrGetFeats", given, config, givenContext, contextDef, passes, samples,
                                         count, features, frameCount, dimension, logEnergy);
}

}  // extern "C"
