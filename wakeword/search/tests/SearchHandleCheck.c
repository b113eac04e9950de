/* The search handle's header as a C11 program sees it: it must compile on its own, and what a
 * C reader takes from the view must agree with the C++ side. */
#include "wakeword/search/wwe_search_handle.h"

#include <stddef.h>

/* The tuning values, flags, delay, entry scores and names as a C reader sums them up; -1 when
 * the handle gives no view. */
long searchHandleSummaryC(const void* handle, long* entrySum, unsigned* namesCount) {
  FastSearchView view;
  long sum = 0;
  uint16_t k;
  if (fastSearchView((const FastSearch*)handle, &view) != 0) return -1;
  for (k = 0; k < view.entryScoreCount; ++k) sum += view.entryScores[k];
  *entrySum = sum;
  *namesCount = view.namesCount;
  if (view.search == NULL || view.names == NULL) return -1;
  return (long)view.maxBeam * 1000000L + (long)view.absFloor * 1000L + view.delayFrames + (long)view.flags * 100000000L;
}
