// Shaping filter, levels, FFT, reverberation, resampling, level setting, clipping and noise
// mixing for enrollment recordings and augmented training data.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "wakeword/adapt/recog/audio_internal.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

using wwe_adapt_audio::saturate;

// Prepares recordings for enrollment and augmentation: it filters, measures and sets levels, adds
// reverberation, changes the rate, reports clipping and draws noise stretches. Levels come from a
// variance, taken after the Q12 filter when weighted, and waveSetLevel turns them into gains whose
// results pass through softLimit. reverbConvolve multiplies spectra from fftDouble and relies on
// its scaling. Multichannel audio is interleaved, and the stride arguments walk one channel of it,
// with counts covering the samples of all channels.
constexpr char kStereoRefused[] = "Unable to convert stereo files. Sorry!";
constexpr char kConversionRefused[] = "I'm stumped by that conversion. Sorry!";
// Stands for no measurable level. gainFor recognises it and leaves such audio unscaled.
constexpr double kNoLevel = -1e10;

// The b values weigh inputs and the a values are subtracted with past outputs. At 16000 the b
// values sum to 3101 - 6202 + 3101 = 0, so a constant offset in the input dies out.
struct RateSection {
  int32_t rate;
  int32_t coefficients[5];
};

// One Q12 section {b0, b1, b2, a1, a2} per supported rate.
constexpr RateSection kDbaSections[] = {
    {8000, {2331, -4662, 2331, -3862, 1365}},   {11025, {2731, -5461, 2731, -4993, 1834}},
    {16000, {3101, -6202, 3101, -5956, 2351}},  {18655, {3227, -6454, 3227, -6267, 2544}},
    {18656, {3227, -6454, 3227, -6267, 2544}},  {22050, {3348, -6696, 3348, -6558, 2738}},
    {44100, {3703, -7407, 3703, -7369, 3349}},
};


// Division by 4096 rounding half away from zero.
int64_t roundQ12(int64_t v) { return v >= 0 ? (v + 2048) / 4096 : -((-v + 2048) / 4096); }


// A running sum kept within 28 bits: halved (and the halving counted) whenever it grows past
// 0x0FFFFFFF, so a long recording never overflows while short ones stay exact.
struct HalvingSum {
  int64_t sum = 0;
  int shift = 0;
  void add(int64_t v) {
    // The magnitude is shifted, not the signed value, so both signs round towards zero: -3 shifted
    // by 1 adds -1, where a direct shift would add -2.
    sum += v >= 0 ? (v >> shift) : -((-v) >> shift);
    // One large value may need several halvings: 0x20000000 is halved twice to 0x08000000 with
    // shift 2, and value() multiplies by 4 again.
    while (sum > 0x0FFFFFFF || sum < -0x0FFFFFFF) {
      sum /= 2;
      ++shift;
    }
  }
  double value() const { return std::ldexp(static_cast<double>(sum), shift); }
};

// Mean of squares minus square of the mean: for 1 and 3 that is 5 - 4 = 1. The count is a span of
// interleaved samples, so n counts those really visited. Shifting before squaring by 12, as
// waveVariance does, leaves values from -8 to 7.
double varianceOf(const int16_t* x, uint32_t count, uint32_t stride, int preShift) {
  HalvingSum sum, squares;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i += stride, ++n) {
    const int64_t v = x[i] >> preShift;
    sum.add(v);
    squares.add(v * v);
  }
  if (n == 0) return 0.0;
  const double mean = sum.value() / n;
  // The two sums lose low bits separately once halved, so the difference can fall slightly below
  // zero.
  return std::max(0.0, squares.value() / n - mean * mean);
}

// Sum of taps[i] * x[i] over lo..hi-1 in four interleaved partial sums, added in a fixed order:
// the same bits in every build, and room for the compiler to vectorise.
double dot(const double* taps, const double* x, int64_t lo, int64_t hi) {
  double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
  int64_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    a += taps[i] * x[i];
    b += taps[i + 1] * x[i + 1];
    c += taps[i + 2] * x[i + 2];
    d += taps[i + 3] * x[i + 3];
  }
  // The up to three samples left over join the first partial sum; this is part of the fixed order.
  for (; i < hi; ++i) a += taps[i] * x[i];
  return (a + b) + (c + d);
}

double toDb(double energy) { return energy > 0 ? 10.0 * std::log10(energy) : kNoLevel; }

bool verbose(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

}  // namespace

extern "C" {

const int32_t* dbaCoefficients(int32_t rate) {
  // Only exact rates match. The result points into the constant table, so callers must not free
  // it.
  for (const RateSection& s : kDbaSections)
    if (s.rate == rate) return s.coefficients;
  return nullptr;
}

void iirFilterQ12(const int16_t* in, int16_t* out, uint32_t count, const int32_t* c, int,
                  uint32_t stride) {
  if (in == nullptr || out == nullptr || c == nullptr || stride == 0) return;
  // The state keeps the unsaturated outputs, as the recursion needs; only the stored samples
  // saturate.
  int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  // The input is read before the output is written and the history lives in locals, so filtering
  // in place works.
  for (uint32_t i = 0; i < count; i += stride) {
    const int64_t x = in[i];
    // At 16000 a first sample of 1000 gives 3101000 / 4096, stored as 757.
    const int64_t y = roundQ12(c[0] * x + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = saturate(y);
  }
}

int16_t* filterdba(const int16_t* samples, uint32_t count, int32_t rate, int channels) {
  const int32_t* c = dbaCoefficients(rate);
  if (c == nullptr || samples == nullptr || channels < 1) return nullptr;
  // At least one sample is allocated, so an empty wave still gives a buffer, which the caller
  // frees; null means bad arguments or an unsupported rate.
  auto* out = static_cast<int16_t*>(memAlloc(std::max<uint32_t>(count, 1) * sizeof(int16_t)));
  // Starting at ch with count - ch keeps the last index inside the wave: for 5 samples in 2
  // channels, channel 0 visits 0, 2, 4 and channel 1 visits 1, 3.
  for (int ch = 0; ch < channels && static_cast<uint32_t>(ch) < count; ++ch)
    iirFilterQ12(samples + ch, out + ch, count - ch, c, 2, channels);
  return out;
}

double iirFilteredVariance(const int16_t* samples, uint32_t count, const int32_t* c, int order,
                           uint32_t stride) {
  if (samples == nullptr || c == nullptr || stride == 0 || count == 0) return 0.0;
  // Only every stride-th entry gets filled, so the variance must use the same stride or the zeros
  // between would lower it.
  std::vector<int16_t> filtered(count);
  iirFilterQ12(samples, filtered.data(), count, c, order, stride);
  return varianceOf(filtered.data(), count, stride, 0);
}

double dbaEnergy(const int16_t* samples, uint32_t count, int32_t rate, int channels) {
  const int32_t* c = dbaCoefficients(rate);
  // Zero energy becomes kNoLevel in dbaLevelDb, so an unsupported rate leads to a gain of 1.
  if (c == nullptr || samples == nullptr || channels < 1) return 0.0;
  double energy = 0.0;
  for (int ch = 0; ch < channels && static_cast<uint32_t>(ch) < count; ++ch)
    energy += iirFilteredVariance(samples + ch, count - ch, c, 2, channels);
  return energy;
}

double dbaLevelDb(const int16_t* samples, uint32_t count, int32_t rate, int channels) {
  return toDb(dbaEnergy(samples, count, rate, channels));
}

double waveVariance(const int16_t* samples, uint32_t count) {
  if (samples == nullptr) return 0.0;
  return varianceOf(samples, count, 1, 12);
}

double waveLevelDb(const int16_t* samples, uint32_t count) { return toDb(waveVariance(samples, count)); }

// Unweighted levels ignore rate and channels: all interleaved samples are measured as one series.
double levelDb(const int16_t* samples, uint32_t count, int32_t rate, int weighted, int channels) {
  return weighted ? dbaLevelDb(samples, count, rate, channels) : waveLevelDb(samples, count);
}

// Transforms in place. Direction 1 uses the negative exponent and divides by the size; any other
// value does neither, so direction 1 followed by 0 restores the data.
void fftDouble(int direction, int log2Size, double* re, double* im) {
  if (re == nullptr || im == nullptr || log2Size < 0 || log2Size > 30) return;
  const size_t n = size_t{1} << log2Size;
  // Puts the entries into bit-reversed order, which the stages below expect. For size 8 this swaps
  // 1 with 4 and 3 with 6; the test i < j keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const double sign = direction == 1 ? -1.0 : 1.0;
  std::vector<double> wr(n / 2 + 1), wi(n / 2 + 1);
  for (size_t half = 1; half < n; half <<= 1) {
    // Twiddles by the recurrence w *= e^(i theta), with the small-angle form against drift;
    // tabled per stage so the butterflies run through memory in order.
    const double theta = sign * M_PI / static_cast<double>(half);
    const double s = std::sin(0.5 * theta);
    // alpha is cos(theta) - 1 written as -2 sin^2(theta / 2), which loses no digits when theta is
    // small.
    const double alpha = -2.0 * s * s, beta = std::sin(theta);
    double cr = 1.0, ci = 0.0;
    for (size_t k = 0; k < half; ++k) {
      wr[k] = cr;
      wi[k] = ci;
      // Both updates need the old real part, so it is saved before being changed.
      const double t = cr;
      cr += t * alpha - ci * beta;
      ci += ci * alpha + t * beta;
    }
    for (size_t block = 0; block < n; block += 2 * half) {
      for (size_t k = 0; k < half; ++k) {
        const size_t i = block + k, j = i + half;
        const double tr = wr[k] * re[j] - wi[k] * im[j];
        const double ti = wr[k] * im[j] + wi[k] * re[j];
        // Entry j is written first because it needs entry i before the sum is added.
        re[j] = re[i] - tr;
        im[j] = im[i] - ti;
        re[i] += tr;
        im[i] += ti;
      }
    }
  }
  if (direction == 1) {
    const double scale = 1.0 / static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
      re[i] *= scale;
      im[i] *= scale;
    }
  }
}

int reverbConvolve(const int16_t* in, int16_t* out, uint32_t count, const int16_t* impulse,
                   uint32_t impulseLength, uint32_t stride, int keepEnergy) {
  if (in == nullptr || out == nullptr || impulse == nullptr || impulseLength == 0 || stride == 0) return -1;
  // Rounded up: 5 interleaved samples with stride 2 hold 3 of this channel.
  const uint32_t m = (count + stride - 1) / stride;
  if (m == 0) return 0;
  // Finds the smallest power of two above the two lengths together: 1000 + 16000 needs 32768.
  int log2 = 0;
  while ((uint64_t{1} << log2) <= static_cast<uint64_t>(impulseLength) + m) ++log2;
  if (log2 > 28) return -1;
  const size_t size = size_t{1} << log2;
  std::vector<double> xr(size, 0.0), xi(size, 0.0), hr(size, 0.0), hi(size, 0.0);
  double inputEnergy = 0.0;
  for (uint32_t j = 0; j < m; ++j) {
    // The signal starts after impulseLength empty slots. The reverberation tail that runs past the
    // transform's end wraps round into those slots, which are not read back, so it cannot mix into
    // the output.
    xr[impulseLength + j] = in[static_cast<size_t>(j) * stride];
    inputEnergy += xr[impulseLength + j] * xr[impulseLength + j];
  }
  // Impulse values are Q12: 4096 is a gain of 1.
  for (uint32_t i = 0; i < impulseLength; ++i) hr[i] = impulse[i] / 4096.0;
  fftDouble(1, log2, xr.data(), xi.data());
  fftDouble(1, log2, hr.data(), hi.data());
  for (size_t k = 0; k < size; ++k) {
    const double r = xr[k] * hr[k] - xi[k] * hi[k];
    xi[k] = xr[k] * hi[k] + xi[k] * hr[k];
    xr[k] = r;
  }
  fftDouble(0, log2, xr.data(), xi.data());
  // Both forward transforms divided by the size and the inverse did not multiply it back, so the
  // product is too small by one factor of size.
  double gain = static_cast<double>(size);
  if (keepEnergy) {
    double outputEnergy = 0.0, peak = 0.0;
    for (uint32_t j = 0; j < m; ++j) {
      const double v = xr[impulseLength + j] * size;
      outputEnergy += v * v;
      peak = std::max(peak, std::fabs(v));
    }
    double g = outputEnergy > 0 ? std::sqrt(inputEnergy / outputEnergy) : 1.0;
    // Avoiding overload goes before keeping the energy: with a peak of 40000 and a gain of 0.9 the
    // peak would be 36000, so the gain becomes 0.8.
    if (peak * g > 32000.0) g = 32000.0 / peak;
    gain *= g;
  }
  for (uint32_t j = 0; j < m; ++j) out[static_cast<size_t>(j) * stride] = saturate(std::floor(0.5 + xr[impulseLength + j] * gain));
  return 0;
}

CntrWave* resampleWave(AdaptObject* adapt, const CntrWave* wave, int32_t targetRate) {
  if (wave == nullptr || wave->valueCount == 0 || wave->values == nullptr || targetRate <= 0 ||
      (wave->sampleCount > 0 && wave->samples == nullptr)) {
    adaptError(adapt, "resampleWave: bad wave");
    return nullptr;
  }
  if (wave->valueCount >= 3 && wave->values[2] > 1) {
    adaptError(adapt, kStereoRefused);
    return nullptr;
  }
  const double sourceRateValue = wave->values[0];
  // Written as a negated range so that NaN is refused too, before the conversion to an integer.
  if (!(sourceRateValue >= 1.0 && sourceRateValue <= 4.0e9)) {
    adaptError(adapt, kConversionRefused);
    return nullptr;
  }
  const uint32_t sourceRate = static_cast<uint32_t>(sourceRateValue);
  auto* result = static_cast<CntrWave*>(memAlloc(sizeof(CntrWave)));
  *result = CntrWave{};
  if (sourceRate == static_cast<uint32_t>(targetRate)) {
    result->sampleCount = wave->sampleCount;
    result->samples = static_cast<int16_t*>(memAlloc(std::max<uint32_t>(wave->sampleCount, 1) * sizeof(int16_t)));
    if (wave->sampleCount > 0) std::memcpy(result->samples, wave->samples, wave->sampleCount * sizeof(int16_t));
    result->valueCount = wave->valueCount;
    result->values = static_cast<float*>(memAlloc(wave->valueCount * sizeof(float)));
    std::memcpy(result->values, wave->values, wave->valueCount * sizeof(float));
    return result;
  }
  // From 44100 to 16000 the divisor is 100, so L is 160 and M is 441: 160 outputs cover 441
  // inputs.
  const uint32_t g = gcdU32(static_cast<uint32_t>(targetRate), sourceRate);
  const uint64_t L = static_cast<uint32_t>(targetRate) / g, M = sourceRate / g;
  uint64_t n;
  double cutoff = 0.461, width = 0.0116;
  if (M < L) {
    n = 162 * L / M;
  } else {
    // When the rate falls, the filter grows longer and its cutoff drops by L / M to stay below the
    // target's half rate. For 160 / 441 that is 446 taps and a cutoff of 0.167 of the source rate.
    n = 162 * M / L;
    cutoff = 0.461 * static_cast<double>(L) / M;
    width = 0.0116 * static_cast<double>(L) / M;
  }
  if (n < 1 || n > 2048) {
    memFree(result);
    adaptError(adapt, kConversionRefused);
    return nullptr;
  }
  auto phaseTaps = [&](uint64_t j, double* out) {
    // The fractional input position of output j: with L = 2 and M = 1, odd outputs lie halfway
    // between two inputs.
    const double phase = static_cast<double>((j * M) % L) / L;
    for (uint64_t i = 0; i < n; ++i) {
      const double f = phase + (static_cast<double>(n) - 1.0) / 2.0 - static_cast<double>(i);
      const double arg = 2.0 * M_PI * cutoff * f;
      const double sinc = std::fabs(arg) < 1e-50 ? 1.0 : std::sin(arg) / arg;
      out[i] = 0.8 * 2.0 * cutoff * sinc * std::exp(-M_PI * std::pow(2.0 * width * f, 2.0));
    }
  };
  const uint64_t count = wave->sampleCount;
  const uint64_t outCount = static_cast<uint64_t>(std::floor(static_cast<double>(count) * L / M + 0.5));
  // The whole bank while it is small and every phase is used; odd rate pairs (thousands of
  // phases) and short waves build each output's phase as it comes.
  const bool tabled = L * n <= (uint64_t{1} << 22) && outCount >= L;
  // The table is limited to 2^22 doubles, or 32 MiB; otherwise a single row of n taps is reused
  // for each output.
  std::vector<double> taps(tabled ? L * n : n);
  if (tabled)
    for (uint64_t j = 0; j < L; ++j) phaseTaps(j, &taps[j * n]);
  result->sampleCount = static_cast<uint32_t>(outCount);
  result->samples = static_cast<int16_t*>(memAlloc(std::max<uint64_t>(outCount, 1) * sizeof(int16_t)));
  // The input as doubles with n zeros on either side: samples outside the wave count 0.
  const int64_t half = static_cast<int64_t>(n / 2);
  std::vector<double> padded(count + 2 * n, 0.0);
  for (uint64_t i = 0; i < count; ++i) padded[n + i] = wave->samples[i];
  for (uint64_t k = 0; k < outCount; ++k) {
    const double* bank = tabled ? &taps[(k % L) * n] : taps.data();
    if (!tabled) phaseTaps(k % L, taps.data());
    // The window starts half a filter before the output's input position, shifted by the n leading
    // zeros; so it stays inside the padding at both ends of the wave.
    const int64_t first = static_cast<int64_t>(k * M / L) - half + static_cast<int64_t>(n);
    result->samples[k] = saturate(std::floor(0.5 + dot(bank, padded.data() + first, 0, static_cast<int64_t>(n))));
  }
  result->valueCount = 3;
  result->values = static_cast<float*>(memAlloc(3 * sizeof(float)));
  result->values[0] = static_cast<float>(targetRate);
  result->values[1] = wave->valueCount >= 2 ? wave->values[1] : 0.0f;
  result->values[2] = 1.0f;
  return result;
}

int16_t softLimit(double v) {
  if (std::isnan(v)) return 0;
  const double a = std::fabs(v);
  // Up to 28000 samples are only truncated. Above that the excess is squeezed into the remaining
  // 4767 steps: 32767 gives tanh(1) = 0.7616 and comes out as 31630.
  if (a <= 28000.0) return static_cast<int16_t>(std::trunc(v));
  const double u = (a - 28000.0) / 4767.0;
  const double limited = u > 10.0 ? 32767.0 : std::trunc(28000.0 + 4767.0 * std::tanh(u));
  return static_cast<int16_t>(v < 0 ? -limited : limited);
}

}  // extern "C"

namespace {

// The gain that brings `level` to `target`; a window without a measurable level keeps its gain.
double gainFor(double target, double level) {
  if (level <= kNoLevel / 2) return 1.0;
  // Levels are in dB, so 6 dB below the target gives a gain of about 1.995.
  const double gain = std::pow(10.0, (target - level) / 20.0);
  return std::isfinite(gain) ? gain : 1.0;
}

}  // namespace

extern "C" {

void waveSetLevel(CntrWave* wave, uint32_t first, uint32_t end, int weighted, double targetDb,
                  double segmentMs, int channels) {
  if (wave == nullptr || wave->samples == nullptr || wave->sampleCount == 0 || wave->valueCount == 0) return;
  const uint32_t count = wave->sampleCount;
  const int32_t rate = static_cast<int32_t>(wave->values[0]);
  int16_t* x = wave->samples;
  end = std::min(end, count);
  // A segment length of zero, below zero or NaN selects one gain, measured on first..end but
  // applied to the whole wave.
  if (!(segmentMs > 0)) {
    if (first >= end) return;
    const double f = gainFor(targetDb, levelDb(x + first, end - first, rate, weighted, channels));
    for (uint32_t i = 0; i < count; ++i) x[i] = softLimit(x[i] * f);
    return;
  }
  // h is half a segment: 500 ms at 16000 gives 4000. Windows are 2h long and start every h
  // samples, so neighbours overlap by half.
  const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(std::floor(segmentMs * rate / 2000.0 + 0.5)));
  const double whole = gainFor(targetDb, levelDb(x, count, rate, weighted, channels));
  const uint32_t windows = (count + h - 1) / h;
  std::vector<double> gains(windows);
  for (uint32_t k = 0; k < windows; ++k) {
    const uint64_t lo = static_cast<uint64_t>(k) * h, hi = std::min<uint64_t>(lo + 2 * h, count);
    // All gains are measured before any sample changes; scaling as it goes would alter the levels
    // of the overlapping windows.
    gains[k] = gainFor(targetDb, levelDb(x + lo, static_cast<uint32_t>(hi - lo), rate, weighted, channels));
  }
  for (uint32_t k = 0; k < windows; ++k) {
    const double previous = k == 0 ? whole : gains[k - 1];
    for (uint32_t i = 0; i < h && static_cast<uint64_t>(k) * h + i < count; ++i) {
      // Each stretch glides from the previous gain to its own: the weight is 0 at i = 0 and 0.5 at
      // h / 2, and the two weights sum to 1, so the gain does not jump at a border.
      const double s = std::sin(M_PI * i / (2.0 * h));
      const double w = s * s * gains[k] + (1.0 - s * s) * previous;
      int16_t& sample = x[static_cast<size_t>(k) * h + i];
      sample = softLimit(sample * w);
    }
  }
}

int findClipping(AdaptObject* adapt, const int32_t* limits, int32_t rate, uint32_t frameSamples,
                 const int16_t* samples, uint32_t count, int32_t* fraction, int32_t* ms,
                 int32_t* frames) {
  if (samples == nullptr) {
    adaptError(adapt, "called findClipping() with NULL wav pointer");
    return ADAPT_ERROR_ARGUMENT;
  }
  WaveQualityParams params{0.8798828125f, 0.02001953125f, 0.0f, 32000, verbose(adapt) ? 1 : 0};
  if (limits != nullptr) {
    // limits must hold three values, the last two in Q12: 3604 and 82 give the default peak and
    // relative limits.
    params.clippingLevel = limits[0];
    params.saturationLevel = static_cast<float>(limits[1] / 4096.0);
    params.saturationSlope = static_cast<float>(limits[2] / 4096.0);
  }
  if (params.verbose) {
    std::printf("Checking clipping with wave length %u\n", count);
    std::printf("\tclipping            limit: %d\n", params.clippingLevel);
    std::printf("\tsaturation peak     limit: %.5f\n", params.saturationLevel);
    std::printf("\tsaturation relative limit: %.5f\n", params.saturationSlope);
  }
  WaveQualityResult result{};
  const float frameMs = rate > 0 ? static_cast<float>(frameSamples * 1000.0 / rate) : 0.0f;
  clippingReport(samples, count, &params, &result, frameMs, static_cast<float>(rate));
  // Results are scaled by 1024, so a quarter of the wave is reported as 256. The duration below is
  // capped because a float beyond the int32 range has no defined conversion.
  if (fraction != nullptr) *fraction = static_cast<int32_t>((result.clippedFraction + result.saturatedFraction) * 1024.0);
  if (ms != nullptr) *ms = static_cast<int32_t>(std::min(2.0e9, (result.clippedMs + result.saturatedMs) * 1024.0));
  if (frames != nullptr) *frames = static_cast<int32_t>(result.flaggedFrames);
  return 0;
}

int adaptNoiseSequence(AdaptObject*, const int16_t* noise, uint32_t noiseLength,
                       const int16_t* samples, uint32_t count, int32_t seedOffset,
                       int32_t seedAddend, uint32_t segments, int16_t*** out) {
  if (out == nullptr) return ADAPT_ERROR_ARGUMENT;
  *out = nullptr;
  // Empty input is not an error: the code is 0 and the list stays null.
  if (noise == nullptr || noiseLength == 0 || samples == nullptr || count == 0 || segments == 0) return 0;
  std::vector<uint32_t> seeds(segments);
  // Added as unsigned so that an overflow wraps instead of being undefined.
  const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(seedOffset) + static_cast<uint32_t>(seedAddend));
  const int code = parkMillerSequence(samples, count, offset, segments, seeds.data());
  if (code != 0) return code;
  // Allocated only once the seeds are known to be good, so the return above has nothing to free.
  // The caller owns the list and each array in it.
  auto** list = static_cast<int16_t**>(memAlloc(segments * sizeof(int16_t*)));
  for (uint32_t s = 0; s < segments; ++s) {
    RanState* generator = ranNew(seeds[s]);
    uint32_t position = ranNext(generator) % noiseLength;
    ranFree(generator);
    list[s] = static_cast<int16_t*>(memAlloc(count * sizeof(int16_t)));
    for (uint32_t i = 0; i < count; ++i) {
      list[s][i] = noise[position];
      // The noise is read as a loop: of 5 samples starting at 3 it gives 3, 4, 0, 1, 2 and so on,
      // so short noise still fills the recording's length.
      if (++position == noiseLength) position = 0;
    }
  }
  *out = list;
  return 0;
}

}  // extern "C"
