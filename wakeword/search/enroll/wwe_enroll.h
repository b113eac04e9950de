#ifndef WWE_ENROLL_H
#define WWE_ENROLL_H
/*
 * Search and names operations of enrollment and adaptation: acoustic models whose outputs are
 * unique per search state, and char nets whose outputs follow another names object. They sit
 * above the nets library. Plain C with C linkage; messages go where the callers expect them
 * (standard output for the model copies, standard error for the remapping).
 */

#include <stdint.h>

#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies a search, its names object and its acoustic net (exactly one of charNet and deepNet)
 * and, with `unique`, gives every search state an output of its own: repeated outputs become
 * new outputs (named "<source name>:NEW<k>") and the deep net gets copies of their units.
 * 0, or -1 to -5 for the argument checks (and -5 for a new output no state stands for), -6 for
 * a char net in unique mode, or the net's failure code. outStateMap (caller frees with
 * memFree) and outStateCount are given together or not at all. */
int getModelWithUniqueStates(int verbosity, int unique, const SearchModel* search, const Names* names,
                             const CnnC* charNet, const DnnCC* deepNet, SearchModel** outSearch, Names** outNames,
                             CnnC** outCharNet, DnnCC** outDeepNet, int32_t** outStateMap, uint32_t* outStateCount);

/* A copy of `net` whose output i is the output of netNames' state named like newNames' state
 * i. NULL when the net's outputs are not netNames' real states, or (with "Category not
 * found\n" on standard error) when netNames lacks a name. */
CnnC* cnnCRemapOutputs(const CnnC* net, const Names* netNames, const Names* newNames);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ENROLL_H */
