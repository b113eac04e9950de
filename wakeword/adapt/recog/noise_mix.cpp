// The two noise mixers: noise at a target SNR measured on the spoken word (noisyWav), and the
// fixed-point mix of reverberated speech with several reverberated noises (noiseReverbAugment).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/adapt/recog/audio_internal.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

using wwe_adapt_audio::roundHalfAway;
using wwe_adapt_audio::saturate;

// Just above -1000 dB in 1/1024 dB steps; both SNR outputs hold it until a measurement replaces
// it, so it stays when filtering fails.
constexpr int32_t kNoSnr = -1023999;
// 255 dB in the same units; a target at or above it asks noisyWav for an unmixed copy.
constexpr int32_t kCopyTargetQ10 = 255 * 1024;


// Sole owner of a memAlloc block, released on every return path. Copying one would free the same
// block twice.
struct HeapSamples {
  int16_t* data = nullptr;
  ~HeapSamples() { memFree(data); }
};

uint32_t firstRandom(uint32_t seed) {
  RanState* generator = ranNew(seed);
  const uint32_t value = ranNext(generator);
  ranFree(generator);
  return value;
}

// Half-open range [from, to); an empty one gives 0 instead of a division by zero. Samples 3 and 4
// give 12.5.
double meanSquare(const int16_t* x, uint32_t from, uint32_t to) {
  double sum = 0.0;
  for (uint32_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? sum / (to - from) : 0.0;
}

int32_t toQ10(double db) { return static_cast<int32_t>(roundHalfAway(db * 1024.0)); }

int16_t* copyOf(const int16_t* x, uint32_t count) {
  auto* out = static_cast<int16_t*>(memAlloc(std::max<uint32_t>(count, 1) * sizeof(int16_t)));
  std::memcpy(out, x, count * sizeof(int16_t));
  return out;
}

}  // namespace

extern "C" {

// SNRs are measured on the filterdba output, but the noise is added to the unfiltered samples.
// Returns 3 when filtering the recording or the noise fails. A missing argument returns 0 with the
// outputs untouched, so a caller must not read them then. A block stored in *out belongs to the
// caller.
int noisyWav(AdaptObject* adapt, const int16_t* samples, uint32_t count, const int16_t* noise,
             uint32_t noiseLength, const int16_t* shapedNoise, int32_t targetSnrQ10,
             int32_t noiseEstimateCount, int32_t rate, float framesToSamples,
             const AdaptSegment* word, int levelFlag, int32_t* originalSnr, int32_t* newSnr,
             int16_t** out) {
  if (samples == nullptr || count == 0 || originalSnr == nullptr || newSnr == nullptr || out == nullptr) return 0;
  const bool trace = adapt != nullptr && adapt->verbosity > 2;
  *originalSnr = kNoSnr;
  *newSnr = kNoSnr;
  uint32_t begin = 0, end = count;
  // Frame positions become sample positions clamped to the recording: at 160 samples a frame,
  // frames 50 to 120 give 8000 to 19200. An empty result falls back to the whole recording, so end
  // > begin holds from here on.
  if (word != nullptr) {
    begin = static_cast<uint32_t>(std::min<double>(count, framesToSamples * static_cast<double>(word->begin)));
    end = static_cast<uint32_t>(std::min<double>(count, framesToSamples * static_cast<double>(word->end)));
    if (begin >= end) {
      begin = 0;
      end = count;
    }
  }
  HeapSamples shaped{filterdba(samples, count, rate, 1)};
  if (shaped.data == nullptr) return adaptError(adapt, "error in filterdba"), 3;
  const double speechPlusNoise = meanSquare(shaped.data, begin, end);
  double noiseSum = 0.0;
  uint64_t noiseCount = 0;
  // Everything before the word counts as noise, whatever the limit. Samples after it are then
  // taken from the end backwards until noiseEstimateCount is reached: with 3000 before the word
  // and a limit of 5000, at most the last 2000 are added. A negative limit takes them all.
  for (uint32_t i = 0; i < begin; ++i, ++noiseCount) noiseSum += static_cast<double>(shaped.data[i]) * shaped.data[i];
  for (uint32_t i = count; i > end; --i) {
    if (noiseEstimateCount >= 0 && noiseCount >= static_cast<uint64_t>(noiseEstimateCount)) break;
    noiseSum += static_cast<double>(shaped.data[i - 1]) * shaped.data[i - 1];
    ++noiseCount;
  }
  // The tiny floor keeps the ratios finite when nothing lies outside the word or the surroundings
  // are silent.
  const double noiseEnergy = noiseCount > 0 && noiseSum > 0 ? noiseSum / noiseCount : 1e-10;
  // The noise under the word is taken to be as strong as the noise around it. Energies of 1100 in
  // the word and 100 outside leave a signal of 1000, hence 10 dB.
  const double signal = speechPlusNoise - noiseEnergy;
  const double originalDb = signal > 0 ? 10.0 * std::log10(signal / noiseEnergy) : -50.0;
  *originalSnr = toQ10(originalDb);
  if (trace) {
    std::printf("  speechCount           = %.0f / %u\n", static_cast<double>(end - begin), count);
    std::printf("  speechPlusNoiseEnergy = %.2f\n", speechPlusNoise);
    std::printf("  origNoiseEnergy       = %.2f\n", noiseEnergy);
    std::printf("  origSNR               = %.2f\n", originalDb);
  }
  if (targetSnrQ10 >= kCopyTargetQ10) {
    *out = copyOf(samples, count);
    *newSnr = *originalSnr;
    return 0;
  }

  // Going through uint16_t turns a sample of -1 into 65535, so the seeds are plain unsigned sums
  // that depend on the recording's length and edge samples.
  const uint32_t first = static_cast<uint16_t>(samples[0]), last = static_cast<uint16_t>(samples[count - 1]);
  std::vector<int16_t> white;
  if (noise == nullptr || noiseLength == 0) {
    const uint32_t seed = count + first + last;
    if (trace) std::printf("White Noise Random Seed = %u from %u, %u, and %u\n", seed, count, first, last);
    // At least one sample, because noiseLength is a divisor below.
    white.resize(std::max<int32_t>(rate / 4, 1));
    RanState* generator = ranNew(seed);
    for (int16_t& v : white) v = static_cast<int16_t>(static_cast<int32_t>(ranNext(generator) % 8000) - 4000);
    ranFree(generator);
    noise = white.data();
    noiseLength = static_cast<uint32_t>(white.size());
    // Any shaped noise passed in does not belong to this generated noise; clearing it forces the
    // filtering below.
    shapedNoise = nullptr;
  }
  const uint32_t startSeed = count + static_cast<uint32_t>(targetSnrQ10) + first + last;
  const uint32_t startIndex = firstRandom(startSeed) % noiseLength;
  if (trace) {
    std::printf("in noisyWav():\n");
    std::printf("  Random Seed           = %u\n", startSeed);
    std::printf("  initNoiseIdx          = %u\n", startIndex);
  }
  // Declared outside the block so that shapedNoise stays valid while the energy loop reads it.
  HeapSamples ownShaped;
  if (shapedNoise == nullptr) {
    ownShaped.data = filterdba(noise, noiseLength, rate, 1);
    if (ownShaped.data == nullptr) return adaptError(adapt, "error in filterdba"), 3;
    shapedNoise = ownShaped.data;
  }
  double added = 0.0;
  // Measures just the stretch of noise that will fall on the word, wrapping at the end of the
  // noise. The 64-bit sum keeps startIndex + i from overflowing before the modulo.
  for (uint32_t i = begin; i < end; ++i) {
    const double v = shapedNoise[(startIndex + static_cast<uint64_t>(i)) % noiseLength];
    added += v * v;
  }
  added /= (end - begin);
  const double ratio = std::pow(10.0, targetSnrQ10 / 1024.0 / 10.0);
  // Solves signal / (noiseEnergy + f * added) = ratio for f, the square of the noise gain. With
  // signal 1000, noise 20, added 400 and a 10 dB target, f is (100 - 20) / 400 = 0.2.
  const double factorSquared = added > 0 ? (signal / ratio - noiseEnergy) / added : 0.0;
  if (trace) {
    std::printf("  addedNoiseEnergy      = %.2f\n", added);
    std::printf("  origSNR               = %f\n", originalDb);
    std::printf("  targetEnergyRatio     = %f\n", ratio);
    std::printf("  targetEnergyFactor    = %f\n", factorSquared);
  }
  // Adding noise can only lower the SNR, so a recording already at or below the target is returned
  // as it is. The negated test also catches NaN.
  if (!(factorSquared > 0)) {
    *out = copyOf(samples, count);
    *newSnr = *originalSnr;
    return 0;
  }
  const double factor = std::sqrt(factorSquared);
  std::vector<double> mixed(count);
  double peak = 0.0;
  for (uint32_t i = 0; i < count; ++i) {
    // The index must match the one used for the energy above, or the gain would be computed for
    // other noise samples.
    mixed[i] = samples[i] + factor * noise[(startIndex + static_cast<uint64_t>(i)) % noiseLength];
    peak = std::max(peak, std::fabs(mixed[i]));
  }
  // Speech and noise shrink together, which keeps their ratio: a peak of 65532 gives a scale of
  // 0.5.
  double scale = peak >= 32767.0 ? 32766.0 / peak : 1.0;
  if (levelFlag && peak > 0) {
    // Replaces the clipping scale with a peak between 5000 and 29999, which may also raise a quiet
    // mix.
    const double wantedPeak = 5000.0 + firstRandom(startSeed) % 25000;
    scale = wantedPeak / peak;
  }
  if (trace) {
    std::printf("  factor                = %f\n", factor);
    std::printf("  waveform max          = %d\n", static_cast<int>(peak));
    std::printf("  global scaling        = %f\n", scale);
  }
  auto* result = static_cast<int16_t*>(memAlloc(count * sizeof(int16_t)));
  for (uint32_t i = 0; i < count; ++i) result[i] = saturate(roundHalfAway(mixed[i] * scale));

  HeapSamples shapedOut{filterdba(result, count, rate, 1)};
  double outside = 0.0;
  uint32_t outsideCount = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i >= begin && i < end) continue;
    outside += static_cast<double>(shapedOut.data[i]) * shapedOut.data[i];
    ++outsideCount;
  }
  // Dividing by the squared scale brings the noise back to the input level, where signal was
  // measured: an energy of 25 at scale 0.5 counts as 100.
  const double newNoise = outsideCount > 0 && outside > 0 ? outside / outsideCount / (scale * scale) : 1e-10;
  const double newDb = signal > 0 ? 10.0 * std::log10(signal / newNoise) : -50.0;
  if (trace) {
    std::printf("  nonWordEnergy         = %f / %f = %f\n", outside, static_cast<double>(outsideCount), newNoise);
    std::printf("  SNR to orig noise     = 10.0 log10(%f / %f = %f) = %f\n", signal, newNoise, signal / newNoise, newDb);
    std::printf("  ----------------------------------------------\n\n");
  }
  *newSnr = toQ10(newDb);
  *out = result;
  return 0;
}

}  // extern "C"

namespace {

// Energy of a signal at the speech segments (length-weighted mean), or of the whole signal.
double segmentEnergy(const int16_t* x, uint32_t count, int32_t rate, uint32_t segmentCount,
                     const uint32_t* segments) {
  // Segments are pairs of start and end samples, clamped to count; empty ones are skipped. Energy
  // 4 over 100 samples and 8 over 300 gives 7.
  if (segmentCount == 0 || segments == nullptr) return dbaEnergy(x, count, rate, 1);
  double weighted = 0.0, length = 0.0;
  for (uint32_t s = 0; s < segmentCount; ++s) {
    const uint32_t lo = std::min(segments[2 * s], count), hi = std::min(segments[2 * s + 1], count);
    if (hi <= lo) continue;
    weighted += dbaEnergy(x + lo, hi - lo, rate, 1) * (hi - lo);
    length += hi - lo;
  }
  return length > 0 ? weighted / length : 0.0;
}

std::vector<int16_t> reverberated(const int16_t* x, uint32_t count, const int16_t* impulse,
                                  uint32_t impulseLength, int keepEnergy) {
  // Starting from a copy means that a missing impulse returns the input unchanged.
  std::vector<int16_t> out(x, x + count);
  if (impulse != nullptr && impulseLength > 0) reverbConvolve(x, out.data(), count, impulse, impulseLength, 1, keepEnergy);
  return out;
}

// Divides by 2^shift, rounding halves away from zero: 5 and -5 with shift 1 give 3 and -3, where a
// bare right shift would treat the signs differently. A shift below zero multiplies.
int64_t divRound(int64_t value, int shift) {
  if (shift <= 0) return value * (int64_t{1} << -shift);
  const int64_t half = int64_t{1} << (shift - 1);
  return value >= 0 ? (value + half) >> shift : -((-value + half) >> shift);
}

}  // namespace

extern "C" {

// Each noise must hold at least count samples, since it is not wrapped as in noisyWav. The result
// is a memAlloc block for the caller to free, interleaved as speech then noise when twoChannel is
// set.
int16_t* noiseReverbAugment(const int16_t* samples, uint32_t count, int32_t rate,
                            const int16_t* const* noises, double snrDb, uint32_t noiseCount,
                            uint32_t segmentCount, const uint32_t* segments,
                            const int16_t* impulse, uint32_t impulseLength,
                            uint32_t reverbNoiseCount, const int16_t* const* noiseImpulses,
                            const uint32_t* noiseImpulseLengths, int twoChannel, int keepEnergy) {
  if (samples == nullptr || count == 0) return nullptr;
  const std::vector<int16_t> clean = reverberated(samples, count, impulse, impulseLength, keepEnergy);
  const size_t outCount = twoChannel ? 2 * static_cast<size_t>(count) : count;
  auto* out = static_cast<int16_t*>(memAlloc(outCount * sizeof(int16_t)));
  if (noises == nullptr || noiseCount == 0) {
    if (twoChannel) {
      for (uint32_t j = 0; j < count; ++j) {
        out[2 * j] = clean[j];
        out[2 * j + 1] = 0;
      }
    } else {
      std::copy(clean.begin(), clean.end(), out);
    }
    return out;
  }
  std::vector<std::vector<int16_t>> noise(noiseCount);
  for (uint32_t k = 0; k < noiseCount; ++k) {
    // Noises from reverbNoiseCount onwards are mixed in dry.
    const bool reverb = k < reverbNoiseCount && noiseImpulses != nullptr && noiseImpulseLengths != nullptr;
    noise[k] = reverberated(noises[k], count, reverb ? noiseImpulses[k] : nullptr,
                            reverb ? noiseImpulseLengths[k] : 0, keepEnergy);
  }
  const double cleanLevel = std::round(segmentEnergy(clean.data(), count, rate, segmentCount, segments));
  double noiseLevel = 0.0;
  for (const auto& n : noise) noiseLevel += segmentEnergy(n.data(), count, rate, segmentCount, segments);
  // One gain serves all noises, with their energies added up. Clean 1000 against a noise total of
  // 400 at 10 dB gives sqrt(1000 / 4000) = 0.5.
  double gain = noiseLevel > 0 ? std::sqrt(cleanLevel / (std::pow(10.0, snrDb / 10.0) * noiseLevel)) : 0.0;
  if (!std::isfinite(gain)) gain = 0.0;
  // The cap on the gain keeps the product well inside 64 bits.
  int64_t q = static_cast<int64_t>(std::floor(0.5 + std::min(gain, 1.0e12) * 65536.0));
  int fractionBits = 16;
  // The gain stays q / 2^fractionBits while q is brought into 16 bits: 0.5 starts as 32768 with 16
  // bits and ends as 16384 with 15.
  while (q > 32700) {
    q >>= 1;
    --fractionBits;
  }
  // The noise sum is held within 16 bits by 2^halvings; the halving is undone in the output
  // (64-bit products) so every copy stands at the SNR asked for.
  std::vector<int64_t> sums(count, 0);
  for (const auto& n : noise)
    for (uint32_t j = 0; j < count; ++j) sums[j] += n[j];
  int halvings = 0;
  // One shift serves the whole recording and only grows, so samples already checked still fit. A
  // peak sum of 40000 needs one halving.
  for (uint32_t j = 0; j < count; ++j)
    while (std::llabs(divRound(sums[j], halvings)) > 32700) ++halvings;
  // Here u is the output level in 1/65536. A sum of 1000 with gain 0.5 and u = 16384 gives 250,
  // then 125, which is 1000 * 0.5 * 0.25.
  auto noisePart = [&](uint32_t j, int64_t u) {
    const int64_t s = divRound(sums[j], halvings);
    const int64_t scaled = roundHalfAway(static_cast<double>(s) * q * std::ldexp(1.0, halvings) / 65536.0);
    return roundHalfAway(static_cast<double>(scaled) * u / std::ldexp(1.0, fractionBits));
  };
  auto cleanPart = [&](uint32_t j, int64_t u) { return roundHalfAway(static_cast<double>(clean[j]) * u / 65536.0); };
  // Output starts at a quarter of full level, and u only falls when a mixed sample passes 32700: a
  // total of 65400 halves it to 8192. Speech and noise share u, so limiting keeps the SNR.
  int64_t u = 16384;
  for (uint32_t j = 0; j < count; ++j) {
    const int64_t total = std::llabs(cleanPart(j, u) + noisePart(j, u));
    if (total > 32700) u = u * 32700 / total;
  }
  // Writing waits for the final u, so that one level applies to the whole recording.
  for (uint32_t j = count; j-- > 0;) {
    const int64_t c = cleanPart(j, u), n = noisePart(j, u);
    if (twoChannel) {
      out[2 * j] = saturate(c);
      out[2 * j + 1] = saturate(n);
    } else {
      out[j] = saturate(c + n);
    }
  }
  return out;
}

}  // extern "C"
