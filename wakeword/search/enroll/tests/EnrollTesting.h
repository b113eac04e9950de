#pragma once
// Owning pointers of the search layer's structures for the enrollment operation tests.

#include <memory>

#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/search/wwe_search.h"

namespace wwenroll::testing {

struct FreeNames { void operator()(Names* n) const { namesFree(n); } };
struct FreeSearch { void operator()(SearchModel* s) const { searchFree(s); } };
using OwnedNames = std::unique_ptr<Names, FreeNames>;
using OwnedSearch = std::unique_ptr<SearchModel, FreeSearch>;
using OwnedDeep = std::unique_ptr<DnnCC, wwe::dnn::testing::FreeC>;
using OwnedChar = std::unique_ptr<CnnC, wwe::dnn::testing::FreeCnn>;

}  // namespace wwenroll::testing
