// Users of a trigger task: the slots of a task's user list, their names, and saving and
// loading them as stored user objects.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/wwe_grammar.h"

namespace {

// Keeps the users of a trigger task in a growing array of slots, where a used value of 0 marks a
// free slot and validCount counts the occupied ones. Users are addressed by slot index, which
// stays the same while other users come and go; growing the array may move the records, so
// pointers to them do not last. Loading first adds a fresh user, so stored users pass the same
// checks as new ones, and then puts a clone of the stored record in its slot. Cloning and freeing
// both go through the container definition named by kUserDef.
constexpr char kUserDef[] = "adapt/adaptTriggerUser6";
constexpr char kNullName[] = "Error: NULL user name";
constexpr char kUdtSpaces[] = "Error: for UDT, username can not contain spaces";
constexpr char kMismatch[] = "mismatch between user's 'used' value and task type";
constexpr char kListCount[] = "userList is NULL or numUserList is not 1";
constexpr uint16_t kRecogUdt = 2;

// Accepts a null adapt because triggerUserRemoveFromList does not require one.
bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// Runs wweAdaptInstall before the lookup, so no caller has to install the definitions itself.
// Returns null when the definition can't be found, and callers must check for that before cloning
// or freeing.
const Cntr_Def* userDefinition() {
  wweAdaptInstall();
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, kUserDef, &def) == 0 ? def : nullptr;
}

// Only the first recog decides the task type; a task without recogs is not UDT, so its names
// escape the word rules.
bool isUdt(const AdaptTask* task) {
  return task->recogCount > 0 && task->recogs != nullptr && task->recogs[0].recogType == kRecogUdt;
}

// Decides which used value ordinary users carry: 2 when this holds, another nonzero value when it
// does not. triggerUserAdd enforces that and triggerUserLoad picks its value by it.
bool hasContAdapt(const AdaptTask* task) { return task->contAdaptCount > 0 && task->contAdapt != nullptr; }

// A UDT task compiles the user's name into a word search, so the name must be a plain word of
// the grammar language: the space rule of old and every character the grammar gives a meaning.
// Empty names are left to the callers' own rules.
int checkUdtName(AdaptObject* adapt, const AdaptTask* task, const char* name) {
  if (!isUdt(task) || name[0] == '\0') return 0;
  if (std::strchr(name, ' ') != nullptr) {
    adaptError(adapt, kUdtSpaces);
    return ADAPT_ERROR_USER_NAME;
  }
  // grammarIsPlainWord returns nonzero for an accepted word, the opposite sense of the error codes
  // here, where 0 is success. On refusal it leaves its reason in why, which goes into the message
  // below.
  CompileError why{};
  if (grammarIsPlainWord(name, &why) != 0) return 0;
  char text[1200];
  std::snprintf(text, sizeof text, "Error: for UDT, username can not be used as a word: %s", why.text);
  adaptError(adapt, text);
  return ADAPT_ERROR_USER_NAME;
}

// A name's stored length (with its NUL) is 16 bits.
int checkNameLength(AdaptObject* adapt, const char* name) {
  // The longest accepted name has 65534 characters, stored as 65535 with its NUL. One more would
  // make 65536, which the 16-bit cast in copyName would turn into 0.
  if (std::strlen(name) < UINT16_MAX) return 0;
  adaptError(adapt, "Error: user name is too long");
  return ADAPT_ERROR_ARGUMENT_VALUE;
}

// The caller owns the returned copy and must have passed the name through checkNameLength first,
// since the cast below does not check the range.
char* copyName(const char* name, uint16_t* length) {
  const size_t size = std::strlen(name) + 1;
  auto* copy = static_cast<char*>(memAlloc(size));
  std::memcpy(copy, name, size);
  *length = static_cast<uint16_t>(size);
  return copy;
}

// Frees the old text and stores a new copy together with its length, so that the two fields stay
// in step.
void replaceName(char** name, uint16_t* length, const char* newName) {
  memFree(*name);
  *name = copyName(newName, length);
}

// Compares names exactly, including case, and skips free slots. Returns -1 when nothing matches,
// which is why slot numbers have to fit in an int32_t.
int32_t findSlot(const AdaptTriggerUserList* list, const char* name) {
  for (uint32_t i = 0; i < list->slotCount && list->slots != nullptr; ++i) {
    const AdaptTriggerUser& slot = list->slots[i];
    if (slot.used > 0 && slot.name != nullptr && std::strcmp(slot.name, name) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// The name is cut to 256 characters in the message: with 32 characters of fixed text and the NUL
// that makes at most 289 bytes, within the buffer of 320.
int nameInUse(AdaptObject* adapt, const char* name) {
  char text[320];
  std::snprintf(text, sizeof text, "user with name '%.256s' already exists", name);
  adaptError(adapt, text);
  return ADAPT_ERROR_NAME_USED;
}

// Adds a clone of one user to the end of out, which then owns all that the clone holds; the source
// user stays as it was. Users already in out are kept, also on failure.
int appendCopy(AdaptObject* adapt, const Cntr_Def* def, const AdaptTriggerUser& user, AdaptUsers* out) {
  // The count may reach 65535 but not pass it, as the 16-bit loop in triggerUserLoad has to be
  // able to reach the end.
  if (out->count == UINT16_MAX) {
    adaptError(adapt, "Error: too many users for one user object");
    return ADAPT_ERROR_INTERNAL;
  }
  auto* copy = static_cast<AdaptTriggerUser*>(Cntr_Clone(nullptr, def, &user));
  if (copy == nullptr) {
    adaptError(adapt, "Error: can't clone trigger user object");
    return ADAPT_ERROR_ARGUMENT;
  }
  out->users = static_cast<AdaptTriggerUser*>(memRealloc(out->users, (out->count + 1u) * sizeof(AdaptTriggerUser)));
  // This is a plain member copy, so the array element takes over the clone's pointers. Only the
  // outer block is freed afterwards; freeing through the definition would destroy data the element
  // now holds.
  out->users[out->count++] = *copy;
  memFree(copy);
  return 0;
}

}  // namespace

extern "C" {

// Writes the slot number to index, or -1 when the name is unknown. With report 0 an unknown name
// is returned as a code without an error message, for callers that merely want to test for a user.
int triggerUserFind(AdaptObject* adapt, const AdaptTriggerUserList* list, const char* name, int report,
                    int32_t* index) {
  if (list == nullptr || name == nullptr || index == nullptr) {
    adaptError(adapt, "called triggerUserFind() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *index = findSlot(list, name);
  if (*index >= 0) return 0;
  if (report != 0) adaptError(adapt, "user not found");
  return ADAPT_ERROR_NOT_FOUND;
}

// Checks the name, takes the first free slot or grows the list by one, and fills in a fresh
// record. The index is -1 on any failure past the pointer check. Names are compared with internal
// users as well, so the two kinds can't share a name.
int triggerUserAdd(AdaptObject* adapt, const AdaptTask* task, AdaptTriggerUserList* list, const char* name,
                   uint16_t used, uint16_t internal, int32_t* index) {
  if (adapt == nullptr || task == nullptr || list == nullptr || index == nullptr) {
    adaptError(adapt, "called triggerUserAdd() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *index = -1;
  if (name == nullptr) {
    adaptError(adapt, kNullName);
    return ADAPT_ERROR_ARGUMENT;
  }
  // Internal users (background pseudo-users) are never compiled into a word search, and their
  // names hold the ':' that marks them.
  int code = internal != 0 ? 0 : checkUdtName(adapt, task, name);
  // The length rule holds for internal users too, as their names are stored in the same way.
  if (code == 0) code = checkNameLength(adapt, name);
  if (code != 0) return code;
  if (findSlot(list, name) >= 0) return nameInUse(adapt, name);

  // With used values 1, 0, 1 the new user goes to slot 1. With 1, 1, 1 the search ends at 3, equal
  // to slotCount, and the array grows to four slots.
  uint32_t slot = 0;
  while (slot < list->slotCount && list->slots[slot].used != 0) ++slot;
  if (slot == list->slotCount) {
    // Slot numbers are handed out as int32_t, with negative values meaning no user, so the list
    // must not grow past that range.
    if (list->slotCount == static_cast<uint32_t>(INT32_MAX)) {
      adaptError(adapt, "Error: user list is full");
      return ADAPT_ERROR_INTERNAL;
    }
    list->slots = static_cast<AdaptTriggerUser*>(memRealloc(list->slots, (slot + 1u) * sizeof(AdaptTriggerUser)));
    ++list->slotCount;
  }
  AdaptTriggerUser& user = list->slots[slot];
  // Blanked before the used value is checked: if that check fails, a slot just added to the array
  // is left as a valid free one.
  user = AdaptTriggerUser{};

  // A used value of 0 would be a counted user in a free slot.
  const bool contAdapt = hasContAdapt(task);
  // For ordinary users, a task with contAdapt takes only 2, and one without takes any nonzero
  // value except 2. Internal users may have any nonzero value.
  if (used == 0 || (internal == 0 && (contAdapt ? used != 2 : used == 2))) {
    if (adapt->verbosity > 0)
      std::printf("contAdapt = %p, uIdx = %d, used = %d\n", static_cast<const void*>(task->contAdapt),
                  static_cast<int>(slot), used);
    adaptError(adapt, kMismatch);
    return ADAPT_ERROR_INTERNAL;
  }
  user.used = used;
  user.name = copyName(name, &user.nameLength);
  // Ties the user to this task; triggerUserLoad refuses a stored user whose taskCrc differs.
  user.taskCrc = task->crc;
  user.internal = internal;
  ++list->validCount;
  *index = static_cast<int32_t>(slot);
  return 0;
}

// Makes all checks before touching the record, so a refused rename leaves the old name in place.
// The user keeps its slot, and index reports it.
int triggerUserRename(AdaptObject* adapt, const AdaptTask* task, AdaptTriggerUserList* list, const char* oldName,
                      const char* newName, int32_t* index) {
  if (adapt == nullptr || task == nullptr || list == nullptr || index == nullptr) {
    adaptError(adapt, "called triggerUserRename() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *index = -1;
  if (oldName == nullptr || newName == nullptr) {
    adaptError(adapt, kNullName);
    return ADAPT_ERROR_ARGUMENT;
  }
  int code = checkUdtName(adapt, task, newName);
  if (code != 0) return code;
  if (newName[0] == '\0') {
    adaptError(adapt, "new name can't be zero-length");
    return ADAPT_ERROR_ARGUMENT_VALUE;
  }
  if ((code = checkNameLength(adapt, newName)) != 0) return code;
  const int32_t slot = findSlot(list, oldName);
  const int32_t holder = findSlot(list, newName);
  // Finding the new name in the same slot is fine: the user is being given the name it already
  // has. When the old name is unknown and the new one is taken, the name conflict is what gets
  // reported.
  if (holder >= 0 && holder != slot) return nameInUse(adapt, newName);
  if (slot < 0) {
    char text[320];
    std::snprintf(text, sizeof text, "can't find existing user '%.256s'", oldName);
    adaptError(adapt, text);
    return ADAPT_ERROR_USER_UNKNOWN;
  }
  AdaptTriggerUser& user = list->slots[slot];
  replaceName(&user.name, &user.nameLength, newName);
  // Each PCA user has its own copy of the name, so all of them must change along with the user's.
  for (uint16_t k = 0; k < user.pcaUserCount && user.pcaUsers != nullptr; ++k)
    replaceName(&user.pcaUsers[k].name, &user.pcaUsers[k].nameLength, newName);
  if (traces(adapt))
    std::printf("\tRenamed user '%s' at userList[%d], pointer %p\n", newName, static_cast<int>(slot),
                static_cast<void*>(&user));
  *index = slot;
  return 0;
}

// Empties one slot without shrinking the array, so the indices of other users stay valid. A
// negative index or an empty list counts as success, with nothing to do.
int triggerUserRemoveFromList(AdaptObject* adapt, AdaptTriggerUserList* list, int32_t index) {
  if (list == nullptr) {
    adaptError(adapt, "called triggerUserRemoveFromList() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (index < 0 || list->slotCount == 0 || list->slots == nullptr) return 0;
  if (static_cast<uint32_t>(index) >= list->slotCount) {
    if (traces(adapt))
      std::printf("in triggerUserRemoveFromList: uIdx = %d, slots = %d\n", static_cast<int>(index),
                  static_cast<int>(list->slotCount));
    adaptError(adapt, "called triggerUserRemoveFromList() with out of range index");
    return ADAPT_ERROR_USER_INDEX;
  }
  const Cntr_Def* def = userDefinition();
  AdaptTriggerUser& user = list->slots[index];
  // Enrollments, nets, search, names, lists, pronunciations and PCA data all go through the
  // record's definition, so nothing a user holds is missed.
  if (def == nullptr || Cntr_Free(nullptr, def, &user) != 0) {
    adaptError(adapt, "Error: can't free trigger user");
    return ADAPT_ERROR_INTERNAL;
  }
  // Read before the record is blanked, which sets used to 0. Emptying an already free slot must
  // not lower validCount.
  const bool wasUsed = user.used > 0;
  user = AdaptTriggerUser{};
  if (wasUsed && list->validCount > 0) --list->validCount;
  return 0;
}

// Removes the named user, or every user when name is null. An unknown name gives only a return
// code, with no error message. If removal fails partway through the whole list, the users already
// removed stay removed.
int triggerUserRemove(AdaptObject* adapt, AdaptTriggerUserList* list, const char* name) {
  if (list == nullptr) {
    adaptError(adapt, "called triggerUserRemove() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (name != nullptr) {
    const int32_t slot = findSlot(list, name);
    if (slot < 0) return ADAPT_ERROR_NOT_FOUND;
    const int code = triggerUserRemoveFromList(adapt, list, slot);
    if (code != 0) return code;
  } else {
    for (uint32_t i = 0; i < list->slotCount; ++i) {
      const int code = triggerUserRemoveFromList(adapt, list, static_cast<int32_t>(i));
      if (code != 0) return code;
    }
  }
  // Once the last user is gone the array itself is released, also after removal by name, and the
  // list starts again from slot 0.
  if (list->validCount == 0) {
    // Free slots hold nothing once their user is removed.
    memFree(list->slots);
    *list = AdaptTriggerUserList{};
  }
  return 0;
}

// Appends one named user to out, or all used slots in slot order when name is null. If a clone
// fails, those appended before it remain in out.
int triggerUserSave(AdaptObject* adapt, const AdaptTriggerUserList* list, const char* name, AdaptUsers* out) {
  if (list == nullptr || out == nullptr) {
    adaptError(adapt, "called triggerUserSave() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  const Cntr_Def* def = userDefinition();
  if (def == nullptr) {
    adaptError(adapt, "Error: can't clone trigger user object");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (name != nullptr) {
    const int32_t slot = findSlot(list, name);
    if (slot < 0) {
      adaptError(adapt, "Error: uIdx is too large");
      return ADAPT_ERROR_NOT_FOUND;
    }
    return appendCopy(adapt, def, list->slots[slot], out);
  }
  for (uint32_t i = 0; i < list->slotCount && list->slots != nullptr; ++i) {
    if (list->slots[i].used == 0) continue;
    const int code = appendCopy(adapt, def, list->slots[i], out);
    if (code != 0) return code;
  }
  return 0;
}

// Adds stored users to the task's single list, in order. It stops at the first one refused, for
// instance for a name already in use, and the users loaded before it stay.
int triggerUserLoad(AdaptObject* adapt, AdaptTask* task, const AdaptUsers* stored) {
  if (adapt == nullptr || task == nullptr || stored == nullptr) {
    adaptError(adapt, "called triggerUserLoad() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (stored->count == 0) return 0;
  if (stored->users == nullptr) {
    adaptError(adapt, "called triggerUserLoad() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (task->userListCount != 1 || task->userLists == nullptr) {
    adaptError(adapt, kListCount);
    return task->userLists == nullptr ? ADAPT_ERROR_ARGUMENT : ADAPT_ERROR_USER_LISTS;
  }
  AdaptTriggerUserList* list = task->userLists;
  const Cntr_Def* def = userDefinition();
  const uint16_t used = hasContAdapt(task) ? 2 : 1;
  for (uint16_t i = 0; i < stored->count; ++i) {
    const AdaptTriggerUser& source = stored->users[i];
    if (source.taskCrc != task->crc) {
      adaptError(adapt, "Error: loading user into different type of task");
      return ADAPT_ERROR_INPUT;
    }
    // Stored names come from files: a name must end within its stored length.
    if (source.name == nullptr || source.nameLength == 0 || std::memchr(source.name, '\0', source.nameLength) == nullptr) {
      adaptError(adapt, "Error: stored user name is not a text");
      return ADAPT_ERROR_INPUT;
    }
    int32_t slot = -1;
    const int code = triggerUserAdd(adapt, task, list, source.name, used, 0, &slot);
    if (code != 0) return code;
    auto* copy = def != nullptr ? static_cast<AdaptTriggerUser*>(Cntr_Clone(nullptr, def, &source)) : nullptr;
    // The user was already added, so the slot is emptied again; otherwise a user with a name but
    // no data would stay in the list.
    if (copy == nullptr) {
      triggerUserRemoveFromList(adapt, list, slot);
      adaptError(adapt, "Error: can't clone trigger user data");
      return ADAPT_ERROR_ARGUMENT;
    }
    // The copy takes the fresh record's place with the name as added (the stored text may
    // hold bytes after its NUL); a stored used value of 0 would turn the slot free.
    AdaptTriggerUser& user = list->slots[slot];
    memFree(copy->name);
    copy->name = user.name;
    copy->nameLength = user.nameLength;
    if (copy->used == 0) copy->used = user.used;
    user = *copy;
    memFree(copy);
  }
  return 0;
}

}  // extern "C"
