/*
 * Supplies the engine tests with small element types, builders for bin configurations, and streams
 * that move data in short pieces. The types share one create, state and setting function and
 * differ in init and push: create allocates a Probe, setting changes it, init sizes the ports
 * (mostly from the Probe), and push moves the data. Tests describe a tree with Graph, turn it into
 * a config object with build and apply it to a Task through configure. The state log and the
 * counters are process-wide, so a test sees what earlier ones left unless it clears the log or
 * compares differences.
 */
#include "wakeword/core/tests/EngineTestTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "wakeword/core/dataflow_internal.h"

namespace wwe::testing {

namespace {

constexpr int32_t kElementSize = 254;  // catalogue ids of the settings the test types use
constexpr int32_t kMaxChunk = 255;
constexpr int32_t kCallback = 309;

// Guards g_stateLog; state, stateLog and clearStateLog take it for each access.
std::mutex g_logMutex;
std::vector<std::string> g_stateLog;
std::atomic<int> g_configPushes{0};
// Rises in pushObjects and falls in countedDestroy, so a value that does not return to its
// starting level means some object still has a reference. g_madeObjects only rises.
std::atomic<long> g_liveObjects{0};
std::atomic<long> g_madeObjects{0};

struct Probe {
  // Bytes per element. The copying code multiplies by it, while maxChunk and the port counts are
  // in elements: the defaults 2 and 160 allow 320 bytes per chunk.
  int32_t elementSize;
  int32_t maxChunk;
  // test-settings
  CntrObject* config;
  CntrObject* durations;
  ByteStream* model;  // handed out on a read of "spot-model"
  char* modelBytes;   // what the stream set held, taken in the setting change
  // Number of valid bytes in modelBytes; the block itself is one byte larger.
  size_t modelLength;
  double threshold;
};

// Runs when the Probe's last reference goes. The three objects are counted references taken by
// keep, while modelBytes is a plain block owned by the Probe alone, hence the different call.
void destroyProbe(void* payload) {
  auto* p = static_cast<Probe*>(payload);
  rcRelease(p->config);
  rcRelease(p->durations);
  rcRelease(p->model);
  memFree(p->modelBytes);
}

const RcType kProbeType = {"test element", nullptr, nullptr, destroyProbe};

Probe* probe(DataFlow* e) { return static_cast<Probe*>(dfPrivate(e)); }

void countedDestroy(void*) { g_liveObjects.fetch_sub(1); }
const RcType kCountedType = {"test object", nullptr, nullptr, countedDestroy};

int create(DataFlow* e) {
  auto* p = static_cast<Probe*>(rcAlloc(sizeof(Probe), &kProbeType));
  // Zeroing comes before anything else can touch the Probe: keep releases the old slot value and
  // the setting code frees modelBytes, so both must start as null and not as leftover memory.
  std::memset(p, 0, sizeof *p);
  p->elementSize = 2;
  p->maxChunk = 160;
  return dfSetPrivate(e, p);
}

int state(DataFlow* e, int s) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  // An element named "a" that receives state 2 adds "a:2". Returning 0 accepts every state change.
  g_stateLog.push_back(std::string(e->shortName) + ":" + std::to_string(s));
  return 0;
}

// Replaces a counted reference in a slot. The new value is retained before the old one is
// released, so storing the object that is already there cannot drop its last reference in between.
// A null value just empties the slot.
void keep(void** slot, void* value) {
  if (value != nullptr) rcRetain(value);
  rcRelease(*slot);
  *slot = value;
}

// Serves both changes and reads of a setting. A record without DF_SETTING_HAS_VALUE clears the
// object and stream settings but leaves the numeric ones as they were. Only the sizes and
// "callback" go on to dfRequireInit.
int setting(DataFlow* e, const char* key, DataFlowSetting* record) {
  Probe* p = probe(e);
  std::string name = key;
  const bool has = (record->flags & DF_SETTING_HAS_VALUE) != 0;
  if (name == "config" || name == "state-durations") {
    keep(reinterpret_cast<void**>(name == "config" ? &p->config : &p->durations), has ? record->value.p : nullptr);
    return 0;
  }
  if (name == "spot-model") {
    // A stream setting is read while it is set; a read gets a stream over the same bytes.
    if (has && (record->flags & DF_SETTING_READ_REQUEST)) {
      ByteStream* stream = nullptr;
      // With no stored model the stream stays null, and that null is what the reader gets. The
      // extra byte of capacity keeps the buffer size above zero for a model of length 0.
      if (p->modelBytes != nullptr) {
        stream = wweStreamFromBuffer(p->modelLength + 1, p->modelLength + 1);
        wweStreamWrite(stream, p->modelBytes, 1, p->modelLength);
      }
      // The Probe holds a reference to the stream it hands out and drops the one from the previous
      // read. A reader that needs an earlier stream after another read must hold its own
      // reference.
      keep(reinterpret_cast<void**>(&p->model), stream);
      record->value.p = stream;
      return 0;
    }
    // The old copy goes first, and pointer and length are reset together, so a change without a
    // stream leaves a consistent "no model" state.
    memFree(p->modelBytes);
    p->modelBytes = nullptr;
    p->modelLength = 0;
    if (has && record->value.p != nullptr) {
      std::string bytes = drainStream(static_cast<ByteStream*>(record->value.p));
      // The added byte makes an empty stream still produce a block, so a later read returns an
      // empty stream rather than null.
      p->modelBytes = static_cast<char*>(memAlloc(bytes.size() + 1));
      std::memcpy(p->modelBytes, bytes.data(), bytes.size());
      p->modelLength = bytes.size();
    }
    return 0;
  }
  // Tested before the key is checked, so an unknown key without a value also returns 0 and not
  // DF_RC_SETTING_NOT_FOUND.
  if (!has) return 0;
  if (name == "threshold") {
    p->threshold = record->value.d;
    return 0;
  }
  if (name == "element-size") {
    probe(e)->elementSize = record->value.i;
  } else if (name == "max-chunk") {
    probe(e)->maxChunk = record->value.i;
  } else if (name != "callback") {
    return DF_RC_SETTING_NOT_FOUND;
  }
  // The init functions copy the sizes into the ports, so a new size has no effect on existing
  // ports until init runs again.
  dfRequireInit(e);
  return 0;
}

// Both ports with the element's size and chunks (the output with minimum 0 when unconnected
// outputs must not hold the element back).
int initPorts(DataFlow* e, size_t outputMinimum = 1) {
  Probe* p = probe(e);
  if (int rc = dfPortSetup(e, DF_INPUT, "chan:0", p->elementSize, 1, static_cast<size_t>(p->maxChunk)); rc != 0) {
    return rc;
  }
  return dfPortSetup(e, DF_OUTPUT, "chan:1", p->elementSize, outputMinimum, static_cast<size_t>(p->maxChunk));
}

int initCopy(DataFlow* e) { return initPorts(e); }
int initSink(DataFlow* e) { return initPorts(e, 0); }

// Moves as many elements as both sides allow and reports the same count on each. With 160
// available and room for 100, both done counts become 100 and 200 bytes are copied at element size
// 2; the other 60 are not marked as consumed. Both ports must have the same element size, which
// initPorts and initPair ensure.
size_t copyThrough(DataFlowPort* in, DataFlowPort* out) {
  size_t n = std::min(in->available, out->available);
  // Skipped for zero elements because memcpy needs valid pointers even when the size is 0.
  if (n != 0) std::memcpy(out->data, in->data, n * static_cast<size_t>(in->elementSize));
  in->done = n;
  out->done = n;
  return n;
}

int pushCopy(DataFlow*, DataFlowPort* in, DataFlowPort* out) {
  copyThrough(in, out);
  return 0;
}
int pushSink(DataFlow*, DataFlowPort* in, DataFlowPort*) {
  in->done = in->available;
  return 0;
}
// Reports success while leaving both done counts untouched.
int pushNever(DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }
int pushOverproduce(DataFlow*, DataFlowPort* in, DataFlowPort* out) {
  in->done = in->available;
  out->done = out->available + 1;  // reported only: nothing is written past the region
  return 0;
}
int pushOverconsume(DataFlow*, DataFlowPort* in, DataFlowPort*) {
  in->done = in->available + 1;
  return 0;
}

int initSource(DataFlow* e) {
  Probe* p = probe(e);
  return dfPortSetup(e, DF_OUTPUT, "out:0", p->elementSize, 1, static_cast<size_t>(p->maxChunk));
}
int pushSource(DataFlow*, DataFlowPort*, DataFlowPort* out) {
  // One repeated byte gives the same content whatever the element size; a 2-byte element reads as
  // 0x5a5a.
  std::memset(out->data, 0x5a, out->available * static_cast<size_t>(out->elementSize));
  out->done = out->available;
  return 0;
}

int pushConfig(DataFlow*, DataFlowPort*, DataFlowPort*) {
  g_configPushes.fetch_add(1);
  return 0;
}

// Sets up the ports in a fixed order that pushPair relies on for its indexes. Each step runs only
// if the one before returned 0, so the first failing code is the result. Minimum 0 and the
// optional flag keep "in:1" from being a condition for a push.
int initPair(DataFlow* e) {
  Probe* p = probe(e);
  auto max = static_cast<size_t>(p->maxChunk);
  int rc = dfPortSetup(e, DF_INPUT, "in:0", p->elementSize, 1, max);
  if (rc == 0) rc = dfPortSetup(e, DF_INPUT, "in:1", p->elementSize, 0, max);
  if (rc == 0) rc = dfPortSetFlags(e, DF_INPUT, "in:1", DF_PORT_FLAG_OPTIONAL);
  if (rc == 0) rc = dfPortSetup(e, DF_OUTPUT, "out:0", p->elementSize, 1, max);
  return rc;
}
// Index 1 is "in:1", the second input set up by initPair; its data is dropped.
int pushPair(DataFlow*, DataFlowPort* in, DataFlowPort* out) {
  copyThrough(&in[0], &out[0]);
  in[1].done = in[1].available;
  return 0;
}

// The copy is reported before the handler runs, so the done counts are set whatever it returns.
// DF_RC_SKIP counts as success; any other code becomes the result of the push.
int pushHandler(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  copyThrough(in, out);
  int rc = dfCallHandler(e, "callback");
  return rc == DF_RC_SKIP ? 0 : rc;
}

// The ports differ in element size: one byte in, one pointer out. Ten input bytes therefore become
// ten pointers, and the chunk limit of 64 counts bytes on one side and objects on the other. The
// size settings have no influence here.
int initObjects(DataFlow* e) {
  int rc = dfPortSetup(e, DF_INPUT, "chan:0", 1, 1, 64);
  if (rc == 0) rc = dfPortSetup(e, DF_OUTPUT, "chan:1", sizeof(void*), 1, 64);
  if (rc == 0) rc = dfPortSetFlags(e, DF_OUTPUT, "chan:1", DF_PORT_FLAG_OBJECTS);
  return rc;
}
int pushObjects(DataFlow*, DataFlowPort* in, DataFlowPort* out) {
  size_t n = std::min(in->available, out->available);
  auto** objects = static_cast<void**>(out->data);
  for (size_t k = 0; k < n; ++k) {
    objects[k] = rcAlloc(1, &kCountedType);
    g_liveObjects.fetch_add(1);
    g_madeObjects.fetch_add(1);
  }
  in->done = n;
  out->done = n;
  return 0;
}

// Paired with pushSink, which marks the pointers as consumed without releasing them itself.
int initObjectSink(DataFlow* e) {
  int rc = dfPortSetup(e, DF_INPUT, "chan:0", sizeof(void*), 1, 64);
  if (rc == 0) rc = dfPortSetFlags(e, DF_INPUT, "chan:0", DF_PORT_FLAG_OBJECTS);
  if (rc == 0) rc = dfPortSetup(e, DF_OUTPUT, "chan:1", sizeof(void*), 0, 64);
  return rc;
}

// Copies a string into a memAlloc block. The length includes the terminating zero, so "self" gives
// 5.
char* heapText(const std::string& text, uint32_t* length) {
  *length = static_cast<uint32_t>(text.size() + 1);
  auto* copy = static_cast<char*>(memAlloc(*length));
  std::memcpy(copy, text.c_str(), *length);
  return copy;
}

// Returns zeroed memory for at least one element, so an empty list still gets a real block and
// fields that are never filled in read as null or 0.
template <typename T>
T* heapArray(size_t count) {
  auto* array = static_cast<T*>(memAlloc(std::max<size_t>(count, 1) * sizeof(T)));
  std::memset(array, 0, std::max<size_t>(count, 1) * sizeof(T));
  return array;
}

}  // namespace

void registerEngineTestTypes() {
  // The static initialiser runs once per process, even with concurrent callers, so each type is
  // registered a single time however many Task objects are created.
  static const bool done = [] {
    EXPECT_EQ(d527y(), 0);
    // The -1 entry ends the list and is included in settingCount: two settings give 3 in the table
    // below. Adding a setting means raising that number too.
    static const DataFlowSettingEntry kSizes[] = {{kElementSize, nullptr}, {kMaxChunk, nullptr}, {-1, nullptr}};
    static const char* const kStringOnly[] = {"keyed/string", nullptr};
    static const DataFlowSettingEntry kSettings[] = {
        {kElementSize, nullptr}, {kMaxChunk, nullptr}, {15, kStringOnly},
        {213, nullptr},          {307, nullptr},       {70, nullptr},
        {-1, nullptr}};
    static const DataFlowSettingEntry kHandler[] = {
        {kElementSize, nullptr}, {kMaxChunk, nullptr}, {kCallback, nullptr}, {-1, nullptr}};
    struct Type {
      uint32_t category;
      const char* name;
      const char* code;
      const DataFlowSettingEntry* settings;
      uint32_t settingCount;
      DataFlowInitFn init;
      DataFlowPushFn push;
    };
    // Every row shares create, state and setting. test-config has no init, so it sets up no ports.
    const Type types[] = {
        {20, "test-copy", "t1cpy", kSizes, 3, initCopy, pushCopy},
        {20, "test-sink", "t1snk", kSizes, 3, initSink, pushSink},
        {20, "test-never", "t1nev", kSizes, 3, initCopy, pushNever},
        {20, "test-overproduce", "t1ovp", kSizes, 3, initCopy, pushOverproduce},
        {20, "test-overconsume", "t1ovc", kSizes, 3, initSink, pushOverconsume},
        {28, "test-source", "t1src", kSizes, 3, initSource, pushSource},
        {30, "test-config", "t1cfg", kSizes, 3, nullptr, pushConfig},
        {26, "test-pair", "t1par", kSizes, 3, initPair, pushPair},
        {20, "test-handler", "t1hnd", kHandler, 4, initCopy, pushHandler},
        {20, "test-objects", "t1obj", kSizes, 3, initObjects, pushObjects},
        {20, "test-object-sink", "t1osk", kSizes, 3, initObjectSink, pushSink},
        {20, "test-settings", "t1set", kSettings, 7, initCopy, pushCopy},
    };
    for (const Type& t : types) {
      EXPECT_EQ(dfRegister(t.category, t.name, t.name, t.code, t.settingCount, t.settings, create,
                           state, t.init, t.push, setting),
                0)
          << t.name;
    }
    return true;
  }();
  (void)done;
}

std::vector<std::string> stateLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_stateLog;
}

void clearStateLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_stateLog.clear();
}

int configPushes() { return g_configPushes.load(); }
long liveObjects() { return g_liveObjects.load(); }
long madeObjects() { return g_madeObjects.load(); }

// The position in m_elements plus one is the index that connect expects, because build puts the
// bin itself at 0. The order of element calls therefore matters; connections are stored without a
// check.
Graph& Graph::element(const char* type, const char* name) {
  m_elements.push_back({type, name});
  return *this;
}
Graph& Graph::input(const char* name) {
  m_inputs.emplace_back(name);
  return *this;
}
Graph& Graph::output(const char* name) {
  m_outputs.emplace_back(name);
  return *this;
}
Graph& Graph::connect(uint32_t sourceElement, uint32_t sourcePort, uint32_t destinationElement,
                      uint32_t destinationPort) {
  m_connections.push_back({{sourceElement, sourcePort}, {destinationElement, destinationPort}});
  return *this;
}
Graph& Graph::map(const char* name, const char* setting, std::initializer_list<const char*> targets) {
  m_maps.push_back({name, setting, std::vector<std::string>(targets.begin(), targets.end())});
  return *this;
}

// Lays the collected entries out as a DataflowBinConfig in memAlloc blocks. Element 0 is the bin
// itself, so two added elements give an elementCount of 3, and a connection that names element 0
// refers to the bin's own channels. The Graph is only read, so each call makes a separate object.
CntrObject* Graph::build() const {
  auto* c = heapArray<DataflowBinConfig>(1);
  c->elementCount = static_cast<uint32_t>(m_elements.size() + 1);
  c->elements = heapArray<DataflowBinElem>(c->elementCount);
  c->elements[0].type = heapText("dataflow-bin", &c->elements[0].typeLength);
  c->elements[0].name = heapText("self", &c->elements[0].nameLength);
  for (size_t k = 0; k < m_elements.size(); ++k) {
    c->elements[k + 1].type = heapText(m_elements[k].a, &c->elements[k + 1].typeLength);
    c->elements[k + 1].name = heapText(m_elements[k].b, &c->elements[k + 1].nameLength);
  }
  auto channels = [](const std::vector<std::string>& names, DataflowBinChan** list, uint32_t* count) {
    *count = static_cast<uint32_t>(names.size());
    *list = heapArray<DataflowBinChan>(names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      (*list)[k].name = heapText(names[k], &(*list)[k].nameLength);
      (*list)[k].description = heapText("test channel", &(*list)[k].descriptionLength);
    }
  };
  channels(m_inputs, &c->inputs, &c->inputCount);
  channels(m_outputs, &c->outputs, &c->outputCount);
  c->connectionCount = static_cast<uint32_t>(m_connections.size());
  c->connections = heapArray<DataflowBinConn>(m_connections.size());
  std::copy(m_connections.begin(), m_connections.end(), c->connections);
  c->settingCount = static_cast<uint32_t>(m_maps.size());
  c->settings = heapArray<DataflowBinSet>(m_maps.size());
  for (size_t k = 0; k < m_maps.size(); ++k) {
    DataflowBinSet& s = c->settings[k];
    s.name = heapText(m_maps[k].name, &s.nameLength);
    s.setting = heapText(m_maps[k].setting, &s.settingLength);
    std::string block;
    // The targets are packed into one block, each followed by a zero byte: "a.x" and "b.y" take 8
    // bytes. The length is kept beside it because the block contains zeros.
    for (const std::string& t : m_maps[k].targets) block += t + '\0';
    s.targetsLength = static_cast<uint32_t>(block.size());
    s.targets = static_cast<char*>(memAlloc(std::max<size_t>(block.size(), 1)));
    std::memcpy(s.targets, block.data(), block.size());
  }
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "dataflow/bin/config", &def);
  return Cntr_ObjCreate(nullptr, def, c);
}

// Chains the stages by index. Three stages give 0 to 1, 1 to 2, 2 to 3 and 3 to 0, where 0 is the
// bin's input channel as a source and its output channel as a destination. At least one stage is
// needed for these indexes to exist.
Graph pipeline(const std::vector<std::pair<std::string, std::string>>& stages, const char* in,
               const char* out) {
  Graph g;
  g.input(in).output(out);
  for (const auto& [type, name] : stages) g.element(type.c_str(), name.c_str());
  auto n = static_cast<uint32_t>(stages.size());
  g.connect(0, 0, 1, 0);
  for (uint32_t k = 1; k < n; ++k) g.connect(k, 0, k + 1, 0);
  return g.connect(n, 0, 0, 0);
}

Graph copies(int count) {
  static const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  std::vector<std::pair<std::string, std::string>> stages;
  for (int k = 0; k < count && k < 10; ++k) stages.emplace_back("test-copy", kNames[k]);
  return pipeline(stages);
}

Graph copyAndSink() {
  // Index 1 is "a" and 2 is "s". Source 0,0 appears in two connections, which is the fan-out.
  // Nothing leaves "s", which works because initSink gives its output minimum 0.
  return Graph()
      .input("in")
      .output("out")
      .element("test-copy", "a")
      .element("test-sink", "s")
      .connect(0, 0, 1, 0)
      .connect(0, 0, 2, 0)
      .connect(1, 0, 0, 0);
}

Task::Task() {
  // Registration comes first so that configurations applied to the task can name the test types.
  registerEngineTestTypes();
  DataFlow* task = nullptr;
  EXPECT_EQ(dfElementNew(nullptr, "dataflow-bin", "task", &task), 0);
  // The reference taken here keeps the task alive until the destructor releases it.
  m_task = static_cast<DataFlow*>(rcRetain(task));
}

Task::~Task() { rcRelease(m_task); }

DataFlow* Task::find(const char* path) const {
  DataFlow* e = nullptr;
  return dfFind(m_task, path, &e) == 0 ? e : nullptr;
}

std::string Task::text() const {
  const char* text = dfErrorDetail(m_task);
  // A missing detail becomes an empty string, since building a std::string from null is undefined.
  return text != nullptr ? text : "";
}

int configure(DataFlow* bin, const Graph& graph) { return dfSetObject(bin, "config", graph.build()); }

// Maps the key before setting it. Failures are recorded under the key's name but do not stop the
// caller.
void header(DataFlow* bin, const char* key, const char* value) {
  EXPECT_EQ(dfSettingMap(bin, key, "header-info", nullptr), 0) << key;
  EXPECT_EQ(dfSetString(bin, key, value), 0) << key;
}

std::string drainStream(ByteStream* stream) {
  std::string bytes;
  char piece[4096];
  while (true) {
    size_t n = wweStreamRead(stream, piece, 1, sizeof piece);
    bytes.append(piece, n);
    // Only a read of 0 ends the loop. A short count does not, so streams that hand out small
    // pieces are read completely; a stalled stream ends it as well.
    if (n == 0) break;
  }
  return bytes;
}

namespace {

// Owns a copy of the bytes, so the caller's string may go away. `at` is the next byte to hand out
// and never passes the end.
struct Trickle {
  std::string bytes;
  size_t at;
  size_t piece;
  bool stall;
};

// With 8 bytes and piece 3 the reads return 3, 3, 2 and then 0. piece must be at least 1, or reads
// return 0 while data remains.
size_t trickleRead(ByteStream* stream, void* buffer, size_t count) {
  auto* t = static_cast<Trickle*>(wweStreamGetData(stream));
  if (t->at == t->bytes.size()) {
    if (!t->stall) wweStreamSetRC(stream, WWE_RC_END_OF_STREAM);
    return 0;
  }
  size_t n = std::min({count, t->piece, t->bytes.size() - t->at});
  std::memcpy(buffer, t->bytes.data() + t->at, n);
  t->at += n;
  return n;
}

void trickleRelease(ByteStream* stream) { delete static_cast<Trickle*>(wweStreamGetData(stream)); }

const ByteStreamOps kTrickleOps = {"trickle", nullptr, nullptr, trickleRelease, trickleRead, nullptr};

// `into` is borrowed: the string must outlive the stream.
struct Sink {
  std::string* into;
  size_t piece;
};

size_t sinkWrite(ByteStream* stream, const void* buffer, size_t count) {
  auto* sink = static_cast<Sink*>(wweStreamGetData(stream));
  size_t n = std::min(count, sink->piece);
  sink->into->append(static_cast<const char*>(buffer), n);
  return n;
}

void sinkRelease(ByteStream* stream) { delete static_cast<Sink*>(wweStreamGetData(stream)); }

const ByteStreamOps kSinkOps = {"trickle sink", nullptr, nullptr, sinkRelease, nullptr, sinkWrite};

}  // namespace

ByteStream* trickleSink(std::string* into, size_t piece) {
  return wweStreamNew(&kSinkOps, new Sink{into, piece}, 0, 1);
}

ByteStream* trickleStream(const std::string& bytes, size_t piece, bool stall) {
  return wweStreamNew(&kTrickleOps, new Trickle{bytes, 0, piece, stall}, 1, 0);
}

// Steps a linear congruential generator with wrapping 32-bit arithmetic and takes the upper 16
// bits, since the low bits of such a generator repeat quickly. Seed 1 gives 1015568748, whose
// upper half is 0x3c88, stored as 0x88 then 0x3c.
std::string testAudio(size_t samples, uint32_t seed) {
  std::string bytes(samples * 2, '\0');
  uint32_t x = seed;
  for (size_t k = 0; k < samples; ++k) {
    x = x * 1664525u + 1013904223u;
    auto value = static_cast<uint16_t>(x >> 16);
    bytes[2 * k] = static_cast<char>(value & 0xff);
    bytes[2 * k + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

void withinSeconds(int seconds, const char* what, void (*work)(void*), void* data) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread runner([&] {
    work(data);
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers spurious wake-ups and work that finishes before the wait begins.
  if (!finished.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
    std::fprintf(stderr, "%s did not finish within %d s: deadlock\n", what, seconds);
    std::fflush(stderr);
    // Leaves without destructors or exit handlers: the runner is still blocked, so it cannot be
    // joined, and destroying a joinable std::thread would terminate the process.
    std::_Exit(1);
  }
  lock.unlock();
  // The runner uses the mutex, condition and flag on this stack, so it must have ended before they
  // go.
  runner.join();
}

}  // namespace wwe::testing
