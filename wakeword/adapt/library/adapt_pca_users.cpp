// PCA users: the score of a vector on a user, the merge of two users with their pooled
// statistics and the cluster-size limit, copies and frees.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/library/adapt_pca_internal.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

constexpr char kUserDef[] = "adapt/adaptPcaUser1";
// The training count is stored in 16 bits. 65534 is the largest value written, and a merge that
// would reach 65535 leaves the count and the pooled statistics alone.
constexpr uint32_t kCountLimit = 65535;  // training counts saturate below it
// This is 1 / 2^30. limitCluster multiplies a random draw by it to get the fraction it compares
// with oldVsBad / 1024, so a draw of 536870912 becomes 0.5.
constexpr double kRanScale = 1.0 / 1073741824.0;

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. A plain floor(value +
// 0.5) would turn -2.5 into -2.
double roundAway(double value) { return value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5); }
// The clamp comes before the cast because converting an out-of-range double to int16_t is
// undefined. 40000.0 is stored as 32767.
int16_t clampRound(double value) { return static_cast<int16_t>(std::clamp(roundAway(value), -32768.0, 32767.0)); }

// Two empty vectors are equal whatever their pointers. With a nonzero count, a missing buffer
// equals only another missing buffer, and memcmp never sees a null pointer.
bool vectorsEqual(const AdaptPcaFeatVec& a, const AdaptPcaFeatVec& b) {
  if (a.count != b.count) return false;
  if (a.count == 0) return true;
  if (a.values == nullptr || b.values == nullptr) return a.values == b.values;
  return std::memcmp(a.values, b.values, sizeof(int16_t) * a.count) == 0;
}

// The merge's consistency check: 0, or the text of the difference.
const char* difference(const AdaptPcaUser& a, const AdaptPcaUser& b) {
  // The counts are compared first, so the checks below can index both records with the counts of
  // `a`.
  if (a.phonemesLength != b.phonemesLength || a.meanCount != b.meanCount || a.deviationCount != b.deviationCount ||
      a.projectionCount != b.projectionCount)
    return "Error: pcaUser1 and pcaUser2 are different";
  if (a.phonemesLength > 0 &&
      (a.phonemes == nullptr || b.phonemes == nullptr || std::memcmp(a.phonemes, b.phonemes, a.phonemesLength) != 0))
    return "Error: pcaUser1 and pcaUser2 are different in arrays";
  // Only entry 0, the input mean, has to agree. Entry 1 is the rotated mean, which may differ
  // between users and is pooled by poolRotated; the deviations below follow the same split.
  if (a.meanCount > 0 && (a.means == nullptr || b.means == nullptr || !vectorsEqual(a.means[0], b.means[0])))
    return "Error: pcaUser1 and pcaUser2 are different in arrays";
  if (a.deviationCount > 0 &&
      (a.deviations == nullptr || b.deviations == nullptr || !vectorsEqual(a.deviations[0], b.deviations[0])))
    return "Error: pcaUser1 and pcaUser2 are different in arrays";
  // Each projection row has to match exactly, since rotated vectors and means of the two users can
  // be pooled only if they lie in the same space.
  for (uint32_t k = 0; k < a.projectionCount; ++k)
    if (a.projection == nullptr || b.projection == nullptr || !vectorsEqual(a.projection[k], b.projection[k]))
      return "Error: pcaUser1 and pcaUser2 are different in arrays";
  return nullptr;
}

// Copies a user through its container definition. The caller owns the result and releases it in
// two steps, pcaUserFree for the contents and memFree for the record itself. Returns null when the
// definition can't be had.
AdaptPcaUser* cloneUser(const AdaptPcaUser* user) {
  const Cntr_Def* def = wwe_adapt_pca::pcaUserDefinition();
  if (def == nullptr) return nullptr;
  return static_cast<AdaptPcaUser*>(Cntr_Clone(nullptr, def, user));
}

// Appends `count` records of `from` to the array of `have` records (the records move: the
// source array is freed, its elements now belong to the target). A missing side counts as
// zeroed records, so the array always ends with have + count entries.
template <typename T>
void appendMoved(T** array, uint32_t have, T** from, uint32_t count) {
  // With nothing to add, both arrays stay as they are, so a null target array remains null even
  // when `have` is not zero.
  if (count == 0) return;
  // Noted before the reallocation: an array created here has no earlier records, and its first
  // `have` entries must be zeroed so that later frees don't follow garbage pointers.
  const bool hadArray = *array != nullptr;
  // The sum is taken in size_t so that two large 32-bit counts can't wrap and give too small a
  // block.
  auto* grown = static_cast<T*>(memRealloc(*array, sizeof(T) * (size_t{have} + count)));
  if (!hadArray) std::memset(static_cast<void*>(grown), 0, sizeof(T) * have);
  if (*from != nullptr)
    std::memcpy(static_cast<void*>(grown + have), *from, sizeof(T) * count);
  else
    std::memset(static_cast<void*>(grown + have), 0, sizeof(T) * count);
  *array = grown;
  // Only the outer array is freed. The buffers its elements point to were handed over by the byte
  // copy and must not be freed here.
  memFree(*from);
  *from = nullptr;
}

// Pools A's rotated mean and SD (means[1], deviations[1]) with B's, in place in `a`.
void poolRotated(AdaptPcaUser* a, const AdaptPcaUser& b) {
  // Each side is weighted by its own training count, so this has to run before the caller raises
  // the count of `a` to the sum.
  const uint32_t nA = a->trainingCount, nB = b.trainingCount;
  const uint32_t n = nA + nB;
  // At the limit the statistics of A stay unchanged, matching pcaUserUpdate, which then keeps A's
  // count too. The zero test protects the division by n.
  if (n >= kCountLimit || n == 0) return;
  if (a->meanCount < 2 || b.meanCount < 2 || a->means == nullptr || b.means == nullptr) return;
  AdaptPcaFeatVec& mA = a->means[1];
  const AdaptPcaFeatVec& mB = b.means[1];
  if (mA.count != mB.count || mA.values == nullptr || mB.values == nullptr) return;
  // The SD is pooled only when both sides have one of the right length. n > 1 is needed because
  // the formulas divide by n - 1.
  const bool sds = n > 1 && a->deviationCount >= 2 && b.deviationCount >= 2 && a->deviations != nullptr &&
                   b.deviations != nullptr && a->deviations[1].count == mA.count &&
                   b.deviations[1].count == mA.count && a->deviations[1].values != nullptr &&
                   b.deviations[1].values != nullptr;
  for (uint32_t i = 0; i < mA.count; ++i) {
    const double ma = mA.values[i], mb = mB.values[i];
    if (sds) {
      // The pooled SD needs both old means: computed before the mean is replaced.
      const double sa = a->deviations[1].values[i], sb = b.deviations[1].values[i];
      // Spread inside each group, weighted by count - 1. With nA = 3, sa = 2, nB = 2, sb = 4 this
      // is (1 * 16 + 2 * 4) / 4 = 6.
      const double within = ((double(nB) - 1) * sb * sb + (double(nA) - 1) * sa * sa) / (double(n) - 1);
      // Spread caused by the distance between the means. Continuing with ma = 10 and mb = 20: 100
      // * 3 * 2 / (5 * 4) = 30, so the pooled SD is sqrt(6 + 30) = 6.
      const double between = (ma - mb) * (ma - mb) * double(nA) * double(nB) / (double(n) * (double(n) - 1));
      a->deviations[1].values[i] = clampRound(std::sqrt(std::max(within + between, 0.0)));
    }
    // The count-weighted mean; in the same example (2 * 20 + 3 * 10) / 5 = 14.
    mA.values[i] = clampRound((double(nB) * mb + double(nA) * ma) / double(n));
  }
}

// Moves B's recordings (a clone's, taken over) behind A's.
int appendRecordings(AdaptObject* adapt, AdaptPcaUser* a, AdaptPcaUser* b) {
  // Both counts are read up front because they place the records in each parallel array, and the
  // fields themselves change only at the end.
  const uint32_t have = a->recordingCount, add = b->recordingCount;
  // Saved audio is either absent or one buffer per recording. The check precedes the first move,
  // so a failure here leaves both records whole.
  if (a->savedAudioCount != 0 && a->savedAudioCount != have)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: numWav != numEnroll");
  // These arrays run in parallel: entry k of each describes recording k. They must grow by the
  // same amount in the same order.
  appendMoved(&a->vectors, have, &b->vectors, add);
  appendMoved(&a->alignments, have, &b->alignments, add);
  appendMoved(&a->times, have, &b->times, add);
  appendMoved(&a->indexStamps, have, &b->indexStamps, add);
  appendMoved(&a->recordingIds, have, &b->recordingIds, add);
  // Saved audio travels only when both sides kept it for every recording.
  if (a->savedAudioCount == have && b->savedAudioCount == add && (have > 0 || add > 0)) {
    appendMoved(&a->savedAudio, have, &b->savedAudio, add);
    a->savedAudioCount = have + add;
  } else {
    // If one side lacks audio, both sides lose theirs, as a partial array could no longer be
    // indexed by recording. Three recordings with audio merged with two without give five
    // recordings and a saved audio count of 0.
    for (AdaptPcaUser* side : {a, b}) {
      for (uint32_t k = 0; side->savedAudio != nullptr && k < side->savedAudioCount; ++k)
        adaptFreeFeatBuf(&side->savedAudio[k]);
      memFree(side->savedAudio);
      side->savedAudio = nullptr;
      side->savedAudioCount = 0;
    }
  }
  // Training vectors have their own counts, since a recording may have several of them, so they
  // are appended by those counts and not by `have` and `add`.
  appendMoved(&a->trainingVectors, a->trainingVectorCount, &b->trainingVectors, b->trainingVectorCount);
  a->trainingVectorCount += b->trainingVectorCount;
  a->recordingCount = have + add;
  // The arrays were resized to exactly have + add entries, so there is no spare room to record.
  a->recordingsAllocated = a->recordingCount;
  // The contents of B now belong to A. Zero counts keep the later pcaUserFree of the clone from
  // walking arrays that have moved.
  b->recordingCount = 0, b->savedAudioCount = 0, b->trainingVectorCount = 0;
  return ADAPT_OK;
}

// Removes recording k: the last one takes its place, and so do its training vectors.
void removeRecording(AdaptPcaUser* user, uint32_t k) {
  // Needs at least one recording, or n - 1 would wrap. limitCluster calls this only while the
  // count exceeds a limit of at least 1, so n is 2 or more here.
  const uint32_t n = user->recordingCount;
  // Training vectors are taken as equal groups in recording order: 6 vectors for 3 recordings make
  // 2 each, so recording k owns the slots 2k and 2k + 1.
  const uint32_t per = n > 0 ? user->trainingVectorCount / n : 0;
  const uint32_t last = n - 1;
  const Cntr_Def* segDef = nullptr;
  Cntr_DefFind(nullptr, "adapt/adaptSeg1", &segDef);
  // What recording k owns is released before its slots are overwritten below; afterwards the
  // pointers to it would be lost.
  adaptFreeFeatBuf(&user->vectors[k]);
  if (user->alignments != nullptr && segDef != nullptr) Cntr_Free(nullptr, segDef, &user->alignments[k]);
  if (user->savedAudio != nullptr && user->savedAudioCount == n) adaptFreeFeatBuf(&user->savedAudio[k]);
  for (uint32_t t = 0; user->trainingVectors != nullptr && t < per; ++t)
    adaptFreeFeatBuf(&user->trainingVectors[size_t{k} * per + t]);
  // Plain struct assignment hands the buffers of the last recording to slot k. The old slot still
  // holds the same pointers, and the lowered counts at the end keep it from being used or freed
  // again.
  if (k != last) {
    user->vectors[k] = user->vectors[last];
    if (user->alignments != nullptr) user->alignments[k] = user->alignments[last];
    if (user->times != nullptr) user->times[k] = user->times[last];
    if (user->indexStamps != nullptr) user->indexStamps[k] = user->indexStamps[last];
    if (user->recordingIds != nullptr) user->recordingIds[k] = user->recordingIds[last];
    if (user->savedAudio != nullptr && user->savedAudioCount == n) user->savedAudio[k] = user->savedAudio[last];
    for (uint32_t t = 0; user->trainingVectors != nullptr && t < per; ++t)
      user->trainingVectors[size_t{k} * per + t] = user->trainingVectors[size_t{last} * per + t];
  }
  // Training vectors beyond n x per (none when every recording has the same number) stay last.
  const uint32_t tail = user->trainingVectorCount - n * per;
  // Runs after the last group has been moved or freed, because it overwrites those slots. With 7
  // vectors for 3 recordings, per is 2 and vector 6 moves to slot 4, leaving 5 vectors without a
  // gap. Going upwards reads each source before it can be overwritten.
  for (uint32_t t = 0; user->trainingVectors != nullptr && t < tail; ++t)
    user->trainingVectors[size_t{last} * per + t] = user->trainingVectors[size_t{n} * per + t];
  user->recordingCount = last;
  user->recordingsAllocated = last;
  // Compared with the old count n, as recordingCount has already been lowered. A user without
  // saved audio keeps its 0.
  if (user->savedAudioCount == n) user->savedAudioCount = last;
  user->trainingVectorCount -= per;
}

// The recording to drop under the cluster-size limit: the oldest arrival, or the one that
// scores lowest on the user itself (the oldest when the user has no net to score with).
uint32_t recordingToDrop(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptPcaUser& user, bool oldest,
                         bool traces) {
  uint32_t pick = 0;
  // Scoring needs a net and the parameters; without them the choice falls through to the oldest
  // recording.
  if (!oldest && user.netCount > 0 && user.net != nullptr && params != nullptr) {
    int32_t worst = INT32_MAX;
    for (uint32_t k = 0; k < user.recordingCount; ++k) {
      int32_t first = 0, last = 0, score = 0;
      const AdaptPcaFeatVec& v = user.vectors[k];
      // The stored vectors are scored without standardising them (the 0). A recording that can't
      // be scored is skipped and so can't be picked as the worst.
      if (pcaUserScore(adapt, params, &user, 0, v.count, v.values, &first, &last, &score) != 0) continue;
      if (traces) std::printf("enroll %d : score %d\n", static_cast<int>(k), static_cast<int>(score));
      // The strict comparison keeps the earlier recording on equal scores.
      if (score < worst) worst = score, pick = k;
    }
    // `worst` is still INT32_MAX when no recording could be scored; the search for the oldest then
    // decides.
    if (worst != INT32_MAX) return pick;
  }
  // Age is read from the stamps and not from the position, because removeRecording moves the last
  // recording into the gap. Equal stamps keep the lower index, and without stamps recording 0 is
  // taken.
  for (uint32_t k = 1; user.indexStamps != nullptr && k < user.recordingCount; ++k)
    if (user.indexStamps[k] < user.indexStamps[pick]) pick = k;
  return pick;
}

// Drops recordings one at a time until the user holds maxDataInCluster of them, then rebuilds the
// training count and the rotated statistics from what is left.
int limitCluster(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptContAdaptParams* ca, AdaptPcaUser* user,
                 int32_t seed) {
  // A missing setting or a limit below 1 means no limit. The sign is tested before the cast, which
  // would turn a negative limit into a huge one. Returning here keeps the statistics pooled by the
  // merge.
  if (ca == nullptr || ca->maxDataInCluster < 1 || static_cast<uint32_t>(ca->maxDataInCluster) >= user->recordingCount)
    return ADAPT_OK;
  if (user->savedAudioCount != 0 && user->savedAudioCount != user->recordingCount)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: numWav != numEnroll");
  const bool traces = adapt != nullptr && adapt->verbosity > 2;
  RanState* generator = ranNew(static_cast<uint32_t>(seed));
  while (static_cast<uint32_t>(ca->maxDataInCluster) < user->recordingCount) {
    if (traces) std::printf("      LIMITING CLUSTER SIZE!!\n");
    // A new draw for each removal, so one call may mix both kinds. With oldVsBad = 256 the
    // threshold is 0.25: a draw of 0.10 drops the oldest recording, one of 0.60 the worst.
    const double r = ranNext(generator) * kRanScale;
    const bool oldest = r < ca->oldVsBad / 1024.0;
    if (traces)
      std::printf(oldest ? "      rand = %.2f, removing oldest enrollment\n" : "      rand = %.2f, removing worst enrollment\n",
                  r);
    removeRecording(user, recordingToDrop(adapt, params, *user, oldest, traces));
  }
  ranFree(generator);
  // Limited to 65534 so that the cast to 16 bits can't wrap.
  user->trainingCount = static_cast<uint16_t>(std::min<uint32_t>(user->trainingVectorCount, kCountLimit - 1));
  // The length of the present rotated mean gives the dimension, and each remaining training vector
  // must have it.
  const uint32_t F = user->meanCount >= 2 && user->means != nullptr ? user->means[1].count : 0;
  // The pooled mean and SD still include the dropped recordings, so both are computed afresh from
  // the remaining training vectors.
  return wwe_adapt_pca::pcaRotatedStats(adapt, user, F);
}

}  // namespace

namespace wwe_adapt_pca {

// Frees the contents of each net and then the array, and leaves the user in the "no net" state
// that netScore and recordingToDrop test for.
void dropNet(AdaptPcaUser* user) {
  const Cntr_Def* def = nullptr;
  for (uint16_t k = 0; user->net != nullptr && k < user->netCount; ++k)
    if (Cntr_DefFind(nullptr, "dnn/cC", &def) == 0) Cntr_Free(nullptr, def, &user->net[k]);
  memFree(user->net);
  user->net = nullptr;
  user->netCount = 0;
  user->netState = ADAPT_PCA_NET_STATE_RESET;
}

// The install step runs before each lookup, so callers needn't arrange it themselves. Null means
// that the install or the lookup failed.
const Cntr_Def* pcaUserDefinition() {
  const Cntr_Def* def = nullptr;
  if (wweAdaptInstall() != 0 || Cntr_DefFind(nullptr, kUserDef, &def) != 0) return nullptr;
  return def;
}

// Replaces the vector's buffer with a copy of `values`, which must not be that same buffer because
// it is freed first. At least one element is allocated, so an empty vector still has a buffer;
// offsetFromMean takes null rotated values as missing.
void setFeatVec(AdaptPcaFeatVec* vector, const int16_t* values, uint32_t count) {
  memFree(vector->values);
  vector->values = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * std::max<uint32_t>(count, 1)));
  if (count > 0) std::memcpy(vector->values, values, sizeof(int16_t) * count);
  vector->count = count;
}

// Sets means[1] and deviations[1] from the training vectors, on a scale where 4096 stands for 1.0.
// Values 4096 and 12288 give a mean of 8192; the squares sum to 10, less 16 / 2 = 8, over 2 is 1,
// so the SD is stored as 4096.
int pcaRotatedStats(AdaptObject* adapt, AdaptPcaUser* user, uint32_t dimension) {
  const uint32_t n = user->trainingVectors != nullptr ? user->trainingVectorCount : 0;
  std::vector<double> sum(dimension, 0.0), squares(dimension, 0.0);
  for (uint32_t t = 0; t < n; ++t) {
    const AdaptPcaFeatVec& v = user->trainingVectors[t];
    // A vector of the wrong length fails the call before the user is touched, since the sums live
    // in local vectors until the end.
    if (v.count != dimension || (dimension > 0 && v.values == nullptr))
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: training vector %u has %u values, not %u", t, v.count,
                       dimension);
    for (uint32_t i = 0; i < dimension; ++i) {
      sum[i] += v.values[i];
      squares[i] += double(v.values[i]) * v.values[i];
    }
  }
  // Without training vectors these defaults are stored: mean 0 and SD 4096, which is 1.0 on this
  // scale.
  std::vector<int16_t> mean(dimension, 0), sd(dimension, 4096);
  for (uint32_t i = 0; n > 0 && i < dimension; ++i) {
    mean[i] = clampRound(sum[i] / n);
    // Rounding can leave the radicand a hair below zero.
    const double radicand = std::max((squares[i] / 16777216.0 - (sum[i] / 4096.0) * (sum[i] / 4096.0) / n) / n, 0.0);
    const double root = std::sqrt(radicand);
    // 32767 / 4096 is just under 7.999756, so larger roots are stored as the greatest int16_t.
    sd[i] = root > 7.999756 ? int16_t{32767} : clampRound(4096.0 * root);
  }
  // Makes room for entry 1 while keeping an existing input mean in entry 0. New entries start
  // empty, because setFeatVec frees the old buffer and must not find garbage there. The deviations
  // below are handled alike.
  if (user->meanCount < 2 || user->means == nullptr) {
    auto* means = static_cast<AdaptPcaFeatVec*>(memRealloc(user->means, sizeof(AdaptPcaFeatVec) * 2));
    for (uint16_t k = user->means == nullptr ? 0 : user->meanCount; k < 2; ++k) means[k] = AdaptPcaFeatVec{};
    user->means = means;
    user->meanCount = 2;
  }
  if (user->deviationCount < 2 || user->deviations == nullptr) {
    auto* sds = static_cast<AdaptPcaFeatVec*>(memRealloc(user->deviations, sizeof(AdaptPcaFeatVec) * 2));
    for (uint16_t k = user->deviations == nullptr ? 0 : user->deviationCount; k < 2; ++k) sds[k] = AdaptPcaFeatVec{};
    user->deviations = sds;
    user->deviationCount = 2;
  }
  setFeatVec(&user->means[1], mean.data(), dimension);
  setFeatVec(&user->deviations[1], sd.data(), dimension);
  return ADAPT_OK;
}

// Runs the user's net on the F values of z. The score is half of first output minus last output,
// plus 512: outputs 900 and 100 give 400 + 512 = 912, and equal outputs give 512. A net with a
// single output therefore yields 512. The three results are written only on success.
int netScore(AdaptObject* adapt, const AdaptPcaUser& user, uint32_t F, const int16_t* z, int32_t* first, int32_t* last,
             int32_t* score) {
  if (user.netCount == 0 || user.net == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: user doesn't have PCA net");
  DnnNet* net = dnnInitC(user.net);
  if (net == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: user's PCA net is not usable");
  const uint8_t* kinds = nullptr;
  const uint16_t* sizes = nullptr;
  dnnGetLayerKinds(net, &kinds);
  dnnGetLayerSizes(net, &sizes);
  // When the top bit of the first layer's kind is set, one input is left out of the comparison, so
  // a net that reports 41 inputs fits a dimension of 40.
  const uint32_t inputs = dnnNumInputs(net) - ((kinds[0] & 0x80) != 0 ? 1 : 0);
  const uint32_t outputs = dnnNumOutputs(net);
  // Evaluating reads F values from z, so the net must expect exactly that many. At least one
  // output is needed for the reads of the first and last entry.
  if (inputs != F || outputs < 1) {
    dnnFree(net);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: PCA net has %u inputs for dimension %u", inputs, F);
  }
  // Probability outputs keep the score within 0..1024 (log outputs would span thousands).
  std::vector<int16_t> out(outputs);
  DnnVector input{0, const_cast<int16_t*>(z)};
  DnnVector output{2, out.data()};
  const int rc = dnnThink(net, &input, &output, nullptr);
  // The result is already in `out`, so the runtime net can go before rc is tested, and both
  // outcomes release it.
  dnnFree(net);
  if (rc != 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: PCA net evaluation failed");
  *first = out[0];
  *last = out[outputs - 1];
  *score = std::clamp((*first - *last) / 2 + 512, 0, 1024);
  return ADAPT_OK;
}

}  // namespace wwe_adapt_pca

namespace {

// A vector as `user` sees it: standardised with its input mean and SD (with `standardize`),
// projected with its rows, less its rotated mean (F values in *z).
int offsetFromMean(AdaptObject* adapt, const AdaptPcaParams& params, const AdaptPcaUser& user, int standardize,
                   uint32_t count, const int16_t* values, std::vector<int16_t>* z) {
  // Entry 0 of each array is the input statistic and entry 1 the rotated one. Both are needed, so
  // two entries are the minimum.
  if (user.meanCount < 2 || user.deviationCount < 2 || user.means == nullptr || user.deviations == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: user data not properly initialized");
  const AdaptPcaFeatVec &mean = user.means[0], &sd = user.deviations[0];
  const AdaptPcaFeatVec &rotMean = user.means[1], &rotSd = user.deviations[1];
  if (rotMean.values == nullptr || rotSd.values == nullptr) {
    std::printf("%p and %p\n", static_cast<const void*>(rotMean.values), static_cast<const void*>(rotSd.values));
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: missing user rotated mean or SD");
  }
  // The input length is checked even when `standardize` is 0 and these statistics aren't applied.
  if (count != mean.count || count != sd.count) {
    std::printf("%d != %d\n", static_cast<int>(count), static_cast<int>(mean.count));
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: mismatch in user feature data");
  }
  const uint32_t F = params.dimension;
  // A projection has one row per input value. No rows at all is accepted too, and then the check
  // after pcaProject decides whether the length fits.
  if (rotMean.count != F || rotSd.count != F || (user.projectionCount > 0 && user.projectionCount != count)) {
    std::printf("mean = %d %d\n", static_cast<int>(rotMean.count), static_cast<int>(F));
    std::printf("sd   = %d %d\n", static_cast<int>(rotSd.count), static_cast<int>(F));
    std::printf("matrix = %d %d %d\n", static_cast<int>(user.projectionCount), static_cast<int>(count),
                static_cast<int>(F));
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: mismatch in user PCA structure");
  }
  std::vector<int16_t> standard(std::max<uint32_t>(count, 1));
  uint32_t n = 0;
  int rc = pcaStandardize(adapt, &params, standardize ? &mean : nullptr, standardize ? &sd : nullptr, count, values, &n,
                          standard.data());
  if (rc != 0) return rc;
  // Without standardising, the raw values replace whatever the call above wrote; that call still
  // supplies n and the error code.
  if (!standardize) std::copy(values, values + count, standard.begin());
  // Sized for the larger of F and the input length, because the length produced is compared with F
  // only afterwards.
  std::vector<int16_t> projected(std::max<uint32_t>(std::max(F, count), 1));
  rc = pcaProject(adapt, &params, user.projectionCount, user.projection, n, standard.data(), &n, projected.data());
  if (rc != 0) return rc;
  if (n != F) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: xDim has unexpected value");
  z->assign(F, 0);
  // The subtraction is done in int and then limited: 30000 - (-10000) = 40000 is stored as 32767
  // and doesn't wrap to a negative value.
  for (uint32_t i = 0; i < F; ++i)
    (*z)[i] = static_cast<int16_t>(std::clamp(projected[i] - rotMean.values[i], -32768, 32767));
  return ADAPT_OK;
}

}  // namespace

extern "C" {

// Scores a vector in two steps: offsetFromMean brings it into the user's rotated space, and
// netScore runs the user's net on the result. Pass a nonzero `standardize` for raw vectors and 0
// for ones already standardised.
int pcaUserScore(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptPcaUser* user, int standardize,
                 uint32_t count, const int16_t* values, int32_t* first, int32_t* last, int32_t* score) {
  if (params == nullptr || user == nullptr || values == nullptr || first == nullptr || last == nullptr ||
      score == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "Error: NULL pointer in pcaUserScore");
  std::vector<int16_t> z;
  if (int rc = offsetFromMean(adapt, *params, *user, standardize, count, values, &z); rc != 0) return rc;
  return wwe_adapt_pca::netScore(adapt, *user, params->dimension, z.data(), first, last, score);
}

// Gives the distance of a vector from the user's rotated mean as a root mean square in units of
// SD. Offsets 300 and 400 with SDs of 100 give sqrt((9 + 16) / 2), about 3.54. On failure or with
// no dimensions *spreads is -1, so it must point to valid storage on each call.
int pcaUserSpreads(const AdaptPcaParams* params, const AdaptPcaUser* user, int standardize, uint32_t count,
                   const int16_t* values, double* spreads) {
  *spreads = -1;
  if (params == nullptr || user == nullptr || values == nullptr) return ADAPT_ERROR_ARGUMENT;
  // A record without rotated statistics has no spread to measure by (no error text for it).
  if (user->meanCount < 2 || user->deviationCount < 2 || user->means == nullptr || user->deviations == nullptr ||
      user->deviations[1].values == nullptr || user->deviations[1].count != params->dimension)
    return ADAPT_ERROR_INTERNAL;
  std::vector<int16_t> z;
  if (int rc = offsetFromMean(nullptr, *params, *user, standardize, count, values, &z); rc != 0) return rc;
  const AdaptPcaFeatVec& sd = user->deviations[1];
  double sum = 0;
  for (uint32_t i = 0; i < z.size(); ++i) {
    // An SD below 1 counts as 1, which avoids dividing by zero for a dimension that never varied.
    const double r = z[i] / std::max<double>(sd.values[i], 1.0);
    sum += r * r;
  }
  *spreads = z.empty() ? -1 : std::sqrt(sum / z.size());
  return ADAPT_OK;
}

// Merges B into A. With `out` set the result is a new user owned by the caller and A stays
// unchanged; with `out` null it replaces the contents of A. A null A needs `out` and yields a
// plain copy of B. B itself is never modified.
int pcaUserUpdate(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptContAdaptParams* ca, AdaptPcaUser* a,
                  const AdaptPcaUser* b, AdaptPcaUser** out) {
  if (b == nullptr || (a == nullptr && out == nullptr))
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "Error: NULL pointer in pcaUserUpdate");
  // Cleared before the work starts, so a caller sees null after a later failure.
  if (out != nullptr) *out = nullptr;
  if (a == nullptr) {
    AdaptPcaUser* copy = cloneUser(b);
    if (copy == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: can't clone PCA container");
    *out = copy;
    return ADAPT_OK;
  }
  if (const char* why = difference(*a, *b)) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "%s", why);
  // Saved audio must match the recordings on both sides.
  if ((a->savedAudioCount != 0 && a->savedAudioCount != a->recordingCount) ||
      (b->savedAudioCount != 0 && b->savedAudioCount != b->recordingCount))
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: numWav != numEnroll");
  // The merge works on a copy, so that a failure part-way leaves A as it was.
  AdaptPcaUser* target = cloneUser(a);
  if (target == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: can't clone PCA container");
  // B is const, so its recordings are moved out of a clone that appendRecordings may empty.
  AdaptPcaUser* added = cloneUser(b);
  if (added == nullptr) {
    pcaUserFree(target), memFree(target);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: can't clone PCA container");
  }
  // Releases both working copies; valid at each later exit because emptied arrays in `added` are
  // null with zero counts.
  auto fail = [&](int rc) {
    pcaUserFree(added);
    memFree(added);
    pcaUserFree(target), memFree(target);
    return rc;
  };
  // nameLength includes the terminator, so a length above 1 means a name that isn't empty. "u1"
  // and "u2" become "u1+u2" with length 6. strnlen stops at the stored length if the terminator is
  // missing.
  if (target->nameLength > 1 && b->nameLength > 1 && target->name != nullptr && b->name != nullptr) {
    const std::string joined = std::string(target->name, strnlen(target->name, target->nameLength)) + "+" +
                               std::string(b->name, strnlen(b->name, b->nameLength));
    // The length field has 16 bits. A longer joined name is given up and the target keeps the name
    // of A.
    if (joined.size() + 1 <= 65535) {
      memFree(target->name);
      target->name = static_cast<char*>(memAlloc(joined.size() + 1));
      std::memcpy(target->name, joined.c_str(), joined.size() + 1);
      target->nameLength = static_cast<uint16_t>(joined.size() + 1);
    }
  }
  // Pooling comes before the count is raised, since it weights A by its count without B.
  poolRotated(target, *b);
  const uint32_t n = uint32_t{target->trainingCount} + b->trainingCount;
  if (n < kCountLimit) target->trainingCount = static_cast<uint16_t>(n);
  int rc = appendRecordings(adapt, target, added);
  // Runs after the append, so recordings from both users can be dropped, and before dropNet,
  // because picking the worst recording scores with the net cloned from A.
  if (rc == 0) rc = limitCluster(adapt, params, ca, target, b->seed);
  if (rc != 0) return fail(rc);
  pcaUserFree(added);
  memFree(added);
  wwe_adapt_pca::dropNet(target);
  if (out != nullptr) {
    *out = target;
  } else {
    // The old contents of A are freed first, then the struct copy hands over the target's buffers.
    // After that only the empty shell is released with memFree; pcaUserFree on it would free what
    // A now owns.
    pcaUserFree(a);
    *a = *target;
    memFree(target);
  }
  return ADAPT_OK;
}

int pcaUserCopy(AdaptObject* adapt, AdaptPcaUser* destination, const AdaptPcaUser* source, int full) {
  if (destination == nullptr || source == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "Error: NULL pointer in pcaUserCopy");
  if (full == 0) {
    std::printf("ERROR: This code not yet written\n");
    return ADAPT_ERROR_INTERNAL;
  }
  // The clone is made before the destination is freed, so a failed clone leaves the destination
  // intact and passing the same record twice still works. The destination must be a valid or
  // zeroed user.
  AdaptPcaUser* copy = cloneUser(source);
  if (copy == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error: can't clone PCA container");
  pcaUserFree(destination);
  *destination = *copy;
  memFree(copy);
  destination->netState = ADAPT_PCA_NET_STATE_RESET;
  return ADAPT_OK;
}

// Frees what the user holds but not the record, which may be embedded or reused; a heap record
// needs memFree afterwards. Zeroing it leaves an empty user without dangling pointers.
void pcaUserFree(AdaptPcaUser* user) {
  if (user == nullptr) return;
  if (const Cntr_Def* def = wwe_adapt_pca::pcaUserDefinition()) Cntr_Free(nullptr, def, user);
  std::memset(static_cast<void*>(user), 0, sizeof(AdaptPcaUser));
}

void pcaModelFree(AdaptObject* adapt, AdaptPca* pca) {
  if (pca == nullptr) return;
  // The feature objects go through their own release function first, while the array holding them
  // still exists; the container free comes after it.
  for (uint16_t k = 0; pca->featureObs != nullptr && k < pca->featureObCount; ++k)
    destoryFeatureOb(adapt, &pca->featureObs[k]);
  const Cntr_Def* def = nullptr;
  if (wweAdaptInstall() == 0 && Cntr_DefFind(nullptr, "adapt/adaptPca2", &def) == 0) Cntr_Free(nullptr, def, pca);
  std::memset(static_cast<void*>(pca), 0, sizeof(AdaptPca));
}

// Clearing the pointer and count lets the same vector be passed again without freeing its buffer
// twice.
void adaptFreeFeatBuf(AdaptPcaFeatVec* vector) {
  if (vector == nullptr) return;
  memFree(vector->values);
  vector->values = nullptr;
  vector->count = 0;
}

// Releases the three arrays and resets the set to its defaults; the set itself stays with the
// caller.
void pcaTrainDataFree(AdaptPcaTrainSet* set) {
  if (set == nullptr) return;
  memFree(set->samples);
  memFree(set->rows);
  memFree(set->labels);
  *set = AdaptPcaTrainSet{};
}

}  // extern "C"
