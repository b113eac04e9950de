// End points, the quality check, the seeded Park-Miller sequence and overlap-add time scaling
// of enrollment recordings.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wakeword/adapt/recog/audio_internal.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// 2^31 - 1, the prime modulus of the generator; its states run from 1 to one less than this.
constexpr int32_t kParkMillerModulus = 2147483647;

// Returned unsigned and wider than the input because -32768 has the magnitude 32768, which int16_t
// cannot hold.
uint32_t magnitude(int16_t x) { return x < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(x)) : static_cast<uint32_t>(x); }

// Where the analysed part begins: 199 samples before the first non-zero sample (at least 1),
// then past a stuck prefix (a start whose first 201 samples repeat their predecessor more than
// 80 % of the time, up to where that share falls to 80 %), after the last run of three equal
// samples inside it. count when all zeros.
uint32_t analysisStart(const int16_t* x, uint32_t count) {
  uint32_t first = 0;
  while (first < count && x[first] == 0) ++first;
  if (first == count) return count;
  // Never 0, since the loop below reads x[k - 1]. A first non-zero sample at 500 gives a start of
  // 301.
  uint32_t start = first <= 199 ? 1 : first - 199;
  uint32_t seen = 0, repeats = 0, stuckEnd = 0;
  bool stuck = false;
  for (uint32_t k = start; k < count; ++k) {
    ++seen;
    if (x[k] == x[k - 1]) ++repeats;
    // At the 201st sample the limit is 160.8, so 161 repeats mean a stuck start and 160 do not.
    const bool high = repeats > 0.8 * seen;
    if (!stuck) {
      // Judged once, on the first 201 samples: a long silence later on is not a stuck start.
      if (seen <= 200) continue;
      if (!high) return start;
      stuck = true;
    } else if (!high) {
      // Say the first non-zero sample is 500 and nothing repeats after it. The start is 301,
      // samples 301 to 499 give 199 repeats, and the share falls to 80 % at the 249th sample, k =
      // 549. The search below then walks back to the three equal samples ending at 499 and returns
      // 500.
      stuckEnd = k;
      break;
    }
  }
  if (!stuck) return start;
  // The share stayed high to the end, so the whole rest counts as stuck. The result can then be
  // `count` itself, which the caller treats as nothing to analyse.
  if (stuckEnd == 0) stuckEnd = count;
  for (uint32_t k = std::min(stuckEnd, count - 1); k >= start + 1 && k >= 2; --k) {
    if (x[k] == x[k - 1] && x[k - 1] == x[k - 2]) return k + 1;
  }
  return start;
}

// One pass of the segment search; true when a segment won.
bool searchSegment(const std::vector<double>& prefix, const std::vector<double>& suffix,
                   double total, uint32_t blocks, uint32_t blockLength, double minLength,
                   double snrFloor, double maxFraction, uint32_t* begin, uint32_t* end) {
  // Tries each run of blocks l to m, counted from 1, and keeps the one with the highest ratio of
  // mean energy inside to mean energy outside. On a tie the earlier find stays. Without a winner
  // `begin` and `end` are not written.
  double best = 0.0;
  bool found = false;
  for (uint32_t l = 1; l <= blocks; ++l) {
    for (uint32_t m = l; m <= blocks; ++m) {
      const uint32_t inside = m - l + 1;
      // Equals blocks - inside. At least 8 blocks must remain outside for a usable background
      // estimate, so a recording of 8 blocks or fewer has no winner.
      const int64_t outside = static_cast<int64_t>(blocks) - 1 - (m - l);
      if (outside <= 7) break;  // longer segments leave even fewer blocks outside
      const double outsideMean = (suffix[m] + prefix[l - 1]) / static_cast<double>(outside);
      if (!(outsideMean > 0)) continue;
      // The suffix and prefix sums hold the energy after block m and before block l, so what
      // remains of the total is the segment. No inner loop over blocks is needed.
      const double ratio = (total - suffix[m] - prefix[l - 1]) / inside / outsideMean;
      const double length = static_cast<double>(inside) * blockLength;
      if (ratio > best && length > minLength && ratio > snrFloor &&
          static_cast<double>(inside) / blocks < maxFraction) {
        *begin = (l - 1) * blockLength;
        *end = *begin + static_cast<uint32_t>(length);
        best = ratio;
        found = true;
      }
    }
  }
  return found;
}

}  // namespace

extern "C" {

// Returns 0 also when no speech stands out, so the return value does not tell whether a segment
// was found. Early exits leave the range over the whole recording; a failed search leaves it from
// the analysed start to the last sample.
int findSpeechEndpoints(CntrWave* wave, int32_t* begin, int32_t* end, float minDurationMs,
                        float maxSpeechFraction, float minSnrDb, float popDb) {
  if (wave == nullptr || begin == nullptr || end == nullptr) return ADAPT_ERROR_ARGUMENT;
  // The rate is values[0]. Its range test is written as a negation so that NaN is refused too.
  if (wave->samples == nullptr || wave->sampleCount == 0 || wave->valueCount == 0 ||
      wave->values == nullptr || !(wave->values[0] >= 1.0f && wave->values[0] <= 4.0e6f))
    return ADAPT_ERROR_ARGUMENT;
  const uint32_t count = wave->sampleCount;
  const double rate = wave->values[0];
  *begin = 0;
  *end = static_cast<int32_t>(count - 1);
  const uint32_t removed = analysisStart(wave->samples, count);
  if (removed >= count) return 0;  // all zeros: nothing to find
  const int16_t* x = wave->samples + removed;
  const uint32_t n = count - removed;
  // Blocks of 15 ms, 240 samples at 16000 Hz. A very low rate gives a length of 0, which must not
  // reach the division below.
  const uint32_t blockLength = static_cast<uint32_t>(std::floor(rate * 15.0 / 1000.0));
  const uint32_t blocks = blockLength == 0 ? 0 : n / blockLength;
  if (blocks < 2) return 0;

  const uint32_t used = blocks * blockLength;
  // Taken over the whole blocks used and subtracted below, so that a constant offset does not
  // count as energy.
  double mean = 0.0;
  for (uint32_t i = 0; i < used; ++i) mean += x[i];
  mean /= used;
  std::vector<double> energy(blocks, 0.0);
  for (uint32_t j = 0; j < blocks; ++j) {
    double e = 0.0;
    for (uint32_t i = j * blockLength; i < (j + 1) * blockLength; ++i) e += (x[i] - mean) * (x[i] - mean);
    energy[j] = e;
  }
  if (popDb > 0) {
    std::vector<double> level(blocks);
    for (uint32_t j = 0; j < blocks; ++j) level[j] = 10.0 * std::log10(energy[j]);
    for (uint32_t j = 1; j + 1 < blocks; ++j) {
      // A pop is a single block more than popDb above both neighbours; it is replaced by their
      // mean energy. Levels were taken beforehand, so an earlier replacement does not affect this
      // test. The first and last blocks have one neighbour and are not tested.
      if (level[j] - level[j - 1] > popDb && level[j + 1] - level[j] < -popDb)
        energy[j] = (energy[j - 1] + energy[j + 1]) / 2;
    }
  }
  double total = 0.0;
  for (double e : energy) total += e;
  // prefix[k] is the energy of the first k blocks and suffix[k] that of the blocks from k on, so
  // both need blocks + 1 entries.
  std::vector<double> prefix(blocks + 1, 0.0), suffix(blocks + 1, 0.0);
  for (uint32_t k = 1; k <= blocks; ++k) prefix[k] = prefix[k - 1] + energy[k - 1];
  for (uint32_t k = blocks; k-- > 0;) suffix[k] = suffix[k + 1] + energy[k];
  // Each outside block gets an extra 1 % of the mean block energy, which keeps the ratio finite
  // when the surroundings are digital silence.
  const double floorShare = 0.01 * total / blocks;
  for (uint32_t k = 0; k <= blocks; ++k) {
    prefix[k] += k * floorShare;
    suffix[k] += (blocks - k) * floorShare;
  }

  double minLength = minDurationMs / 1000.0 * rate;
  // The limit in dB, less 6, as a power ratio: 16 dB gives 10.
  double snrFloor = std::pow(10.0, (minSnrDb - 6.0) / 10.0);
  uint32_t b = 0, e = 0;
  // Each pass loosens the limits until one segment wins. A ratio of 10 has dropped to about 1.34
  // by pass 10, and from pass 8 the minimum length shrinks too, from 8000 samples to about 4574.
  // maxSpeechFraction is never loosened.
  for (int pass = 1; pass <= 10; ++pass) {
    if (pass > 1) snrFloor *= 0.8;
    if (pass >= 8) minLength *= 0.83;
    if (searchSegment(prefix, suffix, total, blocks, blockLength, minLength, snrFloor,
                      maxSpeechFraction, &b, &e))
      break;
  }
  uint64_t last = static_cast<uint64_t>(e) + removed;
  // A found segment ends at least one block in, so e == 0 means that no pass succeeded. A segment
  // reaching the end of the data would give `count`, one past the last index.
  if (e == 0 || last >= count) last = count - 1;
  *begin = static_cast<int32_t>(b + removed);
  *end = static_cast<int32_t>(last);
  return 0;
}

// The position of the highest set bit plus 2, which leaves room for a sign: 1 gives 2, 5 gives 4
// and 32768 gives 17. Zero is given 2 as well.
uint32_t bitsForMagnitude(uint32_t m) {
  if (m == 0) return 2;
  uint32_t bits = 0;
  while (m >>= 1) ++bits;
  return bits + 2;
}

// Euclid's algorithm; when one argument is 0 the result is the other.
uint32_t gcdU32(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

void constantRunCount(const int16_t* samples, uint32_t count, const WaveQualityParams* params,
                      WaveQualityResult* result, float rate) {
  if (samples == nullptr || params == nullptr || result == nullptr) return;
  if (params->minConstantRunMs == 0 || !(rate > 0)) return;
  int32_t runs = 0;
  uint32_t repeats = 0;
  for (uint32_t k = 1; k < count; ++k) {
    if (samples[k] == samples[k - 1]) {
      ++repeats;
      continue;
    }
    // Repeats number one fewer than the equal samples: 17 equal samples at 16000 Hz are 16
    // repeats, or 1 ms, which does not exceed a limit of 1.
    if (repeats * 1000.0 / rate > params->minConstantRunMs) ++runs;
    repeats = 0;
  }
  result->constantRuns = runs;
}

void clippingReport(const int16_t* samples, uint32_t count, const WaveQualityParams* params,
                    WaveQualityResult* result, float frameMs, float rate) {
  if (samples == nullptr || params == nullptr || result == nullptr || count == 0 || !(rate > 0)) return;
  const double framePrecise = frameMs / 1000.0 * rate;
  // At least 1, as the frame length is a divisor below, and capped so that the conversion to 32
  // bits stays in range.
  const uint32_t frame = framePrecise >= 1.0 ? static_cast<uint32_t>(std::min(framePrecise, 4.0e9)) : 1;
  uint32_t flagged = 0, clipped = 0, saturated = 0, peak = 0;
  int64_t lastFrame = -1;
  // Each frame holding a flagged sample counts once per pass.
  auto flag = [&](uint32_t k, const char* format) {
    const int64_t f = k / frame;
    if (f == lastFrame) return;
    lastFrame = f;
    ++flagged;
    if (params->verbose) std::printf(format, static_cast<unsigned>(f), f * 1000.0 * frame / rate);
  };
  // This pass must finish before the next one starts, since saturation is judged against the peak
  // of the whole recording.
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t m = magnitude(samples[k]);
    peak = std::max(peak, m);
    if (static_cast<int64_t>(m) <= params->clippingLevel) continue;
    ++clipped;
    flag(k, "\tclipping at frame %u = %.2f msec\n");
  }
  // Starts the frame count afresh, so a frame with both clipping and saturation adds 2 to
  // flaggedFrames.
  lastFrame = -1;
  // Looks for flat tops below the clipping level: a positive sample near the peak whose three
  // predecessors all lie within saturationSlope of it, relative to its own value. Starting at 3
  // keeps k - j inside the array.
  for (uint32_t k = 3; k < count; ++k) {
    const double x = samples[k];
    if (!(x > 0) || x < params->saturationLevel * peak || x >= params->clippingLevel) continue;
    bool flat = true;
    for (uint32_t j = 1; j <= 3 && flat; ++j) flat = std::fabs(x - samples[k - j]) / x <= params->saturationSlope;
    if (!flat) continue;
    ++saturated;
    flag(k, "\tsaturation at frame %u = %.2f msec\n");
  }
  result->flaggedFrames = static_cast<float>(flagged);
  result->clippedMs = static_cast<float>(clipped * 1000.0 / rate);
  result->clippedFraction = static_cast<float>(static_cast<double>(clipped) / count);
  result->saturatedMs = static_cast<float>(saturated * 1000.0 / rate);
  result->saturatedFraction = static_cast<float>(static_cast<double>(saturated) / count);
  if (params->verbose) {
    std::printf("CLIPPING: msec = %f, percent = %f, frames = %f\n", result->clippedMs,
                result->clippedFraction, result->flaggedFrames);
    std::printf("SATURATION: count = %u/%u, msec = %f, percent = %f\n", saturated, count,
                result->saturatedMs, result->saturatedFraction);
  }
}

void bitUsage(const int16_t* samples, uint32_t count, const WaveQualityParams*,
              WaveQualityResult* result, float rate) {
  if (samples == nullptr || result == nullptr || count == 0) return;
  uint64_t sum = 0;
  // The two smallest distinct non-zero magnitudes are tracked. The start values have a common
  // divisor of 1, so they are harmless when all samples are zero.
  uint32_t zeros = 0, smallest = 32766, second = 32767;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t m = magnitude(samples[k]);
    sum += bitsForMagnitude(m);
    if (m == 0) {
      ++zeros;
    } else if (m < smallest) {
      second = smallest;
      smallest = m;
    } else if (m > smallest && m < second) {
      second = m;
    }
  }
  // The common step of those two magnitudes shows low bits that carry nothing. Samples 4, 8, 0, -4
  // need 4 + 5 + 2 + 4 = 15 bits; the step 4 gives c = 4, so 3 bits come off each of the three
  // non-zero samples. That leaves 6 bits over 4 samples, or 24000 per second at 16000 Hz.
  const uint32_t c = bitsForMagnitude(gcdU32(smallest, second));
  const double bits = static_cast<double>(sum) - static_cast<double>(c - 1) * (count - zeros);
  result->effectiveBitRate = static_cast<float>(bits * rate / count);
}

// The caller owns the returned record. It is cleared first because a check may return without
// writing its fields, for example when the rate is not positive.
WaveQualityResult* waveQualityCheck(const int16_t* samples, uint32_t count,
                                    const WaveQualityParams* params, float frameMs, float rate) {
  if (samples == nullptr || count == 0 || params == nullptr) return nullptr;
  auto* result = static_cast<WaveQualityResult*>(memAlloc(sizeof(WaveQualityResult)));
  *result = WaveQualityResult{};
  constantRunCount(samples, count, params, result, rate);
  clippingReport(samples, count, params, result, frameMs, rate);
  bitUsage(samples, count, params, result, rate);
  return result;
}

int parkMillerSequence(const int16_t* samples, uint32_t count, int32_t seedOffset, uint32_t n,
                       uint32_t* out) {
  if (n == 0 || out == nullptr) return -1;
  // The seed sums in uint32 (a defined wrap) and is reduced into the generator's range.
  uint32_t seed = seedOffset < 0 ? 0u - static_cast<uint32_t>(seedOffset) : static_cast<uint32_t>(seedOffset);
  if (samples != nullptr) {
    // Adds up about a thousand samples spread over the recording: 16000 samples give a step of 15.
    // The same recording and offset give the same sequence.
    const uint32_t step = std::max<uint32_t>(1, count / 1024);
    for (uint32_t k = 0; k < count; k += step) seed += magnitude(samples[k]);
  }
  int32_t s = static_cast<int32_t>(seed % static_cast<uint32_t>(kParkMillerModulus));
  // Zero would map to itself and the sequence would never leave it.
  if (s == 0) s = 1;
  for (uint32_t i = 0; i < n; ++i) {
    // Schrage's form of s * 16807 modulo 2^31 - 1, which stays within 32 bits; a result below 1 is
    // brought back by adding the modulus. A state of 1 gives 16807, then 282475249.
    s = (s % 127773) * 16807 - (s / 127773) * 2836;
    if (s < 1) s += kParkMillerModulus;
    out[i] = static_cast<uint32_t>(s);
  }
  return 0;
}

}  // extern "C"

namespace {

// Hamming-squared windowed energy of N points centred on `centre` (outside counts 0), at least 1.
double windowEnergy(const int16_t* x, uint32_t count, int64_t centre, const std::vector<double>& window) {
  const int64_t size = static_cast<int64_t>(window.size());
  // The window may hang over either end of the recording. The loop bounds skip those positions,
  // which is the same as adding zeros.
  const int64_t first = centre - size / 2;
  double sum = 0.0;
  for (int64_t i = std::max<int64_t>(0, -first); i < size && first + i < count; ++i) {
    const double v = x[first + i];
    sum += window[i] * v * v;
  }
  return std::max(sum, 1.0);
}

std::vector<double> squaredHamming(uint32_t n) {
  std::vector<double> w(std::max<uint32_t>(n, 1), 1.0);
  // A single weight of 1 is returned here, since the formula below would divide by n - 1 = 0.
  if (n < 2) return w;
  double norm = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double h = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (n - 1));
    w[i] = h * h;
    norm += h;
  }
  for (double& v : w) v /= norm;
  return w;
}

}  // namespace

extern "C" {

// Places one mark per spacing interval where the short-time energy stands out most from its
// surroundings. The caller owns the marks array.
int energyPeakMarks(const int16_t* samples, uint32_t count, int32_t rate, int32_t spacing,
                    uint32_t** marks, uint32_t* markCount) {
  if (samples == nullptr || marks == nullptr || markCount == nullptr || rate <= 0 || rate > 50000 || spacing <= 0)
    return -1;
  *marks = nullptr;
  *markCount = 0;
  // Strength is measured every 0.5 ms, 8 samples at 16000 Hz, with windows of 2 ms and 50 ms.
  const uint32_t hop = std::max<uint32_t>(1, static_cast<uint32_t>(rate * 0.0005));
  const uint32_t frames = count / hop;
  const std::vector<double> shortWindow = squaredHamming(static_cast<uint32_t>(rate * 0.002));
  const std::vector<double> longWindow = squaredHamming(static_cast<uint32_t>(rate * 0.05));
  std::vector<double> strength(frames);
  for (uint32_t j = 0; j < frames; ++j) {
    const int64_t centre = static_cast<int64_t>(j) * hop;
    const double s = windowEnergy(samples, count, centre, shortWindow);
    const double g = windowEnergy(samples, count, centre, longWindow);
    // How many dB the short window lies above the long one, with 0 as the floor. Both energies are
    // at least 1, so the logarithm is finite.
    strength[j] = std::max(0.0, 10.0 * std::log10(s / g));
  }
  // Spacing is in units of 10 microseconds: 1000 is 10 ms, or 160 samples at 16000 Hz.
  const uint32_t spacingSamples =
      std::max<uint32_t>(1, static_cast<uint32_t>(std::min(rate * (spacing * 0.00001), 4.0e9)));
  const uint32_t m = count / spacingSamples;
  auto* out = static_cast<uint32_t*>(memAlloc(std::max<uint32_t>(m, 1) * sizeof(uint32_t)));
  for (uint32_t k = 0; k < m; ++k) {
    // Frames within half a spacing of the nominal mark compete. With 160 samples and a hop of 8,
    // mark 3 looks at frames 50 to 69 around sample 480. The upper bound is excluded, so
    // neighbouring marks do not share a frame.
    const int64_t lo = std::max<int64_t>(0, std::llround((k - 0.5) * spacingSamples / hop));
    const int64_t hi = std::min<int64_t>(frames, std::llround((k + 0.5) * spacingSamples / hop));
    int64_t best = -1;
    for (int64_t f = lo; f < hi; ++f)
      if (best < 0 || strength[f] > strength[best]) best = f;
    // Without any frame in range the mark falls back to its nominal place. Among equal strengths,
    // as in silence, the earliest frame wins.
    out[k] = best < 0 ? k * spacingSamples : static_cast<uint32_t>(best * hop);
  }
  *marks = out;
  *markCount = m;
  return 0;
}

// Changes duration by rebuilding the stretch between each pair of marks at a new length. A speed
// of 1000 keeps the length and 2000 halves it. Refused arguments return before the outputs are
// written; otherwise the caller owns `*out`.
int waveOverlapAdd(const int16_t* samples, uint32_t count, int32_t rate, int32_t speed,
                   int32_t spacing, int usePeakMarks, int16_t** out, uint32_t* outCount) {
  if (samples == nullptr || count == 0 || out == nullptr || outCount == nullptr) return -1;
  if (rate < 1 || rate > 50000) return -2;
  if (speed < 1 || speed > 3000) return -3;
  if (spacing < 1 || spacing > 9999) return -4;
  uint32_t* marks = nullptr;
  uint32_t markCount = 0;
  int code = 0;
  if (usePeakMarks) {
    code = energyPeakMarks(samples, count, rate, spacing, &marks, &markCount);
  } else {
    const uint32_t every = std::max<uint32_t>(1, static_cast<uint32_t>(spacing * 0.00001 * rate));
    markCount = count / every;
    marks = static_cast<uint32_t*>(memAlloc(std::max<uint32_t>(markCount, 1) * sizeof(uint32_t)));
    for (uint32_t k = 0; k < markCount; ++k) marks[k] = k * every;
  }
  std::vector<int16_t> result;
  result.reserve(1024);
  const double factor = speed / 1000.0;
  const int64_t lastIndex = static_cast<int64_t>(count) - 1;
  // Clamped because slowing down reads beyond the stretch: with marks 0 and 160 at speed 500 the
  // second source starts at index -160.
  auto at = [&](int64_t i) { return samples[std::clamp<int64_t>(i, 0, lastIndex)]; };
  // Works on pairs of marks, so fewer than two give an empty result, and sound after the last mark
  // is not carried over.
  for (uint32_t k = 0; k + 1 < markCount; ++k) {
    const int64_t f = marks[k], h = marks[k + 1];
    const double length = static_cast<double>(h - f) / factor;
    const int64_t m = std::llround(length);
    for (int64_t q = 0; q < m; ++q) {
      const double o = (length - q) / length;
      double r = 1.0, t = 0.0;
      if (o > 0) {
        r = 0.5 - 0.5 * std::cos((1 - o) * 3.1415926535);
        t = 0.5 - 0.5 * std::cos(o * 3.1415926535);
      }
      // Crossfades from the sound that starts at f to the sound that ends at h, with weights that
      // add up to 1. For marks 0 and 160 at speed 2000, 80 samples come out: the first is sample 0
      // and the last is almost sample 159, so the next stretch, starting at 160, joins smoothly.
      const double v = r * at(h - m + q) + t * at(f + q);
      result.push_back(wwe_adapt_audio::saturate(std::trunc(v)));
    }
  }
  memFree(marks);
  *outCount = static_cast<uint32_t>(result.size());
  *out = static_cast<int16_t*>(memAlloc(std::max<size_t>(result.size(), 1) * sizeof(int16_t)));
  std::copy(result.begin(), result.end(), *out);
  return code;
}

}  // extern "C"
