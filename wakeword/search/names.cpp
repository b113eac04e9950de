// Names objects: the CRC step shared by the engine, the two names CRCs, copies, combination,
// lookups and the check of a stored object.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/search/search_internal.h"

using wwsearch::copyArray;
using wwsearch::fail;
using wwsearch::textAt;

namespace {

// Checksums, copies, merges and checks tables of named units, states and categories, kept as
// arrays with offsets into two text blocks, one for states and one for units and categories. The
// lookups and the CRC walk use stored offsets and counts as they are, so an object read from
// storage has to pass namesValidate first. namesCombine reads two objects through the lookups and
// packs a new one with TextPool. Looked-up names point into their object; clones and merged
// objects own their arrays and end in namesFree.
constexpr const char* kMissingMapped = "Error: can't find mapped phone '%s' in combinedNames\n";
constexpr const char* kMissingPhone = "Error: can't find phone '%s' mapped to '%s' in combinedNames\n";

// Both limits must be non-zero: 0 to 200 is untimed. namesCombine drops untimed categories and the
// task CRC skips them.
bool timed(const NamesCategory& category) {
  return category.minDurationMs != 0 && category.maxDurationMs != 0;
}

const char* categoryName(const Names* names, const NamesCategory& category) {
  return names->unitText + category.nameOffset;
}

// The walk both CRCs share; `timedOnly` selects the task variant.
uint32_t namesWalkCRC(const Names* names, bool timedOnly) {
  // The order of the feeds is part of the value. The names in unitText are not fed, so objects
  // that differ only in a unit name share both CRCs.
  uint32_t crc = 0;
  auto feed = [&crc](uint16_t value) { crc = crcUpdate16(crc, value, NAMES_CRC_POLYNOMIAL); };
  uint16_t categories = names->categoryCount;
  // The count fed has to match the categories fed below: with 5 categories, 2 of them timed, the
  // task variant feeds 2. When all are timed both variants agree.
  if (timedOnly) {
    categories = 0;
    for (uint16_t k = 0; k < names->categoryCount; ++k) categories += timed(names->categories[k]);
  }
  feed(names->unitCount);
  feed(categories);
  feed(names->stateCount);
  // Runs by size, so the zero bytes between names count too. The cast keeps a byte such as 0xE9 at
  // 0x00E9; where char is signed it would otherwise widen to 0xFFE9.
  for (uint32_t k = 0; k < names->stateTextSize; ++k)
    feed(static_cast<uint8_t>(names->stateText[k]));
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    const NamesUnit& unit = names->units[u];
    feed(unit.centerState);
    feed(unit.minDurationMs);
    feed(unit.maxDurationMs);
    for (uint16_t k = 0; k < unit.beginCount; ++k) feed(unit.beginStates[k]);
    for (uint16_t k = 0; k < unit.endCount; ++k) feed(unit.endStates[k]);
    for (uint32_t k = 0; k < unit.tripleCount; ++k) feed(unit.tripleStates[k]);
  }
  for (uint16_t k = 0; k < names->categoryCount; ++k) {
    const NamesCategory& category = names->categories[k];
    if (timedOnly && !timed(category)) continue;
    feed(category.unit);
    feed(category.minDurationMs);
    feed(category.maxDurationMs);
  }
  return crc;
}

// Growing text pool of a names object under construction.
struct TextPool {
  std::string bytes;
  // The offset is taken before the append: "ab" lands at 0 and the next text at 3, after the
  // terminator.
  uint32_t add(const char* text) {
    const auto offset = static_cast<uint32_t>(bytes.size());
    bytes.append(text);
    bytes.push_back('\0');
    return offset;
  }
  char* release(uint32_t* size) const {
    *size = static_cast<uint32_t>(bytes.size());
    return copyArray(bytes.data(), bytes.size());
  }
};

}  // namespace

extern "C" {

// Takes the 16 bits from the highest down; when the bit leaving the register differs from the
// incoming one, the polynomial is mixed in. From crc 0, value 1 passes fifteen zero bits without
// change and its last bit gives the polynomial itself.
uint32_t crcUpdate16(uint32_t crc, uint16_t value, uint32_t polynomial) {
  for (int bit = 15; bit >= 0; --bit) {
    const uint32_t top = crc >> 31;
    crc <<= 1;
    if (top != ((value >> bit) & 1u)) crc ^= polynomial;
  }
  return crc;
}

uint32_t namesCRC(const Names* names) { return names ? namesWalkCRC(names, false) : 0; }
uint32_t namesTaskCRC(const Names* names) { return names ? namesWalkCRC(names, true) : 0; }

// The tables of each unit go first, because their pointers sit in the units array. The state
// arrays may still be null, as when namesCombine gives up halfway.
void namesFree(Names* names) {
  if (names == nullptr) return;
  for (uint16_t u = 0; names->units != nullptr && u < names->unitCount; ++u) {
    memFree(names->units[u].beginStates);
    memFree(names->units[u].endStates);
    memFree(names->units[u].tripleStates);
  }
  memFree(names->units);
  memFree(names->categories);
  memFree(names->unitText);
  memFree(names->stateNameOffsets);
  memFree(names->stateText);
  memFree(names->aliasBase);
  memFree(names);
}

// The struct copy brings the counts but also the source's pointers, and each of those is then
// replaced by a copy. One left shared would be freed with both objects, so a new array field needs
// a line here and in namesFree.
Names* namesClone(const Names* names) {
  if (names == nullptr) return nullptr;
  auto* copy = static_cast<Names*>(memAlloc(sizeof(Names)));
  *copy = *names;
  copy->units = copyArray(names->units, names->unitCount);
  for (uint16_t u = 0; copy->units != nullptr && u < names->unitCount; ++u) {
    NamesUnit& unit = copy->units[u];
    unit.beginStates = copyArray(unit.beginStates, unit.beginCount);
    unit.endStates = copyArray(unit.endStates, unit.endCount);
    unit.tripleStates = copyArray(unit.tripleStates, unit.tripleCount);
  }
  copy->categories = copyArray(names->categories, names->categoryCount);
  copy->unitText = copyArray(names->unitText, names->unitTextSize);
  copy->stateNameOffsets = copyArray(names->stateNameOffsets, names->stateCount);
  copy->stateText = copyArray(names->stateText, names->stateTextSize);
  copy->aliasBase = copyArray(names->aliasBase, names->aliasCount);
  return copy;
}

const char* namesStateName(const Names* names, uint16_t state) {
  if (names == nullptr || state >= names->stateCount) return nullptr;
  return names->stateText + names->stateNameOffsets[state];
}

const char* namesUnitName(const Names* names, uint16_t unit) {
  if (names == nullptr || unit >= names->unitCount) return nullptr;
  return names->unitText + names->units[unit].nameOffset;
}

// Merges units by name. The arguments are not interchangeable: without first the result is a clone
// of second, without second it is null. Names looked up here are used as strings with no null
// test, so indices in both objects must be in range.
Names* namesCombine(const Names* first, const Names* second) {
  if (first == nullptr) return namesClone(second);
  if (second == nullptr) return nullptr;

  struct UnitEntry { std::string name; uint16_t minMs, maxMs; };
  std::vector<UnitEntry> units;
  // Leaves off as many units from the end of first as it has special states: 45 units with 3
  // specials keep 42. The units of second are all considered.
  const uint16_t firstUnits = first->unitCount > first->specialStateCount
                                  ? static_cast<uint16_t>(first->unitCount - first->specialStateCount)
                                  : 0;
  for (uint16_t u = 0; u < firstUnits; ++u)
    units.push_back({namesUnitName(first, u), first->units[u].minDurationMs,
                     first->units[u].maxDurationMs});
  for (uint16_t u = 0; u < second->unitCount; ++u) {
    const NamesUnit& other = second->units[u];
    const char* name = namesUnitName(second, u);
    bool merged = false;
    for (uint16_t k = 0; k < firstUnits && !merged; ++k) {
      UnitEntry& entry = units[k];
      if (entry.name != name) continue;
      merged = true;
      // Two full ranges join into the widest: 30 to 200 with 50 to 300 gives 30 to 300. If first
      // has neither limit, those of second are taken over.
      if (entry.minMs != 0 && entry.maxMs != 0) {
        entry.minMs = std::min(entry.minMs, other.minDurationMs);
        entry.maxMs = std::max(entry.maxMs, other.maxDurationMs);
      } else if (entry.minMs == 0 && entry.maxMs == 0) {
        entry.minMs = other.minDurationMs;
        entry.maxMs = other.maxDurationMs;
      } else {
        merged = false;  // a half-given duration: the unit of second is kept as its own
        break;
      }
    }
    if (!merged) units.push_back({name, other.minDurationMs, other.maxDurationMs});
  }
  // Counts and unit indices are stored in 16 bits. The result is not allocated yet, so there is
  // nothing to free.
  if (units.size() > 0xfffe) return nullptr;

  // The merge renumbers units, so categories are linked again by name. Among equal names the
  // earliest wins, which puts units of first ahead.
  auto findUnit = [&units](const char* name) -> int {
    for (size_t k = 0; k < units.size(); ++k)
      if (units[k].name == name) return static_cast<int>(k);
    return -1;
  };

  std::vector<NamesCategory> categories;
  std::vector<std::string> categoryNames;
  for (uint16_t k = 0; k < first->categoryCount; ++k) {
    const NamesCategory& category = first->categories[k];
    if (!timed(category)) continue;
    const int unit = findUnit(namesUnitName(first, category.unit));
    // Reached when the unit was one of those left off the end of first and second has none of that
    // name.
    if (unit < 0) {
      std::printf(kMissingMapped, categoryName(first, category));
      return nullptr;
    }
    categories.push_back({0, static_cast<uint16_t>(unit), category.minDurationMs, category.maxDurationMs});
    categoryNames.emplace_back(categoryName(first, category));
  }
  for (uint16_t k = 0; k < second->categoryCount; ++k) {
    const NamesCategory& category = second->categories[k];
    if (!timed(category)) continue;
    const char* mapped = namesUnitName(second, category.unit);
    const int unit = findUnit(mapped);
    if (unit < 0) {
      std::printf(kMissingPhone, categoryName(second, category), mapped);
      return nullptr;
    }
    // A category of second gives way when its name is already a unit of the merged list.
    if (findUnit(categoryName(second, category)) >= 0) continue;
    categories.push_back({0, static_cast<uint16_t>(unit), category.minDurationMs, category.maxDurationMs});
    categoryNames.emplace_back(categoryName(second, category));
  }

  auto* result = static_cast<Names*>(memAlloc(sizeof(Names)));
  // Whatever is not filled in below stays null with a zero count, which lets namesFree run on an
  // unfinished result.
  std::memset(result, 0, sizeof(Names));
  TextPool unitText;
  result->unitCount = static_cast<uint16_t>(units.size());
  result->pauseUnit = NAMES_NONE;  // none of either object is named ".pau"
  result->units = static_cast<NamesUnit*>(memAlloc(sizeof(NamesUnit) * (units.size() + 1)));
  for (size_t k = 0; k < units.size(); ++k) {
    NamesUnit& unit = result->units[k];
    std::memset(&unit, 0, sizeof unit);
    unit.nameOffset = unitText.add(units[k].name.c_str());
    unit.minDurationMs = units[k].minMs;
    unit.maxDurationMs = units[k].maxMs;
    if (units[k].name == ".pau") result->pauseUnit = static_cast<uint16_t>(k);
  }
  result->categoryCount = static_cast<uint16_t>(categories.size());
  if (!categories.empty()) {
    for (size_t k = 0; k < categories.size(); ++k)
      categories[k].nameOffset = unitText.add(categoryNames[k].c_str());
    result->categories = copyArray(categories.data(), categories.size());
  }
  result->unitText = unitText.release(&result->unitTextSize);

  // States: first's real states, then second's with a fresh ":NEW<index>" suffix, then the
  // three specials of second.
  const uint32_t real = uint32_t{first->realStateCount} + second->realStateCount;
  const uint32_t specials = std::min<uint16_t>(3, second->stateCount);
  // The total must fit a 16-bit count: 65532 real states still pass, 65533 do not.
  if (real + 3 > 0xffff) {
    namesFree(result);
    return nullptr;
  }
  TextPool stateText;
  std::vector<uint32_t> offsets;
  for (uint16_t s = 0; s < first->realStateCount; ++s)
    offsets.push_back(stateText.add(namesStateName(first, s)));
  for (uint16_t s = 0; s < second->realStateCount; ++s) {
    std::string name = namesStateName(second, s);
    // An old suffix is cut first, so repeated merges do not pile them up. With 100 real states in
    // first, state 5 of second named "t:NEW7" becomes "t:NEW105"; the number is the state's index
    // in the result.
    const size_t suffix = name.find(":NEW");
    if (suffix != std::string::npos) name.resize(suffix);
    name += ":NEW" + std::to_string(first->realStateCount + s);
    offsets.push_back(stateText.add(name.c_str()));
  }
  for (uint32_t s = second->stateCount - specials; s < second->stateCount; ++s)
    offsets.push_back(stateText.add(namesStateName(second, static_cast<uint16_t>(s))));
  // Fills up to the real + 3 names that stateCount promises; a second with one state leaves two
  // empty ones.
  for (uint32_t s = specials; s < 3; ++s) offsets.push_back(stateText.add(""));
  result->realStateCount = static_cast<uint16_t>(real);
  result->specialStateCount = 3;
  result->aliasCount = 0;
  result->stateCount = static_cast<uint16_t>(real + 3);
  result->stateNameOffsets = copyArray(offsets.data(), offsets.size());
  result->stateText = stateText.release(&result->stateTextSize);
  return result;
}

// A missing name gives stateCount, since 0 is a valid index; null arguments give 0. Among equal
// names the first wins.
uint16_t namesIndexOf(const Names* names, const char* stateName) {
  if (names == nullptr || stateName == nullptr) return 0;
  for (uint16_t s = 0; s < names->stateCount; ++s)
    if (std::strcmp(namesStateName(names, s), stateName) == 0) return s;
  return names->stateCount;
}

// Output indices leave out the alias states, which sit between the real and special ones: with 100
// real and 20 alias states, output 101 is state 121. Unit tables are tried first, then the state's
// name; unitCount means no owner. The object must not be null.
uint16_t categoryOfState(const Names* names, uint16_t outputIndex) {
  const uint32_t s = outputIndex < names->realStateCount ? outputIndex
                                                         : uint32_t{outputIndex} + names->aliasCount;
  auto holds = [s](const uint16_t* states, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k)
      if (states[k] == s) return true;
    return false;
  };
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    const NamesUnit& unit = names->units[u];
    // A unit with context positions is judged by its triple table alone, not by its centre, begin
    // or end states.
    const bool owns = unit.contextPositions != 0
                          ? holds(unit.tripleStates, unit.tripleCount)
                          : unit.centerState == s || holds(unit.beginStates, unit.beginCount) ||
                                holds(unit.endStates, unit.endCount);
    if (owns) return u;
  }
  if (s >= names->stateCount) return names->unitCount;
  const char* name = namesStateName(names, static_cast<uint16_t>(s));
  // The part before the first "-" must be a whole unit name: "ah-2" fits "ah" but not "a". Without
  // the length test a unit "ahx" would pass too, as strncmp looks at two characters only.
  const size_t length = std::strcspn(name, "-");
  for (uint16_t u = 0; u < names->unitCount; ++u) {
    const char* unitName = namesUnitName(names, u);
    if (std::strlen(unitName) == length && std::strncmp(unitName, name, length) == 0) return u;
  }
  return names->unitCount;
}

// Returns 0 when all checks pass. Arrays are matched to their counts first, because the later
// loops index them by count.
int namesValidate(const Names* n, char* why, size_t whySize) {
  if (n == nullptr) return fail(why, whySize, "no names object");
  if ((n->unitCount != 0) != (n->units != nullptr) ||
      (n->categoryCount != 0) != (n->categories != nullptr) ||
      (n->stateCount != 0) != (n->stateNameOffsets != nullptr) ||
      (n->aliasCount != 0) != (n->aliasBase != nullptr) ||
      (n->unitTextSize != 0) != (n->unitText != nullptr) ||
      (n->stateTextSize != 0) != (n->stateText != nullptr))
    return fail(why, whySize, "names arrays disagree with their counts");
  if (uint32_t{n->realStateCount} + n->aliasCount + n->specialStateCount != n->stateCount)
    return fail(why, whySize, "state counts %u + %u + %u do not make %u", n->realStateCount,
                n->aliasCount, n->specialStateCount, n->stateCount);
  if (n->pauseUnit != NAMES_NONE && n->pauseUnit >= n->unitCount)
    return fail(why, whySize, "pause unit %u out of range", n->pauseUnit);
  for (uint16_t s = 0; s < n->stateCount; ++s)
    if (!textAt(n->stateText, n->stateTextSize, n->stateNameOffsets[s]))
      return fail(why, whySize, "state name %u outside the state text", s);
  for (uint16_t k = 0; k < n->aliasCount; ++k)
    if (n->aliasBase[k] >= n->realStateCount)
      return fail(why, whySize, "alias %u names no real state", k);
  // NAMES_NONE marks an entry without a state and is let through; other values must index a state.
  auto statesOk = [n](const uint16_t* states, uint32_t count) {
    if ((count != 0) != (states != nullptr)) return false;
    for (uint32_t k = 0; k < count; ++k)
      if (states[k] != NAMES_NONE && states[k] >= n->stateCount) return false;
    return true;
  };
  for (uint16_t u = 0; u < n->unitCount; ++u) {
    const NamesUnit& unit = n->units[u];
    if (!textAt(n->unitText, n->unitTextSize, unit.nameOffset))
      return fail(why, whySize, "unit %u name outside the unit text", u);
    if (unit.centerState != NAMES_NONE && unit.centerState >= n->stateCount)
      return fail(why, whySize, "unit %u centre state out of range", u);
    // The table needs positions times units squared: 3 positions and 40 units make 4800. The
    // product is 64 bits wide because 3 positions and 40000 units already give 4.8 billion.
    const uint64_t triples = uint64_t{unit.contextPositions} * n->unitCount * n->unitCount;
    if (unit.contextPositions != 0 && unit.tripleCount != triples)
      return fail(why, whySize, "unit %u triphone table holds %u, not %" PRIu64, u,
                  unit.tripleCount, triples);
    if (!statesOk(unit.beginStates, unit.beginCount) || !statesOk(unit.endStates, unit.endCount) ||
        !statesOk(unit.tripleStates, unit.tripleCount))
      return fail(why, whySize, "unit %u state tables out of range", u);
  }
  for (uint16_t k = 0; k < n->categoryCount; ++k) {
    const NamesCategory& category = n->categories[k];
    if (!textAt(n->unitText, n->unitTextSize, category.nameOffset) || category.unit >= n->unitCount)
      return fail(why, whySize, "category %u out of range", k);
  }
  return 0;
}

}  // extern "C"
