// Two compiled phrase searches on one acoustic model joined into one search, so that a single
// search spots the phrases of both (a fixed wake phrase beside an enrolled one). The second
// search's real outputs follow the first's; the three special outputs are shared.

#include <algorithm>
#include <string>
#include <vector>

#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/search_internal.h"

namespace {

using wwsearch::copyArray;

constexpr int kRefused = 32;
constexpr uint16_t kSharedOutputs = 3;
constexpr uint32_t kLastVerificationOutput = 0xfffd;  // above: no verification output

// Sets the error and returns true at the first check that fails, so one reason is reported even
// when several apply. The flags outside kMustMatch may differ, as concatSearch joins them.
bool refuse(const SearchModel* a, const SearchModel* b, CompileError* error) {
  const char* why = nullptr;
  constexpr uint16_t kMustMatch = SEARCH_SCORE_BEFORE_PRUNE | SEARCH_FINAL_SHORT_PENALTY | SEARCH_GARBAGE_RELATIVE;
  if ((a->searchFlags & kMustMatch) != (b->searchFlags & kMustMatch)) why = "Search flags do not match";
  else if (a->namesCount != 1 || b->namesCount != 1) why = "Hybrid nets are not supported";
  else if (a->loopStateCount != 0 || b->loopStateCount != 0) why = "Recurrent graphs are not supported";
  else if (a->framePeriodMs != b->framePeriodMs) why = "Frame sizes do not match";
  else if (a->languageModelSize != 0 || b->languageModelSize != 0) why = "Language models not supported";
  if (why == nullptr) return false;
  compileErrorSet(error, kRefused, "%s", why);
  return true;
}

template <typename T>
std::vector<T> listOf(const T* values, size_t count) {
  // A null table becomes an empty list whatever its count says.
  return values != nullptr ? std::vector<T>(values, values + count) : std::vector<T>{};
}

template <typename T>
T* stored(const std::vector<T>& values) {
  return copyArray(values.data(), values.size());
}

// A state's lists with their entries renumbered for the merged search.
void moveLists(const SearchModel* m, uint32_t state, uint32_t stateShift, uint32_t wordShift, uint32_t phoneShift,
               std::vector<uint32_t>& out) {
  const uint32_t start = m->transitionIndex[state] & SEARCH_TRANSITION_START_MASK;
  const bool predImplicit = m->predecessorCount[state] == SEARCH_LIST_IMPLICIT;
  const bool succImplicit = m->successorCount[state] == SEARCH_LIST_IMPLICIT;
  // An implicit list adds no entries, and its marker is copied with the counts. It stays right in
  // the merged search because it means the state next in number, and the states of each search
  // remain one unbroken run.
  const uint32_t preds = predImplicit ? 0 : m->predecessorCount[state];
  const uint32_t succs = succImplicit ? 0 : m->successorCount[state];
  for (uint32_t k = 0; k < preds; ++k) out.push_back(m->transitions[start + k] + stateShift);
  for (uint32_t k = 0; k < succs; ++k) {
    // Entries are states, then words, then phones, and each kind moves by its own shift. Say the
    // first search has 20 states, 3 words and 8 labels, and the second 10 states and 2 words. The
    // second's entry 11, its word 1, becomes 34, and entry 12, its first phone, becomes 40. With
    // 30 merged states these are labels 4 and 10.
    const uint32_t e = m->transitions[start + preds + k];
    if (e < m->stateCount) out.push_back(e + stateShift);
    else if (e - m->stateCount < m->wordCount) out.push_back(e + wordShift);
    else out.push_back(e + phoneShift);
  }
}

}  // namespace

// Returns a new search and leaves both inputs unchanged. A null result with no error set means
// that both inputs were null; a refused merge also returns null, but with the reason in error.
extern "C" SearchModel* concatSearch(const SearchModel* first, const SearchModel* second, const char* firstPrefix,
                                     const char* secondPrefix, CompileError* error) {
  compileErrorClear(error);
  if (first == nullptr && second == nullptr) return nullptr;
  // A lone search is cloned as it is, without its prefix.
  if (first == nullptr || second == nullptr) return searchClone(first != nullptr ? first : second);
  if (refuse(first, second, error)) return nullptr;
  const SearchModel* a = first;
  const SearchModel* b = second;
  const uint32_t O1 = a->outputCount, O2 = b->outputCount;
  // These counts are stored in 16 bits. The tests for at least three outputs come first so that
  // the subtraction cannot wrap; 40000 and 30000 outputs would give 69997, which is over 65535 and
  // refused.
  if (O1 < kSharedOutputs || O2 < kSharedOutputs || O1 + O2 - kSharedOutputs > 0xffffu ||
      uint32_t{a->modelCount} + b->modelCount > 0xffffu || uint32_t{a->labelCount} + b->labelCount > 0xffffu ||
      uint32_t{a->startCount} + b->startCount > 0xffffu || uint32_t{a->finalCount} + b->finalCount > 0xffffu) {
    compileErrorSet(error, kRefused, "Merged search too large");
    return nullptr;
  }

  auto* m = static_cast<SearchModel*>(memAlloc(sizeof(SearchModel)));
  // Zeroed so that searchFree can take the object half filled, when a verification output refuses
  // the merge below.
  std::memset(m, 0, sizeof(SearchModel));
  const uint32_t S1 = a->stateCount, S2 = b->stateCount;
  const uint32_t W1 = a->wordCount, W2 = b->wordCount;
  m->stateCount = S1 + S2;
  m->loopStateCount = 0;
  m->wordCount = static_cast<uint16_t>(W1 + W2);
  m->labelCount = static_cast<uint16_t>(a->labelCount + b->labelCount);
  m->outputCount = static_cast<uint16_t>(O1 + O2 - kSharedOutputs);
  m->namesCount = 1;
  m->namesFirstOutput = stored(std::vector<uint16_t>{0});
  m->namesCRCs = stored(std::vector<uint32_t>{SEARCH_CRC_UNCHECKED});
  m->framePeriodMs = a->framePeriodMs;
  // SEARCH_PROBABILITY is cleared even when both searches have it.
  m->searchFlags = static_cast<uint16_t>((a->searchFlags | b->searchFlags) & ~SEARCH_PROBABILITY);
  m->svMode = std::max(a->svMode, b->svMode);

  // Models: the first's verification outputs past its own outputs make room for the second's
  // real outputs; the second's outputs follow the first's real ones.
  // Verification outputs are computed wide: one that no longer fits refuses the merge.
  std::vector<StateModel> models = listOf(a->models, a->modelCount);
  std::vector<uint32_t> verification;
  uint32_t B = 0;
  for (const StateModel& model : models) {
    // With 100 and 50 outputs the merged search has 147, and verification output 100 of the first
    // moves to 147, just past them. B keeps the highest index seen, for placing the second's.
    const uint32_t sv = model.svOutputIndex >= O1 ? uint32_t{model.svOutputIndex} + O2 - kSharedOutputs
                                                  : model.svOutputIndex;
    verification.push_back(sv);
    B = std::max(B, sv);
  }
  if (B < O1) B += O2;
  for (uint16_t k = 0; k < b->modelCount; ++k) {
    StateModel model = b->models[k];
    model.outputIndex = static_cast<uint16_t>(model.outputIndex + O1 - kSharedOutputs);
    // With 100 and 50 outputs and B at 147, the second's index 10 is one of its own outputs and
    // becomes 107, as outputIndex would. Its index 50 lies past them and becomes 148, the next
    // after the first's highest.
    verification.push_back(model.svOutputIndex < O2 ? uint32_t{model.svOutputIndex} + O1 - kSharedOutputs
                                                    : uint32_t{model.svOutputIndex} + B - O2 + 1);
    models.push_back(model);
  }
  for (size_t k = 0; k < models.size(); ++k) {
    if (verification[k] > kLastVerificationOutput) {
      searchFree(m);
      compileErrorSet(error, kRefused, "Merged search too large");
      return nullptr;
    }
    // The narrowing loses nothing, since the value was checked just above.
    models[k].svOutputIndex = static_cast<uint16_t>(verification[k]);
  }
  m->models = stored(models);
  m->modelCount = static_cast<uint16_t>(models.size());

  // Labels: words of both with their prefixes, then the phones of both as they are.
  std::string text;
  std::vector<uint32_t> offsets;
  auto add = [&](const char* prefix, const char* label) {
    offsets.push_back(static_cast<uint32_t>(text.size()));
    text += prefix != nullptr ? prefix : "";
    text += label != nullptr ? label : "";
    text.push_back('\0');
  };
  // The order of these four loops is the merged label numbering, and the shifts given to moveLists
  // depend on it. Changing it here alone would make transitions point at the wrong labels.
  for (uint32_t w = 0; w < W1; ++w) add(firstPrefix, searchLabel(a, w));
  for (uint32_t w = 0; w < W2; ++w) add(secondPrefix, searchLabel(b, w));
  for (uint32_t p = W1; p < a->labelCount; ++p) add(nullptr, searchLabel(a, p));
  for (uint32_t p = W2; p < b->labelCount; ++p) add(nullptr, searchLabel(b, p));
  m->labelOffsets = stored(offsets);
  m->labelText = copyArray(text.data(), text.size());
  m->labelTextSize = static_cast<uint32_t>(text.size());

  // States and their lists.
  std::vector<uint16_t> stateModel = listOf(a->stateModel, S1), succ = listOf(a->successorCount, S1),
                        pred = listOf(a->predecessorCount, S1);
  std::vector<uint32_t> index(m->stateCount), transitions;
  for (uint32_t s = 0; s < S1; ++s) {
    // The start is the list's size before moveLists appends this state's entries, so the two lines
    // must stay in this order. The remaining bits of the old index word are carried over.
    index[s] = static_cast<uint32_t>(transitions.size()) | (a->transitionIndex[s] & ~SEARCH_TRANSITION_START_MASK);
    moveLists(a, s, 0, S2, S2 + W2, transitions);
  }
  for (uint32_t s = 0; s < S2; ++s) {
    // The second's models were appended after the first's, so its model numbers move up by the
    // first's count.
    stateModel.push_back(static_cast<uint16_t>(b->stateModel[s] + a->modelCount));
    succ.push_back(b->successorCount[s]);
    pred.push_back(b->predecessorCount[s]);
    index[S1 + s] = static_cast<uint32_t>(transitions.size()) | (b->transitionIndex[s] & ~SEARCH_TRANSITION_START_MASK);
    moveLists(b, s, S1, S1 + W1, S1 + a->labelCount, transitions);
  }
  m->stateModel = stored(stateModel);
  m->successorCount = stored(succ);
  m->predecessorCount = stored(pred);
  m->transitionIndex = stored(index);
  m->transitions = stored(transitions);
  m->transitionCount = static_cast<uint32_t>(transitions.size());

  // Starts (the second's first), finals (the first's first) and what goes with them.
  std::vector<uint32_t> starts, finals;
  // Entry scores below are joined in this same order, second before first, and duration weights in
  // the order of the finals, first before second. Each pair must change together, or scores land
  // on the wrong states.
  for (uint16_t k = 0; k < b->startCount; ++k) starts.push_back(b->startStates[k] + S1);
  for (uint16_t k = 0; k < a->startCount; ++k) starts.push_back(a->startStates[k]);
  for (uint16_t k = 0; k < a->finalCount; ++k) finals.push_back(a->finalStates[k]);
  for (uint16_t k = 0; k < b->finalCount; ++k) finals.push_back(b->finalStates[k] + S1);
  m->startStates = stored(starts);
  m->startCount = static_cast<uint16_t>(starts.size());
  m->finalStates = stored(finals);
  m->finalCount = static_cast<uint16_t>(finals.size());
  // Optional tables stay one entry per start, final, state or word: a search without one
  // gets the neutral value.
  auto column = [](const auto* values, uint32_t count, uint32_t want, auto neutral, auto& into) {
    // Writes exactly want values, so the second search's part begins at the right place even when
    // the first's table is absent or short; the gaps are filled by neutral, which gets the
    // position.
    for (uint32_t k = 0; k < want; ++k) into.push_back(values != nullptr && k < count ? values[k] : neutral(k));
  };
  // A table is made as soon as one search has it; when neither does, the count stays 0 and the
  // pointer null.
  if (a->entryScoreCount != 0 || b->entryScoreCount != 0) {
    std::vector<int16_t> scores;
    column(b->entryScores, b->entryScoreCount, b->startCount, [](uint32_t) { return int16_t{0}; }, scores);
    column(a->entryScores, a->entryScoreCount, a->startCount, [](uint32_t) { return int16_t{0}; }, scores);
    m->entryScores = stored(scores);
    m->entryScoreCount = static_cast<uint16_t>(scores.size());
  }
  if (a->durationWeightCount != 0 || b->durationWeightCount != 0) {
    std::vector<uint16_t> weights;
    column(a->durationWeights, a->durationWeightCount, a->finalCount, [](uint32_t) { return uint16_t{0}; }, weights);
    column(b->durationWeights, b->durationWeightCount, b->finalCount, [](uint32_t) { return uint16_t{0}; }, weights);
    m->durationWeights = stored(weights);
    m->durationWeightCount = static_cast<uint16_t>(weights.size());
  }
  if (a->scoreFloorCount != 0 || b->scoreFloorCount != 0) {
    std::vector<int16_t> floors;
    auto none = [](uint32_t) { return int16_t{SEARCH_SCORE_NONE}; };
    column(a->scoreFloors, a->scoreFloorCount, S1, none, floors);
    column(b->scoreFloors, b->scoreFloorCount, S2, none, floors);
    m->scoreFloors = stored(floors);
    m->scoreFloorCount = static_cast<uint32_t>(floors.size());
  }
  // Word groups stay one per word: a search without them has each word as its own group.
  if (W1 + W2 > 0) {
    std::vector<uint16_t> groups;
    column(a->wordGroups, a->wordGroupCount, W1, [](uint32_t k) { return static_cast<uint16_t>(k); }, groups);
    // The second's groups move up by W1 like its words: with 3 words in the first search and no
    // groups in the second, the second's word 1 gets group 4.
    for (uint32_t w = 0; w < W2; ++w)
      groups.push_back(static_cast<uint16_t>((b->wordGroups != nullptr ? b->wordGroups[w] : w) + W1));
    m->wordGroups = stored(groups);
    m->wordGroupCount = static_cast<uint16_t>(groups.size());
  }
  return m;
}
