// The authoring layer's rules, shown through probe element types written with it and run by
// the core's scheduler.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/tests/ElementTesting.h"

namespace element_kit_test {
namespace {

using namespace wwe::element;
using namespace wwe::element::testing;

// Three small element types are registered once for the suite and driven through tasks, so each
// test sees the kit's behaviour as return codes, error texts and output bytes. Setting calls fill
// a Probe, init derives the port sizes from it, and push picks its copy by the two widths. The
// fixture gives every test a fresh task with one configured probe, while the pass-through type
// reports into a global vector that has to be cleared before each run that reads it.
constexpr int32_t kSrcElementSize = 389;
constexpr int32_t kDstElementSize = 388;
constexpr int32_t kDebug = 70;  // in the probe's list, not handled by it

struct Probe {
  static constexpr const char* kTypeName = "kit-probe";
  int32_t vectorSize = 0;
  int32_t source = 2;
  int32_t destination = 2;
  // Counts calls of probeSetting, including unsets and refused values, because it is raised before
  // any check.
  int changes = 0;
};

// Ties a setting id to its field and range rule. kConfig is dealt with before this table is
// consulted, and kDebug has no row, so setting it ends in DF_RC_SETTING_NOT_FOUND.
const IntSetting<Probe> kProbeSettings[] = {
    {kVectorSize, &Probe::vectorSize, Rule::kPositive},
    {kSrcElementSize, &Probe::source, Rule::kTwoOrFour},
    {kDstElementSize, &Probe::destination, Rule::kTwoOrFour},
};

int probeSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<Probe>(e);
  ++p->changes;
  // An unset arrives as a record without a value; returning here keeps the field as it was.
  if (!hasValue(record)) return 0;
  // The string is accepted but not stored in the Probe; probeInit asks for it through
  // requireConfig.
  if (settingId(record) == kConfig) return 0;
  if (int rc = storeIntSetting(e, key, record, p, kProbeSettings); rc != 0) return rc;
  // The port sizes were worked out in probeInit from these fields, so a stored value calls for a
  // new init. A refused one has already returned above.
  return dfRequireInit(e);
}

int probeInit(DataFlow* e) {
  auto* p = privateOf<Probe>(e);
  // Must come before the ports are declared: an unset vectorSize is 0 and would give elements of 0
  // bytes.
  if (int rc = requireConfig(e, {"config", "vector-size"}); rc != 0) return rc;
  // An element is one whole vector in bytes: width 2 times vector-size 3 gives 6. With a source
  // width of 4 the input element grows to 12 while the output stays at 6.
  int rc = declarePort(e, DF_INPUT, "chan:0", p->source * p->vectorSize, 1, 8);
  if (rc == 0) rc = declarePort(e, DF_OUTPUT, "chan:1", p->destination * p->vectorSize, 1, 8);
  return rc;
}

// Copies 16-bit vectors; other widths have no variant.
int probePush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<Probe>(e);
  const uint32_t key = variantKey(static_cast<uint32_t>(p->source),
                                  static_cast<uint32_t>(p->destination), 0);
  switch (key) {
    case variantKey(2, 2, 0): {
      // Taking the smaller count keeps the copy inside both the input at hand and the room in the
      // output.
      size_t n = std::min(in[0].available, out[0].available);
      // The input's element size serves for both sides because this case is reached only when both
      // widths are 2.
      std::memcpy(out[0].data, in[0].data, n * static_cast<size_t>(in[0].elementSize));
      in[0].done = n;
      out[0].done = n;
      return 0;
    }
    default:
      return unsupportedVariant(e, key);
  }
}

// Pushed, but never moves anything.
int idlePush(DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }
int idleInit(DataFlow* e) {
  int rc = declarePort(e, DF_INPUT, "chan:0", 2, 1, 8);
  return rc != 0 ? rc : declarePort(e, DF_OUTPUT, "chan:1", 2, 1, 8);
}

// Passes objects through and notes their reference counts as it sees them.
std::vector<int32_t> g_seenCounts;
struct Pass {
  static constexpr const char* kTypeName = "kit-pass";
};
int passInit(DataFlow* e) {
  // Each element on these ports is a pointer to an object, not the object's bytes.
  const auto size = static_cast<int32_t>(sizeof(void*));
  int rc = declarePort(e, DF_INPUT, "chan:0", size, 1, 8, DF_PORT_FLAG_OBJECTS);
  return rc != 0 ? rc : declarePort(e, DF_OUTPUT, "chan:1", size, 1, 8, DF_PORT_FLAG_OBJECTS);
}
int passPush(DataFlow*, DataFlowPort* in, DataFlowPort* out) {
  size_t n = std::min(in[0].available, out[0].available);
  auto** from = static_cast<void**>(in[0].data);
  auto** to = static_cast<void**>(out[0].data);
  for (size_t k = 0; k < n; ++k) {
    g_seenCounts.push_back(rcRefCount(from[k]));
    // Only the pointer moves on, with no retain or release, so the reference held by the input
    // channel passes to the output channel.
    to[k] = from[k];
  }
  in[0].done = n;
  out[0].done = n;
  return 0;
}

class ElementKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installLayer();
    static const char* const kStringList[] = {"keyed/string", nullptr};
    ASSERT_EQ(registerType({kChannelCopyTest, "kit-probe", "first", "t2prb", createZeroed<Probe>,
                            ignoreStates, probeInit, probePush, probeSetting},
                           {{kConfig, kStringList},
                            {kVectorSize, nullptr},
                            {kSrcElementSize, nullptr},
                            {kDstElementSize, nullptr},
                            {kDebug, nullptr}}),
              0);
    // A name registered again keeps its first registration.
    ASSERT_EQ(registerType({kChannelCopyTest, "kit-probe", "second", "t2prb", createZeroed<Probe>,
                            ignoreStates, nullptr, idlePush, nullptr},
                           {}),
              0);
    // Reuses probeSetting and the Probe state, but its ports have a fixed 2-byte element and do
    // not depend on any setting.
    ASSERT_EQ(registerType({kChannelCopyTest, "kit-idle", "idle", "t2idl", createZeroed<Probe>,
                            ignoreStates, idleInit, idlePush, probeSetting},
                           {}),
              0);
    ASSERT_EQ(registerType({kChannelCopyTest, "kit-pass", "pass", "t2pas", createZeroed<Pass>,
                            ignoreStates, passInit, passPush, nullptr},
                           {}),
              0);
  }
  void SetUp() override {
    // The element name "k" is what makes the expected error texts begin with "task.k:".
    ASSERT_EQ(configure(task, wwe::testing::pipeline({{"kit-probe", "k"}})), 0) << task.text();
    probe = task.find("k");
    ASSERT_EQ(dfSetString(probe, "config", "x"), 0) << task.text();
    ASSERT_EQ(dfSetInt(probe, "vector-size", 3), 0) << task.text();
  }
  Task task;
  DataFlow* probe = nullptr;
};

TEST_F(ElementKit, SettingsAreDispatchedByCatalogueIdWithTheStandardTexts) {
  auto* p = privateOf<Probe>(probe);
  // SetUp has already gone through the setting handler, so the test compares against a snapshot
  // instead of zero.
  int before = p->changes;
  EXPECT_EQ(dfUnset(probe, "vector-size"), 0);  // a record without a value changes nothing
  EXPECT_EQ(p->changes, before + 1);
  EXPECT_EQ(p->vectorSize, 3);
  EXPECT_EQ(dfSetInt(probe, "debug", 1), DF_RC_SETTING_NOT_FOUND);
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(probe, "vector-size", 0), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.k: vector-size must be > 0, not 0.");
  EXPECT_EQ(p->vectorSize, 3);  // a refused value leaves the element unchanged
}

TEST_F(ElementKit, RulesWriteTheirLiteralTexts) {
  struct Case {
    Rule rule;
    double value;
    const char* text;
  } cases[] = {
      {Rule::kPositive, 0, "task.k: x must be > 0, not 0."},
      {Rule::kNonNegative, -1, "task.k: x must be >= 0, not -1."},
      {Rule::kAtLeastOne, 0, "task.k: x must be >= 1, not 0."},
      {Rule::kFlag, 2, "task.k: x must be 0 or 1, not 2."},
      {Rule::kTwoOrFour, 3, "task.k: x must be 2 or 4, not 3."},
      {Rule::kShift, 64, "task.k: x must be >=0 and < 64, not 64."},
      {Rule::kAtLeastOneReal, 0.5, "task.k: x must be >= 1, not 0.500000."},
      {Rule::kPositiveCount, -2, "task.k: x must be positive, not -2."},
      {Rule::kLargerThanZero, 0, "task.k: x must be larger than zero, not 0."},
      {Rule::kPositiveRealCount, -3, "task.k: x must be positive, not -3."},
      {Rule::kLargerThanZeroReal, 0, "task.k: x must be larger than zero, not 0.000000."},
      {Rule::kLargerThanZeroRealCount, -1, "task.k: x must be larger than zero, not -1."},
  };
  // Checks satisfies and validate on the same value so the two cannot drift apart. The number's
  // format belongs to the rule: kAtLeastOneReal prints 0.500000, yet kPositiveRealCount prints -3.
  for (const Case& c : cases) {
    EXPECT_FALSE(satisfies(c.rule, c.value)) << c.text;
    EXPECT_EQ(validate(probe, c.rule, "x", c.value), DF_RC_OUT_OF_RANGE);
    EXPECT_EQ(task.text(), c.text);
  }
  // 63 is the largest shift accepted, next to the refused 64 in the table.
  EXPECT_EQ(validate(probe, Rule::kShift, "x", 63), 0);
  EXPECT_EQ(validate(probe, Rule::kTwoOrFour, "x", 4), 0);
}

TEST_F(ElementKit, InitWithoutARequiredSettingNamesIt) {
  // Takes back what SetUp set; vector-size stays set, so "config" is the one name the error can
  // give.
  ASSERT_EQ(dfUnset(probe, "config"), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  EXPECT_EQ(task.text(), "task.k: Configuration for \"config\" not found.");
}

TEST_F(ElementKit, AVariantKeyWithoutAVariantFailsThePush) {
  ASSERT_EQ(dfSetInt(probe, "src-element-size", 4), 0);
  // With source width 4 an input element is 12 bytes, so 24 bytes make two whole elements and the
  // push has data when it meets the missing variant.
  RunResult r = run(task, std::string(24, 'a'));
  EXPECT_EQ(r.rc, DF_RC_FAILED);
  EXPECT_EQ(r.text, "task.k: 0420 flag combination is not supported.");
}

TEST_F(ElementKit, VectorsPassAndTheFirstRegistrationStays) {
  // Twelve bytes are two 6-byte vectors. Had the second registration won, its idlePush would have
  // passed nothing on.
  RunResult r = run(task, "abcdefghijkl");
  EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  EXPECT_EQ(r.output, "abcdefghijkl");
  size_t count = 0;
  const char** list = nullptr;
  ASSERT_EQ(dfQuery(probe, DF_QUERY_DESCRIPTION, &count, &list), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(list[0], "first");
  // The list returned by the query carries a reference that the caller has to release.
  rcRelease(list);
}

TEST_F(ElementKit, TheThirdIdlePushStopsTheRun) {
  Task idle;
  ASSERT_EQ(configure(idle, wwe::testing::pipeline({{"kit-idle", "i"}})), 0);
  RunResult r = run(idle, "abcd");
  EXPECT_EQ(r.rc, DF_RC_API_CHECK);
  EXPECT_NE(r.text.find("task.i did not process any data."), std::string::npos) << r.text;
}

// Objects handed through keep one reference (the channel's); chan-dup leaves two, one per
// sink; none outlives the task.
TEST_F(ElementKit, ObjectsPassedThroughKeepTheirReferenceCounts) {
  // The counter runs on across tests, so only the difference from this starting value is checked.
  long made = wwe::testing::madeObjects();
  {
    Task objects;
    Graph g = wwe::testing::pipeline({{"test-objects", "o"}, {"kit-pass", "p"}, {"kit-pass", "q"},
                                      {"test-object-sink", "s"}});
    ASSERT_EQ(configure(objects, g), 0) << objects.text();
    g_seenCounts.clear();
    RunResult r = run(objects, "0123456789");
    EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
    // Ten input bytes become ten objects, and each is seen once by "p" and once by "q": 20
    // entries, all with count 1.
    EXPECT_EQ(g_seenCounts, std::vector<int32_t>(20, 1));
  }
  {
    Task dup;
    Graph g;
    g.input("in").output("out");
    g.element("test-objects", "o").element("chan-dup", "d").element("kit-pass", "p");
    g.element("test-object-sink", "s").element("test-object-sink", "t");
    // Node 0 is the task and elements count from 1 in the order added. Output 0 of "d" goes
    // through "p" to "s", output 1 straight to "t".
    g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(2, 0, 3, 0).connect(2, 1, 5, 0);
    g.connect(3, 0, 4, 0);
    ASSERT_EQ(configure(dup, g), 0) << dup.text();
    DataFlow* d = dup.find("d");
    ASSERT_EQ(dfSetInt(d, "element-size", 0), 0);
    ASSERT_EQ(dfSetInt(d, "max-chunk", 4), 0);
    ASSERT_EQ(dfSetInt(d, "is-object", 1), 0);
    g_seenCounts.clear();
    RunResult r = run(dup, "0123456789");
    EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
    ASSERT_EQ(g_seenCounts.size(), 10u);
    // The count is 2 while both branches still hold the object and 1 once "t" has let go of its
    // reference before "p" looks.
    for (int32_t seen : g_seenCounts) EXPECT_TRUE(seen == 2 || seen == 1) << seen;
    EXPECT_EQ(g_seenCounts.front(), 2);
  }
  // Ten objects per run: chan-dup shares the objects it is given and makes no new ones.
  EXPECT_EQ(wwe::testing::madeObjects() - made, 20);
  // Holds only after the inner blocks have closed, since the tasks destroyed there may still own
  // channels with objects.
  EXPECT_EQ(wwe::testing::liveObjects(), 0);
}

}  // namespace
}  // namespace element_kit_test
