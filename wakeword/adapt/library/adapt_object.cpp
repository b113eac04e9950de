// The adaptation object: its error text, task list, enrollment IDs, shared data and callbacks.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

constexpr char kUnknownTaskType[] = "unknown task type";

// Adapt_create starts objects at verbosity 1, so traces stay off until the level is raised above
// 2.
bool traces(const AdaptObject* object) { return object->verbosity > 2; }

// Scans the task list for `name`: 0 with the entry index (or -1) in *found, or 4 at an entry of
// unknown type. Empty entries are skipped.
int scanTasks(AdaptObject* object, const char* name, int32_t* found) {
  *found = -1;
  // The first unknown type ends the scan, so a match later in the list is not reached. Not finding
  // the name is still 0, because adaptTaskFind treats that as a failure while Adapt_taskCreate
  // needs it to go on.
  for (int32_t i = 0; i < object->taskCount; ++i) {
    const AdaptTaskEntry& entry = object->tasks[i];
    if (entry.type == ADAPT_TASK_EMPTY) continue;
    if (entry.type != ADAPT_TASK_TRIG) {
      adaptError(object, kUnknownTaskType);
      return ADAPT_ERROR_TASK_TYPE;
    }
    // An entry that has its type but no task or name yet can never match.
    if (entry.task != nullptr && entry.task->name != nullptr && std::strcmp(entry.task->name, name) == 0) {
      *found = i;
      return 0;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int Adapt_create(AdaptObject** out) {
  if (out == nullptr) return ADAPT_ERROR_ARGUMENT;
  auto* object = static_cast<AdaptObject*>(memAlloc(sizeof(AdaptObject)));
  *object = AdaptObject{};
  object->verbosity = 1;
  *out = object;
  return 0;
}

// Frees tasks first, then shared data, then callbacks and the object itself. A nonzero code means
// that the object still exists with the remaining entries, and the call can be repeated.
int Adapt_destroy(AdaptObject* object) {
  if (object == nullptr) return 0;
  adaptObjectClear(object);
  for (int32_t i = 0; i < object->taskCount; ++i) {
    AdaptTaskEntry& entry = object->tasks[i];
    if (traces(object)) std::printf("\nNuking task %d with type %d\n", i, entry.type);
    // The shared data drops its references by index while the entry is still in place, before the
    // task itself goes.
    sharedDataRemoveTask(object, i);
    if (entry.type == ADAPT_TASK_TRIG) {
      const int code = taskDestroy(object, entry.task);
      if (code != 0) return code;
    } else if (entry.type != ADAPT_TASK_EMPTY) {
      adaptError(object, kUnknownTaskType);
      return ADAPT_ERROR_TASK_TYPE;
    }
    // Marked empty at once: a destroy stopped by a later entry must not free it again.
    entry = AdaptTaskEntry{};
  }
  memFree(object->tasks);
  // Pointer and count are cleared before the shared data is touched. If a shared entry then fails,
  // a repeated destroy finds an empty task list instead of freed memory.
  object->tasks = nullptr;
  object->taskCount = 0;
  if (traces(object)) std::printf("\nNuking shared...\n");
  for (int32_t i = 0; i < object->sharedCount; ++i) {
    if (traces(object)) std::printf("\tdestroying shared idx sIdx = %d\n", i);
    const int code = sharedDataDestroy(object, &object->shared[i]);
    if (code != 0) return code;
  }
  memFree(object->shared);
  object->shared = nullptr;
  object->sharedCount = 0;
  if (traces(object)) std::printf("Done nuking shared...\n\n");
  memFree(object->callbacks);
  memFree(object);
  return 0;
}

// Once the arguments pass, *index is -1 on any failure. The type output is optional and is written
// only on success.
int adaptTaskFind(AdaptObject* object, const char* taskName, int32_t* index, int32_t* type) {
  if (object == nullptr || taskName == nullptr) {
    adaptError(object, "can't find task with NULL adapt object or task name");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (index == nullptr) {
    adaptError(object, "taskIdx output variable is NULL");
    return ADAPT_ERROR_ARGUMENT;
  }
  const int code = scanTasks(object, taskName, index);
  if (code != 0) return code;
  if (*index >= 0) {
    if (type != nullptr) *type = object->tasks[*index].type;
    return 0;
  }
  char text[320];
  // The precision limit keeps the text whole: 16 characters before the name, at most 256 of it and
  // 11 after make 283, plus the terminator, within the 320 bytes.
  std::snprintf(text, sizeof text, "task with name '%.256s' not found", taskName);
  adaptError(object, text);
  return ADAPT_ERROR_NOT_FOUND;
}

int Adapt_taskCreate(AdaptObject* object, int32_t taskType, const char* taskName,
                     const AdaptTaskData* taskData) {
  if (object == nullptr) {
    adaptError(nullptr, "can't create task with NULL adapt object");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (taskName == nullptr) {
    adaptError(object, "can't create task with NULL task name");
    return ADAPT_ERROR_ARGUMENT;
  }
  int32_t existing = -1;
  // The name is checked before the type, so a used name is reported even when the requested type
  // is unknown too.
  const int scanned = scanTasks(object, taskName, &existing);
  if (scanned != 0) return scanned;
  if (existing >= 0) {
    adaptError(object, "task with identical name already created");
    return ADAPT_ERROR_NAME_USED;
  }
  if (taskType != ADAPT_TASK_TRIG) {
    adaptError(object, kUnknownTaskType);
    return ADAPT_ERROR_TASK_TYPE;
  }
  int32_t index = 0;
  // Only entry 0 is considered for reuse; otherwise the list grows at its end. Existing entries
  // keep their indices, which the shared data and the model calls use to refer to tasks.
  const bool reuse = object->taskCount > 0 && object->tasks[0].type == ADAPT_TASK_EMPTY;
  if (!reuse) {
    index = object->taskCount;
    object->tasks = static_cast<AdaptTaskEntry*>(memRealloc(object->tasks, (index + 1) * sizeof(AdaptTaskEntry)));
    // Reallocated memory has no defined contents, so the new entry is emptied before the count
    // makes it visible.
    object->tasks[index] = AdaptTaskEntry{};
    object->taskCount = index + 1;
  }
  // The entry gets its type before its task exists, because adaptTrig_taskCreate is given the
  // index and runs with the entry in the list.
  object->tasks[index].type = taskType;
  AdaptTask* task = nullptr;
  const int code = adaptTrig_taskCreate(object, taskData, index, taskName, &task);
  if (code != 0) {
    // Rolls the list back. With two tasks, a failed append goes from count 3 back to 2 and keeps
    // the larger array, which the next append reallocates to the same size. A reused entry 0 just
    // becomes empty again.
    object->tasks[index] = AdaptTaskEntry{};
    if (!reuse) --object->taskCount;
    return code;
  }
  object->tasks[index].task = task;
  return 0;
}

int Adapt_taskDataDestroy(AdaptTaskData* taskData) {
  if (taskData == nullptr) return 0;
  // There is no object to hold an error text here, so the refusal is printed, and the data stays
  // with the caller.
  if (taskData->type != ADAPT_TASK_TRIG) {
    std::printf("Error: %s\n", kUnknownTaskType);
    return ADAPT_ERROR_TASK_TYPE;
  }
  taskDataTrigFree(taskData->data);
  memFree(taskData);
  return 0;
}

int adaptTakeEnrollmentId(AdaptObject* object, int32_t* id) {
  if (object == nullptr || id == nullptr) return ADAPT_ERROR_ARGUMENT;
  *id = object->nextEnrollmentId;
  // Wraps without signed overflow: after 2147483647 is handed out the next ID is 0, so IDs are
  // unique only until the wrap.
  object->nextEnrollmentId = *id == INT32_MAX ? 0 : *id + 1;
  return 0;
}

// Keeps one callback per ID: a known ID has its context and function replaced in place, a new one
// is appended. The context pointer is stored as given and is not freed by Adapt_destroy.
int Adapt_callbackSet(AdaptObject* object, int32_t id, void* context, AdaptCallbackFn function) {
  if (object == nullptr) return 0;
  for (uint16_t i = 0; i < object->callbackCount; ++i) {
    if (object->callbacks[i].id == id) {
      object->callbacks[i].context = context;
      object->callbacks[i].function = function;
      return 0;
    }
  }
  // One more entry would wrap the 16-bit count to 0 and lose sight of the whole list.
  if (object->callbackCount == UINT16_MAX) return 0;
  object->callbacks = static_cast<AdaptCallback*>(
      memRealloc(object->callbacks, (object->callbackCount + 1u) * sizeof(AdaptCallback)));
  object->callbacks[object->callbackCount++] = AdaptCallback{id, context, function};
  return 0;
}

}  // extern "C"
