// Background banks of other speakers' frames: copies, the search for examples of a class in
// its phone context, and their dealing into a background pseudo-user's enrollments.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/adapt/model/wwe_adapt_background.h"
#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/adapt/model/wwe_adapt_noise_index.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Container definition that backgroundDataCopy() and backgroundDataFree() both look up by this
// path, so a bank is cloned and freed under the same layout.
constexpr const char* kDefinition = "adapt/adaptBackgroundData1";
constexpr int32_t kBackgroundType = 0;
// Values of contextKinds: the kind says which neighbour the diphone pass compares for an example,
// and an example of some other kind never matches in that pass.
constexpr int16_t kLeftOnly = -1;
constexpr int16_t kRightOnly = 1;
// Ordered from strictest to loosest: findBackgroundData() counts upwards through these values and
// also uses them as indexes into its three counters, so their order and numbering matter.
enum Pass { kTriphone = 0, kDiphone = 1, kMonophone = 2 };

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }


// Calls wweAdaptInstall() ahead of the lookup on every use, so callers need no set-up order of
// their own. A failed lookup becomes nullptr, which both callers test.
const Cntr_Def* definition() {
  wweAdaptInstall();
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, kDefinition, &def) == 0 ? def : nullptr;
}

// Every index the search follows, checked once per set: groups inside the examples, examples'
// vectors inside the vector list, vectors long enough.
bool consistent(const AdaptBackgroundData& d, uint32_t dimension) {
  const uint32_t examples = d.exampleCount;
  // Arrays are required only when their count is above zero, so a completely empty set passes.
  if (examples > 0 && (d.contextKinds == nullptr || d.leftClasses == nullptr || d.rightClasses == nullptr ||
                       d.firstVectors == nullptr || d.lastVectors == nullptr))
    return false;
  if (d.groupCount > 0 && (d.groupClasses == nullptr || d.groupFirst == nullptr || d.groupLast == nullptr))
    return false;
  if ((d.mapCount > 0 && (d.mapFrom == nullptr || d.mapTo == nullptr)) || (d.excludedCount > 0 && d.excluded == nullptr))
    return false;
  // groupLast is inclusive, so it must stay below the example count. A set with groups but no
  // examples therefore fails here.
  for (uint32_t g = 0; g < d.groupCount; ++g)
    if (d.groupFirst[g] > d.groupLast[g] || d.groupLast[g] >= examples) return false;
  for (uint32_t e = 0; e < examples; ++e) {
    // -1 as first vector marks an example without frames. It is legal, and the search passes over
    // it in the same way.
    if (d.firstVectors[e] == -1) continue;
    // The sign is tested before the cast to unsigned, and the range is inclusive: vectors 4 to 6
    // need a vectorCount of at least 7.
    if (d.firstVectors[e] < 0 || d.lastVectors[e] < d.firstVectors[e] ||
        static_cast<uint32_t>(d.lastVectors[e]) >= d.vectorCount || d.vectors == nullptr)
      return false;
    // Vectors may be longer than the dimension but not shorter, because the search copies exactly
    // `dimension` values from the start of each.
    for (int32_t v = d.firstVectors[e]; v <= d.lastVectors[e]; ++v)
      if (d.vectors[v].length < dimension || d.vectors[v].values == nullptr) return false;
  }
  return true;
}

// The triphone pass needs both neighbours to agree and ignores contextKinds. The diphone pass
// compares the one side named by the example's kind: kind -1 with left class 5 matches a wanted
// left of 5 whatever the right is. The last pass accepts every example of the group.
bool matches(const AdaptBackgroundData& d, uint32_t e, int pass, int32_t left, int32_t right) {
  switch (pass) {
    case kTriphone: return d.leftClasses[e] == left && d.rightClasses[e] == right;
    case kDiphone:
      return (d.contextKinds[e] == kLeftOnly && d.leftClasses[e] == left) ||
             (d.contextKinds[e] == kRightOnly && d.rightClasses[e] == right);
    default: return true;
  }
}

// The first matching entry wins and the result is not mapped again: with 3 to 7 and 7 to 9 in the
// list, class 3 gives 7. A class without an entry stays as it is.
int32_t mappedClass(const AdaptBackgroundData& d, int32_t centre) {
  for (uint32_t k = 0; k < d.mapCount; ++k)
    if (d.mapFrom[k] == centre) return d.mapTo[k];
  return centre;
}

// Called with the result of mappedClass(), so the excluded list is compared with classes after
// mapping, not with the caller's centre.
bool excludedClass(const AdaptBackgroundData& d, int32_t cls) {
  for (uint32_t k = 0; k < d.excludedCount; ++k)
    if (d.excluded[k] == cls) return true;
  return false;
}

// The class of a search state: the output of its model (0 for a model beyond the list).
int32_t classOf(const SearchModel& m, uint32_t state) {
  const uint16_t model = m.stateModel[state];
  return model < m.modelCount ? m.models[model].outputIndex : 0;
}

// Start of a state's slice of the transition list, with the other bits of the index word masked
// off. Explicit predecessors come first in the slice and explicit successors follow them.
uint32_t listBegin(const SearchModel& m, uint32_t state) {
  return m.transitionIndex[state] & SEARCH_TRANSITION_START_MASK;
}

// Appends rows [first, last] of the found block to a pseudo-user's feature set, labelled.
void appendFrames(AdaptTriggerFeat& set, const int16_t* rows, uint32_t first, uint32_t last, uint32_t dimension,
                  int16_t cls, int16_t state) {
  // Both ends are inclusive, so rows 4 to 6 add three frames. The caller must pass first <= last,
  // as the unsigned difference would wrap otherwise.
  const uint32_t added = last - first + 1;
  const uint32_t frames = set.frameCount + added;
  // The reallocation may move the values, which leaves pointers in set.rows stale. Callers run
  // rebuildRows() once their last append is done.
  set.values = static_cast<int16_t*>(memRealloc(set.values, size_t{frames} * dimension * sizeof(int16_t)));
  std::memcpy(set.values + size_t{set.frameCount} * dimension, rows + size_t{first} * dimension,
              size_t{added} * dimension * sizeof(int16_t));
  set.phones = static_cast<int16_t*>(memRealloc(set.phones, frames * sizeof(int16_t)));
  set.states = static_cast<int16_t*>(memRealloc(set.states, frames * sizeof(int16_t)));
  for (uint32_t f = set.frameCount; f < frames; ++f) set.phones[f] = cls, set.states[f] = state;
  // Frame count, first dimension and label count must stay equal, and valueCount must stay their
  // product with the dimension; a change to one belongs with all of them.
  set.frameCount = set.dims[0] = set.labelCount = frames;
  set.valueCount = frames * dimension;
}

// Appends `count` enrollments of one empty feature set of `dimension`; the index of the first.
uint32_t appendEnrollments(AdaptTriggerUser& user, uint32_t count, uint32_t dimension) {
  // The array may move when it grows, so the function hands back an index, not a pointer, and
  // references to earlier enrollments must be taken again.
  const uint32_t first = user.enrollmentCount;
  user.enrollments = static_cast<AdaptTriggerEnrollData*>(
      memRealloc(user.enrollments, (size_t{first} + count) * sizeof(AdaptTriggerEnrollData)));
  for (uint32_t k = 0; k < count; ++k) {
    AdaptTriggerEnrollData& e = user.enrollments[first + k];
    // The new slots are reset as a whole before single fields are set, since grown memory holds no
    // usable values.
    e = AdaptTriggerEnrollData{};
    e.value1 = 1;
    e.featureSetCount = 1;
    e.featureSets = static_cast<AdaptTriggerFeat*>(memAlloc(sizeof(AdaptTriggerFeat)));
    *e.featureSets = AdaptTriggerFeat{};
    // The dimension is stored twice, here and in dims[1]; dims[0] stays zero until appendFrames()
    // adds frames.
    e.featureSets->dimension = static_cast<uint16_t>(dimension);
    e.featureSets->dims[1] = dimension;
  }
  user.enrollmentCount = first + count;
  return first;
}

// Replaces the table of row pointers with one that points into the current values. It owns the
// table but not the frames behind it, and leaves a null table for a set without frames.
void rebuildRows(AdaptTriggerFeat& set) {
  memFree(set.rows);
  set.rows = nullptr;
  if (set.frameCount == 0) return;
  set.rows = static_cast<int16_t**>(memAlloc(set.frameCount * sizeof(int16_t*)));
  for (uint32_t f = 0; f < set.frameCount; ++f) set.rows[f] = set.values + size_t{f} * set.dimension;
}

constexpr int32_t kNoiseFeatureType = 3;
constexpr uint32_t kSilenceMargin = 4;  // frames next to the phrase that never count as silence
// Bounds the random search for silence: 50 wanted frames allow at most 1000 draws, so recordings
// with little silence cannot keep the loop running.
constexpr uint32_t kDrawsPerWanted = 20;
constexpr uint32_t kUseSideStatesParam = 18;
constexpr uint16_t kRecogUdt = 2;
constexpr uint16_t kSvMethodUnset = 0xffff;
constexpr int32_t kDrawingObjectVersion = 900;
constexpr const char* kBackgroundSuffix = "..background_data..";

// Lets unique_ptr release the generator, and below it the compiled search, on each of the many
// early returns in addBackgroundData().
struct RanDeleter {
  void operator()(RanState* g) const { ranFree(g); }
};
struct SearchDeleter {
  void operator()(SearchModel* m) const { searchFree(m); }
};

// With a phrase from frame 10 to 50, silence is frames 0 to 5 and 55 onwards. A phrase that begins
// at frame 4 or earlier has no leading silence, and that test also keeps the unsigned subtraction
// from wrapping. The 64-bit sum does the same for the end.
bool silenceFrame(const AdaptTriggerEnrollStats& stats, uint32_t frame) {
  const bool before = stats.phraseBegin > kSilenceMargin && frame < stats.phraseBegin - kSilenceMargin;
  return before || frame > stats.phraseEnd + uint64_t{kSilenceMargin};
}

// A frame of enrollment e's feature set `set` when it is silence and readable.
const int16_t* silenceRow(const AdaptTriggerEnrollData& e, int32_t set, uint32_t frame, uint32_t dimension) {
  // Indexes and pointers are checked before the set is touched, so callers may pass a set number
  // they have not tested. Phrase limits come from the first stats entry of the enrollment.
  if (e.statsCount == 0 || e.stats == nullptr || set < 0 || static_cast<uint32_t>(set) >= e.featureSetCount ||
      e.featureSets == nullptr)
    return nullptr;
  const AdaptTriggerFeat& fs = e.featureSets[set];
  if (frame >= fs.frameCount || adaptFeatureSetReadable(&fs, dimension) == 0 || !silenceFrame(*e.stats, frame))
    return nullptr;
  // Points into the enrollment's own values; the caller copies the row out and must not free it.
  return fs.values + size_t{frame} * dimension;
}

// The fraction is cut off, not rounded: 25 percent of 50 gives 12.
uint32_t percentOf(uint32_t sampPerCat, uint16_t percent) {
  return static_cast<uint32_t>(static_cast<float>(sampPerCat) * (static_cast<float>(percent) / 100.0f));
}

}  // namespace

extern "C" {

// Deep or shallow handling of the fields follows the container definition, not code here. The
// result is nullptr for null data or when the definition cannot be found; otherwise it is released
// with backgroundDataFree().
AdaptBackgroundData* backgroundDataCopy(const AdaptBackgroundData* data) {
  const Cntr_Def* def = definition();
  if (data == nullptr || def == nullptr) return nullptr;
  return static_cast<AdaptBackgroundData*>(Cntr_Clone(nullptr, def, data));
}

void backgroundDataFree(AdaptBackgroundData* data) {
  const Cntr_Def* def = definition();
  if (data == nullptr || def == nullptr) return;
  // The contents go first, because the definition walks the structure to find them; the structure
  // itself is freed last.
  Cntr_Free(nullptr, def, data);
  memFree(data);
}

// Writes groups of four numbers: left class, centre class, right class, state. `count` is in
// groups, not numbers, and the caller releases the array with memFree(). For an implicit chain of
// three states with classes 7, 8, 9 on states 2, 1, 0, starting at 2 and ending at 0, the result
// is (-1,7,8,2), (7,8,9,1), (8,9,-1,0).
int backgroundTriplets(const SearchModel* search, int32_t** out, uint32_t* count) {
  if (search == nullptr || out == nullptr || count == nullptr) return ADAPT_ERROR_ARGUMENT;
  const SearchModel& m = *search;
  std::vector<int32_t> triplets;
  // States run from the last down, the same order addBackgroundData() uses for its categories. In
  // an implicit chain this is also the order in time, as s+1 comes before s.
  for (uint32_t s = m.stateCount; s-- > 0;) {
    // Contexts are gathered per side and then combined, so two lefts and three rights give six
    // triplets. A state with an empty side gives none.
    std::vector<int32_t> lefts, rights;
    for (uint32_t k = 0; k < m.startCount; ++k)
      if (m.startStates[k] == s) lefts.push_back(-1);
    // An implicit list has no stored entries: the neighbour is simply the next higher state, or
    // nobody for the highest one.
    if (m.predecessorCount[s] == SEARCH_LIST_IMPLICIT) {
      if (s + 1 < m.stateCount) lefts.push_back(classOf(m, s + 1));
    } else {
      for (uint32_t k = 0; k < m.predecessorCount[s]; ++k) {
        const uint32_t at = listBegin(m, s) + k;
        if (at < m.transitionCount && m.transitions[at] < m.stateCount) lefts.push_back(classOf(m, m.transitions[at]));
      }
    }
    // -1 stands for the edge of the phrase. A final state that also has successors keeps both, so
    // it appears with the edge and with real neighbours.
    for (uint32_t k = 0; k < m.finalCount; ++k)
      if (m.finalStates[k] == s) rights.push_back(-1);
    if (m.successorCount[s] == SEARCH_LIST_IMPLICIT) {
      if (s > 0) rights.push_back(classOf(m, s - 1));
    } else {
      // Successors start behind the stored predecessors: a slice at 10 with three predecessors has
      // its successors from 13. Implicit predecessors take no room, so nothing is skipped for
      // them; adding the marker value itself would point far outside the slice.
      const uint32_t begin =
          listBegin(m, s) + (m.predecessorCount[s] == SEARCH_LIST_IMPLICIT ? 0 : m.predecessorCount[s]);
      for (uint32_t k = 0; k < m.successorCount[s]; ++k) {
        const uint32_t at = begin + k;
        // Entries past the states mark label ends, not states.
        if (at < m.transitionCount && m.transitions[at] < m.stateCount) rights.push_back(classOf(m, m.transitions[at]));
      }
    }
    const int32_t centre = classOf(m, s);
    for (int32_t l : lefts)
      for (int32_t r : rights) triplets.insert(triplets.end(), {l, centre, r, static_cast<int32_t>(s)});
  }
  *count = static_cast<uint32_t>(triplets.size() / 4);
  *out = nullptr;
  // Without triplets the call still succeeds, with a null array and a count of zero.
  if (!triplets.empty()) {
    *out = static_cast<int32_t*>(memAlloc(triplets.size() * sizeof(int32_t)));
    std::memcpy(*out, triplets.data(), triplets.size() * sizeof(int32_t));
  }
  return 0;
}

// Collects up to `wanted` examples of one centre class, first those with both neighbours right,
// then one, then none, and joins their frames into one block. begins[] needs room for `wanted`
// entries and receives the first row of each example. On success the caller owns *outValues, which
// stays null if nothing was found.
int findBackgroundData(AdaptObject* adapt, uint32_t dimension, uint32_t backgroundCount, const int32_t* backgroundIndexes,
                       int32_t sharedCount, AdaptSharedData* shared, int32_t centre, int32_t left, int32_t right,
                       uint32_t wanted, int16_t** outValues, uint32_t* outVectorCount, uint32_t* outDimension,
                       int32_t* begins) {
  if ((backgroundCount > 0 && (backgroundIndexes == nullptr || shared == nullptr)) || outValues == nullptr ||
      outVectorCount == nullptr || outDimension == nullptr || (wanted > 0 && begins == nullptr))
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called findBackgroundData() with NULL pointer(s)");
  *outValues = nullptr;
  *outVectorCount = 0;
  *outDimension = dimension;
  // All sets are resolved and checked before the search starts, so a bad set fails the call before
  // any rows are collected.
  std::vector<AdaptBackgroundData*> sets;
  for (uint32_t k = 0; k < backgroundCount; ++k) {
    const int32_t index = backgroundIndexes[k];
    if (index < 0 || index >= sharedCount)
      return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "findBackgroundData() has invalid shared index");
    // The type is what justifies the cast below; the shared list also holds other kinds of data,
    // such as noise features.
    if (shared[index].type != kBackgroundType || shared[index].data == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_INPUT, "findBackgroundData() has type mismatch");
    auto* set = static_cast<AdaptBackgroundData*>(shared[index].data);
    // Makes the last group reach the last example. This writes into the shared set itself and must
    // come before consistent(), which tests the adjusted end.
    if (set->groupCount > 0 && set->groupLast != nullptr && set->exampleCount > 0)
      set->groupLast[set->groupCount - 1] = set->exampleCount - 1;
    if (!consistent(*set, dimension))
      return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "findBackgroundData() has inconsistent background data");
    sets.push_back(set);
  }
  std::vector<int16_t> rows;
  uint32_t found = 0;
  uint32_t perPass[3] = {0, 0, 0};
  // A negative neighbour is a phrase edge, so no two-sided match is tried and the search begins
  // with one-sided ones.
  const int firstPass = left < 0 || right < 0 ? kDiphone : kTriphone;
  // A looser pass runs only while examples are still lacking. Passes do not record what earlier
  // ones took, so the last pass can return an example a second time.
  for (int pass = firstPass; pass <= kMonophone && (found < wanted || wanted == 0); ++pass) {
    for (const AdaptBackgroundData* set : sets) {
      if (pass == kDiphone && set->skipDiphones != 0) continue;
      // Class mapping belongs to the set, so the same centre may become different classes in
      // different sets. Left and right are compared unmapped.
      const int32_t cls = mappedClass(*set, centre);
      if (excludedClass(*set, cls)) continue;
      // Takes the first group with this class; a set that has none adds nothing and the next set
      // is tried.
      uint32_t group = 0;
      while (group < set->groupCount && set->groupClasses[group] != cls) ++group;
      if (group == set->groupCount) continue;
      for (uint32_t e = set->groupFirst[group]; e <= set->groupLast[group]; ++e) {
        if (!matches(*set, e, pass, left, right) || set->firstVectors[e] == -1) continue;
        if (found >= wanted) return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "findBackgroundData(): bFrIdx >= wantExamples");
        // Row number, not value offset: after examples of 4 and 2 frames the third one begins at
        // row 6.
        begins[found++] = static_cast<int32_t>(rows.size() / dimension);
        for (int32_t v = set->firstVectors[e]; v <= set->lastVectors[e]; ++v) {
          rows.insert(rows.end(), set->vectors[v].values, set->vectors[v].values + dimension);
          // Counts frames, not examples, so the three counters add up to the vector total in the
          // trace.
          ++perPass[pass];
        }
        // Leaves the examples here and the sets just below; the condition of the outer loop then
        // ends the passes.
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
  // Unused entries become -1, which the caller reads as the end of the list. Three examples of 4,
  // 2 and 6 frames with five wanted give 0, 4, 6, -1, -1 and 12 vectors.
  for (uint32_t k = found; k < wanted; ++k) begins[k] = -1;
  if (!rows.empty()) {
    *outValues = static_cast<int16_t*>(memAlloc(rows.size() * sizeof(int16_t)));
    std::memcpy(*outValues, rows.data(), rows.size() * sizeof(int16_t));
  }
  *outVectorCount = vectors;
  return 0;
}

// Adds `wanted` enrollments to the pseudo-user and fills them triplet by triplet: enrollment k
// receives one example for each triplet that has any, so it resembles one pass through the phrase.
int addTriggerBackgroundData(AdaptObject* adapt, const SearchModel* search, const Names* names, uint32_t dimension,
                             AdaptTriggerUser* pseudoUser, uint32_t backgroundCount, const int32_t* backgroundIndexes,
                             int32_t sharedCount, AdaptSharedData* shared, int32_t wanted) {
  if (wanted <= 0) return 0;
  if (names == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "addTriggerBackgroundData(): NULL names object");
  if (pseudoUser == nullptr || dimension == 0)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called addTriggerBackgroundData() with NULL pointer(s)");
  // Without a search no triplet can be formed: nothing is added rather than empty enrollments.
  if (search == nullptr) return 0;
  int32_t* tripletList = nullptr;
  uint32_t tripletCount = 0;
  if (backgroundTriplets(search, &tripletList, &tripletCount) != 0)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called addTriggerBackgroundData() with NULL pointer(s)");
  // Copies the list into a vector and frees the original at once, so later exits have nothing to
  // release.
  const std::vector<int32_t> triplets(tripletList, tripletList + size_t{tripletCount} * 4);
  memFree(tripletList);

  const auto w = static_cast<uint32_t>(wanted);
  // Appended once, before the loop, and shared by all triplets. The array does not grow again in
  // this function, so indexes from `first` stay good throughout.
  const uint32_t first = appendEnrollments(*pseudoUser, w, dimension);

  std::vector<int32_t> begins(w);
  int code = 0;
  // The first failing search ends the loop through `code`; enrollments filled up to then stay with
  // the pseudo-user.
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
    // A triplet without examples is no error: it just leaves the enrollments without frames for
    // that state.
    if (code != 0 || vectors == 0) {
      if (code == 0 && traces(adapt)) std::printf("ignoring...\n");
      memFree(rows);
      continue;
    }
    // Example k holds rows begins[k] up to the next example's first row (or the last row).
    uint32_t example = 0;
    // When fewer examples than enrollments exist, they are reused in turn: three examples for five
    // enrollments are dealt as 0, 1, 2, 0, 1. begins[0] is valid here because at least one vector
    // was found.
    for (uint32_t k = 0; k < w; ++k) {
      if (example >= w || begins[example] == -1) {
        example = 0;
        if (traces(adapt)) std::printf("\t <<<<<< switch to %d\n", begins[0]);
      }
      const bool last = example + 1 >= w || begins[example + 1] == -1;
      const uint32_t from = static_cast<uint32_t>(begins[example]);
      // With begins 0, 4, 6 and 12 vectors, the examples cover rows 0 to 3, 4 to 5 and 6 to 11.
      // The last one has no successor to bound it and so ends at the block's end.
      const uint32_t to = last ? vectors - 1 : static_cast<uint32_t>(begins[example + 1]) - 1;
      appendFrames(*pseudoUser->enrollments[first + k].featureSets, rows, from, to, dimension,
                   static_cast<int16_t>(centre), static_cast<int16_t>(state));
      ++example;
    }
    memFree(rows);
  }
  // Runs after all triplets, since each append may move the values, and also after a failure, so
  // that the rows agree with whatever was added.
  for (uint32_t k = 0; k < w; ++k) rebuildRows(*pseudoUser->enrollments[first + k].featureSets);
  return code;
}

}  // extern "C"

extern "C" {

// Builds a background pseudo-user beside a real user. It picks the search whose states serve as
// categories, gives each category the same silence and noise frames, and leaves the rest of the
// quota to addTriggerBackgroundData(). Failures return at once and do not remove a pseudo-user
// already added.
int addBackgroundData(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, int32_t modelIndex,
                      uint32_t reverbCount, const AdaptNoisyIdxReverb* reverbs) {
  if (adapt == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called addBackgroundData() with NULL pointer(s)");
  if (taskIndex < 0 || taskIndex >= adapt->taskCount || adapt->tasks == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "called addBackgroundData() with invalid task index");
  if (adapt->tasks[taskIndex].type != ADAPT_TASK_TRIG)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "adding enrollment to unknown task type");
  AdaptTask* task = adapt->tasks[taskIndex].task;
  if (task == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "called addBackgroundData() with NULL pointer(s)");
  if (traces(adapt)) std::printf("Adding background data to task %d: '%s'\n", taskIndex, task->name ? task->name : "");
  if (task->userLists == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "userList is NULL");
  if (task->userListCount != 1) return adaptFail(adapt, ADAPT_ERROR_USER_LISTS, "numUserList is not 1");
  AdaptTriggerUserList* list = task->userLists;
  if (userIndex < 0 || static_cast<uint32_t>(userIndex) >= list->slotCount || modelIndex < 0 ||
      modelIndex >= task->adaptParamCount || task->adaptParams == nullptr || task->recogCount == 0 ||
      task->recogs == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "called addBackgroundData() with invalid user or model index");
  // The seed depends on user and model index alone, so a repeated call with the same data makes
  // the same draws.
  std::unique_ptr<RanState, RanDeleter> generator(ranNew(static_cast<uint32_t>(userIndex + modelIndex + 42)));
  {
    // The reference lives in its own block because adding a user may move the slots. Empty,
    // internal and unnamed users succeed without work, so a pseudo-user does not need a special
    // case in the caller if it is marked internal.
    const AdaptTriggerUser& user = list->slots[userIndex];
    if (user.used == 0 || user.internal != 0 || user.name == nullptr) return 0;
  }
  const std::string pseudoName = std::string(list->slots[userIndex].name) + ":" + kBackgroundSuffix;
  int32_t pseudoIndex = -1;
  if (const int code = triggerUserAdd(adapt, task, list, pseudoName.c_str(), 1, 1, &pseudoIndex); code != 0) return code;
  // The slot array may have moved.
  const AdaptTriggerUser& user = list->slots[userIndex];
  // Both references point into the slot array and hold only as long as no further user is added.
  AdaptTriggerUser& pseudo = list->slots[pseudoIndex];

  const AdaptRecog& recog = task->recogs[0];
  if (recog.featureCount == 0 || recog.features == nullptr || recog.features[0].dimension <= 0)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "addBackgroundData: can't determine feature type");
  const auto dimension = static_cast<uint32_t>(recog.features[0].dimension);
  // The period is fixed point with nine fraction bits: 5120 becomes 10.0 ms.
  const float periodMs = static_cast<float>(recog.features[0].framePeriodQ9) / 512.0f;
  const AdaptParamsTrig& params = task->adaptParams[modelIndex];
  // The word search is compiled with the first parameter entry, whatever modelIndex is; the quotas
  // below come from the chosen entry.
  const AdaptParamsTrig& firstParams = task->adaptParams[0];

  // The search whose states the categories follow.
  std::unique_ptr<SearchModel, SearchDeleter> compiled;
  // Either borrowed from the recogniser or owned by `compiled`, so it must not be freed through
  // this pointer.
  const SearchModel* search = nullptr;
  if (recog.phoneRecCount > 0) {
    // Users hold no segment searches, so only UDT recognisers compile a word search here.
    const AdaptTriggerEnrollStats* stats =
        user.enrollmentCount > 0 && user.enrollments != nullptr && user.enrollments[0].statsCount > 0
            ? user.enrollments[0].stats
            : nullptr;
    // The pronunciation comes from the user's first enrollment. If it is missing, or the type
    // differs, the search stays null: categories then come from the names, and no context examples
    // are added.
    if (recog.recogType == kRecogUdt && stats != nullptr && stats->bestPronunciation != nullptr) {
      const AdaptTriggerEnrollSettings* settings = task->enrollSettingsCount > 0 ? task->enrollSettings : nullptr;
      // The length is tested first, as a settings array may be too short to hold this entry; the
      // value then falls back to 0.
      const int prepare = settings != nullptr && settings->values != nullptr && settings->valueCount > kUseSideStatesParam
                              ? settings->values[kUseSideStatesParam]
                              : 0;
      SearchModel* out = nullptr;
      const int code = compileWordSearch(adapt, ADAPT_TEMP_WORD, stats->bestPronunciation, recog.names, -1, periodMs, 0,
                                         firstParams.paramB, firstParams.durWeight, &out, 0, prepare);
      if (code != 0) return code;
      // Ownership passes to `compiled` right away, which keeps the search alive until the final
      // call below has used it.
      compiled.reset(out);
      search = out;
    }
  } else {
    search = recog.searchModel;
  }

  // Categories: the phrase states from the last down, or every real state.
  std::vector<std::pair<int16_t, int16_t>> categories;  // class, state
  if (search != nullptr) {
    for (uint32_t s = search->stateCount; s-- > 0;) {
      const uint16_t model = search->stateModel[s];
      // A state whose model lies beyond the list still gets a category, labelled -1 for class and
      // state, so the number of categories equals the number of states.
      if (model < search->modelCount) categories.emplace_back(search->models[model].outputIndex, s);
      else categories.emplace_back(-1, -1);
    }
  } else if (recog.names != nullptr) {
    // Without a search, the state number serves as both class and state label.
    for (uint16_t s = 0; s < recog.names->realStateCount; ++s) categories.emplace_back(s, s);
  }

  // Silence frames from the user's enrollments.
  std::vector<int16_t> frames;
  uint32_t silenceKept = 0;
  if (params.silPercent > 0 && user.enrollmentCount > 0 && user.enrollments != nullptr) {
    const uint32_t wanted = percentOf(params.sampPerCatAcross, params.silPercent);
    uint32_t listCount = 0;
    int32_t* list0 = nullptr;
    // Based on the feature set count of the first enrollment. Others may have fewer sets, which is
    // why both branches below check the index again per enrollment.
    if (const int code = noiseIndexList(adapt, params.noiseIndexCount, params.noiseIndexes,
                                        user.enrollments[0].featureSetCount, &listCount, &list0);
        code != 0)
      return code;
    const std::vector<int32_t> noise(list0, list0 + listCount);
    memFree(list0);
    auto keep = [&](const int16_t* row) {
      frames.insert(frames.end(), row, row + dimension);
      ++silenceKept;
    };
    // Chooses between random draws and a plain scan in order. Reverb entries, an svMethod above 1
    // that is not the unset marker, or an object version from 900 on select the draws.
    const bool drawing = reverbCount != 0 || (recog.svMethod > 1 && recog.svMethod != kSvMethodUnset) ||
                         task->objectVersion >= kDrawingObjectVersion;
    if (drawing) {
      for (uint32_t draws = 0; silenceKept < wanted && draws < kDrawsPerWanted * wanted && !noise.empty(); ++draws) {
        // All three numbers are drawn up front, in this order, even if the pick then fails. Moving
        // a draw would change the picks for a given seed.
        const uint32_t r1 = ranNext(generator.get()), r2 = ranNext(generator.get()), r3 = ranNext(generator.get());
        // Scales a draw below 2^30 to an index below the count: with 8 enrollments, 2^29 gives
        // enrollment 4.
        const auto e = static_cast<uint32_t>(std::floor(static_cast<double>(user.enrollmentCount) * r1 * 0x1p-30));
        const auto p = static_cast<uint32_t>(std::floor(double(noise.size()) * r2 * 0x1p-30));
        const AdaptTriggerEnrollData& enrollment = user.enrollments[e];
        int32_t set = -1;
        // A refused pick is a failed draw: nothing is read from a set that does not exist.
        if (pickNoiseIndex(adapt, static_cast<uint32_t>(noise.size()), noise.data(), p, reverbCount, reverbs,
                           generator.get(), enrollment.featureSetCount, &set) != 0)
          continue;
        const uint32_t frameCount = enrollment.featureSets[set].frameCount;
        const auto f = static_cast<uint32_t>(std::floor(static_cast<double>(frameCount) * r3 * 0x1p-30));
        // Also turns down an empty set, where f is 0 but no frame exists. A refused frame still
        // uses up a draw, and the same frame may be kept more than once.
        if (const int16_t* row = silenceRow(enrollment, set, f, dimension); row != nullptr) {
          if (traces(adapt))
            std::printf("  silF %u (%u tries): enroll %u  noise %u->%d->%d, frame %u\n", silenceKept, draws + 1, e, p,
                        noise[p], set, f);
          keep(row);
        }
      }
    } else {
      // Takes frames in fixed order, by noise index, then enrollment, then frame, so early
      // recordings may fill the whole quota.
      for (size_t k = 0; k < noise.size() && silenceKept < wanted; ++k)
        for (uint32_t e = 0; e < user.enrollmentCount && silenceKept < wanted; ++e) {
          const AdaptTriggerEnrollData& enrollment = user.enrollments[e];
          // An index outside this enrollment counts as zero frames, which keeps the loop from
          // reading a set that is not there.
          const uint32_t frameCount = noise[k] >= 0 && static_cast<uint32_t>(noise[k]) < enrollment.featureSetCount
                                          ? enrollment.featureSets[noise[k]].frameCount
                                          : 0;
          for (uint32_t f = 0; f < frameCount && silenceKept < wanted; ++f)
            if (const int16_t* row = silenceRow(enrollment, noise[k], f, dimension); row != nullptr) keep(row);
        }
    }
    if (traces(adapt)) std::printf("FOUND %u frames of silence!\n", silenceKept);
  }

  // Frames of the task's noise features.
  uint32_t noiseKept = 0;
  const AdaptTriggerEnrollSettings* settings = task->enrollSettingsCount > 0 ? task->enrollSettings : nullptr;
  if (params.noisePercent > 0 && settings != nullptr && settings->noiseFeatCount > 0 &&
      settings->noiseFeatShared != nullptr) {
    // Noise has a quota of its own, independent of how much silence was found.
    const uint32_t wanted = percentOf(params.sampPerCatAcross, params.noisePercent);
    for (uint32_t k = 0; k < settings->noiseFeatCount && noiseKept < wanted; ++k) {
      const int32_t index = settings->noiseFeatShared[k];
      if (index < 0 || index >= adapt->sharedCount || adapt->shared == nullptr)
        return adaptFail(adapt, ADAPT_ERROR_ENROLLMENT_ID, "findBackgroundData() has invalid shared index");
      if (adapt->shared[index].type != kNoiseFeatureType || adapt->shared[index].data == nullptr)
        return adaptFail(adapt, ADAPT_ERROR_INPUT, "findBackgroundData() has noise mismatch");
      const auto* noise = static_cast<const AdaptTriggerFeat*>(adapt->shared[index].data);
      // Checked against the recogniser's dimension before rows are copied, since the copy below
      // steps through the values by that width.
      if (adaptFeatureSetReadable(noise, dimension) == 0)
        return adaptFail(adapt, ADAPT_ERROR_INPUT, "findBackgroundData() has noise mismatch");
      for (uint32_t f = 0; f < noise->frameCount && noiseKept < wanted; ++f, ++noiseKept)
        frames.insert(frames.end(), noise->values + size_t{f} * dimension, noise->values + size_t{f + 1} * dimension);
    }
  }
  if (traces(adapt)) std::printf(">>> SILF = %u, NOISEF = %u\n", silenceKept, noiseKept);

  // Every category gets all of them.
  const uint32_t n = silenceKept + noiseKept;
  // Zero frames must be kept out: n - 1 is passed as the last row and would wrap.
  if (n > 0 && !categories.empty()) {
    // One enrollment per category, each with its own copy of the n rows: 30 categories and 50
    // frames store 1500 rows.
    const uint32_t first = appendEnrollments(pseudo, static_cast<uint32_t>(categories.size()), dimension);
    for (size_t c = 0; c < categories.size(); ++c) {
      if (traces(adapt))
        std::printf("adding cat idx %u cat %d to enroll eIdx %u : %u frames\n", static_cast<unsigned>(c),
                    categories[c].first, static_cast<unsigned>(first + c), n);
      // Taken after the append, because growing the array may have moved the enrollments.
      AdaptTriggerFeat& set = *pseudo.enrollments[first + c].featureSets;
      appendFrames(set, frames.data(), 0, n - 1, dimension, categories[c].first, categories[c].second);
      rebuildRows(set);
    }
  }

  // Context examples for the rest of the across quota; silence and noise may already fill it.
  const int64_t rest = std::max<int64_t>(0, int64_t{params.sampPerCatAcross} - n);
  // The remainder is passed as the number of examples per triplet, which is also the number of new
  // enrollments: a quota of 1000 with 250 frames used asks for 750. A remainder of zero makes the
  // call return at once, and the cap keeps the value within int32_t.
  return addTriggerBackgroundData(adapt, search, recog.names, dimension, &pseudo, task->backgroundCount,
                                  task->backgroundShared, adapt->sharedCount, adapt->shared,
                                  static_cast<int32_t>(std::min<int64_t>(rest, INT32_MAX)));
}

}  // extern "C"
