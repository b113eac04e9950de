// The integer PMVDR feature object: the power spectrum of the spectral analyser, warped onto a
// perceptual axis, its autocorrelation, a linear predictor by the Schur recursion, the MVDR
// spectrum of that predictor, its cepstrum, two voicing features from the warped
// autocorrelation and a running normalisation. Everything per frame is integer, with block
// exponents carried beside the values.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/context_kinds.h"
#include "wakeword/frontend/features/feature_internal.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_features.h"

using namespace wwe::features;

// Turns a stream of 16-bit samples into fixed-length feature frames, keeping one object per
// stream. pmvdrCheck vets a configuration, pmvdrCreate sizes each buffer from it, and pmvdrProcess
// runs analyseFrame for each completed frame, whose numbered steps hand results on through the
// object's buffers. Several buffers are reused within a frame, so the order of the steps matters.
// Between frames only the held samples, the carried sample, the running mean with its counter and
// the spectral analyser persist. pmvdrContext and pmvdrGetFeats put context expansion on top of
// the same path.
struct PmvdrOb {
  const PmvdrC* config;
  int32_t frameCount;
  // Samples already waiting in the unfinished frame; the count of ready frames depends on it.
  int32_t held;
  int32_t counter;
  // The sample just before the next frame's first one, needed because the analyser is given L + 1
  // values.
  int16_t carried;
  int16_t* samples;       // L
  int16_t* frameInput;    // L + 1: the carried sample, then the frame
  int16_t* output;        // D
  int16_t* mean;          // D
  int16_t* twiddles;      // N/4 + 1, Q12
  int16_t* poleTwiddles;  // K/4 + 1, Q12
  PsdC* analysis;         // the analysis configuration, built once
  PsdOb* psd;
  uint32_t* power;        // N/2 + 1
  // Holds in turn the copy for the mean power, the warped spectrum and the K/2 + 1 denominators,
  // hence the larger of both sizes.
  uint32_t* scratch;      // max(N, K)/2 + 1
  int32_t* correlation;   // N
  int32_t* normalised;    // N
  int32_t* transform;     // max(N, K)
  int32_t* upper;         // p, the numerator generator of the recursion
  int32_t* lower;         // p, the denominator generator
  int32_t* reflection;    // p + 1
  int32_t* predictor;     // p + 1
  int32_t* previous;      // p + 1
  int64_t* mu;            // p + 1
  int16_t* logs;          // K/2 + 1
};

namespace {

constexpr int32_t kWhiteNoiseQ13 = 8233;  // 1 + 1/200 in Q13
constexpr int32_t kLn10Q10 = 2358;        // ln 10 in Q10
constexpr int64_t kInt31 = 2147483647;

int64_t absolute(int64_t v) { return v < 0 ? -v : v; }

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The block normalisation that lets `count` values be summed in 32 bits.
void normaliseForSum(uint32_t* values, int count, int* exponent) {
  // With count = 257, hi is 16711935, and 257 values of that size add up to 4294967295, the
  // largest 32-bit sum.
  const uint32_t hi = static_cast<uint32_t>((uint64_t{1} << 32) / static_cast<uint64_t>(count));
  blockNormU32(values, count, hi / 2, hi, exponent, 0);
}

// Both ends are included; a range whose first bin lies past the last sums to 0.
uint64_t sumFrom(const uint32_t* values, int first, int last) {
  uint64_t sum = 0;
  for (int k = std::max(first, 0); k <= last; ++k) sum += values[k];
  return sum;
}

// x * y / d with the recursion's overflow rule: the exact 32-bit product when it fits, else
// the larger factor (and the divisor) shifted down until it does.
int64_t updateTerm(int64_t x, int64_t y, int64_t d) {
  int64_t lo = absolute(x) <= absolute(y) ? x : y;
  int64_t hi = lo == x ? y : x;
  // Leaves before the division by |lo| below.
  if (lo == 0) return 0;
  // The largest partner lo can have in a 31-bit product. With lo = 1000 it is 2147483, so hi =
  // 5000000 is shifted by 2 to 1250000.
  const int64_t limit = kInt31 / absolute(lo);
  if (absolute(hi) < limit) return lo * hi / d;
  int h = 1;
  while (h < 62 && absolute(hi >> h) >= limit) ++h;
  const int64_t shifted = hi >> h, dh = d >> h;
  // Factor and divisor lost the same h bits, so the quotient keeps its scale: 1000 * 1250000 /
  // 10000 is 125000, as is 1000 * 5000000 / 40000.
  if (dh > 0) return lo * shifted / dh;
  return (lo * shifted / d) >> h;
}

// A reflection coefficient in Q15, kept inside (-1, 1) so that the predictor stays stable.
int32_t reflectionQ15(int64_t n, int64_t d) {
  // The larger the numerator, the less it is scaled before the division, which keeps the product
  // within 31 bits in the first two ranges at the price of coarser steps of 128 or 2048. For n =
  // 1000000 and d = 3000000 the result is 85 * 128 = 10880, where exact division gives 10922. The
  // caller must pass a nonzero d.
  int64_t k = 0;
  if (absolute(n) <= 65534) {
    k = n * 32768 / d;
  } else if (absolute(n) <= 8388606) {
    k = (n * 256 / d) * 128;
  } else {
    k = (n * 16 / d) * 2048;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(k, -32767, 32767));
}

// Steps 7: predictor a_0 .. a_p (Q15) from r_0 .. r_p.
void predict(PmvdrOb* ob) {
  const int p = ob->config->order;
  int32_t* r = ob->correlation;
  int32_t* a = ob->predictor;
  std::fill(a, a + p + 1, 0);
  a[0] = 32768;
  // Raising lag 0 by half a percent acts like a little white noise and keeps the recursion away
  // from a vanishing denominator: 100000 becomes 100500.
  const int64_t r0 = (int64_t{r[0]} * kWhiteNoiseQ13) >> 13;
  // A silent frame keeps the trivial predictor 1, 0, ..., 0, which later gives a flat denominator.
  if (r0 == 0) return;
  int32_t* u = ob->upper;
  int32_t* v = ob->lower;
  // The two generators start as the same autocorrelation one lag apart, and only the denominator's
  // first entry carries the raised lag 0.
  for (int i = 0; i < p; ++i) {
    u[i] = r[i + 1];
    v[i] = i == 0 ? clamp32(r0) : r[i];
  }
  for (int j = 1; j <= p; ++j) {
    const int64_t n = u[0];
    // A zero denominator would stop the division in reflectionQ15 and updateTerm, so 1 stands in
    // for it.
    const int64_t d = v[0] != 0 ? v[0] : 1;
    ob->reflection[j] = reflectionQ15(n, d);
    // The textbook order: the numerator generator moves one lag on, the denominator stays.
    for (int i = 0; i + j < p; ++i) {
      // Both new values are worked out before either is stored, since the lower one still needs
      // the old u[i]. Reading u[i + 1] is fine in ascending order because that entry has not been
      // overwritten yet. Each stage leaves one usable entry fewer, and the last stage updates
      // nothing.
      const int32_t nextUpper = clamp32(int64_t{u[i + 1]} - updateTerm(n, v[i + 1], d));
      const int32_t nextLower = clamp32(int64_t{v[i]} - updateTerm(n, u[i], d));
      u[i] = nextUpper;
      v[i] = nextLower;
    }
  }
  // The step-up recursion: stage j turns the predictor of order j - 1 into that of order j, with
  // the negated reflection coefficient as its newest term.
  for (int j = 1; j <= p; ++j) {
    // The update pairs entry i with entry j - i, so working in place would mix old and new
    // coefficients.
    std::copy(a, a + p + 1, ob->previous);
    const int64_t k = ob->reflection[j];
    a[j] = static_cast<int32_t>(-k);
    for (int i = 1; i < j; ++i) {
      const int64_t prior = ob->previous[j - i];
      int64_t term = 0;
      // As k stays within 32767, the product can reach 2^31 only when the prior coefficient is
      // beyond 65536, which is 2.0 in Q15.
      if (absolute(k) * absolute(prior) < (int64_t{1} << 31)) {
        term = k * prior / 32768;
      } else {
        term = std::min(k, prior) * (std::max(k, prior) >> 15);
      }
      a[i] = clamp32(ob->previous[i] - term);
    }
  }
  a[0] = 32768;
}

// Step 2: the frame log energy in 1/256 dB from the raw frame and the energy window.
int16_t logEnergyOf(const PmvdrOb* ob) {
  const PmvdrC* c = ob->config;
  const int L = c->length;
  uint64_t sum = 0, weights = 0;
  int k = 0;
  for (int i = 0; i < L; ++i) {
    // The window is symmetric and only its first half is stored: with L = 400, sample 399 uses
    // entry 0 again. The cast reads entries as unsigned, so values above 32767 are allowed.
    const uint64_t w = static_cast<uint16_t>(c->energyWindow[std::min(i, L - 1 - i)]);
    const uint64_t t = (w * static_cast<uint64_t>(std::abs(int32_t{ob->samples[i]}))) >> 15;
    weights += w;
    // k is a running block exponent. Once the sum reaches 2^32 it is halved, and later squares are
    // shifted by the same k so that all terms share one scale.
    sum += (t * t) >> k;
    while (sum >= (uint64_t{1} << 32)) {
      sum >>= 1;
      ++k;
    }
  }
  // A window that sums to less than 2^k leaves no divisor: take 1.
  const uint64_t divisor = std::max<uint64_t>((weights / 32768) >> k, 1);
  // The divisor was shifted by k as well, so the quotient is back in the unit of the squared
  // samples.
  const uint64_t energy = sum / divisor;
  if (energy < 2) return 0;
  // 71155 / 65536 is 1.0857, or 10 / ln 10 * 256 / 1024, which takes a Q10 natural logarithm to
  // 1/256 dB. A logarithm of 7074 becomes 7680, which is 30.0 dB.
  const int64_t db = (int64_t{pmvdrLog(c, static_cast<uint32_t>(energy), 0)} * 71155) >> 16;
  return static_cast<int16_t>(std::min<int64_t>(db, 32767));
}

// Step 6: the two voicing features from the normalised autocorrelation.
void voicing(const PmvdrOb* ob, int exponent, int16_t* strength, int16_t* lag) {
  const PmvdrC* c = ob->config;
  // A band of `width` lags slides from start `first` to `last`, so the highest lag read is L - 1.
  // If the band does not fit, the search is skipped and both features come out as 0.
  const int L = c->length, first = c->firstLag, width = c->bandWidth, last = L - width;
  const int32_t* r = ob->normalised;
  auto g = [&](int j) { return static_cast<int64_t>((int64_t{r[j]} * r[j]) >> 15); };
  int64_t best = 0;
  int bestStart = first;
  if (first <= last) {
    int64_t sum = 0;
    for (int j = first; j < first + width; ++j) sum = std::min<int64_t>(sum + g(j), kInt31);
    best = sum;
    for (int start = first + 1; start <= last; ++start) {
      // The sum slides by adding the lag that enters and removing the one that leaves, so the cost
      // does not grow with the band width.
      sum = std::clamp<int64_t>(sum + g(start + width - 1) - g(start - 1), 0, kInt31);
      // The strict comparison keeps the earliest band among equals.
      if (sum > best) {
        best = sum;
        // The start is reported as its place in the search range, scaled to 0 .. 4096. With first
        // = 40, last = 240 and a best start of 90, the lag feature is 4 * (50 * 1024 / 200) =
        // 1024.
        bestStart = start;
      }
    }
  }
  // The strength compares the best band with the squared zero lag as a difference of logarithms.
  // Both get the same exponent, so apart from the 1 that pmvdrLog adds, the block scale cancels.
  const int64_t r0 = std::max<int64_t>(r[0], 1);
  *strength = best == 0 ? 0
                        : saturate16(4 * (int64_t{pmvdrLog(c, static_cast<uint32_t>(best), exponent + 15)} -
                                          pmvdrLog(c, static_cast<uint32_t>(std::min<int64_t>((r0 * r0) >> 15, UINT32_MAX)),
                                                   exponent + 15)));
  *lag = last == first ? -4 : saturate16(4 * ((int64_t{bestStart} - first) * 1024 / (last - first)));
}

// Packs N/2 + 1 real bins as a real spectrum of N values (DC, Nyquist, then pairs).
template <typename T>
void packReal(const T* bins, int n, int32_t* data) {
  // The DC and Nyquist bins of a real signal have no imaginary part, so the Nyquist value can sit
  // in DC's imaginary slot. Bins must already fit a signed 32-bit value.
  data[0] = static_cast<int32_t>(bins[0]);
  data[1] = static_cast<int32_t>(bins[n / 2]);
  for (int k = 1; k < n / 2; ++k) {
    data[2 * k] = static_cast<int32_t>(bins[k]);
    data[2 * k + 1] = 0;
  }
}

// One frame of L samples into the output frame; returns its log energy.
int16_t analyseFrame(PmvdrOb* ob) {
  const PmvdrC* c = ob->config;
  const int L = c->length, N = c->fftSize, K = c->poleSize, p = c->order, D = c->dimension;
  // 1. The power spectrum of the pre-emphasised, windowed frame.
  ob->frameInput[0] = ob->carried;
  std::memcpy(ob->frameInput + 1, ob->samples, static_cast<size_t>(L) * sizeof(int16_t));
  int16_t rightShift = 0;
  psdFrame32(ob->psd, L + 1, ob->frameInput, ob->power, &rightShift, nullptr);
  // Clearing the Nyquist bin keeps it out of both the mean power and the warped spectrum.
  ob->power[N / 2] = 0;
  // The next frame starts at samples[shift], so this is the sample right before it; it must be
  // saved while the frame is still in place.
  ob->carried = ob->samples[c->shift - 1];
  const int powerExponent = rightShift;
  // 2. The log energy of the raw frame.
  const int16_t logEnergy = logEnergyOf(ob);
  // 3. The mean power.
  uint32_t* s = ob->scratch;
  // The normalisation changes its input, and step 4 still needs the unscaled power.
  std::copy(ob->power, ob->power + N / 2 + 1, s);
  int meanExponent = powerExponent;
  normaliseForSum(s, N / 2 + 1, &meanExponent);
  const uint64_t meanDivisor = std::max<uint64_t>(uint64_t{static_cast<uint32_t>(N)} * L / 2, 1);
  const uint32_t meanPower = static_cast<uint32_t>(sumFrom(s, c->firstMeanBin, N / 2) / meanDivisor);
  // 4. The warped spectrum.
  const int warped = std::min<int>(c->warpedBins, N / 2 + 1);
  for (int k = 0; k <= N / 2; ++k) {
    if (k >= warped) {
      s[k] = 0;
      continue;
    }
    const int lo = c->lowerBins[k], hi = c->upperBins[k];
    // Positions are bin numbers in Q15. Position 335872 is bin 10.25; with lo = 10 the fraction is
    // 8192, so powers 100 and 200 interpolate to 125.
    const int64_t fraction = std::clamp<int64_t>(int64_t{c->positions[k]} - int64_t{lo} * 32768, 0, 32768);
    // The difference is taken in signed 64 bits, because a falling spectrum would wrap around in
    // unsigned arithmetic.
    const int64_t v = ob->power[lo] + ((int64_t{ob->power[hi]} - ob->power[lo]) * fraction) / 32768;
    s[k] = static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
  }
  // 5. The warped autocorrelation.
  int warpExponent = 0;
  // The exponent starts at 0 and not at the power's, since the predictor is built from ratios of
  // lags and does not depend on the absolute level. The bound also makes the bins fit the signed
  // values packReal writes.
  blockNormU32(s, N / 2 + 1, 131071, 262142, &warpExponent, 0);
  packReal(s, N, ob->correlation);
  int correlationExponent = warpExponent;
  // The inverse transform of a power spectrum is its autocorrelation; it replaces the packed
  // spectrum in place.
  irfftS32(ob->twiddles, N, ob->correlation, &correlationExponent);
  // Voicing squares its lags and wants them within 16 bits, while the predictor goes on using the
  // more precise original.
  std::copy(ob->correlation, ob->correlation + N, ob->normalised);
  int normalisedExponent = correlationExponent;
  blockNormS32(ob->normalised, N, 16383, 32767, &normalisedExponent, 0);
  // 6. Voicing.
  int16_t strength = 0, lag = 0;
  voicing(ob, normalisedExponent, &strength, &lag);
  // 7. The predictor.
  predict(ob);
  // 8. The MVDR denominator |sum mu_k e^{-iwk}|^2 over K bins.
  int32_t* a = ob->predictor;
  int predictorExponent = 0;
  blockNormS32(a, p + 1, 16384, 32768, &predictorExponent, 0);
  int64_t peak = 0;
  for (int k = 0; k <= p; ++k) {
    int64_t m = 0;
    // The weight falls by 2 with each i: for p = 2 and k = 0 the three squares count 3, 1 and -1.
    // For the trivial predictor only mu_0 is left, with weight p + 1.
    for (int i = 0; i <= p - k; ++i) m += int64_t{p + 1 - k - 2 * i} * a[i] * a[i + k];
    ob->mu[k] = m;
    peak = std::max(peak, absolute(m));
  }
  int muShift = 0;  // mu_int = mu >> muShift, into (65535, 131071]
  if (peak > 0) {
    while ((peak >> std::max(muShift, 0)) > 131071) ++muShift;
    while (muShift > -40 && (muShift >= 0 ? peak >> muShift : peak << -muShift) <= 65535) --muShift;
  }
  int32_t* t = ob->transform;
  std::fill(t, t + K, 0);
  for (int k = 0; k <= p; ++k) {
    // A left shift is written as a multiplication because mu may be negative.
    const int64_t m = muShift >= 0 ? ob->mu[k] >> muShift : ob->mu[k] * (int64_t{1} << -muShift);
    // The sequence is symmetric in k, so it is stored mirrored around index p and fills 0 .. 2p,
    // which is why pmvdrCheck wants 2p + 1 <= K. Moving the centre from 0 to p changes only the
    // phase, and only squared magnitudes are used.
    t[p - k] = static_cast<int32_t>(m);
    t[p + k] = static_cast<int32_t>(m);
  }
  int poleExponent = 0;
  rfftS32(ob->poleTwiddles, K, t, &poleExponent);
  blockNormS32(t, K, 16384, 32768, &poleExponent, 0);
  s[0] = static_cast<uint32_t>(int64_t{t[0]} * t[0]);
  for (int k = 1; k < K / 2; ++k) {
    // With both parts limited to 32768, the sum of squares is at most 2^31 and fits the unsigned
    // 32-bit bin.
    s[k] = static_cast<uint32_t>(int64_t{t[2 * k]} * t[2 * k] + int64_t{t[2 * k + 1]} * t[2 * k + 1]);
  }
  s[K / 2] = static_cast<uint32_t>(int64_t{t[1]} * t[1]);
  // The exponent of the denominators: the predictor's (Q15 products), mu's shift and the FFT's.
  int denominatorExponent = 2 * (poleExponent + muShift + 2 * predictorExponent - 30);
  // 9. The level and the log spectrum.
  normaliseForSum(s, K / 2 + 1, &denominatorExponent);
  const uint64_t poleDivisor = std::max<uint64_t>(uint64_t{static_cast<uint32_t>(2 * p + 1)} * K / 2, 1);
  const uint32_t quotient = static_cast<uint32_t>(sumFrom(s, c->firstPoleBin, K / 2) / poleDivisor);
  // pmvdrLog gives a Q10 natural logarithm, so multiplying by kLn10Q10 and dividing by d divides
  // the mean power by the base-10 logarithm of the mean denominator. Large powers are divided
  // first and lose the remainder: 1000000 with d = 3000 gives 333 * 2358 = 785214, not 786000.
  int64_t d = quotient != 0 ? pmvdrLog(c, quotient, denominatorExponent) : 1;
  if (d <= 0) d = 1;  // a level at or below 1 would give a negative or endless scale
  uint64_t level = meanPower > 910721 ? (uint64_t{meanPower} / static_cast<uint64_t>(d)) * kLn10Q10
                                      : uint64_t{meanPower} * kLn10Q10 / static_cast<uint64_t>(d);
  int levelExponent = meanExponent;
  while (level > UINT32_MAX) {
    // With the level back in 32 bits, its product with a 32-bit bin cannot overflow 64 bits. The
    // exponent records each halving.
    level >>= 1;
    ++levelExponent;
  }
  for (int k = 0; k <= K / 2; ++k) {
    const uint64_t product = level * s[k];
    int shift = 10;
    while ((product >> shift) > UINT32_MAX) ++shift;
    // The bits shifted out are handed back through the exponent, so every bin has a common scale
    // whatever its own shift was.
    ob->logs[k] = pmvdrLog(c, static_cast<uint32_t>(product >> shift), levelExponent + denominatorExponent + shift);
  }
  // 10. The cepstrum.
  packReal(ob->logs, K, t);
  // The logarithms have 10 fraction bits, hence the starting exponent of -10.
  int cepstrumExponent = -10;
  irfftS32(ob->poleTwiddles, K, t, &cepstrumExponent);
  const int up = cepstrumExponent + 11;
  // 11. Normalisation.
  const int variant = (c->flags & PMVDR_MEAN_OF_INPUT) != 0 ? 1 : (c->flags & PMVDR_NO_MEAN) != 0 ? 2 : 0;
  for (int l = 0; l < D; ++l) {
    // Coefficient 0 does not come from the transform: it is the log mean power, scaled from Q10 to
    // Q12.
    int64_t cl = l == 0 ? 4 * int64_t{pmvdrLog(c, meanPower, meanExponent)}
                        : (up >= 0 ? int64_t{t[l]} << std::min(up, 31) : int64_t{t[l]} >> std::min(-up, 63));
    // At the cap the weight of the past stays fixed, and the plain average becomes an exponential
    // one. The count is taken and advanced per coefficient.
    int64_t count = c->counterCap + 1;
    if (ob->counter < c->counterCap) count = ob->counter++;
    // The offset is brought from Q10 to Q12, and a scale of 4096 stands for 1.
    const int64_t v = ((cl - 4 * int64_t{c->offsets[l]}) * c->scales[l]) >> 12;
    const int64_t m = ob->mean[l];
    // The mean subtracted is the one from before this value; it is updated only afterwards.
    ob->output[l] = saturate16(v - m);
    int64_t next = 0;
    // A running average of the unnormalised value, with 8192 as a factor of 1. Starting from a
    // mean of 0, v = 800 at count 0 gives 800, then v = 400 at count 1 gives 600.
    if (variant == 1) next = ((v + count * m) / (count + 1)) * c->factor >> 13;
    // This variant averages the value after subtraction, since v + (count - 1) * m equals (v - m)
    // + count * m. The remaining variant leaves the mean at 0.
    if (variant == 0) next = ((v + (count - 1) * m) / (count + 1)) * c->factor >> 13;
    ob->mean[l] = saturate16(next);
  }
  // 12. The voicing features after the cepstra.
  if (c->lastCepstrum + 1 >= 0 && c->lastCepstrum + 1 < D) ob->output[c->lastCepstrum + 1] = strength;
  // These two slots went through the loop above like the others; the voicing values overwrite the
  // result and are not normalised.
  if (c->lastCepstrum + 2 >= 0 && c->lastCepstrum + 2 < D) ob->output[c->lastCepstrum + 2] = lag;
  return logEnergy;
}

// Adapts this object to the shared context template used by pmvdrGetFeats.
struct PmvdrKind {
  using Object = PmvdrOb;
  using Config = PmvdrC;
  static Object* create(const Config* c) { return pmvdrCreate(c); }
  static void free(Object* ob) { pmvdrFree(ob); }
  static void reset(Object* ob, int full) { pmvdrReset(ob, full); }
  static int dimension(const Object* ob) { return ob->config->dimension; }
  static int context(Object* ob, FcontextOb* context, const int16_t* x, int n, int D, int16_t** features,
                     int16_t** energy, int* frames, int* dim) {
    // Energy and features change places here, as pmvdrContext takes the energy pointer first.
    return pmvdrContext(ob, context, x, n, D, energy, features, frames, dim);
  }
};

bool fitsInt16(const int32_t* values, int count) {
  for (int k = 0; k < count; ++k) {
    if (values[k] < -32768 || values[k] > 32767) return false;
  }
  return true;
}

// Relies on fitsInt16 having passed in pmvdrCheck, because the cast would silently cut larger
// values.
int16_t* narrowTwiddles(const int32_t* values, int count) {
  auto* t = static_cast<int16_t*>(memAlloc(static_cast<size_t>(count) * sizeof(int16_t)));
  for (int k = 0; k < count; ++k) t[k] = static_cast<int16_t>(values[k]);
  return t;
}

template <typename T>
T* zeroedArray(size_t count) {
  const size_t bytes = std::max<size_t>(count, 1) * sizeof(T);
  auto* p = static_cast<T*>(memAlloc(bytes));
  std::memset(p, 0, bytes);
  return p;
}

// The analysis configuration of this kind's rate, window and shift, or NULL when it does not
// frame the way the stored configuration says.
PsdC* analysisFor(const PmvdrC* c) {
  PsdC* a = psdConfigCreate(c->sampleRate, 0.97, c->windowMs, c->shiftMs);
  // A mismatch is freed here; a non-null result belongs to the caller.
  if (a != nullptr && (a->window != c->length || a->fftSize != c->fftSize || a->shift != c->shift)) {
    psdConfigFree(a);
    return nullptr;
  }
  return a;
}

}  // namespace

extern "C" {

int16_t pmvdrLog(const PmvdrC* c, uint32_t value, int e) {
  const uint64_t H = static_cast<uint64_t>(c->logSize);
  uint64_t v = value;
  // Limiting v to 20 bits leaves room for the multiplication by the table size.
  while (v > 0xFFFFF) {
    v >>= 1;
    ++e;
  }
  // The added H 2^-e is 1 in the value's own unit: the logarithm of v 2^e + 1.
  const uint64_t one = e >= 0 ? (e < 64 ? H >> e : 0) : H << std::min(-e, 40);
  v = v * H + one;
  // Halving until v lies in [H, 2H) makes v - H the table index. Value 1 with e = 0 starts at 2H
  // and ends as H with e = 1, so it reads entry 0.
  while (v >= 2 * H) {
    v >>= 1;
    ++e;
  }
  const int64_t entry = v < H ? c->logTable[0] : c->logTable[v - H];
  // 181704 / 256 is 709.78, or 1024 * ln 2, the Q10 step for one doubling. An exponent of 10 adds
  // 7097, which is 6.93. The result saturates for values around 2^46.
  return saturate16(entry + (int64_t{e} * 181704) / 256);
}

// Returns 0 when the configuration can be used and 1 otherwise.
int pmvdrCheck(const PmvdrC* c) {
  if (c == nullptr) return 1;
  const int N = c->fftSize, K = c->poleSize, L = c->length, S = c->shift, p = c->order, D = c->dimension;
  if (!isPowerOfTwo(N) || N < 4 || N > WWE_FFT_MAX_SIZE || !isPowerOfTwo(K) || K < 4 || K > WWE_FFT_MAX_SIZE) return 1;
  // These limits guard buffer accesses: S <= L for the carried sample, p < N for the highest lag
  // the predictor reads, and D <= K for the cepstrum entries.
  if (L < 1 || L > N || S < 1 || S > L || p < 1 || 2 * p + 1 > K || p >= N || D < 1 || D > K) return 1;
  if (c->energyWindow == nullptr || c->energyCount < (L + 1) / 2) return 1;
  if (c->twiddles == nullptr || c->twiddleCount < N / 4 + 1 || !fitsInt16(c->twiddles, N / 4 + 1)) return 1;
  if (c->poleTwiddles == nullptr || c->poleTwiddleCount < K / 4 + 1 || !fitsInt16(c->poleTwiddles, K / 4 + 1)) return 1;
  if (c->offsets == nullptr || c->scales == nullptr || c->logTable == nullptr || c->logSize < 1) return 1;
  if (c->bandWidth < 1 || c->firstLag < 0 || c->counterCap < 0) return 1;
  if (c->firstMeanBin < 0 || c->firstMeanBin > N / 2 || c->firstPoleBin < 0 || c->firstPoleBin > K / 2) return 1;
  if (c->warpedBins < 0 || (c->warpedBins > 0 && (c->lowerBins == nullptr || c->upperBins == nullptr ||
                                                   c->positions == nullptr))) {
    return 1;
  }
  for (int k = 0; k < std::min<int>(c->warpedBins, N / 2 + 1); ++k) {
    if (c->lowerBins[k] > N / 2 || c->upperBins[k] > N / 2) return 1;
  }
  // A trial build shows that the stored sizes match what the analyser derives; the object later
  // builds its own.
  PsdC* analysis = analysisFor(c);
  if (analysis == nullptr) return 1;
  psdConfigFree(analysis);
  return 0;
}

PmvdrOb* pmvdrCreate(const PmvdrC* c) {
  if (pmvdrCheck(c) != 0) return nullptr;
  auto* ob = zeroedArray<PmvdrOb>(1);
  // The configuration is borrowed: it must outlive the object, and pmvdrFree leaves it alone.
  ob->config = c;
  const size_t L = static_cast<size_t>(c->length), N = static_cast<size_t>(c->fftSize),
               K = static_cast<size_t>(c->poleSize), p = static_cast<size_t>(c->order),
               D = static_cast<size_t>(c->dimension);
  ob->analysis = analysisFor(c);
  ob->psd = static_cast<PsdOb*>(rcRetain(psdCreate(ob->analysis)));
  ob->samples = zeroedArray<int16_t>(L);
  ob->frameInput = zeroedArray<int16_t>(L + 1);
  ob->output = zeroedArray<int16_t>(D);
  ob->mean = zeroedArray<int16_t>(D);
  ob->twiddles = narrowTwiddles(c->twiddles, c->fftSize / 4 + 1);
  ob->poleTwiddles = narrowTwiddles(c->poleTwiddles, c->poleSize / 4 + 1);
  ob->power = zeroedArray<uint32_t>(N / 2 + 1);
  ob->scratch = zeroedArray<uint32_t>(std::max(N, K) / 2 + 1);
  ob->correlation = zeroedArray<int32_t>(N);
  ob->normalised = zeroedArray<int32_t>(N);
  ob->transform = zeroedArray<int32_t>(std::max(N, K));
  ob->upper = zeroedArray<int32_t>(p);
  ob->lower = zeroedArray<int32_t>(p);
  ob->reflection = zeroedArray<int32_t>(p + 1);
  ob->predictor = zeroedArray<int32_t>(p + 1);
  ob->previous = zeroedArray<int32_t>(p + 1);
  ob->mu = zeroedArray<int64_t>(p + 1);
  ob->logs = zeroedArray<int16_t>(K / 2 + 1);
  return ob;
}

// A plain reset starts a new stream but keeps the learned mean and its counter; only a full one
// forgets them.
void pmvdrReset(PmvdrOb* ob, int full) {
  if (ob == nullptr) return;
  std::memset(ob->samples, 0, static_cast<size_t>(ob->config->length) * sizeof(int16_t));
  ob->held = 0;
  ob->frameCount = 0;
  ob->carried = 0;
  if (full != 0) {
    std::memset(ob->mean, 0, static_cast<size_t>(ob->config->dimension) * sizeof(int16_t));
    ob->counter = 0;
  }
}

void pmvdrFree(PmvdrOb* ob) {
  if (ob == nullptr) return;
  // The analyser was created from the analysis configuration, so its reference is dropped first.
  rcRelease(ob->psd);
  psdConfigFree(ob->analysis);
  for (void* block : {static_cast<void*>(ob->samples), static_cast<void*>(ob->frameInput),
                      static_cast<void*>(ob->output), static_cast<void*>(ob->mean),
                      static_cast<void*>(ob->twiddles), static_cast<void*>(ob->poleTwiddles),
                      static_cast<void*>(ob->power), static_cast<void*>(ob->scratch),
                      static_cast<void*>(ob->correlation), static_cast<void*>(ob->normalised),
                      static_cast<void*>(ob->transform), static_cast<void*>(ob->upper),
                      static_cast<void*>(ob->lower), static_cast<void*>(ob->reflection),
                      static_cast<void*>(ob->predictor), static_cast<void*>(ob->previous),
                      static_cast<void*>(ob->mu), static_cast<void*>(ob->logs)}) {
    memFree(block);
  }
  memFree(ob);
}

// Frees the tables and the configuration itself, so objects still pointing to it must be gone by
// then.
void pmvdrFreeC(PmvdrC* c) {
  if (c == nullptr) return;
  for (void* block : {static_cast<void*>(c->energyWindow), static_cast<void*>(c->twiddles),
                      static_cast<void*>(c->poleTwiddles), static_cast<void*>(c->lowerBins),
                      static_cast<void*>(c->positions), static_cast<void*>(c->upperBins),
                      static_cast<void*>(c->offsets), static_cast<void*>(c->scales),
                      static_cast<void*>(c->logTable)}) {
    memFree(block);
  }
  memFree(c);
}

const PmvdrC* pmvdrConfig(const PmvdrOb* ob) { return ob != nullptr ? ob->config : nullptr; }

int pmvdrFramesReady(const PmvdrOb* ob, int count) {
  return ob != nullptr ? readyFrames(ob->held, count, ob->config->length, ob->config->shift) : 0;
}

int pmvdrProcess(PmvdrOb* ob, const int16_t* samples, int count, int16_t** frames, int maxFrames,
                 int16_t* logEnergy) {
  if (ob == nullptr) return 0;
  const PmvdrC* c = ob->config;
  int stored = 0;
  frameSamples(ob, c->length, c->shift, samples, count, [&] {
    // Each completed frame is analysed before it is stored, so the mean and the carried sample
    // advance whether or not there is room for the result.
    const int16_t energy = analyseFrame(ob);
    storeFrame(ob->output, c->dimension, energy, frames, logEnergy, maxFrames, &stored);
  });
  return stored;
}

int pmvdrContext(PmvdrOb* ob, FcontextOb* context, const int16_t* samples, int count, int dimension,
                 int16_t** logEnergy, int16_t** features, int* frameCount, int* outputDim) {
  // A dimension other than the configured one is refused, because the rows below are laid out with
  // it.
  if (ob == nullptr || context == nullptr || features == nullptr || frameCount == nullptr || outputDim == nullptr ||
      dimension != ob->config->dimension) {
    return 99;
  }
  const int F = pmvdrFramesReady(ob, count);
  // At least one row is allocated even if no frame is ready.
  const size_t rows = static_cast<size_t>(std::max(F, 1));
  auto* values = zeroedArray<int16_t>(rows * static_cast<size_t>(dimension));
  auto** pointers = zeroedArray<int16_t*>(rows);
  auto* energies = zeroedArray<int16_t>(rows);
  for (size_t k = 0; k < rows; ++k) pointers[k] = values + k * static_cast<size_t>(dimension);
  const int got = pmvdrProcess(ob, samples, count, pointers, F, energies);
  const int rc = contextRun(context, values, got, dimension, features, frameCount, outputDim);
  memFree(pointers);
  memFree(values);
  // On success the energies pass to the caller, who must free them; if they were not asked for or
  // the context step failed, they are freed here.
  if (rc == 0 && logEnergy != nullptr) {
    *logEnergy = energies;
  } else {
    memFree(energies);
  }
  return rc;
}

int pmvdrGetFeats(PmvdrOb* given, const PmvdrC* config, FcontextOb* givenContext, const FcontextDef* contextDef,
                  int passes, const int16_t* samples, int count, int16_t*** features, int* frameCount,
                  int* dimension, int16_t** logEnergy) {
  return contextKindGetFeats<PmvdrKind>("pmvdrGetFeats", given, config, givenContext, contextDef, passes, samples,
                                        count, features, frameCount, dimension, logEnergy);
}

}  // extern "C"
