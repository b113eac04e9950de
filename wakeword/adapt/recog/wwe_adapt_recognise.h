#ifndef WWE_ADAPT_RECOGNISE_H
#define WWE_ADAPT_RECOGNISE_H
/*
 * Recognition on enrollment audio: phrase spotting over a recording's feature frames with the
 * recogniser's search, and phoneme recognition proposing a pronunciation. Codes: 0, 3 failure,
 * 4 unknown feature type, 6 missing pointers, 19 dimension mismatch, 24 no acoustic model;
 * the texts go to the adaptation object. Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/recog/wwe_adapt_phonerec.h"
#include "wakeword/adapt/recog/wwe_adapt_seglist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FastSearch;
struct Names;

enum { ADAPT_ERROR_DIMENSION = 19, ADAPT_ERROR_NO_MODEL = 24 };

/* Minimum SNRs below this create no SNR estimator. */
#define ADAPT_SPOT_NO_SNR (-1023.0f)

/* Spots the phrase in `frames` (frameCount rows of `dimension` values; logEnergy may be NULL)
 * with the search; the best spot by duration score gives the word, phone and state lists (the
 * caller's) and begin and end frames. */
int doPhrasespot(AdaptObject* adapt, struct FastSearch* search, const struct Names* names, int grammar,
                 const AdaptAcousticModel* model, const void* wordMap, int16_t* const* frames,
                 const int16_t* logEnergy, int frameCount, int dimension, int32_t* begin, int32_t* end,
                 float minSnrDb, Seglist** words, Seglist** phones, Seglist** states, int32_t* totalScore,
                 int32_t* durScore);

/* Aligns the whole recording with the search (a grammar of the known phrase): the last run of
 * labelled word segments gives [begin, end); its word, phone (IDs of `phoneNames`, mapped to
 * base phones with `names`) and state lists are the caller's. scoreOffset (unless 2147483647)
 * is added to the first phone; every phone gains framePenalty x (begin - end). garbageLevel 1
 * keeps the default garbage filler. */
int doPhrasespotGrammar(AdaptObject* adapt, struct FastSearch* search, const struct Names* names, int32_t scoreOffset,
                        int32_t framePenalty, int32_t garbageLevel, int grammar, const AdaptAcousticModel* model,
                        const struct Names* phoneNames, int16_t* const* frames, int frameCount, int dimension,
                        int32_t* begin, int32_t* end, Seglist** words, Seglist** phones, Seglist** states,
                        int32_t* totalScore, int32_t* durScore);

typedef struct PhnRecOptions {
  PhonerecEndpoints endpoints;
  int dba;           /* end points on the A-weighted copy */
} PhnRecOptions;

/* The pronunciation of `count` samples with the recogniser's phone loop (recog->phoneRec, a
 * PhonerecConst), threshold 10^(thresholds[0] / 512), lowered 100 times up to six attempts while
 * a single phone is found. *pronunciation (memAlloc text) and *phones are the caller's; begin
 * and end in frames. */
int doPhnRec(AdaptObject* adapt, const AdaptRecog* recog, int32_t count, const int16_t* samples,
             const int32_t* thresholds, const PhnRecOptions* options, int32_t* begin, int32_t* end,
             char** pronunciation, struct ResultSeglist** phones, int32_t* score, int32_t* score2);

#ifdef __cplusplus
}
#endif

#endif
