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

/* New names objects, one per entry of namesList, with only the units, categories and states
 * the searches use (and the silence state, the specials and the units across names
 * boundaries); a failed object gets NULL (and "ERROR!\n" on standard error). NULL when a
 * search does not fit the names objects. The array and its objects are the caller's (memFree,
 * namesFree). */
Names** namesPrune(const Names* const* namesList, uint16_t namesCount, const SearchModel* const* searchList,
                   uint16_t searchCount);

/* The first unit one of whose tables holds `state`, or -1. */
int namesUnitOfState(const Names* names, uint16_t state);

/* Rewrites a phrase search in place into the enrollment alignment search: the phrase (the one
 * spelling phraseText when given) between lead and trail silence of the pause unit and ".any"
 * garbage, with a ".nota" state in its place, and three new word labels (silence, nota, any;
 * blankLabels makes the first and the last empty). 0; 1 several names objects, 2 a missing or
 * repeated label, 3 a pause unit of an unsupported shape, 4 a phrase edge without a unit, 5 no
 * phrase spells phraseText or the pause variants are incomplete, 6 no names, names whose
 * pause or garbage outputs the search does not have, or an empty search. Codes 1 to 3 leave the search unchanged. */
int spotter2aligner(SearchModel* search, const Names* names, const char* silenceLabel, const char* anyLabel,
                    const char* notaLabel, int blankLabels, const char* phraseText);

/* One search spotting the phrases of both: the second's states, models and real outputs follow
 * the first's (the three special outputs are shared), word labels get the prefixes. NULL for
 * two NULLs, a copy of the one given, or NULL with code 32 in `error` when the two cannot be
 * merged (flags, several names objects, loop states, frame periods, language models). */
SearchModel* concatSearch(const SearchModel* first, const SearchModel* second, const char* firstPrefix,
                          const char* secondPrefix, CompileError* error);

/* Makes the phone labels of `search` that `other` also has distinct, in the search and in its
 * names object (units and categories of that name), by appending `suffix` (again while the
 * name is still taken). Special phones keep their names. 0; -1 for a NULL search or names,
 * -2 for an empty suffix (with code 32 in `error` and a line on standard output). */
int namesAppendPhonemes(const SearchModel* other, SearchModel* search, Names* names, const char* suffix,
                        CompileError* error);

/* base + suffix, with further copies of suffix while the result is one of other's phone
 * labels. A new memAlloc text. */
char* uniquePhoneLabel(const char* base, const char* suffix, const SearchModel* other);

/* True for ".pau", ".garbage", ".any" and ".nota". */
int isSpecialPhone(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ENROLL_H */
