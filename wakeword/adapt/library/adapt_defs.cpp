// The container definitions of the adaptation layer's stored records (wwe_adapt_records.h).

#include <cstddef>
#include <mutex>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/wwe_search.h"

namespace {

using namespace wwe_cntr_fields;

// A member built at run time: a field of no elements, so it is never stored and later fields
// keep their numbers.
constexpr Cntr_Field runTime(size_t offset) { return fixed(CNTR_U8, offset, 0); }

// Gives the byte offset of a member, which is how a field entry finds its data in the struct.
// Moving a member inside its struct therefore needs no change in the tables, while moving an entry
// inside a table changes its field number. The offset says nothing about width, so the CNTR type
// beside it has to agree with the member's own type. The macro is undefined again after the last
// table.
#define F(Type, member) offsetof(Type, member)

// Shows the numbering the tables share: a field's number is its position counted from 0, and an
// array entry names the number of the field that holds its length. Here cnnCount is 0 and sizes
// cnn at 1, while dnnCount is 2 and sizes dnn at 3. A new entry shifts the fields after it, so
// count references must move too: with one field added in front, cnn would have to name 1 and dnn
// 3. A structArray entry also gives the element size and the definition its elements follow.
const Cntr_Field kAcousticModel[] = {
    fixed(CNTR_U16, F(AdaptAcousticModel, cnnCount)),
    structArray(F(AdaptAcousticModel, cnn), 0, sizeof(CnnC), "nn/cnnC"),
    fixed(CNTR_U16, F(AdaptAcousticModel, dnnCount)),
    structArray(F(AdaptAcousticModel, dnn), 2, sizeof(DnnCC), "dnn/cC"),
};

// Six count and array pairs, one for each kind of feature stage, followed by two plain values. The
// counts stand at the even numbers 0 to 10, each array naming the number just before its own, so
// fbankCount at 8 sizes fbank at 9. A stage the configuration does not use simply has a count of
// 0. A new kind of stage added among the pairs would push framePeriodMs from 12 and sampleRate
// from 13.
const Cntr_Field kFeatureObC[] = {
    fixed(CNTR_U16, F(AdaptFeatureObC, imfccddCount)),
    structArray(F(AdaptFeatureObC, imfccdd), 0, sizeof(ImfccddC), "mfccdd/iconstant6"),
    fixed(CNTR_U16, F(AdaptFeatureObC, contextCount)),
    structArray(F(AdaptFeatureObC, context), 2, sizeof(FcontextDef), "fcontext/def"),
    fixed(CNTR_U16, F(AdaptFeatureObC, fpmvdrCount)),
    structArray(F(AdaptFeatureObC, fpmvdr), 4, sizeof(FpmvdrC), "pmvdr/fconstant"),
    fixed(CNTR_U16, F(AdaptFeatureObC, pmvdrCount)),
    structArray(F(AdaptFeatureObC, pmvdr), 6, sizeof(PmvdrC), "pmvdr/iconstant"),
    fixed(CNTR_U16, F(AdaptFeatureObC, fbankCount)),
    structArray(F(AdaptFeatureObC, fbank), 8, sizeof(FbankC), "fbank/iconstant2"),
    fixed(CNTR_U16, F(AdaptFeatureObC, modfeatureCount)),
    structArray(F(AdaptFeatureObC, modfeature), 10, sizeof(KeyedStream), "keyed/stream"),
    fixed(CNTR_U16, F(AdaptFeatureObC, framePeriodMs)),
    fixed(CNTR_U32, F(AdaptFeatureObC, sampleRate)),
};

// The run-time form of a feature object: the six stage counts are stored, but their arrays are
// not, so after reading a stored record the counts alone do not mean that the stages exist. Each
// runTime entry still takes a number, which puts sampleRateQ9 at 13 rather than 7. That value is
// the rate times 512, as enroll in adapt_contadapt_pca.cpp shows by dividing by 512: 16000 Hz is
// held as 8192000.
const Cntr_Field kFeatureOb[] = {
    fixed(CNTR_U16, F(AdaptFeatureOb, kind)),
    fixed(CNTR_U16, F(AdaptFeatureOb, imfccddCount)),    runTime(F(AdaptFeatureOb, imfccdd)),
    fixed(CNTR_U16, F(AdaptFeatureOb, contextCount)),    runTime(F(AdaptFeatureOb, context)),
    fixed(CNTR_U16, F(AdaptFeatureOb, fpmvdrCount)),     runTime(F(AdaptFeatureOb, fpmvdr)),
    fixed(CNTR_U16, F(AdaptFeatureOb, pmvdrCount)),      runTime(F(AdaptFeatureOb, pmvdr)),
    fixed(CNTR_U16, F(AdaptFeatureOb, fbankCount)),      runTime(F(AdaptFeatureOb, fbank)),
    fixed(CNTR_U16, F(AdaptFeatureOb, modfeatureCount)), runTime(F(AdaptFeatureOb, modfeature)),
    fixed(CNTR_U32, F(AdaptFeatureOb, sampleRateQ9)),
    fixed(CNTR_U32, F(AdaptFeatureOb, framePeriodQ9)),
    fixed(CNTR_U16, F(AdaptFeatureOb, frameShift)),
    fixed(CNTR_U16, F(AdaptFeatureOb, dimension)),
};

// The three lists are parallel and share field 0 as their length, so entry i of each belongs
// together. Code that fills the record has to give all three lists count elements; there is no
// separate length to say that one of them is shorter.
const Cntr_Field kNoisyIdxReverb[] = {
    fixed(CNTR_U16, F(AdaptNoisyIdxReverb, count)),
    array(CNTR_U16_ARRAY, F(AdaptNoisyIdxReverb, first), 0),
    array(CNTR_U16_ARRAY, F(AdaptNoisyIdxReverb, second), 0),
    array(CNTR_U16_ARRAY, F(AdaptNoisyIdxReverb, third), 0),
};

// Four count and array pairs come first, at 0 to 8 after value0, then plain settings up to
// enableThreads at 37. The trailing numbers in the table mark field positions and serve as
// checkpoints when editing: if an entry is added before sampPerCatWithin, the marks from 9 on no
// longer hold. Only fields 1, 3, 5 and 7 are named as counts, so settings after 8 can be appended
// without touching any reference. Note that the text at 4 takes its length from text3Length at 3.
const Cntr_Field kParamsTrig[] = {
    fixed(CNTR_U32, F(AdaptParamsTrig, value0)),
    fixed(CNTR_U32, F(AdaptParamsTrig, ignorePhonesLength)),
    array(CNTR_U8_ARRAY, F(AdaptParamsTrig, ignorePhones), 1),
    fixed(CNTR_U32, F(AdaptParamsTrig, text3Length)),
    array(CNTR_U8_ARRAY, F(AdaptParamsTrig, text4), 3),
    fixed(CNTR_U32, F(AdaptParamsTrig, noiseIndexCount)),
    array(CNTR_U32_ARRAY, F(AdaptParamsTrig, noiseIndexes), 5),
    fixed(CNTR_U32, F(AdaptParamsTrig, reverbCount)),
    structArray(F(AdaptParamsTrig, reverbs), 7, sizeof(AdaptNoisyIdxReverb), "adapt/adaptNoisyIdxReverb1"),
    fixed(CNTR_U32, F(AdaptParamsTrig, sampPerCatWithin)),      // 9
    fixed(CNTR_U32, F(AdaptParamsTrig, sampPerCatAcross)),
    fixed(CNTR_U32, F(AdaptParamsTrig, sampPerCatMinWithin)),
    fixed(CNTR_U32, F(AdaptParamsTrig, sampPerCatMinAcross)),
    fixed(CNTR_U16, F(AdaptParamsTrig, learnRateWithin)),       // 13
    fixed(CNTR_U16, F(AdaptParamsTrig, learnRateAcross)),
    fixed(CNTR_U16, F(AdaptParamsTrig, iterationsWithin)),
    fixed(CNTR_U16, F(AdaptParamsTrig, iterationsAcross)),
    fixed(CNTR_U16, F(AdaptParamsTrig, dropOutWithin)),
    fixed(CNTR_U16, F(AdaptParamsTrig, dropOutAcross)),
    fixed(CNTR_U16, F(AdaptParamsTrig, useFeat)),               // 19
    fixed(CNTR_U16, F(AdaptParamsTrig, paramA)),
    fixed(CNTR_U16, F(AdaptParamsTrig, paramAOffset)),
    fixed(CNTR_U16, F(AdaptParamsTrig, paramB)),
    fixed(CNTR_U16, F(AdaptParamsTrig, durWeight)),
    fixed(CNTR_U16, F(AdaptParamsTrig, silPercent)),
    fixed(CNTR_U16, F(AdaptParamsTrig, noisePercent)),
    fixed(CNTR_U16, F(AdaptParamsTrig, durMinFactor)),
    fixed(CNTR_U16, F(AdaptParamsTrig, durMaxFactor)),
    fixed(CNTR_U16, F(AdaptParamsTrig, trainGpu)),              // 28
    fixed(CNTR_U16, F(AdaptParamsTrig, trainWithSurrounding)),
    fixed(CNTR_U16, F(AdaptParamsTrig, randFactor)),
    fixed(CNTR_U16, F(AdaptParamsTrig, learnDecay)),
    fixed(CNTR_U16, F(AdaptParamsTrig, learnRateMin)),
    fixed(CNTR_U16, F(AdaptParamsTrig, errorFunction)),
    fixed(CNTR_U16, F(AdaptParamsTrig, weightDecay)),
    fixed(CNTR_U16, F(AdaptParamsTrig, momentum)),
    fixed(CNTR_U16, F(AdaptParamsTrig, layers)),                // 36
    fixed(CNTR_U8, F(AdaptParamsTrig, enableThreads)),
};

// Follows the same shape as kParamsTrig: noise indexes at 5 and 6 and reverbs at 7 and 8 sit at
// the same numbers in both tables, though the fields before them differ. The background at 2 is
// one flat list of 16-bit values sized by field 1, not a set of vectors with lengths of their own.
// The learning settings use mixed widths, with epochs and momentum in 16 bits and the values from
// learnRate to svDiff in 32.
const Cntr_Field kParamsNnsv[] = {
    fixed(CNTR_U32, F(AdaptParamsNnsv, value0)),
    fixed(CNTR_U32, F(AdaptParamsNnsv, backgroundCount)),
    array(CNTR_U16_ARRAY, F(AdaptParamsNnsv, background), 1),
    fixed(CNTR_U16, F(AdaptParamsNnsv, netCount)),
    structArray(F(AdaptParamsNnsv, nets), 3, sizeof(DnnFC), "dnn/fC"),
    fixed(CNTR_U32, F(AdaptParamsNnsv, noiseIndexCount)),
    array(CNTR_U32_ARRAY, F(AdaptParamsNnsv, noiseIndexes), 5),
    fixed(CNTR_U32, F(AdaptParamsNnsv, reverbCount)),
    structArray(F(AdaptParamsNnsv, reverbs), 7, sizeof(AdaptNoisyIdxReverb), "adapt/adaptNoisyIdxReverb1"),
    fixed(CNTR_U16, F(AdaptParamsNnsv, epochs)),                // 9
    fixed(CNTR_U16, F(AdaptParamsNnsv, momentum)),
    fixed(CNTR_U32, F(AdaptParamsNnsv, learnRate)),
    fixed(CNTR_U32, F(AdaptParamsNnsv, learnRateDecay)),
    fixed(CNTR_U32, F(AdaptParamsNnsv, minError)),
    fixed(CNTR_U32, F(AdaptParamsNnsv, dropout)),
    fixed(CNTR_U32, F(AdaptParamsNnsv, scale)),
    fixed(CNTR_U32, F(AdaptParamsNnsv, svDiff)),                // 16
};

// The count at 0 and the array it sizes at 4 are separated by three plain values, so the count
// reference must stay 0 and cannot be read as the number just before the array. Both mix limits
// are 16-bit values, wide enough for a full 1000 per mille.
const Cntr_Field kReverbSpec[] = {
    fixed(CNTR_U16, F(AdaptReverbSpec, impulseCount)),
    fixed(CNTR_U16, F(AdaptReverbSpec, value1)),
    fixed(CNTR_U16, F(AdaptReverbSpec, minMixPerMille)),
    fixed(CNTR_U16, F(AdaptReverbSpec, maxMixPerMille)),
    structArray(F(AdaptReverbSpec, impulses), 0, sizeof(ArrayS2D), "arrayS2D"),
};

// One levelCount sizes both arrays, so each level has exactly one reverb specification at the same
// index. With three levels there are three levels entries and three reverbs entries.
// AdaptNoiseWave differs here, since it counts its reverbs on their own.
const Cntr_Field kNoiseLevel[] = {
    fixed(CNTR_U32, F(AdaptNoiseLevel, levelCount)),
    array(CNTR_U32_ARRAY, F(AdaptNoiseLevel, levels), 0),
    structArray(F(AdaptNoiseLevel, reverbs), 0, sizeof(AdaptReverbSpec), "adapt/adaptReverbSpec1"),
};

// The thresholds are fractions split over two parallel lists, numerators at 3 and denominators at
// 4, both sized by field 2. Four texts follow, each after its own length. The noise parts mix two
// kinds of length: the text at 16 is sized in bytes by field 15, while the values at 17 and 18
// have one entry for each of the noiseFeatCount items at 14. The same holds for the wave part,
// where 20 sizes the text and 19 sizes fields 22, 23 and 24.
const Cntr_Field kEnrollSettings[] = {
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, valueCount)),
    array(CNTR_U32_ARRAY, F(AdaptTriggerEnrollSettings, values), 0),
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, thresholdCount)),
    array(CNTR_U32_ARRAY, F(AdaptTriggerEnrollSettings, numerators), 2),
    array(CNTR_U32_ARRAY, F(AdaptTriggerEnrollSettings, denominators), 2),
    fixed(CNTR_U16, F(AdaptTriggerEnrollSettings, phraseQuality)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, vowelsLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollSettings, vowels), 6),
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, repetitionPhonesLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollSettings, repetitionPhones), 8),
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, pausesLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollSettings, pauses), 10),
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, text4Length)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollSettings, text4), 12),
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, noiseFeatCount)),        // 14
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, noiseFeatTextLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollSettings, noiseFeatText), 15),
    array(CNTR_U32_ARRAY, F(AdaptTriggerEnrollSettings, noiseFeatValues), 14),
    array(CNTR_U32_ARRAY, F(AdaptTriggerEnrollSettings, noiseFeatShared), 14),
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, noiseWaveCount)),        // 19
    fixed(CNTR_U32, F(AdaptTriggerEnrollSettings, noiseWaveTextLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollSettings, noiseWaveText), 20),
    array(CNTR_U32_ARRAY, F(AdaptTriggerEnrollSettings, noiseWaveValues), 19),
    array(CNTR_U32_ARRAY, F(AdaptTriggerEnrollSettings, noiseWaveShared), 19),
    structArray(F(AdaptTriggerEnrollSettings, noiseLevels), 19, sizeof(AdaptNoiseLevel), "adapt/adaptNoiseLevel1"),
};

// One searchCount at 13 serves two members: the run-time search at 14, which is not stored, and
// the stored searchModel at 15 beside it. After reading, searchModel is there and search has to be
// built again. The same split applies to phoneRecCount at 16, whose phoneRec at 17 is run time
// only. The features at 6 are stored, but following kFeatureOb they come back without their stage
// arrays. The parameter lists at 19 and 21 carry 32-bit lengths at 18 and 20.
const Cntr_Field kRecog[] = {
    fixed(CNTR_U16, F(AdaptRecog, recogType)),
    fixed(CNTR_U16, F(AdaptRecog, svMethod)),
    fixed(CNTR_U16, F(AdaptRecog, acousticModelCount)),
    structArray(F(AdaptRecog, acousticModels), 2, sizeof(AdaptAcousticModel), "adapt/adaptAcousticModel1"),
    fixed(CNTR_U32, F(AdaptRecog, featureShared)),
    fixed(CNTR_U16, F(AdaptRecog, featureCount)),
    structArray(F(AdaptRecog, features), 5, sizeof(AdaptFeatureOb), "adapt/adaptFeatureOb1"),
    fixed(CNTR_U32, F(AdaptRecog, listCount)),
    array(CNTR_U32_ARRAY, F(AdaptRecog, list), 7),
    fixed(CNTR_U32, F(AdaptRecog, value34)),
    fixed(CNTR_U32, F(AdaptRecog, value35)),
    fixed(CNTR_U16, F(AdaptRecog, namesCount)),                 // 11
    structArray(F(AdaptRecog, names), 11, sizeof(Names), "nn/descript3"),
    fixed(CNTR_U16, F(AdaptRecog, searchCount)),
    runTime(F(AdaptRecog, search)),
    structArray(F(AdaptRecog, searchModel), 13, sizeof(SearchModel), "usearch/searchfC16"),
    fixed(CNTR_U16, F(AdaptRecog, phoneRecCount)),              // 16
    runTime(F(AdaptRecog, phoneRec)),
    fixed(CNTR_U32, F(AdaptRecog, searchParamCount)),
    array(CNTR_U32_ARRAY, F(AdaptRecog, searchParams), 18),
    fixed(CNTR_U32, F(AdaptRecog, phoneParamCount)),
    array(CNTR_U32_ARRAY, F(AdaptRecog, phoneParams), 20),
};

// Plain values only, with no counts that size anything: noiseCount, inClassCount and outClassCount
// are settings and no array names them. Both signal-to-noise limits and the noise sub-length take
// 32 bits and the rest 16. The record is stored inside AdaptPca and again inside
// AdaptContAdaptDecide, so a changed layout affects both.
const Cntr_Field kPcaParams[] = {
    fixed(CNTR_U16, F(AdaptPcaParams, dimension)),
    fixed(CNTR_U16, F(AdaptPcaParams, standardScale)),
    fixed(CNTR_U16, F(AdaptPcaParams, projectionDivisor)),
    fixed(CNTR_U32, F(AdaptPcaParams, noiseSubLengthMs)),
    fixed(CNTR_U16, F(AdaptPcaParams, precompute)),
    fixed(CNTR_U16, F(AdaptPcaParams, useDelta)),
    fixed(CNTR_U32, F(AdaptPcaParams, minSnrQ10)),
    fixed(CNTR_U32, F(AdaptPcaParams, maxSnrQ10)),
    fixed(CNTR_U16, F(AdaptPcaParams, noiseCount)),             // 8
    fixed(CNTR_U16, F(AdaptPcaParams, randScaleQ10)),
    fixed(CNTR_U16, F(AdaptPcaParams, inClassCount)),
    fixed(CNTR_U16, F(AdaptPcaParams, outClassCount)),
    fixed(CNTR_U16, F(AdaptPcaParams, learnRate)),
    fixed(CNTR_U16, F(AdaptPcaParams, learnRateDecay)),
    fixed(CNTR_U16, F(AdaptPcaParams, maxIterations)),
    fixed(CNTR_U16, F(AdaptPcaParams, useSynthNoise)),
    fixed(CNTR_U16, F(AdaptPcaParams, useDistance)),
    fixed(CNTR_U16, F(AdaptPcaParams, useSd)),                  // 17
};

// A vector that carries its own length, so an array of these can hold rows of different sizes and
// a matrix is stored as a list of rows. The length is 32 bits wide, which matters because
// AdaptPcaUser uses the same record for saved audio: ten seconds at 16000 Hz is 160000 values,
// more than a 16-bit count could hold.
const Cntr_Field kPcaFeatVec[] = {
    fixed(CNTR_U32, F(AdaptPcaFeatVec, count)),
    array(CNTR_U16_ARRAY, F(AdaptPcaFeatVec, values), 0),
};

// The shared speaker model. Its background speakers at 9 use the same AdaptPcaUser record as
// enrolled users, so a change to kPcaUser reaches into stored models as well. The phoneme list and
// the mapping have 32-bit lengths here, but AdaptPcaUser keeps the lengths of its own lists in 16
// bits, so a list copied from the model to a user must be at most 65535 bytes long. Parameters,
// feature configurations, feature objects and nets are counted arrays, and a count of 0 means the
// part is absent.
const Cntr_Field kPca[] = {
    fixed(CNTR_U16, F(AdaptPca, value0)),
    fixed(CNTR_U16, F(AdaptPca, value1)),
    fixed(CNTR_U16, F(AdaptPca, paramCount)),
    structArray(F(AdaptPca, params), 2, sizeof(AdaptPcaParams), "adapt/adaptPcaParams2"),
    fixed(CNTR_U32, F(AdaptPca, meanCount)),
    structArray(F(AdaptPca, means), 4, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U32, F(AdaptPca, deviationCount)),
    structArray(F(AdaptPca, deviations), 6, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U32, F(AdaptPca, backgroundUserCount)),
    structArray(F(AdaptPca, backgroundUsers), 8, sizeof(AdaptPcaUser), "adapt/adaptPcaUser1"),
    fixed(CNTR_U32, F(AdaptPca, projectionCount)),              // 10
    structArray(F(AdaptPca, projection), 10, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U32, F(AdaptPca, phonemesLength)),
    array(CNTR_U8_ARRAY, F(AdaptPca, phonemes), 12),
    fixed(CNTR_U32, F(AdaptPca, mappingLength)),
    array(CNTR_U8_ARRAY, F(AdaptPca, mapping), 14),
    fixed(CNTR_U16, F(AdaptPca, featureConfigCount)),           // 16
    structArray(F(AdaptPca, featureConfigs), 16, sizeof(AdaptFeatureObC), "adapt/adaptFeatureObC5"),
    fixed(CNTR_U16, F(AdaptPca, featureObCount)),
    structArray(F(AdaptPca, featureObs), 18, sizeof(AdaptFeatureOb), "adapt/adaptFeatureOb1"),
    fixed(CNTR_U32, F(AdaptPca, valueCount)),                   // 20
    array(CNTR_U16_ARRAY, F(AdaptPca, values), 20),
    fixed(CNTR_U16, F(AdaptPca, netCount)),                     // 22
    structArray(F(AdaptPca, nets), 22, sizeof(DnnFC), "dnn/fC"),
};

// Limits and thresholds for grouping recordings, with two threshold lists of independent length:
// clusterThresholds at 12 is sized by field 11 and evalThresholds at 14 by field 13. The two pool
// and cluster limits at 6 and 7 are 32 bits wide, while minPoolSize at 5 is 16, so compare them
// only after widening. Several of these settings appear again in kDecide with the same widths,
// which lets them be copied across without loss.
const Cntr_Field kContAdaptParams[] = {
    fixed(CNTR_U32, F(AdaptContAdaptParams, snrThreshold)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, clusterNnsv0Threshold)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, acceptNnsv0Threshold)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, oldVsBad)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, stopClusterAtN)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, minPoolSize)),
    fixed(CNTR_U32, F(AdaptContAdaptParams, maxPoolSize)),
    fixed(CNTR_U32, F(AdaptContAdaptParams, maxDataInCluster)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, maxNumUsers)),      // 8
    fixed(CNTR_U16, F(AdaptContAdaptParams, mode)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, initSearchOffset)),
    fixed(CNTR_U16, F(AdaptContAdaptParams, clusterThresholdCount)),
    array(CNTR_U16_ARRAY, F(AdaptContAdaptParams, clusterThresholds), 11),
    fixed(CNTR_U16, F(AdaptContAdaptParams, evalThresholdCount)),
    array(CNTR_U16_ARRAY, F(AdaptContAdaptParams, evalThresholds), 13),
    fixed(CNTR_U32, F(AdaptContAdaptParams, value15)),
    fixed(CNTR_U32, F(AdaptContAdaptParams, value16)),
};

// The state that continuous adaptation keeps between runs: its settings, the PCA model, the pool
// of recordings and the counters. A pool entry is an AdaptPcaUser, the record that enroll in
// adapt_contadapt_pca.cpp fills for a single recording, so pool entries and users can be merged
// without conversion. The operating points are held as four parallel lists, 19 to 22, all sized by
// pointCount at 18; kOperatingPoint holds the same four values as one record per point. The first
// and second search models have separate counts, at 12 and 14.
const Cntr_Field kContAdapt[] = {
    fixed(CNTR_U16, F(AdaptContAdapt, value0)),
    fixed(CNTR_U16, F(AdaptContAdapt, value1)),
    fixed(CNTR_U16, F(AdaptContAdapt, nameLength)),
    array(CNTR_U8_ARRAY, F(AdaptContAdapt, name), 2),
    fixed(CNTR_U16, F(AdaptContAdapt, userCounter)),
    fixed(CNTR_U16, F(AdaptContAdapt, paramCount)),
    structArray(F(AdaptContAdapt, params), 5, sizeof(AdaptContAdaptParams), "adapt/adaptContAdaptParams2"),
    fixed(CNTR_U16, F(AdaptContAdapt, pcaCount)),
    structArray(F(AdaptContAdapt, pca), 7, sizeof(AdaptPca), "adapt/adaptPca2"),
    fixed(CNTR_U16, F(AdaptContAdapt, poolCount)),
    structArray(F(AdaptContAdapt, pool), 9, sizeof(AdaptPcaUser), "adapt/adaptPcaUser1"),
    fixed(CNTR_U16, F(AdaptContAdapt, changed)),                // 11
    fixed(CNTR_U16, F(AdaptContAdapt, searchCount)),
    structArray(F(AdaptContAdapt, search), 12, sizeof(SearchModel), "usearch/searchfC16"),
    fixed(CNTR_U16, F(AdaptContAdapt, secondSearchCount)),
    structArray(F(AdaptContAdapt, secondSearch), 14, sizeof(SearchModel), "usearch/searchfC16"),
    fixed(CNTR_U16, F(AdaptContAdapt, value16)),
    fixed(CNTR_U16, F(AdaptContAdapt, operatingPoint)),         // 17
    fixed(CNTR_U16, F(AdaptContAdapt, pointCount)),
    array(CNTR_U16_ARRAY, F(AdaptContAdapt, pointIds), 18),
    array(CNTR_U16_ARRAY, F(AdaptContAdapt, pointParamA), 18),
    array(CNTR_U16_ARRAY, F(AdaptContAdapt, pointWords), 18),
    array(CNTR_U16_ARRAY, F(AdaptContAdapt, pointThird), 18),
    fixed(CNTR_U16, F(AdaptContAdapt, namesCount)),             // 23
    structArray(F(AdaptContAdapt, names), 23, sizeof(Names), "nn/descript3"),
    fixed(CNTR_U32, F(AdaptContAdapt, recordingCounter)),
    fixed(CNTR_U32, F(AdaptContAdapt, value26)),
};

// The length is at 1, not 0, because value0 comes first, so the array has to name field 1. Naming
// 0 would size the list from value0.
const Cntr_Field kPcaPhnMapping[] = {
    fixed(CNTR_U16, F(AdaptPcaPhnMapping, value0)),
    fixed(CNTR_U16, F(AdaptPcaPhnMapping, count)),
    array(CNTR_U16_ARRAY, F(AdaptPcaPhnMapping, values), 1),
};

// Entry i of the four lists describes one segment, and a stored record needs all four at full
// length, scores included. That is why ca::phonemeAlignment allocates a zeroed score list when its
// source has none. Begins, ends and ids are 16-bit, so a position can be at most 65535, and the
// ids there are positions in a phoneme list, with kNoPhoneme for a label that was not found.
const Cntr_Field kSeg[] = {
    fixed(CNTR_U32, F(AdaptSeg, count)),
    array(CNTR_U16_ARRAY, F(AdaptSeg, begins), 0),
    array(CNTR_U16_ARRAY, F(AdaptSeg, ends), 0),
    array(CNTR_U16_ARRAY, F(AdaptSeg, ids), 0),
    array(CNTR_U32_ARRAY, F(AdaptSeg, scores), 0),
};

// A speaker record used in three roles: an enrolled user, a pool entry and a background speaker of
// the model. The five lists from vectors at 17 to recordingIds at 21 run in parallel and are sized
// by recordingCount at 16, not by recordingsAllocated at 15. With 8 allocated and 3 in use, three
// entries of each list are stored. Saved audio and training vectors have their own counts at 22
// and 24, so they need not match the recordings. The trained net comes last, with its state in
// field 30.
const Cntr_Field kPcaUser[] = {
    fixed(CNTR_U32, F(AdaptPcaUser, id)),
    fixed(CNTR_U16, F(AdaptPcaUser, nameLength)),
    array(CNTR_U8_ARRAY, F(AdaptPcaUser, name), 1),
    fixed(CNTR_U16, F(AdaptPcaUser, phonemesLength)),
    array(CNTR_U8_ARRAY, F(AdaptPcaUser, phonemes), 3),
    fixed(CNTR_U16, F(AdaptPcaUser, mappingLength)),
    array(CNTR_U8_ARRAY, F(AdaptPcaUser, mapping), 5),
    fixed(CNTR_U16, F(AdaptPcaUser, phoneMappingCount)),
    structArray(F(AdaptPcaUser, phoneMappings), 7, sizeof(AdaptPcaPhnMapping), "adapt/adaptPcaPhnMapping1"),
    fixed(CNTR_U16, F(AdaptPcaUser, trainingCount)),
    fixed(CNTR_U32, F(AdaptPcaUser, seed)),                     // 10
    fixed(CNTR_U16, F(AdaptPcaUser, meanCount)),
    structArray(F(AdaptPcaUser, means), 11, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U16, F(AdaptPcaUser, deviationCount)),
    structArray(F(AdaptPcaUser, deviations), 13, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U32, F(AdaptPcaUser, recordingsAllocated)),      // 15
    fixed(CNTR_U32, F(AdaptPcaUser, recordingCount)),
    structArray(F(AdaptPcaUser, vectors), 16, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    structArray(F(AdaptPcaUser, alignments), 16, sizeof(AdaptSeg), "adapt/adaptSeg1"),
    array(CNTR_U32_ARRAY, F(AdaptPcaUser, times), 16),
    array(CNTR_U32_ARRAY, F(AdaptPcaUser, indexStamps), 16),
    array(CNTR_U32_ARRAY, F(AdaptPcaUser, recordingIds), 16),
    fixed(CNTR_U32, F(AdaptPcaUser, savedAudioCount)),          // 22
    structArray(F(AdaptPcaUser, savedAudio), 22, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U32, F(AdaptPcaUser, trainingVectorCount)),
    structArray(F(AdaptPcaUser, trainingVectors), 24, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U32, F(AdaptPcaUser, projectionCount)),
    structArray(F(AdaptPcaUser, projection), 26, sizeof(AdaptPcaFeatVec), "adapt/adaptPcaFeatVec1"),
    fixed(CNTR_U16, F(AdaptPcaUser, netCount)),                 // 28
    structArray(F(AdaptPcaUser, net), 28, sizeof(DnnCC), "dnn/cC"),
    fixed(CNTR_U16, F(AdaptPcaUser, netState)),
};

// The feature values are one flat array at 4, and rows at 5 is a view described over it: it names
// field 3 for the two dimensions and field 4 for the data, with elements of two bytes. The entry
// for dims is a single field of two 32-bit numbers, so it uses one field number. For 100 frames of
// 40 values, valueCount is 4000. Energy has its own length at 6, and phones and states share the
// one at 8.
const Cntr_Field kTriggerFeat[] = {
    fixed(CNTR_U32, F(AdaptTriggerFeat, frameCount)),
    fixed(CNTR_U16, F(AdaptTriggerFeat, dimension)),
    fixed(CNTR_U32, F(AdaptTriggerFeat, valueCount)),
    fixed(CNTR_U32, F(AdaptTriggerFeat, dims), 2),
    array(CNTR_U16_ARRAY, F(AdaptTriggerFeat, values), 2),
    view(F(AdaptTriggerFeat, rows), 3, 4, sizeof(int16_t)),
    fixed(CNTR_U32, F(AdaptTriggerFeat, energyCount)),
    array(CNTR_U16_ARRAY, F(AdaptTriggerFeat, energy), 6),
    fixed(CNTR_U32, F(AdaptTriggerFeat, labelCount)),
    array(CNTR_U16_ARRAY, F(AdaptTriggerFeat, phones), 8),
    array(CNTR_U16_ARRAY, F(AdaptTriggerFeat, states), 8),
};

// Measurements taken from one enrollment recording. The three clipping counters are written as
// three separate fields, 14 to 16, by adding 0, 4 and 8 bytes to the offset of the array. Folding
// them into one field of three elements, as kTriggerFeat does with dims, would move
// pronunciationLength from 17 to 15 and break the count references after it. Phone and state
// segments are separate AdaptSeg lists with counts at 21 and 23.
const Cntr_Field kEnrollStats[] = {
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, totalScore)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, durScore)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, score)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, time)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, checksum)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, length)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, savedAudioCount)),
    array(CNTR_U16_ARRAY, F(AdaptTriggerEnrollStats, savedAudio), 6),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, chop)),           // 8
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, phraseBegin)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, phraseEnd)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, keptFrames)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, energyBegin)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, energyEnd)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, clipping) + 0 * sizeof(uint32_t)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, clipping) + 1 * sizeof(uint32_t)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, clipping) + 2 * sizeof(uint32_t)),
    fixed(CNTR_U16, F(AdaptTriggerEnrollStats, pronunciationLength)),   // 17
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollStats, pronunciation), 17),
    fixed(CNTR_U16, F(AdaptTriggerEnrollStats, bestPronunciationLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollStats, bestPronunciation), 19),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, phoneSegCount)),  // 21
    structArray(F(AdaptTriggerEnrollStats, phoneSegs), 21, sizeof(AdaptSeg), "adapt/adaptSeg1"),
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, stateSegCount)),
    structArray(F(AdaptTriggerEnrollStats, stateSegs), 23, sizeof(AdaptSeg), "adapt/adaptSeg1"),
    fixed(CNTR_U16, F(AdaptTriggerEnrollStats, flags)),          // 25
    fixed(CNTR_U32, F(AdaptTriggerEnrollStats, value26)),
    fixed(CNTR_U16, F(AdaptTriggerEnrollStats, value27)),
};

// Ties an enrollment id to its feature sets and its statistics. The two arrays have separate
// counts, at 2 and 4, so the record itself does not guarantee one statistics entry per feature
// set, and code that pairs them by index has to check both. The id is 32 bits wide, like
// nextEnrollmentId in AdaptObject.
const Cntr_Field kEnrollData[] = {
    fixed(CNTR_U32, F(AdaptTriggerEnrollData, id)),
    fixed(CNTR_U16, F(AdaptTriggerEnrollData, value1)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollData, featureSetCount)),
    structArray(F(AdaptTriggerEnrollData, featureSets), 2, sizeof(AdaptTriggerFeat), "adapt/adaptTriggerFeat1"),
    fixed(CNTR_U16, F(AdaptTriggerEnrollData, statsCount)),
    structArray(F(AdaptTriggerEnrollData, stats), 4, sizeof(AdaptTriggerEnrollStats),
                "adapt/adaptTriggerEnrollInternalStats2"),
};

// A small wrapper that gives a list of nets one leading value. The nets follow dnn/fC, whereas
// kModelTrig stores its discr nets directly as dnn/cC, so the two discr members cannot be copied
// one to the other.
const Cntr_Field kDiscrObC[] = {
    fixed(CNTR_U32, F(AdaptDiscrObC, value0)),
    fixed(CNTR_U16, F(AdaptDiscrObC, netCount)),
    structArray(F(AdaptDiscrObC, nets), 1, sizeof(DnnFC), "dnn/fC"),
};

// A text held by length, with no terminator counted or implied by the definition. The length is 16
// bits, so one text can hold at most 65535 bytes. AdaptTriggerUser stores its pronunciations as an
// array of these.
const Cntr_Field kCharString[] = {
    fixed(CNTR_U16, F(AdaptCharString, length)),
    array(CNTR_U8_ARRAY, F(AdaptCharString, text), 0),
};

// All that is kept for one user: enrollments, adapted models, search models, pronunciations and
// the PCA record that continuous adaptation works on. The kept32 and kept16 lists run in parallel
// under keptCount at 17, a 32-bit and a 16-bit value for each entry. The segSearches elements
// follow a definition without fields, so their count is stored but they add no field data. This
// layout is registered with the number 6, and stored users of older layouts are handled by the
// upgrades that wweAdaptInstall adds after these tables.
const Cntr_Field kTriggerUser[] = {
    fixed(CNTR_U16, F(AdaptTriggerUser, used)),
    fixed(CNTR_U16, F(AdaptTriggerUser, nameLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerUser, name), 1),
    fixed(CNTR_U16, F(AdaptTriggerUser, internal)),
    fixed(CNTR_U32, F(AdaptTriggerUser, taskCrc)),
    fixed(CNTR_U32, F(AdaptTriggerUser, enrollmentCount)),
    structArray(F(AdaptTriggerUser, enrollments), 5, sizeof(AdaptTriggerEnrollData),
                "adapt/adaptTriggerEnrollInternalData2"),
    fixed(CNTR_U16, F(AdaptTriggerUser, acousticModelCount)),
    structArray(F(AdaptTriggerUser, acousticModels), 7, sizeof(AdaptAcousticModel), "adapt/adaptAcousticModel1"),
    fixed(CNTR_U16, F(AdaptTriggerUser, nnsvCount)),
    structArray(F(AdaptTriggerUser, nnsv), 9, sizeof(DnnCC), "dnn/cC"),
    fixed(CNTR_U16, F(AdaptTriggerUser, discrCount)),           // 11
    structArray(F(AdaptTriggerUser, discr), 11, sizeof(AdaptDiscrObC), "adapt/adaptDiscrObC1"),
    fixed(CNTR_U16, F(AdaptTriggerUser, searchCount)),
    structArray(F(AdaptTriggerUser, search), 13, sizeof(SearchModel), "usearch/searchfC16"),
    fixed(CNTR_U16, F(AdaptTriggerUser, namesCount)),
    structArray(F(AdaptTriggerUser, names), 15, sizeof(Names), "nn/descript3"),
    fixed(CNTR_U16, F(AdaptTriggerUser, keptCount)),            // 17
    array(CNTR_U32_ARRAY, F(AdaptTriggerUser, kept32), 17),
    array(CNTR_U16_ARRAY, F(AdaptTriggerUser, kept16), 17),
    fixed(CNTR_U16, F(AdaptTriggerUser, pronunciationCount)),   // 20
    structArray(F(AdaptTriggerUser, pronunciations), 20, sizeof(AdaptCharString), "adapt/adaptCharString1"),
    fixed(CNTR_U16, F(AdaptTriggerUser, segSearchCount)),
    structArray(F(AdaptTriggerUser, segSearches), 22, sizeof(AdaptTriggerSegSearch), "adapt/adaptTriggerSegSearch1"),
    fixed(CNTR_U16, F(AdaptTriggerUser, pcaUserCount)),         // 24
    structArray(F(AdaptTriggerUser, pcaUsers), 24, sizeof(AdaptPcaUser), "adapt/adaptPcaUser1"),
};

// The slots are sized by slotCount at 1, not by validCount at 0, so unused slots are stored too
// and slot positions survive storing and reading. With 4 slots of which 2 are valid, four user
// records are written. Code walking the list must go up to slotCount and test each slot, as train
// in adapt_contadapt_pca.cpp does with ca::isCaUser.
const Cntr_Field kUserList[] = {
    fixed(CNTR_U32, F(AdaptTriggerUserList, validCount)),
    fixed(CNTR_U32, F(AdaptTriggerUserList, slotCount)),
    structArray(F(AdaptTriggerUserList, slots), 1, sizeof(AdaptTriggerUser), "adapt/adaptTriggerUser6"),
};

// A bare group of user records with no slots and no valid count, and a 16-bit length where the
// user list has 32. It shares the adapt/adaptTriggerUser6 element definition with that list, so a
// user has the same layout in both places.
const Cntr_Field kUsers[] = {
    fixed(CNTR_U16, F(AdaptUsers, count)),
    structArray(F(AdaptUsers, users), 0, sizeof(AdaptTriggerUser), "adapt/adaptTriggerUser6"),
};

// A phone recogniser's state graph in compressed lists, grouped by the count that sizes them.
// Fields 13, 23 and 24 have one entry per state, sized by field 2; successors and their
// probabilities are parallel under field 4. Entries use field 5 for 16, 17 and 22, exits use field
// 6 for 18 to 21, and the initial and final lists use 7 and 8. Lists of one group are not always
// adjacent: entryProbs stands at 22, after the exits, so follow the count reference and not the
// position.
const Cntr_Field kPhonerec[] = {
    fixed(CNTR_F32, F(PhonerecConst, framePeriodMs)),
    fixed(CNTR_U16, F(PhonerecConst, labelLimit)),
    fixed(CNTR_U32, F(PhonerecConst, stateCount)),
    fixed(CNTR_U32, F(PhonerecConst, phoneSlots)),
    fixed(CNTR_U32, F(PhonerecConst, successorCount)),
    fixed(CNTR_U32, F(PhonerecConst, entryCount)),
    fixed(CNTR_U32, F(PhonerecConst, exitCount)),
    fixed(CNTR_U32, F(PhonerecConst, initialCount)),
    fixed(CNTR_U32, F(PhonerecConst, finalCount)),
    array(CNTR_U32_ARRAY, F(PhonerecConst, initialStates), 7),   // 9
    array(CNTR_U32_ARRAY, F(PhonerecConst, finalStates), 8),
    array(CNTR_F32_ARRAY, F(PhonerecConst, initialProbs), 7),
    array(CNTR_F32_ARRAY, F(PhonerecConst, finalWeights), 8),
    array(CNTR_U32_ARRAY, F(PhonerecConst, firstSuccessor), 2),  // 13
    array(CNTR_U32_ARRAY, F(PhonerecConst, successors), 4),
    array(CNTR_F32_ARRAY, F(PhonerecConst, successorProbs), 4),
    array(CNTR_U32_ARRAY, F(PhonerecConst, entryTargets), 5),    // 16
    array(CNTR_U32_ARRAY, F(PhonerecConst, entrySlots), 5),
    array(CNTR_U32_ARRAY, F(PhonerecConst, exitSources), 6),     // 18
    array(CNTR_U32_ARRAY, F(PhonerecConst, exitSlots), 6),
    array(CNTR_F32_ARRAY, F(PhonerecConst, exitProbs), 6),
    array(CNTR_U8_ARRAY, F(PhonerecConst, exitSlotSets), 6),
    array(CNTR_F32_ARRAY, F(PhonerecConst, entryProbs), 5),      // 22
    array(CNTR_U16_ARRAY, F(PhonerecConst, stateLabels), 2),
    array(CNTR_U16_ARRAY, F(PhonerecConst, stateOutputs), 2),
};

// The same idea as AdaptPcaFeatVec, but with a 16-bit length, so one background vector holds at
// most 65535 values and the two record types are not interchangeable.
const Cntr_Field kBackgroundVec[] = {
    fixed(CNTR_U16, F(AdaptBackgroundVec, length)),
    array(CNTR_U16_ARRAY, F(AdaptBackgroundVec, values), 0),
};

// Three levels of data in one record: vectors at 3, examples described by six parallel lists at 8
// to 13, and groups described by three parallel lists at 14 to 16. The first and last lists are
// 32-bit, as wide as the counts of the vectors and examples, while the class lists are 16-bit. The
// counts for examples and groups stand together at 6 and 7, so swapping those two entries would
// give nine lists the wrong length. The mapping at 18 and 19 is a pair of parallel lists, from and
// to.
const Cntr_Field kBackgroundData[] = {
    fixed(CNTR_U32, F(AdaptBackgroundData, value0)),
    fixed(CNTR_U16, F(AdaptBackgroundData, skipDiphones)),
    fixed(CNTR_U32, F(AdaptBackgroundData, vectorCount)),
    structArray(F(AdaptBackgroundData, vectors), 2, sizeof(AdaptBackgroundVec), "adapt/adaptBackgroundVec1"),
    fixed(CNTR_U32, F(AdaptBackgroundData, listCount)),
    array(CNTR_U32_ARRAY, F(AdaptBackgroundData, list), 4),
    fixed(CNTR_U32, F(AdaptBackgroundData, exampleCount)),      // 6
    fixed(CNTR_U16, F(AdaptBackgroundData, groupCount)),
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, examples8), 6),
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, contextKinds), 6),
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, leftClasses), 6),
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, rightClasses), 6),
    array(CNTR_U32_ARRAY, F(AdaptBackgroundData, firstVectors), 6),
    array(CNTR_U32_ARRAY, F(AdaptBackgroundData, lastVectors), 6),
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, groupClasses), 7),   // 14
    array(CNTR_U32_ARRAY, F(AdaptBackgroundData, groupFirst), 7),
    array(CNTR_U32_ARRAY, F(AdaptBackgroundData, groupLast), 7),
    fixed(CNTR_U16, F(AdaptBackgroundData, mapCount)),          // 17
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, mapFrom), 17),
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, mapTo), 17),
    fixed(CNTR_U16, F(AdaptBackgroundData, excludedCount)),     // 20
    array(CNTR_U16_ARRAY, F(AdaptBackgroundData, excluded), 20),
};

// One noise recording with its levels, reverbs, samples and attributes, every list under a count
// of its own at 0, 2, 4 and 6. Because reverbs are counted apart from levels, there may be several
// levels and no reverb at all. The attributes are floats and the samples 16-bit, so the two lists
// need different array types.
const Cntr_Field kNoiseWave[] = {
    fixed(CNTR_U32, F(AdaptNoiseWave, levelCount)),
    array(CNTR_U32_ARRAY, F(AdaptNoiseWave, levels), 0),
    fixed(CNTR_U32, F(AdaptNoiseWave, reverbCount)),
    structArray(F(AdaptNoiseWave, reverbs), 2, sizeof(AdaptReverbSpec), "adapt/adaptReverbSpec1"),
    fixed(CNTR_U32, F(AdaptNoiseWave, sampleCount)),
    array(CNTR_U16_ARRAY, F(AdaptNoiseWave, samples), 4),
    fixed(CNTR_U32, F(AdaptNoiseWave, attributeCount)),
    array(CNTR_F32_ARRAY, F(AdaptNoiseWave, attributes), 6),
};

// Four 16-bit values and no arrays. The task and its stored data both hold lists of these, while
// AdaptContAdapt keeps the same values as parallel lists.
const Cntr_Field kOperatingPoint[] = {
    fixed(CNTR_U16, F(AdaptOperatingPoint, id)),
    fixed(CNTR_U16, F(AdaptOperatingPoint, paramA)),
    fixed(CNTR_U16, F(AdaptOperatingPoint, word)),
    fixed(CNTR_U16, F(AdaptOperatingPoint, third)),
};

// Parameters and nets for checking an enrollment, each list under its own count at 0 and 2. The
// parameter count is 32 bits wide and the net count 16, so the two count entries need different
// types.
const Cntr_Field kEnrollCheckObC[] = {
    fixed(CNTR_U32, F(AdaptEnrollCheckObC, paramCount)),
    array(CNTR_U32_ARRAY, F(AdaptEnrollCheckObC, params), 0),
    fixed(CNTR_U16, F(AdaptEnrollCheckObC, netCount)),
    structArray(F(AdaptEnrollCheckObC, nets), 2, sizeof(DnnFC), "dnn/fC"),
};

// One check's result and the numbers behind it. The one-byte pass is followed by 32-bit values;
// because each member is reached by its own offset, any padding the struct has between them is not
// described as a field. The threshold is split into numerator and denominator, as in the
// enrollment settings, so comparing needs a nonzero denominator.
const Cntr_Field kCheckField[] = {
    fixed(CNTR_U8, F(AdaptCheckField, pass)),
    fixed(CNTR_U32, F(AdaptCheckField, value)),
    fixed(CNTR_U32, F(AdaptCheckField, numerator)),
    fixed(CNTR_U32, F(AdaptCheckField, denominator)),
};

// The checks made on one enrollment, under the enrollment's id. The count is at 1, after the id,
// so that is the number the array names.
const Cntr_Field kCheckEnroll[] = {
    fixed(CNTR_U32, F(AdaptEnrollmentCheckEnroll, id)),
    fixed(CNTR_U16, F(AdaptEnrollmentCheckEnroll, checkCount)),
    structArray(F(AdaptEnrollmentCheckEnroll, checks), 1, sizeof(AdaptCheckField), "adapt/adaptCheckField1"),
};

// The top of the check result, which nests three deep: this record holds enrollments, each of
// those holds checks, and each check is an AdaptCheckField. Quality and threshold belong to the
// whole set and not to a single enrollment.
const Cntr_Field kCheck[] = {
    fixed(CNTR_U16, F(AdaptEnrollmentCheck, quality)),
    fixed(CNTR_U16, F(AdaptEnrollmentCheck, threshold)),
    fixed(CNTR_U32, F(AdaptEnrollmentCheck, enrollmentCount)),
    structArray(F(AdaptEnrollmentCheck, enrollments), 2, sizeof(AdaptEnrollmentCheckEnroll),
                "adapt/adaptEnrollmentCheckTriggerEnroll1"),
};

// What a finished model needs to decide between continuous-adaptation users, gathered so that it
// does not depend on the task: the users, nets, thresholds and PCA parameters. Fields 8 to 10 hold
// the feature block, its width and the delta flag in 16 bits each, the width to which featureInfo
// in adapt_contadapt_pca.cpp narrows the values it reads from the PCA model. The evaluation
// thresholds come last, sized by field 15. A change to kPcaUser or kPcaParams also changes this
// record.
const Cntr_Field kDecide[] = {
    fixed(CNTR_U16, F(AdaptContAdaptDecide, userCount)),
    structArray(F(AdaptContAdaptDecide, users), 0, sizeof(AdaptPcaUser), "adapt/adaptPcaUser1"),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, netCount)),
    structArray(F(AdaptContAdaptDecide, nets), 2, sizeof(DnnCC), "dnn/cC"),
    fixed(CNTR_U32, F(AdaptContAdaptDecide, svDiff)),
    fixed(CNTR_U32, F(AdaptContAdaptDecide, snrThreshold)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, clusterNnsv0Threshold)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, acceptNnsv0Threshold)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, firstFeatureBlock)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, blockWidth)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, useDelta)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, pcaValue)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, pcaParamCount)),    // 12
    structArray(F(AdaptContAdaptDecide, pcaParams), 12, sizeof(AdaptPcaParams), "adapt/adaptPcaParams2"),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, mode)),
    fixed(CNTR_U16, F(AdaptContAdaptDecide, evalThresholdCount)),
    array(CNTR_U16_ARRAY, F(AdaptContAdaptDecide, evalThresholds), 15),
};

// The adapted trigger model as it is stored on its own. Field 2, modelCount, sizes no array; the
// arrays use their own counts at 3, 5, 7, 9, 12, 14, 16, 18, 20 and 22. The search parameters have
// a 16-bit length here, but a 32-bit one in AdaptRecog and in the task data, so a list copied from
// those must be at most 65535 entries long. The names are stored together with a CRC at 11. A
// model without continuous adaptation can have a decideCount of 0.
const Cntr_Field kModelTrig[] = {
    fixed(CNTR_U16, F(AdaptModelTrig, typeLength)),
    array(CNTR_U8_ARRAY, F(AdaptModelTrig, type), 0),
    fixed(CNTR_U32, F(AdaptModelTrig, modelCount)),
    fixed(CNTR_U16, F(AdaptModelTrig, acousticModelCount)),
    structArray(F(AdaptModelTrig, acousticModels), 3, sizeof(AdaptAcousticModel), "adapt/adaptAcousticModel1"),
    fixed(CNTR_U16, F(AdaptModelTrig, nnsvCount)),
    structArray(F(AdaptModelTrig, nnsv), 5, sizeof(DnnCC), "dnn/cC"),
    fixed(CNTR_U16, F(AdaptModelTrig, discrCount)),
    structArray(F(AdaptModelTrig, discr), 7, sizeof(DnnCC), "dnn/cC"),
    fixed(CNTR_U16, F(AdaptModelTrig, namesCount)),             // 9
    structArray(F(AdaptModelTrig, names), 9, sizeof(Names), "nn/descript3"),
    fixed(CNTR_U32, F(AdaptModelTrig, namesCrc)),
    fixed(CNTR_U16, F(AdaptModelTrig, searchCount)),            // 12
    structArray(F(AdaptModelTrig, search), 12, sizeof(SearchModel), "usearch/searchfC16"),
    fixed(CNTR_U16, F(AdaptModelTrig, featureConfigCount)),
    structArray(F(AdaptModelTrig, featureConfig), 14, sizeof(AdaptFeatureObC), "adapt/adaptFeatureObC5"),
    fixed(CNTR_U16, F(AdaptModelTrig, searchParamCount)),       // 16
    array(CNTR_U32_ARRAY, F(AdaptModelTrig, searchParams), 16),
    fixed(CNTR_U16, F(AdaptModelTrig, taskNameLength)),
    array(CNTR_U8_ARRAY, F(AdaptModelTrig, taskName), 18),
    fixed(CNTR_U16, F(AdaptModelTrig, userNameLength)),
    array(CNTR_U8_ARRAY, F(AdaptModelTrig, userName), 20),
    fixed(CNTR_U16, F(AdaptModelTrig, decideCount)),            // 22
    structArray(F(AdaptModelTrig, decide), 22, sizeof(AdaptContAdaptDecide), "adapt/adaptContAdaptDecide2"),
};

// Expands to two fields, a 32-bit length and the text it sizes, so every use takes up two field
// numbers. The index passed in must be the position of the length, which is also what the text
// refers to: TEXT(taskIdLength, taskId, 7) makes fields 7 and 8, and the entry after it is number
// 9. Works for AdaptTaskDataTrig alone, since the struct name is fixed in it.
#define TEXT(length, text, index)                        \
  fixed(CNTR_U32, F(AdaptTaskDataTrig, length)),          \
      array(CNTR_U8_ARRAY, F(AdaptTaskDataTrig, text), index)

// The complete stored task, from which the parts of a running AdaptTask correspond by name:
// recognition models, search models, parameters, backgrounds and noise. Member names such as
// text14 and value28 carry their field number. Some lists share a count over a distance: searches
// at 39 and searchIds at 40 both use 38, numerators and denominators use 60, and noiseFeatValues
// at 75 and noiseFeats at 76 use 72, with a text in between that has its own length at 73. Count
// every TEXT as two when working out a number.
const Cntr_Field kTaskData[] = {
    TEXT(text0Length, text0, 0),
    TEXT(text2Length, text2, 2),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, objectVersion)),       // 4
    TEXT(recogTypeLength, recogType, 5),
    TEXT(taskIdLength, taskId, 7),
    TEXT(languageLength, language, 9),
    TEXT(versionLength, version, 11),
    TEXT(text13Length, text14, 13),
    TEXT(text15Length, text16, 15),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, svMethod)),            // 17
    fixed(CNTR_U16, F(AdaptTaskDataTrig, acousticModelCount)),
    structArray(F(AdaptTaskDataTrig, acousticModels), 18, sizeof(AdaptAcousticModel), "adapt/adaptAcousticModel1"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, txtToPhnCount)),       // 20
    structArray(F(AdaptTaskDataTrig, txtToPhn), 20, sizeof(TxtToPhnC), "adapt/adaptTxtToPhnC1"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, pcaCount)),            // 22
    structArray(F(AdaptTaskDataTrig, pca), 22, sizeof(AdaptPca), "adapt/adaptPca2"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, contAdaptCount)),
    structArray(F(AdaptTaskDataTrig, contAdapt), 24, sizeof(AdaptContAdapt), "adapt/adaptContAdapt2"),
    TEXT(text26Length, text27, 26),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, value28)),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, value29)),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, namesCount)),          // 30
    structArray(F(AdaptTaskDataTrig, names), 30, sizeof(Names), "nn/descript3"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, names2Count)),
    structArray(F(AdaptTaskDataTrig, names2), 32, sizeof(Names), "nn/descript3"),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, value34)),             // 34
    fixed(CNTR_U32, F(AdaptTaskDataTrig, value35)),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, listCount)),
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, list), 36),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, searchCount)),         // 38
    structArray(F(AdaptTaskDataTrig, searches), 38, sizeof(SearchModel), "usearch/searchfC16"),
    array(CNTR_U16_ARRAY, F(AdaptTaskDataTrig, searchIds), 38),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, defaultSearchId)),     // 41
    fixed(CNTR_U16, F(AdaptTaskDataTrig, phoneRecCount)),
    structArray(F(AdaptTaskDataTrig, phoneRec), 42, sizeof(PhonerecConst), "phonerec/const2"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, featureConfigCount)),  // 44
    structArray(F(AdaptTaskDataTrig, featureConfig), 44, sizeof(AdaptFeatureObC), "adapt/adaptFeatureObC5"),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, searchParamCount)),    // 46
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, searchParams), 46),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, phoneParamCount)),
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, phoneParams), 48),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, enrollParamCount)),    // 50
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, enrollParams), 50),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, adaptParamCount)),     // 52
    structArray(F(AdaptTaskDataTrig, adaptParams), 52, sizeof(AdaptParamsTrig), "adapt/adaptParamsTrig2"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, nnsvCount)),
    structArray(F(AdaptTaskDataTrig, nnsv), 54, sizeof(AdaptParamsNnsv), "adapt/adaptParamsNnsv2"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, backgroundCount)),     // 56
    structArray(F(AdaptTaskDataTrig, background), 56, sizeof(AdaptBackgroundData), "adapt/adaptBackgroundData1"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, discrCount)),
    structArray(F(AdaptTaskDataTrig, discr), 58, sizeof(AdaptDiscrObC), "adapt/adaptDiscrObC1"),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, thresholdCount)),      // 60
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, numerators), 60),
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, denominators), 60),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, phraseQuality)),       // 63
    TEXT(vowelsLength, vowels, 64),
    TEXT(repetitionPhonesLength, repetitionPhones, 66),
    TEXT(pausesLength, pauses, 68),
    TEXT(text4Length, text4, 70),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, noiseFeatCount)),      // 72
    TEXT(noiseFeatTextLength, noiseFeatText, 73),
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, noiseFeatValues), 72),
    structArray(F(AdaptTaskDataTrig, noiseFeats), 72, sizeof(AdaptTriggerFeat), "adapt/adaptTriggerFeat1"),
    fixed(CNTR_U32, F(AdaptTaskDataTrig, noiseWaveCount)),      // 77
    TEXT(noiseWaveTextLength, noiseWaveText, 78),
    array(CNTR_U32_ARRAY, F(AdaptTaskDataTrig, noiseWaveValues), 77),
    structArray(F(AdaptTaskDataTrig, noiseWaves), 77, sizeof(AdaptNoiseWave), "adapt/adaptNoiseWave2"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, operatingPointCount)), // 82
    structArray(F(AdaptTaskDataTrig, operatingPoints), 82, sizeof(AdaptOperatingPoint), "adapt/adaptOperatingPoint1"),
    fixed(CNTR_U16, F(AdaptTaskDataTrig, enrollCheckCount)),
    structArray(F(AdaptTaskDataTrig, enrollCheck), 84, sizeof(AdaptEnrollCheckObC), "adapt/adaptEnrollCheckObC1"),
};
// Stops the build if an entry is added or dropped, which would leave the written count references
// pointing at the wrong fields. It counts expanded entries, so each TEXT adds two. It does not
// notice two entries that were swapped, and when the number is changed on purpose the references
// and marks after the new entry need changing as well.
static_assert(sizeof(kTaskData) / sizeof(kTaskData[0]) == 86, "task data has 86 stored fields");

// One recording handed in for enrollment, with its transcription and context. The sample rate is
// 16 bits wide, so 48000 fits and 96000 does not, while AdaptFeatureObC keeps its rate in 32 bits.
// The samples name field 1 as their length, and each of the two texts names the field right before
// it, 6 and 8.
const Cntr_Field kEnrollInput[] = {
    fixed(CNTR_U32, F(AdaptTriggerEnrollInput, id)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollInput, sampleCount)),
    array(CNTR_U16_ARRAY, F(AdaptTriggerEnrollInput, samples), 1),
    fixed(CNTR_U16, F(AdaptTriggerEnrollInput, sampleRate)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollInput, score)),
    fixed(CNTR_U32, F(AdaptTriggerEnrollInput, time)),
    fixed(CNTR_U16, F(AdaptTriggerEnrollInput, transcriptionLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollInput, transcription), 6),
    fixed(CNTR_U16, F(AdaptTriggerEnrollInput, contextLength)),
    array(CNTR_U8_ARRAY, F(AdaptTriggerEnrollInput, context), 8),
    runTime(F(AdaptTriggerEnrollInput, reserved)),
};

// The running task, which holds the users and settings along with the models. Backgrounds differ
// from the stored task data: AdaptTaskDataTrig contains whole AdaptBackgroundData records, whereas
// this record has only a 32-bit value for each one at 11. Most parts are arrays with a 16-bit
// count, so code must test the count before taking the first element, as enroll in
// adapt_contadapt_pca.cpp does with recogCount. Nested recognisers come back without their
// run-time search and phone recogniser, which then have to be built.
const Cntr_Field kTask[] = {
    fixed(CNTR_U16, F(AdaptTask, objectVersion)),
    fixed(CNTR_U32, F(AdaptTask, taskIdLength)),
    array(CNTR_U8_ARRAY, F(AdaptTask, taskId), 1),
    fixed(CNTR_U32, F(AdaptTask, languageLength)),
    array(CNTR_U8_ARRAY, F(AdaptTask, language), 3),
    fixed(CNTR_U32, F(AdaptTask, versionLength)),
    array(CNTR_U8_ARRAY, F(AdaptTask, version), 5),
    fixed(CNTR_U32, F(AdaptTask, nameLength)),
    array(CNTR_U8_ARRAY, F(AdaptTask, name), 7),
    fixed(CNTR_U32, F(AdaptTask, crc)),
    fixed(CNTR_U16, F(AdaptTask, backgroundCount)),             // 10
    array(CNTR_U32_ARRAY, F(AdaptTask, backgroundShared), 10),
    fixed(CNTR_U16, F(AdaptTask, recogCount)),
    structArray(F(AdaptTask, recogs), 12, sizeof(AdaptRecog), "adapt/adaptRecog1"),
    fixed(CNTR_U16, F(AdaptTask, txtToPhnCount)),               // 14
    structArray(F(AdaptTask, txtToPhn), 14, sizeof(TxtToPhn), "adapt/adaptTxtToPhn1"),
    fixed(CNTR_U16, F(AdaptTask, adaptParamCount)),
    structArray(F(AdaptTask, adaptParams), 16, sizeof(AdaptParamsTrig), "adapt/adaptParamsTrig2"),
    fixed(CNTR_U16, F(AdaptTask, nnsvCount)),
    structArray(F(AdaptTask, nnsv), 18, sizeof(AdaptParamsNnsv), "adapt/adaptParamsNnsv2"),
    fixed(CNTR_U16, F(AdaptTask, discrCount)),                  // 20
    structArray(F(AdaptTask, discr), 20, sizeof(AdaptDiscrObC), "adapt/adaptDiscrObC1"),
    fixed(CNTR_U16, F(AdaptTask, enrollSettingsCount)),
    structArray(F(AdaptTask, enrollSettings), 22, sizeof(AdaptTriggerEnrollSettings),
                "adapt/adaptTriggerEnrollSettings1"),
    fixed(CNTR_U16, F(AdaptTask, userListCount)),               // 24
    structArray(F(AdaptTask, userLists), 24, sizeof(AdaptTriggerUserList), "adapt/adaptTriggerUserList1"),
    fixed(CNTR_U16, F(AdaptTask, pcaCount)),
    structArray(F(AdaptTask, pca), 26, sizeof(AdaptPca), "adapt/adaptPca2"),
    fixed(CNTR_U16, F(AdaptTask, contAdaptCount)),              // 28
    structArray(F(AdaptTask, contAdapt), 28, sizeof(AdaptContAdapt), "adapt/adaptContAdapt2"),
    fixed(CNTR_U16, F(AdaptTask, operatingPointCount)),
    structArray(F(AdaptTask, operatingPoints), 30, sizeof(AdaptOperatingPoint), "adapt/adaptOperatingPoint1"),
    fixed(CNTR_U16, F(AdaptTask, enrollCheckCount)),            // 32
    structArray(F(AdaptTask, enrollCheck), 32, sizeof(AdaptEnrollCheckObC), "adapt/adaptEnrollCheckObC1"),
    fixed(CNTR_U16, F(AdaptTask, threadCount)),
};

// The run-time text-to-phones object: its stored parts (field 0), then the parts built from them.
const Cntr_Field kTxtToPhn[] = {
    inlined(F(TxtToPhn, parts), 1, sizeof(TxtToPhnC), "adapt/adaptTxtToPhnC1"),
    runTime(F(TxtToPhn, ruleStates)),
    runTime(F(TxtToPhn, pronunVar)),
    runTime(F(TxtToPhn, normaliser)),
};

// The outermost object. Its taskCount at 4 and sharedCount at 7 are stored although the tasks and
// shared lists are run-time members, so a record that has been read holds counts with no lists
// behind them. Of its texts only the last error is described, with a 16-bit length at 0.
const Cntr_Field kAdaptObject[] = {
    fixed(CNTR_U16, F(AdaptObject, errorLength)),
    array(CNTR_U8_ARRAY, F(AdaptObject, lastError), 0),
    fixed(CNTR_U16, F(AdaptObject, verbosity)),
    fixed(CNTR_U16, F(AdaptObject, saveAudio)),
    fixed(CNTR_U32, F(AdaptObject, taskCount)),                 // 4
    runTime(F(AdaptObject, tasks)),
    fixed(CNTR_U32, F(AdaptObject, nextEnrollmentId)),
    fixed(CNTR_U32, F(AdaptObject, sharedCount)),
    runTime(F(AdaptObject, shared)),                            // 8
    fixed(CNTR_U16, F(AdaptObject, callbackCount)),
};

#undef TEXT
#undef F

// Binds each field table to its struct and to the name by which other records refer to it. A name
// must match the string in the structArray entries exactly, number included, since that string is
// the only link between them. AdaptTriggerSegSearch has no field table, so its entry is written
// out with 0 fields and a null pointer. A new table takes effect once it is listed here, because
// the number of entries is computed. Names used above but not listed, such as dnn/fC, have to be
// registered by other installers.
const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("adapt/adaptAcousticModel1", AdaptAcousticModel, kAcousticModel),
    WWE_CNTR_DEF("adapt/adaptFeatureObC5", AdaptFeatureObC, kFeatureObC),
    WWE_CNTR_DEF("adapt/adaptFeatureOb1", AdaptFeatureOb, kFeatureOb),
    WWE_CNTR_DEF("adapt/adaptNoisyIdxReverb1", AdaptNoisyIdxReverb, kNoisyIdxReverb),
    WWE_CNTR_DEF("adapt/adaptParamsTrig2", AdaptParamsTrig, kParamsTrig),
    WWE_CNTR_DEF("adapt/adaptParamsNnsv2", AdaptParamsNnsv, kParamsNnsv),
    WWE_CNTR_DEF("adapt/adaptReverbSpec1", AdaptReverbSpec, kReverbSpec),
    WWE_CNTR_DEF("adapt/adaptNoiseLevel1", AdaptNoiseLevel, kNoiseLevel),
    WWE_CNTR_DEF("adapt/adaptTriggerEnrollSettings1", AdaptTriggerEnrollSettings, kEnrollSettings),
    WWE_CNTR_DEF("adapt/adaptRecog1", AdaptRecog, kRecog),
    WWE_CNTR_DEF("adapt/adaptPcaParams2", AdaptPcaParams, kPcaParams),
    WWE_CNTR_DEF("adapt/adaptPcaFeatVec1", AdaptPcaFeatVec, kPcaFeatVec),
    WWE_CNTR_DEF("adapt/adaptPca2", AdaptPca, kPca),
    WWE_CNTR_DEF("adapt/adaptContAdaptParams2", AdaptContAdaptParams, kContAdaptParams),
    WWE_CNTR_DEF("adapt/adaptContAdapt2", AdaptContAdapt, kContAdapt),
    WWE_CNTR_DEF("adapt/adaptPcaPhnMapping1", AdaptPcaPhnMapping, kPcaPhnMapping),
    WWE_CNTR_DEF("adapt/adaptSeg1", AdaptSeg, kSeg),
    WWE_CNTR_DEF("adapt/adaptPcaUser1", AdaptPcaUser, kPcaUser),
    WWE_CNTR_DEF("adapt/adaptTriggerFeat1", AdaptTriggerFeat, kTriggerFeat),
    WWE_CNTR_DEF("adapt/adaptTriggerEnrollInternalStats2", AdaptTriggerEnrollStats, kEnrollStats),
    WWE_CNTR_DEF("adapt/adaptTriggerEnrollInternalData2", AdaptTriggerEnrollData, kEnrollData),
    WWE_CNTR_DEF("adapt/adaptDiscrObC1", AdaptDiscrObC, kDiscrObC),
    WWE_CNTR_DEF("adapt/adaptCharString1", AdaptCharString, kCharString),
    Cntr_Def{"adapt/adaptTriggerSegSearch1", sizeof(AdaptTriggerSegSearch), 0, nullptr},
    WWE_CNTR_DEF("adapt/adaptTriggerUser6", AdaptTriggerUser, kTriggerUser),
    WWE_CNTR_DEF("adapt/adaptTriggerUserList1", AdaptTriggerUserList, kUserList),
    WWE_CNTR_DEF("adapt/adaptUser6", AdaptUsers, kUsers),
    WWE_CNTR_DEF("phonerec/const2", PhonerecConst, kPhonerec),
    WWE_CNTR_DEF("adapt/adaptBackgroundVec1", AdaptBackgroundVec, kBackgroundVec),
    WWE_CNTR_DEF("adapt/adaptBackgroundData1", AdaptBackgroundData, kBackgroundData),
    WWE_CNTR_DEF("adapt/adaptNoiseWave2", AdaptNoiseWave, kNoiseWave),
    WWE_CNTR_DEF("adapt/adaptOperatingPoint1", AdaptOperatingPoint, kOperatingPoint),
    WWE_CNTR_DEF("adapt/adaptEnrollCheckObC1", AdaptEnrollCheckObC, kEnrollCheckObC),
    WWE_CNTR_DEF("adapt/adaptCheckField1", AdaptCheckField, kCheckField),
    WWE_CNTR_DEF("adapt/adaptEnrollmentCheckTriggerEnroll1", AdaptEnrollmentCheckEnroll, kCheckEnroll),
    WWE_CNTR_DEF("adapt/adaptEnrollmentCheckTrigger1", AdaptEnrollmentCheck, kCheck),
    WWE_CNTR_DEF("adapt/adaptContAdaptDecide2", AdaptContAdaptDecide, kDecide),
    WWE_CNTR_DEF("adapt/adaptModelTrig1", AdaptModelTrig, kModelTrig),
    WWE_CNTR_DEF("adapt/taskDataTrig11", AdaptTaskDataTrig, kTaskData),
    WWE_CNTR_DEF("adapt/adaptTriggerEnrollInputData1", AdaptTriggerEnrollInput, kEnrollInput),
    WWE_CNTR_DEF("adapt/adaptTxtToPhn1", TxtToPhn, kTxtToPhn),
    WWE_CNTR_DEF("adapt/adaptTaskTrig1", AdaptTask, kTask),
    WWE_CNTR_DEF("adapt/adapt1", AdaptObject, kAdaptObject),
};

}  // namespace

// Registers the layer's definitions once per process and returns 0 on success or a nonzero value
// on failure. It may be called repeatedly and from several threads: the first caller does the
// work, callers arriving meanwhile wait for it, and later ones get the remembered result. Call it
// before storing or reading any record defined above.
extern "C" int wweAdaptInstall(void) {
  // A static flag, so that the work is tied to the process and not to an engine or a task.
  static std::once_flag once;
  // Written only inside the call_once body. Every caller returns from call_once before reading it,
  // which orders the read after the write, so no lock or atomic is needed. It also makes a failure
  // permanent: a second call does not try again but returns the same nonzero value.
  static int result = 0;
  // The steps run in a fixed order and each later one only if the earlier ones gave 0: the
  // definitions that records here refer to, then this layer's own, then the three sets for older
  // stored data. The || chain stops at the first installer that fails, so those after it are not
  // called.
  std::call_once(once, [] {
    // Records here hold nets, feature configurations, names, search models and text to phones.
    if (wweFrontendInstall() != 0 || wweSearchInstall() != 0 || wwePronunInstall() != 0) {
      // Set before leaving, since result starts at 0 and would otherwise report success.
      result = 1;
      // Leaves only the lambda. The flag still counts as done, and the outer function goes on to
      // return 1.
      return;
    }
    // Reduces whatever nonzero code Cntr_AddDefs gives to 1. The count comes from the array
    // itself, so kDefs can grow without an edit here.
    result = Cntr_AddDefs(nullptr, kDefs, sizeof(kDefs) / sizeof(kDefs[0])) == 0 ? 0 : 1;
    // Stored users of older versions, for their upgrades.
    if (result == 0) result = adaptUserVersionsInstall();
    // Unlike the step before it, which passes its own return value through, this one and the next
    // turn a failure into 1. Callers should therefore compare the result with 0 and not with 1.
    if (result == 0 && wweAdaptOldPiecesInstall() != 0) result = 1;
    // The last step, reached only when the current definitions and both earlier sets are in place.
    // A failure here still reports the whole install as failed, although the definitions already
    // added are not taken back.
    if (result == 0 && adaptStoredVersionsInstall() != 0) result = 1;
  });
  // The same value for every caller, whether this call did the work or found it done.
  return result;
}
