// wwe-model: the wake-word model tool. Builds a model file from a small JSON description with
// the engine's own saver, and runs a model through the session API over a WAV or .npy file.
//
//   wwe-model build model.json -o model.wwe
//   wwe-model run model.wwe --input in=frames.npy [--input mask=mask.npy]
//                 [--dump out=scores.npy[:int16|float32|uint8|uint32]]
//   wwe-model run model.wwe --batch runs.txt
//   wwe-model run ... --pq-features      prints, for every spot a post-qualification filter
//                                        scores, "pq <phrase> <score> <features...>" (the
//                                        features before the model's normalisation)
//
// A batch runs the model over many inputs in one process (a corpus pays the start once): one run
// a line, the run's own "--input channel=file" and "--dump channel=file[:type]" pairs; each run
// has a fresh session, as alone, and what it prints follows a line "batch <line number>".
// The description:
//   {"inputs": ["in"], "outputs": ["out"],
//    "elements": [{"type": "acmodel-cdnn", "name": "am", "settings": {
//        "use-extras": 0,                                   numbers: int or double settings
//        "meta": "text",                                    texts
//        "config": {"record": "net.rec"},                   a container record file
//        "names": {"container": "nn/descript3", "phones": ["aa", "bb"]},
//        "ctx": {"container": "fcontext/def", "frameDim": 40, "left": 5, "right": 5,
//                "capacity": 440, "blocks": [[type, dimOut, framesOut, mask], ...]},
//        "cv": {"container": "keyed/s16", "values": [1, 2]}     also keyed/s32, arrayS2D
//                                                               (with "rows" and "columns")
//        "pq": {"container": "nnpq/pqiC3", "nets": [{"record": "pq-0.rec"}, ...],  dnn/cC records
//               "phones": ["aa", "bb"],         the names object it is made for (as "names")
//               "phrases": [["Hey_Velmora"], ...], "thresholds": [16384, ...],
//               "feature-count": F, "moments": 3, "flags": [1, 1, 0, 0, 0, 0, 0, 0],
//               "scales": [...], "offsets": [...],      per phrase and feature
//               "period": 10240, "vector-length": 0, "mean-limits": [], "count-caps": []}
//    }}],
//    "connections": [["in", "am.feature"], ["am.state-log-prob", "out"]],
//    "maps": [{"name": "rate", "setting": "samples-per-second", "targets": ["fb.samples-per-second"]}],
//                                                          the bin's setting maps (no targets: a
//                                                          value of the bin's own)
//    "settings": {"rate": 16000},                          the bin's own settings, set last
//    "header": {"task-type": "wwe-model"}}                 the default header
// Record paths are relative to the description. A WAV input is read as 16-bit mono samples.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/EngineHeld.h"
#include "tools/FileBytes.h"
#include "tools/NpyArray.h"
#include "wakeword/adapt/elements/wwe_engine.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/wwe.h"
#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using nlohmann::json;

using tools::Held;
using tools::readFile;
using tools::writeFile;

// Looks a container type up by the name used in the description and throws when there is none. The
// null first argument means no particular scope is passed, so the lookup relies on the engine
// installation that main does before any command runs.
const Cntr_Def* definition(const std::string& name) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, name.c_str(), &def) != 0) throw std::runtime_error("no container " + name);
  return def;
}

// Copies a JSON array into memory from memAlloc, the allocator the engine structures here are
// filled from, so the container that receives the pointer can own it. An empty array still gets
// room for one element, which keeps the request from being zero bytes; the count is stored
// separately by the caller.
template <typename T>
T* heapArray(const json& values) {
  auto* a = static_cast<T*>(memAlloc(std::max<size_t>(values.size(), 1) * sizeof(T)));
  for (size_t k = 0; k < values.size(); ++k) a[k] = values[k].get<T>();
  return a;
}

// The cleared memory matters: callers fill in only the fields their description covers, and the
// rest must read as zero or null. It suits plain C structs only, as no constructor runs.
template <typename T>
T* zeroed() {
  auto* p = static_cast<T*>(memAlloc(sizeof(T)));
  std::memset(p, 0, sizeof(T));
  return p;
}

// The key is a single terminating byte, and the length of 1 counts that byte. It is allocated on
// its own because the keyed container holds it through a pointer, like its values.
char* heapKey(uint32_t* length) {
  *length = 1;
  auto* key = static_cast<char*>(memAlloc(1));
  key[0] = '\0';
  return key;
}

CntrObject* recordObject(const std::string& path);

// The dnn/cC nets of a PQ model, taken over from their records.
DnnCC* pqNets(const json& records, const std::filesystem::path& base) {
  // The array is cleared before filling, so an entry not yet reached holds null pointers rather
  // than noise.
  auto* nets = static_cast<DnnCC*>(memAlloc(std::max<size_t>(records.size(), 1) * sizeof(DnnCC)));
  std::memset(nets, 0, std::max<size_t>(records.size(), 1) * sizeof(DnnCC));
  for (size_t k = 0; k < records.size(); ++k) {
    const std::string path = (base / records[k].at("record").get<std::string>()).string();
    // The retain gives this function its own reference, so the matching rcRelease below, on the
    // error path or after the move, is what lets the object go.
    CntrObject* object = static_cast<CntrObject*>(rcRetain(recordObject(path)));
    // The type check has to come before the cast below: object->data is untyped, and reading
    // another container's data as a DnnCC would copy unrelated memory.
    if (std::strcmp(Cntr_DefName(object->def), "dnn/cC") != 0) {
      rcRelease(object);
      throw std::runtime_error(path + ": not a dnn/cC net");
    }
    // This is a shallow move. The struct is copied with its array pointers, then only the outer
    // block is freed, and data is set to null so that releasing the object cannot reach arrays the
    // model now uses.
    nets[k] = *static_cast<DnnCC*>(object->data);  // its arrays now belong to the model
    memFree(object->data);
    object->data = nullptr;
    rcRelease(object);
  }
  return nets;
}

// "nnpq/pqiC3" from its parts: the names CRC of the phone inventory, the phrases' words in one
// text pool.
NnpqPqiC3* pqModel(const json& j, const std::filesystem::path& base) {
  auto* m = zeroed<NnpqPqiC3>();
  // The names object is built only to take its CRC and is freed at once; the model keeps the
  // number, not the phones. The "phones" list must therefore give the same inventory as the names
  // object the model is used with.
  Names* names = wwsearch::testing::buildNames(
      wwsearch::testing::phoneInventory(j.at("phones").get<std::vector<std::string>>()));
  m->namesCRC = namesCRC(names);
  namesFree(names);
  const json& nets = j.at("nets");
  m->nets = pqNets(nets, base);
  m->netCount = static_cast<uint16_t>(nets.size());
  m->period = j.value("period", 10240u);
  const json limits = j.value("mean-limits", json::array()), caps = j.value("count-caps", json::array());
  // Both lists are optional, but streamCount is taken from the caps alone, so unequal lengths
  // would let one array be read past its end.
  if (limits.size() != caps.size()) throw std::runtime_error("nnpq/pqiC3: a mean limit and a count cap per stream");
  m->meanLimits = heapArray<uint32_t>(limits);
  m->countCaps = heapArray<uint16_t>(caps);
  m->streamCount = static_cast<uint16_t>(caps.size());
  const json& scales = j.at("scales");
  const json& offsets = j.at("offsets");
  if (scales.size() != offsets.size()) throw std::runtime_error("nnpq/pqiC3: a scale and an offset per feature");
  m->scales = heapArray<uint32_t>(scales);
  // Offsets may be negative in the description, so they are converted as int16_t and the same bits
  // are then viewed as uint16_t. For example, -2 is stored as 65534.
  auto* signedOffsets = heapArray<int16_t>(offsets);
  m->offsets = reinterpret_cast<uint16_t*>(signedOffsets);
  m->normCount = static_cast<uint16_t>(scales.size());
  // Words are stored end to end with their terminators, wordOffsets gives each word's byte
  // position, and starts gives the index of each phrase's first word. With phrases
  // [["Hey_Velmora"], ["ok", "go"]] the word offsets are 0, 12 and 15, the phrase starts are 0 and
  // 1, and the pool is 18 bytes long.
  std::string pool;
  std::vector<uint32_t> wordOffsets, starts;
  for (const auto& words : j.at("phrases")) {
    // Taken before the phrase's words are added, so it is the index of the first of them. A phrase
    // ends where the next one starts, and the last ends at wordCount.
    starts.push_back(static_cast<uint32_t>(wordOffsets.size()));
    for (const auto& w : words) {
      wordOffsets.push_back(static_cast<uint32_t>(pool.size()));
      pool += w.get<std::string>();
      pool.push_back('\0');
    }
  }
  // The vector goes through a json value only so that heapArray can make the copy; the local
  // vectors vanish on return, while the model needs memory of its own.
  m->wordOffsets = heapArray<uint32_t>(json(wordOffsets));
  m->wordCount = static_cast<uint16_t>(wordOffsets.size());
  m->phraseStarts = heapArray<uint32_t>(json(starts));
  m->phraseCount = static_cast<uint16_t>(starts.size());
  m->poolSize = static_cast<uint32_t>(pool.size());
  m->textPool = static_cast<char*>(memAlloc(std::max<size_t>(pool.size(), 1)));
  std::memcpy(m->textPool, pool.data(), pool.size());
  const json& thresholds = j.at("thresholds");
  if (thresholds.size() != starts.size()) throw std::runtime_error("nnpq/pqiC3: a threshold per phrase");
  m->thresholds = heapArray<uint16_t>(thresholds);
  m->vectorLength = j.value("vector-length", uint16_t{0});
  m->featureCount = j.at("feature-count").get<uint16_t>();
  m->moments = j.at("moments").get<uint16_t>();
  const auto flags = j.at("flags").get<std::vector<uint8_t>>();
  // The copy below writes as many bytes as the list holds into the model's flags field, so the
  // length must be settled first.
  if (flags.size() != 8) throw std::runtime_error("nnpq/pqiC3: eight flags");
  std::copy(flags.begin(), flags.end(), m->flags);
  return m;
}

// A new Object (count 0) from an inline description; record paths are relative to `base`.
CntrObject* inlineObject(const json& j, const std::filesystem::path& base) {
  const std::string name = j.at("container").get<std::string>();
  void* data = nullptr;
  if (name == "nn/descript3") {
    data = wwsearch::testing::buildNames(
        wwsearch::testing::phoneInventory(j.at("phones").get<std::vector<std::string>>()));
  } else if (name == "fcontext/def") {
    auto* d = zeroed<FcontextDef>();
    d->frameDim = j.at("frameDim").get<int32_t>();
    d->left = j.at("left").get<int32_t>();
    d->right = j.at("right").get<int32_t>();
    const json blocks = j.value("blocks", json::array());
    // The default capacity is the larger of the whole context window and the biggest block output.
    // With frameDim 40, left 5 and right 5 the window is 40 * 11 = 440; a block of dimOut 50 and
    // framesOut 10 raises it to 500. The products are formed in 64 bits.
    int64_t capacity = int64_t{d->frameDim} * (d->left + d->right + 1);
    d->blockCount = static_cast<int32_t>(blocks.size());
    d->blocks = static_cast<FcontextPipe*>(memAlloc(std::max<size_t>(blocks.size(), 1) * sizeof(FcontextPipe)));
    for (size_t k = 0; k < blocks.size(); ++k) {
      d->blocks[k] = {blocks[k].at(0).get<int32_t>(), blocks[k].at(1).get<int32_t>(),
                      blocks[k].at(2).get<int32_t>(), blocks[k].at(3).get<int64_t>()};
      capacity = std::max<int64_t>(capacity, int64_t{d->blocks[k].dimOut} * d->blocks[k].framesOut);
    }
    // An explicit "capacity" replaces the computed one altogether, even when it is smaller.
    d->capacity = j.value("capacity", static_cast<int32_t>(capacity));
    data = d;
  } else if (name == "keyed/s16" || name == "keyed/s32") {
    const json& values = j.at("values");
    if (name == "keyed/s16") {
      auto* k = zeroed<KeyedS16>();
      k->key = heapKey(&k->keyLength);
      k->values = heapArray<int16_t>(values);
      k->count = static_cast<uint32_t>(values.size());
      data = k;
    } else {
      auto* k = zeroed<KeyedS32>();
      k->key = heapKey(&k->keyLength);
      k->values = heapArray<int32_t>(values);
      k->count = static_cast<uint32_t>(values.size());
      data = k;
    }
  } else if (name == "arrayS2D") {
    auto* a = zeroed<ArrayS2D>();
    a->dims[0] = j.at("rows").get<uint32_t>();
    a->dims[1] = j.at("columns").get<uint32_t>();
    const json& values = j.at("values");
    // The product is formed as size_t so that large dimensions do not wrap in 32 bits before the
    // comparison. Two rows and three columns need exactly six values, in the order they are
    // listed.
    if (values.size() != size_t{a->dims[0]} * a->dims[1]) throw std::runtime_error("arrayS2D: rows x columns values needed");
    a->length = static_cast<uint32_t>(values.size());
    a->data = heapArray<int16_t>(values);
    data = a;
  } else if (name == "nnpq/pqiC3") {
    data = pqModel(j, base);
  } else {
    throw std::runtime_error("no inline form for " + name + " (give a \"record\" file)");
  }
  CntrObject* object = Cntr_ObjCreate(nullptr, definition(name), data);
  if (object == nullptr) throw std::runtime_error("cannot make " + name);
  return object;
}

CntrObject* recordObject(const std::string& path) {
  // The stream is opened over this string's memory, so the string is declared first: locals are
  // destroyed in reverse order, and the stream goes before the bytes it was given. The returned
  // object is not retained here; pqNets takes a reference itself, and applySetting passes it
  // straight to dfSetObject.
  const std::string bytes = readFile(path);
  Held<ByteStream> stream(wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0));
  wwe::detail::ResultHolder holder;
  CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream.p, nullptr);
  if (object == nullptr) throw std::runtime_error(path + ": " + holder.text());
  return object;
}

// The error text is read from the task given here, which is the bin, even when the failing call
// was made on one of its elements. The text in what says which setting or step it was.
void check(int rc, DataFlow* task, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + ": " + dfErrorDetail(task));
}

// The form of the JSON value chooses the setter. Errors are reported through task, while element
// is the one changed; for the bin's own settings both are the same.
void applySetting(DataFlow* task, DataFlow* element, const std::string& key, const json& value,
                  const std::filesystem::path& base) {
  if (value.is_string()) {
    check(dfSetString(element, key.c_str(), value.get<std::string>().c_str()), task, key);
  } else if (value.is_number()) {
    // JSON does not say whether 16000 is meant as an integer or a double, so the element is asked
    // for the setting's type first. The same 16000 is passed as 16000.0 to a double setting, while
    // 2.5 for an integer setting is cut to 2.
    uint32_t kind = 0, type = 0;
    check(dfSettingInfo(element, key.c_str(), &kind, &type), task, key);
    int rc = type == DF_TYPE_DOUBLE ? dfSetDouble(element, key.c_str(), value.get<double>())
                                    : dfSetInt(element, key.c_str(), value.get<int32_t>());
    // Both setters share this one check, as rc comes from whichever was chosen above.
    check(rc, task, key);
  } else if (value.is_object() && value.contains("record")) {
    std::filesystem::path path = base / value.at("record").get<std::string>();
    check(dfSetObject(element, key.c_str(), recordObject(path.string())), task, key);
  } else if (value.is_object()) {
    check(dfSetObject(element, key.c_str(), inlineObject(value, base)), task, key);
  } else {
    throw std::runtime_error(key + ": a number, a text or an object");
  }
}

// Port index of `port` among the element's inputs or outputs.
uint32_t portIndex(DataFlow* element, int kind, const std::string& port) {
  size_t count = 0;
  const char** names = nullptr;
  if (dfQuery(element, kind, &count, &names) != 0) throw std::runtime_error("cannot list ports");
  Held<void> list(names);
  for (size_t k = 0; k < count; ++k) {
    // Null entries are skipped but still counted, so the result is the position in the element's
    // own port list, which is what a connection needs.
    if (names[k] != nullptr && port == names[k]) return static_cast<uint32_t>(k);
  }
  throw std::runtime_error("no port " + port);
}

void buildModel(const std::string& descriptionPath, const std::string& output) {
  const json d = json::parse(readFile(descriptionPath));
  const std::filesystem::path base = std::filesystem::path(descriptionPath).parent_path();
  DataFlow* created = nullptr;
  if (dfElementNew(nullptr, "dataflow-bin", "task", &created) != 0) throw std::runtime_error("no bin");
  Held<DataFlow> task(created);

  wwe::testing::Graph graph;
  std::map<std::string, uint32_t> elementIndex, inputIndex, outputIndex;
  // An index is the map's size before the name goes in, since C++17 evaluates the right side of an
  // assignment first: ["in", "mask"] gives 0 and 1. These numbers must follow the order of the
  // graph.input calls, so the names have to be distinct.
  for (const auto& name : d.value("inputs", json::array())) {
    inputIndex[name.get<std::string>()] = static_cast<uint32_t>(inputIndex.size());
    graph.input(name.get<std::string>().c_str());
  }
  for (const auto& name : d.value("outputs", json::array())) {
    outputIndex[name.get<std::string>()] = static_cast<uint32_t>(outputIndex.size());
    graph.output(name.get<std::string>().c_str());
  }
  for (const auto& e : d.at("elements")) {
    const std::string name = e.at("name").get<std::string>();
    // Elements count from 1 because element 0 in a connection stands for the bin itself. The first
    // element listed gets 0 + 1 = 1.
    elementIndex[name] = static_cast<uint32_t>(elementIndex.size() + 1);
    graph.element(e.at("type").get<std::string>().c_str(), name.c_str());
  }
  // The port names come from the elements themselves: a first bin without connections.
  check(dfSetObject(task.p, "config", graph.build()), task.p, "elements");
  // Resolves one end of a connection. Text without a dot is a channel of the bin, giving element 0
  // and the channel's index. Otherwise it is split at the first dot, so "am.state-log-prob" is
  // port "state-log-prob" of "am"; an element name cannot contain a dot, a port name can. A source
  // is looked up among the bin's inputs or an element's outputs, a destination the other way
  // round.
  auto end = [&](const std::string& text, bool source, uint32_t* element, uint32_t* port) {
    size_t dot = text.find('.');
    if (dot == std::string::npos) {
      const auto& channels = source ? inputIndex : outputIndex;
      if (channels.count(text) == 0) throw std::runtime_error("no channel " + text);
      *element = 0;
      *port = channels.at(text);
      return;
    }
    const std::string name = text.substr(0, dot);
    if (elementIndex.count(name) == 0) throw std::runtime_error("no element " + name);
    DataFlow* e = nullptr;
    check(dfFind(task.p, name.c_str(), &e), task.p, name);
    *element = elementIndex.at(name);
    *port = portIndex(e, source ? DF_QUERY_OUTPUTS : DF_QUERY_INPUTS, text.substr(dot + 1));
  };
  for (const auto& c : d.value("connections", json::array())) {
    uint32_t se = 0, sp = 0, de = 0, dp = 0;
    end(c.at(0).get<std::string>(), true, &se, &sp);
    end(c.at(1).get<std::string>(), false, &de, &dp);
    graph.connect(se, sp, de, dp);
  }
  // The graph has kept its channels and elements from the first build, so this second
  // configuration is the complete one. Element settings are applied only after it.
  check(dfSetObject(task.p, "config", graph.build()), task.p, "connections");
  for (const auto& m : d.value("maps", json::array())) {
    const std::string name = m.at("name").get<std::string>(), setting = m.at("setting").get<std::string>();
    const json targets = m.value("targets", json::array());
    // A map without targets is still declared, once and with a null target; with targets there is
    // one call for each, all under the same name.
    if (targets.empty()) check(dfSettingMap(task.p, name.c_str(), setting.c_str(), nullptr), task.p, name);
    for (const auto& target : targets) {
      check(dfSettingMap(task.p, name.c_str(), setting.c_str(), target.get<std::string>().c_str()), task.p, name);
    }
  }
  for (const auto& e : d.at("elements")) {
    DataFlow* element = nullptr;
    const std::string name = e.at("name").get<std::string>();
    check(dfFind(task.p, name.c_str(), &element), task.p, name);
    const json settings = e.value("settings", json::object());
    for (const auto& [key, value] : settings.items()) {
      applySetting(task.p, element, key, value, base);
    }
  }
  const json binSettings = d.value("settings", json::object());
  // The maps must be in place by now, because a key here may be a name that only a map defines,
  // such as "rate" in the description above.
  for (const auto& [key, value] : binSettings.items()) applySetting(task.p, task.p, key, value, base);
  // Header texts of the task; a session needs its "task-type".
  json header = d.value("header", json::object());
  if (!header.contains("task-type")) header["task-type"] = "wwe-model";
  for (const auto& [key, value] : header.items()) {
    wwe::testing::header(task.p, key.c_str(), value.get<std::string>().c_str());
  }
  // Initialisation comes after every setting and header and before the save, so a description the
  // engine refuses ends here.
  check(dfInitialize(task.p), task.p, "init");
  Held<ByteStream> sink(wweStreamFromBuffer(4096, 1u << 30));
  check(dfSave(task.p, DF_SAVE_MODEL, sink.p), task.p, "save");
  std::string bytes;
  char piece[65536];
  size_t n = 0;
  while ((n = wweStreamRead(sink.p, piece, 1, sizeof piece)) > 0) bytes.append(piece, n);
  // The output is written only once the whole model has been saved to memory, so a build that
  // fails earlier leaves an existing file untouched.
  writeFile(output, bytes);
}

// The bytes of an input: an .npy array's values or a WAV file's 16-bit samples.
std::string inputBytes(const std::string& path) {
  // The ending is compared exactly, so ".WAV" in capitals is taken for an .npy file.
  if (path.size() > 4 && path.substr(path.size() - 4) == ".wav") {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    if (info.channels != 1) {
      sf_close(f);
      throw std::runtime_error(path + ": mono audio needed");
    }
    std::vector<int16_t> samples(static_cast<size_t>(info.frames));
    // libsndfile converts other sample formats to 16 bits here. With one channel, frames and
    // samples are the same number, and the string is cut to what was really read: 16000 samples
    // give 32000 bytes.
    sf_count_t got = sf_read_short(f, samples.data(), info.frames);
    sf_close(f);
    return std::string(reinterpret_cast<const char*>(samples.data()), static_cast<size_t>(got) * 2);
  }
  tools::NpyArray array;
  std::string error;
  if (!tools::ParseNpy(readFile(path), &array, &error)) throw std::runtime_error(path + ": " + error);
  // Only the raw values are passed on. The array's type and shape are dropped, so the file must
  // already hold the type and order the model's channel expects.
  return array.data;
}

void runModel(const std::string& modelPath, const std::vector<std::string>& inputs,
              const std::vector<std::string>& dumps) {
  WweSession session = nullptr;
  if (wweNew(&session, WWE_VERSION) != WWE_RC_OK) throw std::runtime_error("no session");
  // Releases the session on every way out, including the exceptions thrown below.
  struct Release {
    WweSession s;
    ~Release() { wweRelease(s); }
  } release{session};
  // Reaching the end of the input counts as success, as it is the normal finish for a run over
  // files.
  auto ok = [&](WweRC rc, const char* what) {
    if (rc != WWE_RC_OK && rc != WWE_RC_END_OF_INPUT) {
      throw std::runtime_error(std::string(what) + ": " + wweErrorDetail(session));
    }
  };
  const std::string model = readFile(modelPath);
  ok(wweLoad(session, wweStreamFromMemory(const_cast<char*>(model.data()), model.size(), 0)), "load");
  std::vector<std::string> held;
  // The streams are given pointers into these strings, so the vector must not reallocate while it
  // grows; moving a short string would change its data address.
  held.reserve(inputs.size());
  for (const std::string& in : inputs) {
    size_t eq = in.find('=');
    if (eq == std::string::npos) throw std::runtime_error("--input channel=file");
    held.push_back(inputBytes(in.substr(eq + 1)));
    // The arrow in the key gives the direction: "->in" feeds the channel "in", and "<-out" further
    // down collects from "out".
    std::string key = "->" + in.substr(0, eq);
    ok(wweSetStream(session, key.c_str(), wweStreamFromMemory(held.back().data(), held.back().size(), 0)),
       "input");
  }
  struct Dump {
    std::string path, descr;
    size_t size;
    ByteStream* stream;
  };
  std::vector<Dump> sinks;
  for (const std::string& spec : dumps) {
    size_t eq = spec.find('=');
    if (eq == std::string::npos) throw std::runtime_error("--dump channel=file[:type]");
    std::string path = spec.substr(eq + 1), type = "int16";
    // Whatever follows the last colon is taken as the type. A path that contains a colon itself
    // therefore needs an explicit type after it, or its tail is refused as an unknown one.
    if (size_t colon = path.rfind(':'); colon != std::string::npos) {
      type = path.substr(colon + 1);
      path = path.substr(0, colon);
    }
    // The type only labels the bytes in the .npy header and sets the element size; nothing is
    // converted, so it must match what the channel delivers.
    static const std::map<std::string, std::pair<const char*, size_t>> kTypes = {
        {"int16", {"<i2", 2}}, {"float32", {"<f4", 4}}, {"uint8", {"|u1", 1}}, {"uint32", {"<u4", 4}}};
    if (kTypes.count(type) == 0) throw std::runtime_error("dump types: int16, float32, uint8, uint32");
    // The extra reference is the tool's own: the stream is read after the run and released once
    // its file is written.
    ByteStream* s = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(4096, 1u << 30)));
    sinks.push_back({path, kTypes.at(type).first, kTypes.at(type).second, s});
    std::string key = "<-" + spec.substr(0, eq);
    ok(wweSetStream(session, key.c_str(), s), "dump");
  }
  // The result is kept and checked only after the dumps are written, so a run that fails midway
  // still leaves the output it had produced.
  WweRC rc = wweRun(session);
  for (Dump& d : sinks) {
    tools::NpyArray array;
    array.descr = d.descr;
    char piece[65536];
    size_t n = 0;
    while ((n = wweStreamRead(d.stream, piece, 1, sizeof piece)) > 0) array.data.append(piece, n);
    // Cuts a partial element off the end so that data and shape agree. Ten bytes of float32 become
    // 10 / 4 * 4 = 8 bytes and a shape of 2.
    array.data.resize(array.data.size() / d.size * d.size);
    array.shape = {array.data.size() / d.size};
    writeFile(d.path, tools::WriteNpy(array));
    rcRelease(d.stream);
  }
  ok(rc, "run");
}

// Every spot a post-qualification filter scores, on standard output.
void printPqFeatures(void*, uint32_t phrase, const int16_t* features, uint32_t count, int32_t score) {
  std::string line = "pq " + std::to_string(phrase) + " " + std::to_string(score);
  for (uint32_t k = 0; k < count; ++k) line += " " + std::to_string(features[k]);
  std::cout << line << std::endl;
}

// The runs of a batch file, each line's options as the single run takes them.
void runBatch(const std::string& modelPath, const std::string& list) {
  std::ifstream in(list);
  if (!in) throw std::runtime_error("cannot read " + list);
  std::string line;
  // Numbers count every line from 1, blank ones too, so "batch 3" is the third line of the file.
  // An exception from any line ends the whole batch, and dumps of earlier lines stay written.
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    std::vector<std::string> inputs, dumps;
    for (std::string option, value; words >> option;) {
      // Words are split at white space without quoting, so paths cannot contain spaces. The read
      // of the value comes first, so an option at the end of a line with nothing after it is
      // refused as well.
      if (!(words >> value) || (option != "--input" && option != "--dump")) {
        throw std::runtime_error(list + ":" + std::to_string(number) + ": --input channel=file or --dump channel=file[:type]");
      }
      (option == "--input" ? inputs : dumps).push_back(value);
    }
    // Skips blank lines, and also a line that names no input.
    if (inputs.empty()) continue;
    std::cout << "batch " << number << std::endl;
    runModel(modelPath, inputs, dumps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"wwe-model: builds wake-word models from JSON and runs them"};
  app.require_subcommand(1);
  std::string description, output, model, batch;
  std::vector<std::string> inputs, dumps;
  auto* build = app.add_subcommand("build", "Build a model file from a JSON description");
  build->add_option("description", description)->required();
  build->add_option("-o", output)->required();
  auto* run = app.add_subcommand("run", "Run a model over input files");
  run->add_option("model", model)->required();
  auto* input = run->add_option("--input", inputs);
  run->add_option("--dump", dumps)->needs(input);
  // Since --dump needs --input and --batch excludes it, a batch run cannot take dumps from the
  // command line; they belong in the batch file's lines.
  run->add_option("--batch", batch, "runs, one a line: their --input and --dump options")->excludes(input);
  bool pqFeatures = false;
  run->add_flag("--pq-features", pqFeatures, "print the features and score of every spot a PQ filter scores");
  CLI11_PARSE(app, argc, argv);
  // CLI11 does not require either option by itself, so the case where both are absent is caught
  // here.
  if (*run && inputs.empty() && batch.empty()) {
    std::cerr << "wwe-model run: --input or --batch\n";
    return 1;
  }
  // The whole engine, as the voice thread installs it: a model holds any element type.
  if (wweEngineInstall() != 0) {
    std::cerr << "wwe-model: container definitions refused\n";
    return 1;
  }
  try {
    if (*build) {
      if (dfRegisterAll() != 0) throw std::runtime_error("element types not registered");
      buildModel(description, output);
    } else {
      // The tap is set once, before any session exists, and so covers each run of a batch; the
      // "batch" lines tell their output apart.
      if (pqFeatures) nnPQSetFeatureTap(printPqFeatures, nullptr);
      if (batch.empty()) {
        runModel(model, inputs, dumps);
      } else {
        runBatch(model, batch);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "wwe-model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
