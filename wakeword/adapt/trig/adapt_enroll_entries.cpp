// The enrollment entries of a user: copying labelled frames into a feature set, freeing,
// removing and listing entries.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wakeword/adapt/trig/enroll_internal.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

namespace wwe_adapt_enroll {

// Runs wweAdaptInstall() before each lookup, so callers need no setup step of their own. A failed
// install and an unknown name both come back as nullptr, which callers have to check before using
// the definition.
const Cntr_Def* enrollDefinition(const char* name) {
  if (wweAdaptInstall() != 0) return nullptr;
  const Cntr_Def* def = nullptr;
  return Cntr_DefFind(nullptr, name, &def) == 0 ? def : nullptr;
}

// Releases in two levels: Cntr_Free goes over each element by its definition, then memFree drops
// the array that holds them. The order matters because the elements live inside that array.
void enrollFreeFeatureSets(AdaptTriggerFeat* sets, uint32_t count) {
  if (sets == nullptr) return;
  if (const Cntr_Def* def = enrollDefinition("adapt/adaptTriggerFeat1")) {
    for (uint32_t i = 0; i < count; ++i) Cntr_Free(nullptr, def, &sets[i]);
  }
  memFree(sets);
}

void enrollFreeStats(AdaptTriggerEnrollStats* stats, uint32_t count) {
  if (stats == nullptr) return;
  if (const Cntr_Def* def = enrollDefinition("adapt/adaptTriggerEnrollInternalStats2")) {
    for (uint32_t i = 0; i < count; ++i) Cntr_Free(nullptr, def, &stats[i]);
  }
  memFree(stats);
}

}  // namespace wwe_adapt_enroll

namespace {

using wwe_adapt_enroll::enrollDefinition;
using wwe_adapt_enroll::enrollFreeFeatureSets;
using wwe_adapt_enroll::enrollFreeStats;

// Null-tolerant, so trace checks need no separate test of adapt. Verbosity 3 is the lowest level
// that prints.
bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

int fail(AdaptObject* adapt, const char* text, int code) {
  adaptError(adapt, text);
  return code;
}

}  // namespace

extern "C" {

// Empties the entry but does not free the entry itself, which sits inside the user's array. The
// final memset clears pointers and counts together, so a second call finds null arrays and does
// nothing.
int enrollDataFree(AdaptObject*, AdaptTriggerEnrollData* entry) {
  if (entry == nullptr) return ADAPT_ERROR_ARGUMENT;
  enrollFreeFeatureSets(entry->featureSets, entry->featureSetCount);
  enrollFreeStats(entry->stats, entry->statsCount);
  std::memset(entry, 0, sizeof *entry);
  return 0;
}

// Copies the source frames first to end - 1 into out, renumbered from 0, and labels each from the
// segment lists. Previous contents of out are overwritten without being freed, so pass one that
// owns nothing.
int copyFeatsIntoStruct(AdaptObject* adapt, float, uint32_t keptFrames, uint16_t dimension, uint32_t first,
                        uint32_t end, int16_t* const* rows, const int16_t* values, const Seglist* a, const Seglist* b,
                        const Names*, AdaptTriggerFeat* out) {
  if (out == nullptr || (keptFrames > 0 && rows == nullptr)) {
    return fail(adapt, "called copyFeatsIntoStruct() with NULL pointer(s)", ADAPT_ERROR_ARGUMENT);
  }
  // The range is half-open and must match keptFrames exactly: first 40 and end 140 require 100.
  // Testing end < first beforehand keeps the unsigned subtraction from wrapping.
  if (end < first || end - first != keptFrames) {
    return fail(adapt, "called copyFeatsIntoStruct() with conflicting frames", ADAPT_ERROR_INTERNAL);
  }
  const Cntr_Def* def = enrollDefinition("adapt/adaptTriggerFeat1");
  if (def == nullptr) return fail(adapt, "adapt/adaptTriggerFeat1 is not registered", ADAPT_ERROR_INTERNAL);
  std::memset(out, 0, sizeof *out);
  out->frameCount = keptFrames;
  out->dimension = dimension;
  out->valueCount = keptFrames * dimension;
  out->dims[0] = keptFrames;
  out->dims[1] = dimension;
  // Without values the energy count stays 0, and the loop below skips energy under the same
  // condition. Keep the two in step.
  out->energyCount = values != nullptr ? keptFrames : 0;
  out->labelCount = keptFrames;
  if (Cntr_Alloc(nullptr, def, out, 0) == nullptr) {
    return fail(adapt, "copyFeatsIntoStruct(): out of memory", ADAPT_ERROR_INTERNAL);
  }
  for (uint32_t f = 0; f < keptFrames; ++f) {
    // Rows are packed back to back: with dimension 20, frame 3 starts at element 60. The size_t
    // cast makes the offset multiply in the wider type.
    std::memcpy(out->values + static_cast<size_t>(f) * dimension, rows[first + f], dimension * sizeof(int16_t));
    if (values != nullptr) out->energy[f] = values[first + f];
    int16_t phone = -1, state = -1;
    const uint32_t frame = first + f;
    // Segments are matched in source numbering, hence first + f. A segment with begin 10 and end
    // 20 covers frames 10 to 19, and the first match wins. State comes from the same index k in b,
    // whose own begins and ends are not consulted. Frames outside all segments keep -1 for both.
    for (int32_t k = 0; a != nullptr && k < a->count; ++k) {
      if (frame >= a->begins[k] && frame < a->ends[k]) {
        phone = static_cast<int16_t>(a->ids[k]);
        if (b != nullptr && k < b->count) state = static_cast<int16_t>(b->ids[k]);
        break;
      }
    }
    out->phones[f] = phone;
    out->states[f] = state;
  }
  return 0;
}

int removeTriggerEnrollment(AdaptObject* adapt, AdaptTriggerUser* user, int32_t id) {
  if (adapt == nullptr || user == nullptr) {
    return fail(adapt, "called removeTriggerEnrollment() with NULL pointer(s)", ADAPT_ERROR_ARGUMENT);
  }
  auto removeAt = [&](uint32_t index) -> int {
    const uint32_t n = user->enrollmentCount;
    if (n == 1 && index != 0) return fail(adapt, "internal error: numEnroll = 1, eIdx != 0", ADAPT_ERROR_INTERNAL);
    enrollDataFree(adapt, &user->enrollments[index]);
    if (n == 1) {
      memFree(user->enrollments);
      user->enrollments = nullptr;
      user->enrollmentCount = 0;
      return 0;
    }
    // Entries behind the removed one: with n = 5 and index 1, three slide down a place, keeping
    // their order. An index of n or more would wrap this unsigned value to a huge number, which
    // the next test catches.
    const uint32_t move = n - 1 - index;
    if (move >= n) return fail(adapt, "internal error: moveCount invalid", ADAPT_ERROR_INTERNAL);
    if (move > 0) {
      if (traces(adapt)) std::printf("\t\tMoving %u enrollments to remove blank space\n", move);
      std::memmove(&user->enrollments[index], &user->enrollments[index + 1], move * sizeof(AdaptTriggerEnrollData));
    }
    // The array is not shrunk. After a move, the slot past the new count still holds a bitwise
    // copy of the last entry's pointers, so only slots below enrollmentCount may be freed.
    user->enrollmentCount = n - 1;
    return 0;
  };
  if (id == ADAPT_ENROLL_ALL) {
    // Going from the back means nothing has to be moved, and the last removal also frees the
    // array.
    while (user->enrollmentCount > 0) {
      if (int rc = removeAt(user->enrollmentCount - 1); rc != 0) return rc;
    }
    return 0;
  }
  for (uint32_t i = 0; i < user->enrollmentCount && user->enrollments != nullptr; ++i) {
    if (user->enrollments[i].id == id) return removeAt(i);
  }
  return fail(adapt, "can't find enrollment with specified ID", ADAPT_ERROR_UNKNOWN_ENROLLMENT);
}

int getTriggerEnrollmentInfo(AdaptObject* adapt, const AdaptTriggerUser* user, const AdaptTask* task,
                             AdaptEnrollInfoList* out) {
  if (adapt == nullptr || user == nullptr || task == nullptr || out == nullptr) {
    return fail(adapt, "called getTriggerEnrollmentInfo() with NULL pointer(s)", ADAPT_ERROR_ARGUMENT);
  }
  const AdaptFeatureOb* features =
      task->recogCount > 0 && task->recogs != nullptr && task->recogs[0].featureCount > 0 ? task->recogs[0].features
                                                                                           : nullptr;
  if (features == nullptr || features->kind == ADAPT_FEATURES_NONE || features->framePeriodQ9 <= 0) {
    return fail(adapt, "getTriggerEnrollmentInfo(): unknown feature type", ADAPT_ERROR_TASK_TYPE);
  }
  // The period is fixed point with 9 fractional bits, so 5120 gives 10.0 ms.
  const double periodMs = features->framePeriodQ9 / 512.0;
  out->count = 0;
  out->entries = nullptr;
  if (user->enrollmentCount == 0 || user->enrollments == nullptr) return 0;
  out->entries = static_cast<AdaptEnrollInfo*>(memAlloc(user->enrollmentCount * sizeof(AdaptEnrollInfo)));
  out->count = user->enrollmentCount;
  for (uint32_t i = 0; i < user->enrollmentCount; ++i) {
    const AdaptTriggerEnrollData& e = user->enrollments[i];
    AdaptEnrollInfo& info = out->entries[i];
    std::memset(&info, 0, sizeof info);
    info.id = e.id;
    info.value = e.value1;
    // An entry without stats is still listed, with id and value set and the rest zero.
    if (e.statsCount == 0 || e.stats == nullptr) continue;
    const AdaptTriggerEnrollStats& s = e.stats[0];
    info.score = s.score;
    info.time = s.time;
    // phraseBegin is offset by chop. With chop 20, begin 30, end 80 and a 10 ms period, beginMs is
    // 500 and endMs 1000. The end is built on beginMs, so it already includes chop.
    info.beginMs = static_cast<uint32_t>((static_cast<double>(s.chop) + s.phraseBegin) * periodMs);
    info.endMs = info.beginMs + static_cast<uint32_t>((static_cast<double>(s.phraseEnd) - s.phraseBegin) * periodMs);
    if (s.savedAudioCount > 0 && s.savedAudio != nullptr) {
      // The audio is duplicated so the list stays valid after the enrollment is removed;
      // enrollInfoListFree() releases the copy.
      info.saved = static_cast<int16_t*>(memAlloc(s.savedAudioCount * sizeof(int16_t)));
      std::memcpy(info.saved, s.savedAudio, s.savedAudioCount * sizeof(int16_t));
      info.savedCount = s.savedAudioCount;
    }
  }
  return 0;
}

// Frees the per-entry audio before the array that points to it. The list struct stays with the
// caller and is reset to empty, so it can be filled again.
void enrollInfoListFree(AdaptEnrollInfoList* list) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < list->count && list->entries != nullptr; ++i) memFree(list->entries[i].saved);
  memFree(list->entries);
  list->entries = nullptr;
  list->count = 0;
}

}  // extern "C"
