// Expansion of a phone graph into the acoustic-model states that model each phone in its left
// and right context, with the phone's duration limits split over the states.
//
// Every phone becomes one chain of states per (predecessor, successor) pair. A state node is
// shared only where that keeps the language: within one phone, a begin state across the left
// contexts that select it, an end state across the right contexts, the centre state across
// all, and a triphone table's state across equal (left, right) units. Sharing a state between
// different phones would join their neighbours (with centre-only units, "a b a" would accept
// "a b a b a"); equal states of different phones are for the minimisation to merge.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "wakeword/search/grammar/grammar_internal.h"

namespace wwgrammar {
namespace {

constexpr uint16_t kUnusable = 0xfffe;
constexpr uint32_t kMissing = 0xffffffffu;  // no neighbour: the entry or the exit

enum Part : uint8_t { kBegin, kCenter, kEnd, kTriple };

// One segment of a unit: which table it reads and its place among the unit's K segments.
struct Segment {
  Part part;
  uint32_t index;  // 0 .. K-1
};

bool hasTripleTable(const NamesUnit& unit) { return unit.contextPositions > 0 && unit.tripleCount > 0; }

std::vector<Segment> segmentsOf(const NamesUnit& unit) {
  std::vector<Segment> out;
  if (hasTripleTable(unit)) {
    for (uint32_t k = 0; k < unit.contextPositions; ++k) out.push_back({kTriple, k});
    return out;
  }
  // Begin, centre and end in this order, whichever the unit has.
  if (unit.beginCount > 0) out.push_back({kBegin, 0});
  if (unit.centerState != NAMES_NONE) out.push_back({kCenter, 0});
  if (unit.endCount > 0) out.push_back({kEnd, 0});
  for (uint32_t k = 0; k < out.size(); ++k) out[k].index = k;
  return out;
}

struct StateKey {
  uint32_t phone;
  uint8_t part;
  uint32_t segment;
  uint32_t left, right;  // the context the state depends on (kMissing where it depends on none)
  uint16_t state;
  bool operator<(const StateKey& o) const {
    return std::tie(phone, part, segment, left, right, state) < std::tie(o.phone, o.part, o.segment, o.left, o.right, o.state);
  }
};

struct Chain {
  std::vector<uint32_t> states;  // node indexes in the output
  std::vector<uint32_t> firsts, lasts;  // more than one for a lone two-part unit
};

struct Expander {
  const Graph& phones;
  const Names* const* namesList;
  uint16_t namesCount;
  bool wordFirst;
  uint16_t frameQ5;
  CompileError* error;

  std::vector<uint16_t> unitOf;  // resolved unit of every phone node
  Graph out;                     // the state nodes, then the markers
  std::map<StateKey, uint32_t> nodeOf;
  // Per state node: its segment, the unit's K and the phone node it models.
  std::vector<uint32_t> segmentOf, countOf, phoneOf;

  const Names* namesOf(uint32_t phone) const { return namesList[phones.nodes[phone].acousticModel]; }
  std::string unitName(const Names* names, uint32_t unit) const {
    const char* name = unit < names->unitCount ? namesUnitName(names, static_cast<uint16_t>(unit)) : nullptr;
    return name != nullptr ? name : "";
  }
  bool isMarker(uint32_t v) const { return v < phones.size() && (phones.nodes[v].flags & GRAMMAR_FLAG_PHONE) == 0; }

  bool validate() {
    unitOf.resize(phones.size());
    for (uint32_t i = 0; i < phones.size(); ++i) {
      const Node& node = phones.nodes[i];
      if ((node.flags & GRAMMAR_FLAG_PHONE) == 0) continue;
      if (node.acousticModel >= namesCount || namesList[node.acousticModel] == nullptr || node.index < 0) {
        compileErrorSet(error, 8, "Unknown phoneme encountered");
        return false;
      }
      const Names* names = namesList[node.acousticModel];
      auto index = static_cast<uint32_t>(node.index);
      if (index >= uint32_t{names->unitCount} + names->categoryCount) {
        compileErrorSet(error, 8, "Unknown phoneme encountered");
        return false;
      }
      if (index >= names->unitCount) {
        const NamesCategory& category = names->categories[index - names->unitCount];
        if (category.minDurationMs == 0 && category.maxDurationMs == 0) {
          compileErrorSet(error, 8, "Unresolved temporary phoneme \"%s\"", names->unitText + category.nameOffset);
          return false;
        }
        index = category.unit;
        if (index >= names->unitCount) {
          compileErrorSet(error, 8, "Unknown phoneme encountered");
          return false;
        }
      }
      if (node.minDuration == 0 && node.maxDuration == 0 && node.wordValue == 0 && node.garbage == 0 &&
          node.prior == 0 && node.durWeight == 0) {
        compileErrorSet(error, 8, "Unable to use phoneme with attributes (minDur,maxDur) all zero: %s",
                        unitName(names, index).c_str());
        return false;
      }
      unitOf[i] = static_cast<uint16_t>(index);
    }
    return true;
  }

  // The unit of neighbour v in the names object of phone `phone`.
  uint32_t neighbourUnit(uint32_t phone, uint32_t v) const {
    if (v == kEntry || v == phones.exit()) return kMissing;
    return mapUnitToNames(namesList, namesOf(v), unitOf[v], namesOf(phone));
  }

  uint32_t stateNode(uint32_t phone, const Segment& segment, uint32_t K, uint32_t left, uint32_t right, uint16_t state) {
    const StateKey key{phone, segment.part, segment.index, left, right, state};
    const auto found = nodeOf.find(key);
    if (found != nodeOf.end()) return found->second;
    const Node& p = phones.nodes[phone];
    Node node;
    node.index = state;
    node.acousticModel = p.acousticModel;
    node.garbage = p.garbage;
    node.prior = p.prior;
    node.durWeight = p.durWeight;
    node.wordValue = p.wordValue;
    node.weight = unitOf[phone];
    const auto at = out.size();
    out.nodes.push_back(std::move(node));
    segmentOf.push_back(segment.index);
    countOf.push_back(K);
    phoneOf.push_back(phone);
    splitDuration(at, p.minDuration, p.maxDuration);
    nodeOf.emplace(key, at);
    return at;
  }

  void splitDuration(uint32_t at, uint16_t m, uint16_t x) {
    Node& node = out.nodes[at];
    const Names* names = namesList[node.acousticModel];
    const int K = static_cast<int>(countOf[at]), k = static_cast<int>(segmentOf[at]);
    const bool filler = unitName(names, static_cast<uint32_t>(node.weight))[0] == '.';
    if (filler && K > 2 && static_cast<int16_t>(x) > 300) {
      // A long filler: the first and last segments are short, the inner ones take the rest.
      int minMs = (m + 2) / 3;
      int maxMs = (k == 0 || k == K - 1) ? 100 : x / (K - 2) - 200;
      if (minMs < 5) minMs = 5;
      if (maxMs < minMs) maxMs = minMs;  // a state must be able to last its minimum
      node.minDuration = static_cast<uint16_t>(minMs);
      node.maxDuration = static_cast<uint16_t>(maxMs);
      return;
    }
    const int d = frameQ5;
    const int t = ((m + d / 64) * 32) / d;
    int B = ((x + d / 64) * 32) / d;
    if (x != m && B == t) B = t + 1;
    auto share = [&](int frames) {
      const int base = (frames + K / 2) / K;
      const int rest = frames - base * K;
      const int magnitude = rest < 0 ? -rest : rest;
      const bool corrected = rest != 0 && ((K == 2 && k == 0) || (K > 2 && k >= 1 && k <= magnitude && k < K - 1));
      return base + (corrected ? (rest > 0 ? 1 : -1) : 0);
    };
    int minMs = (d * share(t)) / 32, maxMs = (d * share(B)) / 32;
    if (minMs < 5) minMs = 5;
    if (maxMs < minMs) maxMs = minMs;
    node.minDuration = static_cast<uint16_t>(minMs);
    node.maxDuration = static_cast<uint16_t>(maxMs);
  }

  bool fail15(const char* format, const std::string& a, const std::string& b = "", const std::string& c = "") {
    compileErrorSet(error, 15, format, a.c_str(), b.c_str(), c.c_str());
    return false;
  }

  // The chain of phone `phone` between neighbours p and s.
  bool chain(uint32_t phone, uint32_t p, uint32_t s, Chain* result) {
    const Names* names = namesOf(phone);
    const uint32_t u = unitOf[phone];
    const NamesUnit& unit = names->units[u];
    const std::vector<Segment> segments = segmentsOf(unit);
    const auto K = static_cast<uint32_t>(segments.size());
    if (K == 0) {
      compileErrorSet(error, 8, "no nodes created");
      return false;
    }
    const uint32_t left = neighbourUnit(phone, p), right = neighbourUnit(phone, s);
    const std::string name = unitName(names, u);
    const bool triple = segments[0].part == kTriple;
    if (left == kMissing && right == kMissing && K == 2 &&
        (triple || (segments[0].part == kBegin && segments[1].part == kEnd)))
      return single(phone, segments, triple, result);
    for (const Segment& segment : segments) {
      uint16_t state = NAMES_NONE;
      uint32_t keyLeft = kMissing, keyRight = kMissing;
      if (segment.part == kTriple) {
        if ((segment.index == 0 && left == kMissing) || (segment.index == K - 1 && right == kMissing)) continue;
        const uint32_t l = left == kMissing ? names->pauseUnit : left;
        const uint32_t r = right == kMissing ? names->pauseUnit : right;
        const uint64_t at = r + uint64_t{names->unitCount} * (l + uint64_t{names->unitCount} * segment.index);
        const std::string from = unitName(names, l), to = unitName(names, r);
        if (l >= names->unitCount || r >= names->unitCount || at >= unit.tripleCount)
          return fail15("Error in applyAcousticModelInPlace() UNKNOWN: phn '%s' from '%s' to '%s'\n", name, from, to);
        state = unit.tripleStates[at];
        if (state >= kUnusable)
          return fail15("Error in applyAcousticModelInPlace(): phn '%s' from '%s' to '%s'\n", name, from, to);
        keyLeft = l;
        keyRight = r;
      } else if (segment.part == kBegin) {
        if (left == kMissing) continue;
        state = left < unit.beginCount ? unit.beginStates[left] : NAMES_NONE;
        if (state >= kUnusable)
          return fail15("Error in applyAcousticModelInPlace(): phn '%s' leftPhn '%s'\n", name, unitName(names, left));
      } else if (segment.part == kCenter) {
        state = unit.centerState;
        if (state >= kUnusable) return fail15("Error in applyAcousticModelInPlace(): CI phn '%s'\n", name);
      } else {
        if (right == kMissing) continue;
        state = right < unit.endCount ? unit.endStates[right] : NAMES_NONE;
        if (state >= kUnusable)
          return fail15("Error in applyAcousticModelInPlace(): phn '%s' right phn '%s'\n", name, unitName(names, right));
      }
      result->states.push_back(stateNode(phone, segment, K, keyLeft, keyRight, state));
    }
    if (result->states.empty()) {
      compileErrorSet(error, 8, "no nodes created");
      return false;
    }
    result->firsts = {result->states.front()};
    result->lasts = {result->states.back()};
    return true;
  }

  // A two-part unit alone between the entry and the exit: every begin state to every end state.
  // Entries for neighbours that have no state (the special units) are left out.
  bool single(uint32_t phone, const std::vector<Segment>& segments, bool triple, Chain* result) {
    const Names* names = namesOf(phone);
    const NamesUnit& unit = names->units[unitOf[phone]];
    const std::string name = unitName(names, unitOf[phone]);
    const uint32_t half = triple ? unit.tripleCount / 2 : 0;
    const uint16_t* begins = triple ? unit.tripleStates : unit.beginStates;
    const uint16_t* ends = triple ? unit.tripleStates + half : unit.endStates;
    const uint32_t beginCount = triple ? half : unit.beginCount, endCount = triple ? half : unit.endCount;
    // The neighbour an entry depends on: its own index in a begin or end table; in a triphone
    // half (right + U * left) the left unit for a begin state, the right unit for an end state.
    const uint32_t U = names->unitCount;
    auto from = [&](uint32_t k) { return unitName(names, triple ? (k / U) % U : k); };
    auto to = [&](uint32_t k) { return unitName(names, triple ? k % U : k); };
    std::set<uint16_t> seen;
    for (uint32_t k = 0; k < beginCount; ++k) {
      if (begins[k] == NAMES_NONE || !seen.insert(begins[k]).second) continue;
      if (begins[k] >= kUnusable) return fail15("Error in expandSingleNode(): phn '%s' from '%s'", name, from(k));
      result->firsts.push_back(stateNode(phone, segments[0], 2, kMissing, kMissing, begins[k]));
    }
    seen.clear();
    for (uint32_t k = 0; k < endCount; ++k) {
      if (ends[k] == NAMES_NONE || !seen.insert(ends[k]).second) continue;
      if (ends[k] >= kUnusable) return fail15("Error in expandSingleNode(): phn '%s' to '%s'\n", name, to(k));
      result->lasts.push_back(stateNode(phone, segments[1], 2, kMissing, kMissing, ends[k]));
    }
    if (result->firsts.empty() || result->lasts.empty()) {
      compileErrorSet(error, 8, "no nodes created");
      return false;
    }
    return true;
  }

  void link(uint32_t from, uint32_t to) {
    addUnique(out.nodes[from].succ, to);
    addUnique(out.nodes[to].pred, from);
  }
};

// The boundary unit (a phone index) and its state: the first index past the real units, and past
// the real states and aliases, counted over all names objects.
uint32_t boundaryUnit(const Names* const* namesList, uint16_t namesCount) {
  int64_t unit = 1;
  for (uint16_t k = 0; k < namesCount; ++k)
    if (namesList[k] != nullptr) unit += int64_t{namesList[k]->unitCount} - namesList[k]->specialStateCount;
  return static_cast<uint32_t>(unit);
}

uint32_t boundaryState(const Names* const* namesList, uint16_t namesCount) {
  uint32_t state = 1;
  for (uint16_t k = 0; k < namesCount; ++k)
    if (namesList[k] != nullptr) state += uint32_t{namesList[k]->realStateCount} + namesList[k]->aliasCount;
  return state;
}

// Deletes node i; its successors are then reached from the entry, its predecessors lead to the exit.
void dropRelinking(Graph& graph, uint32_t i) {
  const Node node = graph.nodes[i];
  for (uint32_t s : node.succ)
    if (s < graph.size() && s != i) {
      removeValue(graph.nodes[s].pred, i);
      addUnique(graph.nodes[s].pred, kEntry);
    }
  for (uint32_t p : node.pred)
    if (p != kEntry && p != i) {
      removeValue(graph.nodes[p].succ, i);
      addUnique(graph.nodes[p].succ, graph.exit());
    }
  eraseNode(graph, i);
}

// Whether a state name holds "-S:<k>" with no further digit, so that position 1 does not take
// the states of position 12.
bool namesPosition(const std::string& name, uint32_t k) {
  const std::string tag = "-S:" + std::to_string(k);
  for (size_t at = name.find(tag); at != std::string::npos; at = name.find(tag, at + 1)) {
    const size_t end = at + tag.size();
    if (end == name.size() || name[end] < '0' || name[end] > '9') return true;
  }
  return false;
}

// Where a state goes among its unit's states: in a triphone table the first position its name
// holds (a name with none goes after all); otherwise begin states first, end states last.
uint32_t rankInUnit(const std::string& name, const NamesUnit& unit) {
  if (hasTripleTable(unit)) {
    for (uint32_t k = 0; k < unit.contextPositions; ++k)
      if (namesPosition(name, k)) return k;
    return unit.contextPositions;
  }
  if (name.find("-L:") != std::string::npos) return 0;
  return name.find("-R:") != std::string::npos ? 2 : 1;
}

// Puts item order[k] at place k.
template <typename T>
void permute(std::vector<T>& items, const std::vector<uint32_t>& order) {
  std::vector<T> placed;
  placed.reserve(order.size());
  for (uint32_t i : order) placed.push_back(std::move(items[i]));
  items.swap(placed);
}

}  // namespace

bool reorderToRemoveRecursion(const Graph& graph, std::vector<uint32_t>& states, const Names* const* namesList,
                              CompileError* error) {
  if (states.empty()) return true;
  const Node& first = graph.nodes[states[0]];
  std::vector<std::pair<uint32_t, uint32_t>> ranked;  // (rank, node)
  for (uint32_t i : states) {
    const Node& node = graph.nodes[i];
    if (node.weight != first.weight || node.acousticModel != first.acousticModel) {
      compileErrorSet(error, 15, "internal error in reorderToRemoveRecursion()");
      return false;
    }
    const Names* names = namesList[node.acousticModel];
    const char* name = namesStateName(names, static_cast<uint16_t>(node.index));
    ranked.emplace_back(rankInUnit(name != nullptr ? name : "", names->units[node.weight]), i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < ranked.size(); ++k) states[k] = ranked[k].second;
  return true;
}

}  // namespace wwgrammar

using namespace wwgrammar;

extern "C" {

uint16_t mapUnitToNames(const Names* const* namesList, const Names* fromNames, uint16_t unit, const Names* toNames) {
  (void)namesList;
  if (fromNames == toNames) return unit;
  if (toNames == nullptr || toNames->unitCount == 0) return toNames != nullptr ? toNames->pauseUnit : NAMES_NONE;
  const char* name = namesUnitName(fromNames, unit);
  if (name != nullptr)
    for (uint16_t u = 0; u < toNames->unitCount; ++u)
      if (std::strcmp(namesUnitName(toNames, u), name) == 0) return u;
  return toNames->pauseUnit;
}

void grammarPrepareNodes(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount) {
  if (graph == nullptr || namesList == nullptr) return;
  Graph g = fromC(graph);
  uint32_t at = 0;  // just before the first word-end marker
  while (at < g.size() && (g.nodes[at].flags & GRAMMAR_FLAG_PHONE) != 0) ++at;
  for (Node& node : g.nodes) {
    for (uint32_t& v : node.succ)
      if (v < kMarkerBase && v >= at) v += 2;
    for (uint32_t& v : node.pred)
      if (v < kMarkerBase && v >= at) v += 2;
  }
  Node first, last;
  first.flags = last.flags = GRAMMAR_FLAG_PHONE;
  first.index = last.index = static_cast<int32_t>(boundaryUnit(namesList, namesCount));
  first.maxDuration = last.maxDuration = 1;
  const uint32_t exit = g.size() + 2;
  first.pred = {kEntry};
  last.succ = {exit};
  for (uint32_t i = 0; i < g.size(); ++i) {
    Node& node = g.nodes[i];
    const uint32_t place = i < at ? i : i + 2;
    for (uint32_t& v : node.pred)
      if (v == kEntry) v = at, first.succ.push_back(place);
    for (uint32_t& v : node.succ)
      if (v == exit) v = at + 1, last.pred.push_back(place);
  }
  g.nodes.insert(g.nodes.begin() + at, {std::move(first), std::move(last)});
  sortAll(g);
  storeInto(graph, g);
}

void grammarDropNodes(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount) {
  if (graph == nullptr || namesList == nullptr) return;
  Graph g = fromC(graph);
  const auto unit = static_cast<int32_t>(boundaryUnit(namesList, namesCount));
  const auto state = static_cast<int32_t>(boundaryState(namesList, namesCount));
  bool keptState = false;
  for (uint32_t i = 0; i < g.size();) {
    const Node& node = g.nodes[i];
    if (node.flags == GRAMMAR_FLAG_PHONE && node.index == unit && !keptState) {
      eraseNode(g, i);
      continue;
    }
    if (node.flags == 0 && node.index == state) {
      const bool fromEntryOnly = node.pred.size() == 1 && node.pred[0] == kEntry;
      const bool endsOnly = node.succ.size() == 2 && contains(node.succ, g.exit());
      if (fromEntryOnly || endsOnly) {
        dropRelinking(g, i);
        continue;
      }
      keptState = true;
    }
    ++i;
  }
  sortAll(g);
  storeInto(graph, g);
}

void grammarExpandToStates(GrammarGraph* graph, const Names* const* namesList, uint16_t namesCount, int wordFirst,
                           uint16_t frameSizeQ5, CompileError* error) {
  compileErrorClear(error);
  if (graph == nullptr || namesList == nullptr || frameSizeQ5 == 0) {
    compileErrorSet(error, 1, "%s", "");
    return;
  }
  Graph phones = fromC(graph);
  reorderNodes(phones, 1);
  Expander x{phones, namesList, namesCount, wordFirst != 0, frameSizeQ5, error, {}, {}, {}, {}, {}, {}};
  if (!x.validate()) return;

  // Chains per phone and context; then the links between them.
  struct Context { uint32_t p, s; Chain chain; };
  std::vector<std::vector<Context>> contexts(phones.size());
  for (uint32_t i = 0; i < phones.size(); ++i) {
    const Node& node = phones.nodes[i];
    if ((node.flags & GRAMMAR_FLAG_PHONE) == 0) continue;
    for (uint32_t p : node.pred)
      for (uint32_t s : node.succ) {
        if (x.isMarker(p) || x.isMarker(s)) continue;
        Context context{p, s, {}};
        if (!x.chain(i, p, s, &context.chain)) return;
        const Chain& c = context.chain;
        for (size_t k = 0; k + 1 < c.states.size(); ++k) x.link(c.states[k], c.states[k + 1]);
        for (uint32_t a : c.firsts)
          for (uint32_t b : c.lasts)
            if (c.states.empty() && a != b) x.link(a, b);
        contexts[i].push_back(std::move(context));
      }
  }
  std::vector<std::vector<uint32_t>> toExit(x.out.size());
  std::vector<bool> fromEntry(x.out.size(), false), leadsToExit(x.out.size(), false);
  for (uint32_t i = 0; i < phones.size(); ++i)
    for (const Context& context : contexts[i]) {
      for (uint32_t a : context.chain.firsts) {
        if (context.p == kEntry) fromEntry[a] = true;
        else  // every chain of the predecessor that leads into this phone
          for (const Context& before : contexts[context.p])
            if (before.s == i)
              for (uint32_t b : before.chain.lasts) x.link(b, a);
      }
      if (context.s == phones.exit())
        for (uint32_t b : context.chain.lasts) leadsToExit[b] = true;
    }

  // Markers: the word ends that followed each phone, then one phone-end marker per phone index.
  std::vector<uint32_t> wordEnds;  // phone graph index -> output index
  std::map<uint32_t, uint32_t> markerOf;
  for (uint32_t i = 0; i < phones.size(); ++i)
    if (x.isMarker(i)) markerOf[i] = static_cast<uint32_t>(markerOf.size());
  const uint32_t stateCount = x.out.size();
  std::map<int32_t, uint32_t> phoneEnd;  // phone index -> its marker number
  std::vector<int32_t> phoneEndOrder;
  std::vector<std::set<uint32_t>> markersOf(stateCount);
  for (uint32_t i = 0; i < phones.size(); ++i) {
    const Node& node = phones.nodes[i];
    if ((node.flags & GRAMMAR_FLAG_PHONE) == 0) continue;
    const auto [at, added] = phoneEnd.emplace(node.index, static_cast<uint32_t>(phoneEndOrder.size()));
    if (added) phoneEndOrder.push_back(node.index);
    for (const Context& context : contexts[i]) {
      const std::vector<uint32_t>& ends = wordFirst ? context.chain.firsts : context.chain.lasts;
      for (uint32_t b : ends) {
        for (uint32_t s : node.succ)
          if (x.isMarker(s)) markersOf[b].insert(kMarkerBase + markerOf[s]);
        markersOf[b].insert(kMarkerBase + 0x100000 + at->second);
      }
    }
  }
  // A state that ends a word at the exit but goes on inside the phone elsewhere is split: the
  // copy takes the exit and the markers, so the word does not end half-way through the phone.
  if (!wordFirst)
    for (uint32_t b = 0; b < stateCount; ++b) {
      const bool last = x.segmentOf[b] + 1 == x.countOf[b];
      bool goesOn = false;
      for (uint32_t s : x.out.nodes[b].succ) goesOn = goesOn || s < stateCount;
      if (last || !leadsToExit[b] || !goesOn) continue;
      Node copy = x.out.nodes[b];
      copy.succ.clear();
      const auto at = x.out.size();
      for (uint32_t p : copy.pred) addUnique(x.out.nodes[p].succ, at);
      fromEntry.push_back(fromEntry[b]);
      x.out.nodes.push_back(std::move(copy));
      x.segmentOf.push_back(x.segmentOf[b]);
      x.countOf.push_back(x.countOf[b]);
      x.phoneOf.push_back(x.phoneOf[b]);
      leadsToExit.push_back(true);
      leadsToExit[b] = false;
      markersOf.push_back(markersOf[b]);
      markersOf[b].clear();
    }
  // Each phone's states, its split copies among them, in the order their names give, so that
  // the links inside a phone run forwards.
  std::vector<uint32_t> order;
  std::vector<std::vector<uint32_t>> statesOf(phones.size());
  for (uint32_t b = 0; b < x.out.size(); ++b) statesOf[x.phoneOf[b]].push_back(b);
  for (std::vector<uint32_t>& states : statesOf) {
    if (!reorderToRemoveRecursion(x.out, states, namesList, error)) return;
    order.insert(order.end(), states.begin(), states.end());
  }
  std::vector<uint32_t> placeOf(order.size());
  for (uint32_t k = 0; k < order.size(); ++k) placeOf[order[k]] = k;
  for (Node& node : x.out.nodes) {
    for (uint32_t& v : node.succ) v = placeOf[v];
    for (uint32_t& v : node.pred) v = placeOf[v];
  }
  permute(x.out.nodes, order);
  permute(fromEntry, order);
  permute(leadsToExit, order);
  permute(markersOf, order);
  // Final numbering: states, word-end markers, phone-end markers, then the exit.
  const uint32_t states = x.out.size();
  const auto wordMarkers = static_cast<uint32_t>(markerOf.size());
  const auto exit = static_cast<uint32_t>(states + wordMarkers + phoneEndOrder.size());
  for (uint32_t b = 0; b < states; ++b) {
    Node& node = x.out.nodes[b];
    if (fromEntry[b]) node.pred.push_back(kEntry);
    if (leadsToExit[b]) node.succ.push_back(exit);
    for (uint32_t m : markersOf[b])
      node.succ.push_back(m >= kMarkerBase + 0x100000 ? states + wordMarkers + (m - kMarkerBase - 0x100000)
                                                      : states + (m - kMarkerBase));
    node.weight = 0;
  }
  for (const auto& [index, number] : markerOf) {
    Node marker = phones.nodes[index];
    marker.succ.clear();
    marker.pred.clear();
    x.out.nodes.push_back(std::move(marker));
  }
  for (int32_t phone : phoneEndOrder) {
    Node marker;
    marker.flags = GRAMMAR_FLAG_PHONE;
    marker.index = phone;
    x.out.nodes.push_back(std::move(marker));
  }
  x.out.named = phones.named;
  x.out.name = phones.name;
  sortAll(x.out);
  reorderNodes(x.out, 2);
  storeInto(graph, x.out);
}

}  // extern "C"
