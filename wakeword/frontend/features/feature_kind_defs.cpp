// Container definitions of the cepstral feature configurations.

#include <cstddef>

#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/frontend/features/feature_defs.h"
#include "wakeword/frontend/wwe_denoise.h"
#include "wakeword/frontend/wwe_feature_kinds.h"

namespace {

using namespace wwe_cntr_fields;

// Describes how four feature configuration structs are laid out in a container, field by field,
// each with a type tag and its offset in the struct. The number that ends an array entry is the
// zero-based position, within the same table, of the field that holds the array's length: window
// has 8, which is length, and corrections has 19, which is correctionCount. Entry order is
// therefore part of the data, and adding, removing or moving a scalar means renumbering the arrays
// that refer past it. kDefs ties a name to each struct and its table, and featureKindDefinitions
// hands that list out.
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

// The scalars take positions 0 to 23 and the arrays follow. lowerBins, positions and upperBins
// share 18 (warpedBins), so one count sizes all three, and offsets and scales share 19 (dimension)
// in the same way. The unused entries keep their place in the numbering: dropping unused5 would
// leave 11, 14 and the higher numbers pointing one field too far.
const Cntr_Field kPmvdrC[] = {
    fixed(CNTR_U16, offsetof(PmvdrC, flags)),
    fixed(CNTR_U16, offsetof(PmvdrC, sampleRate)),
    fixed(CNTR_U16, offsetof(PmvdrC, shift)),
    fixed(CNTR_U16, offsetof(PmvdrC, length)),
    fixed(CNTR_U16, offsetof(PmvdrC, energyCount)),
    fixed(CNTR_U16, offsetof(PmvdrC, unused5)),
    fixed(CNTR_U16, offsetof(PmvdrC, bandWidth)),
    fixed(CNTR_U16, offsetof(PmvdrC, firstLag)),
    fixed(CNTR_U16, offsetof(PmvdrC, counterCap)),
    fixed(CNTR_U16, offsetof(PmvdrC, factor)),
    fixed(CNTR_U16, offsetof(PmvdrC, fftSize)),
    fixed(CNTR_U16, offsetof(PmvdrC, twiddleCount)),
    fixed(CNTR_U16, offsetof(PmvdrC, firstMeanBin)),
    fixed(CNTR_U16, offsetof(PmvdrC, poleSize)),
    fixed(CNTR_U16, offsetof(PmvdrC, poleTwiddleCount)),
    fixed(CNTR_U16, offsetof(PmvdrC, firstPoleBin)),
    fixed(CNTR_U16, offsetof(PmvdrC, order)),
    fixed(CNTR_U16, offsetof(PmvdrC, lastCepstrum)),
    fixed(CNTR_U16, offsetof(PmvdrC, warpedBins)),
    fixed(CNTR_U16, offsetof(PmvdrC, dimension)),
    fixed(CNTR_U16, offsetof(PmvdrC, logSize)),
    fixed(CNTR_U16, offsetof(PmvdrC, unused21)),
    fixed(CNTR_U16, offsetof(PmvdrC, shiftMs)),
    fixed(CNTR_U16, offsetof(PmvdrC, windowMs)),
    array(CNTR_U16_ARRAY, offsetof(PmvdrC, energyWindow), 4),
    array(CNTR_U32_ARRAY, offsetof(PmvdrC, twiddles), 11),
    array(CNTR_U32_ARRAY, offsetof(PmvdrC, poleTwiddles), 14),
    array(CNTR_U16_ARRAY, offsetof(PmvdrC, lowerBins), 18),
    array(CNTR_U32_ARRAY, offsetof(PmvdrC, positions), 18),
    array(CNTR_U16_ARRAY, offsetof(PmvdrC, upperBins), 18),
    array(CNTR_U16_ARRAY, offsetof(PmvdrC, offsets), 19),
    array(CNTR_U16_ARRAY, offsetof(PmvdrC, scales), 19),
    array(CNTR_U16_ARRAY, offsetof(PmvdrC, logTable), 20),
};

// With scalars only, no entry here refers to another by position. The type tags still have to
// match the members, since offsetof gives a place and not a width: a member changed from float to
// double needs a new tag here, and the compiler would not point it out.
const Cntr_Field kDenoiseParams[] = {
    fixed(CNTR_U32, offsetof(DenoiseParams, rate)),
    fixed(CNTR_F32, offsetof(DenoiseParams, frameMs)),
    fixed(CNTR_F32, offsetof(DenoiseParams, shiftMs)),
    fixed(CNTR_F32, offsetof(DenoiseParams, overEstimation)),
    fixed(CNTR_U8, offsetof(DenoiseParams, asrMode)),
    fixed(CNTR_U8, offsetof(DenoiseParams, noiseGate)),
    fixed(CNTR_U8, offsetof(DenoiseParams, unused6)),
    fixed(CNTR_F32, offsetof(DenoiseParams, minGain)),
    fixed(CNTR_F32, offsetof(DenoiseParams, minZeta)),
    fixed(CNTR_F32, offsetof(DenoiseParams, mcraWindowMs)),
    fixed(CNTR_F32, offsetof(DenoiseParams, alpha)),
};

// Positions differ from those of the integer kind, so entries cannot be copied across as they are:
// warpedBins is 16 here and 18 there, dimension 17 against 19. The array values are floats except
// lowerBins and upperBins, which index spectrum bins and stay integers.
const Cntr_Field kFpmvdrC[] = {
    fixed(CNTR_U16, offsetof(FpmvdrC, unused0)),
    fixed(CNTR_U16, offsetof(FpmvdrC, shift)),
    fixed(CNTR_U16, offsetof(FpmvdrC, length)),
    fixed(CNTR_U16, offsetof(FpmvdrC, halfCount)),
    fixed(CNTR_U16, offsetof(FpmvdrC, unused4)),
    fixed(CNTR_U16, offsetof(FpmvdrC, bandWidth)),
    fixed(CNTR_U16, offsetof(FpmvdrC, firstLag)),
    fixed(CNTR_U16, offsetof(FpmvdrC, counterCap)),
    fixed(CNTR_U16, offsetof(FpmvdrC, fftSize)),
    fixed(CNTR_U16, offsetof(FpmvdrC, twiddleCount)),
    fixed(CNTR_U16, offsetof(FpmvdrC, firstMeanBin)),
    fixed(CNTR_U16, offsetof(FpmvdrC, poleSize)),
    fixed(CNTR_U16, offsetof(FpmvdrC, poleTwiddleCount)),
    fixed(CNTR_U16, offsetof(FpmvdrC, firstPoleBin)),
    fixed(CNTR_U16, offsetof(FpmvdrC, order)),
    fixed(CNTR_U16, offsetof(FpmvdrC, lastCepstrum)),
    fixed(CNTR_U16, offsetof(FpmvdrC, warpedBins)),
    fixed(CNTR_U16, offsetof(FpmvdrC, dimension)),
    array(CNTR_F32_ARRAY, offsetof(FpmvdrC, halfWindow), 3),
    array(CNTR_F32_ARRAY, offsetof(FpmvdrC, twiddles), 9),
    array(CNTR_F32_ARRAY, offsetof(FpmvdrC, poleTwiddles), 12),
    array(CNTR_U16_ARRAY, offsetof(FpmvdrC, lowerBins), 16),
    array(CNTR_F32_ARRAY, offsetof(FpmvdrC, positions), 16),
    array(CNTR_U16_ARRAY, offsetof(FpmvdrC, upperBins), 16),
    array(CNTR_F32_ARRAY, offsetof(FpmvdrC, offsets), 17),
    array(CNTR_F32_ARRAY, offsetof(FpmvdrC, scales), 17),
};

// Each row must pair a struct with its own field table, because the offsets mean nothing in
// another struct. The two pmvdr names differ in one letter only: iconstant goes with PmvdrC and
// fconstant with FpmvdrC.
const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("mfccdd/iconstant6", ImfccddC, kImfccddC),
    WWE_CNTR_DEF("pmvdr/iconstant", PmvdrC, kPmvdrC),
    WWE_CNTR_DEF("pmvdr/fconstant", FpmvdrC, kFpmvdrC),
    WWE_CNTR_DEF("denoise/fmmseparams", DenoiseParams, kDenoiseParams),
};

}  // namespace

namespace wwe::features {

// Writes through count without a test, so it must not be null. The size is taken from the array
// itself, four at present, and follows when a row is added.
const Cntr_Def* featureKindDefinitions(size_t* count) {
  *count = sizeof(kDefs) / sizeof(kDefs[0]);
  // The table has static storage, so the pointer stays valid for the whole run and the caller must
  // not free it.
  return kDefs;
}

}  // namespace wwe::features
