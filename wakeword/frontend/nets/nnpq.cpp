// Post-qualification nets: running statistics of the acoustic-model outputs, the summary
// features of a spotted phrase, the per-phrase net score and the decision, and the upgrades
// of the older stored versions.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "wakeword/core/cntr_field_builders.h"

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/search/wwe_search.h"

using namespace wwe::dnn;

namespace {

using Int128 = __int128;

// Each value is an index into kTexts, so a new code needs its text at the same position there: 9
// picks "Unrecognized command." and 10 "Unrecognized model."
enum Code {
  kNoNames = 1,
  kNamesMismatch = 2,
  kNeedWords = 6,
  kNeedPhones = 7,
  kNeedStates = 8,
  kUnknownPhrase = 9,
  kBadModel = 10,
  kNeedNormalisation = 12,
  kNeedNet = 13,
  kNullArgument = 14
};

// Indexed by Code. Entries that no code here uses still hold their places, because removing one
// would shift the texts behind it.
constexpr const char* kTexts[] = {
    "",
    "Names object not found.",
    "Names object mismatch.",
    "Mean and stddev lengths do not match.",
    "Moments must be 0, 1, 2, or 3.",
    "FastStartup is not supported in that mode.",
    "Word segmentation is required for this PQ filter.",
    "Phone segmentation is required for this PQ filter.",
    "Model segmentation is required for this PQ filter.",
    "Unrecognized command.",
    "Unrecognized model.",
    "Unrecognized phoneme.",
    "mean and standard deviation are required.",
    "A net is required.",
    "NULL argument.",
    "",
};

// nnPQInit divides this by the model's period to get the number of nnPQUpdate calls between two
// snapshots.
constexpr int64_t kSnapshotFrames = 1024000;
// Features of each moment order: s[0..1]; s[2..3]; s[4..6]; s[7..10].
constexpr uint32_t kMomentFeatures[4] = {2, 4, 7, 11};

// Clamps instead of wrapping, so an extreme sum stays at the end of the range with its sign: 40000
// becomes 32767, not -25536.
int16_t sat16(Int128 x) { return static_cast<int16_t>(x < -32768 ? -32768 : (x > 32767 ? 32767 : x)); }
// Zero counts as positive. The callers multiply this by a magnitude, so a 0 here would only repeat
// what the magnitude already says.
int64_t signOf(Int128 x) { return x < 0 ? -1 : 1; }
Int128 absOf(Int128 x) { return x < 0 ? -x : x; }
// Standardised values and moment sums are bounded so that their products stay far inside
// 128 bits whatever a spot's scores are (a z-score of 2^24 is already meaningless).
Int128 bounded(Int128 x, int bits) {
  // The limit is symmetric and inclusive: with bits = 40 the result lies in -2^40 to 2^40.
  const Int128 limit = Int128(1) << bits;
  return x > limit ? limit : (x < -limit ? -limit : x);
}

// Brings a 128-bit value into the unsigned range icbrt takes. Negatives become 0 and large values
// stick at the maximum instead of losing their high bits.
uint64_t saturate64(Int128 x) {
  if (x < 0) return 0;
  return x > Int128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(x);
}

uint64_t isqrtOf(Int128 x) {
  // A negative argument (the low 32 bits of a squared sum can fall below the squared mean) is
  // treated as no spread.
  if (x <= 0) return 0;
  // A double holds 53 significant bits, so the estimate can be slightly off for large x. The two
  // loops then settle it on the exact floor, for example 3 for x = 15, and the features do not
  // depend on how the root was rounded.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(x)));
  while (Int128(r) * r > x) --r;
  while (Int128(r + 1) * (r + 1) <= x) ++r;
  return r;
}

// A segment takes part when it has frames.
bool contributes(const ResultSeglist* level, uint32_t k) { return level->begins[k] < level->ends[k]; }

// The special states are taken off the unit count to get the number of unit slots. The comparison
// keeps the unsigned subtraction from wrapping when there are more special states than units.
uint32_t unitSlots(const Names* names) {
  return names->unitCount > names->specialStateCount ? names->unitCount - names->specialStateCount : 0;
}

// The stored forms. Counts follow the arrays they size (field indexes in the comments).
using namespace wwe_cntr_fields;

// The last argument of an array row is the index, within this table, of the field holding its
// length: 14 is streamCount, 15 normCount and 12 phraseCount. Inserting or moving a row therefore
// means renumbering these references.
const Cntr_Field kPqiC3[] = {
    structArray(offsetof(NnpqPqiC3, nets), 13, sizeof(DnnCC), "dnn/cC"),  // 0
    fixed(CNTR_U32, offsetof(NnpqPqiC3, period)),
    fixed(CNTR_U32, offsetof(NnpqPqiC3, namesCRC)),
    array(CNTR_U32_ARRAY, offsetof(NnpqPqiC3, meanLimits), 14),
    array(CNTR_U16_ARRAY, offsetof(NnpqPqiC3, countCaps), 14),
    array(CNTR_U32_ARRAY, offsetof(NnpqPqiC3, scales), 15),  // 5
    array(CNTR_U16_ARRAY, offsetof(NnpqPqiC3, offsets), 15),
    array(CNTR_U32_ARRAY, offsetof(NnpqPqiC3, wordOffsets), 10),
    array(CNTR_U8_ARRAY, offsetof(NnpqPqiC3, textPool), 11),
    array(CNTR_U32_ARRAY, offsetof(NnpqPqiC3, phraseStarts), 12),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, wordCount)),  // 10
    fixed(CNTR_U32, offsetof(NnpqPqiC3, poolSize)),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, phraseCount)),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, netCount)),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, streamCount)),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, normCount)),  // 15
    array(CNTR_U16_ARRAY, offsetof(NnpqPqiC3, thresholds), 12),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, vectorLength)),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, featureCount)),
    fixed(CNTR_U16, offsetof(NnpqPqiC3, moments)),
    fixed(CNTR_U8, offsetof(NnpqPqiC3, flags), 8),  // 20
};

// Versions 1 and 2 share their layout; version 1's scales are signed 16-bit values.
template <typename Model>
constexpr Cntr_Field kSinglePhrase[] = {
    structArray(offsetof(Model, nets), 7, sizeof(DnnCC), "dnn/cC"),  // 0
    fixed(CNTR_U32, offsetof(Model, period)),
    fixed(CNTR_U32, offsetof(Model, namesCRC)),
    array(CNTR_U32_ARRAY, offsetof(Model, meanLimits), 8),
    array(std::is_same_v<Model, NnpqPqiC1> ? CNTR_U16_ARRAY : CNTR_U32_ARRAY, offsetof(Model, scales), 9),
    array(CNTR_U16_ARRAY, offsetof(Model, countCaps), 8),  // 5
    array(CNTR_U16_ARRAY, offsetof(Model, offsets), 9),
    fixed(CNTR_U16, offsetof(Model, netCount)),
    fixed(CNTR_U16, offsetof(Model, streamCount)),
    fixed(CNTR_U16, offsetof(Model, normCount)),
    fixed(CNTR_U16, offsetof(Model, threshold)),  // 10
    fixed(CNTR_U16, offsetof(Model, vectorLength)),
    fixed(CNTR_U16, offsetof(Model, featureCount)),
    fixed(CNTR_U16, offsetof(Model, moments)),
    fixed(CNTR_U8, offsetof(Model, flags), 8),
};

// All three versions are registered together, so older stored models can be read and then upgraded
// with the nnpqConvert functions.
const Cntr_Def kPqDefs[] = {
    WWE_CNTR_DEF("nnpq/pqiC1", NnpqPqiC1, kSinglePhrase<NnpqPqiC1>),
    WWE_CNTR_DEF("nnpq/pqiC2", NnpqPqiC2, kSinglePhrase<NnpqPqiC2>),
    WWE_CNTR_DEF("nnpq/pqiC3", NnpqPqiC3, kPqiC3),
};

}  // namespace

// Running state for one model. The model and names are borrowed: nnPQFree does not release them,
// and both are read through these pointers for as long as the object lives.
struct NnPQ {
  const NnpqPqiC3* model;
  const Names* names;
  DnnNet** nets;
  // Updates left before the next snapshot. It runs from period down to 0 and is then reloaded.
  int64_t countdown;
  int64_t period;          // frames between snapshots
  // Laid out copy by copy, then stream by stream, so one whole copy is contiguous and can be moved
  // with a single memcpy.
  int32_t* stats;          // 3 x S x V: current, snapshot 1, snapshot 2 (Q10 means)
  // Frames already weighed into each stream's mean, held at the stream's countCaps entry. It is
  // the weight b of the old mean in nnPQUpdate.
  uint32_t* counts;        // S
  int16_t* features;       // max(F, produced)
  int16_t* tapped;         // produced: the last features before normalisation, for the tap
  uint32_t produced;
  // Large enough both for what nnPQFeatures writes and for what the nets read, which can differ.
  uint32_t bufferSize;
  int16_t netOutput[2];
  int16_t* netScratch;     // outputs beyond the two read
};

namespace {

// The function and its context are kept together so that they are replaced and copied as a pair.
struct Tap {
  NnPQFeatureTap function = nullptr;
  void* context = nullptr;
};
std::mutex gTapGuard;
Tap gTap;  // under gTapGuard
// Lets the scoring path find out that no tap is set without taking the mutex.
std::atomic<bool> gTapOn{false};

// Returns a copy, so the tap is called after the lock is released and a slow callback does not
// hold up nnPQSetFeatureTap.
Tap currentTap() {
  std::lock_guard<std::mutex> lock(gTapGuard);
  return gTap;
}

// With 2 streams of 3 values, copy 1 of stream 1 starts at (1 * 2 + 1) * 3 = 9. Passing stream 0
// gives the start of the whole copy, which the snapshot copies rely on.
int32_t* vectorOf(NnPQ* pq, uint32_t which, uint32_t stream) {
  const uint32_t v = pq->model->vectorLength;
  return pq->stats + (size_t{which} * pq->model->streamCount + stream) * v;
}

// Has to agree with what nnPQFeatures writes, since the buffers are sized from it. With moments =
// 2, one stream of 20 values and no flags it is 7 + 20 = 27. A new feature block must be added in
// both places.
uint32_t producedCount(const NnpqPqiC3* m, const Names* names) {
  uint32_t n = kMomentFeatures[m->moments] + uint32_t{m->streamCount} * m->vectorLength;
  if (m->flags[NNPQ_FLAG_STATE_DURATIONS] != 0) n += names->realStateCount;
  if (m->flags[NNPQ_FLAG_STATE_SCORES] != 0) n += names->realStateCount;
  if (m->flags[NNPQ_FLAG_UNIT_DURATIONS] != 0) n += unitSlots(names);
  if (m->flags[NNPQ_FLAG_UNIT_SCORES] != 0) n += unitSlots(names);
  for (int f = NNPQ_FLAG_SNR; f <= NNPQ_FLAG_NOISE_ENERGY; ++f) n += m->flags[f] != 0 ? 1 : 0;
  return n;
}

// Every count of a stored model agrees with the arrays it describes.
bool consistent(const NnpqPqiC3* m) {
  // moments indexes kMomentFeatures, and nnPQInit divides by period.
  if (m->moments > 3 || m->period == 0) return false;
  if ((m->streamCount > 0 && (m->meanLimits == nullptr || m->countCaps == nullptr)) ||
      (m->normCount > 0 && (m->scales == nullptr || m->offsets == nullptr)) ||
      (m->netCount > 0 && m->nets == nullptr) ||
      (m->wordCount > 0 && (m->wordOffsets == nullptr || m->textPool == nullptr)) ||
      (m->phraseCount > 0 && m->phraseStarts == nullptr) ||
      (m->phraseCount > 0 && m->netCount > 0 && m->thresholds == nullptr)) {
    return false;
  }
  // A model without a phrase table counts as one phrase, matching lookupPhrase, which then answers
  // phrase 0.
  const uint32_t phrases = std::max<uint32_t>(m->phraseCount, 1);
  if (m->netCount > 0 && m->netCount < phrases) return false;
  // Normalisation is stored as one block of featureCount entries per phrase: 3 phrases of 40
  // features need 120. The product is taken in 64 bits so that it cannot wrap and pass the test.
  if (m->normCount > 0 && m->normCount < uint64_t{phrases} * m->featureCount) return false;
  // A final NUL, together with the offset check below, means each word's text ends inside the
  // pool, so the strcmp in lookupPhrase cannot run past it.
  if (m->poolSize > 0 && m->textPool[m->poolSize - 1] != '\0') return false;
  for (uint32_t w = 0; w < m->wordCount; ++w) {
    if (m->wordOffsets[w] >= m->poolSize) return false;
  }
  // Starts that never decrease and never pass wordCount keep end - first in lookupPhrase from
  // wrapping. Equal starts are accepted.
  for (uint32_t p = 0; p < m->phraseCount; ++p) {
    if (m->phraseStarts[p] > m->wordCount || (p > 0 && m->phraseStarts[p] < m->phraseStarts[p - 1])) {
      return false;
    }
  }
  return true;
}

// Finds the phrase whose words equal the leading labels of the word level. Further labels are
// ignored and the lowest matching index wins, so the order of the stored phrases matters.
int lookupPhrase(const NnpqPqiC3* m, const ResultSeglist* words, uint32_t* phrase) {
  // With a single phrase there is nothing to choose, so the labels are not compared and words may
  // be null.
  if (m->phraseStarts == nullptr || m->phraseCount <= 1) {
    *phrase = 0;
    return 0;
  }
  if (words == nullptr) return kUnknownPhrase;
  for (uint32_t p = 0; p < m->phraseCount; ++p) {
    const uint32_t first = m->phraseStarts[p];
    // A phrase ends where the next one starts, and the last one ends at wordCount. Starts {0, 2}
    // with 5 words give the ranges 0 to 2 and 2 to 5.
    const uint32_t end = p + 1 < m->phraseCount ? m->phraseStarts[p + 1] : m->wordCount;
    // A level shorter than the phrase cannot match it.
    if (end - first > words->count) continue;
    bool same = true;
    for (uint32_t w = first; w < end && same; ++w) {
      // A missing label array or a missing label counts as a mismatch and is not passed to strcmp.
      const char* label = words->labels != nullptr ? words->labels[w - first] : nullptr;
      same = label != nullptr && std::strcmp(label, m->textPool + m->wordOffsets[w]) == 0;
    }
    if (same) {
      *phrase = p;
      return 0;
    }
  }
  return kUnknownPhrase;
}

// s[0 .. 10]: sums, means, spreads and higher moments of the phone segments' scores and
// durations. Returns the features written.
uint32_t momentFeatures(const NnpqPqiC3* m, const ResultSeglist* phones, int16_t* s) {
  const uint32_t written = kMomentFeatures[m->moments];
  // Cleared first because the early returns below leave the remaining features unset, yet the
  // caller moves on by the full count.
  std::fill(s, s + written, 0);
  // The divisor of the means is the number of all segments, while the sums below skip those
  // without frames.
  const int64_t c = phones->count;
  Int128 S1 = 0, D1 = 0;
  uint64_t S2 = 0, D2 = 0;  // only their low 32 bits are used: wrapping is harmless
  for (uint32_t k = 0; k < phones->count; ++k) {
    if (!contributes(phones, k)) continue;
    const int64_t sc = phones->segmentScores[k];
    // A duration is 15 times the frame count, so a segment from frame 10 to 14 contributes 60.
    const int64_t dur = 15 * int64_t{phones->ends[k] - phones->begins[k]};
    S1 += sc, D1 += dur;
    S2 += static_cast<uint64_t>(sc) * static_cast<uint64_t>(sc);
    D2 += static_cast<uint64_t>(dur * dur);
  }
  s[0] = sat16(S1);
  s[1] = sat16(D1);
  if (m->moments < 1 || c == 0) return written;
  // Means are kept as Q16 magnitudes and the sign is applied at the end, so the shifts round
  // towards zero on both sides. Scores summing to -600 over 4 segments give a mean of 150, then
  // 150 * 250 / 32 = 1171 after truncation, stored as -1171.
  const Int128 mS = (absOf(S1) << 16) / c;
  const Int128 mD = (absOf(D1) << 16) / c;
  s[2] = static_cast<int16_t>(signOf(S1) * static_cast<int64_t>(std::min<Int128>((mS * 250) >> 21, 32767)));
  // The mean duration times 50: a mean of 60 is stored as 3000.
  s[3] = static_cast<int16_t>(signOf(D1) * static_cast<int64_t>(std::min<Int128>((mD * 50) >> 16, 32767)));
  if (m->moments < 2) return written;
  // The mean of the squares in Q32 less the square of the Q16 mean, so the root is a Q16
  // deviation. Scores 100 and 200 give 25000 - 22500 = 2500 and a deviation of 50. The sums are
  // cut to 32 bits here, and isqrtOf handles a difference that turns out negative.
  const uint64_t sdS = isqrtOf((Int128(S2 & 0xffffffffu) << 32) / c - mS * mS);
  const uint64_t sdD = isqrtOf((Int128(D2 & 0xffffffffu) << 32) / c - mD * mD);
  Int128 X = 0, T1 = 0, T2 = 0, T3 = 0, T4 = 0;
  for (uint32_t k = 0; k < phones->count; ++k) {
    if (!contributes(phones, k)) continue;
    const Int128 sc = phones->segmentScores[k];
    const Int128 dur = 15 * Int128(phones->ends[k] - phones->begins[k]);
    // Score and mean are both in Q32 and the deviation in Q16, which leaves a Q16 z-score: score
    // 200 with mean 150 and deviation 50 gives 65536, or 1.0. Without spread the z-score is 0,
    // which avoids dividing by zero.
    const Int128 E = sdS == 0 ? 0 : bounded(((sc << 32) - signOf(S1) * (mS << 16)) / Int128(sdS), 40);
    const Int128 F = sdD == 0 ? 0 : bounded(((dur << 32) - signOf(D1) * (mD << 16)) / Int128(sdD), 40);
    // The Q16 products add up to c times the correlation between score and duration; the division
    // comes with s[5].
    X += (E * F) >> 16;
    if (m->moments == 3) {
      const Int128 E2 = (E * E) >> 16;
      const Int128 F2 = (F * F) >> 16;
      // The four sums hold E cubed, E squared times F, E times F squared and F cubed. Shifting by
      // 17 instead of 16 leaves them in Q15, which the cube root below counts on.
      T1 += (E * E2) >> 17;
      T2 += (E2 * F) >> 17;
      T3 += (E * F2) >> 17;
      T4 += (F * F2) >> 17;
    }
  }
  // The deviations use the scales of the means in s[2] and s[3], that is 250 / 32 and 50, and the
  // correlation is stored times 5000.
  s[4] = sat16((Int128(sdS) * 250) >> 21);
  s[5] = sat16(((X / c) * 5000) >> 16);
  s[6] = sat16(((Int128(sdD) * 5000) / 100) >> 16);
  if (m->moments < 3) return written;
  // The limit of 90 bits leaves room for the shift by 30 below within 128 bits.
  const Int128 sums[4] = {bounded(T1, 90), bounded(T2, 90), bounded(T3, 90), bounded(T4, 90)};
  for (int t = 0; t < 4; ++t) {
    // A Q15 sum shifted by 30 is in Q45, whose cube root is in Q15 again. A mean cube of 8 gives a
    // root of 2 and is stored as 10000. icbrt takes unsigned values, so the sign is put back
    // afterwards.
    const Int128 r = (sums[t] < 0 ? -1 : 1) * Int128(icbrt(saturate64((absOf(sums[t]) << 30) / c)));
    s[7 + t] = sat16((r * 5000) >> 15);
  }
  return written;
}

// Per-slot sums of segment lengths, then of scores divided by each slot's total length (a slot
// without length adds nothing). `slotOf` maps a segment to its slot or returns `slots`.
template <typename SlotOf>
void segmentBlocks(const ResultSeglist* level, uint32_t slots, bool durations, bool scores,
                   SlotOf slotOf, int16_t** out) {
  std::vector<int64_t> length(slots, 0), score(slots, 0);
  // A null level skips the loops but the blocks are still written as zeros, so the features behind
  // them keep their positions.
  for (uint32_t k = 0; level != nullptr && k < level->count && durations; ++k) {
    const uint32_t slot = slotOf(k);
    if (slot < slots) length[slot] += int64_t{level->ends[k]} - level->begins[k];
  }
  for (uint32_t k = 0; level != nullptr && k < level->count && scores; ++k) {
    const uint32_t slot = slotOf(k);
    // Each segment is divided and truncated on its own before the addition: scores 100 and 50 in a
    // slot of length 30 add 3 + 1 = 4, not 5. The full length must be known first, hence the
    // separate pass.
    if (slot < slots && length[slot] != 0) score[slot] += level->segmentScores[k] / length[slot];
  }
  // The caller's pointer advances by one entry per slot for each enabled block, durations before
  // scores. producedCount counts them the same way.
  if (durations) {
    for (uint32_t i = 0; i < slots; ++i) *(*out)++ = sat16(length[i]);
  }
  if (scores) {
    for (uint32_t i = 0; i < slots; ++i) *(*out)++ = sat16(score[i]);
  }
}

// Releases the arrays inside each net before the array of nets that points to them. count must be
// the count the array was allocated with.
void freeNets(DnnCC* nets, uint32_t count) {
  for (uint32_t k = 0; nets != nullptr && k < count; ++k) {
    memFree(nets[k].sizes);
    memFree(nets[k].kinds);
    memFree(nets[k].scales);
    memFree(nets[k].weights);
  }
  memFree(nets);
}

// Versions 1 and 2 differ only in the type of their scales.
template <typename Model>
void freeSinglePhrase(Model* model) {
  if (model == nullptr) return;
  freeNets(model->nets, model->netCount);
  memFree(model->meanLimits);
  memFree(model->scales);
  memFree(model->countCaps);
  memFree(model->offsets);
  memFree(model);
}

// Makes a deep copy, so source and copy can be freed independently.
DnnCC* copyNets(const DnnCC* nets, uint32_t count) {
  if (nets == nullptr || count == 0) return nullptr;
  auto* copies = zeroArray<DnnCC>(count);
  for (uint32_t k = 0; k < count; ++k) {
    // Copies the plain members along with the source's pointers, which the next lines replace. A
    // pointer member added to DnnCC needs its own copy here and its own release in freeNets.
    copies[k] = nets[k];
    copies[k].sizes = copyArray(nets[k].sizes, nets[k].layerCount);
    copies[k].kinds = copyArray(nets[k].kinds, nets[k].layerCount);
    copies[k].scales = copyArray(nets[k].scales, nets[k].scaleCount);
    copies[k].weights = copyArray(nets[k].weights, nets[k].weightCount);
  }
  return copies;
}

}  // namespace

extern "C" {

// Registers the stored forms once per process. Concurrent callers wait for the first one, and its
// result is kept, so a failure is reported again on later calls and not retried.
int wweNnpqInstall(void) {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = wweFrontendInstall() == 0 &&
                     Cntr_AddDefs(nullptr, kPqDefs, sizeof kPqDefs / sizeof kPqDefs[0]) == 0
                 ? 0
                 : 1;
  });
  return result;
}

// Codes outside the table give an empty string, never a null pointer.
const char* nnPQErrorText(int code) {
  return code >= 0 && code < static_cast<int>(sizeof kTexts / sizeof kTexts[0]) ? kTexts[code] : "";
}

// A null tap switches tapping off. A decision that has already copied the previous tap can still
// call it after this returns, so the old context must outlive decisions in progress.
void nnPQSetFeatureTap(NnPQFeatureTap tap, void* context) {
  std::lock_guard<std::mutex> lock(gTapGuard);
  gTap = {tap, context};
  gTapOn.store(tap != nullptr);
}

// Floor of the cube root: 26 gives 2 and 27 gives 3. The floating-point estimate is corrected in
// both directions. For the largest x the root is 2642245, and the cube of the next integer exceeds
// 64 bits, so cubes are compared in 128 bits.
uint64_t icbrt(uint64_t x) {
  uint64_t r = static_cast<uint64_t>(std::cbrt(static_cast<double>(x)));
  auto cube = [](uint64_t v) { return Int128(v) * v * v; };
  while (r > 0 && cube(r) > x) --r;
  while (cube(r + 1) <= x) ++r;
  return r;
}

// Checks model and names before allocating anything, then builds the nets and buffers. On failure
// it returns null with the reason in code, which may be null. The caller keeps ownership of model
// and names.
NnPQ* nnPQInit(const NnpqPqiC3* model, const Names* names, int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  rc = 0;
  if (model == nullptr) return rc = kNullArgument, nullptr;
  if (names == nullptr) return rc = kNoNames, nullptr;
  // The state and unit blocks take their sizes and slot order from names, so another set of names
  // would move features away from the entries the model normalises.
  if (namesCRC(names) != model->namesCRC) return rc = kNamesMismatch, nullptr;
  if (!consistent(model)) return rc = kBadModel, nullptr;
  auto* pq = newStruct<NnPQ>();
  pq->model = model;
  pq->names = names;
  pq->produced = producedCount(model, names);
  pq->bufferSize = std::max<uint32_t>(model->featureCount, pq->produced);
  pq->features = zeroArray<int16_t>(std::max(pq->bufferSize, 1u));
  pq->tapped = zeroArray<int16_t>(std::max(pq->produced, 1u));
  // nnPQFree walks all netCount entries, so they have to be zeroed before the first net can fail.
  pq->nets = zeroArray<DnnNet*>(std::max<uint32_t>(model->netCount, 1));
  // Starts at 2 because nnPQScore reads two outputs. The scratch buffer is then sized for the net
  // with the most.
  uint32_t widest = 2;
  for (uint32_t k = 0; k < model->netCount; ++k) {
    DnnNet* net = dnnInitC(&model->nets[k]);
    pq->nets[k] = net;
    const uint16_t* sizes = nullptr;
    const uint8_t* kinds = nullptr;
    // Each net reads features from the buffer and answers two probabilities.
    if (net == nullptr || dnnGetLayerSizes(net, &sizes) == 0 || dnnGetLayerKinds(net, &kinds) == 0 ||
        sizes[0] - biasFlag(kinds[0]) > pq->bufferSize || dnnNumOutputs(net) < 2) {
      // The reason is stored first, then nnPQFree releases the nets built so far, including the
      // one just rejected.
      rc = kBadModel;
      nnPQFree(pq);
      return nullptr;
    }
    widest = std::max(widest, dnnNumOutputs(net));
  }
  pq->netScratch = zeroArray<int16_t>(widest);
  pq->stats = zeroArray<int32_t>(std::max<size_t>(size_t{3} * model->streamCount * model->vectorLength, 1));
  pq->counts = zeroArray<uint32_t>(std::max<uint32_t>(model->streamCount, 1));
  for (uint32_t i = 0; i < model->streamCount; ++i) {
    // Starting from 0 makes the first frame replace the zero mean outright. Starting at the cap
    // makes the mean drift away from zero at its slowest rate from the first frame on.
    pq->counts[i] = model->flags[NNPQ_FLAG_COUNTS_FROM_ZERO] != 0 ? 0 : model->countCaps[i];
  }
  // The division truncates: a period of 3000 gives 341 updates. A period above 1024000 would give
  // 0 and is raised to 1.
  pq->period = std::max<int64_t>(kSnapshotFrames / model->period, 1);
  pq->countdown = pq->period;
  return pq;
}

void nnPQFree(NnPQ* pq) {
  if (pq == nullptr) return;
  // Reads the count from the model, so the model must be released after this object, not before.
  for (uint32_t k = 0; k < pq->model->netCount; ++k) dnnFree(pq->nets[k]);
  memFree(pq->nets);
  memFree(pq->netScratch);
  memFree(pq->stats);
  memFree(pq->counts);
  memFree(pq->features);
  memFree(pq->tapped);
  memFree(pq);
}

void nnPQReset(NnPQ* pq) {
  if (pq == nullptr) return;
  // Clears the snapshots along with the current means. Otherwise the next spotted phrase would
  // bring back statistics from before the reset.
  std::fill(pq->stats, pq->stats + size_t{3} * pq->model->streamCount * pq->model->vectorLength, 0);
  pq->countdown = pq->period;
}

// Feeds one frame of vectorLength values into every stream. The streams average the same input and
// differ in their caps and limits.
void nnPQUpdate(NnPQ* pq, const int16_t* frame) {
  if (pq == nullptr || frame == nullptr) return;
  const NnpqPqiC3* m = pq->model;
  for (uint32_t i = 0; i < m->streamCount; ++i) {
    const int64_t b = pq->counts[i];
    int32_t* mean = vectorOf(pq, 0, i);
    for (uint32_t j = 0; j < m->vectorLength; ++j) {
      const int64_t x = int64_t{frame[j]} * 1024;
      const int64_t old = mean[j];
      // Moves the mean by 1 / (b + 1) of the way to x. At or above the limit, old is divided
      // before it is multiplied, which truncates differently: with b = 3, old = 1001 and x = 1024
      // the first form gives 1007 and the second 1006. The two are therefore not interchangeable.
      const int64_t next = (old < 0 ? -old : old) < m->meanLimits[i]
                               ? (x + b * old + b / 2) / (b + 1)
                               : b * (old / (b + 1)) + (x + b / 2) / (b + 1);
      mean[j] = static_cast<int32_t>(std::clamp<int64_t>(next, INT32_MIN, INT32_MAX));
    }
    // Raised only after the whole vector, so that all its values are averaged with the same
    // weight.
    if (pq->counts[i] < m->countCaps[i]) ++pq->counts[i];
  }
  if (--pq->countdown > 0) return;
  pq->countdown = pq->period;
  const size_t bytes = size_t{m->streamCount} * m->vectorLength * sizeof(int32_t);
  if (bytes == 0) return;
  // The older snapshot must be overwritten first; in the other order both would hold the current
  // means. Snapshot 2 is thus one period old just after this step and nearly two just before the
  // next.
  std::memcpy(vectorOf(pq, 2, 0), vectorOf(pq, 1, 0), bytes);
  std::memcpy(vectorOf(pq, 1, 0), vectorOf(pq, 0, 0), bytes);
}

// Writes the moments, stream means, state blocks, unit blocks and signals in that fixed order,
// then normalises them for the phrase. The result points into the object's own buffer and is
// overwritten by later calls. A successful call also rolls the statistics back, so repeating it
// for the same spot can give different stream means.
int nnPQFeatures(NnPQ* pq, const ResultSeglist* words, const ResultSeglist* phones,
                 const ResultSeglist* states, int32_t x1, int32_t x2, int32_t x3,
                 const int16_t** features, uint32_t* count) {
  if (pq == nullptr) return kNullArgument;
  const NnpqPqiC3* m = pq->model;
  if (phones == nullptr) return kNeedPhones;
  if (m->flags[NNPQ_FLAG_STATE_DURATIONS] != 0 && states == nullptr) return kNeedStates;
  int16_t* s = pq->features;
  int16_t* out = s + momentFeatures(m, phones, s);
  for (uint32_t i = 0; i < m->streamCount; ++i) {
    // A larger cap gives a larger multiplier: a cap of 100 gives 4. The Q10 mean 2560, which is
    // 2.5, then becomes (4 * 2560 + 512) >> 10 = 10, where 512 rounds to nearest.
    const int64_t weight = m->countCaps[i] / 32 + 1;
    const int32_t* mean = vectorOf(pq, 0, i);
    for (uint32_t j = 0; j < m->vectorLength; ++j) *out++ = sat16((weight * mean[j] + 512) >> 10);
  }
  const Names* names = pq->names;
  segmentBlocks(states, names->realStateCount, m->flags[NNPQ_FLAG_STATE_DURATIONS] != 0,
                m->flags[NNPQ_FLAG_STATE_SCORES] != 0,
                [&](uint32_t k) { return uint32_t{states->ids[k]}; }, &out);
  segmentBlocks(phones, unitSlots(names), m->flags[NNPQ_FLAG_UNIT_DURATIONS] != 0,
                m->flags[NNPQ_FLAG_UNIT_SCORES] != 0,
                [&](uint32_t k) {
                  uint32_t unit = phones->ids[k];
                  // Ids from unitCount upwards refer to categories: with 50 units, id 53 is
                  // category 3 and counts towards that category's unit. An id beyond the
                  // categories becomes 0xffff, which segmentBlocks drops when it is not below the
                  // slot count.
                  if (unit >= names->unitCount) {
                    const uint32_t category = unit - names->unitCount;
                    unit = category < names->categoryCount ? names->categories[category].unit : 0xffffu;
                  }
                  return unit;
                },
                &out);
  const int32_t signals[3] = {x1, x2, x3};
  for (int f = 0; f < 3; ++f) {
    // A signal that is switched off takes no place, so the following ones move up.
    if (m->flags[NNPQ_FLAG_SNR + f] != 0) *out++ = sat16(signals[f]);
  }
  uint32_t phrase = 0;
  // A failed lookup returns before the normalisation and the rollback, so the running statistics
  // stay as they were.
  if (int rc = lookupPhrase(m, words, &phrase); rc != 0) return rc;
  if (gTapOn.load(std::memory_order_relaxed)) std::copy(s, s + pq->produced, pq->tapped);
  if (m->normCount > 0) {
    // Phrase 2 of a model with 40 features starts at entry 80.
    const size_t block = size_t{phrase} * m->featureCount;
    // Bounded on both sides: the phrase has only featureCount entries, and only produced features
    // were written.
    const uint32_t normalised = std::min<uint32_t>(m->featureCount, pq->produced);
    for (uint32_t k = 0; k < normalised; ++k) {
      // Scales are Q16 and offsets are signed 16-bit values stored as unsigned. With scale 131072,
      // feature 100 and offset 30 the result is 200 - 30 = 170.
      const int64_t scaled = (int64_t{m->scales[block + k]} * s[k]) >> 16;
      s[k] = sat16(scaled - static_cast<int16_t>(m->offsets[block + k]));
    }
  }
  // The phrase's frames leave the running statistics.
  const size_t bytes = size_t{m->streamCount} * m->vectorLength * sizeof(int32_t);
  if (bytes > 0) {
    // Both newer copies go back to snapshot 2. If snapshot 1 were left alone, the next shift would
    // carry the dropped frames into snapshot 2.
    std::memcpy(vectorOf(pq, 0, 0), vectorOf(pq, 2, 0), bytes);
    std::memcpy(vectorOf(pq, 1, 0), vectorOf(pq, 2, 0), bytes);
  }
  if (features != nullptr) *features = s;
  if (count != nullptr) *count = m->featureCount;
  return 0;
}

// Runs the phrase's net on normalised features and returns a Q15 score. Features from elsewhere
// must hold featureCount values and replace the object's own buffer.
int32_t nnPQScore(NnPQ* pq, uint32_t phrase, const int16_t* features, int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  rc = 0;
  if (pq == nullptr || features == nullptr) return rc = kNullArgument, 0;
  if (phrase >= pq->model->netCount) return rc = kNeedNet, 0;
  // The net reads its inputs from a buffer of the full size; features beyond F are zero.
  if (features != pq->features) {
    std::fill(pq->features, pq->features + pq->bufferSize, 0);
    std::copy(features, features + pq->model->featureCount, pq->features);
  }
  DnnVector input{0, pq->features};
  DnnVector output{2, pq->netScratch};
  dnnThink(pq->nets[phrase], &input, &output, nullptr);
  const int64_t a = pq->netScratch[0];
  const int64_t b = pq->netScratch[1];
  // Two zero outputs say nothing either way, so the score is one half in Q15, which also avoids
  // the division by zero.
  if (a + b <= 0) return 16384;
  // The second output's share of the sum: outputs 1000 and 3000 give 24576, or 0.75. The outputs
  // therefore need not add up to a fixed total.
  return static_cast<int32_t>(b * 32768 / (a + b));
}

// Returns 1 to accept, 0 to reject and 2 on failure with the reason in code. score and threshold
// are written only when a decision is reached.
int nnPQDecide(NnPQ* pq, const ResultSeglist* words, const ResultSeglist* phones,
               const ResultSeglist* states, int32_t x1, int32_t x2, int32_t x3, int* code,
               int32_t* score, int32_t* threshold) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  rc = 0;
  if (pq == nullptr) return rc = kNullArgument, 2;
  const NnpqPqiC3* m = pq->model;
  // These checks come before nnPQFeatures because that call changes the running statistics, and a
  // refused request should not.
  if (m->netCount == 0) return rc = kNeedNet, 2;
  if (m->normCount == 0) return rc = kNeedNormalisation, 2;
  if (m->phraseCount > 1 && words == nullptr) return rc = kNeedWords, 2;
  const int16_t* features = nullptr;
  if ((rc = nnPQFeatures(pq, words, phones, states, x1, x2, x3, &features, nullptr)) != 0) return 2;
  uint32_t phrase = 0;
  // nnPQFeatures does not report which phrase it matched, so the lookup is repeated to choose the
  // net and threshold.
  if ((rc = lookupPhrase(m, words, &phrase)) != 0) return 2;
  const int32_t value = nnPQScore(pq, phrase, features, &rc);
  if (rc != 0) return 2;
  // Without a stored threshold the limit is 0, so any positive score is accepted.
  const int32_t limit = m->thresholds != nullptr && phrase < m->phraseCount ? m->thresholds[phrase] : 0;
  if (gTapOn.load(std::memory_order_relaxed)) {
    // The tap receives the features as they were before normalisation, with the final score.
    if (const Tap tap = currentTap(); tap.function != nullptr) tap.function(tap.context, phrase, pq->tapped, pq->produced, value);
  }
  if (score != nullptr) *score = value;
  if (threshold != nullptr) *threshold = limit;
  // The comparison is strict: a score equal to the threshold is rejected.
  return limit < value ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Stored versions

NnpqPqiC2* nnpqConvert1to2(const NnpqPqiC1* model) {
  // The result shares no memory with the source, which the caller still owns. Release it with
  // nnpqFree2.
  if (model == nullptr) return nullptr;
  auto* next = newStruct<NnpqPqiC2>();
  next->nets = copyNets(model->nets, model->netCount);
  next->period = model->period;
  next->namesCRC = model->namesCRC;
  next->meanLimits = copyArray(model->meanLimits, model->streamCount);
  if (model->normCount > 0 && model->scales != nullptr) {
    next->scales = zeroArray<uint32_t>(model->normCount);
    for (uint32_t k = 0; k < model->normCount; ++k) {
      // Version 1 scales are whole multipliers and later ones are Q16, so 2 becomes 131072.
      next->scales[k] = static_cast<uint32_t>(int32_t{model->scales[k]} * 65536);
    }
  }
  next->countCaps = copyArray(model->countCaps, model->streamCount);
  next->offsets = copyArray(model->offsets, model->normCount);
  next->netCount = model->netCount;
  next->streamCount = model->streamCount;
  next->normCount = model->normCount;
  next->threshold = model->threshold;
  next->vectorLength = model->vectorLength;
  next->featureCount = model->featureCount;
  next->moments = model->moments;
  std::memcpy(next->flags, model->flags, sizeof next->flags);
  return next;
}

NnpqPqiC3* nnpqConvert2to3(const NnpqPqiC2* model, const char* name) {
  if (model == nullptr || name == nullptr) return nullptr;
  auto* next = newStruct<NnpqPqiC3>();
  next->nets = copyNets(model->nets, model->netCount);
  next->period = model->period;
  next->namesCRC = model->namesCRC;
  next->meanLimits = copyArray(model->meanLimits, model->streamCount);
  next->countCaps = copyArray(model->countCaps, model->streamCount);
  next->scales = copyArray(model->scales, model->normCount);
  next->offsets = copyArray(model->offsets, model->normCount);
  // One phrase whose single word is the name.
  next->wordCount = 1;
  next->wordOffsets = zeroArray<uint32_t>(1);
  // Counts the terminating NUL, which consistent() requires as the pool's last byte: "dummy" takes
  // 6 bytes.
  next->poolSize = static_cast<uint32_t>(std::strlen(name) + 1);
  next->textPool = copyArray(name, next->poolSize);
  next->phraseCount = 1;
  // The zeroed entry is already right, since the only phrase starts at word 0.
  next->phraseStarts = zeroArray<uint32_t>(1);
  // The stored threshold array always holds its one entry; only a model with a net has a
  // threshold to carry into it.
  next->thresholds = zeroArray<uint16_t>(1);
  if (model->netCount > 0) next->thresholds[0] = model->threshold;
  next->netCount = model->netCount;
  next->streamCount = model->streamCount;
  next->normCount = model->normCount;
  next->vectorLength = model->vectorLength;
  next->featureCount = model->featureCount;
  next->moments = model->moments;
  std::memcpy(next->flags, model->flags, sizeof next->flags);
  return next;
}

// The placeholder name does not affect decisions, because lookupPhrase compares no text for a
// single phrase.
NnpqPqiC3* nnpqConvert2to3Dummy(const NnpqPqiC2* model) { return nnpqConvert2to3(model, "dummy"); }

void nnpqFree1(NnpqPqiC1* model) { freeSinglePhrase(model); }

void nnpqFree2(NnpqPqiC2* model) { freeSinglePhrase(model); }

// Releases each array that nnpqConvert2to3 allocates. An array added to the version 3 model needs
// a line in both.
void nnpqFree3(NnpqPqiC3* model) {
  if (model == nullptr) return;
  freeNets(model->nets, model->netCount);
  memFree(model->meanLimits);
  memFree(model->countCaps);
  memFree(model->scales);
  memFree(model->offsets);
  memFree(model->wordOffsets);
  memFree(model->textPool);
  memFree(model->phraseStarts);
  memFree(model->thresholds);
  memFree(model);
}

}  // extern "C"
