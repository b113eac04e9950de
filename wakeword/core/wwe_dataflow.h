#ifndef WWE_DATAFLOW_H
#define WWE_DATAFLOW_H
/*
 * Dataflow elements of the wake-word engine: the element-type registry, element instances
 * with their names, lookup, codes and error texts, and the settings every element has.
 *
 * ELEMENT TYPES register a record of five operations (create, state change, init, push,
 * setting change) under a type name; elements are instances of a type, held by bins
 * (type "dataflow-bin"), and share one settings store per element tree.
 *
 * CODES: every operation returns an element code (DF_RC_*; 0 success) and most leave a detail
 * text in the nearest error-text buffer (the top-level bin's, or an enclosing threaded bin's).
 * An element's rc is sticky: operations marked "pending" return a non-zero rc at once until
 * dfClearRC (or a dfCheckRC on a clear element) clears it.
 *
 * NAMES given to lookups and setting operations are relative to the element: "x" is a
 * setting or child of the element's path, ".x" a sibling, "..x" one more level up.
 *
 * OWNERSHIP (wwe_runtime.h): elements, callbacks and query lists are reference-counted with
 * count 0 when new. A bin keeps its children; the caller keeps a top-level element.
 * dfSetObject and dfSetRcPtr retain their argument on entry and release it on exit, so an
 * object created inline as the argument belongs to the setting afterwards (or is freed when
 * the write fails); the store keeps a reference of its own where it keeps the value.
 * Values read with dfGetObject / dfGetRcPtr are not retained for the caller.
 *
 * THREADS: one element tree is used by one thread at a time (threaded bins guard their
 * children themselves: a threaded bin's children run on its worker thread between the run's
 * start and end, and handlers fired there are called on that thread). The registry is
 * process-wide and locked.
 */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_kvstore.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Element codes; dfRCMessage gives their texts. */
enum {
  DF_RC_OK = 0,
  DF_RC_FAILED = 1,
  DF_RC_NO_MEMORY = 2,
  DF_RC_INVALID_ARGUMENT = 3,
  DF_RC_INVALID_HANDLE = 4,
  DF_RC_OUT_OF_RANGE = 5,
  DF_RC_CHANNEL_EXISTS = 6,
  DF_RC_NOT_BUFFERED = 7,
  DF_RC_CHANNEL_NOT_FOUND = 8,
  DF_RC_INCOMPATIBLE_CHANNELS = 9,
  DF_RC_INCONSISTENT = 10,
  DF_RC_CONFIG_MISSING = 11,
  DF_RC_NO_CONNECTION = 12,
  DF_RC_DESTINATION_CHANNEL_NOT_FOUND = 13,
  DF_RC_DESTINATION_NOT_IN_BIN = 14,
  DF_RC_DESTINATION_CONNECTED = 15,
  DF_RC_UNKNOWN_ELEMENT = 16,
  DF_RC_INIT_FAILED = 17,
  DF_RC_INIT_INCOMPLETE = 18,
  DF_RC_NOT_A_BIN = 19,
  DF_RC_NOT_IN_BIN = 20,
  DF_RC_NOT_ROOT = 21,
  DF_RC_REGISTRATION_FAILED = 22,
  DF_RC_WRONG_TYPE = 23,
  DF_RC_PUSH_LIMIT = 26,
  DF_RC_API_CHECK = 27,
  DF_RC_NAME_NOT_UNIQUE = 28,
  DF_RC_BUFFER_FULL = 29,
  DF_RC_NOT_INITIALIZED = 30,
  DF_RC_PUSH_FAILED = 31,
  DF_RC_REPEAT = 32,
  DF_RC_NOT_APPLIED = 33,
  DF_RC_READ_ONLY = 34,
  DF_RC_NOT_AVAILABLE = 35,
  DF_RC_SETTING_NOT_FOUND = 36,
  DF_RC_SKIP = 37,
  DF_RC_SOURCE_CHANNEL_NOT_FOUND = 38,
  DF_RC_SOURCE_NOT_IN_BIN = 39,
  DF_RC_SOURCE_CONNECTED = 40,
  DF_RC_STOP = 41,
  DF_RC_STREAM_FAILED = 42,
  DF_RC_END_OF_STREAM = 43,
  DF_RC_UNKNOWN_CONFIG = 44,
  DF_RC_NO_VALUE = 45,
  DF_RC_OLD_CODE_MODEL = 46
};

/* The message of an element code ("Operation failed (unknown error code)." for others). */
const char* dfRCMessage(int rc);
/* The public code (wwe_rc.h) of an element code: 0->0, 1->2, 2->5, 3->8, 4->11, n>=5 -> n+13. */
int dfPublicRC(int rc);

#define DF_ERROR_TEXT_SIZE 256 /* error texts keep at most 255 characters */

/* ---------------------------------------------------------------------------------- */
/* Categories and ports                                                               */
/* ---------------------------------------------------------------------------------- */

typedef struct DataFlowPortDesc {
  const char* name; /* NULL: a placeholder port that is never connected */
  const char* description;
} DataFlowPortDesc;

#define DF_CATEGORY_COUNT 33
#define DF_CATEGORY_BIN 5

typedef struct DataFlowCategory {
  uint32_t id;
  const char* name;
  uint32_t inputCount;
  const DataFlowPortDesc* inputs;
  uint32_t outputCount;
  const DataFlowPortDesc* outputs;
  uint32_t settingCount;        /* common settings, an empty entry included */
  const char* const* settings;  /* catalogue names; NULL for an empty entry */
} DataFlowCategory;

/* The category of id 0-32, or NULL. */
const DataFlowCategory* dfCategory(uint32_t id);

/* Port flags (byte 8 of the port record). */
enum {
  DF_PORT_MODE_MASK = 3,
  DF_PORT_BOUND = 1,     /* bound to outside data (dfPortBind) */
  DF_PORT_OBJECTS = 4,   /* elements are reference-counted object pointers */
  DF_PORT_OPTIONAL = 8
};

#define DF_USE_PEER_ELEMENT_SIZE (-1)

/* One port of an element (for a bin, one of its channels). */
typedef struct DataFlowPort {
  const DataFlowPortDesc* desc;
  int32_t elementSize;
  size_t minChunk;
  size_t maxChunk;
  size_t available; /* readable elements (input) or writable slots (output) for this push */
  size_t done;      /* consumed or produced by the push */
  void* data;
  uint8_t flags;
} DataFlowPort;

/* ---------------------------------------------------------------------------------- */
/* Setting catalogue and setting records                                              */
/* ---------------------------------------------------------------------------------- */

#define DF_SETTING_COUNT 435

enum { /* kinds */
  DF_KIND_CONFIG = 0,
  DF_KIND_RUNTIME = 1,
  DF_KIND_RESULT = 2,
  DF_KIND_ON_DEMAND = 3,
  DF_KIND_MERGE = 4
};

enum { /* value types */
  DF_TYPE_DOUBLE = 0,
  DF_TYPE_INT32 = 1,
  DF_TYPE_OBJECT = 2,
  DF_TYPE_RCPTR = 3
};

typedef struct DataFlowSettingInfo {
  uint32_t code;            /* bits 0-3 kind, bits 4-6 value type, bits 7 and up the id */
  const char* name;
  const char* const* types; /* Object settings: acceptable container names up to NULL, or
                               NULL for any type; an empty list accepts none */
} DataFlowSettingInfo;

static inline uint32_t dfSettingKind(const DataFlowSettingInfo* s) { return s->code & 15u; }
static inline uint32_t dfSettingType(const DataFlowSettingInfo* s) { return (s->code >> 4) & 7u; }
static inline uint32_t dfSettingId(const DataFlowSettingInfo* s) { return s->code >> 7; }

/* The catalogue entry of id 0-434, or NULL. */
const DataFlowSettingInfo* dfSetting(uint32_t id);
/* The catalogue entry named `name`, or NULL. */
const DataFlowSettingInfo* dfSettingByName(const char* name);
/* "a double", "an integer", "an Object", "a ref-counted pointer" or "an unknown data type". */
const char* dfSettingTypeName(uint32_t type);

enum { /* setting record flags */
  DF_SETTING_READ_THROUGH = 1, /* a bin alias that fetches its value from its targets */
  DF_SETTING_READ_REQUEST = 2, /* the engine asks the owner for the current value */
  DF_SETTING_HAS_VALUE = 4
};

typedef union DataFlowValue {
  double d;
  int32_t i;
  void* p;
} DataFlowValue;

/* The record the settings store keeps per key. */
typedef struct DataFlowSetting {
  const DataFlowSettingInfo* setting;
  uint32_t reserved1;
  DataFlowValue value;
  uint8_t flags;
  uint32_t reserved2;
} DataFlowSetting;

/* ---------------------------------------------------------------------------------- */
/* Element types and the registry                                                     */
/* ---------------------------------------------------------------------------------- */

typedef struct DataFlow DataFlow;
typedef struct DataFlowElement DataFlowElement;

typedef int (*DataFlowCreateFn)(DataFlow* element);
typedef int (*DataFlowStateFn)(DataFlow* element, int state);
typedef int (*DataFlowInitFn)(DataFlow* element);
typedef int (*DataFlowPushFn)(DataFlow* element, DataFlowPort* inputs, DataFlowPort* outputs);
/* Called with the element's local setting name and the store's record. */
typedef int (*DataFlowSettingFn)(DataFlow* element, const char* key, DataFlowSetting* record);

/* An entry of a type's setting list given to dfRegister: a catalogue id (-1: an empty
 * entry) and the acceptable container names for an Object setting (NULL: the catalogue's). */
typedef struct DataFlowSettingEntry {
  int32_t id;
  const char* const* types;
} DataFlowSettingEntry;

/* States sent to the state-change operation. */
enum {
  DF_STATE_INITIALIZED = 0,
  DF_STATE_LOADED = 1,
  DF_STATE_RUN_START = 2,
  DF_STATE_RUN_END = 3,
  DF_STATE_FLUSH = 4,
  DF_STATE_FLUSH_END = 5,
  DF_STATE_DISCARD = 6,
  DF_STATE_RESET = 7,
  DF_STATE_END_OF_INPUT = 8,
  DF_STATE_SAVE = 9
};

/* 0, or 2 when the registry cannot be created. */
int dfRegistryInit(void);
/* Registers a type; a name registered before keeps its first registration (0). 3 for an
 * unknown category or catalogue id, 2 or 1 when the registry cannot take it. */
int dfRegister(uint32_t category, const char* name, const char* description, const char* code,
               uint32_t settingCount, const DataFlowSettingEntry* settings,
               DataFlowCreateFn create, DataFlowStateFn stateChange, DataFlowInitFn init,
               DataFlowPushFn push, DataFlowSettingFn settingChange);
/* Calls the registration function of every element type of the engine that this program
 * provides, in the engine's fixed order of 53 codes, stopping at the first failure (its code).
 * The core provides its own types ("dataflow-bin", d527y); the signal, search and adaptation
 * layers add theirs with dfAddRegistrations before the first session is created. */
int dfRegisterAll(void);
/* The same for the 20 element types a feature pipeline needs. */
int dfRegisterFeatureElements(void);

/* A registration function is named by its type's five-character code (generated subset code
 * calls it by that name) and returns the registration's code. */
typedef WweRC (*DataFlowRegisterFn)(void);
typedef struct DataFlowRegistration {
  const char* code;
  DataFlowRegisterFn function;
} DataFlowRegistration;
/* Makes registration functions known to dfRegisterAll / dfRegisterFeatureElements, all or
 * none: 3 when a code is not one of the engine's 53 or a function is NULL. A code given
 * again takes the newer function. Safe to call from several threads. */
int dfAddRegistrations(const DataFlowRegistration* entries, size_t count);

/* Registers "dataflow-bin". */
WweRC d527y(void);

/* ---------------------------------------------------------------------------------- */
/* Elements                                                                           */
/* ---------------------------------------------------------------------------------- */

/* Creates an element of a registered type below `parent` (none: a new tree). 16 for an
 * unknown type. The new element (count 0) goes to *out only on success. */
int dfInstantiate(DataFlow* parent, const char* type, const char* name, DataFlow** out);
/* Checks the name ([a-zA-Z0-9-], not empty, unique in the bin), creates the element and
 * adds it to the bin (which keeps it). */
int dfElementNew(DataFlow* bin, const char* type, const char* name, DataFlow** out);
DataFlow* dfRoot(DataFlow* element);
/* Pending. The element at `name` (relative), or the parent for NULL. 20 when not found. */
int dfFind(DataFlow* element, const char* name, DataFlow** out);

void* dfPrivate(DataFlow* element);
/* Retains the new object, releases the previous one; 0. */
int dfSetPrivate(DataFlow* element, void* object);

int dfRC(DataFlow* element); /* 4 for NULL */
int dfSetRC(DataFlow* element, int rc);
/* 0 when no rc is pending (the element's rc and the top-level text are then cleared), 2 with
 * *rc set to the pending code, 1 with *rc 4 for NULL. */
int dfCheckRC(DataFlow* element, int* rc);
/* Clears the element's rc (on a bin: of every element below it) and the top-level text. */
int dfClearRC(DataFlow* element);

/* Writes "<full name>: <message>" into the nearest error text (cut at 255 characters);
 * returns the characters written. */
int dfSetDetail(DataFlow* element, const char* format, ...) WWE_PRINTF(2, 3);
int dfSetDetailV(DataFlow* element, const char* format, va_list args);
/* As dfSetDetail for the element that owns `setting` through the bins' setting maps:
 * "<owner full name>: <owner's name of the setting> <message>". */
int dfSettingDetail(DataFlow* element, const char* setting, const char* format, ...)
    WWE_PRINTF(3, 4);
/* The nearest error text; the rc's message when it is empty (empty when the rc is 0). */
const char* dfErrorDetail(DataFlow* element);

/* Pending. Runs the init operation, then state 0. */
int dfInitialize(DataFlow* element);
/* Pending. Sends a state to the state-change operation. */
int dfStateChange(DataFlow* element, int state);
/* Marks the element's bin (the element itself when it is a bin) as needing initialisation. */
int dfRequireInit(DataFlow* element);

typedef int (*DataFlowCallbackFn)(DataFlow* root, const char* key, void* data);
typedef void (*DataFlowReleaseFn)(void* data);
typedef struct DataFlowCallback DataFlowCallback;
/* A "DataFlowCallback" (count 0); NULL for a NULL function. release(data) runs when it is
 * destroyed. */
DataFlowCallback* dfCallbackNew(DataFlowCallbackFn function, DataFlowReleaseFn release,
                                void* data);

/* Query kinds of dfQuery. */
enum {
  DF_QUERY_TYPE = 0,
  DF_QUERY_NAME = 1,
  DF_QUERY_PATH = 2,
  DF_QUERY_CATEGORY = 3,
  DF_QUERY_DESCRIPTION = 4,
  DF_QUERY_INPUTS = 5,
  DF_QUERY_OUTPUTS = 6,
  DF_QUERY_CONFIG_SETTINGS = 7,  /* 7-11: settings of kind 0-4 */
  DF_QUERY_MERGE_SETTINGS = 11,
  DF_QUERY_CHILDREN = 12,
  DF_QUERY_CONNECTIONS = 13,
  DF_QUERY_MODEL_IDS = 14,
  DF_QUERY_KEYS = 15,
  DF_QUERY_KEY_SETTINGS = 16,
  DF_QUERY_TYPES = 17,
  DF_QUERY_CATALOGUE = 18
};
/* Pending. A count and, when `list` is given, a new reference-counted array of texts (count
 * 0, release it when done; the texts stay the engine's except for connections). 3 for an
 * unknown kind, 19 for bin kinds on other elements. */
int dfQuery(DataFlow* element, int kind, size_t* count, const char*** list);

/* ---------------------------------------------------------------------------------- */
/* Settings                                                                           */
/* ---------------------------------------------------------------------------------- */

/* All pending; each sets the element's rc to its result. */
int dfSettingInfo(DataFlow* element, const char* name, uint32_t* kind, uint32_t* type);
int dfGetDouble(DataFlow* element, const char* name, double* value);
int dfGetInt(DataFlow* element, const char* name, int32_t* value);
int dfGetObject(DataFlow* element, const char* name, CntrObject** value);
int dfGetRcPtr(DataFlow* element, const char* name, void** value);
int dfSetDouble(DataFlow* element, const char* name, double value);
int dfSetInt(DataFlow* element, const char* name, int32_t value);
int dfSetObject(DataFlow* element, const char* name, CntrObject* value);
int dfSetRcPtr(DataFlow* element, const char* name, void* value);
/* Object settings get a "keyed/string" {key "key", the text}; pointer settings a
 * reference-counted copy of the text; numeric settings give 23. */
int dfSetString(DataFlow* element, const char* name, const char* text);
/* Removes the value and tells the owner. */
int dfUnset(DataFlow* element, const char* name);
/* 1 when the setting holds a value; else 0 and, with `rc`, 11 there and the detail
 * "Configuration for \"%s\" not found." on the setting's owner. */
int dfHasConfig(DataFlow* element, const char* name, int* rc);
/* The element that owns the setting through the bins' setting maps, with its name there. */
DataFlow* dfSettingOwner(DataFlow* element, const char* name, const char** local);
/* Raises the "min-sdk-version" text to `version` when it is lower or unset. */
int dfRequireSdkVersion(DataFlow* element, const char* version);

/* Declares (no target) or extends (a target relative to the bin) the bin's setting map entry
 * `name` of catalogue setting `setting`. */
int dfSettingMap(DataFlow* bin, const char* name, const char* setting, const char* target);
/* Creates the element's record for `name` with catalogue setting `setting` when missing and
 * subscribes the element to it. */
int dfSubscribeSetting(DataFlow* element, const char* name, const char* setting);

/* ---------------------------------------------------------------------------------- */
/* Ports, channels and runs                                                           */
/* ---------------------------------------------------------------------------------- */

enum { DF_INPUT = 0, DF_OUTPUT = 1 };

/* Flags of dfPortSetFlags. */
enum { DF_PORT_FLAG_OBJECTS = 1, DF_PORT_FLAG_OPTIONAL = 2 };

/* Called by init operations. Unknown port names give 8 with
 * "%sput channel \"%s\" not found in this element.". */
int dfPortSetup(DataFlow* element, int direction, const char* port, int32_t elementSize,
                size_t minChunk, size_t maxChunk);
int dfPortSetFlags(DataFlow* element, int direction, const char* port, unsigned flags);
/* Binds the port to one element at `data` (kept by the caller); count 0 or 1. */
int dfPortBind(DataFlow* element, int direction, const char* port, void* data, size_t count);
/* Writes count elements (zeros for a NULL source) into the buffer behind the port. */
int dfPortWrite(DataFlow* element, int direction, const char* port, const void* source,
                size_t count);
/* Drops the unread elements of the buffer behind the port (releasing object pointers). */
int dfPortClear(DataFlow* element, int direction, const char* port);
/* The absolute read position of the buffer behind the port. */
int dfPortPosition(DataFlow* element, int direction, const char* port, double* position);
/* The element at the other end of the port's connection, looking through bin boundaries;
 * its port description goes to *peerPort when that is not NULL. */
int dfPortPeer(DataFlow* element, int direction, const char* port, DataFlow** peer,
               const DataFlowPortDesc** peerPort);

/* Pending. Attaches (retains) a stream to a channel of a top-level bin, releasing the one
 * attached before; NULL detaches. The run reads input channels and writes output channels. */
int dfSetChannelStream(DataFlow* bin, int direction, const char* channel, ByteStream* stream);
/* Pending. Runs the element's top-level bin until its input ends (43), an element fails or
 * nothing moves any more (26). */
int dfRun(DataFlow* element);

/* ---------------------------------------------------------------------------------- */
/* Bins                                                                               */
/* ---------------------------------------------------------------------------------- */

/* 4 for NULL, 19 for an element that is not a bin. */
int binAddChild(DataFlow* bin, DataFlow* element);
/* Removes a child with its connections (later children move down). The bin releases its
 * reference to a child that is still alive. */
int binRemoveChild(DataFlow* bin, DataFlow* element);
int binAddChannel(DataFlow* bin, int direction, const char* name, const char* description);
/* 0 when the bin and every bin below it is initialised, else 30. */
int binCheckInit(DataFlow* bin);
/* As binCheckInit, but 0 while a model is being loaded into the tree. */
int binNeedsInit(DataFlow* bin);
/* The bin's configuration, first replaced by a private copy when it is shared or belongs to
 * a compiled code model; NULL for other elements. */
DataflowBinConfig* binConfigPrivate(DataFlow* bin);

/* ---------------------------------------------------------------------------------- */
/* Loading and saving element trees                                                   */
/* ---------------------------------------------------------------------------------- */

/* Flag bits of the keyed records of a model stream. */
#define DF_KEYED_ELEMENT 0x80000000u     /* a "keyed/stream" holding one element's records */
#define DF_KEYED_STREAM_DATA 0x40000000u /* the data are the contents of a stream setting */
#define DF_KEYED_ADDRESS 0x20000000u     /* an object of this process (in-process streams) */
#define DF_KEYED_REFERENCE 0x10000000u   /* refers to an earlier object or a table entry */
#define DF_KEYED_MERGE 0x08000000u       /* a value of a merge setting */

enum { /* formats of dfSave */
  DF_SAVE_MODEL = 0,          /* model stream, identical objects once */
  DF_SAVE_MODEL_FULL = 1,     /* model stream, every object in full */
  DF_SAVE_DOT = 2,            /* Graphviz dot picture */
  DF_SAVE_BIN_CONFIGS = 3,    /* only the bins' "config" */
  DF_SAVE_RUNTIME = 4,        /* runtime and on-demand Objects and merge settings */
  DF_SAVE_NO_BIN_CONFIGS = 5, /* configuration settings but the bins' "config" */
  DF_SAVE_IN_PROCESS = 6,     /* objects as addresses: only for a load in this process */
  DF_SAVE_FILTERED = 7,       /* configuration settings matching "setting:filter" */
  DF_SAVE_CODE_MODEL = 8,     /* C source of a code model */
  DF_SAVE_SUBSET = 9          /* C source registering only the element types used */
};

/* Pending. Loads a model stream into an existing element (usually a bin) and sends it
 * state 1. Records carrying object addresses are honoured only on a stream that dfSave
 * format 6 wrote in this process; anywhere else they are refused with 44. */
int dfLoad(DataFlow* element, ByteStream* stream);
/* Writes the element tree in one of the formats above. 3 "NULL output stream" without a
 * stream. Saving a stream setting consumes the stream. Format 8 ends its C source with
 * "#define <identifier>_objects <count>", the object count dfLoadCodeModel needs. */
int dfSave(DataFlow* element, int format, ByteStream* stream);

/* The descriptor "<identifier>_priv" of a compiled code model (dfSave format 8): its object
 * table, its root record and the record's size. */
typedef struct WweCodeModel {
  const void* objects;
  const void* record;
  size_t recordSize;
} WweCodeModel;
/* Pending. Loads a compiled code model; table indexes are checked against objectCount. */
int dfLoadCodeModel(DataFlow* element, const WweCodeModel* model, size_t objectCount);

/* Binds a callback (NULL unbinds) to a handler key; fires it. */
int dfSetHandler(DataFlow* element, const char* key, DataFlowCallback* callback);
int dfCallHandler(DataFlow* element, const char* key);
/* Removes a subscription; *callback becomes NULL when the store held its last reference. */
int dfUnsubscribe(DataFlow* element, const char* key, KvCallback** callback);

/* ---------------------------------------------------------------------------------- */
/* Helpers of the element types                                                        */
/* ---------------------------------------------------------------------------------- */

/* The adaptation library's object; the core only asks it for its last error text through the
 * function the adaptation layer installs. */
typedef struct AdaptObject AdaptObject;
typedef const char* (*DfAdaptErrorTextFn)(const AdaptObject* adapt);
void dfInstallAdaptErrorText(DfAdaptErrorTextFn lastError);
/* Writes "<api>() failed with code <code> (<last error text>)." ("no detail available"
 * without an object or an installed accessor); returns 1 and leaves the rc alone. */
int dfAdaptError(DataFlow* element, const char* api, int code, const AdaptObject* adapt);
/* Sets the Object setting `key` to a deep copy of `data` read as container `container`
 * (NULL data: no object). Returns the rc, also stored as the element's; 1 with the lookup's
 * text for an unknown container. */
int dfSetContainer(DataFlow* element, const char* key, const char* container, const void* data);
/* a b c (keyJoin: first "." second) into `destination` of `size` bytes: 0, or 3 leaving an
 * empty text when the joined text does not fit or a part is NULL. */
int strJoin3(const char* a, const char* b, const char* c, char* destination, size_t size);
int keyJoin(const char* first, const char* second, char* destination, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* WWE_DATAFLOW_H */
