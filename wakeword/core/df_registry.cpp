// The process-wide registry of element types.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_kvstore.h"

namespace {

// The engine's element types in their fixed registration order, by code. The core provides
// "dataflow-bin"; the signal, search and adaptation layers hand in their functions with
// dfAddRegistrations (an explicit table: a type a program links must never go missing the
// way an unreferenced object file of a static library silently would).
constexpr const char* kAllCodes[] = {
    "d51cl", "b51da", "z51et", "y51fl", "g521x", "v520w", "y523g", "l524p", "i526j", "d527y",
    "s529p", "u52ao", "h52bc", "v52cf", "n52dn", "f52ey", "b52fp", "c530b", "s531u", "x532s",
    "s533j", "v534w", "z536e", "i537u", "j535e", "p538c", "v539n", "t53cc", "b53ao", "r53bm",
    "d53dv", "n53eu", "e53fi", "w541v", "j542a", "x543d", "h544a", "k545i", "z546z", "x547o",
    "z548s", "v540d", "n549w", "k54an", "x54by", "g54ca", "d54df", "e54ec", "w54fq", "r550t",
    "w551j", "t552k", "x553u"};
constexpr size_t kAllCount = sizeof kAllCodes / sizeof kAllCodes[0];
// The build stops if a code is added or lost without this number being changed; g_functions takes
// its size from the same count.
static_assert(kAllCount == 53, "the engine registers 53 element types");

// The element types a stored feature pipeline may contain, in the same relative order.
constexpr const char* kFeatureCodes[] = {"g521x", "l524p", "d527y", "h52bc", "v534w",
                                         "z536e", "i537u", "j535e", "p538c", "v539n",
                                         "t53cc", "b53ao", "r53bm", "k54an", "x54by",
                                         "g54ca", "d54df", "e54ec", "w54fq", "x553u"};
constexpr size_t kFeatureCount = sizeof kFeatureCodes / sizeof kFeatureCodes[0];
static_assert(kFeatureCount == 20, "a feature pipeline has 20 element types");

// The registration function of each code (indexes of kAllCodes); the core's own are there
// from the start.
std::atomic<DataFlowRegisterFn> g_functions[kAllCount];

// A null code or one that is not in the table gives -1, which callers must test before using the
// result as an index.
int codeIndex(const char* code) {
  for (size_t k = 0; code != nullptr && k < kAllCount; ++k) {
    if (std::strcmp(kAllCodes[k], code) == 0) return static_cast<int>(k);
  }
  return -1;
}

DataFlowRegisterFn functionOf(const char* code) {
  int k = codeIndex(code);
  if (k < 0) return nullptr;
  if (std::strcmp(code, "d527y") == 0) return d527y;
  // Pairs with the release store in dfAddRegistrations: a thread that reads the pointer also sees
  // what was written before it was stored.
  return g_functions[k].load(std::memory_order_acquire);
}

int callAll(const char* const* codes, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    DataFlowRegisterFn function = functionOf(codes[k]);
    // A code whose function has not been handed in is passed over without an error. The first
    // non-zero result ends the loop, and types registered before it stay.
    if (function == nullptr) continue;
    if (int rc = function(); rc != 0) return rc;
  }
  return 0;
}

KvStore* g_registry = nullptr;
CncrMutex* g_mutex = nullptr;  // recursive; none without thread support

// Frees what dfRegister allocated for the type. The category and setting pointers come from
// dfCategory and dfSetting and are not freed here.
void destroyType(void* payload) {
  auto* type = static_cast<DataFlowElement*>(payload);
  memFree(type->name);
  memFree(type->description);
  memFree(type->settings);
}

const RcType kTypeType = {"DataFlowElement", wwe::detail::zeroFillInit, nullptr, destroyType};

// Holds g_mutex for a scope. Create it after dfRegistryInit, which sets g_mutex; copying is
// disabled because a copy would unlock a second time.
class RegistryLock {
 public:
  RegistryLock() {
    if (g_mutex != nullptr) cncrMutexLock(g_mutex);
  }
  ~RegistryLock() {
    if (g_mutex != nullptr) cncrMutexUnlock(g_mutex);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

}  // namespace

namespace wwe::df {

// The registered type of `name` (retained by the caller when kept), or nullptr.
DataFlowElement* findType(const char* name) {
  if (dfRegistryInit() != 0 || name == nullptr) return nullptr;
  RegistryLock lock;
  void* type = nullptr;
  return kvStoreGet(g_registry, name, &type) == KV_RC_OK ? static_cast<DataFlowElement*>(type)
                                                         : nullptr;
}

// Calls visit(name) for every registered type in name order.
void forEachType(void (*visit)(const char* name, void* context), void* context) {
  if (dfRegistryInit() != 0) return;
  // The callback carries a single pointer, so function and context travel together in a struct on
  // the stack, which outlives the walk.
  struct Visitor {
    void (*visit)(const char*, void*);
    void* context;
  } visitor{visit, context};
  // Stays held during the visits; visit may still call findType on the same thread because the
  // mutex is recursive.
  RegistryLock lock;
  kvStoreForEach(g_registry, kvCallbackNew(
                                 [](KvStore*, int, const char* key, void*, void* data) {
                                   auto* v = static_cast<Visitor*>(data);
                                   v->visit(key, v->context);
                                   return 0;
                                 },
                                 nullptr, &visitor));
}

}  // namespace wwe::df

extern "C" {

int dfRegistryInit(void) {
  // g_mutex does not exist before the first call, so a static mutex keeps two threads from both
  // creating the registry.
  CncrMutex* creation = cncrStaticMutex(1);
  if (creation != nullptr) cncrMutexLock(creation);
  int rc = DF_RC_OK;
  if (g_registry == nullptr) {
    KvStore* registry = kvStoreNew();
    CncrMutex* mutex = nullptr;
    // A failing cncrInit is not an error: the registry then has no mutex and RegistryLock does
    // nothing.
    if (cncrInit() == 0) {
      mutex = cncrMutexNew(0);
      if (mutex == nullptr) rc = DF_RC_NO_MEMORY;
    }
    // Both globals are set together once the mutex is settled; after a failure g_registry is still
    // null, so the next call tries again.
    if (rc == DF_RC_OK) {
      g_registry = static_cast<KvStore*>(rcRetain(registry));
      g_mutex = mutex != nullptr ? static_cast<CncrMutex*>(rcRetain(mutex)) : nullptr;
    } else {
      rcRelease(registry);
    }
  }
  if (creation != nullptr) cncrMutexUnlock(creation);
  return rc;
}

int dfRegister(uint32_t category, const char* name, const char* description, const char* code,
               uint32_t settingCount, const DataFlowSettingEntry* settings,
               DataFlowCreateFn create, DataFlowStateFn stateChange, DataFlowInitFn init,
               DataFlowPushFn push, DataFlowSettingFn settingChange) {
  if (int rc = dfRegistryInit(); rc != 0) return rc;
  const DataFlowCategory* c = dfCategory(category);
  if (c == nullptr || name == nullptr || (settingCount != 0 && settings == nullptr)) {
    return DF_RC_INVALID_ARGUMENT;
  }
  // The ids are checked before anything is allocated, so a bad one leaves no half-built type. An
  // id of -1 marks an empty slot and is accepted.
  for (uint32_t k = 0; k < settingCount; ++k) {
    if (settings[k].id != -1 && dfSetting(static_cast<uint32_t>(settings[k].id)) == nullptr) {
      return DF_RC_INVALID_ARGUMENT;
    }
  }
  RegistryLock lock;
  // A name already present keeps its first definition and reports success, so registering a type
  // twice is allowed.
  if (kvStoreGet(g_registry, name, nullptr) == KV_RC_OK) return DF_RC_OK;
  auto* type = wwe::detail::rcNew<DataFlowElement>(&kTypeType);
  type->category = c;
  type->name = wwe::df::copyText(name);
  type->description = wwe::df::copyText(description);
  // The copy stops one byte short of the end, leaving the zero the record was filled with as
  // terminator.
  if (code != nullptr) std::strncpy(type->code, code, sizeof type->code - 1);
  type->settingCount = settingCount;
  // With no settings, one zeroed entry is still allocated, as max(0, 1) is 1.
  type->settings = static_cast<DataFlowTypeSetting*>(
      memAlloc(std::max<size_t>(settingCount, 1) * sizeof(DataFlowTypeSetting)));
  std::memset(type->settings, 0, std::max<size_t>(settingCount, 1) * sizeof(DataFlowTypeSetting));
  for (uint32_t k = 0; k < settingCount; ++k) {
    // The slot stays zeroed so that later settings keep their index: ids 5, -1, 7 fill slots 0 and
    // 2.
    if (settings[k].id == -1) continue;
    type->settings[k].setting = dfSetting(static_cast<uint32_t>(settings[k].id));
    type->settings[k].types = settings[k].types;
  }
  type->create = create;
  type->stateChange = stateChange;
  type->init = init;
  type->push = push;
  type->settingChange = settingChange;
  // Takes the reference that the store holds, with rcRelease passed along to give it up.
  rcRetain(type);
  if (kvStoreSet(g_registry, type->name, type, rcRelease) != KV_RC_OK) return DF_RC_FAILED;
  return DF_RC_OK;
}

int dfRegisterAll(void) { return callAll(kAllCodes, kAllCount); }

int dfRegisterFeatureElements(void) { return callAll(kFeatureCodes, kFeatureCount); }

int dfAddRegistrations(const DataFlowRegistration* entries, size_t count) {
  if (count != 0 && entries == nullptr) return DF_RC_INVALID_ARGUMENT;
  // The whole table is checked before the first store, so a bad entry changes nothing and
  // codeIndex cannot be negative in the second loop. A later entry for the same code replaces an
  // earlier one.
  for (size_t k = 0; k < count; ++k) {
    if (entries[k].function == nullptr || codeIndex(entries[k].code) < 0) {
      return DF_RC_INVALID_ARGUMENT;
    }
  }
  for (size_t k = 0; k < count; ++k) {
    g_functions[codeIndex(entries[k].code)].store(entries[k].function, std::memory_order_release);
  }
  return 0;
}

}  // extern "C"
