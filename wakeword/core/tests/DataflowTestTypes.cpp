#include "wakeword/core/tests/DataflowTestTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "wakeword/core/runtime_internal.h"

namespace wwe::testing {

using namespace wwe::df;

namespace {

// --- the bin -----------------------------------------------------------------------------

struct BinState {
  std::vector<DataFlow*> children;  // children[0] is the bin itself, not retained
  CntrObject* config = nullptr;     // retained "dataflow/bin/config"
  bool needsInit = true;
  bool destroying = false;
  int inits = 0;
};

void destroyBinState(void* payload) {
  auto* state = static_cast<BinState*>(payload);
  state->destroying = true;
  for (size_t k = state->children.size(); k-- > 1;) rcRelease(state->children[k]);
  rcRelease(state->config);
  state->~BinState();
}

void* initBinState(void* payload, size_t) { return new (payload) BinState(); }

const RcType kBinState = {"test-bin", initBinState, nullptr, destroyBinState};

BinState* binState(DataFlow* bin) { return static_cast<BinState*>(dfPrivate(bin)); }

uint32_t opChildCount(DataFlow* bin) {
  BinState* s = binState(bin);
  return s != nullptr ? static_cast<uint32_t>(s->children.size()) : 0;
}
DataFlow* opChild(DataFlow* bin, uint32_t k) { return binState(bin)->children[k]; }
int opAddChild(DataFlow* bin, DataFlow* child) {
  BinState* s = binState(bin);
  if (s == nullptr) return DF_RC_NOT_A_BIN;
  if (child != bin) rcRetain(child);
  s->children.push_back(child);
  return 0;
}
int opRemoveChild(DataFlow* bin, DataFlow* child) {
  BinState* s = binState(bin);
  if (s == nullptr || s->destroying) return 0;
  auto it = std::find(s->children.begin() + (s->children.empty() ? 0 : 1), s->children.end(), child);
  if (it == s->children.end()) return DF_RC_NOT_IN_BIN;
  s->children.erase(it);
  rcRelease(child);
  return 0;
}
int opNeedsInit(DataFlow* bin) {
  BinState* s = binState(bin);
  return s != nullptr && s->needsInit;
}
void opRequireInit(DataFlow* bin) {
  if (BinState* s = binState(bin)) s->needsInit = true;
}
DataflowBinConfig* opConfig(DataFlow* bin, int) {
  BinState* s = binState(bin);
  return s != nullptr && s->config != nullptr ? static_cast<DataflowBinConfig*>(s->config->data)
                                              : nullptr;
}

const BinOps kBinOps = {opChildCount, opChild,  opAddChild, opRemoveChild, opNeedsInit,
                        opRequireInit, opConfig, nullptr,    nullptr};

int binCreate(DataFlow* bin) {
  auto* state = static_cast<BinState*>(rcAlloc(sizeof(BinState), &kBinState));
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "dataflow/bin/config", &def);
  state->config = static_cast<CntrObject*>(rcRetain(Cntr_ObjCreate(nullptr, def, nullptr)));
  return dfSetPrivate(bin, state);
}

int binInit(DataFlow* bin) {
  BinState* s = binState(bin);
  ++s->inits;
  for (size_t k = 1; k < s->children.size(); ++k) {
    DataFlow* c = s->children[k];
    if (int rc = c->type->init != nullptr ? c->type->init(c) : 0; rc != 0) return rc;
  }
  s->needsInit = false;
  return 0;
}

int binState(DataFlow*, int) { return 0; }

int binSetting(DataFlow* bin, const char* key, DataFlowSetting* record) {
  for (const char* own : {"config", "auto-flush", "threaded"}) {
    if (std::strcmp(key, own) == 0) return 0;
  }
  return settingMapChange(bin, key, record);
}

// --- the filter ----------------------------------------------------------------------------

void destroyFilter(void* payload) {
  auto* f = static_cast<FilterState*>(payload);
  rcRelease(f->config);
  rcRelease(f->model);
  f->~FilterState();
}
void* initFilter(void* payload, size_t) { return new (payload) FilterState(); }
const RcType kFilterState = {"test-filter", initFilter, nullptr, destroyFilter};

int filterCreate(DataFlow* e) {
  return dfSetPrivate(e, rcAlloc(sizeof(FilterState), &kFilterState));
}

int filterInit(DataFlow* e) {
  ++filterState(e)->inits;
  return 0;
}

void keep(void** slot, void* value) {
  if (value != nullptr) rcRetain(value);
  rcRelease(*slot);
  *slot = value;
}

int filterSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  FilterState* f = filterState(e);
  bool has = (record->flags & DF_SETTING_HAS_VALUE) != 0;
  bool request = (record->flags & DF_SETTING_READ_REQUEST) != 0;
  f->changes.push_back(std::string(key) + (has ? "" : "-"));
  if (!has) return 0;
  std::string name = key;
  if (name == "threshold") {
    if (record->value.d < 0) {
      dfSetDetail(e, "%s value must be >= 0, not %g.", key, record->value.d);
      return DF_RC_OUT_OF_RANGE;
    }
    f->threshold = record->value.d;
  } else if (name == "debug") {
    f->debug = record->value.i;
  } else if (name == "config") {
    keep(reinterpret_cast<void**>(&f->config), record->value.p);
  } else if (name == "spot-model") {
    if (request) {
      record->value.p = f->model;
    } else {
      keep(&f->model, record->value.p);
    }
  } else if (name == "frame-count") {
    record->value.d = ++f->frames;
  } else if (name == "weight") {
    if (request) {
      record->value.d = f->weight;
    } else {
      f->weight = record->value.d;
    }
  } else if (name == "callback" || name == "skip-to-ms" || name == "target" ||
             name == "merge-int32" || name == "meta-string") {
    // handlers and runtime values: the store keeps them
  } else {
    return DF_RC_SETTING_NOT_FOUND;
  }
  return 0;
}

int push(DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }
int failingCreate(DataFlow* e) {
  dfSetDetail(e, "cannot make this one");
  return DF_RC_INIT_FAILED;
}
int refusingSetting(DataFlow*, const char*, DataFlowSetting*) { return DF_RC_INCONSISTENT; }

const char* const kStringOnly[] = {"keyed/string", nullptr};
const char* const kBinConfigOnly[] = {"dataflow/bin/config", nullptr};

}  // namespace

FilterState* filterState(DataFlow* filter) { return static_cast<FilterState*>(dfPrivate(filter)); }

void registerTestTypes() {
  static bool done = [] {
    setBinOps(&kBinOps);
    static const DataFlowSettingEntry kBin[] = {{15, kBinConfigOnly}, {38, nullptr}, {39, nullptr},
                                                {-1, nullptr}};
    static const DataFlowSettingEntry kFilter[] = {
        {307, nullptr}, {72, nullptr},  {15, kStringOnly}, {70, nullptr}, {62, nullptr},
        {349, nullptr}, {170, nullptr}, {309, nullptr},   {366, nullptr}, {13, nullptr},
        {-1, nullptr}};
    static const DataFlowSettingEntry kEnd[] = {{-1, nullptr}};
    EXPECT_EQ(dfRegister(DF_CATEGORY_BIN, "test-bin", "test bin", "t0bin", 4, kBin, binCreate,
                         binState, binInit, push, binSetting), 0);
    EXPECT_EQ(dfRegister(31, "test-filter", "test filter", "t0flt", 11, kFilter, filterCreate,
                         binState, filterInit, push, filterSetting), 0);
    EXPECT_EQ(dfRegister(4, "test-source", "test source with an unnamed output", "t0src", 1, kEnd,
                         nullptr, binState, nullptr, push, nullptr), 0);
    EXPECT_EQ(dfRegister(31, "test-failing", "create fails", "t0fai", 11, kFilter, failingCreate,
                         binState, nullptr, push, filterSetting), 0);
    EXPECT_EQ(dfRegister(31, "test-refusing", "refuses its settings", "t0ref", 11, kFilter,
                         filterCreate, binState, nullptr, push, refusingSetting), 0);
    return true;
  }();
  (void)done;
}

void setNeedsInit(DataFlow* bin, bool needed) { binState(bin)->needsInit = needed; }
int binInits(DataFlow* bin) { return binState(bin)->inits; }

void addConnection(DataFlow* bin, uint32_t sourceElement, uint32_t sourcePort,
                   uint32_t destinationElement, uint32_t destinationPort) {
  DataflowBinConfig* c = opConfig(bin, 1);
  c->connections = static_cast<DataflowBinConn*>(
      memRealloc(c->connections, (c->connectionCount + 1) * sizeof(DataflowBinConn)));
  c->connections[c->connectionCount++] = {{sourceElement, sourcePort},
                                          {destinationElement, destinationPort}};
}

void addChannel(DataFlow* bin, int direction, const char* name) {
  DataflowBinConfig* c = opConfig(bin, 1);
  DataflowBinChan*& list = direction == 0 ? c->inputs : c->outputs;
  uint32_t& count = direction == 0 ? c->inputCount : c->outputCount;
  list = static_cast<DataflowBinChan*>(memRealloc(list, (count + 1) * sizeof(DataflowBinChan)));
  DataflowBinChan& chan = list[count++];
  std::memset(&chan, 0, sizeof chan);
  chan.nameLength = static_cast<uint32_t>(std::strlen(name) + 1);
  chan.name = static_cast<char*>(memAlloc(chan.nameLength));
  std::memcpy(chan.name, name, chan.nameLength);
}

std::vector<std::string> storeKeys(DataFlow* element) {
  std::vector<std::string> keys;
  kvStoreForEach(element->store, kvCallbackNew(
                                     [](KvStore*, int, const char* key, void*, void* data) {
                                       static_cast<std::vector<std::string>*>(data)->push_back(key);
                                       return 0;
                                     },
                                     nullptr, &keys));
  return keys;
}

Tree::Tree() {
  registerTestTypes();
  DataFlow* root = nullptr;
  EXPECT_EQ(dfElementNew(nullptr, "test-bin", "task", &root), 0);
  m_root = static_cast<DataFlow*>(rcRetain(root));
}

Tree::~Tree() { rcRelease(m_root); }

DataFlow* Tree::add(const char* type, const char* name, DataFlow* bin) {
  DataFlow* e = nullptr;
  int rc = dfElementNew(bin != nullptr ? bin : m_root, type, name, &e);
  EXPECT_EQ(rc, 0) << type << " " << name << ": " << text();
  return e;
}

std::string Tree::text() const {
  return m_root->errorText != nullptr ? m_root->errorText : "";
}

}  // namespace wwe::testing
