#pragma once
// Element records and the engine-side links of the dataflow layer (not public API): the
// bin type builds on these.

#include <cstddef>
#include <cstdint>
#include <string>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/core/wwe_kvstore.h"

// A setting of an element type's list.
struct DataFlowTypeSetting {
  const DataFlowSettingInfo* setting;  // NULL: an empty entry
  const char* const* types;            // acceptable containers, NULL: the catalogue's
};

// The element-type record ("DataFlowElement").
struct DataFlowElement {
  const DataFlowCategory* category;
  char* name;
  char* description;
  char code[8];
  uint32_t settingCount;
  DataFlowTypeSetting* settings;
  DataFlowCreateFn create;
  DataFlowStateFn stateChange;
  DataFlowInitFn init;
  DataFlowPushFn push;
  DataFlowSettingFn settingChange;
};

// An element's return code. A handler run on a threaded bin's worker may act on the
// top-level element while the caller's thread drives it, so on a worker the top-level
// element's code is a copy of that worker's own (see WorkerScope); every other element, and
// every other thread, uses the stored code.
class ElementRC {
 public:
  operator int32_t() const { return *slot(); }
  ElementRC& operator=(int32_t rc) {
    *slot() = rc;
    return *this;
  }

 private:
  int32_t* slot() const;
  int32_t m_value;
};

// The element instance ("DataFlow").
struct DataFlow {
  DataFlowElement* type;   // retained
  DataFlow* parent;        // the bin holding the element; none for a top-level element
  KvStore* store;          // the tree's settings, retained
  KvCallback* subscription;
  char* fullName;
  const char* shortName;   // points into fullName
  DataFlowPort* inputs;
  DataFlowPort* outputs;
  DataFlowPort** inputPeers;
  DataFlowPort** outputPeers;
  int32_t* inputChannels;
  int32_t* outputChannels;
  void* priv;              // retained
  char* errorText;         // DF_ERROR_TEXT_SIZE bytes, or none
  uint32_t inputCount;
  uint32_t outputCount;
  uint32_t index;
  ElementRC rc;
  uint8_t flags;           // bits 0-2: pushes in a row that moved no data
  // Keys this element subscribed to (its settings, a bin's map entries): removed from the
  // store when the element goes.
  char** keys;
  uint32_t keyCount;
  uint32_t keyCapacity;
};

// "DataFlowCallback": a handler function with the data it is called with.
struct DataFlowCallback {
  DataFlowCallbackFn function;
  DataFlowReleaseFn release;
  void* data;
};

namespace wwe::df {

extern const DataFlowSettingInfo kCatalogue[DF_SETTING_COUNT];
extern const uint16_t kCatalogueByName[DF_SETTING_COUNT];

// What the element layer needs of bins; installed by the bin type when it registers.
// Child 0 of a bin is the bin itself and must not be retained by it.
struct BinOps {
  uint32_t (*childCount)(DataFlow* bin);  // child 0 included
  DataFlow* (*child)(DataFlow* bin, uint32_t index);
  int (*addChild)(DataFlow* bin, DataFlow* child);
  // Also called for an element whose creation failed before it was added: nothing to do then.
  int (*removeChild)(DataFlow* bin, DataFlow* child);
  // Non-zero when the bin or a bin below it needs initialisation (0 while loading).
  int (*needsInit)(DataFlow* bin);
  void (*requireInit)(DataFlow* bin);
  // The bin's configuration; `makePrivate` first replaces a shared or code-model copy.
  DataflowBinConfig* (*config)(DataFlow* bin, int makePrivate);
  // Threaded bins guard their children's rc; may be NULL.
  void (*lockState)(DataFlow* bin);
  void (*unlockState)(DataFlow* bin);
};

void setBinOps(const BinOps* ops);
const BinOps* binOps();

// Flags bit of a top-level element while dfInitialize runs on it: reads made by init
// operations must not start another initialisation.
constexpr uint8_t kInitialising = 0x80;

inline bool isBin(const DataFlow* e) { return e->type->category->id == DF_CATEGORY_BIN; }

// The path of the element below the top-level element ("" for the top-level one).
const char* pathOf(const DataFlow* e);

// Resolves a name relative to the element into a key or element path.
std::string resolve(const DataFlow* e, const char* name);

// The nearest error-text buffer, created on the top-level element when there is none.
char* errorText(DataFlow* e);
// Gives the element an error-text buffer of its own (threaded bins).
void ensureErrorText(DataFlow* e);

// Number of children of a bin (child 0 included) and child k, through the bin operations.
uint32_t childCount(DataFlow* bin);
DataFlow* child(DataFlow* bin, uint32_t k);

// Every setting of the element in enumeration order: category settings, the type's list,
// a bin's map entries (name, catalogue entry). Empty entries are skipped.
template <typename Visit>
void forEachSetting(DataFlow* e, Visit visit);

// Whether the element type accepts an Object of container `name` for setting `local`.
const char* const* acceptableTypes(const DataFlow* e, const DataFlowSettingInfo* setting);

// The bin setting-change step for names of its setting map: forwards writes to the
// targets and answers read requests from the first target that can be read.
int settingMapChange(DataFlow* bin, const char* name, DataFlowSetting* record);
// Marks a bin's map entry as read-through (aliases of configuration settings).
int markReadThrough(DataFlow* bin, const char* name);

// The typed read and write of settings without the pending check (used by forwarding).
int readSetting(DataFlow* e, const char* name, uint32_t type, DataFlowValue* out);
int writeSetting(DataFlow* e, const char* name, uint32_t type, DataFlowValue value);

// The element's subscription callback.
int onSettingChange(KvStore* store, int event, const char* key, void* value, void* data);

// Creates the record of `key` (catalogue `setting`) when missing and subscribes the
// element to it, remembering the key; 0 or a store code (detail written).
int subscribeKey(DataFlow* e, const std::string& key, const DataFlowSettingInfo* setting);

// The registered type of `name`, or nullptr; every registered type name in order.
DataFlowElement* findType(const char* name);
void forEachType(void (*visit)(const char* name, void* context), void* context);

// The element at a path below the top-level element ("" is the top-level element), or
// nullptr; *stop receives the bin where the walk stopped and *rest the unresolved part.
DataFlow* findPath(DataFlow* root, const std::string& path, DataFlow** stop = nullptr,
                   std::string* rest = nullptr);

// A memAlloc copy of `text` (NULL: ""), its size with the terminator to *length when given.
char* copyText(const char* text, uint32_t* length = nullptr);

// Remembers a key of the element, removed from the store when the element goes.
void rememberKey(DataFlow* e, const std::string& key);
bool remembersKey(const DataFlow* e, const std::string& key);

// The store's record of a key, or nullptr.
DataFlowSetting* findRecord(DataFlow* e, const std::string& key);
// Creates the record of `key` (catalogue `setting`, no value) when the store has none;
// 0, or 22 with the store's text.
int ensureRecord(DataFlow* e, const std::string& key, const DataFlowSettingInfo* setting);

// The text of a "keyed/string" Object (terminated within its length), or nullptr.
const char* keyedStringText(const CntrObject* object);
// The text held by a text pointer value (a terminated "memory segment"), or nullptr.
const char* segmentText(void* pointer);
// Reads a text setting (a "keyed/string" Object or a text pointer) leaving no rc and no detail
// behind; false when it holds no text.
bool readText(DataFlow* e, const char* name, std::string* text);

// Checks a new child's name: 3 for an empty or invalid name, 28 for a duplicate in the bin
// (detail written on the bin when there is one).
int checkChildName(DataFlow* bin, const char* name);

// Marks the calling thread as the worker of a threaded bin for its lifetime: calls made on
// it see the top-level element's code and error text as the worker's own (a code of its own,
// and the bin's text, which the caller's side passes up when the bin fails).
class WorkerScope {
 public:
  explicit WorkerScope(DataFlow* bin);
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
};

// Empties the top-level error text (a worker's own text on a worker).
void clearTopText(DataFlow* e);

// 0 when the element has no pending rc (clearing it and the top-level text), else the rc.
int pending(DataFlow* e);

// Record release for the store.
void releaseRecord(void* record);

}  // namespace wwe::df

template <typename Visit>
void wwe::df::forEachSetting(DataFlow* e, Visit visit) {
  const DataFlowCategory* c = e->type->category;
  for (uint32_t k = 0; k < c->settingCount; ++k) {
    if (c->settings[k] == nullptr) continue;
    if (const DataFlowSettingInfo* s = dfSettingByName(c->settings[k])) visit(s->name, s);
  }
  for (uint32_t k = 0; k < e->type->settingCount; ++k) {
    if (const DataFlowSettingInfo* s = e->type->settings[k].setting) visit(s->name, s);
  }
  if (!isBin(e) || binOps() == nullptr) return;
  if (DataflowBinConfig* config = binOps()->config(e, 0)) {
    for (uint32_t k = 0; k < config->settingCount; ++k) {
      const DataflowBinSet& entry = config->settings[k];
      if (entry.name == nullptr || entry.setting == nullptr) continue;
      if (const DataFlowSettingInfo* s = dfSettingByName(entry.setting)) visit(entry.name, s);
    }
  }
}
