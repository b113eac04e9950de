// Segment lists of enrollment recognition and copies and cuts of search result levels.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/recog/wwe_adapt_seglist.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/wwe_search.h"

namespace {

using wwsearch::copyArray;

// Copies segments out of search result levels so that they can outlive the search. A ResultSeglist
// keeps labels and totals, and copies and cuts of it are built from ownedLevel and copySegment
// with private label texts; a Seglist is the plain form with just four arrays. mapSeglistPhones is
// the exception that edits a level in place, and it must run before seglistFromResult if the plain
// list is to hold unit IDs.
char* copyLabel(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(memAlloc(n));
  std::memcpy(copy, text, n);
  return copy;
}

Seglist* newSeglist() {
  auto* list = static_cast<Seglist*>(memAlloc(sizeof(Seglist)));
  std::memset(list, 0, sizeof(Seglist));
  return list;
}

// Segment k of `from` as segment `to` of `out`, with its begin and end moved by `offset`.
void copySegment(ResultSeglist* out, uint32_t to, const ResultSeglist* from, uint32_t k, uint32_t offset) {
  // An array missing in the source gives zeros. Times are stored in 16 bits, so begin or end plus
  // offset has to stay within 65535.
  out->begins[to] = static_cast<uint16_t>(from->begins != nullptr ? from->begins[k] + offset : 0);
  out->ends[to] = static_cast<uint16_t>(from->ends != nullptr ? from->ends[k] + offset : 0);
  out->segmentScores[to] = from->segmentScores != nullptr ? from->segmentScores[k] : 0;
  out->ids[to] = from->ids != nullptr ? from->ids[k] : 0;
  out->stateNumbers[to] = from->stateNumbers != nullptr ? from->stateNumbers[k] : 0;
  out->labels[to] = from->labels != nullptr ? copyLabel(from->labels[k]) : nullptr;
}

ResultSeglist* ownedLevel(uint32_t count) {
  ResultSeglist* out = wwsearch::levelNew(count);
  // Marks the texts as the level's own, which is why copySegment duplicates each label instead of
  // sharing the pointer.
  out->ownsLabels = 1;
  out->count = count;
  return out;
}

}  // namespace

extern "C" {

// Empties the list but keeps the struct; the nulled pointers let it be cleared again or refilled
// without touching freed arrays.
void seglistClear(Seglist* list) {
  if (list == nullptr) return;
  memFree(list->begins);
  memFree(list->ends);
  memFree(list->ids);
  memFree(list->scores);
  list->begins = list->ends = list->ids = nullptr;
  list->scores = nullptr;
  list->count = 0;
}

void seglistFree(Seglist* list) {
  seglistClear(list);
  memFree(list);
}

// Labels, state numbers and the two totals are not carried over; keepAlignment hands the totals to
// its caller separately.
Seglist* seglistFromResult(const ResultSeglist* level) {
  if (level == nullptr) return nullptr;
  Seglist* list = newSeglist();
  list->count = static_cast<int32_t>(level->count);
  list->begins = copyArray(level->begins, level->count);
  list->ends = copyArray(level->ends, level->count);
  list->ids = copyArray(level->ids, level->count);
  list->scores = copyArray(level->segmentScores, level->count);
  return list;
}

Seglist* seglistCopy(const Seglist* source) {
  if (source == nullptr) return nullptr;
  Seglist* list = newSeglist();
  // A negative count is treated as an empty list.
  const uint32_t n = source->count > 0 ? static_cast<uint32_t>(source->count) : 0;
  list->count = static_cast<int32_t>(n);
  list->begins = copyArray(source->begins, n);
  list->ends = copyArray(source->ends, n);
  list->ids = copyArray(source->ids, n);
  list->scores = copyArray(source->scores, n);
  return list;
}

ResultSeglist* resultSeglistCopy(const ResultSeglist* level, uint32_t offset) {
  if (level == nullptr || offset > 65534) return nullptr;
  ResultSeglist* out = ownedLevel(level->count);
  out->totalScore = level->totalScore;
  out->durScore = level->durScore;
  for (uint32_t k = 0; k < level->count; ++k) copySegment(out, k, level, k, offset);
  return out;
}

ResultSeglist* resultSeglistCut(const ResultSeglist* level, uint32_t first, uint32_t end) {
  if (level == nullptr) return nullptr;
  uint32_t kept = 0;
  for (uint32_t k = 0; k < level->count; ++k) {
    // Only the begin decides. For a cut from 10 to 20, segments beginning at 10 and 19 are kept
    // whole, even if the latter ends later; one beginning at 20, or before 10 and reaching in, is
    // dropped.
    if (level->begins != nullptr && level->begins[k] >= first && level->begins[k] < end) ++kept;
  }
  ResultSeglist* out = ownedLevel(kept);
  out->probability = 0;
  out->svScore = 0;
  uint32_t to = 0;
  // When begins is null nothing was counted, so the bound on kept stops the loop before begins is
  // read.
  for (uint32_t k = 0; k < level->count && to < kept; ++k) {
    if (level->begins[k] < first || level->begins[k] >= end) continue;
    copySegment(out, to, level, k, 0);
    out->stateNumbers[to++] = 0;
  }
  return out;
}

int mapSeglistPhones(AdaptObject* adapt, const Names* names, ResultSeglist* phones) {
  if (names == nullptr || phones == nullptr) {
    adaptError(adapt, "called mapSeglistPhones() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  const bool traces = adapt != nullptr && adapt->verbosity > 2;
  const uint32_t units = names->unitCount;
  const uint32_t firstSpecial = units >= names->specialStateCount ? units - names->specialStateCount : 0;
  // A category beyond the table would index past it: refuse the list before changing any ID.
  for (uint32_t k = 0; k < phones->count && phones->ids != nullptr; ++k) {
    // IDs from the unit count upwards name categories: with 50 units, ID 53 is category 3 and
    // becomes that category's unit, while IDs below 50 stay as they are.
    if (phones->ids[k] >= units && phones->ids[k] - units >= names->categoryCount) {
      adaptError(adapt, "mapSeglistPhones(): phone ID beyond the categories");
      return ADAPT_ERROR_INTERNAL;
    }
  }
  for (uint32_t k = 0; k < phones->count && phones->ids != nullptr; ++k) {
    const uint32_t id = phones->ids[k];
    if (traces && id >= firstSpecial) {
      const char* label = phones->labels != nullptr && phones->labels[k] != nullptr ? phones->labels[k] : "";
      std::printf("MAPPED PHN: %d %s (max %d) to: ", id, label, units);
    }
    if (id >= units) phones->ids[k] = names->categories[id - units].unit;
    if (traces && id >= firstSpecial) std::printf("%d %s\n", phones->ids[k], namesUnitName(names, phones->ids[k]));
  }
  return 0;
}

}  // extern "C"
