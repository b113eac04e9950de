#ifndef WWE_ADAPT_MODEL_H
#define WWE_ADAPT_MODEL_H
/*
 * Output models of trigger tasks ("adapt/adaptModelTrig1"): what a phrase spotter needs of a
 * task as shipped or as adapted for one user, and the combination of several such models into
 * one that spots all their phrases (nets joined, names merged, searches concatenated with the
 * clashing phones of a later model suffixed "~").
 *
 * Every call returns 0 or a result code and leaves its text in the adaptation object.
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ADAPT_ERROR_NOT_ADAPTED = 13,  /* the user has no adapted nets yet */
  ADAPT_ERROR_TASK_USER = 28     /* a user index below -1 */
};

/* The output model of task `taskIndex`: userIndex -1 the task's own, 0 or more that user's
 * adapted model. *out is a new record (free with adaptModelFree, then memFree) or NULL. */
int adaptTrig_modelGet(AdaptObject* adapt, int32_t taskIndex, int32_t userIndex, AdaptModelTrig** out);

/* Frees every part of the model and zeroes its counts; the record itself stays the caller's.
 * NULL is accepted. */
int adaptModelFree(AdaptObject* adapt, AdaptModelTrig* model);

/* Merges `added` into `combined` (a zeroed record starts a combination): the model count rises,
 * the names become "<first>+<task>[:<user>]", the nets, names and searches are joined. The
 * search parameters keep the smaller penalties (s0, s1) and the larger speaker-verification
 * threshold (s6). On failure `combined` is left as it was. With `rebind` the added search is
 * bound to its pruned names before the merge. */
int modelCombine(AdaptObject* adapt, AdaptModelTrig* combined, const AdaptModelTrig* added, int rebind);

/* The merge of a second model into a first: nets slot by slot (char nets remapped and joined,
 * deep nets pruned and joined), speaker-verification and discriminative lists with the second
 * model's entry at position modelCount - 1, names combined and the searches concatenated.
 * The first model's slots and lists are replaced in place; *outSearch and *outNames are new
 * and the caller's. Without outSearch or outNames nothing is done and 0 returned. The first
 * search and names may be NULL (the first model of a combination). */
int adaptOutputModel(AdaptObject* adapt, const struct SearchModel* firstSearch, const struct Names* firstNames,
                     const struct Names* secondNames, const struct SearchModel* secondSearch,
                     AdaptAcousticModel* firstSlots, uint16_t firstSlotCount, struct DnnCC** firstNnsv,
                     uint16_t* firstNnsvCount, struct DnnCC** firstDiscr, uint16_t* firstDiscrCount,
                     uint32_t modelCount, const AdaptAcousticModel* secondSlots, uint16_t secondSlotCount,
                     const struct DnnCC* secondNnsv, const struct DnnCC* secondDiscr, const char* firstPrefix,
                     const char* secondPrefix, struct SearchModel** outSearch, struct Names** outNames, int rebind);

/* A model of the public calls: type 1 (TRIG) and its output model; type 0 and no model for the
 * empty result of combining nothing. */
typedef struct AdaptModel {
  int32_t type;
  AdaptModelTrig* model;
} AdaptModel;

/* The model of the named task: its own (user NULL) or the named user's adapted model. *out is
 * the caller's (Adapt_modelDestroy). */
int Adapt_modelGet(AdaptObject* adapt, const char* taskName, const char* userName, AdaptModel** out);
/* Adapts the acoustic models of the named task's user (NULL: every user) with mode and value as
 * acousticModelAdapt takes them (mode -1 every model; the value scales the speaker-net epochs). */
int Adapt_modelAdapt(AdaptObject* adapt, const char* taskName, const char* userName, int32_t mode, float value);
/* Frees the model and its pair; NULL and the empty result are accepted. A type other than 1
 * (with a model) gives 4. */
int Adapt_modelDestroy(AdaptModel* model);
/* One model spotting the phrases of `count` (task, user) pairs, pair by pair: a named user's
 * model, or (NULL or empty user name) the task's own model when it has no users in use and then
 * the model of every user in use that is not internal. Count 0 gives the empty result. */
int Adapt_modelCombine(AdaptObject* adapt, const char* const* taskNames, const char* const* userNames,
                       uint32_t count, AdaptModel** out);

#ifdef __cplusplus
}
#endif

#endif
