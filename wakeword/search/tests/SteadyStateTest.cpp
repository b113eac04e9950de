// A long continuous run allocates nothing once warm. The counting heap is installed before
// anything else in this binary allocates from the engine heap.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/counting_allocator.h"
#include "wakeword/search/testing/search_testing.h"

using namespace wwsearch::testing;

namespace {

TEST(FastSearchSteadyState, LongRunAllocatesNothingOnceWarm) {
  ASSERT_EQ(countingAllocatorInstallResult(), 0);
  SearchSpec spec = randomSpec(300, 24, 5, true);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  spec.poolSizeHint = 3000;  // a pool sized by the model: it never grows
  SearchModel* model = buildSearch(spec);
  FastSearch* fs = initFastSearch(model, nullptr, RESULT_PHONES | RESULT_STATE_LEVEL, 0, 0.3f, 15, 60,
                                  0.5f, 0.5f, 200, 0);
  ASSERT_NE(fs, nullptr);
  std::mt19937 random(11);
  std::vector<int16_t> frame(spec.outputCount);
  const uint32_t total = 140000, warm = 5000;
  uint64_t before = 0;
  int spots = 0;
  for (uint32_t t = 0; t < total; ++t) {
    if (t == warm) before = engineAllocationCount();
    for (auto& v : frame) v = static_cast<int16_t>(-static_cast<int>(random() % 3000));
    frame[spec.outputCount - 3] = -1500;
    std::copy(frame.begin(), frame.end(), fastSearchScoreVector(fs));
    fastSearchFrame(fs);
    int32_t best = 2147483647;
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    spots += fastSearchSpotResult(fs, &best, 0, &w, &p, &s);
    ASSERT_EQ(fastSearchAbsoluteFrame(fs), t + 1);
  }
  EXPECT_EQ(engineAllocationCount() - before, 0u);
  EXPECT_GT(spots, 0);
  fastSearchFree(fs);
  searchFree(model);
}

}  // namespace
