// libFuzzer entry: stored users from hostile bytes, upgraded step by step to the current
// version, loaded into a task, saved and removed. The first byte picks the stored version
// (1 to 6) and the kind of task (EFT, UDT, with continuous adaptation); the rest is the packed
// user object of that version. Whatever loads must save and remove cleanly.
//
// With QW_ADAPT_USERS_FUZZ_SEEDS set to a directory it writes a random user object of every
// version there as seeds and exits.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "wakeword/adapt/tests/ShellTask.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

const Cntr_Def* definition(const std::string& name) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, name.c_str(), &def) != 0) std::abort();
  return def;
}

std::string objectName(int version) { return "adapt/adaptUser" + std::to_string(version); }
std::string userName(int version) { return "adapt/adaptTriggerUser" + std::to_string(version); }

void freeRecord(const Cntr_Def* def, void* record) {
  Cntr_Free(nullptr, def, record);
  memFree(record);
}

// One step of a user object: every user through the user upgrade; NULL when one fails.
AdaptUserObject* upgrade(AdaptObject* adapt, AdaptUserObject* from, int version) {
  const Cntr_Def* fromUser = definition(userName(version));
  const Cntr_Def* toUser = definition(userName(version + 1));
  auto* to = static_cast<AdaptUserObject*>(memAlloc(sizeof(AdaptUserObject)));
  *to = AdaptUserObject{};
  to->users = memAlloc(size_t{from->count} * toUser->size + 1);
  for (uint16_t i = 0; i < from->count; ++i) {
    const void* user = static_cast<const char*>(from->users) + size_t{i} * fromUser->size;
    void* next = nullptr;
    switch (version) {
      case 1: next = triggerUserConvert1to2(adapt, static_cast<const AdaptTriggerUser1*>(user)); break;
      case 2: next = triggerUserConvert2to3(adapt, static_cast<const AdaptTriggerUser2*>(user)); break;
      case 3: next = triggerUserConvert3to4(adapt, static_cast<const AdaptTriggerUser3*>(user)); break;
      case 4: next = triggerUserConvert4to5(adapt, static_cast<const AdaptTriggerUser4*>(user)); break;
      default: next = triggerUserConvert5to6(adapt, static_cast<const AdaptTriggerUser5*>(user)); break;
    }
    if (next == nullptr) {
      if (adapt->lastError == nullptr) std::abort();  // a refusal always says why
      freeRecord(definition(objectName(version + 1)), to);
      return nullptr;
    }
    std::memcpy(static_cast<char*>(to->users) + size_t{i} * toUser->size, next, toUser->size);
    memFree(next);
    to->count = static_cast<uint16_t>(i + 1);
  }
  return to;
}

void exercise(AdaptTask* task, AdaptObject* adapt, const AdaptUsers* users) {
  AdaptTriggerUserList& list = task->userLists[0];
  if (users->count > 0) task->crc = users->users[0].taskCrc;
  const int code = triggerUserLoad(adapt, task, users);
  if (code != 0 && adapt->lastError == nullptr && code != ADAPT_ERROR_NOT_FOUND) std::abort();
  uint32_t used = 0;
  for (uint32_t i = 0; i < list.slotCount; ++i) used += list.slots[i].used > 0 ? 1 : 0;
  if (used != list.validCount) std::abort();

  AdaptUsers saved{};
  if (triggerUserSave(adapt, &list, nullptr, &saved) == 0 && saved.count != list.validCount) std::abort();
  Cntr_Free(nullptr, definition("adapt/adaptUser6"), &saved);
  // The output model of every loaded user: built or refused with a text.
  int32_t taskIndex = -1;
  adaptTaskFind(adapt, "t", &taskIndex, nullptr);
  for (uint32_t i = 0; i < list.slotCount; ++i) {
    AdaptModelTrig* model = nullptr;
    adaptObjectClear(adapt);
    if (adaptTrig_modelGet(adapt, taskIndex, static_cast<int32_t>(i), &model) != 0) {
      if (adapt->lastError == nullptr || model != nullptr) std::abort();
      continue;
    }
    adaptModelFree(adapt, model);
    memFree(model);
  }
  if (list.validCount > 0) {
    int32_t index = -1;
    triggerUserRename(adapt, task, &list, list.slots[0].name != nullptr ? list.slots[0].name : "", "renamed", &index);
  }
  if (triggerUserRemove(adapt, &list, nullptr) != 0 || list.slots != nullptr) std::abort();
}

void writeSeeds(const char* directory) {
  std::mt19937 random(59);
  for (int version = 1; version <= 6; ++version) {
    const Cntr_Def* userDef = definition(userName(version));
    const Cntr_Def* objectDef = definition(objectName(version));
    auto* object = static_cast<AdaptUserObject*>(memAlloc(sizeof(AdaptUserObject)));
    object->count = 2;
    object->users = memAlloc(2 * userDef->size);
    for (int i = 0; i < 2; ++i) {
      void* user = wwe::testing::randomStructure(userDef, random);
      // Fields 0-4 lead every version: a used value, a name, the flag and the task CRC.
      auto* head = static_cast<AdaptTriggerUser*>(user);
      memFree(head->name);
      head->name = wwe::testing::heapText(i == 0 ? "ann" : "bob");
      head->nameLength = 4, head->used = 1, head->internal = 0, head->taskCrc = 77;
      // No segment searches nor old PCA speaker records, which do not convert: the byte
      // arrays after the name, and the segment searches of version 6.
      for (uint32_t f = 3; f < userDef->fieldCount; ++f) {
        const Cntr_Field& field = userDef->fields[f];
        const bool segSearches = field.type == CNTR_STRUCT_ARRAY && std::strcmp(field.sub, "adapt/adaptTriggerSegSearch1") == 0;
        if (field.type != CNTR_U8_ARRAY && !segSearches) continue;
        void** pointer = reinterpret_cast<void**>(static_cast<char*>(user) + field.offset);
        memFree(*pointer);
        *pointer = nullptr;
        std::memset(static_cast<char*>(user) + userDef->fields[field.count].offset, 0, 2);
      }
      std::memcpy(static_cast<char*>(object->users) + i * userDef->size, user, userDef->size);
      memFree(user);
    }
    const std::string bytes = std::string(1, static_cast<char>(version - 1)) + wwe::testing::packed(objectDef, object);
    freeRecord(objectDef, object);
    FILE* file = std::fopen((std::string(directory) + "/user" + std::to_string(version)).c_str(), "wb");
    if (file == nullptr) std::exit(1);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (wweAdaptInstall() != 0) std::abort();
  if (const char* seeds = std::getenv("QW_ADAPT_USERS_FUZZ_SEEDS")) writeSeeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int version = data[0] % 6 + 1;
  const Cntr_Def* objectDef = definition(objectName(version));
  ptrdiff_t index = 0;
  void* object = Cntr_Unpack(nullptr, objectDef, nullptr, data + 1, size - 1, &index);
  if (object == nullptr) return 0;

  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  while (object != nullptr && version < 6) {
    AdaptUserObject* next = upgrade(adapt, static_cast<AdaptUserObject*>(object), version);
    freeRecord(objectDef, object);
    object = next;
    objectDef = definition(objectName(++version));
  }
  if (object != nullptr) {
    AdaptTask* task = wwe::adapt::testing::addShellTask(adapt, "t");
    task->recogCount = 1;
    task->recogs = static_cast<AdaptRecog*>(memAlloc(sizeof(AdaptRecog)));
    *task->recogs = AdaptRecog{};
    task->recogs[0].recogType = (data[0] / 6) % 2 == 0 ? 1 : 2;
    if ((data[0] / 12) % 2 == 1) {
      task->contAdaptCount = 1;
      task->contAdapt = static_cast<AdaptContAdapt*>(memAlloc(sizeof(AdaptContAdapt)));
      *task->contAdapt = AdaptContAdapt{};
    }
    exercise(task, adapt, static_cast<const AdaptUsers*>(object));
    freeRecord(objectDef, object);
  }
  Adapt_destroy(adapt);
  return 0;
}
