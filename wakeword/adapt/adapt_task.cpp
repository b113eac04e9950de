// The least TRIG task: a named task that owns the records hung on it, freed through its
// container definition. Building a task from its stored task data comes with the task-data
// reader; until then callers fill the records of a created task themselves.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "wakeword/adapt/wwe_adapt.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

// Frees `count` records of `stride` bytes laid out by definition `name`, then the array.
void freeRecords(const char* name, void* records, uint32_t count, size_t stride) {
  if (records == nullptr) return;
  const Cntr_Def* def = nullptr;
  // An unknown definition name skips the inner parts and releases just the array block below.
  if (Cntr_DefFind(nullptr, name, &def) == 0) {
    for (uint32_t i = 0; i < count; ++i) Cntr_Free(nullptr, def, static_cast<char*>(records) + i * stride);
  }
  memFree(records);
}

// The stored length counts the terminator: "trigger0" gives 9, not 8. The caller owns the copy.
char* copyText(const char* text, uint32_t* length) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(memAlloc(size));
  std::memcpy(copy, text, size);
  *length = static_cast<uint32_t>(size);
  return copy;
}

// Definition of each kind of shared data.
const char* sharedDefinition(int32_t type) {
  switch (type) {
    case 0: return "adapt/adaptBackgroundData1";
    case 2: return "adapt/adaptFeatureObC5";
    case 3: return "adapt/adaptTriggerFeat1";
    case 4: return "wave";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

// The task data and type arguments are not read here. The new task is not entered in the object
// either: the caller holds it through `out` and releases it with taskDestroy.
int adaptTrig_taskCreate(AdaptObject* object, const AdaptTaskData*, int32_t, const char* taskName,
                         AdaptTask** out) {
  if (object == nullptr || taskName == nullptr || out == nullptr) {
    // This also works when the object is the missing argument, since adaptError then just prints.
    adaptError(object, "adaptTrig_taskCreate: NULL argument");
    return ADAPT_ERROR_ARGUMENT;
  }
  wweAdaptInstall();
  auto* task = static_cast<AdaptTask*>(memAlloc(sizeof(AdaptTask)));
  *task = AdaptTask{};
  task->name = copyText(taskName, &task->nameLength);
  task->threadCount = 1;
  *out = task;
  return 0;
}

int taskDestroy(AdaptObject* object, AdaptTask* task) {
  if (task == nullptr) return 0;
  // A live text-to-phones object (one, made by txtToPhnCreate) holds run-time parts the
  // container does not know; one read from a record holds only its stored parts.
  if (task->txtToPhnCount == 1 && task->txtToPhn != nullptr) {
    // This has to come before freeRecords, and the pointer and count must be cleared, or the
    // container walk would free the same object a second time.
    txtToPhnDestroy(object, task->txtToPhn);
    task->txtToPhn = nullptr;
    task->txtToPhnCount = 0;
  }
  // With a single record the offset is 0, so the stride does not matter.
  freeRecords("adapt/adaptTaskTrig1", task, 1, 0);
  return 0;
}

// Closes the gaps in place: tasks {0, 2, 1} without 2 become {0, 1} with refCount 2. An entry left
// without tasks keeps its CRC and data, so a later lookup can still find it.
int sharedDataRemoveTask(AdaptObject* object, int32_t taskIndex) {
  if (object == nullptr) return ADAPT_ERROR_ARGUMENT;
  for (int32_t i = 0; i < object->sharedCount; ++i) {
    AdaptSharedData& entry = object->shared[i];
    uint32_t kept = 0;
    for (uint32_t k = 0; k < entry.refCount; ++k)
      if (entry.tasks[k] != taskIndex) entry.tasks[kept++] = entry.tasks[k];
    entry.refCount = kept;
  }
  return 0;
}

// Entries are matched by type and CRC; the bytes of `data` are not compared. A match gets the task
// added to its list, otherwise a clone of `data` is stored. The index returned is the handle to
// keep, because the array can move when it grows.
int sharedDataFindOrAdd(AdaptObject* object, int32_t type, uint32_t crc, const void* data, int32_t taskIndex,
                        int allowAdd, int32_t* index) {
  if (object == nullptr || index == nullptr) return ADAPT_ERROR_ARGUMENT;
  if (crc == 0) {
    // CRC 0 marks a free entry: such data could never be found again.
    adaptError(object, "shared data with CRC 0");
    return 30;
  }
  const bool traces = object->verbosity > 2;
  int32_t freeEntry = -1;
  for (int32_t i = 0; i < object->sharedCount; ++i) {
    AdaptSharedData& entry = object->shared[i];
    // The first free entry is only remembered here, since a match may still follow further on.
    if (entry.crc == 0 && freeEntry < 0) freeEntry = i;
    if (entry.type != type || entry.crc != crc) continue;
    if (traces) std::printf("\t\tFOUND!\n");
    bool listed = false;
    // A task is listed once per entry, so repeated calls for the same task do not raise refCount.
    for (uint32_t k = 0; k < entry.refCount && !listed; ++k) listed = entry.tasks[k] == taskIndex;
    if (!listed) {
      entry.tasks = static_cast<int32_t*>(memRealloc(entry.tasks, sizeof(int32_t) * (entry.refCount + 1)));
      entry.tasks[entry.refCount++] = taskIndex;
    }
    *index = i;
    return 0;
  }
  if (allowAdd == 0) return ADAPT_ERROR_NOT_FOUND;
  const char* name = sharedDefinition(type);
  if (name == nullptr) {
    adaptError(object, "unknown type of shared data");
    return ADAPT_ERROR_TASK_TYPE;
  }
  // The fields of a reused entry are overwritten below without freeing, so one that still holds a
  // list or data is refused with 23.
  if (freeEntry >= 0) {
    const AdaptSharedData& reused = object->shared[freeEntry];
    const char* stale = reused.tasks != nullptr || reused.refCount != 0 ? "reusing slot, but refList is not NULL"
                        : reused.data == nullptr                        ? nullptr
                        : type == 0                                     ? "reusing slot, but background data is not NULL"
                        : type == 2                                     ? "reusing slot, but featureObC data is not NULL"
                        : type == 4                                     ? "reusing slot, but noiseWav data is not NULL"
                                                                        : "reusing slot, but noiseFeat data is not NULL";
    if (stale != nullptr) {
      adaptError(object, stale);
      return 23;
    }
  }
  const Cntr_Def* def = nullptr;
  void* copy = nullptr;
  // Cloning comes before the array grows, so a failed copy leaves the shared list as it was.
  if (Cntr_DefFind(nullptr, name, &def) == 0 && data != nullptr) copy = Cntr_Clone(nullptr, def, data);
  if (copy == nullptr) {
    adaptError(object, "can't copy shared data");
    return ADAPT_ERROR_INTERNAL;
  }
  if (freeEntry < 0) {
    object->shared = static_cast<AdaptSharedData*>(
        memRealloc(object->shared, sizeof(AdaptSharedData) * static_cast<size_t>(object->sharedCount + 1)));
    // The entry is set to its defaults first, as the grown memory has no defined contents.
    object->shared[object->sharedCount] = AdaptSharedData{};
    freeEntry = object->sharedCount++;
  }
  AdaptSharedData& entry = object->shared[freeEntry];
  entry.type = type;
  entry.refCount = 1;
  entry.tasks = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
  entry.tasks[0] = taskIndex;
  entry.crc = crc;
  entry.data = copy;
  *index = freeEntry;
  return 0;
}

// The first three stored values are in 1/32 units and each missing one has its own default. s[2] =
// 320 gives an absBeam of 10; with no values, shortPenalty is exp(-178/32), about 0.0038, and
// longPenalty is exp(-3), about 0.05.
void adaptSearchParams(uint32_t count, const int32_t* s, AdaptSearchParams* out) {
  if (out == nullptr) return;
  if (s == nullptr) count = 0;
  out->absBeam = count >= 3 ? static_cast<float>(s[2] / 32.0) : 1000.0f;
  out->shortPenalty = static_cast<float>(std::exp((count >= 1 ? s[0] : -178) / 32.0));
  out->longPenalty = static_cast<float>(count >= 2 ? std::exp(s[1] / 32.0) : std::exp(-3.0));
  out->delayMs = count >= 4 ? static_cast<uint32_t>(s[3]) : 15u;
}

// Frees what the entry owns but not the entry, which lies inside the object's array. Resetting it
// drops the freed pointers.
int sharedDataDestroy(AdaptObject*, AdaptSharedData* entry) {
  if (entry == nullptr) return 0;
  memFree(entry->tasks);
  if (entry->data != nullptr) {
    const char* name = sharedDefinition(entry->type);
    freeRecords(name != nullptr ? name : "", entry->data, 1, 0);
  }
  *entry = AdaptSharedData{};
  return 0;
}

// Releases the record's inner parts and then the record's own block, so the caller must not free
// it again.
int taskDataTrigFree(void* record) {
  if (record == nullptr) return 0;
  freeRecords("adapt/taskDataTrig11", record, 1, 0);
  return 0;
}

}  // extern "C"
