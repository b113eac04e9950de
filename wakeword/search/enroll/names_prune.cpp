// Names objects cut down to what a task's phrases use: the states the searches reach, the
// silence state, the specials and the units across names boundaries. Kept units, categories
// and states keep their order; dropped units and categories stay known as categories mapped
// to unit 0.

#include <cstdio>
#include <string>
#include <vector>

#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/search_internal.h"

namespace {

using wwsearch::copyArray;

// In a unit's tables this means no state; in pruneOne's maps from old to new numbers it means
// dropped, so a dropped state written into a kept table leaves an empty entry.
constexpr uint16_t kNone = NAMES_NONE;

// One per names object, sized by namesPrune to its states and units. The marks of all searches are
// gathered here before pruneOne gives out new numbers.
struct Marks {
  std::vector<bool> stateUsed;  // per state
  std::vector<bool> unitKept;   // per unit, from the boundaries
};

// The names object of each search state and the state in it; false for damaged numbering.
bool stateOwner(const SearchModel* s, uint32_t state, const Names* const* list, uint16_t count, int* object,
                uint32_t* local) {
  // Output indexes run through all names objects in a row: the interval an index falls in gives
  // the object, and the interval's first output is taken off to get the index within it.
  const uint16_t output = s->models[s->stateModel[state]].outputIndex;
  const int k = s->namesCount > 0 && s->namesFirstOutput != nullptr
                    ? searchFindInterval(s->namesFirstOutput, s->namesCount, output)
                    : 0;
  if (k < 0 || k >= count || list[k] == nullptr) return false;
  const Names* n = list[k];
  const uint32_t first = s->namesCount > 0 && s->namesFirstOutput != nullptr ? s->namesFirstOutput[k] : 0;
  const uint32_t out = output - first;
  // With 100 real states, 5 aliases and 108 states in all, output 99 is state 99, output 100 is
  // state 105, and output 103 would be state 108 and is refused.
  const uint32_t named = out < n->realStateCount ? out : out + n->aliasCount;  // specials follow the aliases
  if (named >= n->stateCount) return false;
  *object = k;
  *local = named;
  return true;
}

// The neighbours of a state (predecessors and successors, implicit links resolved).
std::vector<uint32_t> neighbours(const SearchModel* s, uint32_t i) {
  std::vector<uint32_t> out;
  const uint32_t start = s->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
  const bool predImplicit = s->predecessorCount[i] == SEARCH_LIST_IMPLICIT;
  const bool succImplicit = s->successorCount[i] == SEARCH_LIST_IMPLICIT;
  const uint32_t preds = predImplicit ? 0 : s->predecessorCount[i];
  // An implicit list has no entries in transitions: it means the next state for predecessors and
  // the previous one for successors. So preds is 0 here, and stored successors then begin right at
  // start.
  if (predImplicit && i + 1 < s->stateCount) out.push_back(i + 1);
  for (uint32_t k = 0; k < preds; ++k) out.push_back(s->transitions[start + k]);
  if (succImplicit && i > 0) out.push_back(i - 1);
  for (uint32_t k = 0; !succImplicit && k < s->successorCount[i]; ++k) {
    const uint32_t e = s->transitions[start + preds + k];
    // Entries from stateCount up stand for labels, not states.
    if (e < s->stateCount) out.push_back(e);
  }
  return out;
}

// Keeps in b the unit that stateA belongs to in a, as b's units meet it as context across the
// boundary. A state in no unit, or a unit mapped outside b's units, marks nothing.
void markBoundaryUnits(const Names* const* list, const Names* a, uint32_t stateA, std::vector<bool>& keptInB,
                       const Names* b) {
  const int unit = namesUnitOfState(a, static_cast<uint16_t>(stateA));
  if (unit < 0) return;
  const uint16_t other = mapUnitToNames(list, a, static_cast<uint16_t>(unit), b);
  if (other < keptInB.size()) keptInB[other] = true;
}

// The unit's states, every table included.
template <typename F>
void forEachState(const NamesUnit& u, F&& f) {
  // Empty entries are passed on too, so the callback has to cope with kNone.
  f(u.centerState);
  for (uint16_t k = 0; k < u.beginCount; ++k) f(u.beginStates[k]);
  for (uint16_t k = 0; k < u.endCount; ++k) f(u.endStates[k]);
  for (uint32_t k = 0; k < u.tripleCount; ++k) f(u.tripleStates[k]);
}

// The silence state of the pause unit: its first triphone state, else the centre, else the
// first begin state, else the first end state.
uint16_t silenceState(const Names* n) {
  if (n->pauseUnit >= n->unitCount) return kNone;
  const NamesUnit& u = n->units[n->pauseUnit];
  for (uint32_t k = 0; k < u.tripleCount; ++k)
    if (u.tripleStates[k] != kNone) return u.tripleStates[k];
  if (u.centerState != kNone) return u.centerState;
  if (u.beginCount > 0 && u.beginStates[0] != kNone) return u.beginStates[0];
  if (u.endCount > 0 && u.endStates[0] != kNone) return u.endStates[0];
  return kNone;
}

struct TextPool {
  std::string text;
  uint32_t add(const char* s) {
    const auto at = static_cast<uint32_t>(text.size());
    text += s != nullptr ? s : "";
    text.push_back('\0');
    return at;
  }
};

const char* categoryName(const Names* n, const NamesCategory& c) {
  return c.nameOffset < n->unitTextSize ? n->unitText + c.nameOffset : "";
}

// Step 4 for one names object; NULL (after "ERROR!\n") when it cannot be pruned.
Names* pruneOne(const Names* n, Marks& marks) {
  const uint32_t U = n->unitCount, S = n->stateCount;
  const uint32_t aliasEnd = uint32_t{n->realStateCount} + n->aliasCount;
  // A begin or end table longer than the unit count has one more context slot behind the units'
  // entries. One such table gives the slot to all the begin and end tables rebuilt below.
  bool extraSlot = false;
  for (uint32_t u = 0; u < U; ++u)
    extraSlot |= n->units[u].beginCount > U || n->units[u].endCount > U;

  const uint16_t silence = silenceState(n);
  if (silence == kNone || silence >= S) {
    std::fprintf(stderr, "can't find any states with silence category\n");
    return nullptr;
  }
  std::vector<bool>& used = marks.stateUsed;
  // Kept even when no search reaches it. It comes from the pause unit's tables, so that unit is
  // kept too, and there is a unit 0 to carry the names of dropped units.
  used[silence] = true;
  for (uint32_t s = aliasEnd; s < S; ++s) used[s] = true;
  // The silence state can be an alias, and an alias cannot be written out below without its base,
  // so the base is marked before numbers are given.
  for (uint32_t a = 0; a < n->aliasCount; ++a)
    if (used[n->realStateCount + a] && n->aliasBase[a] < S) used[n->aliasBase[a]] = true;

  std::vector<bool> keptUnit(U, false);
  for (uint32_t u = 0; u < U; ++u) {
    keptUnit[u] = marks.unitKept[u];
    // A unit stays if a boundary marked it or one of its tables holds a used state. The test
    // against S comes first so that used is not read past its end.
    forEachState(n->units[u], [&](uint16_t s) { keptUnit[u] = keptUnit[u] || (s < S && used[s]); });
  }
  if (extraSlot) {
    for (uint32_t u = 0; u < U; ++u)
      if (!keptUnit[u] && n->units[u].tripleCount > 0) {
        std::fprintf(stderr, "maxmodels not implemented with triphone names!\n");
        return nullptr;
      }
  }
  // Counting upwards keeps the order: used states 0, 2 and 5 become 0, 1 and 2. Both maps must be
  // complete before a table is rebuilt, since its entries can name later states and units.
  std::vector<uint16_t> newState(S, kNone), newUnit(U, kNone);
  uint32_t states = 0, units = 0, aliases = 0, specials = 0;
  for (uint32_t s = 0; s < S; ++s) {
    if (!used[s]) continue;
    newState[s] = static_cast<uint16_t>(states++);
    if (s >= n->realStateCount && s < aliasEnd) ++aliases;
    if (s >= aliasEnd) ++specials;
  }
  for (uint32_t u = 0; u < U; ++u)
    if (keptUnit[u]) newUnit[u] = static_cast<uint16_t>(units++);
  if (units == 0 || states == 0) return nullptr;
  auto state = [&](uint16_t s) { return s < S ? newState[s] : kNone; };

  auto* out = static_cast<Names*>(memAlloc(sizeof(Names)));
  // Zeroed so that namesFree can take the object when an alias base fails below, before the state
  // fields are set.
  std::memset(out, 0, sizeof(Names));
  out->stateCount = static_cast<uint16_t>(states);
  out->aliasCount = static_cast<uint16_t>(aliases);
  out->specialStateCount = static_cast<uint16_t>(specials);
  out->realStateCount = static_cast<uint16_t>(states - aliases - specials);

  // Units, their tables in the new numbering.
  TextPool text;
  const uint32_t slots = units + (extraSlot ? 1 : 0);
  std::vector<NamesUnit> newUnits(units);
  for (uint32_t u = 0; u < U; ++u) {
    if (newUnit[u] == kNone) continue;
    const NamesUnit& old = n->units[u];
    NamesUnit& nu = newUnits[newUnit[u]];
    // This copies the old table pointers too; all three are replaced below, so the two objects
    // share no unit tables.
    nu = old;
    nu.nameOffset = text.add(namesUnitName(n, static_cast<uint16_t>(u)));
    nu.centerState = state(old.centerState);
    auto table = [&](const uint16_t* from, uint16_t count, uint16_t* newCount) -> uint16_t* {
      if (count == 0) {
        *newCount = 0;
        return nullptr;
      }
      // With 4 units, of which 1 and 3 are kept, and a table of 5 entries, slots is 3: entries 1,
      // 3 and 4 move to 0, 1 and 2, and entries 0 and 2 are dropped.
      std::vector<uint16_t> t(slots, kNone);
      for (uint32_t a = 0; a < count; ++a) {
        const uint32_t to = a < U ? newUnit[a] : (extraSlot ? units : kNone);  // the extra context slot
        if (to != kNone && to < slots) t[to] = state(from[a]);
      }
      *newCount = static_cast<uint16_t>(slots);
      return copyArray(t.data(), t.size());
    };
    nu.beginStates = table(old.beginStates, old.beginCount, &nu.beginCount);
    nu.endStates = table(old.endStates, old.endCount, &nu.endCount);
    nu.tripleStates = nullptr;
    nu.tripleCount = 0;
    if (old.tripleCount > 0 && old.contextPositions > 0 && old.tripleCount == uint32_t{old.contextPositions} * U * U) {
      std::vector<uint16_t> t(size_t{old.contextPositions} * units * units, kNone);
      bool any = false;
      for (uint32_t p = 0; p < old.contextPositions; ++p)
        for (uint32_t a = 0; a < U; ++a)
          for (uint32_t b = 0; b < U; ++b) {
            if (newUnit[a] == kNone || newUnit[b] == kNone) continue;
            // Context b runs fastest, then a, then the position. With units 1 and 3 kept out of 4,
            // p = 1, a = 3 and b = 1 read entry 1 + 4 * (3 + 4) = 29 and write entry 0 + 2 * (1 +
            // 2) = 6.
            const uint16_t s = state(old.tripleStates[b + U * (a + U * p)]);
            t[newUnit[b] + units * (newUnit[a] + units * p)] = s;
            any |= s != kNone;
          }
      // When no kept context of the pause unit has a state, silence goes into entry 0, where
      // silenceState finds it in the pruned object.
      if (!any && u == n->pauseUnit && !t.empty()) t[0] = state(silence);
      nu.tripleStates = copyArray(t.data(), t.size());
      nu.tripleCount = static_cast<uint32_t>(t.size());
    }
  }
  out->units = copyArray(newUnits.data(), newUnits.size());
  out->unitCount = static_cast<uint16_t>(units);
  out->pauseUnit = n->pauseUnit < U ? newUnit[n->pauseUnit] : kNone;

  // Categories of kept units, then every dropped unit and category by name on unit 0.
  std::vector<NamesCategory> categories;
  for (uint32_t c = 0; c < n->categoryCount; ++c) {
    const NamesCategory& old = n->categories[c];
    if (old.unit >= U || newUnit[old.unit] == kNone) continue;
    categories.push_back({text.add(categoryName(n, old)), newUnit[old.unit], old.minDurationMs, old.maxDurationMs});
  }
  for (uint32_t u = 0; u < U; ++u)
    if (newUnit[u] == kNone) categories.push_back({text.add(namesUnitName(n, static_cast<uint16_t>(u))), 0, 0, 0});
  for (uint32_t c = 0; c < n->categoryCount; ++c) {
    const NamesCategory& old = n->categories[c];
    // The opposite of the first loop's test, so each old category is written once: with its unit
    // and durations, or on unit 0 with durations of 0.
    if (old.unit < U && newUnit[old.unit] != kNone) continue;
    categories.push_back({text.add(categoryName(n, old)), 0, 0, 0});
  }
  out->categories = copyArray(categories.data(), categories.size());
  out->categoryCount = static_cast<uint16_t>(categories.size());
  out->unitText = copyArray(text.text.data(), text.text.size());
  out->unitTextSize = static_cast<uint32_t>(text.text.size());

  // State names and alias bases.
  TextPool names;
  std::vector<uint32_t> offsets;
  std::vector<uint16_t> bases;
  for (uint32_t s = 0; s < S; ++s) {
    if (!used[s]) continue;
    // Pushed in the order newState was counted, so entry i is the name of new state i.
    offsets.push_back(names.add(namesStateName(n, static_cast<uint16_t>(s))));
    if (s >= n->realStateCount && s < aliasEnd) {
      const uint16_t base = state(n->aliasBase[s - n->realStateCount]);
      if (base == kNone) {
        namesFree(out);
        return nullptr;
      }
      bases.push_back(base);
    }
  }
  out->stateNameOffsets = copyArray(offsets.data(), offsets.size());
  out->stateText = copyArray(names.text.data(), names.text.size());
  out->stateTextSize = static_cast<uint32_t>(names.text.size());
  out->aliasBase = copyArray(bases.data(), bases.size());
  return out;
}

}  // namespace

// Goes through the units from 0 up, so a state shared by several units gives the lowest one. kNone
// is turned away first because it would match an empty table entry.
extern "C" int namesUnitOfState(const Names* names, uint16_t state) {
  if (names == nullptr || state == kNone) return -1;
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    bool found = false;
    forEachState(names->units[u], [&](uint16_t s) { found = found || s == state; });
    if (found) return u;
  }
  return -1;
}

// Returns a new array with one entry per names object, in the given order; an entry is null where
// that object could not be pruned. A null object in the list or a damaged search ends the whole
// call with null.
extern "C" Names** namesPrune(const Names* const* namesList, uint16_t namesCount, const SearchModel* const* searchList,
                              uint16_t searchCount) {
  if (namesList == nullptr || namesCount == 0) return nullptr;
  std::vector<Marks> marks(namesCount);
  for (uint16_t k = 0; k < namesCount; ++k) {
    if (namesList[k] == nullptr) return nullptr;
    marks[k].stateUsed.assign(namesList[k]->stateCount, false);
    marks[k].unitKept.assign(namesList[k]->unitCount, false);
  }
  for (uint16_t q = 0; q < searchCount; ++q) {
    const SearchModel* s = searchList != nullptr ? searchList[q] : nullptr;
    // With no searches at all, just the silence state, the specials and the units that use them
    // are kept.
    if (s == nullptr) continue;
    std::vector<int> owner(s->stateCount, -1);
    std::vector<uint32_t> local(s->stateCount, 0);
    for (uint32_t i = 0; i < s->stateCount; ++i) {
      if (s->stateModel[i] >= s->modelCount || !stateOwner(s, i, namesList, namesCount, &owner[i], &local[i])) {
        std::fprintf(stderr, "damaged names structure (already pruned?)\n");
        return nullptr;
      }
      marks[owner[i]].stateUsed[local[i]] = true;
    }
    for (uint32_t i = 0; i < s->stateCount; ++i)
      for (uint32_t j : neighbours(s, i)) {
        if (j >= s->stateCount || owner[i] == owner[j]) continue;
        // Marked in both directions, so a link listed at one end alone still keeps the context
        // units on both sides.
        markBoundaryUnits(namesList, namesList[owner[i]], local[i], marks[owner[j]].unitKept, namesList[owner[j]]);
        markBoundaryUnits(namesList, namesList[owner[j]], local[j], marks[owner[i]].unitKept, namesList[owner[i]]);
      }
  }
  auto** result = static_cast<Names**>(memAlloc(sizeof(Names*) * namesCount));
  for (uint16_t k = 0; k < namesCount; ++k) {
    const Names* n = namesList[k];
    for (uint32_t a = 0; a < n->aliasCount; ++a)
      if (n->aliasBase != nullptr && marks[k].stateUsed[n->realStateCount + a] && n->aliasBase[a] < n->stateCount)
        marks[k].stateUsed[n->aliasBase[a]] = true;
    result[k] = pruneOne(n, marks[k]);
    if (result[k] == nullptr) std::fprintf(stderr, "ERROR!\n");
  }
  return result;
}
