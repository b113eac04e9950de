// Loading and saving element trees: model streams and their round trips, identical objects
// saved once, filtered saves, stream settings, refused records (addresses from files above
// all), the dot picture checked by Graphviz, and C code models and subset code compiled by gcc.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/bin_internal.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/tests/Owned.h"

namespace {

using velmora::quillwren::testing::TempDir;
using velmora::quillwren::testing::sourceDir;
using wwe::testing::Graph;
using wwe::testing::Owned;
using wwe::testing::Task;
using wwe::testing::configure;
using wwe::testing::drainStream;
using wwe::testing::header;
using wwe::testing::pipeline;
using wwe::testing::runCommand;

// Makes a "keyed/string" object around a heap record. Each call builds a new object, so two calls
// with one text give two objects with equal bytes, which the tests of shared objects need.
CntrObject* text(const char* value) {
  auto* record = static_cast<KeyedString*>(memAlloc(sizeof(KeyedString)));
  // Clears the fields that are not set below, so that equal texts also give equal records.
  std::memset(record, 0, sizeof *record);
  record->key = wwe::testing::heapText("key");
  // Lengths count the terminating zero: "key" has 4, and the value's length is strlen plus 1.
  record->keyLength = 4;
  record->value = wwe::testing::heapText(value);
  record->valueLength = static_cast<uint32_t>(std::strlen(value) + 1);
  return Cntr_ObjCreate(nullptr, wwe::testing::def("keyed/string"), record);
}

// A task with header texts, a nested bin, object, double and integer settings; two of the
// objects are byte-identical.
void buildModel(Task& task) {
  // In connect(), element 0 is the bin itself, 1 is "inner" and 2 is "tail", so the audio runs
  // from the task's input through both and back out. The map gives one name, "threshold", to two
  // settings; it may name inner.a.threshold although "inner" has no child "a" yet.
  ASSERT_EQ(configure(task, Graph()
                                .input("audio-pcm")
                                .output("audio-out")
                                .element("dataflow-bin", "inner")
                                .element("test-settings", "tail")
                                .connect(0, 0, 1, 0)
                                .connect(1, 0, 2, 0)
                                .connect(2, 0, 0, 0)
                                .map("threshold", "threshold", {"tail.threshold", "inner.a.threshold"})),
            0)
      << task.text();
  // "inner" exists only after the task's own configuration, and its children must exist before the
  // settings below can address them.
  ASSERT_EQ(configure(task.find("inner"), pipeline({{"test-settings", "a"}, {"test-copy", "b"}})), 0)
      << task.text();
  // Header texts are entries of the bin's setting map: declared once its structure is set.
  header(task, "task-type", "phrasespot");
  header(task, "task-version", "1.0.0");
  header(task, "task-name", "demo");
  // Two separate objects with the same bytes, not one object set twice; saving has to discover
  // that they are equal.
  ASSERT_EQ(dfSetObject(task, "tail.config", text("a shared text")), 0) << task.text();
  ASSERT_EQ(dfSetObject(task, "inner.a.config", text("a shared text")), 0);
  ASSERT_EQ(dfSetObject(task, "inner.a.state-durations", text("only here")), 0);
  // Set through the map, so it reaches both tail.threshold and inner.a.threshold.
  ASSERT_EQ(dfSetDouble(task, "threshold", 0.25), 0);
  ASSERT_EQ(dfSetInt(task, "inner.b.max-chunk", 80), 0);
}

// Returns the bytes of one save. It uses EXPECT because ASSERT needs a function returning void, so
// after a failure the caller gets whatever was written.
std::string save(DataFlow* e, int format) {
  Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 26));
  EXPECT_EQ(dfSave(e, format, out), 0) << dfErrorDetail(e);
  return drainStream(out);
}

// Hands the code back unchecked, since many tests expect the load to fail.
int load(DataFlow* e, const std::string& bytes) {
  return dfLoad(e, wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0));
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(ModelStream, Format0LoadedIntoAFreshTaskSavesAsFormat1ByteForByte) {
  Task original;
  buildModel(original);
  std::string model = save(original, DF_SAVE_MODEL);
  // The two formats differ in how they store equal objects, so the copy is compared with a full
  // save of the original and not with the bytes it was loaded from.
  std::string direct = save(original, DF_SAVE_MODEL_FULL);
  Task copy;
  ASSERT_EQ(load(copy, model), 0) << copy.text();
  std::string again = save(copy, DF_SAVE_MODEL_FULL);
  // Compared as hex so that a difference in binary data can be read in the failure message.
  EXPECT_EQ(wwe::testing::hex(again), wwe::testing::hex(direct));
  // Settings, children, channels and the map arrived.
  double threshold = 0;
  // The value was set through the alias "threshold"; reading it at the child shows that it arrived
  // where the map points.
  EXPECT_EQ(dfGetDouble(copy, "inner.a.threshold", &threshold), 0);
  EXPECT_EQ(threshold, 0.25);
  EXPECT_EQ(copy.get()->inputCount, 1u);
  EXPECT_STREQ(copy.get()->inputs[0].desc->name, "audio-pcm");
  std::string version;
  EXPECT_TRUE(wwe::df::readText(copy, "min-sdk-version", &version));
  // Saving as a model records the lowest library version that can read it; the runtime format
  // further below asks for less.
  EXPECT_EQ(version, "6.12.0");
}

TEST(ModelStream, IdenticalObjectsAreSavedOnceAndLoadAsOneObject) {
  Task original;
  buildModel(original);
  std::string once = save(original, DF_SAVE_MODEL);
  std::string full = save(original, DF_SAVE_MODEL_FULL);
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    // Each search starts one position after the last hit, which is enough to count separate
    // records.
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  // The full format writes the text once for each setting, the plain model format once for both.
  EXPECT_EQ(count(full, "a shared text"), 2u);
  EXPECT_EQ(count(once, "a shared text"), 1u);
  Task copy;
  ASSERT_EQ(load(copy, once), 0) << copy.text();
  CntrObject* first = nullptr;
  CntrObject* second = nullptr;
  ASSERT_EQ(dfGetObject(copy, "inner.a.config", &first), 0);
  ASSERT_EQ(dfGetObject(copy, "tail.config", &second), 0);
  // Pointer equality: the loader creates one object and gives it to both settings, although the
  // original tree held two.
  EXPECT_EQ(first, second);
}

TEST(ModelStream, FilteredSaveKeepsSettingsWhoseKeysStartWithAWordOfTheFilter) {
  Task task;
  buildModel(task);
  // The filter is an ordinary setting that has to be declared on the task before it can be set.
  ASSERT_EQ(dfSettingMap(task, "setting:filter", "meta-string", nullptr), 0);
  // Words match as plain prefixes, so "inner.a.state" selects inner.a.state-durations. The double
  // space is deliberate: an empty word between the two would be a prefix of each key, and the bin
  // configurations would then be saved as well.
  ASSERT_EQ(dfSetString(task, "setting:filter", "inner.a.state  tail"), 0);
  std::string filtered = save(task, DF_SAVE_FILTERED);
  EXPECT_TRUE(contains(filtered, "only here"));      // inner.a.state-durations
  EXPECT_TRUE(contains(filtered, "a shared text"));  // tail.config
  EXPECT_FALSE(contains(filtered, "dataflow/bin/config"));
  // An empty filter selects no settings, yet the header texts are still written.
  ASSERT_EQ(dfSetString(task, "setting:filter", ""), 0);
  std::string empty = save(task, DF_SAVE_FILTERED);
  EXPECT_FALSE(contains(empty, "a shared text"));
  EXPECT_TRUE(contains(empty, "phrasespot"));
  // Only element records, header texts and the type: it loads into a fresh task.
  Task fresh;
  EXPECT_EQ(load(fresh, empty), 0) << fresh.text();
}

TEST(ModelStream, FormatsSaveTheirShareOfSettings) {
  Task task;
  buildModel(task);
  // A merge value: declared on the bin, never part of its configuration model.
  ASSERT_EQ(dfSettingMap(task, "gain", "merge-double", nullptr), 0);
  ASSERT_EQ(dfSetDouble(task, "gain", 2.5), 0);
  // Each format is judged by three marks in its bytes: the definition name of bin configurations,
  // the text of an object setting, and the name of the merge value. The header text has to be
  // there in all five.
  struct Case {
    int format;
    bool binConfigs;
    bool objects;
    bool merges;
  } cases[] = {
      {DF_SAVE_MODEL, true, true, false},       {DF_SAVE_MODEL_FULL, true, true, false},
      {DF_SAVE_BIN_CONFIGS, true, false, false}, {DF_SAVE_RUNTIME, false, false, true},
      {DF_SAVE_NO_BIN_CONFIGS, false, true, false},
  };
  for (const Case& c : cases) {
    std::string bytes = save(task, c.format);
    EXPECT_EQ(contains(bytes, "dataflow/bin/config"), c.binConfigs) << c.format;
    EXPECT_EQ(contains(bytes, "a shared text"), c.objects) << c.format;
    EXPECT_EQ(contains(bytes, "gain"), c.merges) << c.format;
    EXPECT_TRUE(contains(bytes, "phrasespot")) << c.format;
  }
  // Merge values come back as merge entries of the bin they were saved from; the runtime
  // format needs a library of at least 6.11.0.
  Task source;
  buildModel(source);
  ASSERT_EQ(dfSettingMap(source, "gain", "merge-double", nullptr), 0);
  ASSERT_EQ(dfSetDouble(source, "gain", 2.5), 0);
  Task fresh;
  // The runtime format carries no bin configurations, so the fresh task gets an empty one first.
  // "gain" is not declared here; the load has to bring the entry along with its value.
  ASSERT_EQ(configure(fresh, Graph()), 0);
  ASSERT_EQ(load(fresh, save(source, DF_SAVE_RUNTIME)), 0) << fresh.text();
  double gain = 0;
  EXPECT_EQ(dfGetDouble(fresh, "gain", &gain), 0) << fresh.text();
  EXPECT_EQ(gain, 2.5);
  std::string version;
  EXPECT_TRUE(wwe::df::readText(fresh, "min-sdk-version", &version));
  EXPECT_EQ(version, "6.11.0");
}

TEST(ModelStream, SavingAStreamSettingConsumesItAndLoadingHandsTheBytesOver) {
  Task task;
  buildModel(task);
  std::string bytes = "stream setting data";
  // A stream can be read only once, which is why saving this setting uses it up.
  ASSERT_EQ(dfSetRcPtr(task, "tail.spot-model", wweStreamFromMemory(bytes.data(), bytes.size(), 0)), 0);
  std::string model = save(task, DF_SAVE_MODEL_FULL);
  EXPECT_TRUE(contains(model, bytes));
  void* left = nullptr;
  // Reading the setting still succeeds; it simply holds null now.
  EXPECT_EQ(dfGetRcPtr(task, "tail.spot-model", &left), 0);
  EXPECT_EQ(left, nullptr) << "the setting holds no stream after the save";
  Task copy;
  ASSERT_EQ(load(copy, model), 0) << copy.text();
  void* stream = nullptr;
  ASSERT_EQ(dfGetRcPtr(copy, "tail.spot-model", &stream), 0);
  ASSERT_NE(stream, nullptr);
  // The loaded task offers a new stream over the saved bytes, and draining it gives them back
  // unchanged.
  EXPECT_EQ(drainStream(static_cast<ByteStream*>(stream)), bytes);
}

// Providers may hand out fewer bytes than asked for without a code (a partial transfer):
// the records, and the element records' windows, read on.
TEST(ModelStream, ModelsFromStreamsThatDeliverInShortPiecesLoadWhole) {
  Task original;
  buildModel(original);
  const std::string model = save(original, DF_SAVE_MODEL_FULL);
  // Pieces of 1 byte split each field longer than that, pieces of 3 fall across the borders of
  // 4-byte and 8-byte fields, and 1000 cuts only the longer stretches.
  for (size_t piece : {1, 3, 1000}) {
    SCOPED_TRACE(piece);
    Task copy;
    if (dfLoad(copy, wwe::testing::trickleStream(model, piece)) != 0) {
      // Records the failure and goes on, so that the remaining piece sizes are still tried; an
      // ASSERT would end the test.
      ADD_FAILURE() << copy.text();
      continue;
    }
    EXPECT_EQ(wwe::testing::hex(save(copy, DF_SAVE_MODEL_FULL)), wwe::testing::hex(model));
  }
}

TEST(ModelStream, UnknownSettingsStopTheLoadWith36) {
  Task original;
  buildModel(original);
  std::string model = save(original, DF_SAVE_MODEL_FULL);
  Task other;
  // The same structure without the alias "threshold": its record names a missing setting.
  header(other, "task-type", "phrasespot");
  std::string patched = model;
  size_t at = patched.find("threshold");
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same 9 bytes in length, so the lengths stored in the stream stay
  // correct and only the name fails to match.
  std::memcpy(&patched[at], "thresholX", 9);
  EXPECT_EQ(load(other, patched), DF_RC_SETTING_NOT_FOUND);
  EXPECT_TRUE(contains(other.text(), "Setting \"")) << other.text();
  EXPECT_TRUE(contains(other.text(), "not found.")) << other.text();
}

// Writes one keyed record.
template <typename T>
void record(ByteStream* out, const char* defName, T value) {
  // Wraps the caller's value in an object on the stack; it is only written and never handed on, so
  // nothing may keep a pointer to it.
  CntrObject object{&value, wwe::testing::def(defName), 0};
  ASSERT_EQ(Cntr_ObjWrite(nullptr, &object, out), 0);
}

// Wraps finished records in a "keyed/stream" record, the form in which an element and its contents
// are saved. Nesting a result in another call gives child elements, and other flags or keys give
// records that the loader should refuse.
std::string elementRecord(const std::string& data, uint32_t flags = DF_KEYED_ELEMENT, const char* key = "task") {
  Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 24));
  KeyedStream element{flags, const_cast<char*>(key),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())),
                      static_cast<uint32_t>(std::strlen(key) + 1), static_cast<uint32_t>(data.size())};
  record(out.get(), "keyed/stream", element);
  return drainStream(out);
}

// A text setting as the saver would write it; both lengths include the terminating zero.
std::string stringRecord(const char* key, const char* value, uint32_t flags = 0) {
  Owned<ByteStream> out(wweStreamFromBuffer(256, 1 << 20));
  KeyedString s{const_cast<char*>(key), const_cast<char*>(value), flags,
                static_cast<uint32_t>(std::strlen(key) + 1), static_cast<uint32_t>(std::strlen(value) + 1)};
  record(out.get(), "keyed/string", s);
  return drainStream(out);
}

// A single integer. With the address or reference flag the loader takes the number not as a value
// but as a pointer or a table index.
std::string s64Record(const char* key, int64_t value, uint32_t flags) {
  Owned<ByteStream> out(wweStreamFromBuffer(256, 1 << 20));
  KeyedS64 s{const_cast<char*>(key), &value, flags, static_cast<uint32_t>(std::strlen(key) + 1), 1};
  record(out.get(), "keyed/s64", s);
  return drainStream(out);
}

std::string doubleRecord(const char* key, double value) {
  Owned<ByteStream> out(wweStreamFromBuffer(256, 1 << 20));
  KeyedDouble s{const_cast<char*>(key), &value, 0, static_cast<uint32_t>(std::strlen(key) + 1), 1};
  record(out.get(), "keyed/double", s);
  return drainStream(out);
}

// An element's contents have to begin with its type, so tests put this record ahead of the one
// they are about; otherwise the load would stop at the missing type.
std::string typeRecord() { return stringRecord("type", "dataflow-bin"); }

// A model whose only setting is the task's "config": `graph` with `damage` done to it.
std::string configModel(const Graph& graph, void (*damage)(DataflowBinConfig*)) {
  Owned<CntrObject> config(graph.build());
  auto* data = static_cast<DataflowBinConfig*>(config.get()->data);
  // The damage is done to the built configuration just before it is packed, so it ends up in the
  // bytes exactly as made.
  if (damage != nullptr) damage(data);
  std::string packed = wwe::testing::record(config.get()->def, data);
  Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 24));
  // The key length 7 is "config" plus its terminating zero.
  KeyedStream entry{0, const_cast<char*>("config"), reinterpret_cast<uint8_t*>(packed.data()), 7,
                    static_cast<uint32_t>(packed.size())};
  record(out.get(), "keyed/stream", entry);
  return elementRecord(typeRecord() + drainStream(out));
}

TEST(ModelStream, ARefusedConfigurationLeavesThePreviousOneInstalled) {
  auto unterminatedMapName = [](DataflowBinConfig* c) {
    // Overwrites the terminating zero of the first map name: "limit" has the length 6, so index 5
    // is hit. The configuration therefore needs at least one map entry.
    c->settings[0].name[c->settings[0].nameLength - 1] = 'X';
  };
  // The first case has two faults at once, and its expected code shows that child types are
  // checked before map names.
  struct Case {
    const char* name;
    Graph graph;
    void (*damage)(DataflowBinConfig*);
    int code;
  } cases[] = {
      {"an unknown child type and an unterminated map name",
       pipeline({{"test-copX", "a"}}).map("limit", "threshold", {"a.threshold"}),
       unterminatedMapName, DF_RC_UNKNOWN_ELEMENT},
      {"an unterminated map name", pipeline({{"test-settings", "a"}}).map("limit", "threshold", {"a.threshold"}),
       unterminatedMapName, DF_RC_INCONSISTENT},
      {"a map entry of a setting nobody has",
       pipeline({{"test-settings", "a"}}).map("limit", "no-such-setting", {"a.threshold"}), nullptr,
       DF_RC_SETTING_NOT_FOUND},
      {"two input channels of one name", pipeline({{"test-copy", "a"}}).input("in"), nullptr,
       DF_RC_CHANNEL_EXISTS},
      {"two children of one name", pipeline({{"test-copy", "a"}, {"test-copy", "a"}}), nullptr,
       DF_RC_NAME_NOT_UNIQUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    // A working configuration goes in first, so that there is something to fall back on when the
    // load is refused.
    ASSERT_EQ(configure(task, pipeline({{"test-settings", "kept"}}).map("threshold", "threshold",
                                                                         {"kept.threshold"})),
              0);
    const std::string before = save(task, DF_SAVE_MODEL_FULL);
    EXPECT_EQ(load(task, configModel(c.graph, c.damage)), c.code) << task.text();
    EXPECT_FALSE(task.text().empty());
    // The refused load leaves its error on the task; it is cleared so that the saves below are
    // judged on their own.
    dfClearRC(task);
    // Equal bytes show that neither structure nor settings kept anything from the refused
    // configuration.
    EXPECT_EQ(wwe::testing::hex(save(task, DF_SAVE_MODEL_FULL)), wwe::testing::hex(before));
    EXPECT_EQ(dfSave(task, DF_SAVE_MODEL, Owned<ByteStream>(wweStreamFromBuffer(1024, 1 << 20))), 0)
        << task.text();
    // The bin and the store agree on the configuration, and it is the previous one.
    CntrObject* stored = nullptr;
    ASSERT_EQ(dfGetObject(task, "config", &stored), 0) << task.text();
    EXPECT_EQ(stored, wwe::df::binPriv(task)->configObject);
    // The count is 2 for one child, because entry 0 of the list is the bin itself.
    ASSERT_EQ(wwe::df::binPriv(task)->childCount, 2u);
    EXPECT_STREQ(wwe::df::binPriv(task)->children[1]->shortName, "kept");
  }
}

// The first three cases break the outermost record: a wrong kind, an integer without flags, and an
// element record without its flag. The last breaks the contents, which must start with a text
// record. Each message names what was expected and, for flags, the value found.
TEST(ModelStream, UnexpectedRecordsAtTheStartAreRefusedWith44) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {stringRecord("task-type", "x"), "task: Expecting a \"keyed/stream\" object, found \"keyed/string\" instead."},
      {s64Record("n", 1, 0), "task: Expecting a \"keyed/s64\" object with module version, not 0x0."},
      {elementRecord(typeRecord(), 0), "task: Expecting module version, not 0x0."},
      {elementRecord(doubleRecord("x", 1)),
       "task: Expecting a \"keyed/string\" object, found \"keyed/double\" instead."},
  };
  for (const Case& c : cases) {
    Task task;
    EXPECT_EQ(load(task, c.bytes), DF_RC_UNKNOWN_CONFIG);
    EXPECT_EQ(task.text(), c.text);
  }
}

TEST(ModelStream, AddressRecordsFromAFileAreRefusedWith44) {
  TempDir dir;
  // Stays alive through the whole test, so the address below belongs to a real object. The refusal
  // must come from the stream being a file and not from the address being unreadable.
  Task victim;
  buildModel(victim);
  CntrObject* target = nullptr;
  ASSERT_EQ(dfGetObject(victim, "tail.config", &target), 0);
  const auto address = reinterpret_cast<intptr_t>(target);
  // Covers each way a record can refer to something outside its own bytes: a valid pointer, an
  // invalid one, an index without a table, and a table placed before the element.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"an object address", elementRecord(typeRecord() + s64Record("x", address, DF_KEYED_ADDRESS))},
      {"a wild address", elementRecord(typeRecord() + s64Record("x", 0x12345678, DF_KEYED_ADDRESS))},
      {"a table index", elementRecord(typeRecord() + s64Record("x", 0, DF_KEYED_REFERENCE))},
      {"an object table", s64Record("t", address, DF_KEYED_ELEMENT | DF_KEYED_ADDRESS) + elementRecord(typeRecord())},
  };
  for (const Case& c : cases) {
    dir.write("model.bin", c.bytes);
    Task task;
    EXPECT_EQ(dfLoad(task, wweStreamFromFileName(dir.file("model.bin").c_str(), "r")), DF_RC_UNKNOWN_CONFIG)
        << c.name;
    // One text for all four cases: the record is refused by its kind, before its number is used.
    EXPECT_EQ(task.text(), "task: Unknown configuration object type.") << c.name;
  }
}

TEST(ModelStream, InProcessStreamsCarryObjectsOnlyForTheStreamThatWroteThem) {
  Task original;
  buildModel(original);
  Owned<ByteStream> stream(wweStreamFromBuffer(1024, 1 << 24));
  ASSERT_EQ(dfSave(original, DF_SAVE_IN_PROCESS, stream), 0) << original.text();
  std::string bytes;
  {
    // A copy of the bytes, for a file below.
    Task scratch;
    // A second save is needed because draining uses up a stream, and the first one has to reach
    // the load unread.
    Owned<ByteStream> again(wweStreamFromBuffer(1024, 1 << 24));
    ASSERT_EQ(dfSave(original, DF_SAVE_IN_PROCESS, again), 0);
    bytes = drainStream(again);
  }
  Task copy;
  // Accepted because this is the very stream object that the save wrote to.
  ASSERT_EQ(dfLoad(copy, stream), 0) << copy.text();
  CntrObject* mine = nullptr;
  CntrObject* theirs = nullptr;
  ASSERT_EQ(dfGetObject(original, "inner.a.state-durations", &mine), 0);
  ASSERT_EQ(dfGetObject(copy, "inner.a.state-durations", &theirs), 0);
  EXPECT_EQ(mine, theirs) << "the very object, by address";
  TempDir dir;
  dir.write("in-process.bin", bytes);
  Task fromFile;
  // The same kind of bytes, written by the same task in the same process, are refused once they
  // come from a file.
  EXPECT_EQ(dfLoad(fromFile, wweStreamFromFileName(dir.file("in-process.bin").c_str(), "r")),
            DF_RC_UNKNOWN_CONFIG);
  EXPECT_EQ(fromFile.text(), "task: Unknown configuration object type.");
}

// Built from the inside out: each round wraps the previous result, which gives 70 levels inside
// the task's record. These inner records have no type, yet the depth is what gets reported.
TEST(ModelStream, ElementRecordsNestedTooDeeplyAreRefused) {
  std::string inner = "";
  for (int k = 0; k < 70; ++k) inner = elementRecord(inner, DF_KEYED_ELEMENT, "x");
  Task task;
  EXPECT_EQ(load(task, elementRecord(typeRecord() + inner)), DF_RC_UNKNOWN_CONFIG);
  EXPECT_EQ(task.text(), "task: Element records are nested too deeply.");
}

// The rounds take turns with three kinds of damage, 500 of each. A load may still succeed, for
// example when a letter inside a text changes, so only a failed one must leave a message. More
// than 500 failures cannot come from one kind alone.
TEST(ModelStream, DamagedModelsFailCleanly) {
  Task original;
  buildModel(original);
  const std::string model = save(original, DF_SAVE_MODEL);
  std::mt19937 random(11);
  int failures = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string damaged = model;
    switch (round % 3) {
      // The remainder is below the size, so the model always gets shorter and may become empty.
      case 0: damaged.resize(random() % damaged.size()); break;
      case 1:
        // Overwrites up to four bytes; positions can repeat, and a random value can equal the old
        // one.
        for (int k = 0; k < 4; ++k) damaged[random() % damaged.size()] = static_cast<char>(random());
        break;
      // Flips one bit, which always changes the model.
      default: damaged[random() % damaged.size()] ^= static_cast<char>(1u << (random() % 8)); break;
    }
    Task task;
    int rc = load(task, damaged);
    if (rc != 0) {
      ++failures;
      EXPECT_FALSE(task.text().empty());
    }
  }
  EXPECT_GT(failures, 500);
}

// --- dot pictures ---------------------------------------------------------------------------

// Renders a dot text with Graphviz; the exit status and its messages.
std::string render(const std::string& dot, int* status) {
  TempDir dir;
  dir.write("graph.dot", dot);
  // Needs Graphviz's dot on the machine. Only its status and messages are used, not the picture.
  return runCommand("dot -Tsvg -o " + dir.file("graph.svg") + " " + dir.file("graph.dot"), status);
}

// Fixes the whole text for one element. Names appear unchanged as labels, but in port names other
// characters become underscores: "audio-pcm" has the port audio_pcm, and "chan:0" the port
// chan_0-IN.
TEST(DotPicture, SmallGraphHasTheExactText) {
  Task task;
  ASSERT_EQ(configure(task, pipeline({{"test-copy", "c"}}, "audio-pcm", "out")), 0);
  ASSERT_EQ(dfInitialize(task), 0);
  // The opening of each of the three tables: the task's inputs, the element and the task's
  // outputs.
  const std::string table =
      " [label=<<TABLE BGCOLOR=\"#ffffff\" CELLBORDER=\"0\" CELLPADDING=\"3\" CELLSPACING=\"0\" "
      "COLUMNS=\"*\" ROWS=\"*\" STYLE=\"ROUNDED\">\n";
  const std::string dot = save(task, DF_SAVE_DOT);
  int status = -1;
  std::string messages = render(dot, &status);
  // Exact text alone would not show that Graphviz accepts it, so both are checked.
  EXPECT_EQ(status, 0) << messages;
  EXPECT_EQ(dot,
            "digraph \"task dataflow layout\" {\n rankdir=LR;\n node [shape=none style=solid "
            "fontname=\"Helvetica Neue\" fontsize=10];\n edge [style=dashed];\n style=filled;\n "
            "fontname=\"Helvetica Neue\";\n"
            "\nsubgraph \"cluster_task\" {\n label=\"task\";\n fillcolor=\"#eeeeee\";\n"
            " \"task-IN\"" + table +
            "  <TR><TD><FONT POINT-SIZE=\"10\">task<BR/>in</FONT></TD></TR>\n"
            "  <TR><TD PORT=\"audio_pcm\" ALIGN=\"LEFT\">audio-pcm</TD></TR>\n"
            " </TABLE>>];\n"
            " \"task.c\"" + table +
            "  <TR><TD COLSPAN=\"2\"><FONT POINT-SIZE=\"10\">c<BR/><I>test-copy</I></FONT></TD></TR>\n"
            "  <TR><TD PORT=\"chan_0-IN\" ALIGN=\"LEFT\">chan:0</TD><TD PORT=\"chan_1-OUT\" "
            "ALIGN=\"RIGHT\">chan:1</TD></TR>\n"
            " </TABLE>>];\n"
            " \"task-OUT\"" + table +
            "  <TR><TD><FONT POINT-SIZE=\"10\">task<BR/>out:0</FONT></TD></TR>\n"
            "  <TR><TD></TD><TD PORT=\"out\" ALIGN=\"RIGHT\">out</TD></TR>\n"
            " </TABLE>>];\n"
            " \"task-IN\":\"audio_pcm\":e -> \"task.c\":\"chan_0-IN\":w[style=solid arrowhead=onormalnoneodot];\n"
            " \"task.c\":\"chan_1-OUT\":e -> \"task-OUT\":\"out\":w[style=solid arrowhead=onormalnoneodot];\n"
            "}\n}\n");
}

TEST(DotPicture, NestedBinsGetDarkerDownTo112AndGraphvizRendersEveryPicture) {
  Task task;
  buildModel(task);
  // Eight more bins nested below "inner": 238, 221, 204, ... 119, 102, then 102 again.
  DataFlow* bin = task.find("inner");
  for (int depth = 0; depth < 8; ++depth) {
    DataFlow* next = nullptr;
    // Each new bin goes into the one made before. They can all be called "deeper" because names
    // must be unique only within one bin.
    ASSERT_EQ(dfElementNew(bin, "dataflow-bin", "deeper", &next), 0) << task.text();
    bin = next;
  }
  std::string uninitialised = save(task, DF_SAVE_DOT);
  std::vector<std::string> greys;
  std::regex fill("fillcolor=\"#([0-9a-f]{6})\"");
  for (auto it = std::sregex_iterator(uninitialised.begin(), uninitialised.end(), fill);
       it != std::sregex_iterator(); ++it) {
    greys.push_back((*it)[1]);
  }
  // Ten boxes in order of nesting: the task, "inner" and the eight new bins. Each step takes 17
  // (0x11) from every colour channel until 0x66, where the shade stays so that deep bins do not
  // turn black.
  EXPECT_EQ(greys, (std::vector<std::string>{"eeeeee", "dddddd", "cccccc", "bbbbbb", "aaaaaa",
                                             "999999", "888888", "777777", "666666", "666666"}));
  EXPECT_TRUE(contains(uninitialised, "label=\"task\nphrasespot : demo\";"));
  int status = -1;
  std::string messages = render(uninitialised, &status);
  EXPECT_EQ(status, 0) << messages;
  // Warnings count as well: Graphviz must say nothing at all.
  EXPECT_EQ(messages, "");
}

TEST(DotPicture, MarkupInNamesAndTextsIsEscaped) {
  Task task;
  header(task, "task-type", "a<b>&\"c\\");
  header(task, "task-name", "x\"y");
  ASSERT_EQ(configure(task, pipeline({{"test-copy", "c"}}, "in<\"&>\\", "out\"")), 0);
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
  std::string dot = save(task, DF_SAVE_DOT);
  // A raw quote would end the label's string early and a raw backslash would start an escape, so
  // both are written as character entities.
  EXPECT_TRUE(contains(dot, "label=\"task\na&lt;b&gt;&amp;&quot;c&#92; : x&quot;y\";")) << dot;
  // The text of the cell is escaped, while the port name replaces each of the five special
  // characters with an underscore.
  EXPECT_TRUE(contains(dot, "<TD PORT=\"in_____\" ALIGN=\"LEFT\">in&lt;&quot;&amp;&gt;&#92;</TD>")) << dot;
  int status = -1;
  std::string messages = render(dot, &status);
  EXPECT_EQ(status, 0) << messages << dot;
}

// --- generated C ----------------------------------------------------------------------------

TEST(SubsetCode, ListsEveryTypeOfTheModelWrappedWithin70ColumnsAndCompiles) {
  Task task;
  // One element of each test type, left unconnected, since only the types matter for this format.
  ASSERT_EQ(configure(task, Graph()
                                .element("test-copy", "a")
                                .element("test-sink", "b")
                                .element("test-never", "c")
                                .element("test-overproduce", "d")
                                .element("test-overconsume", "e")
                                .element("test-source", "f")
                                .element("test-config", "g")
                                .element("test-pair", "h")
                                .element("test-handler", "i")
                                .element("test-objects", "j")
                                .element("test-object-sink", "k")),
            0);
  std::string code = save(task, DF_SAVE_SUBSET);
  std::istringstream lines(code);
  std::string line;
  int codes = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 70u) << line;
    // Counts the declarations of init functions. The array line is indented and has no "(void);",
    // so it does not match.
    if (line.rfind("WweRC ", 0) == 0 && line.find("(void);") != std::string::npos) ++codes;
  }
  // Eleven element types plus the bin that holds them.
  EXPECT_EQ(codes, 12);
  // The list breaks after nine names: that line has 66 characters, and another " t1par," would
  // make it 73, beyond the limit of 70.
  EXPECT_TRUE(contains(code, "  WweRC (*init[])(void) = {\n    d527y, t1cfg, t1cpy, t1hnd, t1nev, t1osk, t1obj, t1ovc, t1ovp,\n    t1par, t1snk, t1src,\n    NULL\n  };\n"))
      << code;
  TempDir dir;
  // The generated text uses NULL and WweRC without including anything, so the headers are put in
  // front of it.
  dir.write("subset.c", "#include <stddef.h>\n#include \"wakeword/core/wwe.h\"\n" + code);
  int status = -1;
  // With -Werror any warning fails the test. With -c nothing is linked, so the init functions need
  // only their declarations.
  std::string messages = runCommand("gcc -std=c11 -Wall -Werror -pedantic -c -I" + sourceDir() +
                                        " -o " + dir.file("subset.o") + " " + dir.file("subset.c"),
                                    &status);
  EXPECT_EQ(status, 0) << messages << code;
}

TEST(CodeModel, GccCompilesItAndItLoadsBackAsTheSameTree) {
  Task original;
  buildModel(original);
  std::string direct = save(original, DF_SAVE_MODEL_FULL);
  std::string source = save(original, DF_SAVE_CODE_MODEL);
  EXPECT_TRUE(contains(source, "#define wwemodel_objects ")) << source;
  TempDir dir;
  // Declared before the tasks that load from it and so destroyed after them; their objects point
  // into the compiled model's static data.
  wwe::testing::CompiledModel compiled;
  // An empty string means that compiling worked; otherwise it holds the messages.
  ASSERT_EQ(wwe::testing::compileCodeModel(source, dir.path(), &compiled), "");
  Task copy;
  ASSERT_EQ(dfLoadCodeModel(copy, compiled.model, compiled.objects), 0) << copy.text();
  // Comparing full saves shows that the way through C source lost nothing that the model format
  // would have kept.
  EXPECT_EQ(wwe::testing::hex(save(copy, DF_SAVE_MODEL_FULL)), wwe::testing::hex(direct));
  CntrObject* object = nullptr;
  ASSERT_EQ(dfGetObject(copy, "inner.a.state-durations", &object), 0);
  EXPECT_EQ(object->codeModel, 1) << "static data of the compiled model";
  // The bin configurations of a code model are copied before they change.
  EXPECT_EQ(dfSettingMap(copy, "extra", "meta-string", nullptr), 0);
  // Table indexes are checked against the table's size.
  Task short_;
  // States a table size of 1 for a model that refers to further entries, so the load must stop at
  // the first index outside the table.
  EXPECT_EQ(dfLoadCodeModel(short_, compiled.model, 1), DF_RC_FAILED);
  EXPECT_TRUE(contains(short_.text(), "code object: index ")) << short_.text();
}

}  // namespace
