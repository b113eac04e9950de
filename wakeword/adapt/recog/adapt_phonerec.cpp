// The phoneme recogniser: pruned Viterbi over a phone loop, its back-pointer pool, trace-back,
// end-point trimming and the pronunciation estimate of a recording.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/adapt/library/adapt_copy.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/recog/wwe_adapt_phonerec.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Finds the most likely phone sequence in a recording by a frame-by-frame Viterbi search over a
// model of states. The two estimate entry points at the end check their arguments, compute
// features, reset the recogniser, decode each frame through a network, trace back the best path
// and cut it to the detected speech. State probabilities live in two arrays, current and next, and
// finished phones are kept as linked nodes in a pool that grows and is swept after each frame. The
// decode calls carry on from whatever state the recogniser holds, so a new recording needs a reset
// first.
constexpr int32_t kPoolStep = 1024;
// Keeps the low 29 bits of a back-pointer as the pool index; takeNode refuses to grow the pool
// past this value, so a node index fits in the mask.
constexpr int32_t kPointerMask = 0x1FFFFFFF;
// The top bit of a node's frame number, borrowed as the reachable mark during a sweep. kFree is -1
// and has this bit set too, so a test for the mark must rule out kFree first.
constexpr uint32_t kMark = 0x80000000u;
constexpr int32_t kFree = -1;
// Filler probabilities when no filler values are given.
constexpr float kCharFiller = 1.8902919e-13f;

// A count of 0 still allocates one element, so a model without slots or real outputs gets valid
// pointers. The contents are not initialised.
template <typename T>
T* allocArray(int32_t count) {
  return static_cast<T*>(memAlloc(sizeof(T) * static_cast<size_t>(std::max(count, 1))));
}

bool inRange(int32_t v, int32_t limit) { return v >= 0 && v < limit; }

// Any negative back-pointer means no finished phone yet and comes out as -1, which ends the chain
// walks.
int32_t pointerOf(int32_t back) { return back < 0 ? -1 : back & kPointerMask; }

// A pool node for `previous`: the first free slot after it (wrapping round), else the first of
// 1024 new slots.
int32_t takeNode(PhonerecVar* rec, int32_t previous) {
  const int32_t size = rec->poolSize;
  const int32_t start = previous >= 0 && previous < size ? previous + 1 : 0;
  // Searching from just behind the predecessor tends to find a slot quickly. With previous 1023 in
  // a pool of 1024, start is 1024 and the modulo brings it back to slot 0. An empty pool skips the
  // loop and goes straight to growing.
  for (int32_t k = 0; k < size; ++k) {
    const int32_t at = (start + k) % size;
    if (rec->pool[at].frame == kFree) return at;
  }
  // Returns -1 when the indices would no longer fit the mask; phonerecStep then goes on without a
  // new node.
  if (size + kPoolStep > kPointerMask) return -1;
  // The pool may move here, so no reference or pointer to a node may be held across a call of
  // takeNode.
  rec->pool = static_cast<PhonerecNode*>(memRealloc(rec->pool, sizeof(PhonerecNode) * static_cast<size_t>(size + kPoolStep)));
  // The returned slot stays free until the caller writes its frame, so the caller must fill it
  // before asking for another.
  for (int32_t k = size; k < size + kPoolStep; ++k) rec->pool[k] = PhonerecNode{-1, kFree, -1, 0.0f};
  rec->poolSize = size + kPoolStep;
  return size;
}

bool marked(const PhonerecNode& n) { return n.frame != kFree && (static_cast<uint32_t>(n.frame) & kMark) != 0; }

// Keeps the nodes some state's path still reaches; frees the rest.
void sweepPool(PhonerecVar* rec) {
  const int32_t S = rec->model->stateCount;
  // First pass: walk back from each state's current back-pointer and mark what is reached. It
  // reads backCurrent, so phonerecStep must have moved the new back-pointers there before the
  // sweep, or live nodes would be freed.
  for (int32_t s = 0; s < S; ++s) {
    for (int32_t n = pointerOf(rec->backCurrent[s]); n >= 0 && n < rec->poolSize; n = rec->pool[n].previous) {
      PhonerecNode& node = rec->pool[n];
      // Paths share their older part. Reaching a marked node means the rest of that chain is
      // marked already, so the walk can stop.
      if (node.frame == kFree || marked(node)) break;
      node.frame = static_cast<int32_t>(static_cast<uint32_t>(node.frame) | kMark);
    }
  }
  for (int32_t n = 0; n < rec->poolSize; ++n) {
    PhonerecNode& node = rec->pool[n];
    if (node.frame == kFree) continue;
    // Second pass: a marked node gets its plain frame number back, an unmarked one becomes free
    // for takeNode.
    node.frame = marked(node) ? static_cast<int32_t>(static_cast<uint32_t>(node.frame) & ~kMark) : kFree;
  }
}

constexpr int32_t kNoScore = -30000;

// floor(v + 0.5) as a score; a model's probabilities may be anything, so values that are not
// numbers give the floor score and the rest saturate.
int32_t roundScore(double v) {
  // Clamping does not remove a NaN, and converting one to an integer is undefined, so it is caught
  // first.
  if (std::isnan(v)) return kNoScore;
  return static_cast<int32_t>(std::clamp(std::floor(v + 0.5), -2147483647.0, 2147483647.0));
}

// 32 ln p in the units of segment scores; -30000 for a probability of 0.
int32_t logScore(float p) {
  // The negated comparison also sends a NaN or negative probability to the floor score. For a
  // valid case, p = 0.1 gives 32 * -2.3026 = -73.68, rounded to -74.
  if (!(p > 0.0f)) return kNoScore;
  return roundScore(32.0 * std::log(static_cast<double>(p)));
}

// The text and ID of output label `l`.
void labelOf(const PhonerecVar* rec, int32_t l, const char** text, int32_t* id) {
  *text = "";
  *id = -1;
  // The highest label looked up is labelLimit - 2; others keep the empty text and ID -1.
  if (l < 0 || l + 1 >= rec->model->labelLimit) return;
  const Names* names = rec->names;
  if (names == nullptr) {
    *id = l;
    return;
  }
  // Labels run through three groups: units below U - F, then the categories whose minimum duration
  // is below their maximum, then the last F units. With U = 40, F = 3 and two such categories,
  // labels 37 and 38 are the categories and label 39 is unit 37.
  const int32_t U = names->unitCount, F = names->specialStateCount;
  if (l < U - F) {
    *text = namesUnitName(names, static_cast<uint16_t>(l));
    *id = l;
    return;
  }
  int32_t k = l - (U - F);
  for (uint16_t c = 0; c < names->categoryCount; ++c) {
    const NamesCategory& cat = names->categories[c];
    if (cat.minDurationMs >= cat.maxDurationMs) continue;
    // k counts down only over categories that passed the test above. After the loop it holds the
    // offset into the last F units.
    if (k-- == 0) {
      *text = names->unitText != nullptr && cat.nameOffset < names->unitTextSize ? names->unitText + cat.nameOffset : "";
      *id = l;
      return;
    }
  }
  // The text comes from unit U - F + k, but the ID stays the label l, which is higher than the
  // unit number by the number of counted categories.
  if (k < F) {
    *text = namesUnitName(names, static_cast<uint16_t>(U - F + k));
    *id = l;
  }
}

// Fills the output probabilities behind the real ones, which no network writes. The exponent is
// rounded to steps of 1/1024: a filler of 100 gives floor(-368.41 + 0.5) = -368, so exp(-368 /
// 1024) = 0.698, and a filler of 0 gives 1. Without names there are no such outputs and nothing is
// written.
void setFillers(PhonerecVar* rec, const int16_t* fillers, float otherwise) {
  for (int32_t k = rec->realCount; k < rec->outputCount; ++k) {
    rec->outputProbs[k] =
        fillers != nullptr
            ? static_cast<float>(std::exp(std::floor(fillers[k - rec->realCount] * 32.0 * -11.512925 / 100 + 0.5) / 1024))
            : otherwise;
  }
}

// Drops the phones outside [first, last] and shrinks the arrays.
void keepRange(ResultSeglist* phones, uint32_t first, uint32_t last) {
  // Compacts in place: kept never exceeds k, so no entry is overwritten before it has been read. A
  // range with first above last, such as 1 and 0, drops the whole list.
  uint32_t kept = 0;
  for (uint32_t k = 0; k < phones->count; ++k) {
    if (k < first || k > last) {
      // The list owns its label texts, so a dropped phone's text must be freed before its slot is
      // reused.
      memFree(const_cast<char*>(phones->labels[k]));
      continue;
    }
    phones->begins[kept] = phones->begins[k];
    phones->ends[kept] = phones->ends[k];
    phones->segmentScores[kept] = phones->segmentScores[k];
    phones->stateNumbers[kept] = phones->stateNumbers[k];
    phones->ids[kept] = phones->ids[k];
    phones->labels[kept] = phones->labels[k];
    ++kept;
  }
  // Every slot up to the capacity is freed with the list: the moved ones must not stay twice.
  for (uint32_t k = kept; k < phones->count; ++k) phones->labels[k] = nullptr;
  phones->count = kept;
}

}  // namespace

extern "C" {

// Returns 0 for a usable model and 1 otherwise. phonerecStep indexes its arrays with the model's
// numbers and no further tests, so the ranges have to be proved here.
int phonerecCheck(const PhonerecConst* m, int32_t outputCount) {
  if (m == nullptr || m->stateCount <= 0 || m->phoneSlots < 0 || m->successorCount < 0 || m->entryCount < 0 ||
      m->exitCount < 0 || m->initialCount < 0 || m->finalCount < 0 || m->firstSuccessor == nullptr ||
      m->stateLabels == nullptr || m->stateOutputs == nullptr) {
    return 1;
  }
  const int32_t S = m->stateCount, T = m->successorCount, P = m->phoneSlots;
  for (int32_t s = 0; s < S; ++s) {
    // State s owns the successors from firstSuccessor[s] up to the next state's first one; the
    // last state ends at successorCount. Equal values mean no successors.
    const int32_t first = m->firstSuccessor[s], end = s + 1 < S ? m->firstSuccessor[s + 1] : T;
    if (first < 0 || first > end || end > T) return 1;
    // A label of -1 is allowed and marks a state that adds no phone to the result.
    if (!inRange(m->stateOutputs[s], outputCount) || m->stateLabels[s] < -1) return 1;
  }
  for (int32_t t = 0; t < T; ++t) {
    if (!inRange(m->successors[t], S)) return 1;
  }
  for (int32_t e = 0; e < m->entryCount; ++e) {
    if (!inRange(m->entryTargets[e], S) || !inRange(m->entrySlots[e], P)) return 1;
  }
  for (int32_t e = 0; e < m->exitCount; ++e) {
    // The slot set must be 0 or 1, as it picks one of the two slot arrays. With phoneSlots 0 any
    // entry or exit fails the slot test.
    if (!inRange(m->exitSources[e], S) || !inRange(m->exitSlots[e], P) || (m->exitSlotSets[e] & ~1) != 0) return 1;
  }
  for (int32_t i = 0; i < m->initialCount; ++i) {
    if (!inRange(m->initialStates[i], S)) return 1;
  }
  for (int32_t i = 0; i < m->finalCount; ++i) {
    if (!inRange(m->finalStates[i], S)) return 1;
  }
  return 0;
}

// Builds a recogniser ready for its first frame, or returns null if the model fails the check. It
// keeps the model and names pointers and phonerecFree does not release them, so both must outlive
// the recogniser.
PhonerecVar* phonerecNew(const PhonerecConst* model, const Names* names, float threshold) {
  if (model == nullptr || model->stateCount <= 0 || model->stateOutputs == nullptr) return nullptr;
  int32_t real = 0, outputs = 0;
  if (names != nullptr) {
    real = names->realStateCount;
    outputs = real + names->specialStateCount;
  } else {
    // Without names the output count is the highest output used plus one, and each output counts
    // as real, leaving none for the fillers.
    for (int32_t s = 0; s < model->stateCount; ++s) outputs = std::max<int32_t>(outputs, model->stateOutputs[s] + 1);
    real = outputs;
  }
  if (phonerecCheck(model, outputs) != 0) return nullptr;
  auto* rec = static_cast<PhonerecVar*>(memAlloc(sizeof(PhonerecVar)));
  // Zeroing leaves the pool empty with size 0; the first takeNode call allocates it.
  std::memset(rec, 0, sizeof(PhonerecVar));
  rec->model = model;
  rec->names = names;
  rec->threshold = threshold;
  rec->outputCount = outputs;
  rec->realCount = real;
  const int32_t S = model->stateCount, P = model->phoneSlots;
  rec->outputs = allocArray<int16_t>(real);
  rec->outputProbs = allocArray<float>(outputs);
  rec->current = allocArray<float>(S);
  rec->next = allocArray<float>(S);
  rec->backCurrent = allocArray<int32_t>(S);
  rec->backNext = allocArray<int32_t>(S);
  rec->source = allocArray<int32_t>(S);
  for (int k = 0; k < 2; ++k) {
    rec->slotBest[k] = allocArray<float>(P);
    rec->slotBack[k] = allocArray<int32_t>(P);
  }
  phonerecReset(rec);
  return rec;
}

// Puts the search back before the first frame. The pool keeps its memory and only its slots are
// freed, so repeated recordings do not allocate it again.
void phonerecReset(PhonerecVar* rec) {
  if (rec == nullptr) return;
  const PhonerecConst* m = rec->model;
  rec->frameCount = 0;
  for (int32_t s = 0; s < m->stateCount; ++s) {
    rec->current[s] = 0.0f;
    rec->next[s] = -1.0f;
    rec->backCurrent[s] = rec->backNext[s] = -1;
  }
  // The initial probabilities are assigned, not added: a state listed twice keeps the last value.
  for (int32_t i = 0; i < m->initialCount; ++i) rec->current[m->initialStates[i]] = m->initialProbs[i];
  for (int32_t n = 0; n < rec->poolSize; ++n) rec->pool[n].frame = kFree;
}

void phonerecFree(PhonerecVar* rec) {
  if (rec == nullptr) return;
  memFree(rec->outputs);
  memFree(rec->outputProbs);
  memFree(rec->current);
  memFree(rec->next);
  memFree(rec->backCurrent);
  memFree(rec->backNext);
  memFree(rec->source);
  for (int k = 0; k < 2; ++k) {
    memFree(rec->slotBest[k]);
    memFree(rec->slotBack[k]);
  }
  memFree(rec->pool);
  memFree(rec);
}

// Advances the search by one frame. `probs` needs one value for each output the model's states
// name. The order matters: slots, entries and successors read the previous frame's p and
// backCurrent, which are overwritten only in the last loop.
void phonerecStep(PhonerecVar* rec, const float* probs) {
  const PhonerecConst* m = rec->model;
  const int32_t S = m->stateCount;
  const float th = rec->threshold;
  float* p = rec->current;
  float* next = rec->next;
  for (int k = 0; k < 2; ++k) {
    // -1 marks a slot that nothing has reached, below any real probability, so the first exit that
    // passes the threshold takes it.
    std::fill(rec->slotBest[k], rec->slotBest[k] + m->phoneSlots, -1.0f);
    std::fill(rec->slotBack[k], rec->slotBack[k] + m->phoneSlots, -1);
  }
  // Phone exits into the slots.
  for (int32_t e = 0; e < m->exitCount; ++e) {
    const int32_t s = m->exitSources[e], k = m->exitSlots[e], set = m->exitSlotSets[e];
    const float q = m->exitProbs[e] * p[s];
    // Each slot keeps only its best exit, so the work grows with exits plus entries instead of
    // their product. On a tie the earlier exit stays.
    if (q < th || !(q > rec->slotBest[set][k])) continue;
    rec->slotBest[set][k] = q;
    rec->slotBack[set][k] = rec->backCurrent[s];
  }
  // Phone entries from the slots.
  for (int32_t e = 0; e < m->entryCount; ++e) {
    const int32_t t = m->entryTargets[e], k = m->entrySlots[e];
    const float first = rec->slotBest[0][k];
    // Set 0 enters the target without a further factor, while set 1 below is multiplied by the
    // entry probability. Both compete for the same target, and the better one leaves its
    // back-pointer.
    if (first >= th && first >= 0.0f && first > next[t]) {
      next[t] = first;
      rec->backNext[t] = rec->slotBack[0][k];
    }
    const float second = rec->slotBest[1][k] * m->entryProbs[e];
    if (rec->slotBest[1][k] >= 0.0f && second >= th && second > next[t]) {
      next[t] = second;
      rec->backNext[t] = rec->slotBack[1][k];
    }
  }
  // Within-phone successors.
  std::fill(rec->source, rec->source + S, -1);
  for (int32_t s = 0; s < S; ++s) {
    if (!(p[s] >= th)) continue;
    const int32_t end = s + 1 < S ? m->firstSuccessor[s + 1] : m->successorCount;
    for (int32_t j = m->firstSuccessor[s]; j < end; ++j) {
      const int32_t t = m->successors[j];
      const float v = m->successorProbs[j] * p[s];
      // A successor must beat the entry already stored in next[t]. Nodes are made only after this
      // loop, so losing candidates cost no pool slots.
      if (v > next[t]) {
        next[t] = v;
        rec->source[t] = s;
      }
    }
  }
  // Back-pointers of the successor winners: a labelled source ending its phone adds a node.
  for (int32_t t = 0; t < S; ++t) {
    const int32_t src = rec->source[t];
    if (!(next[t] >= th) || src < 0) continue;
    // Staying in the same state, or leaving an unlabelled one, ends no phone, so the history is
    // passed on unchanged.
    if (src == t || m->stateLabels[src] == -1) {
      rec->backNext[t] = rec->backCurrent[src];
      continue;
    }
    const int32_t previous = pointerOf(rec->backCurrent[src]);
    const int32_t node = takeNode(rec, previous);
    // With no node to be had, the path lives on but this phone will be absent from the trace-back.
    if (node < 0) {
      rec->backNext[t] = rec->backCurrent[src];
      continue;
    }
    // The frame stored is the first one after the phone, since frameCount has not yet been raised.
    // It serves as this phone's end and the next one's begin. p[src] is still the previous frame's
    // normalised probability.
    rec->pool[node] = PhonerecNode{previous, rec->frameCount, m->stateLabels[src], p[src]};
    rec->backNext[t] = node;
  }
  // Acoustic scores and the renormalisation.
  double sum = 0;
  for (int32_t t = 0; t < S; ++t) {
    if (!(next[t] >= th)) continue;
    next[t] *= probs[m->stateOutputs[t]];
    // States that fall below the threshold only through this product still count in the sum,
    // though the next loop drops them. With threshold 0.001 and products 0.4 and 0.0005, the
    // survivor becomes 0.4 / 0.4005 = 0.9988, not 1.
    sum += next[t];
  }
  for (int32_t t = 0; t < S; ++t) {
    if (!(next[t] >= th) || next[t] < 0.0f) {
      p[t] = 0.0f;
      rec->backCurrent[t] = -1;
    } else {
      // Nothing left alive (every product 0) keeps the states at 0 rather than 0/0.
      p[t] = sum > 0 ? static_cast<float>(next[t] / sum) : 0.0f;
      rec->backCurrent[t] = rec->backNext[t];
    }
    // next and backNext must be back at -1 for the following frame, because entries and successors
    // only replace smaller values.
    next[t] = -1.0f;
    rec->backNext[t] = -1;
  }
  // Runs once backCurrent holds the new paths; nodes used only by dropped states become free here.
  sweepPool(rec);
  rec->frameCount += 1;
}

// Decodes rows with a network whose outputs are read as logarithms in steps of 1/1024: an output
// of -1024 becomes exp(-1) = 0.368. Returns 1 for missing arguments, else 0.
int phonerecDecodeChar(PhonerecVar* rec, int frames, int16_t* const* rows, CnnNet* net, const int16_t* fillers) {
  if (rec == nullptr || net == nullptr || (frames > 0 && rows == nullptr)) return 1;
  // Once is enough, as the loop below rewrites only the first realCount probabilities.
  setFillers(rec, fillers, kCharFiller);
  for (int f = 0; f < frames; ++f) {
    cnnThink(net, rows[f], rec->outputs, nullptr);
    for (int32_t k = 0; k < rec->realCount; ++k) rec->outputProbs[k] = std::exp(rec->outputs[k] / 1024.0f);
    phonerecStep(rec, rec->outputProbs);
  }
  return 0;
}

int phonerecDecodeDeep(PhonerecVar* rec, int frames, int16_t* const* rows, float* const* floatRows, DnnNet* net,
                       const int16_t* fillers) {
  if (rec == nullptr || net == nullptr || (frames > 0 && rows == nullptr && floatRows == nullptr)) return 1;
  // The network writes straight into outputProbs, and the fillers follow directly after realCount,
  // so the sizes must agree exactly.
  if (dnnNumOutputs(net) != static_cast<uint32_t>(rec->realCount)) return 1;
  setFillers(rec, fillers, 0.0f);
  for (int f = 0; f < frames; ++f) {
    // Integer rows take precedence when both kinds are given; the first field tells the network
    // which kind it receives.
    DnnVector in{rows != nullptr ? 0 : 1, rows != nullptr ? static_cast<void*>(rows[f]) : floatRows[f]};
    DnnVector out{3, rec->outputProbs};
    // A failure here leaves the earlier frames decoded in the recogniser, so it needs a reset
    // before the next recording.
    if (dnnThink(net, &in, &out, nullptr) != 0) return 1;
    phonerecStep(rec, rec->outputProbs);
  }
  return 0;
}

// Turns the best final state's history into a list of phones and returns their number, or 0 for
// null arguments. The caller owns the list.
int phonerecTraceBack(PhonerecVar* rec, ResultSeglist** phones, int32_t* score, int32_t* normScore) {
  if (rec == nullptr || phones == nullptr) return 0;
  const PhonerecConst* m = rec->model;
  int32_t best = 0;
  float bestValue = -1.0f, bestP = -1.0f;
  for (int32_t i = 0; i < m->finalCount; ++i) {
    const int32_t s = m->finalStates[i];
    // The weight only decides which final state wins; the scores below use its unweighted
    // probability.
    const float v = m->finalWeights[i] * rec->current[s];
    if (v > bestValue) {
      bestValue = v;
      best = s;
      bestP = rec->current[s];
    }
  }
  if (score != nullptr) *score = roundScore(bestP * 32.0);
  // A probability of 0.5 after 64 frames gives a score of 16 and a normalised score of 0.5 * 4096
  // / 64 = 32.
  if (normScore != nullptr) *normScore = rec->frameCount > 0 ? roundScore(bestP * 4096.0 / rec->frameCount) : 0;
  std::vector<int32_t> chain;
  for (int32_t n = pointerOf(rec->backCurrent[best]); n >= 0 && n < rec->poolSize; n = rec->pool[n].previous) {
    chain.push_back(n);
    if (chain.size() > static_cast<size_t>(rec->poolSize)) break;  // a damaged chain cannot loop
  }
  // The walk runs from the newest phone to the oldest, so the chain is turned round into time
  // order.
  std::reverse(chain.begin(), chain.end());
  // The extra entry is the phone still open in the best state, which has no node yet.
  const auto count = static_cast<uint32_t>(chain.size() + 1);
  ResultSeglist* out = wwsearch::levelNew(count);
  out->ownsLabels = 1;
  out->count = count;
  auto fill = [&](uint32_t k, int32_t label, int32_t begin, int32_t end, int32_t segScore) {
    const char* text = "";
    int32_t id = -1;
    labelOf(rec, label, &text, &id);
    // Frame numbers are stored in 16 bits, so longer recordings saturate at 65535 instead of
    // wrapping. An unknown label's ID of -1 is stored as 65535.
    out->begins[k] = static_cast<uint16_t>(std::clamp(begin, 0, 65535));
    out->ends[k] = static_cast<uint16_t>(std::clamp(end, 0, 65535));
    out->segmentScores[k] = segScore;
    out->ids[k] = static_cast<uint16_t>(id);
    out->labels[k] = adaptCopyText(text);
  };
  // Each phone begins where the one before ended. Nodes at frames 12 and 30 with 50 frames decoded
  // give 0-12, 12-30 and 30-50.
  int32_t begin = 0;
  for (uint32_t k = 0; k < chain.size(); ++k) {
    const PhonerecNode& node = rec->pool[chain[k]];
    fill(k, node.label, begin, node.frame, logScore(node.probability));
    begin = node.frame;
  }
  fill(count - 1, m->stateLabels[best], begin, rec->frameCount, logScore(bestP));
  out->totalScore = score != nullptr ? *score : 0;
  *phones = out;
  return static_cast<int>(count);
}

// Traces back, finds the speech in the samples and keeps the phones that touch it. Scores still
// cover the whole recording, and the phones' frame numbers still count from its start. A return of
// 0 may come with an empty list in *phones, which the caller must free.
int phonerecFinish(PhonerecVar* rec, const int16_t* samples, int32_t count, int32_t rate, float periodMs,
                   const PhonerecEndpoints* ep, int dba, ResultSeglist** phones, int32_t* score, int32_t* normScore,
                   int32_t* begin, int32_t* end) {
  if (rec == nullptr || samples == nullptr || count <= 0 || rate <= 0 || !(periodMs > 0) || ep == nullptr ||
      phones == nullptr) {
    return 0;
  }
  ResultSeglist* result = nullptr;
  if (phonerecTraceBack(rec, &result, score, normScore) <= 0) return 0;
  // The filtered copy is used only to find the end points; if there is none, the samples
  // themselves are used.
  int16_t* shaped = dba != 0 ? filterdba(samples, static_cast<uint32_t>(count), rate, 1) : nullptr;
  float rateValue = static_cast<float>(rate);
  CntrWave wave{static_cast<uint32_t>(count), const_cast<int16_t*>(shaped != nullptr ? shaped : samples), 1, &rateValue};
  int32_t b = 0, e = count - 1;
  findSpeechEndpoints(&wave, &b, &e, ep->minDurationMs, ep->maxSpeechFraction, ep->minSnrDb, ep->popDb);
  memFree(shaped);
  // Rounds outwards, down for the begin and up for the end. At 16000 Hz with a 10 ms period,
  // sample 1600 is frame 10 and sample 15999 is frame 100.
  const auto beginFrame = static_cast<int64_t>(std::floor(b * 1000.0 / rate / periodMs));
  const auto endFrame = static_cast<int64_t>(std::ceil(e * 1000.0 / rate / periodMs));
  // The first phone kept is the earliest one ending at or after this frame: 9 for begin frame 10,
  // and at least 2 near the start of the recording.
  const int64_t firstEnd = beginFrame >= 3 ? beginFrame - 1 : 2;
  // first = count stands for none found. It exceeds any valid last, so the test after the loop
  // then empties the list.
  uint32_t first = result->count, last = 0;
  bool any = false;
  for (uint32_t k = 0; k < result->count; ++k) {
    if (first == result->count && result->ends[k] >= firstEnd) first = k;
    // Amounts to a begin no later than endFrame + 1: with end frame 100, a phone beginning at 101
    // is still kept.
    if (int64_t{result->begins[k]} + 2 <= endFrame + 3) last = k, any = true;
  }
  if (!any || first > last) {
    // An inverted range drops each phone but leaves a valid, empty list.
    keepRange(result, 1, 0);
  } else {
    keepRange(result, first, last);
  }
  *phones = result;
  if (begin != nullptr) *begin = b;
  if (end != nullptr) *end = e;
  return static_cast<int>(result->count);
}

}  // extern "C"

namespace {

// The common part of both pronunciation estimates once the features are computed.
int finishEstimate(PhonerecVar* rec, AdaptFeatureOb* features, const PhonerecEndpoints* endpoints, int32_t count,
                   const int16_t* samples, int dba, ResultSeglist** phones, int32_t* score, int32_t* normScore,
                   int32_t* begin, int32_t* end) {
  ResultSeglist* result = nullptr;
  int32_t s = 0, ns = 0, b = 0, e = 0;
  // Both values are stored times 512: 5120 is a period of 10 ms and 8192000 a rate of 16000 Hz.
  const float period = features->framePeriodQ9 / 512.0f;
  const int32_t rate = features->sampleRateQ9 / 512;
  // Results go into locals first, so the caller's values are overwritten only on success. An empty
  // phone list counts as failure and its list is released here.
  if (phonerecFinish(rec, samples, count, rate, period, endpoints, dba, &result, &s, &ns, &b, &e) < 1) {
    resultSeglistFree(result);
    std::printf("Error getting phoneme sequence\n");
    return 1;
  }
  *phones = result;
  if (score != nullptr) *score = s;
  if (normScore != nullptr) *normScore = ns;
  if (begin != nullptr) *begin = b;
  if (end != nullptr) *end = e;
  // The labels in the list are copies, so clearing the recogniser leaves the result intact.
  phonerecReset(rec);
  return 0;
}

// Checks the arguments shared by both estimates. *phones is cleared before the other tests, so a
// later failure leaves it null.
bool checkEstimate(PhonerecVar* rec, ResultSeglist** phones, AdaptFeatureOb* features, const void* net,
                   const int16_t* samples, int32_t count, int32_t* score, int32_t* begin, int32_t* end) {
  if (phones == nullptr) {
    std::printf("Error: phn is NULL\n");
    return false;
  }
  *phones = nullptr;
  if (features == nullptr) {
    std::printf("Error: featOb is NULL\n");
    return false;
  }
  if (features->kind < ADAPT_FEATURES_IMFCCDD || features->kind > ADAPT_FEATURES_MODFEATURE) {
    std::printf("Error: unknown feature type in featOb\n");
    return false;
  }
  if (net == nullptr) {
    std::printf("Error: nnetC is NULL\n");
    return false;
  }
  if (rec == nullptr || samples == nullptr || count <= 0) return false;
  // Defaults that remain if a later step fails: the largest score and the whole recording as
  // speech.
  if (score != nullptr) *score = 2147483647;
  if (begin != nullptr) *begin = 0;
  if (end != nullptr) *end = count - 1;
  return true;
}

// Whole-recording features of the descriptor's kind through its context.
int16_t** estimateFeatures(AdaptFeatureOb* features, const int16_t* samples, int32_t count, int* frames, int* dim,
                           const char* failure) {
  int16_t** rows = nullptr;
  if (adaptSpeech_getFeats(nullptr, features, 0, samples, count, &rows, frames, dim, nullptr, 1) != 0) {
    std::printf("%s", failure);
    return nullptr;
  }
  if (*frames <= 0) {
    memFree(rows);
    std::printf("Error generating features: no data generated\n");
    return nullptr;
  }
  return rows;
}

}  // namespace

extern "C" {

// Estimates the phones of a recording with a network built from netC for this call alone. Returns
// 0 on success and 1 on failure.
int EstimateWordPronunChar(PhonerecVar* rec, AdaptFeatureOb* features, const CnnC* netC,
                           const PhonerecEndpoints* endpoints, int32_t count, const int16_t* samples, int dba,
                           const int16_t* fillers, ResultSeglist** phones, int32_t* score, int32_t* normScore,
                           int32_t* begin, int32_t* end) {
  if (!checkEstimate(rec, phones, features, netC, samples, count, score, begin, end)) return 1;
  // Narrower than the range in checkEstimate, relying on the numeric order of the feature kinds.
  if (features->kind > ADAPT_FEATURES_PMVDR) {
    std::printf("Error generating MFCC features\n");
    return 1;
  }
  int frames = 0, dim = 0;
  int16_t** rows = estimateFeatures(features, samples, count, &frames, &dim, "Error generating MFCC features\n");
  if (rows == nullptr) return 1;
  CnnNet* net = cnnInit(netC);
  if (net == nullptr) {
    memFree(rows);
    std::printf("Error initializing network\n");
    return 1;
  }
  phonerecReset(rec);
  const int decoded = phonerecDecodeChar(rec, frames, rows, net, fillers);
  // Network and rows are released before the result is examined, so the failure path needs no
  // clean-up of its own.
  cnnFree(net);
  memFree(rows);
  if (decoded != 0) {
    std::printf("Error getting phoneme sequence\n");
    return 1;
  }
  return finishEstimate(rec, features, endpoints, count, samples, dba, phones, score, normScore, begin, end);
}

// Works like EstimateWordPronunChar, but the network belongs to the caller and is not freed, and
// any feature kind accepted by checkEstimate may be used.
int EstimateWordPronunDeep(PhonerecVar* rec, AdaptFeatureOb* features, DnnNet* net, const PhonerecEndpoints* endpoints,
                           int32_t count, const int16_t* samples, int dba, const int16_t* fillers,
                           ResultSeglist** phones, int32_t* score, int32_t* normScore, int32_t* begin, int32_t* end) {
  if (!checkEstimate(rec, phones, features, net, samples, count, score, begin, end)) return 1;
  int frames = 0, dim = 0;
  int16_t** rows = estimateFeatures(features, samples, count, &frames, &dim, "Error generating features\n");
  if (rows == nullptr) return 1;
  phonerecReset(rec);
  const int decoded = phonerecDecodeDeep(rec, frames, rows, nullptr, net, fillers);
  memFree(rows);
  if (decoded != 0) {
    std::printf("Error getting phoneme sequence\n");
    return 1;
  }
  return finishEstimate(rec, features, endpoints, count, samples, dba, phones, score, normScore, begin, end);
}

}  // extern "C"
