/*
 * Turns plain descriptions into engine structures, and moves such structures to and from stored
 * record bytes. A NamesSpec is filled from a phone list, a phone-set text or a model definition
 * and goes to buildNames; a SearchSpec is filled by chainSpec or randomSpec and goes to
 * buildSearch. Both builders gather their data in vectors and then copy it to the engine heap.
 * Units and states are known by their position in the spec, so the order in which they are
 * appended decides what the tables mean.
 */
#include "wakeword/search/testing/search_testing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <utility>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"

namespace wwsearch::testing {
namespace {

// The bytes are copied raw, so T must be trivially copyable; pointers inside it are shared with
// the source, not duplicated. An empty vector gives null, which goes with a count of zero in the
// structure.
template <typename T>
T* heapCopy(const std::vector<T>& values) {
  if (values.empty()) return nullptr;
  T* copy = static_cast<T*>(memAlloc(sizeof(T) * values.size()));
  std::memcpy(copy, values.data(), sizeof(T) * values.size());
  return copy;
}

// Returns where the text starts in the pool: adding "aa" and then "bb" gives 0 and 3, the
// terminator taking one byte. Offsets stay valid while the pool grows, which pointers would not.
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
  // Stays at this value when no unit is called ".pau".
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
    // The unit has not been pushed yet, so the current size is the index it is about to get.
    if (u.name == ".pau") names->pauseUnit = static_cast<uint16_t>(units.size());
    units.push_back(unit);
  }
  std::vector<NamesCategory> categories;
  // Category names go into the same pool as the unit names, so unitText may only be copied to the
  // heap after this loop.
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
  // Relies on spec.states holding real states, aliases and specials in that order: 10 names with 2
  // aliases and 3 specials leave 5 real states, numbered 0 to 4.
  names->realStateCount = static_cast<uint16_t>(offsets.size() - spec.aliases.size() - spec.specials);
  return names;
}

namespace {

const char* const kSpecials[] = {".garbage", ".any", ".nota"};

// Appends the units without states. The context tables are sized by the full unit count, so these
// units must exist before the tables are built, while their states can only be numbered at the
// end.
void addSpecials(NamesSpec& spec) {
  for (const char* special : kSpecials) {
    UnitSpec unit;
    unit.name = special;
    spec.units.push_back(unit);
  }
}

// Gives the special units their states, which come last (after the aliases).
void placeSpecials(NamesSpec& spec) {
  // Takes the last three units as the special ones, so addSpecials must have run and no unit may
  // have been appended since.
  const size_t first = spec.units.size() - 3;
  for (size_t k = 0; k < 3; ++k) {
    spec.units[first + k].center = static_cast<uint16_t>(spec.states.size());
    spec.states.push_back(kSpecials[k]);
  }
}

// Unit and category names are written into pronunciations as they are: none may hold a
// character the grammar language gives a meaning (whitespace cannot occur in a field).
constexpr const char* kGrammarReservedWhy = "a unit name may not hold any of ;=|,$%\\()[]<>{}";

bool grammarUnitName(const std::string& name) { return name.find_first_of(";=|,$%\\()[]<>{}") == std::string::npos; }

// Returns false so that a parser can report and leave in one statement; a null error just drops
// the text.
bool failWith(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

NamesSpec phoneInventory(const std::vector<std::string>& phones) {
  NamesSpec spec;
  std::vector<std::string> all = phones;
  // The pause comes after the phones: {"aa", "b"} gives the states aa-C 0, b-C 1 and .pau-C 2,
  // then the specials 3, 4 and 5.
  all.push_back(".pau");
  for (const std::string& p : all) {
    UnitSpec unit;
    unit.name = p;
    // Must be read before the push below, while the size is still the number of the state to come.
    unit.center = static_cast<uint16_t>(spec.states.size());
    unit.minMs = 30;
    unit.maxMs = 120;
    spec.states.push_back(p + "-C");
    spec.units.push_back(unit);
  }
  addSpecials(spec);
  placeSpecials(spec);
  return spec;
}

// Works in two stages. The lines are only collected at first, since the context states need the
// complete list of groups and the tables need the final unit count. States, aliases and categories
// are then resolved, so an alias or category line may stand before the entry it refers to. On
// failure the spec may be left partly filled.
bool parsePhoneSet(const std::string& text, NamesSpec* spec, std::string* error) {
  struct Phone { std::string name, kind, group; };
  std::vector<Phone> phones;
  std::vector<std::array<std::string, 2>> aliases;
  std::vector<std::pair<CategorySpec, std::string>> categories;
  *spec = NamesSpec{};
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::istringstream fields(line);
    std::string what;
    if (!(fields >> what) || what[0] == '#') continue;  // names may hold '#': whole-line comments only
    const std::string where = "line " + std::to_string(number) + ": ";
    std::string extra;
    if (what == "phone") {
      Phone phone;
      UnitSpec unit;
      // The last read is meant to fail: if it succeeds, the line has a field too many and is
      // refused.
      if (!(fields >> phone.name >> phone.kind >> phone.group >> unit.minMs >> unit.maxMs) || fields >> extra)
        return failWith(error, where + "expected: phone <name> <kind> <group> <min ms> <max ms>");
      if (phone.kind != "decomposed" && phone.kind != "centre" && phone.kind != "two-part" &&
          phone.kind != "triphone" && phone.kind != "centre-begin" && phone.kind != "centre-end")
        return failWith(error, where + "unknown kind " + phone.kind);
      if (phone.name.find('-') != std::string::npos)
        return failWith(error, where + "a unit name may not hold '-' (state names are cut there)");
      if (!grammarUnitName(phone.name))
        return failWith(error, where + kGrammarReservedWhy);
      unit.name = phone.name;
      phones.push_back(phone);
      // Phones and units are pushed together, so the same index means the same phone in both
      // lists; the later loops depend on that.
      spec->units.push_back(unit);
    } else if (what == "category") {
      CategorySpec category;
      std::string unit;
      if (!(fields >> category.name >> unit >> category.minMs >> category.maxMs) || fields >> extra)
        return failWith(error, where + "expected: category <name> <unit> <min ms> <max ms>");
      if (!grammarUnitName(category.name)) return failWith(error, where + kGrammarReservedWhy);
      categories.emplace_back(category, unit);
    } else if (what == "alias") {
      std::array<std::string, 2> alias;
      if (!(fields >> alias[0] >> alias[1]) || fields >> extra)
        return failWith(error, where + "expected: alias <state name> <real state name>");
      aliases.push_back(alias);
    } else {
      return failWith(error, where + "unknown entry " + what);
    }
  }
  // A linear search that returns the first unit of that name, or -1. It sees units added after it
  // was defined, because it holds the spec pointer.
  auto unitIndex = [spec](const std::string& name) -> int {
    for (size_t u = 0; u < spec->units.size(); ++u)
      if (spec->units[u].name == name) return static_cast<int>(u);
    return -1;
  };
  if (unitIndex(".pau") < 0) {
    UnitSpec pause;
    pause.name = ".pau";
    pause.minMs = 20;
    pause.maxMs = 2000;
    spec->units.push_back(pause);
    // Keeps the two lists in step for the added pause, which has a single centre state.
    phones.push_back({".pau", "centre", "sil"});
  }
  addSpecials(*spec);
  const auto units = static_cast<uint16_t>(spec->units.size());
  // Groups are kept in order of first appearance, which fixes the order of the context states and
  // so their numbers.
  std::vector<std::string> groups;
  for (const Phone& phone : phones)
    if (std::find(groups.begin(), groups.end(), phone.group) == groups.end()) groups.push_back(phone.group);
  // The index cannot be -1 here, because a missing pause was added above.
  const std::string edgeGroup = phones[static_cast<size_t>(unitIndex(".pau"))].group;

  std::map<std::string, uint16_t> stateOf;
  // The number is the size before the push. Aliases do not pass through here, so the map knows
  // real states only.
  auto addState = [&](const std::string& name) {
    stateOf[name] = static_cast<uint16_t>(spec->states.size());
    spec->states.push_back(name);
  };
  // The state of `phone` for the neighbour `v` (units, then the grammar's edge at `units`).
  auto byNeighbour = [&](const std::string& prefix, uint16_t v) -> uint16_t {
    // The prefix "aa-L:" and a neighbour of group v look up "aa-L:v". The map's [] would quietly
    // create a missing name as state 0, so the states for all groups must be added before the
    // tables are filled.
    if (v == units) return stateOf[prefix + edgeGroup];
    if (v >= phones.size()) return NAMES_NONE;  // a special unit is never a neighbour
    return stateOf[prefix + phones[v].group];
  };
  for (size_t u = 0; u < phones.size(); ++u) {
    const Phone& phone = phones[u];
    // The reference stays valid because the unit list no longer grows.
    UnitSpec& unit = spec->units[u];
    const std::string& name = phone.name;
    const bool sides = phone.kind == "decomposed" || phone.kind == "two-part";
    const bool begins = sides || phone.kind == "centre-begin", ends = sides || phone.kind == "centre-end";
    if (begins)
      for (const std::string& g : groups) addState(name + "-L:" + g);
    if (phone.kind != "two-part" && phone.kind != "triphone") {
      addState(name + "-C");
      unit.center = stateOf[name + "-C"];
    }
    if (ends)
      for (const std::string& g : groups) addState(name + "-R:" + g);
    // Runs one past the last unit to add the edge entry. Two phones, a pause and three specials
    // make 6 units and 7 entries: 0 to 2 name states, 3 to 5 are NAMES_NONE, and 6 uses the
    // pause's group.
    for (uint16_t v = 0; v <= units && (begins || ends); ++v) {
      if (begins) unit.begins.push_back(byNeighbour(name + "-L:", v));
      if (ends) unit.ends.push_back(byNeighbour(name + "-R:", v));
    }
    // The table is three squares, one per position, with left neighbour a as the row and right
    // neighbour b as the column. With 6 units, a = 2 and b = 1 fall at 13, 49 and 85. The first
    // position depends only on a and the third only on b; the middle one has a single state,
    // withheld when either neighbour is special.
    if (phone.kind == "triphone") {
      for (const std::string& g : groups) addState(name + "-S:0:" + g);
      addState(name + "-S:1");
      for (const std::string& g : groups) addState(name + "-S:2:" + g);
      unit.positions = 3;
      unit.triples.resize(size_t{3} * units * units, NAMES_NONE);
      for (uint16_t a = 0; a < units; ++a)
        for (uint16_t b = 0; b < units; ++b) {
          const bool special = a >= phones.size() || b >= phones.size();
          unit.triples[b + size_t{units} * a] = byNeighbour(name + "-S:0:", a);
          unit.triples[b + size_t{units} * (a + units)] = special ? NAMES_NONE : stateOf[name + "-S:1"];
          unit.triples[b + size_t{units} * (a + size_t{units} * 2)] = byNeighbour(name + "-S:2:", b);
        }
    }
  }
  // An alias gets a state name of its own but records the number of its real state. Since alias
  // names never enter the map, an alias of an alias is refused as unknown.
  for (const auto& alias : aliases) {
    const auto real = stateOf.find(alias[1]);
    if (real == stateOf.end()) return failWith(error, "alias of an unknown state " + alias[1]);
    spec->aliases.push_back(real->second);
    spec->states.push_back(alias[0]);
  }
  // Has to follow the aliases, so that the special states come last.
  placeSpecials(*spec);
  // Looked up once the unit list is complete, so a category may also name the pause or a special
  // unit that was added here.
  for (auto& [category, unit] : categories) {
    const int index = unitIndex(unit);
    if (index < 0) return failWith(error, "category " + category.name + " of an unknown unit " + unit);
    category.unit = static_cast<uint16_t>(index);
    spec->categories.push_back(category);
  }
  if (spec->states.size() > 0xfffe || units > 0x7ffe) return failWith(error, "too many states or units");
  return true;
}

bool mdefInventory(const std::string& text, NamesSpec* spec, std::string* error) {
  *spec = NamesSpec{};
  std::istringstream lines(text);
  std::string line;
  // Stays 0 when the header line is missing, which the check after the loop turns into a failure.
  uint32_t tiedStates = 0;
  std::map<std::string, uint16_t> unitOf;  // mdef base name -> unit
  std::vector<std::array<uint32_t, 3>> contextFree;
  struct Triphone { uint16_t base, left, right; int rank; std::array<uint32_t, 3> states; };
  std::vector<Triphone> triphones;
  // The place of the letter is the rank, and lower wins: i is 0, b 1, e 2 and s 3.
  const std::string ranks = "ibes";  // word-internal first
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() == 2 && f[1] == "n_tied_state") tiedStates = static_cast<uint32_t>(std::stoul(f[0]));
    // Only lines of exactly ten fields describe phones; fields 0 to 3 are base, left, right and
    // word position, and 6 to 8 are the three tied states.
    if (f.empty() || f[0][0] == '#' || f.size() != 10) continue;
    std::array<uint32_t, 3> states{};
    for (int k = 0; k < 3; ++k) states[k] = static_cast<uint32_t>(std::stoul(f[6 + k]));
    // A "-" as left context marks a context-independent phone, which becomes a unit.
    if (f[1] == "-") {
      std::string name = f[0];
      // So "SIL" turns into ".pau", "+NOISE+" into ".noise" and "AA" into "aa".
      if (name == "SIL") name = ".pau";
      else if (name.size() > 2 && name.front() == '+' && name.back() == '+') name = "." + name.substr(1, name.size() - 2);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!grammarUnitName(name)) return failWith(error, name + ": " + kGrammarReservedWhy);
      // Keyed by the spelling in the file, because the triphone lines use that and not the changed
      // name.
      unitOf[f[0]] = static_cast<uint16_t>(spec->units.size());
      UnitSpec unit;
      unit.name = name;
      // Names with a leading dot, the pause and the fillers, keep limits of 0.
      if (name[0] != '.') unit.minMs = 30, unit.maxMs = 300;
      spec->units.push_back(unit);
      contextFree.push_back(states);
      continue;
    }
    // All three phones must have been listed on earlier lines; a triphone that comes before one of
    // them is an error.
    const auto base = unitOf.find(f[0]), left = unitOf.find(f[1]), right = unitOf.find(f[2]);
    const size_t rank = ranks.find(f[3]);
    if (base == unitOf.end() || left == unitOf.end() || right == unitOf.end() || rank == std::string::npos)
      return failWith(error, "triphone of unknown phones: " + line);
    triphones.push_back({base->second, left->second, right->second, static_cast<int>(rank), states});
  }
  // The upper limit leaves room in the 16-bit state numbers for the three special states appended
  // at the end.
  if (spec->units.empty() || tiedStates == 0 || tiedStates > 0xfff0) return failWith(error, "no usable model definition");
  // Taken before the specials are added: only these units get tables, although the tables are as
  // wide as the full unit count.
  const auto bases = static_cast<uint16_t>(spec->units.size());
  addSpecials(*spec);
  const auto units = static_cast<uint16_t>(spec->units.size());

  // Tied states keep their mdef number; each is named after its first use.
  spec->states.assign(tiedStates, "");
  // Checks the number and names the state if it has no name yet. If unit aa uses 17 first, at
  // position 0, it becomes "aa-S:0:17" and keeps that name when other units share it. False means
  // the number is outside the header's count.
  auto name = [&](uint16_t base, int position, uint32_t id) {
    if (id >= tiedStates) return false;
    if (spec->states[id].empty())
      spec->states[id] = spec->units[base].name + "-S:" + std::to_string(position) + ":" + std::to_string(id);
    return true;
  };
  std::vector<std::vector<int>> rankOf(bases);
  for (uint16_t u = 0; u < bases; ++u) {
    UnitSpec& unit = spec->units[u];
    unit.positions = 3;
    unit.triples.resize(size_t{3} * units * units);
    // Fills each square with the context-independent state first, so that a pair of neighbours
    // without a triphone still has an entry.
    for (int p = 0; p < 3; ++p) {
      if (!name(u, p, contextFree[u][p])) return failWith(error, "tied state out of range");
      for (size_t k = 0; k < size_t{units} * units; ++k)
        unit.triples[k + size_t{units} * units * p] = static_cast<uint16_t>(contextFree[u][p]);
    }
    // 99 is worse than the four real ranks, so the first triphone for a pair always replaces the
    // fallback.
    rankOf[u].assign(size_t{units} * units, 99);
  }
  for (const Triphone& t : triphones) {
    const size_t at = t.right + size_t{units} * t.left;
    // Among equal ranks the first line in the file wins. For one pair, e (2) followed by i (0) is
    // replaced, and a later s (3) is skipped.
    if (t.rank >= rankOf[t.base][at]) continue;
    rankOf[t.base][at] = t.rank;
    for (int p = 0; p < 3; ++p) {
      if (!name(t.base, p, t.states[p])) return failWith(error, "tied state out of range");
      spec->units[t.base].triples[at + size_t{units} * units * p] = static_cast<uint16_t>(t.states[p]);
    }
  }
  // States that no table uses are named rather than removed, since removal would shift the numbers
  // of those after them.
  for (uint32_t id = 0; id < tiedStates; ++id)
    if (spec->states[id].empty()) spec->states[id] = "unused-S:0:" + std::to_string(id);
  placeSpecials(*spec);
  return true;
}

SearchModel* buildSearch(const SearchSpec& spec) {
  auto* m = static_cast<SearchModel*>(memAlloc(sizeof(SearchModel)));
  std::memset(m, 0, sizeof(SearchModel));
  const auto n = static_cast<uint32_t>(spec.states.size());
  // The lists are turned round before any state is laid out, because a predecessor has a higher
  // index in the usual models. Successor numbers must be below n, as they index this vector
  // directly.
  std::vector<std::vector<uint32_t>> predecessors(n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t s : spec.states[i].successors) predecessors[s].push_back(i);
  std::vector<uint32_t> transitions, index;
  std::vector<uint16_t> successorCount, predecessorCount, stateModel;
  // Each state owns one run in transitions: predecessors, then successors, then labels. A chain of
  // 3 states with one label gives the runs {1, 3}, {2, 0} and {1}, starting at 0, 2 and 4; the 3
  // is label 0 written as n + 0.
  for (uint32_t i = 0; i < n; ++i) {
    const StateSpec& state = spec.states[i];
    uint32_t start = static_cast<uint32_t>(transitions.size());
    // The flags share the word with the offset, so a reader has to mask them off before using it
    // as an index.
    if (state.garbageEdge) start |= SEARCH_TRANSITION_GARBAGE;
    if (state.verify) start |= SEARCH_TRANSITION_SV;
    index.push_back(start);
    transitions.insert(transitions.end(), predecessors[i].begin(), predecessors[i].end());
    for (uint32_t s : state.successors) transitions.push_back(s);
    for (uint32_t label : state.labels) transitions.push_back(n + label);
    predecessorCount.push_back(static_cast<uint16_t>(predecessors[i].size()));
    // Labels count as successors. They start at the run's offset plus the predecessor count, so
    // the two counts are enough to split the run.
    successorCount.push_back(static_cast<uint16_t>(state.successors.size() + state.labels.size()));
    stateModel.push_back(state.model);
  }
  std::vector<char> labelText;
  std::vector<uint32_t> labelOffsets;
  // Words go first, so a label number below wordCount is a word and the others are phones. The
  // label numbers in the state specs must follow the same rule.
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
  // One names object covers the whole model, its outputs starting at 0.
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
  // Three outputs are added after the ordinary ones; the benchmarks put the garbage score in the
  // first of them.
  spec.outputCount = static_cast<uint16_t>(outputs + 3);
  for (uint16_t o = 0; o < outputs; ++o) spec.models.push_back({1, 255, o, o, 0});
  spec.words = {"word"};
  for (uint32_t i = 0; i < length; ++i) {
    StateSpec state;
    // Counts from the start of the path, which is the highest state: with 5 states and 3 outputs,
    // states 4 down to 0 use outputs 0, 1, 2, 0, 1.
    state.model = static_cast<uint16_t>((length - 1 - i) % outputs);
    if (i > 0) state.successors.push_back(i - 1);
    if (i == 0) state.labels.push_back(0);
    spec.states.push_back(state);
  }
  // Needs a length of at least 1, or the subtraction wraps.
  spec.starts = {length - 1};
  spec.finals = {0};
  // One entry score for the one start state; left empty, the model is anchored.
  if (continuous) spec.entryScores = {0};
  return spec;
}

SearchSpec randomSpec(uint32_t states, uint16_t outputs, uint32_t seed, bool continuous) {
  // The generator's sequence is set by the standard and is reduced with % instead of a library
  // distribution, so a seed gives the same model on any platform. Adding or moving a draw changes
  // all models built from existing seeds.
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
        // Picks one of up to four states just below i: 6 to 9 for state 10, 0 or 1 for state 2.
        // The result is always lower than i, which keeps the model free of cycles. A repeated pick
        // is skipped, so fan is an upper limit.
        const uint32_t s = i - 1 - random() % std::min<uint32_t>(i, 4);
        if (std::find(state.successors.begin(), state.successors.end(), s) == state.successors.end())
          state.successors.push_back(s);
      }
      // Phone labels follow the words, so this gives 3 to 6; the 4 must match the number of phones
      // above.
      if (random() % 5 == 0) state.labels.push_back(words + random() % 4);
      if (random() % 9 == 0) state.labels.push_back(random() % words);
    } else {
      // State 0 has no lower state to lead to. It is the only final state and each other state has
      // a lower successor, so paths can end here, with the first phone and the first word.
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
  // Registers the search types, without which the lookup by name below could not find them.
  wweSearchInstall();
  const Cntr_Def* def = nullptr;
  uint32_t size = 0;
  if (Cntr_DefFind(nullptr, type, &def) != 0 || Cntr_PackedSize(nullptr, def, data, &size) != 0) return {};
  const std::string name = type;
  // Counts the name, its terminator, the newline and the fields, but not the four length bytes:
  // "nn/descript3" with 100 bytes of fields gives 12 + 2 + 100 = 114, written high byte first as
  // 00 00 00 72.
  const uint32_t length = static_cast<uint32_t>(name.size() + 2 + size);
  std::string bytes;
  for (int k = 0; k < 4; ++k) bytes += static_cast<char>(length >> (24 - 8 * k));
  bytes += name;
  bytes += '\0';
  bytes += '\n';
  const size_t head = bytes.size();
  // The size is known in advance, so the fields are packed straight into the string behind the
  // header.
  bytes.resize(head + size);
  size_t index = 0;
  if (Cntr_Pack(nullptr, def, data, &bytes[head], &index) != 0) return {};
  return bytes;
}

std::vector<StoredObject> readRecords(const std::string& bytes) {
  static const int installed = wweSearchInstall();  // the registrations stay
  (void)installed;
  std::vector<StoredObject> objects;
  // The stream reads from this copy, which must therefore outlive it; the stream is released
  // before the function returns.
  std::string copy = bytes;
  auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(copy.data(), copy.size(), 0)));
  GS_Result* holder = GS_ResultNew();
  for (;;) {
    CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
    if (object == nullptr) break;
    // Holds a reference while the object is examined; both ways on from here release it again.
    rcRetain(object);
    StoredObject stored;
    stored.type = Cntr_DefName(object->def);
    // These are the types freeStored can free. A type added here needs a branch there too.
    if (stored.type != "nn/descript3" && stored.type != "usearch/searchfC16" &&
        stored.type != "usearch/searchfC15") {
      rcRelease(object);  // another layer's record: not ours to use
      continue;
    }
    stored.data = object->data;
    // Ownership moves to the stored entry; clearing the pointer keeps the release below from
    // reaching the data.
    object->data = nullptr;
    rcRelease(object);
    if (stored.data == nullptr) break;
    objects.push_back(stored);
  }
  GS_ResultFree(holder);
  rcRelease(stream);
  return objects;
}

// Chooses the free function by the type text, so type must still be what readRecords put there.
void freeStored(StoredObject& object) {
  if (object.type == "nn/descript3") namesFree(static_cast<Names*>(object.data));
  else if (object.type == "usearch/searchfC16") searchFree(static_cast<SearchModel*>(object.data));
  else if (object.type == "usearch/searchfC15") searchfC15Free(static_cast<SearchModelC15*>(object.data));
  object.data = nullptr;
}

std::string damagedRecords(const uint8_t* data, size_t size, std::string (*validRecords)(uint8_t seed)) {
  // Building the valid records costs more than a fuzzer's run on them: each is made once per
  // builder and seed (only the bytes are kept, so no run sees another's state).
  static std::map<std::pair<std::string (*)(uint8_t), uint8_t>, const std::string> made;
  std::string bytes;
  if (size >= 2 && (data[0] & 1) != 0) {
    auto key = std::make_pair(validRecords, data[1]);
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, validRecords(data[1])).first;
    // Works on a copy, so the damage does not reach the cached records.
    bytes = it->second;
    // Bytes left over after the last full triple are ignored, and an empty record string, which
    // would make the % divide by zero, is left alone. In 200 bytes the triple 01 02 ff means
    // offset 258 % 200 = 58, and all bits of that byte are flipped.
    for (size_t k = 2; k + 2 < size && !bytes.empty(); k += 3) {
      const size_t at = (size_t{data[k]} << 8 | data[k + 1]) % bytes.size();
      bytes[at] = static_cast<char>(bytes[at] ^ data[k + 2]);
    }
  } else {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  return bytes;
}

}  // namespace wwsearch::testing
