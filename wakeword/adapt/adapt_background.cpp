// Background banks of other speakers' frames: copies, the search for examples of a class in
// its phone context, and their dealing into a background pseudo-user's enrollments.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/adapt/wwe_adapt_background.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace {

constexpr const char* kDefinition = "adapt/adaptBackgroundData1";
constexpr int32_t kBackgroundType = 0;
constexpr int16_t kLeftOnly = -1;
constexpr int16_t kRightOnly = 1;
// Ordered from the closest context match to none at all; the search walks the values upwards and
// also uses them as indexes for its counts.
enum Pass { kTriphone = 0, kDiphone = 1, kMonophone = 2 };

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// Reports the message on the adapt object and hands the code back, so callers can report and
// return in one statement. Text beyond 255 characters is cut.
int fail(AdaptObject* adapt, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
int fail(AdaptObject* adapt, int code, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  adaptError(adapt, text);
  return code;
}

// Installs the definitions before looking one up. Returns null when the lookup fails, which the
// callers check.
const Cntr_Def* definition() {
  wweAdaptInstall();
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, kDefinition, &def) == 0 ? def : nullptr;
}

// Every index the search follows, checked once per set: groups inside the examples, examples'
// vectors inside the vector list, vectors long enough.
bool consistent(const AdaptBackgroundData& d, uint32_t dimension) {
  const uint32_t examples = d.exampleCount;
  // Arrays may be null as long as their count is 0.
  if (examples > 0 && (d.contextKinds == nullptr || d.leftClasses == nullptr || d.rightClasses == nullptr ||
                       d.firstVectors == nullptr || d.lastVectors == nullptr))
    return false;
  if (d.groupCount > 0 && (d.groupClasses == nullptr || d.groupFirst == nullptr || d.groupLast == nullptr))
    return false;
  if ((d.mapCount > 0 && (d.mapFrom == nullptr || d.mapTo == nullptr)) || (d.excludedCount > 0 && d.excluded == nullptr))
    return false;
  // Group ranges include their last example, so with 10 examples the highest valid end is 9.
  for (uint32_t g = 0; g < d.groupCount; ++g)
    if (d.groupFirst[g] > d.groupLast[g] || d.groupLast[g] >= examples) return false;
  for (uint32_t e = 0; e < examples; ++e) {
    // -1 marks an example without vectors. Its last index is not looked at, and the search passes
    // over it.
    if (d.firstVectors[e] == -1) continue;
    if (d.firstVectors[e] < 0 || d.lastVectors[e] < d.firstVectors[e] ||
        static_cast<uint32_t>(d.lastVectors[e]) >= d.vectorCount || d.vectors == nullptr)
      return false;
    // Vectors may be longer than the dimension; the search copies their first values only.
    for (int32_t v = d.firstVectors[e]; v <= d.lastVectors[e]; ++v)
      if (d.vectors[v].length < dimension || d.vectors[v].values == nullptr) return false;
  }
  return true;
}

// The triphone pass needs both neighbours to agree. The diphone pass compares the one side the
// example's context kind names, and the monophone pass accepts any example of the group.
bool matches(const AdaptBackgroundData& d, uint32_t e, int pass, int32_t left, int32_t right) {
  switch (pass) {
    case kTriphone: return d.leftClasses[e] == left && d.rightClasses[e] == right;
    case kDiphone:
      return (d.contextKinds[e] == kLeftOnly && d.leftClasses[e] == left) ||
             (d.contextKinds[e] == kRightOnly && d.rightClasses[e] == right);
    default: return true;
  }
}

// The first matching entry wins and is not followed further: with 5 to 7 and 7 to 9 in the map,
// class 5 becomes 7.
int32_t mappedClass(const AdaptBackgroundData& d, int32_t centre) {
  for (uint32_t k = 0; k < d.mapCount; ++k)
    if (d.mapFrom[k] == centre) return d.mapTo[k];
  return centre;
}

// Expects the class after mapping, as the search passes it.
bool excludedClass(const AdaptBackgroundData& d, int32_t cls) {
  for (uint32_t k = 0; k < d.excludedCount; ++k)
    if (d.excluded[k] == cls) return true;
  return false;
}

// The class of a search state: the output of its model (0 for a model beyond the list).
int32_t classOf(const SearchModel& m, uint32_t state) {
  // The caller must pass a state below the state count; only the model number is checked here.
  const uint16_t model = m.stateModel[state];
  return model < m.modelCount ? m.models[model].outputIndex : 0;
}

// A state's stored predecessors begin here and its successors follow them. The mask removes the
// other bits kept in the same word.
uint32_t listBegin(const SearchModel& m, uint32_t state) {
  return m.transitionIndex[state] & SEARCH_TRANSITION_START_MASK;
}

// Appends rows [first, last] of the found block to a pseudo-user's feature set, labelled.
void appendFrames(AdaptTriggerFeat& set, const int16_t* rows, uint32_t first, uint32_t last, uint32_t dimension,
                  int16_t cls, int16_t state) {
  // Both ends are included: rows 5 to 8 add 4 frames. The first row must not lie past the last, or
  // the unsigned difference wraps.
  const uint32_t added = last - first + 1;
  const uint32_t frames = set.frameCount + added;
  set.values = static_cast<int16_t*>(memRealloc(set.values, size_t{frames} * dimension * sizeof(int16_t)));
  std::memcpy(set.values + size_t{set.frameCount} * dimension, rows + size_t{first} * dimension,
              size_t{added} * dimension * sizeof(int16_t));
  set.phones = static_cast<int16_t*>(memRealloc(set.phones, frames * sizeof(int16_t)));
  set.states = static_cast<int16_t*>(memRealloc(set.states, frames * sizeof(int16_t)));
  for (uint32_t f = set.frameCount; f < frames; ++f) set.phones[f] = cls, set.states[f] = state;
  // These counts must stay equal to the number of rows, and the value count to rows times
  // dimension.
  set.frameCount = set.dims[0] = set.labelCount = frames;
  set.valueCount = frames * dimension;
}

// The row pointers point into the value array, which appendFrames may move when it grows. They are
// therefore built once the last frames are in; an empty set keeps a null pointer.
void rebuildRows(AdaptTriggerFeat& set) {
  memFree(set.rows);
  set.rows = nullptr;
  if (set.frameCount == 0) return;
  set.rows = static_cast<int16_t**>(memAlloc(set.frameCount * sizeof(int16_t*)));
  for (uint32_t f = 0; f < set.frameCount; ++f) set.rows[f] = set.values + size_t{f} * set.dimension;
}

}  // namespace

extern "C" {

// Returns null for null data or when the definition is not found. A copy is given back through
// backgroundDataFree.
AdaptBackgroundData* backgroundDataCopy(const AdaptBackgroundData* data) {
  const Cntr_Def* def = definition();
  if (data == nullptr || def == nullptr) return nullptr;
  return static_cast<AdaptBackgroundData*>(Cntr_Clone(nullptr, def, data));
}

void backgroundDataFree(AdaptBackgroundData* data) {
  const Cntr_Def* def = definition();
  if (data == nullptr || def == nullptr) return;
  // Two steps: the container code releases what the structure holds, then the structure itself is
  // freed.
  Cntr_Free(nullptr, def, data);
  memFree(data);
}

// Lists each state with every pair of neighbouring classes, as four numbers: left class, own
// class, right class, state. -1 stands for the edge before a start state or after a final one. For
// a chain of states 2, 1, 0 with classes A, B, C the result is (-1, A, B, 2), (A, B, C, 1), (B, C,
// -1, 0).
int backgroundTriplets(const SearchModel* search, int32_t** out, uint32_t* count) {
  if (search == nullptr || out == nullptr || count == nullptr) return ADAPT_ERROR_ARGUMENT;
  const SearchModel& m = *search;
  std::vector<int32_t> triplets;
  // Paths through implicit lists run from high state numbers to low, so counting down gives the
  // triplets in path order.
  for (uint32_t s = m.stateCount; s-- > 0;) {
    std::vector<int32_t> lefts, rights;
    // A start state can also have predecessors; it then gets the edge as one more left neighbour.
    for (uint32_t k = 0; k < m.startCount; ++k)
      if (m.startStates[k] == s) lefts.push_back(-1);
    // An implicit list stores no entries: the predecessor is the next higher state and the
    // successor the next lower one.
    if (m.predecessorCount[s] == SEARCH_LIST_IMPLICIT) {
      if (s + 1 < m.stateCount) lefts.push_back(classOf(m, s + 1));
    } else {
      for (uint32_t k = 0; k < m.predecessorCount[s]; ++k) {
        const uint32_t at = listBegin(m, s) + k;
        if (at < m.transitionCount && m.transitions[at] < m.stateCount) lefts.push_back(classOf(m, m.transitions[at]));
      }
    }
    for (uint32_t k = 0; k < m.finalCount; ++k)
      if (m.finalStates[k] == s) rights.push_back(-1);
    if (m.successorCount[s] == SEARCH_LIST_IMPLICIT) {
      if (s > 0) rights.push_back(classOf(m, s - 1));
    } else {
      // Stored predecessors come first in the shared list and must be skipped; implicit ones take
      // no room there.
      const uint32_t begin =
          listBegin(m, s) + (m.predecessorCount[s] == SEARCH_LIST_IMPLICIT ? 0 : m.predecessorCount[s]);
      for (uint32_t k = 0; k < m.successorCount[s]; ++k) {
        const uint32_t at = begin + k;
        // Entries past the states mark label ends, not states.
        if (at < m.transitionCount && m.transitions[at] < m.stateCount) rights.push_back(classOf(m, m.transitions[at]));
      }
    }
    const int32_t centre = classOf(m, s);
    // Two lefts and three rights give six triplets. A state with no neighbour on one side gives
    // none.
    for (int32_t l : lefts)
      for (int32_t r : rights) triplets.insert(triplets.end(), {l, centre, r, static_cast<int32_t>(s)});
  }
  *count = static_cast<uint32_t>(triplets.size() / 4);
  *out = nullptr;
  // The caller owns the array and releases it with memFree. An empty result is a null pointer with
  // count 0 and still a success.
  if (!triplets.empty()) {
    *out = static_cast<int32_t*>(memAlloc(triplets.size() * sizeof(int32_t)));
    std::memcpy(*out, triplets.data(), triplets.size() * sizeof(int32_t));
  }
  return 0;
}

// Collects up to the wanted number of examples of a class, best context first, as one block of
// rows. begins needs room for that many entries and receives the first row of each example found.
// The caller frees the block, which is null when nothing was found.
int findBackgroundData(AdaptObject* adapt, uint32_t dimension, uint32_t backgroundCount, const int32_t* backgroundIndexes,
                       int32_t sharedCount, AdaptSharedData* shared, int32_t centre, int32_t left, int32_t right,
                       uint32_t wanted, int16_t** outValues, uint32_t* outVectorCount, uint32_t* outDimension,
                       int32_t* begins) {
  if ((backgroundCount > 0 && (backgroundIndexes == nullptr || shared == nullptr)) || outValues == nullptr ||
      outVectorCount == nullptr || outDimension == nullptr || (wanted > 0 && begins == nullptr))
    return fail(adapt, ADAPT_ERROR_ARGUMENT, "called findBackgroundData() with NULL pointer(s)");
  *outValues = nullptr;
  *outVectorCount = 0;
  *outDimension = dimension;
  std::vector<AdaptBackgroundData*> sets;
  for (uint32_t k = 0; k < backgroundCount; ++k) {
    const int32_t index = backgroundIndexes[k];
    if (index < 0 || index >= sharedCount)
      return fail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "findBackgroundData() has invalid shared index");
    if (shared[index].type != kBackgroundType || shared[index].data == nullptr)
      return fail(adapt, ADAPT_ERROR_INPUT, "findBackgroundData() has type mismatch");
    auto* set = static_cast<AdaptBackgroundData*>(shared[index].data);
    // Extends the last group to the last example, whatever end was stored. This writes into the
    // caller's shared set and comes before the check, which then tests the extended range.
    if (set->groupCount > 0 && set->groupLast != nullptr && set->exampleCount > 0)
      set->groupLast[set->groupCount - 1] = set->exampleCount - 1;
    // Must come before the search, whose loops follow the stored indexes without testing them
    // again.
    if (!consistent(*set, dimension))
      return fail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "findBackgroundData() has inconsistent background data");
    sets.push_back(set);
  }
  std::vector<int16_t> rows;
  uint32_t found = 0;
  uint32_t perPass[3] = {0, 0, 0};
  // A negative neighbour is an edge, not a class, so no full triphone can be asked for.
  const int firstPass = left < 0 || right < 0 ? kDiphone : kTriphone;
  // Looser passes run only while examples are lacking. No pass looks at earlier finds, so an
  // example taken as a triphone can be taken again as a monophone.
  for (int pass = firstPass; pass <= kMonophone && (found < wanted || wanted == 0); ++pass) {
    for (const AdaptBackgroundData* set : sets) {
      if (pass == kDiphone && set->skipDiphones != 0) continue;
      // Each set has its own map, so the same centre may stand for different classes in different
      // sets.
      const int32_t cls = mappedClass(*set, centre);
      if (excludedClass(*set, cls)) continue;
      uint32_t group = 0;
      while (group < set->groupCount && set->groupClasses[group] != cls) ++group;
      // A set without the class is passed over. Only the first group of a class is searched.
      if (group == set->groupCount) continue;
      for (uint32_t e = set->groupFirst[group]; e <= set->groupLast[group]; ++e) {
        if (!matches(*set, e, pass, left, right) || set->firstVectors[e] == -1) continue;
        if (found >= wanted) return fail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "findBackgroundData(): bFrIdx >= wantExamples");
        // The row at which this example starts: after a first example of 5 vectors, the second
        // begins at 5.
        begins[found++] = static_cast<int32_t>(rows.size() / dimension);
        for (int32_t v = set->firstVectors[e]; v <= set->lastVectors[e]; ++v) {
          rows.insert(rows.end(), set->vectors[v].values, set->vectors[v].values + dimension);
          // Counts vectors, whereas found counts examples; the trace below prints both.
          ++perPass[pass];
        }
        if (found == wanted) break;
      }
      if (found == wanted) break;
    }
  }
  const auto vectors = static_cast<uint32_t>(dimension > 0 ? rows.size() / dimension : 0);
  if (traces(adapt)) {
    std::printf("\tFOUND = %u loc, %u vec  (%u tri + %u di + %u mono)\n", found, vectors, perPass[0], perPass[1],
                perPass[2]);
    if (found > 0) std::printf("\nbFrIdx = %u, begFrames[%u] = %d\n\n", found, found - 1, begins[found - 1]);
  }
  // -1 marks unused places and tells addTriggerBackgroundData where the examples end.
  for (uint32_t k = found; k < wanted; ++k) begins[k] = -1;
  if (!rows.empty()) {
    *outValues = static_cast<int16_t*>(memAlloc(rows.size() * sizeof(int16_t)));
    std::memcpy(*outValues, rows.data(), rows.size() * sizeof(int16_t));
  }
  *outVectorCount = vectors;
  return 0;
}

// Adds the wanted number of enrollments to the pseudo-user and gives each one example for every
// triplet that has any. Each new enrollment thus runs through the search's states with other
// speakers' frames.
int addTriggerBackgroundData(AdaptObject* adapt, const SearchModel* search, const Names* names, uint32_t dimension,
                             AdaptTriggerUser* pseudoUser, uint32_t backgroundCount, const int32_t* backgroundIndexes,
                             int32_t sharedCount, AdaptSharedData* shared, int32_t wanted) {
  if (wanted <= 0) return 0;
  if (names == nullptr) return fail(adapt, ADAPT_ERROR_ARGUMENT, "addTriggerBackgroundData(): NULL names object");
  if (pseudoUser == nullptr || dimension == 0)
    return fail(adapt, ADAPT_ERROR_ARGUMENT, "called addTriggerBackgroundData() with NULL pointer(s)");
  // Without a search no triplet can be formed: nothing is added rather than empty enrollments.
  if (search == nullptr) return 0;
  int32_t* tripletList = nullptr;
  uint32_t tripletCount = 0;
  if (backgroundTriplets(search, &tripletList, &tripletCount) != 0)
    return fail(adapt, ADAPT_ERROR_ARGUMENT, "called addTriggerBackgroundData() with NULL pointer(s)");
  // Copied into a vector so that the list can be freed at once and no later exit has to do it.
  const std::vector<int32_t> triplets(tripletList, tripletList + size_t{tripletCount} * 4);
  memFree(tripletList);

  const auto w = static_cast<uint32_t>(wanted);
  // Existing enrollments are kept and the new ones follow them. The array may move, so pointers
  // into it from before this call are no longer good.
  const uint32_t first = pseudoUser->enrollmentCount;
  pseudoUser->enrollments = static_cast<AdaptTriggerEnrollData*>(
      memRealloc(pseudoUser->enrollments, (size_t{first} + w) * sizeof(AdaptTriggerEnrollData)));
  for (uint32_t k = 0; k < w; ++k) {
    AdaptTriggerEnrollData& e = pseudoUser->enrollments[first + k];
    // The grown memory holds no defined values; clearing it gives the pointers and counts a known
    // start.
    e = AdaptTriggerEnrollData{};
    e.value1 = 1;
    e.featureSetCount = 1;
    e.featureSets = static_cast<AdaptTriggerFeat*>(memAlloc(sizeof(AdaptTriggerFeat)));
    *e.featureSets = AdaptTriggerFeat{};
    // The dimension is fixed here, while appendFrames raises the frame counts from 0.
    e.featureSets->dimension = static_cast<uint16_t>(dimension);
    e.featureSets->dims[1] = dimension;
  }
  pseudoUser->enrollmentCount = first + w;

  std::vector<int32_t> begins(w);
  int code = 0;
  // An error ends the loop, but the enrollments and frames added so far stay with the pseudo-user.
  for (size_t t = 0; t + 3 < triplets.size() && code == 0; t += 4) {
    const int32_t left = triplets[t], centre = triplets[t + 1], right = triplets[t + 2], state = triplets[t + 3];
    if (traces(adapt)) {
      std::printf("Finding %u background examples for triplet:\n", w);
      std::printf("\t%d >> %d >> %d\n", left, centre, right);
    }
    int16_t* rows = nullptr;
    uint32_t vectors = 0, rowDimension = 0;
    code = findBackgroundData(adapt, dimension, backgroundCount, backgroundIndexes, sharedCount, shared, centre, left,
                              right, w, &rows, &vectors, &rowDimension, begins.data());
    // A triplet without examples is left out of all the new enrollments, so they keep the same
    // sequence of states.
    if (code != 0 || vectors == 0) {
      if (code == 0 && traces(adapt)) std::printf("ignoring...\n");
      memFree(rows);
      continue;
    }
    // Example k holds rows begins[k] up to the next example's first row (or the last row).
    uint32_t example = 0;
    for (uint32_t k = 0; k < w; ++k) {
      // Starts over when there are fewer examples than enrollments: with begins 0, 5, -1, -1 and
      // four enrollments, the examples go out as 0, 1, 0, 1. The first entry is valid here because
      // vectors were found.
      if (example >= w || begins[example] == -1) {
        example = 0;
        if (traces(adapt)) std::printf("\t <<<<<< switch to %d\n", begins[0]);
      }
      const bool last = example + 1 >= w || begins[example + 1] == -1;
      const uint32_t from = static_cast<uint32_t>(begins[example]);
      // With 9 vectors and begins 0 and 5, example 0 covers rows 0 to 4 and example 1 rows 5 to 8.
      const uint32_t to = last ? vectors - 1 : static_cast<uint32_t>(begins[example + 1]) - 1;
      // Frames are labelled with the class and state of the search, not with the class a set's map
      // turned it into.
      appendFrames(*pseudoUser->enrollments[first + k].featureSets, rows, from, to, dimension,
                   static_cast<int16_t>(centre), static_cast<int16_t>(state));
      ++example;
    }
    memFree(rows);
  }
  // Also runs after an error, so the row pointers match whatever frames were added.
  for (uint32_t k = 0; k < w; ++k) rebuildRows(*pseudoUser->enrollments[first + k].featureSets);
  return code;
}

}  // extern "C"
