// The adaptation glue against a library that records its calls, over the adaptation layer's own
// record definitions and its real task-data upgrades: the upgrade chain (a team-written version-1
// record climbing to a task, version 10 with a PCA model refused), code-model data, saved users
// with their handler, and adapted models written into a bin of recording elements.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/OldTaskData.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwe::element;
using namespace wwe::element::testing;
using wwe::dnn::testing::makeC;
using wwe::dnn::testing::OwnedC;

namespace {

// ---- definitions made for the test -------------------------------------------------------

struct SavedUsers {
  uint32_t users;
};

using namespace wwe_cntr_fields;
const Cntr_Field kOneWord[] = {fixed(CNTR_U32, offsetof(SavedUsers, users))};
constexpr uint32_t kCurrentVersion = 11;

// Indexed by version minus one, so the last entry is the current version.
const char* const kTaskDataNames[] = {
    "adapt/taskDataTrig1", "adapt/taskDataTrig2", "adapt/taskDataTrig3", "adapt/taskDataTrig4",
    "adapt/taskDataTrig5", "adapt/taskDataTrig6", "adapt/taskDataTrig7", "adapt/taskDataTrig8",
    "adapt/taskDataTrig9", "adapt/taskDataTrig10", "adapt/taskDataTrig11"};

bool defined(const char* name) {
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, name, &def) == 0;
}

// The adaptation layer's definitions, then stand-ins for what no layer defines yet, so the test
// lives in one process with any other user of the layer.
void addTestDefinitions() {
  // A static initialiser runs once per process, so the definitions are added a single time however
  // many tests call this. Later calls only check the remembered result.
  static const bool done = [] {
    if (wweAdaptInstall() != 0) return false;
    static std::vector<Cntr_Def> defs;
    for (const char* name : {"mfccdd/iconstant6", "pmvdr/iconstant"}) {
      if (!defined(name)) defs.push_back(WWE_CNTR_DEF(name, SavedUsers, kOneWord));
    }
    return Cntr_AddDefs(nullptr, defs.data(), defs.size()) == 0;
  }();
  ASSERT_TRUE(done);
}

// A failed lookup is recorded with the name and returns null, so the test goes on and the cause
// shows in its output.
const Cntr_Def* definition(const char* name) {
  const Cntr_Def* def = nullptr;
  EXPECT_EQ(Cntr_DefFind(nullptr, name, &def), 0) << name;
  return def;
}

// A zero-filled structure of `name` on the engine heap.
void* blank(const char* name) { return Cntr_Alloc(nullptr, definition(name), nullptr, 0); }

// Task data of every version carries the current field 34 (a value task creation does not read):
// the test marks a record with the version it started from there.
constexpr int kMarkField = 34;
// Finds the marked field by walking the record's definition. In version 11 it is simply field 34;
// in older versions the stored position differs, so adaptStoredFieldOrigin maps each stored field
// to its current number until one gives 34.
uint32_t* markOf(void* data, uint32_t version) {
  const Cntr_Def* def = definition(kTaskDataNames[version - 1]);
  for (uint32_t k = 0; k < def->fieldCount; ++k) {
    const bool carries = version == kCurrentVersion ? k == kMarkField
                                                    : adaptStoredFieldOrigin(def->name, k) == kMarkField;
    if (carries) return reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(data) + def->fields[k].offset);
  }
  ADD_FAILURE() << "no field 34 in version " << version;
  // Gives callers something to read or write after the failure is recorded, instead of a null
  // pointer.
  static uint32_t none;
  return &none;
}

// Makes task data marked with its own version number. With codeModel non-zero the object is
// assembled by hand, and its data stays the test's to free.
CntrObject* taskDataObject(uint32_t version, int codeModel = 0) {
  void* data = blank(kTaskDataNames[version - 1]);
  *markOf(data, version) = version;
  if (codeModel == 0) return Cntr_ObjCreate(nullptr, definition(kTaskDataNames[version - 1]), data);
  CntrObject* object = Cntr_ObjNew(1);
  object->data = data;  // static data of a code model in the engine; freed by the test here
  object->def = definition(kTaskDataNames[version - 1]);
  return object;
}

// ---- the fake library ------------------------------------------------------------------

struct Fake {
  // Calls in the order they happen. Tests compare this log to prove both which functions ran and
  // how they were interleaved.
  std::vector<std::string> calls;
  // Numbers start at 1 again with each test's fresh Fake, so expected logs can name objects as
  // "#1", "#2" and so on.
  int nextAdapt = 1;
  std::map<const AdaptObject*, int> adapts;  // live objects of the library and their numbers
  // Texts for pointers that may not be real adaptation objects; the pointer serves only as a key.
  std::map<const AdaptObject*, std::string> errors;
  // Zero fails nothing, since versions start at 1.
  int failConvert = 0;  // the version whose conversion fails (before the real step runs)
  int saveCode = 0;
  int taskKind = 1;
  DfAdaptedModel* model = nullptr;
};
Fake g_fake;

std::string id(const AdaptObject* adapt) { return "#" + std::to_string(g_fake.adapts[adapt]); }

// Creates a real adaptation object, because the real conversion steps run on it, and gives it a
// number for the log.
int fakeCreate(AdaptObject** adapt) {
  if (int rc = Adapt_create(adapt); rc != 0) return rc;
  g_fake.adapts[*adapt] = g_fake.nextAdapt++;
  g_fake.calls.push_back("create " + id(*adapt));
  return 0;
}
int fakeDestroy(AdaptObject* adapt) {
  // Logged before the erase, because id() needs the number that the erase removes.
  g_fake.calls.push_back("destroy " + id(adapt));
  g_fake.adapts.erase(adapt);
  return Adapt_destroy(adapt);
}
// The table's function pointers carry no version, so each entry is an instantiation of its own
// that knows its N and can log it.
template <int N>
void* fakeConvert(AdaptObject* adapt, const void* data) {
  g_fake.calls.push_back("convert" + std::to_string(N) + "to" + std::to_string(N + 1) + " " + id(adapt));
  if (N == g_fake.failConvert) {
    // Leaves the text on the adaptation object itself, the same place a real step's message is
    // read from by fakeLastError.
    adaptError(adapt, "damaged task data");
    return nullptr;
  }
  return wwe::adapt::testing::kTaskDataSteps[N - 1](adapt, data);
}
// A non-zero saveCode is returned with a text recorded for the pointer. Otherwise the result is a
// record of two zeroed users on the engine heap, so that the engine can wrap and free it.
int fakeSave(AdaptObject* adapt, const char* task, const char* user, void** saved) {
  g_fake.calls.push_back(std::string("save ") + task + (user == nullptr ? " all" : " one"));
  if (g_fake.saveCode != 0) {
    g_fake.errors[adapt] = "adding user to unknown task type";
    return g_fake.saveCode;
  }
  auto* users = static_cast<AdaptUsers*>(blank("adapt/adaptUser6"));
  users->count = 2;
  users->users = static_cast<AdaptTriggerUser*>(memAlloc(2 * sizeof(AdaptTriggerUser)));
  std::memset(users->users, 0, 2 * sizeof(AdaptTriggerUser));
  *saved = users;
  return 0;
}
void fakeUserDestroy(void* saved) {
  // Cntr_Free releases what the record's fields point to, and memFree then releases the record
  // itself.
  Cntr_Free(nullptr, definition("adapt/adaptUser6"), saved);
  memFree(saved);
}
int fakeCombine(AdaptObject*, const char* const* tasks, const char** entries, uint32_t count,
                DfAdaptedModel** model) {
  std::string call = "combine";
  // A non-null entry adds "!" to the log, so an expected text without it also proves that the
  // caller passed null entries.
  for (uint32_t k = 0; k < count; ++k) call += std::string(" ") + tasks[k] + (entries[k] == nullptr ? "" : "!");
  g_fake.calls.push_back(call);
  *model = g_fake.model;
  return 0;
}
int fakeModelDestroy(DfAdaptedModel*) {
  // Only logged: the model belongs to the test's ModelParts, which frees its pieces itself.
  g_fake.calls.push_back("model destroy");
  return 0;
}
int fakeTaskKind(const AdaptObject*) { return g_fake.taskKind; }
const char* fakeLastError(const AdaptObject* adapt) {
  // Recorded texts come first. The object is read only when it is in the live map, so a made-up
  // pointer is never followed.
  auto it = g_fake.errors.find(adapt);
  if (it != g_fake.errors.end()) return it->second.c_str();
  return g_fake.adapts.count(adapt) != 0 && adapt->lastError != nullptr ? adapt->lastError : "";
}

// Filled by position, so the order has to follow the members of DfAdaptApi; converter N sits at
// index N - 1.
const DfAdaptApi kFakeApi = {
    fakeCreate,
    fakeDestroy,
    {fakeConvert<1>, fakeConvert<2>, fakeConvert<3>, fakeConvert<4>, fakeConvert<5>, fakeConvert<6>,
     fakeConvert<7>, fakeConvert<8>, fakeConvert<9>, fakeConvert<10>},
    fakeSave,
    fakeUserDestroy,
    fakeCombine,
    fakeModelDestroy,
    fakeTaskKind,
    fakeLastError,
};

// ---- element types of the test -----------------------------------------------------------

// "test-task-data": its "config" takes task data through dfAdaptCreate; "enrollment" and the
// handler "enrolled" for saved users.
struct TaskHolder {
  static constexpr const char* kTypeName = "test-task-data";
  CntrObject* slot = nullptr;
  // Borrowed from the object in slot, so only slot is released in the destructor.
  void* data = nullptr;
  ~TaskHolder() { rcRelease(slot); }
};

// Settings other than the configuration are accepted without further work. Unsetting arrives
// without a value and is passed on as null, which makes dfAdaptCreate empty the slot.
int holderSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  if (settingId(record) != kConfig) return 0;
  auto* p = privateOf<TaskHolder>(e);
  return dfAdaptCreate(e, key, hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr,
                       &p->data, &p->slot);
}

// "test-adapted": takes every setting the adapted model writes and accepts them all.
int acceptAll(DataFlow*, const char*, DataFlowSetting*) { return 0; }
int noInit(DataFlow*) { return 0; }
int noPush(DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }

// One element type plays every part of the bin, so its single "config" has to accept the data
// types of all of them. The lists end with null.
const char* const kModelData[] = {"mfccdd/iconstant6", "pmvdr/iconstant", "fcontext/def", "dnn/cC",
                                  "usearch/searchfC16", nullptr};
const char* const kNamesData[] = {"nn/descript3", nullptr};
const char* const kNetArrays[] = {"dnn/cC/array", nullptr};
const char* const kDecisions[] = {"adapt/adaptContAdaptDecide2", nullptr};
const char* const kTaskData[] = {"adapt/taskDataTrig1", "adapt/taskDataTrig2", "adapt/taskDataTrig3",
                                 "adapt/taskDataTrig4", "adapt/taskDataTrig5", "adapt/taskDataTrig6",
                                 "adapt/taskDataTrig7", "adapt/taskDataTrig8", "adapt/taskDataTrig9",
                                 "adapt/taskDataTrig10", "adapt/taskDataTrig11", nullptr};
const char* const kUsers[] = {"adapt/adaptUser6", nullptr};

enum : int32_t {
  kConfigInt = 1, kConfigDouble = 0, kDecide = 73, kEnrolled = 87, kEnrollment = 99,
  kAbsBeam = 179, kLongPenalty = 196, kDelay = 194, kRelBeam = 200, kScoreOffset = 203,
  kShortPenalty = 205, kOperatingPoint = 206, kDefaultPoint = 207, kMinSnr = 296
};

// Types are registered once per process, and every later test reuses the result. The sink borrows
// TaskHolder as its private record but never touches it.
void registerTypes() {
  static const bool done = [] {
    WweRC a = registerType({30, "test-task-data", "task data holder", "t1tdh", createZeroed<TaskHolder>,
                            ignoreStates, noInit, noPush, holderSetting},
                           {{kConfig, kTaskData}, {kEnrollment, kUsers}, {kEnrolled, nullptr}});
    WweRC b = registerType({30, "test-adapted", "adapted model sink", "t1ads", createZeroed<TaskHolder>,
                            ignoreStates, noInit, noPush, acceptAll},
                           {{kConfig, kModelData}, {kNames, kNamesData}, {kNnsvConfig, kNetArrays},
                            {kDecide, kDecisions}, {kUseExtras, nullptr}, {kAny, nullptr},
                            {kGarbage, nullptr}, {kNota, nullptr}, {kContextAfter, nullptr},
                            {kContextBefore, nullptr}, {kAbsBeam, nullptr}, {kRelBeam, nullptr},
                            {kLongPenalty, nullptr}, {kShortPenalty, nullptr}, {kDelay, nullptr},
                            {kScoreOffset, nullptr}, {kMinSnr, nullptr}, {kConfigInt, nullptr},
                            {kConfigDouble, nullptr}, {kOperatingPoint, nullptr}, {kDefaultPoint, nullptr}});
    return a == 0 && b == 0;
  }();
  ASSERT_TRUE(done);
}

class AdaptGlue : public ::testing::Test {
 protected:
  // Definitions are added before the types whose settings name them. The fake is reset before it
  // is installed, so each test starts with an empty log and numbering from 1.
  void SetUp() override {
    installLayer();
    wweSearchInstall();
    addTestDefinitions();
    registerTypes();
    g_fake = Fake{};
    dfInstallAdaptApi(&kFakeApi);
  }
  // Removes the fake table, so a later user of the glue in the same process finds no library.
  void TearDown() override { dfInstallAdaptApi(nullptr); }

  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : g_fake.calls) {
      // Matches only at the start of the entry, so "destroy" does not count "model destroy".
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

// ASSERT macros return from the function they stand in, so a failure here leaves this helper but
// not the calling test.
void holderIn(Task& task) {
  ASSERT_EQ(wwe::testing::configure(task, Graph().element("test-task-data", "t")), 0) << task.text();
}

}  // namespace

// Starting at version 3 shows that the climb can begin in the middle of the chain.
TEST_F(AdaptGlue, OldTaskDataClimbsToTheCurrentVersionOneStepAtATime) {
  Task task;
  holderIn(task);
  ASSERT_EQ(dfSetObject(task, "t.config", taskDataObject(3)), 0) << task.text();
  auto* holder = privateOf<TaskHolder>(task.find("t"));
  ASSERT_NE(holder->slot, nullptr);
  EXPECT_STREQ(holder->slot->def->name, "adapt/taskDataTrig11");
  EXPECT_EQ(*markOf(holder->data, kCurrentVersion), 3u);  // carried through all eight steps
  // Eight conversions, each through an adaptation object of its own, destroyed after it.
  std::vector<std::string> expected;
  for (int v = 3; v < 11; ++v) {
    // Version 3 uses object #1 and version 10 uses object #8.
    const std::string adapt = "#" + std::to_string(v - 2);
    expected.push_back("create " + adapt);
    expected.push_back("convert" + std::to_string(v) + "to" + std::to_string(v + 1) + " " + adapt);
    expected.push_back("destroy " + adapt);
  }
  // Comparing the whole log proves that every object is destroyed before the next is created.
  EXPECT_EQ(g_fake.calls, expected);
  CntrObject* stored = nullptr;
  ASSERT_EQ(dfGetObject(task, "t.config", &stored), 0);
  // The setting was first given version 3, yet it reads back as the upgraded object: the nested
  // sets decide what is stored, not the outer one.
  EXPECT_EQ(stored, holder->slot);

  // Unsetting releases the slot.
  ASSERT_EQ(dfUnset(task, "t.config"), 0);
  EXPECT_EQ(holder->slot, nullptr);
  EXPECT_EQ(holder->data, nullptr);
}

// Calls dfAdaptCreate directly with a local slot, so its effect shows without the element's own
// slot.
TEST_F(AdaptGlue, CodeModelTaskDataIsNeverUpgraded) {
  Task task;
  holderIn(task);
  DataFlow* element = task.find("t");
  CntrObject* slot = nullptr;
  void* data = nullptr;
  CntrObject* old = taskDataObject(7, 1);
  // The test keeps a reference of its own, because it still has to free the data at the end.
  rcRetain(old);
  // A stale text and code are planted to show that the refusal clears both before returning its
  // own code.
  dfSetDetail(element, "stale text");
  dfSetRC(element, 5);
  EXPECT_EQ(dfAdaptCreate(element, "config", old, &data, &slot), 46);
  EXPECT_EQ(dfRC(element), 0);
  EXPECT_EQ(std::string(dfErrorDetail(element)).find("stale"), std::string::npos);
  EXPECT_EQ(slot, nullptr);
  // The refusal comes before any library call, so not even an adaptation object was created.
  EXPECT_TRUE(g_fake.calls.empty());
  CntrObject* current = taskDataObject(11, 1);
  rcRetain(current);
  EXPECT_EQ(dfAdaptCreate(element, "config", current, &data, &slot), 0);
  EXPECT_EQ(slot, current);
  EXPECT_EQ(data, current->data);
  // Null releases the reference the slot held; the test's own reference keeps the object alive for
  // the loop below.
  EXPECT_EQ(dfAdaptCreate(element, "config", nullptr, &data, &slot), 0);
  EXPECT_EQ(slot, nullptr);
  for (CntrObject* object : {old, current}) {
    memFree(object->data);  // code-model data is not the Object's to free
    // Cleared so that the last release finds no pointer to data that is already freed.
    object->data = nullptr;
    rcRelease(object);
  }
}

TEST_F(AdaptGlue, FailedLibraryCallsBecomeErrorTexts) {
  Task task;
  holderIn(task);
  // The climb starts at 4, so the step to 5 succeeds and the second one fails. That proves errors
  // inside the nested sets reach the outermost caller.
  g_fake.failConvert = 5;
  EXPECT_EQ(dfSetObject(task, "t.config", taskDataObject(4)), 1);
  EXPECT_NE(task.text().find("Adapt_taskDataConvert5to6() failed with code 0 (damaged task data)."),
            std::string::npos)
      << task.text();
  EXPECT_EQ(calls("destroy").size(), 2u);  // the failed step's object is destroyed too

  // With no library the first create counts as code 1, and no converter is reached.
  dfInstallAdaptApi(nullptr);  // before the adaptation layer: no library
  Task bare;
  holderIn(bare);
  EXPECT_EQ(dfSetObject(bare, "t.config", taskDataObject(2)), 1);
  EXPECT_NE(bare.text().find("Adapt_create() failed with code 1 (no detail available)."), std::string::npos)
      << bare.text();
}

namespace {

// The tests' task data written by our own writer as a stored record of `version`, read back.
CntrObject* teamTaskData(wwe::adapt::testing::TaskDataParts& parts, uint32_t version) {
  wwe::adapt::testing::OldRecordWriter writer;
  return wwe::adapt::testing::readStored(
      writer.record(kTaskDataNames[version - 1], "adapt/taskDataTrig11", &parts.data));
}

}  // namespace

TEST_F(AdaptGlue, ATeamWrittenVersionOneRecordPassesAllTenStepsAndCreatesATask) {
  wwe::adapt::testing::TaskDataParts parts;
  // Given the 14 parameters that the expectations below start from.
  parts.data.enrollParamCount = 14;
  CntrObject* v1 = teamTaskData(parts, 1);
  ASSERT_NE(v1, nullptr);
  Task task;
  holderIn(task);
  ASSERT_EQ(dfSetObject(task, "t.config", v1), 0) << task.text();
  // The upgraded object sits in the slot, so the test can drop its reference to the original.
  rcRelease(v1);
  EXPECT_EQ(calls("convert").size(), 10u);
  auto* holder = privateOf<TaskHolder>(task.find("t"));
  ASSERT_NE(holder->slot, nullptr);
  ASSERT_STREQ(holder->slot->def->name, "adapt/taskDataTrig11");
  const auto* data = static_cast<const AdaptTaskDataTrig*>(holder->data);
  // The original 14 parameters filled indexes 0 to 13, so index 15 exists only because the
  // conversions extended the list to 23.
  ASSERT_EQ(data->enrollParamCount, 23u);
  EXPECT_EQ(data->enrollParams[15], 3);

  // Talks to the real library directly, not through the fake table, to show that the upgraded
  // record is complete enough to create a task.
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  AdaptTaskData pair{ADAPT_TASK_TRIG, holder->data};
  EXPECT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "upgraded", &pair), 0) << adapt->lastError;
  EXPECT_EQ(Adapt_destroy(adapt), 0);
}

// Only the last step runs. Its message comes from the real converter through the adaptation
// object, not from the texts recorded in the fake.
TEST_F(AdaptGlue, VersionTenWithAPcaModelIsRefusedWithItsText) {
  wwe::adapt::testing::TaskDataParts parts;  // holds one PCA model
  CntrObject* v10 = teamTaskData(parts, 10);
  ASSERT_NE(v10, nullptr);
  Task task;
  holderIn(task);
  EXPECT_EQ(dfSetObject(task, "t.config", v10), 1);
  rcRelease(v10);
  EXPECT_NE(task.text().find("Adapt_taskDataConvert10to11() failed with code 0 "
                             "(Error: can't convert task data 10 object for PCA)."),
            std::string::npos)
      << task.text();
  EXPECT_TRUE(g_fake.adapts.empty());  // the step's object is destroyed
}

namespace {

// The callback takes its result from here and counts its calls, so each case can choose the
// outcome and check whether it fired.
int g_handlerResult = 0;
int g_handlerCalls = 0;
int handler(DataFlow*, const char*, void*) {
  ++g_handlerCalls;
  return g_handlerResult;
}

}  // namespace

TEST_F(AdaptGlue, SavedUsersGoIntoEnrollmentThenTheHandlerFires) {
  Task task;
  holderIn(task);
  DataFlow* element = task.find("t");
  ASSERT_EQ(dfSetHandler(element, "enrolled", dfCallbackNew(handler, nullptr, nullptr)), 0);
  // In order: success with a handler, a handler that fails with 41, no handler, and a failed save.
  // A failed save must report 1 and never reach the handler.
  const struct {
    int saveCode, handlerResult;
    const char* handlerKey;
    int result, rc, handlerCalls;
  } cases[] = {
      {0, 0, "enrolled", 1, 0, 1},
      {0, 41, "enrolled", 0, 41, 1},
      {0, 0, nullptr, 1, 0, 0},
      {4, 0, "enrolled", 0, 1, 0},
  };
  for (const auto& c : cases) {
    g_fake.saveCode = c.saveCode;
    g_handlerResult = c.handlerResult;
    g_handlerCalls = 0;
    dfClearRC(element);
    int rc = -1;
    // A made-up pointer is enough, since the fake library uses it only as a map key.
    auto* adapt = reinterpret_cast<AdaptObject*>(intptr_t{99});
    EXPECT_EQ(dfSaveAdaptUser(element, adapt, "trig", c.handlerKey, &rc), c.result);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(g_handlerCalls, c.handlerCalls);
    // Holds for the failing handler too: its code makes the call return 0, but the enrollment was
    // set before it ran.
    if (c.saveCode == 0) {
      dfClearRC(element);  // the handler's rc stays on the element until cleared
      CntrObject* enrollment = nullptr;
      ASSERT_EQ(dfGetObject(element, "enrollment", &enrollment), 0);
      EXPECT_STREQ(enrollment->def->name, "adapt/adaptUser6");
      EXPECT_EQ(static_cast<AdaptUsers*>(enrollment->data)->count, 2u);
    } else {
      EXPECT_NE(std::string(dfErrorDetail(element))
                    .find("Adapt_userSaveIntoObject() failed with code 4 (adding user to unknown task type)."),
                std::string::npos);
    }
  }
  // The suffix "all" shows that the glue passed null as the user.
  EXPECT_EQ(calls("save").front(), "save trig all");
}

namespace {

// A spotting bin of recording elements with the bin-level keys the model writes.
Graph pipeline() {
  // The bin-level keys are mapped to inner elements, so the loader can write "delay" without
  // knowing that it ends up on the search element. The epq and sv-threshold keys all land on "pq".
  return Graph()
      .element("test-adapted", "fex")
      .element("test-adapted", "mod")
      .element("test-adapted", "ctx")
      .element("test-adapted", "net")
      .element("test-adapted", "search")
      .element("test-adapted", "ca")
      .element("test-adapted", "pq")
      .map("delay", "delay", {"search.delay"})
      .map("score-offset", "score-offset", {"search.score-offset"})
      .map("epq-min-snr", "min-snr", {"pq.min-snr"})
      .map("epq", "config-int32", {"pq.config-int32"})
      .map("sv-threshold", "config-double", {"pq.config-double"})
      .map("operating-point", "operating-point", {"search.operating-point"})
      .map("default-operating-point", "operating-point:0", {"search.operating-point:0"});
}

// A zero-filled record of `name`, freed with its definition.
struct OwnedBlank {
  // Keeps the name pointer without copying it, so the text has to outlive the record; the callers
  // pass literals.
  explicit OwnedBlank(const char* recordName) : name(recordName), data(blank(recordName)) {}
  ~OwnedBlank() {
    Cntr_Free(nullptr, definition(name), data);
    memFree(data);
  }
  // A copy would free the same record twice.
  OwnedBlank(const OwnedBlank&) = delete;
  OwnedBlank& operator=(const OwnedBlank&) = delete;
  void* get() const { return data; }
  const char* name;
  void* data;
};

// Owns everything the adapted model points to. The model holds addresses of this object's own
// members, so it has to stay where it was built while the load uses it.
struct ModelParts {
  // Three inputs and two outputs need six weights; the last one, 6, is checked again in the copy.
  OwnedC net{makeC({3, 2}, {0x83, 0x01}, {512, 512}, {1, 2, 3, 4, 5, 6})};
  std::unique_ptr<Names, void (*)(Names*)> names{
      wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa"})), namesFree};
  std::unique_ptr<SearchModel, void (*)(SearchModel*)> search{
      wwsearch::testing::buildSearch(wwsearch::testing::chainSpec(3, 4, false)), searchFree};
  // The entries are shallow: the first shares its arrays with net, which alone frees them.
  std::vector<DnnCC> speakers;
  FcontextDef context{};
  // A blank feature configuration of whichever definition "pmvdr/iconstant" has in this build.
  OwnedBlank pmvdrConfig{"pmvdr/iconstant"};
  OwnedBlank decision{"adapt/adaptContAdaptDecide2"};
  DfAdaptedModel model{};

  ModelParts() {
    speakers.push_back(*net);
    DnnCC unused{};
    // An invalid address makes the check strict: if the glue handed this entry on unchanged, the
    // deep copy could follow it.
    unused.weights = reinterpret_cast<int8_t*>(intptr_t{1});  // never read: its layer count is 0
    speakers.push_back(unused);
    model.format = 1;
    model.net = net.get();
    model.svNetCount = 2;
    // Taken after the last push_back, which may move the vector's storage.
    model.svNets = speakers.data();
    model.names = names.get();
    model.search = search.get();
    model.context = &context;
    model.contextBefore = 9;
    model.contextAfter = 4;
    // Chosen for exact results: 32 / 32 gives exp(1), -64 / 32 gives exp(-2), 3200 / 32 gives 100
    // and 8192 / 8192 gives 1. The two delays differ so that the tests can tell which field was
    // read, and -24 is the lowest value that still enables epq.
    model.tuning[DF_TUNE_SHORT_PENALTY] = 32;
    model.tuning[DF_TUNE_LONG_PENALTY] = -64;
    model.tuning[DF_TUNE_ABS_BEAM] = 3200;
    model.tuning[DF_TUNE_DELAY] = 11;
    model.tuning[DF_TUNE_DELAY2] = 22;
    model.tuning[DF_TUNE_MIN_SNR] = -24;
    model.tuning[DF_TUNE_SV_THRESHOLD] = 8192;
  }
};

double getDouble(DataFlow* bin, const char* key) {
  // Starts at a value the tests do not expect, so a failed read cannot pass for a match.
  double value = -1;
  EXPECT_EQ(dfGetDouble(bin, key, &value), 0) << key;
  return value;
}
int32_t getInt(DataFlow* bin, const char* key) {
  int32_t value = -1;
  EXPECT_EQ(dfGetInt(bin, key, &value), 0) << key;
  return value;
}

}  // namespace

// A format 1 model with speaker nets, no decision and no front end, loaded in mode 0.
TEST_F(AdaptGlue, AnAdaptedModelIsWrittenIntoTheBin) {
  ModelParts parts;
  g_fake.model = &parts.model;
  Task host, bin;
  holderIn(host);
  ASSERT_EQ(wwe::testing::configure(bin, pipeline()), 0) << bin.text();
  // A value of its own, so finding 3 in "operating-point" later proves that the loader copied it.
  ASSERT_EQ(dfSetInt(bin, "default-operating-point", 3), 0) << bin.text();
  const char* tasks[] = {"trig", "ca"};
  // No adaptation object is needed, because the fake functions used here never read it.
  ASSERT_EQ(dfLoadAdaptedModel(host.find("t"), bin, nullptr, 2, tasks, 0), 0) << host.text();
  EXPECT_EQ(calls("combine"), std::vector<std::string>{"combine trig ca"});
  EXPECT_EQ(calls("model destroy").size(), 1u);

  CntrObject* object = nullptr;
  ASSERT_EQ(dfGetObject(bin, "net.config", &object), 0);
  EXPECT_NE(object->data, parts.net.get());  // a copy of its own
  EXPECT_EQ(static_cast<DnnCC*>(object->data)->weights[5], 6);
  ASSERT_EQ(dfGetObject(bin, "net.nnsv-config", &object), 0);
  auto* speakers = static_cast<DnnCCArray*>(object->data);
  // The unused net still counts: it is stored as an empty entry, so the others keep their
  // positions.
  ASSERT_EQ(speakers->count, 2u);
  EXPECT_EQ(speakers->nets[0].weightCount, 6u);
  EXPECT_EQ(speakers->nets[1].layerCount, 0);
  // Speaker nets and a decision exclude each other, and this model has no decision. The failed
  // read leaves its code on the bin, so it is cleared before the next one.
  EXPECT_EQ(dfGetObject(bin, "ca.decide", &object), DF_RC_NO_VALUE);
  dfClearRC(bin);
  ASSERT_EQ(dfGetObject(bin, "search.config", &object), 0);
  EXPECT_EQ(getInt(bin, "net.use-extras"), 1);
  EXPECT_EQ(getInt(bin, "net.nota"), 0);
  EXPECT_DOUBLE_EQ(getDouble(bin, "search.abs-beam"), 100.0);
  EXPECT_DOUBLE_EQ(getDouble(bin, "search.rel-beam"), 1000.0);
  EXPECT_DOUBLE_EQ(getDouble(bin, "search.long-penalty"), std::exp(-2.0));
  EXPECT_DOUBLE_EQ(getDouble(bin, "search.short-penalty"), std::exp(1.0));
  EXPECT_EQ(getInt(bin, "delay"), 11);
  EXPECT_DOUBLE_EQ(getDouble(bin, "score-offset"), 0.0);
  EXPECT_DOUBLE_EQ(getDouble(bin, "epq-min-snr"), -24.0);
  EXPECT_EQ(getInt(bin, "epq"), 1);  // exactly -24 dB still qualifies
  EXPECT_DOUBLE_EQ(getDouble(bin, "sv-threshold"), 1.0);
  EXPECT_EQ(getInt(bin, "operating-point"), 3);
  // No front end in the model: the feature extractor and context stay as they were.
  EXPECT_EQ(dfGetObject(bin, "fex.config", &object), DF_RC_NO_VALUE);
}

// The opposite choices to the test above: format 2, a PMVDR front end, a decision, and a
// continuous task, run in all three modes.
TEST_F(AdaptGlue, ModesFrontEndsAndDecisions) {
  ModelParts parts;
  g_fake.model = &parts.model;
  parts.model.format = 2;
  parts.model.hasPmvdr = 1;
  parts.model.pmvdr = parts.pmvdrConfig.get();
  parts.model.hasDecision = 1;
  static_cast<AdaptContAdaptDecide*>(parts.decision.get())->mode = 1;
  parts.model.decision = parts.decision.get();
  // One below the limit, so modes 0 and 1 must switch epq off.
  parts.model.tuning[DF_TUNE_MIN_SNR] = -25;
  g_fake.taskKind = DF_ADAPT_TASK_CONTINUOUS;
  Task host;
  holderIn(host);
  const char* tasks[] = {"ca"};
  for (int mode : {0, 1, 2}) {
    Task bin;
    ASSERT_EQ(wwe::testing::configure(bin, pipeline()), 0) << bin.text();
    // Each starting value differs from what the loader would write, so a setting that survives
    // shows it was not touched: 7 and 0.5 in mode 2, and operating point 4 instead of the default
    // 9 in every mode.
    ASSERT_EQ(dfSetInt(bin, "epq", 7), 0);
    ASSERT_EQ(dfSetDouble(bin, "sv-threshold", 0.5), 0);
    ASSERT_EQ(dfSetInt(bin, "operating-point", 4), 0);
    ASSERT_EQ(dfSetInt(bin, "default-operating-point", 9), 0);
    ASSERT_EQ(dfLoadAdaptedModel(host.find("t"), bin, nullptr, 1, tasks, mode), 0) << host.text();
    CntrObject* object = nullptr;
    EXPECT_EQ(dfGetObject(bin, "fex.config", &object), mode == 0 ? 0 : DF_RC_NO_VALUE) << mode;
    dfClearRC(bin);
    EXPECT_EQ(dfGetObject(bin, "mod.config", &object), mode == 0 ? 0 : DF_RC_NO_VALUE) << mode;
    dfClearRC(bin);
    if (mode == 0) EXPECT_EQ(getInt(bin, "ctx.context-before"), 9);
    ASSERT_EQ(dfGetObject(bin, "ca.decide", &object), 0);
    EXPECT_EQ(static_cast<const AdaptContAdaptDecide*>(object->data)->mode, 1u);
    // A model with a decision writes no speaker nets, in any mode.
    EXPECT_EQ(dfGetObject(bin, "net.nnsv-config", &object), DF_RC_NO_VALUE);
    dfClearRC(bin);
    EXPECT_EQ(getInt(bin, "delay"), 22);  // the second delay field from format 2 on
    EXPECT_EQ(getInt(bin, "epq"), mode == 2 ? 7 : 0) << mode;
    EXPECT_DOUBLE_EQ(getDouble(bin, "sv-threshold"), mode == 2 ? 0.5 : 1.0) << mode;
    EXPECT_EQ(getInt(bin, "operating-point"), 4);  // continuous adaptation keeps its point
  }

  // A serialised feature extractor that does not load stops the load, the model freed.
  const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // PMVDR has to be off, because setFrontEnd tries it before the serialised element and would
  // never reach the bytes.
  parts.model.hasPmvdr = 0;
  parts.model.hasFeatureElement = 1;
  parts.model.featureElement = garbage;
  parts.model.featureElementSize = sizeof garbage;
  // Cleared so that the count below covers this load alone.
  g_fake.calls.clear();
  Task broken;
  ASSERT_EQ(wwe::testing::configure(broken, pipeline()), 0);
  EXPECT_NE(dfLoadAdaptedModel(host.find("t"), broken, nullptr, 1, tasks, 0), 0);
  EXPECT_EQ(calls("model destroy").size(), 1u);
  CntrObject* untouched = nullptr;
  // The front end is written first, so its failure ends the load before the net is set.
  EXPECT_EQ(dfGetObject(broken, "net.config", &untouched), DF_RC_NO_VALUE);

  // A failed combine is reported through the adaptation object's text.
  dfInstallAdaptApi(nullptr);
  Task bin;
  ASSERT_EQ(wwe::testing::configure(bin, pipeline()), 0);
  // With no library the combine counts as code 1, and the load returns before it touches the bin.
  EXPECT_EQ(dfLoadAdaptedModel(host.find("t"), bin, nullptr, 1, tasks, 0), 1);
  EXPECT_NE(host.text().find("Adapt_modelCombine() failed with code 1 (no detail available)."),
            std::string::npos)
      << host.text();
}
