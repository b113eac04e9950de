// Search models: copies, the conversion of the old stored version, queries, and the check of a
// stored model; the compiler's error holder.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/search/search_internal.h"

using wwsearch::copyArray;
using wwsearch::fail;
using wwsearch::textAt;

namespace {

// Copies, converts, frees, queries and validates search models, whose states form a graph packed
// into one shared transitions array. For each state, transitionIndex gives the start of its
// predecessor list, with its successor list directly behind; a count of SEARCH_LIST_IMPLICIT means
// that nothing is stored and the neighbour is the adjacent state. A successor entry at or above
// stateCount is a label marker, and the labels below wordCount are words. The queries index these
// arrays without range checks, so they depend on the rules that searchValidate enforces. Copies
// own all their arrays and are released through the matching free function.
template <typename To, typename From>
void copyC15Fields(To* destination, const From* source) {
  // Scalars first (one structure copy of the shared prefix), then every array duplicated.
  std::memcpy(static_cast<void*>(destination), static_cast<const void*>(source),
              offsetof(SearchModelC15, svMode) + sizeof(source->svMode));
  // After the structure copy the destination still points at the source's arrays. Each assignment
  // from here on replaces one such pointer with an owned copy, or null for a zero count; an array
  // missed here would be shared and then freed by both models.
  destination->namesFirstOutput = copyArray(source->namesFirstOutput, source->namesCount);
  destination->namesCRCs = copyArray(source->namesCRCs, source->namesCount);
  destination->models = copyArray(source->models, source->modelCount);
  destination->labelOffsets = copyArray(source->labelOffsets, source->labelCount);
  destination->labelText = copyArray(source->labelText, source->labelTextSize);
  destination->stateModel = copyArray(source->stateModel, source->stateCount);
  destination->successorCount = copyArray(source->successorCount, source->stateCount);
  destination->predecessorCount = copyArray(source->predecessorCount, source->stateCount);
  destination->transitionIndex = copyArray(source->transitionIndex, source->stateCount);
  destination->transitions = copyArray(source->transitions, source->transitionCount);
  destination->startStates = copyArray(source->startStates, source->startCount);
  destination->finalStates = copyArray(source->finalStates, source->finalCount);
  destination->entryScores = copyArray(source->entryScores, source->entryScoreCount);
  destination->durationWeights = copyArray(source->durationWeights, source->durationWeightCount);
  destination->scoreFloors = copyArray(source->scoreFloors, source->scoreFloorCount);
  destination->languageModel = copyArray(source->languageModel, source->languageModelSize);
  destination->wordGroups = copyArray(source->wordGroups, source->wordGroupCount);
}

// Works for both versions because they share these member names. Only the arrays are released: the
// structure itself stays allocated and its pointers keep their old values, so it must not be used
// or freed this way again before being refilled.
template <typename Model>
void freeC15Fields(Model* model) {
  // Has to list the same arrays that copyC15Fields duplicates; a new array member needs an entry
  // in both places.
  void* arrays[] = {model->namesFirstOutput, model->namesCRCs,      model->models,
                    model->labelOffsets,     model->labelText,      model->stateModel,
                    model->successorCount,   model->predecessorCount, model->transitionIndex,
                    model->transitions,      model->startStates,    model->finalStates,
                    model->entryScores,      model->durationWeights, model->scoreFloors,
                    model->languageModel,    model->wordGroups};
  for (void* block : arrays) memFree(block);
}

// Successor entries of state i, and of its label markers.
struct Lists {
  // Borrowed, so the model must outlive this helper.
  const SearchModel* m;
  // Predecessors are stored first, so their count is skipped. With a start of 50 and 3
  // predecessors the successors begin at 53; with an implicit predecessor list nothing is stored
  // and they begin at 50. The result is meaningful only when the successor list itself is
  // explicit.
  uint32_t succBegin(uint32_t i) const {
    const uint32_t start = m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
    return m->predecessorCount[i] == SEARCH_LIST_IMPLICIT ? start : start + m->predecessorCount[i];
  }
};

}  // namespace

extern "C" {

// Overwrites the destination without releasing anything, so arrays it already owns must be freed
// beforehand. Source and destination must be different objects.
void searchCopyInto(SearchModel* destination, const SearchModel* source) {
  copyC15Fields(destination, source);
  // These members are not part of the old version, so the shared copy does not carry them over.
  destination->poolSizeHint = source->poolSizeHint;
  destination->nonKeywordMean = source->nonKeywordMean;
  destination->keywordMean = source->keywordMean;
  destination->keywordDeviation = source->keywordDeviation;
  destination->keywordPrior = source->keywordPrior;
}

// The caller owns the result and releases it with searchFree. A null model gives null.
SearchModel* searchClone(const SearchModel* model) {
  if (model == nullptr) return nullptr;
  auto* copy = static_cast<SearchModel*>(memAlloc(sizeof(SearchModel)));
  searchCopyInto(copy, model);
  return copy;
}

// Builds a separate model and leaves the old one untouched, so the caller still has to free both.
SearchModel* convertSearchfC15(const SearchModelC15* old) {
  if (old == nullptr) return nullptr;
  auto* model = static_cast<SearchModel*>(memAlloc(sizeof(SearchModel)));
  // Gives the members that the old version lacks, from poolSizeHint to keywordPrior, a defined
  // value of zero.
  std::memset(model, 0, sizeof(SearchModel));
  copyC15Fields(model, old);
  return model;
}

SearchModelC15* searchfC15Clone(const SearchModelC15* old) {
  if (old == nullptr) return nullptr;
  auto* copy = static_cast<SearchModelC15*>(memAlloc(sizeof(SearchModelC15)));
  copyC15Fields(copy, old);
  // Keeps models non-null in the clone even when modelCount is 0. The count stays 0, so a later
  // copy or conversion, which goes by the count, yields null again.
  if (copy->models == nullptr) copy->models = static_cast<StateModel*>(memAlloc(sizeof(StateModel)));
  return copy;
}

void searchFreeContents(SearchModel* model) {
  if (model != nullptr) freeC15Fields(model);
}
// The contents go first because the array pointers are read from the structure that is freed next.
void searchFree(SearchModel* model) {
  searchFreeContents(model);
  memFree(model);
}
void searchfC15FreeContents(SearchModelC15* model) {
  if (model != nullptr) freeC15Fields(model);
}
void searchfC15Free(SearchModelC15* model) {
  searchfC15FreeContents(model);
  memFree(model);
}

// The text belongs to the model, or is a literal for a label out of range, so the caller must not
// free it and must not keep it longer than the model.
const char* searchLabel(const SearchModel* model, uint32_t label) {
  if (label >= model->labelCount) return "dummy";
  return model->labelText + model->labelOffsets[label];
}

// Finds the largest number of items along any path from a start state, using one pass in index
// order. Level 0 counts word markers, level 1 the markers of other labels, and higher levels count
// states with an explicit successor list. A model without states gives 1 for level 0 and 0
// otherwise.
uint32_t searchLevelCapacity(const SearchModel* m, int level) {
  if (m == nullptr || m->stateCount == 0) return level == 0 ? 1 : 0;
  std::vector<uint32_t> capacity(m->stateCount, 0);
  const Lists lists{m};
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) {
      // The only successor is the state before, and an implicit list holds no markers, so its
      // value carries over unchanged. State 0 can't get here in a validated model.
      capacity[i] = capacity[i - 1];
      continue;
    }
    uint32_t best = 0, markers = 0;
    const uint32_t begin = lists.succBegin(i);
    for (uint32_t k = 0; k < m->successorCount[i]; ++k) {
      const uint32_t s = m->transitions[begin + k];
      if (s < m->stateCount) {
        // Successors normally have lower indexes, so their capacity is final by now. A loop state
        // may point at itself or higher, where the value is still 0, so loops don't inflate the
        // result.
        best = std::max(best, capacity[s]);
      } else if ((level == 0 && s - m->stateCount < m->wordCount) ||
                 (level == 1 && s - m->stateCount >= m->wordCount)) {
        // With 10 states and 3 words, entry 11 is word 1 and counts at level 0, while entry 14 is
        // label 4 and counts at level 1.
        ++markers;
      }
    }
    capacity[i] = best + (level >= 2 ? 1 : markers);
  }
  uint32_t result = 0;
  for (uint16_t k = 0; k < m->startCount; ++k)
    result = std::max(result, capacity[m->startStates[k]]);
  return result + (level == 0 ? 1 : 0);
}

// Returns the last index whose boundary is at or below the value, assuming ascending boundaries.
// For {0, 40, 90}, 39 gives 0, 40 gives 1 and 200 gives 2. With equal boundaries the later one
// wins, and a count of 1 or less gives 0 without reading the array.
int searchFindInterval(const uint16_t* boundaries, int count, uint32_t value) {
  if (count <= 1 || value < boundaries[1]) return 0;
  int index = 0;
  for (int i = 0; i < count; ++i)
    if (boundaries[i] <= value) index = i;
  return index;
}

// Moves the model from one names object to another by matching state names, since the same state
// can have a different index in each. Only the first names CRC is replaced.
int searchSetNames(SearchModel* model, const Names* oldNames, const Names* newNames) {
  if (model->namesCRCs != nullptr && model->namesCount > 0) model->namesCRCs[0] = namesCRC(newNames);
  const uint32_t newOutputs = uint32_t{newNames->realStateCount} + newNames->specialStateCount;
  for (uint16_t k = 0; k < model->modelCount; ++k) {
    StateModel& state = model->models[k];
    const uint16_t oldOutput = state.outputIndex;
    const char* name = namesStateName(oldNames, oldOutput);
    if (name != nullptr) {
      const uint16_t found = namesIndexOf(newNames, name);
      // A name that the new object doesn't have leaves the output index as it was.
      if (found < newNames->stateCount) state.outputIndex = found;
    }
    // An index below the old output count follows the remapped output. One at or above it keeps
    // its distance from the end of the outputs: going from 100 to 120 outputs turns 105 into 125.
    if (state.svOutputIndex < model->outputCount)
      state.svOutputIndex = state.outputIndex;
    else
      state.svOutputIndex = static_cast<uint16_t>(newOutputs - model->outputCount + state.svOutputIndex);
  }
  // Updated only after the loop, which compares against the old count and shifts by it.
  model->outputCount = static_cast<uint16_t>(newOutputs);
  return 0;
}

// The first state whose successor list holds the marker of label `label`, or stateCount.
static uint32_t stateEndingLabel(const SearchModel* m, uint32_t label) {
  const Lists lists{m};
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    // An implicit list stands for the previous state alone, so it can't hold a marker.
    if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) continue;
    const uint32_t begin = lists.succBegin(i);
    for (uint32_t k = 0; k < m->successorCount[i]; ++k)
      if (m->transitions[begin + k] == m->stateCount + label) return i;
  }
  return m->stateCount;
}

static bool isFinal(const SearchModel* m, uint32_t state) {
  for (uint16_t k = 0; k < m->finalCount; ++k)
    if (m->finalStates[k] == state) return true;
  return false;
}

// The ID is the word's position among those whose marker sits in a final state; other words don't
// use up a number. If words 0, 2 and 3 qualify, word 3 gets ID 2. A null or unmatched word still
// returns 0 but leaves *out untouched, so callers should set it beforehand.
int mapWordStrToWordIDuser(const SearchModel* model, const char* word, int* out) {
  if (model == nullptr) {
    std::printf("Error in mapWordStrToWordIDuser : search is NULL\n");
    return -1;
  }
  if (model->wordCount == 0) {
    std::printf("Error in mapWordStrToWordIDuser : search has no word markup");
    return -1;
  }
  int met = 0;
  for (uint16_t w = 0; w < model->wordCount; ++w) {
    const uint32_t state = stateEndingLabel(model, w);
    if (state >= model->stateCount || !isFinal(model, state)) continue;
    if (word != nullptr && std::strcmp(searchLabel(model, w), word) == 0) {
      *out = met;
      // The first match wins when several qualifying words share a text.
      break;
    }
    ++met;
  }
  return 0;
}

// Takes an ID numbered as in mapWordStrToWordIDuser and gives the word's position among the
// verified ones. *out becomes -1 for a word without its own verification output and -2 for an
// unknown ID. If the first and third of three words are verified, IDs 0, 1 and 2 give 0, -1 and 1.
int mapWordToNnsvIdx(const SearchModel* model, int wordId, int* out) {
  if (model == nullptr) {
    std::printf("Error in mapWordToNnsvIdx : search is NULL\n");
    return -1;
  }
  if (model->wordCount == 0) {
    std::printf("Error in mapWordToNnsvIdx : search has no word markup");
    return -1;
  }
  int id = 0, verification = 0;
  *out = -2;
  for (uint16_t w = 0; w < model->wordCount; ++w) {
    const uint32_t state = stateEndingLabel(model, w);
    if (state >= model->stateCount || !isFinal(model, state)) continue;
    const StateModel& sm = model->models[model->stateModel[state]];
    // A separate verification output is recognised by its index differing from the ordinary
    // output; searchSetNames keeps the two equal for the rest.
    const bool verifies = sm.svOutputIndex != sm.outputIndex;
    if (id == wordId) {
      *out = verifies ? verification : -1;
      return 0;
    }
    ++id;
    verification += verifies;
  }
  return 0;
}

// Returns 0 for a usable model, or 1 with the first problem found in `why`. The order matters:
// array presence is settled first, so that the later loops can index up to each count.
int searchValidate(const SearchModel* m, char* why, size_t n) {
  if (m == nullptr) return fail(why, n, "no search model");
  struct Need { const void* array; uint64_t count; const char* name; };
  const Need arrays[] = {
      {m->namesFirstOutput, m->namesCount, "names boundaries"},
      {m->namesCRCs, m->namesCount, "names CRCs"},
      {m->models, m->modelCount, "models"},
      {m->labelOffsets, m->labelCount, "label offsets"},
      {m->labelText, m->labelTextSize, "label text"},
      {m->stateModel, m->stateCount, "state models"},
      {m->successorCount, m->stateCount, "successor counts"},
      {m->predecessorCount, m->stateCount, "predecessor counts"},
      {m->transitionIndex, m->stateCount, "transition index"},
      {m->transitions, m->transitionCount, "transitions"},
      {m->startStates, m->startCount, "start states"},
      {m->finalStates, m->finalCount, "final states"},
      {m->entryScores, m->entryScoreCount, "entry scores"},
      {m->durationWeights, m->durationWeightCount, "duration weights"},
      {m->scoreFloors, m->scoreFloorCount, "score floors"},
      {m->languageModel, m->languageModelSize, "language model"},
      {m->wordGroups, m->wordGroupCount, "word groups"},
  };
  for (const Need& need : arrays)
    if ((need.count != 0) != (need.array != nullptr))
      return fail(why, n, "%s disagree with their count", need.name);
  // This array and the next three are optional, but when present they need exactly one element per
  // start state, final state, word or state.
  if (m->entryScoreCount != 0 && m->entryScoreCount != m->startCount)
    return fail(why, n, "%u entry scores for %u start states", m->entryScoreCount, m->startCount);
  if (m->durationWeightCount != 0 && m->durationWeightCount != m->finalCount)
    return fail(why, n, "%u duration weights for %u final states", m->durationWeightCount, m->finalCount);
  if (m->wordGroupCount != 0 && m->wordGroupCount != m->wordCount)
    return fail(why, n, "%u word groups for %u words", m->wordGroupCount, m->wordCount);
  if (m->scoreFloorCount != 0 && m->scoreFloorCount != m->stateCount)
    return fail(why, n, "%u score floors for %u states", m->scoreFloorCount, m->stateCount);
  if (m->wordCount > m->labelCount) return fail(why, n, "more words than labels");
  if (m->outputCount < 3) return fail(why, n, "fewer than three outputs");
  // The upper limit also keeps stateCount plus any 16-bit label number well inside 32 bits, so
  // marker values can't wrap.
  if (m->stateCount == 0 || m->stateCount > 0xffffff || m->loopStateCount > m->stateCount)
    return fail(why, n, "state counts out of range");
  if (m->transitionCount > SEARCH_TRANSITION_START_MASK) return fail(why, n, "too many transitions");
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(m->framePeriodMs > 0.0f && m->framePeriodMs < 10000.0f))
    return fail(why, n, "frame period out of range");
  for (uint16_t k = 0; k < m->namesCount; ++k)
    if ((k == 0 && m->namesFirstOutput[0] != 0) ||
        (k > 0 && m->namesFirstOutput[k] < m->namesFirstOutput[k - 1]) ||
        m->namesFirstOutput[k] >= m->outputCount)
      return fail(why, n, "names boundaries out of order");
  // The verification index may exceed outputCount, because searchSetNames treats such values as
  // outputs of their own.
  for (uint16_t k = 0; k < m->modelCount; ++k)
    if (m->models[k].outputIndex >= m->outputCount || m->models[k].svOutputIndex > 0xfffd)
      return fail(why, n, "model %u output out of range", k);
  for (uint16_t k = 0; k < m->labelCount; ++k)
    if (!textAt(m->labelText, m->labelTextSize, m->labelOffsets[k]))
      return fail(why, n, "label %u outside the label text", k);
  for (uint16_t k = 0; k < m->wordGroupCount; ++k)
    if (m->wordGroups[k] >= m->wordCount) return fail(why, n, "word group %u out of range", k);
  for (uint16_t k = 0; k < m->startCount; ++k)
    if (m->startStates[k] >= m->stateCount) return fail(why, n, "start state %u out of range", k);
  for (uint16_t k = 0; k < m->finalCount; ++k)
    if (m->finalStates[k] >= m->stateCount) return fail(why, n, "final state %u out of range", k);
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    if (m->stateModel[i] >= m->modelCount) return fail(why, n, "state %u model out of range", i);
    const bool succImplicit = m->successorCount[i] == SEARCH_LIST_IMPLICIT;
    const bool predImplicit = m->predecessorCount[i] == SEARCH_LIST_IMPLICIT;
    // An implicit successor is state i - 1 and an implicit predecessor is i + 1, so the first and
    // last state respectively can't have one.
    if ((succImplicit && i == 0) || (predImplicit && i + 1 == m->stateCount))
      return fail(why, n, "state %u has an implicit neighbour outside the model", i);
    const uint64_t start = m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
    const uint64_t listed = (predImplicit ? 0 : m->predecessorCount[i]) +
                            uint64_t{succImplicit ? 0u : m->successorCount[i]};
    // Must pass before the lists are read below. The sum is 64 bits wide, so large counts can't
    // wrap around and slip under the limit.
    if (start + listed > m->transitionCount)
      return fail(why, n, "state %u lists run past the transitions", i);
    for (uint32_t k = 0; !predImplicit && k < m->predecessorCount[i]; ++k)
      if (m->transitions[start + k] >= m->stateCount)
        return fail(why, n, "state %u predecessor out of range", i);
    const uint32_t succ = static_cast<uint32_t>(start) + (predImplicit ? 0 : m->predecessorCount[i]);
    for (uint32_t k = 0; !succImplicit && k < m->successorCount[i]; ++k) {
      const uint32_t s = m->transitions[succ + k];
      // Unlike predecessors, successors may also be label markers: with 10 states and 4 labels,
      // entries up to 13 are accepted.
      if (s >= uint64_t{m->stateCount} + m->labelCount)
        return fail(why, n, "state %u successor out of range", i);
      // Successors come before their state (one pass in index order), except from loop states.
      if (s < m->stateCount && s >= i && i >= m->loopStateCount)
        return fail(why, n, "state %u successor %u does not come before it", i, s);
    }
  }
  return 0;
}

void compileErrorClear(CompileError* error) {
  if (error == nullptr) return;
  error->code = 0;
  error->text[0] = '\0';
}

// Text too long for the buffer is cut off, and a formatting failure leaves it empty; the code is
// stored in either case.
void compileErrorSet(CompileError* error, int code, const char* format, ...) {
  if (error == nullptr) return;
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(error->text, sizeof error->text, format, args);
  va_end(args);
  if (written < 0) error->text[0] = '\0';
  error->text[sizeof error->text - 1] = '\0';
  error->code = code;
}

}  // extern "C"

namespace wwsearch {

// Relies on successors having lower indexes, so one upward scan from the final state can walk the
// phrase backwards. From final state 2, an implicit state 3 extends the chain, and a state 5
// listing 3 extends it again, adding its own words after those found so far. A final state out of
// range gives an empty list.
std::vector<uint16_t> phraseWordsOfFinal(const SearchModel* m, uint32_t finalState) {
  std::vector<uint16_t> words;
  const Lists lists{m};
  auto collect = [&](uint32_t state) {
    if (m->successorCount[state] == SEARCH_LIST_IMPLICIT) return;
    const uint32_t begin = lists.succBegin(state);
    for (uint32_t k = 0; k < m->successorCount[state]; ++k) {
      const uint32_t entry = m->transitions[begin + k];
      if (entry < m->stateCount) continue;
      const uint32_t label = entry - m->stateCount;
      if (label < m->wordCount && searchLabel(m, label)[0] != '\0') words.push_back(static_cast<uint16_t>(label));
    }
  };
  auto continues = [&](uint32_t state, uint32_t chain) {
    if (m->successorCount[state] == SEARCH_LIST_IMPLICIT) return true;
    const uint32_t begin = lists.succBegin(state);
    for (uint32_t k = 0; k < m->successorCount[state]; ++k)
      if (m->transitions[begin + k] == chain) return true;
    return false;
  };
  if (finalState >= m->stateCount) return words;
  collect(finalState);
  uint32_t chain = finalState;
  for (uint32_t state = finalState + 1; state < m->stateCount; ++state) {
    if (!continues(state, chain)) continue;
    // The chain moves up before the scan goes on, so later states are matched against this one;
    // when several states could continue the chain, the lowest is taken.
    chain = state;
    collect(state);
  }
  return words;
}

}  // namespace wwsearch
