// Models whose search states each have an acoustic output of their own: adapting a net to a
// user's phrase needs one output per state, while a compiled phrase may use one phone state
// twice. Repeated outputs become new outputs right after the real states (the aliases' and
// specials' numbers move up), named after the state they copy, and the deep net's output
// layer gets copies of the repeated units.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/search_internal.h"

namespace {

using wwsearch::copyArray;

constexpr const char* kNewSuffix = ":NEW";

struct Copies {
  SearchModel* search = nullptr;
  Names* names = nullptr;
  CnnC* charNet = nullptr;
  DnnCC* deepNet = nullptr;
  void drop() {
    searchFree(search);
    namesFree(names);
    cnnCFree(charNet);
    dnnFreeC(deepNet);
    *this = Copies{};
  }
};

int checkArguments(const SearchModel* search, const Names* names, const CnnC* charNet, const DnnCC* deepNet,
                   SearchModel** outSearch, Names** outNames, CnnC** outCharNet, DnnCC** outDeepNet,
                   int32_t** outStateMap, uint32_t* outStateCount) {
  if (names == nullptr || search == nullptr || (charNet == nullptr && deepNet == nullptr)) {
    std::printf("called getNewModel() with NULL pointer(s) (1)\n");
    return -1;
  }
  if (outNames == nullptr || outSearch == nullptr || (outCharNet == nullptr && outDeepNet == nullptr)) {
    std::printf("called getNewModel() with NULL pointer(s) (2)\n");
    return -2;
  }
  if (charNet != nullptr && deepNet != nullptr) {
    std::printf("called getNewModel() with two acoustic model inputs\n");
    return -3;
  }
  if (charNet != nullptr && outCharNet == nullptr) {
    std::printf("called getNewModel() with NULL cnn acoustic model output\n");
    return -4;
  }
  if (deepNet != nullptr && outDeepNet == nullptr) {
    std::printf("called getNewModel() with NULL dnn acoustic model output\n");
    return -4;
  }
  if ((outStateMap == nullptr) != (outStateCount == nullptr)) {
    std::printf("called getNewModel() with conflicting input for modelMap\n");
    return -5;
  }
  return 0;
}

// The output a state's model names, or -1 for a state without a valid model.
int32_t outputOfState(const SearchModel* s, uint32_t state) {
  if (s->stateModel == nullptr || s->models == nullptr) return -1;
  const uint16_t m = s->stateModel[state];
  return m < s->modelCount ? s->models[m].outputIndex : -1;
}

// The names state that output `output` stands for: real states are outputs, the specials
// follow the aliases.
uint32_t namesStateOfOutput(const Names* n, uint32_t output) {
  return output < n->realStateCount ? output : output + n->aliasCount;
}

std::string stateName(const Names* n, uint32_t state) {
  const char* name = state < n->stateCount ? namesStateName(n, static_cast<uint16_t>(state)) : nullptr;
  return name != nullptr ? name : std::string();
}

void printCenters(const Names* n) {
  std::printf("ORIGINAL MODEL CENTER STATES:\n");
  for (uint16_t u = 0; u < n->unitCount; ++u) {
    const char* name = namesUnitName(n, u);
    std::printf("center[%s] = %d\n", name != nullptr ? name : "", n->units[u].centerState);
  }
}

// Step 2: the aliases' and specials' numbers in every unit move up by n.
void moveNonRealStates(Names* names, uint32_t oldReal, uint32_t oldStates, uint32_t n, bool verbose) {
  auto move = [&](uint16_t& state, uint16_t unit, const char* what) {
    if (state == NAMES_NONE || state < oldReal || state >= oldStates) return;
    if (verbose) {
      const char* name = namesUnitName(names, unit);
      std::printf("moving phone %d = %s %s from %d by %d\n", unit, name != nullptr ? name : "", what, state, n);
    }
    state = static_cast<uint16_t>(state + n);
  };
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    NamesUnit& unit = names->units[u];
    for (uint16_t k = 0; k < unit.beginCount; ++k) move(unit.beginStates[k], u, "L state");
    move(unit.centerState, u, "center state");
    for (uint16_t k = 0; k < unit.endCount; ++k) move(unit.endStates[k], u, "R state");
    for (uint32_t k = 0; k < unit.tripleCount; ++k) move(unit.tripleStates[k], u, "state");
  }
}

// Step 3: the state names, with the new outputs' names between the real and the other states.
// False when a new output has no state to be named after.
bool renameStates(Names* names, const Names* old, const SearchModel* search, const std::vector<int32_t>& map,
                  uint32_t n, bool verbose) {
  const uint32_t oldReal = old->realStateCount;
  std::vector<std::string> texts;
  for (uint32_t s = 0; s < oldReal; ++s) texts.push_back(stateName(old, s));
  for (uint32_t k = oldReal; k < oldReal + n; ++k) {
    uint32_t sIdx = 0;
    while (sIdx < search->stateCount && map[sIdx] != static_cast<int32_t>(k)) ++sIdx;
    if (sIdx >= search->stateCount) {
      std::printf("sIdx > searchIn->S\n");
      return false;
    }
    std::string base = stateName(old, namesStateOfOutput(old, static_cast<uint32_t>(outputOfState(search, sIdx))));
    if (const size_t at = base.find(kNewSuffix); at != std::string::npos) base.resize(at);
    texts.push_back(base + kNewSuffix + std::to_string(k));
    if (verbose) std::printf("creating name '%s' based on state idx %u\n", texts.back().c_str(), sIdx);
  }
  if (verbose && old->stateCount > oldReal)
    std::printf("first non-real state: '%s' at %u\n", stateName(old, oldReal).c_str(), oldReal);
  size_t nonRealLength = 0;
  for (uint32_t s = oldReal; s < old->stateCount; ++s) {
    texts.push_back(stateName(old, s));
    nonRealLength += texts.back().size() + 1;
  }
  if (verbose) std::printf("nonrealstatenamesLen : %zu\n", nonRealLength);
  std::string pool;
  std::vector<uint32_t> offsets;
  for (const std::string& t : texts) {
    offsets.push_back(static_cast<uint32_t>(pool.size()));
    pool += t;
    pool.push_back('\0');
  }
  memFree(names->stateNameOffsets);
  memFree(names->stateText);
  names->stateNameOffsets = copyArray(offsets.data(), offsets.size());
  names->stateText = copyArray(pool.data(), pool.size());
  names->stateTextSize = static_cast<uint32_t>(pool.size());
  return true;
}

void printNames(const Names* n, const char* which) {
  std::printf("%s Names: S = %d, A = %d, T = %d, E = %d\n", which, n->stateCount, n->realStateCount, n->aliasCount,
              n->specialStateCount);
}

// Step 4: outputs of the search follow the new names; states with a new output get a model
// of their own. Outputs at or above the old real states (the specials) move up by n.
void remapSearch(SearchModel* s, const Names* names, const std::vector<int32_t>& map, uint32_t oldReal, uint32_t n,
                 bool verbose) {
  s->outputCount = static_cast<uint16_t>(names->realStateCount + names->specialStateCount);
  if (s->namesCount > 0 && s->namesCRCs != nullptr) s->namesCRCs[0] = namesCRC(names);
  for (uint16_t m = 0; m < s->modelCount; ++m)
    if (s->models[m].outputIndex >= oldReal) s->models[m].outputIndex = static_cast<uint16_t>(s->models[m].outputIndex + n);
  std::vector<StateModel> models(s->models, s->models + s->modelCount);
  for (uint32_t state = 0; state < s->stateCount; ++state) {
    const int32_t was = outputOfState(s, state);
    if (was < 0 || map[state] == was || static_cast<uint32_t>(was) >= oldReal + n) continue;
    const StateModel& old = models[s->stateModel[state]];
    StateModel fresh{old.minFrames, old.maxFrames, static_cast<uint16_t>(map[state]), 0, old.garbageScore};
    if (verbose)
      std::printf("state needs mapping: %u, modelIdx: %d, model: %d -> %d\n", state, s->stateModel[state], was,
                  map[state]);
    s->stateModel[state] = static_cast<uint16_t>(models.size());
    models.push_back(fresh);
  }
  memFree(s->models);
  s->models = copyArray(models.data(), models.size());
  s->modelCount = static_cast<uint16_t>(models.size());
}

// Step 5: the verification outputs; false when one no longer fits.
bool setVerificationOutputs(SearchModel* s) {
  for (uint16_t m = 0; m < s->modelCount; ++m) {
    StateModel& model = s->models[m];
    uint32_t sv = model.outputIndex;
    if (s->searchFlags & SEARCH_SV_OUTPUTS_AFTER) sv = s->svMode < 0 ? uint32_t{s->outputCount} + model.outputIndex : s->outputCount;
    if (sv > 0xfffd) return false;
    model.svOutputIndex = static_cast<uint16_t>(sv);
  }
  return true;
}

}  // namespace

extern "C" int getModelWithUniqueStates(int verbosity, int unique, const SearchModel* search, const Names* names,
                                        const CnnC* charNet, const DnnCC* deepNet, SearchModel** outSearch,
                                        Names** outNames, CnnC** outCharNet, DnnCC** outDeepNet, int32_t** outStateMap,
                                        uint32_t* outStateCount) {
  if (int rc = checkArguments(search, names, charNet, deepNet, outSearch, outNames, outCharNet, outDeepNet,
                              outStateMap, outStateCount);
      rc != 0)
    return rc;
  const bool verbose = verbosity > 2;
  Copies c;
  c.search = searchClone(search);
  c.names = namesClone(names);
  if (charNet != nullptr) c.charNet = cnnCClone(charNet);
  if (deepNet != nullptr) c.deepNet = dnnCopyC(deepNet);
  if (verbose) printCenters(names);

  std::vector<int32_t> map(search->stateCount, -1);
  std::vector<uint16_t> repeated;
  const uint32_t oldReal = names->realStateCount, oldStates = names->stateCount;
  if (!unique) {
    for (uint32_t s = 0; s < search->stateCount; ++s) map[s] = outputOfState(search, s);
  } else {
    // A search whose outputs lie past the names' outputs cannot be renumbered onto them.
    for (uint16_t m = 0; m < search->modelCount; ++m)
      if (search->models[m].outputIndex >= oldReal + names->specialStateCount) {
        std::printf("search output beyond the names object\n");
        c.drop();
        return -5;
      }
    // Step 1: the first state to use a real output keeps it, later ones get new outputs.
    std::vector<bool> taken(search->outputCount, false);
    uint32_t next = oldReal;
    for (uint32_t s = 0; s < search->stateCount; ++s) {
      const int32_t out = outputOfState(search, s);
      if (out < 0 || static_cast<uint32_t>(out) >= oldReal) {
        map[s] = out;  // no model, or a special output: not the net's own units
        continue;
      }
      if (static_cast<uint32_t>(out) < taken.size() && !taken[out]) {
        taken[out] = true;
        map[s] = out;
        continue;
      }
      map[s] = static_cast<int32_t>(next++);
      repeated.push_back(static_cast<uint16_t>(out));
    }
    const auto n = static_cast<uint32_t>(repeated.size());
    for (uint32_t s = 0; s < search->stateCount; ++s)
      if (map[s] >= static_cast<int32_t>(oldReal) && outputOfState(search, s) >= static_cast<int32_t>(oldReal))
        map[s] += static_cast<int32_t>(n);  // the specials move up with the names
    if (verbose) {
      std::printf("OLD NUM MODEL: %d\n", search->modelCount);
      std::printf("NEW NUM MODEL: %u\n", search->modelCount + n);
      for (uint32_t s = 0; s < search->stateCount; ++s)
        std::printf("state %2u : model %2d  newModel %2d\n", s, outputOfState(search, s), map[s]);
      printNames(names, "Old");
      std::printf("non real states: %u\n", oldStates - oldReal);
    }
    if (oldStates + n > 0xffffu || c.search->outputCount + n > 0xffffu) {
      c.drop();
      return -5;
    }
    // Step 2 and 3: the names.
    c.names->realStateCount = static_cast<uint16_t>(oldReal + n);
    c.names->stateCount = static_cast<uint16_t>(oldStates + n);
    moveNonRealStates(c.names, oldReal, oldStates, n, verbose);
    if (!renameStates(c.names, names, search, map, n, verbose)) {
      c.drop();
      return -5;
    }
    if (verbose) {
      printNames(c.names, "New");
      std::printf("New Names:\n");
      for (uint32_t s = 0; s < c.names->stateCount; ++s) std::printf("\t%u : %s\n", s, stateName(c.names, s).c_str());
    }
    // Steps 4 and 5: the search.
    remapSearch(c.search, c.names, map, oldReal, n, verbose);
    if (!setVerificationOutputs(c.search)) {
      std::printf("verification outputs beyond the output range\n");
      c.drop();
      return -5;
    }
    // Step 6: the net.
    if (c.charNet != nullptr) {
      std::printf("ERROR: netC code not yet implemented\n");
      c.drop();
      return -6;
    }
    if (n > 0) {
      if (verbose) {
        std::printf("duplicating nodes: ");
        for (uint16_t k : repeated) std::printf("%d ", k);
        std::printf("\n");
      }
      if (int rc = dnnAppendOutputs(c.deepNet, repeated.data(), n); rc != 0) {
        c.drop();
        return rc;
      }
    }
  }
  if (outStateMap != nullptr) {
    *outStateMap = map.empty() ? nullptr : copyArray(map.data(), map.size());
    *outStateCount = search->stateCount;
  }
  *outSearch = c.search;
  *outNames = c.names;
  if (outCharNet != nullptr) *outCharNet = nullptr;  // a char net is never handed back
  if (outDeepNet != nullptr) *outDeepNet = c.deepNet;
  if (outDeepNet == nullptr) dnnFreeC(c.deepNet);
  cnnCFree(c.charNet);
  return 0;
}
