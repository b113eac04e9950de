// Compound modules: inner modules built from a row table, run in order, and removed with the
// compound when one of them cannot be made.

#include <ostream>
#include <set>

#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/modules/ModuleSupport.h"
#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

// A compound of two inners: a one-section gain of 2 from input to output, then a float cascade
// working in place on the output, its stage count taken from the compound's word 0.
constexpr uint32_t TEST_COMPOUND = 0xBEEF7F01;
constexpr uint32_t INPUT_TO_OUTPUT[] = {0, 1};
constexpr uint32_t OUTPUT_IN_PLACE[] = {1, 1};
constexpr uint32_t GAIN_OF_TWO[] = {0x40000000, 0, 0, 0, 0};
constexpr uint32_t ONE_STAGE[] = {1};
constexpr InnerFeed STAGES_FROM_WORD_0[] = {{0, 0}};
constexpr InnerModule TWO_INNERS[] = {{0xBEEF080A, 0x101, INPUT_TO_OUTPUT, GAIN_OF_TWO},
                                      {0xBEEF080B, 0x101, OUTPUT_IN_PLACE, ONE_STAGE, STAGES_FROM_WORD_0}};
constexpr ModuleClass TEST_ROWS[] = {{TEST_COMPOUND, 1, 2, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS,
                                      nullptr, nullptr, 0, nullptr, TWO_INNERS}};
constexpr auto TEST_RECORDS = RecordsOf<TEST_ROWS, std::size(TEST_ROWS)>();

class CompoundTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    static const ClassRecord* const records[] = {&TEST_RECORDS[0]};
    InstallModuleClassTable(ClassTable{records, 1});
    instance().classTable = dspState().classTable;
    ASSERT_EQ(AllocateIdTable(instance(), 64), DSP_OK);
  }

  // What a failed creation must leave as it was: the object list and every id the table serves.
  struct Objects {
    std::vector<uint32_t> ids;
    std::set<uint32_t> found;
    size_t records;
    bool operator==(const Objects&) const = default;
    friend void PrintTo(const Objects& o, std::ostream* os) {
      *os << "listed {";
      for (uint32_t id : o.ids) *os << " " << id;
      *os << " } found {";
      for (uint32_t id : o.found) *os << " " << id;
      *os << " } host records " << o.records;
    }
  };
  Objects objects() {
    Objects o{{}, {}, instance().moduleRecords.size()};
    ObjectRef object;
    for (int32_t s = GetFirstObject(instance(), object); s == DSP_OK; s = GetNextObject(instance(), object.object, object)) {
      o.ids.push_back(HeapPtr<ObjectHeader>(instance().heap, object.object)->id);
    }
    for (uint32_t id = 1; id < 64; ++id) {
      if (FindObjectById(instance(), id, object) == DSP_OK) o.found.insert(id);
    }
    return o;
  }
};

TEST_F(CompoundTest, InnersRunInCreationOrder) {
  const uint32_t in = wire(2, 8), out = wire(2, 8);
  const uint32_t compound = module(TEST_COMPOUND, {in}, {out}, {1});
  // The inners took the ids after the compound's; the cascade multiplies by 1.5.
  ASSERT_EQ(setFloatArray(compound + 2, 9, {1.5f, 0, 0, 0, 0}), DSP_OK);
  fillFloats(in, {1, -2, 3, -4, 5, -6, 7, -8, 1, 1, 1, 1, 1, 1, 1, 1});
  run(compound);
  const std::vector<float> y = readFloats(out);
  EXPECT_FLOAT_EQ(y[0], 3.0f);
  EXPECT_FLOAT_EQ(y[7], -24.0f) << "the cascade ran after the gain wrote the output";
}

TEST_F(CompoundTest, FailedInnerRemovesCompoundAndEveryInnerMade) {
  const uint32_t in = wire(1, 8), out = wire(1, 8);
  const uint32_t kept = module(0xBEEF080A, {in}, {out}, {0x3F800000, 0, 0, 0, 0});
  const Objects before = objects();
  const uint32_t lastId = instance().lastId;
  // The heaps hold no cascade of 2^28 stages: the second inner fails after the first was made.
  // (test class, then a library compound whose only inner fails)
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> cases = {
      {TEST_COMPOUND, {1u << 28}}, {0xBEEF088F, {0, 0, 0, 1u << 28}}};
  for (const auto& [classId, words] : cases) {
    SCOPED_TRACE(classId);
    int32_t status = DSP_OK;
    EXPECT_EQ(module(classId, {in}, {out}, words, &status), 0u);
    EXPECT_NE(status, DSP_OK);
    EXPECT_EQ(objects(), before);
  }
  EXPECT_GT(instance().lastId, lastId + 2) << "the ids stay used";
  // The instance goes on: new objects link after the ones kept, and the kept module runs.
  const uint32_t next = wire(1, 8);
  EXPECT_EQ(objects().ids.back(), next);
  fillFloats(in, {1, 2, 3, 4, 5, 6, 7, 8});
  run(kept);
  EXPECT_EQ(readFloats(out)[7], 8.0f);
}

TEST_F(CompoundTest, CompoundsTakeOneInputAndOneOutput) {
  const uint32_t a = wire(1, 8), b = wire(1, 8), c = wire(2, 8);
  const Objects before = objects();
  int32_t status = DSP_OK;
  EXPECT_EQ(module(0xBEEF0805, {a, b}, {c}, {0, 2, fbits(1000.0f)}, &status), 0u);
  EXPECT_NE(status, DSP_OK);
  EXPECT_EQ(module(0xBEEF0CF3, {a}, {c}, {1, fbits(50.0f)}, &status), 0u) << "shapes differ";
  EXPECT_NE(status, DSP_OK);
  EXPECT_EQ(objects(), before);
}

TEST_F(CompoundTest, PrototypeAtAnEighthOfTheRateIsTheTable) {
  const uint32_t in = wire(1, 16), out = wire(1, 16);
  const uint32_t lowpass = module(0xBEEF0805, {in}, {out}, {0, 3, fbits(6000.0f)});
  const std::vector<uint32_t> sections = readArray(lowpass + 1, 9, 10);
  const auto rows = ButterworthPrototype(0, 3);
  ASSERT_EQ(rows.size(), 2u);
  for (size_t k = 0; k < 10; ++k) EXPECT_NEAR(bitsf(sections[k]), rows[k / 5][k % 5], 1e-6) << k;
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
