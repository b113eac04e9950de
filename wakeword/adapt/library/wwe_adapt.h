#ifndef WWE_ADAPT_H
#define WWE_ADAPT_H
/*
 * Adaptation layer of the wake-word engine (enrollment, task building): the adaptation
 * object, its tasks, shared data, enrollment IDs, callbacks and task parameters.
 *
 * Every operation takes the object first, returns a result code (0 success, ADAPT_ERROR_*
 * otherwise) and leaves a readable text in the object (printed as "Error: %s\n" while the
 * verbosity is above 0). An object has no lock: one thread at a time.
 * Plain C with C linkage; memory comes from memAlloc (wwe_runtime.h).
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt_records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ADAPT_OK = 0,
  ADAPT_ERROR_INTERNAL = 3,      /* inconsistency or a failed copy */
  ADAPT_ERROR_TASK_TYPE = 4,     /* unknown task type */
  ADAPT_ERROR_INPUT = 5,         /* wrong kind of input (also a NaN parameter value) */
  ADAPT_ERROR_ARGUMENT = 6,      /* NULL argument or a missing part */
  ADAPT_ERROR_NOT_FOUND = 7,     /* task, user or parameter */
  ADAPT_ERROR_NAME_USED = 8,     /* task name already used */
  ADAPT_ERROR_ENROLLMENT_ID = 9,
  ADAPT_ERROR_READ_ONLY = 11,    /* parameter cannot be set */
  ADAPT_ERROR_USER_LISTS = 27,   /* the task does not hold exactly one user list */
  ADAPT_ERROR_ABORTED = 36       /* the progress callback asked to stop */
};

/* Task types of the task list (0 marks an empty entry). */
enum { ADAPT_TASK_EMPTY = 0, ADAPT_TASK_TRIG = 1 };

/* The audio-saving switch value that keeps processed enrollment audio. */
#define ADAPT_SAVE_AUDIO_ON 6217
/* The value a parameter read leaves when the parameter is not available. */
#define ADAPT_PARAM_UNSET (-1000.0f)
#define ADAPT_PARAM_COUNT 104

typedef struct AdaptTaskEntry {
  int32_t type;     /* ADAPT_TASK_* */
  AdaptTask* task;
} AdaptTaskEntry;

/* Data several tasks load with identical content, counted by reference (free when crc is 0). */
typedef struct AdaptSharedData {
  int32_t type;       /* 0 background data, 2 feature configuration, 3 noise features, 4 noise wave */
  uint32_t refCount;
  int32_t* tasks;     /* refCount task indexes */
  uint32_t crc;
  void* data;
} AdaptSharedData;

/* Callback ID 0 is the progress callback: it gets the context and an AdaptProgress; a return
 * of 0 stops the running adaptation with ADAPT_ERROR_ABORTED. */
enum { ADAPT_CALLBACK_PROGRESS = 0 };
typedef struct AdaptProgress {
  int32_t stage;
  uint16_t percent; /* 0-100 */
} AdaptProgress;
typedef int (*AdaptCallbackFn)(void* context, const void* record);
typedef struct AdaptCallback {
  int32_t id;
  void* context;
  AdaptCallbackFn function;
} AdaptCallback;

typedef struct AdaptObject {
  uint16_t errorLength;     /* length of lastError with its NUL; 0 when none */
  char* lastError;          /* memAlloc copy of the last error text, or NULL */
  int16_t verbosity;        /* above 0 errors are printed; above 2 debug traces */
  int16_t saveAudio;        /* ADAPT_SAVE_AUDIO_ON keeps processed enrollment audio */
  int32_t taskCount;
  AdaptTaskEntry* tasks;
  int32_t nextEnrollmentId; /* 0 .. 2147483647, then 0 again */
  int32_t sharedCount;
  AdaptSharedData* shared;
  uint16_t callbackCount;
  AdaptCallback* callbacks;
} AdaptObject;

/* Input of task creation: the task type and its stored task data. */
typedef struct AdaptTaskData {
  int32_t type;
  void* data;
} AdaptTaskData;

/* Records `text` as the object's last error (printed when verbosity is above 0). Without an
 * object the text is printed and 0 returned; a NULL text returns ADAPT_ERROR_ARGUMENT. */
int adaptError(AdaptObject* object, const char* text);
/* Frees the stored error text (the object itself is the caller's). */
void adaptObjectClear(AdaptObject* object);

/* A new object (verbosity 1) in *out. */
int Adapt_create(AdaptObject** out);
/* Destroys the tasks, shared data and callbacks and frees the object. A task of unknown type
 * stops it with ADAPT_ERROR_TASK_TYPE and leaves the object allocated; the tasks destroyed
 * before are marked empty, so a repeated destroy frees only what is left. */
int Adapt_destroy(AdaptObject* object);

/* Creates a task named `taskName` (type ADAPT_TASK_TRIG only) from `taskData`; the first
 * entry is reused when empty. A name already used gives ADAPT_ERROR_NAME_USED. */
int Adapt_taskCreate(AdaptObject* object, int32_t taskType, const char* taskName,
                     const AdaptTaskData* taskData);
/* The entry index (-1 first) and type of the task named `taskName`. */
int adaptTaskFind(AdaptObject* object, const char* taskName, int32_t* index, int32_t* type);
/* Frees task data and the pair. */
int Adapt_taskDataDestroy(AdaptTaskData* taskData);

/* The next enrollment ID into *id; the counter wraps from 2147483647 to 0. */
int adaptTakeEnrollmentId(AdaptObject* object, int32_t* id);

/* Task parameters by ID (1..ADAPT_PARAM_COUNT). A read leaves ADAPT_PARAM_UNSET where it
 * finds nothing; hidden IDs are read only with includeHidden. */
int taskGet(AdaptObject* object, const char* taskName, int32_t id, float* value, int includeHidden);
int Adapt_taskGet(AdaptObject* object, const char* taskName, int32_t id, float* value);
int Adapt_taskSet(AdaptObject* object, const char* taskName, int32_t id, float value);
/* The parameter's name, or NULL; *hidden (may be NULL) receives its visibility. */
const char* adaptParamName(int32_t id, int* hidden);

/* Sets (or replaces) the callback with this ID; always 0. */
int Adapt_callbackSet(AdaptObject* object, int32_t id, void* context, AdaptCallbackFn function);

/* Builds a TRIG task from its task data into entry `taskIndex`. */
int adaptTrig_taskCreate(AdaptObject* object, const AdaptTaskData* taskData, int32_t taskIndex,
                         const char* taskName, AdaptTask** out);
/* Frees a task and everything it owns; NULL is accepted. */
int taskDestroy(AdaptObject* object, AdaptTask* task);
/* Drops a task from every shared-data reference list. */
int sharedDataRemoveTask(AdaptObject* object, int32_t taskIndex);
/* Finds the entry of this type and CRC (adding taskIndex to its references when missing) or,
 * with allowAdd, fills the first free entry (CRC 0) or a new one with a copy of `data`. The
 * entry's index into *index. 0, or 7 (no entry and no adding), 4 (unknown type), 23 (a free
 * entry still holding references or data), 30 (CRC 0), 3 (copy failed). */
int sharedDataFindOrAdd(AdaptObject* object, int32_t type, uint32_t crc, const void* data, int32_t taskIndex,
                        int allowAdd, int32_t* index);

/* The search's beam, penalties and word delay from a task's search parameter list. */
typedef struct AdaptSearchParams {
  float absBeam;
  float shortPenalty;
  float longPenalty;
  uint32_t delayMs;
} AdaptSearchParams;
void adaptSearchParams(uint32_t count, const int32_t* values, AdaptSearchParams* out);

/* Frees one shared-data entry's data and zeroes the entry. */
int sharedDataDestroy(AdaptObject* object, AdaptSharedData* entry);
/* Frees a stored TRIG task-data record (its arrays and the record). */
int taskDataTrigFree(void* record);

#ifdef __cplusplus
}
#endif

#endif
