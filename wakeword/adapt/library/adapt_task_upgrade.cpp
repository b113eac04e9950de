// Upgrades of the stored pieces of old task data: adaptation and NNSV parameters and noise waves
// gained a reverberation list after their first int32 list.

#include <cstddef>
#include <cstring>

#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

using namespace wwe_cntr_fields;

// Shorthand for the field tables below, undefined again after the last of them.
#define F(Type, member) offsetof(Type, member)

// The last argument of an array row is the index of the row holding its count, so inserting or
// reordering rows means renumbering: noiseIndexes names row 5, noiseIndexCount. sampPerCat and
// tail are runs of 4 and 24 values with no stored count.
const Cntr_Field kParamsTrig1[] = {
    fixed(CNTR_U32, F(AdaptParamsTrig1, value0)),
    fixed(CNTR_U32, F(AdaptParamsTrig1, ignorePhonesLength)),
    array(CNTR_U8_ARRAY, F(AdaptParamsTrig1, ignorePhones), 1),
    fixed(CNTR_U32, F(AdaptParamsTrig1, text3Length)),
    array(CNTR_U8_ARRAY, F(AdaptParamsTrig1, text4), 3),
    fixed(CNTR_U32, F(AdaptParamsTrig1, noiseIndexCount)),
    array(CNTR_U32_ARRAY, F(AdaptParamsTrig1, noiseIndexes), 5),
    fixed(CNTR_U32, F(AdaptParamsTrig1, sampPerCat), 4),
    fixed(CNTR_U16, F(AdaptParamsTrig1, tail), 24),
    fixed(CNTR_U8, F(AdaptParamsTrig1, enableThreads)),
};

// A structArray row also names the size and definition of its elements; nets is counted by row 3,
// netCount.
const Cntr_Field kParamsNnsv1[] = {
    fixed(CNTR_U32, F(AdaptParamsNnsv1, value0)),
    fixed(CNTR_U32, F(AdaptParamsNnsv1, backgroundCount)),
    array(CNTR_U16_ARRAY, F(AdaptParamsNnsv1, background), 1),
    fixed(CNTR_U16, F(AdaptParamsNnsv1, netCount)),
    structArray(F(AdaptParamsNnsv1, nets), 3, sizeof(DnnFC), "dnn/fC"),
    fixed(CNTR_U32, F(AdaptParamsNnsv1, noiseIndexCount)),
    array(CNTR_U32_ARRAY, F(AdaptParamsNnsv1, noiseIndexes), 5),
    fixed(CNTR_U16, F(AdaptParamsNnsv1, epochs)),
    fixed(CNTR_U16, F(AdaptParamsNnsv1, momentum)),
    fixed(CNTR_U32, F(AdaptParamsNnsv1, tail), 6),
};

const Cntr_Field kNoiseWave1[] = {
    fixed(CNTR_U32, F(AdaptNoiseWave1, levelCount)),
    array(CNTR_U32_ARRAY, F(AdaptNoiseWave1, levels), 0),
    fixed(CNTR_U32, F(AdaptNoiseWave1, sampleCount)),
    array(CNTR_U16_ARRAY, F(AdaptNoiseWave1, samples), 2),
    fixed(CNTR_U32, F(AdaptNoiseWave1, attributeCount)),
    array(CNTR_F32_ARRAY, F(AdaptNoiseWave1, attributes), 4),
};

#undef F

const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("adapt/adaptParamsTrig1", AdaptParamsTrig1, kParamsTrig1),
    WWE_CNTR_DEF("adapt/adaptParamsNnsv1", AdaptParamsNnsv1, kParamsNnsv1),
    WWE_CNTR_DEF("adapt/adaptNoiseWave1", AdaptNoiseWave1, kNoiseWave1),
};

// The tails the two versions share are laid out alike.
static_assert(offsetof(AdaptParamsTrig, layers) - offsetof(AdaptParamsTrig, learnRateWithin) == 23 * 2);
// Three 4-byte steps from first to last member mean four values, which adaptParamsTrigConvert1to2
// fills with a single memcpy from sampPerCat. A member added between them would shift what that
// copy writes.
static_assert(offsetof(AdaptParamsTrig, sampPerCatMinAcross) - offsetof(AdaptParamsTrig, sampPerCatWithin) == 3 * 4);
static_assert(offsetof(AdaptParamsNnsv, svDiff) - offsetof(AdaptParamsNnsv, learnRate) == 5 * 4);

// A deep copy of an old record (its arrays then belong to the new one), or NULL with `text`.
template <typename T>
T* cloneOld(AdaptObject* adapt, const char* name, const T* old, const char* text) {
  const Cntr_Def* def = nullptr;
  void* copy = nullptr;
  // The checks run in this order because each needs the one before: a record to copy, installed
  // definitions, then the definition found by name. Whichever fails, copy stays NULL and the
  // caller's text is reported.
  if (old != nullptr && wweAdaptInstall() == 0 && Cntr_DefFind(nullptr, name, &def) == 0)
    copy = Cntr_Clone(nullptr, def, old);
  if (copy == nullptr) adaptError(adapt, text);
  return static_cast<T*>(copy);
}

// Members that a converter does not assign, such as those version 1 lacks, stay zero or null in
// the new record.
template <typename T>
T* zeroed() {
  auto* out = static_cast<T*>(memAlloc(sizeof(T)));
  std::memset(static_cast<void*>(out), 0, sizeof(T));
  return out;
}

}  // namespace

extern "C" {

int wweAdaptOldPiecesInstall(void) { return Cntr_AddDefs(nullptr, kDefs, sizeof(kDefs) / sizeof(kDefs[0])); }

// Clones the old record, hands the clone's arrays to a zeroed new one and frees the emptied shell.
// `old` is left as it was and still belongs to the caller.
AdaptParamsTrig* adaptParamsTrigConvert1to2(AdaptObject* adapt, const AdaptParamsTrig1* old) {
  AdaptParamsTrig1* c = cloneOld(adapt, "adapt/adaptParamsTrig1", old, "error cloning adaptation parameters");
  if (c == nullptr) return nullptr;
  auto* n = zeroed<AdaptParamsTrig>();
  n->value0 = c->value0;
  n->ignorePhonesLength = c->ignorePhonesLength, n->ignorePhones = c->ignorePhones;
  n->text3Length = c->text3Length, n->text4 = c->text4;
  n->noiseIndexCount = c->noiseIndexCount, n->noiseIndexes = c->noiseIndexes;
  std::memcpy(&n->sampPerCatWithin, c->sampPerCat, sizeof c->sampPerCat);
  // Fills 24 consecutive 16-bit members, learnRateWithin to layers, through the address of the
  // first; the static_assert on their distance guards this.
  std::memcpy(&n->learnRateWithin, c->tail, sizeof c->tail);
  n->enableThreads = c->enableThreads;
  // Frees the struct alone. Releasing it through its definition would also free the arrays that
  // `n` now points to.
  memFree(c);
  return n;
}

AdaptParamsNnsv* adaptParamsNnsvConvert1to2(AdaptObject* adapt, const AdaptParamsNnsv1* old) {
  // Tested before the clone, so a refusal has nothing to free. Counts of 0 and 1 pass, and a null
  // `old` goes on to cloneOld, which reports it.
  if (old != nullptr && old->netCount > 1) {
    adaptError(adapt, "the code currently supports only 1 NNSV base model");
    return nullptr;
  }
  AdaptParamsNnsv1* c = cloneOld(adapt, "adapt/adaptParamsNnsv1", old, "error cloning nnsv base model");
  if (c == nullptr) return nullptr;
  auto* n = zeroed<AdaptParamsNnsv>();
  n->value0 = c->value0;
  n->backgroundCount = c->backgroundCount, n->background = c->background;
  n->netCount = c->netCount, n->nets = c->nets;
  n->noiseIndexCount = c->noiseIndexCount, n->noiseIndexes = c->noiseIndexes;
  n->epochs = c->epochs, n->momentum = c->momentum;
  // The six 32-bit values of tail land in learnRate to svDiff, the span checked by the
  // static_assert above.
  std::memcpy(&n->learnRate, c->tail, sizeof c->tail);
  memFree(c);
  return n;
}

// Levels, samples and attributes change owner with their counts; what else the new record has
// stays zero.
AdaptNoiseWave* adaptNoiseWaveConvert1to2(AdaptObject* adapt, const AdaptNoiseWave1* old) {
  AdaptNoiseWave1* c = cloneOld(adapt, "adapt/adaptNoiseWave1", old, "error cloning noise wave");
  if (c == nullptr) return nullptr;
  auto* n = zeroed<AdaptNoiseWave>();
  n->levelCount = c->levelCount, n->levels = c->levels;
  n->sampleCount = c->sampleCount, n->samples = c->samples;
  n->attributeCount = c->attributeCount, n->attributes = c->attributes;
  memFree(c);
  return n;
}

}  // extern "C"
