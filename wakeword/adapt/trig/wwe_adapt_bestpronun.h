#ifndef WWE_ADAPT_BESTPRONUN_H
#define WWE_ADAPT_BESTPRONUN_H
/*
 * The pronunciation of a user-defined trigger: one-word searches compiled from a word and its
 * phones, the cleaning of proposed pronunciations, the choice of the best one over a user's
 * enrollments (with the enrollments relabelled by its alignments) and the location of the
 * phrase in enrollments recorded in context. Codes as in wwe_adapt.h, the texts recorded in
 * the adaptation object. Plain C with C linkage.
 *
 * OUTSIDE INPUT
 *   The word reaches grammar source only after grammarIsPlainWord has accepted it (code 3
 *   otherwise); the pronunciation goes through the pronunciation compiler, which accepts only
 *   phones of the names object, and is never written into grammar source.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/adapt/recog/wwe_adapt_seglist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FastSearch;
struct GrammarGraph;
struct Names;
struct ResultSeglist;
struct SearchModel;

enum {
  ADAPT_ERROR_NO_SEARCH_NAMES = 27, /* a word search over other than one names object */
  ADAPT_ERROR_NO_CANDIDATE = 29,    /* no pronunciation could be scored */
  ADAPT_ERROR_ALL_IN_CONTEXT = 37   /* every enrollment was recorded in context */
};

/* The word of the one-word searches of enrollments. */
#define ADAPT_TEMP_WORD "tempWordStr"
/* findBP's word delay, in ms: spots are held until the last frame flushes them. */
#define ADAPT_FIND_BP_WORD_DELAY 65520

/* A search model for `word` spoken as `pronunciation` (phones of `names`) in *out, whose old
 * model is freed first. frameSizeMs is the frame period; prior, garbage and durWeight go to
 * the word; svDiff >= 0 makes a verification search. minimise runs the graph minimisation,
 * prepare the boundary-context preparation of the expansion. 0, or 3 with the reason (a
 * refused word, an unknown phone, a failed stage); *out is NULL on failure. */
int compileWordSearch(AdaptObject* adapt, const char* word, const char* pronunciation, const struct Names* names,
                      int32_t svDiff, float frameSizeMs, int32_t prior, int32_t garbage, int32_t durWeight,
                      struct SearchModel** out, int minimise, int prepare);

/* The word search (svDiff -1, prior 0) and a FastSearch over it (penalties in 1/32 log units,
 * wordDelayMs the spot delay); the old outputs are freed first. 0, 27 when the search reads
 * other than one names object, 3 otherwise; both outputs NULL on failure. */
int compileWordFastSearch(AdaptObject* adapt, const char* word, const char* pronunciation, const struct Names* names,
                          float frameSizeMs, int32_t shortPenalty, int32_t longPenalty, int32_t garbage,
                          int32_t durWeight, struct SearchModel** outSearch, struct FastSearch** outFast,
                          int32_t wordDelayMs, int minimise, int prepare);

/* Cleans a proposed pronunciation with the vowel and pause lists of `settings`: framed by
 * ".pau", glottal stops kept only next to vowels, the longest stretch between two ".pau", pause
 * phones trimmed from both ends. *cleaned (memAlloc) keeps one blank at each end (" k ae t "),
 * or is ".pau" when nothing is left; *vowels counts its vowels. 0, 6 for a missing output, 3
 * when only pause-list phones are left. */
int pronunSanitize(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, const char* pronunciation,
                   char** cleaned, int32_t* vowels);

/* The phone names of `phones` joined by single blanks in *text (memAlloc). A ".pau" shorter than
 * 180 ms is left out, its frames split between its neighbours at the rounded midpoint (the
 * segments' begins and ends change). 0, or 6 for a missing argument. */
int seglistToPronun(AdaptObject* adapt, struct ResultSeglist* phones, char** text, float framePeriodMs);

/* Keeps segments first .. last (with all their parallel lists) at the front of `result`; other
 * arguments leave it unchanged. */
void resultSeglistTrim(struct ResultSeglist* result, int32_t first, int32_t last);

/* A debug listing of a grammar graph on standard output; changes nothing. */
void grammarDump(const struct GrammarGraph* graph);

/* Chooses the best pronunciation of the user's enrollments with the recogniser `recog` and the
 * lists and parameters of `settings`, and relabels the enrollments with its alignments.
 * includeContext 0 leaves enrollments recorded in context out. 0 (also when no enrollment has
 * a pronunciation), 3, 4, 6 or 29. */
int findBP(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, AdaptRecog* recog, AdaptTriggerUser* user,
           int includeContext);

/* Locates the best pronunciation in every enrollment recorded in context. 0, 3, 4, 6 or 37
 * when every enrollment is in context. */
int processEnrollInContext(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, AdaptRecog* recog,
                           AdaptTriggerUser* user);

/* findBP with a choice of how the net runs: reuseOutputs 1 computes each enrollment frame's
 * outputs once for all candidates, 0 runs the net again for each candidate (the same result,
 * slower; kept for tests and benchmarks). *bestSum (may be NULL) receives the winner's score. */
int findBPWith(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, AdaptRecog* recog,
               AdaptTriggerUser* user, int includeContext, int reuseOutputs, double* bestSum);

#ifdef __cplusplus
}
#endif

#endif
