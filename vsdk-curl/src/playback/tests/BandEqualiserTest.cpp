/*
 * Checks the equaliser from its mathematics upwards: the elliptic functions against reference
 * values, then pass-through and gain selection in Eq, the peak of a single Butterworth filter, and
 * finally the equalisers inside a running PlaybackMixer. Each test builds its own objects, so none
 * depends on another having run. Where audio must stay untouched the comparison is exact,
 * elsewhere it has a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "vsdk-curl/src/playback/BandEqualiser.h"
#include "vsdk-curl/src/playback/EllipticFunctions.h"
#include "vsdk-curl/src/playback/PlaybackMixer.h"

namespace eq = velmora::playback::OrfanidisEq;
namespace el = velmora::playback::elliptic;
using velmora::playback::FaderStream;
using velmora::playback::PlaybackMixer;

namespace {
constexpr double kRate = 48000;
constexpr int kDesigns[] = {eq::kButterworth, eq::kChebyshev1, eq::kChebyshev2, eq::kElliptic};

// The fixed seed gives the same samples on every run, so a failure can be repeated.
std::vector<double> noise(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> out(n);
  for (auto& v : out) v = uniform(rng);
  return out;
}

// Peak of one channel from frame `from` onwards, which lets a caller skip the settling time. It is
// the largest sample, not an interpolated crest; a 1 kHz sine at 48 kHz has 48 samples a cycle, so
// sample 12 falls on the crest.
double sineAmplitude(const std::vector<float>& interleaved, uint32_t channels, uint32_t channel, uint32_t from) {
  double peak = 0;
  for (size_t i = from * channels + channel; i < interleaved.size(); i += channels)
    peak = std::max(peak, std::abs(double(interleaved[i])));
  return peak;
}
}  // namespace

// References from scipy.special (ellipk, ellipkm1 for K' near the ends, ellipj).
TEST(EllipticFunctions, MatchTheCompleteIntegralsAcrossTheWholeModulusRange) {
  const struct {
    double k, K, Kprime, tolerance;
  } cases[] = {
      {0.5, 1.685750354812596, 2.156515647499643, 1e-14},
      {1 / std::numbers::sqrt2, 1.8540746773013717, 1.8540746773013719, 1e-14},
      {0.99, 3.3566005233611915, 1.5786997420390116, 1e-13},
      {1e-7, 1.5707963267949006, 17.50439001207825, 1e-13},     // small-modulus form of K'
      {0.99999999999999, 17.158216220513417, 1.5707963267949043, 1e-6},  // near-one form of K
  };
  for (const auto& c : cases) {
    const auto q = el::ellipk(c.k);
    // Comparing the ratio with 1 makes the tolerance relative, since the integrals range from
    // about 1.57 to 17.5.
    EXPECT_NEAR(q.K / c.K, 1, c.tolerance) << c.k;
    EXPECT_NEAR(q.Kprime / c.Kprime, 1, c.tolerance) << c.k;
  }
  // K diverges at modulus 1 and K' at modulus 0; both must come out as infinity, not as a large
  // finite number.
  EXPECT_TRUE(std::isinf(el::ellipk(1).K));
  EXPECT_TRUE(std::isinf(el::ellipk(0).Kprime));
  EXPECT_EQ(el::landen(1).count, 0u);  // a fixed point, not an endless loop
}

TEST(EllipticFunctions, SneAndCdeInvertAndSolveTheDegreeEquation) {
  EXPECT_NEAR(el::sne(0.3, 0.5).real(), 0.4799676203958826, 1e-14);
  EXPECT_NEAR(el::cde(0.3, 0.5).real(), 0.9036949813233255, 1e-14);
  // At modulus 0 the elliptic sine becomes the ordinary sine, with the argument counted in quarter
  // periods: sin(0.3 * pi / 2) is about 0.454.
  EXPECT_NEAR(el::sne(0.3, 0).real(), std::sin(0.3 * std::numbers::pi / 2), 1e-15);
  // The function is periodic, so its inverse can return only one of many arguments; these points
  // lie close enough to zero to come back as themselves.
  for (const el::Complex u : {el::Complex(0.3, 0.2), el::Complex(0, 0.7), el::Complex(-0.5, 0.1)}) {
    const auto back = el::asne(el::sne(u, 0.8), 0.8);
    EXPECT_NEAR(std::abs(back - u), 0, 1e-12) << u;
  }
  // N K'(k)/K(k) = K'(k1)/K(k1), from independent Landen products.
  for (const double k1 : {1e-4, 0.004, 0.1, 0.5}) {
    const double k = el::ellipdeg(4, k1);
    const auto a = el::ellipk(k1), b = el::ellipk(k);
    // The tolerance is scaled by the expected ratio, which grows as k1 shrinks.
    EXPECT_NEAR(4 * b.Kprime / b.K, a.Kprime / a.K, 1e-9 * a.Kprime / a.K) << k1;
  }
}

TEST(BandEqualiser, PassesSamplesUnchangedAtZeroDbAndWithoutUsableBands) {
  const auto in = noise(4096);
  const std::vector<eq::FrequencyBand> bands{{900, 1000, 1100}, {2500, 3000, 3500}, {10, 20, 30}};
  // Known designs at 0 dB, an unknown design, and bands beyond Nyquist or of no width.
  struct Case {
    int type;
    std::vector<eq::FrequencyBand> bands;
    bool filters;
  };
  std::vector<Case> cases;
  // These cases do have filters, so their exact pass-through at 0 dB cannot come from an empty
  // equaliser.
  for (int type : kDesigns) cases.push_back({type, bands, true});
  cases.push_back({0, bands, false});
  cases.push_back({7, bands, false});
  cases.push_back({eq::kElliptic, {{29900, 30000, 30100}, {1000, 1000, 1000}}, false});
  for (const auto& c : cases) {
    eq::Eq equaliser(c.bands, kRate);
    equaliser.setup(c.type);
    EXPECT_EQ(equaliser.hasFilters(), c.filters) << c.type;
    for (double v : in) ASSERT_EQ(equaliser.process(v), v) << c.type;
  }
}

TEST(BandEqualiser, SelectsTheFilterOfTheNearestWholeDbWithinRange) {
  eq::Eq equaliser({{900, 1000, 1100}}, kRate);
  equaliser.setup(eq::kChebyshev2);
  const struct {
    // Gains round to the nearest whole dB and are held within 40 dB either way: -2.6 selects -3,
    // 55 selects 40.
    double gain;
    int filterDb;
  } cases[] = {{0, 0}, {6, 6}, {-2.6, -3}, {40, 40}, {55, 40}, {-100, -40}};
  for (const auto& c : cases) {
    ASSERT_TRUE(equaliser.setBandGain(0, c.gain));
    // Compares which filter object is in use, so two filters that merely sound alike would not
    // satisfy it.
    EXPECT_EQ(equaliser.currentFilter(0), equaliser.filterForGain(0, c.filterDb)) << c.gain;
  }
  // With one band, index 1 is out of range. A refused call reports false, and so does a gain that
  // is not a number.
  EXPECT_FALSE(equaliser.setBandGain(1, 6));
  EXPECT_FALSE(equaliser.setBandGain(0, NAN));
  EXPECT_EQ(equaliser.currentFilter(1), nullptr);
}

TEST(BandEqualiser, ButterworthKeepsItsPeakAtPlusAndMinusThreeDb) {
  // 3 dB inside a 3 dB peak would be the reference itself: a filter that does nothing.
  EXPECT_NEAR(eq::bandwidthGainDb(eq::kButterworth, 3), 3 / std::numbers::sqrt2, 1e-12);
  EXPECT_NEAR(eq::bandwidthGainDb(eq::kButterworth, -3), -3 / std::numbers::sqrt2, 1e-12);
  EXPECT_EQ(eq::bandwidthGainDb(eq::kButterworth, 4), 1);
  EXPECT_EQ(eq::bandwidthGainDb(eq::kButterworth, -4), -1);
  for (double gain : {3.0, -3.0}) {
    // Frequencies are in radians per sample: 1000 Hz at 48000 Hz is about 0.131.
    eq::ButterworthBPFilter filter(2 * std::numbers::pi * 1000 / kRate, 2 * std::numbers::pi * 200 / kRate, gain,
                                   eq::bandwidthGainDb(eq::kButterworth, gain));
    double peak = 0;
    for (int i = 0; i < 48000; ++i) {
      const double out = filter.process(std::sin(2 * std::numbers::pi * 1000 * i / kRate));
      // Only the second half-second counts, after the filter's start-up transient has died away.
      if (i > 24000) peak = std::max(peak, std::abs(out));
    }
    // The input has amplitude 1, so the output peak is the gain itself: about 1.413 for 3 dB and
    // 0.708 for -3 dB.
    EXPECT_NEAR(20 * std::log10(peak), gain, 0.01);
  }
}

TEST(PlaybackMixer, RunsEachMusicChannelThroughItsOwnBands) {
  const std::vector<PlaybackMixer::EqualiserBand> bands{{1000, 200}, {100, 300}, {5000, 1000}};
  // Four channels keep the limiter out of the mix, so channels without a boost can be compared
  // exactly.
  PlaybackMixer plain(4, 4, {}, float(kRate));
  PlaybackMixer equalised(4, 4, bands, float(kRate));
  ASSERT_EQ(equalised.equaliser(0).bandCount(), 2u);  // 100/300 reaches below 0 Hz
  EXPECT_EQ(plain.equaliser(3).bandCount(), 0u);

  // A 1 kHz sine on every channel; +12 dB at 1 kHz on channel 1 only.
  equalised.equaliser(1).setBandGain(0, 12);
  const uint32_t frames = 48000;
  std::vector<float> sine(4 * frames);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t ch = 0; ch < 4; ++ch) sine[4 * i + ch] = 0.1f * std::sin(2 * std::numbers::pi_v<float> * 1000 * i / 48000);
  std::vector<float> a(4 * frames), b(4 * frames);
  // Both mixers get the same input and start, so their fades are identical and cancel in the final
  // ratio.
  for (auto* mixer : {&plain, &equalised}) {
    mixer->music().start(0);
    ASSERT_EQ(mixer->music().ring().write(sine.data(), sine.size()), sine.size());
  }
  plain.mix(a.data(), a.size());
  equalised.mix(b.data(), b.size());
  for (uint32_t ch : {0u, 2u, 3u})
    for (size_t i = ch; i < a.size(); i += 4) ASSERT_EQ(a[i], b[i]) << "channel " << ch << " at " << i / 4;
  // Measures the last quarter second, well after the fade-in; 12 dB is a factor of about 3.98.
  EXPECT_NEAR(sineAmplitude(b, 4, 1, 36000) / sineAmplitude(a, 4, 1, 36000), std::pow(10.0, 12.0 / 20), 0.01);
}
