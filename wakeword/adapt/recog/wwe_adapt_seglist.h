#ifndef WWE_ADAPT_SEGLIST_H
#define WWE_ADAPT_SEGLIST_H
/*
 * Segment lists of enrollment recognition: the compact stored list ("adapt/adaptSeg1",
 * AdaptSeg) made from a search result level, copies and cuts of result levels, and the
 * mapping of phone IDs back to base phones. Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ResultSeglist;
struct Names;

typedef AdaptSeg Seglist;

/* Frees the four arrays and sets the count to 0. */
void seglistClear(Seglist* list);
/* Clears and frees the list; NULL is accepted. */
void seglistFree(Seglist* list);
/* A new list with the level's count, begins, ends, ids and segment scores (arrays the level
 * lacks stay missing; an empty level gives count 0 and no arrays); NULL for no level. */
Seglist* seglistFromResult(const struct ResultSeglist* level);
/* A new copy; NULL for no list. */
Seglist* seglistCopy(const Seglist* list);

/* A copy of the level whose begins and ends are moved by `offset` frames, with its own label
 * texts; NULL for no level or an offset above 65534. */
struct ResultSeglist* resultSeglistCopy(const struct ResultSeglist* level, uint32_t offset);
/* The segments whose begin lies in [first, end), in order, with own label texts. */
struct ResultSeglist* resultSeglistCut(const struct ResultSeglist* level, uint32_t first, uint32_t end);

/* Replaces every phone ID at or beyond the names' unit count by the unit of its category. 0,
 * 6 for a missing argument, or 3 for an ID beyond the categories. */
int mapSeglistPhones(AdaptObject* adapt, const struct Names* names, struct ResultSeglist* phones);

#ifdef __cplusplus
}
#endif

#endif
