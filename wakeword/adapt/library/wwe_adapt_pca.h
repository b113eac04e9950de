#ifndef WWE_ADAPT_PCA_H
#define WWE_ADAPT_PCA_H
/*
 * PCA speaker models of continuous adaptation. A recording becomes one fixed-size vector: the
 * average feature block of every phoneme of the phrase (missing phonemes -32768), standardised
 * with the model's means and SDs and projected onto its principal components. A speaker (a
 * continuous-adaptation user, or one pooled recording) is a PCA user record ("adapt/
 * adaptPcaUser1"): its recordings' vectors, noise-augmented training vectors, their rotated mean
 * and SD, and a small two-class net that tells its vectors from background speakers'. Scoring
 * a vector on a user gives 0..1024; two users merge with pooled statistics and a cluster-size
 * limit.
 *
 * Texts:
 *   Phoneme lists are NUL-separated names; lists this layer builds start with a NUL (an empty
 *   name, skipped when read), and their length counts every byte. Mapping texts are pairs of
 *   NUL-separated names {from, to}; a pair whose "to" is empty maps its name away.
 * Alignments:
 *   Segment IDs of PCA alignments are state indexes of the task's names object; the phoneme of
 *   a segment is its state's name after the mapping. Without a names object an ID is taken as
 *   the phoneme's position in the phoneme list.
 * Noise:
 *   The PCA model's 16-bit value list ("a 32-bit count and 16-bit list") is the noise wave the
 *   training repetitions are mixed with, at the feature rate.
 *
 * Every call returns 0 or an ADAPT_ERROR_* code with its text in the adaptation object; arrays
 * it hands out come from memAlloc. Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_cntr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;
struct RanState;

/* The value of a phoneme block no frame of the alignment reached. */
#define ADAPT_PCA_MISSING (-32768)
/* The SNR of the clean repetition, Q10 dB (100 dB). */
#define ADAPT_PCA_CLEAN_SNR_Q10 102400
/* Net state after a (re)training or a reset: the net must be (re)built before it scores. */
#define ADAPT_PCA_NET_STATE_RESET 0x8000u

/* A training set, in memory only: `count` rows of `dimension` floats and their labels (0 in
 * class, 1 out of class). */
typedef struct AdaptPcaTrainSet {
  uint32_t dimension;
  uint32_t count;
  uint32_t capacity;
  float* samples;   /* capacity x dimension */
  float** rows;     /* capacity row pointers into samples */
  uint16_t* labels; /* capacity */
} AdaptPcaTrainSet;

/* Where each of a user's phonemes stands in the background phoneme list. */
typedef struct AdaptPcaPhonemeMap {
  uint32_t valuesPerPhoneme; /* the block width */
  uint32_t count;            /* user phonemes */
  uint32_t* indexes;         /* count background positions */
} AdaptPcaPhonemeMap;

/* ---------------------------------------------------------------------------------------- */
/* Vectors                                                                                   */
/* ---------------------------------------------------------------------------------------- */

/* x_i = scale (v_i - mean_i) / sd_i, 0 for missing values (and for sd_i 0), clamped to int16;
 * without mean and SD (both NULL) the values are copied (missing becomes 0). *outCount gets
 * count; out holds count values. 6 without parameters, 3 for a dimension mismatch. */
int pcaStandardize(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptPcaFeatVec* mean,
                   const AdaptPcaFeatVec* sd, uint32_t count, const int16_t* values, uint32_t* outCount,
                   int16_t* out);
/* y_i = (sum_j v_j row_j[i]) / scale / divisor for i < F (the parameters' dimension), clamped
 * to int16; rowCount must equal count and every row hold F values. Without rows (or F 0) the
 * values are copied. out holds max(F, count) values. 6 without parameters, 3 on a mismatch. */
int pcaProject(AdaptObject* adapt, const AdaptPcaParams* params, uint32_t rowCount, const AdaptPcaFeatVec* rows,
               uint32_t count, const int16_t* values, uint32_t* outCount, int16_t* out);

/* The PCA vector of a recording: per phoneme of the list the average of its frames' block
 * [firstBlock, firstBlock + blockWidth) of the feature rows (rounded half away from zero,
 * clamped to +-32767), ADAPT_PCA_MISSING where no frame counted. The alignment is the caller's
 * and is not changed (a last segment running past frameCount is pulled in on a copy).
 * *out is a new array of phonemes x blockWidth values. */
int adjustPhnAlignments(AdaptObject* adapt, const AdaptSeg* alignment, const struct Names* names,
                        uint32_t frameCount, uint32_t featureDim, const int16_t* const* frames,
                        uint32_t firstBlock, uint32_t blockWidth, const char* phonemes, uint32_t phonemesLength,
                        const char* mapping, uint32_t mappingLength, uint32_t* outCount, int16_t** out);

/* ---------------------------------------------------------------------------------------- */
/* Phoneme lists                                                                             */
/* ---------------------------------------------------------------------------------------- */

/* `name` after the mapping; a name the mapping does not list stands for itself; "" when it is
 * mapped away. The result points into `mapping` or is `name`. */
const char* pcaMapPhoneme(const char* mapping, uint32_t mappingLength, const char* name);
/* The position of `name` (after the mapping) in the phoneme list, -1 when absent. A net's class
 * of a phone said in the wake word's name ("kw-E", "kw_E") that neither the list nor the mapping
 * names is taken as its phone ("E"). */
int32_t pcaPhoneIndex(const char* phonemes, uint32_t phonemesLength, const char* mapping, uint32_t mappingLength,
                      const char* name);
/* The number of names in a phoneme list. */
uint32_t pcaPhonemeCount(const char* phonemes, uint32_t phonemesLength);
/* The p-th name of a phoneme list, or NULL. */
const char* pcaPhonemeName(const char* phonemes, uint32_t phonemesLength, uint32_t p);
/* The states of `names` whose name, or mapped name, is the phoneIndex-th phoneme (a new array,
 * at least one entry); 3 when there is none. */
int phnListFind(AdaptObject* adapt, const char* phonemes, uint32_t phonemesLength, const char* mapping,
                uint32_t mappingLength, const struct Names* names, uint32_t phoneIndex, uint16_t** outIndexes,
                uint32_t* outCount);
/* The phoneme list of a names object (leading NUL, each mapped name once, in state order):
 * every state but the silence state, ".garbage", ".any", ".nota" and what the mapping maps
 * away. 3 ("no known phoneme set") without names. */
int phnSetCheck(AdaptObject* adapt, const struct Names* names, const char* mapping, uint32_t mappingLength,
                char** outList, uint32_t* outLength);

/* The first feature block, block width and use-delta of a PCA model, given either a task name
 * (its PCA model) or a model: exactly one of the two (3). */
int getPcaFeatureInfo(AdaptObject* adapt, const char* taskName, const AdaptPca* pca, uint32_t* firstBlock,
                      uint32_t* blockWidth, uint32_t* useDelta);
/* The background position of every user phoneme (a new map, free with pcaPhonemeMapFree), or
 * NULL with a text. */
AdaptPcaPhonemeMap* pcaBackgroundPhonemes(AdaptObject* adapt, const AdaptPca* pca, uint32_t valuesPerPhoneme,
                                          const char* backgroundPhonemes, uint32_t backgroundLength,
                                          const char* userPhonemes, uint32_t userLength);
/* Copies, per user phoneme, the block of a background vector at its position; out holds
 * map->count x valuesPerPhoneme values. 3 when a position runs past count. */
int pcaBackgroundMap(AdaptObject* adapt, const AdaptPcaPhonemeMap* map, uint32_t count, const int16_t* values,
                     uint32_t* outCount, int16_t* out);
void pcaPhonemeMapFree(AdaptPcaPhonemeMap* map);

/* ---------------------------------------------------------------------------------------- */
/* Users                                                                                     */
/* ---------------------------------------------------------------------------------------- */

/* Runs the user's net (Q10 probability outputs) on the vector, standardised with the user's
 * input mean and SD when `standardize` is set, projected with its rows and less its rotated
 * mean: *first = o0, *last = o(k-1), *score = (o0 - o(k-1)) / 2 + 512, within 0..1024. */
int pcaUserScore(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptPcaUser* user, int standardize,
                 uint32_t count, const int16_t* values, int32_t* first, int32_t* last, int32_t* score);

/* How far the vector (as pcaUserScore takes it) lies from the user's rotated mean in the user's
 * own rotated SDs (root mean square over the dimensions); -1 and a code when the user lacks its
 * statistics. */
int pcaUserSpreads(const AdaptPcaParams* params, const AdaptPcaUser* user, int standardize, uint32_t count,
                   const int16_t* values, double* spreads);

/* The noise-mixed features of a recording at the feature rate: a stretch of the noise
 * sub-length from the model's noise wave at an offset taken from `randomValue`, mixed in at
 * snrQ10, then the model's feature object. *frames is one memAlloc block (row pointers first). */
int pcaNoiseFeatures(AdaptObject* adapt, const AdaptPca* pca, const int16_t* samples, uint32_t count,
                     const AdaptSeg* alignment, uint32_t randomValue, int32_t snrQ10, int16_t*** frames,
                     int* frameCount, int* dimension);

/* Fills the user's phoneme list, mapping, projection rows, starting means and SDs from the
 * model, then per recording (its saved audio at the feature rate and its alignment) the noise
 * count's repetitions at random speeds and SNRs: the training vectors, the recording's
 * standardised vector and the rotated mean and SD over all training vectors. */
int enrollPCAFeatures(AdaptObject* adapt, const AdaptPca* pca, const struct Names* names, AdaptPcaUser* user);

/* One training row: (v - mean) / 4096, scaled by e or 1/e (equal chance), e = 1 + (randomScale
 * - 1) U. 3 when the set is full. */
int pcaAccumulate(AdaptPcaTrainSet* set, const int16_t* values, const int16_t* mean, float randomScale,
                  struct RanState* generator, uint16_t label);
/* Trains the user's net: in-class rows from its training vectors, out-of-class rows from the
 * model's background users mapped to the user's phonemes; a 2-layer float net trained on one
 * thread, then made integer. Arguments of -1 take the PCA parameters' values. */
int enrollPCA(AdaptObject* adapt, const AdaptPca* pca, AdaptPcaUser* user, int32_t inClassCount,
              int32_t outClassCount, int32_t maxIterations);
/* enrollPCA with the parameters' counts; then, when the net takes in the rotated mean of one of
 * `others` (a score of 512 or more; users of the same phonemes and projection whose means lie
 * 0.3 of the background's spread or more from its own), trained again with every fourth
 * out-of-class row such a mean: a user's net then tells those users apart, not only the
 * background. With no such others the net is enrollPCA's. */
int enrollPCAAgainst(AdaptObject* adapt, const AdaptPca* pca, AdaptPcaUser* user, const AdaptPcaUser* const* others,
                     uint32_t otherCount);
/* How far `other`'s rotated mean lies from `user`'s, in the background's spread (root mean
 * square over the dimensions) as `user` projects it; -1 when a mean, or the model's parameters or
 * background, is missing. */
int pcaUsersApart(AdaptObject* adapt, const AdaptPca* pca, const AdaptPcaUser* user, const AdaptPcaUser* other,
                  double* spreads);
/* Makes users[k] (zeroed by the caller) a PCA user of recording k: ID -1, the wave (its first
 * attribute the rate) kept as saved audio at the feature rate, its alignment, the recording
 * ID, then enrollPCAFeatures and enrollPCA. */
int pcaEnrollUser(AdaptObject* adapt, int32_t recogType, AdaptPca* pca, const struct Names* names, uint32_t count,
                  const int32_t* recordingIds, const CntrWave* const* waves, const AdaptSeg* const* alignments,
                  AdaptPcaUser* users);

/* Merges B into A: with `out` a new record (A untouched; with A NULL a clone of B), else A in
 * place. Pooled rotated means and SDs (not when the counts reach 65535 or for n <= 1), B's
 * recordings appended, the cluster-size limit of `ca` (NULL: none) applied, the net dropped. */
int pcaUserUpdate(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptContAdaptParams* ca,
                  AdaptPcaUser* a, const AdaptPcaUser* b, AdaptPcaUser** out);
/* Copies name, lists and mapping; with `full` also means, SDs, training vectors, recordings
 * and net (net state reset). Without `full`: 3. */
int pcaUserCopy(AdaptObject* adapt, AdaptPcaUser* destination, const AdaptPcaUser* source, int full);

/* ---------------------------------------------------------------------------------------- */
/* Frees                                                                                     */
/* ---------------------------------------------------------------------------------------- */

/* Frees every array of the user and zeroes it (the record is the caller's); NULL accepted. */
void pcaUserFree(AdaptPcaUser* user);
/* Frees the model's feature objects, nets and arrays and zeroes it; NULL accepted. */
void pcaModelFree(AdaptObject* adapt, AdaptPca* pca);
/* Frees one feature vector's values and zeroes it. */
void adaptFreeFeatBuf(AdaptPcaFeatVec* vector);
/* Frees the set's lists and zeroes it. */
void pcaTrainDataFree(AdaptPcaTrainSet* set);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_PCA_H */
