// The element type "dataflow-bin": children, channels and connections built from the bin's
// "config" object, initialisation with its carriers, state changes and the push.

#include <algorithm>
#include <cstring>
#include <string>

#include "wakeword/core/bin_internal.h"
#include "wakeword/core/runtime_internal.h"

namespace wwe::df {
namespace {

// Implements a container element whose children, channels and setting map follow its "config"
// object. A new object reaches binSetting, which rebuilds the structure and clears
// BIN_INITIALISED; binInit then runs the children's inits and gives each connection a carrier,
// after which binPush can move data, inline or through a worker. binAddChild and binRemoveChild
// keep the object in step with the children and clear the flag too, so an init must come before
// the next push. Child 0 is the bin itself, held without a reference, so loops over the real
// children start at 1.
constexpr uint32_t kConfigId = 15;
constexpr uint32_t kAutoFlushId = 38;
constexpr uint32_t kThreadedId = 39;
constexpr uint32_t kOversizeId = 40;
constexpr const char* kBinConfigType = "dataflow/bin/config";
constexpr const char* kRunningText = "%s cannot be modified while a session is running.";

// --- private data ----------------------------------------------------------------------

void releaseBuffers(BinPriv* p) {
  for (uint32_t k = 0; k < p->bufferCount; ++k) {
    if (p->buffers[k] == nullptr) continue;
    // Such a buffer stores object pointers, and the unread ones have to be released while the
    // buffer still exists.
    if (p->bufferObjects[k]) releaseUnreadObjects(p->buffers[k]);
    rcRelease(p->buffers[k]);
  }
  memFree(p->buffers);
  memFree(p->bufferObjects);
  memFree(p->connections);
  // Clearing the pointers and counts lets this run again on the same record, as happens across
  // rebuilds, inits and the final destruction, without freeing a block twice.
  p->buffers = nullptr;
  p->bufferObjects = nullptr;
  p->bufferCount = 0;
  p->connections = nullptr;
  p->connectionCount = 0;
  memFree(p->drain);
  p->drain = nullptr;
  p->drainBytes = 0;
}

// The scratch room of the children's drained outputs: the most any one child needs.
int makeDrain(BinPriv* p) {
  size_t most = 0;
  for (uint32_t k = 1; k < p->childCount; ++k) {
    const DataFlow* c = p->children[k];
    size_t bytes = 0;
    for (uint32_t j = 0; j < c->outputCount; ++j) {
      // The outputs of one child add up, while between children the largest sum wins: outputs of 4
      // x 8 and 2 x 4 bytes need 40, and another child needing 32 leaves the room at 40. A
      // negative element size counts as 0, because the cast to size_t would turn it into a huge
      // number.
      bytes += drainedChunk(c, j) * static_cast<size_t>(std::max(c->outputs[j].elementSize, 0));
    }
    most = std::max(most, bytes);
  }
  // With nothing to drain, the pointer stays null and the size 0, as releaseBuffers left them.
  if (most == 0) return 0;
  p->drain = static_cast<unsigned char*>(memAlloc(most));
  if (p->drain == nullptr) return DF_RC_NO_MEMORY;
  p->drainBytes = most;
  return 0;
}

// Stops the worker before giving up the bin's reference to the thread record. A StateGuard may
// hold another reference, so the record can outlive p->thread.
void releaseThread(BinPriv* p) {
  if (p->thread == nullptr) return;
  stopWorker(p, false);
  rcRelease(p->thread);
  p->thread = nullptr;
}

// Detaches every child from 1 on, the last first, and drops the bin's reference. A child
// kept alive elsewhere is no longer part of the bin.
void releaseChildren(BinPriv* p) {
  while (p->childCount > 1) {
    // The count drops and the parent is cleared before the release, so the bin is already
    // consistent without this child if its destruction runs here.
    DataFlow* c = p->children[--p->childCount];
    c->parent = nullptr;
    rcRelease(c);
  }
}

// The stream arrays are as long as the bin's port counts, so they are walked before those counts
// return to 0. Name records are freed through the names list, not through the ports, because an
// input and an output of the same name share one record.
void releaseChannels(DataFlow* bin, BinPriv* p) {
  for (uint32_t k = 0; k < bin->inputCount; ++k) rcRelease(p->inputStreams[k]);
  for (uint32_t k = 0; k < bin->outputCount; ++k) rcRelease(p->outputStreams[k]);
  for (uint32_t k = 0; k < p->nameCount; ++k) {
    memFree(p->names[k]->name);
    memFree(p->names[k]->description);
    memFree(p->names[k]);
  }
  // The port, peer and channel arrays of the element record are freed here too, since
  // binAddChannel allocated them.
  for (void* block : {static_cast<void*>(p->inputStreams), static_cast<void*>(p->outputStreams),
                      static_cast<void*>(p->names), static_cast<void*>(p->innerInputs),
                      static_cast<void*>(p->innerOutputs), static_cast<void*>(bin->inputs),
                      static_cast<void*>(bin->outputs), static_cast<void*>(bin->inputPeers),
                      static_cast<void*>(bin->outputPeers),
                      static_cast<void*>(bin->inputChannels),
                      static_cast<void*>(bin->outputChannels)}) {
    memFree(block);
  }
  p->inputStreams = p->outputStreams = nullptr;
  p->names = nullptr;
  p->nameCount = 0;
  p->innerInputs = p->innerOutputs = nullptr;
  bin->inputs = bin->outputs = nullptr;
  bin->inputPeers = bin->outputPeers = nullptr;
  bin->inputChannels = bin->outputChannels = nullptr;
  bin->inputCount = bin->outputCount = 0;
}

// The worker is stopped first, because the children and buffers it works on are freed next. The
// children array goes only after releaseChildren has walked it.
void destroyPriv(void* payload) {
  auto* p = static_cast<BinPriv*>(payload);
  releaseThread(p);
  releaseChildren(p);
  memFree(p->children);
  rcRelease(p->configObject);
  releaseBuffers(p);
  releaseChannels(p->self, p);  // the element record is still there while its data goes
}

// binCreate sets only the fields that differ from zero, so the record has to start out
// zero-filled.
const RcType kPrivType = {"dataflow-bin", wwe::detail::zeroFillInit, nullptr, destroyPriv};

// Makes room for one more element after the first `count` and zeroes it: with a count of 2 the
// array becomes 3 long and index 2 is cleared. The caller raises the count itself, which lets
// several parallel arrays grow against a single count. T must be a type for which all-zero bytes
// are a usable value.
template <typename T>
void grow(T*& array, uint32_t count) {
  array = static_cast<T*>(memRealloc(array, (count + 1) * sizeof(T)));
  std::memset(&array[count], 0, sizeof(T));
}

// A text field of a configuration record: terminated within its stated length, else none.
const char* configText(const char* text, uint32_t length) {
  // The stated length includes the terminator: "mic" needs a length of 4, and with a length of 3
  // the result is nullptr.
  if (text == nullptr || length == 0 || std::memchr(text, '\0', length) == nullptr) return nullptr;
  return text;
}

// The state lock of a threaded, initialised bin, held for the guard's lifetime. The thread
// record is held too: a new configuration or an init under the lock replaces it.
class StateGuard {
 public:
  // A bin without a thread record needs no lock, and the guard then does nothing.
  explicit StateGuard(BinPriv* p) : m_thread(p != nullptr ? p->thread : nullptr) {
    if (m_thread == nullptr) return;
    rcRetain(m_thread);
    lock(m_thread->state);
  }
  ~StateGuard() {
    // Uses the record saved at construction, since p->thread may be null or another record by now.
    // The unlock comes before the release, which may free the record that holds the lock.
    if (m_thread == nullptr) return;
    unlock(m_thread->state);
    rcRelease(m_thread);
  }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  BinThread* m_thread;
};

// The store's "config" record of the bin.
DataFlowSetting* configRecord(DataFlow* bin) { return findRecord(bin, resolve(bin, "config")); }

// --- configuration ---------------------------------------------------------------------

int declareMapEntry(DataFlow* bin, const DataflowBinSet& entry) {
  // Gives the mapped name and each of its targets a store record of the same catalogue setting,
  // then subscribes the bin to the name, so that changes to it arrive at binSetting and go on to
  // settingMapChange.
  const char* name = configText(entry.name, entry.nameLength);
  const char* setting = configText(entry.setting, entry.settingLength);
  if (name == nullptr || setting == nullptr || name[0] == '\0' || std::strchr(name, '.')) {
    dfSetDetail(bin, "Setting map entry without a valid name.");
    return DF_RC_INCONSISTENT;
  }
  const DataFlowSettingInfo* info = dfSettingByName(setting);
  if (info == nullptr) {
    dfSetDetail(bin, "Setting \"%s\" not found.", setting);
    return DF_RC_SETTING_NOT_FOUND;
  }
  std::string key = resolve(bin, name);
  if (int rc = ensureRecord(bin, key, info); rc != 0) return rc;
  int rc = 0;
  // The targets are strings packed back to back, each followed by its terminator: the 4 bytes a,
  // 0, b, 0 give the targets "a" and "b".
  const char* t = entry.targets;
  const char* end = entry.targets + entry.targetsLength;
  while (rc == 0 && t != nullptr && t < end) {
    size_t n = strnlen(t, static_cast<size_t>(end - t));
    // A last piece without a terminator ends the walk instead of being read past the end of the
    // block.
    if (n == static_cast<size_t>(end - t)) break;
    rc = ensureRecord(bin, resolve(bin, t), info);
    t += n + 1;
  }
  if (rc != 0) return rc;
  // A configuration setting is read through the new name at once. Having no value yet is accepted;
  // another failure ends the build.
  if (dfSettingKind(info) == DF_KIND_CONFIG) {
    DataFlowValue value{};
    rc = readSetting(bin, name, dfSettingType(info), &value);
    if (rc != 0 && rc != DF_RC_NO_VALUE && rc != DF_RC_CONFIG_MISSING) return rc;
    // The read may have left one of the tolerated codes on the bin, where it would look like a
    // pending error to later calls.
    bin->rc = 0;
    markReadThrough(bin, name);
  }
  // Subscribing can deliver a value that is already stored, so it waits until the records and the
  // read-through mark are in place.
  return subscribeKey(bin, key, info);
}

// Makes the bin's structure from a configuration (or none).
int install(DataFlow* bin, BinPriv* p, CntrObject* object) {
  // Retained before the old object is released, so that installing the object already in use does
  // not free it midway.
  if (object != nullptr) rcRetain(object);
  releaseChildren(p);
  rcRelease(p->configObject);
  p->configObject = object;
  // p->config points into the object's data and is valid only while configObject holds its
  // reference, so the two always change together.
  p->config = object != nullptr ? static_cast<DataflowBinConfig*>(object->data) : nullptr;
  p->flags &= static_cast<uint8_t>(~BIN_INITIALISED);
  releaseBuffers(p);
  releaseThread(p);
  releaseChannels(bin, p);
  DataflowBinConfig* config = p->config;
  // Having no configuration counts as success and leaves a bin with child 0 alone and no channels.
  if (config == nullptr) return 0;

  if (config->elementCount > p->childCapacity) {
    p->childCapacity = config->elementCount;
    p->children = static_cast<DataFlow**>(memRealloc(p->children, p->childCapacity * sizeof(DataFlow*)));
  }
  // Entry 0 describes the bin, so an elementCount of 3 makes children 1 and 2. childCount is 1 at
  // this point, which gives the child of entry k the index k; the connections name their elements
  // by that number.
  for (uint32_t k = 1; k < config->elementCount; ++k) {
    const DataflowBinElem& entry = config->elements[k];
    const char* type = configText(entry.type, entry.typeLength);
    const char* name = configText(entry.name, entry.nameLength);
    if (type == nullptr || name == nullptr) {
      dfSetDetail(bin, "Element %u of the configuration has no valid names.", k);
      return DF_RC_INCONSISTENT;
    }
    if (int rc = checkChildName(bin, name); rc != 0) return rc;
    DataFlow* c = nullptr;
    if (int rc = dfInstantiate(bin, type, name, &c); rc != 0) return rc;
    c->index = p->childCount;
    p->children[p->childCount++] = static_cast<DataFlow*>(rcRetain(c));
  }
  for (int direction : {DF_INPUT, DF_OUTPUT}) {
    const DataflowBinChan* list = direction == DF_INPUT ? config->inputs : config->outputs;
    uint32_t count = direction == DF_INPUT ? config->inputCount : config->outputCount;
    for (uint32_t k = 0; k < count; ++k) {
      const char* name = configText(list[k].name, list[k].nameLength);
      const char* description = configText(list[k].description, list[k].descriptionLength);
      if (name == nullptr) {
        dfSetDetail(bin, "Channel %u of the configuration has no valid name.", k);
        return DF_RC_INCONSISTENT;
      }
      if (int rc = binAddChannel(bin, direction, name, description); rc != 0) return rc;
    }
  }
  // The setting map comes last, because its targets may name settings of the children made above.
  for (uint32_t k = 0; k < config->settingCount; ++k) {
    if (int rc = declareMapEntry(bin, config->settings[k]); rc != 0) return rc;
  }
  return 0;
}

// Makes the bin's structure from a new configuration. One that cannot be built is not kept:
// the store keeps the previous value when the change fails, so the bin goes back to the
// previous structure too, and nothing reads the refused configuration's texts later.
int rebuild(DataFlow* bin, BinPriv* p, CntrObject* object) {
  CntrObject* previous = p->configObject;
  // install gives up the bin's reference to the previous object, so this extra one keeps it alive
  // for a possible return.
  if (previous != nullptr) rcRetain(previous);
  int rc = install(bin, p, object);
  if (rc != 0) {
    // Copied because the second install may overwrite the error text; copyDetailUp puts it back
    // afterwards. The code returned is also that of the refused configuration.
    const std::string detail = errorText(bin);
    // The previous configuration was built before, under the same names.
    install(bin, p, previous);
    copyDetailUp(bin, detail.c_str());
  }
  if (previous != nullptr) rcRelease(previous);
  return rc;
}

// The element list of the configuration from the children: entry 0 is the bin itself.
void writeElementList(DataFlow* bin, BinPriv* p, DataflowBinConfig* config) {
  // Frees the old texts and replaces the whole list, so the configuration must belong to this bin
  // alone; binAddChild obtains it from binConfigPrivate for that reason.
  for (uint32_t k = 0; k < config->elementCount; ++k) {
    memFree(config->elements[k].type);
    memFree(config->elements[k].name);
  }
  memFree(config->elements);
  config->elementCount = p->childCount;
  config->elements = static_cast<DataflowBinElem*>(memAlloc(p->childCount * sizeof(DataflowBinElem)));
  for (uint32_t k = 0; k < p->childCount; ++k) {
    DataflowBinElem& entry = config->elements[k];
    DataFlow* c = k == 0 ? bin : p->children[k];
    entry.type = copyText(c->type->name, &entry.typeLength);
    entry.name = copyText(c->shortName, &entry.nameLength);
  }
}

// --- the five operations -----------------------------------------------------------------

int binCreate(DataFlow* bin) {
  auto* p = wwe::detail::rcNew<BinPriv>(&kPrivType);
  // The starting values are auto-flush on, no threading and an oversize factor of 1.
  p->flags = BIN_AUTO_FLUSH;
  p->oversize = 1;
  p->childCapacity = 8;
  p->children = static_cast<DataFlow**>(memAlloc(p->childCapacity * sizeof(DataFlow*)));
  // The bin enters its own list without a reference, as retaining itself would keep it from ever
  // being freed.
  p->children[0] = bin;
  p->childCount = 1;
  p->self = bin;
  dfSetPrivate(bin, p);
  // An empty configuration goes straight into the store; the subscription made after create
  // hands it to the setting change, which makes it the bin's structure.
  DataFlowSetting* record = configRecord(bin);
  // A value already in the store is left alone, and the subscription delivers that one instead.
  if (record != nullptr && !(record->flags & DF_SETTING_HAS_VALUE)) {
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(nullptr, kBinConfigType, &def) != 0) {
      dfSetDetail(bin, "internal error: container \"%s\" not found", kBinConfigType);
      return DF_RC_FAILED;
    }
    record->value.p = rcRetain(Cntr_ObjCreate(nullptr, def, nullptr));
    record->flags |= DF_SETTING_HAS_VALUE;
  }
  return 0;
}

// Handles a write or read of one bin setting. The bin's own settings are matched by catalogue id
// and by key, so a mapped name that uses the same catalogue setting still goes to
// settingMapChange. The guard keeps the old thread record locked and alive while a rebuild drops
// it.
int binSetting(DataFlow* bin, const char* key, DataFlowSetting* record) {
  BinPriv* p = binPriv(bin);
  StateGuard guard(p);
  const bool has = (record->flags & DF_SETTING_HAS_VALUE) != 0;
  const uint32_t id = dfSettingId(record->setting);
  auto own = [&](uint32_t wanted, const char* name) {
    return id == wanted && std::strcmp(key, name) == 0;
  };
  const bool running = (p->flags & BIN_RUNNING) != 0;
  if (own(kConfigId, "config")) {
    if (!has) return 0;
    // Rebuilding releases the children a running scheduler is pushing.
    if (running || p->pushing) {
      dfSetDetail(bin, kRunningText, "config");
      return DF_RC_NOT_AVAILABLE;
    }
    return rebuild(bin, p, static_cast<CntrObject*>(record->value.p));
  }
  if (own(kAutoFlushId, "auto-flush") || own(kThreadedId, "threaded") ||
      own(kOversizeId, "buffer-oversize")) {
    // Neither a missing value nor a read request changes the bin, so the stored value stands.
    if (!has || (record->flags & DF_SETTING_READ_REQUEST)) return 0;
    int32_t value = record->value.i;
    // Auto-flush may change during a session; the other two shape the thread and buffers that init
    // makes, so they have to wait for its end.
    if (id != kAutoFlushId && running) {
      dfSetDetail(bin, kRunningText, key);
      return DF_RC_NOT_AVAILABLE;
    }
    if (id == kOversizeId) {
      if (value <= 0) {
        dfSetDetail(bin, "%s value must be > 0, not %i.", key, value);
        return DF_RC_OUT_OF_RANGE;
      }
      // The factor is used when init sizes the own-channel buffers, so buffers that already exist
      // keep their capacity.
      p->oversize = value;
      return 0;
    }
    if (value != 0 && value != 1) {
      dfSetDetail(bin, "%s value must be 0 or 1, not %i.", key, value);
      return DF_RC_OUT_OF_RANGE;
    }
    uint8_t flag = id == kAutoFlushId ? BIN_AUTO_FLUSH : BIN_THREADED;
    // Only a real switch drops the initialisation: writing 1 to a bin that is already threaded
    // leaves it ready to push.
    if (id == kThreadedId && ((p->flags & flag) != 0) != (value != 0)) {
      p->flags &= static_cast<uint8_t>(~BIN_INITIALISED);
    }
    p->flags = value != 0 ? (p->flags | flag) : (p->flags & static_cast<uint8_t>(~flag));
    return 0;
  }
  return settingMapChange(bin, key, record);
}

// Port record of connection end (element, port) as init sees it: the bin's own channel for
// element 0, else the child's port; nullptr when the indexes name nothing.
DataFlowPort* endPort(DataFlow* bin, BinPriv* p, uint32_t element, uint32_t port, int direction) {
  if (element == 0) {
    // The bin's own input channel is a connection's source, its output channel a destination.
    if (direction == DF_OUTPUT) return port < bin->inputCount ? &bin->inputs[port] : nullptr;
    return port < bin->outputCount ? &bin->outputs[port] : nullptr;
  }
  if (element >= p->childCount) return nullptr;
  DataFlow* c = p->children[element];
  if (direction == DF_OUTPUT) return port < c->outputCount ? &c->outputs[port] : nullptr;
  return port < c->inputCount ? &c->inputs[port] : nullptr;
}

// Does no range check of its own: the element index must be one that endPort has accepted.
const char* endName(DataFlow* bin, BinPriv* p, uint32_t element) {
  return element == 0 ? bin->shortName : p->children[element]->shortName;
}

// A port without a name gives an empty text, which can go straight into a message.
const char* portText(const DataFlowPort* port) {
  return port->desc != nullptr && port->desc->name != nullptr ? port->desc->name : "";
}

// Checks that every named port of a child got its element size from the child's init (each
// list up to its first unnamed port).
int checkPortSizes(DataFlow* c) {
  for (int direction : {DF_INPUT, DF_OUTPUT}) {
    const DataFlowPort* ports = direction == DF_INPUT ? c->inputs : c->outputs;
    uint32_t count = direction == DF_INPUT ? c->inputCount : c->outputCount;
    for (uint32_t k = 0; k < count; ++k) {
      if (ports[k].desc == nullptr || ports[k].desc->name == nullptr) break;
      // binInit has resetPorts zero the sizes just before the child's init, so a 0 here means that
      // init did not set one.
      if (ports[k].elementSize != 0) continue;
      dfSetDetail(c, direction == DF_INPUT ? "Buffer for channel \"%s\" was not initialized."
                                           : "Buffer for output channel \"%s\" was not initialized.",
                  ports[k].desc->name);
      return DF_RC_INIT_INCOMPLETE;
    }
  }
  return 0;
}

// Removes what an earlier init left on a child's ports, so that the child's init and equip start
// from a known state. A channel of -1 means not connected. Descriptions and chunk sizes are kept.
void resetPorts(DataFlow* c) {
  for (int direction : {DF_INPUT, DF_OUTPUT}) {
    uint32_t n = direction == DF_INPUT ? c->inputCount : c->outputCount;
    DataFlowPort* ports = direction == DF_INPUT ? c->inputs : c->outputs;
    DataFlowPort** peers = direction == DF_INPUT ? c->inputPeers : c->outputPeers;
    int32_t* channels = direction == DF_INPUT ? c->inputChannels : c->outputChannels;
    for (uint32_t k = 0; k < n; ++k) {
      peers[k] = nullptr;
      channels[k] = -1;
      ports[k].elementSize = 0;
      // A binding of the previous init must not outlive it: its address may be gone.
      ports[k].flags = 0;
      ports[k].data = nullptr;
      ports[k].available = 0;
      ports[k].done = 0;
    }
  }
}

// Capacity and maximum chunk of a buffer between ports with these chunks.
void bufferSize(size_t maxA, size_t maxB, size_t minA, size_t minB, size_t* capacity,
                size_t* maxChunk) {
  // The capacity is four times the larger minimum chunk, or the larger maximum chunk if that is
  // more. Minimums of 160 and 80 give 640 with maximums up to 640, and 1000 with a maximum of
  // 1000. The maximum chunk reported is the larger minimum, here 160.
  size_t larger = std::max(minA, minB);
  // A minimum of 0 counts as 1, so that the buffer has room even when neither port states a chunk.
  size_t least = std::max<size_t>(larger, 1);
  size_t byMax = std::max(maxA, maxB);
  // Comparing with a quarter of the limit first keeps 4 * least from overflowing.
  size_t byMin = least > BUFFER_MAX_ELEMENTS / 4 ? BUFFER_MAX_ELEMENTS : 4 * least;
  *capacity = std::max(byMax, byMin);
  *maxChunk = least;
}

// An element size of 0 or less never reaches bufferNew and ends in the same error as a failed
// allocation. The objects mark tells releaseBuffers and emptyBuffers to release unread pointers
// first.
int makeBuffer(DataFlow* bin, BinPriv* p, uint32_t index, size_t capacity, size_t maxChunk,
               int32_t elementSize, bool objects) {
  buffer* b = elementSize > 0 ? bufferNew(capacity, static_cast<size_t>(elementSize), maxChunk,
                                          BUFFER_DEFER)
                              : nullptr;
  if (b == nullptr) {
    dfSetDetail(bin, "Buffer of %zu elements of %i bytes cannot be made.", capacity, elementSize);
    return DF_RC_NO_MEMORY;
  }
  p->buffers[index] = static_cast<buffer*>(rcRetain(b));
  p->bufferObjects[index] = objects ? 1 : 0;
  return 0;
}

// One end of connection k: a child records the other end as its peer and k as its channel;
// the bin's own channel records k as its inner connection (and, for a top-level bin, as its
// channel too).
void linkEnd(DataFlow* bin, BinPriv* p, uint32_t element, uint32_t port, bool source,
             DataFlowPort* other, uint32_t k) {
  const auto index = static_cast<int32_t>(k);
  if (element != 0) {
    DataFlow* c = p->children[element];
    (source ? c->outputPeers : c->inputPeers)[port] = other;
    (source ? c->outputChannels : c->inputChannels)[port] = index;
    return;
  }
  (source ? p->innerInputs : p->innerOutputs)[port] = index;
  // A nested bin leaves its channel arrays to its parent, whose own linkEnd fills them as it does
  // for other children.
  if (bin->parent == nullptr) (source ? bin->inputChannels : bin->outputChannels)[port] = index;
}

// Step 5 of init for connection k.
int equip(DataFlow* bin, BinPriv* p, uint32_t k) {
  // Handles one connection in a fixed order, since each step reads what the ones before it wrote:
  // the ports are found and linked, an own channel takes its description, the sizes are matched,
  // and only then is the carrier chosen and sized.
  const DataflowBinConn& source = p->config->connections[k];
  Connection& conn = p->connections[k];
  conn.sourceElement = source.source.element;
  conn.sourcePort = source.source.port;
  conn.destinationElement = source.destination.element;
  conn.destinationPort = source.destination.port;
  DataFlowPort* s = endPort(bin, p, conn.sourceElement, conn.sourcePort, DF_OUTPUT);
  DataFlowPort* d = endPort(bin, p, conn.destinationElement, conn.destinationPort, DF_INPUT);
  // A connection from the bin's own input straight to its own output is refused as well.
  if (s == nullptr || d == nullptr || (conn.sourceElement == 0 && conn.destinationElement == 0)) {
    dfSetDetail(bin, "Connection %u refers to ports that do not exist.", k);
    return DF_RC_NO_CONNECTION;
  }
  const bool top = bin->parent == nullptr;
  // An own channel that an earlier connection touched already (one channel, several children).
  const bool described = conn.sourceElement == 0 ? p->innerInputs[conn.sourcePort] >= 0
                         : conn.destinationElement == 0 ? p->innerOutputs[conn.destinationPort] >= 0
                                                        : false;
  // 1: peers and connection indexes.
  linkEnd(bin, p, conn.sourceElement, conn.sourcePort, true, d, k);
  // These calls write the innerInputs or innerOutputs entry that `described` tests, which is why
  // it is computed above them.
  linkEnd(bin, p, conn.destinationElement, conn.destinationPort, false, s, k);
  // 2: an own channel takes over the inner port's description of its data. One that several
  // connections touch keeps the element size of the first (step 3 refuses another: every
  // child reads the channel's data with its own size) and the largest chunks, so that its
  // buffer serves all of them.
  DataFlowPort* channel = conn.sourceElement == 0 ? s : conn.destinationElement == 0 ? d : nullptr;
  DataFlowPort* inner = channel == s ? d : s;
  if (channel != nullptr) {
    if (!described) channel->elementSize = inner->elementSize;
    auto kept = static_cast<uint8_t>(inner->flags & (DF_PORT_OBJECTS | DF_PORT_OPTIONAL));
    if (described) {
      channel->minChunk = std::max(channel->minChunk, inner->minChunk);
      channel->maxChunk = std::max(channel->maxChunk, inner->maxChunk);
      // One inner port with objects is enough to mark the channel as carrying them, while it stays
      // optional only if every inner port seen so far is optional.
      kept = static_cast<uint8_t>(((channel->flags | inner->flags) & DF_PORT_OBJECTS) |
                                  (channel->flags & inner->flags & DF_PORT_OPTIONAL));
    } else {
      channel->minChunk = inner->minChunk;
      channel->maxChunk = inner->maxChunk;
    }
    // The mode bits stay the channel's own; an inner port's binding is not copied to it.
    channel->flags = static_cast<uint8_t>((channel->flags & DF_PORT_MODE_MASK) | kept);
  }
  // 3: element sizes.
  if (s->elementSize == DF_USE_PEER_ELEMENT_SIZE && d->elementSize == DF_USE_PEER_ELEMENT_SIZE) {
    // On first contact an own channel has just copied its inner port's size, so an inner port that
    // relies on its peer's size ends up here too.
    dfSetDetail(bin, "Source port %s/%s and destination port %s/%s both specify USE_PEER_ELEMENT_SIZE.",
                endName(bin, p, conn.sourceElement), portText(s),
                endName(bin, p, conn.destinationElement), portText(d));
    return DF_RC_INCOMPATIBLE_CHANNELS;
  }
  // If the source takes its peer's size and the destination has 2, both become 2. From here on the
  // two sizes must be equal.
  if (s->elementSize == DF_USE_PEER_ELEMENT_SIZE) s->elementSize = d->elementSize;
  if (d->elementSize == DF_USE_PEER_ELEMENT_SIZE) d->elementSize = s->elementSize;
  if (s->elementSize != d->elementSize) {
    dfSetDetail(bin, "Source port %s/%s element size %u != destination port %s/%s element size %u.",
                endName(bin, p, conn.sourceElement), portText(s),
                static_cast<unsigned>(s->elementSize), endName(bin, p, conn.destinationElement),
                portText(d), static_cast<unsigned>(d->elementSize));
    return DF_RC_INCOMPATIBLE_CHANNELS;
  }
  conn.elementSize = s->elementSize;
  const bool objects = ((s->flags | d->flags) & DF_PORT_OBJECTS) != 0;
  // 4: the carrier.
  const bool bound = ((s->flags | d->flags) & DF_PORT_MODE_MASK) == DF_PORT_BOUND;
  // A top-level bin's own channel gets a buffer even when a port is bound, and so does an unbound
  // connection between children. A nested bin's own channel gets none here, because the parent
  // equips that same port when it handles its own connections.
  if ((channel != nullptr && top) || (channel == nullptr && !bound)) {
    size_t capacity = 0;
    size_t maxChunk = 0;
    bufferSize(s->maxChunk, d->maxChunk, s->minChunk, d->minChunk, &capacity, &maxChunk);
    conn.carrier = Carrier::BUFFER;
    return makeBuffer(bin, p, k, capacity, maxChunk, conn.elementSize, objects);
  }
  if ((s->flags & DF_PORT_MODE_MASK) == DF_PORT_BOUND) {
    // A binding has no buffer: the other port is given the bound port's data pointer. The count
    // starts at 1 if the bound port already has something available and at 0 otherwise, however
    // many elements that is.
    conn.carrier = Carrier::BINDING;
    conn.count = static_cast<uint32_t>(std::min<size_t>(s->available, 1));
    d->data = s->data;
  } else if ((d->flags & DF_PORT_MODE_MASK) == DF_PORT_BOUND) {
    conn.carrier = Carrier::BINDING;
    conn.count = static_cast<uint32_t>(std::min<size_t>(d->available, 1));
    s->data = d->data;
  } else {
    conn.carrier = Carrier::NONE;
  }
  return 0;
}

// A threaded bin buffers each own channel that a connection touches itself, once, sized by
// "buffer-oversize" from the channel's description (the largest chunks of its connections).
int makeOwnBuffers(DataFlow* bin, BinPriv* p) {
  for (int direction : {DF_INPUT, DF_OUTPUT}) {
    const bool input = direction == DF_INPUT;
    const uint32_t count = input ? bin->inputCount : bin->outputCount;
    for (uint32_t k = 0; k < count; ++k) {
      // A channel still at -1 has no inner connection, and its buffer slot stays null.
      if ((input ? p->innerInputs : p->innerOutputs)[k] < 0) continue;
      const DataFlowPort& channel = input ? bin->inputs[k] : bin->outputs[k];
      size_t least = std::max<size_t>(channel.minChunk, 1);
      // Dividing first keeps the product from overflowing, and the divisor is at least 1 because
      // binSetting refuses smaller values. An oversize of 3 with a maximum chunk of 1000 and a
      // minimum of 160 gives the larger of 3000 and 640.
      size_t byMax = channel.maxChunk > BUFFER_MAX_ELEMENTS / static_cast<size_t>(p->oversize)
                         ? BUFFER_MAX_ELEMENTS
                         : static_cast<size_t>(p->oversize) * channel.maxChunk;
      size_t capacity =
          std::max(byMax, least > BUFFER_MAX_ELEMENTS / 4 ? BUFFER_MAX_ELEMENTS : 4 * least);
      // Own-channel buffers follow those of the connections, inputs first: with 4 connections and
      // 2 inputs, input 1 is at 5 and output 0 at 6. ownInputBuffer and ownOutputBuffer compute
      // the same positions, so all three must change together.
      uint32_t index = p->connectionCount + (input ? 0 : bin->inputCount) + k;
      if (int rc = makeBuffer(bin, p, index, capacity, least, channel.elementSize,
                              (channel.flags & DF_PORT_OBJECTS) != 0);
          rc != 0) {
        return rc;
      }
    }
  }
  return 0;
}

// Runs the children's inits first, because equip works from the sizes, flags and bindings they
// set. A child that is a bin comes back into this function through its type. BIN_INITIALISED is
// cleared early and set only at the very end, so a failure at any step in between leaves a bin
// that binPush refuses.
int binInit(DataFlow* bin) {
  BinPriv* p = binPriv(bin);
  int rc = 0;
  if (!dfHasConfig(bin, "config", &rc) || p->config == nullptr) {
    return rc != 0 ? rc : DF_RC_CONFIG_MISSING;
  }
  p->flags &= static_cast<uint8_t>(~BIN_INITIALISED);
  // 2: the children's own inits.
  for (uint32_t k = 1; k < p->childCount; ++k) {
    DataFlow* c = p->children[k];
    resetPorts(c);
    rc = c->type->init != nullptr ? c->type->init(c) : 0;
    c->rc = rc;
    if (rc == 0) rc = c->rc = checkPortSizes(c);
    if (rc != 0) {
      dfErrorDetail(c);
      return rc;
    }
  }
  // 3 and 4: fresh carriers.
  releaseBuffers(p);
  releaseThread(p);
  const bool threaded = (p->flags & BIN_THREADED) != 0;
  const uint32_t connections = p->config->connectionCount;
  p->connectionCount = connections;
  // Every connection has a slot, null if its carrier is not a buffer, which lets connection k use
  // slot k directly. A threaded bin adds one slot for each own channel.
  p->bufferCount = connections + (threaded ? bin->inputCount + bin->outputCount : 0);
  // At least one slot is allocated, so a bin without connections does not ask for a block of 0
  // bytes.
  size_t slots = std::max<uint32_t>(p->bufferCount, 1);
  p->buffers = static_cast<buffer**>(memAlloc(slots * sizeof(buffer*)));
  std::memset(p->buffers, 0, slots * sizeof(buffer*));
  p->bufferObjects = static_cast<uint8_t*>(memAlloc(slots));
  std::memset(p->bufferObjects, 0, slots);
  p->connections = static_cast<Connection*>(memAlloc(std::max<uint32_t>(connections, 1) * sizeof(Connection)));
  std::memset(p->connections, 0, std::max<uint32_t>(connections, 1) * sizeof(Connection));
  // The -1 marks must be in place before equip runs, which takes a value of 0 or more as a channel
  // that an earlier connection described.
  for (uint32_t k = 0; k < bin->inputCount; ++k) {
    p->innerInputs[k] = -1;
    if (bin->parent == nullptr) bin->inputChannels[k] = -1;
  }
  for (uint32_t k = 0; k < bin->outputCount; ++k) {
    p->innerOutputs[k] = -1;
    if (bin->parent == nullptr) bin->outputChannels[k] = -1;
  }
  // 5: every connection.
  for (uint32_t k = 0; k < connections; ++k) {
    if ((rc = equip(bin, p, k)) != 0) return rc;
  }
  // Waits for equip, which replaces a size borrowed from the peer with the real number that the
  // sum needs.
  if ((rc = makeDrain(p)) != 0) return rc;
  // 6: the thread record, and the buffers of the own channels that the worker moves.
  if (threaded) {
    if (cncrInit() != 0) {
      dfSetDetail(bin, "Thread support is not available.");
      return DF_RC_FAILED;
    }
    // Only the record is made here; startWorker is called when a run starts.
    p->thread = newThreadRecord(bin);
    if (p->thread == nullptr) {
      dfSetDetail(bin, "Thread support is not available.");
      return DF_RC_NO_MEMORY;
    }
    if ((rc = makeOwnBuffers(bin, p)) != 0) return rc;
  }
  p->flags |= BIN_INITIALISED;
  return 0;
}

// Drops the unread elements of every buffer (releasing object pointers first); `reset` also
// rewinds them to position 0.
void emptyBuffers(BinPriv* p, bool reset) {
  for (uint32_t k = 0; k < p->bufferCount; ++k) {
    buffer* b = p->buffers[k];
    if (b == nullptr) continue;
    if (p->bufferObjects[k]) releaseUnreadObjects(b);
    if (reset) {
      bufferReset(b);
    } else {
      bufferClear(b);
    }
  }
}

// Passes the state to every child even after one has failed and returns the first non-zero code:
// results of 0, 5 and 7 give 5. A child without a state function counts as 0.
int forward(BinPriv* p, int state) {
  int first = 0;
  for (uint32_t k = 1; k < p->childCount; ++k) {
    DataFlow* c = p->children[k];
    int rc = c->type->stateChange != nullptr ? c->type->stateChange(c, state) : 0;
    if (first == 0) first = rc;
  }
  return first;
}

// Restarts the count of pushes that moved no data, so that those before a flush or reset do not
// count against the ones after it.
void clearCounters(DataFlow* bin, BinPriv* p) {
  clearNoProgress(bin);
  for (uint32_t k = 1; k < p->childCount; ++k) clearNoProgress(p->children[k]);
}

// Applies the state to the bin itself and then to its children. A threaded bin holds both locks
// throughout, push before state; code that needs both has to take them in this order, or two
// threads can block each other.
int binState(DataFlow* bin, int state) {
  BinPriv* p = binPriv(bin);
  BinThread* t = p->thread;
  if (t != nullptr) {
    lock(t->push);
    lock(t->state);
  }
  int rc = 0;
  switch (state) {
    case DF_STATE_RUN_START:
      if (t != nullptr) rc = startWorker(bin, p);
      // Set only once the worker has started, because binSetting refuses structural changes while
      // this flag is on.
      if (rc == 0) p->flags |= BIN_RUNNING;
      break;
    case DF_STATE_RUN_END:
      if (t != nullptr) stopWorker(p, true);
      p->flags &= static_cast<uint8_t>(~BIN_RUNNING);
      break;
    case DF_STATE_FLUSH:
      p->flags |= BIN_FLUSHING;
      break;
    case DF_STATE_FLUSH_END:
      p->flags &= static_cast<uint8_t>(~BIN_FLUSHING);
      clearCounters(bin, p);
      break;
    case DF_STATE_DISCARD:
    case DF_STATE_RESET:
      // When a child asks for this from inside a push, the buffers are still in use by the
      // scheduler, so their content stays and only the counters are cleared.
      if (!p->pushing) emptyBuffers(p, state == DF_STATE_RESET);
      clearCounters(bin, p);
      break;
    default:
      break;
  }
  // If the worker could not be started, the children are not told of the run and that code is
  // returned.
  int forwarded = rc == 0 ? forward(p, state) : 0;
  if (t != nullptr) {
    unlock(t->state);
    unlock(t->push);
  }
  return rc != 0 ? rc : forwarded;
}

int binPush(DataFlow* bin, DataFlowPort* inputs, DataFlowPort* outputs) {
  BinPriv* p = binPriv(bin);
  if (!(p->flags & BIN_INITIALISED)) {
    dfSetDetail(bin, "Element %s needs initialization.", bin->fullName);
    return DF_RC_NOT_INITIALIZED;
  }
  // The thread record made by init decides the path, not the current value of the "threaded"
  // setting.
  if (p->thread != nullptr) return threadedPush(bin, p, inputs, outputs);
  // While this is set, binSetting refuses a new configuration, binState leaves the buffers alone
  // and, on a top-level bin, opNeedsInit reports nothing to do. It has to be cleared on success
  // and failure alike, so pushRounds' code is kept until after that.
  p->pushing = true;
  uint32_t pushes = 0;
  int rc = pushRounds(bin, p, inputs, outputs, &pushes);
  p->pushing = false;
  return rc;
}

// --- the element layer's view of bins ------------------------------------------------------

uint32_t opChildCount(DataFlow* bin) {
  BinPriv* p = binPriv(bin);
  // An element without bin data has no children to report, not even child 0.
  return p != nullptr ? p->childCount : 0;
}
// Expects a bin and an index below opChildCount; neither is checked.
DataFlow* opChild(DataFlow* bin, uint32_t k) { return binPriv(bin)->children[k]; }
// A read made while the tree pushes (an element that saves its bin from its own push) must not
// rebuild the ports and buffers the scheduler is using; the next run step initialises.
int opNeedsInit(DataFlow* bin) {
  const BinPriv* root = binPriv(dfRoot(bin));
  if (root != nullptr && root->pushing) return 0;
  return binNeedsInit(bin);
}
void opRequireInit(DataFlow* bin) {
  if (BinPriv* p = binPriv(bin)) p->flags &= static_cast<uint8_t>(~BIN_INITIALISED);
}
// With makePrivate set, the bin may move to a cloned object, so a configuration pointer obtained
// before the call must not be used after it.
DataflowBinConfig* opConfig(DataFlow* bin, int makePrivate) {
  if (makePrivate) return binConfigPrivate(bin);
  BinPriv* p = binPriv(bin);
  return p != nullptr ? p->config : nullptr;
}
// opUnlockState looks the thread record up again, so the record must not be replaced between the
// two calls.
void opLockState(DataFlow* bin) {
  BinPriv* p = binPriv(bin);
  if (p != nullptr && p->thread != nullptr) lock(p->thread->state);
}
void opUnlockState(DataFlow* bin) {
  BinPriv* p = binPriv(bin);
  if (p != nullptr && p->thread != nullptr) unlock(p->thread->state);
}

// The entries are matched to the members of BinOps by position, so their order has to follow that
// struct.
const BinOps kBinOps = {opChildCount, opChild,  binAddChild,  binRemoveChild, opNeedsInit,
                        opRequireInit, opConfig, opLockState, opUnlockState};

const char* const kConfigTypes[] = {kBinConfigType, nullptr};

// Tells a null handle from an element that is no bin. A bin whose private data is not set yet also
// counts as no bin.
int checkBin(DataFlow* bin) {
  if (bin == nullptr) return DF_RC_INVALID_HANDLE;
  return isBin(bin) && binPriv(bin) != nullptr ? 0 : DF_RC_NOT_A_BIN;
}

}  // namespace

// The category test comes before the cast, because other element types keep data of their own kind
// in priv.
BinPriv* binPriv(DataFlow* e) {
  return e != nullptr && isBin(e) ? static_cast<BinPriv*>(e->priv) : nullptr;
}

// Gives nullptr for a bin without a thread record, as only a threaded init makes these buffers.
buffer* ownInputBuffer(BinPriv* p, uint32_t k) {
  uint32_t index = p->connectionCount + k;
  return p->thread != nullptr && index < p->bufferCount ? p->buffers[index] : nullptr;
}

// The output slots start after those of all inputs, including inputs that have no buffer.
buffer* ownOutputBuffer(BinPriv* p, uint32_t k) {
  uint32_t index = p->connectionCount + p->self->inputCount + k;
  return p->thread != nullptr && index < p->bufferCount ? p->buffers[index] : nullptr;
}

}  // namespace wwe::df

using namespace wwe::df;

extern "C" {

// The bin operations are installed before the type is registered, so the element layer has them by
// the time a bin can be created. The entry with -1 ends the setting list.
WweRC d527y(void) {
  static const DataFlowSettingEntry kSettings[] = {
      {static_cast<int32_t>(kConfigId), kConfigTypes},
      {static_cast<int32_t>(kAutoFlushId), nullptr},
      {static_cast<int32_t>(kOversizeId), nullptr},
      {static_cast<int32_t>(kThreadedId), nullptr},
      {-1, nullptr}};
  setBinOps(&kBinOps);
  return static_cast<WweRC>(dfRegister(DF_CATEGORY_BIN, "dataflow-bin", "dataflow bin", "d527y",
                                       5, kSettings, binCreate, binState, binInit, binPush,
                                       binSetting));
}

// Appends the element, takes a reference and writes the new list into the configuration. Adding
// the bin to itself succeeds without effect once it is child 0. install fills the children array
// directly instead, since its configuration already lists them.
int binAddChild(DataFlow* bin, DataFlow* element) {
  if (int rc = checkBin(bin); rc != 0) return rc;
  if (element == nullptr) return DF_RC_INVALID_HANDLE;
  BinPriv* p = binPriv(bin);
  if (element == bin && p->childCount > 0 && p->children[0] == bin) return 0;
  if (p->childCount == p->childCapacity) {
    // Doubling keeps repeated additions cheap, and the lower bound of 8 covers a capacity of 0,
    // which doubling would not raise.
    p->childCapacity = std::max<uint32_t>(8, p->childCapacity * 2);
    p->children = static_cast<DataFlow**>(memRealloc(p->children, p->childCapacity * sizeof(DataFlow*)));
  }
  if (element != bin) {
    element->index = p->childCount;
    rcRetain(element);
  }
  p->children[p->childCount++] = element;
  p->flags &= static_cast<uint8_t>(~BIN_INITIALISED);
  if (DataflowBinConfig* config = binConfigPrivate(bin)) writeElementList(bin, p, config);
  return 0;
}

int binRemoveChild(DataFlow* bin, DataFlow* element) {
  if (int rc = checkBin(bin); rc != 0) return rc;
  if (element == nullptr) return DF_RC_INVALID_HANDLE;
  BinPriv* p = binPriv(bin);
  uint32_t k = element->index;
  // The index alone is not trusted to identify the child: the slot must hold this very element, so
  // one that belongs to another bin is refused.
  if (element == bin || k == 0 || k >= p->childCount || p->children[k] != element) {
    return DF_RC_NOT_IN_BIN;
  }
  if (DataflowBinConfig* config = binConfigPrivate(bin)) {
    // Packs the remaining connections in place and renumbers their ends. Removing child 2 drops a
    // connection from 2 to 3 and turns one from 1 to 3 into 1 to 2. Element 0 keeps its number,
    // because k is at least 1.
    uint32_t kept = 0;
    for (uint32_t n = 0; n < config->connectionCount; ++n) {
      DataflowBinConn c = config->connections[n];
      if (c.source.element == k || c.destination.element == k) continue;
      if (c.source.element > k) --c.source.element;
      if (c.destination.element > k) --c.destination.element;
      config->connections[kept++] = c;
    }
    config->connectionCount = kept;
    if (k < config->elementCount) {
      // The two texts belong to the entry and are freed before the later entries move over it.
      memFree(config->elements[k].type);
      memFree(config->elements[k].name);
      std::memmove(&config->elements[k], &config->elements[k + 1],
                   (config->elementCount - k - 1) * sizeof(DataflowBinElem));
      --config->elementCount;
    }
  }
  std::memmove(&p->children[k], &p->children[k + 1], (p->childCount - k - 1) * sizeof(DataFlow*));
  --p->childCount;
  // Each index must again equal the child's position, which is also the number used by the
  // connections rewritten above.
  for (uint32_t n = k; n < p->childCount; ++n) p->children[n]->index = n;
  p->flags &= static_cast<uint8_t>(~BIN_INITIALISED);
  // Called from the child's destruction (no references left) or to take a live child out.
  element->parent = nullptr;
  // At a count of 0 the element is already being destroyed, and another release would take the
  // count below zero.
  if (rcRefCount(element) > 0) rcRelease(element);
  return 0;
}

// Appends a channel that no connection touches yet. A name must be new within its direction, but
// an input and an output may have the same one; they then share a record, and the description
// given first is the one kept.
int binAddChannel(DataFlow* bin, int direction, const char* name, const char* description) {
  if (int rc = checkBin(bin); rc != 0) return rc;
  if ((direction != DF_INPUT && direction != DF_OUTPUT) || name == nullptr) {
    return DF_RC_INVALID_ARGUMENT;
  }
  BinPriv* p = binPriv(bin);
  if (portIndex(bin, direction, name) >= 0) {
    dfSetDetail(bin, direction == DF_INPUT ? "Input channel \"%s\" already exists in \"%s\""
                                           : "Output channel \"%s\" already exists in \"%s\"",
                name, bin->fullName);
    return DF_RC_CHANNEL_EXISTS;
  }
  ChannelName* shared = nullptr;
  for (uint32_t k = 0; k < p->nameCount && shared == nullptr; ++k) {
    if (std::strcmp(p->names[k]->name, name) == 0) shared = p->names[k];
  }
  if (shared == nullptr) {
    shared = static_cast<ChannelName*>(memAlloc(sizeof(ChannelName)));
    shared->name = copyText(name);
    shared->description = copyText(description);
    // Ports keep the address of this desc. It stays valid when the names list grows, because that
    // list holds pointers and the records themselves do not move.
    shared->desc = {shared->name, shared->description};
    grow(p->names, p->nameCount);
    p->names[p->nameCount++] = shared;
  }
  const bool input = direction == DF_INPUT;
  // References to the chosen direction's arrays let grow replace the pointers where they are
  // stored. All five arrays grow from the same old count, which is raised once afterwards.
  uint32_t& count = input ? bin->inputCount : bin->outputCount;
  DataFlowPort*& ports = input ? bin->inputs : bin->outputs;
  DataFlowPort**& peers = input ? bin->inputPeers : bin->outputPeers;
  int32_t*& channels = input ? bin->inputChannels : bin->outputChannels;
  int32_t*& inner = input ? p->innerInputs : p->innerOutputs;
  ByteStream**& streams = input ? p->inputStreams : p->outputStreams;
  grow(ports, count);
  grow(peers, count);
  grow(channels, count);
  grow(inner, count);
  grow(streams, count);
  ports[count].desc = &shared->desc;
  channels[count] = -1;
  inner[count] = -1;
  ++count;
  // Growing may have moved the port array, and peers set by an earlier init point into it, so the
  // links have to be made again before a push.
  p->flags &= static_cast<uint8_t>(~BIN_INITIALISED);
  return 0;
}

// A bin counts as initialised only if every bin below it is too; children of other types are not
// asked.
int binCheckInit(DataFlow* bin) {
  if (int rc = checkBin(bin); rc != 0) return rc;
  BinPriv* p = binPriv(bin);
  if (!(p->flags & BIN_INITIALISED)) return DF_RC_NOT_INITIALIZED;
  for (uint32_t k = 1; k < p->childCount; ++k) {
    if (isBin(p->children[k]) && binCheckInit(p->children[k]) != 0) return DF_RC_NOT_INITIALIZED;
  }
  return 0;
}

int binNeedsInit(DataFlow* bin) {
  if (int rc = checkBin(bin); rc != 0) return rc;
  // The loading flag is read from the top-level bin and silences the check for the whole tree
  // below it.
  if (binPriv(dfRoot(bin))->flags & BIN_LOADING) return 0;
  return binCheckInit(bin);
}

// Returns a configuration that may be edited in place. Two references are normal, the store
// record's and the bin's; a count of 3 means another holder who would see the edits, so the bin
// moves to a clone. A code-model object is cloned whatever its count. The result is nullptr
// without a configuration or when cloning fails, and the bin then keeps what it had.
DataflowBinConfig* binConfigPrivate(DataFlow* bin) {
  if (checkBin(bin) != 0) return nullptr;
  BinPriv* p = binPriv(bin);
  CntrObject* current = p->configObject;
  if (current == nullptr) return nullptr;
  if (rcRefCount(current) > 2 || current->codeModel) {
    CntrObject* copy = Cntr_ObjClone(nullptr, current);
    if (copy == nullptr) return nullptr;
    rcRetain(copy);
    // The copy replaces the value in the store without a change notification: the structure
    // it describes is the same.
    DataFlowSetting* record = configRecord(bin);
    // The record is switched only if it still holds the object being replaced; a different value
    // there is left as it is.
    if (record != nullptr && (record->flags & DF_SETTING_HAS_VALUE) && record->value.p == current) {
      record->value.p = rcRetain(copy);
      rcRelease(current);
    }
    p->configObject = copy;
    p->config = static_cast<DataflowBinConfig*>(copy->data);
    // This gives up the bin's own reference; the one held by the store record was released
    // separately above.
    rcRelease(current);
  }
  return p->config;
}

}  // extern "C"
