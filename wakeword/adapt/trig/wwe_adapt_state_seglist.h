#ifndef WWE_ADAPT_STATE_SEGLIST_H
#define WWE_ADAPT_STATE_SEGLIST_H
/*
 * State alignment of an enrollment: a segment list of acoustic outputs (model IDs, as the state
 * level of a spot result gives them) turned into the search states of a search model that
 * produce those outputs in order. Plain C with C linkage.
 */

#include "wakeword/adapt/recog/wwe_adapt_seglist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SearchModel;

/* A new list in *out with the begins, ends and scores of `models` and, as IDs, search states:
 * the first segment takes the highest-numbered start state producing its output, each next one
 * a successor of the state before producing its output (for an implicit successor list, state
 * c - 1, else the nearest producing state above, then below). 0; 6 for a missing argument; 3
 * when no state fits, with the reason recorded. *out is NULL on failure and is not freed on
 * entry. An empty list gives an empty result. */
int createStateSeglist(AdaptObject* adapt, const struct SearchModel* search, const Seglist* models, Seglist** out);

#ifdef __cplusplus
}
#endif

#endif
