// The enrollment alignment search: a phrase search rewritten in place so that a recording of
// the phrase aligns from its first to its last sample. The phrase (optionally cut down to the
// one the user was asked to say) is framed by silence of the names object's pause unit and
// two garbage kinds, ".any" (short) and ".nota" (long, in place of the phrase), with word and
// phone labels marking where the lead-in, the phrase and the trail end.

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/search_internal.h"

namespace {

using wwsearch::copyArray;

// A search decoded into explicit lists: the form the rewrite works on.
struct State {
  // Held by value, so a state can be copied or added without touching the search's shared model
  // table; encode pools equal models again.
  StateModel model{};
  uint32_t flags = 0;                // transitionIndex bits 29 to 31
  std::vector<uint32_t> successors;  // state ids
  std::vector<uint32_t> markers;     // label numbers
  std::vector<uint32_t> predecessors;
};

// An id is a position in states. Builder only appends, so ids held by callers stay valid while it
// works; selectPhrase renumbers them and therefore has to run first.
struct Graph {
  std::vector<State> states;  // id order; inserted states are numbered first on encoding
  std::vector<std::string> words, phones;
  std::vector<uint32_t> starts, finals;
  std::vector<uint32_t> inserted;  // ids in insertion order
  // Loop states are the lowest ids. Inserted states are loop states too and are numbered first on
  // encoding, so the rule still holds: 40 old ones plus 9 inserted become states 0 to 48.
  uint32_t loopStates = 0;
};

// Each state owns one run in transitions: its predecessors, then its successors mixed with label
// markers. An implicit list stands for a plain chain and takes no room there; as chains are
// numbered backwards, state 7 is preceded by 8 and followed by 6.
Graph decode(const SearchModel* m) {
  Graph g;
  g.states.resize(m->stateCount);
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    State& s = g.states[i];
    s.model = m->models[m->stateModel[i]];
    // The index word carries both the run's start and the flag bits; the flags are kept apart so
    // that encode can join them to a new start.
    s.flags = m->transitionIndex[i] & ~SEARCH_TRANSITION_START_MASK;
    const uint32_t start = m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
    const bool predImplicit = m->predecessorCount[i] == SEARCH_LIST_IMPLICIT;
    const bool succImplicit = m->successorCount[i] == SEARCH_LIST_IMPLICIT;
    const uint32_t preds = predImplicit ? 0 : m->predecessorCount[i];
    if (predImplicit) s.predecessors.push_back(i + 1);
    for (uint32_t k = 0; k < preds; ++k) s.predecessors.push_back(m->transitions[start + k]);
    if (succImplicit) s.successors.push_back(i - 1);
    for (uint32_t k = 0; !succImplicit && k < m->successorCount[i]; ++k) {
      const uint32_t e = m->transitions[start + preds + k];
      // Entries from stateCount upwards are labels: with 100 states, entry 103 is label 3. Keeping
      // plain label numbers lets the state count change without touching the markers.
      if (e < m->stateCount) s.successors.push_back(e);
      else s.markers.push_back(e - m->stateCount);
    }
  }
  for (uint32_t w = 0; w < m->labelCount; ++w) (w < m->wordCount ? g.words : g.phones).push_back(searchLabel(m, w));
  g.starts.assign(m->startStates, m->startStates + m->startCount);
  g.finals.assign(m->finalStates, m->finalStates + m->finalCount);
  g.loopStates = m->loopStateCount;
  return g;
}

// Writes the graph back: inserted states first (the last inserted is state 0), then the
// others in their order; predecessors descending, successors descending then the markers.
void encode(const Graph& g, SearchModel* m) {
  const auto n = static_cast<uint32_t>(g.states.size());
  std::vector<uint32_t> number(n);
  std::vector<uint32_t> order;
  // With ten old states and ids 10, 11 and 12 inserted, order begins 12, 11, 10, 0, 1. The array
  // number is its inverse and translates each id in the lists below.
  for (auto it = g.inserted.rbegin(); it != g.inserted.rend(); ++it) order.push_back(*it);
  std::vector<bool> isNew(n, false);
  for (uint32_t id : g.inserted) isNew[id] = true;
  for (uint32_t id = 0; id < n; ++id)
    if (!isNew[id]) order.push_back(id);
  for (uint32_t k = 0; k < n; ++k) number[order[k]] = k;

  std::vector<StateModel> models;
  // Finds a model with the same bytes, or appends one. It must run after the old table has been
  // loaded into models, or old numbers would shift.
  auto modelOf = [&](const StateModel& sm) {
    for (size_t k = 0; k < models.size(); ++k)
      if (std::memcmp(&models[k], &sm, sizeof sm) == 0) return static_cast<uint16_t>(k);
    models.push_back(sm);
    return static_cast<uint16_t>(models.size() - 1);
  };
  // The old models keep their numbers (new ones are appended or reused).
  models.assign(m->models, m->models + m->modelCount);
  const uint32_t labels = static_cast<uint32_t>(g.words.size() + g.phones.size());
  std::vector<uint16_t> stateModel(n), succ(n), pred(n);
  std::vector<uint32_t> index(n), transitions;
  for (uint32_t k = 0; k < n; ++k) {
    const State& s = g.states[order[k]];
    stateModel[k] = modelOf(s.model);
    std::vector<uint32_t> p, q;
    for (uint32_t id : s.predecessors) p.push_back(number[id]);
    for (uint32_t id : s.successors) q.push_back(number[id]);
    std::sort(p.rbegin(), p.rend());
    std::sort(q.rbegin(), q.rend());
    // The start is taken before this state's entries are appended, and shares its word with the
    // flags, so the transitions have to fit in the bits below them.
    index[k] = static_cast<uint32_t>(transitions.size()) | s.flags;
    transitions.insert(transitions.end(), p.begin(), p.end());
    transitions.insert(transitions.end(), q.begin(), q.end());
    // Markers are offset by the new state count, matching the test in decode that tells them from
    // states.
    for (uint32_t label : s.markers) transitions.push_back(n + label);
    // Counts are written out for each state; the implicit form is read by decode but not produced
    // here.
    pred[k] = static_cast<uint16_t>(p.size());
    succ[k] = static_cast<uint16_t>(q.size() + s.markers.size());
  }
  std::string text;
  std::vector<uint32_t> offsets;
  // Words go before phones because a label number indexes both lists as one sequence.
  for (const auto* list : {&g.words, &g.phones})
    for (const std::string& label : *list) {
      offsets.push_back(static_cast<uint32_t>(text.size()));
      text += label;
      text.push_back('\0');
    }
  std::vector<uint32_t> starts, finals;
  for (uint32_t id : g.starts) starts.push_back(number[id]);
  for (uint32_t id : g.finals) finals.push_back(number[id]);

  // The old arrays can go only now: the model table was still being read above, while states and
  // label texts were copied by decode.
  for (void* old : {static_cast<void*>(m->models), static_cast<void*>(m->stateModel),
                    static_cast<void*>(m->successorCount), static_cast<void*>(m->predecessorCount),
                    static_cast<void*>(m->transitionIndex), static_cast<void*>(m->transitions),
                    static_cast<void*>(m->startStates), static_cast<void*>(m->finalStates),
                    static_cast<void*>(m->labelOffsets), static_cast<void*>(m->labelText)})
    memFree(old);
  m->models = copyArray(models.data(), models.size());
  m->modelCount = static_cast<uint16_t>(models.size());
  m->stateModel = copyArray(stateModel.data(), n);
  m->successorCount = copyArray(succ.data(), n);
  m->predecessorCount = copyArray(pred.data(), n);
  m->transitionIndex = copyArray(index.data(), n);
  m->transitions = copyArray(transitions.data(), transitions.size());
  m->transitionCount = static_cast<uint32_t>(transitions.size());
  m->stateCount = n;
  m->loopStateCount = g.loopStates;
  m->startStates = copyArray(starts.data(), starts.size());
  m->startCount = static_cast<uint16_t>(starts.size());
  m->finalStates = copyArray(finals.data(), finals.size());
  m->finalCount = static_cast<uint16_t>(finals.size());
  m->labelOffsets = copyArray(offsets.data(), offsets.size());
  m->labelText = copyArray(text.data(), text.size());
  m->labelTextSize = static_cast<uint32_t>(text.size());
  m->labelCount = static_cast<uint16_t>(labels);
  m->wordCount = static_cast<uint16_t>(g.words.size());
  memFree(m->wordGroups);
  m->wordGroups = nullptr;
  m->wordGroupCount = 0;
  // Each word becomes a group of its own, so four words give 0, 1, 2, 3. The old table belonged to
  // the old word list.
  if (!g.words.empty()) {
    std::vector<uint16_t> groups(g.words.size());
    for (size_t w = 0; w < groups.size(); ++w) groups[w] = static_cast<uint16_t>(w);
    m->wordGroups = copyArray(groups.data(), groups.size());
    m->wordGroupCount = static_cast<uint16_t>(groups.size());
  }
}

// Step 3: keeps the states on a path that spells the phrase, and everything before them.
// 0, 5 when nothing spells it, 6 for a search without states, starts or labels.
int selectPhrase(Graph& g, const char* phraseText) {
  if (g.states.empty() || g.starts.empty() || g.words.empty()) return 6;
  const std::string phrase = phraseText;
  // visited lets the walk enter a state once, which ends it on loops; keep collects the result.
  std::vector<bool> keep(g.states.size(), false), visited(g.states.size(), false);
  std::function<void(uint32_t, const std::string&)> walk = [&](uint32_t id, const std::string& spelt) {
    if (visited[id]) return;
    visited[id] = true;
    // Words on the path are joined with single spaces, so "hey" then "there" spells "hey there".
    // Phone labels and empty words add nothing.
    std::string text = spelt;
    for (uint32_t label : g.states[id].markers)
      if (label < g.words.size() && !g.words[label].empty()) text += (text.empty() ? "" : " ") + g.words[label];
    // The walk goes on after a match with the text unchanged, so states that follow the last word
    // without adding a new one are kept as well.
    if (text == phrase) {
      // This state and every state it can be reached from.
      std::vector<uint32_t> todo{id};
      while (!todo.empty()) {
        const uint32_t s = todo.back();
        todo.pop_back();
        // keep doubles as the visited mark of this backward search, so loops among predecessors
        // end it.
        if (keep[s]) continue;
        keep[s] = true;
        for (uint32_t p : g.states[s].predecessors) todo.push_back(p);
      }
    }
    // Gives up once the text is no prefix of the phrase. The test is by character: for "hey
    // there", a path spelling "hey the" survives here but fails as soon as its next word is added.
    if (text.size() > phrase.size() || phrase.compare(0, text.size(), text) != 0) return;
    for (uint32_t next : g.states[id].successors) walk(next, text);
  };
  for (uint32_t s : g.starts) walk(s, "");
  if (std::none_of(keep.begin(), keep.end(), [](bool k) { return k; })) return 5;
  // When each state is kept the graph needs no renumbering and stays as it is, unused labels
  // included.
  if (std::all_of(keep.begin(), keep.end(), [](bool k) { return k; })) return 0;
  // Renumber the kept states and the labels they mark, words first.
  std::vector<uint32_t> number(g.states.size(), UINT32_MAX);
  Graph kept;
  // Going through the ids in order keeps the survivors' relative order, so loop states remain the
  // lowest ids.
  for (uint32_t id = 0; id < g.states.size(); ++id)
    if (keep[id]) {
      number[id] = static_cast<uint32_t>(kept.states.size());
      kept.states.push_back(g.states[id]);
    }
  std::vector<uint32_t> labelNumber(g.words.size() + g.phones.size(), UINT32_MAX);
  std::set<uint32_t> usedLabels;
  for (const State& s : kept.states) usedLabels.insert(s.markers.begin(), s.markers.end());
  // The set is sorted, so labels keep their order. With four words and labels 1, 3 and 6 in use, 1
  // and 3 become words 0 and 1, and label 6, the third phone, becomes label 2.
  for (uint32_t label : usedLabels) {
    if (label >= labelNumber.size()) continue;
    if (label < g.words.size()) {
      labelNumber[label] = static_cast<uint32_t>(kept.words.size());
      kept.words.push_back(g.words[label]);
    }
  }
  // A second pass, because phone numbers start after the final count of kept words.
  for (uint32_t label : usedLabels) {
    if (label < g.words.size() || label >= labelNumber.size()) continue;
    labelNumber[label] = static_cast<uint32_t>(kept.words.size() + kept.phones.size());
    kept.phones.push_back(g.phones[label - g.words.size()]);
  }
  for (State& s : kept.states) {
    // Entries whose target was removed are dropped, so no list points at a state or label that is
    // gone.
    auto renumber = [&](std::vector<uint32_t>& list, const std::vector<uint32_t>& map) {
      std::vector<uint32_t> out;
      for (uint32_t v : list)
        if (v < map.size() && map[v] != UINT32_MAX) out.push_back(map[v]);
      list = out;
    };
    renumber(s.successors, number);
    renumber(s.predecessors, number);
    renumber(s.markers, labelNumber);
  }
  for (uint32_t s : g.starts)
    if (keep[s]) kept.starts.push_back(number[s]);
  for (uint32_t s : g.finals)
    if (keep[s]) kept.finals.push_back(number[s]);
  kept.loopStates = 0;
  // Only ids below the old count were loop states: with a count of 5 and states 0, 2, 4 and 8
  // kept, the new count is 3.
  for (uint32_t id = 0; id < g.loopStates && id < keep.size(); ++id) kept.loopStates += keep[id] ? 1 : 0;
  g = std::move(kept);
  return 0;
}

// Adds states to the graph and joins them. Adding may move the state vector, so callers hold ids
// rather than references.
struct Builder {
  Graph& g;
  const Names* names;
  float framePeriodMs;
  uint32_t outputCount;
  // Stays set once raised, which allows a single check after all states are added and before
  // encode writes anything.
  bool outside = false;  // a new state's output lies past the search's outputs

  // Rounds to the nearest frame and caps at what a byte holds. At 10 ms per frame, 45 ms becomes 5
  // frames, 15 ms becomes 2, and 3000 ms becomes 255 instead of 300.
  uint8_t frames(double ms) const {
    return static_cast<uint8_t>(std::min(255.0, std::floor(ms / framePeriodMs + 0.5)));
  }
  // A new loop state of names state `state` with the given markers.
  uint32_t add(uint16_t state, double minMs, double maxMs, std::vector<uint32_t> markers) {
    // Names states past the real ones are shifted down by the alias count to reach the search's
    // outputs: with 100 real states and 20 aliases, state 130 uses output 110.
    const uint16_t output = state >= names->realStateCount ? static_cast<uint16_t>(state - names->aliasCount) : state;
    outside = outside || output >= outputCount;
    State s;
    s.model = {frames(minMs), frames(maxMs), output, output, 0};
    s.markers = std::move(markers);
    g.states.push_back(s);
    const auto id = static_cast<uint32_t>(g.states.size() - 1);
    g.inserted.push_back(id);
    ++g.loopStates;
    return id;
  }
  // Records a transition at both ends, since encode writes the two lists separately and they have
  // to agree. Linking a pair twice has no further effect.
  void link(uint32_t from, uint32_t to) {
    auto& succ = g.states[from].successors;
    if (std::find(succ.begin(), succ.end(), to) == succ.end()) succ.push_back(to);
    auto& pred = g.states[to].predecessors;
    if (std::find(pred.begin(), pred.end(), from) == pred.end()) pred.push_back(from);
  }
};

// The unit of a search state's phone, or -1.
int unitOfSearchState(const Graph& g, const Names* names, uint32_t id) {
  // Undoes the shift made in Builder::add: with 100 real states and 20 aliases, output 110 is
  // names state 130.
  const uint16_t output = g.states[id].model.outputIndex;
  const uint32_t named = output < names->realStateCount ? output : output + names->aliasCount;
  return named < names->stateCount ? namesUnitOfState(names, static_cast<uint16_t>(named)) : -1;
}

}  // namespace

// Returns 0 on success; 1 for a search with several names objects; 2 for missing or equal labels;
// 3 for an unusable pause unit; 4 when a garbage state or the unit of a phrase boundary is not
// found; 5 when the phrase is not spelt or a silence state for its context is missing; 6 for
// missing input or names that do not fit the search. Later failures leave the scoring tables
// cleared but the states unchanged, because encode comes last.
extern "C" int spotter2aligner(SearchModel* search, const Names* names, const char* silenceLabel,
                               const char* anyLabel, const char* notaLabel, int blankLabels, const char* phraseText) {
  if (search == nullptr) return 6;
  if (search->namesCount > 1) return 1;
  if (silenceLabel == nullptr || anyLabel == nullptr || notaLabel == nullptr ||
      std::strcmp(silenceLabel, anyLabel) == 0 || std::strcmp(silenceLabel, notaLabel) == 0 ||
      std::strcmp(anyLabel, notaLabel) == 0)
    return 2;
  if (names == nullptr) return 6;
  const uint16_t pu = names->pauseUnit;
  if (pu >= names->unitCount) return 3;
  const NamesUnit& pause = names->units[pu];
  // The triphone table holds one state per position, left unit and right unit: 40 units need 3 *
  // 40 * 40 = 4800 entries.
  const uint32_t U = names->unitCount;
  const bool triphone = pause.tripleCount > 0;
  // A triphone table of three positions, or else a centre state and matching begin and end
  // tables.
  if (triphone ? pause.contextPositions != 3 || pause.tripleCount != 3 * U * U || pause.tripleStates == nullptr
               : pause.centerState >= names->stateCount || pause.beginCount != pause.endCount)
    return 3;

  // Step 2: no floors, entry scores, duration weights or garbage scores.
  memFree(search->scoreFloors), search->scoreFloors = nullptr, search->scoreFloorCount = 0;
  memFree(search->entryScores), search->entryScores = nullptr, search->entryScoreCount = 0;
  memFree(search->durationWeights), search->durationWeights = nullptr, search->durationWeightCount = 0;
  // Done before decode, so that the models copied into the graph still match the table encode
  // starts from and are found there again.
  for (uint16_t k = 0; k < search->modelCount; ++k) search->models[k].garbageScore = 0;

  Graph g = decode(search);
  if (phraseText != nullptr) {
    if (int rc = selectPhrase(g, phraseText); rc != 0) return rc;
  }
  // Step 4: three word labels after the words (phone markers move up by three), three phones.
  const auto W = static_cast<uint32_t>(g.words.size());
  for (State& s : g.states)
    for (uint32_t& label : s.markers)
      if (label >= W) label += 3;
  const uint32_t silenceWord = W, notaWord = W + 1, anyWord = W + 2;
  // Blanked labels still take their slot, so the numbers W to W + 2 hold either way. The label
  // standing in for the phrase is not blanked.
  g.words.push_back(blankLabels ? "" : silenceLabel);
  g.words.push_back(notaLabel);
  g.words.push_back(blankLabels ? "" : anyLabel);
  // Has to be computed between the two groups of pushes: after the new words, which come before
  // all phones, and before the new phones.
  const uint32_t pausePhone = static_cast<uint32_t>(g.words.size() + g.phones.size());
  g.phones.push_back(namesUnitName(names, pu));
  g.phones.push_back(".nota");
  g.phones.push_back(".any");
  const uint32_t notaPhone = pausePhone + 1, anyPhone = pausePhone + 2;

  const uint16_t notaState = namesIndexOf(names, ".nota"), anyState = namesIndexOf(names, ".any");
  if (notaState >= names->stateCount || anyState >= names->stateCount) return 4;
  Builder b{g, names, search->framePeriodMs > 0 ? search->framePeriodMs : 10.0f, search->outputCount};
  // Copies, because g.starts and g.finals are replaced at the end while the phrase's own boundary
  // states are needed throughout.
  const std::vector<uint32_t> phraseStarts = g.starts, phraseFinals = g.finals;
  // Checking the boundary units here lets the code below use them as table indexes without meeting
  // -1.
  for (uint32_t s : phraseStarts)
    if (unitOfSearchState(g, names, s) < 0) return 4;
  for (uint32_t f : phraseFinals)
    if (unitOfSearchState(g, names, f) < 0) return 4;

  // Step 5: N, A1 and A2, then the silence around the phrase.
  const uint32_t N = b.add(notaState, 500, 3000, {notaWord, notaPhone});
  std::vector<uint32_t> starts = phraseStarts, finals = phraseFinals;
  starts.push_back(N);
  finals.push_back(N);
  const uint32_t A1 = b.add(anyState, 45, 500, {anyWord, anyPhone});
  // These direct links make the silence on the lead-in side optional; the links from the finals to
  // A2 do the same for the trail.
  for (uint32_t s : starts) b.link(A1, s);
  const uint32_t A2 = b.add(anyState, 45, 500, {anyWord, anyPhone});
  for (uint32_t f : finals) b.link(f, A2);
  std::vector<uint32_t> leadMiddles, trailEnds;
  // Placed on one state of each pass through silence, the last where there are several, so a pass
  // yields the labels once.
  const std::vector<uint32_t> silenceMarks = {silenceWord, pausePhone};
  const bool variants = pause.beginCount > 0;
  if (triphone) {
    // Builds a three-state silence for left unit a and right unit c between two existing states.
    // Only the middle state may run long; the outer two are limited to 500 ms.
    auto chain = [&](uint32_t a, uint32_t c, uint32_t from, uint32_t to, std::vector<uint32_t>* middles,
                     std::vector<uint32_t>* ends) -> bool {
      uint32_t previous = from;
      for (uint32_t p = 0; p < 3; ++p) {
        // With 40 units, a = 3, c = 5 and p = 2, the index is 5 + 40 * (3 + 80) = 3325. The
        // largest, 39 + 40 * (39 + 80) = 4799, is just inside the table size checked above.
        const uint16_t state = pause.tripleStates[c + U * (a + U * p)];
        if (state >= names->stateCount) return false;
        const uint32_t id = b.add(state, 15, p == 1 ? 5000 : 500, p == 2 ? silenceMarks : std::vector<uint32_t>{});
        b.link(previous, id);
        previous = id;
        if (p == 1 && middles != nullptr) middles->push_back(id);
        if (p == 2 && ends != nullptr) ends->push_back(id);
      }
      b.link(previous, to);
      return true;
    };
    // Each phrase start gets its own chain, because the silence state depends on the unit that
    // follows it.
    for (uint32_t s : phraseStarts)
      if (!chain(pu, static_cast<uint32_t>(unitOfSearchState(g, names, s)), A1, s, &leadMiddles, nullptr)) return 5;
    for (uint32_t f : phraseFinals)
      if (!chain(static_cast<uint32_t>(unitOfSearchState(g, names, f)), pu, f, A2, nullptr, &trailEnds)) return 5;
    // Silence between silence, looping at A1 and at A2, lets garbage and silence alternate there
    // any number of times.
    if (!chain(pu, pu, A1, A1, &leadMiddles, nullptr) || !chain(pu, pu, A2, A2, nullptr, &trailEnds)) return 5;
  } else if (!variants) {
    // Without context variants one state does for each side. It links to the starts and finals
    // that include N, and loops with its garbage state.
    const uint32_t P1 = b.add(pause.centerState, 15, 5000, silenceMarks);
    b.link(A1, P1);
    b.link(P1, A1);
    for (uint32_t s : starts) b.link(P1, s);
    const uint32_t P2 = b.add(pause.centerState, 15, 5000, silenceMarks);
    for (uint32_t f : finals) b.link(f, P2);
    b.link(A2, P2);
    b.link(P2, A2);
    leadMiddles.push_back(P1);
    trailEnds.push_back(P2);
  } else {
    // Begin and end variants by neighbouring unit (the last slot: no neighbour).
    const uint16_t plainBegin = pause.beginStates[pause.beginCount - 1];
    const uint16_t plainEnd = pause.endStates[pause.endCount - 1];
    if (plainBegin >= names->stateCount || plainEnd >= names->stateCount) return 5;
    // NAMES_NONE stands for a unit outside the table or an entry that is no valid state; both
    // callers then return 5.
    auto variant = [&](const uint16_t* table, uint16_t count, int unit) -> uint16_t {
      return unit >= 0 && unit < count && table[unit] < names->stateCount ? table[unit] : NAMES_NONE;
    };
    // The lead-in silence loops through the plain end back to A1. Its centre also branches below
    // to ends that suit the phrase's first units.
    const uint32_t begin = b.add(plainBegin, 15, 500, {});
    const uint32_t center = b.add(pause.centerState, 15, 5000, {});
    const uint32_t end = b.add(plainEnd, 15, 500, silenceMarks);
    b.link(A1, begin);
    b.link(begin, center);
    b.link(center, end);
    b.link(end, A1);
    leadMiddles.push_back(center);
    // Starts sharing a first unit share one end state: units 7, 7 and 12 need two.
    std::set<int> firstUnits;
    for (uint32_t s : phraseStarts) firstUnits.insert(unitOfSearchState(g, names, s));
    for (int u : firstUnits) {
      const uint16_t state = variant(pause.endStates, pause.endCount, u);
      if (state == NAMES_NONE) return 5;
      const uint32_t id = b.add(state, 15, 500, silenceMarks);
      b.link(center, id);
      for (uint32_t s : phraseStarts)
        if (unitOfSearchState(g, names, s) == u) b.link(id, s);
    }
    // The trail mirrors the lead-in: here the begin state varies, by the phrase's last unit, with
    // a separate one for each final. They meet in one centre and leave through the plain end.
    const uint32_t tCenter = b.add(pause.centerState, 15, 5000, {});
    const uint32_t tEnd = b.add(plainEnd, 15, 500, silenceMarks);
    const uint32_t tBegin = b.add(plainBegin, 15, 500, {});
    b.link(A2, tBegin);
    b.link(tBegin, tCenter);
    for (uint32_t f : phraseFinals) {
      const uint16_t state = variant(pause.beginStates, pause.beginCount, unitOfSearchState(g, names, f));
      if (state == NAMES_NONE) return 5;
      const uint32_t id = b.add(state, 15, 500, {});
      b.link(f, id);
      b.link(id, tCenter);
    }
    b.link(tCenter, tEnd);
    b.link(tEnd, A2);
    trailEnds.push_back(tEnd);
  }
  // Names whose outputs the search does not have are not this search's names.
  if (b.outside) return 6;
  // Step 6: the new start and final lists.
  g.starts = {A1};
  // A recording may thus begin in garbage or in the middle of a silence, but not directly in the
  // phrase.
  g.starts.insert(g.starts.end(), leadMiddles.begin(), leadMiddles.end());
  g.finals = {A2};
  // The phrase's own finals are no longer final, so a path has to pass through trailing garbage or
  // silence and finish there.
  g.finals.insert(g.finals.end(), trailEnds.begin(), trailEnds.end());
  encode(g, search);
  return 0;
}
