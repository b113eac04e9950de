// Container definitions of the cepstral feature configurations.

#include <cstddef>

#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/frontend/features/feature_defs.h"
#include "wakeword/frontend/wwe_feature_kinds.h"

namespace {

using namespace wwe_cntr_fields;

const Cntr_Field kImfccddC[] = {
    fixed(CNTR_F32, offsetof(ImfccddC, framePeriodMs)),
    fixed(CNTR_F32, offsetof(ImfccddC, period2)),
    fixed(CNTR_U16, offsetof(ImfccddC, sampleRate)),
    fixed(CNTR_U16, offsetof(ImfccddC, unused3)),
    fixed(CNTR_U16, offsetof(ImfccddC, unused4)),
    fixed(CNTR_U16, offsetof(ImfccddC, firstChannel)),
    fixed(CNTR_U16, offsetof(ImfccddC, endChannel)),
    fixed(CNTR_U16, offsetof(ImfccddC, shift)),
    fixed(CNTR_U16, offsetof(ImfccddC, length)),
    fixed(CNTR_U16, offsetof(ImfccddC, fftSize)),
    fixed(CNTR_U16, offsetof(ImfccddC, cepstra)),
    fixed(CNTR_U16, offsetof(ImfccddC, matrixSize)),
    fixed(CNTR_U16, offsetof(ImfccddC, logSize)),
    fixed(CNTR_U16, offsetof(ImfccddC, firstBinCount)),
    fixed(CNTR_U16, offsetof(ImfccddC, rangeCount)),
    fixed(CNTR_U16, offsetof(ImfccddC, weightCount)),
    fixed(CNTR_U16, offsetof(ImfccddC, twiddleCount)),
    fixed(CNTR_U16, offsetof(ImfccddC, deltaWindow)),
    fixed(CNTR_U16, offsetof(ImfccddC, meanWindow)),
    fixed(CNTR_U16, offsetof(ImfccddC, correctionCount)),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, window), 8),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, matrix), 11),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, logTable), 12),
    array(CNTR_U32_ARRAY, offsetof(ImfccddC, breakpoints), 12),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, lifter), 10),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, twiddles), 16),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, firstBins), 13),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, ranges), 14),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, weights), 15),
    array(CNTR_U16_ARRAY, offsetof(ImfccddC, corrections), 19),
    fixed(CNTR_U16, offsetof(ImfccddC, flags)),
};

const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("mfccdd/iconstant6", ImfccddC, kImfccddC),
};

}  // namespace

namespace wwe::features {

const Cntr_Def* featureKindDefinitions(size_t* count) {
  *count = sizeof(kDefs) / sizeof(kDefs[0]);
  return kDefs;
}

}  // namespace wwe::features
