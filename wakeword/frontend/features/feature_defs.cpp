// Container definitions of the feature configurations.

#include <cstddef>

#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/frontend/features/feature_defs.h"
#include "wakeword/frontend/wwe_features.h"

namespace {

using namespace wwe_cntr_fields;

// Describes the layout of five feature configuration structures as tables of fields, so that
// generic container code can handle them without knowing the types. A fixed row gives a value's
// type and offset; an array row adds the index, within the same table, of the row that holds its
// element count. Row order is therefore part of the meaning: inserting or moving a row means
// renumbering the array rows. Here window takes its length from row 7, windowCount, while offsets
// and scales share row 4, channels. kDefs ties each table to a name, and featureDefinitions hands
// the list out.
const Cntr_Field kFbankC[] = {
    fixed(CNTR_F32, offsetof(FbankC, framePeriodMs)),
    fixed(CNTR_F32, offsetof(FbankC, period2)),
    fixed(CNTR_U16, offsetof(FbankC, sampleRate)),
    fixed(CNTR_U16, offsetof(FbankC, unused3)),
    fixed(CNTR_U16, offsetof(FbankC, channels)),
    fixed(CNTR_U16, offsetof(FbankC, shift)),
    fixed(CNTR_U16, offsetof(FbankC, length)),
    fixed(CNTR_U16, offsetof(FbankC, windowCount)),
    fixed(CNTR_U16, offsetof(FbankC, fftSize)),
    fixed(CNTR_U16, offsetof(FbankC, logSize)),
    fixed(CNTR_U16, offsetof(FbankC, edgeCount)),
    fixed(CNTR_U16, offsetof(FbankC, weightCount)),
    fixed(CNTR_U16, offsetof(FbankC, twiddleCount)),
    fixed(CNTR_U16, offsetof(FbankC, extraCount)),
    fixed(CNTR_U16, offsetof(FbankC, unused14)),
    array(CNTR_U16_ARRAY, offsetof(FbankC, window), 7),
    array(CNTR_U16_ARRAY, offsetof(FbankC, logTable), 9),
    array(CNTR_U16_ARRAY, offsetof(FbankC, twiddles), 12),
    array(CNTR_U16_ARRAY, offsetof(FbankC, edges), 10),
    array(CNTR_U16_ARRAY, offsetof(FbankC, weights), 11),
    array(CNTR_U16_ARRAY, offsetof(FbankC, offsets), 4),
    array(CNTR_U16_ARRAY, offsetof(FbankC, scales), 4),
    array(CNTR_U16_ARRAY, offsetof(FbankC, extra), 13),
};

// The array rows come first here, so the counts sit further down: cosTable uses row 4, cosCount,
// and halfWindow row 8, halfCount.
const Cntr_Field kPsdC[] = {
    array(CNTR_U16_ARRAY, offsetof(PsdC, cosTable), 4),
    array(CNTR_U16_ARRAY, offsetof(PsdC, halfWindow), 8),
    fixed(CNTR_F64, offsetof(PsdC, alpha)),
    fixed(CNTR_U32, offsetof(PsdC, rate)),
    fixed(CNTR_U16, offsetof(PsdC, cosCount)),
    fixed(CNTR_U16, offsetof(PsdC, fftSize)),
    fixed(CNTR_U16, offsetof(PsdC, shift)),
    fixed(CNTR_U16, offsetof(PsdC, window)),
    fixed(CNTR_U16, offsetof(PsdC, halfCount)),
};

// The unused5 row keeps its place in the numbering; dropping it would make all five array rows
// point at the wrong count.
const Cntr_Field kMelFilterC[] = {
    array(CNTR_U16_ARRAY, offsetof(MelFilterC, logTable), 7),
    array(CNTR_U16_ARRAY, offsetof(MelFilterC, edges), 8),
    array(CNTR_U16_ARRAY, offsetof(MelFilterC, offsets), 9),
    array(CNTR_U16_ARRAY, offsetof(MelFilterC, scales), 9),
    array(CNTR_U16_ARRAY, offsetof(MelFilterC, weights), 10),
    fixed(CNTR_U32, offsetof(MelFilterC, unused5)),
    fixed(CNTR_U32, offsetof(MelFilterC, energyNorm)),
    fixed(CNTR_U16, offsetof(MelFilterC, logSize)),
    fixed(CNTR_U16, offsetof(MelFilterC, edgeCount)),
    fixed(CNTR_U16, offsetof(MelFilterC, channels)),
    fixed(CNTR_U16, offsetof(MelFilterC, weightCount)),
    fixed(CNTR_U16, offsetof(MelFilterC, fftSize)),
};

// The matrix length is a field of its own, row 5, which buildCepstrum sets to inputs x outputs;
// the lifter has one entry per output, row 4.
const Cntr_Field kCepstrumC[] = {
    array(CNTR_U16_ARRAY, offsetof(CepstrumC, matrix), 5),
    array(CNTR_U16_ARRAY, offsetof(CepstrumC, lifter), 4),
    fixed(CNTR_F32, offsetof(CepstrumC, unused2)),
    fixed(CNTR_U16, offsetof(CepstrumC, inputs)),
    fixed(CNTR_U16, offsetof(CepstrumC, outputs)),
    fixed(CNTR_U16, offsetof(CepstrumC, matrixSize)),
};

const Cntr_Field kLogTable[] = {
    array(CNTR_U16_ARRAY, offsetof(WweLogTable, table), 1),
    fixed(CNTR_U16, offsetof(WweLogTable, size)),
    fixed(CNTR_U16, offsetof(WweLogTable, clamp)),
};

// The struct and the field table in an entry have to belong together, because the offsets are only
// valid for the struct they were taken from.
const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("fbank/iconstant2", FbankC, kFbankC),
    WWE_CNTR_DEF("modfeature/psd", PsdC, kPsdC),
    WWE_CNTR_DEF("modfeature/filter", MelFilterC, kMelFilterC),
    WWE_CNTR_DEF("modfeature/cepstrum", CepstrumC, kCepstrumC),
    WWE_CNTR_DEF("modfeature/lib/log", WweLogTable, kLogTable),
};

}  // namespace

namespace wwe::features {

// count must point to writable storage, as it is set unconditionally. The returned array is
// static, so it stays valid for the whole run and is not the caller's to free.
const Cntr_Def* featureDefinitions(size_t* count) {
  *count = sizeof(kDefs) / sizeof(kDefs[0]);
  return kDefs;
}

}  // namespace wwe::features
