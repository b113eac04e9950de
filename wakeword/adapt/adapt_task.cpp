// The least TRIG task: a named task that owns the records hung on it, freed through its
// container definition. Building a task from its stored task data comes with the task-data
// reader; until then callers fill the records of a created task themselves.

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
  if (Cntr_DefFind(nullptr, name, &def) == 0) {
    for (uint32_t i = 0; i < count; ++i) Cntr_Free(nullptr, def, static_cast<char*>(records) + i * stride);
  }
  memFree(records);
}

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

int adaptTrig_taskCreate(AdaptObject* object, const AdaptTaskData*, int32_t, const char* taskName,
                         AdaptTask** out) {
  if (object == nullptr || taskName == nullptr || out == nullptr) {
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
    txtToPhnDestroy(object, task->txtToPhn);
    task->txtToPhn = nullptr;
    task->txtToPhnCount = 0;
  }
  freeRecords("adapt/adaptTaskTrig1", task, 1, 0);
  return 0;
}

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

int taskDataTrigFree(void* record) {
  if (record == nullptr) return 0;
  freeRecords("adapt/taskDataTrig11", record, 1, 0);
  return 0;
}

}  // extern "C"
