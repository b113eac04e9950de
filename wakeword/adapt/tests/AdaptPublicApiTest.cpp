// The public user and enrollment calls: the common steps with each call's own texts, negative
// enrollment IDs, the user listing, users saved into an object and loaded into another object's
// task, and (with espeak-ng) a whole enrollment through the public calls only.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/ShellTask.h"
#include "wakeword/adapt/tests/TaskDataTesting.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#ifdef QW_ADAPT_TEST_ESPEAK
#include "wakeword/adapt/tests/EnrollFixture.h"
#endif

namespace {

using wwe::adapt::testing::TaskDataParts;
using wwe::testing::packed;

// Installs the adapt definitions before each lookup, so a test may call it without any set-up of
// its own. A missing name is recorded as a failure but doesn't end the test, and the result is
// then NULL.
const Cntr_Def* definition(const char* name) {
  wweAdaptInstall();
  const Cntr_Def* found = nullptr;
  EXPECT_EQ(Cntr_DefFind(nullptr, name, &found), 0) << name;
  return found;
}

// Releases users that Adapt_userSaveIntoObject handed out, in two steps: Cntr_Free walks the
// definition to free what the structure holds, then memFree gives back the structure itself. The
// reverse order would read freed memory. NULL is accepted, as after a refused save.
void freeUsers(AdaptUsers* users) {
  if (users == nullptr) return;
  Cntr_Free(nullptr, definition("adapt/adaptUser6"), users);
  memFree(users);
}

// The names and enrollment counts Adapt_userInfo hands out, freed.
struct UserInfo {
  int code = -1;
  std::vector<std::string> names;
  std::vector<uint16_t> counts;
};
// Calls Adapt_userInfo and turns its C arrays into vectors, so that tests can compare whole lists.
// The caller owns everything handed out: each name is a block of its own and is freed in the loop,
// the two arrays after it. The count starts at -1, so the check that it is not negative also shows
// that the call wrote it.
UserInfo userInfo(AdaptObject* adapt, const char* task) {
  UserInfo out;
  int32_t count = -1;
  char** names = nullptr;
  uint16_t* counts = nullptr;
  out.code = Adapt_userInfo(adapt, task, &count, &names, &counts);
  EXPECT_GE(count, 0);
  for (int32_t i = 0; i < count; ++i) {
    out.names.emplace_back(names[i]);
    out.counts.push_back(counts[i]);
    memFree(names[i]);
  }
  // No users must come back as NULL arrays, not as empty allocations.
  if (count == 0) EXPECT_TRUE(names == nullptr && counts == nullptr);
  memFree(names);
  memFree(counts);
  return out;
}

// Gives each test a fresh, quiet object. TearDown expects Adapt_destroy to succeed, so a test that
// takes a user list out, changes a count or plants a foreign task entry has to put the object back
// in order before it ends.
class PublicApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { EXPECT_EQ(Adapt_destroy(adapt), 0); }
  // An object that has reported nothing yet has a NULL text, which reads here as the empty string.
  std::string error() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }
  // Adds a task without going through Adapt_taskCreate and its task data, and gives it a chosen
  // CRC. The CRC matters when users are loaded, since users of a task with another CRC are
  // refused.
  AdaptTask* shell(const char* name, uint32_t crc = 0x1234) {
    AdaptTask* task = wwe::adapt::testing::addShellTask(adapt, name);
    task->crc = crc;
    return task;
  }
  // Returns the live slot inside the task's user list, not a copy, so tests can change a user's
  // fields directly. The name has to be that of an existing user.
  AdaptTriggerUser& slot(AdaptTask* task, const char* name) {
    int32_t index = -1;
    EXPECT_EQ(triggerUserFind(adapt, task->userLists, name, 0, &index), 0) << name;
    return task->userLists->slots[index];
  }
  AdaptObject* adapt = nullptr;
};

// Every call runs the same steps in the same order and reports its own texts; outputs stay
// NULL on every refusal.
TEST_F(PublicApi, CommonStepsReportEachCallsOwnTexts) {
  AdaptTask* task = shell("t");
  // The user stays in place through the whole table below: no step passes a call the real task and
  // "ann" while the list is intact, so even the row for Adapt_userDestroy leaves her for the next
  // row and for the rename at the end.
  ASSERT_EQ(Adapt_userAdd(adapt, "t", "ann"), 0);

  using Run = std::function<int(AdaptObject*, const char* task, const char* user)>;
  // One row per public call: how to run it with a given object, task and user, which of the common
  // steps apply to it, and the texts it must report. The name is the one expected inside the
  // NULL-pointer text.
  struct Call {
    const char* name;
    Run run;
    bool userRequired;  // a NULL user is refused (else it means every user, or none is named)
    // The call looks the user up by name, so the unknown user "zed" must give "user not found".
    bool findsUser;
    // False for the quick check, which has no user argument and is not tested against a damaged
    // user list.
    bool usesList;
    // Text for a task whose user list is NULL. A NULL here means that the call must succeed and
    // report nothing.
    const char* noList;
    // Text for a task whose list count is 2.
    const char* listCount;
  };
  const char* kNull = "userList is NULL";
  const char* kCount = "numUserList is not 1";
  // Adapt_userAdd reports this text for both list faults. Adapt_userRename reports it for a wrong
  // count, but has the shorter text for a NULL list.
  const char* kEither = "userList is NULL or numUserList is not 1";
  AdaptTriggerEnrollInput input{};
  input.id = -1;
  AdaptEnrollParamSet params{ADAPT_TASK_TRIG, &input};
  const int16_t samples[4] = {};
  const Call calls[] = {
      {"Adapt_userAdd", [](AdaptObject* a, const char* t, const char* u) { return Adapt_userAdd(a, t, u); }, true,
       false, true, kEither, kEither},
      {"Adapt_userRename",
       [](AdaptObject* a, const char* t, const char* u) { return Adapt_userRename(a, t, u, "new"); }, true, true, true,
       kNull, kEither},
      {"Adapt_userDestroy", [](AdaptObject* a, const char* t, const char* u) { return Adapt_userDestroy(a, t, u); },
       false, true, true, kNull, kCount},
      {"Adapt_userSaveIntoObject",
       [](AdaptObject* a, const char* t, const char* u) {
         // The output starts as its own address, a value that is certainly not NULL, so finding
         // NULL afterwards proves that the call cleared it. The check runs on every refusal,
         // including the one with a NULL object.
         AdaptUsers* out = reinterpret_cast<AdaptUsers*>(&out);
         const int code = Adapt_userSaveIntoObject(a, t, u, &out);
         EXPECT_EQ(out, nullptr);
         return code;
       },
       false, true, true, kNull, kCount},
      {"Adapt_userLoad",
       [](AdaptObject* a, const char* t, const char*) {
         // An empty set of users is enough, because the rows test the steps that come before any
         // user is loaded.
         const AdaptUsers none{};
         return Adapt_userLoad(a, t, &none);
       },
       false, false, true, kNull, kCount},
      {"Adapt_userInfo",
       [](AdaptObject* a, const char* t, const char*) {
         // All three outputs start non-zero. The call has to clear them on refusals and also when
         // it succeeds for a task without a user list.
         int32_t count = 5;
         char** names = reinterpret_cast<char**>(&count);
         uint16_t* counts = reinterpret_cast<uint16_t*>(&count);
         const int code = Adapt_userInfo(a, t, &count, &names, &counts);
         EXPECT_TRUE(count == 0 && names == nullptr && counts == nullptr);
         return code;
       },
       false, false, true, nullptr, kCount},  // no user list: no users, no error
      {"Adapt_enrollmentAdd",
       [&params](AdaptObject* a, const char* t, const char* u) { return Adapt_enrollmentAdd(a, t, u, &params); }, true,
       true, true, kNull, kCount},
      {"Adapt_enrollmentRemove",
       [](AdaptObject* a, const char* t, const char* u) { return Adapt_enrollmentRemove(a, t, u, 3); }, true, true,
       true, kNull, kCount},
      {"Adapt_enrollmentList",
       [](AdaptObject* a, const char* t, const char* u) {
         // The function called is Adapt_enrollmentInfo, but its NULL-pointer text names
         // Adapt_enrollmentList, hence the name of this row.
         AdaptEnrollInfoList* out = reinterpret_cast<AdaptEnrollInfoList*>(&out);
         const int code = Adapt_enrollmentInfo(a, t, u, &out);
         EXPECT_EQ(out, nullptr);
         return code;
       },
       true, true, true, kNull, kCount},
      {"Adapt_enrollmentCheck",
       [](AdaptObject* a, const char* t, const char* u) {
         AdaptCheckResult* out = reinterpret_cast<AdaptCheckResult*>(&out);
         const int code = Adapt_enrollmentCheck(a, t, u, &out);
         EXPECT_EQ(out, nullptr);
         return code;
       },
       true, true, true, kNull, kCount},
      {"Adapt_enrollmentQuickCheck",
       [&samples](AdaptObject* a, const char* t, const char*) {
         AdaptCheckResult* out = reinterpret_cast<AdaptCheckResult*>(&out);
         // Passes four samples, so the sample pointer itself is valid and a NULL-pointer refusal
         // must come from the object or the task name.
         const int code = Adapt_enrollmentQuickCheck(a, t, samples, 4, 16000, 0, &out);
         EXPECT_EQ(out, nullptr);
         return code;
       },
       false, false, false, nullptr, nullptr},
  };
  // Takes each call through the steps in order: NULL arguments, unknown task, unknown task type,
  // damaged user list, unknown user. Each change to the object is undone before the next step, so
  // every row starts from the same state.
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const std::string nullText = std::string("called ") + c.name + "() with NULL pointer(s)";
    // Without an object there is nowhere to read a text from, so the code alone is checked.
    EXPECT_EQ(c.run(nullptr, "t", "ann"), ADAPT_ERROR_ARGUMENT);
    EXPECT_EQ(c.run(adapt, nullptr, "ann"), ADAPT_ERROR_ARGUMENT);
    EXPECT_EQ(error(), nullText);
    if (c.userRequired) {
      // The step before left the very same text. Overwriting it with a marker makes sure that the
      // text checked next comes from this call.
      adaptError(adapt, "-");
      EXPECT_EQ(c.run(adapt, "t", nullptr), ADAPT_ERROR_ARGUMENT);
      EXPECT_EQ(error(), nullText);
    }
    EXPECT_EQ(c.run(adapt, "zz", "ann"), ADAPT_ERROR_NOT_FOUND);
    EXPECT_EQ(error(), "task with name 'zz' not found");

    // An entry of a type the library does not know stops the lookup that reaches it.
    adapt->tasks = static_cast<AdaptTaskEntry*>(memRealloc(adapt->tasks, 2 * sizeof(AdaptTaskEntry)));
    // The lookup of "zz" passes the entry for "t" and then reaches this one of type 3, so the
    // answer changes from "not found" to "unknown task type". The task pointer held by the test
    // survives the reallocation, because the entries point to tasks rather than contain them.
    adapt->tasks[1] = AdaptTaskEntry{3, nullptr};
    adapt->taskCount = 2;
    EXPECT_EQ(c.run(adapt, "zz", "ann"), ADAPT_ERROR_TASK_TYPE);
    EXPECT_EQ(error(), "unknown task type");
    // Lowering the count hides the planted entry again, both from the next steps and from
    // Adapt_destroy in TearDown.
    adapt->taskCount = 1;

    if (c.usesList) {
      AdaptTriggerUserList* list = task->userLists;
      task->userLists = nullptr;
      adaptError(adapt, "-");
      // For Adapt_userInfo, the one row here without a text for a missing list, the code must be 0
      // and the marker must still stand, which shows that nothing was reported.
      EXPECT_EQ(c.run(adapt, "t", "ann"), c.noList != nullptr ? ADAPT_ERROR_ARGUMENT : 0);
      EXPECT_EQ(error(), c.noList != nullptr ? c.noList : "-");
      task->userLists = list;
      // There is still one list behind the pointer, so the call has to refuse the count before it
      // reads a second one.
      task->userListCount = 2;
      EXPECT_EQ(c.run(adapt, "t", "ann"), ADAPT_ERROR_USER_LISTS);
      EXPECT_EQ(error(), c.listCount);
      task->userListCount = 1;
    }
    if (c.findsUser) {
      EXPECT_EQ(c.run(adapt, "t", "zed"), ADAPT_ERROR_NOT_FOUND);
      EXPECT_EQ(error(), "user not found");
    }
  }
  // An unknown old name is "not found" (7), which the elements ignore, rather than 12.
  EXPECT_EQ(Adapt_userRename(adapt, "t", "zed", "new"), ADAPT_ERROR_NOT_FOUND);
  // The name is taken, so the second add is refused. The listing after the rename then shows a
  // single user under the new name, with no trace of the old one.
  EXPECT_EQ(Adapt_userAdd(adapt, "t", "ann"), ADAPT_ERROR_NAME_USED);
  ASSERT_EQ(Adapt_userRename(adapt, "t", "ann", "bea"), 0);
  EXPECT_EQ(userInfo(adapt, "t").names, std::vector<std::string>{"bea"});

  // The parameter set must be a TRIG one with an input.
  params.type = 2;
  // The type is tested first: the input pointer is still valid here, and the next case restores
  // the type and drops the input instead.
  EXPECT_EQ(Adapt_enrollmentAdd(adapt, "t", "bea", &params), ADAPT_ERROR_INPUT);
  EXPECT_EQ(error(), "enrollment parameter set not of type 'TRIG'");
  params = AdaptEnrollParamSet{ADAPT_TASK_TRIG, nullptr};
  EXPECT_EQ(Adapt_enrollmentAdd(adapt, "t", "bea", &params), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(adapt->nextEnrollmentId, 0);  // refusals before the work take no ID

  ASSERT_EQ(Adapt_userDestroy(adapt, "t", nullptr), 0);
  EXPECT_TRUE(userInfo(adapt, "t").names.empty());
}

// A negative ID is refused before anything is looked up, even the ID that the trigger-task
// layer reads as "all enrollments".
TEST_F(PublicApi, NegativeEnrollmentIdIsRefusedBeforeLookup) {
  // The task does not exist either, so a lookup made before the ID test would answer "not found"
  // instead of the ID error.
  for (int32_t id : {-1, ADAPT_ENROLL_ALL, INT32_MIN}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Adapt_enrollmentRemove(adapt, "no-such-task", "ann", id), ADAPT_ERROR_ENROLLMENT_ID);
    EXPECT_EQ(error(), "called Adapt_enrollmentRemove() with invalid enrollmentID");
  }
  // Zero is the smallest valid ID. It passes the ID test, and the call then fails on the missing
  // task.
  EXPECT_EQ(Adapt_enrollmentRemove(adapt, "no-such-task", "ann", 0), ADAPT_ERROR_NOT_FOUND);
}

// Users of this API and of continuous adaptation are listed with their enrollment counts;
// free slots and internal users are not.
TEST_F(PublicApi, UserInfoListsApiAndContinuousAdaptationUsers) {
  AdaptTask* task = shell("t");
  // The users fill four slots in this order. Destroying "gone" then leaves a free slot between two
  // used ones, which the listing has to step over.
  for (const char* name : {"a", "gone", "ca", "bg"}) ASSERT_EQ(Adapt_userAdd(adapt, "t", name), 0);
  ASSERT_EQ(Adapt_userDestroy(adapt, "t", "gone"), 0);
  EXPECT_EQ(Adapt_userDestroy(adapt, "t", "gone"), ADAPT_ERROR_NOT_FOUND);
  // A value of 2 in this field marks a user of continuous adaptation, who is listed like the
  // others. The internal flag on "bg" hides that user although the slot is in use.
  slot(task, "ca").used = 2;
  slot(task, "bg").internal = 1;
  for (const auto& [name, count] : {std::pair{"a", 2u}, std::pair{"ca", 1u}}) {
    AdaptTriggerUser& user = slot(task, name);
    // Uses the library's allocator because the user owns the array from here on. The entries are
    // cleared, since the listing needs nothing but their count.
    user.enrollments = static_cast<AdaptTriggerEnrollData*>(memAlloc(count * sizeof(AdaptTriggerEnrollData)));
    for (uint32_t k = 0; k < count; ++k) user.enrollments[k] = AdaptTriggerEnrollData{};
    user.enrollmentCount = count;
  }
  // Destroying a user frees the slot but does not shrink the list, so the slot count is not the
  // number of users.
  ASSERT_EQ(task->userLists->slotCount, 4u);
  const UserInfo info = userInfo(adapt, "t");
  EXPECT_EQ(info.code, 0);
  // Names and counts run in parallel in slot order: "a" with 2 enrollments, then "ca" with 1.
  EXPECT_EQ(info.names, (std::vector<std::string>{"a", "ca"}));
  EXPECT_EQ(info.counts, (std::vector<uint16_t>{2, 1}));

  // A task without a user list has no users (and no error).
  AdaptTask* bare = shell("bare");
  AdaptTriggerUserList* list = bare->userLists;
  bare->userLists = nullptr;
  const UserInfo none = userInfo(adapt, "bare");
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.names.empty());
  // Put back so that the object still owns the list when TearDown destroys it.
  bare->userLists = list;
}

// Users saved from one object's task load into a task of the same data in another object as the
// same bytes; one user can be saved alone; a task of other data refuses them.
TEST_F(PublicApi, SavedUsersLoadIntoAnotherObjectUnchanged) {
  TaskDataParts parts;
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "wake", &parts.pair), 0) << error();
  AdaptTask* task = adapt->tasks[0].task;
  // The fixed seed gives the same user contents on every run, so a failure can be repeated.
  std::mt19937 random(62);
  const Cntr_Def* userDef = definition("adapt/adaptTriggerUser6");
  for (const char* name : {"ann", "gap", "bob"}) {
    ASSERT_EQ(Adapt_userAdd(adapt, "wake", name), 0);
    // Random content in every field but segment searches, which users never hold.
    AdaptTriggerUser& user = slot(task, name);
    // Builds a complete random user, then fits it into the live slot. Name, use, internal flag and
    // task CRC are kept from the slot: without the name the user could not be found again, and
    // with a random CRC the load would take it for a user of another task.
    auto* content = static_cast<AdaptTriggerUser*>(wwe::testing::randomStructure(userDef, random));
    memFree(content->segSearches);
    content->segSearchCount = 0, content->segSearches = nullptr;
    // The random name is freed before the pointer is replaced by the slot's own name, which thus
    // passes through the structure copy unchanged and keeps one owner.
    memFree(content->name);
    content->name = user.name, content->nameLength = user.nameLength;
    content->used = user.used, content->internal = 0, content->taskCrc = user.taskCrc;
    // A shallow copy: the slot takes over all blocks the random structure points to. Only the
    // outer structure is freed afterwards; a deep free would leave the slot with dangling
    // pointers.
    user = *content;
    memFree(content);
  }
  // Leaves a free slot between "ann" and "bob", so saving all users must skip it and count 2, not
  // 3.
  ASSERT_EQ(Adapt_userDestroy(adapt, "wake", "gap"), 0);

  AdaptUsers* saved = nullptr;
  ASSERT_EQ(Adapt_userSaveIntoObject(adapt, "wake", nullptr, &saved), 0) << error();
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(saved->count, 2);

  AdaptObject* other = nullptr;
  ASSERT_EQ(Adapt_create(&other), 0);
  other->verbosity = 0;
  // The same task data under another task name: what decides whether users fit is the CRC of the
  // data, not what the task is called.
  ASSERT_EQ(Adapt_taskCreate(other, ADAPT_TASK_TRIG, "again", &parts.pair), 0);
  ASSERT_EQ(Adapt_userLoad(other, "again", saved), 0);
  AdaptTask* loaded = other->tasks[0].task;
  EXPECT_EQ(loaded->crc, task->crc);
  for (const char* name : {"ann", "bob"}) {
    int32_t index = -1;
    ASSERT_EQ(triggerUserFind(other, loaded->userLists, name, 0, &index), 0) << name;
    // Compares packed records, because the two slots hold different pointers and could not be
    // compared byte by byte in memory. Users are found by name, so their slot numbers may differ
    // between the objects.
    const std::string original = packed(userDef, &slot(task, name));
    // Makes sure that there is real content to compare; two nearly empty records would be equal
    // without proving anything.
    EXPECT_GT(original.size(), 100u);
    EXPECT_EQ(packed(userDef, &loaded->userLists->slots[index]), original) << name;
  }
  const UserInfo info = userInfo(other, "again");
  EXPECT_EQ(info.names, (std::vector<std::string>{"ann", "bob"}));

  // Loading again meets the same names.
  EXPECT_EQ(Adapt_userLoad(other, "again", saved), ADAPT_ERROR_NAME_USED);
  // A task of other data (another CRC) takes none of them.
  shell("foreign", task->crc ^ 1u);
  // The foreign task's CRC differs from the saved one in its lowest bit, which is enough for a
  // refusal. The listing below shows that no user was added before the refusal.
  EXPECT_EQ(Adapt_userLoad(adapt, "foreign", saved), ADAPT_ERROR_INPUT);
  EXPECT_EQ(error(), "Error: loading user into different type of task");
  EXPECT_TRUE(userInfo(adapt, "foreign").names.empty());
  // The saved users still belong to the test after loading. Freeing them before the other object
  // is destroyed works because that object holds copies of its own.
  freeUsers(saved);
  EXPECT_EQ(Adapt_destroy(other), 0);

  ASSERT_EQ(Adapt_userSaveIntoObject(adapt, "wake", "bob", &saved), 0);
  ASSERT_EQ(saved->count, 1);
  EXPECT_STREQ(saved->users[0].name, "bob");
  freeUsers(saved);
  // The pointer still has the value freed just above, so the NULL checked next must have been
  // written by the call.
  EXPECT_EQ(Adapt_userSaveIntoObject(adapt, "wake", "gap", &saved), ADAPT_ERROR_NOT_FOUND);
  EXPECT_EQ(saved, nullptr);
}

// The lookup of the model calls: the task's own model without a user name, the user's index
// with one, the list and name refusals, and continuous-adaptation tasks, whose model ignores
// the name.
TEST_F(PublicApi, ModelCallsFindTaskAndUserOrIgnoreTheUserOfContinuousAdaptation) {
  AdaptTask* plain = shell("plain");
  AdaptTask* ca = shell("ca");
  for (const char* name : {"ann", "bob"}) ASSERT_EQ(Adapt_userAdd(adapt, "plain", name), 0);
  // Cleared records with just the recogniser type set are enough for the lookup to treat this task
  // as continuous adaptation. They come from the library's allocator because the object owns them
  // from here on.
  ca->recogCount = 1;
  ca->recogs = static_cast<AdaptRecog*>(memAlloc(sizeof(AdaptRecog)));
  *ca->recogs = AdaptRecog{};
  ca->recogs->recogType = ADAPT_RECOG_CA;
  ca->contAdaptCount = 1;
  ca->contAdapt = static_cast<AdaptContAdapt*>(memAlloc(sizeof(AdaptContAdapt)));
  *ca->contAdapt = AdaptContAdapt{};

  // Expected results of one lookup. The tasks are numbered in the order of creation, "plain" 0 and
  // "ca" 1; a user index of -1 means that no user was resolved. A NULL text means that nothing may
  // be reported.
  struct Case {
    const char* task;
    const char* user;
    int code;
    int32_t taskIndex, userIndex;
    int continuous;
    const char* text;
  } cases[] = {
      {"plain", nullptr, 0, 0, -1, 0, nullptr},
      {"plain", "bob", 0, 0, 1, 0, nullptr},
      {"plain", "zed", 7, 0, -1, 0, "user with name 'zed' not found"},
      {"ca", "anyone", 0, 1, -1, 1, nullptr},
      {"none", "ann", 7, -1, -1, 0, "task with name 'none' not found"},
      {nullptr, "ann", 6, -1, -1, 0, "task name is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task != nullptr ? c.task : "(null)") + "/" + (c.user != nullptr ? c.user : "(null)"));
    adaptError(adapt, "-");
    // The user index and the flag start at values that no case expects, so an output the call
    // fails to write is noticed even on a refusal.
    int32_t taskIndex = -1, userIndex = -2;
    int continuous = -1;
    EXPECT_EQ(adaptModelTarget(adapt, c.task, c.user, &taskIndex, &userIndex, &continuous), c.code);
    // The task index is compared on success alone; after a refusal its value is left open.
    if (c.code == 0) EXPECT_EQ(taskIndex, c.taskIndex);
    EXPECT_EQ(userIndex, c.userIndex);
    EXPECT_EQ(continuous, c.continuous);
    EXPECT_EQ(error(), c.text != nullptr ? c.text : "-");
  }
  int32_t taskIndex = -1, userIndex = -1;
  EXPECT_EQ(adaptModelTarget(nullptr, "plain", "ann", &taskIndex, &userIndex, nullptr), ADAPT_ERROR_ARGUMENT);
  // Adapting goes through the same lookup before any model is touched.
  EXPECT_EQ(Adapt_modelAdapt(adapt, "plain", "zed", -1, 1.0f), ADAPT_ERROR_NOT_FOUND);
  EXPECT_EQ(error(), "user with name 'zed' not found");
  EXPECT_EQ(Adapt_modelAdapt(adapt, nullptr, nullptr, -1, 1.0f), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(error(), "task name is NULL");
  EXPECT_EQ(Adapt_modelAdapt(nullptr, "plain", nullptr, -1, 1.0f), ADAPT_ERROR_ARGUMENT);

  // The user list is needed only when a user is named.
  AdaptTriggerUserList* list = plain->userLists;
  plain->userLists = nullptr;
  // The flag output is optional: the lookup succeeds here with NULL in its place.
  EXPECT_EQ(adaptModelTarget(adapt, "plain", nullptr, &taskIndex, &userIndex, nullptr), 0);
  EXPECT_EQ(adaptModelTarget(adapt, "plain", "ann", &taskIndex, &userIndex, nullptr), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(error(), "userList is NULL");
  plain->userLists = list;
  // The list itself is back, so the refusal now comes from the count, with a code and a text of
  // its own.
  plain->userListCount = 0;
  EXPECT_EQ(adaptModelTarget(adapt, "plain", "ann", &taskIndex, &userIndex, nullptr), ADAPT_ERROR_USER_LISTS);
  EXPECT_EQ(error(), "numUserList is not 1");
  plain->userListCount = 1;
}

TEST(PublicApiFrees, AcceptNullAndRefuseUnknownResultTypes) {
  EXPECT_EQ(adaptEnrollmentInfoFree(nullptr), 0);
  EXPECT_EQ(adaptCheckResultFree(nullptr, nullptr), 0);
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  // The result lives on the stack and has a type the library does not know. The call must refuse
  // it before freeing anything, since this block did not come from the allocator.
  AdaptCheckResult foreign{2, nullptr};
  EXPECT_EQ(adaptCheckResultFree(adapt, &foreign), ADAPT_ERROR_TASK_TYPE);
  EXPECT_STREQ(adapt->lastError, "unknown task type");
  EXPECT_EQ(Adapt_destroy(adapt), 0);
}

#ifdef QW_ADAPT_TEST_ESPEAK
// A whole enrollment through the public calls only: a task from stored task data, a user,
// espeak-ng recordings of three voice set-ups added (with a refused recording in between, which takes
// an ID), listed, checked, quick-checked, one removed, and the user saved and loaded into a
// new object.
TEST(PublicApiSpeech, EnrollCheckRemoveSaveAndLoadThroughThePublicCalls) {
  using wwe_adapt_enroll::testing::at16k;
  using wwe_adapt_enroll::testing::padded;
  struct Voice {
    const char* name;
    int pitch, speed;
  };
  const Voice voices[] = {{"en-us", 50, 175}, {"en-gb-scotland", 70, 200}, {"en-us", 30, 140}};
  std::vector<std::vector<int16_t>> recordings;
  for (const Voice& v : voices) {
    wwsearch::testing::Utterance speech;
    // A voice that cannot be synthesised is passed over here, and the count below then skips the
    // test instead of failing it. All recordings are brought to 16 kHz, the rate that the calls
    // further down state.
    if (!wwe_adapt_enroll::testing::speak("hello computer", v.name, v.pitch, v.speed, &speech)) continue;
    recordings.push_back(at16k(padded(speech.samples, speech.sampleRate, 400, 500), speech.sampleRate));
  }
  if (recordings.size() < 3) GTEST_SKIP() << "libespeak-ng cannot synthesise three voices here";

  // Task data whose recogniser finds speech by its loudness (filter-bank features, a one-phone
  // phrase and a net fitted to the first recording), with the usual enrollment parameters and
  // no noisy copies.
  wwe_adapt_enroll::testing::Recogniser fitted;
  ASSERT_TRUE(fitted.fit(recordings[0]));
  TaskDataParts parts;
  parts.data.featureConfig = fitted.config;
  parts.data.names = fitted.names;
  // The task data borrows the search from the fitted recogniser, which therefore has to outlive
  // it. Declaring the recogniser first ensures this, as locals are destroyed in reverse order.
  parts.data.searches = fitted.search.get();
  parts.model.dnn = fitted.model.dnn;
  parts.enrollParams = {0, 0, 0, 210, 2, 500, 18, 10, 0, 500, 500, 1000, 60, 60, 0, 0, 0, 0, 0, 0, 0, 0, -1};
  // Taken again after the assignment, which may have moved the vector's storage.
  parts.data.enrollParams = parts.enrollParams.data();
  parts.data.noiseWaveCount = 0;
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  auto error = [&] { return std::string(adapt->lastError != nullptr ? adapt->lastError : ""); };
  ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "wake", &parts.pair), 0) << error();
  ASSERT_EQ(Adapt_userAdd(adapt, "wake", "ann"), 0) << error();

  // Adds one recording to "ann" and hands back the ID the call left in the input. The input starts
  // with -1, and the call replaces it with the next free ID when it succeeds.
  auto add = [&](std::vector<int16_t>& samples, int32_t* id) {
    AdaptTriggerEnrollInput input{};
    input.id = -1;
    input.sampleCount = static_cast<uint32_t>(samples.size());
    input.samples = samples.data();
    input.sampleRate = 16000;
    input.score = INT32_MIN;
    input.time = 1234;
    AdaptEnrollParamSet params{ADAPT_TASK_TRIG, &input};
    const int code = Adapt_enrollmentAdd(adapt, "wake", "ann", &params);
    *id = input.id;
    return code;
  };
  // 160 samples at 16 kHz are 10 ms, too little for an enrollment.
  std::vector<int16_t> tooShort(recordings[0].begin(), recordings[0].begin() + 160);
  std::vector<int32_t> ids;
  for (size_t k = 0; k < 3; ++k) {
    int32_t id = -5;
    // The refused recording goes in between the second and the third. Unlike a wrong parameter
    // set, it fails after the work has begun, so an ID is used up, yet the caller's input still
    // reads -1.
    if (k == 2) {
      EXPECT_NE(add(tooShort, &id), 0);
      EXPECT_EQ(id, -1);
    }
    ASSERT_EQ(add(recordings[k], &id), 0) << k << ": " << error();
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 3}));  // the refused recording took ID 2

  const UserInfo users = userInfo(adapt, "wake");
  EXPECT_EQ(users.names, std::vector<std::string>{"ann"});
  // Three enrollments, not four: the refused one used an ID but was not kept.
  EXPECT_EQ(users.counts, std::vector<uint16_t>{3});

  AdaptEnrollInfoList* info = nullptr;
  ASSERT_EQ(Adapt_enrollmentInfo(adapt, "wake", "ann", &info), 0) << error();
  ASSERT_EQ(info->count, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(info->entries[k].id, ids[k]);
    EXPECT_EQ(info->entries[k].value, 1);
    EXPECT_EQ(info->entries[k].time, 1234);
    EXPECT_LT(info->entries[k].beginMs, info->entries[k].endMs);
    // At 16 kHz a millisecond is 16 samples, so size / 16 is the length in ms: 32000 samples give
    // 2000. The speech found may not end after the recording does.
    EXPECT_LE(info->entries[k].endMs, recordings[k].size() / 16);
  }
  EXPECT_EQ(adaptEnrollmentInfoFree(info), 0);

  AdaptCheckResult* check = nullptr;
  ASSERT_EQ(Adapt_enrollmentCheck(adapt, "wake", "ann", &check), 0) << error();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->type, ADAPT_TASK_TRIG);
  ASSERT_EQ(check->check->enrollmentCount, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(check->check->enrollments[k].id, ids[k]);
    // One record per threshold of the task; loud espeak speech passes the loudness check.
    ASSERT_EQ(check->check->enrollments[k].checkCount, parts.data.thresholdCount);
    EXPECT_EQ(check->check->enrollments[k].checks[ADAPT_CHECK_ENERGY_MIN].pass, 1);
  }
  EXPECT_EQ(adaptCheckResultFree(adapt, check), 0);

  // The quick check must neither store an enrollment nor use up an ID, so the next ID is noted
  // here and compared afterwards.
  const int32_t nextId = adapt->nextEnrollmentId;
  ASSERT_EQ(Adapt_enrollmentQuickCheck(adapt, "wake", recordings[1].data(), static_cast<uint32_t>(recordings[1].size()),
                                       16000, 0, &check),
            0)
      << error();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->check->enrollmentCount, 1u);
  EXPECT_EQ(adaptCheckResultFree(adapt, check), 0);
  EXPECT_EQ(userInfo(adapt, "wake").counts, std::vector<uint16_t>{3});  // nothing kept
  EXPECT_EQ(adapt->nextEnrollmentId, nextId);

  ASSERT_EQ(Adapt_enrollmentRemove(adapt, "wake", "ann", 1), 0) << error();
  // The ID is gone after the first removal, so removing it again has to fail.
  EXPECT_NE(Adapt_enrollmentRemove(adapt, "wake", "ann", 1), 0);
  ASSERT_EQ(Adapt_enrollmentInfo(adapt, "wake", "ann", &info), 0);
  ASSERT_EQ(info->count, 2u);
  // The remaining enrollments keep their IDs 0 and 3; nothing is renumbered when the one between
  // them goes.
  EXPECT_EQ(info->entries[0].id, 0);
  EXPECT_EQ(info->entries[1].id, 3);
  adaptEnrollmentInfoFree(info);

  AdaptUsers* saved = nullptr;
  ASSERT_EQ(Adapt_userSaveIntoObject(adapt, "wake", "ann", &saved), 0) << error();
  AdaptObject* other = nullptr;
  ASSERT_EQ(Adapt_create(&other), 0);
  other->verbosity = 0;
  ASSERT_EQ(Adapt_taskCreate(other, ADAPT_TASK_TRIG, "wake", &parts.pair), 0);
  ASSERT_EQ(Adapt_userLoad(other, "wake", saved), 0);
  // Freed before the loaded user is used, so the comparison and the check below work on the new
  // object's own copy.
  freeUsers(saved);
  const Cntr_Def* userDef = definition("adapt/adaptTriggerUser6");
  // Slot 0 on both sides, because "ann" is the sole user of either task.
  EXPECT_EQ(packed(userDef, &other->tasks[0].task->userLists->slots[0]),
            packed(userDef, &adapt->tasks[0].task->userLists->slots[0]));
  // Goes beyond equal bytes: the loaded user must also work in the new object, with both remaining
  // enrollments checked there.
  ASSERT_EQ(Adapt_enrollmentCheck(other, "wake", "ann", &check), 0);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->check->enrollmentCount, 2u);
  adaptCheckResultFree(other, check);
  EXPECT_EQ(Adapt_destroy(other), 0);
  EXPECT_EQ(Adapt_destroy(adapt), 0);
}
#endif

}  // namespace
