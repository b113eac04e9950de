#include "wakeword/search/testing/search_testing.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"

namespace wwsearch::testing {
namespace {

template <typename T>
T* heapCopy(const std::vector<T>& values) {
  if (values.empty()) return nullptr;
  T* copy = static_cast<T*>(memAlloc(sizeof(T) * values.size()));
  std::memcpy(copy, values.data(), sizeof(T) * values.size());
  return copy;
}

uint32_t addText(std::vector<char>& pool, const std::string& text) {
  const auto offset = static_cast<uint32_t>(pool.size());
  pool.insert(pool.end(), text.begin(), text.end());
  pool.push_back('\0');
  return offset;
}

}  // namespace

Names* buildNames(const NamesSpec& spec) {
  auto* names = static_cast<Names*>(memAlloc(sizeof(Names)));
  std::memset(names, 0, sizeof(Names));
  std::vector<char> unitText, stateText;
  std::vector<NamesUnit> units;
  names->pauseUnit = NAMES_NONE;
  for (const UnitSpec& u : spec.units) {
    NamesUnit unit{};
    unit.nameOffset = addText(unitText, u.name);
    unit.centerState = u.center;
    unit.minDurationMs = u.minMs;
    unit.maxDurationMs = u.maxMs;
    unit.beginCount = static_cast<uint16_t>(u.begins.size());
    unit.endCount = static_cast<uint16_t>(u.ends.size());
    unit.beginStates = heapCopy(u.begins);
    unit.endStates = heapCopy(u.ends);
    unit.contextPositions = u.positions;
    unit.tripleCount = static_cast<uint32_t>(u.triples.size());
    unit.tripleStates = heapCopy(u.triples);
    if (u.name == ".pau") names->pauseUnit = static_cast<uint16_t>(units.size());
    units.push_back(unit);
  }
  std::vector<NamesCategory> categories;
  for (const CategorySpec& c : spec.categories)
    categories.push_back({addText(unitText, c.name), c.unit, c.minMs, c.maxMs});
  std::vector<uint32_t> offsets;
  for (const std::string& s : spec.states) offsets.push_back(addText(stateText, s));
  names->unitCount = static_cast<uint16_t>(units.size());
  names->units = heapCopy(units);
  names->categoryCount = static_cast<uint16_t>(categories.size());
  names->categories = heapCopy(categories);
  names->unitTextSize = static_cast<uint32_t>(unitText.size());
  names->unitText = heapCopy(unitText);
  names->stateCount = static_cast<uint16_t>(offsets.size());
  names->stateNameOffsets = heapCopy(offsets);
  names->stateTextSize = static_cast<uint32_t>(stateText.size());
  names->stateText = heapCopy(stateText);
  names->aliasCount = static_cast<uint16_t>(spec.aliases.size());
  names->aliasBase = heapCopy(spec.aliases);
  names->specialStateCount = spec.specials;
  names->realStateCount = static_cast<uint16_t>(offsets.size() - spec.aliases.size() - spec.specials);
  return names;
}

NamesSpec phoneInventory(const std::vector<std::string>& phones) {
  NamesSpec spec;
  std::vector<std::string> all = phones;
  all.push_back(".pau");
  for (const std::string& p : all) {
    UnitSpec unit;
    unit.name = p;
    unit.center = static_cast<uint16_t>(spec.states.size());
    unit.minMs = 30;
    unit.maxMs = 120;
    spec.states.push_back(p + "-C");
    spec.units.push_back(unit);
  }
  for (const char* special : {".garbage", ".any", ".nota"}) {
    UnitSpec unit;
    unit.name = special;
    unit.center = static_cast<uint16_t>(spec.states.size());
    spec.states.push_back(special);
    spec.units.push_back(unit);
  }
  return spec;
}

SearchModel* buildSearch(const SearchSpec& spec) {
  auto* m = static_cast<SearchModel*>(memAlloc(sizeof(SearchModel)));
  std::memset(m, 0, sizeof(SearchModel));
  const auto n = static_cast<uint32_t>(spec.states.size());
  std::vector<std::vector<uint32_t>> predecessors(n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t s : spec.states[i].successors) predecessors[s].push_back(i);
  std::vector<uint32_t> transitions, index;
  std::vector<uint16_t> successorCount, predecessorCount, stateModel;
  for (uint32_t i = 0; i < n; ++i) {
    const StateSpec& state = spec.states[i];
    uint32_t start = static_cast<uint32_t>(transitions.size());
    if (state.garbageEdge) start |= SEARCH_TRANSITION_GARBAGE;
    if (state.verify) start |= SEARCH_TRANSITION_SV;
    index.push_back(start);
    transitions.insert(transitions.end(), predecessors[i].begin(), predecessors[i].end());
    for (uint32_t s : state.successors) transitions.push_back(s);
    for (uint32_t label : state.labels) transitions.push_back(n + label);
    predecessorCount.push_back(static_cast<uint16_t>(predecessors[i].size()));
    successorCount.push_back(static_cast<uint16_t>(state.successors.size() + state.labels.size()));
    stateModel.push_back(state.model);
  }
  std::vector<char> labelText;
  std::vector<uint32_t> labelOffsets;
  for (const std::string& w : spec.words) labelOffsets.push_back(addText(labelText, w));
  for (const std::string& p : spec.phones) labelOffsets.push_back(addText(labelText, p));

  m->modelCount = static_cast<uint16_t>(spec.models.size());
  m->models = heapCopy(spec.models);
  m->startCount = static_cast<uint16_t>(spec.starts.size());
  m->startStates = heapCopy(spec.starts);
  m->finalCount = static_cast<uint16_t>(spec.finals.size());
  m->finalStates = heapCopy(spec.finals);
  m->entryScoreCount = static_cast<uint16_t>(spec.entryScores.size());
  m->entryScores = heapCopy(spec.entryScores);
  m->durationWeightCount = static_cast<uint16_t>(spec.durationWeights.size());
  m->durationWeights = heapCopy(spec.durationWeights);
  m->wordGroupCount = static_cast<uint16_t>(spec.wordGroups.size());
  m->wordGroups = heapCopy(spec.wordGroups);
  m->labelCount = static_cast<uint16_t>(labelOffsets.size());
  m->wordCount = static_cast<uint16_t>(spec.words.size());
  m->labelOffsets = heapCopy(labelOffsets);
  m->labelTextSize = static_cast<uint32_t>(labelText.size());
  m->labelText = heapCopy(labelText);
  m->outputCount = spec.outputCount;
  m->namesCount = 1;
  m->namesFirstOutput = heapCopy(std::vector<uint16_t>{0});
  m->namesCRCs = heapCopy(std::vector<uint32_t>{spec.namesCRC});
  m->stateCount = n;
  m->loopStateCount = spec.loopStates;
  m->transitionCount = static_cast<uint32_t>(transitions.size());
  m->transitions = heapCopy(transitions);
  m->transitionIndex = heapCopy(index);
  m->successorCount = heapCopy(successorCount);
  m->predecessorCount = heapCopy(predecessorCount);
  m->stateModel = heapCopy(stateModel);
  m->framePeriodMs = spec.framePeriodMs;
  m->searchFlags = spec.flags;
  m->svMode = -1;
  m->poolSizeHint = spec.poolSizeHint;
  return m;
}

SearchSpec chainSpec(uint32_t length, uint16_t outputs, bool continuous) {
  SearchSpec spec;
  spec.outputCount = static_cast<uint16_t>(outputs + 3);
  for (uint16_t o = 0; o < outputs; ++o) spec.models.push_back({1, 255, o, o, 0});
  spec.words = {"word"};
  for (uint32_t i = 0; i < length; ++i) {
    StateSpec state;
    state.model = static_cast<uint16_t>((length - 1 - i) % outputs);
    if (i > 0) state.successors.push_back(i - 1);
    if (i == 0) state.labels.push_back(0);
    spec.states.push_back(state);
  }
  spec.starts = {length - 1};
  spec.finals = {0};
  if (continuous) spec.entryScores = {0};
  return spec;
}

SearchSpec randomSpec(uint32_t states, uint16_t outputs, uint32_t seed, bool continuous) {
  std::mt19937 random(seed);
  SearchSpec spec;
  spec.outputCount = static_cast<uint16_t>(outputs + 3);
  const uint16_t models = std::min<uint16_t>(outputs, 64);
  for (uint16_t k = 0; k < models; ++k)
    spec.models.push_back({1, 255, static_cast<uint16_t>(random() % outputs), 0, 0});
  for (StateModel& model : spec.models) model.svOutputIndex = model.outputIndex;
  spec.words = {"alpha", "beta", "gamma"};
  spec.phones = {"aa", "bb", "cc", "dd"};
  const uint32_t words = static_cast<uint32_t>(spec.words.size());
  for (uint32_t i = 0; i < states; ++i) {
    StateSpec state;
    state.model = static_cast<uint16_t>(random() % models);
    if (i > 0) {
      const uint32_t fan = 1 + random() % 3;
      for (uint32_t k = 0; k < fan; ++k) {
        const uint32_t s = i - 1 - random() % std::min<uint32_t>(i, 4);
        if (std::find(state.successors.begin(), state.successors.end(), s) == state.successors.end())
          state.successors.push_back(s);
      }
      if (random() % 5 == 0) state.labels.push_back(words + random() % 4);
      if (random() % 9 == 0) state.labels.push_back(random() % words);
    } else {
      state.labels.push_back(words);
      state.labels.push_back(0);
    }
    spec.states.push_back(state);
  }
  spec.finals = {0};
  spec.starts = {states - 1};
  if (continuous) spec.entryScores.assign(spec.starts.size(), 0);
  return spec;
}

std::string packRecord(const char* type, const void* data) {
  wweSearchInstall();
  const Cntr_Def* def = nullptr;
  uint32_t size = 0;
  if (Cntr_DefFind(nullptr, type, &def) != 0 || Cntr_PackedSize(nullptr, def, data, &size) != 0) return {};
  const std::string name = type;
  const uint32_t length = static_cast<uint32_t>(name.size() + 2 + size);
  std::string bytes;
  for (int k = 0; k < 4; ++k) bytes += static_cast<char>(length >> (24 - 8 * k));
  bytes += name;
  bytes += '\0';
  bytes += '\n';
  const size_t head = bytes.size();
  bytes.resize(head + size);
  size_t index = 0;
  if (Cntr_Pack(nullptr, def, data, &bytes[head], &index) != 0) return {};
  return bytes;
}

std::vector<StoredObject> readRecords(const std::string& bytes) {
  wweSearchInstall();
  std::vector<StoredObject> objects;
  std::string copy = bytes;
  auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(copy.data(), copy.size(), 0)));
  GS_Result* holder = GS_ResultNew();
  for (;;) {
    CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
    if (object == nullptr) break;
    rcRetain(object);
    StoredObject stored;
    stored.type = Cntr_DefName(object->def);
    if (stored.type != "nn/descript3" && stored.type != "usearch/searchfC16" &&
        stored.type != "usearch/searchfC15") {
      rcRelease(object);  // another layer's record: not ours to use
      continue;
    }
    stored.data = object->data;
    object->data = nullptr;
    rcRelease(object);
    if (stored.data == nullptr) break;
    objects.push_back(stored);
  }
  GS_ResultFree(holder);
  rcRelease(stream);
  return objects;
}

void freeStored(StoredObject& object) {
  if (object.type == "nn/descript3") namesFree(static_cast<Names*>(object.data));
  else if (object.type == "usearch/searchfC16") searchFree(static_cast<SearchModel*>(object.data));
  else if (object.type == "usearch/searchfC15") searchfC15Free(static_cast<SearchModelC15*>(object.data));
  object.data = nullptr;
}

}  // namespace wwsearch::testing
