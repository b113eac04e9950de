// The process-wide registry of element types.

#include <algorithm>
#include <cstring>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_kvstore.h"

// Registration functions of the engine's element types, named by their five-character codes.
// Each element type defines its own where it is built; a program without that element type
// leaves the reference empty and the type is simply not registered.
#define WWE_REGISTRATION(code) extern "C" int code(void) __attribute__((weak));
#define WWE_REGISTRATIONS(X)                                                                   \
  X(d51cl) X(b51da) X(z51et) X(y51fl) X(g521x) X(v520w) X(y523g) X(l524p) X(i526j) X(d527y)    \
  X(s529p) X(u52ao) X(h52bc) X(v52cf) X(n52dn) X(f52ey) X(b52fp) X(c530b) X(s531u) X(x532s)    \
  X(s533j) X(v534w) X(z536e) X(i537u) X(j535e) X(p538c) X(v539n) X(t53cc) X(b53ao) X(r53bm)    \
  X(d53dv) X(n53eu) X(e53fi) X(w541v) X(j542a) X(x543d) X(h544a) X(k545i) X(z546z) X(x547o)    \
  X(z548s) X(v540d) X(n549w) X(k54an) X(x54by) X(g54ca) X(d54df) X(e54ec) X(w54fq) X(r550t)    \
  X(w551j) X(t552k) X(x553u)
WWE_REGISTRATIONS(WWE_REGISTRATION)
#undef WWE_REGISTRATION

namespace {

using RegisterFn = int (*)(void);

#define WWE_ENTRY(code) code,
// In the engine's fixed order.
const RegisterFn* allRegistrations() {
  static const RegisterFn kAll[] = {WWE_REGISTRATIONS(WWE_ENTRY)};
  return kAll;
}
#undef WWE_ENTRY
constexpr size_t kAllCount = 53;

// The element types a stored feature pipeline may contain, in the same relative order.
const RegisterFn* featureRegistrations() {
  static const RegisterFn kFeature[] = {g521x, l524p, d527y, h52bc, v534w, z536e, i537u,
                                        j535e, p538c, v539n, t53cc, b53ao, r53bm, k54an,
                                        x54by, g54ca, d54df, e54ec, w54fq, x553u};
  return kFeature;
}
constexpr size_t kFeatureCount = 20;

KvStore* g_registry = nullptr;
CncrMutex* g_mutex = nullptr;  // recursive; none without thread support

void destroyType(void* payload) {
  auto* type = static_cast<DataFlowElement*>(payload);
  memFree(type->name);
  memFree(type->description);
  memFree(type->settings);
}

const RcType kTypeType = {"DataFlowElement", wwe::detail::zeroFillInit, nullptr, destroyType};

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

int callAll(const RegisterFn* functions, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (functions[k] == nullptr) continue;
    if (int rc = functions[k](); rc != 0) return rc;
  }
  return 0;
}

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
  struct Visitor {
    void (*visit)(const char*, void*);
    void* context;
  } visitor{visit, context};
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
  CncrMutex* creation = cncrStaticMutex(1);
  if (creation != nullptr) cncrMutexLock(creation);
  int rc = DF_RC_OK;
  if (g_registry == nullptr) {
    KvStore* registry = kvStoreNew();
    CncrMutex* mutex = nullptr;
    if (cncrInit() == 0) {
      mutex = cncrMutexNew(0);
      if (mutex == nullptr) rc = DF_RC_NO_MEMORY;
    }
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
  for (uint32_t k = 0; k < settingCount; ++k) {
    if (settings[k].id != -1 && dfSetting(static_cast<uint32_t>(settings[k].id)) == nullptr) {
      return DF_RC_INVALID_ARGUMENT;
    }
  }
  RegistryLock lock;
  if (kvStoreGet(g_registry, name, nullptr) == KV_RC_OK) return DF_RC_OK;
  auto* type = wwe::detail::rcNew<DataFlowElement>(&kTypeType);
  type->category = c;
  type->name = wwe::df::copyText(name);
  type->description = wwe::df::copyText(description);
  if (code != nullptr) std::strncpy(type->code, code, sizeof type->code - 1);
  type->settingCount = settingCount;
  type->settings = static_cast<DataFlowTypeSetting*>(
      memAlloc(std::max<size_t>(settingCount, 1) * sizeof(DataFlowTypeSetting)));
  std::memset(type->settings, 0, std::max<size_t>(settingCount, 1) * sizeof(DataFlowTypeSetting));
  for (uint32_t k = 0; k < settingCount; ++k) {
    if (settings[k].id == -1) continue;
    type->settings[k].setting = dfSetting(static_cast<uint32_t>(settings[k].id));
    type->settings[k].types = settings[k].types;
  }
  type->create = create;
  type->stateChange = stateChange;
  type->init = init;
  type->push = push;
  type->settingChange = settingChange;
  rcRetain(type);
  if (kvStoreSet(g_registry, type->name, type, rcRelease) != KV_RC_OK) return DF_RC_FAILED;
  return DF_RC_OK;
}

int dfRegisterAll(void) { return callAll(allRegistrations(), kAllCount); }

int dfRegisterFeatureElements(void) { return callAll(featureRegistrations(), kFeatureCount); }

}  // extern "C"
