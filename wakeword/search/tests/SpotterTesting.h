#pragma once
// A "decoder-spotter" set up on a phrase chain, and the score frames that make it spot, for
// the tests of the search layer's element types.

#include <gtest/gtest.h>

#include <vector>

#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace wwsearch::testing {

constexpr uint16_t kPhraseOutputs = 4;

// A continuous chain of four states over outputs 0..3 ending in "word", with the phone "aa"
// on its third state.
inline SearchSpec phraseSpec() {
  SearchSpec spec = chainSpec(4, kPhraseOutputs, true);
  spec.phones = {"aa"};
  spec.states[2].labels.push_back(1);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  return spec;
}

inline CntrObject* phraseModel(const SearchSpec& spec = phraseSpec()) {
  return wwe::element::testing::wrap("usearch/searchfC16", buildSearch(spec));
}

// Frame t of a score stream where the phrase's outputs light up in order over frames
// begin .. begin + 39 (10 frames each).
inline std::vector<int16_t> phraseFrame(uint32_t t, uint32_t begin) {
  std::vector<int16_t> frame(kPhraseOutputs + 3, -2048);
  frame[kPhraseOutputs] = -1024;
  if (t >= begin && t < begin + 40) frame[(t - begin) / 10] = 0;
  return frame;
}

// Configures the decoder `d` of `task` with the phrase model and the names object held by the
// task's setting "names" (which the task's configuration must declare).
inline void setUpSpotter(DataFlow* task, DataFlow* d) {
  ASSERT_EQ(dfSetObject(task, "names", wwe::element::testing::wrap("nn/descript3",
                                                                   buildNames(phoneInventory({"aa", "bb", "cc", "dd"})))),
            0);
  ASSERT_EQ(dfSetString(d, "names-key", ".names"), 0);
  ASSERT_EQ(dfSetObject(d, "config", phraseModel()), 0);
  ASSERT_EQ(dfSetDouble(d, "abs-beam", 100), 0);
  ASSERT_EQ(dfSetDouble(d, "rel-beam", 20), 0);
  ASSERT_EQ(dfSetDouble(d, "short-penalty", 0.5), 0);
  ASSERT_EQ(dfSetDouble(d, "long-penalty", 0.5), 0);
  ASSERT_EQ(dfSetInt(d, "delay", 300), 0);
  ASSERT_EQ(dfSetDouble(d, "score-offset", 0), 0);
}

}  // namespace wwsearch::testing
