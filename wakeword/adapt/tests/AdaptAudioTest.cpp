// Edge cases of the enrollment audio routines and audio utilities (the numeric comparisons with
// numpy, scipy and sox are in adapt_audio_reference.py).

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Checks the enrollment audio routines on small generated recordings: random numbers, bit usage,
// clipping, endpoints, overlap-add, shaping, resampling, levels and noise segments. Each test
// builds its input with noise() or a filled vector and compares counts, return codes or whole
// buffers with values worked out by hand. Where a routine takes a CntrWave, a Wave owns the
// samples and values and its view holds raw pointers into them, so it must not be copied or have
// its vectors resized. Buffers that a routine hands back belong to the test, which releases them
// with memFree or freeWave.
struct Wave {
  std::vector<int16_t> samples;
  std::vector<float> values;
  CntrWave wave{};
  Wave(std::vector<int16_t> s, std::vector<float> v) : samples(std::move(s)), values(std::move(v)) {
    wave.sampleCount = static_cast<uint32_t>(samples.size());
    wave.samples = samples.data();
    wave.valueCount = static_cast<uint32_t>(values.size());
    wave.values = values.data();
  }
};

// For waves that a routine allocated. It frees both arrays and the record itself, so it must not
// be given the view inside a Wave, whose arrays belong to vectors.
void freeWave(CntrWave* wave) {
  if (wave == nullptr) return;
  memFree(wave->samples);
  memFree(wave->values);
  memFree(wave);
}

// Repeatable within one standard library: mt19937 is fixed by the standard, but
// uniform_int_distribution is not. Tests should therefore rely on the amplitude and length, not on
// particular sample values.
std::vector<int16_t> noise(size_t n, int amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> out(n);
  for (auto& v : out) v = static_cast<int16_t>(d(random));
  return out;
}

// Rebuilds the seed by hand and lets std::minstd_rand0 supply the expected sequence, so the
// seeding rule and the generator are checked together.
TEST(AdaptParkMiller, EqualsTheStandardMinimalGenerator) {
  std::vector<int16_t> samples = noise(5000, 30000, 1);
  std::vector<uint32_t> ours(10000);
  ASSERT_EQ(parkMillerSequence(samples.data(), 5000, -77, 10000, ours.data()), 0);
  // The seed passed is -77, but its magnitude counts, so the sum starts at 77.
  uint32_t seed = 77;
  // The step is 5000 / 1024 = 4 in integers, so samples 0, 4, ... 4996 add their magnitudes. The
  // sum stays at or below 77 + 1250 x 30000, well under the modulus 2147483647.
  for (uint32_t k = 0; k < 5000; k += 5000 / 1024) seed += std::abs(samples[k]);
  std::minstd_rand0 reference(seed);
  for (uint32_t v : ours) ASSERT_EQ(v, reference());
  // Under 1024 samples every sample seeds.
  ASSERT_EQ(parkMillerSequence(samples.data(), 500, 3, 1, ours.data()), 0);
  // Here 500 / 1024 would give a step of 0, so the step has to be held at 1 and the 500 samples
  // are summed in full.
  uint32_t every = 3;
  for (int k = 0; k < 500; ++k) every += std::abs(samples[k]);
  EXPECT_EQ(ours[0], std::minstd_rand0(every)());
  // The standard's check value: the 10000th value from the default seed 1.
  ASSERT_EQ(parkMillerSequence(nullptr, 0, 1, 10000, ours.data()), 0);
  EXPECT_EQ(ours[9999], 1043618065u);
  // A seed of 0 (or of the modulus) does not stick; INT32_MIN and large sums wrap defined.
  ASSERT_EQ(parkMillerSequence(nullptr, 0, 0, 4, ours.data()), 0);
  // 16807 is the multiplier times 1: a seed of 0 acts like a seed of 1. Left at 0, the generator
  // would return 0 for ever.
  EXPECT_EQ(ours[0], 16807u);
  // With a step of 2, 1024 samples of magnitude 32768 add 2^25 to the 2^31 of INT32_MIN. That is
  // 2181038080, which fits 32 unsigned bits but exceeds the modulus, and the magnitude of
  // INT32_MIN has no int32_t value. Only movement of the sequence is checked.
  std::vector<int16_t> loud(2048, -32768);
  ASSERT_EQ(parkMillerSequence(loud.data(), 2048, INT32_MIN, 3, ours.data()), 0);
  EXPECT_NE(ours[0], ours[1]);
  // A count of 0 and a null output are both refused with -1, whereas null samples with a length of
  // 0 are accepted above.
  EXPECT_EQ(parkMillerSequence(nullptr, 0, 1, 0, ours.data()), -1);
  EXPECT_EQ(parkMillerSequence(nullptr, 0, 1, 1, nullptr), -1);
}

TEST(AdaptBitUsage, CountsAndDivisors) {
  std::mt19937 random(3);
  for (int i = 0; i < 1000; ++i) {
    // Shifting by 0 to 31 bits spreads the operands over small and large magnitudes. Zeros turn up
    // too, where std::gcd(a, 0) is a.
    const uint32_t a = random() >> (random() % 32), b = random() >> (random() % 32);
    ASSERT_EQ(gcdU32(a, b), std::gcd(a, b));
  }
  // One bit is the sign: 32768 needs 16 bits of magnitude, hence 17. A magnitude of 0 still counts
  // as 2 bits, the same as 1.
  EXPECT_EQ(bitsForMagnitude(0), 2u);
  EXPECT_EQ(bitsForMagnitude(1), 2u);
  EXPECT_EQ(bitsForMagnitude(32768), 17u);
  WaveQualityParams params{0.88f, 0.02f, 1.0f, 32000, 0};
  WaveQualityResult result{};
  std::vector<int16_t> zeros(800, 0), ones(800);
  // Alternates -1 and 1, so neighbours differ by 2 and the value 0 does not occur.
  for (size_t i = 0; i < ones.size(); ++i) ones[i] = i % 2 ? 1 : -1;
  bitUsage(zeros.data(), 800, &params, &result, 16000);
  // Silence is rated at 32000 / 16000 = 2 bits a sample, while the two-valued signal below gets 1
  // bit. A lower rate therefore does not mean a quieter recording.
  EXPECT_FLOAT_EQ(result.effectiveBitRate, 32000);
  bitUsage(ones.data(), 800, &params, &result, 16000);
  EXPECT_FLOAT_EQ(result.effectiveBitRate, 16000);
  // No samples means no report: a length of 0 and a null pointer both return null, so callers must
  // test the result before reading it.
  EXPECT_EQ(waveQualityCheck(ones.data(), 0, &params, 10, 16000), nullptr);
  EXPECT_EQ(waveQualityCheck(nullptr, 10, &params, 10, 16000), nullptr);
}

TEST(AdaptQualityCheck, ConstantRunsClippingAndSaturation) {
  // An amplitude of 3000 keeps the noise far from clipping, so the spoiled stretches below are the
  // sole source of clipped samples.
  std::vector<int16_t> x = noise(16000, 3000, 4);
  for (int i = 1000; i < 1100; ++i) x[i] = 500;       // a 6.2 ms stuck run
  for (int i = 4000; i < 4010; ++i) x[i] = 32700;     // clipped
  WaveQualityParams params{0.88f, 0.02f, 1.0f, 32000, 0};
  WaveQualityResult* r = waveQualityCheck(x.data(), 16000, &params, 10, 16000);
  ASSERT_NE(r, nullptr);
  // The ten equal samples at 32700 also form a run, but it lasts only 0.625 ms and is not counted
  // as a constant run.
  EXPECT_EQ(r->constantRuns, 1);
  EXPECT_FLOAT_EQ(r->clippedMs, 10 * 1000.0f / 16000);
  EXPECT_GE(r->flaggedFrames, 1.0f);
  memFree(r);
  int32_t fraction = 0, ms = 0, frames = 0;
  EXPECT_EQ(findClipping(nullptr, nullptr, 16000, 160, x.data(), 16000, &fraction, &ms, &frames), 0);
  // The integer result is milliseconds times 1024: 10 samples at 16 kHz are 0.625 ms, which gives
  // 640. The report above holds the same quantity as a plain float.
  EXPECT_EQ(ms, static_cast<int32_t>(10 * 1000.0 / 16000 * 1024));
  EXPECT_EQ(findClipping(nullptr, nullptr, 16000, 160, nullptr, 16000, &fraction, &ms, &frames), 6);
}

// Each recording isolates one decision of the endpoint search. The end returned is the index of
// the last sample, not one past it.
TEST(AdaptEndpoints, ShortSilentAndPaddedRecordings) {
  int32_t begin = -1, end = -1;
  // 400 samples are 25 ms. A recording this short is returned whole, 0 to 399, and so is the
  // silent one below.
  Wave shortWave(noise(400, 1000, 5), {16000});
  ASSERT_EQ(findSpeechEndpoints(&shortWave.wave, &begin, &end, 100, 0.95f, 6, 10), 0);
  EXPECT_EQ(begin, 0);
  EXPECT_EQ(end, 399);
  Wave zeros(std::vector<int16_t>(16000, 0), {16000});
  ASSERT_EQ(findSpeechEndpoints(&zeros.wave, &begin, &end, 100, 0.95f, 6, 10), 0);
  EXPECT_EQ(begin, 0);
  EXPECT_EQ(end, 15999);
  // Quiet noise, a loud burst from 0.5 s to 1.0 s, quiet noise.
  std::vector<int16_t> x = noise(24000, 30, 6);
  std::vector<int16_t> burst = noise(8000, 8000, 7);
  std::copy(burst.begin(), burst.end(), x.begin() + 8000);
  Wave speech(x, {16000});
  ASSERT_EQ(findSpeechEndpoints(&speech.wave, &begin, &end, 100, 0.95f, 6, 10), 0);
  // The tolerance of 240 samples is 15 ms, because the search need not land on the exact sample
  // where the burst starts or stops.
  EXPECT_NEAR(begin, 8000, 240);
  EXPECT_NEAR(end, 16000, 240);
  // Compares the pointer only: the view must again refer to the caller's buffer on return. The
  // contents are not compared here.
  EXPECT_EQ(speech.wave.samples, speech.samples.data());  // restored
  // A long digital silence after the phrase is not a stuck start.
  std::vector<int16_t> trailing(x.begin(), x.begin() + 17000);
  // Leaves 1000 samples of quiet noise after the burst, then 5 s of zeros: a long constant run at
  // the end instead of the beginning.
  trailing.resize(17000 + 5 * 16000, 0);
  Wave silentTail(trailing, {16000});
  ASSERT_EQ(findSpeechEndpoints(&silentTail.wave, &begin, &end, 100, 0.95f, 6, 10), 0);
  EXPECT_NEAR(begin, 8000, 240);
  EXPECT_NEAR(end, 16000, 240);
  // A stuck start (a constant offset for 0.3 s) is skipped.
  std::vector<int16_t> stuck(x);
  // The offset of 1000 is far above the noise of amplitude 30, so loudness alone would put the
  // start at sample 0. It ends at 4800, leaving 3200 samples of noise before the burst.
  std::fill(stuck.begin(), stuck.begin() + 4800, 1000);
  Wave stuckWave(stuck, {16000});
  ASSERT_EQ(findSpeechEndpoints(&stuckWave.wave, &begin, &end, 100, 0.95f, 6, 10), 0);
  EXPECT_NEAR(begin, 8000, 240);
  EXPECT_NEAR(end, 16000, 240);
  EXPECT_EQ(findSpeechEndpoints(nullptr, &begin, &end, 100, 0.95f, 6, 10), 6);
}

// The fourth argument works in thousandths: 1000 keeps the length, and 500 doubles it from 15840
// to 31680 samples. The output is a little shorter than the input because it covers the distance
// between first and last mark.
TEST(AdaptOverlapAdd, LengthsFollowTheSpeedAndArgumentsAreChecked) {
  std::vector<int16_t> x = noise(16000, 5000, 8);
  int16_t* out = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(waveOverlapAdd(x.data(), 16000, 16000, 1000, 1000, 0, &out, &count), 0);
  EXPECT_EQ(count, 160u * 99);  // the marks span 99 spacings of 10 ms
  memFree(out);
  ASSERT_EQ(waveOverlapAdd(x.data(), 16000, 16000, 500, 1000, 0, &out, &count), 0);
  EXPECT_EQ(count, 2 * 160u * 99);
  memFree(out);
  // The variant with the flag set is checked for success only, not for its length.
  ASSERT_EQ(waveOverlapAdd(x.data(), 16000, 16000, 1000, 1000, 1, &out, &count), 0);
  memFree(out);
  // Each refusal has its own code, so a caller can tell which argument was rejected. The calls
  // spoil one thing at a time: input, rate, fourth argument, fifth argument.
  EXPECT_EQ(waveOverlapAdd(nullptr, 0, 16000, 1000, 1000, 0, &out, &count), -1);
  EXPECT_EQ(waveOverlapAdd(x.data(), 16000, 60000, 1000, 1000, 0, &out, &count), -2);
  EXPECT_EQ(waveOverlapAdd(x.data(), 16000, 16000, 3001, 1000, 0, &out, &count), -3);
  EXPECT_EQ(waveOverlapAdd(x.data(), 16000, 16000, 1000, 10000, 0, &out, &count), -4);
}

TEST(AdaptShapingFilter, RatesLevelsAndSaturation) {
  std::vector<int16_t> x(1000, 1234);
  // 12000 Hz has no shaping filter. The filter reports this with null, the energy with 0.0, so an
  // energy of 0.0 alone does not prove silence.
  EXPECT_EQ(filterdba(x.data(), 1000, 12000, 1), nullptr);
  EXPECT_EQ(dbaEnergy(x.data(), 1000, 12000, 1), 0.0);
  // A constant 1234 gets the floor value -1e10: an offset does not count as level.
  EXPECT_EQ(waveLevelDb(x.data(), 1000), -1e10);
  // A full-scale square wave of period 16 overshoots to about 59000 in the 16 kHz section:
  // the stored copy saturates instead of wrapping.
  std::vector<int16_t> square(1600);
  // Eight samples high, then eight low: a period of 16, or 1000 Hz at 16 kHz.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? -32768 : 32767;
  int16_t* shaped = filterdba(square.data(), 1600, 16000, 1);
  ASSERT_NE(shaped, nullptr);
  int saturated = 0;
  // The first 100 samples are left out so that the filter's start from rest does not affect the
  // checks.
  for (int i = 100; i < 1600; ++i) {
    saturated += shaped[i] == 32767 || shaped[i] == -32768;
    // The sign follows the edge: a wrapped sample would flip it.
    if (i % 8 == 0) EXPECT_EQ(shaped[i] > 0, square[i] > 0) << i;
  }
  EXPECT_GT(saturated, 100);
  memFree(shaped);
}

TEST(AdaptResample, RatesTapsAndRefusals) {
  // The first value is the sample rate. The 7 is an arbitrary second value, there to show that it
  // is carried over.
  Wave w(noise(16001, 3000, 9), {16000, 7});
  CntrWave* half = resampleWave(nullptr, &w.wave, 8000);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->sampleCount, 8001u);  // floor(16001 / 2 + 0.5)
  // The output has a third value although the input had two: the channel count, filled in as 1.
  ASSERT_EQ(half->valueCount, 3u);
  EXPECT_EQ(half->values[0], 8000);
  EXPECT_EQ(half->values[1], 7);
  EXPECT_EQ(half->values[2], 1);
  freeWave(half);
  CntrWave* same = resampleWave(nullptr, &w.wave, 16000);
  ASSERT_NE(same, nullptr);
  // Equal rates must return the samples bit for bit, with no filtering. The result is still a wave
  // of its own, since it is freed separately from the input.
  EXPECT_EQ(std::vector<int16_t>(same->samples, same->samples + same->sampleCount), w.samples);
  freeWave(same);

  // The calls above pass no object. One is needed from here on because the refusal texts are read
  // from lastError.
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  // The third value, 2, marks the wave as stereo. Its rate is an ordinary one, so the channel
  // count is the reason for the refusal.
  Wave stereo(noise(100, 10, 1), {16000, 0, 2});
  EXPECT_EQ(resampleWave(adapt, &stereo.wave, 8000), nullptr);
  EXPECT_STREQ(adapt->lastError, "Unable to convert stereo files. Sorry!");
  // Both conversions are far apart in rate: 1000 to 16000 is a factor of 16 up, 192000 to 8000 a
  // factor of 24 down.
  for (float rate : {1000.0f, 192000.0f}) {
    Wave odd(noise(100, 10, 1), {rate});
    EXPECT_EQ(resampleWave(adapt, &odd.wave, rate == 1000.0f ? 16000 : 8000), nullptr);
    EXPECT_STREQ(adapt->lastError, "I'm stumped by that conversion. Sorry!");
  }
  Wave upward(noise(800, 1000, 2), {8000});
  CntrWave* up = resampleWave(adapt, &upward.wave, 44100);  // 893 taps: allowed
  ASSERT_NE(up, nullptr);
  // 800 x 44100 / 8000 = 4410.
  EXPECT_EQ(up->sampleCount, 4410u);
  freeWave(up);
  // NaN compares false with any number, so a test that merely looks for rates too low or too high
  // would let it through.
  Wave hostile(noise(10, 10, 1), {NAN});
  EXPECT_EQ(resampleWave(adapt, &hostile.wave, 8000), nullptr);
  Adapt_destroy(adapt);
}

// Numbers a caller may pass that have no meaning: refused or left without effect, never
// undefined conversions (UBSan watches).
TEST(AdaptAudioArguments, MeaninglessNumbersAreHandled) {
  std::vector<int16_t> x = noise(4000, 3000, 12);
  // 1e30 does not fit any integer type used for a sample rate, and converting it would be
  // undefined. The call must refuse it before the conversion.
  Wave hugeRate(x, {1e30f});
  int32_t begin = 0, end = 0;
  EXPECT_EQ(findSpeechEndpoints(&hugeRate.wave, &begin, &end, 100, 0.95f, 6, 10), 6);
  Wave level(x, {16000});
  // The two calls have no expected values: they pass if they return without an undefined
  // conversion.
  waveSetLevel(&level.wave, 0, 4000, 1, NAN, 0, 1);
  waveSetLevel(&level.wave, 0, 4000, 0, 1e300, 20.0, 1);
  // Casting NaN to int16_t is undefined, so softLimit has to catch it and answers 0.
  EXPECT_EQ(softLimit(NAN), 0);
  const int16_t* noises[] = {x.data()};
  int16_t* mixed = noiseReverbAugment(x.data(), 4000, 16000, noises, NAN, 1, 0, nullptr, nullptr, 0, 0, nullptr,
                                      nullptr, 0, 0);
  ASSERT_NE(mixed, nullptr);
  memFree(mixed);
  uint32_t* marks = nullptr;
  uint32_t markCount = 0;
  // A meaningless rate is refused with -1. With a valid rate the huge fourth argument is accepted
  // but gives no marks, so success does not imply that there are any.
  EXPECT_EQ(energyPeakMarks(x.data(), 4000, INT32_MAX, INT32_MAX, &marks, &markCount), -1);
  EXPECT_EQ(energyPeakMarks(x.data(), 4000, 16000, INT32_MAX, &marks, &markCount), 0);
  EXPECT_EQ(markCount, 0u);
  memFree(marks);
  WaveQualityParams params{0.88f, 0.02f, 1.0f, 32000, 0};
  // An absurd fourth argument still yields a report, unlike missing samples, which yield null.
  WaveQualityResult* r = waveQualityCheck(x.data(), 4000, &params, 1e30f, 16000);
  ASSERT_NE(r, nullptr);
  memFree(r);
  // An odd pair of rates (44101 phases) builds each phase as it comes.
  Wave odd(x, {44100});
  CntrWave* out = resampleWave(nullptr, &odd.wave, 44101);
  ASSERT_NE(out, nullptr);
  // 44100 and 44101 share no divisor, so the ratio cannot be reduced. The length is floor(4000 x
  // 44101 / 44100 + 0.5) = floor(4000.59) = 4000.
  EXPECT_EQ(out->sampleCount, 4000u);
  freeWave(out);
}

TEST(AdaptSetLevel, SoftLimiterAndTargets) {
  // Above 28000 the excess is bent by tanh into the remaining 4767 steps up to 32767. An input of
  // 30000 comes out near 29890.
  EXPECT_EQ(softLimit(30000.0), static_cast<int16_t>(28000 + 4767 * std::tanh(2000.0 / 4767)));
  // The fraction is cut towards zero on both sides, so negative input mirrors positive input
  // exactly.
  EXPECT_EQ(softLimit(-30000.0), -static_cast<int16_t>(28000 + 4767 * std::tanh(2000.0 / 4767)));
  EXPECT_EQ(softLimit(28000.9), 28000);
  // tanh has reached 1 here, so the result is 28000 + 4767 = 32767, the largest value the cast can
  // hold.
  EXPECT_EQ(softLimit(1e9), 32767);
  // Digital silence has no level: it is left as it is instead of scaled by infinity.
  Wave silent(std::vector<int16_t>(1600, 0), {16000});
  // Both modes of the fifth argument's neighbour, 0 and 1, are tried on the same silent buffer,
  // which must come out unchanged.
  waveSetLevel(&silent.wave, 0, 1600, 0, 40.0, 0, 1);
  waveSetLevel(&silent.wave, 0, 1600, 1, 40.0, 20.0, 1);
  EXPECT_EQ(silent.samples, std::vector<int16_t>(1600, 0));
}

TEST(AdaptNoisyWav, CopiesAtTheCopyTargetAndSeedsSegments) {
  std::vector<int16_t> x = noise(8000, 2000, 10);
  int32_t original = 0, updated = 0;
  int16_t* out = nullptr;
  AdaptSegment word{20, 60};
  // With the target 255 x 1024 and no noise, the call hands back an unchanged copy, and the two
  // values it reports are equal.
  ASSERT_EQ(noisyWav(nullptr, x.data(), 8000, nullptr, 0, nullptr, 255 * 1024, -1, 16000, 100.0f, &word, 0,
                     &original, &updated, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<int16_t>(out, out + 8000), x);
  EXPECT_EQ(updated, original);
  memFree(out);
  // Away from the copy target the rate matters: 12000 Hz, which filterdba does not support either,
  // is refused with 3.
  EXPECT_EQ(noisyWav(nullptr, x.data(), 8000, nullptr, 0, nullptr, 0, -1, 12000, 100.0f, &word, 0, &original,
                     &updated, &out), 3);
  int16_t** segments = nullptr;
  std::vector<int16_t> n = noise(3000, 100, 11);
  // Asks for four segments as long as the speech. The noise is shorter, so reading 8000 samples
  // from 3000 passes its end at least twice.
  ASSERT_EQ(adaptNoiseSequence(nullptr, n.data(), 3000, x.data(), 8000, 5, 1, 4, &segments), 0);
  ASSERT_NE(segments, nullptr);
  for (int s = 0; s < 4; ++s) {
    // Each segment is the noise read cyclically from some start.
    const int16_t* seg = segments[s];
    // Three samples are matched because one is too few: with 201 possible values, about 15 of the
    // 3000 positions would fit by chance. If nothing fits, start ends at 3000 and the assertion
    // below stops the test.
    size_t start = 0;
    while (start < 3000 && !(n[start] == seg[0] && n[(start + 1) % 3000] == seg[1] && n[(start + 2) % 3000] == seg[2])) ++start;
    ASSERT_LT(start, 3000u);
    for (size_t i = 0; i < 8000; ++i) ASSERT_EQ(seg[i], n[(start + i) % 3000]);
    // Each segment is its own allocation, and so is the array of pointers, which must be freed
    // last.
    memFree(segments[s]);
  }
  memFree(segments);
  // Without noise the call succeeds with no segments. The pointer still holds the array just
  // freed, so the null shows that the call resets it.
  ASSERT_EQ(adaptNoiseSequence(nullptr, nullptr, 0, x.data(), 8000, 5, 1, 4, &segments), 0);
  EXPECT_EQ(segments, nullptr);
}

}  // namespace
