#pragma once
// The authoring layer every element type of the signal, search and adaptation layers is written
// with: its private object type, its registration, setting-change dispatch by catalogue id, the
// standard validation texts, variant keys and port declarations. Internal to the engine.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <new>
#include <string>

#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_elements.h"

namespace wwe::element {

// Catalogue ids of the settings the element types here take.
enum SettingId : int32_t {
  kConfig = 15,
  kUseExtras = 51,
  kContextAfter = 59,
  kContextBefore = 60,
  kContextSlide = 61,
  kScalarSize = 66,
  kSourceType = 67,
  kTransformType = 68,
  kInElement = 158,
  kInMinChunk = 159,
  kInMaxChunk = 160,
  kOutElement = 161,
  kOutMinChunk = 162,
  kOutMaxChunk = 163,
  kNames = 164,
  kNnsvConfig = 165,
  kIsObject = 166,
  kAny = 181,
  kGarbage = 186,
  kNota = 190,
  kElementSize = 254,
  kMaxChunk = 255,
  kIsOptional = 260,
  kVectorSize = 387,
  kElementSizeIn0 = 400,
  kElementSizeIn1 = 401,
  kElementSizeOut0 = 402,
  kElementSizeOut1 = 403,
  kStrideIn0 = 404,
  kStrideIn1 = 405,
  kStrideOut0 = 406,
  kStrideOut1 = 407,
  kEndOfList = -1
};

// Element categories used here (index into the core's table).
enum Category : uint32_t {
  kAcousticModel = 0,
  kChannelOperations = 3,
  kFeatureFilter = 8,
  kVectorTransform = 11,
  kChannelCopyTest = 20,
  kContextWindow = 23,
  kConstantSource = 28,
  kChannelSwitching = 29
};

// --- private data ------------------------------------------------------------------------

// The private object type of `T`: the payload is zero-filled and then value-initialised as a T,
// never cloned, and destroyed with T's destructor (which frees what T owns). T names its
// object type in `static constexpr const char* kTypeName`.
template <typename T>
struct PrivateType {
  static void* init(void* payload, size_t size) {
    std::memset(payload, 0, size);
    return new (payload) T();
  }
  static void destroy(void* payload) { static_cast<T*>(payload)->~T(); }
  static constexpr RcType type = {T::kTypeName, init, nullptr, destroy};
};

// Allocates the private object and attaches it (the element holds the reference).
// 2 when memory runs out, else dfSetPrivate's code.
template <typename T>
int createPrivate(DataFlow* element, T** out = nullptr) {
  void* object = rcAlloc(sizeof(T), &PrivateType<T>::type);
  if (object == nullptr) return DF_RC_NO_MEMORY;
  if (int rc = dfSetPrivate(element, object); rc != 0) {
    rcRelease(object);
    return rc;
  }
  if (out != nullptr) *out = static_cast<T*>(object);
  return 0;
}

template <typename T>
T* privateOf(DataFlow* element) {
  return static_cast<T*>(dfPrivate(element));
}

// The create operation of a type whose defaults are all zero.
template <typename T>
int createZeroed(DataFlow* element) {
  return createPrivate<T>(element);
}

// Replaces a retained reference-counted pointer: retains the new one, releases the old one.
template <typename T>
void keep(T** slot, T* value) {
  if (value != nullptr) rcRetain(value);
  rcRelease(*slot);
  *slot = value;
}

// --- settings ----------------------------------------------------------------------------

inline bool hasValue(const DataFlowSetting* record) {
  return (record->flags & DF_SETTING_HAS_VALUE) != 0;
}
inline int32_t settingId(const DataFlowSetting* record) {
  return static_cast<int32_t>(dfSettingId(record->setting));
}
template <typename T>
T* objectData(const DataFlowSetting* record) {
  auto* object = static_cast<CntrObject*>(record->value.p);
  return object != nullptr ? static_cast<T*>(object->data) : nullptr;
}
// The text of a "keyed/string" setting value, cut at its terminator ("" for none).
std::string keyedText(const DataFlowSetting* record);
// The container type name of an Object setting's value ("" for none).
const char* objectTypeName(const DataFlowSetting* record);

// The standard validation rules and their texts (the first %s is the setting's name).
enum class Rule {
  kPositive,       // "%s must be > 0, not %i."
  kNonNegative,    // "%s must be >= 0, not %i."
  kAtLeastOne,     // "%s must be >= 1, not %i."
  kFlag,           // "%s must be 0 or 1, not %i."
  kTwoOrFour,      // "%s must be 2 or 4, not %i."
  kShift,          // "%s must be >=0 and < 64, not %i."
  kAtLeastOneReal, // "%s must be >= 1, not %f."
  kPositiveCount,  // "%s must be positive, not %i."
  kLargerThanZero, // "%s must be larger than zero, not %i."
  kPositiveRealCount,      // "%s must be positive, not %.0f."
  kLargerThanZeroReal,     // "%s must be larger than zero, not %f."
  kLargerThanZeroRealCount // "%s must be larger than zero, not %.0f."
};
bool satisfies(Rule rule, double value);
// Writes the rule's text for `value` and returns 5.
int refuse(DataFlow* element, Rule rule, const char* key, double value);
// 0 when the value satisfies the rule, else refuse().
int validate(DataFlow* element, Rule rule, const char* key, double value);

// One int32 setting of a private type: its catalogue id, its field and its rule.
template <typename T>
struct IntSetting {
  int32_t id;
  int32_t T::*field;
  Rule rule;
};
// Stores the record's value in the table's field for its id after checking the rule: 0, 5 with
// the rule's text, or 36 for an id not in the table. *index receives the entry's position.
template <typename T, size_t N>
int storeIntSetting(DataFlow* element, const char* key, const DataFlowSetting* record, T* data,
                    const IntSetting<T> (&table)[N], size_t* index = nullptr) {
  for (size_t k = 0; k < N; ++k) {
    if (table[k].id != settingId(record)) continue;
    if (int rc = validate(element, table[k].rule, key, record->value.i); rc != 0) return rc;
    data->*table[k].field = record->value.i;
    if (index != nullptr) *index = k;
    return 0;
  }
  return DF_RC_SETTING_NOT_FOUND;
}

// Checks that every key holds a value: 11 with "Configuration for \"%s\" not found." on the
// first missing one.
int requireConfig(DataFlow* element, std::initializer_list<const char*> keys);

// rc 1 and "%04x flag combination is not supported." for a variant key without a variant.
int unsupportedVariant(DataFlow* element, uint32_t key);
// The usual variant key: source size * 0x100 + destination size * 0x10 + flag bits.
constexpr uint32_t variantKey(uint32_t sourceSize, uint32_t destinationSize, uint32_t flags) {
  return sourceSize * 0x100u + destinationSize * 0x10u + flags;
}

// --- operating-point iterators ------------------------------------------------------------

// What an element that offers its operating points tells the shared iterator: the points to
// try in order, whether one is offered, and where the point being offered is kept (0: none).
struct PointSource {
  int32_t first;
  int32_t last;
  bool (*offers)(DataFlow* element, int32_t point);
  int32_t* (*cursor)(DataFlow* element);
};
// The "operating-point-iterator" result (type "operating-point iterator", count 0): it holds
// the element; releasing it ends the iteration and sets the cursor to 0. NULL when memory
// runs out.
DataFlowPointIterator* newPointIterator(DataFlow* element, const PointSource* source);
// The "available-point" result: the cursor, or 35 with its text outside an iteration.
int readAvailablePoint(DataFlow* element, const char* key, int32_t cursor, DataFlowSetting* record);

// --- ports -------------------------------------------------------------------------------

// The most bytes one push may offer on a port (element size times max chunk): a model's
// settings cannot make the bin allocate channels beyond what the device has.
constexpr size_t kMaxPortBytes = size_t{1} << 24;

// dfPortSetup, then the port's flags (DF_PORT_FLAG_*; 0 clears them). 5 with a text for an
// element size below 1 (other than the peer's size, -1) or a port above kMaxPortBytes.
int declarePort(DataFlow* element, int direction, const char* port, int32_t elementSize,
                size_t minChunk, size_t maxChunk, unsigned flags = 0);

inline bool isReset(int state) { return state == DF_STATE_DISCARD || state == DF_STATE_RESET; }

// --- registration ------------------------------------------------------------------------

struct TypeSpec {
  uint32_t category;
  const char* name;
  const char* description;
  const char* code;
  DataFlowCreateFn create;
  DataFlowStateFn stateChange;
  DataFlowInitFn init;
  DataFlowPushFn push;
  DataFlowSettingFn settingChange;
};
// Registers the type with its settings (the list's end entry, id -1, is appended and counted)
// after making sure the layer's container definitions are there.
WweRC registerType(const TypeSpec& spec, std::initializer_list<DataFlowSettingEntry> settings);

// A state-change operation that ignores every state.
int ignoreStates(DataFlow* element, int state);

}  // namespace wwe::element
