// Corner cases of the comparison, statistics, sorting and dynamics kernels, where a fault shows
// in one word. Whole ranges and curves are checked against numpy/scipy in
// level_kernel_reference.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "dsp-runtime/kernels/CompareKernels.h"
#include "dsp-runtime/kernels/DynamicsKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/kernels/StatisticsKernels.h"

namespace velmora::dsp {
namespace level_kernel_test {
namespace {

// The tests pass the addresses of these constants as blocks of one word, so they have to be named
// objects and not macros or literals.
constexpr int32_t MIN = FRACT32_MIN;
constexpr int32_t MAX = FRACT32_MAX;
const float NaN = std::numeric_limits<float>::quiet_NaN();

// A comparison with NaN is false except for "ne", so a "le" built as the negation of "gt" would
// fail here. The integer pair catches a comparison made by subtraction: MIN - MAX wraps to 1,
// which would make MIN look the greater.
TEST(CompareKernels, NanAndSignedOrderTables) {
  using FloatKernel = void (*)(const float*, const float*, int32_t*, int32_t);
  using IntKernel = void (*)(const int32_t*, const int32_t*, int32_t*, int32_t);
  struct Case {
    const char* what;
    FloatKernel floatKernel;
    IntKernel intKernel;
    int32_t nanWithItself;  // NaN op NaN
    int32_t minAgainstMax;  // 0x80000000 op 0x7FFFFFFF, signed
  };
  const Case cases[] = {
      {"eq", VecCompareEq, VecCompareEqInt, 0, 0}, {"ne", VecCompareNe, VecCompareNeInt, 1, 1},
      {"lt", VecCompareLt, VecCompareLtInt, 0, 1}, {"le", VecCompareLe, VecCompareLeInt, 0, 1},
      {"gt", VecCompareGt, VecCompareGtInt, 0, 0}, {"ge", VecCompareGe, VecCompareGeInt, 0, 0},
  };
  for (const Case& c : cases) {
    // A value that is neither 0 nor 1 exposes a kernel that writes nothing.
    int32_t out = -7;
    c.floatKernel(&NaN, &NaN, &out, 1);
    EXPECT_EQ(out, c.nanWithItself) << c.what;
    c.intKernel(&MIN, &MAX, &out, 1);
    EXPECT_EQ(out, c.minAgainstMax) << c.what;
  }
  int32_t out = -7;
  // The constant forms take their own path through the kernels, so the same corners are repeated
  // for a few of them.
  VecCompareNeConst(&NaN, &out, 1, NaN);
  EXPECT_EQ(out, 1);
  VecCompareGeConst(&NaN, &out, 1, 0.0f);
  EXPECT_EQ(out, 0);
  VecCompareLtConstInt(&MIN, MAX, &out, 1);
  EXPECT_EQ(out, 1);
}

TEST(CompareKernels, RangeModesAndEmptyBlocks) {
  // The first two samples lie exactly on the bounds 0 and 1, so both ends must count as inside.
  const float samples[] = {0.0f, 1.0f, 1.5f};
  int32_t flags[3] = {9, 9, 9};
  int32_t result = 9;
  VecInRange(samples, flags, 2, &result, 0.0f, 1.0f, 3);
  EXPECT_EQ(std::vector<int32_t>(flags, flags + 3), (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(result, 0);
  std::fill_n(flags, 3, 9);
  VecInRange(samples, flags, 1, &result, 0.0f, 1.0f, 3);
  // Sample 0 is in range and would have flag 1, so this 0 is the verdict for the block, which mode
  // 1 puts in flags[0] as well as in result.
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 9) << "mode 1 writes only the verdict";
  EXPECT_EQ(result, 0);
  VecInRange(samples, flags, 0, &result, 0.0f, 1.0f, 0);
  EXPECT_EQ(result, 1) << "an empty block is in range";
  // NaN is neither below lo nor above hi. A check written as lo <= x and x <= hi would give 0
  // instead.
  VecInRange(&NaN, flags, 2, &result, 0.0f, 1.0f, 1);
  EXPECT_EQ(flags[0], 1) << "NaN counts as in range";
  const int32_t words[] = {MIN, -1, MAX};
  VecInRangeInt(words, flags, MIN, -1, 2, &result, 3);
  EXPECT_EQ(std::vector<int32_t>(flags, flags + 3), (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(result, 0);
}

// The state holds the sign of the last sample as -1 or 1, with 0 for a fresh start, and a sample
// of 0 counts as positive. A reported crossing is MAX and anything else 0. Direction 1 reports
// rising crossings, -1 falling ones and 0 both.
TEST(CompareKernels, ZeroCrossingSequences) {
  struct Case {
    const char* what;
    int32_t direction, state;
    std::vector<int32_t> samples, expected;
    int32_t finalState;
  };
  // In the first row the state is -1: -2 keeps it, 0 turns it to 1 and reports, 3 changes nothing,
  // -1 falls unreported and 5 rises again. With direction 0 a fresh state makes the first sample
  // count as a crossing, which the directed modes do not do.
  const Case cases[] = {
      {"rising from -1", 1, -1, {-2, 0, 3, -1, 5}, {0, MAX, 0, 0, MAX}, 1},
      {"either way from fresh", 0, 0, {4, 5}, {MAX, 0}, 1},
      {"rising from fresh never reports the first", 1, 0, {4, -1}, {0, 0}, -1},
      {"falling", -1, 0, {1, -1, -2, 0, MIN}, {0, MAX, 0, 0, MAX}, -1},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out(c.samples.size(), 7);
    int32_t state = c.state;
    VecZeroCrossFract(c.samples.data(), 1, out.data(), 1, c.direction, &state, int32_t(c.samples.size()));
    EXPECT_EQ(out, c.expected) << c.what;
    EXPECT_EQ(state, c.finalState) << c.what;
  }
}

TEST(StatisticsKernels, WholeVectorFigures) {
  const float v[] = {1, 2, 3, 4};
  // The divisor is n, not n - 1: the mean is 2.5, the squared distances add up to 5, and 5 / 4 =
  // 1.25.
  EXPECT_FLOAT_EQ(VecVariance(v, 4), 1.25f);
  EXPECT_EQ(VecVariance(v, 1), 0.0f);
  EXPECT_FLOAT_EQ(VecStdDev(v, 4), std::sqrt(1.25f));
  // An empty float block has no mean, so the result is NaN, while its sum is 0. The fixed-point
  // forms below have no NaN to return and give 0, also for a negative length.
  EXPECT_TRUE(std::isnan(VecMean(v, 0)));
  EXPECT_EQ(VecSum(v, 0), 0.0f);
  const float strided[] = {1, 100, 2, 100, 3, 100, 4};
  // n counts the elements picked, not the array length: four values, two words apart, skip the
  // 100s.
  EXPECT_FLOAT_EQ(VecVarianceStrided(strided, 2, 4), 1.25f);

  const int32_t wrapping[] = {MAX, 1};
  // The fixed-point sum wraps instead of saturating: 0x7FFFFFFF + 1 is 0x80000000.
  EXPECT_EQ(VecSumFract(wrapping, 2), MIN);
  const int32_t full[] = {MIN, MIN, MIN};
  // The square of -1.0 is +1.0, one step beyond Q31, so each square is capped at MAX before it is
  // added. The 64-bit total is therefore 3 x (2^31 - 1), and the mean square below comes back to
  // exactly MAX.
  EXPECT_EQ(VecEnergyFract(full, 3), 3 * int64_t(MAX));
  EXPECT_EQ(VecMeanSquareFract(full, 3), MAX);
  // Mean near the bottom, one word at the top: the difference needs 33 bits and its square 64.
  std::vector<int32_t> spread(1000, MIN);
  spread.back() = MAX;
  const int64_t mean = VecMeanFract(spread.data(), 1000);
  // The 64-bit mean keeps x - mean from overflowing, and the square is formed in 128 bits. Each
  // term is shifted back to Q31 before the summation, so the expected value truncates per sample
  // as the kernel's result does; shifting the total instead could differ in the last bits.
  const auto term = [mean](int32_t x) { return uint64_t((__int128(x - mean) * (x - mean)) >> 31); };
  EXPECT_EQ(VecVarianceFract(spread.data(), 1000), int32_t((999 * term(MIN) + term(MAX)) / 1000));
  std::vector<int32_t> halves(1000, MIN);
  std::fill(halves.begin() + 500, halves.end(), MAX);
  // Half the words at -1.0 and half just under +1.0 put the mean next to 0 and the squared
  // distances next to 1.0, so the variance arrives at the top of the Q31 range.
  EXPECT_EQ(VecVarianceFract(halves.data(), 1000), MAX) << "2^31 is capped";
  EXPECT_EQ(VecMeanFract(full, 0), 0);
  EXPECT_EQ(VecStdDevFract(full, -3), 0);
}

TEST(StatisticsKernels, ExtremaTakeTheFirstOccurrence) {
  int32_t index = -1;
  const float ties[] = {3, 5, 5, 1};
  EXPECT_EQ(VecMaxIndex(ties, 4, &index), 5.0f);
  EXPECT_EQ(index, 1);
  const float lows[] = {2, 1, 1};
  EXPECT_EQ(VecMinIndex(lows, 3, &index), 1.0f);
  EXPECT_EQ(index, 1);
  const int32_t magnitudes[] = {MIN, 1};
  // The magnitude of MIN has no positive 32-bit form, so MIN ranks below 1 here and the maximum is
  // found at index 1.
  EXPECT_EQ(VecMaxAbsIndexFract(magnitudes, 1, 2, &index), 1);
  EXPECT_EQ(index, 1);
  // NaNs are passed over, even in the first place where a search might take its starting value,
  // and of the two 7s the earlier wins.
  const float withNan[] = {NaN, 2, NaN, 7, 7};
  EXPECT_EQ(VecMaxIndex(withNan, 5, &index), 7.0f);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(VecMaxAbs(withNan, 1, 5, &index), 7.0f);
  // VecMaxAbs delivers the value alone: it sets index to 0, overwriting the 3 left by the call
  // before.
  EXPECT_EQ(index, 0);
  index = -1;
  EXPECT_EQ(VecMaxIndex(ties, 0, &index), 0.0f) << "nothing read";
  EXPECT_EQ(index, 0);
  // The index pointer may be null when the position is not wanted.
  EXPECT_EQ(VecMinIndexStrided(ties, 1, 4, nullptr), 1.0f);
  // The lane-parallel path: the same value far apart, the first one wins.
  std::vector<float> wide(100, 0.0f);
  // With 100 elements the two 9s may be met in different lanes, so the lanes' results have to be
  // merged by position as well as by value.
  wide[37] = wide[90] = 9.0f;
  EXPECT_EQ(VecMaxIndex(wide.data(), 100, &index), 9.0f);
  EXPECT_EQ(index, 37);
}

TEST(StatisticsKernels, BlocksIgnoreTheRemainder) {
  const float v[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 1000};
  float means[4] = {-1, -1, -1, -1};
  // The block length is 10 / 3 = 3, so the tenth value, 1000, belongs to no block. The means are
  // (0 + 1 + 2) / 3 = 1, then 4 and 7, and the fourth output keeps its -1.
  VecBlockMean(v, means, 10, 3);
  EXPECT_EQ(std::vector<float>(means, means + 4), (std::vector<float>{1, 4, 7, -1}));
  VecBlockMean(v, means, 10, 0);
  EXPECT_EQ(means[0], 1.0f) << "no blocks, nothing written";
  const int32_t loud[] = {MAX, MAX, MAX, MAX};
  int32_t energy[2] = {0, 0};
  // Two squares near 1.0 add up to nearly 2.0. Block energies are 32-bit words, so they saturate
  // at MAX where the whole-vector energy would go on in 64 bits.
  VecBlockEnergyFract(loud, energy, 4, 2);
  EXPECT_EQ(energy[0], MAX);
  EXPECT_EQ(energy[1], MAX);
  int32_t sums[1] = {0};
  const int32_t wrapping[] = {MAX, 1};
  // Block sums wrap as VecSumFract does, so saturation applies to the energies and not to the
  // sums.
  VecBlockSumFract(wrapping, sums, 2, 1);
  EXPECT_EQ(sums[0], MIN);
}

TEST(StatisticsKernels, SquareAccumulateAndSampleHold) {
  float acc[2] = {1.0f, 2.0f};
  const float x[2] = {3.0f, -1.0f};
  // The squares are added to what acc already holds: 1 + 9 = 10 and 2 + 1 = 3.
  VecSquareAccumulate(x, 1, acc, 1, 2);
  EXPECT_EQ(acc[0], 10.0f);
  EXPECT_EQ(acc[1], 3.0f);
  int32_t accFract[1] = {MAX - 5};
  // A full-scale square on top of MAX - 5 has to saturate; wrapping would turn the accumulator
  // negative.
  VecSquareAccumulateFract(&MIN, 1, accFract, 1, 1);
  EXPECT_EQ(accFract[0], MAX);

  const uint32_t src[4] = {1, 2, 3, 4};
  const int32_t never[4] = {0, 0, 0, 0};
  // Control words other than 0 take a new sample, negative ones included.
  const int32_t twice[4] = {0, 5, 0, -1};
  uint32_t dst[4] = {};
  // The held word survives between calls. The first call takes no sample and repeats it four
  // times; the second still begins with it, then takes 2 at index 1, repeats it, and takes 4 at
  // index 3.
  uint32_t held = 0xDEADBEEF;
  VecSampleHold(src, 1, dst, 1, never, 1, &held, 4);
  EXPECT_EQ(std::vector<uint32_t>(dst, dst + 4), std::vector<uint32_t>(4, 0xDEADBEEF));
  VecSampleHold(src, 1, dst, 1, twice, 1, &held, 4);
  EXPECT_EQ(std::vector<uint32_t>(dst, dst + 4), (std::vector<uint32_t>{0xDEADBEEF, 2, 2, 4}));
  EXPECT_EQ(held, 4u);
}

// The ascending order of numbers by the C library's sort: std::sort here runs as this file's
// unoptimised template code, and over the millions of values below took most of the test's time.
std::vector<float> sortedCopy(std::vector<float> v) {
  // The comparison yields -1, 0 or 1 from two tests, since converting x - y to int would make 0.25
  // and 0.5 equal. NaN would compare equal to everything and break the ordering, so callers remove
  // NaNs first.
  std::qsort(v.data(), v.size(), sizeof(float), [](const void* a, const void* b) {
    const float x = *static_cast<const float*>(a);
    const float y = *static_cast<const float*>(b);
    return int(x > y) - int(x < y);
  });
  return v;
}

// Patterns that defeat simple pivots, and NaNs: each must end sorted (numbers ascending) within
// the fixed stack.
TEST(SortFloats, AdversarialInputsEndSortedWithinTheStack) {
  // The fixed seed repeats the same inputs from run to run, so a failure can be reproduced.
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const auto patterns = [&](int32_t n, int32_t kind) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      switch (kind) {
        case 0: v[size_t(i)] = uniform(rng); break;
        case 1: v[size_t(i)] = 0.5f; break;                                   // all equal
        case 2: v[size_t(i)] = float(n - i); break;                           // descending
        case 3: v[size_t(i)] = float(i); break;                               // ascending
        // For n = 5 this gives 0, 1, 2, 1, 0.
        case 4: v[size_t(i)] = float(std::min(i, n - 1 - i)); break;          // organ pipe
        case 5: v[size_t(i)] = float(i % 7); break;                           // few values
        // For n = 6 this gives 6, 1, 4, 3, 2, 5.
        default: v[size_t(i)] = (i & 1) ? float(i) : float(n - i); break;     // interleaved ramps
      }
    }
    return v;
  };
  int64_t sorted = 0;
  for (const int32_t n : {0, 1, 2, 3, 17, 1000, 4096, 65536, 1'000'000}) {
    for (int32_t kind = 0; kind < 7; ++kind) {
      std::vector<float> v = patterns(n, kind);
      // The reference copy has to be made first, because SortFloats works in place.
      const std::vector<float> expected = sortedCopy(v);
      const int32_t depth = SortFloats(v.data(), n);
      // The returned depth must stay within the fixed stack's capacity, since a deeper sort would
      // write past it.
      EXPECT_LE(depth, SORT_STACK_PAIRS);
      EXPECT_EQ(v, expected) << "n " << n << " pattern " << kind;
      sorted += n;
    }
  }
  // The sizes add up to 1,070,655 and seven patterns make 7,494,585 values, so this fails if sizes
  // or patterns are dropped from the loops.
  EXPECT_GT(sorted, 7'000'000);
  // Two values alternating: each partition peels off little, until heapsort takes over.
  std::vector<float> alternating(1'000'000);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = float(i & 1);
  const std::vector<float> expected = sortedCopy(alternating);
  EXPECT_LE(SortFloats(alternating.data(), int32_t(alternating.size())), 21);
  EXPECT_EQ(alternating, expected);

  for (const int32_t n : {5, 64, 1000}) {
    std::vector<float> v = patterns(n, 0);
    // Every third value becomes NaN, beginning with the first. The numbers are then set aside
    // before sorting, as the reference sort cannot handle NaN.
    for (int32_t i = 0; i < n; i += 3) v[size_t(i)] = NaN;
    v[0] = NaN;
    std::vector<float> numbers;
    for (const float x : v) {
      if (!std::isnan(x)) numbers.push_back(x);
    }
    numbers = sortedCopy(numbers);
    EXPECT_LE(SortFloats(v.data(), n), SORT_STACK_PAIRS);
    std::vector<float> kept;
    for (const float x : v) {
      if (!std::isnan(x)) kept.push_back(x);
    }
    // Both sides are sorted here, so this checks that no number was lost, duplicated or altered,
    // whatever place the NaNs took.
    EXPECT_EQ(sortedCopy(kept), numbers) << "every number kept";
    EXPECT_EQ(size_t(std::count_if(v.begin(), v.end(), [](float x) { return std::isnan(x); })), v.size() - kept.size());
  }
}

TEST(DynamicsKernels, AgcCorners) {
  const float negative[4] = {-1, -2, -3, -4};
  float gains[4];
  float level = 0.5f;
  // The peak is taken from signed samples with a floor of 0, so negative samples give 0 and the
  // level falls: 0.5 + 0.25 x (0 - 0.5) = 0.375. The attack coefficient 0.5 would have given 0.25.
  AgcComputeGain(negative, gains, 4, &level, 0.5f, 0.25f, 0.1f, 0.1f, 1.0f, -20.0f, 0.5f, 0.0f);
  EXPECT_FLOAT_EQ(level, 0.375f) << "a peak of 0 and the release coefficient";
  // Level state exactly 0: -758.5956 dB, so the target is 10^((0 - 1 x (-758.5956 + 758.5956)) / 20).
  level = 0.0f;
  // Level coefficients of 1 keep the level at 0, and gain coefficients of 1 carry the gain from 0
  // to its target in one step.
  const float gain = AgcComputeGain(negative, gains, 1, &level, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, -758.5956f, 1.0f, 0.0f);
  EXPECT_NEAR(gain, 1.0f, 1e-4f);
  level = 0.25f;
  const float unchanged = AgcComputeGain(negative, gains, 0, &level, 0.5f, 0.5f, 0.5f, 0.5f, 0.7f, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(unchanged, 0.7f) << "no samples, no glide";
  EXPECT_EQ(level, 0.125f) << "the level still moves toward the peak of 0";

  int32_t out[3] = {};
  int32_t state = 0x10000000;
  // Absent signal with heldGain 1.0 and riseFactor 1/4: target 1.0, coeff 1 jumps to it.
  AgcComputeGainFract(out, -100, 0, 0, 0, 0, 0, 0, 0x01000000, 0x20000000, 0x20000000, &state, MAX, 3);
  // MAX is one step short of 1.0 and the products are truncated, so the result is compared with a
  // margin. The output scale puts 1.0 at 0x10000000, while the held gain above has it at
  // 0x01000000.
  EXPECT_NEAR(out[0], 0x10000000, 64);
  // Coefficient 0 keeps the state as it is (1 - c is 0x7FFFFFFF).
  state = 0x12345678;
  AgcComputeGainFract(out, -100, 0, 0, 0, 0, 0, 0, 0x01000000, 0x20000000, 0x20000000, &state, 0, 3);
  // Multiplying by 0x7FFFFFFF loses a little at each of the three steps, hence the small margin.
  EXPECT_NEAR(out[2], 0x12345678, 4);
}

TEST(DynamicsKernels, StaticCurveCorners) {
  float env = 0.0f;
  float dst[1];
  const float quiet[1] = {0.001f};  // -60 dB, below a -20 dB threshold
  // Below the threshold with offset 0 the curve asks for a gain of 1. The expected 0.99629 is
  // about 0.03 dB under that, within the 0.06 dB allowed in the checks below.
  EXPECT_NEAR(DynamicsGainCore(quiet, dst, 1, &env, 1.0f, 1.0f, -20.0f, 0.0f, 0.5f, 0.0f, 0.0f), 0.99629f, 2e-5f);
  // Knee 6 dB: 6 dB or more below the threshold the gain is the offset's; at the threshold the
  // reduction is slope x 6 / 4 dB.
  const float atThreshold[1] = {0.1f};  // -20 dB
  const float below[1] = {0.05f};       // -26 dB
  const float slope = 0.75f;
  // The envelope is carried by the caller, so it is cleared before each call. With attack 1 it
  // then jumps straight to the single sample.
  env = 0.0f;
  const float offsetOnly = DynamicsGainCore(below, dst, 1, &env, 1.0f, 1.0f, -20.0f, 6.0f, slope, 1.0f / 6.0f, 3.0f);
  EXPECT_NEAR(20.0f * std::log10(offsetOnly), 3.0f, 0.06f);
  env = 0.0f;
  const float knee = DynamicsGainCore(atThreshold, dst, 1, &env, 1.0f, 1.0f, -20.0f, 6.0f, slope, 1.0f / 6.0f, 0.0f);
  // The reduction is 0.75 x 6 / 4 = 1.125 dB, a gain of about 0.879. A hard knee would give no
  // reduction at the threshold.
  EXPECT_NEAR(20.0f * std::log10(knee), -slope * 6.0f / 4.0f, 0.06f);
}

// The calls share env, stage and request, so each one continues where the last stopped. The input
// is all ones, which makes the output the envelope itself.
TEST(DynamicsKernels, ReleaseWaitsForSustain) {
  float env = 0.0f;
  int32_t stage = ENVELOPE_ATTACK, request = 1;
  const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  float out[8];
  // Attack reaches the peak at once, decay falls to the sustain level, then the request is taken.
  GainEnvelopeStages(ones, 1, out, 1, 1.0f, 0.5f, 0.3f, 0.5f, 1.0f, &request, &stage, &env, 1);
  EXPECT_EQ(stage, ENVELOPE_ATTACK);
  EXPECT_EQ(request, 1);
  GainEnvelopeStages(ones, 1, out, 1, 1.0f, 0.5f, 0.3f, 0.5f, 1.0f, &request, &stage, &env, 3);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1.0f, 0.5f, 0.25f}));
  EXPECT_EQ(stage, ENVELOPE_DECAY);
  EXPECT_EQ(request, 1) << "ignored in attack and decay";
  GainEnvelopeStages(ones, 1, out, 1, 1.0f, 0.5f, 0.3f, 0.5f, 1.0f, &request, &stage, &env, 3);
  // The envelope is already below the sustain level at 0.25, yet halves once more to 0.125 before
  // it is set to 0.3. Only then is the request taken and cleared, and release gives 0.3 x 0.5 =
  // 0.15.
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{0.125f, 0.3f, 0.15f}));
  EXPECT_EQ(stage, ENVELOPE_RELEASE);
  EXPECT_EQ(request, 0);
  stage = 77;  // a word no stage names
  GainEnvelopeStages(ones, 1, out, 1, 1.0f, 0.5f, 0.3f, 0.5f, 1.0f, &request, &stage, &env, 1);
  // An unknown stage word is handled as release, and the word is rewritten to match.
  EXPECT_EQ(stage, ENVELOPE_RELEASE);
}

TEST(DynamicsKernels, FractFollowerTakesTheMostNegativeWordAsRelease) {
  int32_t state = 0x40000000, out = 0;
  const int32_t attack = MAX, release = 0x10000000;
  EnvelopeFollowerFract(&MIN, 1, &out, 1, attack, release, &state, 1);
  // y x (1 - 1/8) + 1/8 x (-1): release toward the most negative value, not an attack to +1.
  const int64_t expected = int64_t(Q31Mul(0x40000000, MAX - release)) + Q31Mul(release, MIN);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(state, out);
  float y = 0.0f, outFloat = 0.0f;
  const float x = -2.0f;
  EnvelopeFollower(&x, 1, &outFloat, 1, 0.5f, 0.1f, &y, 1);
  // The float follower does use the magnitude: from 0 toward 2 with attack 0.5 gives 1. The
  // release coefficient would have given 0.2.
  EXPECT_EQ(outFloat, 1.0f);
}

}  // namespace
}  // namespace level_kernel_test
}  // namespace velmora::dsp
