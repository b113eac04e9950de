#pragma once
// Owning pointers of the search layer's structures for the enrollment operation tests.

#include <memory>
#include <string>
#include <vector>

#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace wwenroll::testing {

struct FreeNames { void operator()(Names* n) const { namesFree(n); } };
struct FreeSearch { void operator()(SearchModel* s) const { searchFree(s); } };
using OwnedNames = std::unique_ptr<Names, FreeNames>;
using OwnedSearch = std::unique_ptr<SearchModel, FreeSearch>;
using OwnedDeep = std::unique_ptr<DnnCC, wwe::dnn::testing::FreeC>;
using OwnedChar = std::unique_ptr<CnnC, wwe::dnn::testing::FreeCnn>;

// A continuous chain spelling one word over centre states "<phone>-C" of `names`: one state
// per phone (the first spoken is the highest), each ending its phone label, the last the word.
inline OwnedSearch phraseChain(const Names* names, const std::vector<std::string>& phones, const std::string& word) {
  wwsearch::testing::SearchSpec spec;
  spec.outputCount = static_cast<uint16_t>(names->realStateCount + 3);
  spec.flags = SEARCH_SCORE_BEFORE_PRUNE | SEARCH_GARBAGE_RELATIVE;
  spec.words = {word};
  const auto n = static_cast<uint32_t>(phones.size());
  for (uint32_t i = 0; i < n; ++i) {
    const std::string& phone = phones[n - 1 - i];
    const uint16_t output = namesIndexOf(names, (phone + "-C").c_str());
    spec.models.push_back({2, 255, output, output, 0});
    spec.phones.push_back(phone);
    wwsearch::testing::StateSpec state;
    state.model = static_cast<uint16_t>(i);
    if (i > 0) state.successors.push_back(i - 1);
    state.labels.push_back(1 + i);
    if (i == 0) state.labels.push_back(0);
    spec.states.push_back(state);
  }
  spec.starts = {n - 1};
  spec.finals = {0};
  spec.entryScores = {0};
  spec.namesCRC = namesCRC(names);
  return OwnedSearch(wwsearch::testing::buildSearch(spec));
}

}  // namespace wwenroll::testing
