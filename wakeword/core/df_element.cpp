// Element instances: creation, names and lookup, codes and error texts, driving and queries.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/runtime_internal.h"

namespace wwe::df {
namespace {

// Creates element instances, finds them by dotted path, and keeps their result codes and error
// texts. dfElementNew checks the name, lets dfInstantiate build the element and its setting
// records, then attaches it through this table, which setBinOps must install before bins can hold
// children. The elements of a tree share the root's store, keyed by path without the top-level
// name. dfFind, dfInitialize, dfStateChange and dfQuery begin with pending, so a stored code makes
// them return it until it is cleared. On a worker thread, t_worker diverts the top-level code and
// text.
const BinOps* g_binOps = nullptr;

// The threaded bin whose worker the calling thread is, and that worker's view of the
// top-level element's code.
struct WorkerState {
  // Null outside a WorkerScope, which is how errorText and clearTopText tell a worker from another
  // thread.
  DataFlow* bin = nullptr;
  // Address of the root's code, compared in ElementRC::slot and not read through.
  const ElementRC* topRC = nullptr;
  // Stands in for the root's code on this worker; it starts at 0 and is dropped when the scope
  // ends.
  int32_t rc = 0;
};
thread_local WorkerState t_worker;

// On a worker, the top-level element's state is the bin's own: its text (never the shared
// top-level one) for elements outside the bin.
DataFlow* workerTop(DataFlow* e) {
  if (t_worker.bin == nullptr) return nullptr;
  // The bin itself and everything below it give null, so errorText then makes its ordinary walk up
  // the parents.
  for (DataFlow* cur = e; cur != nullptr; cur = cur->parent) {
    if (cur == t_worker.bin) return nullptr;
  }
  return t_worker.bin;
}

// Also takes apart half-built elements, since dfInstantiate releases them on failure. removeChild
// is therefore called even for an element that never reached its parent's list.
void destroyElement(void* payload) {
  auto* e = static_cast<DataFlow*>(payload);
  if (e->parent != nullptr && g_binOps != nullptr) g_binOps->removeChild(e->parent, e);
  for (uint32_t k = 0; k < e->keyCount; ++k) {
    // Unsubscribing comes before the removal, so that nothing the removal triggers reaches an
    // element being destroyed. The subscription is still null if creation failed early.
    if (e->subscription != nullptr) kvStoreUnsubscribe(e->store, e->keys[k], e->subscription);
    kvStoreRemove(e->store, e->keys[k]);
    memFree(e->keys[k]);
  }
  memFree(e->keys);
  rcRelease(e->priv);
  rcRelease(e->subscription);
  rcRelease(e->store);
  memFree(e->fullName);
  memFree(e->inputs);
  memFree(e->outputs);
  memFree(e->inputPeers);
  memFree(e->outputPeers);
  memFree(e->inputChannels);
  memFree(e->outputChannels);
  memFree(e->errorText);
  // The ports point at descriptors reached through the type's category, so the reference on the
  // type is given up last.
  rcRelease(e->type);
}

const RcType kElementType = {"DataFlow", wwe::detail::zeroFillInit, nullptr, destroyElement};

void destroyCallback(void* payload) {
  auto* callback = static_cast<DataFlowCallback*>(payload);
  if (callback->release != nullptr) callback->release(callback->data);
}

const RcType kCallbackType = {"DataFlowCallback", wwe::detail::zeroFillInit, nullptr,
                              destroyCallback};

// Port records of one direction, in the category's order.
void makePorts(uint32_t count, const DataFlowPortDesc* descs, DataFlowPort** ports,
               DataFlowPort*** peers, int32_t** channels) {
  // At least one entry is allocated, so a direction without ports still gets real arrays. The
  // descriptors are borrowed, not copied, and must outlive the element.
  size_t n = std::max<uint32_t>(count, 1);
  *ports = static_cast<DataFlowPort*>(memAlloc(n * sizeof(DataFlowPort)));
  std::memset(*ports, 0, n * sizeof(DataFlowPort));
  *peers = static_cast<DataFlowPort**>(memAlloc(n * sizeof(DataFlowPort*)));
  std::memset(*peers, 0, n * sizeof(DataFlowPort*));
  *channels = static_cast<int32_t*>(memAlloc(n * sizeof(int32_t)));
  for (uint32_t k = 0; k < count; ++k) {
    (*ports)[k].desc = &descs[k];
    (*channels)[k] = -1;
  }
}

// Joins texts into an error-text buffer, cut to fit (the texts may be long model names).
int joinInto(char* text, std::initializer_list<const char*> parts) {
  size_t used = 0;
  for (const char* part : parts) {
    // One byte stays reserved for the terminator, and used never passes DF_ERROR_TEXT_SIZE - 1, so
    // the subtraction cannot wrap. With 5 bytes left, a part of 9 characters is cut to 5 and later
    // parts add nothing.
    size_t n = std::min(std::strlen(part), DF_ERROR_TEXT_SIZE - 1 - used);
    // memmove allows a part that overlaps the buffer, but not one that an earlier part has already
    // overwritten; callers copy such texts aside first.
    std::memmove(text + used, part, n);
    used += n;
  }
  text[used] = '\0';
  return static_cast<int>(used);
}

// The dot is excluded because it separates path components. An empty name passes here, so
// checkChildName rejects it beforehand.
bool validName(const char* name) {
  for (const char* c = name; *c != '\0'; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '-';
    if (!ok) return false;
  }
  return true;
}

// Records the type in the tree's "model:ids" store; 1 on a store failure (the element is
// then not to be used), 0 otherwise.
int recordModelId(DataFlow* parent, DataFlow* root, const char* type) {
  DataFlowValue value{};
  int rc = readSetting(root, "model:ids", DF_TYPE_RCPTR, &value);
  // The first element recorded in a tree creates the store, which starts with a "dataflow-bin"
  // entry.
  if (rc == DF_RC_NO_VALUE) {
    auto* ids = static_cast<KvStore*>(rcRetain(kvStoreNew()));
    value.p = ids;
    rc = writeSetting(root, "model:ids", DF_TYPE_RCPTR, value);
    if (rc == 0) rc = kvStoreSet(ids, "dataflow-bin", nullptr, nullptr) == KV_RC_OK ? 0 : 1;
    // From here on the setting's hold on the store must keep it alive for the kvStoreSet further
    // down.
    rcRelease(ids);
    if (rc != 0) {
      // The failure was described at the root; repeating it for the parent puts it where the
      // caller of the creation looks.
      if (parent != nullptr) dfSetDetail(parent, "%s", dfErrorDetail(root));
      return 1;
    }
  } else if (rc != 0) {
    root->rc = 0;  // a tree without "model:ids" records nothing
    return 0;
  }
  auto* ids = static_cast<KvStore*>(value.p);
  // Just the key carries information; the value is null.
  if (ids != nullptr && kvStoreSet(ids, type, nullptr, nullptr) != KV_RC_OK) {
    if (parent != nullptr) dfSetDetail(parent, "%s", kvStoreErrorText(ids));
    return 1;
  }
  return 0;
}

void clearTree(DataFlow* e) {
  e->rc = 0;
  if (!isBin(e) || g_binOps == nullptr) return;
  // The bin's lock, where the table offers one, is held over the whole walk of its children, so
  // nested bins are locked from the outside in.
  if (g_binOps->lockState != nullptr) g_binOps->lockState(e);
  // Starts at 1 because child 0 is the bin itself; starting at 0 would recurse without end.
  for (uint32_t k = 1; k < childCount(e); ++k) {
    if (DataFlow* c = child(e, k)) clearTree(c);
  }
  if (g_binOps->unlockState != nullptr) g_binOps->unlockState(e);
}

// The texts of a query: borrowed, or owned (connection texts) when the block frees them.
void destroyOwnedTexts(void* payload) {
  auto** texts = static_cast<char**>(payload);
  // The number of texts is derived from the block size, so the block must be allocated at exactly
  // one pointer per text: 24 bytes with 8-byte pointers mean 3 texts.
  size_t n = rcSize(payload) / sizeof(char*);
  for (size_t k = 0; k < n; ++k) memFree(texts[k]);
}

const RcType kOwnedTexts = {"char **", wwe::detail::zeroFillInit, nullptr, destroyOwnedTexts};

// With owned false, the texts still belong to elements, types or the store, and the list is usable
// only as long as they are.
const char** textList(const std::vector<const char*>& texts, bool owned) {
  auto** list = static_cast<const char**>(
      rcAlloc(texts.size() * sizeof(char*), owned ? &kOwnedTexts : nullptr));
  std::copy(texts.begin(), texts.end(), list);
  return list;
}

// Null for an index out of range as well as for a port without descriptor.
const char* portName(const DataFlowPort* ports, uint32_t count, uint32_t k) {
  return k < count && ports[k].desc != nullptr ? ports[k].desc->name : nullptr;
}

// "source/port -> destination/port" for every connection of a bin.
int connectionTexts(DataFlow* bin, std::vector<const char*>& texts) {
  DataflowBinConfig* config = g_binOps != nullptr ? g_binOps->config(bin, 0) : nullptr;
  if (config == nullptr) return 0;
  auto name = [&](uint32_t element) -> const char* {
    // Element 0 in a connection means the bin itself; an index with no child behind it prints as
    // "?".
    DataFlow* e = element == 0 ? bin : child(bin, element);
    return e != nullptr ? e->shortName : "?";
  };
  auto channel = [&](const DataflowBinChan* list, uint32_t count, uint32_t port) -> const char* {
    return port < count && list[port].name != nullptr ? list[port].name : "";
  };
  for (uint32_t k = 0; k < config->connectionCount; ++k) {
    const DataflowBinConn& c = config->connections[k];
    const char* sourcePort = nullptr;
    const char* destinationPort = nullptr;
    // Data entering the bin leaves its own input, so a source at element 0 is named from
    // config->inputs. The destination side mirrors this with config->outputs. For example, "top/x
    // -> a/y" feeds the bin's input x to port y of child a.
    if (c.source.element == 0) {
      sourcePort = channel(config->inputs, config->inputCount, c.source.port);
    } else if (DataFlow* s = child(bin, c.source.element)) {
      sourcePort = portName(s->outputs, s->outputCount, c.source.port);
    }
    if (c.destination.element == 0) {
      destinationPort = channel(config->outputs, config->outputCount, c.destination.port);
    } else if (DataFlow* d = child(bin, c.destination.element)) {
      destinationPort = portName(d->inputs, d->inputCount, c.destination.port);
    }
    // The first call only measures; the extra byte in the allocation holds the terminator.
    int n = std::snprintf(nullptr, 0, "%s/%s -> %s/%s", name(c.source.element),
                          sourcePort ? sourcePort : "", name(c.destination.element),
                          destinationPort ? destinationPort : "");
    auto* text = static_cast<char*>(memAlloc(static_cast<size_t>(n) + 1));
    std::snprintf(text, static_cast<size_t>(n) + 1, "%s/%s -> %s/%s", name(c.source.element),
                  sourcePort ? sourcePort : "", name(c.destination.element),
                  destinationPort ? destinationPort : "");
    // Ownership moves to the vector's user: dfQuery either hands the texts to an owning list or
    // frees them itself.
    texts.push_back(text);
  }
  return 0;
}

// Carries the query through the store callback's untyped data pointer. It lives on dfQuery's
// stack, so it serves only while that scan runs.
struct KeyScan {
  DataFlow* element;
  int kind;
  std::vector<const char*>* texts;
};

int scanKey(KvStore*, int, const char* key, void* value, void* data) {
  auto* scan = static_cast<KeyScan*>(data);
  auto* record = static_cast<DataFlowSetting*>(value);
  // A key may be stored with a null value and then has no record to look at.
  if (record == nullptr) return 0;
  bool hasValue = (record->flags & DF_SETTING_HAS_VALUE) != 0;
  if (scan->kind == DF_QUERY_KEYS) {
    // The whole key is listed, path included, whereas the other query kind lists the setting's
    // name.
    if (hasValue) scan->texts->push_back(key);
    return 0;
  }
  if (!hasValue) {
    // Keys without value count when their element is a bin (its own settings).
    std::string path(key);
    size_t dot = path.rfind('.');
    // Cuts the local name off: "a.b.gain" gives "a.b". A key without a dot gives an empty path,
    // which findPath resolves to the root.
    path = dot == std::string::npos ? "" : path.substr(0, dot);
    DataFlow* owner = findPath(dfRoot(scan->element), path);
    if (owner == nullptr || !isBin(owner)) return 0;
  }
  // One name is added per matching key, so a setting used by several elements appears several
  // times.
  scan->texts->push_back(record->setting->name);
  return 0;
}

}  // namespace

// Null is copied as an empty string. The length reported includes the terminator, so "abc" gives
// 4. The caller frees the copy with memFree.
char* copyText(const char* text, uint32_t* length) {
  if (text == nullptr) text = "";
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(memAlloc(n));
  std::memcpy(copy, text, n);
  if (length != nullptr) *length = static_cast<uint32_t>(n);
  return copy;
}

void rememberKey(DataFlow* e, const std::string& key) {
  // Keeping the keys unique means destroyElement unsubscribes and removes each of them once.
  for (uint32_t k = 0; k < e->keyCount; ++k) {
    if (key == e->keys[k]) return;
  }
  if (e->keyCount == e->keyCapacity) {
    // Capacity goes 8, 16, 32 and so on, so adding keys one by one seldom reallocates.
    e->keyCapacity = e->keyCapacity == 0 ? 8 : e->keyCapacity * 2;
    e->keys = static_cast<char**>(memRealloc(e->keys, e->keyCapacity * sizeof(char*)));
  }
  e->keys[e->keyCount++] = copyText(key.c_str());
}

// With a null bin only the form of the name is checked. The function writes details but leaves
// bin->rc alone; dfElementNew decides which failures are stored.
int checkChildName(DataFlow* bin, const char* name) {
  if (name == nullptr || name[0] == '\0') {
    if (bin != nullptr) dfSetDetail(bin, "Element name is an empty string.");
    return DF_RC_INVALID_ARGUMENT;
  }
  if (!validName(name)) {
    if (bin != nullptr) {
      dfSetDetail(bin, "Invalid element name \"%s\". Should only contain characters [a-zA-Z0-9-]",
                  name);
    }
    return DF_RC_INVALID_ARGUMENT;
  }
  // Child 0 is the bin itself and is skipped, so a child may carry the same name as its bin.
  for (uint32_t k = 1; bin != nullptr && k < childCount(bin); ++k) {
    DataFlow* c = child(bin, k);
    if (c != nullptr && std::strcmp(c->shortName, name) == 0) {
      dfSetDetail(bin, "Duplicate name \"%s\" in \"%s\".", name, bin->fullName);
      return DF_RC_NAME_NOT_UNIQUE;
    }
  }
  return 0;
}

bool remembersKey(const DataFlow* e, const std::string& key) {
  for (uint32_t k = 0; k < e->keyCount; ++k) {
    if (key == e->keys[k]) return true;
  }
  return false;
}

// Only the pointer is kept, so the table must outlive its use.
void setBinOps(const BinOps* ops) { g_binOps = ops; }
const BinOps* binOps() { return g_binOps; }

// Drops the top-level name: "task.a.b" gives "a.b", and "task" gives an empty string. The result
// points into fullName and is not to be freed.
const char* pathOf(const DataFlow* e) {
  const char* dot = std::strchr(e->fullName, '.');
  return dot != nullptr ? dot + 1 : "";
}

std::string resolve(const DataFlow* e, const char* name) {
  std::string text = pathOf(e);
  if (!text.empty()) text += '.';
  text += name;
  // Remove the leftmost non-empty component followed by two dots, with the dots, until
  // none is left: from task.a.b, ".c" gives a.c and "..c" gives c. Climbing above the
  // top-level element leaves leading dots, which name nothing.
  while (true) {
    size_t p = text.find("..");
    while (p != std::string::npos && (p == 0 || text[p - 1] == '.')) p = text.find("..", p + 1);
    // The loop above has passed over each ".." that has no component before it, so none found
    // means there is nothing left to climb.
    if (p == std::string::npos) break;
    // Trace for element task.a.b and name "..c": the text is "a.b...c", p is 3 and start is 2, so
    // "b.." goes and "a..c" remains. Next p is 1 and start is 0, which leaves "c".
    size_t start = text.rfind('.', p - 1);
    start = start == std::string::npos ? 0 : start + 1;
    text.erase(start, p + 2 - start);
  }
  // Drops the separator left by a name that ends in the path itself: from task.a.b, an empty name
  // gives "a.b" and "." gives "a".
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

char* errorText(DataFlow* e) {
  if (DataFlow* bin = workerTop(e)) return bin->errorText;
  // The nearest ancestor that has a text receives the message, so a bin with its own buffer
  // collects the errors of the elements below it.
  for (DataFlow* cur = e; cur != nullptr; cur = cur->parent) {
    if (cur->errorText != nullptr) return cur->errorText;
  }
  // The root's buffer is made on first use, which is why this function has no null result.
  ensureErrorText(dfRoot(e));
  return dfRoot(e)->errorText;
}

void ensureErrorText(DataFlow* e) {
  if (e->errorText != nullptr) return;
  e->errorText = static_cast<char*>(memAlloc(DF_ERROR_TEXT_SIZE));
  e->errorText[0] = '\0';
}

// Counts the bin as its own child 0, so a bin with two children gives 3. Plain elements give 0,
// and loops starting at 1 then do nothing.
uint32_t childCount(DataFlow* bin) {
  return g_binOps != nullptr && isBin(bin) ? g_binOps->childCount(bin) : 0;
}

// An out-of-range index gives null; callers also allow for an empty slot within the range.
DataFlow* child(DataFlow* bin, uint32_t k) {
  return k < childCount(bin) ? g_binOps->child(bin, k) : nullptr;
}

DataFlow* findPath(DataFlow* root, const std::string& path, DataFlow** stop, std::string* rest) {
  DataFlow* current = root;
  size_t start = 0;
  // An empty path skips the loop and names the root. The <= lets a trailing dot produce an empty
  // component, which fails to match instead of being ignored.
  while (start <= path.size() && !path.empty()) {
    size_t dot = path.find('.', start);
    std::string component = path.substr(start, dot == std::string::npos ? std::string::npos
                                                                        : dot - start);
    DataFlow* next = nullptr;
    for (uint32_t k = 1; k < childCount(current); ++k) {
      DataFlow* c = child(current, k);
      if (c != nullptr && component == c->shortName) {
        next = c;
        break;
      }
    }
    if (next == nullptr) {
      // On failure the caller learns how far the search came: for "a.x.y" where a has no child x,
      // stop is a and rest is "x.y".
      if (stop != nullptr) *stop = current;
      if (rest != nullptr) *rest = path.substr(start);
      return nullptr;
    }
    current = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

// Empties one buffer only: the bin's on a worker, otherwise the root's. Texts held by elements in
// between stay.
void clearTopText(DataFlow* e) {
  DataFlow* top = t_worker.bin != nullptr ? t_worker.bin : dfRoot(e);
  if (top->errorText != nullptr) top->errorText[0] = '\0';
}

// The bin's text was made by the caller's side before the worker started.
WorkerScope::WorkerScope(DataFlow* bin) {
  // Only the address of the root's code is taken here, so the worker does not load the shared
  // value.
  t_worker = {bin, &dfRoot(bin)->rc, 0};
}

// Resets to no worker at all rather than to an earlier state, so scopes must not be nested on one
// thread.
WorkerScope::~WorkerScope() { t_worker = {}; }

// Returns the code that blocks an operation, or 0. In the 0 case dfCheckRC has also emptied the
// top-level text, so a new operation starts without an old message.
int pending(DataFlow* e) {
  int rc = 0;
  return dfCheckRC(e, &rc) == 0 ? 0 : rc;
}

}  // namespace wwe::df

using namespace wwe::df;

// Not inlined: with both addresses in view the compiler may load from each and pick one
// afterwards, and a worker must not load the stored top-level code at all.
[[gnu::noinline]] int32_t* ElementRC::slot() const {
  // Off a worker topRC is null and matches no object, so the stored value is used. On a worker
  // only the top-level code is diverted; codes of other elements are still the shared ones.
  return this == t_worker.topRC ? &t_worker.rc : const_cast<int32_t*>(&m_value);
}

extern "C" {

// Builds an element but does not put it into the parent's child list; dfElementNew does that. The
// order is fixed: records in the store, then the type's create, then the subscriptions.
int dfInstantiate(DataFlow* parent, const char* typeName, const char* name, DataFlow** out) {
  if (typeName == nullptr || name == nullptr || out == nullptr) return DF_RC_INVALID_ARGUMENT;
  DataFlowElement* type = findType(typeName);
  if (type == nullptr) {
    if (parent != nullptr) {
      dfSetDetail(parent, "Unknown element \"%s\", model requires %s", typeName,
                  std::strstr(typeName, "lohe") != nullptr ? "a large-vocabulary SDK library."
                                                           : "an updated library.");
    }
    return DF_RC_UNKNOWN_ELEMENT;
  }
  auto* e = wwe::detail::rcNew<DataFlow>(&kElementType);
  e->type = static_cast<DataFlowElement*>(rcRetain(type));
  // A plain pointer: the child does not keep its parent alive, although destroyElement still uses
  // the link.
  e->parent = parent;
  if (parent != nullptr) {
    e->store = static_cast<KvStore*>(rcRetain(dfRoot(parent)->store));
    e->fullName = copyText((std::string(parent->fullName) + "." + name).c_str());
    // Points into fullName, so it is not freed on its own. For parent "task" and name "a" it is
    // fullName + 5.
    e->shortName = e->fullName + std::strlen(parent->fullName) + 1;
  } else {
    e->store = static_cast<KvStore*>(rcRetain(kvStoreNew()));
    e->fullName = copyText(name);
    e->shortName = e->fullName;
  }
  const DataFlowCategory* c = type->category;
  // A bin gets no ports here, since its category does not fix them.
  if (c->id != DF_CATEGORY_BIN) {
    e->inputCount = c->inputCount;
    e->outputCount = c->outputCount;
    makePorts(c->inputCount, c->inputs, &e->inputs, &e->inputPeers, &e->inputChannels);
    makePorts(c->outputCount, c->outputs, &e->outputs, &e->outputPeers, &e->outputChannels);
  }

  // A record per setting; values left by an earlier element of the same path stay.
  std::string prefix = pathOf(e);
  if (!prefix.empty()) prefix += '.';
  bool stored = true;
  std::vector<std::string> keys;
  forEachSetting(e, [&](const char* local, const DataFlowSettingInfo* setting) {
    std::string key = prefix + local;
    // Remembered before the store is touched, so that a failure at any later step still lets
    // destroyElement remove the key.
    rememberKey(e, key);
    keys.push_back(key);
    int rc = kvStoreGet(e->store, key.c_str(), nullptr);
    // Any other result, an existing record included, leaves the key as it is.
    if (rc != KV_RC_NOT_FOUND && rc != KV_RC_NO_VALUE) return;
    auto* record = static_cast<DataFlowSetting*>(memAlloc(sizeof(DataFlowSetting)));
    std::memset(record, 0, sizeof *record);
    record->setting = setting;
    // The callback cannot leave dfInstantiate, so a failure is noted and acted on after the loop.
    if (kvStoreSet(e->store, key.c_str(), record, releaseRecord) != KV_RC_OK) stored = false;
  });
  if (!stored) {
    rcRelease(e);
    return DF_RC_REGISTRATION_FAILED;
  }

  // create runs once the records exist but before this element is subscribed, so no setting change
  // comes through its subscription yet.
  int rc = type->create != nullptr ? type->create(e) : 0;
  e->rc = rc;
  if (rc != 0) {
    // Called for its side effect: if create left no text, the standard message for the code is
    // written while the element still exists. With a parent, that text lives further up and
    // survives the release.
    dfErrorDetail(e);
    rcRelease(e);
    return rc;
  }

  // The store calls a new subscriber at once for a key holding a record, so the type sees
  // every one of its settings here.
  e->subscription = static_cast<KvCallback*>(rcRetain(kvCallbackNew(onSettingChange, nullptr, e)));
  for (const std::string& key : keys) {
    if (kvStoreSubscribe(e->store, key.c_str(), e->subscription) != KV_RC_OK ||
        kvStoreGet(e->store, key.c_str(), nullptr) != KV_RC_OK) {
      rcRelease(e);
      return DF_RC_REGISTRATION_FAILED;
    }
  }

  if (parent == nullptr) {
    dfSettingMap(e, "model:ids", "meta-string", nullptr);
    // Discards a failure to declare the map: a top-level element that cannot hold "model:ids" is
    // still valid, and recordModelId then records nothing.
    e->rc = 0;
  }
  if (recordModelId(parent, parent != nullptr ? dfRoot(parent) : e, typeName) != 0) {
    rcRelease(e);
    return DF_RC_FAILED;
  }
  *out = e;
  return DF_RC_OK;
}

int dfElementNew(DataFlow* bin, const char* type, const char* name, DataFlow** out) {
  if (type == nullptr || out == nullptr) return DF_RC_INVALID_ARGUMENT;
  // NOT_A_BIN is reported only for a well-formed name; an empty or malformed one falls through to
  // checkChildName and gets its own code.
  if (bin != nullptr && (!isBin(bin) || g_binOps == nullptr) && name != nullptr &&
      name[0] != '\0' && validName(name)) {
    return bin->rc = DF_RC_NOT_A_BIN;
  }
  if (int rc = checkChildName(bin, name); rc != 0) {
    // A duplicate name is stored on the bin and blocks later operations on it, while a malformed
    // name is only returned.
    if (rc == DF_RC_NAME_NOT_UNIQUE) bin->rc = rc;
    return rc;
  }
  DataFlow* e = nullptr;
  int rc = dfInstantiate(bin, type, name, &e);
  if (rc == 0 && bin != nullptr) {
    rc = g_binOps->addChild(bin, e);
    if (rc != 0) rcRelease(e);
  }
  if (rc == 0 && isBin(e) && g_binOps != nullptr) {
    // A bin is child 0 of itself (not retained by itself).
    rc = g_binOps->addChild(e, e);
    if (rc != 0) {
      if (bin != nullptr) {
        // An element already listed in its parent is given up by taking it off that list; one
        // without a parent has its reference dropped directly.
        g_binOps->removeChild(bin, e);
      } else {
        rcRelease(e);
      }
    }
  }
  // The bin's earlier code is not checked on entry and is replaced here, by 0 on success.
  if (bin != nullptr) bin->rc = rc;
  if (rc == 0) *out = e;
  return rc;
}

DataFlow* dfRoot(DataFlow* e) {
  if (e == nullptr) return nullptr;
  while (e->parent != nullptr) e = e->parent;
  return e;
}

// Looks up a name relative to e, though the search itself runs from the root. A null name gives
// the parent, which is null for a top-level element and still counts as success.
int dfFind(DataFlow* e, const char* name, DataFlow** out) {
  if (int rc = pending(e); rc != 0) return rc;
  if (out == nullptr) return e->rc = DF_RC_INVALID_ARGUMENT;
  if (name == nullptr) {
    *out = e->parent;
    return e->rc = 0;
  }
  DataFlow* stop = nullptr;
  std::string rest;
  DataFlow* found = findPath(dfRoot(e), resolve(e, name), &stop, &rest);
  if (found == nullptr) {
    // Tells a path that runs through a plain element from one whose last bin lacks the child. The
    // text names the element where the search stopped; the code goes to e.
    if (!isBin(stop)) return e->rc = DF_RC_NOT_A_BIN;
    dfSetDetail(stop, "Element \"%s\" not found.", rest.c_str());
    return e->rc = DF_RC_NOT_IN_BIN;
  }
  *out = found;
  return e->rc = 0;
}

void* dfPrivate(DataFlow* e) { return e != nullptr ? e->priv : nullptr; }

int dfSetPrivate(DataFlow* e, void* object) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  // Retaining the new object before releasing the old one keeps an object that is set again over
  // itself from being freed in between.
  if (object != nullptr) rcRetain(object);
  rcRelease(e->priv);
  e->priv = object;
  return 0;
}

int dfRC(DataFlow* e) { return e != nullptr ? e->rc : DF_RC_INVALID_HANDLE; }

int dfSetRC(DataFlow* e, int rc) {
  if (e != nullptr) e->rc = rc;
  return rc;
}

// Returns 0 when the element is free to go on, 1 for a null element and 2 for a stored code, with
// the code itself in *rc. A stored code leaves the text in place so that it can still be read.
int dfCheckRC(DataFlow* e, int* rc) {
  int ignored = 0;
  if (rc == nullptr) rc = &ignored;
  if (e == nullptr) {
    *rc = DF_RC_INVALID_HANDLE;
    return 1;
  }
  if (e->rc != 0) {
    *rc = e->rc;
    return 2;
  }
  // Only the element's own rc and the top-level text: walking the tree on every pending
  // operation would cost a full traversal per call.
  *rc = 0;
  clearTopText(e);
  return 0;
}

int dfClearRC(DataFlow* e) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  // Clears e and everything below it; codes of elements above e stay.
  clearTree(e);
  clearTopText(e);
  return 0;
}

// Writes only the text, prefixed with the element's full name as in "task.a: message"; the result
// code is the caller's to set. Returns the length after any cut.
int dfSetDetailV(DataFlow* e, const char* format, va_list args) {
  if (e == nullptr || format == nullptr) return 0;
  // The message may quote the error text itself: format it aside first.
  char message[DF_ERROR_TEXT_SIZE];
  std::vsnprintf(message, sizeof message, format, args);
  return joinInto(errorText(e), {e->fullName, ": ", message});
}

int dfSetDetail(DataFlow* e, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = dfSetDetailV(e, format, args);
  va_end(args);
  return n;
}

int dfSettingDetail(DataFlow* e, const char* setting, const char* format, ...) {
  if (e == nullptr || setting == nullptr || format == nullptr) return 0;
  const char* local = setting;
  // The setting may belong to another element, so the message names its owner while the buffer is
  // still chosen from e.
  DataFlow* owner = dfSettingOwner(e, setting, &local);
  char message[DF_ERROR_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string name = local;  // may live in the text being overwritten
  return joinInto(errorText(e), {owner->fullName, ": ", name.c_str(), " ", message});
}

// Returns the live buffer, not a copy, so a later error or a successful check changes what the
// caller sees.
const char* dfErrorDetail(DataFlow* e) {
  if (e == nullptr) return nullptr;
  char* text = errorText(e);
  if (text[0] == '\0') {
    if (e->rc != 0) {
      dfSetDetail(e, "%s", dfRCMessage(e->rc));
    } else {
      // With neither text nor code at e, codes left further down its subtree are cleared too.
      dfClearRC(e);
    }
  }
  return text;
}

int dfInitialize(DataFlow* e) {
  if (int rc = pending(e); rc != 0) return rc;
  DataFlow* root = dfRoot(e);
  // Initialising a bin can lead to nested calls for its children. Only the call that found the
  // flag clear resets it, on failure as well, so the mark spans the whole run.
  bool outermost = (root->flags & kInitialising) == 0;
  root->flags |= kInitialising;
  int rc = e->type->init != nullptr ? e->type->init(e) : 0;
  e->rc = rc;
  if (rc == 0) {
    rc = e->type->stateChange != nullptr ? e->type->stateChange(e, DF_STATE_INITIALIZED) : 0;
    e->rc = rc;
  }
  if (outermost) root->flags &= static_cast<uint8_t>(~kInitialising);
  return rc;
}

int dfStateChange(DataFlow* e, int state) {
  if (int rc = pending(e); rc != 0) return rc;
  int rc = e->type->stateChange != nullptr ? e->type->stateChange(e, state) : 0;
  return e->rc = rc;
}

// A plain element passes the request to its parent bin; one without a parent has nothing to
// request.
int dfRequireInit(DataFlow* e) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  DataFlow* bin = isBin(e) ? e : e->parent;
  if (bin != nullptr && g_binOps != nullptr) g_binOps->requireInit(bin);
  return 0;
}

DataFlowCallback* dfCallbackNew(DataFlowCallbackFn function, DataFlowReleaseFn release,
                                void* data) {
  // Here data is not taken over: release is not called, and the caller still has to dispose of it.
  if (function == nullptr) return nullptr;
  auto* callback = wwe::detail::rcNew<DataFlowCallback>(&kCallbackType);
  callback->function = function;
  callback->release = release;
  callback->data = data;
  return callback;
}

// count and list may each be null. Apart from connection texts, the strings in the list are
// borrowed.
int dfQuery(DataFlow* e, int kind, size_t* count, const char*** list) {
  if (int rc = pending(e); rc != 0) return rc;
  std::vector<const char*> texts;
  bool owned = false;
  switch (kind) {
    case DF_QUERY_TYPE: texts.push_back(e->type->name); break;
    case DF_QUERY_NAME: texts.push_back(e->shortName); break;
    case DF_QUERY_PATH: texts.push_back(pathOf(e)); break;
    case DF_QUERY_CATEGORY: texts.push_back(e->type->category->name); break;
    case DF_QUERY_DESCRIPTION: texts.push_back(e->type->description); break;
    case DF_QUERY_INPUTS:
      for (uint32_t k = 0; k < e->inputCount; ++k) texts.push_back(portName(e->inputs, e->inputCount, k));
      break;
    case DF_QUERY_OUTPUTS:
      for (uint32_t k = 0; k < e->outputCount; ++k) {
        const char* name = portName(e->outputs, e->outputCount, k);
        // The outputs end at the first port without a name, while the inputs list a null in its
        // place.
        if (name == nullptr) break;
        texts.push_back(name);
      }
      break;
    case DF_QUERY_CONFIG_SETTINGS:
    case DF_QUERY_CONFIG_SETTINGS + 1:
    case DF_QUERY_CONFIG_SETTINGS + 2:
    case DF_QUERY_CONFIG_SETTINGS + 3:
    case DF_QUERY_MERGE_SETTINGS:
      forEachSetting(e, [&](const char* local, const DataFlowSettingInfo* setting) {
        // The distance from DF_QUERY_CONFIG_SETTINGS is the setting kind, so base + 2 lists
        // settings of kind 2. The query codes must stay in step with the kinds.
        if (dfSettingKind(setting) == static_cast<uint32_t>(kind - DF_QUERY_CONFIG_SETTINGS)) {
          texts.push_back(local);
        }
      });
      break;
    case DF_QUERY_CHILDREN:
    case DF_QUERY_CONNECTIONS:
      if (!isBin(e)) return e->rc = DF_RC_NOT_A_BIN;
      if (kind == DF_QUERY_CHILDREN) {
        for (uint32_t k = 1; k < childCount(e); ++k) {
          if (DataFlow* c = child(e, k)) texts.push_back(c->shortName);
        }
      } else {
        owned = true;
        connectionTexts(e, texts);
      }
      break;
    case DF_QUERY_MODEL_IDS: {
      DataFlowValue ids{};
      if (readSetting(dfRoot(e), "model:ids", DF_TYPE_RCPTR, &ids) == 0 && ids.p != nullptr) {
        kvStoreForEach(static_cast<KvStore*>(ids.p),
                       kvCallbackNew(
                           [](KvStore*, int, const char* key, void*, void* data) {
                             static_cast<std::vector<const char*>*>(data)->push_back(key);
                             return 0;
                           },
                           nullptr, &texts));
      }
      // A tree without "model:ids" may leave a code at the root from the failed read; it is
      // dropped and the query gives an empty list.
      dfRoot(e)->rc = 0;
      break;
    }
    case DF_QUERY_KEYS:
    case DF_QUERY_KEY_SETTINGS: {
      KeyScan scan{e, kind, &texts};
      // The store is shared, so the scan covers the keys of the whole tree, whichever element is
      // asked.
      if (kvStoreForEach(e->store, kvCallbackNew(scanKey, nullptr, &scan)) != KV_RC_OK) {
        dfSetDetail(e, "%s", kvStoreErrorText(e->store));
        return e->rc = DF_RC_FAILED;
      }
      break;
    }
    case DF_QUERY_TYPES:
      forEachType([](const char* name, void* data) {
        static_cast<std::vector<const char*>*>(data)->push_back(name);
      }, &texts);
      break;
    case DF_QUERY_CATALOGUE:
      for (uint32_t k = 0; k < DF_SETTING_COUNT; ++k) texts.push_back(kCatalogue[k].name);
      break;
    default: return e->rc = DF_RC_INVALID_ARGUMENT;
  }
  if (count != nullptr) *count = texts.size();
  if (list != nullptr) {
    *list = textList(texts, owned);
  } else if (owned) {
    // With no list to own them, the connection texts made just for counting are freed here.
    for (const char* text : texts) memFree(const_cast<char*>(text));
  }
  return e->rc = 0;
}

}  // extern "C"
