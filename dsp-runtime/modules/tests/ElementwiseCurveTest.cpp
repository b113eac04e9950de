// Element-wise functions, curves and tables, spectral smoothing and the allpass on their edge
// values, and on the size and index words a host can rewrite: refused and written back by set,
// held inside the arrays by the process (the fixture checks every heap guard after each run).

#include <cmath>
#include <limits>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

// Drives element-wise functions, tables, splines, a smoother and an allpass with edge inputs and
// with size or index words a host has changed. The table of edge cases feeds one parameterised
// test that compares raw output words; the later tests build modules by hand. Two write paths
// matter: setWord goes through the module's own set handling, which can refuse and correct a
// value, while WriteWord changes the stored word directly and leaves the process to cope with it.
// A block the process refuses reads back as zeros, so outputs are often filled with 7 beforehand.
constexpr uint32_t FLOAT_MAX_BITS = 0x7F7FFFFF, NEGATIVE_ZERO = 0x80000000, INFINITY_BITS = 0x7F800000;
constexpr uint32_t FRACT_MAX = 0x7FFFFFFF;

// Inputs and outputs are held as raw words, so a case can tell -0 from 0 and name an exact NaN
// pattern, which a float comparison could not do. The size of in0 sets the length of all wires;
// the other lists in use must match it.
struct EdgeCase {
  const char* what;
  uint32_t classId;
  Words in0, in1;           // in1 empty: a one-input class
  Words words;              // public words
  Words out0, out1;         // out1 empty: a one-output class
};

// ModuleTest supplies the instance, the wires and the checks, and the parameter interface supplies
// the case. Both bases are needed for TEST_P.
class ElementwiseEdges : public ModuleTest, public ::testing::WithParamInterface<EdgeCase> {};

// The second wires are created when their lists are filled, so one body serves classes with one or
// two inputs and outputs. The order in ins and outs is the pin order of the class.
TEST_P(ElementwiseEdges, GiveTheirValues) {
  const EdgeCase& c = GetParam();
  const uint32_t n = uint32_t(c.in0.size());
  std::vector<uint32_t> ins{wire(1, n)}, outs{wire(1, n)};
  if (!c.in1.empty()) ins.push_back(wire(1, n));
  if (!c.out1.empty()) outs.push_back(wire(1, n));
  const uint32_t m = module(c.classId, ins, outs, c.words);
  fill(ins[0], c.in0);
  if (!c.in1.empty()) fill(ins[1], c.in1);
  run(m);
  EXPECT_EQ(read(outs[0]), c.out0) << c.what;
  if (!c.out1.empty()) EXPECT_EQ(read(outs[1]), c.out1) << c.what;
}

const uint32_t ONE = fbits(1.0f), MINUS_ONE = fbits(-1.0f);

// Zero and -0 are floored at the smallest normal float before the logarithm: 10 log10(1.18e-38) is
// about -379.3, the word 0xC3BDA61E, and the 20 log10 form gives twice that. -1 gives 0 because
// the magnitude is taken. The plain logarithm has no such floor and gives NaN and minus infinity.
// Fixed-point results saturate: with q = 1 the reciprocal of 0.5 is 2 / 2 = 1.0, which does not
// fit below 1 and becomes FRACT_MAX. The shift by -4 copies the sign bit, so 0x80000000 becomes
// 0xF8000000.
INSTANTIATE_TEST_SUITE_P(
    Table, ElementwiseEdges,
    ::testing::Values(
        EdgeCase{"10 log10 of 0, -1 and -0", 0xBEEF0846, {0, MINUS_ONE, NEGATIVE_ZERO}, {}, {},
                 {0xC3BDA61E, 0, 0xC3BDA61E}},
        EdgeCase{"20 log10 of 0 and -1", 0xBEEF0848, {0, MINUS_ONE}, {}, {}, {0xC43DA61E, 0}},
        EdgeCase{"fast 10 log10 of 0 and of a subnormal", 0xBEEF0847, {0, 1}, {}, {}, {0xC3BDA61E, 0xC3BDA61E}},
        EdgeCase{"the logarithm of -1 and 0", 0xBEEF0835, {MINUS_ONE, 0}, {}, {}, {0xFFC00000, 0xFF800000}},
        EdgeCase{"pow drops the base's sign", 0xBEEF083A, {fbits(-8.0f)}, {fbits(1.0f / 3.0f)}, {}, {fbits(2.0f)}},
        EdgeCase{"frexp of 8, 0 and -0", 0xBEEF0833, {fbits(8.0f), 0, NEGATIVE_ZERO}, {}, {},
                 {fbits(0.5f), 0, NEGATIVE_ZERO}, {4, 0, 0}},
        EdgeCase{"modf of -2.75 and the largest float", 0xBEEF0838, {fbits(-2.75f), FLOAT_MAX_BITS}, {}, {},
                 {fbits(-0.75f), 0}, {fbits(-2.0f), FLOAT_MAX_BITS}},
        EdgeCase{"fast 10^(x / 10) at 0 is the polynomial's constant", 0xBEEF084B, {0, fbits(1000.0f)}, {}, {},
                 {0x3F7F0CD9, INFINITY_BITS}},
        EdgeCase{"10^(x / 10) at 0", 0xBEEF084A, {0}, {}, {}, {ONE}},
        EdgeCase{"abs of -0 and the largest float", 0xBEEF082B, {NEGATIVE_ZERO, FLOAT_MAX_BITS | NEGATIVE_ZERO}, {}, {},
                 {0, FLOAT_MAX_BITS}},
        EdgeCase{"x squared overflows to infinity", 0xBEEF0840, {FLOAT_MAX_BITS, NEGATIVE_ZERO}, {}, {},
                 {INFINITY_BITS, 0}},
        EdgeCase{"1 / x of -0", 0xBEEF083C, {NEGATIVE_ZERO}, {}, {}, {0xFF800000}},
        EdgeCase{"scalbn with the largest exponents", 0xBEEF0834, {ONE, ONE, ONE}, {0x7FFFFFFF, 0x80000000, 3}, {},
                 {INFINITY_BITS, 0, fbits(8.0f)}},
        EdgeCase{"fract32 abs of the most negative word", 0xBEEF0880, {0x80000000, 0xFFFFFFFF}, {}, {},
                 {FRACT_MAX, 1}},
        EdgeCase{"fract32 reciprocal, q = 1, of 0.5 and 0", 0xBEEF08B1, {0x40000000, 0}, {}, {1}, {FRACT_MAX, FRACT_MAX}},
        EdgeCase{"fract32 shift 1 saturates", 0xBEEF08C2, {0x3FFFFFFF, 0x10000000}, {}, {1}, {FRACT_MAX, 0x20000000}},
        EdgeCase{"fract32 shift -4 is arithmetic", 0xBEEF08C2, {0x80000000, 0x100}, {}, {0xFFFFFFFC},
                 {0xF8000000, 0x10}},
        EdgeCase{"fract32 log10 of 0", 0xBEEF0898, {0}, {}, {}, {0x80000000}}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(ModuleTest, ElementwiseClassesOnWiresOfNoWordsWriteNothing) {
  // A wire reshaped to no channels after creation: the module is refused, an empty block is not.
  const uint32_t in = wire(1, 4), out = wire(1, 4), second = wire(1, 4);
  const uint32_t m = module(0xBEEF0838, {in}, {out, second});
  fill(out, Words(4, 7));
  fill(second, Words(4, 7));
  // This direct write sets the channel count of the input wire to 0 behind the module's back. The
  // 7s in the output must become zeros, which shows that a refused block is silenced and not left
  // with old data.
  ASSERT_EQ(WriteWord(instance(), valueAddress(in, 5), 0, 0), DSP_OK);
  run(m);
  EXPECT_EQ(read(out), Words(4, 0));
  // Here the wires have no frames from the start. Creation accepts that, and with nothing to read
  // back, completing the run is the whole check.
  const uint32_t empty = module(0xBEEF0857, {wire(1, 0)}, {wire(1, 0)});
  run(empty);
}

// Arrays are laid out from these words at creation, so a larger size set later would reach past
// them. A refused set also has to repair the word, since the new value would otherwise be used by
// the next block.
TEST_F(ModuleTest, CurveSizesAreFixedAtCreation) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  struct Size {
    uint32_t classId;
    Words words;
    uint32_t word, written, kept;
  };
  // The kept value is not in all cases the old one. A capacity returns to its creation value, but
  // a point count is moved to its nearest limit: 5 with Pmax 4 becomes 4, and 1 becomes 2 although
  // 3 was set before.
  const Size sizes[] = {
      {0xBEEF084F, {3}, 0, 9, 3},                           // N
      {0xBEEF08A8, {3, 0}, 0, 2, 3},                        // N
      {0xBEEF08D3, {4, 3, 0, 0, 0}, 1, 5, 4},               // P beyond Pmax
      {0xBEEF08D0, {4, 3, 0}, 0, 8, 4},                     // Pmax
      {0xBEEF0FFC, {4, 3, 0}, 1, 1, 2},                     // P below 2
      {0xBEEF0D40, {5, 2, 1, 0, 0x40800000, 0, 0, 0, 0}, 0, 6, 5},
      {0xBEEF0D3D, {3}, 0, 4, 3},
      {0xBEEF0D3E, {7}, 0, 8, 7},
  };
  for (const Size& s : sizes) {
    // The 2-D table takes two inputs and has to be created with a second wire; the other classes
    // in the list take one.
    const bool plane = s.classId == 0xBEEF0D3D;
    const uint32_t m = plane ? module(s.classId, {in, wire(1, 4)}, {out}, s.words) : module(s.classId, {in}, {out}, s.words);
    EXPECT_EQ(setWord(m, s.word, s.written), DSP_OUT_OF_RANGE) << std::hex << s.classId;
    EXPECT_EQ(word(m, s.word), s.kept) << std::hex << s.classId;
  }
  int32_t status = DSP_OK;
  EXPECT_EQ(module(0xBEEF08D0, {in}, {out}, {3, 4, 0}, &status), 0u) << "P beyond Pmax at creation";
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(0xBEEF0D31, {in}, {out}, {2}, &status), 0u) << "one output per band";
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(0xBEEF0D3D, {in, in}, {out}, {1}, &status), 0u) << "a plane needs two points a side";
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
}

// These writes bypass the set handling, so the wrong size is still in place when the block runs.
// The process has to compare it with what was allocated before it touches an array.
TEST_F(ModuleTest, RewrittenSizeWordsRefuseTheBlock) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  struct Rewrite {
    uint32_t classId;
    Words words;
    uint32_t word, value;
  };
  // The values cover a plain overrun, one just past the limit, -1 when read as signed, and
  // 0x40000000, whose size in bytes is 2^32 and wraps to 0 in 32 bits.
  const Rewrite rewrites[] = {
      {0xBEEF084F, {3}, 0, 1000},
      {0xBEEF08D0, {4, 3, 0}, 1, 5},
      {0xBEEF0FFC, {4, 3, 0}, 1, 0xFFFFFFFF},
      {0xBEEF0D40, {5, 2, 1, 0, 0x40800000, 0, 0, 0, 0}, 0, 0x40000000},
      {0xBEEF0D3F, {7}, 0, 100},
      {0xBEEF0CB6, {2, 1, 0x3F000000, 0, 0, 0}, 1, 3},
  };
  for (const Rewrite& r : rewrites) {
    const uint32_t m = module(r.classId, {in}, {out}, r.words);
    // Public words start at member 8, hence the offset.
    ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + r.word), r.value, 0), DSP_OK);
    fill(out, Words(4, 7));
    fill(in, Words(4, ONE));
    run(m);
    EXPECT_EQ(read(out), Words(4, 0)) << std::hex << r.classId;
  }
}

// Index words may change without a size being wrong, so the block is processed and each index is
// confined where it is used. Results are checked against the range of the table contents, which
// shows which entries were read.
TEST_F(ModuleTest, HostWrittenIndicesStayInsideTheirArrays) {
  const uint32_t in = wire(1, 8), out = wire(1, 8);
  // Table lookup: a scale word of NaN or huge still lands on an entry.
  const uint32_t table = module(0xBEEF0D40, {in}, {out}, {4, 2, 1, 0, 0x40400000, 0, 0, 0, 0});
  ASSERT_EQ(setFloatArray(table, 17, {1, 2, 3, 4}), DSP_OK);
  fillFloats(in, {0.5f, 1.5f, 2.5f, 2.9f, 0.5f, 1.5f, 2.5f, 2.9f});
  // The patterns are a NaN, 2^127 and -2^127. The entries are 1 to 4, so any output within that
  // range came from the table, and the comparison also fails for a NaN output.
  for (uint32_t scale : {0x7FC00000u, 0x7F000000u, 0xFF000000u}) {
    ASSERT_EQ(WriteWord(instance(), valueAddress(table, 8 + 8), scale, 0), DSP_OK);
    run(table);
    for (float y : readFloats(out)) EXPECT_TRUE(y >= 1.0f && y <= 4.0f) << y;
  }
  // Smoother: index arrays rewritten far outside the spectrum.
  const uint32_t smoother = module(0xBEEF0D2F, {in}, {out}, {0, 0, fbits(1.0f)});
  // Even bins get the pair 5 and 2, which runs backwards, and odd bins get the most negative and
  // the largest int32. The difference of that second pair does not fit in 32 bits.
  for (uint32_t k = 0; k < 8; ++k) {
    ASSERT_EQ(WriteWord(instance(), valueAddress(smoother, 11, true), k % 2 ? 0x80000000 : 5, k), DSP_OK);
    ASSERT_EQ(WriteWord(instance(), valueAddress(smoother, 12, true), k % 2 ? 0x7FFFFFFF : 2, k), DSP_OK);
  }
  run(smoother);
  for (float y : readFloats(out)) EXPECT_TRUE(std::isfinite(y)) << y;
  // The indexed table holds its index: -3 reads entry 0, N + 5 the last one.
  const uint32_t indexed = module(0xBEEF0D3E, {in}, {out}, {4});
  ASSERT_EQ(setArray(indexed, 9, {10, 11, 12, 13}), DSP_OK);
  // With N = 4, 9 is N + 5. The two extreme words follow, and 0 to 3 confirm that valid indices
  // pass unchanged.
  fill(in, {0xFFFFFFFD, 9, 0x80000000, 0x7FFFFFFF, 0, 1, 2, 3});
  run(indexed);
  EXPECT_EQ(read(out), (Words{10, 13, 10, 13, 10, 11, 12, 13}));
  // The 2-D table at (1, 1) reads just below its last entry, NaN at its first.
  const uint32_t other = wire(1, 8);
  const uint32_t plane = module(0xBEEF0D3D, {in, other}, {out}, {2});
  // Only the last entry is 1, so an output near 1 can come from the far corner alone. The inputs
  // of 1e30 and -1e30 must behave like 1 and 0.
  ASSERT_EQ(setFloatArray(plane, 9, {0, 0, 0, 1}), DSP_OK);
  fillFloats(in, {1, 1, NAN, 1e30f, -1e30f, 0, 0, 0});
  fillFloats(other, {1, -1, NAN, 1e30f, -1e30f, 0, 0, 0});
  run(plane);
  const std::vector<float> y = readFloats(out);
  EXPECT_NEAR(y[0], 1.0f, 1e-3f);
  EXPECT_LT(y[0], 1.0f);
  EXPECT_EQ(y[2], 0.0f);
  EXPECT_NEAR(y[3], 1.0f, 1e-3f);
  EXPECT_EQ(y[4], 0.0f);
  // The allpass with its position word rewritten past the line.
  const uint32_t allpass = module(0xBEEF0CB6, {in}, {out}, {2, 1, fbits(0.5f), 0, 0, 0});
  // The word is -16 when read as signed and far past the line when read as unsigned. With a Dmax
  // of 2 the position has to end up below 3.
  ASSERT_EQ(WriteWord(instance(), valueAddress(allpass, 8 + 5), 0xFFFFFFF0, 0), DSP_OK);
  run(allpass);
  EXPECT_LT(word(allpass, 5), 3u);
}

TEST_F(ModuleTest, SplineWithTwoPointsAndZeroWidthSegments) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t two = module(0xBEEF0FFC, {in}, {out}, {3, 2, 0});
  // The array holds x and y in turn: (0, 0) and (2, 1). The segment record lists the cubic, square
  // and linear coefficients, so a straight line leaves the slope 1 / 2. Inputs outside 0 to 2 take
  // the end values.
  ASSERT_EQ(setFloatArray(two, 11, {0, 0, 2, 1}), DSP_OK);
  EXPECT_EQ(readArray(two, 12, 3), (Words{0, 0, fbits(0.5f)})) << "a straight segment";
  fillFloats(in, {-1, 1, 1.5f, 3});
  run(two);
  EXPECT_EQ(readFloats(out), (std::vector<float>{0, 0.5f, 0.75f, 1}));

  // A stale curve in the record of a segment that later has zero width is cleared.
  const uint32_t spline = module(0xBEEF0FFC, {in}, {out}, {4, 4, 0});
  ASSERT_EQ(setFloatArray(spline, 11, {0, 0, 1, 1, 2, 0, 3, 1}), DSP_OK);
  // The first set of points must leave curve data in the records, or the check for cleared words
  // below would prove nothing.
  EXPECT_NE(readArray(spline, 12, 9), Words(9, 0));
  // The second and third points share x = 1, so the middle segment has no width and a slope would
  // divide by zero. Four points make three records of three words, and words 3 to 5 belong to that
  // segment.
  ASSERT_EQ(setFloatArray(spline, 11, {0, 0, 1, 1, 1, 3, 2, 3}), DSP_OK);
  const Words records = readArray(spline, 12, 9);
  EXPECT_EQ(Words(records.begin() + 3, records.begin() + 6), Words(3, 0));
  fillFloats(in, {1, 1.5f, 2, -1});
  run(spline);
  const std::vector<float> y = readFloats(out);
  EXPECT_NEAR(y[0], 1.0f, 1e-6f) << "the end of the segment before the step";
  EXPECT_EQ(y[1], 3.0f) << "the flat segment after it";
  EXPECT_EQ(y[2], 3.0f);
  EXPECT_EQ(y[3], 0.0f);
}

// An allpass with gain g and delay 1 answers an impulse with -g, then 1 - g^2, then g(1 - g^2).
// For g = 0.5 that is -0.5, 0.75 and 0.375. The first word is 0xC0000001 and not 0xC0000000
// because FRACT_MAX is one unit short of 1.0 and its half is truncated before the sign changes.
TEST_F(ModuleTest, SmootherGuardsTheLastBinAndAllpassStartsAtMinusG) {
  const uint32_t in = wire(1, 8, false, 2.0f), out = wire(1, 8, false, 2.0f);
  // Width 0 from bin 0: the last bin's neighbourhood would be empty; it passes as itself.
  const uint32_t smoother = module(0xBEEF0D2F, {in}, {out}, {0, 0, 0});
  fillFloats(in, {1, 2, 3, 4, 5, 6, 7, 8});
  run(smoother);
  EXPECT_EQ(readFloats(out), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));

  const uint32_t allpass = module(0xBEEF0CB6, {in}, {out}, {4, 1, fbits(0.5f), 0, 0, 0});
  EXPECT_EQ(word(allpass, 3), 0x40000000u);
  EXPECT_EQ(word(allpass, 4), 0u);
  fill(in, {FRACT_MAX, 0, 0, 0, 0, 0, 0, 0});
  run(allpass);
  const Words y = read(out);
  EXPECT_EQ(y[0], 0xC0000001u);
  EXPECT_NEAR(double(int32_t(y[1])) / 2147483648.0, 0.75, 1e-9);
  EXPECT_NEAR(double(int32_t(y[2])) / 2147483648.0, 0.375, 1e-9);
  EXPECT_EQ(setWord(allpass, 1, 5), DSP_OUT_OF_RANGE) << "D beyond Dmax";
  // The refused delay is moved to the limit Dmax = 4, not back to the 1 set at creation.
  EXPECT_EQ(word(allpass, 1), 4u);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
