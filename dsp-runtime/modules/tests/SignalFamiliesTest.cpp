// Arithmetic, comparison and logic, statistics, rounding and level classes: the edge cases of
// each family as one table of (class, wires, words, expected words), run through one harness.
// Outputs are pre-filled with a marker so that "leaves the output untouched" is visible.

#include <cmath>
#include <optional>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

// Runs tables of cases through one parameterised fixture. Each row of a table becomes its own
// test: check builds the wires, creates the module, applies the optional array and the state, runs
// a single block and compares output words and public words. Comparison is on bit patterns, so
// floats must match exactly, the sign of zero counts, and a word that still holds the marker shows
// that the module did not write it. Because only one block is run, cases about history see a fresh
// module.
constexpr uint32_t MARK = 0x55555555;

// Turns floats into their bit patterns, so that float, fixed-point and integer rows share one word
// type.
Words F(std::initializer_list<float> values) {
  Words words;
  for (float v : values) words.push_back(fbits(v));
  return words;
}
Words I(std::initializer_list<int32_t> values) {
  Words words;
  for (int32_t v : values) words.push_back(uint32_t(v));
  return words;
}

// Samples are interleaved by frame: two channels by two frames with 1, 2, 3, 4 means frame 0 is
// (1, 2) and frame 1 is (3, 4).
struct WireSpec {
  uint32_t channels;
  uint32_t frames;
  Words words;  // input samples (outputs: ignored, filled with MARK)
};

// Only the words listed are compared. A row may leave out the rest of a block, as ExponentialRails
// does with its third sample.
struct Expect {
  uint32_t output;  // output wire index
  Words prefix;     // its first words
};

// Rows are filled by position, so the order of the members matters. The last three have defaults
// and can be left off, but a row that sets the state must still give an empty list for
// publicWords.
struct SignalCase {
  const char* name;
  uint32_t classId;
  std::vector<WireSpec> inputs;
  std::vector<WireSpec> outputs;
  Words words;
  std::vector<Expect> expected;
  // Also catches results that are written back to the module and not to a wire, such as a
  // converted bound or a derived shift.
  std::vector<std::pair<uint32_t, uint32_t>> publicWords = {};  // (word, value) after the run
  int32_t state = MODULE_ACTIVE;
  // The first number is the member index passed to setArray, and it differs between classes: 13
  // for one table class and 14 for the other.
  std::optional<std::pair<uint32_t, Words>> array = std::nullopt;  // (member, words) written before the run
};

class SignalTest : public ModuleTest, public ::testing::WithParamInterface<SignalCase> {
 protected:
  // The order is fixed: the array can be written only once the module exists, and array and state
  // must both be in place before the run. A failed ASSERT leaves this function at once, so a
  // module that was not created is never run.
  void check(const SignalCase& c) {
    std::vector<uint32_t> ins, outs;
    for (const WireSpec& w : c.inputs) {
      ins.push_back(wire(w.channels, w.frames));
      fill(ins.back(), w.words);
    }
    for (const WireSpec& w : c.outputs) {
      outs.push_back(wire(w.channels, w.frames));
      fill(outs.back(), Words(w.channels * w.frames, MARK));
    }
    const uint32_t m = module(c.classId, ins, outs, c.words);
    ASSERT_NE(m, 0u);
    if (c.array) {
      ASSERT_EQ(setArray(m, c.array->first, c.array->second), DSP_OK);
    }
    setState(m, c.state);
    run(m);
    for (const Expect& e : c.expected) {
      const Words got = read(outs.at(e.output));
      // Guards the next line, where a prefix longer than the output would read past the end of
      // got.
      ASSERT_GE(got.size(), e.prefix.size());
      EXPECT_EQ(Words(got.begin(), got.begin() + long(e.prefix.size())), e.prefix) << "output " << e.output;
    }
    for (auto [k, value] : c.publicWords) EXPECT_EQ(word(m, k), value) << "public word " << k;
  }
};

TEST_P(SignalTest, GivesTheExpectedWords) { check(GetParam()); }

// The row's name becomes part of the test name, so it must consist of letters and digits and be
// unique within its table.
std::string caseName(const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; }

const uint32_t M = MARK;

// ---- Arithmetic ------------------------------------------------------------------------------

const SignalCase ARITHMETIC[] = {
    {"FractAdderSaturatesInFoldOrder", 0xBEEF0881, {{1, 1, {0x7FFFFFFF}}, {1, 1, {0x7FFFFFFF}}, {1, 1, {0x80000000}}},
     {{1, 1, {}}}, {0}, {{0, {0xFFFFFFFF}}}},
    {"FractAdderOneChannelFoldsChannelsInOrder", 0xBEEF0881, {{2, 1, {0x7FFFFFFF, 0x7FFFFFFF}}, {1, 1, {0x80000000}}},
     {{1, 1, {}}}, {1}, {{0, {0xFFFFFFFF}}}},
    {"IntAdderWraps", 0xBEEF082D, {{1, 2, I({INT32_MAX, 3})}, {1, 2, I({1, 4})}}, {{1, 2, {}}}, {0},
     {{0, I({INT32_MIN, 7})}}},
    {"FloatAdderOneChannelSumsFourSamples", 0xBEEF082C, {{2, 2, F({1, 2, 3, 4})}, {2, 2, F({10, 20, 30, 40})}},
     {{1, 2, {}}}, {1}, {{0, F({33, 77})}}},
    {"SubtractorTakesTheLastInput", 0xBEEF0842, {{1, 2, F({5, 6})}, {1, 2, F({7, 8})}, {1, 2, F({1, 2})}},
     {{1, 2, {}}, {1, 2, {}}}, {}, {{0, F({4, 4})}, {1, F({6, 6})}}},
    {"FractSubtractorSaturates", 0xBEEF08CA, {{1, 1, {0x80000000}}, {1, 1, {1}}}, {{1, 1, {}}}, {},
     {{0, {0x80000000}}}},
    {"DividerByZeroGivesZero", 0xBEEF082F, {{1, 3, F({1, -2, 6})}, {1, 3, F({0, -0.0f, 3})}}, {{1, 3, {}}}, {},
     {{0, F({0, 0, 2})}}},
    {"FractOneChannelMultiplierStartsJustUnderOne", 0xBEEF08A0, {{1, 1, {0x40000000}}}, {{1, 1, {}}}, {1},
     {{0, {0x3FFFFFFF}}}},
    {"FloatMultiplierElementWise", 0xBEEF0FF0, {{1, 2, F({2, 3})}, {1, 2, F({4, 5})}, {1, 2, F({0.5f, 2})}},
     {{1, 2, {}}}, {0}, {{0, F({4, 30})}}},
    {"TwoModeMonoTimesChannels", 0xBEEF0839, {{1, 2, F({2, 3})}, {2, 2, F({1, 10, 2, 20})}}, {{2, 2, {}}}, {1, 0},
     {{0, F({2, 20, 6, 60})}}},
    {"TwoModeFractPostShift", 0xBEEF08A5, {{1, 1, {0x40000000}}, {2, 1, {0x20000000, 0x40000000}}}, {{2, 1, {}}},
     {1, 0, 1}, {{0, {0x20000000, 0x40000000}}}},
    {"MonoTimesChannelsBypassCopiesInput1", 0xBEEF0FD0, {{1, 2, F({2, 3})}, {2, 2, F({1, 10, 2, 20})}}, {{2, 2, {}}},
     {}, {{0, F({1, 10, 2, 20})}}, {}, MODULE_BYPASS},
    {"MidSideFloat", 0xBEEF0844, {{1, 2, F({1, 3})}, {1, 2, F({3, 1})}}, {{1, 2, {}}, {1, 2, {}}}, {},
     {{0, F({2, 2})}, {1, F({-1, 1})}}},
    {"SumOfSquaresOneChannel", 0xBEEF0841, {{2, 1, F({3, 4})}}, {{1, 1, {}}}, {1}, {{0, F({25})}}},
    {"LargestFractMagnitudeOfMostNegative", 0xBEEF089C, {{2, 1, {0x80000000, 5}}}, {{1, 1, {}}}, {},
     {{0, {0x7FFFFFFF}}}},
    {"LargestFloatMagnitudeAcrossInputs", 0xBEEF087E, {{2, 1, F({-3, 1})}, {1, 1, F({2})}}, {{1, 1, {}}}, {},
     {{0, F({3})}}},
    {"ChannelExtremumTieKeepsLowerChannel", 0xBEEF0D27, {{3, 1, {3, 7, 7}}}, {{1, 1, {}}, {1, 1, {}}}, {0, 0},
     {{0, {7}}, {1, {1}}}},
    {"ChannelExtremumMinMagnitude", 0xBEEF0D27, {{3, 1, I({-5, 4, -4})}}, {{1, 1, {}}, {1, 1, {}}}, {3, 0},
     {{0, {4}}, {1, {1}}}},
    {"ChannelExtremumOtherOpLeavesValuesClearsIndex", 0xBEEF0D27, {{2, 1, {1, 2}}}, {{1, 1, {}}, {1, 1, {}}}, {4, 0},
     {{0, {M}}, {1, {0}}}},
    {"FractClampFromFloatBounds", 0xBEEF088B, {{1, 3, {0x80000000, 0x7FFFFFFF, 5}}}, {{1, 3, {}}},
     {fbits(-0.5f), 0, fbits(0.5f), 0}, {{0, {0xC0000000, 0x40000000, 5}}},
     {{1, 0xC0000000}, {3, 0x40000000}}},
    {"LevelFillerGainThree", 0xBEEF0FD2, {{2, 2, {0x20000000, 0x10000000, 0, 0}}}, {{2, 2, {}}}, {fbits(3.0f), 0, 0},
     {{0, {0x60000000, 0x30000000, 0x60000000, 0x30000000}}}, {{1, 0x60000000}, {2, 2}}},
    {"CoefficientVectorNormalisedByLargestExponent", 0xBEEF0D4C, {{1, 2, {0x10000000, 0x10000000}}}, {{1, 2, {}}},
     {2, 0}, {{0, {0x20000000, 0x08000000}}}, {{1, 2}}, MODULE_ACTIVE, std::pair{10u, F({2.0f, 0.5f})}},
};
INSTANTIATE_TEST_SUITE_P(Arithmetic, SignalTest, ::testing::ValuesIn(ARITHMETIC), caseName);

// ---- Comparison and logic -----------------------------------------------------------------------

const SignalCase DECISIONS[] = {
    {"TwoWireOp6GivesZeros", 0xBEEF0826, {{1, 2, F({1, 2})}, {1, 2, F({1, 3})}}, {{1, 2, {}}}, {6}, {{0, {0, 0}}}},
    {"FractConstantOp6GivesZeros", 0xBEEF0894, {{1, 2, {1, 2}}}, {{1, 2, {}}}, {6, 1}, {{0, {0, 0}}}},
    {"FloatConstantOp6LeavesOutputUntouched", 0xBEEF0827, {{1, 2, F({1, 2})}}, {{1, 2, {}}}, {6, 0}, {{0, {M, M}}}},
    {"IntConstantOp6LeavesOutputUntouched", 0xBEEF0897, {{1, 2, {1, 2}}}, {{1, 2, {}}}, {6, 0}, {{0, {M, M}}}},
    {"FloatConstantLessThanWithNaN", 0xBEEF0827, {{1, 3, F({0.4f, 0.5f, NAN})}}, {{1, 3, {}}}, {2, fbits(0.5f)},
     {{0, {1, 0, 0}}}},
    {"FloatNotEqualWithNaNIsTrue", 0xBEEF0826, {{1, 2, F({NAN, 1})}, {1, 2, F({NAN, 1})}}, {{1, 2, {}}}, {1},
     {{0, {1, 0}}}},
    {"FractComparesSigned", 0xBEEF0895, {{1, 2, {0x80000000, 5}}, {1, 2, {1, 5}}}, {{1, 2, {}}}, {2}, {{0, {1, 0}}}},
    {"IntGreaterOrEqualConstant", 0xBEEF0897, {{1, 3, I({-1, 4, 5})}}, {{1, 3, {}}}, {5, 4}, {{0, {0, 1, 1}}}},
    {"BitwiseBypassWritesOnesUnderXor", 0xBEEF0825, {{1, 2, {6, 7}}}, {{1, 2, {}}}, {2, 0}, {{0, {1, 1}}}, {},
     MODULE_BYPASS},
    {"BitwiseOneChannelOr", 0xBEEF0825, {{3, 1, {1, 3, 5}}}, {{1, 1, {}}}, {1, 1}, {{0, {7}}}},
    {"BitwiseXorOfInputs", 0xBEEF0825, {{1, 2, {0xF0, 0xFF}}, {1, 2, {0x0F, 0xFF}}}, {{1, 2, {}}}, {9, 0},
     {{0, {0xFF, 0}}}},
    {"AndWithMask", 0xBEEF0893, {{1, 2, {0x1234, 0xFFFF}}}, {{1, 2, {}}}, {0xFF}, {{0, {0x34, 0xFF}}}},
    {"RangeBlockVerdictInside", 0xBEEF0829, {{1, 2, F({0.2f, 1.0f})}}, {{1, 2, {}}}, {fbits(0), fbits(1), 7, 1},
     {{0, {1, M}}}, {{2, 1}}},
    {"RangeBlockVerdictOutside", 0xBEEF0829, {{1, 2, F({0.2f, 1.1f})}}, {{1, 2, {}}}, {fbits(0), fbits(1), 7, 1},
     {{0, {0, M}}}, {{2, 0}}},
    {"RangePerSampleFlags", 0xBEEF08D8, {{1, 3, I({-1, 0, 9})}}, {{1, 3, {}}}, {0, 5, 7, 2}, {{0, {0, 1, 0}}},
     {{2, 0}}},
    {"RangeOtherModeWritesOnlyTheVerdict", 0xBEEF08D8, {{1, 2, I({1, 2})}}, {{1, 2, {}}}, {0, 5, 7, 3},
     {{0, {M, M}}}, {{2, 1}}},
    {"RangeBypassWritesOnes", 0xBEEF0829, {{1, 2, F({5, 6})}}, {{1, 2, {}}}, {0, 0, 0, 2}, {{0, {1, 1}}}, {},
     MODULE_BYPASS},
    {"FreshRisingZeroCrossingGivesNoPulseAtSampleZero", 0xBEEF08D9, {{1, 4, I({5, -3, 4, 6})}}, {{1, 4, {}}}, {1},
     {{0, {0, 0, 0x7FFFFFFF, 0}}}},
};
// Op 6 is no comparison, and the classes differ on it: some write zeros, others leave the output
// alone, so the rows must stay separate. NaN is not less than 0.5, yet it is not equal to itself.
// The range rows start the verdict word at 7 so that a 0 or 1 there must come from the run. Mode 1
// writes the verdict to the first sample only, mode 2 writes a flag per sample, and mode 3 writes
// no samples. In 5, -3, 4, 6 the rise from -3 to 4 puts the pulse at sample 2.
INSTANTIATE_TEST_SUITE_P(Decisions, SignalTest, ::testing::ValuesIn(DECISIONS), caseName);

// ---- Statistics and the channel reduce --------------------------------------------------------

const SignalCase STATISTICS[] = {
    {"WholeBlockMaxIndexIsInterleaved", 0xBEEF0CCB, {{2, 2, F({1, 2, 3, 9})}}, {{1, 1, {}}, {1, 1, {}}}, {0, 0},
     {{0, F({9})}, {1, {3}}}},
    {"WholeBlockMeanHasNoIndex", 0xBEEF0CCB, {{2, 2, F({1, 2, 3, 6})}}, {{1, 1, {}}, {1, 1, {}}}, {3, 0},
     {{0, F({3})}, {1, I({-1})}}},
    {"WholeBlockEnergyIsCode9", 0xBEEF0CCB, {{1, 2, F({3, 4})}}, {{1, 1, {}}}, {9, 0}, {{0, F({25})}}},
    {"WholeBlockUnknownCodeKeepsTheResult", 0xBEEF0CCB, {{1, 2, F({3, 4})}}, {{1, 1, {}}}, {10, fbits(7)},
     {{0, F({7})}}},
    {"FractWholeBlockHasNoSum", 0xBEEF0CCA, {{1, 2, {1, 2}}}, {{1, 1, {}}}, {8, 42}, {{0, {42}}}},
    {"FractWholeBlockMeanSquareIsCode7", 0xBEEF0CCA, {{1, 2, {0x40000000, 0x40000000}}}, {{1, 1, {}}}, {7, 0},
     {{0, {0x20000000}}}},
    {"PerChannelMinWithIndices", 0xBEEF0D59, {{2, 3, F({5, 1, 2, 0, 2, 7})}}, {{2, 1, {}}, {2, 1, {}}}, {1},
     {{0, F({2, 0})}, {1, {1, 1}}}},
    {"SubBlocksPoolChannels", 0xBEEF0D3C, {{2, 4, F({1, 1, 1, 1, 3, 3, 3, 3})}}, {{1, 2, {}}}, {2, 8, 2},
     {{0, F({4, 12})}}},
    {"FractSubBlockMax", 0xBEEF0D3B, {{1, 4, {1, 5, 2, 3}}}, {{1, 2, {}}}, {2, 0, 2}, {{0, {5, 3}}}},
    {"SampleHoldBypassCopiesTheSignal", 0xBEEF0D24, {{1, 2, {0, 0}}, {2, 2, {1, 2, 3, 4}}}, {{2, 2, {}}}, {},
     {{0, {1, 2, 3, 4}}}, {}, MODULE_BYPASS},
    {"ReduceMaxTieKeepsFirstChannel", 0xBEEF0D28, {{3, 1, F({0.3f, 0.7f, 0.7f})}}, {{1, 1, {}}, {1, 1, {}}}, {0},
     {{0, F({0.7f})}, {1, {1}}}},
    {"ReduceMaxMagnitude", 0xBEEF0D28, {{2, 1, F({-0.9f, 0.5f})}}, {{1, 1, {}}, {1, 1, {}}}, {2},
     {{0, F({0.9f})}, {1, {0}}}},
    {"ReduceStdDevAndVariance", 0xBEEF0D28, {{2, 1, F({1, -1})}}, {{1, 1, {}}}, {6}, {{0, F({1})}}},
    {"ReduceUnknownCodeLeavesOutput", 0xBEEF0D28, {{2, 1, F({1, 2})}}, {{1, 1, {}}, {1, 1, {}}}, {12},
     {{0, {M}}, {1, {0}}}},
    {"ReduceOneChannel", 0xBEEF0D28, {{1, 2, F({-2, 3})}}, {{1, 2, {}}, {1, 2, {}}}, {3},
     {{0, F({2, 3})}, {1, {0, 0}}}},
};
// Whole-block indices count interleaved samples, so the 9 in frame 1, channel 1 has index 3, while
// per-channel indices count frames. Ties keep the first place found: channel 0 holds 5, 2, 2 and
// reports frame 1. Sub-blocks of two frames pool both channels, so four ones give 4 and four
// threes give 12. An unknown code in the whole-block classes outputs the result word as it was set
// (7 or 42), but the channel reduce leaves the value unwritten and clears the index. The deviation
// of 1 and -1 is 1, which means dividing by N, not N - 1.
INSTANTIATE_TEST_SUITE_P(Statistics, SignalTest, ::testing::ValuesIn(STATISTICS), caseName);

// ---- Rounding, logic, tables and levels --------------------------------------------------------

const SignalCase LEVELS[] = {
    {"RoundHalfUp", 0xBEEF083D, {{1, 4, F({-2.5f, 2.5f, -0.5f, 0.5f})}}, {{1, 4, {}}}, {}, {{0, F({-2, 3, 0, 1})}}},
    {"CeilAndFloor", 0xBEEF082E, {{1, 2, F({-1.5f, 1.2f})}}, {{1, 2, {}}}, {}, {{0, F({-1, 2})}}},
    {"ModuloOfNegative", 0xBEEF08B0, {{1, 2, F({-3, 5})}}, {{1, 2, {}}}, {fbits(2)}, {{0, F({1, 1})}}},
    {"ModuloByZeroPasses", 0xBEEF08B0, {{1, 2, F({-3, 5.5f})}}, {{1, 2, {}}}, {0}, {{0, F({-3, 5.5f})}}},
    {"ModuloPerSampleDivisors", 0xBEEF08B0, {{2, 2, F({-3, 7, 5, 5})}, {1, 2, F({2, 0})}}, {{2, 2, {}}}, {0},
     {{0, F({1, 1, 5, 5})}}},
    {"SignOfReals", 0xBEEF083E, {{1, 4, F({-2, 0, 3, NAN})}}, {{1, 4, {}}}, {}, {{0, F({-1, 0, 1, 1})}}},
    {"FractSquareOfMostNegative", 0xBEEF08C9, {{1, 2, {0x80000000, 0x40000000}}}, {{1, 2, {}}}, {},
     {{0, {0x7FFFFFFF, 0x20000000}}}},
    {"LogicalNot", 0xBEEF0820, {{1, 3, {0, 5, 0xFFFFFFFF}}}, {{1, 3, {}}}, {}, {{0, {1, 0, 0}}}},
    {"PackBits", 0xBEEF081F, {{1, 1, {1}}, {1, 1, {0}}, {1, 1, {1}}}, {{1, 1, {}}}, {}, {{0, {5}}}},
    {"PackOverlappingBits", 0xBEEF081F, {{1, 1, {0}}, {1, 1, {2}}, {1, 1, {0}}}, {{1, 1, {}}}, {}, {{0, {4}}}},
    {"UnpackBits", 0xBEEF0822, {{1, 1, {5}}}, {{1, 1, {}}, {1, 1, {}}, {1, 1, {}}}, {},
     {{0, {1}}, {1, {0}}, {2, {1}}}},
    {"AllWithOneZero", 0xBEEF0823, {{1, 3, {1, 0, 2}}}, {{1, 1, {}}}, {7}, {{0, {0}}}, {{0, 0}}},
    {"AnyOfZeros", 0xBEEF0824, {{1, 3, {0, 0, 0}}}, {{1, 1, {}}}, {7}, {{0, {0}}}, {{0, 0}}},
    {"AnyBypassWritesOne", 0xBEEF0824, {{1, 3, {0, 0, 0}}}, {{1, 1, {}}}, {0}, {{0, {1}}}, {}, MODULE_BYPASS},
    {"ToggleOnRisingWords", 0xBEEF0828, {{1, 6, {0, 1, 1, 2, 0, 5}}}, {{1, 6, {}}}, {0, 0},
     {{0, {0, 1, 1, 0, 0, 1}}}, {{0, 5}, {1, 1}}},
    {"FreshZeroCrossingReportsAtSampleZero", 0xBEEF082A, {{1, 3, F({1, 2, -1})}}, {{1, 3, {}}}, {0},
     {{0, F({1, 0, 1})}}},
    {"FallingZeroCrossing", 0xBEEF082A, {{1, 4, F({1, -1, 1, -1})}}, {{1, 4, {}}}, {I({-1})[0]},
     {{0, F({0, 1, 0, 1})}}},
    {"TableInterpolates", 0xBEEF08D1, {{1, 3, F({0.25f, -1, 2})}}, {{1, 3, {}}}, {3, 1, fbits(0), fbits(1), 0},
     {{0, F({5, 0, 20})}}, {{4, fbits(2.0f)}}, MODULE_ACTIVE, std::pair{13u, F({0, 10, 20})}},
    {"TableNearest", 0xBEEF08D1, {{1, 1, F({0.25f})}}, {{1, 1, {}}}, {3, 0, fbits(0), fbits(1), 0},
     {{0, F({10})}}, {}, MODULE_ACTIVE, std::pair{13u, F({0, 10, 20})}},
    {"TableFromChosenHeap", 0xBEEF08DD, {{1, 1, F({0.5f})}}, {{1, 1, {}}}, {3, 1, fbits(0), fbits(1), 0, 0x3},
     {{0, F({10})}}, {}, MODULE_ACTIVE, std::pair{14u, F({0, 10, 20})}},
    {"LogOfZero", 0xBEEF088D, {{1, 1, {0}}}, {{1, 1, {}}}, {}, {{0, {0x80000000}}}},
    {"ExponentialRails", 0xBEEF08AD, {{1, 3, {0x3C000000, I({-16 << 26})[0], 0x3BFFFFFF}}}, {{1, 3, {}}}, {},
     {{0, {0x7FFFFFFF, 0}}}},
    {"PowerOfNegativeExponentSaturates", 0xBEEF08AC, {{1, 2, {0x40000000, 0}}, {1, 2, {0x80000000, 0x40000000}}},
     {{1, 2, {}}}, {}, {{0, {0x7FFFFFFF, 0}}}},
};
// Halves round upwards, so -2.5 gives -2. PackBits shifts input i left by i and combines them, so
// a 2 on input 1 lands on bit 2 and gives 4. The toggle flips whenever a word exceeds the one
// before: 1 to 2 flips it, 1 to 1 and 2 to 0 do not, and the last word, 5, is kept. For the table,
// 0.25 in a range of 0 to 1 with three entries is position 0.25 * 2 = 0.5: halfway gives 5,
// nearest rounds up to 10. Inputs outside the range take the end entries, and word 4 holds the
// scale 2.
INSTANTIATE_TEST_SUITE_P(Levels, SignalTest, ::testing::ValuesIn(LEVELS), caseName);

}  // namespace
}  // namespace velmora::dsp::modules::testing
