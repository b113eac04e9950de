#ifndef WWE_SEARCH_HANDLE_H
#define WWE_SEARCH_HANDLE_H
/*
 * The read-only view of a running phrase search, for code that stores or embeds the search a
 * spotter runs (the search writer, convert-embed). "decoder-spotter" hands out its FastSearch
 * as the result setting "runtime-handle-0"; fastSearchView reads it into the structure below.
 * Plain C (C11) with C linkage.
 *
 * LIFETIME: everything the view points to belongs to the spotter's search and stays valid
 * until the spotter sets up a new search (a new model, operating point or names object, an
 * init) or is destroyed. Readers copy what they keep and never write through the view.
 */

#include <stdint.h>

#include "wakeword/search/wwe_search.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FastSearchView {
  const SearchModel* search;   /* the stored search record the spotter runs */
  const Names* const* names;   /* namesCount entries; NULL entries when the CRCs went unchecked */
  uint16_t namesCount;
  /* The search model's searchFlags without 0x02 (0x02 is set while speaker verification
   * runs). Bits the search does not define, 0x100 among them, pass through as stored. */
  uint16_t flags;
  /* The four tuning values in 1/32 log units: the relative beam's upper bound, the absolute
   * floor (negative), and the per-frame duration penalties (-32768 for a probability of 0). */
  int16_t maxBeam;
  int16_t absFloor;
  int16_t shortPenalty;
  int16_t longPenalty;
  uint16_t delayFrames;        /* frames a spot is held back; 0xffff none, 0xfffe anticipation */
  /* Entry score of each start state with the spotter's score offset added; NULL (and count 0)
   * for an anchored search. */
  const int16_t* entryScores;
  uint16_t entryScoreCount;
  uint16_t vectorLength;       /* outputs of the score vector the search reads */
  uint32_t frameBase;          /* the absolute frame is frameBase + frame */
  uint16_t frame;
} FastSearchView;

/* Fills *view from a FastSearch (the value of "runtime-handle-0"); 0, or 1 when either
 * pointer is NULL (the view is then left untouched). */
int fastSearchView(const FastSearch* search, FastSearchView* view);

#ifdef __cplusplus
}
#endif

#endif
