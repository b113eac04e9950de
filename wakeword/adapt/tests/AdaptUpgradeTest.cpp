// Stored objects of older versions: the layouts of every task-data and feature-configuration
// version, written by our own writer from the tests' task data and upgraded step by step into
// task data that creates a task; the steps that add enrollment parameters, the refusals, and
// user objects of every version.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/OldTaskData.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

using wwe::adapt::testing::OldRecordWriter;
using wwe::adapt::testing::readStored;
using wwe::adapt::testing::TaskDataParts;

using wwe::adapt::testing::climbTaskData;
// The task-data definition names come from one shared helper, so a version number is enough to
// choose the layout in the tests below.
const auto& taskName = wwe::adapt::testing::taskDataName;

// Looks up a container definition by name. It works only once wweAdaptInstall() has run, which the
// fixture's SetUp does before each test. A failed lookup is reported with the name, because
// several versions are looked up in loops.
const Cntr_Def* def(const std::string& name) {
  const Cntr_Def* found = nullptr;
  EXPECT_EQ(Cntr_DefFind(nullptr, name.c_str(), &found), 0) << name;
  return found;
}

// Reads field `index` of a record of `name` as a count, a pointer or a 16-bit value.
struct Fields {
  // The definition supplies each field's offset, so a record of an old version can be read without
  // a C++ structure for that version. The definition must be the one of the record's own version;
  // with another one the same index would land on different bytes.
  const Cntr_Def* d;
  const void* record;
  const unsigned char* at(uint32_t index) const { return static_cast<const unsigned char*>(record) + d->fields[index].offset; }
  // Copying the bytes out makes no assumption about the alignment or the declared type of the
  // memory the record lies in.
  uint32_t u32(uint32_t index) const { uint32_t v; std::memcpy(&v, at(index), 4); return v; }
  uint16_t u16(uint32_t index) const { uint16_t v; std::memcpy(&v, at(index), 2); return v; }
  template <typename T>
  const T* list(uint32_t index) const { const T* p; std::memcpy(&p, at(index), sizeof p); return p; }
};

// Frees a converted record in two steps: first what its fields point to, then the record itself.
// The order matters because Cntr_Free reads the pointers out of the record. The name must be that
// of the record's own version, since the layout decides which fields are lists to free. A null
// record is accepted.
void freeRecord(const std::string& name, void* record) {
  if (record == nullptr) return;
  Cntr_Free(nullptr, def(name), record);
  memFree(record);
}

class StoredUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installing comes first: def() and the stored records both depend on the registered
    // definitions.
    ASSERT_EQ(wweAdaptInstall(), 0);
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { Adapt_destroy(adapt); }

  // The parts' task data as a stored record of `version`, read back.
  CntrObject* stored(int version) {
    // The source data is in the current layout, version 11, and the first name selects the layout
    // to write. One set of parts can therefore stand for a stored object of any version. The
    // caller gives the returned object back with rcRelease().
    const std::string bytes = writer.record(taskName(version).c_str(), "adapt/taskDataTrig11", &parts.data);
    CntrObject* object = readStored(bytes);
    EXPECT_NE(object, nullptr);
    return object;
  }
  // An adaptation object without an error has a null text, which becomes an empty string here so
  // that it can be compared.
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  AdaptObject* adapt = nullptr;
  TaskDataParts parts;
  OldRecordWriter writer;
};

}  // namespace

TEST_F(StoredUpgrade, EveryVersionHasItsFieldCountAndTheFieldsTheChangesName) {
  // Indexed by version minus one: version 4, for example, is entry 3 and has 77 fields. An equal
  // count does not mean an equal layout, as versions 4 to 7 all have 77 fields but differ in
  // sub-definitions, which the table below checks.
  const uint32_t taskFields[] = {68, 73, 73, 77, 77, 77, 77, 81, 84, 86, 86};
  for (int v = 1; v <= 11; ++v) EXPECT_EQ(def(taskName(v))->fieldCount, taskFields[v - 1]) << v;
  const uint32_t featureFields[] = {4, 8, 10, 12, 14};
  for (int v = 1; v <= 5; ++v) {
    EXPECT_EQ(def("adapt/adaptFeatureObC" + std::to_string(v))->fieldCount, featureFields[v - 1]) << v;
  }
  // (version, field, the current field it carries or -1, its sub-definition when a list of records)
  const struct {
    int version;
    uint32_t field;
    int origin;
    const char* sub;
  } places[] = {
      {2, 16, 17, nullptr},                     // the 16-bit flag
      {2, 19, 20, nullptr}, {2, 20, 21, "adapt/adaptTxtToPhnC1"}, {2, 21, -1, nullptr}, {2, 22, -1, nullptr},
      {2, 38, 45, "adapt/adaptFeatureObC1"}, {3, 38, 45, "adapt/adaptFeatureObC2"},
      {4, 21, 26, nullptr}, {4, 24, 29, nullptr}, {4, 40, 45, "adapt/adaptFeatureObC3"},
      {4, 53, 58, nullptr}, {4, 54, 59, "adapt/adaptDiscrObC1"},
      {5, 34, 39, "usearch/searchfC15"}, {6, 34, 39, "usearch/searchfC16"}, {6, 40, 45, "adapt/adaptFeatureObC4"},
      {7, 40, 45, "adapt/adaptFeatureObC5"},
      {8, 21, 22, nullptr}, {8, 24, 25, nullptr}, {8, 52, 53, "adapt/adaptParamsTrig2"},
      {9, 4, 4, nullptr}, {9, 50, 50, nullptr}, {9, 82, 82, nullptr}, {9, 83, 83, "adapt/adaptOperatingPoint1"},
      {10, 84, 84, nullptr}, {10, 85, 85, "adapt/adaptEnrollCheckObC1"},
  };
  // Each row checks that an old field index leads to the right current one. In version 4 field 21
  // is current field 26, a shift of five, while in version 8 field 21 is current field 22, a shift
  // of one. An origin of -1 means that the old field has no current counterpart. Rows without a
  // sub-definition check the position alone.
  for (const auto& p : places) {
    EXPECT_EQ(adaptStoredFieldOrigin(taskName(p.version).c_str(), p.field), p.origin) << p.version << ":" << p.field;
    if (p.sub != nullptr) EXPECT_STREQ(def(taskName(p.version))->fields[p.field].sub, p.sub) << p.version << ":" << p.field;
  }
  // Version 1 has parameters, NNSV parameters and noise waves of the first kinds.
  EXPECT_STREQ(def(taskName(7))->fields[48].sub, "adapt/adaptParamsTrig1");
  // The definition looked up here is that of version 7, whose lists still use the first kinds; the
  // version 8 row in the table already names adapt/adaptParamsTrig2.
  EXPECT_STREQ(def(taskName(7))->fields[50].sub, "adapt/adaptParamsNnsv1");
  EXPECT_STREQ(def(taskName(7))->fields[76].sub, "adapt/adaptNoiseWave1");
}

TEST_F(StoredUpgrade, AVersionOneRecordPassesAllTenStepsAndCreatesATask) {
  // Fourteen entries let both growing steps show in the result: version 1 to 2 makes them 19, and
  // version 8 to 9 makes them 23.
  parts.data.enrollParamCount = 14;
  // The length counts the terminator, so "ign" has 4. This text is what makes svMethod come out as
  // 1 below.
  parts.adaptParams.text3Length = 4, parts.adaptParams.text4 = const_cast<char*>("ign");
  CntrObject* v1 = stored(1);
  ASSERT_NE(v1, nullptr);
  // The packed form holds the content of the record and of what it points to, so comparing it
  // before and after the climb shows a change at any depth, not just in the top-level fields.
  const std::string before = wwsearch::testing::packRecord(taskName(1).c_str(), v1->data);
  auto* current = static_cast<AdaptTaskDataTrig*>(climbTaskData(adapt, 1, v1->data));
  ASSERT_NE(current, nullptr) << lastError();
  EXPECT_EQ(wwsearch::testing::packRecord(taskName(1).c_str(), v1->data), before);  // the input is not changed
  // The stored object is released before the result is examined, so the checks below also depend
  // on the result not pointing into its input.
  rcRelease(v1);

  EXPECT_STREQ(current->taskId, "wake-task");
  EXPECT_EQ(current->svMethod, 1);  // the first parameter record has its text at field 4
  ASSERT_EQ(current->enrollParamCount, 23u);
  // The 14 stored values survive as 0, 10, ... 130. Entry 15 is the 3 among the five entries added
  // by the first step (0, 3, 0, 0, 0 at 14 to 18), and the closing -1 at entry 22 comes from the
  // step to version 9.
  for (int k = 0; k < 14; ++k) EXPECT_EQ(current->enrollParams[k], k * 10) << k;
  EXPECT_EQ(current->enrollParams[15], 3);
  EXPECT_EQ(current->enrollParams[22], -1);
  ASSERT_EQ(current->featureConfigCount, 1);
  // The current field is a 16-bit integer and the MFCC configuration holds a float, so the
  // expected value is cut the same way as the conversion cuts it.
  EXPECT_EQ(current->featureConfig[0].framePeriodMs, static_cast<int16_t>(parts.config.imfccdd->framePeriodMs));
  EXPECT_EQ(current->featureConfig[0].sampleRate, parts.config.imfccdd->sampleRate);
  EXPECT_EQ(current->featureConfig[0].contextCount, 0);
  ASSERT_EQ(current->noiseWaveCount, 2u);
  EXPECT_EQ(current->noiseWaves[0].reverbCount, 0u);  // version 1 had no reverberations
  EXPECT_EQ(current->noiseWaves[0].sampleCount, 100u);
  ASSERT_EQ(current->searchCount, 1);
  EXPECT_EQ(current->searches[0].stateCount, parts.search->stateCount);
  EXPECT_EQ(current->operatingPointCount, 0);

  // Climbing is only useful if the result is complete enough to run, so the upgraded data must
  // also pass task creation. Creation does not take the data over: the test frees it itself
  // afterwards.
  AdaptTaskData pair{ADAPT_TASK_TRIG, current};
  EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "old", &pair), 0) << lastError();
  EXPECT_EQ(taskDataTrigFree(current), 0);
}

TEST_F(StoredUpgrade, EnrollmentParametersGrowInTheirTwoSteps) {
  // Version 1 to 2: five more entries, 14-18 as far as the list reaches; more than 22 is refused.
  const struct {
    uint32_t count;
    uint32_t expected;  // 0: refused
  } firstStep[] = {{14, 19}, {10, 15}, {0, 5}, {22, 27}, {23, 0}};
  // The step adds five entries to whatever is there: 14 become 19 and 0 become 5. The last
  // accepted count is 22, giving 27; with 23 the sum is 28 and the step is refused.
  for (const auto& c : firstStep) {
    parts.data.enrollParamCount = c.count;
    CntrObject* v1 = stored(1);
    ::testing::internal::CaptureStdout();
    void* v2 = Adapt_taskDataConvert1to2(adapt, v1->data);
    // The capture ends before the first check, so the text of a failing check is not swallowed.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    rcRelease(v1);
    if (c.expected == 0) {
      EXPECT_EQ(v2, nullptr);
      // The stored error is the short text; the counts appear in the printed line alone, although
      // verbosity is 0. The 28 there is 23 stored entries plus 5.
      EXPECT_EQ(lastError(), "Error: internal error converting enrollment parameters");
      EXPECT_EQ(printed, "Error: internal error converting enrollment parameters: have 28 parameters, expected 23\n");
      continue;
    }
    ASSERT_NE(v2, nullptr) << c.count;
    const Fields f{def(taskName(2)), v2};
    // This has to stop the test on a mismatch, because the loop below reads as many values as
    // expected.
    ASSERT_EQ(f.u32(43), c.expected);
    const auto* values = f.list<int32_t>(44);
    const int32_t added[] = {0, 3, 0, 0, 0};
    for (uint32_t k = 0; k < c.expected; ++k) {
      // The five added values win over stored ones at entries 14 to 18. With 22 stored entries, 14
      // to 18 become 0, 3, 0, 0, 0, entries 19 to 21 keep 190 to 210, and 22 to 26 are 0. With 10
      // stored entries, 10 to 14 are all 0, and the list ends before the 3 would come.
      const int32_t want = k >= 14 && k < 19 ? added[k - 14] : k < c.count ? static_cast<int32_t>(k * 10) : 0;
      EXPECT_EQ(values[k], want) << c.count << ":" << k;
    }
    EXPECT_EQ(f.u16(16), 0);  // no text in the parameter record
    freeRecord(taskName(2), v2);
  }

  // Version 8 to 9: 23 entries ending 0, 0, -1; a kind code 0 and no operating points.
  for (uint32_t count : {20u, 23u, 3u}) {
    parts.data.enrollParamCount = count;
    CntrObject* v8 = stored(8);
    void* v9 = Adapt_taskDataConvert8to9(adapt, v8->data);
    rcRelease(v8);
    ASSERT_NE(v9, nullptr) << lastError();
    const Fields f{def(taskName(9)), v9};
    EXPECT_EQ(f.u16(4), 0);
    EXPECT_EQ(f.u16(82), 0);
    EXPECT_EQ(f.list<void>(83), nullptr);
    ASSERT_EQ(f.u32(50), 23u);
    const auto* values = f.list<int32_t>(51);
    for (uint32_t k = 0; k < 20; ++k) EXPECT_EQ(values[k], k < count ? static_cast<int32_t>(k * 10) : 0) << k;
    EXPECT_EQ(values[20], 0);
    EXPECT_EQ(values[21], 0);
    EXPECT_EQ(values[22], -1);
    freeRecord(taskName(9), v9);
  }
}

TEST_F(StoredUpgrade, VersionTenWithPcaOrContinuousAdaptationIsRefused) {
  AdaptContAdapt contAdapt{};
  const struct {
    uint16_t pca, contAdapt;
    const char* error;  // nullptr: converts
  } cases[] = {
      {1, 0, "Error: can't convert task data 10 object for PCA"},
      {0, 1, "Error: can't convert task data 10 object for contAdapt"},
      {0, 0, nullptr},
  };
  for (const auto& c : cases) {
    parts.data.pcaCount = c.pca;
    // Count and pointer are set together, so the record written for version 10 is consistent in
    // each case.
    parts.data.contAdaptCount = c.contAdapt, parts.data.contAdapt = c.contAdapt > 0 ? &contAdapt : nullptr;
    adaptObjectClear(adapt);
    CntrObject* v10 = stored(10);
    void* v11 = Adapt_taskDataConvert10to11(adapt, v10->data);
    rcRelease(v10);
    if (c.error != nullptr) {
      EXPECT_EQ(v11, nullptr);
      EXPECT_EQ(lastError(), c.error);
    } else {
      ASSERT_NE(v11, nullptr) << lastError();
      // Version 11 is the current layout, so the result can be read through the current structure
      // and freed with taskDataTrigFree() instead of the generic record functions.
      EXPECT_EQ(static_cast<AdaptTaskDataTrig*>(v11)->pcaCount, 0);
      EXPECT_EQ(taskDataTrigFree(v11), 0);
    }
  }
  EXPECT_EQ(Adapt_taskDataConvert3to4(adapt, nullptr), nullptr);
}

TEST_F(StoredUpgrade, FeatureConfigurationsClimbToVersionFive) {
  // Version 1 takes its frame period toward zero and its rate from the MFCC configuration.
  ImfccddC* mfcc = parts.config.imfccdd;
  const struct {
    float period;
    int16_t expected;
  } periods[] = {{10.7f, 10}, {-3.9f, -3}, {25.0f, 25}};
  // The fraction is dropped, not rounded: 10.7 gives 10, and -3.9 gives -3 where rounding down
  // would give -4.
  for (const auto& p : periods) {
    mfcc->framePeriodMs = p.period;
    mfcc->sampleRate = 8000;
    void* c1 = writer.build("adapt/adaptFeatureObC1", "adapt/adaptFeatureObC5", &parts.config);
    void* config = nullptr;
    void* next = nullptr;
    for (int v = 1; v < 5; ++v) {
      // The first pass converts the built version 1 record; each later pass converts the result of
      // the pass before.
      ASSERT_EQ(adaptFeatureObCConvert(adapt, v, config != nullptr ? config : c1, &next), 0) << lastError();
      // At this point config is still the input of the step, so it has version v and must be freed
      // under that name. It is freed only after the step has used it. The record built by the
      // writer is not freed here.
      if (config != nullptr) freeRecord("adapt/adaptFeatureObC" + std::to_string(v), config);
      config = next;
    }
    // After the step from 4 to 5 the record has the current layout and can be read through the
    // current structure.
    auto* c5 = static_cast<AdaptFeatureObC*>(config);
    EXPECT_EQ(c5->framePeriodMs, p.expected);
    EXPECT_EQ(c5->sampleRate, 8000);
    EXPECT_EQ(c5->imfccddCount, 1);
    EXPECT_EQ(c5->fbankCount + c5->pmvdrCount + c5->modfeatureCount + c5->contextCount, 0);
    freeRecord("adapt/adaptFeatureObC5", config);
  }

  // Without an MFCC configuration there is nothing to take them from.
  AdaptFeatureObC empty{};
  void* c1 = writer.build("adapt/adaptFeatureObC1", "adapt/adaptFeatureObC5", &empty);
  // The output starts out non-null, so the check below proves that a failing step clears it and
  // does not merely leave it alone.
  void* out = &empty;
  EXPECT_EQ(adaptFeatureObCConvert(adapt, 1, c1, &out), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lastError(), "Error: can't convert feature configuration 1 object without MFCC configuration");
  // Version 5 is the last one, so there is no step that starts from it. The version number alone
  // decides this refusal.
  EXPECT_EQ(adaptFeatureObCConvert(adapt, 5, c1, &out), ADAPT_ERROR_ARGUMENT);
}

namespace {

// Builds a user on the stack whose name points at the given string, so such a user must not be
// passed to a function that frees it. The name length counts the terminator: "ann" has 4.
AdaptTriggerUser3 userNamed(const char* name) {
  AdaptTriggerUser3 user{};
  user.used = 1;
  user.nameLength = static_cast<uint16_t>(std::strlen(name) + 1);
  user.name = const_cast<char*>(name);
  user.taskCrc = 0xabcd;
  return user;
}

}  // namespace

TEST_F(StoredUpgrade, UserObjectsClimbOneStepAtATime) {
  // No users, from every version.
  AdaptUserObject none{0, nullptr};
  AdaptUserObject* o2 = Adapt_userObjectConvert1to2(adapt, &none);
  AdaptUserObject* o3 = Adapt_userObjectConvert2to3(adapt, o2);
  AdaptUserObject* o4 = Adapt_userObjectConvert3to4(adapt, o3);
  AdaptUserObject* o5 = Adapt_userObjectConvert4to5(adapt, o4);
  AdaptUsers* o6 = Adapt_userObjectConvert5to6(adapt, o5);
  ASSERT_NE(o6, nullptr);
  EXPECT_EQ(o6->count, 0);
  // A step leaves its input to the caller, so each intermediate object is destroyed here, by the
  // function of its own version. The sum lets one check cover five return codes.
  EXPECT_EQ(Adapt_userObjectDestroy2(o2) + Adapt_userObjectDestroy3(o3) + Adapt_userObjectDestroy4(o4) +
                Adapt_userObjectDestroy5(o5) + Adapt_userObjectDestroy(o6),
            0);

  // Two users of version 3 reach version 6 in three steps.
  AdaptTriggerUser3 users[] = {userNamed("ann"), userNamed("bo")};
  AdaptUserObject three{2, users};
  o4 = Adapt_userObjectConvert3to4(adapt, &three);
  o5 = Adapt_userObjectConvert4to5(adapt, o4);
  o6 = Adapt_userObjectConvert5to6(adapt, o5);
  ASSERT_NE(o6, nullptr) << lastError();
  ASSERT_EQ(o6->count, 2);
  EXPECT_STREQ(o6->users[1].name, "bo");
  EXPECT_EQ(o6->users[0].taskCrc, 0xabcdu);
  EXPECT_EQ(Adapt_userObjectDestroy4(o4) + Adapt_userObjectDestroy5(o5) + Adapt_userObjectDestroy(o6), 0);

  // A user that cannot be converted stops the step; the users converted before it are freed.
  users[1].searchCount = 2;
  EXPECT_EQ(Adapt_userObjectConvert3to4(adapt, &three), nullptr);
  EXPECT_EQ(lastError(), "Error: converting user 3 to 4, numSearchfC > 0");
  EXPECT_EQ(Adapt_userObjectConvert3to4(adapt, nullptr), nullptr);
  EXPECT_EQ(lastError(), "Error: can't convert user object 3 -> 4");
  ::testing::internal::CaptureStdout();
  // This function has no adaptation object to keep an error text in, so the message goes to
  // standard output and is captured there.
  EXPECT_EQ(Adapt_userObjectDestroy3(nullptr), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "called Adapt_userObjectDestroy3() with NULL pointer(s)\n");
}
