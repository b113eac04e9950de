// Corner cases of the float biquads and the filter design routines, where a fault shows in a
// few words. Whole responses are checked against scipy.signal in filter_kernel_reference.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/kernels/FirKernels.h"
#include "dsp-runtime/kernels/FixedBiquadKernels.h"
#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {
namespace filter_kernel_test {
namespace {

// Uniform samples in [-1, 1), fixed by the seed: the same n and seed give the same signal again,
// so a failing comparison can be repeated. Tests that compare two kernels feed both from one such
// buffer.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Five words make one section, in the order b0, b1, b2, a1, a2 with a0 = 1 left out, and the
// recursion subtracts a1 and a2. This row is a second-order Butterworth lowpass at one eighth of
// the sampling rate; its numerator and denominator both sum to 0.390524, so its gain at DC is 1.
constexpr float LOWPASS[5] = {0.0976310745f, 0.195262149f, 0.0976310745f, -0.942809045f, 0.333333343f};
// Poles at radius sqrt(0.8), about 0.89, so the section is stable but rings long enough for a
// wrong state word to show in many later samples. Gain at DC is 0.1 / 0.1 = 1.
constexpr float PEAK[5] = {1.05f, -1.7f, 0.75f, -1.7f, 0.8f};

// With only b0 set, the delayed value w equals the input, so the state must end as the newest
// input in word 0 and the one before it in word 1. Thirteen samples are no multiple of 4 or 8, so
// a kernel that works in blocks has a remainder to finish.
TEST(Biquad, IdentityPassesInputAndKeepsLastTwoSamples) {
  const float identity[5] = {1, 0, 0, 0, 0};
  const std::vector<float> in = noise(13, 1);
  std::vector<float> out(13);
  float state[2] = {0, 0};
  Biquad(in.data(), 1, out.data(), 1, identity, state, 13);
  EXPECT_EQ(out, in);
  EXPECT_EQ(state[0], in[12]);
  EXPECT_EQ(state[1], in[11]);
}

// With a1 = -2 and a2 = 1 the recursion is w = x + 2 w1 - w2, which extends a line through the two
// state words. From 5 and 3 it gives 2 x 5 - 3 = 7, then 2 x 7 - 5 = 9, up to 7 + 38 = 45 at the
// twentieth sample. These are small whole numbers that a float holds exactly, hence the exact
// comparisons.
TEST(Biquad, PolesOnTheUnitCircleContinueAStraightLine) {
  const float section[5] = {1, 0, 0, -2, 1};
  const std::vector<float> zeros(20, 0.0f);
  std::vector<float> out(20);
  float state[2] = {5.0f, 3.0f};  // w1 = 5, w2 = 3: w continues 7, 9, ...
  Biquad(zeros.data(), 1, out.data(), 1, section, state, 20);
  EXPECT_EQ(out[0], 7.0f);  // y is the new w for this section
  EXPECT_EQ(out[19], 7.0f + 2.0f * 19);
  EXPECT_EQ(state[0], 7.0f + 2.0f * 19);
  EXPECT_EQ(state[1], 7.0f + 2.0f * 18);
}

TEST(Biquad, NothingHappensForEmptyCallsOrCascades) {
  std::vector<float> in = noise(8, 2), out(8, 42.0f);
  float state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The four calls cover zero frames, zero sections and a negative frame count. The output keeps
  // its filler 42 and the state keeps 1 to 8, so even a plain copy from input to output, which an
  // empty cascade might suggest, would fail here.
  Biquad(in.data(), 1, out.data(), 1, PEAK, state, 0);
  BiquadCascade(in.data(), 1, out.data(), 1, PEAK, state, 0, 8);
  BiquadCascade4Ch(in.data(), 4, out.data(), 4, PEAK, state, 1, -3);
  BiquadCoupled4Cascade(in.data(), 2, out.data(), 2, PEAK, state, 0, 4);
  EXPECT_EQ(out, std::vector<float>(8, 42.0f));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(state[i], float(i + 1));
}

// Every block length runs the same arithmetic, whatever the unrolling, and blocks carry state.
TEST(Biquad, BlockSplitsAndLengthsGiveTheSameBits) {
  const std::vector<float> in = noise(67, 3);
  std::vector<float> whole(67), split(67);
  float s1[2] = {}, s2[2] = {};
  Biquad(in.data(), 1, whole.data(), 1, PEAK, s1, 67);
  size_t at = 0;
  // The lengths add up to 67 and fall on both sides of 8 and 16, so the split run enters and
  // leaves any unrolled loop at other points than the whole run does. Only the two words of s2
  // link the blocks.
  for (int32_t len : {1, 8, 16, 7, 15, 17, 3}) {
    Biquad(in.data() + at, 1, split.data() + at, 1, PEAK, s2, len);
    at += size_t(len);
  }
  EXPECT_EQ(at, 67u);
  EXPECT_EQ(whole, split);
  EXPECT_EQ(s1[0], s2[0]);
  EXPECT_EQ(s1[1], s2[1]);
}

// The two- and four-channel forms equal the mono kernel channel by channel, bit for bit, with
// the state where the channel-major layout puts it.
TEST(Biquad, MultichannelFormsEqualMonoPerChannel) {
  // Six channels are one group of four plus one pair, and 37 frames leave a remainder for any even
  // unrolling. The state is channel-major: channel c owns the 2 x sections = 4 words from 4c on,
  // section after section.
  constexpr int32_t frames = 37, channels = 6, sections = 2;
  const std::vector<float> in = noise(size_t(frames * channels), 4);
  float cascade[10];
  std::copy(PEAK, PEAK + 5, cascade);
  std::copy(LOWPASS, LOWPASS + 5, cascade + 5);
  float other[10];
  std::copy(LOWPASS, LOWPASS + 5, other);
  std::copy(PEAK, PEAK + 5, other + 5);

  // Reference: each channel alone.
  std::vector<float> mono(in.size()), monoState(size_t(channels * 2 * sections));
  std::vector<float> monoOne(in.size()), monoOneState(size_t(channels * 2));
  for (int32_t c = 0; c < channels; ++c) {
    // Channel 1 runs its two sections in the opposite order because it is the reference for the
    // pair test below, whose second channel gets a cascade of its own. That is why the comparison
    // with the four-channel form leaves channel 1 out.
    BiquadCascade(in.data() + c, channels, mono.data() + c, channels, c == 1 ? other : cascade,
                  monoState.data() + 2 * sections * c, sections, frames);
    Biquad(in.data() + c, channels, monoOne.data() + c, channels, PEAK, monoOneState.data() + 2 * c, frames);
  }

  std::vector<float> out(in.size()), state(monoState.size());
  BiquadCascade4Ch(in.data(), channels, out.data(), channels, cascade, state.data(), sections, frames);
  // Channels 4 and 5 start where the first four end: 4 channels x 2 words x sections = 8 x
  // sections words into the state.
  BiquadCascade2ChSeparate(in.data() + 4, channels, out.data() + 4, channels, cascade, cascade,
                           state.data() + 8 * sections, sections, frames);
  for (int32_t k = 0; k < frames; ++k) {
    for (int32_t c : {0, 2, 3, 4, 5}) EXPECT_EQ(out[size_t(k * channels + c)], mono[size_t(k * channels + c)]);
  }
  // A pair with different coefficients per channel: the first runs PEAK then LOWPASS, the second
  // LOWPASS then PEAK. If the kernel used one set for both, channel 1 would differ from its
  // reference.
  std::vector<float> pair(in.size());
  std::vector<float> pairState(size_t(4 * sections));
  BiquadCascade2ChSeparate(in.data(), channels, pair.data(), channels, cascade, other, pairState.data(), sections,
                           frames);
  for (int32_t k = 0; k < frames; ++k) EXPECT_EQ(pair[size_t(k * channels + 1)], mono[size_t(k * channels + 1)]);

  std::vector<float> quad(in.size()), quadState(8);
  // Together the quad form on channels 0 to 3 and the pair form on 4 and 5 fill the whole of quad,
  // so it can be compared word for word with the single-section reference.
  BiquadQuadNeon(in.data(), channels, quad.data(), channels, PEAK, quadState.data(), frames);
  float pairNeonState[4] = {};
  BiquadPairNeon(in.data() + 4, channels, quad.data() + 4, channels, PEAK, pairNeonState, frames);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(quad[i], monoOne[i]) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(quadState[size_t(i)], monoOneState[size_t(i)]);
  // The second lane of the pair is channel 5, whose mono state starts at word 2 x 5 = 10.
  EXPECT_EQ(pairNeonState[2], monoOneState[10]);
  EXPECT_EQ(pairNeonState[3], monoOneState[11]);
}

// All channels in lanes, frame by frame through the sections: the mono kernel bit for bit, the
// state where the channel-major layout puts it, for every channel count it takes; more channels
// or sections than it takes leave output and state alone.
TEST(Biquad, LaneCascadeEqualsMonoPerChannel) {
  constexpr int32_t frames = 37, sections = 3, maxChannels = BIQUAD_LANES_MAX;
  float cascade[15];
  std::copy(PEAK, PEAK + 5, cascade);
  std::copy(LOWPASS, LOWPASS + 5, cascade + 5);
  std::copy(PEAK, PEAK + 5, cascade + 10);
  // Each channel count gets fresh input and a fresh mono reference, so a lane mix-up at one width
  // cannot hide behind the results of another.
  for (int32_t channels = 1; channels <= maxChannels; ++channels) {
    const std::vector<float> in = noise(size_t(frames * channels), uint32_t(channels));
    std::vector<float> mono(in.size()), monoState(size_t(channels * 2 * sections));
    for (int32_t c = 0; c < channels; ++c) {
      BiquadCascade(in.data() + c, channels, mono.data() + c, channels, cascade, monoState.data() + 2 * sections * c,
                    sections, frames);
    }
    // Two calls, so that the state carries over; the second in place.
    std::vector<float> out(in.size()), state(monoState.size());
    ASSERT_TRUE(BiquadCascadeLanes(in.data(), channels, out.data(), channels, cascade, state.data(), sections,
                                   channels, 20));
    // Only the frames from 20 on are overwritten with input; the first 20 keep what the first call
    // wrote, so the final comparison covers both calls in one buffer.
    std::copy(in.begin() + 20 * channels, in.end(), out.begin() + 20 * channels);
    ASSERT_TRUE(BiquadCascadeLanes(out.data() + 20 * channels, channels, out.data() + 20 * channels, channels, cascade,
                                   state.data(), sections, channels, frames - 20));
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], mono[i]) << channels << " channels, word " << i;
    for (size_t i = 0; i < state.size(); ++i) EXPECT_EQ(state[i], monoState[i]) << channels << " channels, " << i;
  }
  // The fillers 7 and 3 reveal any write by a refused call. Nine channels are more than the lanes
  // hold.
  std::vector<float> out(size_t(9 * frames), 7.0f), state(size_t(2 * 9 * sections), 3.0f);
  const std::vector<float> in = noise(out.size(), 9);
  EXPECT_FALSE(BiquadCascadeLanes(in.data(), 9, out.data(), 9, cascade, state.data(), sections, 9, frames));
  // The cascade array holds just three sections, so the refusal has to come before any coefficient
  // past them is read.
  EXPECT_FALSE(BiquadCascadeLanes(in.data(), 9, out.data(), 9, cascade, state.data(), BIQUAD_LANES_MAX_SECTIONS + 1, 2,
                                  frames));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }));
  EXPECT_TRUE(std::all_of(state.begin(), state.end(), [](float v) { return v == 3.0f; }));
}

TEST(BiquadDf1, FirstOrderPathKeepsStaleWordsThatASecondOrderCallThenUses) {
  const float firstOrder[5] = {0.5f, 0.25f, 0, -0.5f, 0};
  // The state is x1, x2, y1, y2. Words 1 and 3 start with values no input sample can have, so it
  // shows if the first-order path, chosen when b2 and a2 are 0, shifts anything into them.
  float state[4] = {0, 11.0f, 0, 13.0f};
  const std::vector<float> in = noise(9, 5);
  std::vector<float> out(9);
  BiquadDf1(in.data(), 1, out.data(), 1, firstOrder, state, 9);
  EXPECT_EQ(state[1], 11.0f);
  EXPECT_EQ(state[3], 13.0f);
  EXPECT_EQ(state[0], in[8]);
  EXPECT_EQ(state[2], out[8]);

  const float secondOrder[5] = {0, 0, 1, 0, 0};  // y = x[n-2]: the stale x2 comes out first
  const float x[2] = {1, 2};
  float y[2];
  BiquadDf1(x, 1, y, 1, secondOrder, state, 2);
  EXPECT_EQ(y[0], 11.0f);
  // The second output is x1 as the first call left it. Both calls therefore share one state
  // layout, and a caller may switch order between blocks without converting the state.
  EXPECT_EQ(y[1], in[8]);
}

TEST(BiquadCoupled, MatchesDirectFormWithinRounding) {
  float coupled[5];
  BiquadToCoupledForm(PEAK, coupled);
  // In the converted row, word 3 is b0 and word 1 is -a1 / 2 = 0.85, the real part of PEAK's
  // complex pole pair.
  EXPECT_EQ(coupled[3], PEAK[0]);
  EXPECT_FLOAT_EQ(coupled[1], -PEAK[3] / 2);
  const std::vector<float> in = noise(200, 6);
  std::vector<float> a(200), b(200);
  float sa[2] = {}, sb[2] = {};
  Biquad(in.data(), 1, a.data(), 1, PEAK, sa, 200);
  BiquadCoupled(in.data(), 1, b.data(), 1, coupled, sb, 200);
  // The two structures round in different places and the recursion carries those differences
  // along, so this comparison has a tolerance where the tests within one structure demand equal
  // bits.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f) << i;

  // In place, and the two-channel cascade equals the mono cascade on each channel.
  float inPlace[5];
  std::copy(PEAK, PEAK + 5, inPlace);
  // Source and destination are the same array, so the conversion must have read each coefficient
  // it still needs before overwriting it.
  BiquadToCoupledForm(inPlace, inPlace);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inPlace[i], coupled[i]);
  float two[10];
  std::copy(coupled, coupled + 5, two);
  BiquadToCoupledForm(LOWPASS, two + 5);
  const std::vector<float> stereo = noise(2 * 50, 7);
  std::vector<float> mono(stereo.size()), both(stereo.size());
  float monoState[8] = {}, bothState[8] = {};
  // Each channel of the mono reference owns four state words, two for each of the two sections.
  // The two-channel kernel must leave its state in the same layout, as the last loop checks.
  for (int c = 0; c < 2; ++c)
    BiquadCoupledCascade(stereo.data() + c, 2, mono.data() + c, 2, two, monoState + 4 * c, 2, 50);
  BiquadCoupled4Cascade(stereo.data(), 2, both.data(), 2, two, bothState, 2, 50);
  EXPECT_EQ(mono, both);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(monoState[i], bothState[i]);
}

TEST(DesignBiquad, DegenerateAndEquivalentParameters) {
  float a[5], b[5];
  DesignBiquad(12, a, 48000, 1000, 0, 2);  // 0 dB peak: numerator equals denominator
  EXPECT_FLOAT_EQ(a[0], 1.0f);
  EXPECT_FLOAT_EQ(a[1], a[3]);
  EXPECT_FLOAT_EQ(a[2], a[4]);
  // Type 8 gets q = 5 and type 9 gets 1 / sqrt(2). Equal rows show that type 8 has that fixed q
  // built in.
  DesignBiquad(8, a, 48000, 300, 6, 5);  // q ignored
  DesignBiquad(9, b, 48000, 300, 6, 0.70710678f);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(a[i], b[i], 1e-6f);
  // 6000 / 48000 is one eighth, the cutoff LOWPASS itself has, so the frequency transformation has
  // nothing to move.
  DesignBiquad(3, a, 48000, 6000, 0, 0);  // the prototype row itself (k = 0)
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(a[i], LOWPASS[i], 1e-7f);
  DesignBiquad(13, a, 48000, 1000, 0, 0);  // q = 0: a notch that is almost silence
  EXPECT_LT(std::fabs(a[0]), 1e-8f);
  // Type numbers that name no filter, on either side of the valid range, give the pass-through row
  // 1, 0, 0, 0, 0, so a caller can run the result without checking the type first.
  for (int32_t type : {0, 23, -1, 1000}) {
    DesignBiquad(type, a, 48000, 1000, 6, 1);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[1] + a[2] + a[3] + a[4], 0.0f);
  }
}

TEST(FilterDesign, TauPairCancelsAndFractionZeroIsRowOne) {
  // The first argument chooses between the lowpass (0) and its inverse (1) for the same time
  // constant. The lowpass has a pole at e and the inverse a zero there, so b1 / b0 of the inverse
  // must equal a1 = -e of the lowpass.
  float lp[5], inv[5];
  DesignFirstOrderFromTau(0, lp, 50, 48000);
  DesignFirstOrderFromTau(1, inv, 50, 48000);
  // (1 - e) / (1 - e z^-1) x (1 - e z^-1) / (1 - e) = 1
  EXPECT_FLOAT_EQ(lp[0] * inv[0], 1.0f);
  EXPECT_FLOAT_EQ(inv[1] / inv[0], lp[3]);

  float taps[FRACTIONAL_DELAY_TAPS];
  // Fraction 0 lands on row 1 of the table, not on row 0, and must return that row bit for bit,
  // with no residue from interpolating towards its neighbours.
  DesignFractionalDelayTaps(taps, 0.0f);
  const auto& table = FractionalDelayTable();
  for (int k = 0; k < FRACTIONAL_DELAY_TAPS; ++k) EXPECT_EQ(taps[k], table[1][size_t(k)]);
  EXPECT_NEAR(table[1][20], 0.86865f, 1e-6f);
  // Fractions outside [0, 1) stay within the table.
  for (float f : {-1.0f, 1.0f, 7.5f, NAN, INFINITY}) DesignFractionalDelayTaps(taps, f);
}

TEST(FilterDesign, HighOrderSectionsNotAMultipleOfFourPassTheUndesignedSections) {
  std::vector<float> sections(5 * 3, 0.0f);
  // Order 6 needs three sections of five words, but 6 is no multiple of 4. The third section,
  // words 10 to 14, comes back as pass-through; its 1 must have been written by the routine, since
  // the vector starts as zeros. The section can thus stay in the cascade without muting it.
  DesignHighOrderSections(6, sections.data(), 500, 2000, 6, 48000);
  EXPECT_EQ(sections[10], 1.0f);
  for (int i = 11; i < 15; ++i) EXPECT_EQ(sections[size_t(i)], 0.0f);
  EXPECT_NE(sections[0], 0.0f);
}

// As fractions of 2^31, MIN is exactly -1 and MAX is 1 - 2^-31. There is no exact +1, which is why
// many expected values below are one unit short of the round number.
constexpr int32_t MIN = FRACT32_MIN;
constexpr int32_t MAX = FRACT32_MAX;

// Runs one sample through a section with zeroed state, so only b0 contributes to the result: y is
// b0 times x, scaled by 2^shift and clamped.
int32_t fractOnce(std::array<int32_t, 5> coeffs, int32_t x, int32_t shift) {
  int32_t state[4] = {}, y = 0;
  BiquadFract(&x, 1, &y, 1, coeffs.data(), state, shift, 1);
  return y;
}

TEST(BiquadFract, SingleWordProductsShiftsAndClamp) {
  // Products are cut off downwards: (1 - 2^-31) x 0.5 lies half a unit below 0x40000000 and
  // becomes 0x3FFFFFFF.
  EXPECT_EQ(fractOnce({MAX, 0, 0, 0, 0}, 0x40000000, 0), 0x3FFFFFFF);
  EXPECT_EQ(fractOnce({0x40000000, 0, 0, 0, 0}, 0x40000000, 1), 0x40000000);
  // The product is cut to 0x3FFFFFFF before the shift doubles it, so the lowest bit of the result
  // is 0. Shifting before the cut would give 0x7FFFFFFF.
  EXPECT_EQ(fractOnce({0x40000000, 0, 0, 0, 0}, MAX, 1), 0x7FFFFFFE);
  // -1 x -1 = +1 is the one product of two fractions that does not fit, and it clamps to MAX.
  EXPECT_EQ(fractOnce({MIN, 0, 0, 0, 0}, MIN, 0), MAX);
  EXPECT_EQ(fractOnce({MAX, 0, 0, 0, 0}, MAX, 3), MAX);
  // Shift counts beyond the word width are legal in both directions. A large left shift clamps to
  // the rail of the value's sign, and a large right shift of a negative value ends at -1, not 0,
  // because it rounds downwards.
  EXPECT_EQ(fractOnce({MAX, 0, 0, 0, 0}, MIN, 40), MIN);
  EXPECT_EQ(fractOnce({MAX, 0, 0, 0, 0}, MIN, -70), -1);
}

// Unlike the float BiquadDf1, the first-order path here writes the newest sample into both x1 and
// x2, and likewise for y. The pure two-sample delay that follows therefore returns in[2] rather
// than in[1]: 3000000 x (1 - 2^-31), cut down to 2999999.
TEST(BiquadFract, FirstOrderCallLeavesX2EqualX1ForTheNextSecondOrderCall) {
  const int32_t firstOrder[5] = {0x20000000, 0x10000000, 0, 0x08000000, 0};
  int32_t state[4] = {0, 12345, 0, 678};
  const int32_t in[3] = {1000000, -2000000, 3000000};
  int32_t out[3];
  BiquadFractContiguous(in, out, firstOrder, state, 0, 3);
  EXPECT_EQ(state[0], in[2]);
  EXPECT_EQ(state[1], in[2]);
  EXPECT_EQ(state[2], out[2]);
  EXPECT_EQ(state[3], out[2]);
  const int32_t delay2[5] = {0, 0, MAX, 0, 0};  // y = x[n-2] x (1 - 2^-31)
  int32_t y = 0;
  const int32_t x = 0;
  BiquadFract(&x, 1, &y, 1, delay2, state, 0, 1);
  EXPECT_EQ(y, int32_t((int64_t(in[2]) * MAX) >> 31));
}

TEST(BiquadCascadeFract, WrapsWhereTheMonoFormSaturates) {
  // One section of gain 12 (0x60000000 = 0.75 shifted by 4) at full-scale input.
  const int32_t coeffs[5] = {0x60000000, 0, 0, 0, 0};
  const int32_t shifts[1] = {4};
  const int32_t in[4] = {MAX, MIN, 0x01000000, -0x01000000};
  int32_t wrapped[4], saturated[4], s1[4] = {}, s2[4] = {};
  // The last two arguments are frames, then sections, the reverse of the float cascades.
  BiquadCascadeFract(in, 1, wrapped, 1, coeffs, s1, shifts, 4, 1);
  BiquadCascadeFractMono(in, saturated, coeffs, s2, shifts, 4, 1);
  EXPECT_EQ(saturated[0], MAX);
  EXPECT_EQ(saturated[1], MIN);
  EXPECT_NE(wrapped[0], MAX);
  // The input enters with three bits of headroom, MAX >> 3 = 0x0FFFFFFF. Times 0x60000000, shifted
  // right by 24, this is 0x5FFFFFFA0, and its low 32 bits read as -96: a full-scale positive input
  // comes out as a tiny negative number.
  EXPECT_EQ(wrapped[0], int32_t(uint32_t(uint64_t((int64_t(0x60000000) * (MAX >> 3)) >> 24))));
  // 0x01000000 x 12 = 0x0C000000 still fits in the word, so wrapping and clamping give the same
  // result.
  EXPECT_EQ(wrapped[2], saturated[2]);  // in range: both forms agree
  EXPECT_EQ(wrapped[3], saturated[3]);
  // The state of the wrapping form keeps samples at one eighth of their size. It cannot be handed
  // to a form that stores them at full size.
  EXPECT_EQ(s1[0], -0x01000000 >> 3);
}

TEST(BiquadFractModes, ModeThreeClearsTheLowByteAndFullScaleStaysOnTheRails) {
  const int32_t coeffs[5] = {0x30000000, -0x50000000, 0x28000000, -0x70000000, 0x30000000};
  std::mt19937 rng(9);
  std::vector<int32_t> in(64);
  // The arithmetic shift brings the random words down to a quarter of full scale while keeping
  // their sign.
  for (int32_t& v : in) v = int32_t(rng()) >> 2;
  using Mode = void (*)(const int32_t*, int32_t, int32_t*, int32_t, const int32_t*, int32_t*, int16_t, int16_t,
                        int32_t);
  std::vector<int32_t> out(64);
  int32_t state[4] = {};
  BiquadFractMode3(in.data(), 1, out.data(), 1, coeffs, state, 2, -1, 64);
  for (int32_t v : out) EXPECT_EQ(v & 0xFF, 0);
  // Saturating modes at full scale stay on the rails instead of wrapping.
  const int32_t loud[5] = {MAX, MAX, MAX, 0, 0};
  // Three samples are needed before b0, b1 and b2 all meet full-scale input, so y[2] is the first
  // output with the whole sum of nearly 3, and a wrapped sum would show there.
  const int32_t full[3] = {MAX, MAX, MAX};
  for (Mode mode : {BiquadFractMode0, BiquadFractMode1, BiquadFractMode2, BiquadFractMode3}) {
    int32_t y[3], st[6] = {};
    mode(full, 1, y, 1, loud, st, 2, 0, 3);
    // The bound is 0x7FFFFF00 and not MAX because mode 3 clears the low byte even of a clamped
    // value.
    EXPECT_GE(y[2], 0x7FFFFF00);
  }
}

// A random 16-tap system driven by white noise: both NLMS forms must find it.
struct UnknownSystem {
  // The members are initialised in the order of declaration, and desired takes its length from x,
  // so x has to stay above it.
  std::vector<float> taps = noise(16, 21);
  std::vector<float> x = noise(20000, 22);
  std::vector<float> desired = std::vector<float>(x.size());
  UnknownSystem() {
    for (float& t : taps) t *= 0.4f;
    for (size_t i = 0; i < x.size(); ++i) {
      double acc = 0;
      // Samples before the start count as zero, the same assumption the filters under test make
      // with their zeroed histories. The sum runs in double, so the reference adds almost no
      // rounding error of its own.
      for (size_t k = 0; k < taps.size() && k <= i; ++k) acc += double(taps[k]) * x[i - k];
      desired[i] = float(acc);
    }
  }
  // 10 log10 of |w - h|^2 / |h|^2, w given newest-first.
  double misalignmentDb(const std::vector<double>& w) const {
    double err = 0, ref = 0;
    for (size_t k = 0; k < taps.size(); ++k) {
      err += (w[k] - taps[k]) * (w[k] - taps[k]);
      ref += double(taps[k]) * taps[k];
    }
    // The -40 dB the tests ask for means an error energy of 1/10000, or about 1 % in amplitude. A
    // perfect match gives minus infinity, which passes too.
    return 10 * std::log10(err / ref);
  }
};

TEST(Nlms, FloatIdentifiesAnUnknownSystemAndMuZeroNeverAdapts) {
  const UnknownSystem sys;
  for (float mu : {0.5f, 0.0f}) {
    // Coefficients, circular buffer and index live outside the block loop: 80 calls of 250 samples
    // adapt one filter, and y and e collect the whole run.
    std::vector<float> coeffs(16, 0.0f), circ(16, 0.0f), y(sys.x.size()), e(sys.x.size());
    int32_t index = 99;  // out of range: brought into range, nothing outside circ touched
    for (size_t at = 0; at < sys.x.size(); at += 250)
      NlmsFilter(sys.desired.data() + at, sys.x.data() + at, y.data() + at, e.data() + at, mu, coeffs.data(),
                 circ.data(), &index, 250, 16);
    if (mu == 0.0f) {
      EXPECT_EQ(coeffs, std::vector<float>(16, 0.0f));
    } else {
      EXPECT_LT(sys.misalignmentDb(std::vector<double>(coeffs.begin(), coeffs.end())), -40.0);
    }
  }
}

TEST(Nlms, FractIdentifiesAnUnknownSystemAndMuZeroNeverAdapts) {
  const UnknownSystem sys;
  // Both signals are scaled by a quarter, since a sum over 16 taps can exceed full scale. Equal
  // scaling leaves the system between them unchanged, so the coefficients found can be compared
  // with taps directly.
  auto fract = [](float v) { return int32_t(std::lrint(double(v) * 0.25 * 2147483648.0)); };
  for (int32_t mu : {0x20000000, 0}) {
    constexpr int32_t block = 250;
    // The history holds the 15 older samples that a 16-tap filter needs before the first sample of
    // a block, followed by the block itself.
    std::vector<int32_t> coeffs(16, 0), history(15 + block, 0), x(block), d(block), y(block), e(block);
    // Running values that the kernel updates from call to call. Clearing them inside the loop
    // would break their match with the samples kept in history.
    int32_t energy = 0, leaving = 0;
    for (size_t at = 0; at < sys.x.size(); at += block) {
      for (int32_t i = 0; i < block; ++i) {
        x[size_t(i)] = fract(sys.x[at + size_t(i)]);
        d[size_t(i)] = fract(sys.desired[at + size_t(i)]);
      }
      NlmsFilterFract(x.data(), d.data(), y.data(), e.data(), history.data(), coeffs.data(), &energy, &leaving, block,
                      1, 16, mu, 0);
    }
    if (mu == 0) {
      EXPECT_EQ(coeffs, std::vector<int32_t>(16, 0));
    } else {
      std::vector<double> w(16);  // coeffs[15] meets the newest sample
      // These coefficients run oldest sample first, while misalignmentDb expects newest first, so
      // they are reversed and brought back to fractions of 1.
      for (size_t k = 0; k < 16; ++k) w[k] = coeffs[15 - k] / 2147483648.0;
      EXPECT_LT(sys.misalignmentDb(w), -40.0);
    }
  }
}

TEST(CircularKernels, IndexWordsOutOfRangeTouchNothingOutsideTheBuffers) {
  // Guard words around every buffer: ASan sees heap overruns, the guards see in-buffer strays.
  std::vector<int32_t> in(64, 0x01000000), out(64 * 4);
  const std::vector<int32_t> taps(8, 0x10000000);
  // The values are one below and one past the valid range of 0 to 7, a large one, and both ends of
  // int32_t, where even adding or subtracting 1 would overflow.
  for (int32_t bad : {-1, 8, 1 << 30, FRACT32_MIN, FRACT32_MAX}) {
    std::vector<int32_t> circ(8);
    int32_t index = bad;
    FirFract(in.data(), 1, out.data(), 1, taps.data(), circ.data(), 16, 8, &index, 0);
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 8);
    index = bad;
    FirDecimatorFract(in.data(), 1, out.data(), 1, taps.data(), circ.data(), &index, 4, 8, 5, 3, 0);  // circLen short
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 5);
    index = bad;
    FirInterpolatorFract(in.data(), 1, out.data(), 1, taps.data(), circ.data(), &index, 3, 8, 2, 4, 0);
    std::vector<float> fin(30, 0.5f), fout(30 * 4), fcirc(7);
    const std::vector<float> ftaps(16, 0.25f);
    index = bad;
    FirInterpolator(fin.data(), 3, fout.data(), ftaps.data(), 7, fcirc.data(), &index, 10, 4, 4);  // 7 not 3 x 4
    index = bad;
    FirDecimator(fin.data(), 1, fout.data(), 1, ftaps.data(), fcirc.data(), &index, 5, 16, 7, 2);
    std::vector<int16_t> delay(5);
    // The subtraction is done unsigned because FRACT32_MIN - 3 would overflow as a signed number,
    // which is undefined behaviour.
    int32_t w = bad, r = int32_t(uint32_t(bad) - 3u);
    AllpassDelay16(delay.data(), 5, &w, &r, 0.5f, fin.data(), fout.data(), fout.data(), 30);
    AllpassDelay16Fract(delay.data(), 5, &w, &r, in.data(), out.data(), out.data(), 0x40000000, 0, 30);
    EXPECT_GE(w, 0);
    EXPECT_LT(r, 5);
    // The middle bin has length 0 and owns no word of the circular buffer or taps, so any access
    // through its index would land in the storage of the bin after it.
    const int32_t lengths[3] = {2, 0, 3};
    int32_t indices[3] = {bad, bad, bad};
    std::vector<float> bins(4 + 2), binOut(6), binCirc(2 + 0 + 3), binTaps(5, 1.0f);
    FirSampleMultiChannel(bins.data(), binOut.data(), binCirc.data(), binTaps.data(), lengths, indices, 3);
  }
  // Lengths below 1 do nothing.
  int32_t index = 3;
  // The null buffers prove the early return: touching one word of them would crash, and the index
  // must still be 3 afterwards.
  FirFract(in.data(), 1, out.data(), 1, taps.data(), nullptr, 16, 0, &index, 0);
  AllpassDelay16(nullptr, 0, &index, &index, 0.5f, nullptr, nullptr, nullptr, 8);
  EXPECT_EQ(index, 3);
}

TEST(Allpass, ZeroGainIsAPureDelayAndUnitValuesStoreSymmetrically) {
  std::vector<int16_t> delay(6, 0);
  int32_t w = 2, r = 0;  // delay of 2 samples
  const float in[6] = {1.0f, -1.0f, 0.25f, 0.0f, 0.0f, 0.0f};
  float out[6], delayed[6];
  // Writing starts at word 2 and reading at word 0, so input n comes back at output n + 2. +1 has
  // no 16-bit form and is stored as 32767; -1 is stored as -32767 rather than -32768, so both have
  // the same size. 0.25 comes back exactly, as 8192 / 32768.
  AllpassDelay16(delay.data(), 6, &w, &r, 0.0f, in, out, delayed, 6);
  EXPECT_EQ(delay[2], 32767);
  EXPECT_EQ(delay[3], -32767);
  EXPECT_EQ(out[2], 32767.0f / 32768.0f);
  EXPECT_EQ(out[3], -32767.0f / 32768.0f);
  EXPECT_EQ(out[4], 0.25f);
}

TEST(FirFract, UnitTapPassesTheNewestSampleAndInterpolatorPhasesComeInOrder) {
  const int32_t taps[4] = {MAX, 0, 0, 0};
  int32_t circ[4] = {}, index = 0;
  const int32_t in[3] = {0x40000000, MIN, 5};
  int32_t out[6];
  FirFract(in, 1, out, 1, taps, circ, 3, 4, &index, 0);
  EXPECT_EQ(out[0], 0x3FFFFFFF);
  EXPECT_EQ(out[1], int32_t((int64_t(MIN) * MAX) >> 31));
  const int32_t ab[2] = {0x20000000, -0x40000000};
  int32_t c1[1] = {}, i1 = 0;
  // Each input gives two outputs, one per phase, in the order of the taps: 0.5 x 0.25 = 0.125
  // (0x10000000), then 0.5 x -0.5 = -0.25. The next input starts with the first phase again.
  FirInterpolatorFract(in, 1, out, 1, ab, c1, &i1, 1, 3, 2, 1, 0);
  EXPECT_EQ(out[0], 0x10000000);
  EXPECT_EQ(out[1], -0x20000000);
  EXPECT_EQ(out[2], int32_t((int64_t(MIN) * 0x20000000) >> 31));
}

}  // namespace
}  // namespace filter_kernel_test
}  // namespace velmora::dsp
