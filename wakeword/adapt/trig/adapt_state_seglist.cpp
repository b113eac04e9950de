// State alignment: output IDs of a segment list mapped onto the search states that produce them.

#include <cstdio>
#include <cstring>

#include "wakeword/adapt/trig/wwe_adapt_state_seglist.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/wwe_search.h"

namespace {

// This cannot collide with a real result, because matches refuses state numbers from 0x10000 up.
constexpr uint32_t kNoState = 0xffffffffu;
// Stored segment IDs are 16-bit: states beyond them cannot be written down.
constexpr uint32_t kStoredStateLimit = 0x10000u;

struct StateMatcher {
  const SearchModel* m;
  bool matches(uint32_t state, uint16_t output) const {
    // Both indices are bounded before their arrays are read, so numbers taken straight from the
    // model's lists can be passed in.
    if (state >= m->stateCount || state >= kStoredStateLimit) return false;
    const uint16_t model = m->stateModel[state];
    return model < m->modelCount && m->models[model].outputIndex == output;
  }
};

// Takes the highest-numbered start state that produces the output, whatever the order of the start
// list: matches at 4 and 9 give 9.
uint32_t initialState(const StateMatcher& match, uint16_t output) {
  uint32_t best = kNoState;
  for (uint32_t k = 0; k < match.m->startCount; ++k) {
    const uint32_t s = match.m->startStates[k];
    if (match.matches(s, output) && (best == kNoState || s > best)) best = s;
  }
  return best;
}

// An implicit list leads to c - 1 only; when the alignment left that path (a skipped or
// repeated state), the nearest producing state above, then below, picks it up again.
uint32_t recoverImplicit(const StateMatcher& match, uint32_t c, uint16_t output) {
  if (c >= 1 && match.matches(c - 1, output)) return c - 1;
  // Starting at c itself finds a repeated state before a higher one. For c = 5 the order tried is
  // 4, then 5, 6 and up, then 3 down to 0.
  for (uint32_t s = c; s < match.m->stateCount && s < kStoredStateLimit; ++s)
    if (match.matches(s, output)) return s;
  // The decrement comes before the body, so the first state tried is c - 2; c - 1 was refused
  // above. With c at 0 or 1 the loop does not run.
  for (uint32_t s = c >= 1 ? c - 1 : 0; s-- > 0;)
    if (match.matches(s, output)) return s;
  return kNoState;
}

// Returns the first match in list order. The state c must already have passed matches, since it
// indexes the successor counts unchecked.
uint32_t listedSuccessor(const StateMatcher& match, uint32_t c, uint16_t output) {
  const SearchModel* m = match.m;
  const uint32_t begin = wwsearch::successorBegin(m, c);
  for (uint32_t k = 0; k < m->successorCount[c] && begin + k < m->transitionCount; ++k) {
    const uint32_t s = m->transitions[begin + k];
    if (s < m->stateCount && match.matches(s, output)) return s;
  }
  return kNoState;
}

int fail(AdaptObject* adapt, Seglist* result, const char* text) {
  seglistFree(result);
  adaptError(adapt, text);
  return ADAPT_ERROR_INTERNAL;
}

}  // namespace

extern "C" {

// Works on a copy of the input and replaces only its IDs, one segment at a time. Each choice is
// final: a segment without a matching state ends the call with *out still NULL. On success the
// caller owns the list.
int createStateSeglist(AdaptObject* adapt, const SearchModel* search, const Seglist* models, Seglist** out) {
  if (out != nullptr) *out = nullptr;
  if (search == nullptr || models == nullptr || out == nullptr ||
      (models->count > 0 && models->ids == nullptr)) {
    adaptError(adapt, "called createStateSeglist() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  Seglist* result = seglistCopy(models);
  const uint32_t n = static_cast<uint32_t>(result->count);
  if (n == 0) {
    *out = result;
    return 0;
  }
  const StateMatcher match{search};
  const bool traces = adapt != nullptr && adapt->verbosity > 2;
  uint32_t current = initialState(match, models->ids[0]);
  if (current == kNoState) return fail(adapt, result, "createStateSeglist: can't find initial state");
  result->ids[0] = static_cast<uint16_t>(current);
  for (uint32_t k = 1; k < n; ++k) {
    // Outputs come from the input list, because the copy's IDs are being overwritten with states.
    const uint16_t output = models->ids[k];
    uint32_t next;
    if (search->successorCount[current] == SEARCH_LIST_IMPLICIT) {
      next = recoverImplicit(match, current, output);
      if (next == kNoState) return fail(adapt, result, "createStateSeglist: can't match model");
      if (traces && next != current - 1) std::printf("recovered model %d at state %d\n", output, next);
    } else {
      next = listedSuccessor(match, current, output);
      if (next == kNoState) return fail(adapt, result, "createStateSeglist: can't find matching next state");
    }
    result->ids[k] = static_cast<uint16_t>(next);
    current = next;
  }
  *out = result;
  return 0;
}

}  // extern "C"
