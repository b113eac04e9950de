// Modules that write, read and switch other modules: a two-module fixture in which one drives a
// counting target, target checks, table rows, state lists, combiners and the rate rescaler.

#include "dsp-runtime/modules/ModuleSupport.h"
#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

// A target that counts its set and get calls: word 0 the parameter, word 1 sets, word 2 gets.
constexpr uint32_t COUNTING = 0xBEEF7F10;
int32_t countSet(const ModuleCall& call, uint32_t) {
  ++call.word(1);
  return DSP_OK;
}
int32_t countGet(const ModuleCall& call, uint32_t) {
  ++call.word(2);
  call.word(0) += 100;
  return DSP_OK;
}
constexpr ModuleClass COUNTING_ROWS[] = {{COUNTING, 3, 1, Guarded<NothingBody>, GUARDED_GENERIC_BYPASS,
                                          GuardedSet<countSet>, nullptr, 0, GuardedSet<countGet>}};
constexpr auto COUNTING_RECORDS = RecordsOf<COUNTING_ROWS, 1>();

class ParameterControlTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    static const ClassRecord* const records[] = {&COUNTING_RECORDS[0]};
    InstallModuleClassTable(ClassTable{records, 1});
    instance().classTable = dspState().classTable;
    in = wire(1, 4);
    out = wire(1, 4);
    target = module(COUNTING, {in}, {out}, {0, 0, 0});
  }

  // Points private word `member` of `from` at member `targetMember` of `to` (0: the object; with
  // `array`, the array that member names).
  void point(uint32_t from, uint32_t member, uint32_t to, uint32_t targetMember, bool array = false) {
    ASSERT_EQ(SetPointerMember(instance(), valueAddress(from, member), valueAddress(to, targetMember, array), 0),
              DSP_OK);
  }
  void pump(uint32_t moduleId, uint32_t sample) {
    fill(in, {sample, sample, sample, sample});
    run(moduleId);
  }

  uint32_t in = 0, out = 0, target = 0;
};

TEST_F(ParameterControlTest, SetParameterModes) {
  struct Case {
    uint32_t mode;
    std::vector<uint32_t> inputs;
    uint32_t setsExpected;
    bool pendingExpected;
  };
  // Mode 4 runs the target's set once per change; mode 2 with a constant input writes once.
  const std::vector<Case> cases = {{0, {7, 7, 7}, 0, false}, {1, {7, 7}, 0, true}, {2, {7, 7, 7}, 0, false},
                                   {3, {7, 7}, 0, true},     {4, {7, 7, 8, 8}, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(WriteWord(instance(), valueAddress(target, 8), 0, 0), DSP_OK);
    ASSERT_EQ(WriteWord(instance(), valueAddress(target, 9), 0, 0), DSP_OK);
    HeapPtr<ModuleInstance>(instance().heap, ref(target))->pinsAndState &= ~PINS_SET_PENDING;
    const uint32_t setter = module(0xBEEF08A9, {in}, {}, {c.mode});
    point(setter, 9, target, 0);
    point(setter, 10, target, 8);
    for (uint32_t v : c.inputs) pump(setter, v);
    EXPECT_EQ(word(target, 0), c.inputs.back());
    EXPECT_EQ(word(target, 1), c.setsExpected);
    EXPECT_EQ((HeapPtr<ModuleInstance>(instance().heap, ref(target))->pinsAndState & PINS_SET_PENDING) != 0,
              c.pendingExpected);
  }
}

TEST_F(ParameterControlTest, TargetsOutsideAModuleAreNotWritten) {
  const uint32_t setter = module(0xBEEF08A9, {in}, {}, {0});
  const uint32_t other = wire(1, 4);
  // Re-pointed at a wire's samples, at the setter's own header, past the target's words: nothing.
  fill(other, {1, 2, 3, 4});
  const std::vector<std::pair<uint32_t, uint32_t>> wrong = {{other, 12}, {target, 0}, {target, 8 + 3}};
  for (const auto& [object, member] : wrong) {
    point(setter, 9, object == other ? target : object, 0);
    point(setter, 10, object, member);
    pump(setter, 55);
  }
  EXPECT_EQ(read(other), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(word(target, 0), 0u);
  // The module pointer at a wire is no module either.
  point(setter, 9, other, 0);
  point(setter, 10, target, 8);
  pump(setter, 55);
  EXPECT_EQ(word(target, 0), 0u);
}

TEST_F(ParameterControlTest, GetParameterDefersTheTargetsGet) {
  const uint32_t getter = module(0xBEEF08AA, {in}, {});
  point(getter, 8, target, 0);
  point(getter, 9, target, 8);
  run(getter);
  EXPECT_EQ(read(in)[0], 0u);
  EXPECT_EQ(RunDeferredSet(instance()), DSP_OK);
  EXPECT_EQ(word(target, 2), 1u);
  run(getter);
  EXPECT_EQ(read(in)[0], 100u) << "the refreshed value reaches the signal on the next pump";
}

TEST_F(ParameterControlTest, TableRowClampsTheIndex) {
  // N = 4 rows of R = 2 words, copied into the target's words 0 and 1.
  const uint32_t rows = module(0xBEEF0CCF, {in}, {}, {0, 2, 4, 0});
  ASSERT_EQ(setArray(rows, 12, {10, 11, 20, 21, 30, 31, 40, 41}), DSP_OK);
  point(rows, 13, target, 0);
  point(rows, 14, target, 8);
  const std::vector<std::pair<int32_t, uint32_t>> cases = {{9, 40}, {-2, 10}, {2, 30}};
  for (const auto& [index, first] : cases) {
    pump(rows, uint32_t(index));
    EXPECT_EQ(word(target, 0), first) << index;
    EXPECT_EQ(word(target, 1), first + 1) << index;
  }
  // A row of 2 words cannot land on the target's last public word.
  point(rows, 14, target, 10);
  pump(rows, 0);
  EXPECT_EQ(word(target, 2), 0u);
}

TEST_F(ParameterControlTest, StateControlResolvesIdsAndTreatsFiveAsActive) {
  const uint32_t control = module(0xBEEF0D3A, {in}, {}, {3, 0, 0, 2});
  ASSERT_EQ(setArray(control, 12, {target, 0}), 0);
  EXPECT_EQ(SetValueMasked(instance(), valueAddress(control, 12, true), target, 0x1000, 0), DSP_OK);
  pump(control, 2);
  EXPECT_EQ(GetModuleState(instance(), ref(target)), MODULE_MUTE);
  pump(control, 5);
  EXPECT_EQ(GetModuleState(instance(), ref(target)), MODULE_ACTIVE);
  EXPECT_EQ(word(control, 2), 0u);
}

TEST_F(ParameterControlTest, CombinersSumAndMultiply) {
  // The target: a table row module's table holds 3 x 1 words to receive the result.
  const uint32_t sink = module(0xBEEF0CCF, {in}, {}, {0, 3, 1, 5});
  for (const uint32_t classId : {0xBEEF0D5Du, 0xBEEF0D66u}) {
    for (const auto& [operation, expected] : std::vector<std::pair<uint32_t, std::vector<float>>>{
             {1, {11, 22, 33}}, {0, {10, 40, 90}}}) {
      SCOPED_TRACE(operation);
      const uint32_t combiner = module(classId, {in}, {}, {2, 3, 1, operation, 0});
      EXPECT_EQ(setWord(combiner, 3, operation), -96) << "no target yet";
      const uint32_t targetMember = classId == 0xBEEF0D5D ? 14 : 24;
      point(combiner, targetMember, sink, 0);
      point(combiner, targetMember + 1, sink, 12, true);
      EXPECT_EQ(setFloatArray(combiner, 13, {1, 2, 3, 10, 20, 30}), DSP_OK);
      EXPECT_EQ(SetValueMasked(instance(), valueAddress(combiner, 12), 1, 0x2000, 0), DSP_OK);
      std::vector<float> got;
      for (uint32_t w : readArray(sink, 12, 3)) got.push_back(bitsf(w));
      EXPECT_EQ(got, expected) << std::hex << classId;
      ASSERT_EQ(WriteValues(instance(), valueAddress(sink, 12, true), 0, 3, std::vector<uint32_t>(3).data()), DSP_OK);
    }
  }
}

TEST_F(ParameterControlTest, SizesWhoseProductWrapsAreRefused) {
  // 1 x 2^31 x 2^31 words: a byte count that wraps 64 bits must not become a tiny array.
  for (const uint32_t classId : {0xBEEF0D5Du, 0xBEEF0D66u}) {
    int32_t status = DSP_OK;
    EXPECT_EQ(module(classId, {in}, {}, {1, 0x80000000u, 0x80000000u, 0, 0}, &status), 0u) << std::hex << classId;
    EXPECT_NE(status, DSP_OK);
  }
}

TEST_F(ParameterControlTest, RescalerDoublesEveryRateAndRunsEverySet) {
  const uint32_t flag = wire(1, 4);
  EXPECT_NE(module(0xBEEF0D46, {in}, {flag}, {0, 0, 0}), 0u) << "no new rate yet: loads, rescales nothing";
  EXPECT_EQ(wireObject(in).sampleRate, 48000.0f);
  const uint32_t before = instance().lastId;
  const uint32_t rescaler = module(0xBEEF0D46, {in}, {flag}, {fbits(48000.0f), 0, 0});
  EXPECT_EQ(rescaler, before + 2) << "an unused module takes the id before it";
  EXPECT_EQ(bitsf(word(rescaler, 1)), 48000.0f);
  const uint32_t fir = module(0xBEEF080F, {in}, {out}, {4, 0});
  ASSERT_EQ(setFloatArray(fir, 10, {1, 2, 3, 4}), DSP_OK);
  const std::vector<uint32_t> taps = readArray(fir, 10, 4);
  const uint32_t setsBefore = word(target, 1);
  EXPECT_EQ(SetValueMasked(instance(), valueAddress(rescaler, 8), fbits(96000.0f), 0x100, 0), DSP_OK);
  for (uint32_t w : {in, out, flag}) EXPECT_EQ(wireObject(w).sampleRate, 96000.0f);
  EXPECT_EQ(word(target, 1), setsBefore + 1);
  EXPECT_EQ(readArray(fir, 10, 4), taps) << "a set run again leaves host taps as they are";
  EXPECT_EQ(word(rescaler, 2), 0u);
  // A reference rate of 0 makes no ratio: refused, every rate kept.
  EXPECT_EQ(SetValueMasked(instance(), valueAddress(rescaler, 9), 0, 0x200, 0), DSP_OK);
  EXPECT_EQ(SetValueMasked(instance(), valueAddress(rescaler, 8), fbits(44100.0f), 0x100, 0), DSP_OUT_OF_RANGE);
  EXPECT_EQ(wireObject(in).sampleRate, 96000.0f);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
