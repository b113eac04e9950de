// The fast search: token passing over a search model, one frame at a time, with 16-bit scores
// in 1/32 log units, an adaptive beam, duration penalties, speaker-verification sums and a
// back-pointer pool collected in place.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/wwe_search_handle.h"

using namespace wwsearch;

namespace {

constexpr const char* kCrcNull = "CRC = %u but names = NULL\n";
constexpr const char* kCrcDiffers = "%u != %u\n";
constexpr const char* kCrcMismatch = "CRC mismatch!\n";
constexpr const char* kLegacySv = "ERROR: nnsv SV not implemented for this block of legacy code\n";

constexpr uint16_t kMaxStaySinceEntry = 2000;   // frames a token may stay in one state
// Frame arithmetic uses frame + 1 as the entry frame of the next step, and 0xffff marks an
// inactive state. Shifting the counters at 0xfffe keeps that sum from ever producing the marker.
constexpr uint16_t kRenormaliseAt = 0xfffe;
constexpr uint16_t kMaxDelayFrames = 32766;      // keeps the signed wait counter valid
constexpr uint32_t kMaxPoolNodes = 1u << 22;     // bound on a stored pool size hint


// ---------------------------------------------------------------------------------------
// Back-pointer pool

// Sets the number of nodes the pool may hand out. The arrays grow geometrically underneath, so
// a pool that grows by `growStep` at a time does not copy itself over and over; nodes from
// `used` on are free without being written.
void poolResize(BackPointerPool& pool, uint32_t capacity) {
  // Capacity is the limit poolTake obeys, while the arrays underneath may be longer. With steps of
  // 100, going from 200 to 300 reserves 400 nodes, so the following step to 400 copies nothing.
  const size_t held = pool.link.size;
  if (capacity > held) {
    const size_t reserve = std::min<size_t>(std::max<size_t>(capacity, held * 2), size_t{kLinkNone});
    pool.label.resize(reserve);
    pool.score.resize(reserve);
    pool.frame.resize(reserve);
    pool.link.resize(reserve);
  }
  pool.capacity = capacity;
}

// Drops every node and the arrays (the pool restarts at one growth step).
void poolDrop(BackPointerPool& pool) {
  pool.label.reset();
  pool.score.reset();
  pool.frame.reset();
  pool.link.reset();
  pool.capacity = 0;
  pool.used = 0;
  pool.nextFree = 0;
}

// The free mark is one bit of the link, so the index of the previous node survives underneath and
// poolMarkChain can still walk the chain. Nodes from `used` on need no mark because poolTake
// treats them as free.
void poolMarkAllFree(BackPointerPool& pool) {
  for (uint32_t k = 0; k < pool.used; ++k) pool.link[k] |= kLinkFree;
}

// Marks the chain from `node` live; stops at a node that is live already (shared tails).
void poolMarkChain(BackPointerPool& pool, uint32_t node) {
  // Stopping at a live node is correct because the tail behind it was marked when that node was.
  // This holds once poolMarkAllFree has run first; the two together touch each used node a bounded
  // number of times.
  while (node != kLinkNone && (pool.link[node] & kLinkFree) != 0) {
    pool.link[node] &= ~kLinkFree;
    // kLinkNone doubles as the mask of the index bits, so this strips the level bits and leaves
    // the previous node, or the end marker.
    node = pool.link[node] & kLinkNone;
  }
}

// The mark phase of the collector. Roots are the chains of active states, those waiting in the
// next-frame copies of loop states, this frame's start node and `keep`, the chain a caller is
// extending but has not yet stored in a state. A chain reachable from none of these is handed out
// again.
void markLiveChains(FastSearch* fs, uint32_t keep) {
  BackPointerPool& pool = fs->pool;
  poolMarkAllFree(pool);
  for (uint32_t i = 0; i < fs->search->stateCount; ++i)
    if (fs->entryFrames[i] != kInactive) poolMarkChain(pool, fs->links[i]);
  for (uint32_t i = 0; i < fs->nextLinks.size; ++i)
    if (fs->nextEntryFrames[i] != kInactive) poolMarkChain(pool, fs->nextLinks[i]);
  poolMarkChain(pool, fs->frameStartNode);
  poolMarkChain(pool, keep);
  // Freed nodes can lie anywhere, so the next search for one begins at the bottom.
  pool.nextFree = 0;
}

// A search that resumes where the last one ended. With capacity 100 and nextFree 60 it tries nodes
// 60 to 99 first, then 0 to 59, and reports failure when all of them are live.
bool poolTake(BackPointerPool& pool, uint32_t* node) {
  for (uint32_t pass = 0; pass < 2; ++pass) {
    const uint32_t from = pass == 0 ? pool.nextFree : 0;
    const uint32_t to = pass == 0 ? pool.capacity : std::min(pool.nextFree, pool.capacity);
    for (uint32_t k = from; k < to; ++k) {
      if (k >= pool.used || (pool.link[k] & kLinkFree) != 0) {
        *node = k;
        pool.nextFree = k + 1;
        pool.used = std::max(pool.used, k + 1);
        return true;
      }
    }
  }
  return false;
}

// Grows a full pool by one step and hands out the first new node.
uint32_t poolGrowAndTake(BackPointerPool& pool) {
  // The old capacity is the index of the first node added, so it is free by construction and no
  // scan is needed.
  const uint32_t old = pool.capacity;
  poolResize(pool, std::min(pool.capacity + pool.growStep, kLinkNone));
  pool.nextFree = old + 1;
  pool.used = std::max(pool.used, old + 1);
  return old;
}

// The margin above which a state survives a forced prune; start states are never pruned.
int32_t pruneThreshold(const FastSearch* fs, uint32_t i) {
  // The strictest of the limits applies: the absolute floor, the beam below the best score, and
  // the state's own floor if the model has them. bestScore is that of the last finished frame,
  // since it is updated when a frame ends.
  int32_t threshold = std::max<int32_t>(fs->absFloor, fs->bestScore - fs->beam);
  if (fs->search->scoreFloorCount != 0) threshold = std::max<int32_t>(threshold, fs->search->scoreFloors[i]);
  return threshold;
}


// Loop states occupy the lowest indices, which is why the next-frame arrays hold loopStateCount
// entries and are indexed by the state number itself.
bool isLoopState(const FastSearch* fs, uint32_t i) { return i < fs->search->loopStateCount; }

// A loop state's new values wait in the next-frame copy until the frame ends, and that copy then
// replaces the current one: a state made pending or dropped during the frame must be written
// there too, or the end of the frame undoes it.
void makePending(FastSearch* fs, uint32_t i, uint16_t entry, int16_t score = kMissing) {
  // Pending means active with an entry frame that the sweep has not reached yet. The state holds
  // no chain and normally no score; it is there so that the sweep visits it and lets it pull a
  // token from a predecessor.
  fs->scores[i] = score;
  fs->entryFrames[i] = entry;
  fs->links[i] = kLinkNone;
  if (!fs->svSums.empty()) {
    fs->svSums[i] = 0;
    fs->svCounts[i] = 0;
  }
  if (isLoopState(fs, i)) {
    fs->nextScores[i] = score;
    fs->nextEntryFrames[i] = entry;
    fs->nextLinks[i] = kLinkNone;
    if (!fs->nextSvSums.empty()) fs->nextSvSums[i] = 0, fs->nextSvCounts[i] = 0;
  }
}

void deactivate(FastSearch* fs, uint32_t i) {
  fs->entryFrames[i] = kInactive;
  if (isLoopState(fs, i)) fs->nextEntryFrames[i] = kInactive;
}

// Inactive as the next frame will find it: a loop state already stepped this frame holds that
// in its next-frame copy (equal to the current one until it is stepped).
bool inactiveNext(const FastSearch* fs, uint32_t i) {
  return (isLoopState(fs, i) ? fs->nextEntryFrames[i] : fs->entryFrames[i]) == kInactive;
}

// The sweep steps active states and pulls tokens from predecessors, so a token can move on only if
// the states after it are awake by then. Successors that are active already keep their token. An
// implicit list stands for the single successor i - 1.
void makeSuccessorsPending(FastSearch* fs, uint32_t i, uint16_t entry, int16_t score = kMissing) {
  const SearchModel* m = fs->search;
  if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) {
    if (inactiveNext(fs, i - 1)) makePending(fs, i - 1, entry, score);
    return;
  }
  const uint32_t begin = successorBegin(m, i);
  for (uint32_t k = 0; k < m->successorCount[i]; ++k) {
    const uint32_t s = m->transitions[begin + k];
    // Entries from stateCount up in the same list are word and phone labels, not states, and must
    // not be used as state indices.
    if (s < m->stateCount && inactiveNext(fs, s)) makePending(fs, s, entry, score);
  }
}

// Mirror of the successor rule: an implicit list stands for the single predecessor i + 1.
// Otherwise the mask removes the flag bits that share the word with the start of the list.
template <typename Visit>
void forEachPredecessor(const SearchModel* m, uint32_t i, Visit visit) {
  if (m->predecessorCount[i] == SEARCH_LIST_IMPLICIT) {
    visit(i + 1);
    return;
  }
  const uint32_t begin = m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
  for (uint32_t k = 0; k < m->predecessorCount[i]; ++k) visit(m->transitions[begin + k]);
}

// One round of forced pruning: everything in the lower half of the active margins goes.
void forcePrune(FastSearch* fs) {
  const SearchModel* m = fs->search;
  int32_t low = std::numeric_limits<int32_t>::max(), high = std::numeric_limits<int32_t>::min();
  // Only states that hold a chain count: pending ones free nothing.
  auto holdsChain = [fs](uint32_t i) {
    // Start states are exempt through startOf, so the entry points of the search outlast a forced
    // prune.
    return fs->entryFrames[i] != kInactive && fs->links[i] != kLinkNone && fs->startOf[i] < 0;
  };
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    if (!holdsChain(i)) continue;
    const int32_t margin = fs->scores[i] - pruneThreshold(fs, i);
    low = std::min(low, margin);
    high = std::max(high, margin);
  }
  ++fs->forcedPrunes;
  // With no state holding a chain the limits keep their initial values, and there is nothing to
  // release.
  if (low > high) return;
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    if (!holdsChain(i)) continue;
    // The cut lies just above the middle of the margins. With margins from 10 to 50 it is 10 + 20
    // + 1 = 31, so a state at 30 goes. The added 1 guarantees progress: when all margins are
    // equal, all of these states go.
    const int32_t cut = pruneThreshold(fs, i) + low + (high - low) / 2 + 1;
    if (fs->scores[i] >= cut) continue;
    bool fed = false;
    // A state that loses its token but still has a predecessor above the cut stays pending, so
    // that this predecessor can feed it in the next frame. Either way its chain is released.
    forEachPredecessor(m, i, [&](uint32_t p) {
      fed = fed || (fs->entryFrames[p] != kInactive && fs->scores[p] >= cut);
    });
    if (fed)
      makePending(fs, i, static_cast<uint16_t>(fs->frame + 1));
    else
      deactivate(fs, i);
  }
}

// A free node; collects, then prunes by force, when the pool is full and may not grow.
uint32_t poolAlloc(FastSearch* fs, uint32_t keep) {
  // The remedies go from cheap to costly: a free node, growth, collection, and finally dropping
  // tokens. A growing pool stops at the second step until its index range is used up, so
  // collection and pruning here mainly concern fixed pools.
  BackPointerPool& pool = fs->pool;
  uint32_t node = 0;
  if (poolTake(pool, &node)) return node;
  if (!pool.fixed && pool.capacity + pool.growStep <= kLinkNone) return poolGrowAndTake(pool);
  markLiveChains(fs, keep);
  if (poolTake(pool, &node)) return node;
  // Each round at least halves the spread of the margins, so 33 rounds would exhaust any 32-bit
  // spread and 64 leave room to spare. Collection must follow each prune, because pruning drops
  // references but does not mark nodes free.
  for (int round = 0; round < 64; ++round) {
    forcePrune(fs);
    markLiveChains(fs, keep);
    if (poolTake(pool, &node)) return node;
  }
  // Every state is gone and the chain being extended alone fills the pool: grow after all
  // rather than lose the frame.
  return poolGrowAndTake(pool);
}

// More nodes than an acyclic model can ever hold at once: every active state's chain (at most
// one full path of `pathNodes`, all levels recorded) live at the last collection, plus what a
// frame adds (one state node and the source's markers per state, and the start node). A
// stored pool size above this only costs memory; below it, the pool behaves the same.
uint64_t usefulPoolNodes(const SearchModel* m, uint64_t pathNodes) {
  // For 50 states, paths of 20 nodes and one start state this gives 2 * 51 * 21 + 1 = 2143 nodes.
  return 2 * (uint64_t{m->stateCount} + 1) * (pathNodes + 1) + m->startCount;
}

// Passing `previous` to the allocator matters: the chain being extended may not belong to any
// state yet, and a collection during the allocation would otherwise hand out its nodes.
uint32_t newNode(FastSearch* fs, int16_t label, int16_t score, uint32_t level, uint32_t previous) {
  const uint32_t node = poolAlloc(fs, previous);
  BackPointerPool& pool = fs->pool;
  pool.label[node] = label;
  pool.score[node] = score;
  pool.frame[node] = fs->frame;
  // Previous index and level share one word. The free bit is left clear, so a new node counts as
  // live until the next collection.
  pool.link[node] = (previous & kLinkNone) | (level << kLinkLevelShift);
  return node;
}

// All tokens entering in one frame share one node, made on first demand. fastSearchFrame clears
// the field at the start of each frame, and markLiveChains treats it as a root because states to
// come in the same frame may still take it.
uint32_t frameStartNode(FastSearch* fs) {
  if (fs->frameStartNode == kLinkNone) fs->frameStartNode = newNode(fs, -1, 0, 0, kLinkNone);
  return fs->frameStartNode;
}

// The back-pointer a state takes when its token comes from `source`.
uint32_t linkFromSource(FastSearch* fs, uint32_t source) {
  const SearchModel* m = fs->search;
  const int16_t score = fs->scores[source];
  uint32_t link = fs->links[source];
  // The state node goes in before the labels on the way out, so reading the chain backwards meets
  // the labels first. Level 2 marks states, level 1 phones and level 0 words.
  if (fs->resultFlags & RESULT_STATES) {
    const int16_t label = (fs->resultFlags & RESULT_STATE_NUMBERS)
                              ? static_cast<int16_t>(source)
                              : static_cast<int16_t>(modelOf(m, source).outputIndex);
    link = newNode(fs, label, score, 2, link);
  }
  // An implicit list has a single successor and no room for labels, so nothing more can be
  // recorded.
  if (m->successorCount[source] == SEARCH_LIST_IMPLICIT) return link;
  const uint32_t begin = successorBegin(m, source);
  for (uint32_t k = 0; k < m->successorCount[source]; ++k) {
    const uint32_t entry = m->transitions[begin + k];
    // With 40 states and 3 words, entry 12 is a successor state and is skipped, entry 41 is label
    // 1, a word, and entry 45 is label 5, a phone. Phone labels keep the offset of the words in
    // the stored number.
    if (entry < m->stateCount) continue;
    const uint32_t label = entry - m->stateCount;
    const bool word = label < m->wordCount;
    if (!word && (fs->resultFlags & RESULT_PHONES) == 0) continue;
    link = newNode(fs, static_cast<int16_t>(label), score, word ? 0 : 1, link);
  }
  return link;
}

// ---------------------------------------------------------------------------------------
// Renormalisation of the 16-bit frame counters

void renormalise(FastSearch* fs) {
  // Moves all stored frame numbers down together, so that differences between the ones still in
  // use survive. The lowest number is taken over active states, live nodes and the result levels.
  const SearchModel* m = fs->search;
  uint32_t lowest = 0xffff;
  for (uint32_t i = 0; i < m->stateCount; ++i)
    if (fs->entryFrames[i] != kInactive) lowest = std::min<uint32_t>(lowest, fs->entryFrames[i]);
  for (uint32_t k = 0; k < fs->pool.used; ++k)
    if ((fs->pool.link[k] & kLinkFree) == 0) lowest = std::min<uint32_t>(lowest, fs->pool.frame[k]);
  lowest = std::min<uint32_t>(lowest, levelsMinFrame(fs));
  // At least half the range goes; never more than the frames counted, so that the absolute
  // frame stays continuous even when nothing is kept.
  const auto by = static_cast<uint16_t>(std::min<uint32_t>(std::max<uint32_t>(lowest, 0x7fff), fs->frame));
  // Saturating at 0 covers numbers older than the shift. At frame 65534 with a lowest number of
  // 60000, all move by 60000 and the frame becomes 5534; with a lowest number of 100 the shift is
  // 32767 and older numbers collapse to 0.
  auto drop = [by](uint16_t& value) { value = value > by ? static_cast<uint16_t>(value - by) : 0; };
  for (uint32_t i = 0; i < m->stateCount; ++i)
    if (fs->entryFrames[i] != kInactive) drop(fs->entryFrames[i]);
  for (uint32_t i = 0; i < fs->nextEntryFrames.size; ++i)
    if (fs->nextEntryFrames[i] != kInactive) drop(fs->nextEntryFrames[i]);
  for (uint32_t k = 0; k < fs->pool.used; ++k) drop(fs->pool.frame[k]);
  levelsShiftFrames(fs, by);
  // What the counter loses the base gains, so fastSearchAbsoluteFrame returns the same value
  // before and after.
  fs->frameBase += by;
  fs->frame = static_cast<uint16_t>(fs->frame - by);
}

// ---------------------------------------------------------------------------------------
// Speaker verification sums

void addVerification(FastSearch* fs, const StateModel& model, int32_t& sum, uint16_t& count) {
  // Adds one frame of verification evidence to a token's sum. A negative mode, or a search that
  // prunes before scoring, accumulates exponentials; otherwise a scaled linear score is used.
  const int32_t v = fs->scoreVector[model.svOutputIndex];
  const int16_t mode = fs->search->svMode;
  const bool legacy = (fs->flags & SEARCH_SCORE_BEFORE_PRUNE) == 0;
  if (mode < 0 || legacy) {
    if (mode >= 0 && !fs->legacyNoticePrinted) {
      std::fputs(kLegacySv, stdout);
      fs->legacyNoticePrinted = true;
    }
    const int32_t add = expQ(v) >> 4;
    // Near the limit of either counter the frame is left out of both, so the sum and the count
    // keep describing the same frames.
    if (sum <= std::numeric_limits<int32_t>::max() - add && count < 0xffff) {
      sum += add;
      ++count;
    }
    return;
  }
  // Values within the mode's dead zone count neither in the sum nor in the number of frames.
  // Beyond it, a value of 1000 adds (500 + 512) / 4 = 253 and one of -2000 adds (-1000 + 512) / 4
  // = -122, provided the mode is below 1000.
  if (std::abs(v) > mode && count < 0xffff) {
    sum = std::clamp(sum + (v / 2 + 512) / 4, -32767, 32767);
    ++count;
  }
}

// ---------------------------------------------------------------------------------------
// Beam adaptation

int16_t adaptBeam(const FastSearch* fs, uint32_t active) {
  // The ratio r of active states to the wanted number is in 1/4096, and q is the same ratio in
  // sixteenths. With 400 states and targetActive 1024 the target is 100, so 100 active states give
  // r = 4096 and q = 16. The floor of 1 avoids a division by zero.
  const int64_t target = std::max<int64_t>(1, int64_t{fs->targetActive} * fs->search->stateCount / 4096);
  const int64_t r = int64_t{active} * 4096 / target;
  const int64_t q = r / 256;
  const int64_t beam = fs->beam;
  int64_t next;
  // Too many active states narrow the beam, too few widen it. With a target of 100, 200 active
  // states scale it by about 0.9, 50 by 1.1, and 15 double it, while 100 leave it as it is. Near
  // the target the last two formulas change it by smaller steps.
  if (q > 80) next = beam / 2;
  else if (q > 32) next = beam * 3277 / 4096;
  else if (r > 5375) next = beam * 3686 / 4096;
  else if (r < 768) next = beam * 2;
  else if (r <= 2047) next = beam * 5 / 4;
  else if (r <= 3327) next = beam * 4506 / 4096;
  else if (r < 4352) next = q == 16 ? beam : beam / 2 + (beam * 32768 / q) / 4096;
  else next = beam * 131072 / (q + 16) / 4096;
  // The lower bound is 2.5 log units, as scores count in 1/32. It keeps repeated narrowing from
  // closing the beam altogether; maxBeam bounds repeated widening.
  if (next < 80) return 80;
  return static_cast<int16_t>(std::min<int64_t>(next, fs->maxBeam));
}

// Notes which outputs the states active for the coming frame will read. Pending states count as
// well, since they are stepped in that frame, so this has to run after the states have settled.
void markOutputs(FastSearch* fs) {
  const SearchModel* m = fs->search;
  std::memset(fs->stateMask.data, 0, fs->stateMask.size);
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    if (fs->entryFrames[i] == kInactive) continue;
    const uint16_t output = modelOf(m, i).outputIndex;
    fs->stateMask[output] = 1;
    // Such a model has a second half of outputs behind the first. With 103 outputs, output 5 also
    // marks 105, which is why the mask is allocated with at least twice outputCount entries.
    if (m->searchFlags & SEARCH_SV_MASK_HALF) fs->stateMask[output + m->outputCount - 3] = 1;
  }
}

// One step of 100 suffices because the check runs once per frame, before the frame's entry is
// written, and the frame number rises by one at a time.
void growReference(FastSearch* fs) {
  if (fs->frame < fs->referenceScores.size) return;
  const size_t size = fs->referenceScores.size + 100;
  fs->referenceScores.resize(size);
  fs->cumulativeBest.resize(size);
}

// ---------------------------------------------------------------------------------------
// Anticipation: the expected remaining score of every state

void buildAnticipation(FastSearch* fs) {
  // Two averaging passes estimate how many states lie before and after each state. Apart from loop
  // edges, predecessors have higher indices and successors lower ones, so the first pass runs
  // downwards and the second upwards, each finding its inputs ready.
  const SearchModel* m = fs->search;
  const uint32_t n = m->stateCount;
  HeapArray<double> o, mean, c;
  o.assign(n, 0.0);
  mean.assign(n, 0.0);
  c.assign(n, 0.0);
  HeapArray<int32_t> startEntry;
  // The lowest integer marks a state that is no start state; zero could not serve, because it is a
  // possible entry score.
  startEntry.assign(n, std::numeric_limits<int32_t>::min());
  for (uint16_t k = 0; k < m->startCount; ++k)
    startEntry[m->startStates[k]] = fs->entryScores.empty() ? 0 : fs->entryScores[k];
  for (uint32_t i = n; i-- > 0;) {
    double sumO = 0, sumM = 0;
    uint32_t count = 0;
    forEachPredecessor(m, i, [&](uint32_t p) {
      if (p < i) return;  // a loop edge: not yet known
      sumO += o[p];
      sumM += mean[p];
      ++count;
    });
    // A direct entry counts as one more path of length zero, averaged with the paths through
    // predecessors.
    if (startEntry[i] != std::numeric_limits<int32_t>::min()) {
      sumM += startEntry[i];
      ++count;
    }
    o[i] = count ? 1 + sumO / count : 1;
    mean[i] = count ? sumM / count : 0;
  }
  HeapArray<uint8_t> final;
  final.assign(n, 0);
  for (uint16_t k = 0; k < m->finalCount; ++k) final[m->finalStates[k]] = 1;
  for (uint32_t i = 0; i < n; ++i) {
    double sum = 0;
    // A final state begins with one path already counted, the one that ends here with nothing left
    // to go.
    uint32_t count = final[i];
    if (m->successorCount[i] == SEARCH_LIST_IMPLICIT) {
      sum += c[i - 1];
      ++count;
    } else {
      const uint32_t begin = successorBegin(m, i);
      for (uint32_t k = 0; k < m->successorCount[i]; ++k) {
        const uint32_t s = m->transitions[begin + k];
        if (s >= i) continue;  // labels, and loop edges
        sum += c[s];
        ++count;
      }
    }
    c[i] = count ? 1 + sum / count : 1;
  }
  fs->anticipation.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Both averages count the state itself, so 1 is taken off. With 4 states before, 12 after and
    // a mean entry score of -200, the value is 12 * 200 / 16 = 150, less 10 * (12 - 4) = 80 for an
    // early state, giving 70. The test below avoids 0 / 0 for a state that is both start and
    // final.
    const double before = o[i] - 1, after = c[i] - 1;
    double value = 0;
    if (before != 0 || after != 0) {
      value = -(after * mean[i]) / (after + before);
      if (before < 12) value -= 10 * (12 - before);
    }
    fs->anticipation[i] = clampScore(static_cast<int64_t>(value));
  }
}

}  // namespace

extern "C" {

// Bit 1 of `which` switches verification and bit 2 sets the delay, and the arguments of a part not
// selected are ignored. svEnable is tested for NULL and not read through. Returns 0 for a NULL
// search or a setting the model cannot support, else 1.
int fastSearchSetFlags(FastSearch* fs, int which, const void* svEnable, int delayMs) {
  if (fs == nullptr) return 0;
  const SearchModel* m = fs->search;
  if (which & 1) {
    if (svEnable != nullptr) {
      if ((m->searchFlags & SEARCH_CAN_VERIFY) == 0) return 0;
      levelsFree(fs->levels);
      // Enabling again keeps the sums of the tokens already under way.
      if (!fs->verifying()) {
        fs->svSums.assign(m->stateCount, 0);
        fs->svCounts.assign(m->stateCount, 0);
        fs->nextSvSums.assign(m->loopStateCount, 0);
        fs->nextSvCounts.assign(m->loopStateCount, 0);
        fs->finalHold.assign(m->finalCount, 0);
        fs->finalEnds.assign(m->finalCount, 0);
        fs->finalLevels.assign(size_t{m->finalCount} * RESULT_LEVELS, nullptr);
        if (fs->hasLevels())
          for (uint16_t f = 0; f < m->finalCount; ++f) levelsAlloc(fs, &fs->finalLevels[f * RESULT_LEVELS]);
      }
      fs->flags |= SEARCH_CAN_VERIFY;
    } else {
      // The array holds plain pointers, so the levels they own are freed before the array itself
      // is dropped.
      for (size_t k = 0; k < fs->finalLevels.size; k += RESULT_LEVELS) levelsFree(&fs->finalLevels[k]);
      fs->finalLevels.reset();
      fs->svSums.reset();
      fs->svCounts.reset();
      fs->nextSvSums.reset();
      fs->nextSvCounts.reset();
      fs->finalHold.reset();
      fs->finalEnds.reset();
      // Freeing before allocating lets verification be switched off twice in a row without leaving
      // the earlier levels behind.
      levelsFree(fs->levels);
      if (fs->hasLevels()) levelsAlloc(fs, fs->levels);
      fs->flags &= static_cast<uint16_t>(~(SEARCH_CAN_VERIFY | SEARCH_SV_OUTPUTS_AFTER));
    }
  }
  if (which & 2) {
    if (delayMs == -2) {
      if (fs->delayFrames != FAST_SEARCH_DELAY_ANTICIPATE) {
        if (m->stateCount > 65535) return 0;
        fs->resultFlags |= 0x0e;
        buildAnticipation(fs);
        fs->delayFrames = FAST_SEARCH_DELAY_ANTICIPATE;
      }
    } else {
      fs->anticipation.reset();
      // As an unsigned number any other negative delay becomes very large, so -1 falls into the
      // same branch as an excessive delay and means none.
      const auto asUnsigned = static_cast<uint32_t>(delayMs);
      if (asUnsigned > 65533) {
        fs->delayFrames = FAST_SEARCH_DELAY_NONE;
      } else {
        // A part of a frame is dropped: 255 ms at 10 ms per frame are 25 frames.
        const double frames = std::floor(delayMs / static_cast<double>(m->framePeriodMs));
        fs->delayFrames = static_cast<uint16_t>(std::min<double>(frames, kMaxDelayFrames));
      }
    }
  }
  return 1;
}

// Returns to frame 0 with the start states active and their successors waiting. Keeping the
// history reuses the pool arrays, with all nodes free; dropping it also releases memory gained by
// growth.
void fastSearchReset(FastSearch* fs, int dropHistory) {
  if (fs == nullptr) return;
  const SearchModel* m = fs->search;
  if (dropHistory) {
    fs->referenceScores.reset();
    fs->cumulativeBest.reset();
    // A fixed pool keeps its size; a growing one starts again at one step.
    const uint32_t capacity = fs->pool.fixed ? fs->pool.capacity : fs->pool.growStep;
    poolDrop(fs->pool);
    poolResize(fs->pool, capacity);
  } else {
    poolMarkAllFree(fs->pool);
  }
  fs->pool.nextFree = 0;
  fs->frameStartNode = kLinkNone;
  fs->activeSum = 0;
  fs->activeMax = 0;
  fs->forcedPrunes = 0;
  // All states must be inactive first, because makeSuccessorsPending leaves active ones untouched
  // and old tokens would otherwise survive the reset.
  std::fill(fs->entryFrames.data, fs->entryFrames.data + m->stateCount, kInactive);
  std::fill(fs->nextEntryFrames.data, fs->nextEntryFrames.data + fs->nextEntryFrames.size, kInactive);
  // The counter is cleared before the start nodes are made, since newNode stamps them with the
  // current frame.
  fs->frame = 0;
  fs->frameBase = 0;
  for (uint16_t k = 0; k < m->startCount; ++k) {
    const uint32_t s = m->startStates[k];
    if (fs->anchored()) {
      makePending(fs, s, 0, 0);
    } else {
      makePending(fs, s, 0, kMissing);
      fs->links[s] = newNode(fs, -1, 0, 0, kLinkNone);
      if (!fs->origins.empty()) fs->origins[s] = k;
    }
  }
  // Entry frame 1 keeps these states out of frame 0; a token that a start state holds there can
  // reach them in frame 1.
  for (uint16_t k = 0; k < m->startCount; ++k) makeSuccessorsPending(fs, m->startStates[k], 1);
  markOutputs(fs);
  fs->bestScore = kMissing;
  fs->beam = fs->maxBeam;
  if (fs->anchored()) {
    fs->referenceScores.resize(100);
    fs->cumulativeBest.resize(100);
  }
  fs->pendingFrames = 0;
  std::fill(fs->holdUntil.data, fs->holdUntil.data + fs->holdUntil.size, 0u);
  std::fill(fs->finalHold.data, fs->finalHold.data + fs->finalHold.size, uint16_t{0});
  fs->lastEnd = -1;
  fs->candidateScore = -2147483647;
}

// Checks the model and the names, then sizes the pool and arrays and resets to frame 0. Returns
// NULL on a failed check. The search model, and the names when they are kept, are referenced and
// not copied, so they have to outlive the result, which fastSearchFree releases.
FastSearch* initFastSearch(const SearchModel* search, const Names* const* names,
                           uint16_t resultFlags, int parity, float targetActive, float relBeam,
                           float absBeam, float shortPenalty, float longPenalty, int delayMs,
                           int normalize) {
  if (search == nullptr || searchValidate(search, nullptr, 0) != 0) return nullptr;
  const SearchModel* m = search;
  bool checked = false;
  // An unchecked mark in the first place skips the comparison, and one further on ends it. In both
  // cases `checked` stays false and the names given are not attached to the search.
  if (m->namesCount != 0 && m->namesCRCs[0] != SEARCH_CRC_UNCHECKED) {
    checked = true;
    for (uint16_t k = 0; k < m->namesCount; ++k) {
      const uint32_t stored = m->namesCRCs[k];
      if (stored == SEARCH_CRC_UNCHECKED) {
        checked = false;
        break;
      }
      const Names* object = names != nullptr ? names[k] : nullptr;
      if (object == nullptr) {
        std::printf(kCrcNull, stored);
        std::fputs(kCrcMismatch, stdout);
        return nullptr;
      }
      const uint32_t computed = namesCRC(object);
      if (computed != stored) {
        std::printf(kCrcDiffers, stored, computed);
        std::fputs(kCrcMismatch, stdout);
        return nullptr;
      }
    }
  }
  if (checked)
    for (uint16_t k = 0; k < m->namesCount; ++k)
      if (namesValidate(names[k], nullptr, 0) != 0) return nullptr;

  // Duration weights and the phones-heard option work on phone entries in the chains, so these are
  // recorded even if the caller did not ask for them.
  if (m->durationWeightCount != 0 || (m->searchFlags & SEARCH_PHONES_HEARD)) resultFlags |= RESULT_PHONES;
  if (resultFlags & RESULT_STATE_LEVEL) resultFlags |= RESULT_STATES;
  if (delayMs == -2) resultFlags |= RESULT_STATE_NUMBERS;
  if (resultFlags & RESULT_STATE_NUMBERS) {
    // State numbers are stored as 16-bit labels. The limit makes 65534 the highest index, so none
    // turns into -1, the label of a start node.
    if (m->stateCount > 65535) return nullptr;
    resultFlags |= RESULT_STATES | RESULT_STATE_LEVEL;
  }

  // The object is built in memory from memAlloc, so fastSearchFree calls the destructor by hand
  // and then memFree; a plain delete would not match.
  auto* fs = new (memAlloc(sizeof(FastSearch))) FastSearch();
  fs->search = m;
  fs->names.assign(m->namesCount, nullptr);
  for (uint16_t k = 0; checked && k < m->namesCount; ++k) fs->names[k] = names[k];
  fs->resultFlags = resultFlags;
  fs->parity = parity ? 1 : 0;

  const bool loops = m->loopStateCount != 0;
  uint32_t capacity = 100;
  // A stored hint makes the pool fixed; without one it starts at 100 nodes and grows. For an
  // acyclic model the size is held between one full path and the most that could be of use.
  if (m->poolSizeHint != 0) {
    uint32_t path = 1 + (m->entryScoreCount ? 1 : 0);
    uint32_t hint = std::min(m->poolSizeHint, kMaxPoolNodes);
    if (!loops) {
      const uint32_t words = searchLevelCapacity(m, 0), phones = searchLevelCapacity(m, 1),
                     states = searchLevelCapacity(m, 2);
      // With level capacities of 4 words and 10 phones, entry scores, and phones recorded but not
      // states, the path needs 2 + 3 + 10 = 15 nodes, so a hint of 5 is raised to 15.
      path += words - 1;
      if (resultFlags & RESULT_PHONES) path += phones;
      if (resultFlags & RESULT_STATES) path += states;
      hint = std::min<uint64_t>(hint, usefulPoolNodes(m, words + phones + states + 2));
    }
    capacity = std::max(hint, path);
    fs->pool.fixed = true;
  }
  poolResize(fs->pool, capacity);

  // The verification flag is left out because fastSearchSetFlags sets it further down, together
  // with the arrays it needs.
  fs->flags = m->searchFlags & static_cast<uint16_t>(~SEARCH_CAN_VERIFY);
  fs->shortPenalty = logScore(shortPenalty);
  fs->longPenalty = logScore(longPenalty);
  fs->maxBeam = scaledScore(relBeam, 32);
  // The absolute beam is given as a width and kept negated, as a floor that scores are compared
  // with directly.
  fs->absFloor = static_cast<int16_t>(-scaledScore(absBeam, 32));
  fs->targetActive = scaledScore(targetActive, 4096);

  // Maps a state to its place in the start list, or -1. A state listed more than once keeps the
  // first place.
  fs->startOf.assign(m->stateCount, -1);
  for (uint16_t k = 0; k < m->startCount; ++k)
    if (fs->startOf[m->startStates[k]] < 0) fs->startOf[m->startStates[k]] = k;
  fs->scores.assign(m->stateCount, 0);
  fs->entryFrames.assign(m->stateCount, kInactive);
  fs->links.assign(m->stateCount, kLinkNone);
  fs->nextScores.assign(m->loopStateCount, 0);
  fs->nextEntryFrames.assign(m->loopStateCount, kInactive);
  fs->nextLinks.assign(m->loopStateCount, kLinkNone);
  if (m->entryScoreCount != 0) {
    fs->entryScores.resize(m->startCount);
    for (uint16_t k = 0; k < m->startCount; ++k) fs->entryScores[k] = m->entryScores[k];
    if (m->searchFlags & SEARCH_PHONES_HEARD) {
      fs->origins.assign(m->stateCount, 0);
      fs->nextOrigins.assign(m->loopStateCount, 0);
    }
  }
  for (uint32_t level = 0; level < 3 && !loops; ++level) fs->levelCapacities[level] = searchLevelCapacity(m, static_cast<int>(level));
  fs->loops = loops;
  fastSearchSetFlags(fs, 1, (m->searchFlags & SEARCH_CAN_VERIFY) ? fs : nullptr, 0);
  if (!fs->anchored() && !loops) levelsAlloc(fs, fs->candidateLevels);

  // The vector must reach past the verification outputs as well: with 100 outputs and a model
  // whose svOutputIndex is 150, it gets 152 entries.
  uint32_t vector = m->outputCount;
  for (uint16_t k = 0; k < m->modelCount; ++k)
    if (m->models[k].svOutputIndex != m->models[k].outputIndex)
      vector = std::max<uint32_t>(vector, m->models[k].svOutputIndex + 2u);
  fs->vectorLength = static_cast<uint16_t>(std::min<uint32_t>(vector, 0xffff));
  fs->stateMask.assign(std::max<uint32_t>(vector, 2u * m->outputCount), 0);
  fs->scoreVector.assign(std::max<uint32_t>(vector, 1), 0);
  fs->holdUntil.assign(m->wordCount, 0);
  // The reset needs all arrays at their final size, and it keeps the history so that the pool just
  // sized stays as it is.
  fastSearchReset(fs, 0);
  fastSearchSetFlags(fs, 2, nullptr, delayMs);
  fs->normalize = normalize ? 1 : 0;
  return fs;
}

// The result levels hang on plain pointers and are freed one by one; the destructor then takes
// care of the arrays. NULL is accepted.
void fastSearchFree(FastSearch* fs) {
  if (fs == nullptr) return;
  levelsFree(fs->levels);
  levelsFree(fs->candidateLevels);
  for (size_t k = 0; k < fs->finalLevels.size; k += RESULT_LEVELS) levelsFree(&fs->finalLevels[k]);
  fs->~FastSearch();
  memFree(fs);
}

// Advances all tokens by one frame, using the scores the caller has put into the score vector.
// Start states receive fresh tokens, the sweep lets each active state choose its best token, and
// afterwards loop states are committed, nodes collected, and mask and beam prepared for the next
// frame.
void fastSearchFrame(FastSearch* fs) {
  if (fs == nullptr) return;
  const SearchModel* m = fs->search;
  // This comes before the frame number is copied into locals, which would otherwise keep the old
  // count.
  if (fs->frame == kRenormaliseAt) renormalise(fs);
  fs->frameStartNode = kLinkNone;

  // The third output from the end is the reference that other scores are measured against. The
  // shift by 5 brings vector values to the 1/32 units of the token scores.
  const int32_t garbage = fs->scoreVector[m->outputCount - 3] >> 5;
  const bool anchored = fs->anchored();
  int32_t reference = garbage, previousBest = fs->bestScore;
  // An anchored search records the reference instead of subtracting it. Its scores were reduced by
  // the best of the last frame, so the beam is measured from 0.
  if (anchored) {
    growReference(fs);
    fs->referenceScores[fs->frame] = static_cast<int16_t>(garbage);
    reference = 0;
    previousBest = 0;
  }
  const bool addFirst = (fs->flags & SEARCH_SCORE_BEFORE_PRUNE) != 0;
  const bool relative = (fs->flags & SEARCH_GARBAGE_RELATIVE) != 0;
  const uint16_t frame = fs->frame;
  const uint16_t nextFrame = static_cast<uint16_t>(frame + 1);

  if (!anchored && !addFirst) {
    for (uint16_t k = 0; k < m->startCount; ++k) {
      const uint32_t s = m->startStates[k];
      // A token that scores at least the entry score stays. With an entry score of -100, a token
      // at -80 is kept and one at -130 is replaced by a new start.
      if (fs->isActive(s) && fs->scores[s] >= fs->entryScores[k]) continue;
      makeSuccessorsPending(fs, s, nextFrame);
      fs->entryFrames[s] = frame;
      fs->scores[s] = fs->entryScores[k];
      fs->links[s] = frameStartNode(fs);
      if (!fs->svSums.empty()) fs->svSums[s] = 0, fs->svCounts[s] = 0;
      if (!fs->origins.empty()) fs->origins[s] = k;
    }
  }

  // Loop states start the frame with their next-frame copy equal to the current values.
  for (uint32_t i = 0; i < m->loopStateCount; ++i) {
    fs->nextScores[i] = fs->scores[i];
    fs->nextEntryFrames[i] = fs->entryFrames[i];
    fs->nextLinks[i] = fs->links[i];
    if (!fs->nextSvSums.empty()) fs->nextSvSums[i] = fs->svSums[i], fs->nextSvCounts[i] = fs->svCounts[i];
    if (!fs->nextOrigins.empty()) fs->nextOrigins[i] = fs->origins[i];
  }

  const bool sv = fs->verifying();
  const bool origins = !fs->origins.empty();
  int32_t frameBest = std::numeric_limits<int32_t>::min();
  uint32_t active = 0;
  // Stands for a token that comes from the entry score and not from another state.
  constexpr uint32_t kEntry = 0xffffffffu;

  // Going upwards, a state normally reads predecessors of higher index that still hold last
  // frame's values, so it can be overwritten in place. Loop states may be read again later in the
  // sweep, which is why their results go to the next-frame copy.
  for (uint32_t i = 0; i < m->stateCount; ++i) {
    if (fs->entryFrames[i] > frame) continue;  // inactive (0xffff) or pending for next frame
    ++active;
    const StateModel& model = modelOf(m, i);
    // The current frame counts: entered at 10 and seen at 12 is a stay of 3.
    const uint32_t stay = static_cast<uint32_t>(frame - fs->entryFrames[i]) + 1;
    const bool loopState = i < m->loopStateCount;
    const int32_t acoustic = fs->scoreVector[model.outputIndex] >> 5;
    auto store = [&](int32_t score, uint16_t entry, uint32_t link, int32_t svSum, uint16_t svCount, uint16_t origin) {
      const int16_t clamped = clampScore(score);
      frameBest = std::max<int32_t>(frameBest, clamped);
      if (loopState) {
        fs->nextScores[i] = clamped;
        fs->nextEntryFrames[i] = entry;
        fs->nextLinks[i] = link;
        if (!fs->nextSvSums.empty()) fs->nextSvSums[i] = svSum, fs->nextSvCounts[i] = svCount;
        if (origins) fs->nextOrigins[i] = origin;
      } else {
        fs->scores[i] = clamped;
        fs->entryFrames[i] = entry;
        fs->links[i] = link;
        if (!fs->svSums.empty()) fs->svSums[i] = svSum, fs->svCounts[i] = svCount;
        if (origins) fs->origins[i] = origin;
      }
    };
    // Charged again in each frame beyond maxFrames: with a maximum of 5, the sixth and all later
    // frames cost one longPenalty each.
    const int32_t holdPenalty = stay > model.maxFrames ? fs->longPenalty : 0;
    int32_t svSum = fs->svSums.empty() ? 0 : fs->svSums[i];
    uint16_t svCount = fs->svCounts.empty() ? 0 : fs->svCounts[i];
    uint16_t origin = origins ? fs->origins[i] : 0;

    // With parity, half of the states keep their own token in a given frame and just add the
    // acoustic score. A state whose top bit is 0 does so in even frames, one with 1 in odd frames.
    // Predecessors and pruning are skipped there.
    if (fs->parity && ((m->transitionIndex[i] >> 31) == (frame & 1u))) {
      store(int32_t{fs->scores[i]} + acoustic - reference + holdPenalty, fs->entryFrames[i], fs->links[i],
            svSum, svCount, origin);
      continue;
    }

    // Staying is the first candidate, and a predecessor has to beat it or win the tie rules.
    int32_t best = int32_t{fs->scores[i]} + holdPenalty;
    uint32_t source = i;
    const StateModel* bestModel = &model;
    forEachPredecessor(m, i, [&](uint32_t p) {
      if (!fs->isActive(p)) return;
      const StateModel& from = modelOf(m, p);
      const uint32_t stayed = static_cast<uint32_t>(frame - fs->entryFrames[p]) + 1;
      int32_t candidate = fs->scores[p];
      // Leaving early costs one shortPenalty per missing frame: with minFrames 3, a token that
      // stayed 1 frame pays two.
      if (stayed < from.minFrames) candidate += int32_t(from.minFrames - stayed) * fs->shortPenalty;
      if (!addFirst && from.garbageScore != 0x7fff) candidate += from.garbageScore;
      if ((m->transitionIndex[p] & SEARCH_TRANSITION_GARBAGE) && relative && model.garbageScore != 0x7fff)
        candidate += model.garbageScore;
      // Equal scores are settled by smaller maxFrames, then outputIndex, then minFrames. The order
      // of the predecessor list therefore matters only when all of these agree.
      const bool better =
          candidate > best ||
          (candidate == best &&
           (from.maxFrames < bestModel->maxFrames ||
            (from.maxFrames == bestModel->maxFrames &&
             (from.outputIndex < bestModel->outputIndex ||
              (from.outputIndex == bestModel->outputIndex && from.minFrames < bestModel->minFrames)))));
      if (better) {
        best = candidate;
        source = p;
        bestModel = &from;
      }
    });

    // When scores are added before pruning, entry competes with the other tokens here instead of
    // being placed ahead of the sweep, and start states skip the pruning test below.
    const int start = (!anchored && addFirst) ? fs->startOf[i] : -1;
    if (addFirst) {
      if (start >= 0) {
        const int32_t entry = fs->entryScores[start] + (relative && model.garbageScore != 0x7fff ? model.garbageScore : 0);
        if (entry > best) {
          best = entry;
          source = kEntry;
        }
      }
      best += acoustic - (relative ? reference : (model.garbageScore != 0x7fff ? model.garbageScore : 0));
    }

    if (!(addFirst && start >= 0)) {
      // A token that stayed this long would outlive the frame counters' renormalisation.
      if (source == i && stay > kMaxStaySinceEntry) {
        (loopState ? fs->nextEntryFrames[i] : fs->entryFrames[i]) = kInactive;
        continue;
      }
      const int32_t floor = m->scoreFloorCount ? m->scoreFloors[i] : std::numeric_limits<int32_t>::min();
      // The best score of this frame is unknown until the sweep ends, so the beam hangs from the
      // previous frame's best.
      auto survives = [&](int32_t score, int32_t scoreFloor) {
        return score >= previousBest - fs->beam && score >= fs->absFloor && score >= scoreFloor;
      };
      // A pruned state with a predecessor that passes the same test is kept pending for the next
      // frame. Without this it would become inactive, and the predecessor's token, which wakes its
      // successors on entering, could no longer move into it.
      if (!survives(best, floor)) {
        bool fed = false;
        forEachPredecessor(m, i, [&](uint32_t p) {
          const int32_t pf = m->scoreFloorCount ? m->scoreFloors[p] : std::numeric_limits<int32_t>::min();
          fed = fed || (fs->isActive(p) && survives(fs->scores[p], pf));
        });
        if (loopState) {
          fs->nextScores[i] = kMissing;
          fs->nextEntryFrames[i] = fed ? nextFrame : kInactive;
          fs->nextLinks[i] = kLinkNone;
          if (!fs->nextSvSums.empty()) fs->nextSvSums[i] = 0, fs->nextSvCounts[i] = 0;
        } else if (fed) {
          makePending(fs, i, nextFrame);
        } else {
          fs->entryFrames[i] = kInactive;
        }
        continue;
      }
    }
    // In this order pruning has judged the token on its score up to the previous frame; the
    // current frame counts from here on.
    if (!addFirst) best += acoustic - reference;

    // Verification sums and origin belong to the token, not to the state, so they move along with
    // it. A new entry starts from zero sums and its own place in the start list.
    if (source != i) {
      svSum = source == kEntry || fs->svSums.empty() ? 0 : fs->svSums[source];
      svCount = source == kEntry || fs->svCounts.empty() ? 0 : fs->svCounts[source];
      if (origins) origin = source == kEntry ? static_cast<uint16_t>(start) : fs->origins[source];
    }
    if (sv && (m->transitionIndex[i] & SEARCH_TRANSITION_SV)) addVerification(fs, model, svSum, svCount);

    uint16_t entry = fs->entryFrames[i];
    uint32_t link = fs->links[i];
    if (source != i) {
      // The token has used this frame's score already, so entry is dated one frame ahead. The next
      // frame then sees a stay of 1.
      entry = nextFrame;
      // Making nodes can trigger a collection, and the new chain hangs on a local variable until
      // it is stored. Nothing allocates in between, so it is a root again before the next
      // collection.
      link = source == kEntry ? frameStartNode(fs) : linkFromSource(fs, source);
      // With parity a woken successor may first be visited in a frame where it just holds its own
      // score. It therefore gets the score the token would leave with after one frame: with
      // minFrames 3, two short penalties are included.
      int16_t pendingScore = kMissing;
      if (fs->parity) {
        int32_t exit = best;
        if (model.minFrames > 1) exit += int32_t(model.minFrames - 1) * fs->shortPenalty;
        if (!addFirst && model.garbageScore != 0x7fff) exit += model.garbageScore;
        pendingScore = clampScore(exit);
      }
      makeSuccessorsPending(fs, i, nextFrame, pendingScore);
    }
    store(best, entry, link, svSum, svCount, origin);
  }

  fs->activeSum += active;
  fs->activeMax = std::max(fs->activeMax, active);
  // The commit comes before collection and masking, both of which read the current arrays.
  for (uint32_t i = 0; i < m->loopStateCount; ++i) {
    fs->scores[i] = fs->nextScores[i];
    fs->entryFrames[i] = fs->nextEntryFrames[i];
    fs->links[i] = fs->nextLinks[i];
    if (!fs->nextSvSums.empty()) fs->svSums[i] = fs->nextSvSums[i], fs->svCounts[i] = fs->nextSvCounts[i];
    if (origins) fs->origins[i] = fs->nextOrigins[i];
  }
  // Collecting once per frame makes the nodes of dropped tokens available again. A growing pool
  // depends on it, because its allocator grows before it would collect.
  markLiveChains(fs, kLinkNone);
  const int16_t bestOfFrame = frameBest == std::numeric_limits<int32_t>::min() ? kMissing : clampScore(frameBest);
  // Scores are shifted so that the frame's best becomes 0: -40 and -65 turn into 0 and -25.
  // cumulativeBest takes up the -40, so the total is not lost. States without a score are left
  // alone.
  if (anchored && bestOfFrame != kMissing)
    for (uint32_t i = 0; i < m->stateCount; ++i)
      if (fs->entryFrames[i] != kInactive && fs->scores[i] != kMissing)
        fs->scores[i] = clampScore(int32_t{fs->scores[i]} - bestOfFrame);
  markOutputs(fs);
  fs->beam = adaptBeam(fs, active);
  if (anchored)
    fs->cumulativeBest[frame] = (anchored && bestOfFrame != kMissing ? bestOfFrame : 0) +
                                (frame > 0 ? fs->cumulativeBest[frame - 1] : 0);
  // The counter moves last, since the steps above still refer to the frame just processed.
  fs->frame = nextFrame;
  fs->bestScore = bestOfFrame;
}

// The caller writes fastSearchVectorLength values here before each fastSearchFrame. Like the other
// small accessors it expects a search that is not NULL.
int16_t* fastSearchScoreVector(FastSearch* fs) { return fs->scoreVector.data; }
uint16_t fastSearchVectorLength(const FastSearch* fs) { return fs->vectorLength; }
const uint8_t* fastSearchStateMask(const FastSearch* fs) { return fs->stateMask.data; }
uint32_t fastSearchAbsoluteFrame(const FastSearch* fs) { return fs->frameBase + fs->frame; }
uint16_t fastSearchDelayFrames(const FastSearch* fs) { return fs->delayFrames; }
int16_t fastSearchBeam(const FastSearch* fs) { return fs->beam; }
uint32_t fastSearchForcedPrunes(const FastSearch* fs) { return fs->forcedPrunes; }
uint32_t fastSearchPoolCapacity(const FastSearch* fs) { return fs->pool.capacity; }
uint32_t fastSearchActiveMax(const FastSearch* fs) { return fs->activeMax; }
uint64_t fastSearchActiveSum(const FastSearch* fs) { return fs->activeSum; }
// The index is not checked here, so it must be below stateCount; fastSearchStateActive does check
// it.
int16_t fastSearchStateScore(const FastSearch* fs, uint32_t state) { return fs->scores[state]; }
// Pending states count as active, even though they hold no token yet.
int fastSearchStateActive(const FastSearch* fs, uint32_t state) {
  return state < fs->search->stateCount && fs->entryFrames[state] != kInactive;
}

}  // extern "C"

// Fills a snapshot whose pointers refer to the search's own arrays, so they are valid no longer
// than the search. The view is cleared first, which leaves the entry scores empty for an anchored
// search. Returns 1 if either pointer is NULL, else 0.
int fastSearchView(const FastSearch* fs, FastSearchView* view) {
  if (fs == nullptr || view == nullptr) return 1;
  *view = FastSearchView{};
  view->search = fs->search;
  view->names = fs->names.data;
  view->namesCount = static_cast<uint16_t>(fs->names.size);
  view->flags = fs->flags;
  view->maxBeam = fs->maxBeam;
  view->absFloor = fs->absFloor;
  view->shortPenalty = fs->shortPenalty;
  view->longPenalty = fs->longPenalty;
  view->delayFrames = fs->delayFrames;
  if (!fs->anchored()) {
    view->entryScores = fs->entryScores.data;
    view->entryScoreCount = static_cast<uint16_t>(fs->entryScores.size);
  }
  view->vectorLength = fs->vectorLength;
  view->frameBase = fs->frameBase;
  view->frame = fs->frame;
  return 0;
}
