// The adaptation object: task list, enrollment IDs, callbacks, destroy, and the task
// parameters read and written by ID.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "wakeword/adapt/tests/ShellTask.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

// Copies the values into storage from memAlloc, because the result is handed to a task that
// Adapt_destroy later tears down; an array from new would not match that allocator.
template <typename T>
T* heapArray(std::initializer_list<T> values) {
  auto* out = static_cast<T*>(memAlloc(values.size() * sizeof(T)));
  std::copy(values.begin(), values.end(), out);
  return out;
}

// Allocates one record for a task to own and value-initialises it, so counts that fill does not
// set are 0 and pointers are null.
template <typename T>
T* heapRecord() {
  auto* out = static_cast<T*>(memAlloc(sizeof(T)));
  *out = T{};
  return out;
}

// An object with task "full" (every place filled by hand) and task "bare" (nothing but its name).
class AdaptParams : public ::testing::Test {
 protected:
  // The order matters: "full" becomes entry 0, which both fill and full() rely on, and "bare"
  // becomes entry 1.
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    wwe::adapt::testing::addShellTask(adapt, "full");
    wwe::adapt::testing::addShellTask(adapt, "bare");
    fill(adapt->tasks[0].task);
  }
  // The return code is checked here as well, so each test also proves that a hand-filled task,
  // including lists replaced by a set call, can be destroyed.
  void TearDown() override { EXPECT_EQ(Adapt_destroy(adapt), 0); }

  // Stores raw fixed-point values whose scaled readings are easy to recognise: 16000 * 512 reads
  // as 16000, and 2048 in Q12 reads as 0.5. Each count has to match the length of its array, since
  // the getters use the counts to decide whether a place exists.
  static void fill(AdaptTask* t) {
    t->objectVersion = 900;
    t->recogCount = 1;
    t->recogs = heapRecord<AdaptRecog>();
    AdaptRecog& r = *t->recogs;
    r.recogType = 2, r.svMethod = 3;
    r.featureCount = 1, r.features = heapRecord<AdaptFeatureOb>();
    r.features->kind = 1, r.features->sampleRateQ9 = 16000 * 512, r.features->framePeriodQ9 = 10 * 512;
    // With these entries, s0 = -64 gives exp(-64/32) = exp(-2), s2 = 320 gives 320/32 = 10, and s6
    // = 4096 gives 4096/8192 = 0.5.
    r.searchParamCount = 7, r.searchParams = heapArray<int32_t>({-64, 32, 320, 5, 7, -3, 4096});
    r.phoneParamCount = 5, r.phoneParams = heapArray<uint32_t>({512, 0, 32, 9, 11});
    t->adaptParamCount = 1, t->adaptParams = heapRecord<AdaptParamsTrig>();
    t->adaptParams->learnRateAcross = 2048, t->adaptParams->durMinFactor = 256;
    t->adaptParams->enableThreads = 1, t->adaptParams->paramAOffset = -3;
    t->nnsvCount = 1, t->nnsv = heapRecord<AdaptParamsNnsv>();
    t->nnsv->svDiff = 512, t->nnsv->learnRate = 250;
    t->enrollSettingsCount = 1, t->enrollSettings = heapRecord<AdaptTriggerEnrollSettings>();
    AdaptTriggerEnrollSettings& e = *t->enrollSettings;
    // Fifteen values are enough for e14 but not for e17, so the same list exercises both present
    // and absent places.
    e.valueCount = 15;
    e.values = static_cast<int32_t*>(memAlloc(15 * sizeof(int32_t)));
    // Each value is ten times its position, so a wrong read shows which entry was taken: 80 can
    // only be e8.
    for (int k = 0; k < 15; ++k) e.values[k] = 10 * k;
    // Thresholds are fractions, here 1/7 and 2/8. Having only two of them leaves the IDs of later
    // thresholds without a place.
    e.thresholdCount = 2, e.numerators = heapArray<int32_t>({1, 2}), e.denominators = heapArray<int32_t>({7, 8});
    e.phraseQuality = 2048;
    t->contAdaptCount = 1, t->contAdapt = heapRecord<AdaptContAdapt>();
    AdaptContAdapt& ca = *t->contAdapt;
    ca.operatingPoint = 3;
    ca.paramCount = 1, ca.params = heapRecord<AdaptContAdaptParams>();
    ca.params->maxPoolSize = 40, ca.params->evalThresholdCount = 2;
    ca.params->evalThresholds = heapArray<int16_t>({100, 200});
    ca.pcaCount = 1, ca.pca = heapRecord<AdaptPca>();
    ca.pca->paramCount = 1, ca.pca->params = heapRecord<AdaptPcaParams>();
    ca.pca->params->dimension = 12;
  }

  AdaptTask* full() { return adapt->tasks[0].task; }

  AdaptObject* adapt = nullptr;
};

// One read: the task and ID asked for, whether hidden parameters may be found, and the expected
// return code and value. The value is checked for failures too.
struct GetCase {
  const char* task;
  int32_t id;
  int includeHidden;
  int code;
  double value;
};

// Absent places have three outcomes that must stay distinct: code 7 when the parameter is not
// found, code 6 when the recogniser is missing, and code 0 with the unset value for optional parts
// such as the thread count.
TEST_F(AdaptParams, ReadsEveryPlaceWithItsScalingAndAbsentPlacesAsSpecified) {
  const double unset = ADAPT_PARAM_UNSET;
  const GetCase cases[] = {
      {"full", 1, 0, 0, 1.0},                 // recogType 2, less 1
      {"full", 2, 0, 0, 900.0},
      {"full", 3, 0, 0, 3.0},
      {"full", 5, 0, 0, 16000.0},              // /512
      {"full", 6, 0, 0, 10.0},
      {"full", 7, 0, 0, 0.0},                  // e17 needs 18 values
      {"full", 10, 0, 0, 3.0},                 // a 15-value list: the default 3
      {"full", 12, 0, 7, unset},               // hidden
      {"full", 12, 1, 0, std::exp(-2.0)},      // exp(s0/32)
      {"full", 14, 1, 0, 10.0},                // s2/32
      {"full", 18, 0, 0, 0.5},                 // s6/8192
      {"full", 21, 1, 0, 0.5},                 // Q12
      {"full", 30, 0, 0, -3.0},
      {"full", 35, 1, 0, 0.5},                 // /512
      {"full", 43, 0, 0, 1.0},
      {"full", 44, 1, 0, 10.0},                // 10^(p0/512)
      {"full", 49, 1, 0, 50.0},                // e5
      {"full", 52, 0, 0, 80.0},                // e8
      {"full", 53, 0, 0, 140.0},               // e14
      {"full", 55, 1, 0, 0.25},                // /1000
      {"full", 61, 1, 0, 0.5},                 // /1024
      {"full", 62, 0, 0, 0.5},                 // Q12
      {"full", 63, 0, 0, 1.0f / 7.0f},         // float division
      {"full", 64, 0, 0, 0.25},
      {"full", 65, 0, 7, unset},               // only two thresholds
      {"full", 75, 0, 0, 1.0},
      {"full", 76, 1, 0, 12.0},
      {"full", 96, 0, 0, 40.0},
      {"full", 101, 0, 0, 100.0 / 1024.0},
      {"full", 103, 0, 0, 0.0},
      {"full", 104, 0, 0, 3.0},
      {"full", 0, 1, 7, unset},
      {"full", 105, 1, 7, unset},
      {"bare", 1, 0, 6, unset},                // no recogniser
      {"bare", 2, 0, 0, 0.0},
      {"bare", 10, 0, 0, 3.0},
      {"bare", 30, 0, 7, unset},               // no adaptation parameters
      {"bare", 43, 0, 0, unset},               // absent: success with the value unset
      {"bare", 54, 1, 0, unset},
      {"bare", 61, 1, 0, unset},
      {"bare", 75, 0, 0, unset},
      {"bare", 96, 0, 0, unset},
      {"bare", 103, 0, 0, 0.0},
      {"bare", 104, 0, 0, unset},
      {"none", 2, 0, 7, unset},
  };
  for (const GetCase& c : cases) {
    // The start value 123 matches no expected result, so the comparison also proves that the
    // output is written on every path, failures included.
    float value = 123.0f;
    ::testing::internal::CaptureStdout();
    const int code = taskGet(adapt, c.task, c.id, &value, c.includeHidden);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string at = std::string(c.task) + " ID " + std::to_string(c.id);
    EXPECT_EQ(code, c.code) << at;
    EXPECT_FLOAT_EQ(value, static_cast<float>(c.value)) << at;
    // Not found is printed whatever the verbosity (it is 0 here).
    const std::string line = "Error finding parameter " + std::to_string(c.id) + "\n";
    // All other cases must print nothing, which includes code 6: that error is kept in lastError
    // but stays silent at verbosity 0.
    EXPECT_EQ(printed, c.code == 7 ? line : "") << at;
    if (c.code == 7) EXPECT_STREQ(adapt->lastError, "taskGet: parameter not found") << at;
    if (c.code == 6) EXPECT_STREQ(adapt->lastError, "taskGet: recognizer is NULL") << at;
  }
  float value = 0;
  // The public call has no flag for hidden parameters, so ID 12 is not found here although the
  // table reads it with includeHidden set.
  EXPECT_EQ(Adapt_taskGet(adapt, "full", 12, &value), 7);
  EXPECT_EQ(Adapt_taskGet(nullptr, "full", 2, &value), 6);
  EXPECT_EQ(Adapt_taskGet(adapt, nullptr, 2, &value), 6);
}

// One store followed by an optional read. An id2 of 0 skips the read, which suits refused stores;
// the NaN case still reads back, to see what a refusal leaves behind.
struct SetCase {
  int32_t id;
  float x;
  int code;
  int32_t id2;      // read back (0: no read)
  double expected;  // as read
};

// The cases run in order on one object, so later results build on earlier ones, and the raw checks
// after the loop see the last value stored in each place. The rounding rule depends on the ID:
// -2.5 becomes -2 for ID 16 (-2.5 + 0.5) but -3 for ID 17. Storing 70000 for ID 75 keeps 70000 -
// 65536 = 4464.
TEST_F(AdaptParams, StoresWithTheRoundingRulesAndRefusesWhatCannotBeSet) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const SetCase cases[] = {
      {1, 1.0f, 11, 0, 0}, {2, 1.0f, 11, 0, 0}, {4, 1.0f, 11, 0, 0}, {6, 1.0f, 11, 0, 0},
      {3, 1.0f, 7, 0, 0},  {12, 1.0f, 7, 0, 0}, {7, 1.0f, 7, 0, 0},  // e17 needs 18 values
      {15, 2.5f, 0, 15, 3.0},              // half-up
      {16, -2.5f, 0, 16, -2.0},            // half-up converts toward zero
      {17, -2.5f, 0, 17, -3.0},            // half-away
      {18, 0.25f, 0, 18, 0.25},            // x 8192, half-away
      {15, 1e30f, 0, 15, 2147483647.0},    // saturated, not undefined
      {30, -1.5f, 0, 30, -2.0},
      {52, 7.9f, 0, 52, 7.0},              // toward zero
      {53, -4.7f, 0, 53, -4.0},
      {62, 0.25f, 0, 62, 0.25},
      {63, 0.5f, 0, 63, 4.0f / 7.0f},      // 3.5 + 0.5 toward zero: 4
      {75, 70000.0f, 0, 75, 4464.0},       // the low 16 bits
      {75, -5.0f, 0, 75, 0.0},             // negative stores 0
      {75, nan, 5, 75, 0.0},
      {96, 41.4f, 0, 96, 41.0},
      {101, 0.25f, 0, 101, 0.25},          // a one-element list holding 256
      {104, 2.4f, 0, 104, 2.0},
      {66, 1.0f, 7, 0, 0},                 // only two thresholds
      {105, 1.0f, 7, 0, 0},
  };
  for (const SetCase& c : cases) {
    const std::string at = "ID " + std::to_string(c.id) + " = " + std::to_string(c.x);
    EXPECT_EQ(Adapt_taskSet(adapt, "full", c.id, c.x), c.code) << at;
    if (c.id2 == 0) continue;
    float value = 0;
    // Reads with hidden parameters included, so that a settable ID can be checked whatever its
    // visibility.
    ASSERT_EQ(taskGet(adapt, "full", c.id2, &value, 1), 0) << at;
    EXPECT_FLOAT_EQ(value, static_cast<float>(c.expected)) << at;
  }
  // Raw values show what was really stored: 0.5 * 7 + 0.5 = 4 for the numerator, while its
  // denominator stays 7.
  EXPECT_EQ(full()->enrollSettings->numerators[0], 4);
  // The set call replaced the two-entry list {100, 200} by a single entry, 0.25 * 1024 = 256. The
  // count is asserted first because the next line indexes the list.
  ASSERT_EQ(full()->contAdapt->params->evalThresholdCount, 1);
  EXPECT_EQ(full()->contAdapt->params->evalThresholds[0], 256);
  // 0.25 * 8192 = 2048.
  EXPECT_EQ(full()->recogs->searchParams[6], 2048);

  // Places that are missing on the bare task.
  EXPECT_EQ(Adapt_taskSet(adapt, "bare", 15, 1.0f), 6);
  EXPECT_STREQ(adapt->lastError, "taskSet: recognizer is NULL");
  // Reading ID 96 on this task succeeds with the unset value, but a store has nowhere to go and
  // fails with 6. ID 30 answers 7 for both reading and storing.
  EXPECT_EQ(Adapt_taskSet(adapt, "bare", 96, 1.0f), 6);
  EXPECT_EQ(Adapt_taskSet(adapt, "bare", 30, 1.0f), 7);
  EXPECT_STREQ(adapt->lastError, "taskSet: parameter not found");
  EXPECT_EQ(Adapt_taskSet(adapt, "none", 15, 1.0f), 7);
  EXPECT_EQ(Adapt_taskSet(nullptr, "full", 15, 1.0f), 6);
}

// Checks names at both ends of the ID range and inside it, the null result just outside it, and
// that the visibility output may be null.
TEST(AdaptParamNames, EveryIdHasItsNameAndVisibility) {
  int hidden = -1;
  EXPECT_STREQ(adaptParamName(1, &hidden), "ADAPT_MODEL_TYPE");
  EXPECT_EQ(hidden, 0);
  EXPECT_STREQ(adaptParamName(8, &hidden), "ADAPT_USE_SIDE_STATES");
  EXPECT_EQ(hidden, 1);
  EXPECT_STREQ(adaptParamName(63, nullptr), "ADAPT_CHECK_TRIGGER_ENERGY_MIN");
  EXPECT_STREQ(adaptParamName(74, nullptr), "ADAPT_CHECK_TRIGGER_SPOT");
  EXPECT_STREQ(adaptParamName(75, nullptr), "ADAPT_NUM_THREADS");
  EXPECT_STREQ(adaptParamName(104, &hidden), "ADAPT_CA_OPERATING_POINT");
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(adaptParamName(0, nullptr), nullptr);
  EXPECT_EQ(adaptParamName(105, nullptr), nullptr);
  int hiddenCount = 0;
  for (int id = 1; id <= ADAPT_PARAM_COUNT; ++id) {
    ASSERT_NE(adaptParamName(id, &hidden), nullptr);
    // Adding the flags up works because each is expected to be 0 or 1.
    hiddenCount += hidden;
  }
  // The total catches a single parameter whose visibility changes by accident; two opposite
  // changes would cancel out.
  EXPECT_EQ(hiddenCount, 61);
}

// The two callbacks exist to be told apart by address when one registration replaces the other;
// their return values are not checked.
int progressA(void*, const void*) { return 1; }
int progressB(void*, const void*) { return 0; }

// One object passes through all the steps, so each block starts from the tasks, counts and
// callbacks left by the block before it. Steps inserted in the middle can change the indexes and
// counts expected further down.
TEST(AdaptObjectTasks, ListNamesIdsCallbacksAndDestroy) {
  AdaptObject* adapt = nullptr;
  EXPECT_EQ(Adapt_create(nullptr), 6);
  ASSERT_EQ(Adapt_create(&adapt), 0);
  EXPECT_EQ(adapt->verbosity, 1);
  // A new object has verbosity 1, which prints errors; 0 keeps the deliberate failures below
  // quiet.
  adapt->verbosity = 0;

  // Names are unique; unknown types leave the list alone.
  wwe::adapt::testing::TaskDataParts parts;
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "a", &parts.pair), 0);
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "b", &parts.pair), 0);
  EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "a", &parts.pair), 8);
  EXPECT_STREQ(adapt->lastError, "task with identical name already created");
  // The stored length counts the terminating zero.
  EXPECT_EQ(adapt->errorLength, std::strlen(adapt->lastError) + 1);
  // The type is refused with code 4 even though the data is null, and the task count checked below
  // stays at 2.
  EXPECT_EQ(Adapt_taskCreate(adapt, 2, "c", nullptr), 4);
  EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, nullptr, nullptr), 6);
  EXPECT_EQ(adapt->taskCount, 2);
  int32_t index = 0, type = 0;
  EXPECT_EQ(adaptTaskFind(adapt, "b", &index, &type), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(type, ADAPT_TASK_TRIG);
  EXPECT_EQ(adaptTaskFind(adapt, "zz", &index, &type), 7);
  // A failed search overwrites the index with -1, so the 1 from the earlier success cannot be
  // taken for a result.
  EXPECT_EQ(index, -1);
  EXPECT_STREQ(adapt->lastError, "task with name 'zz' not found");
  EXPECT_EQ(adaptTaskFind(adapt, "b", nullptr, &type), 6);

  // An empty first entry is taken again.
  sharedDataRemoveTask(adapt, 0);
  taskDestroy(adapt, adapt->tasks[0].task);
  // Clearing the entry removes the pointer to the destroyed task, which Adapt_destroy would
  // otherwise free again, and marks the place as free for the next create.
  adapt->tasks[0] = AdaptTaskEntry{};
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "c", &parts.pair), 0);
  // The count stays at 2 because "c" took over the emptied place instead of being appended.
  EXPECT_EQ(adapt->taskCount, 2);
  EXPECT_STREQ(adapt->tasks[0].task->name, "c");
  float threads = 0;
  EXPECT_EQ(Adapt_taskGet(adapt, "c", 2, &threads), 0);

  // Enrollment IDs wrap from the largest int32 to 0.
  adapt->nextEnrollmentId = INT32_MAX - 1;
  int32_t id = 0;
  adaptTakeEnrollmentId(adapt, &id);
  EXPECT_EQ(id, INT32_MAX - 1);
  adaptTakeEnrollmentId(adapt, &id);
  EXPECT_EQ(id, INT32_MAX);
  adaptTakeEnrollmentId(adapt, &id);
  EXPECT_EQ(id, 0);
  adaptTakeEnrollmentId(adapt, &id);
  EXPECT_EQ(id, 1);

  // One entry per callback ID, the last one set.
  int first = 0, second = 0;
  EXPECT_EQ(Adapt_callbackSet(adapt, ADAPT_CALLBACK_PROGRESS, &first, progressA), 0);
  EXPECT_EQ(Adapt_callbackSet(adapt, ADAPT_CALLBACK_PROGRESS, &second, progressB), 0);
  // Setting a callback on a null object returns 0, unlike the task calls, which return 6.
  EXPECT_EQ(Adapt_callbackSet(nullptr, 0, nullptr, nullptr), 0);
  // The second registration replaced both context and function in the existing entry, so the count
  // is still 1.
  ASSERT_EQ(adapt->callbackCount, 1);
  EXPECT_EQ(adapt->callbacks[0].context, &second);
  EXPECT_EQ(adapt->callbacks[0].function, &progressB);

  // An entry of unknown type stops the destroy and keeps the object; the tasks destroyed
  // before it are empty entries, so destroying again frees only what is left (ASan checks).
  adapt->tasks = static_cast<AdaptTaskEntry*>(memRealloc(adapt->tasks, 3 * sizeof(AdaptTaskEntry)));
  // Moves "b" to the last place. The next line overwrites the old entry, so the task has a single
  // owner and is freed once.
  adapt->tasks[2] = adapt->tasks[1];
  adapt->tasks[1] = AdaptTaskEntry{9, nullptr};
  adapt->taskCount = 3;
  EXPECT_EQ(Adapt_destroy(adapt), 4);
  EXPECT_EQ(adapt->tasks[0].type, ADAPT_TASK_EMPTY);
  EXPECT_EQ(adapt->tasks[0].task, nullptr);
  EXPECT_EQ(Adapt_destroy(adapt), 4);  // called twice: nothing freed twice
  // The bad entry holds no task, so marking it empty is enough; the last call can then pass it,
  // destroy "b" and free the object.
  adapt->tasks[1].type = ADAPT_TASK_EMPTY;
  EXPECT_EQ(Adapt_destroy(adapt), 0);
  EXPECT_EQ(Adapt_destroy(nullptr), 0);
}

// Follows the same error call at verbosity 1, at verbosity 0 and without an object. The text is
// stored even when nothing is printed, and with no object to ask for a verbosity the message is
// printed.
TEST(AdaptObjectErrors, TextIsKeptAndPrintedOnlyWhenVerbose) {
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  ::testing::internal::CaptureStdout();
  adaptError(adapt, "first");
  adapt->verbosity = 0;
  adaptError(adapt, "second");
  adaptError(nullptr, "third");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: first\nError: third\n");
  EXPECT_STREQ(adapt->lastError, "second");
  // "second" has six characters, plus the terminating zero.
  EXPECT_EQ(adapt->errorLength, 7);
  EXPECT_EQ(adaptError(adapt, nullptr), 6);
  EXPECT_EQ(Adapt_destroy(adapt), 0);
  AdaptTaskData* data = static_cast<AdaptTaskData*>(memAlloc(sizeof(AdaptTaskData)));
  *data = AdaptTaskData{3, nullptr};
  ::testing::internal::CaptureStdout();
  // A refused destroy must leave the record allocated, because the test then corrects its type and
  // destroys it properly.
  EXPECT_EQ(Adapt_taskDataDestroy(data), 4);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: unknown task type\n");
  data->type = ADAPT_TASK_TRIG;
  EXPECT_EQ(Adapt_taskDataDestroy(data), 0);
  EXPECT_EQ(Adapt_taskDataDestroy(nullptr), 0);
}

}  // namespace

namespace {

// The expected text also fixes the order of the teardown: a task is removed from the shared data
// before it is destroyed itself, and the remaining shared records go after all the tasks.
TEST(AdaptObjectTraces, DestroyTracesAboveVerbosityTwo) {
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  wwe::adapt::testing::addShellTask(adapt, "t");
  adapt->shared = static_cast<AdaptSharedData*>(memAlloc(sizeof(AdaptSharedData)));
  adapt->shared[0] = AdaptSharedData{2, 1, static_cast<int32_t*>(memAlloc(sizeof(int32_t))), 7, nullptr};
  // The shared record names task 0, so destroying that task has a reference to remove.
  adapt->shared[0].tasks[0] = 0;
  adapt->sharedCount = 1;
  // Raised only after the setup, so that the captured text comes from the destroy alone.
  adapt->verbosity = 3;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Adapt_destroy(adapt), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the start and the end of the trace are compared; whatever follows "Nuking trigger task "
  // up to the tail is left open.
  const std::string head = "\nNuking task 0 with type 1\n\t\t\tREMOVING SHARED DATA\n\tNuking trigger task ";
  const std::string tail =
      "\t\tfreeing operating points\n\nNuking shared...\n\tdestroying shared idx sIdx = 0\n"
      "Done nuking shared...\n\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // Without this check, a shorter output would make the unsigned subtraction below wrap around,
  // and substr would throw instead of reporting a mismatch.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace

// C linkage keeps the name unmangled, so a definition compiled as C can be linked to this call.
extern "C" int adaptCApiCheck(void);

namespace {

// The headers are tested when the C side is built; at run time only its result is checked, with 0
// meaning success.
TEST(AdaptCApi, HeadersCompileAsC99AndTheCallsWorkFromC) { EXPECT_EQ(adaptCApiCheck(), 0); }

}  // namespace

// A task's text-to-phones object goes with the task, run-time parts and all (ASan reports a
// leak otherwise).
TEST(AdaptObjectTasks, DestroyFreesTheTextToPhonesObject) {
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  wwe::adapt::testing::addShellTask(adapt, "t");
  TextNormRules* rules = textNormCompile("AB\tab\n", nullptr);
  ASSERT_NE(rules, nullptr);
  // This record lives on the stack and borrows the rules; it serves only as input for
  // txtToPhnCreate, which puts its result in the task.
  TxtToPhnC stored{};
  stored.textNormCount = 1;
  stored.textNorm = rules;
  AdaptTask* task = adapt->tasks[0].task;
  ASSERT_EQ(txtToPhnCreate(adapt, &stored, &task->txtToPhn, &task->txtToPhnCount), 0);
  // Confirms that the run-time part exists, since without it the destroy below would not exercise
  // freeing it.
  ASSERT_NE(task->txtToPhn->normaliser, nullptr);
  // The source rules are freed before the task is destroyed. If the task's object still pointed to
  // them, Adapt_destroy would touch freed memory, so the order tests ownership as well as leaks.
  textNormRulesFree(rules);
  EXPECT_EQ(Adapt_destroy(adapt), 0);
}
