// The run-time state of the fast search, shared by the frame step and the result code.
#ifndef WWE_FAST_SEARCH_INTERNAL_H
#define WWE_FAST_SEARCH_INTERNAL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "wakeword/search/search_internal.h"

namespace wwsearch {

// An engine-heap array that keeps its capacity; never shrinks while in use.
template <typename T>
struct HeapArray {
  T* data = nullptr;
  size_t size = 0;
  HeapArray() = default;
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  ~HeapArray() { memFree(data); }
  void assign(size_t count, T value) {
    resize(count);
    for (size_t k = 0; k < count; ++k) data[k] = value;
  }
  void resize(size_t count) {
    if (count != size) data = static_cast<T*>(memRealloc(data, sizeof(T) * (count ? count : 1)));
    size = count;
  }
  void reset() {
    memFree(data);
    data = nullptr;
    size = 0;
  }
  bool empty() const { return size == 0; }
  T& operator[](size_t k) { return data[k]; }
  const T& operator[](size_t k) const { return data[k]; }
};

constexpr uint32_t kLinkNone = 0x0fffffffu;
constexpr uint32_t kLinkLevelShift = 28;
constexpr uint32_t kLinkFree = 0x80000000u;
constexpr uint16_t kInactive = 0xffff;
constexpr int16_t kMissing = -30000;

// Back-pointer nodes, reused in place by mark and collect. Nodes from `used` on have never
// been handed out since the last drop: they are free, and collection and renormalisation
// skip them, so a large pool costs per frame only what the search has used of it.
struct BackPointerPool {
  HeapArray<int16_t> label;
  HeapArray<int16_t> score;
  HeapArray<uint16_t> frame;
  HeapArray<uint32_t> link;  // previous node (bits 0-27), level (28-30), free mark (31)
  uint32_t capacity = 0;     // nodes the pool may hand out; the arrays may hold more
  uint32_t used = 0;
  uint32_t growStep = 100;
  uint32_t nextFree = 0;
  bool fixed = false;
};

}  // namespace wwsearch

struct FastSearch {
  const SearchModel* search = nullptr;
  wwsearch::HeapArray<const Names*> names;
  uint16_t flags = 0;
  int16_t targetActive = 0;
  int16_t maxBeam = 0;
  int16_t absFloor = 0;
  int16_t shortPenalty = 0;
  int16_t longPenalty = 0;
  uint16_t resultFlags = 0;
  uint16_t frame = 0;
  uint32_t frameBase = 0;
  int16_t beam = 0;
  int16_t bestScore = 0;
  uint16_t delayFrames = 0;
  wwsearch::HeapArray<int16_t> scores;
  wwsearch::HeapArray<uint16_t> entryFrames;
  wwsearch::HeapArray<uint32_t> links;
  wwsearch::HeapArray<int32_t> svSums;
  wwsearch::HeapArray<uint16_t> svCounts;
  wwsearch::HeapArray<int16_t> nextScores;
  wwsearch::HeapArray<uint16_t> nextEntryFrames;
  wwsearch::HeapArray<uint32_t> nextLinks;
  wwsearch::HeapArray<int32_t> nextSvSums;
  wwsearch::HeapArray<uint16_t> nextSvCounts;
  wwsearch::BackPointerPool pool;
  wwsearch::HeapArray<uint8_t> stateMask;
  wwsearch::HeapArray<int16_t> scoreVector;
  uint16_t vectorLength = 0;
  wwsearch::HeapArray<int16_t> entryScores;  // empty: anchored mode
  wwsearch::HeapArray<int32_t> startOf;      // per state: its index among the start states, or -1
  // Per state: the start state (its index) its token entered by, travelling with the token;
  // kept only under SEARCH_PHONES_HEARD, which takes that start's entry score off a spot.
  wwsearch::HeapArray<uint16_t> origins;
  wwsearch::HeapArray<uint16_t> nextOrigins;  // per loop state
  int16_t pendingFrames = 0;
  ResultSeglist* levels[RESULT_LEVELS] = {};
  ResultSeglist* candidateLevels[RESULT_LEVELS] = {};  // traced before a candidate is taken
  uint32_t levelCapacities[RESULT_LEVELS] = {};
  wwsearch::HeapArray<ResultSeglist*> finalLevels;  // finalCount x RESULT_LEVELS
  wwsearch::HeapArray<uint16_t> finalHold;
  wwsearch::HeapArray<int32_t> finalEnds;
  wwsearch::HeapArray<int16_t> referenceScores;
  wwsearch::HeapArray<int32_t> cumulativeBest;
  uint8_t parity = 0;
  uint64_t activeSum = 0;
  uint32_t activeMax = 0;
  uint32_t forcedPrunes = 0;
  wwsearch::HeapArray<uint32_t> holdUntil;
  wwsearch::HeapArray<int16_t> anticipation;
  int64_t lastEnd = -1;
  int64_t candidateEnd = 0;
  int32_t candidateScore = 0;
  uint16_t candidateWeight = 0;
  uint8_t normalize = 0;
  bool loops = false;  // loop states: no result levels
  bool legacyNoticePrinted = false;
  uint32_t frameStartNode = wwsearch::kLinkNone;  // start node of the current frame

  bool anchored() const { return entryScores.empty(); }
  bool hasLevels() const { return !anchored() && !loops; }
  bool verifying() const { return (flags & SEARCH_CAN_VERIFY) != 0; }
  bool isActive(uint32_t state) const { return entryFrames[state] <= frame; }
  // The entry score the token in `state` started with (continuous mode, origins kept).
  int16_t entryScoreOf(uint32_t state) const { return entryScores[origins[state]]; }
};

namespace wwsearch {

// Successor list of state i (its start in `transitions`; an implicit list is state i - 1).
inline uint32_t successorBegin(const SearchModel* m, uint32_t i) {
  const uint32_t start = m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
  return m->predecessorCount[i] == SEARCH_LIST_IMPLICIT ? start : start + m->predecessorCount[i];
}

inline const StateModel& modelOf(const SearchModel* m, uint32_t state) {
  return m->models[m->stateModel[state]];
}

inline int16_t clampScore(int64_t value) {
  return static_cast<int16_t>(value > 32767 ? 32767 : value < -32767 ? -32767 : value);
}

// Search scores of the beam and penalty settings, whatever a model stores: `value` x `factor`
// rounded and saturated to 16 bits (no number counts as 0), and the log of a probability in
// 1/32 units (one that is not positive gives the floor, -32768).
inline int16_t scaledScore(double value, double factor) {
  const double v = std::floor(value * factor + 0.5);
  return v != v ? 0 : static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}
inline int16_t logScore(float probability) {
  if (!(probability > 0.0f)) return -32768;
  const float v = std::floor(std::log(probability) * 32 + 0.5f);
  return clampScore(static_cast<int64_t>(std::clamp(v, -32768.0f, 32767.0f)));
}

// Result levels of the search (allocation, growth, trace-back); results.cpp.
ResultSeglist* levelNew(uint32_t capacity);
void levelReserve(ResultSeglist* level, uint32_t count);
void levelsFree(ResultSeglist** levels);
void levelsAlloc(FastSearch* fs, ResultSeglist** levels);
// Lowest frame kept in the result levels (0xffff when none), and the shift of all of them.
uint16_t levelsMinFrame(const FastSearch* fs);
void levelsShiftFrames(FastSearch* fs, uint16_t by);

}  // namespace wwsearch

#endif
