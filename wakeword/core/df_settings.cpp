// Element settings: the catalogue, the records of the settings store, typed reads and writes,
// change notification, setting maps and handlers.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/runtime_internal.h"

namespace wwe::df {
namespace {

// Keeps an element's settings as records in the store its tree shares, and uses the store's set
// event as the way into the element's own code. A write changes the record in place and sets the
// same pointer again; onSettingChange checks the object type, lets the element's settingChange
// accept or refuse, and a refusal rolls the record back. Computed values are read along the same
// path, with the owner filling the record. A bin answers by calling readSetting or writeSetting
// again for its mapped targets. The code behind a refusal travels back in root->rc, which
// writeSetting therefore clears first.
constexpr uint32_t kMetaString = 46;
// fetch exempts these two catalogue ids from starting an initialisation, so reading them leaves an
// uninitialised tree as it is.
constexpr uint32_t kMetaDouble = 47;

// "DataFlowBoundCallback": a handler bound to a key.
struct BoundCallback {
  // The reference is taken in dfSetHandler and given back in destroyBound.
  DataFlowCallback* callback;  // retained
  // A private copy, passed to the callback on each call, so the caller's string need not outlive
  // dfSetHandler.
  char* key;
};

void destroyBound(void* payload) {
  auto* bound = static_cast<BoundCallback*>(payload);
  rcRelease(bound->callback);
  memFree(bound->key);
}

// The address of this object is the type test: dfCallHandler compares rcTypeOf with it before
// casting, so there must be just one instance.
const RcType kBoundType = {"DataFlowBoundCallback", wwe::detail::zeroFillInit, nullptr,
                           destroyBound};

// These are the two types whose value.p is a counted reference; doubles and integers must never
// reach rcRelease.
bool holdsObject(uint32_t type) { return type == DF_TYPE_OBJECT || type == DF_TYPE_RCPTR; }

// The zero fill gives a record with no flags, which means "declared, but without a value". The
// setting pointer is borrowed, so it must outlive the record.
DataFlowSetting* newRecord(const DataFlowSettingInfo* setting) {
  auto* record = static_cast<DataFlowSetting*>(memAlloc(sizeof(DataFlowSetting)));
  std::memset(record, 0, sizeof *record);
  record->setting = setting;
  return record;
}

// The store writes a record back to itself: the same pointer, so nothing is released and
// every subscriber of the key hears of it.
int writeBack(DataFlow* e, const std::string& key, DataFlowSetting* record) {
  return kvStoreSet(e->store, key.c_str(), record, releaseRecord);
}

// The kInitialising test stops a recursion: settings read while the tree is initialising would
// otherwise start dfInitialize again. Only a tree whose root is a bin can ask for initialisation
// here.
bool treeNeedsInit(DataFlow* e) {
  DataFlow* root = dfRoot(e);
  if (binOps() == nullptr || !isBin(root) || (root->flags & kInitialising) != 0) return false;
  return binOps()->needsInit(root) != 0;
}

// Finds the record of `name` for a read or a write of `type` (DF_TYPE_* or ~0u for any).
// Reads of runtime, result, on-demand and merge settings initialise the tree first.
int fetch(DataFlow* e, const char* name, uint32_t type, bool forRead, std::string& key,
          DataFlowSetting** record) {
  if (name == nullptr) return DF_RC_INVALID_ARGUMENT;
  key = resolve(e, name);
  void* value = nullptr;
  int rc = kvStoreGet(e->store, key.c_str(), &value);
  // Writes skip this step, so a tree can be configured before it is initialised. Reads of
  // DF_KIND_CONFIG settings skip it too.
  if (forRead && rc == KV_RC_OK && value != nullptr) {
    const DataFlowSettingInfo* s = static_cast<DataFlowSetting*>(value)->setting;
    uint32_t kind = dfSettingKind(s);
    bool triggers = kind != DF_KIND_CONFIG && dfSettingId(s) != kMetaString &&
                    dfSettingId(s) != kMetaDouble;
    if (triggers && treeNeedsInit(e)) {
      if (int init = dfInitialize(dfRoot(e)); init != 0) return init;
      // Initialisation can change the store, so the record is looked up afresh instead of trusting
      // the pointer fetched before it.
      rc = kvStoreGet(e->store, key.c_str(), &value);
    }
  }
  if (rc == KV_RC_NOT_FOUND) {
    dfSetDetail(e, "Setting \"%s\" not found.", name);
    return DF_RC_SETTING_NOT_FOUND;
  }
  // A key may be known to the store without holding a record. That is a different answer from a
  // key that was never declared, and callers such as dfRequireSdkVersion rely on the difference.
  if (rc == KV_RC_NO_VALUE || (rc == KV_RC_OK && value == nullptr)) {
    dfSetDetail(e, "Setting \"%s\" has no value.", name);
    return DF_RC_NO_VALUE;
  }
  if (rc != KV_RC_OK) {
    dfSetDetail(e, "Setting \"%s\" failed: %s", name, kvStoreErrorText(e->store));
    return DF_RC_FAILED;
  }
  auto* found = static_cast<DataFlowSetting*>(value);
  uint32_t has = dfSettingType(found->setting);
  // There is no conversion between types: asking for DF_TYPE_INT32 on a DF_TYPE_DOUBLE setting
  // fails, even for a whole number. Passing ~0u skips the test for callers that want to learn the
  // type from the record.
  if (type != ~0u && has != type) {
    dfSetDetail(e, "Setting \"%s\" requires %s, not %s.", name, dfSettingTypeName(has),
                dfSettingTypeName(type));
    return DF_RC_WRONG_TYPE;
  }
  *record = found;
  return 0;
}

void copyStoreText(DataFlow* root) {
  std::snprintf(errorText(root), DF_ERROR_TEXT_SIZE, "%s", kvStoreErrorText(root->store));
}

// Prefers the code that onSettingChange left in the root over the general one, so the caller
// learns why the element refused and not just that the store call failed.
int refusal(DataFlow* root, int storeRc) { return root->rc != 0 ? root->rc : storeRc; }

// The result points into config->settings, and dfSettingMap may move that array when it appends an
// entry, so it must not be kept across such a call.
const DataflowBinSet* findEntry(DataflowBinConfig* config, const char* name) {
  if (config == nullptr) return nullptr;
  for (uint32_t k = 0; k < config->settingCount; ++k) {
    const DataflowBinSet& entry = config->settings[k];
    if (entry.name != nullptr && std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

// Calls visit(target) for every NUL-terminated target of an entry until it returns false.
template <typename Visit>
void forEachTarget(const DataflowBinSet& entry, Visit visit) {
  // Targets lie back to back in one buffer. With "a.x" and "b.y", targetsLength is 8: the first
  // visit is at offset 0, the next at 0 + 3 + 1 = 4, and the loop ends at 8. The visitor must not
  // grow this entry's targets, because t and end point into the buffer.
  const char* t = entry.targets;
  const char* end = entry.targets + entry.targetsLength;
  while (t != nullptr && t < end) {
    size_t n = strnlen(t, static_cast<size_t>(end - t));
    if (n == static_cast<size_t>(end - t)) break;  // not terminated: not a key
    if (!visit(t)) return;
    t += n + 1;
  }
}

// A null list accepts every object, while a list holding only its terminator accepts none. An
// object without a definition is compared as an empty name.
bool acceptsObject(const char* const* types, const CntrObject* object) {
  if (types == nullptr) return true;
  const char* name = object->def != nullptr ? object->def->name : "";
  for (; *types != nullptr; ++types) {
    if (std::strcmp(*types, name) == 0) return true;
  }
  return false;
}

}  // namespace

// The store gets this function with every record it is given. DF_SETTING_HAS_VALUE doubles as the
// mark of ownership: after a computed read the record may still contain a pointer it has no
// reference to, and the cleared flag keeps it from being released here.
void releaseRecord(void* value) {
  auto* record = static_cast<DataFlowSetting*>(value);
  if ((record->flags & DF_SETTING_HAS_VALUE) && holdsObject(dfSettingType(record->setting))) {
    rcRelease(record->value.p);
  }
  memFree(record);
}

// A list given by the element type takes precedence over the catalogue's list. An entry without
// types falls through to the catalogue, where a null list lets acceptsObject take anything.
const char* const* acceptableTypes(const DataFlow* e, const DataFlowSettingInfo* setting) {
  for (uint32_t k = 0; k < e->type->settingCount; ++k) {
    const DataFlowTypeSetting& entry = e->type->settings[k];
    if (entry.setting == setting && entry.types != nullptr) return entry.types;
  }
  return setting->types;
}

// Three sources are tried in order: a value computed by the owner, a value stored in the record,
// and for read-through records a value fetched from the bin's targets. No reference is taken on
// behalf of the caller, and *out is written only on success.
int readSetting(DataFlow* e, const char* name, uint32_t type, DataFlowValue* out) {
  std::string key;
  DataFlowSetting* record = nullptr;
  if (int rc = fetch(e, name, type, true, key, &record); rc != 0) return rc;
  DataFlow* root = dfRoot(e);
  uint32_t kind = dfSettingKind(record->setting);
  if (kind == DF_KIND_RESULT || kind == DF_KIND_ON_DEMAND ||
      (kind == DF_KIND_CONFIG && type == DF_TYPE_RCPTR)) {
    // The owner computes the value into the record; the record keeps no reference to it.
    record->flags |= DF_SETTING_HAS_VALUE;
    // settingMapChange recognises a result setting by its kind, but the other kinds can be written
    // as well, so they need this flag to tell a read from a write.
    if (kind != DF_KIND_RESULT) record->flags |= DF_SETTING_READ_REQUEST;
    int rc = writeBack(e, key, record);
    // Both flags are dropped whether or not the owner answered. Leaving DF_SETTING_HAS_VALUE set
    // would make releaseRecord or a later write release a reference that the record never took.
    DataFlowValue value = record->value;
    record->flags &= static_cast<uint8_t>(~(DF_SETTING_HAS_VALUE | DF_SETTING_READ_REQUEST));
    if (rc != KV_RC_OK) return refusal(root, DF_RC_NOT_APPLIED);
    *out = value;
    return 0;
  }
  if (record->flags & DF_SETTING_HAS_VALUE) {
    *out = record->value;
    return 0;
  }
  if (record->flags & DF_SETTING_READ_THROUGH) {
    // The bin fetches the value from its targets into the record.
    record->flags |= DF_SETTING_READ_REQUEST | DF_SETTING_HAS_VALUE;
    // A failed fetch counts as "no value" and not as a refusal, so the code it left in the root is
    // cleared and the outcome is judged by the flag below.
    if (writeBack(e, key, record) != KV_RC_OK) root->rc = 0;
    // Only the request flag is cleared. DF_SETTING_HAS_VALUE stays after a successful fetch, so
    // the next read returns the stored value without asking the targets again.
    record->flags &= static_cast<uint8_t>(~DF_SETTING_READ_REQUEST);
    if (record->flags & DF_SETTING_HAS_VALUE) {
      // Unlike a computed value, this one stays in the record, so the record needs its own
      // reference to balance the later release.
      if (holdsObject(type) && record->value.p != nullptr) rcRetain(record->value.p);
      *out = record->value;
      return 0;
    }
  }
  dfSetDetail(e, "Setting \"%s\" has no value.", name);
  return DF_RC_NO_VALUE;
}

// Stores the value first and asks the element afterwards, so settingChange sees the new value in
// the record. The record's reference is taken here, and it is returned if the change is refused.
int writeSetting(DataFlow* e, const char* name, uint32_t type, DataFlowValue value) {
  std::string key;
  DataFlowSetting* record = nullptr;
  if (int rc = fetch(e, name, type, false, key, &record); rc != 0) return rc;
  uint32_t kind = dfSettingKind(record->setting);
  if (kind == DF_KIND_RESULT) {
    dfSetDetail(e, "Setting \"%s\" is read-only.", name);
    return DF_RC_READ_ONLY;
  }
  // The declared type only says that the setting wants an object; this tests the pointer itself
  // before onSettingChange reads it as a CntrObject.
  if (type == DF_TYPE_OBJECT && value.p != nullptr && !wwe::cntr::isContainerObject(value.p)) {
    dfSetDetail(e, "Setting \"%s\" requires %s, not %s.", name,
                dfSettingTypeName(DF_TYPE_OBJECT), "another object");
    return DF_RC_WRONG_TYPE;
  }
  DataFlow* root = dfRoot(e);
  // refusal prefers root->rc, so a code left by an earlier call would be reported as the reason
  // for this write's failure.
  root->rc = 0;
  const bool configPointer = kind == DF_KIND_CONFIG && type == DF_TYPE_RCPTR;
  // A configuration pointer is dropped before the snapshot is taken, so a refused write leaves
  // such a setting without a value instead of restoring the old one.
  if (configPointer && (record->flags & DF_SETTING_HAS_VALUE)) {
    rcRelease(record->value.p);
    record->value.p = nullptr;
    record->flags &= static_cast<uint8_t>(~DF_SETTING_HAS_VALUE);
  }
  // The snapshot holds the value and the flags but takes no reference. The old object stays alive
  // because its release waits until the element has accepted the new value.
  const DataFlowSetting previous = *record;
  switch (type) {
    case DF_TYPE_DOUBLE: record->value.d = value.d; break;
    case DF_TYPE_INT32: record->value.i = value.i; break;
    default:
      // Retaining the new pointer before the old one is released makes it harmless to write the
      // same object twice: its count goes up by one, then down by one, and never reaches zero in
      // between.
      if (value.p != nullptr) rcRetain(value.p);
      record->value.p = value.p;
  }
  record->flags |= DF_SETTING_HAS_VALUE;
  if (int rc = writeBack(e, key, record); rc != KV_RC_OK) {
    // Gives back the reference taken above, since the restored record no longer points to the new
    // value.
    if (holdsObject(type)) rcRelease(value.p);
    *record = previous;
    copyStoreText(root);
    return refusal(root, DF_RC_NOT_APPLIED);
  }
  if (holdsObject(type)) {
    if (previous.flags & DF_SETTING_HAS_VALUE) rcRelease(previous.value.p);
    if (configPointer) {
      // The element took what it needs in its setting change; the store keeps nothing.
      rcRelease(record->value.p);
      record->value.p = nullptr;
      record->flags &= static_cast<uint8_t>(~DF_SETTING_HAS_VALUE);
    }
  }
  return 0;
}

// Receives the store's events for an element. A nonzero result makes the store call in writeBack
// fail, which is how a refusal reaches writeSetting, dfUnset and readSetting.
int onSettingChange(KvStore* store, int event, const char* key, void* value, void* data) {
  if (event != KV_EVENT_SET || value == nullptr) return 0;
  auto* e = static_cast<DataFlow*>(data);
  auto* record = static_cast<DataFlowSetting*>(value);
  const char* local = key;
  size_t pathLength = std::strlen(pathOf(e));
  // The dot has to follow the path directly. For the path "kw", the key "kw.level" becomes
  // "level", while "kwx.level" is passed on whole because its third character is not a dot.
  if (pathLength != 0 && std::strncmp(key, pathOf(e), pathLength) == 0 && key[pathLength] == '.') {
    local = key + pathLength + 1;
  }
  DataFlow* root = dfRoot(e);
  if ((record->flags & DF_SETTING_HAS_VALUE) && dfSettingType(record->setting) == DF_TYPE_OBJECT &&
      record->value.p != nullptr) {
    auto* object = static_cast<CntrObject*>(record->value.p);
    // The object type is checked before settingChange runs, so an element never gets to see an
    // object outside its accepted types.
    if (!acceptsObject(acceptableTypes(e, record->setting), object)) {
      dfSetDetail(e, "Object \"%s\" is not valid for setting \"%s\"",
                  object->def != nullptr ? object->def->name : "", local);
      kvStoreSetError(store, errorText(e));
      return root->rc = DF_RC_WRONG_TYPE;
    }
  }
  int rc = e->type->settingChange != nullptr ? e->type->settingChange(e, local, record) : 0;
  // Set on success too, which clears the result of an earlier change. The root is touched only on
  // failure, so an element that accepts does not wipe out another's refusal.
  e->rc = rc;
  if (rc != 0) {
    root->rc = rc;
    kvStoreSetError(store, dfErrorDetail(e));
  }
  return rc;
}

DataFlowSetting* findRecord(DataFlow* e, const std::string& key) {
  void* value = nullptr;
  return kvStoreGet(e->store, key.c_str(), &value) == KV_RC_OK
             ? static_cast<DataFlowSetting*>(value)
             : nullptr;
}

// An existing record is left as it is, with its value and flags, even if it was made for another
// setting. Only a missing or empty key gets a new one, so repeated calls are harmless.
int ensureRecord(DataFlow* e, const std::string& key, const DataFlowSettingInfo* setting) {
  int rc = kvStoreGet(e->store, key.c_str(), nullptr);
  if (rc == KV_RC_NOT_FOUND || rc == KV_RC_NO_VALUE) {
    rc = kvStoreSet(e->store, key.c_str(), newRecord(setting), releaseRecord);
  }
  if (rc == KV_RC_OK) return 0;
  dfSetDetail(e, "%s", kvStoreErrorText(e->store));
  return DF_RC_REGISTRATION_FAILED;
}

// Makes sure the key has a record, then remembers the key and subscribes to it. The key must start
// with the element's path, because the local name is found by skipping it: for "bin.el" and
// "bin.el.level" the offset is 6 + 1 = 7, which leaves "level".
int subscribeKey(DataFlow* e, const std::string& key, const DataFlowSettingInfo* setting) {
  int rc = kvStoreGet(e->store, key.c_str(), nullptr);
  if (rc == KV_RC_NOT_FOUND || rc == KV_RC_NO_VALUE) {
    rc = kvStoreSet(e->store, key.c_str(), newRecord(setting), releaseRecord);
  }
  const char* local = key.c_str() + (std::strlen(pathOf(e)) != 0 ? std::strlen(pathOf(e)) + 1 : 0);
  if (rc != KV_RC_OK) {
    dfSetDetail(e, isBin(e) ? "bin setting initialization failed for \"%s\"."
                            : "setting initialization failed for \"%s\".",
                local);
    return DF_RC_NOT_APPLIED;
  }
  // A key the element subscribed to before (a bin declaring a map entry again after a new
  // configuration) keeps its one subscription: a second would deliver every change twice.
  if (remembersKey(e, key)) return 0;
  rememberKey(e, key);
  // Without a subscription object the key is remembered and nothing more; that still counts as
  // success.
  if (e->subscription == nullptr) return 0;
  if (kvStoreSubscribe(e->store, key.c_str(), e->subscription) != KV_RC_OK) {
    dfSetDetail(e, "%s", kvStoreErrorText(e->store));
    return DF_RC_NOT_APPLIED;
  }
  return 0;
}

// Serves a bin's mapped setting by passing the change on to its targets. They are resolved
// relative to the bin and go through readSetting and writeSetting, so a target that is itself
// mapped in a nested bin is forwarded once more.
int settingMapChange(DataFlow* bin, const char* name, DataFlowSetting* record) {
  const DataflowBinSet* entry = findEntry(binOps() != nullptr ? binOps()->config(bin, 0) : nullptr, name);
  if (entry == nullptr) {
    dfSetDetail(bin, "Setting \"%s\" not found.", name);
    return DF_RC_SETTING_NOT_FOUND;
  }
  // Unsetting a mapped setting ends here: the targets keep the values they have.
  if (!(record->flags & DF_SETTING_HAS_VALUE)) return 0;
  uint32_t type = dfSettingType(record->setting);
  bool request = dfSettingKind(record->setting) == DF_KIND_RESULT ||
                 (record->flags & DF_SETTING_READ_REQUEST) != 0;
  int rc = 0;
  if (request) {
    // The first target that can be read answers; the rc is cleared between attempts.
    rc = DF_RC_NO_VALUE;
    bool answered = false;
    forEachTarget(*entry, [&](const char* target) {
      bin->rc = 0;
      DataFlowValue value{};
      rc = readSetting(bin, target, type, &value);
      if (rc == 0) {
        record->value = value;
        answered = true;
      }
      return !answered;
    });
    if (answered) return 0;
    // readSetting set this flag before asking. Clearing it tells that function that no target
    // answered, so the record is not taken to hold a value.
    if (record->flags & DF_SETTING_READ_THROUGH) {
      record->flags &= static_cast<uint8_t>(~DF_SETTING_HAS_VALUE);
    }
    return rc;
  }
  // A write goes to every target in order and stops at the first refusal.
  forEachTarget(*entry, [&](const char* target) {
    rc = writeSetting(bin, target, type, record->value);
    return rc == 0;
  });
  return rc;
}

// Returns the text only if a terminator lies within valueLength, so callers can use it as a C
// string. The pointer belongs to the object and is valid only as long as the object is.
const char* keyedStringText(const CntrObject* object) {
  if (object == nullptr || object->def == nullptr || object->data == nullptr ||
      std::strcmp(object->def->name, "keyed/string") != 0) {
    return nullptr;
  }
  const auto* text = static_cast<const KeyedString*>(object->data);
  if (text->value == nullptr || text->valueLength == 0 ||
      std::memchr(text->value, '\0', text->valueLength) == nullptr) {
    return nullptr;
  }
  return text->value;
}

// Does for plain memory blocks what keyedStringText does for objects: the terminator must lie
// within the block's own size, or there is no text.
const char* segmentText(void* pointer) {
  if (pointer == nullptr || std::strcmp(wwe::detail::rcTypeOf(pointer)->name, "memory segment") != 0 ||
      std::memchr(pointer, '\0', rcSize(pointer)) == nullptr) {
    return nullptr;
  }
  return static_cast<const char*>(pointer);
}

// Reads a text setting as a probe: whatever goes wrong, the error text and both result codes are
// put back as they were, and only the return value tells the outcome. The text is copied out, and
// left untouched when nothing is found.
bool readText(DataFlow* e, const char* name, std::string* text) {
  DataFlow* root = dfRoot(e);
  char saved[DF_ERROR_TEXT_SIZE] = "";
  if (root->errorText != nullptr) std::memcpy(saved, root->errorText, sizeof saved);
  const int32_t savedRc = e->rc;
  const int32_t savedRootRc = root->rc;
  std::string key;
  DataFlowSetting* record = nullptr;
  DataFlowValue value{};
  bool found = false;
  // This first lookup only learns the type and does not initialise the tree; the readSetting call
  // below may do so.
  if (fetch(e, name, ~0u, false, key, &record) == 0) {
    uint32_t type = dfSettingType(record->setting);
    if ((type == DF_TYPE_OBJECT || type == DF_TYPE_RCPTR) &&
        readSetting(e, name, type, &value) == 0 && value.p != nullptr) {
      const char* t = type == DF_TYPE_OBJECT ? keyedStringText(static_cast<CntrObject*>(value.p))
                                             : segmentText(value.p);
      if (t != nullptr) {
        *text = t;
        found = true;
      }
    }
  }
  root->rc = savedRootRc;
  e->rc = savedRc;
  if (root->errorText != nullptr) std::memcpy(root->errorText, saved, sizeof saved);
  return found;
}

// The flag lives in the record, so the key must have been declared first. From then on a read that
// finds no stored value asks the bin's targets.
int markReadThrough(DataFlow* bin, const char* name) {
  std::string key = resolve(bin, name);
  void* value = nullptr;
  if (kvStoreGet(bin->store, key.c_str(), &value) != KV_RC_OK || value == nullptr) {
    return DF_RC_SETTING_NOT_FOUND;
  }
  static_cast<DataFlowSetting*>(value)->flags |= DF_SETTING_READ_THROUGH;
  return 0;
}

}  // namespace wwe::df

using namespace wwe::df;

namespace {

// Runs a setting operation on an element: the pending check, then `body`, whose result
// becomes the element's rc.
template <typename Body>
int settingCall(DataFlow* e, Body body) {
  if (int rc = pending(e); rc != 0) return rc;
  // The assignment comes after the body, so it replaces any code that nested calls or
  // onSettingChange left in the same element.
  return e->rc = body();
}

}  // namespace

extern "C" {

// The id is unsigned, so a negative number passed by a caller becomes a large one and yields null
// as well.
const DataFlowSettingInfo* dfSetting(uint32_t id) {
  return id < DF_SETTING_COUNT ? &kCatalogue[id] : nullptr;
}

// The binary search needs kCatalogueByName to list every catalogue id in strcmp order of the
// names. A new setting must be put into both tables, or lookups can miss it and its neighbours.
const DataFlowSettingInfo* dfSettingByName(const char* name) {
  if (name == nullptr) return nullptr;
  const uint16_t* end = kCatalogueByName + DF_SETTING_COUNT;
  const uint16_t* found = std::lower_bound(kCatalogueByName, end, name, [](uint16_t id, const char* n) {
    // The index table holds ids, not names, so each comparison goes through the catalogue.
    return std::strcmp(kCatalogue[id].name, n) < 0;
  });
  return found != end && std::strcmp(kCatalogue[*found].name, name) == 0 ? &kCatalogue[*found]
                                                                          : nullptr;
}

const char* dfSettingTypeName(uint32_t type) {
  switch (type) {
    case DF_TYPE_DOUBLE: return "a double";
    case DF_TYPE_INT32: return "an integer";
    case DF_TYPE_OBJECT: return "an Object";
    case DF_TYPE_RCPTR: return "a ref-counted pointer";
    default: return "an unknown data type";
  }
}

// Looks at the record without initialising the tree or reading a value, so it also works for
// settings that are still unset. Either output may be null.
int dfSettingInfo(DataFlow* e, const char* name, uint32_t* kind, uint32_t* type) {
  return settingCall(e, [&] {
    if (name == nullptr) return static_cast<int>(DF_RC_INVALID_ARGUMENT);
    void* value = nullptr;
    int rc = kvStoreGet(e->store, resolve(e, name).c_str(), &value);
    if (rc == KV_RC_NOT_FOUND) {
      dfSetDetail(e, "Setting \"%s\" not found.", name);
      return static_cast<int>(DF_RC_SETTING_NOT_FOUND);
    }
    if (rc == KV_RC_NO_VALUE || (rc == KV_RC_OK && value == nullptr)) {
      dfSetDetail(e, "Setting \"%s\" is not valid.", name);
      return static_cast<int>(DF_RC_NO_VALUE);
    }
    if (rc != KV_RC_OK) return static_cast<int>(DF_RC_FAILED);
    const DataFlowSettingInfo* s = static_cast<DataFlowSetting*>(value)->setting;
    if (kind != nullptr) *kind = dfSettingKind(s);
    if (type != nullptr) *type = dfSettingType(s);
    return 0;
  });
}

// Generates one typed getter per line below. *out keeps its old content on failure, and objects
// and pointers are lent: a caller that wants to keep one must retain it.
#define DF_GETTER(function, Type, type, member)                                           \
  int function(DataFlow* e, const char* name, Type* out) {                                \
    return settingCall(e, [&] {                                                           \
      if (out == nullptr) return static_cast<int>(DF_RC_INVALID_ARGUMENT);                \
      DataFlowValue value{};                                                              \
      int rc = readSetting(e, name, type, &value);                                        \
      if (rc == 0) *out = (Type)value.member;                                             \
      return rc;                                                                          \
    });                                                                                   \
  }
DF_GETTER(dfGetDouble, double, DF_TYPE_DOUBLE, d)
DF_GETTER(dfGetInt, int32_t, DF_TYPE_INT32, i)
DF_GETTER(dfGetObject, CntrObject*, DF_TYPE_OBJECT, p)
DF_GETTER(dfGetRcPtr, void*, DF_TYPE_RCPTR, p)
#undef DF_GETTER

int dfSetDouble(DataFlow* e, const char* name, double value) {
  DataFlowValue v{};
  v.d = value;
  return settingCall(e, [&] { return writeSetting(e, name, DF_TYPE_DOUBLE, v); });
}

int dfSetInt(DataFlow* e, const char* name, int32_t value) {
  DataFlowValue v{};
  v.i = value;
  return settingCall(e, [&] { return writeSetting(e, name, DF_TYPE_INT32, v); });
}

int dfSetObject(DataFlow* e, const char* name, CntrObject* value) {
  wwe::detail::Held argument(value);
  DataFlowValue v{};
  v.p = value;
  return settingCall(e, [&] { return writeSetting(e, name, DF_TYPE_OBJECT, v); });
}

int dfSetRcPtr(DataFlow* e, const char* name, void* value) {
  wwe::detail::Held argument(value);
  DataFlowValue v{};
  v.p = value;
  return settingCall(e, [&] { return writeSetting(e, name, DF_TYPE_RCPTR, v); });
}

// Chooses the form of the text by the setting's type: a "keyed/string" object or a terminated
// memory block. Null text gives an object without a value in the first case and a null pointer in
// the second.
int dfSetString(DataFlow* e, const char* name, const char* text) {
  uint32_t type = 0;
  if (int rc = dfSettingInfo(e, name, nullptr, &type); rc != 0) return rc;
  if (type == DF_TYPE_OBJECT) {
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(nullptr, "keyed/string", &def) != 0) {
      dfSetDetail(e, "internal error: container \"keyed/string\" not found");
      return e->rc = DF_RC_FAILED;
    }
    auto* record = static_cast<KeyedString*>(memAlloc(sizeof(KeyedString)));
    std::memset(record, 0, sizeof *record);
    record->key = copyText("key", &record->keyLength);
    if (text != nullptr) record->value = copyText(text, &record->valueLength);
    return dfSetObject(e, name, Cntr_ObjCreate(nullptr, def, record));
  }
  if (type == DF_TYPE_RCPTR) {
    void* block = nullptr;
    if (text != nullptr) {
      // The terminator is part of the block, so "abc" takes 4 bytes. segmentText would reject a
      // block without it.
      size_t n = std::strlen(text) + 1;
      block = rcAlloc(n, nullptr);
      std::memcpy(block, text, n);
    }
    return dfSetRcPtr(e, name, block);
  }
  dfSetDetail(e, "Setting \"%s\" requires %s, not %s.", name, dfSettingTypeName(type),
              dfSettingTypeName(DF_TYPE_RCPTR));
  return e->rc = DF_RC_WRONG_TYPE;
}

// The element is told through the same write-back and sees a record without DF_SETTING_HAS_VALUE.
// It may refuse, and then the old value and flags return.
int dfUnset(DataFlow* e, const char* name) {
  return settingCall(e, [&] {
    std::string key;
    DataFlowSetting* record = nullptr;
    if (int rc = fetch(e, name, ~0u, false, key, &record); rc != 0) return rc;
    DataFlow* root = dfRoot(e);
    root->rc = 0;
    const DataFlowSetting previous = *record;
    record->flags &= static_cast<uint8_t>(~DF_SETTING_HAS_VALUE);
    std::memset(&record->value, 0, sizeof record->value);
    if (writeBack(e, key, record) != KV_RC_OK) {
      *record = previous;
      copyStoreText(root);
      return refusal(root, DF_RC_NOT_APPLIED);
    }
    // The old object is released only after acceptance, because the rollback above puts its
    // pointer back into the record.
    if ((previous.flags & DF_SETTING_HAS_VALUE) && holdsObject(dfSettingType(previous.setting))) {
      rcRelease(previous.value.p);
    }
    return 0;
  });
}

// Answers 1 or 0. When the setting can be read, *rc is not written, so callers should look at it
// only after a 0.
int dfHasConfig(DataFlow* e, const char* name, int* rc) {
  if (e == nullptr || name == nullptr) {
    if (rc != nullptr) *rc = e == nullptr ? DF_RC_INVALID_HANDLE : DF_RC_INVALID_ARGUMENT;
    return 0;
  }
  std::string key;
  DataFlowSetting* record = nullptr;
  DataFlowValue value{};
  int read = fetch(e, name, ~0u, false, key, &record);
  if (read == 0) read = readSetting(e, name, dfSettingType(record->setting), &value);
  if (read == 0) {
    // A read-through fetch retains its value for the store; nothing is kept here.
    return 1;
  }
  // A missing setting is an answer and not an error, so the failed read must not leave its code
  // behind. A detail text is set again only for callers that asked for a code.
  e->rc = 0;
  clearTopText(e);
  if (rc != nullptr) {
    *rc = DF_RC_CONFIG_MISSING;
    const char* local = name;
    DataFlow* owner = dfSettingOwner(e, name, &local);
    dfSetDetail(owner, "Configuration for \"%s\" not found.", local);
  }
  return 0;
}

// Follows mappings upwards to the outermost bin that exposes the setting. If element "a" has
// "level" and its bin maps "gain" to "a.level", the owner becomes the bin and the name "gain"; the
// search then goes on from there. Without a mapping the element itself is returned. *local may
// point into a bin's configuration, so it should not be kept while mappings change.
DataFlow* dfSettingOwner(DataFlow* e, const char* name, const char** local) {
  const char* current = name;
  DataFlow* owner = e;
  while (owner != nullptr && owner->parent != nullptr && binOps() != nullptr && current != nullptr) {
    DataFlow* bin = owner->parent;
    DataflowBinConfig* config = binOps()->config(bin, 0);
    if (config == nullptr) break;
    std::string target = std::string(owner->shortName) + "." + current;
    const char* mapped = nullptr;
    for (uint32_t k = 0; k < config->settingCount && mapped == nullptr; ++k) {
      forEachTarget(config->settings[k], [&](const char* t) {
        if (target == t) mapped = config->settings[k].name;
        return mapped == nullptr;
      });
    }
    if (mapped == nullptr) break;
    owner = bin;
    current = mapped;
  }
  if (local != nullptr) *local = current;
  return owner;
}

// Raises the recorded minimum but never lowers it: with "1.2.0" stored, a call with "1.3.0"
// replaces it, while a later call with "1.1.0" changes nothing.
int dfRequireSdkVersion(DataFlow* e, const char* version) {
  if (int rc = pending(e); rc != 0) return rc;
  if (version == nullptr) return e->rc = DF_RC_INVALID_ARGUMENT;
  CntrObject* object = nullptr;
  int rc = dfGetObject(e, "min-sdk-version", &object);
  // An element on which this setting cannot be read has nowhere to record the version, so the call
  // succeeds without effect. A declared but empty setting goes on and gets its first value.
  if (rc != 0 && rc != DF_RC_NO_VALUE) {
    dfClearRC(e);
    return 0;
  }
  e->rc = 0;
  const char* current = nullptr;
  if (object != nullptr && object->data != nullptr && object->def != nullptr &&
      std::strcmp(object->def->name, "keyed/string") == 0) {
    auto* text = static_cast<KeyedString*>(object->data);
    if (text->value != nullptr && text->valueLength != 0 &&
        std::memchr(text->value, '\0', text->valueLength) != nullptr) {
      current = text->value;
    }
  }
  if (current == nullptr || current[0] == '\0' || versionCompare(current, version) == VERSION_LESS) {
    return dfSetString(e, "min-sdk-version", version);
  }
  return 0;
}

// Builds a map entry one target at a time: the first call for a name creates the entry and
// subscribes the bin, and later calls append targets. Repeating a target succeeds without a
// change, and that is decided before the setting names are compared.
int dfSettingMap(DataFlow* bin, const char* name, const char* setting, const char* target) {
  return settingCall(bin, [&] {
    if (!isBin(bin) || binOps() == nullptr) return static_cast<int>(DF_RC_NOT_A_BIN);
    if (name == nullptr) {
      dfSetDetail(bin, "name argument must not be NULL");
      return static_cast<int>(DF_RC_INVALID_ARGUMENT);
    }
    if (setting == nullptr) {
      dfSetDetail(bin, "setting argument must not be NULL");
      return static_cast<int>(DF_RC_INVALID_ARGUMENT);
    }
    DataflowBinConfig* config = binOps()->config(bin, 1);
    if (config == nullptr) return static_cast<int>(DF_RC_NOT_A_BIN);
    auto* entry = const_cast<DataflowBinSet*>(findEntry(config, name));
    const bool fresh = entry == nullptr;
    if (!fresh) {
      // A null target declares an entry without targets, so it is accepted only as long as the
      // entry has none.
      if (target == nullptr && entry->targetsLength != 0) {
        dfSetDetail(bin, "A mapping for setting \"%s\" exists - cannot add NULL.", name);
        return static_cast<int>(DF_RC_WRONG_TYPE);
      }
      bool present = false;
      if (target != nullptr) {
        forEachTarget(*entry, [&](const char* t) {
          present = std::strcmp(t, target) == 0;
          return !present;
        });
      }
      if (present) return 0;
      if (std::strcmp(entry->setting, setting) != 0) {
        dfSetDetail(bin, "Setting map is not consitent, previous: \"%s\", new: \"%s\"\n",
                    entry->setting, setting);
        return static_cast<int>(DF_RC_WRONG_TYPE);
      }
    }
    const DataFlowSettingInfo* info = dfSettingByName(setting);
    if (fresh && info == nullptr) {
      dfSetDetail(bin, "Setting \"%s\" not found.", setting);
      return static_cast<int>(DF_RC_SETTING_NOT_FOUND);
    }
    if (fresh) {
      // The array may move here, so entry is taken from the new block, and the added slot is
      // cleared because its targets and targetsLength are used below.
      config->settings = static_cast<DataflowBinSet*>(
          memRealloc(config->settings, (config->settingCount + 1) * sizeof(DataflowBinSet)));
      entry = &config->settings[config->settingCount++];
      std::memset(entry, 0, sizeof *entry);
      entry->name = copyText(name, &entry->nameLength);
      entry->setting = copyText(setting, &entry->settingLength);
    }
    if (target != nullptr) {
      // The length includes the terminator, which forEachTarget needs to find the next target.
      size_t n = std::strlen(target) + 1;
      entry->targets = static_cast<char*>(memRealloc(entry->targets, entry->targetsLength + n));
      std::memcpy(entry->targets + entry->targetsLength, target, n);
      entry->targetsLength += static_cast<uint32_t>(n);
    }
    // Only a new entry needs a record and a subscription. This return also matters because info
    // may be null for an existing entry.
    if (!fresh) return 0;
    int rc = subscribeKey(bin, resolve(bin, name), info);
    if (rc != 0) {
      // The entry goes again: a half-declared entry would break the next rebuild.
      memFree(entry->name);
      memFree(entry->setting);
      memFree(entry->targets);
      --config->settingCount;
    }
    return rc;
  });
}

// name is the key within the element and setting is the catalogue name that gives it its type, so
// the two may differ.
int dfSubscribeSetting(DataFlow* e, const char* name, const char* setting) {
  return settingCall(e, [&] {
    if (name == nullptr || setting == nullptr) return static_cast<int>(DF_RC_INVALID_ARGUMENT);
    const DataFlowSettingInfo* info = dfSettingByName(setting);
    if (info == nullptr) {
      dfSetDetail(e, "Setting \"%s\" not found.", setting);
      return static_cast<int>(DF_RC_SETTING_NOT_FOUND);
    }
    return subscribeKey(e, resolve(e, name), info);
  });
}

int dfSetHandler(DataFlow* e, const char* key, DataFlowCallback* callback) {
  return settingCall(e, [&] {
    if (key == nullptr) return static_cast<int>(DF_RC_INVALID_ARGUMENT);
    DataFlowValue v{};
    // Unbinding is an ordinary write of a null pointer, so the element can refuse it like any
    // other.
    if (callback == nullptr) return writeSetting(e, key, DF_TYPE_RCPTR, v);
    auto* bound = static_cast<BoundCallback*>(rcRetain(wwe::detail::rcNew<BoundCallback>(&kBoundType)));
    bound->callback = static_cast<DataFlowCallback*>(rcRetain(callback));
    bound->key = copyText(key);
    v.p = bound;
    int rc = writeSetting(e, key, DF_TYPE_RCPTR, v);
    // Drops the local reference. Whatever still uses the binding afterwards must hold a reference
    // of its own.
    rcRelease(bound);
    return rc;
  });
}

int dfCallHandler(DataFlow* e, const char* key) {
  return settingCall(e, [&] {
    if (key == nullptr) return static_cast<int>(DF_RC_INVALID_ARGUMENT);
    DataFlowValue v{};
    int rc = readSetting(e, key, DF_TYPE_RCPTR, &v);
    if (rc == DF_RC_NO_VALUE || (rc == 0 && v.p == nullptr)) {
      clearTopText(e);  // nothing bound: no error
      return 0;
    }
    if (rc != 0) return rc;
    if (wwe::detail::rcTypeOf(v.p) != &kBoundType) {
      dfSetDetail(e, "Setting \"%s\" does not hold a handler.", key);
      return static_cast<int>(DF_RC_WRONG_TYPE);
    }
    // Held across the call: the handler may unbind itself.
    auto* bound = static_cast<BoundCallback*>(rcRetain(v.p));
    // The callback gets the root of the tree and not the element the handler was set on; the key
    // tells it which binding fired. Its return value becomes the element's rc.
    rc = bound->callback->function(dfRoot(e), bound->key, bound->callback->data);
    rcRelease(bound);
    return rc;
  });
}

int dfUnsubscribe(DataFlow* e, const char* key, KvCallback** callback) {
  return settingCall(e, [&] {
    if (key == nullptr || callback == nullptr || *callback == nullptr) {
      return static_cast<int>(DF_RC_INVALID_ARGUMENT);
    }
    // Read before unsubscribing, because the callback may be gone afterwards and its count could
    // no longer be asked for.
    bool lastReference = rcRefCount(*callback) == 1;
    if (kvStoreUnsubscribe(e->store, resolve(e, key).c_str(), *callback) != KV_RC_OK) {
      dfSetDetail(e, "Unsubscribe failed: %s", kvStoreErrorText(e->store));
      return static_cast<int>(DF_RC_NOT_APPLIED);
    }
    // Clears the caller's pointer when it had the only reference, so it is not left pointing to a
    // released callback.
    if (lastReference) *callback = nullptr;
    return 0;
  });
}

}  // extern "C"
