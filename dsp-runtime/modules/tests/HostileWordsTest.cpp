// Words a tuning client or a layout can write that no module may trust: sizes beyond an
// allocation, re-pointed private words and list entries, reshaped wires and pin counts. Each
// gives DSP_OUT_OF_RANGE or a silent block, and nothing is written outside the module's memory
// (the fixture checks every heap guard after each run).

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

TEST_F(ModuleTest, SizeWordsBeyondTheAllocationAreRefusedAndWrittenBack) {
  const uint32_t in = wire(2, 2), out = wire(2, 2);
  const uint32_t sparse = module(0xBEEF0816, {in}, {out}, {2, 2});
  EXPECT_EQ(setWord(sparse, 0, 1000), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(sparse, 0), 2u);
  EXPECT_EQ(setWord(sparse, 1, 7), DSP_OUT_OF_RANGE) << "the channel count word must stay the wires'";
  EXPECT_EQ(word(sparse, 1), 2u);
  EXPECT_EQ(setWord(sparse, 0, 1), DSP_OK) << "a smaller capacity fits";

  const uint32_t arrays = module(0xBEEF085D, {}, {}, {4, 0, 0});
  EXPECT_EQ(setWord(arrays, 0, 5), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(arrays, 0), 4u);

  const uint32_t fract = module(0xBEEF08A6, {in}, {out}, {3, 0, 0, 2});
  EXPECT_EQ(setWord(fract, 0, 4), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(fract, 0), 3u);
}

TEST_F(ModuleTest, ALayoutWithAnOversizedWordFailsAtCreation) {
  const uint32_t in = wire(2, 2), out = wire(2, 2);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(0xBEEF0816, {in}, {out}, {2, 3}, &status), 0u);
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(0xBEEF0D25, {in}, {out}, {}, &status), 0u) << "a multiplexer needs an index and a data wire";
  EXPECT_EQ(status, DSP_OUT_OF_RANGE);
  EXPECT_EQ(module(0xBEEF085D, {}, {}, {0x40000000, 0, 0}, &status), 0u);
  EXPECT_EQ(status, DSP_HEAPS_FULL);
}

TEST_F(ModuleTest, ARePointedPrivateWordSilencesTheModule) {
  const uint32_t in = wire(2, 4), out = wire(2, 4), victim = wire(1, 64);
  const uint32_t m = module(0xBEEF0FE6, {in}, {out});
  ASSERT_EQ(setFloatArray(m, 8, {1, 0, 0, 1}), DSP_OK);
  fill(in, Words(8, 0x3F800000));
  run(m);
  EXPECT_EQ(read(out), Words(8, 0x3F800000));
  // Point the matrix word at a wire's samples: the module must not read or write there.
  const uint32_t victimSamples = ref(victim) + WireObject::HEADER_WORDS;
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8), victimSamples, 0), DSP_OK);
  fill(victim, Words(64, 0x3F800000));
  run(m);
  EXPECT_EQ(read(out), Words(8, 0));
  EXPECT_EQ(read(victim), Words(64, 0x3F800000));
}

TEST_F(ModuleTest, ARePointedConnectionEntryIsIgnored) {
  const uint32_t in = wire(1, 4), out = wire(1, 4), victim = wire(1, 64);
  const uint32_t m = module(0xBEEF0816, {in}, {out}, {1, 1});
  ASSERT_EQ(setFloatArray(m, 10, {2.0f}), DSP_OK);
  fill(in, Words(4, 0x3F800000));
  run(m);
  EXPECT_EQ(readFloats(out), std::vector<float>(4, 2.0f));
  // Entry 0's destination now names another wire.
  const uint32_t victimSamples = ref(victim) + WireObject::HEADER_WORDS;
  uint32_t list = 0;
  ASSERT_EQ(ReadWord(instance(), valueAddress(m, 12), 0, &list), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 12, true), victimSamples, 1), DSP_OK);
  fill(victim, Words(64, 0));
  run(m);
  EXPECT_EQ(read(out), Words(4, 0));
  EXPECT_EQ(read(victim), Words(64, 0));
}

struct ReshapeCase {
  const char* name;
  uint32_t member;  // of the output wire
  uint32_t value;
};

class ReshapeTest : public ModuleTest, public ::testing::WithParamInterface<ReshapeCase> {};

TEST_P(ReshapeTest, AWireReshapedAfterCreationGetsSilenceOverItsOldSize) {
  const ReshapeCase& c = GetParam();
  const uint32_t in = wire(2, 4), out = wire(2, 4), neighbour = wire(1, 256);
  for (uint32_t classId : {0xBEEF0FF6u, 0xBEEF0860u, 0xBEEF0D36u, 0xBEEF0FDEu, 0xBEEF0862u}) {
    const Words words = classId == 0xBEEF0FF6 ? Words{0x3F800000} : classId == 0xBEEF0D36 ? Words{0} : Words{};
    const uint32_t m = module(classId, {in}, {out}, words);
    fill(in, Words(8, 0x3F800000));
    fill(neighbour, Words(256, 0x12345678));
    const uint32_t before = [&] {
      uint32_t v = 0;
      EXPECT_EQ(ReadWord(instance(), valueAddress(out, c.member), 0, &v), DSP_OK);
      return v;
    }();
    ASSERT_EQ(WriteWord(instance(), valueAddress(out, c.member), c.value, 0), DSP_OK);
    fill(in, Words(8, 0x3F800000));
    run(m);
    ASSERT_EQ(WriteWord(instance(), valueAddress(out, c.member), before, 0), DSP_OK);
    EXPECT_EQ(read(out), Words(8, 0)) << std::hex << classId;
    EXPECT_EQ(read(neighbour), Words(256, 0x12345678)) << std::hex << classId;
  }
}

const ReshapeCase RESHAPES[] = {
    {"MoreChannels", 5, (4u << 28) | (4u << 10) | 40},
    {"LongerBlock", 6, 200},
    {"Complex", 5, (4u << 28) | (1u << 27) | (4u << 10) | 2},
};
INSTANTIATE_TEST_SUITE_P(Wires, ReshapeTest, ::testing::ValuesIn(RESHAPES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, ARewrittenPinCountOrWireTableSilencesTheModule) {
  const uint32_t in = wire(1, 4), out = wire(1, 4), other = wire(1, 4);
  const uint32_t m = module(0xBEEF0860, {in}, {out});
  fill(in, Words(4, 7));
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 6), 0x101 | (3u << 8), 0), DSP_OK);
  run(m);
  EXPECT_EQ(read(out), Words(4, 0));
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 6), 0x101, 0), DSP_OK);
  run(m);
  EXPECT_EQ(read(out), Words(4, 7));
  // The wire table names another wire: refused.
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 9), ref(other), 0), DSP_OK);
  run(m);
  EXPECT_EQ(read(out), Words(4, 0));
}

// A muted module is silenced by the runtime, not by its class: the counts it was made with
// bound the outputs it clears, so a raised output count cannot reach the next module's wires.
TEST_F(ModuleTest, AMutedModuleWithARaisedOutputCountClearsOnlyItsOwnWires) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(0xBEEF0860, {in}, {out});
  const uint32_t otherIn = wire(1, 4), otherOut = wire(1, 4);
  module(0xBEEF0860, {otherIn}, {otherOut});
  fill(in, Words(4, 7));
  fill(otherIn, Words(4, 5));
  fill(otherOut, Words(4, 6));
  setState(m, MODULE_MUTE);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 6), (uint32_t(MODULE_MUTE) << PINS_STATE_SHIFT) | 0x801, 0), DSP_OK);
  run(m);
  EXPECT_EQ(read(otherIn), Words(4, 5));
  EXPECT_EQ(read(otherOut), Words(4, 6));
}

TEST_F(ModuleTest, ARewrittenClassWordNeitherStretchesNorChangesTheModule) {
  const uint32_t in = wire(1, 4), out = wire(1, 4), wideIn = wire(2, 4), wideOut = wire(2, 4);
  const uint32_t copy = module(0xBEEF0860, {in}, {out});
  const uint32_t wide = module(0xBEEF08A6, {wideIn}, {wideOut}, {3, 0, 0, 2});
  uint32_t wideClass = 0, ownClass = 0;
  ASSERT_EQ(ReadWord(instance(), valueAddress(wide, 1), 0, &wideClass), DSP_OK);
  ASSERT_EQ(ReadWord(instance(), valueAddress(copy, 1), 0, &ownClass), DSP_OK);
  ASSERT_NE(wideClass, ownClass);
  // The copy's header now names the larger class: its members stay its own, and it still copies.
  ASSERT_EQ(WriteWord(instance(), valueAddress(copy, 1), wideClass, 0), DSP_OK);
  EXPECT_NE(WriteWord(instance(), valueAddress(copy, 20), 0xDEADBEEF, 0), DSP_OK);
  fill(in, Words(4, 7));
  run(copy);
  EXPECT_EQ(read(out), Words(4, 7));
}

TEST_F(ModuleTest, AWrittenNegativeGlideCoefficientIsTakenAsNoGlide) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(0xBEEF089F, {in}, {out}, {0, 0, 0});
  ASSERT_EQ(setFloatArray(m, 11, {0.5f}), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 9), 0xE7000000u, 0), DSP_OK);  // about -0.2
  fill(in, Words(4, 0x40000000));
  run(m);
  EXPECT_EQ(read(out), Words(4, 0)) << "the current gain stays where it was";
}

TEST_F(ModuleTest, EveryClassIsListedOnceInAscendingOrder) {
  const ClassTable& table = ModuleClassTable();
  ASSERT_EQ(table.count, 64u + 80u + 54u + 23u + 36u + 22u + 7u + 10u + 7u + 17u + 2u + 53u + 36u + 15u + 22u);  // the first families, arithmetic to switches, gains, dynamics and meters, the spectral core, filter sections, their compounds and equalisers, delay lines and shared buffers, FIR and multirate, block routing, measurement, complex and spectral, their compounds; element-wise functions, curves and tables, spectral smoothing and allpass, soft knees; oscillators, generators, modulated delays and sources; gain laws, adaptive filters and streamed buffers; parameter control, compound wrappers and diagnostics
  for (uint32_t k = 1; k < table.count; ++k) EXPECT_LT(table.records[k - 1]->classId, table.records[k]->classId);
  for (uint32_t k = 0; k < table.count; ++k) {
    EXPECT_NE(table.records[k]->bypass, nullptr);
    const ClassTable& tests = velmora::dsp::testing::TestClassTable();
    for (uint32_t t = 0; t < tests.count; ++t) {
      EXPECT_NE(table.records[k]->classId, tests.records[t]->classId) << "test classes never join the table";
    }
  }
}

TEST(ModuleLibrary, InstalledUnlessTheProcessChoseATable) {
  const ClassTable before = dspState().classTable;
  dspState().classTable = ClassTable{};
  InstallModuleClassTableUnlessChosen();
  EXPECT_EQ(dspState().classTable.records, ModuleClassTable().records) << "nothing chosen: the library";
  velmora::dsp::testing::InstallTestClassTable();
  InstallModuleClassTableUnlessChosen();
  EXPECT_EQ(dspState().classTable.records, velmora::dsp::testing::TestClassTable().records)
      << "a table chosen by a test or tool stays";
  dspState().classTable = before;
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
