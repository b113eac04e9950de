// State alignment: output segment lists mapped onto the search states that produce them, over
// explicit and implicit successor lists, with the recoveries and refusals.

#include <gtest/gtest.h>

#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_state_seglist.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using wwsearch::testing::SearchSpec;
using wwsearch::testing::StateSpec;

// States 5..0 in a chain (5 entered first) producing outputs 0 1 1 2 0 3; state 4 may also
// skip to state 2; states 1, 2 and 5 are start states. Outputs 0..3 are models 0..3.
SearchSpec chain() {
  SearchSpec spec;
  spec.outputCount = 7;
  for (uint16_t o = 0; o < 4; ++o) spec.models.push_back({1, 255, o, o, 0});
  const uint16_t outputs[] = {3, 0, 2, 1, 1, 0};  // of states 0..5
  for (uint32_t i = 0; i < 6; ++i) {
    StateSpec state;
    state.model = outputs[i];
    // State i leads to i - 1, so state 0 has no successor: it ends the chain and carries the only
    // word label.
    if (i > 0) state.successors.push_back(i - 1);
    // State 4 now lists 3 and then 2. Outputs 0 1 2 therefore take states 5 4 2: state 3 is passed
    // over because it produces 1.
    if (i == 4) state.successors.push_back(2);
    if (i == 0) state.labels.push_back(0);
    spec.states.push_back(state);
  }
  spec.words = {"w"};
  spec.starts = {1, 2, 5};  // 1 and 5 both produce output 0: the highest is taken
  spec.finals = {0};
  return spec;
}

// The caller releases the result with seglistFree, so the record and its arrays come from
// memAlloc. The spare element keeps the sizes above zero for an empty list.
Seglist* outputsList(const std::vector<uint16_t>& ids) {
  auto* list = static_cast<Seglist*>(memAlloc(sizeof(Seglist)));
  list->count = static_cast<int32_t>(ids.size());
  list->begins = static_cast<uint16_t*>(memAlloc(2 * (ids.size() + 1)));
  list->ends = static_cast<uint16_t*>(memAlloc(2 * (ids.size() + 1)));
  list->ids = static_cast<uint16_t*>(memAlloc(2 * (ids.size() + 1)));
  list->scores = static_cast<int32_t*>(memAlloc(4 * (ids.size() + 1)));
  // Segments adjoin and their times and scores all differ, so a value taken from the wrong segment
  // shows: k = 2 gets begin 6, end 9 and score -2.
  for (size_t k = 0; k < ids.size(); ++k) {
    list->begins[k] = static_cast<uint16_t>(3 * k);
    list->ends[k] = static_cast<uint16_t>(3 * k + 3);
    list->ids[k] = ids[k];
    list->scores[k] = -static_cast<int32_t>(k);
  }
  return list;
}

struct Case {
  const char* what;
  bool implicit;  // every state's successor list is implicit (state c - 1)
  std::vector<uint16_t> outputs;
  int code;
  std::vector<uint16_t> states;
};

TEST(StateSeglist, MapsOutputsOntoSearchStates) {
  // Explicit lists allow only a listed successor: for 0 0 the start is state 5, whose successor 4
  // produces 1, so the call fails. Implicit lists recover: after 5 4 3, another output 1 keeps
  // state 3 because state 2 produces 2, while an output 0 goes up to state 5. From state 2 an
  // output 3 passes over state 1 and lands on state 0.
  const Case cases[] = {
      {"the whole chain", false, {0, 1, 1, 2, 0, 3}, 0, {5, 4, 3, 2, 1, 0}},
      {"a listed skip", false, {0, 1, 2, 0}, 0, {5, 4, 2, 1}},
      {"the only start producing it", false, {2, 0, 3}, 0, {2, 1, 0}},
      {"no start produces it", false, {1}, 3, {}},
      {"no successor produces it", false, {0, 0}, 3, {}},
      {"implicit chain", true, {0, 1, 1, 2, 0, 3}, 0, {5, 4, 3, 2, 1, 0}},
      {"implicit: a repeat stays in place", true, {0, 1, 1, 1}, 0, {5, 4, 3, 3}},
      {"implicit: a back step recovers upward", true, {0, 1, 1, 0}, 0, {5, 4, 3, 5}},
      {"implicit: a skip recovers downward", true, {0, 1, 1, 2, 3}, 0, {5, 4, 3, 2, 0}},
      {"implicit: nothing produces it", true, {0, 4}, 3, {}},
      {"empty list", false, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchModel* search = wwsearch::testing::buildSearch(chain());
    // State 0 has no state below it, so it keeps its empty list.
    if (c.implicit)
      for (uint32_t s = 1; s < search->stateCount; ++s) search->successorCount[s] = SEARCH_LIST_IMPLICIT;
    Seglist* models = outputsList(c.outputs);
    // The non-null start value makes the null check below prove that a failing call clears the
    // output.
    Seglist* states = reinterpret_cast<Seglist*>(1);
    EXPECT_EQ(createStateSeglist(nullptr, search, models, &states), c.code);
    if (c.code != 0) {
      EXPECT_EQ(states, nullptr);
    } else {
      // This holds for the empty input too, which gives a list of count 0 and not a null pointer.
      ASSERT_NE(states, nullptr);
      ASSERT_EQ(states->count, static_cast<int32_t>(c.states.size()));
      for (size_t k = 0; k < c.states.size(); ++k) {
        EXPECT_EQ(states->ids[k], c.states[k]) << k;
        EXPECT_EQ(states->begins[k], models->begins[k]);
        EXPECT_EQ(states->ends[k], models->ends[k]);
        EXPECT_EQ(states->scores[k], models->scores[k]);
      }
    }
    seglistFree(states);
    seglistFree(models);
    searchFree(search);
  }
}

TEST(StateSeglist, RecordsWhyItFailed) {
  AdaptObject* adapt = nullptr;
  ASSERT_EQ(Adapt_create(&adapt), 0);
  adapt->verbosity = 0;
  SearchModel* search = wwsearch::testing::buildSearch(chain());
  Seglist* models = outputsList({0, 0});
  Seglist* states = nullptr;
  EXPECT_EQ(createStateSeglist(adapt, search, models, &states), 3);
  EXPECT_STREQ(adapt->lastError, "createStateSeglist: can't find matching next state");
  // Null arguments give 6, a different code from an unmatched output. The text is compared before
  // these calls so that it belongs to the first failure.
  EXPECT_EQ(createStateSeglist(adapt, nullptr, models, &states), 6);
  EXPECT_EQ(createStateSeglist(adapt, search, models, nullptr), 6);
  seglistFree(models);
  searchFree(search);
  Adapt_destroy(adapt);
}

}  // namespace
