#ifndef WWE_ADAPT_CONTADAPT_H
#define WWE_ADAPT_CONTADAPT_H
/*
 * Continuous adaptation: a fixed-phrase spotter learns its speakers from use. Qualified spots
 * of a TRIG task with recogniser type 5 ("CA") enter a pool of PCA records; the pool is
 * clustered into continuous-adaptation users (used value 2), each with its own PCA speaker
 * model; new users and changes move the CA search to its operating point and refit its state
 * durations. The output model of such a task (modelGetCA) carries a decide object
 * ("adapt/adaptContAdaptDecide2") with which every later spot is scored against the known
 * speakers (Adapt_contAdaptPostSpotDecide), without the adaptation object.
 *
 * Time stamps of pooled recordings come from adaptClockNow (wwe_adapt_clock.h): int32
 * seconds, so "oldest" is by the stamp and can be wrong while a device's clock is unset.
 * Every call returns 0 or a result code and leaves its text in the adaptation object. The
 * calls share the AdaptObject with no lock of their own: one thread at a time.
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/recog/wwe_adapt_seglist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ResultSeglist;
struct DataFlowDecoderResult;
struct CntrWave;
struct AdaptModelTrig;

enum {
  ADAPT_CA_ERROR_RATE = 5,          /* sample rate below the task's, or an empty wave */
  ADAPT_CA_ERROR_OPERATING_POINT = 7 /* the operating point is not in the point table */
};

/* Clustering status (the accumulate's output status). */
enum { ADAPT_CA_STATUS_NONE = 0, ADAPT_CA_STATUS_GAINED = 1, ADAPT_CA_STATUS_FULL = 2 };

/* Decisions of Adapt_contAdaptPostSpotDecide. */
enum { ADAPT_CA_DECIDE_REJECT = 0, ADAPT_CA_DECIDE_ACCEPT = 1, ADAPT_CA_DECIDE_NONE = 2 };

/* Mode bit 0 of the parameters and the decide object: decide only among known users. */
#define ADAPT_CA_MODE_KNOWN_ONLY 1u

/* ---------------------------------------------------------------------------------- */
/* Public calls                                                                        */
/* ---------------------------------------------------------------------------------- */

/* Offers one spot of task `taskName` to continuous adaptation: the spot's phone alignment
 * (frames of the wave's start; the caller keeps it) and its wave ("wave": samples, values[0]
 * the sample rate, at least the task's; a higher rate is resampled). userName NULL clusters
 * automatically, a name adds the spot to that user. recordingId < 0 takes the recording
 * counter. SNR and NNSV0 score are Q10. Outputs (each may be NULL): status
 * (ADAPT_CA_STATUS_*), cluster (the user's cluster number, -1 none) and whether users or
 * search changed since the output model was last taken. A spot below the quality gate
 * returns 0 and stores nothing. */
int Adapt_contAdaptPostSpotAccumulate(AdaptObject* adapt, const char* taskName, const char* userName,
                                      int32_t recordingId, int32_t snrQ10, int32_t nnsv0Q10,
                                      const struct ResultSeglist* alignment, const struct CntrWave* wave,
                                      int32_t* status, int32_t* cluster, int32_t* changed);

/* Scores one spot against the users of a decide object. frames: frameCount rows of
 * `dimension` Q12 values covering the spot's phones (the result's phone level, whose first
 * begin is frame 0 of the rows). Outputs: the entry count, memAlloc'd lists of scores (0 ..
 * 1024, 512 = at the user's evaluation threshold) and names (each memAlloc'd; "" for the
 * speaker-to-learn entry), best first, and the decision (ADAPT_CA_DECIDE_*) against
 * thresholdQ10. Free the lists with Adapt_contAdaptDecideFree. Without frames or a decide
 * object the count is 0, the decision 2 and 0 is returned. */
int Adapt_contAdaptPostSpotDecide(int32_t snrQ10, int32_t nnsv0Q10, uint32_t frameCount, uint32_t dimension,
                                  const int16_t* const* frames, const struct DataFlowDecoderResult* result,
                                  const AdaptContAdaptDecide* decide, int32_t thresholdQ10, uint16_t* count,
                                  int32_t** scores, char*** names, int32_t* decision);
/* Frees the lists of a decide call (NULL accepted). */
void Adapt_contAdaptDecideFree(uint16_t count, int32_t* scores, char** names);

/* The continuous-adaptation users of a task, in list order. Each output may be NULL:
 * nameCopy (a copy of the data's name), count, names, recording counts, and per user its
 * recording IDs and time stamps (NULL for a user without a PCA record). All memAlloc'd;
 * free with Adapt_infoContAdaptFree. */
typedef struct AdaptCaUserInfo {
  char* name;
  uint32_t recordingCount;
  int32_t* recordingIds;
  int32_t* timeStamps;
} AdaptCaUserInfo;
int Adapt_infoContAdapt(AdaptObject* adapt, const char* taskName, char** nameCopy, uint32_t* count,
                        AdaptCaUserInfo** users);
void Adapt_infoContAdaptFree(char* nameCopy, uint32_t count, AdaptCaUserInfo* users);

/* A deep copy of the task's continuous-adaptation data (without the PCA model's run-time
 * feature objects) into *out; free with adaptContAdaptFree. */
int Adapt_saveCADataIntoObject(AdaptObject* adapt, const char* taskName, AdaptContAdapt** out);
/* Replaces the task's continuous-adaptation data by a copy of `record`, after validating it
 * against the task (caDataValidate): a record that fails leaves the task's data as it was
 * and gives ADAPT_ERROR_INPUT. The PCA model's feature object is rebuilt from its
 * configuration. */
int Adapt_loadCAData(AdaptObject* adapt, const char* taskName, const AdaptContAdapt* record);

/* ---------------------------------------------------------------------------------- */
/* Library calls                                                                       */
/* ---------------------------------------------------------------------------------- */

/* Checks a stored continuous-adaptation record before it is trusted: counts against the
 * lists they describe, one parameter record and one PCA model, the pool's records (vector
 * dimensions against the model's, alignments inside their lists, stamps and IDs per
 * recording), the point table and the names (exactly one). `task` may be NULL (only the
 * record's own consistency is checked). 0, or ADAPT_ERROR_INPUT with the reason as text. */
int caDataValidate(AdaptObject* adapt, const AdaptTask* task, const AdaptContAdapt* record);
/* The same checks for one PCA record (a pool recording or a user's); `dimension` is the input
 * dimension of the task's PCA model, 0 when unknown. */
int caPcaUserValidate(AdaptObject* adapt, const AdaptPcaUser* user, uint32_t dimension);

/* Frees one continuous-adaptation record and its contents (NULL accepted); caDataFree frees
 * only the contents (and the PCA model's run-time feature objects) and zeroes the record. */
void adaptContAdaptFree(AdaptContAdapt* record);
int caDataFree(AdaptObject* adapt, AdaptContAdapt* record);
/* Frees a decide object and its contents (NULL accepted). */
void adaptContAdaptDecideFree(AdaptContAdaptDecide* decide);

/* The output model of a continuous-adaptation task: the task's own model with the CA search
 * (paramA offset applied) and names, and a decide object of every CA user. Clears the
 * changed flag. *out is the caller's (adaptModelFree, then memFree). */
int modelGetCA(AdaptObject* adapt, AdaptTask* task, int32_t modelType, struct AdaptModelTrig** out);
/* The decide object of a CA task's users (what modelGetCA puts into its model); the caller's
 * (adaptContAdaptDecideFree). */
int caDecideCreate(AdaptObject* adapt, const AdaptTask* task, AdaptContAdaptDecide** out);
/* 1 when the task is a continuous-adaptation task (recogniser type 5 with CA data). */
int caTaskIs(const AdaptTask* task);

/* Moves the named task's CA search to its operating point and refits its durations. */
int taskUpdateSearch(AdaptObject* adapt, const char* taskName);
int caUpdateSearch(AdaptObject* adapt, AdaptTask* task);

/* The quality gate and pooling of one spot, at the task's sample rate (Accumulate's steps
 * after the rate check). */
int caPostSpot(AdaptObject* adapt, AdaptTask* task, const char* userName, int32_t recordingId, int32_t snrQ10,
               int32_t nnsv0Q10, const Seglist* alignment, const int16_t* samples, uint32_t sampleCount,
               int32_t* status, int32_t* cluster, int32_t* changed);
/* Pools one qualified recording (the oldest time stamp replaced in a full pool) and clusters. */
int caProcessRecording(AdaptObject* adapt, AdaptTask* task, const char* userName, int32_t recordingId,
                       const Seglist* alignment, const int16_t* samples, uint32_t sampleCount, int32_t* status,
                       int32_t* cluster, int32_t* changed);
/* Clusters pool point `point` (into the named user when userName is given). */
int caCluster(AdaptObject* adapt, AdaptTask* task, int32_t point, const char* userName, int32_t* status,
              int32_t* cluster, int32_t* changed);
/* Scores data D against every user of the task but `excluded` (mode 0 average, else maximum)
 * and adds D to the best when its combined relative score converts to 0 or more. *user is
 * the joined user's index (-1 none); *status ADAPT_CA_STATUS_*. */
int caEvaluateUsers(AdaptObject* adapt, AdaptTask* task, const AdaptPcaUser* data, int32_t excluded, int mode,
                    int32_t* user, int32_t* status);
/* A new CA user from one or two pool points (second -1: one); name NULL derives it from the
 * data's name and the user counter. Its slot index into *user. */
int caAddNewUser(AdaptObject* adapt, AdaptTask* task, int32_t first, int32_t second, const char* name,
                 int32_t* user);
/* With a speaker-verification method 1-3 and speaker-net parameters, replaces the enrollments
 * of CA user `user` by one per pooled recording with saved audio, flagged kStatsChecked; a
 * recording the enrollment refuses is left out. */
int caReenrollUser(AdaptObject* adapt, AdaptTask* task, int32_t user);
/* Adds `data` to user `user`: 0, or -1 when the user is full. */
int caAddPointToUser(AdaptObject* adapt, AdaptTask* task, int32_t user, const AdaptPcaUser* data);
/* Drops pool point `index` (later points move down). */
int caPoolRemovePoint(AdaptObject* adapt, AdaptContAdapt* data, int32_t index);
/* The cluster number of user slot `user`: the CA users before it in the list. */
int32_t caUserToCluster(const AdaptTask* task, int32_t user);

/* The name of the n-th new user from the data's name: "abc/def" and 1 give "abc1/def", a
 * name without "/" gets "1/" appended, a name ending in "/user" gives "user1/" and the rest.
 * memAlloc'd. */
char* caUserName(const char* dataName, int32_t n);
/* The normalised score (0 .. 1024) of user score s against evaluation threshold t (Q10);
 * a score at the threshold gives 512. Values outside the range are clamped (*clamped set). */
int32_t caNormaliseScore(int32_t score, int32_t threshold, int* clamped);
/* Entry i of a threshold list for a user with `recordings` recordings (the last entry for any
 * larger count); 0 for an empty list. */
int32_t caThreshold(const int16_t* list, uint16_t count, uint32_t recordings);

/* The PCA work continuous adaptation needs, replaceable by tests (NULL restores the library's
 * own). Each returns 0 or a code and leaves its text in the object. */
typedef struct CaPcaOps {
  /* A PCA record (ID -1) of one recording at the feature rate, its net trained. */
  int (*enroll)(AdaptObject* adapt, AdaptTask* task, AdaptContAdapt* data, const int16_t* samples,
                uint32_t sampleCount, const Seglist* alignment, AdaptPcaUser* out);
  /* The score (0 .. 1024) of `values` (a stored, standardised vector when standardise is 0)
   * on `user`'s model. */
  int (*score)(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptPcaUser* user, int standardise,
               uint32_t count, const int16_t* values, int32_t* score);
  /* Merges `added` into `user` in place (the cluster-size limit applied) and retrains. */
  int (*merge)(AdaptObject* adapt, AdaptTask* task, AdaptContAdapt* data, AdaptPcaUser* user,
               const AdaptPcaUser* added);
  /* The PCA vector of a spot from its feature rows and its alignment (first begin 0). */
  int (*vector)(AdaptObject* adapt, const Seglist* alignment, uint32_t frameCount, uint32_t dimension,
                const int16_t* const* frames, uint32_t firstBlock, uint32_t blockWidth, const AdaptPcaUser* user,
                uint32_t* count, int16_t** values);
  /* The feature layout of the PCA vector: first block, block width and use-delta. */
  int (*featureInfo)(AdaptObject* adapt, const AdaptPca* model, uint16_t* firstBlock, uint16_t* blockWidth,
                     uint16_t* useDelta);
  /* Trains `user`'s net again against the background and the task's other continuous-adaptation
   * users (NULL: nets are left as they are). */
  int (*train)(AdaptObject* adapt, AdaptTask* task, AdaptContAdapt* data, AdaptPcaUser* user);
} CaPcaOps;
const CaPcaOps* caPcaOpsSet(const CaPcaOps* ops);

#ifdef __cplusplus
}
#endif

#endif
