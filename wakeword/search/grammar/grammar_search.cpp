// The last stage of the grammar compiler: a state graph becomes a search model, and the small
// operations on finished search models (speaker-verification upgrades, trimmed clones, added
// labels).
//
// Search states run against the graph so that successors have lower numbers: the fast search
// updates states in one pass in index order. Loop states (a predecessor at or above their own
// node index) come first.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/search_internal.h"

using wwsearch::copyArray;

namespace wwgrammar {
namespace {

// Marks a word label that stands against another word: "nota#hey" is put in the word group of
// "hey". The array includes its NUL, so sizeof minus one is the prefix length.
constexpr char kNotA[] = "nota#";
// Entry in a node-to-model table for nodes that are not states. buildModels stops before a model
// could get this index.
constexpr uint32_t kNoModel = 0xffff;

bool isStateNode(const Node& node) { return node.flags == 0; }
// Text wins over phone: a node carrying both flags counts as a word end, since isPhoneEnd excludes
// it.
bool isWordEnd(const Node& node) { return (node.flags & GRAMMAR_FLAG_TEXT) != 0; }
bool isPhoneEnd(const Node& node) { return !isWordEnd(node) && (node.flags & GRAMMAR_FLAG_PHONE) != 0; }

int16_t clamp16(double value) {
  return static_cast<int16_t>(std::clamp(value, -32767.0, 32767.0));
}

// Durations in frames: at least one, at most 255.
uint8_t frames(uint16_t ms, float framePeriodMs, uint32_t least) {
  // Rounds half up: 25 ms at a 10 ms period gives 2.5 + 0.5, so 3 frames. A duration of 0 gives
  // `least`, which lets the caller keep the maximum from falling below the minimum.
  const double count = std::floor(ms / static_cast<double>(framePeriodMs) + 0.5);
  return static_cast<uint8_t>(std::clamp<double>(std::max<double>(count, 1), least, 255));
}

// A memAlloc text of `size` bytes holding `text` (NULs included).
char* copyText(const std::string& text) { return copyArray(text.data(), text.size()); }

// Adds the text and its NUL at the end of the label block, which may move. It leaves labelOffsets
// alone, so callers read labelTextSize first to know where the new text begins.
void appendLabelText(SearchModel* search, const std::string& text) {
  const uint32_t offset = search->labelTextSize;
  const auto size = static_cast<uint32_t>(text.size() + 1);
  search->labelText = static_cast<char*>(memRealloc(search->labelText, offset + size));
  std::memcpy(search->labelText + offset, text.c_str(), size);
  search->labelTextSize += size;
}

// A state's predecessors are stored first and its successors right after them. An implicit
// predecessor takes no entry, so its count of 0xffff must not be added to the start.
uint32_t successorBegin(const SearchModel* m, uint32_t i) {
  const uint32_t start = m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
  return m->predecessorCount[i] == SEARCH_LIST_IMPLICIT ? start : start + m->predecessorCount[i];
}

// List entries below stateCount are states and the rest are labels. Words are numbered before
// phone labels, so one range test is enough.
bool isWordLabel(const SearchModel* m, uint32_t entry) {
  return entry >= m->stateCount && entry - m->stateCount < m->wordCount;
}

// Output index of state `s` of names object k, or -1 when the names object has no such state.
int32_t outputOf(const Names* names, uint16_t s, uint16_t firstOutput, uint32_t realTotal) {
  // Real states are laid out one names object after another, aliases share the output of their
  // base state, and special states are shared by all names objects after the last real output.
  // With 100 real states, 10 aliases and a realTotal of 250, state 112 maps to 250 + 112 - 110 =
  // 252.
  if (s < names->realStateCount) return s + firstOutput;
  if (s < names->realStateCount + names->aliasCount) {
    const uint16_t base = names->aliasBase[s - names->realStateCount];
    return base < names->realStateCount ? base + firstOutput : -1;
  }
  if (s < names->stateCount) return static_cast<int32_t>(realTotal + s - names->realStateCount - names->aliasCount);
  return -1;
}

// Everything that tells one state model from another. The ordering lets it serve as a map key, so
// states with equal values share a model.
struct ModelKey {
  uint16_t output;
  int16_t score;
  uint8_t minFrames, maxFrames;
  auto operator<=>(const ModelKey&) const = default;
};

// Builds the shared state models and returns the model index for each graph node. It reads
// outputCount, namesFirstOutput, searchFlags and svMode, so these must be set beforehand. On
// failure it sets the error, returns an empty vector and leaves the old models in place.
std::vector<uint16_t> buildModels(SearchModel* search, const Graph& graph, const Names* const* namesList,
                                  uint16_t namesCount, bool useGarbage, float framePeriodMs, float wordEndScore,
                                  CompileError* error) {
  // The word-end score is scaled by 32 and rounded once, to match the state scores: -0.5 becomes
  // -16.
  const double wordEndOffset = std::floor(wordEndScore * 32.0 + 0.5);
  uint32_t realTotal = 0;
  for (uint16_t k = 0; k < namesCount; ++k) realTotal += namesList[k]->realStateCount;
  std::vector<StateModel> models;
  std::map<ModelKey, uint16_t> known;
  std::vector<uint16_t> modelOf(graph.size(), kNoModel);
  for (uint32_t i = 0; i < graph.size(); ++i) {
    const Node& node = graph.nodes[i];
    if (!isStateNode(node)) continue;
    if (node.acousticModel >= namesCount || node.index < 0 || node.index > 0xffff) {
      compileErrorSet(error, 14, "markup3");
      return {};
    }
    const uint16_t k = node.acousticModel;
    const int32_t output = outputOf(namesList[k], static_cast<uint16_t>(node.index),
                                    search->namesFirstOutput != nullptr ? search->namesFirstOutput[k] : 0, realTotal);
    // The output must also lie within the search model's own count, which matters when models are
    // rebuilt for an existing search with other names objects.
    if (output < 0 || output >= search->outputCount) {
      compileErrorSet(error, 14, "markup3");
      return {};
    }
    const uint8_t minFrames = frames(node.minDuration, framePeriodMs, 1);
    const uint8_t maxFrames = frames(node.maxDuration, framePeriodMs, minFrames);
    // Without garbage scoring, wordValue is scaled by 32, and values below -29999 become a fixed
    // -30000. In relative mode the prior is the score. Otherwise the garbage value is scaled and
    // floored twice: 100 gives -368.41, then -368, then -11.5, and finally -12.
    double score;
    if (!useGarbage) score = node.wordValue < -29999 ? -30000.0 : node.wordValue * 32.0;
    else if (search->searchFlags & SEARCH_GARBAGE_RELATIVE) score = node.prior;
    else score = std::floor(std::floor(node.garbage * 32.0 * -11.512925 / 100.0 + 0.5) / 32.0);
    if (firstWordEnd(graph, node) != kNoWordEnd) score += wordEndOffset;
    // The score is clamped after the word-end offset is added, so states whose sums saturate alike
    // can still share a model.
    const ModelKey key{static_cast<uint16_t>(output), clamp16(score), minFrames, maxFrames};
    const auto found = known.find(key);
    if (found != known.end()) {
      modelOf[i] = found->second;
      continue;
    }
    // Keeps each index below 0xffff, which is reserved for nodes without a model.
    if (models.size() + 1 >= 0xffff) {
      compileErrorSet(error, 7, "%d", static_cast<int>(models.size()));
      return {};
    }
    modelOf[i] = known[key] = static_cast<uint16_t>(models.size());
    models.push_back(StateModel{minFrames, maxFrames, key.output, key.output, key.score});
  }
  // The old array is released only here, after every node has passed its checks.
  memFree(search->models);
  search->modelCount = static_cast<uint16_t>(models.size());
  search->models = copyArray(models.data(), models.size());
  // Must follow the new array and its count, because it walks them to set each svOutputIndex.
  upgradeToTwoSVNets(search, search->searchFlags, search->svMode);
  return modelOf;
}

// Depth-first over successor and predecessor links from `start`: alternate parities.
std::vector<uint8_t> parities(const Graph& graph, uint32_t start) {
  std::vector<uint8_t> parity(graph.size(), 0);
  std::vector<bool> seen(graph.size(), false);
  std::vector<uint32_t> stack{start};
  seen[start] = true;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    // List entries outside the node range, such as the entry marker, are not nodes and are skipped
    // by the size test.
    for (const auto* list : {&graph.nodes[i].succ, &graph.nodes[i].pred})
      for (uint32_t j : *list)
        if (j < graph.size() && !seen[j]) {
          seen[j] = true;
          parity[j] = parity[i] ^ 1;
          stack.push_back(j);
        }
  }
  return parity;
}

// Owns the half-built model so that each early return in toSearch frees it. release() hands it
// over and leaves null behind.
struct SearchHandle {
  SearchModel* model;
  ~SearchHandle() { searchFree(model); }
  SearchModel* release() { return std::exchange(model, nullptr); }
};

// Turns the graph into a complete search model, or sets the error and returns null. Lists are
// collected in vectors first and copied into the model once their sizes and flags are final.
SearchModel* toSearch(const Graph& graph, const Names* const* namesList, uint16_t namesCount, int16_t entryScoreBase,
                      float framePeriodMs, float wordEndScore, float svDiff, const int16_t* scoreFloors,
                      const char* svIgnoreList, uint16_t searchFlags, CompileError* error) {
  // Finds the first node fed by the entry, where the parity walk begins. kEntry doubles as "none
  // found", and a graph without a start is refused.
  uint32_t first = kEntry;
  for (uint32_t i = 0; i < graph.size() && first == kEntry; ++i)
    if (contains(graph.nodes[i].pred, kEntry)) first = i;
  if (first == kEntry || namesList == nullptr || namesCount == 0 || namesList[0] == nullptr) {
    compileErrorSet(error, 11, "%s", "");
    return nullptr;
  }
  const std::vector<uint8_t> parity = parities(graph, first);

  SearchHandle out{static_cast<SearchModel*>(memAlloc(sizeof(SearchModel)))};
  SearchModel* s = out.model;
  // Zeroed before the first early return, so the handle never frees a model with uninitialised
  // pointers.
  std::memset(s, 0, sizeof *s);
  s->framePeriodMs = framePeriodMs;
  s->namesCount = namesCount;
  // Saturated: a large difference must not wrap round to the opposite sign.
  s->svMode = clamp16(std::round(static_cast<double>(svDiff) * 1024.0));
  s->searchFlags = searchFlags;
  std::vector<uint16_t> firstOutput(namesCount);
  std::vector<uint32_t> crcs(namesCount);
  // Special states are shared, so they are counted once, from the first names object. That is why
  // the loop demands the same special count from the others.
  uint32_t outputs = namesList[0]->specialStateCount;
  for (uint16_t k = 0; k < namesCount; ++k) {
    if (namesList[k] == nullptr || namesList[k]->specialStateCount != namesList[0]->specialStateCount) {
      compileErrorSet(error, 17, "%d", k);
      return nullptr;
    }
    crcs[k] = namesCRC(namesList[k]);
    // A running sum of real states: sizes 100 and 150 start at 0 and 100. The 16-bit cast is
    // covered by the check on the total after the loop.
    firstOutput[k] = static_cast<uint16_t>(k == 0 ? 0 : firstOutput[k - 1] + namesList[k - 1]->realStateCount);
    outputs += namesList[k]->realStateCount;
  }
  if (outputs > 0xfffd) {
    compileErrorSet(error, 17, "%d", namesCount - 1);
    return nullptr;
  }
  s->outputCount = static_cast<uint16_t>(outputs);
  s->namesFirstOutput = copyArray(firstOutput.data(), namesCount);
  s->namesCRCs = copyArray(crcs.data(), namesCount);

  const std::vector<uint16_t> modelOf = buildModels(s, graph, namesList, namesCount, entryScoreBase != GRAMMAR_NO_LABELS,
                                                    framePeriodMs, wordEndScore, error);
  // The result has one entry per node, so an empty one means failure unless the graph itself is
  // empty.
  if (modelOf.empty() && graph.size() > 0) return nullptr;

  // Numbering: loop states from 0 up, the others from the top down, then the labels.
  const uint32_t exit = graph.exit();
  uint32_t stateCount = 0, loopCount = 0;
  std::vector<bool> loops(graph.size(), false);
  for (uint32_t i = 0; i < graph.size(); ++i) {
    const Node& node = graph.nodes[i];
    if (!isStateNode(node)) continue;
    ++stateCount;
    // A predecessor at or above the node's own index is a backward link or a self-loop. The entry
    // marker is left out, so being a start state does not make a state a loop state.
    for (uint32_t p : node.pred) loops[i] = loops[i] || (p != kEntry && p >= i);
    loopCount += loops[i];
  }
  if (stateCount == 0 || stateCount > 0xffffff) {
    compileErrorSet(error, 11, "%s", "");
    return nullptr;
  }
  std::vector<uint32_t> number(graph.size(), 0);
  std::vector<uint32_t> nodeOfState(stateCount);
  uint32_t up = 0, down = stateCount, words = 0, labels = 0;
  for (uint32_t i = 0; i < graph.size(); ++i)
    if (isStateNode(graph.nodes[i])) {
      // The two counters meet without a gap. With five states and a loop at node 2, nodes 0 to 4
      // get the numbers 4, 3, 0, 2, 1. A plain chain therefore steps down by one per state, which
      // the implicit lists rely on.
      number[i] = loops[i] ? up++ : --down;
      nodeOfState[number[i]] = i;
    }
  std::vector<std::string> labelTexts;
  std::vector<uint32_t> labelNode;
  // Words are numbered in the first pass and phones in the second, giving the order that
  // isWordLabel, the word groups and wordCount depend on.
  for (const bool wordPass : {true, false})
    for (uint32_t i = 0; i < graph.size(); ++i) {
      const Node& node = graph.nodes[i];
      if (isStateNode(node) || isWordEnd(node) != wordPass) continue;
      // In the second pass a node that is neither state, word nor phone has no place in the model,
      // so the whole conversion fails.
      if (!wordPass && !isPhoneEnd(node)) {
        compileErrorSet(error, 14, "markup3");
        return nullptr;
      }
      number[i] = stateCount + labels++;
      words += wordPass;
      labelNode.push_back(i);
      if (wordPass) {
        labelTexts.push_back(node.text);
        continue;
      }
      // A phone label's index counts through the units and then the categories: with 40 units,
      // index 45 is category 5. An acoustic model out of range falls back to the first names
      // object.
      const Names* names = node.acousticModel < namesCount ? namesList[node.acousticModel] : namesList[0];
      if (node.index >= 0 && node.index < names->unitCount) {
        labelTexts.push_back(namesUnitName(names, static_cast<uint16_t>(node.index)));
      } else if (node.index >= 0 && node.index < names->unitCount + names->categoryCount) {
        labelTexts.push_back(names->unitText + names->categories[node.index - names->unitCount].nameOffset);
      } else {
        compileErrorSet(error, 14, "markup2");
        return nullptr;
      }
    }
  if (labels > 0xffff) {
    compileErrorSet(error, 16, "%s", "");
    return nullptr;
  }
  s->stateCount = stateCount;
  s->loopStateCount = loopCount;
  s->labelCount = static_cast<uint16_t>(labels);
  s->wordCount = static_cast<uint16_t>(words);

  std::vector<uint16_t> stateModel(stateCount), succCount(stateCount), predCount(stateCount);
  std::vector<uint32_t> transitionIndex(stateCount), transitions, starts, finals;
  for (uint32_t i = 0; i < stateCount; ++i) {
    const Node& node = graph.nodes[nodeOfState[i]];
    stateModel[i] = modelOf[nodeOfState[i]];
    // The start of this state's lists goes in the low bits and the parity in bit 31. It is taken
    // before the lists are appended; the size check below keeps it within the start mask.
    transitionIndex[i] = static_cast<uint32_t>(transitions.size()) | uint32_t{parity[nodeOfState[i]]} << 31;
    std::vector<uint32_t> pred, succ;
    bool start = false, final = false;
    // Entry and exit links become start and final marks instead of list entries. Label
    // predecessors are dropped, while label successors stay, so a state can still reach its
    // labels.
    for (uint32_t p : node.pred) {
      if (p == kEntry) start = true;
      else if (p < graph.size() && isStateNode(graph.nodes[p])) pred.push_back(number[p]);
    }
    for (uint32_t x : node.succ) {
      if (x == exit) final = true;
      else if (x < graph.size()) succ.push_back(number[x]);
    }
    if (start) starts.push_back(i);
    if (final) finals.push_back(i);
    // 0xffff in a count means "the neighbour next in number", so a list may hold one less.
    if (pred.size() >= SEARCH_LIST_IMPLICIT || succ.size() >= SEARCH_LIST_IMPLICIT ||
        transitions.size() + pred.size() + succ.size() > SEARCH_TRANSITION_START_MASK) {
      compileErrorSet(error, 16, "%s", "");
      return nullptr;
    }
    // A lone neighbour next in number needs no stored entry: if state 7 has only state 8 before it
    // and state 6 after it, both counts are 0xffff and nothing is added to transitions.
    const bool predImplicit = pred.size() == 1 && pred[0] == i + 1;
    const bool succImplicit = succ.size() == 1 && i > 0 && succ[0] == i - 1;
    predCount[i] = predImplicit ? SEARCH_LIST_IMPLICIT : static_cast<uint16_t>(pred.size());
    succCount[i] = succImplicit ? SEARCH_LIST_IMPLICIT : static_cast<uint16_t>(succ.size());
    // Predecessors must go in before successors, as successorBegin skips over them.
    if (!predImplicit) transitions.insert(transitions.end(), pred.begin(), pred.end());
    if (!succImplicit) transitions.insert(transitions.end(), succ.begin(), succ.end());
  }
  if (starts.size() > 0xffff || finals.size() > 0xffff) {
    compileErrorSet(error, 16, "%s", "");
    return nullptr;
  }
  s->startCount = static_cast<uint16_t>(starts.size());
  s->finalCount = static_cast<uint16_t>(finals.size());
  s->transitionCount = static_cast<uint32_t>(transitions.size());

  std::string text;
  std::vector<uint32_t> offsets;
  // Texts are joined with a NUL after each, so "hey" and "stop" get offsets 0 and 4.
  for (const std::string& label : labelTexts) {
    offsets.push_back(static_cast<uint32_t>(text.size()));
    text.append(label).push_back('\0');
  }
  s->labelTextSize = static_cast<uint32_t>(text.size());
  s->labelText = copyText(text);
  s->labelOffsets = copyArray(offsets.data(), offsets.size());

  if (entryScoreBase != GRAMMAR_NO_LABELS) {
    // Each word starts in its own group. A "nota#" word takes the index of the first word with the
    // remaining text, so "hey" and "nota#hey" at 0 and 1 both get group 0. A missing target is an
    // error.
    std::vector<uint16_t> groups(words);
    for (uint32_t w = 0; w < words; ++w) {
      groups[w] = static_cast<uint16_t>(w);
      if (labelTexts[w].rfind(kNotA, 0) != 0) continue;
      const std::string target = labelTexts[w].substr(sizeof kNotA - 1);
      const auto at = std::find(labelTexts.begin(), labelTexts.begin() + words, target);
      if (at == labelTexts.begin() + words) {
        compileErrorSet(error, 31, "%s", labelTexts[w].c_str());
        return nullptr;
      }
      groups[w] = static_cast<uint16_t>(at - labelTexts.begin());
    }
    s->wordGroupCount = static_cast<uint16_t>(words);
    s->wordGroups = copyArray(groups.data(), groups.size());

    // One entry score per start state, in the order of startStates. In relative mode they stay 0,
    // because buildModels has already used the prior as the state score.
    std::vector<int16_t> entry(starts.size(), 0);
    if ((searchFlags & SEARCH_GARBAGE_RELATIVE) == 0) {
      for (size_t k = 0; k < starts.size(); ++k) {
        const Node& node = graph.nodes[nodeOfState[starts[k]]];
        entry[k] = clamp16(static_cast<double>(node.prior) + entryScoreBase);
        if (node.garbage != 0 || node.prior != 0) s->searchFlags |= SEARCH_SCORE_BEFORE_PRUNE;
      }
    } else {
      s->searchFlags |= SEARCH_SCORE_BEFORE_PRUNE;
      // Relative mode accepts just one garbage value for the whole graph, so each state is
      // compared with state 0.
      const int16_t garbage = graph.nodes[nodeOfState[0]].garbage;
      for (uint32_t i = 0; i < stateCount; ++i) {
        const Node& node = graph.nodes[nodeOfState[i]];
        if (node.garbage != garbage) {
          compileErrorSet(error, 34, "%s", "");
          return nullptr;
        }
        // Flags states that lead straight to a word end with text. Word ends with empty text do
        // not count.
        for (uint32_t x : node.succ)
          if (x < graph.size() && isWordEnd(graph.nodes[x]) && !graph.nodes[x].text.empty())
            transitionIndex[i] |= SEARCH_TRANSITION_GARBAGE;
      }
    }
    s->entryScoreCount = static_cast<uint16_t>(entry.size());
    s->entryScores = copyArray(entry.data(), entry.size());

    // One final state with a weight of 1 or more makes the model store weights for all final
    // states, in the order of finalStates. Otherwise none are stored.
    bool weighted = false;
    for (uint32_t f : finals) weighted = weighted || graph.nodes[nodeOfState[f]].durWeight >= 1;
    if (weighted) {
      std::vector<uint16_t> weights;
      for (uint32_t f : finals) weights.push_back(graph.nodes[nodeOfState[f]].durWeight);
      s->durationWeightCount = static_cast<uint16_t>(weights.size());
      s->durationWeights = copyArray(weights.data(), weights.size());
    }
  }

  // Copied only now, because the garbage flags above are still written into the local
  // transitionIndex.
  s->stateModel = copyArray(stateModel.data(), stateCount);
  s->successorCount = copyArray(succCount.data(), stateCount);
  s->predecessorCount = copyArray(predCount.data(), stateCount);
  s->transitionIndex = copyArray(transitionIndex.data(), stateCount);
  s->transitions = copyArray(transitions.data(), transitions.size());
  s->startStates = copyArray(starts.data(), starts.size());
  s->finalStates = copyArray(finals.data(), finals.size());
  // The caller's array must hold stateCount values, already in search state order rather than
  // graph node order.
  if (scoreFloors != nullptr) {
    s->scoreFloorCount = stateCount;
    s->scoreFloors = copyArray(scoreFloors, stateCount);
  }
  // Comes last because it reads the models and stateModel and changes the transitionIndex stored
  // in the model.
  if (svIgnoreList != nullptr) upgradeToSVSearch(s, namesList[0], svIgnoreList);
  return out.release();
}

}  // namespace
}  // namespace wwgrammar

using namespace wwgrammar;

extern "C" {

// Checks the settings, converts the graph and fills in the fields that toSearch does not handle.
// On success the caller owns the result; on failure it gets null.
SearchModel* grammarToSearch(const GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount,
                             int16_t entryScoreBase, float framePeriodMs, float wordEndScore, float svDiff,
                             const int16_t* scoreFloors, const char* svIgnoreList, uint16_t searchFlags,
                             uint32_t poolSizeHint, uint16_t nonKeywordMean, uint16_t keywordMean,
                             uint16_t keywordDeviation, float keywordPrior, CompileError* error) {
  compileErrorClear(error);
  // The three statistics must be all zero or all nonzero; 0, 5, 2 is refused.
  if ((nonKeywordMean == 0) != (keywordMean == 0) || (keywordMean == 0) != (keywordDeviation == 0)) {
    compileErrorSet(error, 1, "Confidence statistics partially supplied");
    return nullptr;
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(framePeriodMs > 0.0f && framePeriodMs < 10000.0f)) {
    compileErrorSet(error, 11, "%s", "");
    return nullptr;
  }
  if (graph == nullptr) {
    compileErrorSet(error, 11, "%s", "");
    return nullptr;
  }
  SearchModel* search = toSearch(fromC(graph), namesList, namesCount, entryScoreBase, framePeriodMs, wordEndScore,
                                 svDiff, scoreFloors, svIgnoreList, searchFlags, error);
  if (search == nullptr) return nullptr;
  search->poolSizeHint = poolSizeHint;
  search->nonKeywordMean = nonKeywordMean;
  search->keywordMean = keywordMean;
  search->keywordDeviation = keywordDeviation;
  search->keywordPrior = keywordPrior;
  searchWordEndFirst(search);
  return search;
}

// Replaces the models of an existing search and returns a newly allocated table with one model
// index per graph node, which the caller owns. Label nodes hold 0xffff. search->stateModel is not
// updated, and the table is in node order, not state order. Bad arguments return null without
// setting an error code.
uint16_t* searchBuildModels(SearchModel* search, const GrammarGraph* graph, const Names* const* namesList,
                            uint16_t namesCount, int useGarbage, float framePeriodMs, float wordEndScore,
                            CompileError* error) {
  compileErrorClear(error);
  if (search == nullptr || graph == nullptr || namesList == nullptr || namesCount == 0 ||
      !(framePeriodMs > 0.0f && framePeriodMs < 10000.0f))
    return nullptr;
  const Graph g = fromC(graph);
  const std::vector<uint16_t> modelOf =
      buildModels(search, g, namesList, namesCount, useGarbage != 0, framePeriodMs, wordEndScore, error);
  if (error != nullptr && error->code != 0) return nullptr;
  // One element more than needed, so an empty graph does not ask for zero bytes.
  auto* out = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * (modelOf.size() + 1)));
  std::copy(modelOf.begin(), modelOf.end(), out);
  return out;
}

// Sets where each model finds its speaker-verification output. Without the flag it equals the
// normal output. With it, these outputs follow the normal ones: for outputCount 100 and output 7,
// a negative svMode gives 107, and any other gives the single shared output 100.
int upgradeToTwoSVNets(SearchModel* search, uint16_t flags, int16_t svMode) {
  if (search == nullptr) return 0;
  search->searchFlags = static_cast<uint16_t>((search->searchFlags & ~SEARCH_SV_OUTPUTS_AFTER) |
                                              (flags & SEARCH_SV_OUTPUTS_AFTER));
  search->svMode = svMode;
  for (uint16_t k = 0; k < search->modelCount; ++k) {
    StateModel& model = search->models[k];
    if ((flags & SEARCH_SV_OUTPUTS_AFTER) == 0) model.svOutputIndex = model.outputIndex;
    else model.svOutputIndex = static_cast<uint16_t>(search->outputCount + (svMode < 0 ? model.outputIndex : 0));
  }
  return 1;
}

// Marks the states that take part in speaker verification, leaving out those whose output belongs
// to a unit in the ignore list. A null list ignores nothing.
int upgradeToSVSearch(SearchModel* search, const Names* names, const char* ignoreList) {
  if (search == nullptr || names == nullptr) return 0;
  search->searchFlags |= SEARCH_CAN_VERIFY;
  std::vector<bool> ignored(search->outputCount, false);
  // An alias is replaced by its base state, since the search uses the base's output. The state
  // number then serves directly as an output index, which fits real states of the first names
  // object because its outputs start at 0.
  auto mark = [&](uint16_t state) {
    if (state == NAMES_NONE || state >= names->stateCount) return;
    if (state >= names->realStateCount && state < names->realStateCount + names->aliasCount)
      state = names->aliasBase[state - names->realStateCount];
    if (state < ignored.size()) ignored[state] = true;
  };
  std::istringstream words(ignoreList != nullptr ? ignoreList : "");
  // Names are separated by white space. One that matches no unit has no effect, and one shared by
  // several units marks them all.
  for (std::string word; words >> word;)
    for (uint16_t u = 0; u < names->unitCount; ++u) {
      if (word != namesUnitName(names, u)) continue;
      const NamesUnit& unit = names->units[u];
      // Units with context positions keep their states in the triple table; the others use begin,
      // center and end states.
      if (unit.contextPositions != 0) {
        for (uint32_t k = 0; k < unit.tripleCount; ++k) mark(unit.tripleStates[k]);
        continue;
      }
      for (uint16_t k = 0; k < unit.beginCount; ++k) mark(unit.beginStates[k]);
      mark(unit.centerState);
      for (uint16_t k = 0; k < unit.endCount; ++k) mark(unit.endStates[k]);
    }
  // The bit is cleared as well as set, so a second call with another list replaces the first
  // result.
  for (uint32_t i = 0; i < search->stateCount; ++i) {
    const uint16_t output = search->models[search->stateModel[i]].outputIndex;
    if (output < ignored.size() && ignored[output]) search->transitionIndex[i] &= ~SEARCH_TRANSITION_SV;
    else search->transitionIndex[i] |= SEARCH_TRANSITION_SV;
  }
  return 1;
}

// Moves the first word label of each successor list to the front by swapping, so a reader need
// only look at entry 0 to learn whether the state ends a word. An implicit list names a state,
// never a label, and is skipped.
void searchWordEndFirst(SearchModel* search) {
  if (search == nullptr) return;
  for (uint32_t i = 0; i < search->stateCount; ++i) {
    if (search->successorCount[i] == SEARCH_LIST_IMPLICIT) continue;
    uint32_t* list = search->transitions + successorBegin(search, i);
    for (uint16_t k = 0; k < search->successorCount[i]; ++k)
      if (isWordLabel(search, list[k])) {
        std::swap(list[0], list[k]);
        break;
      }
  }
}

// Works on a clone, so the source is unchanged. Word labels are removed from states that are not
// final; those on final states stay and all take the new text.
SearchModel* searchCloneTrimmed(const SearchModel* search, const char* label) {
  SearchModel* copy = searchClone(search);
  if (copy == nullptr) return nullptr;
  std::vector<bool> final(copy->stateCount, false), renamed(copy->labelCount, false);
  for (uint16_t k = 0; k < copy->finalCount; ++k) final[copy->finalStates[k]] = true;
  for (uint32_t i = 0; i < copy->stateCount; ++i) {
    if (copy->successorCount[i] == SEARCH_LIST_IMPLICIT) continue;
    uint32_t* list = copy->transitions + successorBegin(copy, i);
    uint16_t& count = copy->successorCount[i];
    for (uint16_t k = 0; k < count;) {
      if (!isWordLabel(copy, list[k])) {
        ++k;
      } else if (final[i]) {
        renamed[list[k] - copy->stateCount] = true;
        ++k;
      } else {
        // The last entry fills the gap, so k stays put to examine it next. Only the count shrinks:
        // the transitions array keeps its size and the starts of other lists remain valid.
        list[k] = list[--count];
      }
    }
  }
  // Read before the append, this is where the new text will begin. Renamed labels share that one
  // copy, and their old texts stay in the block unused.
  const uint32_t offset = copy->labelTextSize;
  appendLabelText(copy, label != nullptr ? label : "");
  for (uint16_t k = 0; k < copy->labelCount; ++k)
    if (renamed[k]) copy->labelOffsets[k] = offset;
  return copy;
}

// Adds prefix and text as one label after the existing ones; a null part counts as empty.
// wordCount is unchanged, so isWordLabel does not treat it as a word. With 65535 labels the call
// does nothing, as the 16-bit count would wrap.
void searchAddLabel(SearchModel* search, const char* text, const char* prefix) {
  if (search == nullptr || search->labelCount == 0xffff) return;
  const uint32_t offset = search->labelTextSize;
  appendLabelText(search, std::string(prefix != nullptr ? prefix : "") + (text != nullptr ? text : ""));
  search->labelOffsets =
      static_cast<uint32_t*>(memRealloc(search->labelOffsets, sizeof(uint32_t) * (search->labelCount + 1u)));
  search->labelOffsets[search->labelCount++] = offset;
}

}  // extern "C"
