// NLMS filters and 16-bit allpasses on their edge values and on size words a host rewrites.

#include <cmath>

#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

class AdaptiveModuleTest : public ModuleTest {};

// Member positions, where 8 is the first public word. The float filter has four public words and
// the fract one eight, so these members come right after them.
constexpr uint32_t FLOAT_NLMS_COEFFICIENTS = 8 + 4, FRACT_NLMS_FLOATS = 8 + 8, FRACT_NLMS_COEFFICIENTS = 8 + 9;

TEST_F(AdaptiveModuleTest, FloatNlmsWithoutStepFiltersAndPadsItsCoefficients) {
  const uint32_t desired = wire(1, 4), reference = wire(1, 4), y = wire(1, 4), e = wire(1, 4), taps = wire(1, 8);
  const uint32_t m = module(0xBEEF0D0C, {desired, reference}, {y, e, taps}, {8, 4, 0, 0});
  // The 9.0 sits at index 7, beyond the N = 4 taps in use, so it must show up neither in the
  // output nor in the exported taps.
  ASSERT_EQ(setFloatArray(m, FLOAT_NLMS_COEFFICIENTS, {1.0f, 0.5f, 0, 0, 0, 0, 0, 9.0f}), DSP_OK);
  fillFloats(reference, {1.0f, 0, 0, 0});
  fillFloats(desired, {2.0f, 2.0f, 2.0f, 2.0f});
  run(m);
  EXPECT_EQ(readFloats(y), (std::vector<float>{1.0f, 0.5f, 0, 0})) << "mu 0: the seeded taps as they are";
  // The error is desired minus output: 2 - 1 = 1, 2 - 0.5 = 1.5, then 2 twice.
  EXPECT_EQ(readFloats(e), (std::vector<float>{1.0f, 1.5f, 2.0f, 2.0f}));
  EXPECT_EQ(readFloats(taps), (std::vector<float>{1.0f, 0.5f, 0, 0, 0, 0, 0, 0})) << "N taps, then zeros to Nmax";
}

// Creation with a size above its maximum answers id 0, and a later write of such a size is refused
// with the old word still in place.
TEST_F(AdaptiveModuleTest, SizeWordsBeyondTheAllocationAreHeld) {
  const uint32_t a = wire(2, 4), b = wire(2, 4), y = wire(2, 4), e = wire(2, 4);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(0xBEEF0D0C, {a, b}, {y, e}, {4, 5, 0, 0}, &status), 0u) << "N above Nmax";
  EXPECT_EQ(module(0xBEEF0CB9, {a}, {y}, {4, 5, 0, 0}, &status), 0u) << "D above Dmax";
  const uint32_t nlms = module(0xBEEF0D0C, {a, b}, {y, e}, {4, 4, 0, 0});
  EXPECT_EQ(setWord(nlms, 1, 9), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(nlms, 1), 4u);
  const uint32_t fract = module(0xBEEF0D0D, {a, b}, {y, e}, {2, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(setWord(fract, 0, 50), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(fract, 0), 2u);
  for (uint32_t classId : {0xBEEF0CB9u, 0xBEEF0CB8u}) {
    const uint32_t ap = module(classId, {a}, {y}, Words(classId == 0xBEEF0CB9 ? 4 : 6, 0));
    EXPECT_EQ(setWord(ap, 1, 7), DSP_OUT_OF_RANGE);
    EXPECT_EQ(word(ap, 1), 0u);
    // As a signed delay this is below zero, and as an unsigned one far above the maximum; it must
    // be refused either way.
    EXPECT_EQ(setWord(ap, 1, uint32_t(-3)), DSP_OUT_OF_RANGE);
    // The module must still run after the refused writes, here with a maximum delay of 0.
    run(ap);
  }
}

TEST_F(AdaptiveModuleTest, FractNlmsSetReloadsTheCoefficientsReversed) {
  const uint32_t x = wire(1, 8), d = wire(1, 8), y = wire(1, 8), e = wire(1, 8);
  const uint32_t m = module(0xBEEF0D0D, {x, d}, {y, e}, {1, fbits(0.5f), 0, 0, 0, 0, 0, 0});
  fill(x, Words(8, 0x20000000));
  fill(d, Words(8, 0x10000000));
  run(m, 4);
  EXPECT_NE(readArray(m, FRACT_NLMS_COEFFICIENTS, 1)[0], 0u) << "N = 1 adapts its one coefficient";
  EXPECT_EQ(setWord(m, 1, fbits(0.25f)), DSP_OK);
  // The float array was never seeded, so reloading from it gives zero.
  EXPECT_EQ(readArray(m, FRACT_NLMS_COEFFICIENTS, 1)[0], 0u) << "a write discards what was adapted";
  EXPECT_EQ(word(m, 5), uint32_t(FloatToFract32(0.25f)));

  const uint32_t three = module(0xBEEF0D0D, {x, d}, {y, e}, {3, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(setFloatArray(three, FRACT_NLMS_FLOATS, {0.5f, 0.25f, -0.5f}), DSP_OK);
  // The floats 0.5, 0.25, -0.5 come back as -0.5, 0.25, 0.5: the fixed-point copy holds them last
  // to first.
  EXPECT_EQ(readArray(three, FRACT_NLMS_COEFFICIENTS, 3),
            (Words{uint32_t(FloatToFract32(-0.5f)), uint32_t(FloatToFract32(0.25f)), uint32_t(FloatToFract32(0.5f))}));
}

TEST_F(AdaptiveModuleTest, AllpassWithoutGainIsAQuantisedDelay) {
  const uint32_t in = wire(2, 4), out = wire(2, 4);
  const uint32_t m = module(0xBEEF0CB9, {in}, {out}, {5, 3, 0, 0});
  std::vector<float> x(8);
  // Samples interleave two channels, so the alternating sign makes channel 0 all positive and
  // channel 1 all negative, which exercises the store's rounding on both sides.
  for (size_t k = 0; k < x.size(); ++k) x[k] = 0.1f * float(k + 1) * (k % 2 ? -1.0f : 1.0f);
  fillFloats(in, x);
  run(m);
  std::vector<float> y = readFloats(out);
  // A silent second block pushes out what the delay memory kept from the first, so the state has
  // to survive between runs.
  fillFloats(in, std::vector<float>(8, 0.0f));
  run(m);
  for (float v : readFloats(out)) y.push_back(v);
  // Every channel three frames late, through 16-bit memory (the store rounds negative values
  // up to 1.5 steps toward zero).
  for (size_t k = 0; k < y.size(); ++k) {
    // Three frames of two channels are 6 samples: y[6] is x[0], y[13] is x[7], and everything
    // around them is silence.
    const float want = k >= 6 && k < 14 ? x[k - 6] : 0.0f;
    EXPECT_NEAR(y[k], want, 2.0f / 32768.0f) << k;
  }
}

TEST_F(AdaptiveModuleTest, FractAllpassSplitsItsGain) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  // The gain is mantissa times two to the exponent, with the mantissa from 0.5 up to but not
  // including 1: 0.3 = 0.6 / 2 and 1.0 = 0.5 * 2.
  struct Case { float g; int32_t exponent; float mantissa; } cases[] = {{0.7f, 0, 0.7f}, {0.3f, -1, 0.6f}, {1.0f, 1, 0.5f}};
  for (const Case& c : cases) {
    const uint32_t m = module(0xBEEF0CB8, {in}, {out}, {4, 1, fbits(c.g), 0, 0, 0});
    EXPECT_EQ(int32_t(word(m, 4)), c.exponent) << c.g;
    EXPECT_EQ(int32_t(word(m, 3)), FloatToFract32(c.mantissa)) << c.g;
  }
}

// ---- Frequency-domain NLMS --------------------------------------------------------------------

struct SpectralRig {
  // Object ids: reference, desired, prediction and error wires, then the module.
  uint32_t x, d, y, e, m;
};

class SpectralNlmsTest : public ModuleTest {
 protected:
  // Two complex bins per wire (one channel of block size 4).
  SpectralRig rig(uint32_t classId, uint32_t length, uint32_t taps, float mu, float epsilon, uint32_t steps = 0) {
    SpectralRig r{wire(1, 4, true), wire(1, 4, true), wire(1, 4, true), wire(1, 4, true), 0};
    std::vector<uint32_t> ins{r.x, r.d};
    // The optional third input carries a step for each bin; 0 means the module is built without
    // it.
    if (steps) ins.push_back(steps);
    r.m = module(classId, ins, {r.y, r.e}, {length, taps, fbits(mu), fbits(epsilon), 0});
    return r;
  }
};

// The coefficients start at zero and a step of 0 never moves them, so the error equals the desired
// signal even after several runs.
TEST_F(SpectralNlmsTest, WithoutStepThePredictionStaysZero) {
  for (uint32_t classId : {0xBEEF0D2Du, 0xBEEF0D60u}) {
    const SpectralRig r = rig(classId, 2, 2, 0.0f, 1e-3f);
    fillFloats(r.x, {1, 2, 3, 4});
    fillFloats(r.d, {5, 6, 7, 8});
    run(r.m, 3);
    EXPECT_EQ(readFloats(r.y), (std::vector<float>(4, 0.0f)));
    EXPECT_EQ(readFloats(r.e), (std::vector<float>{5, 6, 7, 8}));
  }
}

TEST_F(SpectralNlmsTest, OneTapConvergesToTwiceTheReference) {
  for (uint32_t classId : {0xBEEF0D2Du, 0xBEEF0D60u}) {
    const SpectralRig r = rig(classId, 1, 1, 0.5f, 1e-6f);
    fillFloats(r.x, {1, -0.5f, 0.25f, 2});
    // Each bin is exactly twice its reference, (1, -0.5) against (2, -1), so a single tap can
    // match it and the prediction must settle on the desired signal.
    fillFloats(r.d, {2, -1, 0.5f, 4});
    run(r.m, 40);
    const std::vector<float> y = readFloats(r.y);
    for (size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], bitsf(read(r.d)[k]), 1e-4f) << std::hex << classId;
  }
}

// The mu word is 0 here, so bin 0 can adapt only through the steps wire.
TEST_F(SpectralNlmsTest, ZeroStepFreezesItsBinAndSilenceWithoutRegulariserStaysFinite) {
  const uint32_t steps = wire(1, 2);
  const SpectralRig r = rig(0xBEEF0D2D, 1, 1, 0.0f, 0.0f, steps);
  fillFloats(steps, {0.5f, 0.0f});
  // A NaN made by this division would stay in the coefficients and spoil the later predictions, so
  // the checks after the 30 runs cover this block too.
  run(r.m);  // a silent reference: P + epsilon = 0
  fillFloats(r.x, {1, 0, 1, 0});
  fillFloats(r.d, {2, 0, 2, 0});
  run(r.m, 30);
  const std::vector<float> y = readFloats(r.y);
  EXPECT_NEAR(y[0], 2.0f, 1e-4f) << "bin 0 adapts";
  // Values alternate real and imaginary parts, so index 2 is the real part of bin 1.
  EXPECT_EQ(y[2], 0.0f) << "bin 1 with a step of 0 does not";
}

TEST_F(SpectralNlmsTest, DeferredUpdateAgreesWithTheImmediateOne) {
  const SpectralRig a = rig(0xBEEF0D2D, 3, 3, 0.3f, 1e-3f), b = rig(0xBEEF0D60, 3, 3, 0.3f, 1e-3f);
  uint32_t seed = 7;
  // A linear congruential generator that wraps at 32 bits, read as signed and scaled to between -1
  // and 1; the first value is about 0.478. The fixed seed repeats the same signal on every run.
  auto next = [&] { return float(int32_t(seed = seed * 1664525u + 1013904223u)) * 0x1p-31f; };
  for (int block = 0; block < 50; ++block) {
    std::vector<float> x(4), d(4);
    for (size_t k = 0; k < 4; ++k) x[k] = next(), d[k] = next();
    for (const SpectralRig* r : {&a, &b}) fillFloats(r->x, x), fillFloats(r->d, d);
    run(a.m);
    run(b.m);
    const std::vector<float> ya = readFloats(a.y), yb = readFloats(b.y);
    // The tolerance grows with the prediction but keeps a floor of 1e-4 near zero. The assert
    // stops at the first block that differs, since adaptation would carry the difference onward.
    for (size_t k = 0; k < 4; ++k) ASSERT_NEAR(ya[k], yb[k], 1e-4f * (1.0f + std::fabs(ya[k]))) << block;
  }
}

// With a length of 2, neither 3 taps nor a longer length is accepted once the module exists, and
// creating one with 3 taps fails outright.
TEST_F(SpectralNlmsTest, TapsBeyondTheHistoryAreHeld) {
  const SpectralRig r = rig(0xBEEF0D60, 2, 2, 0.1f, 1e-3f);
  EXPECT_EQ(setWord(r.m, 1, 3), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(r.m, 1), 2u);
  EXPECT_EQ(setWord(r.m, 0, 40), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(r.m, 0), 2u);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(0xBEEF0D2D, {r.x, r.d}, {r.y, r.e}, {2, 3, 0, 0, 0}, &status), 0u);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
