// The per-bin Kalman filters with one reference: convergence on a fixed echo path, the edge
// cases of tap counts, passes and curves, the hold and circular members, and the size words a
// layout must not get past.

#include <cmath>
#include <complex>
#include <random>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;
using cf = std::complex<float>;

constexpr uint32_t BASE = 0xBEEF429A, CIRCULAR = 0xBEEF429D, FLOORED = 0xBEEF429E, HOLD = 0xBEEF42A0;
// The modules turn times into per-frame values with this rate, so the expected numbers below
// depend on it: 48 ms becomes 3 frames, and a tau of 0.05 s spans 3.125 frames.
constexpr float FRAME_RATE = 62.5f;  // 16 kHz with a hop of 256

// The settings that vary between tests. m sizes the per-bin arrays and n is the number of taps in
// use, from 0 up to m. tau is in seconds; at the default of 1000 the weights shrink by only about
// 16 millionths per frame, which hides the leak in the tests that do not look for it. points
// counts curve breakpoints, each stored as two floats.
struct Filter {
  uint32_t m = 4, n = 4;
  float lambda = 1.0f, tau = 1000.0f;
  int32_t passes = 1;
  uint32_t residual = 0, points = 0;
};

// Words of the base layout (429A); the others add theirs around it.
Words baseWords(const Filter& f) {
  // The order matters, as the tests address these words by index: 1 is n, 3 tau, 6 the passes and
  // 9 the breakpoint count. Word 4 is given as 0 and filled in by the module with the shrink
  // factor derived from tau, which several tests read back as a. The length, 11, is also the
  // offset that privateMember needs.
  return {f.m, f.n, fbits(f.lambda), fbits(f.tau), 0, 0, uint32_t(f.passes), f.residual, 0, f.points, 0};
}

// Adds complex spectra to the wires of ModuleTest. A spectrum is a wire of floats in which real
// and imaginary parts alternate, so writeSpectrum and readSpectrum convert between that form and
// complex values, while readFloatArray looks at the private state.
class KalmanTest : public ModuleTest {
 protected:
  static constexpr uint32_t BINS = 8;

  uint32_t spectrum(uint32_t bins = BINS, uint32_t channels = 1) {
    // Each bin takes two samples, so the block is twice as long as the number of bins. With
    // several channels the complex values of one bin lie side by side, channel after channel.
    return wire(channels, 2 * bins, true, FRAME_RATE);
  }
  // Private array k of a module with `publicWords` public words.
  static uint32_t privateMember(uint32_t publicWords, uint32_t k) { return 8 + publicWords + k; }

  std::vector<cf> readSpectrum(uint32_t wireId) {
    const auto f = readFloats(wireId);
    std::vector<cf> out;
    // Written as k + 1 < size so that an empty wire does not underflow the unsigned bound and an
    // odd last float is not read as half a pair.
    for (size_t k = 0; k + 1 < f.size(); k += 2) out.emplace_back(f[k], f[k + 1]);
    return out;
  }
  void writeSpectrum(uint32_t wireId, const std::vector<cf>& values) {
    std::vector<float> f;
    for (cf v : values) {
      f.push_back(v.real());
      f.push_back(v.imag());
    }
    fillFloats(wireId, f);
  }
  // Defined further down, next to the classes with several references, since it needs their
  // constants. The default for withWeights belongs to this declaration.
  double reduction(uint32_t classId, uint32_t references, std::vector<uint32_t> words, bool withWeights = false);

  std::vector<float> readFloatArray(uint32_t id, uint32_t member, uint32_t count) {
    std::vector<float> out;
    for (uint32_t w : readArray(id, member, count)) out.push_back(bitsf(w));
    return out;
  }
};

// Real and imaginary parts each have variance 1, so a bin has a mean power of 2. The generator is
// passed by reference: successive calls give new spectra, and a fixed seed repeats the whole
// sequence.
std::vector<cf> randomSpectrum(std::mt19937& rng, uint32_t bins) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<cf> x(bins);
  for (cf& v : x) v = cf(g(rng), g(rng));
  return x;
}

// D = h0 X + h1 X(previous frame) in every bin: the error must fall by far more than 30 dB.
TEST_F(KalmanTest, EveryMemberLearnsAFixedTwoTapPathInEveryBin) {
  for (uint32_t classId : {BASE, FLOORED, CIRCULAR, HOLD}) {
    const uint32_t control = wire(1, 1), d = spectrum(), x = spectrum(), e = spectrum();
    Filter f;
    Words w = baseWords(f);
    std::vector<uint32_t> inputs = {d, x};
    // The classes take 11, 12 or 16 public words, and the private arrays follow directly after
    // them. That is why the variances below are found through w.size() and not through a fixed
    // index.
    if (classId == FLOORED) w = {f.m, f.n, fbits(1), fbits(1000), 0, 0, 1, 0, fbits(1e-12f), 0, 0, 0};
    if (classId == CIRCULAR) w = {f.m, f.n, fbits(1), fbits(1000), 0, 0, 1, 0, 0, 0, 0, 0};
    if (classId == HOLD) {
      w = {f.m, f.n, fbits(1), fbits(1000), 0, 0, 1, 0, fbits(100), 0, 0, 0, fbits(1), 0, 0, 0};
      // The hold class expects its control wire first, which moves the primary and the reference
      // up by one input.
      inputs = {control, d, x};
    }
    const uint32_t m = module(classId, inputs, {e}, w);
    // Variances start at 0, which learns nothing: a layout starts them where it wants.
    ASSERT_EQ(setFloatArray(m, privateMember(uint32_t(w.size()), 1), std::vector<float>(4 * BINS, 1.0f)), DSP_OK);
    // Seeded again for each class, so all four learn from the same frames.
    std::mt19937 rng(3);
    const cf h0(0.8f, -0.3f), h1(-0.2f, 0.5f);
    std::vector<cf> previous(BINS);
    double first = 0, last = 0;
    for (int frame = 0; frame < 300; ++frame) {
      const auto xs = randomSpectrum(rng, BINS);
      std::vector<cf> ds(BINS);
      // The path has two taps and the filter four, so the two spare taps have to settle near zero.
      // In the first frame previous is still zero and only h0 contributes.
      for (uint32_t k = 0; k < BINS; ++k) ds[k] = h0 * xs[k] + h1 * previous[k];
      previous = xs;
      writeSpectrum(x, xs);
      writeSpectrum(d, ds);
      run(m);
      double power = 0;
      for (cf v : readSpectrum(e)) power += std::norm(v);
      // Both sums cover five frames, 0 to 4 and 295 to 299, so their ratio needs no scaling. The
      // 30 dB asked for is a factor of 1000 in power.
      if (frame < 5) first += power;
      if (frame >= 295) last += power;
    }
    EXPECT_GT(10 * std::log10(first / last), 30.0) << std::hex << classId;
  }
}

// With n = 0 there is no prediction to subtract, and the gain stage has an empty sum of predicted
// power to work from. The reference is random and not silent, so a tap used by mistake would show
// in the output.
TEST_F(KalmanTest, NoTapsPassTheSpectrumAndAnEmptySumGivesUnitGain) {
  const uint32_t d = spectrum(), x = spectrum(), e = spectrum();
  Filter f;
  f.n = 0;
  f.residual = 1;
  f.points = 2;
  const uint32_t m = module(BASE, {d, x}, {e}, baseWords(f));
  ASSERT_EQ(setFloatArray(m, privateMember(11, 8), {-100, 0, 100, 0}), DSP_OK);  // a flat 0 dB curve
  std::mt19937 rng(1);
  const auto ds = randomSpectrum(rng, BINS);
  writeSpectrum(d, ds);
  writeSpectrum(x, randomSpectrum(rng, BINS));
  run(m);
  const auto es = readSpectrum(e);
  // 0 dB through the fast dB kernels is 0.99629.
  for (uint32_t k = 0; k < BINS; ++k) EXPECT_NEAR(std::abs(es[k] - 0.99629f * ds[k]), 0.0f, 1e-4f) << k;
}

// m = 3 leaves room for two taps that n = 1 does not use. Three frames are run because an old
// frame shifted into tap 1 would show from the second frame on.
TEST_F(KalmanTest, OneTapKeepsOnlyTheCurrentFrame) {
  const uint32_t d = spectrum(), x = spectrum(), e = spectrum();
  Filter f;
  f.m = 3;
  f.n = 1;
  const uint32_t m = module(BASE, {d, x}, {e}, baseWords(f));
  std::mt19937 rng(2);
  for (int frame = 0; frame < 3; ++frame) {
    const auto xs = randomSpectrum(rng, BINS);
    writeSpectrum(x, xs);
    run(m);
    const auto history = readFloatArray(m, privateMember(11, 2), 2 * BINS * 3);
    for (uint32_t k = 0; k < BINS; ++k) {
      // Each bin owns 6 floats, three complex taps, so 6 * k is the real part of tap 0 and 6 * k +
      // 2 the real part of tap 1.
      EXPECT_EQ(history[6 * k], xs[k].real());
      EXPECT_EQ(history[6 * k + 1], xs[k].imag());
      EXPECT_EQ(history[6 * k + 2], 0.0f) << "tap 1 is never written";
    }
  }
}

// With no correction passes only the prediction step remains. Here a = exp(-1 / (62.5 x 0.05)) =
// exp(-0.32), about 0.726. Two blocks scale a weight by a squared, so 1 becomes about 0.527, and a
// variance by a to the fourth, so 5 becomes about 1.39.
TEST_F(KalmanTest, WithoutPassesWeightsShrinkByAAndVariancesByASquared) {
  const uint32_t d = spectrum(1), x = spectrum(1), e = spectrum(1);
  Filter f;
  f.m = f.n = 2;
  f.passes = 0;
  f.tau = 0.05f;
  const uint32_t m = module(BASE, {d, x}, {e}, baseWords(f));
  const float a = bitsf(word(m, 4));
  EXPECT_FLOAT_EQ(a, std::exp(-1.0f / (FRAME_RATE * 0.05f)));
  ASSERT_EQ(setFloatArray(m, privateMember(11, 0), {1, 2, 3, 4}), DSP_OK);
  ASSERT_EQ(setFloatArray(m, privateMember(11, 1), {5, 6}), DSP_OK);
  writeSpectrum(x, {cf(1, 1)});
  run(m, 2);
  const auto w = readFloatArray(m, privateMember(11, 0), 4);
  const auto pv = readFloatArray(m, privateMember(11, 1), 2);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(w[k], float(k + 1) * a * a, 1e-5f);
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(pv[k], float(k + 5) * a * a * a * a, 1e-5f);
}

// For a tau of 1e30 the exponential rounds to exactly 1 in single precision, and the weights would
// never shrink. The cap 0x3F7FFFF9 lies 7 steps below 1, about 0.9999996. A tau of -5 s would give
// 1.0032 by the formula, a growing filter, and meets the same cap.
TEST_F(KalmanTest, AHugeTimeConstantNeverReachesOne) {
  const uint32_t d = spectrum(), x = spectrum(), e = spectrum();
  Filter f;
  f.tau = 1e30f;
  const uint32_t m = module(BASE, {d, x}, {e}, baseWords(f));
  EXPECT_EQ(word(m, 4), 0x3F7FFFF9u);
  ASSERT_EQ(setWord(m, 3, fbits(-5.0f)), DSP_OK);
  EXPECT_EQ(word(m, 4), 0x3F7FFFF9u) << "a negative time gives the largest factor too";
}

struct CurveCase {
  const char* name;
  std::vector<float> points;    // as written
  std::vector<float> expected;  // after the set function
  uint32_t pulled;              // the segment whose end points were equal
};

// Equal breakpoints would make the slope a division by zero. The set moves one of them by 1 % of
// its size, -20 to -20.2 or 3 to 3.03, or by 0.01 when it is 0. The left point of the pair moves,
// except in the last segment, where the right one does. The new values are written back, so the
// test can read them.
TEST_F(KalmanTest, EqualBreakpointsArePulledApartBeforeTheSlope) {
  const CurveCase cases[] = {
      {"First", {0, -20, 0, -10, 10, 0}, {-0.01f, -20, 0, -10, 10, 0}, 0},
      {"FirstNonZero", {-20, -20, -20, -10, 10, 0}, {-20.2f, -20, -20, -10, 10, 0}, 0},
      {"Last", {-10, -20, 3, -10, 3, 0}, {-10, -20, 3, -10, 3.03f, 0}, 1},
      // The left point moves toward its neighbour, after the segment before took its slope.
      {"Middle", {-10, -20, -5, -10, -5, -4, 0, 0}, {-10, -20, -5.05f, -10, -5, -4, 0, 0}, 1},
  };
  for (const CurveCase& c : cases) {
    const uint32_t d = spectrum(), x = spectrum(), e = spectrum();
    Filter f;
    f.points = uint32_t(c.points.size() / 2);
    f.residual = 1;
    const uint32_t m = module(BASE, {d, x}, {e}, baseWords(f));
    ASSERT_EQ(setFloatArray(m, privateMember(11, 8), c.points), DSP_OK);
    const auto points = readFloatArray(m, privateMember(11, 8), uint32_t(c.points.size()));
    for (size_t k = 0; k < points.size(); ++k) EXPECT_FLOAT_EQ(points[k], c.expected[k]) << c.name << " " << k;
    // Four floats per segment, one segment fewer than points; entry 2 is the slope and entry 3 the
    // output at the left breakpoint.
    const auto coeffs = readFloatArray(m, privateMember(11, 9), 4 * (f.points - 1));
    for (uint32_t s = 0; s + 1 < f.points; ++s) {
      const float slope = (points[2 * s + 3] - points[2 * s + 1]) / (points[2 * s + 2] - points[2 * s]);
      EXPECT_TRUE(std::isfinite(coeffs[4 * s + 2])) << c.name;
      // Segments before the pulled one keep the slope of the unmoved point. In the Middle case
      // segment 0 has 10 / 5 = 2, while the points read back would give 10 / 4.95, so comparing it
      // here would fail.
      if (s >= c.pulled) EXPECT_FLOAT_EQ(coeffs[4 * s + 2], slope) << c.name << " segment " << s;
      EXPECT_EQ(coeffs[4 * s + 3], points[2 * s + 1]) << c.name;
    }
  }
}

// A trigger resets the variances and passes D through for the hold frames (the trigger block
// included); with a hold of 0 nothing passes.
TEST_F(KalmanTest, TheHoldMemberPassesThePrimaryForTheHoldFrames) {
  struct Case {
    float holdMs;
    int32_t passedBlocks;
  };
  for (const Case c : {Case{0.0f, 0}, Case{48.0f, 3}}) {  // 48 ms at 62.5 frames/s = 3 frames
    const uint32_t control = wire(1, 1), d = spectrum(), x = spectrum(), e = spectrum();
    Filter f;
    // Word 8 is the hold in milliseconds, from which the module derives the frame count in word 9.
    // Word 12 is the variance that a trigger writes into every tap; 7 differs from the starting
    // value of 1, so the reset can be recognised.
    const Words w = {f.m, f.n, fbits(1), fbits(1000), 0, 0, 1, 0, fbits(c.holdMs), 0, 0, 0, fbits(7.0f), 0, 2, 0};
    const uint32_t m = module(HOLD, {control, d, x}, {e}, w);
    ASSERT_EQ(setFloatArray(m, privateMember(16, 8), {-100, 0, 100, 0}), DSP_OK);
    ASSERT_EQ(setFloatArray(m, privateMember(16, 1), std::vector<float>(4 * BINS, 1.0f)), DSP_OK);
    EXPECT_EQ(int32_t(word(m, 9)), c.passedBlocks);
    std::mt19937 rng(5);
    const std::vector<cf> ds = randomSpectrum(rng, BINS);
    writeSpectrum(d, ds);
    // The weights grow over the first blocks, so that E differs from D; the trigger comes at 4.
    for (int block = 0; block < 10; ++block) {
      writeSpectrum(x, std::vector<cf>(BINS, cf(0.5f, 0.5f)));
      fill(control, {block == 4 ? 1u : 0u});
      run(m);
      if (block < 4) continue;
      const bool passing = block < 4 + c.passedBlocks;
      // Equality has to be exact while passing and has to fail otherwise. With a hold of 0 even
      // the trigger block must give a filtered spectrum.
      EXPECT_EQ(readSpectrum(e) == ds, passing) << c.holdMs << " block " << block;
      // The flag tells whether the next block will pass, so it drops one block early: with 3
      // frames, blocks 4, 5 and 6 pass, but the flag reads 1 only after blocks 4 and 5.
      EXPECT_EQ(word(m, 11), block < 3 + c.passedBlocks ? 1u : 0u) << c.holdMs << " block " << block;
      if (block == 4) {
        const auto pv = readFloatArray(m, privateMember(16, 1), 4);
        // Compared without tolerance, so the variances must leave the trigger block just as the
        // reset wrote them.
        EXPECT_EQ(pv, std::vector<float>(4, 7.0f));
      }
    }
  }
}

TEST_F(KalmanTest, TheCircularMemberWrapsAndAFrozenBlockOnlyPredicts) {
  const uint32_t d = spectrum(), x = spectrum(), e = spectrum(), freeze = wire(1, 1);
  const Words w = {4, 3, fbits(1), fbits(1000), 0, 0, 1, 0, 1, 0, 0, 0};
  const uint32_t m = module(CIRCULAR, {d, x, freeze}, {e}, w);
  ASSERT_EQ(setFloatArray(m, privateMember(12, 1), std::vector<float>(4 * BINS, 1.0f)), DSP_OK);
  std::mt19937 rng(9);
  std::vector<uint32_t> positions;
  for (int frame = 0; frame < 7; ++frame) {
    writeSpectrum(x, randomSpectrum(rng, BINS));
    writeSpectrum(d, randomSpectrum(rng, BINS));
    run(m);
    positions.push_back(word(m, 9));
  }
  // The write position steps down and wraps at the taps in use, n = 3, not at the 4 allocated:
  // from 0 it goes to 2, then 1, then 0 again.
  EXPECT_EQ(positions, (Words{2, 1, 0, 2, 1, 0, 2}));
  // Guards the comparison that follows: weights still at zero would match themselves even if
  // freezing did nothing.
  ASSERT_NE(readArray(m, privateMember(12, 0), 2 * 4 * BINS), Words(2 * 4 * BINS, 0)) << "it learnt";
  // Frozen: the weights and variances stay, and E is D minus the prediction.
  const auto weights = readArray(m, privateMember(12, 0), 2 * 4 * BINS);
  const auto variances = readArray(m, privateMember(12, 1), 4 * BINS);
  fill(freeze, {1});
  // A new reference, so an update that slipped through would change the state. The exact
  // comparison rules out the slow shrink by a as well.
  writeSpectrum(x, randomSpectrum(rng, BINS));
  run(m);
  EXPECT_EQ(readArray(m, privateMember(12, 0), 2 * 4 * BINS), weights);
  EXPECT_EQ(readArray(m, privateMember(12, 1), 4 * BINS), variances);
}

// Creation refuses a bad size outright. A later set on a living module also returns
// DSP_OUT_OF_RANGE, but leaves the nearest allowed value in the word: 9 taps become 4, -1 becomes
// 0, 3 breakpoints become 2 and a huge pass count becomes 64. Code that ignores the status
// therefore finds a changed word.
TEST_F(KalmanTest, SizeWordsALayoutGetsWrongAreRefused) {
  const uint32_t d = spectrum(), x = spectrum(), e = spectrum(), shortWire = spectrum(BINS / 2);
  const uint32_t freeze = wire(1, 1);
  int32_t status = DSP_OK;
  Filter tooMany;
  tooMany.n = 5;
  EXPECT_EQ(module(BASE, {d, x}, {e}, baseWords(tooMany), &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "N above M";
  EXPECT_EQ(module(BASE, {d, shortWire}, {e}, baseWords(Filter{}), &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "a reference shorter than the primary";
  EXPECT_EQ(module(BASE, {d, x}, {shortWire}, baseWords(Filter{}), &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(CIRCULAR, {d, x, freeze}, {e}, {4, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "a freeze input the words deny";

  Filter f;
  f.points = 2;
  const uint32_t m = module(BASE, {d, x}, {e}, baseWords(f));
  EXPECT_EQ(setWord(m, 1, 9), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(m, 1), 4u) << "M written back";
  EXPECT_EQ(setWord(m, 1, 0xFFFFFFFF), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(m, 1), 0u);
  EXPECT_EQ(setWord(m, 9, 3), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(m, 9), 2u);
  EXPECT_EQ(setWord(m, 9, 1), DSP_OK) << "fewer points fit";
  EXPECT_EQ(setWord(m, 6, 0x7FFFFFFF), DSP_OUT_OF_RANGE) << "passes that would hold the pump";
  EXPECT_EQ(word(m, 6), 64u);
  // A raw write past set: the module runs with what it allocated.
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 1), 1000, 0), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 9), 1000, 0), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 7), 1, 0), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 6), 0x7FFFFFFF, 0), DSP_OK);
  // No output is compared here; the test asks that three blocks finish although the pass count in
  // memory is 0x7FFFFFFF and two size words say 1000.
  run(m, 3);
}


// ---- Several references ---------------------------------------------------------------------

constexpr uint32_t TWO = 0xBEEF429B, TWO_WEIGHTS = 0xBEEF429F, MANY = 0xBEEF42A1;

Words manyWords(uint32_t m, uint32_t nr, uint32_t taps, uint32_t residual = 0, uint32_t points = 0) {
  // The number of reference pairs: 1 for two references, 3 for three. This count and the doubled
  // ones in words 10 and 11 all follow from nr, and the module refuses a layout in which they
  // disagree, so build the words here and not by hand.
  const uint32_t np = nr * (nr - 1) / 2;
  return {m, nr, np, taps, fbits(1), fbits(1000), 0, 0, 0, residual, 2 * nr, 2 * np, 0, points, 0};
}

// References X1 and X2 = 0.7 X1 + 0.3 v; D = h1 X1 + h2 X2 (two taps each). Runs `classId` with
// its references (one or several interleaved channels) and answers the echo reduction in dB over
// the last 50 of 300 frames against the first 5.
double KalmanTest::reduction(uint32_t classId, uint32_t references, Words words, bool withWeights) {
  const uint32_t d = spectrum(), x = spectrum(BINS, references), e = spectrum();
  std::vector<uint32_t> outputs = {e};
  if (withWeights) {
    // One output per reference, each with a complex value for every tap of every bin.
    outputs.push_back(spectrum(BINS * words[0]));
    outputs.push_back(spectrum(BINS * words[0]));
  }
  const uint32_t m = module(classId, {d, x}, outputs, words);
  const uint32_t publicWords = classId == MANY ? 15 : 11;
  const uint32_t diagonal = 2;
  setFloatArray(m, privateMember(publicWords, diagonal), std::vector<float>(BINS * words[0] * references, 1.0f));
  // The same seed in each call, and both spectra are drawn whatever the number of references, so
  // the figures for different classes come from the same signals.
  std::mt19937 rng(11);
  const cf h1[2] = {cf(0.8f, -0.3f), cf(0.1f, 0.2f)}, h2[2] = {cf(-0.5f, 0.4f), cf(0.3f, 0.0f)};
  std::vector<cf> p1(BINS), p2(BINS);
  double first = 0, last = 0;
  for (int frame = 0; frame < 300; ++frame) {
    const auto x1 = randomSpectrum(rng, BINS), v = randomSpectrum(rng, BINS);
    std::vector<cf> x2(BINS), ds(BINS), xs;
    for (uint32_t k = 0; k < BINS; ++k) {
      // About 84 % of the power of X2 comes from X1, 0.49 of 0.58; the rest is independent.
      x2[k] = 0.7f * x1[k] + 0.3f * v[k];
      // The primary contains the X2 path even when only X1 is put on the wire, so a single
      // reference lacks part of what makes up D.
      ds[k] = h1[0] * x1[k] + h1[1] * p1[k] + h2[0] * x2[k] + h2[1] * p2[k];
      xs.push_back(x1[k]);
      if (references >= 2) xs.push_back(x2[k]);
      for (uint32_t r = 2; r < references; ++r) xs.push_back(cf(0, 0));
    }
    p1 = x1;
    p2 = x2;
    writeSpectrum(x, xs);
    writeSpectrum(d, ds);
    run(m);
    double power = 0;
    for (cf z : readSpectrum(e)) power += std::norm(z);
    // The windows differ in length, 5 and 50 frames, so each sum is divided by its own count to
    // give a mean per frame.
    if (frame < 5) first += power / 5;
    if (frame >= 250) last += power / 50;
  }
  if (withWeights) {
    // The weight outputs carry the weights of the references, bin after bin.
    const auto weights = readArray(m, privateMember(11, 0), 2 * BINS * words[0] * 2);
    const auto w1 = read(outputs[1]);
    for (uint32_t k = 0; k < BINS * words[0]; ++k) {
      // The private array holds both references side by side for each weight, four floats in all.
      // The first reference therefore sits at 4 * k and 4 * k + 1, while its output wire is packed
      // two by two.
      EXPECT_EQ(w1[2 * k], weights[4 * k]);
      EXPECT_EQ(w1[2 * k + 1], weights[4 * k + 1]);
    }
  }
  return 10 * std::log10(first / last);
}

TEST_F(KalmanTest, TwoCorrelatedReferencesCancelWhatOneCannot) {
  Filter f;
  f.m = f.n = 2;
  const double one = reduction(BASE, 1, baseWords(f));
  const double two = reduction(TWO, 2, baseWords(f));
  const double twoWithWeights = reduction(TWO_WEIGHTS, 2, baseWords(f), true);
  const double many = reduction(MANY, 3, manyWords(2, 3, 2));
  EXPECT_LT(one, 15.0) << "the part of X2 that X1 does not carry stays";
  EXPECT_GT(two, 40.0);
  EXPECT_GT(twoWithWeights, 40.0);
  EXPECT_GT(many, 40.0) << "a silent third reference changes nothing";
}

// With one pass the many-reference member is the two-reference algorithm with the 3e-10 floor.
TEST_F(KalmanTest, TheManyReferenceMemberWithTwoChannelsIsTheWeightedTwoReferenceMember) {
  const uint32_t d = spectrum(), x = spectrum(BINS, 2), e1 = spectrum(), e2 = spectrum();
  const uint32_t w1 = spectrum(BINS * 3), w2 = spectrum(BINS * 3);
  Filter f;
  f.m = 3;
  f.n = 2;
  f.residual = 1;
  f.points = 2;
  const uint32_t two = module(TWO_WEIGHTS, {d, x}, {e1, w1, w2}, baseWords(f));
  const uint32_t many = module(MANY, {d, x}, {e2}, manyWords(3, 2, 2, 1, 2));
  for (auto [id, publicWords] : {std::pair{two, 11u}, std::pair{many, 15u}}) {
    ASSERT_EQ(setFloatArray(id, privateMember(publicWords, 2), std::vector<float>(BINS * 3 * 2, 0.5f)), DSP_OK);
    // The curve is private array 16 in one class and 17 in the other. The points (-40, -40) and
    // (0, 0) give slope 1, so the gain varies with the signal and the residual stage takes part in
    // the comparison.
    const uint32_t points = publicWords == 11 ? 16 : 17;
    ASSERT_EQ(setFloatArray(id, privateMember(publicWords, points), {-40, -40, 0, 0}), DSP_OK);
  }
  std::mt19937 rng(4);
  for (int frame = 0; frame < 20; ++frame) {
    writeSpectrum(x, randomSpectrum(rng, 2 * BINS));
    writeSpectrum(d, randomSpectrum(rng, BINS));
    run(two);
    run(many);
    // Raw words are compared, so the two classes must agree to the last bit. Checking each frame
    // matters because both carry state forward, and the first difference names the frame where
    // they part.
    ASSERT_EQ(read(e1), read(e2)) << frame;
  }
}

// One bin and one tap make the arrays small enough to check by hand. A silent X2 can give no
// correction, so its weight follows the shrink factor alone: with a about 0.726, the 1 + j it
// starts from is down to about 0.202 in each part after five frames.
TEST_F(KalmanTest, ASilentSecondReferenceGetsNoGainAndItsWeightsOnlyShrink) {
  const uint32_t d = spectrum(1), x = spectrum(1, 2), e = spectrum(1);
  Filter f;
  f.m = f.n = 1;
  f.tau = 0.05f;
  const uint32_t m = module(TWO, {d, x}, {e}, baseWords(f));
  ASSERT_EQ(setFloatArray(m, privateMember(11, 0), {0, 0, 1, 1}), DSP_OK);  // X2's weight 1 + j
  ASSERT_EQ(setFloatArray(m, privateMember(11, 2), {1, 1}), DSP_OK);
  const float a = bitsf(word(m, 4));
  std::mt19937 rng(6);
  for (int frame = 1; frame <= 5; ++frame) {
    const auto x1 = randomSpectrum(rng, 1);
    writeSpectrum(x, {x1[0], cf(0, 0)});
    writeSpectrum(d, randomSpectrum(rng, 1));
    run(m);
    const auto w = readFloatArray(m, privateMember(11, 0), 4);
    EXPECT_NEAR(w[2], std::pow(a, float(frame)), 1e-5f) << frame;
    EXPECT_NEAR(w[3], std::pow(a, float(frame)), 1e-5f) << frame;
    const auto k = readFloatArray(m, privateMember(11, 14), 4);
    EXPECT_EQ(k[2], 0.0f);
    EXPECT_EQ(k[3], 0.0f);
    EXPECT_EQ(readFloatArray(m, privateMember(11, 3), 2), std::vector<float>(2, 0.0f)) << "P12 stays 0";
    EXPECT_EQ(readFloatArray(m, privateMember(11, 8), 2), std::vector<float>(2, 0.0f)) << "no cross power";
  }
}

TEST_F(KalmanTest, ReferenceWiresAndWordsThatDisagreeAreRefused) {
  const uint32_t d = spectrum(), x1 = spectrum(BINS, 1), x2 = spectrum(BINS, 2), x3 = spectrum(BINS, 3),
                 e = spectrum(), small = spectrum(BINS);
  int32_t status = DSP_OK;
  Filter f;
  for (uint32_t x : {x1, x3}) {
    EXPECT_EQ(module(TWO, {d, x}, {e}, baseWords(f), &status), 0u);
    EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "two references, exactly";
  }
  // The weight wires hold 8 bins each, but M = 4 taps in 8 bins need 32 complex values.
  EXPECT_EQ(module(TWO_WEIGHTS, {d, x2}, {e, small, small}, baseWords(f), &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE) << "weight outputs too short for M taps";
  const Words good = manyWords(2, 3, 2);
  for (uint32_t word : {1u, 2u, 10u, 11u}) {
    Words bad = good;
    // Raises one of the linked counts alone, for instance 3 pairs to 4 while the reference count
    // stays 3, so the words contradict each other.
    bad[word] += 1;
    EXPECT_EQ(module(MANY, {d, x3}, {e}, bad, &status), 0u) << word;
    EXPECT_EQ(status, DSP_OUT_OF_RANGE) << word;
  }
  EXPECT_EQ(module(MANY, {d, x2}, {e}, good, &status), 0u) << "words for three, a wire of two";
  Words tooMany = good;
  tooMany[3] = 3;
  EXPECT_EQ(module(MANY, {d, x3}, {e}, tooMany, &status), 0u) << "T above M";
  const uint32_t m = module(MANY, {d, x3}, {e}, good);
  EXPECT_EQ(setWord(m, 1, 5), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(m, 1), 3u);
  EXPECT_EQ(setWord(m, 3, 7), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(m, 3), 2u);
  // As with the single reference, raw writes skip the correction that a set makes, and the run has
  // to keep to the sizes the module was created with.
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 1), 1000, 0), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 3), 1000, 0), DSP_OK);
  run(m, 2);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
