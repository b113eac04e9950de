// Spot results: result levels, the trace-back through the back-pointer pool, the spot decision,
// the best-path word result, and the duration, probability and normalisation scores.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "wakeword/search/fast_search_internal.h"

using namespace wwsearch;

namespace {

// Turns the back-pointer chain of a final state into word, phone and state levels, and decides
// when such a result is handed out as a spot. fastSearchSpotResult picks the best final state,
// buildSpot traces, labels, trims and optionally normalises it in candidateLevels, and a swap
// makes it the waiting spot in levels until its countdown ends. With verification on, spotVerified
// keeps one waiting set per final state instead and lets them compete. Both paths share lastEnd,
// so a later spot can be tested for overlap. fastSearchWordResult uses the same trace but returns
// freshly allocated levels.
constexpr const char* kDummy = "dummy";
constexpr const char* kNope = "nope!";
constexpr const char* kNoWordStamp = "Error: normalizeScores() has no word stamp\n";
constexpr const char* kNoWordInMarkup = "Error in normalizeScores(): can't find word %s in markup\n";
constexpr const char* kNoWordInSegments = "Error in normalizeScores(): can't find word %s in segments\n";
constexpr const char* kGarbageChanges = "Error in normalizeScores(): garbage value changes within word\n";
constexpr const char* kNoGarbage = "Error in normalizeScores(): can't determine garbage value\n";
constexpr const char* kGarbageWord = "*garbage";
constexpr const char* kGarbagePhone = ".garbage";
// Stands for a missing verification score. It is negative, so the contest in spotVerified falls
// back on duration scores, and it becomes 8192 when a spot is handed out.
constexpr int32_t kSvNone = -8193;
constexpr int32_t kHoldOffMs = 300;

// The copy includes the terminator and comes from memAlloc, so it must be released with memFree.
char* copyText(const char* text) {
  const size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(memAlloc(length));
  std::memcpy(copy, text, length);
  return copy;
}

// Value 1 of ownsLabels means the texts are heap copies, 2 that they are borrowed. The loop covers
// the whole capacity, since a level reused for a shorter result still holds older copies beyond
// count.
void levelFreeLabels(ResultSeglist* level) {
  if (level->ownsLabels == 1 && level->labels != nullptr)
    for (uint32_t k = 0; k < level->capacity; ++k) memFree(const_cast<char*>(level->labels[k]));
}

// Storage, labels and capacity stay as they are, so the level can be refilled without a new
// allocation.
void levelClear(ResultSeglist* level) {
  if (level == nullptr) return;
  level->count = 0;
  level->totalScore = level->durScore = 0;
}

// Offset that makes a stored path score absolute in anchored mode. It is 0 when the search is not
// anchored, at frame 0, and past the end of cumulativeBest.
int32_t cumulativeBefore(const FastSearch* fs, uint32_t frame) {
  return fs->anchored() && frame > 0 && frame - 1 < fs->cumulativeBest.size ? fs->cumulativeBest[frame - 1] : 0;
}

// Last word and phone markers on the successor list of state `s` (-1 when none).
void lastMarkers(const SearchModel* m, uint32_t s, int32_t* word, int32_t* phone) {
  *word = *phone = -1;
  // An implicit list has no entries in transitions, so it cannot carry markers.
  if (m->successorCount[s] == SEARCH_LIST_IMPLICIT) return;
  const uint32_t begin = successorBegin(m, s);
  for (uint32_t k = 0; k < m->successorCount[s]; ++k) {
    const uint32_t entry = m->transitions[begin + k];
    if (entry < m->stateCount) continue;
    // Entries from stateCount upwards are labels, words first and phones after them. With 100
    // states and 3 words, entry 102 is word 2 and entry 105 is label 5, a phone. A later marker
    // overwrites an earlier one of its kind.
    const uint32_t label = entry - m->stateCount;
    (label < m->wordCount ? *word : *phone) = static_cast<int32_t>(label);
  }
}

// Fills the requested levels from state s's back-pointer chain; ids hold raw labels.
void traceBack(FastSearch* fs, uint32_t s, int32_t pathScore, ResultSeglist** levels, bool wantPhones,
               bool wantStates) {
  const SearchModel* m = fs->search;
  // The last segment of each level is still open at the current frame and has no node in the pool,
  // so its label comes from the state itself. A negative seed leaves that level empty.
  int32_t seeds[3];
  lastMarkers(m, s, &seeds[0], &seeds[1]);
  if (!wantPhones) seeds[1] = -1;
  seeds[2] = wantStates ? static_cast<int32_t>((fs->resultFlags & RESULT_STATE_NUMBERS) ? s : modelOf(m, s).outputIndex)
                        : -1;
  // The chain runs from newest to oldest, so the nodes are counted first. That gives each level
  // its size and lets the second walk fill it from the back. The upper bits of a link hold the
  // level, and the kLinkNone mask yields the next node.
  uint32_t nodes[3] = {0, 0, 0};
  for (uint32_t node = fs->links[s]; node != kLinkNone; node = fs->pool.link[node] & kLinkNone) {
    const uint32_t level = (fs->pool.link[node] >> kLinkLevelShift) & 7u;
    if (level < 3) ++nodes[level];
  }
  uint32_t next[3];
  const int32_t seedCumulative = pathScore + cumulativeBefore(fs, fs->frame);
  for (int level = 0; level < 3; ++level) {
    ResultSeglist* out = levels[level];
    if (out == nullptr) continue;
    if (seeds[level] < 0) {
      levelClear(out);
      continue;
    }
    // One more than the node count, for the open segment seeded from the state.
    levelReserve(out, nodes[level] + 1);
    out->count = nodes[level] + 1;
    next[level] = out->count - 1;
    out->ids[next[level]] = static_cast<uint16_t>(seeds[level]);
    out->ends[next[level]] = fs->frame;
    out->segmentScores[next[level]] = seedCumulative;
    out->begins[next[level]] = 0;
    out->totalScore = out->durScore = seedCumulative;
    out->probability = -1;
    out->svScore = kSvNone;
  }
  for (uint32_t node = fs->links[s]; node != kLinkNone; node = fs->pool.link[node] & kLinkNone) {
    const uint32_t level = (fs->pool.link[node] >> kLinkLevelShift) & 7u;
    // Slot 0 has no earlier segment to close, so the index must not go below it.
    if (level >= 3 || levels[level] == nullptr || seeds[level] < 0 || next[level] == 0) continue;
    ResultSeglist* out = levels[level];
    const uint16_t frame = fs->pool.frame[node];
    // A node marks one boundary: its frame begins the later segment and ends the one before it.
    // The begin of 0 is provisional until an older node of the same level replaces it.
    out->begins[next[level]] = frame;
    const uint32_t j = --next[level];
    out->ends[j] = frame;
    out->begins[j] = 0;
    out->segmentScores[j] = fs->pool.score[node] + cumulativeBefore(fs, frame);
    out->ids[j] = static_cast<uint16_t>(fs->pool.label[node]);
  }
  for (int level = 0; level < 3; ++level) {
    ResultSeglist* out = levels[level];
    if (out == nullptr || seeds[level] < 0) continue;
    // Up to here the scores are cumulative. Differences are taken from the back because each needs
    // its predecessor's undifferenced value: 40, 90, 70 becomes 40, 50, -20. The first segment
    // keeps its cumulative score, including whatever the path started with.
    for (uint32_t j = out->count; j-- > 1;) out->segmentScores[j] -= out->segmentScores[j - 1];
  }
}

// Turns the raw labels of the traced levels into ids and texts.
void labelLevels(FastSearch* fs, ResultSeglist** levels, bool own) {
  const SearchModel* m = fs->search;
  const Names* first = fs->names.empty() ? nullptr : fs->names[0];
  // With own set, the old text is freed before the new copy is stored. Otherwise the level only
  // points into the model or the name tables, which must outlive it.
  auto setLabel = [own](ResultSeglist* level, uint32_t j, const char* text) {
    if (own) {
      memFree(const_cast<char*>(level->labels[j]));
      level->labels[j] = copyText(text);
    } else {
      level->labels[j] = text;
    }
  };
  for (int k = 0; k < 3; ++k)
    if (levels[k] != nullptr) {
      // Slots of a level that did not own its labels may hold borrowed pointers. They are cleared
      // so that setLabel does not free memory belonging to the tables.
      if (own && levels[k]->ownsLabels != 1) {
        for (uint32_t j = 0; j < levels[k]->capacity; ++j) levels[k]->labels[j] = nullptr;
      }
      levels[k]->ownsLabels = own ? 1 : 2;
    }
  if (ResultSeglist* words = levels[0]) {
    for (uint32_t j = 0; j < words->count; ++j) setLabel(words, j, searchLabel(m, words->ids[j]));
  }
  // Phone ids change from raw labels to indices into the first name table, the form durationScore
  // expects. Units come first, then categories: with 40 units and 5 categories, category 2 becomes
  // 42 and an unmatched text becomes 45. Without a name table the id is 0xffff.
  if (ResultSeglist* phones = levels[1]) {
    for (uint32_t j = 0; j < phones->count; ++j) {
      const char* text = searchLabel(m, phones->ids[j]);
      setLabel(phones, j, text);
      uint32_t id = 0xffff;
      if (first != nullptr) {
        id = uint32_t{first->unitCount} + first->categoryCount;
        for (uint16_t u = 0; u < first->unitCount && id >= first->unitCount; ++u)
          if (std::strcmp(namesUnitName(first, u), text) == 0) id = u;
        for (uint16_t c = 0; c < first->categoryCount && id == uint32_t{first->unitCount} + first->categoryCount; ++c)
          if (std::strcmp(first->unitText + first->categories[c].nameOffset, text) == 0) id = uint32_t{first->unitCount} + c;
      }
      phones->ids[j] = static_cast<uint16_t>(id);
    }
  }
  if (ResultSeglist* states = levels[2]) {
    const bool numbers = (fs->resultFlags & RESULT_STATE_NUMBERS) != 0;
    for (uint32_t j = 0; j < states->count; ++j) {
      const uint16_t raw = states->ids[j];
      // The traced number is kept before ids is overwritten with the output index. It is a real
      // state number just under RESULT_STATE_NUMBERS, otherwise it is already an output index.
      states->stateNumbers[j] = raw;
      const uint16_t output = numbers && raw < m->stateCount ? modelOf(m, raw).outputIndex : raw;
      states->ids[j] = output;
      const char* name = kNope;
      if (m->namesCount != 0) {
        // Each name table covers a run of outputs beginning at namesFirstOutput. The local index
        // skips the alias entries that follow the real states: with first output 100, 30 real
        // states and 4 aliases, output 132 is local 32 and then 36. An index outside the table
        // keeps the placeholder name.
        const int k = searchFindInterval(m->namesFirstOutput, m->namesCount, output);
        const Names* names = fs->names[k];
        uint32_t local = output - m->namesFirstOutput[k];
        if (names != nullptr) {
          if (local >= names->realStateCount) local += names->aliasCount;
          if (local < names->stateCount) name = namesStateName(names, static_cast<uint16_t>(local));
        }
      }
      setLabel(states, j, name);
    }
  }
}

// Begin and end (absolute frames) of the spoken part of a result.
void spotExtent(const FastSearch* fs, ResultSeglist** levels, int64_t* begin, int64_t* end) {
  // Phones give the tighter extent, because silence-like phones starting with a dot can be skipped
  // at either edge. Words serve when there is no phone level. Adding frameBase makes the result
  // comparable with lastEnd even after frames have been renumbered.
  const ResultSeglist* use = (levels[1] != nullptr && levels[1]->count > 0) ? levels[1] : levels[0];
  const bool phones = use == levels[1];
  int64_t first = -1, last = -1;
  for (uint32_t j = 0; use != nullptr && j < use->count; ++j) {
    const char* label = use->labels[j];
    if (label == nullptr || label[0] == '\0' || (phones && label[0] == '.')) continue;
    if (first < 0) first = use->begins[j];
    last = use->ends[j];
  }
  // Without a spoken segment the extent collapses to frameBase.
  if (first < 0) first = last = 0;
  *begin = first + fs->frameBase;
  *end = last + fs->frameBase;
}

// Drops the first word segment when another follows and moves the start of every filled level to
// its end: words at 0-40 and 40-95 leave one word at 40-95. It needs borrowed labels, because the
// shift overwrites the first pointer and leaves the last one stored twice, which owned copies
// would not survive.
void removeLeadIn(ResultSeglist** levels) {
  ResultSeglist* words = levels[0];
  if (words == nullptr || words->count < 2) return;
  const uint16_t start = words->ends[0];
  for (uint32_t j = 1; j < words->count; ++j) {
    words->begins[j - 1] = words->begins[j];
    words->ends[j - 1] = words->ends[j];
    words->segmentScores[j - 1] = words->segmentScores[j];
    words->ids[j - 1] = words->ids[j];
    words->labels[j - 1] = words->labels[j];
  }
  --words->count;
  for (int k = 0; k < 3; ++k)
    if (levels[k] != nullptr && levels[k]->count > 0) levels[k]->begins[0] = start;
}

// Least mean score per frame against the garbage reference of a phone that counts as heard:
// ln(1/4) in 1/32 units, a quarter of the reference's probability. A phone never heard (its
// posterior near 0) lies far below; one heard weakly, just under the reference, passes.
constexpr int32_t kPhoneHeardFloor = -44;

// Whether every spoken phone of the spot traced from final state s was heard (see
// kPhoneHeardFloor). The first phone's segment also holds the entry score the path started
// with, which is taken off: that of its own start, whatever the other phrases enter with.
bool phonesHeard(const FastSearch* fs, uint32_t s, ResultSeglist* const* levels) {
  const ResultSeglist* phones = levels[1];
  // Without phones nothing can be confirmed, so under SEARCH_PHONES_HEARD a search that does not
  // request RESULT_PHONES yields no spot.
  if (phones == nullptr || phones->count == 0) return false;
  const int32_t entry = fs->origins.empty() ? 0 : fs->entryScoreOf(s);
  for (uint32_t j = 0; j < phones->count; ++j) {
    const char* label = phones->labels[j];
    if (label == nullptr || label[0] == '\0' || label[0] == '.') continue;
    // A segment of no length is judged as one frame. One of 10 frames must score at least -440.
    const int32_t frames = std::max(1, int32_t{phones->ends[j]} - int32_t{phones->begins[j]});
    if (phones->segmentScores[j] - (j == 0 ? entry : 0) < kPhoneHeardFloor * frames) return false;
  }
  return true;
}

// Builds a spot at final state s into `levels`; false when normalisation emptied it or, under
// SEARCH_PHONES_HEARD, a phone of its path was not heard.
bool buildSpot(FastSearch* fs, uint32_t s, int32_t score, int32_t verification, ResultSeglist** levels) {
  const bool phones = (fs->resultFlags & RESULT_PHONES) != 0;
  const bool states = (fs->resultFlags & RESULT_STATES) != 0;
  // Levels that were not requested are passed as null, so the later steps skip them and their old
  // contents stay in place.
  ResultSeglist* use[RESULT_LEVELS] = {levels[0], phones ? levels[1] : nullptr, states ? levels[2] : nullptr, nullptr};
  traceBack(fs, s, fs->scores[s], use, phones, states);
  // Labels must be set before the next steps, since both the heard test and normalisation go by
  // the texts.
  labelLevels(fs, use, false);
  removeLeadIn(use);
  // This runs before normalisation, which adds the garbage score back to each segment and would
  // take the scores off the scale of kPhoneHeardFloor.
  if ((fs->search->searchFlags & SEARCH_PHONES_HEARD) && (fs->flags & SEARCH_GARBAGE_RELATIVE) && !phonesHeard(fs, s, use)) {
    for (ResultSeglist* level : use) levelClear(level);
    return false;
  }
  // The word level takes the caller's score, which includes any penalty for a short stay, in place
  // of the raw path score set by traceBack.
  use[0]->totalScore = use[0]->durScore = score;
  use[0]->svScore = verification;
  if (fs->normalize && normalizeScores(fs, use) != 0) {
    for (ResultSeglist* level : use) levelClear(level);
    return false;
  }
  return use[0]->count > 0;
}

// Adds shortPenalty for each frame missing from the final state's minimum stay: with a minimum of
// 5 and 3 frames stayed, two penalties. Call finalReady first, because the stay is unsigned and
// wraps for a state entered on the last frame.
int32_t finalScore(const FastSearch* fs, uint32_t s) {
  const StateModel& model = modelOf(fs->search, s);
  int32_t h = fs->scores[s];
  const uint32_t stayed = static_cast<uint32_t>(fs->frame - fs->entryFrames[s]);
  if ((fs->flags & SEARCH_FINAL_SHORT_PENALTY) && stayed < model.minFrames)
    h += int32_t(model.minFrames - stayed) * fs->shortPenalty;
  return h;
}

bool finalReady(const FastSearch* fs, uint32_t s) {
  // A state entered on the last frame carries the next frame as its entry frame.
  return fs->entryFrames[s] <= fs->frame && fs->scores[s] != kMissing;
}

// Duration adjustment; false when the spot is to be dropped.
bool adjustDuration(FastSearch* fs, ResultSeglist** levels, uint16_t weight, int mode) {
  ResultSeglist* words = levels[0];
  if (fs->search->durationWeightCount != 0 && (fs->resultFlags & RESULT_PHONES) && levels[1] != nullptr) {
    const Names* names = fs->names.empty() ? nullptr : fs->names[0];
    // The duration score is 0 for a perfect fit and falls as the phones deviate, so it lowers the
    // path score in proportion to the weight. A weight of 1024 and a duration score of -300 take
    // off 150, turning 500 into 350.
    const int32_t duration = durationScore(levels[1], names, static_cast<int>(fs->search->framePeriodMs));
    words->durScore = levels[1]->totalScore -
                      static_cast<int32_t>(std::floor(double(weight) * double(-duration) / 2048.0));
    // A negative adjusted score drops the spot unless mode bit 2 admits negative scores.
    return words->durScore >= 0 || (mode & 2);
  }
  words->durScore = words->totalScore;
  return true;
}

// The pointers refer to levels still owned by the search, which later calls reuse. A caller that
// keeps a result needs resultSeglistClone.
void handOut(FastSearch* fs, ResultSeglist** levels, ResultSeglist** wordOut, ResultSeglist** phoneOut,
             ResultSeglist** stateOut) {
  if (wordOut) *wordOut = levels[0];
  if (phoneOut) *phoneOut = (fs->resultFlags & RESULT_PHONES) ? levels[1] : nullptr;
  if (stateOut) *stateOut = (fs->resultFlags & RESULT_STATE_LEVEL) ? levels[2] : nullptr;
}

// Translates the two special settings into a frame count: no delay is 0 and anticipation waits at
// least one frame.
uint16_t delayOf(const FastSearch* fs) {
  if (fs->delayFrames == FAST_SEARCH_DELAY_NONE) return 0;
  if (fs->delayFrames == FAST_SEARCH_DELAY_ANTICIPATE) return 1;
  return fs->delayFrames;
}

bool onStatePath(const ResultSeglist* states, uint32_t s) {
  for (uint32_t j = 0; states != nullptr && j < states->count; ++j)
    if (states->stateNumbers[j] == s) return true;
  return false;
}

// Anticipation: a competitor that may still overtake the spot keeps it waiting.
bool anticipationHolds(const FastSearch* fs) {
  const ResultSeglist* states = fs->levels[2];
  if (fs->anticipation.empty() || states == nullptr || states->count == 0) return false;
  const uint32_t last = states->stateNumbers[states->count - 1];
  if (last >= fs->search->stateCount) return false;
  // Anticipation values are added to both sides, so paths in different states can be compared, and
  // a margin of 100 favours waiting. A spot at 900 with anticipation 50 sets the target to 850,
  // and a competitor at 800 with 60 reaches it. States on the spot's own path are not competitors.
  const int32_t target = fs->levels[0]->totalScore + fs->anticipation[last] - 100;
  for (uint32_t i = 0; i < fs->search->stateCount; ++i) {
    if (!finalReady(fs, i) || onStatePath(states, i)) continue;
    if (int32_t{fs->scores[i]} + fs->anticipation[i] >= target) return true;
  }
  return false;
}

// Compares the texts up to the first slash, so "lamp/1" and "lamp/2" count as variants of one
// word.
bool sameLeadWord(const ResultSeglist* a, const ResultSeglist* b) {
  if (a->count == 0 || b->count == 0) return false;
  const char* x = a->labels[0];
  const char* y = b->labels[0];
  const size_t lx = std::strcspn(x, "/"), ly = std::strcspn(y, "/");
  return lx == ly && std::strncmp(x, y, lx) == 0;
}

// On entry bestScore is an exclusive upper bound. On return it holds the highest qualifying final
// score, or is unchanged if there was none, whether or not a spot is reported. Mode bit 1 ends all
// waiting at once, and bit 2 admits negative scores.
int spotVerified(FastSearch* fs, int32_t* bestScore, int mode, ResultSeglist** wordOut,
                 ResultSeglist** phoneOut, ResultSeglist** stateOut) {
  const SearchModel* m = fs->search;
  const int32_t minimum = (mode & 2) ? -32767 : 0;
  const int32_t bound = *bestScore;
  int32_t seen = std::numeric_limits<int32_t>::min();
  // The wait of one final: its delay plus one; "no delay" (0xffff) waits one frame like the
  // path without verification instead of wrapping to zero.
  const uint16_t hold = fs->delayFrames == FAST_SEARCH_DELAY_NONE ? 1 : static_cast<uint16_t>(delayOf(fs) + 1);
  for (uint16_t f = 0; f < m->finalCount; ++f) {
    const uint32_t s = m->finalStates[f];
    ResultSeglist** held = &fs->finalLevels[f * RESULT_LEVELS];
    if (!finalReady(fs, s)) continue;
    const int32_t h = finalScore(fs, s);
    if (h <= minimum || h >= bound) continue;
    seen = std::max(seen, h);
    // A waiting spot gives way just to a strictly higher score from the same final state.
    if (fs->finalHold[f] != 0 && h <= held[0]->totalScore) continue;
    // Mean verification score in 1/32 units: a sum of 90 over 4 counts gives 720.
    const int32_t v = fs->svCounts[s] ? fs->svSums[s] * 32 / fs->svCounts[s] : kSvNone;
    if (!buildSpot(fs, s, h, v, fs->candidateLevels)) continue;
    int64_t begin, end;
    spotExtent(fs, fs->candidateLevels, &begin, &end);
    // A spot must begin after the last reported one ended, unless the delay is set to 0.
    if (!(fs->lastEnd < 0 || begin > fs->lastEnd || fs->delayFrames == 0)) continue;
    const uint16_t weight = m->durationWeightCount ? m->durationWeights[f] : 0;
    // Dropping the newer, better-scoring trace also cancels the spot this final state was holding.
    if (!adjustDuration(fs, fs->candidateLevels, weight, mode)) {
      fs->finalHold[f] = 0;
      continue;
    }
    fs->candidateLevels[0]->probability = -1;
    // The swap hands over the new spot without copying, and the previous held set becomes scratch
    // space for the next candidate.
    for (int k = 0; k < RESULT_LEVELS; ++k) std::swap(held[k], fs->candidateLevels[k]);
    fs->finalHold[f] = static_cast<uint16_t>(hold + 1);  // counted down once below
    fs->finalEnds[f] = static_cast<int32_t>(end);
  }
  if (seen != std::numeric_limits<int32_t>::min()) *bestScore = seen;
  bool counting = false;
  // A counter of 0 means nothing is held and 1 means ready. Ready spots stay at 1 until no other
  // is still counting, so all of them compete together. With a delay of 3 the counter is set to 5,
  // drops to 4 in this call and reaches 1 three calls later.
  for (uint16_t f = 0; f < m->finalCount; ++f) {
    uint16_t& h = fs->finalHold[f];
    if (h == 0) continue;
    if (mode & 1) h = 1;
    else if (h > 1) --h;
    counting = counting || h > 1;
  }
  if (counting) return 0;
  int winner = -1;
  for (uint16_t f = 0; f < m->finalCount; ++f) {
    if (fs->finalHold[f] != 1) continue;
    if (winner < 0) {
      winner = f;
      continue;
    }
    const ResultSeglist* a = fs->finalLevels[winner * RESULT_LEVELS];
    const ResultSeglist* b = fs->finalLevels[f * RESULT_LEVELS];
    bool challengerWins;
    // Verification scores decide between different words. Variants of one word, or a pair in which
    // either score is negative or missing, are compared by duration-adjusted score. Ties go to the
    // later final state, and each loser is discarded for good.
    if (sameLeadWord(a, b) || a->svScore < 0 || b->svScore < 0)
      challengerWins = b->durScore >= a->durScore;
    else
      challengerWins = b->svScore >= a->svScore;
    const int loser = challengerWins ? winner : f;
    fs->finalHold[loser] = 0;
    if (challengerWins) winner = f;
  }
  if (winner < 0) return 0;
  fs->finalHold[winner] = 0;
  ResultSeglist** levels = &fs->finalLevels[winner * RESULT_LEVELS];
  // This must come after the contest, where the missing score had to be recognisable as negative.
  if (levels[0]->svScore == kSvNone) levels[0]->svScore = 8192;
  handOut(fs, levels, wordOut, phoneOut, stateOut);
  fs->lastEnd = fs->finalEnds[winner];
  return 1;
}

}  // namespace

namespace wwsearch {

ResultSeglist* levelNew(uint32_t capacity) {
  auto* level = static_cast<ResultSeglist*>(memAlloc(sizeof(ResultSeglist)));
  std::memset(level, 0, sizeof(ResultSeglist));
  level->probability = -1;
  level->svScore = kSvNone;
  level->ownsLabels = 2;
  levelReserve(level, capacity);
  return level;
}

// Grows the arrays and keeps their contents, but never shrinks them. Even a count of 0 gets one
// slot, so the arrays exist afterwards.
void levelReserve(ResultSeglist* level, uint32_t count) {
  if (count <= level->capacity && level->begins != nullptr) return;
  const uint32_t capacity = std::max<uint32_t>(count, 1);
  level->begins = static_cast<uint16_t*>(memRealloc(level->begins, sizeof(uint16_t) * capacity));
  level->ends = static_cast<uint16_t*>(memRealloc(level->ends, sizeof(uint16_t) * capacity));
  level->segmentScores = static_cast<int32_t*>(memRealloc(level->segmentScores, sizeof(int32_t) * capacity));
  level->stateNumbers = static_cast<uint16_t*>(memRealloc(level->stateNumbers, sizeof(uint16_t) * capacity));
  level->ids = static_cast<uint16_t*>(memRealloc(level->ids, sizeof(uint16_t) * capacity));
  level->labels = static_cast<const char**>(memRealloc(level->labels, sizeof(char*) * capacity));
  // New slots start with null labels, so freeing or relabelling the level does not meet
  // uninitialised pointers.
  for (uint32_t k = level->capacity; k < capacity; ++k) {
    level->begins[k] = level->ends[k] = level->stateNumbers[k] = level->ids[k] = 0;
    level->segmentScores[k] = 0;
    level->labels[k] = nullptr;
  }
  level->capacity = capacity;
}

void levelsFree(ResultSeglist** levels) {
  for (int k = 0; k < RESULT_LEVELS; ++k) {
    resultSeglistFree(levels[k]);
    levels[k] = nullptr;
  }
}

// Creates missing levels for words, phones and states. The fourth slot is left alone.
void levelsAlloc(FastSearch* fs, ResultSeglist** levels) {
  for (int k = 0; k < 3; ++k) {
    if (levels[k] == nullptr) levels[k] = levelNew(fs->levelCapacities[k]);
    levels[k]->count = fs->levelCapacities[k];
  }
}

// Earliest frame number still used by a current, candidate or held level, or 0xffff when there is
// none. The minimum of count and capacity keeps the reads inside the arrays.
uint16_t levelsMinFrame(const FastSearch* fs) {
  uint16_t lowest = 0xffff;
  auto visit = [&lowest](ResultSeglist* const* levels) {
    for (int k = 0; k < RESULT_LEVELS; ++k) {
      const ResultSeglist* level = levels[k];
      for (uint32_t j = 0; level != nullptr && j < std::min(level->count, level->capacity); ++j)
        lowest = std::min({lowest, level->begins[j], level->ends[j]});
    }
  };
  visit(fs->levels);
  visit(fs->candidateLevels);
  for (size_t k = 0; k < fs->finalLevels.size; k += RESULT_LEVELS) visit(&fs->finalLevels.data[k]);
  return lowest;
}

// Covers the same levels as levelsMinFrame but all slots up to capacity, stopping at 0 instead of
// wrapping. Absolute positions are preserved if frameBase rises by the same amount.
void levelsShiftFrames(FastSearch* fs, uint16_t by) {
  auto drop = [by](uint16_t& value) { value = value > by ? static_cast<uint16_t>(value - by) : 0; };
  auto visit = [&drop](ResultSeglist** levels) {
    for (int k = 0; k < RESULT_LEVELS; ++k) {
      ResultSeglist* level = levels[k];
      for (uint32_t j = 0; level != nullptr && j < level->capacity; ++j) {
        drop(level->begins[j]);
        drop(level->ends[j]);
      }
    }
  };
  visit(fs->levels);
  visit(fs->candidateLevels);
  for (size_t k = 0; k < fs->finalLevels.size; k += RESULT_LEVELS) visit(&fs->finalLevels.data[k]);
}

}  // namespace wwsearch

extern "C" {

// Makes an independent deep copy, including the label texts, so it stays valid after the search
// reuses its levels. A null level gives null.
ResultSeglist* resultSeglistClone(const ResultSeglist* level) {
  if (level == nullptr) return nullptr;
  ResultSeglist* copy = levelNew(level->count);
  const uint32_t n = level->count;
  const uint32_t capacity = copy->capacity;
  // Copies just the fields laid out before begins. The array pointers must stay behind that member
  // in the struct, or the copy would share the source's arrays. Ownership and capacity are set
  // again below to describe the copy.
  std::memcpy(copy, level, offsetof(ResultSeglist, begins));
  std::memcpy(copy->begins, level->begins, sizeof(uint16_t) * n);
  std::memcpy(copy->ends, level->ends, sizeof(uint16_t) * n);
  std::memcpy(copy->segmentScores, level->segmentScores, sizeof(int32_t) * n);
  std::memcpy(copy->stateNumbers, level->stateNumbers, sizeof(uint16_t) * n);
  std::memcpy(copy->ids, level->ids, sizeof(uint16_t) * n);
  for (uint32_t j = 0; j < n; ++j) copy->labels[j] = level->labels[j] ? copyText(level->labels[j]) : nullptr;
  copy->ownsLabels = 1;
  copy->capacity = capacity;
  return copy;
}

void resultSeglistFree(ResultSeglist* level) {
  if (level == nullptr) return;
  levelFreeLabels(level);
  memFree(level->begins);
  memFree(level->ends);
  memFree(level->segmentScores);
  memFree(level->stateNumbers);
  memFree(level->ids);
  memFree(level->labels);
  memFree(level);
}

// Zeroing makes the four level pointers null, so a result that was only partly filled can still be
// destroyed.
static void* decoderResultInit(void* payload, size_t size) {
  std::memset(payload, 0, size);
  return payload;
}

// The result owns its levels. Levels handed out by fastSearchSpotResult belong to the search and
// must be cloned before being stored here.
static void decoderResultDestroy(void* payload) {
  auto* result = static_cast<DataFlowDecoderResult*>(payload);
  resultSeglistFree(result->phrase);
  resultSeglistFree(result->word);
  resultSeglistFree(result->phone);
  resultSeglistFree(result->state);
}

static const RcType kDecoderResultType = {DECODER_RESULT_TYPE, decoderResultInit, nullptr,
                                          decoderResultDestroy};

DataFlowDecoderResult* decoderResultNew(void) {
  return static_cast<DataFlowDecoderResult*>(rcAlloc(sizeof(DataFlowDecoderResult), &kDecoderResultType));
}

// Returns 1 when a spot is handed out and 0 while waiting or when there is none. bestScore is an
// exclusive upper bound on entry and becomes the top final score below it, even if that final
// state is rejected later.
int fastSearchSpotResult(FastSearch* fs, int32_t* bestScore, int mode, ResultSeglist** wordOut,
                         ResultSeglist** phoneOut, ResultSeglist** stateOut) {
  if (fs == nullptr || bestScore == nullptr || !fs->hasLevels()) return 0;
  if (fs->verifying()) return spotVerified(fs, bestScore, mode, wordOut, phoneOut, stateOut);
  const SearchModel* m = fs->search;
  const int32_t minimum = (mode & 2) ? -32767 : 0;
  const int32_t bound = *bestScore;
  // The best final ranked after (`score`, `after`): a lower score, or the same one on a later
  // final (ties keep the earlier final); -1 when none.
  auto nextFinal = [&](int32_t* score, int after) {
    // Repeated calls walk the final states in falling order of score: scores of 50, 70 and 70 give
    // finals 1, 2 and then 0. The index test keeps an equal score from being returned twice.
    const int32_t limit = *score;
    int chosen = -1;
    for (uint16_t f = 0; f < m->finalCount; ++f) {
      const uint32_t s = m->finalStates[f];
      if (!finalReady(fs, s)) continue;
      const int32_t h = finalScore(fs, s);
      if (h <= minimum || h > limit || (h == limit && f <= after)) continue;
      if (chosen < 0 || h > *score) {
        chosen = f;
        *score = h;
      }
    }
    return chosen;
  };
  // The limit in nextFinal is inclusive, hence one less than the bound. The smallest integer is
  // handled separately because subtracting from it would overflow.
  int32_t h = bound - 1;
  int candidate = bound == std::numeric_limits<int32_t>::min() ? -1 : nextFinal(&h, -1);
  if (candidate >= 0) *bestScore = h;
  // A final whose phones were not all heard gives way to the next one.
  if (m->searchFlags & SEARCH_PHONES_HEARD) {
    // The build that succeeds leaves its levels in candidateLevels, so the spot is not traced
    // again below.
    while (candidate >= 0 && !buildSpot(fs, m->finalStates[candidate], h, 8192, fs->candidateLevels))
      candidate = nextFinal(&h, candidate);
  }

  const uint16_t delay = delayOf(fs);
  // A waiting spot that scores at least as high as the newcomer keeps its place and counts down,
  // stopping at 1.
  if (fs->pendingFrames != 0 && (candidate < 0 || fs->levels[0]->totalScore >= h)) {
    if (fs->pendingFrames > 1) --fs->pendingFrames;
  } else if (candidate >= 0) {
    // Traced aside first: a candidate that is not taken leaves a waiting spot intact.
    const uint32_t s = m->finalStates[candidate];
    bool taken = false;
    int64_t begin = 0, end = 0;
    if ((m->searchFlags & SEARCH_PHONES_HEARD) || buildSpot(fs, s, h, 8192, fs->candidateLevels)) {
      spotExtent(fs, fs->candidateLevels, &begin, &end);
      // Overlap with the last reported spot is accepted only without a delay. Under mode bit 2 the
      // newcomer must then also beat the previous candidate.
      taken = fs->lastEnd < 0 || begin > fs->lastEnd || (delay == 0 && (!(mode & 2) || h > fs->candidateScore));
    }
    if (taken) {
      for (int k = 0; k < RESULT_LEVELS; ++k) std::swap(fs->levels[k], fs->candidateLevels[k]);
      fs->candidateScore = h;
      fs->candidateEnd = end;
      fs->candidateWeight = m->durationWeightCount ? m->durationWeights[candidate] : 0;
      // A better spot restarts the wait. With a delay of 3 this stores 4, and the spot is released
      // three calls later if nothing better arrives.
      fs->pendingFrames = static_cast<int16_t>(delay + 1);
    } else if (fs->pendingFrames > 1) {
      --fs->pendingFrames;
    }
  }
  if (fs->pendingFrames == 0) return 0;
  if (fs->pendingFrames > 1 && !(mode & 1)) return 0;
  // The counter stays at 1 here, so the competitor test is repeated on each call until it clears
  // or mode bit 1 forces the result.
  if (fs->delayFrames == FAST_SEARCH_DELAY_ANTICIPATE && !(mode & 1) && anticipationHolds(fs)) return 0;
  // Cleared before the checks below, so a spot they drop is not tried again.
  fs->pendingFrames = 0;

  if (!adjustDuration(fs, fs->levels, fs->candidateWeight, mode)) return 0;
  // Without a delay, overlapping spots pass the earlier test, so repeats are held back here by
  // word.
  if (fs->delayFrames == FAST_SEARCH_DELAY_NONE) {
    const ResultSeglist* words = fs->levels[0];
    const uint16_t w = words->count ? words->ids[words->count - 1] : 0xffff;
    // A lead-in label (0xffff) belongs to no word and holds nothing off.
    if (w < m->wordCount) {
      const uint16_t g = m->wordGroupCount ? m->wordGroups[w] : w;
      const uint32_t now = fs->frameBase + fs->frame;
      // Capped: a stored frame period may be tiny enough to overflow the frame count.
      const double holdFrames = std::min(kHoldOffMs / static_cast<double>(m->framePeriodMs), double{1u << 30});
      const uint32_t until = now + static_cast<uint32_t>(holdFrames);
      // Just the word that stands for its own group is reported, and only after its hold has
      // expired. Another spot of the group is swallowed and extends the hold. At 10 ms per frame,
      // a report at frame 1000 holds until 1030, and a repeat at 1020 moves that to 1050.
      if (g == w && fs->holdUntil[w] < now) {
        fs->holdUntil[w] = until;
      } else {
        fs->holdUntil[g] = until;
        return 0;
      }
    }
  }
  handOut(fs, fs->levels, wordOut, phoneOut, stateOut);
  fs->lastEnd = fs->candidateEnd;
  fs->levels[0]->probability =
      (m->searchFlags & SEARCH_PROBABILITY) ? spotProbability(m, fs->levels[0]->durScore) : -1;
  return 1;
}

// Reports the best complete word path at the current frame. A negative score on entry asks for the
// best path strictly below it, so feeding back the returned score steps through the alternatives.
// The returned levels own their labels and are released with resultSeglistFree.
uint32_t fastSearchWordResult(FastSearch* fs, ResultSeglist** wordOut, ResultSeglist** phoneOut,
                              ResultSeglist** stateOut, int32_t* score, int32_t* ratioOut, int mode) {
  if (wordOut) *wordOut = nullptr;
  if (phoneOut) *phoneOut = nullptr;
  if (stateOut) *stateOut = nullptr;
  if (fs == nullptr || score == nullptr) return 0;
  const SearchModel* m = fs->search;
  const int32_t cumulative = cumulativeBefore(fs, fs->frame);
  const int32_t given = *score;
  // The caller's score is absolute while the state scores are relative, so the cumulative part
  // comes off the bound.
  const int32_t bound = given < 0 ? given - cumulative : 2048;
  int chosen = -1;
  int32_t best = 0;
  for (uint16_t f = 0; f < m->finalCount; ++f) {
    const uint32_t s = m->finalStates[f];
    int32_t word, phone;
    lastMarkers(m, s, &word, &phone);
    // A final state without a word marker would give an empty word level.
    if (word < 0 || !finalReady(fs, s)) continue;
    const int32_t w = finalScore(fs, s);
    if (w >= bound) continue;
    // Ties go to the later final state, unlike in fastSearchSpotResult.
    if (chosen < 0 || w >= best) {
      chosen = f;
      best = w;
    }
  }
  if (chosen < 0) {
    *score = cumulative - 30000;
    return 0;
  }
  const uint32_t s = m->finalStates[chosen];
  *score = cumulative + best;
  const bool phones = (fs->resultFlags & RESULT_PHONES) && phoneOut != nullptr;
  const bool states = (fs->resultFlags & RESULT_STATES) && stateOut != nullptr;
  ResultSeglist* levels[RESULT_LEVELS] = {levelNew(1), phones ? levelNew(1) : nullptr, states ? levelNew(1) : nullptr, nullptr};
  traceBack(fs, s, fs->scores[s], levels, phones, states);
  labelLevels(fs, levels, true);
  // Marks the path as used: 2049 lies above the default bound of 2048, so another call with a
  // score of 0 can move on to the next one. This changes the search's own score and must follow
  // traceBack, which reads it.
  if (given == 0) fs->scores[s] = 2049;

  int64_t reference = 0;
  for (uint32_t k = 0; k < fs->frame && k < fs->referenceScores.size; ++k) reference += fs->referenceScores[k];
  // The reference is expressed as a fraction of the path score, with 4096 for equality: -900
  // against -1200 gives 3072. The output is left untouched when the search is not anchored or the
  // score is 0.
  if (ratioOut != nullptr && fs->anchored() && *score != 0)
    *ratioOut = static_cast<int32_t>(reference * 4096 / *score);
  auto referenceOver = [fs](const ResultSeglist* level, uint32_t j) {
    int64_t sum = 0;
    for (uint32_t k = level->begins[j]; k < level->ends[j] && k < fs->referenceScores.size; ++k) sum += fs->referenceScores[k];
    return sum;
  };
  for (int k = 0; k < 2 && (mode == 1 || mode == 2); ++k) {
    ResultSeglist* level = levels[k];
    for (uint32_t j = 0; level != nullptr && j < level->count; ++j) {
      const int64_t sum = referenceOver(level, j);
      int32_t& segment = level->segmentScores[j];
      // Mode 1 relabels a word or phone as garbage when the reference scored higher over the same
      // frames, and gives it the reference's score. Segments with empty labels are left alone.
      if (mode == 1 && level->labels[j][0] != '\0' && segment < sum) {
        segment = static_cast<int32_t>(sum);
        memFree(const_cast<char*>(level->labels[j]));
        level->labels[j] = copyText(k == 0 ? kGarbageWord : kGarbagePhone);
      } else if (mode == 2 && segment != 0) {
        // Mode 2 replaces the score by the same 4096-based ratio for this segment. A zero score is
        // kept, since it cannot be divided by.
        segment = static_cast<int32_t>(sum * 4096 / segment);
      }
    }
  }
  if (wordOut) *wordOut = levels[0]; else resultSeglistFree(levels[0]);
  if (phoneOut) *phoneOut = levels[1];
  if (stateOut) *stateOut = levels[2];
  return levels[0]->count;
}

// Converts segment scores relative to garbage into plain ones by adding the garbage score back for
// each frame and removing the word's entry score. It returns 0, or a different negative code for
// each step that fails, before any score is changed. Totals are not adjusted.
int normalizeScores(FastSearch* fs, ResultSeglist** levels) {
  const SearchModel* m = fs->search;
  const ResultSeglist* words = levels != nullptr ? levels[0] : nullptr;
  if (words == nullptr || words->count == 0) {
    std::fputs(kNoWordStamp, stdout);
    return -1;
  }
  // The last word identifies the phrase, because a lead-in segment may still stand before it.
  const char* last = words->labels[words->count - 1];
  uint32_t w = m->wordCount;
  for (uint16_t k = 0; k < m->wordCount && w == m->wordCount; ++k)
    if (std::strcmp(searchLabel(m, k), last) == 0) w = k;
  // The entry score is per start state; a word without one cannot be normalised.
  if (w == m->wordCount || fs->entryScores.empty() || w >= fs->entryScores.size) {
    std::printf(kNoWordInMarkup, last);
    return -2;
  }
  const int32_t a = fs->entryScores[w];
  // Finds the first state whose successors include this word's marker, which is where the word
  // ends.
  uint32_t state = m->stateCount;
  for (uint32_t i = 0; i < m->stateCount && state == m->stateCount; ++i) {
    if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) continue;
    const uint32_t begin = successorBegin(m, i);
    for (uint32_t k = 0; k < m->successorCount[i]; ++k)
      if (m->transitions[begin + k] == m->stateCount + w) state = i;
  }
  if (state == m->stateCount) {
    std::printf(kNoWordInSegments, last);
    return -3;
  }
  // Walks back through the word for its garbage score, with 0x7fff meaning none is set. All states
  // that carry one must agree, as a single value is applied to every segment. The step limit ends
  // the walk if the predecessors form a loop.
  int32_t h = 0x7fff;
  for (uint32_t steps = 0; state < m->stateCount && steps <= m->stateCount; ++steps) {
    const int16_t g = modelOf(m, state).garbageScore;
    if (g != 0x7fff) {
      if (h != 0x7fff && g != h) {
        std::fputs(kGarbageChanges, stdout);
        return -4;
      }
      h = g;
    }
    // An implicit predecessor is the state numbered one higher. Of an explicit list only the first
    // entry is followed.
    if (m->predecessorCount[state] == SEARCH_LIST_IMPLICIT) state = state + 1;
    else if (m->predecessorCount[state] == 0) break;
    else state = m->transitions[m->transitionIndex[state] & SEARCH_TRANSITION_START_MASK];
  }
  if (h == 0x7fff) {
    std::fputs(kNoGarbage, stdout);
    return -5;
  }
  for (int k = 0; k < RESULT_LEVELS; ++k) {
    ResultSeglist* level = levels[k];
    for (uint32_t j = 0; level != nullptr && j < level->count; ++j) {
      if (level->ends[j] == level->begins[j]) continue;
      // A segment of -40 over 12 frames with a garbage score of 5 becomes 20. As the first
      // segment, with an entry score of 8, it becomes 12. Results are limited to the 16-bit range.
      double value = double(level->segmentScores[j]) + double(h) * (int(level->ends[j]) - int(level->begins[j]));
      if (j == 0) value -= a;
      value = std::round(value);
      level->segmentScores[j] = static_cast<int32_t>(std::clamp(value, -32768.0, 32767.0));
    }
  }
  return 0;
}

// Integer square root, rounded down. The loops correct the floating-point estimate, which can be
// off for large values.
static uint64_t isqrt(uint64_t value) {
  uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<double>(value)));
  while (root * root > value) --root;
  while ((root + 1) * (root + 1) <= value) ++root;
  return root;
}

// Rates how evenly the phones keep to their expected lengths, given the frame period p in
// milliseconds. Results run from 0, a perfect fit, down to -8191, which also marks unusable input
// such as no phones, more than 127, or a period outside 1 to 32. The phone ids must be those
// written by labelLevels.
int32_t durationScore(const ResultSeglist* phones, const Names* names, int p) {
  constexpr int32_t kUnusable = -8191;
  if (phones == nullptr || names == nullptr || phones->count == 0 || phones->count > 127 || p > 32 || p <= 0)
    return kUnusable;
  struct Limits { uint64_t minMs, maxMs; };
  // Pauses, unknown ids and limits that leave no range are left out of both the overall tempo and
  // the score.
  auto limitsOf = [names](uint16_t id, Limits* out) {
    if (id < names->unitCount) {
      if (id == names->pauseUnit) return false;
      *out = {names->units[id].minDurationMs, names->units[id].maxDurationMs};
    } else if (id - names->unitCount < names->categoryCount) {
      const NamesCategory& c = names->categories[id - names->unitCount];
      if (c.unit == names->pauseUnit) return false;
      *out = {c.minDurationMs, c.maxDurationMs};
    } else {
      return false;
    }
    return out->minMs < out->maxMs;
  };
  // The expected length of a segment: the geometric mean of its limits, x 64.
  auto expected = [p](const Limits& l) { return isqrt(l.maxMs * std::max<uint64_t>(l.minMs, p) * 4096); };
  // First pass: total frames spoken and total expected length. Limits of 40 and 160 ms give an
  // expected 80 ms, stored as 5120.
  uint64_t e = 0, sum = 0;
  for (uint32_t j = 0; j < phones->count; ++j) {
    Limits l;
    if (!limitsOf(phones->ids[j], &l)) continue;
    e += uint64_t(phones->ends[j] - phones->begins[j] > 0 ? phones->ends[j] - phones->begins[j] : 0);
    sum += expected(l);
  }
  if (e >= 524288) return kUnusable;
  // Both totals are now in milliseconds and are halved together, which keeps their ratio while
  // bounding the size.
  uint64_t F = (sum + 32) / 64, E = e * p;
  while (E > 4095) E /= 2, F /= 2;
  if (F == 0) return kUnusable;
  // Overall tempo with 128 as normal: 240 ms spoken against 160 expected gives 192. Scaling by it
  // means a uniformly slow or fast speaker is not penalised.
  const uint64_t rate = (E * 128 + F / 2) / F;
  int64_t total = 0;
  int64_t k = 0;
  for (uint32_t j = 0; j < phones->count; ++j) {
    Limits l;
    if (!limitsOf(phones->ids[j], &l)) continue;
    const int64_t length = phones->ends[j] > phones->begins[j] ? phones->ends[j] - phones->begins[j] : 0;
    // Expected and actual length on one scale of 1024 per millisecond. An expected 80 ms at tempo
    // 192 gives 122880, the same as 12 frames of 10 ms.
    uint64_t r = expected(l) / 8 * rate;
    uint64_t v = uint64_t(p) * uint64_t(length) * 1024;
    // Only the ratio matters from here on, so both values are halved together until they are
    // small.
    if (r > 4095 || v > 4094) {
      while (r >= 8192 || v >= 8192) r /= 2, v /= 2;
      r /= 2, v /= 2;
    }
    // The expected length has vanished beside the actual one, so no ratio can be formed. The
    // positive result stands apart from the regular ones.
    if (r == 0) return 1;
    // 1242 is lnQ(128) to within one, so b is about 256 times the logarithm of actual over
    // expected length. Twice the expected length gives 177 and adds 1958 to the total. Too long
    // and too short count alike because b is squared.
    const int64_t b = lnQ(static_cast<uint32_t>((v * 128 + r / 2) / r)) - 1242;
    total += b * b / 16;
    ++k;
  }
  if (k == 0) return kUnusable;
  const int64_t result = -total / (2 * k);
  return result < kUnusable ? kUnusable : static_cast<int32_t>(result);
}

// Approximates 256 times the natural logarithm with integers. The argument is scaled by 32 and
// divided down towards 32, while each step adds 256 times the logarithm of its divisor, such as
// 355 for 4 and 177 for 2. An input of 1 gives 0, and an input of 0 gives -256 instead of failing.
int32_t lnQ(uint32_t v) {
  int64_t x = int64_t{v} * 32;
  int32_t a, b;
  if (x >= 32768) x /= 512, a = 1597, b = 2484;
  else a = 0, b = 887;
  if (x >= 1024) x /= 32, a = b;
  if (x > 255) x /= 4, a += 355;
  if (x > 127) x /= 4, a += 354;
  else if (x > 63) x /= 2, a += 177;
  // The finer steps multiply by 3/4 or 7/8, adding 74 or 34, to bring the rest near 32.
  if (x > 48) x -= x / 4, a += 74;
  if (x > 40) x -= x / 8, a += 34;
  if (x > 37) x -= x / 8, a += 34;
  // Close to 32 the logarithm is almost linear, so the remainder contributes 8 per unit.
  return a + static_cast<int32_t>((x - 32) * 8);
}

// Probability, scaled to 32000, that a spot with score s is a real keyword. Keyword scores are
// modelled by a normal distribution and the others by an exponential one, weighted by the prior.
// Equal weighted densities give 16000. Without usable model parameters the result is 0.
int32_t spotProbability(const SearchModel* search, int32_t s) {
  if (search == nullptr || search->nonKeywordMean == 0 || search->keywordDeviation == 0) return 0;
  const double deviation = search->keywordDeviation, mean = search->keywordMean;
  const double prior = search->keywordPrior;
  // The constant is the square root of two pi, which normalises the bell curve.
  const double g = std::exp(-(s - mean) * (s - mean) / (2 * deviation * deviation)) /
                   (deviation * 2.5066282746310002) * prior;
  const double x = std::exp(-double(s) / search->nonKeywordMean) / search->nonKeywordMean;
  const double denominator = g + (1 - prior) * x;
  // Written as a negation so that it catches a value that is not a number as well as zero.
  if (!(denominator > 0)) return 0;
  const double value = g / denominator * 32000;
  return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

}  // extern "C"
