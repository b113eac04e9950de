// FIRs, decimators, interpolators and the per-bin FIR: each class's tap order, the float FIR
// keeping the host's order however often set runs, and the sizes the memory was made for.

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;
using Floats = std::vector<float>;

// Public word k is member 8 + k, so array members come after a class's public words. That puts the
// host taps at 10 for the two-word FLOAT_FIR, 11 for the three-word FRACT_FIR and 13 for the
// five-word FRACT_DECIMATOR.
constexpr uint32_t FLOAT_FIR = 0xBEEF080F, FRACT_FIR = 0xBEEF088E, FLOAT_DECIMATOR = 0xBEEF0CF8,
                   FRACT_DECIMATOR = 0xBEEF0CF7, FLOAT_INTERPOLATOR = 0xBEEF0CFA, FRACT_INTERPOLATOR = 0xBEEF0CF9,
                   BIN_FIR = 0xBEEF0D2B;

using FirModuleTest = ModuleTest;

// The taps {1, 0, 0} expose any reordering. One stray reversal would make them {0, 0, 1}, and the
// output would then lag by two frames instead of matching the input.
TEST_F(FirModuleTest, TheFloatFirKeepsTheHostTapOrderWhateverRunsSet) {
  const uint32_t in = wire(2, 4), out = wire(2, 4);
  const uint32_t m = module(FLOAT_FIR, {in}, {out}, {3, 0});
  ASSERT_EQ(setFloatArray(m, 10, {1, 0, 0}), DSP_OK);
  // Set runs again for a write to another word, and for a rescaled rate.
  ASSERT_EQ(setWord(m, 1, 7), DSP_OK);
  // The full mask runs set as if every word had changed, the case in which an in-place reorder
  // would happen once more.
  ASSERT_EQ(CallModuleSet(ResolveModule(instance(), ref(m)), 0xFFFFFFFFu), DSP_OK);
  fillFloats(in, {1, 10, 2, 20, 3, 30, 4, 40});
  run(m);
  EXPECT_EQ(readFloats(out), (Floats{1, 10, 2, 20, 3, 30, 4, 40})) << "still a pass-through";
  ASSERT_EQ(setFloatArray(m, 10, {0, 0.5f, 0.25f}), DSP_OK);
  // The first outputs need frames 3 and 4 of the earlier block: 0.5 x 4 + 0.25 x 3 = 2.75, then
  // 0.5 x 5 + 0.25 x 4 = 3.5. The second channel is ten times the first, so mixed-up channels
  // would show.
  fillFloats(in, {5, 50, 6, 60, 7, 70, 8, 80});
  run(m);
  // y[n] = 0.5 x[n - 1] + 0.25 x[n - 2], across the block boundary.
  EXPECT_EQ(readFloats(out), (Floats{2.75f, 27.5f, 3.5f, 35, 4.25f, 42.5f, 5, 50}));
  // A single tap needs no history, so this module can read the block still lying on the input
  // wire.
  const uint32_t gain = module(FLOAT_FIR, {in}, {out}, {1, 0});
  ASSERT_EQ(setFloatArray(gain, 10, {0.5f}), DSP_OK);
  run(gain);
  EXPECT_EQ(readFloats(out), (Floats{2.5f, 25, 3, 30, 3.5f, 35, 4, 40})) << "one tap scales";
}

TEST_F(FirModuleTest, TheFractFirNormalisesAndReversesItsTaps) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(FRACT_FIR, {in}, {out}, {2, 0, 0});
  ASSERT_EQ(setFloatArray(m, 11, {0.5f, 0.25f}), DSP_OK);
  EXPECT_EQ(word(m, 2), 0u);
  // Member 12 holds the taps that process uses, as Q31 and in reverse order: 0.25 is 0x20000000
  // and 0.5 is 0x40000000. Word 2 is the shift taken out of them, 0 here because both taps are
  // below one.
  EXPECT_EQ(readArray(m, 12, 2), (Words{0x20000000, 0x40000000}));
  fill(in, {0x40000000, 0, 0, 0});
  run(m);
  EXPECT_EQ(read(out), (Words{0x10000000, 0x20000000, 0, 0})) << "0.25 x[n] + 0.5 x[n - 1]";
  const uint32_t loud = module(FRACT_FIR, {in}, {out}, {2, 0, 0});
  // A tap of 3.0 does not fit Q31. Dividing by 2 still leaves 1.5, so the shift has to be 2 and
  // the stored tap is 0.75.
  ASSERT_EQ(setFloatArray(loud, 11, {3.0f, 0.0f}), DSP_OK);
  EXPECT_EQ(word(loud, 2), 2u);
  // The tap sits on x[n - 1], so 0.125 gives 0.375 (0x30000000) one sample later, and 0.5 would
  // give 1.5, which is held at 0x7FFFFFFF.
  fill(in, {0x10000000, 0x40000000, 0, 0});
  run(loud);
  EXPECT_EQ(read(out), (Words{0, 0x30000000, 0x7FFFFFFF, 0})) << "shifted left by 2, saturated";
}

TEST_F(FirModuleTest, DecimatorsKeepOneGroupOfDAndInterpolatorsRepeatPhases) {
  const uint32_t in = wire(1, 8), half = wire(1, 4);
  // The words are D = 2, N = 1, a zero, and L = 2. L is the smallest length accepted, since N + D
  // - 1 = 2.
  const uint32_t decimator = module(FLOAT_DECIMATOR, {in}, {half}, {2, 1, 0, 2});
  ASSERT_EQ(setFloatArray(decimator, 12, {1.0f}), DSP_OK);
  fillFloats(in, {1, 2, 3, 4, 5, 6, 7, 8});
  run(decimator);
  EXPECT_EQ(readFloats(half), (Floats{1, 3, 5, 7})) << "every other sample from the first";
  const uint32_t fin = wire(1, 8), fhalf = wire(1, 4);
  const uint32_t fractDecimator = module(FRACT_DECIMATOR, {fin}, {fhalf}, {2, 2, 0, 3, 0});
  ASSERT_EQ(setFloatArray(fractDecimator, 13, {0.5f, 0.25f}), DSP_OK);
  // The nonzero samples are at even positions, so the 0.5 tap on x[f - 1] meets only zeros and
  // outputs 0 and 1 are each 0.25 x 0.5 = 0.125.
  fill(fin, {0x40000000, 0, 0x40000000, 0, 0, 0, 0, 0});
  run(fractDecimator);
  // Host tap k meets x[f - (N - 1 - k)]: 0.25 x[f] + 0.5 x[f - 1].
  EXPECT_EQ(read(fhalf), (Words{0x10000000, 0x10000000, 0, 0}));

  const uint32_t narrow = wire(2, 2), wide = wire(2, 4);
  // I = 2 phases of T = 1 tap use both of the N = 2 taps. With each tap at 1, a frame is simply
  // written twice, and its two channels stay together.
  const uint32_t interpolator = module(FLOAT_INTERPOLATOR, {narrow}, {wide}, {2, 2, 1, 0, 2});
  ASSERT_EQ(setFloatArray(interpolator, 13, {1, 1}), DSP_OK);
  fillFloats(narrow, {1, 10, 2, 20});
  run(interpolator);
  EXPECT_EQ(readFloats(wide), (Floats{1, 10, 1, 10, 2, 20, 2, 20}));
  const uint32_t fnarrow = wire(1, 2), fwide = wire(1, 4);
  const uint32_t fractInterpolator = module(FRACT_INTERPOLATOR, {fnarrow}, {fwide}, {2, 2, 0, 1, 0, 1});
  ASSERT_EQ(setFloatArray(fractInterpolator, 14, {0.5f, 0.25f}), DSP_OK);
  // The inputs are 0.5 and 0.25. The first gives 0.125 then 0.25, the second half of each, so the
  // phase order shows in the output.
  fill(fnarrow, {0x40000000, 0x20000000});
  run(fractInterpolator);
  // Phase p of input n: host tap N - 1 - p: 0.25 x, then 0.5 x.
  EXPECT_EQ(read(fwide), (Words{0x10000000, 0x20000000, 0x08000000, 0x10000000}));
}

TEST_F(FirModuleTest, ThePerBinFirFiltersEachBinAlongFrames) {
  const uint32_t in = wire(1, 6, true), out = wire(1, 6, true);
  // The word 4 is the number of coefficient slots, each two floats wide, which makes room for 8
  // words.
  const uint32_t m = module(BIN_FIR, {in}, {out}, {4});
  // Three bins: 0 real with taps {1, 0.5}, 1 complex with one tap j, 2 real with none.
  ASSERT_EQ(setArray(m, 10, {2, 1, 0}), DSP_OK);
  // The coefficients are packed bin after bin: two real values for bin 0, then one real and
  // imaginary pair for bin 1.
  ASSERT_EQ(setFloatArray(m, 12, {1, 0.5f, 0, 1}), DSP_OK);
  fillFloats(in, {2, 0, 3, 4, 5, 0});
  run(m);
  fillFloats(in, {4, 0, 3, 4, 5, 0});
  run(m);
  // Bin 0 adds half of the previous block's 2 to its 4. Bin 1 has no history and is turned by j:
  // (3 + 4j) j = -4 + 3j.
  const Floats y = readFloats(out);
  EXPECT_EQ(y[0], 4 + 0.5f * 2);
  EXPECT_EQ(y[2], -4.0f);
  EXPECT_EQ(y[3], 3.0f);
  // Lengths beyond the slots: refused, zeros out.
  ASSERT_EQ(setArray(m, 10, {2, 4, 0}), DSP_OK);  // 2 + 2 x 4 words in 8
  run(m);
  EXPECT_EQ(readFloats(out), Floats(6, 0.0f));
  // A huge length must not wrap the size sum back into range. No output is checked here; the run
  // only has to return.
  ASSERT_EQ(setArray(m, 10, {0xFFFFFFFFu, 0, 0}), DSP_OK);
  run(m);
}

// One size word to spoil: `words` creates a valid module, `member` is the index of the public word
// and `value` is what the host writes into it.
struct SizeCase {
  const char* name;
  uint32_t classId;
  uint32_t inBlock, outBlock;
  Words words;
  uint32_t member;
  uint32_t value;
};

// Words that size the memory, rewritten: set refuses, process never indexes past it.
TEST_F(FirModuleTest, SizeWordsStayWhatTheMemoryWasMadeFor) {
  // Each new value needs more memory than creation reserved. A decimator with N = 3 and D raised
  // to 4 needs L = 6 but has 4; an interpolator with T raised to 3 needs 2 x 3 = 6 taps but has 4.
  const SizeCase cases[] = {
      {"FIR taps", FLOAT_FIR, 4, 4, {3, 0}, 0, 64},
      {"fract FIR taps", FRACT_FIR, 4, 4, {3, 0, 0}, 0, 0x7FFFFFFF},
      {"decimator factor", FLOAT_DECIMATOR, 8, 4, {2, 3, 0, 4}, 0, 4},
      {"decimator length", FLOAT_DECIMATOR, 8, 4, {2, 3, 0, 4}, 3, 1000},
      {"fract decimator taps", FRACT_DECIMATOR, 8, 4, {2, 3, 0, 4, 0}, 1, 9},
      {"interpolator phases", FLOAT_INTERPOLATOR, 2, 4, {2, 4, 2, 0, 2}, 2, 3},
      {"fract interpolator factor", FRACT_INTERPOLATOR, 2, 4, {2, 4, 0, 2, 0, 2}, 0, 8},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t in = wire(1, c.inBlock), out = wire(1, c.outBlock);
    const uint32_t m = module(c.classId, {in}, {out}, c.words);
    EXPECT_EQ(setWord(m, c.member, c.value), DSP_OUT_OF_RANGE);
    EXPECT_NE(word(m, c.member), c.value);
    // WriteWord accepts the value that setWord has just refused, so process itself has to notice
    // the mismatch.
    ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + c.member), c.value, 0), DSP_OK);
    // The 7s make sure that the zeros read afterwards were written by this run.
    fill(out, Words(c.outBlock, 7));
    run(m);
    EXPECT_EQ(read(out), Words(c.outBlock, 0)) << "refused";
  }
  int32_t status = DSP_OK;
  const uint32_t in = wire(1, 8), out = wire(1, 4);
  // N + D - 1 is 4 here, one more than the L given. A refused creation returns id 0.
  EXPECT_EQ(module(FLOAT_DECIMATOR, {in}, {out}, {2, 3, 0, 3}, &status), 0u) << "L below N + D - 1";
  // The wires are swapped so that four frames go in and eight come out, as I = 2 requires. That
  // leaves 2 x 2 = 4 taps against N = 3 as the reason for refusal.
  EXPECT_EQ(module(FLOAT_INTERPOLATOR, {out}, {in}, {2, 3, 2, 0, 2}, &status), 0u) << "I x T beyond N";
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
