// Stored users of older versions: their definitions and the one-step upgrades to the next
// version, with the upgrade of version-1 enrollments they need.

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

namespace {

using namespace wwe_cntr_fields;

#define F(Type, member) offsetof(Type, member)

// Array rows name their count by row index. clipping is spelled out as three rows, 11 to 13, which
// puts pronunciationLength at 14; merging them into one would shift the indexes 14, 16, 18 and 20
// used below.
const Cntr_Field kEnrollStats1[] = {
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, totalScore)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, durScore)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, score)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, time)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, checksum)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, value5)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, phraseBegin)),      // 6
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, phraseEnd)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, keptFrames)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, energyBegin)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, energyEnd)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, clipping) + 0 * sizeof(uint32_t)),   // 11
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, clipping) + 1 * sizeof(uint32_t)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, clipping) + 2 * sizeof(uint32_t)),
    fixed(CNTR_U16, F(AdaptTriggerEnrollStats1, pronunciationLength)),  // 14
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollStats1, pronunciation), 14),
    fixed(CNTR_U16, F(AdaptTriggerEnrollStats1, bestPronunciationLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollStats1, bestPronunciation), 16),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, phoneSegCount)),    // 18
    structArray(F(AdaptTriggerEnrollStats1, phoneSegs), 18, sizeof(AdaptSeg), "adapt/adaptSeg1"),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats1, stateSegCount)),
    structArray(F(AdaptTriggerEnrollStats1, stateSegs), 20, sizeof(AdaptSeg), "adapt/adaptSeg1"),
    fixed(CNTR_U16, F(AdaptTriggerEnrollStats1, flags)),            // 22
};

// featureSets is counted by row 2 and stats by row 4. The stats elements are read through the
// definition of the table above, so both have to be registered together in kDefs.
const Cntr_Field kEnrollData1[] = {
    fixed(CNTR_U32, F(AdaptTriggerEnrollData1, id)),
    fixed(CNTR_U16, F(AdaptTriggerEnrollData1, value1)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollData1, featureSetCount)),
    structArray(F(AdaptTriggerEnrollData1, featureSets), 2, sizeof(AdaptTriggerFeat), "adapt/adaptTriggerFeat1"),
    fixed(CNTR_U16, F(AdaptTriggerEnrollData1, statsCount)),
    structArray(F(AdaptTriggerEnrollData1, stats), 4, sizeof(AdaptTriggerEnrollStats1),
                "adapt/adaptTriggerEnrollInternalStats1"),
};

// Fields 0-10 of every user version.
#define USER_HEAD(U, enrollSize, enrollDef)                                                       \
  fixed(CNTR_U16, F(U, used)), fixed(CNTR_U16, F(U, nameLength)), array(CNTR_U8_ARRAY, F(U, name), 1), \
      fixed(CNTR_U16, F(U, internal)), fixed(CNTR_U32, F(U, taskCrc)),                            \
      fixed(CNTR_U32, F(U, enrollmentCount)), structArray(F(U, enrollments), 5, enrollSize, enrollDef), \
      fixed(CNTR_U16, F(U, acousticModelCount)),                                                  \
      structArray(F(U, acousticModels), 7, sizeof(AdaptAcousticModel), "adapt/adaptAcousticModel1"), \
      fixed(CNTR_U16, F(U, nnsvCount)), structArray(F(U, nnsv), 9, sizeof(DnnCC), "dnn/cC")

// `at` is the row index of searchCount itself: 11 straight after the head, 13 when the
// discriminative net comes between. The element size and definition are parameters because
// versions 1 to 3 store the C15 search and versions 4 and 5 the C16 one.
#define USER_SEARCH(U, at, searchSize, searchDef) \
  fixed(CNTR_U16, F(U, searchCount)), structArray(F(U, search), at, searchSize, searchDef)

// Its count is fixed at row 11, so this has to follow USER_HEAD directly.
#define USER_DISCR(U) \
  fixed(CNTR_U16, F(U, discrCount)), structArray(F(U, discr), 11, sizeof(AdaptDiscrObC), "adapt/adaptDiscrObC1")

// Names, kept lists, added pronunciations and segment searches from field `at` on.
// Segment searches were never made, and old PCA speaker records are not carried over: both
// are read as one byte per element (the size of their C records), so that a hostile count
// can never claim elements that take no bytes of the record; a count of 0, the only one
// that converts, stores the same either way.
#define USER_TAIL(U, at)                                                                          \
  fixed(CNTR_U16, F(U, namesCount)), structArray(F(U, names), at, sizeof(Names), "nn/descript3"),  \
      fixed(CNTR_U16, F(U, keptCount)), array(CNTR_U32_ARRAY, F(U, kept32), at + 2),              \
      array(CNTR_U16_ARRAY, F(U, kept16), at + 2), fixed(CNTR_U16, F(U, pronunciationCount)),     \
      structArray(F(U, pronunciations), at + 5, sizeof(AdaptCharString), "adapt/adaptCharString1"), \
      fixed(CNTR_U16, F(U, segSearchCount)), array(CNTR_U8_ARRAY, F(U, segSearches), at + 7)

// Shared by the field tables and by the clone and free calls of the converters, so that both sides
// name the same definition.
constexpr char kEnroll1[] = "adapt/adaptTriggerEnrollInternalData1";
constexpr char kEnroll2[] = "adapt/adaptTriggerEnrollInternalData2";

// The head fills rows 0 to 10, the search 11 and 12, and the tail 13 to 21. Inside the tail, `at`
// = 13 makes keptCount row 15, pronunciationCount row 18 and segSearchCount row 20. kept32 and
// kept16 both take their length from row 15.
const Cntr_Field kUser1[] = {
    USER_HEAD(AdaptTriggerUser1, sizeof(AdaptTriggerEnrollData1), kEnroll1),
    USER_SEARCH(AdaptTriggerUser1, 11, sizeof(SearchModelC15), "usearch/searchfC15"),
    USER_TAIL(AdaptTriggerUser1, 13),
};
// Differs from version 1 in the enrollments alone, which are version-2 records here.
const Cntr_Field kUser2[] = {
    USER_HEAD(AdaptTriggerUser2, sizeof(AdaptTriggerEnrollData), kEnroll2),
    USER_SEARCH(AdaptTriggerUser2, 11, sizeof(SearchModelC15), "usearch/searchfC15"),
    USER_TAIL(AdaptTriggerUser2, 13),
};
// The discriminative net takes rows 11 and 12, which moves the search to 13 and the tail to 15.
const Cntr_Field kUser3[] = {
    USER_HEAD(AdaptTriggerUser3, sizeof(AdaptTriggerEnrollData), kEnroll2),
    USER_DISCR(AdaptTriggerUser3),
    USER_SEARCH(AdaptTriggerUser3, 13, sizeof(SearchModelC15), "usearch/searchfC15"),
    USER_TAIL(AdaptTriggerUser3, 15),
};
// Same rows as version 3, but the search elements are SearchModel records.
const Cntr_Field kUser4[] = {
    USER_HEAD(AdaptTriggerUser4, sizeof(AdaptTriggerEnrollData), kEnroll2),
    USER_DISCR(AdaptTriggerUser4),
    USER_SEARCH(AdaptTriggerUser4, 13, sizeof(SearchModel), "usearch/searchfC16"),
    USER_TAIL(AdaptTriggerUser4, 15),
};
// The tail ends at row 23, so the PCA count is row 24 and its bytes are row 25.
const Cntr_Field kUser5[] = {
    USER_HEAD(AdaptTriggerUser5, sizeof(AdaptTriggerEnrollData), kEnroll2),
    USER_DISCR(AdaptTriggerUser5),
    USER_SEARCH(AdaptTriggerUser5, 13, sizeof(SearchModel), "usearch/searchfC16"),
    USER_TAIL(AdaptTriggerUser5, 15),
    fixed(CNTR_U16, F(AdaptTriggerUser5, pcaSpeakerCount)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerUser5, pcaSpeakers), 24),
};
// The row indexes are written by hand, so a row added to or dropped from a macro has to stop the
// build here instead of letting arrays take their length from the wrong field.
static_assert(sizeof(kUser1) / sizeof(kUser1[0]) == 22 && sizeof(kUser2) / sizeof(kUser2[0]) == 22);
static_assert(sizeof(kUser3) / sizeof(kUser3[0]) == 24 && sizeof(kUser4) / sizeof(kUser4[0]) == 24);
static_assert(sizeof(kUser5) / sizeof(kUser5[0]) == 26);
// Both element types are stored as byte arrays, which matches their memory layout just as long as
// each is one byte in size.
static_assert(sizeof(AdaptTriggerSegSearch) == 1 && sizeof(AdaptPcaSpeaker1) == 1);

// "adapt/adaptUser1" .. 5: {u16 user count, users of the matching version}.
#define USER_OBJECT(U, def) \
  fixed(CNTR_U16, F(AdaptUserObject, count)), structArray(F(AdaptUserObject, users), 0, sizeof(U), def)
// The five tables describe the same AdaptUserObject and differ in element size and definition.
// What `users` points to therefore depends on the definition the object was read with.
const Cntr_Field kUserObject1[] = {USER_OBJECT(AdaptTriggerUser1, "adapt/adaptTriggerUser1")};
const Cntr_Field kUserObject2[] = {USER_OBJECT(AdaptTriggerUser2, "adapt/adaptTriggerUser2")};
const Cntr_Field kUserObject3[] = {USER_OBJECT(AdaptTriggerUser3, "adapt/adaptTriggerUser3")};
const Cntr_Field kUserObject4[] = {USER_OBJECT(AdaptTriggerUser4, "adapt/adaptTriggerUser4")};
const Cntr_Field kUserObject5[] = {USER_OBJECT(AdaptTriggerUser5, "adapt/adaptTriggerUser5")};

#undef USER_OBJECT
#undef USER_TAIL
#undef USER_DISCR
#undef USER_SEARCH
#undef USER_HEAD
#undef F

// Each name has to match the strings used in the tables above and in the converters below, since
// definitions are looked up by name. The PCA speaker entry has no field table; kUser5 reads that
// data as plain bytes and does not refer to it.
const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("adapt/adaptTriggerEnrollInternalStats1", AdaptTriggerEnrollStats1, kEnrollStats1),
    WWE_CNTR_DEF("adapt/adaptTriggerEnrollInternalData1", AdaptTriggerEnrollData1, kEnrollData1),
    Cntr_Def{"adapt/adaptPcaSpeaker1", sizeof(AdaptPcaSpeaker1), 0, nullptr},
    WWE_CNTR_DEF("adapt/adaptTriggerUser1", AdaptTriggerUser1, kUser1),
    WWE_CNTR_DEF("adapt/adaptTriggerUser2", AdaptTriggerUser2, kUser2),
    WWE_CNTR_DEF("adapt/adaptTriggerUser3", AdaptTriggerUser3, kUser3),
    WWE_CNTR_DEF("adapt/adaptTriggerUser4", AdaptTriggerUser4, kUser4),
    WWE_CNTR_DEF("adapt/adaptTriggerUser5", AdaptTriggerUser5, kUser5),
    WWE_CNTR_DEF("adapt/adaptUser1", AdaptUserObject, kUserObject1),
    WWE_CNTR_DEF("adapt/adaptUser2", AdaptUserObject, kUserObject2),
    WWE_CNTR_DEF("adapt/adaptUser3", AdaptUserObject, kUserObject3),
    WWE_CNTR_DEF("adapt/adaptUser4", AdaptUserObject, kUserObject4),
    WWE_CNTR_DEF("adapt/adaptUser5", AdaptUserObject, kUserObject5),
};

// Installs the definitions before the lookup, so the converters work without a separate set-up
// call. The lookup alone decides the result: NULL when the name is not found.
const Cntr_Def* definition(const char* name) {
  wweAdaptInstall();
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, name, &def) == 0 ? def : nullptr;
}

// A deep copy of `record` through its definition, or NULL.
template <typename T>
T* cloneRecord(const char* name, const T* record) {
  // The clone has its own arrays, which lets a converter move them out while the caller's record
  // stays whole.
  const Cntr_Def* def = definition(name);
  return def != nullptr ? static_cast<T*>(Cntr_Clone(nullptr, def, record)) : nullptr;
}

// Frees a record and everything it holds through its definition. A partly converted record
// holds only what its fields count, segment searches included.
void freeRecord(const char* name, void* record) {
  // Accepts NULL. Otherwise the contents go first, through the definition, and the struct itself
  // after them, as the definition's fields are read from it.
  if (record == nullptr) return;
  if (const Cntr_Def* def = definition(name)) Cntr_Free(nullptr, def, record);
  memFree(record);
}

// Value-initialised, so a record that is dropped half-way can go through freeRecord: its unset
// counts and pointers say that it holds nothing.
template <typename T>
T* zeroed() {
  auto* record = static_cast<T*>(memAlloc(sizeof(T)));
  *record = T{};
  return record;
}

// Moves the fields every version shares (all but the enrollments, the discriminative net,
// the search and the PCA data) and leaves them empty in `from`.
template <typename To, typename From>
void moveShared(To& to, From& from) {
  to.used = from.used;
  to.nameLength = from.nameLength, to.name = from.name;
  to.internal = from.internal;
  to.taskCrc = from.taskCrc;
  to.acousticModelCount = from.acousticModelCount, to.acousticModels = from.acousticModels;
  to.nnsvCount = from.nnsvCount, to.nnsv = from.nnsv;
  to.namesCount = from.namesCount, to.names = from.names;
  // One count serves both kept lists, so the three move together and are cleared together below.
  to.keptCount = from.keptCount, to.kept32 = from.kept32, to.kept16 = from.kept16;
  to.pronunciationCount = from.pronunciationCount, to.pronunciations = from.pronunciations;
  to.segSearchCount = from.segSearchCount, to.segSearches = from.segSearches;
  // Clearing the source is what makes the later freeRecord on it work: an array still listed there
  // would be freed while `to` points to it. The plain values used, internal and taskCrc own
  // nothing and can stay.
  from.nameLength = 0, from.name = nullptr;
  from.acousticModelCount = 0, from.acousticModels = nullptr;
  from.nnsvCount = 0, from.nnsv = nullptr;
  from.namesCount = 0, from.names = nullptr;
  from.keptCount = 0, from.kept32 = nullptr, from.kept16 = nullptr;
  from.pronunciationCount = 0, from.pronunciations = nullptr;
  from.segSearchCount = 0, from.segSearches = nullptr;
}

// Fits the steps from version 2 on, where both sides hold AdaptTriggerEnrollData. Step 1 to 2 has
// to convert each element instead.
template <typename To, typename From>
void moveEnrollments(To& to, From& from) {
  to.enrollmentCount = from.enrollmentCount, to.enrollments = from.enrollments;
  from.enrollmentCount = 0, from.enrollments = nullptr;
}

// For steps whose two versions store the same search type. Step 3 to 4 changes the type and builds
// a new search instead.
template <typename To, typename From>
void moveSearch(To& to, From& from) {
  to.searchCount = from.searchCount, to.search = from.search;
  from.searchCount = 0, from.search = nullptr;
}

// For the steps from version 3 on; earlier users have no such net.
template <typename To, typename From>
void moveDiscr(To& to, From& from) {
  to.discrCount = from.discrCount, to.discr = from.discr;
  from.discrCount = 0, from.discr = nullptr;
}

// The parts the first two steps carry over one at most: more is refused with the part's text.
template <typename U>
bool countsConvert(AdaptObject* adapt, const U& user, const char* step) {
  struct Part {
    uint16_t count;
    const void* data;
    const char* countText;
    const char* nullText;
  };
  // A null nullText means that a count of 1 without data is accepted for that part, as for the
  // added pronunciations.
  const Part parts[] = {
      {user.nnsvCount, user.nnsv, "numNnsv > 0", "nnsv == NULL"},
      {user.searchCount, user.search, "numSearchfC > 0", "search == NULL"},
      {user.namesCount, user.names, "numNames > 0", "names == NULL"},
      {user.pronunciationCount, user.pronunciations, "numAddPron > 0", nullptr},
  };
  char text[128];
  for (const Part& part : parts) {
    // With count 2 the count text is chosen; with count 1 and null data the null text; count 0, or
    // 1 with data, gives no reason and the part passes. The first part refused, in the order of
    // the array, is the one reported.
    const char* why = part.count > 1 ? part.countText
                      : part.count == 1 && part.data == nullptr ? part.nullText
                                                                 : nullptr;
    if (why == nullptr) continue;
    std::snprintf(text, sizeof text, "Error: converting user %s, %s", step, why);
    adaptError(adapt, text);
    return false;
  }
  // Segment searches were never made: a user that counts one cannot be carried over.
  if (user.segSearchCount > 0) {
    std::snprintf(text, sizeof text, "Error: converting user %s, segSearch > 0", step);
    adaptError(adapt, text);
    return false;
  }
  return true;
}

// Returns true when the user was refused. Callers test it first in their condition, because the
// checks that follow dereference the user.
bool refuseNull(AdaptObject* adapt, const void* user, const char* from, const char* to) {
  if (user != nullptr) return false;
  char text[96];
  std::snprintf(text, sizeof text, "Error: can't convert NULL user from %s to %s", from, to);
  adaptError(adapt, text);
  return true;
}

// Adds the version to the error report; the copy belongs to the converter, which has to free it on
// each later exit.
template <typename T>
T* cloneUser(AdaptObject* adapt, const char* name, const T* user, const char* version) {
  T* copy = cloneRecord(name, user);
  if (copy == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "Error: can't clone user object %s", version);
    adaptError(adapt, text);
  }
  return copy;
}

}  // namespace

extern "C" {

int adaptUserVersionsInstall(void) {
  // Reduces the result to 0 for success and 1 for any failure.
  return Cntr_AddDefs(nullptr, kDefs, sizeof(kDefs) / sizeof(kDefs[0])) == 0 ? 0 : 1;
}

// Works on a clone, so the result shares no array with `stats`, which the caller keeps.
AdaptTriggerEnrollStats* enrollStatsConvert1to2(AdaptObject* adapt, const AdaptTriggerEnrollStats1* stats) {
  if (stats == nullptr) {
    adaptError(adapt, "Error: can't convert NULL stats object from 1 to 2");
    return nullptr;
  }
  AdaptTriggerEnrollStats1* copy = cloneRecord("adapt/adaptTriggerEnrollInternalStats1", stats);
  if (copy == nullptr) {
    adaptError(adapt, "Error: error cloning stats object (from 1 to 2)");
    return nullptr;
  }
  // Version 1's field 5 has no place in version 2; the length, saved audio and chop start at 0.
  auto* out = zeroed<AdaptTriggerEnrollStats>();
  out->totalScore = copy->totalScore, out->durScore = copy->durScore, out->score = copy->score;
  out->time = copy->time, out->checksum = copy->checksum;
  out->phraseBegin = copy->phraseBegin, out->phraseEnd = copy->phraseEnd, out->keptFrames = copy->keptFrames;
  out->energyBegin = copy->energyBegin, out->energyEnd = copy->energyEnd;
  // The size is taken from the destination, so both versions need clipping arrays of the same
  // length.
  std::memcpy(out->clipping, copy->clipping, sizeof out->clipping);
  out->pronunciationLength = copy->pronunciationLength, out->pronunciation = copy->pronunciation;
  out->bestPronunciationLength = copy->bestPronunciationLength, out->bestPronunciation = copy->bestPronunciation;
  out->phoneSegCount = copy->phoneSegCount, out->phoneSegs = copy->phoneSegs;
  out->stateSegCount = copy->stateSegCount, out->stateSegs = copy->stateSegs;
  out->flags = copy->flags;
  memFree(copy);  // every array it held now belongs to `out`
  return out;
}

// Moves the feature sets and converts the stats record, of which there may be one at most. A count
// of 1 with a null pointer is accepted and gives a result without stats.
AdaptTriggerEnrollData* enrollDataConvert1to2(AdaptObject* adapt, const AdaptTriggerEnrollData1* data) {
  if (data == nullptr) {
    adaptError(adapt, "Error: can't convert NULL data object from 1 to 2");
    return nullptr;
  }
  // Refused before the clone is made, so there is nothing to release.
  if (data->statsCount > 1) {
    adaptError(adapt, "Error: converting data, found stats > 1");
    return nullptr;
  }
  AdaptTriggerEnrollData1* copy = cloneRecord(kEnroll1, data);
  if (copy == nullptr) {
    adaptError(adapt, "Error: can't clone data object (from 1 to 2)");
    return nullptr;
  }
  auto* out = zeroed<AdaptTriggerEnrollData>();
  out->id = copy->id, out->value1 = copy->value1;
  out->featureSetCount = copy->featureSetCount, out->featureSets = copy->featureSets;
  // From here on `out` owns the feature sets. Clearing them in the clone first lets the failure
  // path below free both records without freeing the sets twice.
  copy->featureSetCount = 0, copy->featureSets = nullptr;
  if (copy->statsCount == 1 && copy->stats != nullptr) {
    // This clones the stats once more, so the version-1 stats remain with `copy` and are released
    // along with it.
    AdaptTriggerEnrollStats* stats = enrollStatsConvert1to2(adapt, copy->stats);
    if (stats == nullptr) {
      freeRecord(kEnroll1, copy);
      freeRecord(kEnroll2, out);
      return nullptr;
    }
    out->statsCount = 1, out->stats = stats;
  }
  freeRecord(kEnroll1, copy);
  return out;
}

// Moves the shared parts and the search, then rebuilds the enrollments one by one, as their type
// changed. On failure both the clone and the partly filled result are released.
AdaptTriggerUser2* triggerUserConvert1to2(AdaptObject* adapt, const AdaptTriggerUser1* user) {
  if (refuseNull(adapt, user, "1", "2") || !countsConvert(adapt, *user, "1 to 2")) return nullptr;
  AdaptTriggerUser1* copy = cloneUser(adapt, "adapt/adaptTriggerUser1", user, "1");
  if (copy == nullptr) return nullptr;
  auto* out = zeroed<AdaptTriggerUser2>();
  moveShared(*out, *copy);
  moveSearch(*out, *copy);
  if (copy->enrollmentCount > 0 && copy->enrollments != nullptr) {
    // A separate array is needed because the elements of the two versions are different types.
    // With no enrollments `out` keeps its count of 0 and null pointer.
    out->enrollments = static_cast<AdaptTriggerEnrollData*>(memAlloc(copy->enrollmentCount * sizeof(AdaptTriggerEnrollData)));
    for (uint32_t i = 0; i < copy->enrollmentCount; ++i) {
      AdaptTriggerEnrollData* converted = enrollDataConvert1to2(adapt, &copy->enrollments[i]);
      if (converted == nullptr) {
        freeRecord("adapt/adaptTriggerUser1", copy);
        freeRecord("adapt/adaptTriggerUser2", out);
        return nullptr;
      }
      // A shallow copy: the arrays of the converted record now belong to this slot, so just its
      // shell is freed below.
      out->enrollments[i] = *converted;
      // The count grows with each filled slot, because the rest of the array is uninitialised. If
      // the third of three enrollments fails, the count is 2 and freeRecord visits just the two
      // finished ones.
      out->enrollmentCount = i + 1;
      memFree(converted);
    }
  }
  freeRecord("adapt/adaptTriggerUser1", copy);
  return out;
}

// Nothing changes type in this step. The parts are moved as they are, and what is left of the
// clone is an empty shell.
AdaptTriggerUser3* triggerUserConvert2to3(AdaptObject* adapt, const AdaptTriggerUser2* user) {
  if (refuseNull(adapt, user, "2", "3") || !countsConvert(adapt, *user, "2 to 3")) return nullptr;
  AdaptTriggerUser2* copy = cloneUser(adapt, "adapt/adaptTriggerUser2", user, "2");
  if (copy == nullptr) return nullptr;
  auto* out = zeroed<AdaptTriggerUser3>();  // with no discriminative net
  moveShared(*out, *copy);
  moveEnrollments(*out, *copy);
  moveSearch(*out, *copy);
  freeRecord("adapt/adaptTriggerUser2", copy);
  return out;
}

// The step that replaces the search type. Other parts are moved without the one-at-most check of
// the first two steps.
AdaptTriggerUser4* triggerUserConvert3to4(AdaptObject* adapt, const AdaptTriggerUser3* user) {
  if (refuseNull(adapt, user, "3", "4")) return nullptr;
  if (user->searchCount > 1) {
    adaptError(adapt, "Error: converting user 3 to 4, numSearchfC > 0");
    return nullptr;
  }
  AdaptTriggerUser3* copy = cloneUser(adapt, "adapt/adaptTriggerUser3", user, "3");
  if (copy == nullptr) return nullptr;
  SearchModel* search = nullptr;
  if (copy->searchCount == 1) {
    // Converted before anything is moved out of the clone, so a failure has just the clone to
    // free. A count of 1 with a null search ends in the same refusal.
    search = copy->search != nullptr ? convertSearchfC15(copy->search) : nullptr;
    if (search == nullptr) {
      adaptError(adapt, "Error: converting searchfC == NULL");
      freeRecord("adapt/adaptTriggerUser3", copy);
      return nullptr;
    }
  }
  auto* out = zeroed<AdaptTriggerUser4>();
  moveShared(*out, *copy);
  moveEnrollments(*out, *copy);
  moveDiscr(*out, *copy);
  out->searchCount = search != nullptr ? 1 : 0, out->search = search;
  // The converted search must not point into the old one, which is released here.
  freeRecord("adapt/adaptTriggerUser3", copy);  // with the old search
  return out;
}

// The search already has its later type, so all parts move over unchanged.
AdaptTriggerUser5* triggerUserConvert4to5(AdaptObject* adapt, const AdaptTriggerUser4* user) {
  if (refuseNull(adapt, user, "4", "5")) return nullptr;
  AdaptTriggerUser4* copy = cloneUser(adapt, "adapt/adaptTriggerUser4", user, "4");
  if (copy == nullptr) return nullptr;
  auto* out = zeroed<AdaptTriggerUser5>();  // with no PCA speaker data
  moveShared(*out, *copy);
  moveEnrollments(*out, *copy);
  moveDiscr(*out, *copy);
  moveSearch(*out, *copy);
  freeRecord("adapt/adaptTriggerUser4", copy);
  return out;
}

AdaptTriggerUser* triggerUserConvert5to6(AdaptObject* adapt, const AdaptTriggerUser5* user) {
  if (refuseNull(adapt, user, "5", "6")) return nullptr;
  // The old PCA speaker data has no counterpart (nor a stored form this layer can copy): the
  // user goes on without it.
  AdaptTriggerUser5 withoutPca = *user;
  // Cleared in a local shallow copy, so the caller's record keeps its PCA fields. The clone is
  // then made from a record that lists no PCA bytes.
  withoutPca.pcaSpeakerCount = 0, withoutPca.pcaSpeakers = nullptr;
  AdaptTriggerUser5* copy = cloneUser(adapt, "adapt/adaptTriggerUser5", &withoutPca, "5");
  if (copy == nullptr) return nullptr;
  // Reported, yet the conversion goes on: a caller can receive a valid user and an error message
  // from the same call. It is tested on `user`, as the count in the local copy is already 0.
  if (user->pcaSpeakerCount > 0) adaptError(adapt, "Error: can't convert PCA speaker object 1 to 2");
  auto* out = zeroed<AdaptTriggerUser>();
  moveShared(*out, *copy);
  moveEnrollments(*out, *copy);
  moveDiscr(*out, *copy);
  moveSearch(*out, *copy);
  // The clone's arrays have all been moved out and it lists no PCA data, so this releases the
  // shell.
  freeRecord("adapt/adaptTriggerUser5", copy);
  return out;
}

}  // extern "C"
