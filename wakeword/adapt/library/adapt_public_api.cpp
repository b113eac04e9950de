// The public calls on users and enrollments: each finds its task, its user list and its user
// through one sequence of steps and hands the work to the trigger-task functions.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/adapt_copy.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

constexpr char kNoList[] = "userList is NULL";
constexpr char kListCount[] = "numUserList is not 1";
constexpr char kNoListOrCount[] = "userList is NULL or numUserList is not 1";
constexpr char kUserUnknownType[] = "adding user to unknown task type";
constexpr char kCheckUnknownType[] = "checking enrollment of unknown task type";
constexpr char kRule[] = "\n============================================================\n";

// The texts one call reports in the common steps.
struct Operation {
  // Reported when the adapt object, the task name or a required argument of the call is missing.
  const char* nullText;
  // Reported when the task exists but is not a trigger task.
  const char* unknownType;
  // Reported when the task has no user list at all.
  const char* noList;
  // Reported for any number of user lists other than one.
  const char* listCount;
};

// One text serves both list failures here; the caller can still tell them apart by the code, as
// findUserList returns a different one for each.
constexpr Operation kUserAdd{"called Adapt_userAdd() with NULL pointer(s)", kUserUnknownType, kNoListOrCount,
                             kNoListOrCount};
constexpr Operation kUserRename{"called Adapt_userRename() with NULL pointer(s)",
                                "renaming user with unknown task type", kNoList, kNoListOrCount};
constexpr Operation kUserDestroy{"called Adapt_userDestroy() with NULL pointer(s)", kUserUnknownType, kNoList,
                                 kListCount};
constexpr Operation kUserSave{"called Adapt_userSaveIntoObject() with NULL pointer(s)", kUserUnknownType, kNoList,
                              kListCount};
constexpr Operation kUserLoad{"called Adapt_userLoad() with NULL pointer(s)", kUserUnknownType, kNoList, kListCount};
constexpr Operation kUserInfo{"called Adapt_userInfo() with NULL pointer(s)", kUserUnknownType, kNoList, kListCount};
constexpr Operation kEnrollAdd{"called Adapt_enrollmentAdd() with NULL pointer(s)",
                               "adding enrollment to unknown task type", kNoList, kListCount};
constexpr Operation kEnrollRemove{"called Adapt_enrollmentRemove() with NULL pointer(s)",
                                  "removing enrollment from unknown task type", kNoList, kListCount};
constexpr Operation kEnrollInfo{"called Adapt_enrollmentList() with NULL pointer(s)",
                                "getting enrollment info from unknown task type", kNoList, kListCount};
constexpr Operation kEnrollCheck{"called Adapt_enrollmentCheck() with NULL pointer(s)", kCheckUnknownType, kNoList,
                                 kListCount};
constexpr Operation kSpotGain{"called Adapt_enrollmentSpotGain() with NULL pointer(s)", kCheckUnknownType, kNoList,
                              kListCount};
// Has no null text because adaptModelTarget checks its own arguments and uses this entry only with
// findUserList, which does not read that field.
constexpr Operation kModelGet{nullptr, "Error: unknown task type", kNoList, kListCount};
constexpr Operation kQuickCheck{"called Adapt_enrollmentQuickCheck() with NULL pointer(s)", kCheckUnknownType,
                                kNoList, kListCount};

// Reads the object without a check, so it may be called only once adapt is known not to be null.
bool traces(const AdaptObject* adapt) { return adapt->verbosity > 2; }

// Reports the text and hands the code back, so that a failing step can do both in one return
// statement.
int fail(AdaptObject* adapt, const char* text, int code) {
  adaptError(adapt, text);
  return code;
}

// What the common steps found.
struct Target {
  // Filled step by step, and left partly filled when a step fails; use it only after a code of 0.
  // Nothing in it is owned.
  AdaptTask* task = nullptr;
  AdaptTriggerUserList* list = nullptr;
  // Points into the list's slots, so it is valid only as long as that array stays in place.
  AdaptTriggerUser* user = nullptr;
  int32_t userIndex = -1;
};

// Steps 1-3: the call's arguments, the task by name and its type.
int findTrigTask(AdaptObject* adapt, bool argumentsPresent, const Operation& op, const char* taskName, Target* out) {
  // argumentsPresent carries the caller's own null checks, so that all missing arguments of a call
  // end in the same text and code.
  if (adapt == nullptr || taskName == nullptr || !argumentsPresent) return fail(adapt, op.nullText, ADAPT_ERROR_ARGUMENT);
  int32_t index = -1, type = ADAPT_TASK_EMPTY;
  // The code of a failed lookup is passed on as it is, without another text from here.
  if (const int code = adaptTaskFind(adapt, taskName, &index, &type); code != 0) return code;
  // The type is tested before the task pointer is used, since the later steps work only on trigger
  // tasks.
  if (type != ADAPT_TASK_TRIG) return fail(adapt, op.unknownType, ADAPT_ERROR_TASK_TYPE);
  out->task = adapt->tasks[index].task;
  if (out->task == nullptr) return fail(adapt, "trigger task is NULL", ADAPT_ERROR_ARGUMENT);
  return 0;
}

// Step 4: the task's one user list.
int findUserList(AdaptObject* adapt, const Operation& op, Target* target) {
  // Needs target->task, so findTrigTask must have succeeded before.
  const AdaptTask* task = target->task;
  if (task->userLists == nullptr) return fail(adapt, op.noList, ADAPT_ERROR_ARGUMENT);
  // Exactly one list is required because the calls have no way to choose between several; the
  // first one is then the only one.
  if (task->userListCount != 1) return fail(adapt, op.listCount, ADAPT_ERROR_USER_LISTS);
  target->list = task->userLists;
  return 0;
}

// Step 5: the named user.
int findUser(AdaptObject* adapt, const char* userName, Target* target) {
  // Needs target->list from findUserList. The index is stored in the target and picks the slot
  // below.
  if (const int code = triggerUserFind(adapt, target->list, userName, 1, &target->userIndex); code != 0) return code;
  target->user = &target->list->slots[target->userIndex];
  return 0;
}

// kUserList is for calls that concern all users or a user who does not exist yet; kUser also
// demands that the named user is found.
enum class Need { kUserList, kUser };

// All the common steps; `userName` is looked up with Need::kUser.
int resolve(AdaptObject* adapt, bool argumentsPresent, const Operation& op, const char* taskName, Need need,
            const char* userName, Target* out) {
  // Each step runs only if the one before gave 0, so the first failure decides the code and later
  // steps never see a missing task or list.
  int code = findTrigTask(adapt, argumentsPresent, op, taskName, out);
  if (code == 0) code = findUserList(adapt, op, out);
  if (code == 0 && need == Need::kUser) code = findUser(adapt, userName, out);
  return code;
}

// Installs before each lookup, so callers need no setup of their own. Gives nullptr when the
// definition is not found.
const Cntr_Def* usersDefinition() {
  wweAdaptInstall();
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, "adapt/adaptUser6", &def) == 0 ? def : nullptr;
}

// The block itself goes last, because the definition-driven release still reads from it.
void freeUsers(AdaptUsers* users) {
  if (const Cntr_Def* def = usersDefinition()) Cntr_Free(nullptr, def, users);
  memFree(users);
}

// Takes over the check record: from here on it is released through adaptCheckResultFree, which
// relies on the type set here.
AdaptCheckResult* wrapCheck(AdaptEnrollmentCheck* check) {
  auto* result = static_cast<AdaptCheckResult*>(memAlloc(sizeof(AdaptCheckResult)));
  *result = AdaptCheckResult{ADAPT_TASK_TRIG, check};
  return result;
}

// Reads the first stats entry without a check, so the record must have one, as Adapt_enrollmentAdd
// makes sure.
void printAddedEnrollment(const AdaptTriggerEnrollData& record) {
  const AdaptTriggerEnrollStats& s = record.stats[0];
  std::printf("Done adding trigger enrollment:\n");
  std::printf("\tID         = %d\n", record.id);
  std::printf("\tscore      = %d\n", s.score);
  std::printf("\ttotalScore = %d\n", s.totalScore);
  std::printf("\tdurScore   = %d\n", s.durScore);
  std::printf("\ttime       = %u\n", static_cast<unsigned>(s.time));
}

}  // namespace

extern "C" {

int Adapt_userAdd(AdaptObject* adapt, const char* taskName, const char* userName) {
  Target t;
  // Asks only for the list, because the user is not expected to exist before the call.
  if (const int code = resolve(adapt, userName != nullptr, kUserAdd, taskName, Need::kUserList, nullptr, &t)) {
    return code;
  }
  if (traces(adapt)) std::printf("Adding user '%s' to task '%s'\n", userName, taskName);
  int32_t index = -1;
  if (const int code = triggerUserAdd(adapt, t.task, t.list, userName, 1, 0, &index); code != 0) return code;
  if (traces(adapt))
    std::printf("\tAdded user '%s' to userList[%d] with pointer %p\n", userName, static_cast<int>(index),
                static_cast<void*>(&t.list->slots[index]));
  return 0;
}

int Adapt_userRename(AdaptObject* adapt, const char* taskName, const char* oldName, const char* newName) {
  Target t;
  // Looks up the old name first, so an unknown user fails here before triggerUserRename is
  // reached.
  if (const int code =
          resolve(adapt, oldName != nullptr && newName != nullptr, kUserRename, taskName, Need::kUser, oldName, &t)) {
    return code;
  }
  if (traces(adapt)) std::printf("Renaming user '%s' in task '%s' to '%s'\n", oldName, taskName, newName);
  int32_t index = -1;
  if (const int code = triggerUserRename(adapt, t.task, t.list, oldName, newName, &index); code != 0) return code;
  if (traces(adapt))
    std::printf("\tRenamed user '%s' at userList[%d] with pointer %p\n", newName, static_cast<int>(index),
                static_cast<void*>(&t.list->slots[index]));
  return 0;
}

int Adapt_userDestroy(AdaptObject* adapt, const char* taskName, const char* userName) {
  Target t;
  // A null name is a valid request for all users, so it is not counted as a missing argument and
  // no user is looked up.
  const Need need = userName != nullptr ? Need::kUser : Need::kUserList;
  if (const int code = resolve(adapt, true, kUserDestroy, taskName, need, userName, &t)) return code;
  if (traces(adapt)) {
    if (userName != nullptr) std::printf("Removing user '%s' from task '%s'\n", userName, taskName);
    else std::printf("Removing all users from task '%s'\n", taskName);
  }
  // The name is passed on as it came; null is what tells the callee to remove every user.
  return triggerUserRemove(adapt, t.list, userName);
}

int Adapt_userSaveIntoObject(AdaptObject* adapt, const char* taskName, const char* userName, AdaptUsers** out) {
  // Cleared before any check, so the caller finds null after every failure.
  if (out != nullptr) *out = nullptr;
  Target t;
  // As in Adapt_userDestroy, a null name means all users, and a given name must exist.
  const Need need = userName != nullptr ? Need::kUser : Need::kUserList;
  if (const int code = resolve(adapt, out != nullptr, kUserSave, taskName, need, userName, &t)) return code;
  if (traces(adapt)) {
    if (userName != nullptr) std::printf("Saving user '%s' from task '%s'\n", userName, taskName);
    else std::printf("Saving all users from task '%s'\n", taskName);
  }
  // Emptied before it is filled, so that freeUsers meets no uninitialised members if saving stops
  // halfway.
  auto* users = static_cast<AdaptUsers*>(memAlloc(sizeof(AdaptUsers)));
  *users = AdaptUsers{};
  if (const int code = triggerUserSave(adapt, t.list, userName, users); code != 0) {
    // The object is handed out only when complete; on failure it is released here and *out stays
    // null.
    freeUsers(users);
    return code;
  }
  *out = users;
  return 0;
}

int Adapt_userLoad(AdaptObject* adapt, const char* taskName, const AdaptUsers* users) {
  Target t;
  // The task must already have its one user list, although the load itself is given the task and
  // not the list.
  if (const int code = resolve(adapt, users != nullptr, kUserLoad, taskName, Need::kUserList, nullptr, &t)) return code;
  if (traces(adapt)) std::printf("Loading user data into task '%s'\n", taskName);
  return triggerUserLoad(adapt, t.task, users);
}

int Adapt_userInfo(AdaptObject* adapt, const char* taskName, int32_t* count, char*** names,
                   uint16_t** enrollmentCounts) {
  // The outputs are reset one by one before the check that all of them are present, so those that
  // were given hold defined values after any failure.
  if (count != nullptr) *count = 0;
  if (names != nullptr) *names = nullptr;
  if (enrollmentCounts != nullptr) *enrollmentCounts = nullptr;
  Target t;
  const bool present = count != nullptr && names != nullptr && enrollmentCounts != nullptr;
  if (const int code = findTrigTask(adapt, present, kUserInfo, taskName, &t)) return code;
  // A task without a user list simply has no users, which is a success with count 0. That is why
  // this call takes the steps singly instead of using resolve, where a missing list is an error.
  if (t.task->userLists == nullptr) return 0;
  if (const int code = findUserList(adapt, kUserInfo, &t)) return code;

  const AdaptTriggerUserList& list = *t.list;
  // Counts first and fills afterwards. The conditions of the two loops must stay the same, or the
  // arrays would end up with entries never written.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < list.slotCount && list.slots != nullptr; ++i) {
    const AdaptTriggerUser& user = list.slots[i];
    // Unused slots, internal users and slots without a name are not reported.
    if (user.used > 0 && user.internal == 0 && user.name != nullptr) ++kept;
  }
  // With nobody to report, both arrays stay null and the count 0, so the caller must not expect
  // arrays after every success.
  if (kept == 0) return 0;
  auto* keptNames = static_cast<char**>(memAlloc(kept * sizeof(char*)));
  auto* keptCounts = static_cast<uint16_t*>(memAlloc(kept * sizeof(uint16_t)));
  uint32_t k = 0;
  // The test on k stops the loop once the last counted user is stored.
  for (uint32_t i = 0; i < list.slotCount && k < kept; ++i) {
    const AdaptTriggerUser& user = list.slots[i];
    if (user.used == 0 || user.internal != 0 || user.name == nullptr) continue;
    // The name and the enrollment count of a user share one index; k moves on only with the second
    // store.
    keptNames[k] = adaptCopyText(user.name);
    keptCounts[k++] = static_cast<uint16_t>(user.enrollmentCount);
  }
  *count = static_cast<int32_t>(kept);
  *names = keptNames;
  *enrollmentCounts = keptCounts;
  return 0;
}

int Adapt_enrollmentAdd(AdaptObject* adapt, const char* taskName, const char* userName, AdaptEnrollParamSet* params) {
  Target t;
  // Only the task steps run here, because the parameter set is checked before the user list and
  // the user. Using resolve would change which error is reported first.
  if (const int code = findTrigTask(adapt, userName != nullptr && params != nullptr, kEnrollAdd, taskName, &t)) {
    return code;
  }
  if (params->type != ADAPT_TASK_TRIG) return fail(adapt, "enrollment parameter set not of type 'TRIG'", ADAPT_ERROR_INPUT);
  // A missing input counts as a null argument and so reports the same text as one.
  if (params->input == nullptr) return fail(adapt, kEnrollAdd.nullText, ADAPT_ERROR_ARGUMENT);
  int code = findUserList(adapt, kEnrollAdd, &t);
  if (code == 0) code = findUser(adapt, userName, &t);
  if (code != 0) return code;
  AdaptTriggerEnrollInput* input = params->input;
  if (traces(adapt)) {
    std::printf("Adding enrollment to task '%s' and user '%s'\n", taskName, userName);
    std::printf("\t\tADDING ENROLLMENT DATA from input data point %p!\n", static_cast<void*>(input));
  }

  // The record joins the user's list only once it is complete, so a failure leaves the list
  // as it was; the ID is taken either way.
  AdaptTriggerEnrollData record{};
  adaptTakeEnrollmentId(adapt, &record.id);
  record.value1 = 1;
  record.statsCount = 1;
  // The record owns this single stats entry. It is zeroed so that fields not set below start from
  // 0.
  record.stats = static_cast<AdaptTriggerEnrollStats*>(memAlloc(sizeof(AdaptTriggerEnrollStats)));
  std::memset(record.stats, 0, sizeof(AdaptTriggerEnrollStats));
  record.stats->score = input->score;
  record.stats->time = input->time;
  AdaptTask* task = t.task;
  // Only the first recogniser and the first settings are used; a count of 0 passes null for that
  // part.
  AdaptRecog* recog = task->recogCount > 0 ? task->recogs : nullptr;
  AdaptTriggerEnrollSettings* settings = task->enrollSettingsCount > 0 ? task->enrollSettings : nullptr;
  code = addTriggerEnrollment(adapt, ADAPT_TASK_TRIG, task, recog, settings, input, &record);
  // The count is about to grow by one and would wrap to 0 at this limit. Setting code here lets
  // the shared path below release the finished record.
  if (code == 0 && t.user->enrollmentCount == UINT32_MAX) code = fail(adapt, "too many enrollments", ADAPT_ERROR_INTERNAL);
  if (code != 0) {
    // Releases what the record holds; the record itself is a local.
    enrollDataFree(adapt, &record);
    return code;
  }
  AdaptTriggerUser& user = *t.user;
  // Grows the array by one record. The count is widened before the addition, so the size is
  // computed in size_t.
  user.enrollments = static_cast<AdaptTriggerEnrollData*>(
      memRealloc(user.enrollments, (static_cast<size_t>(user.enrollmentCount) + 1) * sizeof(AdaptTriggerEnrollData)));
  // Copies the struct with its pointers, so the stats now belong to the user's list. The local
  // record must not be released after this.
  user.enrollments[user.enrollmentCount++] = record;
  // Tells the caller the ID that Adapt_enrollmentRemove takes. It is written only on success.
  input->id = record.id;
  if (traces(adapt)) printAddedEnrollment(record);
  return 0;
}

int Adapt_enrollmentRemove(AdaptObject* adapt, const char* taskName, const char* userName, int32_t id) {
  // Checked ahead of resolve so that a missing argument is reported before a bad ID.
  if (adapt == nullptr || taskName == nullptr || userName == nullptr) {
    return fail(adapt, kEnrollRemove.nullText, ADAPT_ERROR_ARGUMENT);
  }
  // A negative ID is refused before the task is even looked up.
  if (id < 0) return fail(adapt, "called Adapt_enrollmentRemove() with invalid enrollmentID", ADAPT_ERROR_ENROLLMENT_ID);
  Target t;
  if (const int code = resolve(adapt, true, kEnrollRemove, taskName, Need::kUser, userName, &t)) return code;
  if (traces(adapt)) {
    std::printf("Removing enrollment ID %d from task '%s' and user '%s'\n", static_cast<int>(id), taskName, userName);
    std::printf("\t\tREMOVING ENROLLMENT DATA!\n");
  }
  return removeTriggerEnrollment(adapt, t.user, id);
}

int Adapt_enrollmentInfo(AdaptObject* adapt, const char* taskName, const char* userName, AdaptEnrollInfoList** out) {
  // Cleared first, so every failure leaves the caller with null.
  if (out != nullptr) *out = nullptr;
  Target t;
  if (const int code = resolve(adapt, userName != nullptr && out != nullptr, kEnrollInfo, taskName, Need::kUser,
                               userName, &t)) {
    return code;
  }
  // Starts out empty, so that the release below meets only defined members if filling fails
  // partway.
  auto* list = static_cast<AdaptEnrollInfoList*>(memAlloc(sizeof(AdaptEnrollInfoList)));
  *list = AdaptEnrollInfoList{};
  if (const int code = getTriggerEnrollmentInfo(adapt, t.user, t.task, list); code != 0) {
    // Releases both the contents and the block; the caller never sees a half-filled list.
    adaptEnrollmentInfoFree(list);
    return code;
  }
  *out = list;
  return 0;
}

int Adapt_enrollmentCheck(AdaptObject* adapt, const char* taskName, const char* userName, AdaptCheckResult** out) {
  if (out != nullptr) *out = nullptr;
  const bool present = userName != nullptr && out != nullptr;
  // Repeats the test that resolve would make, because the trace below already reads adapt and
  // prints both names.
  if (adapt == nullptr || taskName == nullptr || !present) return fail(adapt, kEnrollCheck.nullText, ADAPT_ERROR_ARGUMENT);
  // Printed before the task and user are looked up, so the heading appears even when that lookup
  // fails.
  if (traces(adapt)) {
    std::printf("%s\n", kRule);
    std::printf("ENROLLMENT CHECKS\n");
    std::printf("Checking enrollments for task '%s' and user '%s'\n", taskName, userName);
  }
  Target t;
  if (const int code = resolve(adapt, true, kEnrollCheck, taskName, Need::kUser, userName, &t)) return code;
  AdaptEnrollmentCheck* record = nullptr;
  if (const int code = enrollmentCheckTrigger(adapt, t.task, t.user, ADAPT_CHECK_LEVEL_FULL, &record); code != 0) {
    // A failing check may have left a record behind, and the caller will not receive it.
    enrollmentCheckFree(record);
    return code;
  }
  // Success without a record leaves *out null, so callers must test the result as well as the
  // code.
  if (record == nullptr) return 0;
  if (traces(adapt)) std::printf("%s", kRule);
  *out = wrapCheck(record);
  return 0;
}

int Adapt_enrollmentSpotGain(AdaptObject* adapt, const char* taskName, const char* userName, AdaptSpotGain* out) {
  // Reset before the lookup, so a failure leaves an empty result and not old values.
  if (out != nullptr) *out = AdaptSpotGain{};
  Target t;
  if (const int code = resolve(adapt, userName != nullptr && out != nullptr, kSpotGain, taskName, Need::kUser,
                               userName, &t)) {
    return code;
  }
  return enrollmentSpotGain(adapt, t.task, t.user, out);
}

int Adapt_enrollmentQuickCheck(AdaptObject* adapt, const char* taskName, const int16_t* samples, uint32_t count,
                               uint32_t sampleRate, int32_t quickCheck, AdaptCheckResult** out) {
  if (out != nullptr) *out = nullptr;
  // The samples are not part of this test; they go on to enrollmentQuickCheckTrigger together with
  // their count.
  if (adapt == nullptr || taskName == nullptr || out == nullptr) {
    return fail(adapt, kQuickCheck.nullText, ADAPT_ERROR_ARGUMENT);
  }
  if (traces(adapt)) {
    std::printf("%s\n", kRule);
    std::printf("ENROLLMENT QUICK CHECKS\n");
    std::printf("Quick-Checking enrollment waveform for task '%s'\n", taskName);
  }
  Target t;
  // Checks a waveform that belongs to no user, so the task is enough and a missing user list is no
  // error.
  if (const int code = findTrigTask(adapt, true, kQuickCheck, taskName, &t)) return code;
  AdaptEnrollmentCheck* record = nullptr;
  if (const int code = enrollmentQuickCheckTrigger(adapt, t.task, samples, count, sampleRate, quickCheck, &record);
      code != 0) {
    enrollmentCheckFree(record);
    return code;
  }
  // As in Adapt_enrollmentCheck, a code of 0 can come with *out still null.
  if (record == nullptr) return 0;
  if (traces(adapt)) std::printf("%s", kRule);
  *out = wrapCheck(record);
  return 0;
}

// Finds which model a call means: the task's continuous one or that of a named user. taskIndex
// must point to storage, since the found index is read back from it; continuous may be null.
int adaptModelTarget(AdaptObject* adapt, const char* taskName, const char* userName, int32_t* taskIndex,
                     int32_t* userIndex, int* continuous) {
  if (continuous != nullptr) *continuous = 0;
  if (userIndex != nullptr) *userIndex = -1;
  // Returns without reporting a text, as there is no object to report it on.
  if (adapt == nullptr) return ADAPT_ERROR_ARGUMENT;
  if (taskName == nullptr) return fail(adapt, "task name is NULL", ADAPT_ERROR_ARGUMENT);
  if (userIndex == nullptr) return fail(adapt, "user index output is NULL", ADAPT_ERROR_ARGUMENT);
  int32_t type = ADAPT_TASK_EMPTY;
  if (const int code = adaptTaskFind(adapt, taskName, taskIndex, &type); code != 0) return code;
  const AdaptTask* task = adapt->tasks[*taskIndex].task;
  if (type != ADAPT_TASK_TRIG || task == nullptr) return fail(adapt, "Error: unknown task type", ADAPT_ERROR_TASK_TYPE);
  // The first recogniser must be of the continuous kind and the adaptation data must be there. If
  // either is absent, the task is handled by its users.
  const bool isContinuous = task->recogCount > 0 && task->recogs != nullptr &&
                            task->recogs[0].recogType == ADAPT_RECOG_CA && task->contAdaptCount > 0 &&
                            task->contAdapt != nullptr;
  // The user name is ignored for a continuous task, and *userIndex stays -1.
  if (isContinuous) {
    if (continuous != nullptr) *continuous = 1;
    return 0;
  }
  // No name is a success as well: *userIndex stays -1 and *continuous 0, which the caller can tell
  // from both other outcomes.
  if (userName == nullptr) return 0;
  Target t;
  // Only the task is filled in, which is all that findUserList reads.
  t.task = adapt->tasks[*taskIndex].task;
  if (const int code = findUserList(adapt, kModelGet, &t); code != 0) return code;
  const AdaptTriggerUserList& list = *t.list;
  for (uint32_t i = 0; i < list.slotCount && list.slots != nullptr; ++i) {
    // Compares whole names with case and takes the first match; slots without a name are passed
    // over.
    if (list.slots[i].name != nullptr && std::strcmp(list.slots[i].name, userName) == 0) {
      *userIndex = static_cast<int32_t>(i);
      return 0;
    }
  }
  // The fixed text takes 27 characters and the name is cut at 256, so with the NUL at most 284 of
  // the 320 bytes are used.
  char text[320];
  std::snprintf(text, sizeof text, "user with name '%.256s' not found", userName);
  return fail(adapt, text, ADAPT_ERROR_NOT_FOUND);
}

int adaptEnrollmentInfoFree(AdaptEnrollInfoList* list) {
  if (list == nullptr) return 0;
  // Empties the list before its own block is released, matching the separate allocation in
  // Adapt_enrollmentInfo.
  enrollInfoListFree(list);
  memFree(list);
  return 0;
}

int adaptCheckResultFree(AdaptObject* adapt, AdaptCheckResult* result) {
  if (result == nullptr) return 0;
  // Only a TRIG result says what its record is; anything else is left alone.
  if (result->type != ADAPT_TASK_TRIG) return fail(adapt, "unknown task type", ADAPT_ERROR_TASK_TYPE);
  // The record goes before the wrapper that holds its pointer.
  enrollmentCheckFree(result->check);
  memFree(result);
  return 0;
}

}  // extern "C"
