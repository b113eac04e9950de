// Training of PCA users: noise-augmented training vectors of a user's recordings (speed and SNR
// draws), the in-class / out-of-class training set and the two-class net.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/library/adapt_pca_internal.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_train.h"

namespace {

using wwe_adapt_pca::setFeatVec;

constexpr int kNoThreadSupport = 38;  // the adaptation code for a trainer without threads
constexpr int32_t kMarkSpacing = 1000; // overlap-add marks every 10 ms (units of 10 us)
// The factor is 1 / 2^30: pcaAccumulate multiplies an integer draw by it to get a fraction, so a
// draw of 536870912 (2^29) becomes 0.5.
constexpr double kRanScale = 1.0 / 1073741824.0;

// Tracing needs an adapt object with verbosity 3 or more; a null object is accepted and stays
// silent.
bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// The first parameter record, or null when the model is null or has none. enrollPCAFeatures tests
// this before any repetition runs, and repetitionVector relies on that by dereferencing the result
// directly.
const AdaptPcaParams* paramsOf(const AdaptPca* pca) {
  return pca != nullptr && pca->paramCount > 0 && pca->params != nullptr ? pca->params : nullptr;
}

// Looks at entry 0 alone: a model whose first entry has kind ADAPT_FEATURES_NONE counts as having
// no feature object, whatever follows it.
AdaptFeatureOb* featureObOf(const AdaptPca* pca) {
  if (pca == nullptr || pca->featureObCount == 0 || pca->featureObs == nullptr ||
      pca->featureObs[0].kind == ADAPT_FEATURES_NONE)
    return nullptr;
  return &pca->featureObs[0];
}

// The rate is stored with 9 fractional bits, so 8192000 gives 16000 Hz. The integer division drops
// a fractional rate.
int32_t featureRate(const AdaptFeatureOb& ob) { return ob.sampleRateQ9 / 512; }

// One block of row pointers followed by the rows (the layout adaptSpeech_getFeats hands out).
int16_t** allocRows(uint32_t rows, uint32_t dim) {
  // The pointer table comes first because pointers need stricter alignment than the 16-bit values
  // behind it. At least one pointer and one value are reserved, so zero rows still ask for a block
  // of non-zero size.
  const size_t head = sizeof(int16_t*) * std::max<uint32_t>(rows, 1);
  auto* block = static_cast<char*>(memAlloc(head + sizeof(int16_t) * std::max<size_t>(size_t{rows} * dim, 1)));
  auto** pointers = reinterpret_cast<int16_t**>(block);
  auto* values = reinterpret_cast<int16_t*>(block + head);
  // The row pointers lead into the same block, so one memFree of the returned pointer releases
  // table and values together; a row must not be freed by itself.
  for (uint32_t r = 0; r < rows; ++r) pointers[r] = values + size_t{r} * dim;
  return pointers;
}

// Frames widened by their deltas and delta-deltas (central differences, halved).
int16_t** withDeltas(int16_t** frames, uint32_t count, uint32_t dim) {
  int16_t** out = allocRows(count, dim * 3);
  // Indexes past either end repeat the first or last frame, so the edge differences use the frame
  // itself as the missing neighbour. The clamp needs at least one frame, which pcaFeatures checks
  // before calling.
  auto at = [&](int64_t t) { return frames[std::clamp<int64_t>(t, 0, int64_t{count} - 1)]; };
  std::vector<int32_t> delta(size_t{count} * dim);
  // With neighbours 10 and 15 the delta is 5 / 2 = 2, as integer division truncates towards zero.
  // A lone frame is its own neighbour on both sides and gets delta 0.
  for (uint32_t t = 0; t < count; ++t)
    for (uint32_t d = 0; d < dim; ++d) delta[size_t{t} * dim + d] = (at(t + 1)[d] - at(int64_t{t} - 1)[d]) / 2;
  // The delta-deltas difference the deltas with the same edge rule, so the full delta table has to
  // be finished before the output loop starts.
  auto deltaAt = [&](int64_t t, uint32_t d) { return delta[size_t(std::clamp<int64_t>(t, 0, int64_t{count} - 1)) * dim + d]; };
  for (uint32_t t = 0; t < count; ++t) {
    for (uint32_t d = 0; d < dim; ++d) {
      // An output row holds three blocks of `dim` values: the frame, its deltas, its delta-deltas.
      // With dim 13, value 4 lands in columns 4, 17 and 30.
      out[t][d] = frames[t][d];
      out[t][dim + d] = static_cast<int16_t>(std::clamp(delta[size_t{t} * dim + d], -32768, 32767));
      out[t][2 * dim + d] =
          static_cast<int16_t>(std::clamp((deltaAt(t + 1, d) - deltaAt(int64_t{t} - 1, d)) / 2, -32768, 32767));
    }
  }
  return out;
}

// The PCA model's frames of a recording at the feature rate (with deltas when asked for).
int pcaFeatures(AdaptObject* adapt, const AdaptPca* pca, const int16_t* samples, uint32_t count, int16_t*** frames,
                int* frameCount, int* dimension) {
  // Both clean and noisy repetitions end here, so their frames get the same delta treatment and
  // the same dimension.
  AdaptFeatureOb* ob = featureObOf(pca);
  if (ob == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: featureOb has not been initialized");
  int rc = adaptSpeech_getFeats(adapt, ob, 0, samples, static_cast<int>(count), frames, frameCount, dimension, nullptr, 1);
  if (rc != 0) return rc;
  const AdaptPcaParams* params = paramsOf(pca);
  // Widening is skipped for the ADAPT_FEATURES_IMFCCDD kind even when deltas are asked for, and
  // for a recording without frames, which withDeltas could not clamp into.
  if (params != nullptr && params->useDelta != 0 && ob->kind != ADAPT_FEATURES_IMFCCDD && *frameCount > 0) {
    int16_t** wide = withDeltas(*frames, static_cast<uint32_t>(*frameCount), static_cast<uint32_t>(*dimension));
    // The narrow frames were copied into the wide block and are no longer needed. The caller owns
    // whichever block ends up in *frames and releases it with one memFree.
    memFree(*frames);
    *frames = wide;
    *dimension *= 3;
  }
  return ADAPT_OK;
}

// A copy of the alignment with begins and ends divided by the speed factor (rounded).
AdaptSeg scaledAlignment(const AdaptSeg& source, double factor) {
  AdaptSeg out{};
  // A negative count is treated as an empty alignment. The scores pointer stays null in this copy,
  // unlike in fullCopy.
  const uint32_t n = source.count > 0 ? static_cast<uint32_t>(source.count) : 0;
  out.count = static_cast<int32_t>(n);
  out.begins = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * std::max<uint32_t>(n, 1)));
  out.ends = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * std::max<uint32_t>(n, 1)));
  out.ids = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * std::max<uint32_t>(n, 1)));
  for (uint32_t k = 0; k < n; ++k) {
    // Faster speech moves boundaries forward: at factor 1.2, begin 50 becomes 41.67 and rounds to
    // 42; at 0.8 it becomes 62.5 and rounds to 63. Factor 1.0 leaves the values as they are.
    out.begins[k] = static_cast<uint16_t>(std::lround(source.begins[k] / factor));
    out.ends[k] = static_cast<uint16_t>(std::lround(source.ends[k] / factor));
    out.ids[k] = source.ids[k];
  }
  return out;
}

// A copy with all four arrays (scores 0 where the source has none), so that the stored
// record is complete.
AdaptSeg fullCopy(const AdaptSeg& source) {
  const uint32_t n = source.count > 0 ? static_cast<uint32_t>(source.count) : 0;
  AdaptSeg out{};
  out.count = static_cast<int32_t>(n);
  // An empty alignment keeps null arrays and count 0, so nothing is allocated for it.
  if (n == 0) return out;
  // A missing source array becomes zeros of the same length, so readers may index begins, ends and
  // ids up to count without testing each pointer.
  auto copy16 = [n](const uint16_t* from) {
    auto* to = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * n));
    if (from != nullptr) std::memcpy(to, from, sizeof(uint16_t) * n); else std::memset(to, 0, sizeof(uint16_t) * n);
    return to;
  };
  out.begins = copy16(source.begins);
  out.ends = copy16(source.ends);
  out.ids = copy16(source.ids);
  out.scores = static_cast<int32_t*>(memAlloc(sizeof(int32_t) * n));
  if (source.scores != nullptr) std::memcpy(out.scores, source.scores, sizeof(int32_t) * n);
  else std::memset(out.scores, 0, sizeof(int32_t) * n);
  return out;
}

// The scores of a scaledAlignment copy are null, so this relies on memFree accepting null. The
// record is reset afterwards, which makes a second call find nothing left to free.
void freeSeg(AdaptSeg* seg) {
  memFree(seg->begins);
  memFree(seg->ends);
  memFree(seg->ids);
  memFree(seg->scores);
  *seg = AdaptSeg{};
}

// The training SNR between the parameters' minimum and maximum; a maximum at or below the
// minimum gives the minimum.
int32_t drawSnr(const AdaptPcaParams& p, uint32_t v) {
  // This test also guarantees a span of at least 1 below, so the remainder is never taken by zero.
  if (p.maxSnrQ10 <= p.minSnrQ10) return p.minSnrQ10;
  // The difference is taken in 64 bits because two extreme 32-bit limits could overflow. The
  // remainder stays below the span, so the maximum itself is not drawn: with limits 5120 and
  // 10240, a draw of 12000 gives 5120 + 1760 = 6880.
  const uint64_t span = static_cast<uint64_t>(int64_t{p.maxSnrQ10} - p.minSnrQ10);
  return static_cast<int32_t>(p.minSnrQ10 + static_cast<int64_t>(v % span));
}

// Copies of the model's vector `k` of a list, laid out by the phoneme map.
int mapModelVector(AdaptObject* adapt, const AdaptPcaFeatVec* list, uint32_t listCount,
                   const AdaptPcaPhonemeMap& map, AdaptPcaFeatVec* out) {
  // Entry 0 of the list is the one that is read. The buffer has room for valuesPerPhoneme values
  // per mapped phoneme, and `n` reports how many were filled and are then copied to `out`.
  std::vector<int16_t> mapped(size_t{map.count} * map.valuesPerPhoneme);
  uint32_t n = 0;
  if (list == nullptr || listCount == 0 || list[0].values == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA model has no standardisation vectors");
  const int rc = pcaBackgroundMap(adapt, &map, list[0].count, list[0].values, &n, mapped.data());
  if (rc != 0) return rc;
  setFeatVec(out, mapped.data(), n);
  return ADAPT_OK;
}

// A feature-vector array of `count` zeroed entries (the old one freed).
void resetVectors(AdaptPcaFeatVec** vectors, uint32_t* have, uint32_t count) {
  // `*have` must match the existing array, since it decides how many entries get their values
  // released before the array itself goes.
  for (uint32_t k = 0; *vectors != nullptr && k < *have; ++k) adaptFreeFeatBuf(&(*vectors)[k]);
  memFree(*vectors);
  *vectors = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec) * std::max<uint32_t>(count, 1)));
  // The entries must start zeroed: setFeatVec frees an entry's old values before storing new ones,
  // and would otherwise free a garbage pointer. A count of 0 still allocates and clears one entry.
  std::memset(static_cast<void*>(*vectors), 0, sizeof(AdaptPcaFeatVec) * std::max<uint32_t>(count, 1));
  *have = count;
}

// The old text is freed before the source is read, so `source` must not point into `*text`.
void setText(char** text, uint16_t* length, const char* source, uint32_t sourceLength) {
  memFree(*text);
  *text = nullptr;
  *length = 0;
  // The length field has 16 bits, so a longer source leaves the text empty without an error.
  // prepareUser therefore tests the phoneme list itself before handing it over.
  if (source == nullptr || sourceLength == 0 || sourceLength > 65535) return;
  *text = static_cast<char*>(memAlloc(sourceLength));
  std::memcpy(*text, source, sourceLength);
  *length = static_cast<uint16_t>(sourceLength);
}

// Step 1 of the training vectors: phoneme list, mapping, projection rows and the starting
// means and SDs of the user, from the model.
int prepareUser(AdaptObject* adapt, const AdaptPca* pca, const Names* names, uint32_t width, AdaptPcaUser* user) {
  // The temporary list is owned here whether phnSetCheck built it or the model's list was copied,
  // so one memFree covers both cases.
  char* phonemes = nullptr;
  uint32_t phonemesLength = 0;
  if (names != nullptr) {
    const int rc = phnSetCheck(adapt, names, pca->mapping, pca->mappingLength, &phonemes, &phonemesLength);
    if (rc != 0) return rc;
  } else {
    phonemesLength = pca->phonemesLength;
    phonemes = static_cast<char*>(memAlloc(std::max<uint32_t>(phonemesLength, 1)));
    if (phonemesLength > 0) std::memcpy(phonemes, pca->phonemes, phonemesLength);
  }
  // This must come before setText, which would quietly store an empty list and leave the user
  // without phonemes while the map was built for a full one.
  if (phonemesLength > 65535) {
    memFree(phonemes);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: phoneme list too long");
  }
  // The map leads from the user's phonemes to those of the model: indexes[k] is the model phoneme
  // that supplies user phoneme k.
  AdaptPcaPhonemeMap* map =
      pcaBackgroundPhonemes(adapt, pca, width, pca->phonemes, pca->phonemesLength, phonemes, phonemesLength);
  if (map == nullptr) {
    memFree(phonemes);
    return ADAPT_ERROR_INTERNAL;
  }
  setText(&user->phonemes, &user->phonemesLength, phonemes, phonemesLength);
  memFree(phonemes);
  setText(&user->mapping, &user->mappingLength, pca->mapping, pca->mappingLength);
  // The projection has one row for each input value, so 40 phonemes of 13 values need 520 rows. A
  // different count would make the row arithmetic below read the wrong phoneme or run past the
  // array.
  const uint32_t backgroundValues = pcaPhonemeCount(pca->phonemes, pca->phonemesLength) * width;
  int rc = ADAPT_OK;
  if (pca->projectionCount != backgroundValues || pca->projection == nullptr) {
    rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA matrix has %u rows for %u values", pca->projectionCount,
                   backgroundValues);
  } else {
    // The user gets its own rows, reordered to its phoneme list. With width 13 and indexes[2] = 5,
    // user rows 26 to 38 are copies of model rows 65 to 77.
    resetVectors(&user->projection, &user->projectionCount, map->count * width);
    for (uint32_t k = 0; k < map->count; ++k)
      for (uint32_t d = 0; d < width; ++d) {
        const AdaptPcaFeatVec& row = pca->projection[size_t{map->indexes[k]} * width + d];
        setFeatVec(&user->projection[size_t{k} * width + d], row.values, row.count);
      }
    // resetVectors writes a 32-bit count through its pointer while these fields have 16 bits,
    // hence the locals and the copy back.
    uint32_t meanCount = user->meanCount, sdCount = user->deviationCount;
    // Arrays that already have two entries are kept. Entry 0 holds the input statistics written
    // below, entry 1 the rotated ones that pcaRotatedStats fills after the training vectors exist.
    if (meanCount < 2) resetVectors(&user->means, &meanCount, 2);
    if (sdCount < 2) resetVectors(&user->deviations, &sdCount, 2);
    user->meanCount = static_cast<uint16_t>(meanCount), user->deviationCount = static_cast<uint16_t>(sdCount);
    rc = mapModelVector(adapt, pca->means, pca->meanCount, *map, &user->means[0]);
    if (rc == 0) rc = mapModelVector(adapt, pca->deviations, pca->deviationCount, *map, &user->deviations[0]);
  }
  // The map is released on success and on failure alike; the copied rows and means don't refer to
  // it.
  pcaPhonemeMapFree(map);
  return rc;
}

// The frames of one repetition: the recording at `speed` per mille with noise at snrQ10.
struct Repetition {
  // These members own their memory. A copied Repetition would free it twice, so it is passed by
  // pointer or reference.
  int16_t** frames = nullptr;
  int frameCount = 0, dimension = 0;
  AdaptSeg alignment{};
  // Runs at the end of each pass of the noise loop in enrollPCAFeatures, also when a failure
  // breaks out, so no pass has to clean up by hand.
  ~Repetition() {
    memFree(frames);
    freeSeg(&alignment);
  }
};

int repetition(AdaptObject* adapt, const AdaptPca* pca, const AdaptPcaFeatVec& audio, const AdaptSeg& alignment,
               int32_t speed, int32_t snrQ10, uint32_t noiseDraw, Repetition* out) {
  const AdaptFeatureOb* ob = featureObOf(pca);
  const int16_t* samples = audio.values;
  uint32_t count = audio.count;
  int16_t* scaled = nullptr;
  // Speed 1000 is the recording's own tempo; the samples are then used directly, `scaled` stays
  // null and the overlap-add step is skipped.
  if (speed != 1000) {
    // `count` is replaced by the length of the scaled signal, which the feature step needs in
    // place of the recording's length.
    const int rc = waveOverlapAdd(samples, count, featureRate(*ob), speed, kMarkSpacing, 0, &scaled, &count);
    if (rc != 0 || scaled == nullptr) {
      memFree(scaled);
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "Error in CAPS");
    }
    samples = scaled;
  }
  // The alignment must follow the new tempo before noise is mixed, because pcaNoiseFeatures uses
  // it to find the phrase in the scaled samples. 1200 per mille gives the factor 1.2.
  out->alignment = scaledAlignment(alignment, speed / 1000.0);
  // An SNR at or above the clean limit means no noise at all. The first repetition of a recording
  // passes exactly this limit and so takes the clean path.
  int rc = snrQ10 >= ADAPT_PCA_CLEAN_SNR_Q10
               ? pcaFeatures(adapt, pca, samples, count, &out->frames, &out->frameCount, &out->dimension)
               : pcaNoiseFeatures(adapt, pca, samples, count, &out->alignment, noiseDraw, snrQ10, &out->frames,
                                  &out->frameCount, &out->dimension);
  // `samples` may point at this buffer, so it can't be released before the features are computed.
  memFree(scaled);
  return rc;
}

// The vector of a repetition, standardised with the user's input statistics (into `standard`)
// and projected with its rows (into `projected`).
int repetitionVector(AdaptObject* adapt, const AdaptPca* pca, const Names* names, const AdaptPcaUser& user,
                     uint32_t width, const Repetition& rep, std::vector<int16_t>* standard,
                     std::vector<int16_t>* projected) {
  // `n` is handed from step to step: the number of values after alignment, then after
  // standardising, then after projection. The three calls have to stay in this order, because the
  // projection expects standardised input.
  uint32_t n = 0;
  int16_t* vector = nullptr;
  int rc = adjustPhnAlignments(adapt, &rep.alignment, names, static_cast<uint32_t>(rep.frameCount),
                               static_cast<uint32_t>(rep.dimension), rep.frames, 0, width, user.phonemes,
                               user.phonemesLength, user.mapping, user.mappingLength, &n, &vector);
  if (rc != 0) return rc;
  // At least one element is kept so that data() points at real storage even when the alignment
  // yields no values.
  standard->assign(std::max<uint32_t>(n, 1), 0);
  rc = pcaStandardize(adapt, paramsOf(pca), &user.means[0], &user.deviations[0], n, vector, &n, standard->data());
  memFree(vector);
  if (rc != 0) return rc;
  // The buffer is sized for the larger of the output dimension and the input length and cut to the
  // projected length at the end.
  projected->assign(std::max<uint32_t>(std::max<uint32_t>(paramsOf(pca)->dimension, n), 1), 0);
  rc = pcaProject(adapt, paramsOf(pca), user.projectionCount, user.projection, n, standard->data(), &n,
                  projected->data());
  if (rc != 0) return rc;
  // The caller stores this vector for the recording, so it is given the length of the input mean
  // it was standardised with.
  standard->resize(user.means[0].count);
  projected->resize(n);
  return ADAPT_OK;
}

// Handed to dnnTrainM as the user pointer and read back in pcaTrainProgress. It lives on
// trainOnce's stack, which is enough because it is used during that call.
struct TrainContext {
  AdaptObject* adapt;
};

// Prints one line per epoch when tracing is on and returns 1 for every kind of event.
int32_t pcaTrainProgress(TrainProgress* progress, int32_t kind) {
  const auto* context = static_cast<const TrainContext*>(progress->user);
  if (kind == TRAIN_PROGRESS_EPOCH && context != nullptr && traces(context->adapt))
    std::printf("%d %d : %f %f %f %f\n", static_cast<int>(progress->epoch), static_cast<int>(progress->count),
                progress->errorTotal, progress->crossValidationError, progress->learningRate, progress->percentCorrect);
  return 1;
}

// The background rows of the model mapped to the user's phonemes and projected with its rows.
int backgroundRows(AdaptObject* adapt, const AdaptPca* pca, const AdaptPcaUser& user, uint32_t width,
                   std::vector<std::vector<int16_t>>* rows) {
  const AdaptPcaParams* params = paramsOf(pca);
  // A model without background users leaves `rows` empty and still returns ADAPT_OK, so callers
  // have to test for emptiness themselves.
  for (uint32_t b = 0; pca->backgroundUsers != nullptr && b < pca->backgroundUserCount; ++b) {
    const AdaptPcaUser& background = pca->backgroundUsers[b];
    // A background user without a phoneme list of its own is laid out by the model's list.
    const char* list = background.phonemesLength > 0 ? background.phonemes : pca->phonemes;
    const uint32_t listLength = background.phonemesLength > 0 ? background.phonemesLength : pca->phonemesLength;
    // The map is built per background user since their lists may differ, and it targets the
    // phonemes of the user being trained so that the user's projection rows fit the result.
    AdaptPcaPhonemeMap* map =
        pcaBackgroundPhonemes(adapt, pca, width, list, listLength, user.phonemes, user.phonemesLength);
    if (map == nullptr) return ADAPT_ERROR_INTERNAL;
    std::vector<int16_t> mapped(size_t{map->count} * width);
    for (uint32_t k = 0; background.vectors != nullptr && k < background.recordingCount; ++k) {
      const AdaptPcaFeatVec& v = background.vectors[k];
      uint32_t n = 0;
      int rc = pcaBackgroundMap(adapt, map, v.count, v.values, &n, mapped.data());
      std::vector<int16_t> projected(std::max<uint32_t>(std::max<uint32_t>(params->dimension, n), 1));
      // These vectors go straight from mapping to projection, without pcaStandardize. They come
      // from the same field in which enrollPCAFeatures stores a recording's already standardised
      // vector.
      if (rc == 0)
        rc = pcaProject(adapt, params, user.projectionCount, user.projection, n, mapped.data(), &n, projected.data());
      // Rows added before the failure stay in `rows`; the callers return the error and discard
      // them.
      if (rc != 0) {
        pcaPhonemeMapFree(map);
        return rc;
      }
      projected.resize(n);
      rows->push_back(std::move(projected));
    }
    pcaPhonemeMapFree(map);
  }
  return ADAPT_OK;
}

}  // namespace

extern "C" {

int pcaNoiseFeatures(AdaptObject* adapt, const AdaptPca* pca, const int16_t* samples, uint32_t count,
                     const AdaptSeg* alignment, uint32_t randomValue, int32_t snrQ10, int16_t*** frames,
                     int* frameCount, int* dimension) {
  // The model's own values are the noise waveform, so a model without them can't produce noisy
  // repetitions.
  if (pca == nullptr || pca->values == nullptr || pca->valueCount == 0)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer noise wav or feat ob");
  if (samples == nullptr || count == 0 || frames == nullptr || frameCount == nullptr || dimension == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in pcaNoiseFeatures");
  const AdaptFeatureOb* ob = featureObOf(pca);
  const AdaptPcaParams* params = paramsOf(pca);
  if (ob == nullptr || params == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: featureOb has not been initialized");
  const int32_t rate = featureRate(*ob);
  // The product is formed in 64 bits to avoid overflow. 1500 ms at 16000 Hz gives 24000 samples.
  const int64_t subLength = int64_t{params->noiseSubLengthMs} * rate / 1000;
  // The stretch must be strictly shorter than the noise, otherwise the remainder below would be
  // taken by zero or by a wrapped negative number.
  if (subLength <= 0 || subLength >= pca->valueCount)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: noise wav less than specified sec.");
  // Any offset drawn leaves a whole stretch inside the noise: with 160000 values and a stretch of
  // 24000 it is at most 135999, so the last index read is 159998.
  const uint32_t offset = randomValue % static_cast<uint32_t>(pca->valueCount - subLength);
  // The stretch repeats over the recording's length.
  std::vector<int16_t> noise(count);
  for (uint32_t i = 0; i < count; ++i) noise[i] = pca->values[offset + i % static_cast<uint32_t>(subLength)];
  const int16_t* noises[] = {noise.data()};
  // The SNR is measured over the phrase when the alignment places it.
  uint32_t segment[2] = {0, 0};
  uint32_t segments = 0;
  if (alignment != nullptr && alignment->count > 0 && alignment->begins != nullptr && alignment->ends != nullptr &&
      ob->frameShift > 0) {
    // Frames become samples through the frame shift. The last frame is inclusive, hence the + 1
    // for the end: frames 10 to 49 at a shift of 160 cover samples 1600 up to 8000. Both ends are
    // limited to the recording.
    segment[0] = std::min<uint32_t>(uint32_t{alignment->begins[0]} * ob->frameShift, count - 1);
    segment[1] = std::min<uint32_t>((uint32_t{alignment->ends[alignment->count - 1]} + 1) * ob->frameShift, count);
    // A phrase that lies past the end of the recording shrinks to nothing; zero segments are then
    // passed instead of an empty one.
    segments = segment[1] > segment[0] ? 1 : 0;
  }
  // The SNR loses its 10 fractional bits here, so 10240 is passed as 10.0. The mixed signal
  // belongs to this function and is freed once the features are taken.
  int16_t* mixed = noiseReverbAugment(samples, count, rate, noises, snrQ10 / 1024.0, 1, segments, segment, nullptr, 0,
                                      0, nullptr, nullptr, 0, 0);
  if (mixed == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: noise mixing failed");
  const int rc = pcaFeatures(adapt, pca, mixed, count, frames, frameCount, dimension);
  memFree(mixed);
  return rc;
}

// Must run before the net is trained: it gives the user its projection rows, seed, training
// vectors and rotated mean, which enrollPCA and enrollPCAAgainst read. Recordings are processed
// one by one, each in noiseCount repetitions.
int enrollPCAFeatures(AdaptObject* adapt, const AdaptPca* pca, const Names* names, AdaptPcaUser* user) {
  const AdaptPcaParams* params = paramsOf(pca);
  if (params == nullptr || user == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "NULL pointer in PCA enrollment");
  uint32_t first = 0, width = 0, useDelta = 0;
  int rc = getPcaFeatureInfo(adapt, nullptr, pca, &first, &width, &useDelta);
  if (rc != 0) return rc;
  const uint32_t recordings = user->recordingCount;
  // Audio and alignments are indexed by recording below, so the saved audio must match the
  // recording count exactly.
  if (recordings == 0 || user->savedAudioCount != recordings || user->savedAudio == nullptr ||
      user->alignments == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA user has no recordings to train on");
  // Comes before the repetitions because repetitionVector standardises and projects with the
  // means, SDs, rows and phonemes copied here.
  if ((rc = prepareUser(adapt, pca, names, width, user)) != 0) return rc;
  // The count includes the clean repetition, so a setting of 0 or 1 trains on the plain recordings
  // alone.
  const uint32_t noiseCount = std::max<uint16_t>(params->noiseCount, 1);
  uint32_t seed = 0;
  // The seed is derived from the first recording's samples, so enrolling the same audio again
  // repeats the same draws. trainOnce uses it for both its row scaling and the new net.
  parkMillerSequence(user->savedAudio[0].values, user->savedAudio[0].count, 0, 1, &seed);
  user->seed = static_cast<int32_t>(seed);
  uint32_t vectorCount = user->recordingCount;
  // Existing vectors are kept and overwritten entry by entry below. The local count protects
  // recordingCount from being written by resetVectors.
  if (user->vectors == nullptr) resetVectors(&user->vectors, &vectorCount, recordings);
  // Three recordings with five repetitions each reserve 15 entries.
  resetVectors(&user->trainingVectors, &user->trainingVectorCount, recordings * noiseCount);
  uint32_t filled = 0;
  std::vector<int16_t> standard, projected;
  for (uint32_t r = 0; r < recordings; ++r) {
    const AdaptPcaFeatVec& audio = user->savedAudio[r];
    uint32_t recordingSeed = 0;
    // Each recording seeds its own generator from its own samples, so its draws don't depend on
    // its position or on the other recordings.
    parkMillerSequence(audio.values, audio.count, 0, 1, &recordingSeed);
    RanState* generator = ranNew(recordingSeed);
    for (uint32_t k = 0; k < noiseCount && rc == 0; ++k) {
      int32_t speed = 1000, snr = ADAPT_PCA_CLEAN_SNR_Q10;
      uint32_t noiseDraw = 0;
      if (k > 0) {
        // The order of the draws matters: SNR first, then speed, then noise position. Swapping
        // them changes the training vectors that a given recording produces.
        const uint32_t v = ranNext(generator), u = ranNext(generator);
        snr = drawSnr(*params, v);
        // The remainder is centred to -1024 .. 1023 and scaled to about 20 percent either way. A
        // remainder of 1536 gives 1 + 0.5 * 0.2 = 1.1, hence speed 1100; the limits are 800 and
        // 1200.
        const double a = 1.0 + ((static_cast<int32_t>(u % 2048) - 1024) / 1024.0) * 0.2;
        speed = static_cast<int32_t>(std::lround(a * 1000.0));
        noiseDraw = ranNext(generator);
      }
      Repetition rep;
      rc = repetition(adapt, pca, audio, user->alignments[r], speed, snr, noiseDraw, &rep);
      if (rc == 0) rc = repetitionVector(adapt, pca, names, *user, width, rep, &standard, &projected);
      if (rc != 0) break;
      if (filled >= user->trainingVectorCount) {
        std::printf("ERROR: Using more features than allocated!\n");
        std::printf("fIdx = %d, numEnroll = %d, numNoise = %d\n", static_cast<int>(filled),
                    static_cast<int>(recordings), static_cast<int>(noiseCount));
        rc = adaptFail(adapt, ADAPT_ERROR_INTERNAL, "ERROR: Using more features than allocated!");
        break;
      }
      // The clean repetition's standardised, unprojected vector represents the recording itself.
      // Training vectors are stored projected, for the clean repetition as well as the noisy ones.
      if (k == 0) setFeatVec(&user->vectors[r], standard.data(), static_cast<uint32_t>(standard.size()));
      setFeatVec(&user->trainingVectors[filled++], projected.data(), static_cast<uint32_t>(projected.size()));
    }
    // The generator is released before the result is tested, so a failed repetition doesn't leak
    // it.
    ranFree(generator);
    if (rc != 0) return rc;
  }
  // This field has 16 bits and is capped; trainingVectorCount keeps the full number and is the one
  // used for training.
  user->trainingCount = static_cast<uint16_t>(std::min<uint32_t>(filled, 65534));
  // Needs the finished training vectors. It fills means[1], the centre that training subtracts
  // from in-class and out-of-class rows alike.
  return wwe_adapt_pca::pcaRotatedStats(adapt, user, params->dimension);
}

int pcaAccumulate(AdaptPcaTrainSet* set, const int16_t* values, const int16_t* mean, float randomScale,
                  RanState* generator, uint16_t label) {
  if (set == nullptr || values == nullptr || generator == nullptr) return ADAPT_ERROR_ARGUMENT;
  // A full set is refused, since the row table ends at capacity.
  if (set->count >= set->capacity) return ADAPT_ERROR_INTERNAL;
  // A row takes exactly two draws, one for the size and one for the direction of the scaling, so
  // the random sequence depends on the number of rows and not on their content.
  const double u = ranNext(generator) * kRanScale;
  // With randomScale 1.5 and u = 0.5, e is 1.25. The low bit of the next draw then chooses between
  // multiplying by 1.25 and by its inverse 0.8. A scale of 1 switches the variation off.
  const double e = 1.0 + (double(randomScale) - 1.0) * u;
  const bool up = (ranNext(generator) & 1u) != 0;
  // The division by 4096 turns 12-bit fixed point into floats: value 6144 minus mean 2048, scaled
  // by 1.25, gives 1.25. One factor serves the whole row, so the row's length changes but its
  // direction from the mean doesn't.
  const double factor = (up ? e : (e != 0 ? 1.0 / e : 1.0)) / 4096.0;
  float* row = set->rows[set->count];
  for (uint32_t i = 0; i < set->dimension; ++i)
    row[i] = static_cast<float>((double(values[i]) - (mean != nullptr ? mean[i] : 0)) * factor);
  // Label 0 marks the user's own rows and label 1 the out-of-class rows. The count moves on only
  // after the row is complete.
  set->labels[set->count++] = label;
  return ADAPT_OK;
}

namespace {

// Users whose means lie this far apart, in the background's spread (root mean square over the
// dimensions), are other voices to each other. On speech of two synthesizers, users that
// clustering split out of one voice (one for each speaking rate, say) lie 0.02-0.24 apart and
// different voices 0.27-1.8: the closest voices go without each other's means, as before.
constexpr double kApartSpreads = 0.3;
// Of the out-of-class rows, every kCohortShare-th is another user's mean when there are any:
// enough to pin the boundary between users, while the background keeps the net's scale.
constexpr uint32_t kCohortShare = 4;
// A score at which a user's net takes another user's mean in: half way up its scale.
constexpr int32_t kTakenIn = 512;

// Whether another user's mean lies apart from `user`'s, `spread` the background's in each
// dimension: two users of one voice, split by clustering, are not made to reject each other.
// How far another user's mean lies from `user`'s, in `spread` (root mean square over the
// dimensions); -1 when the user has no mean of that dimension.
double spreadsApart(const AdaptPcaUser& user, const int16_t* otherMean, const std::vector<double>& spread) {
  const uint32_t dimension = static_cast<uint32_t>(spread.size());
  if (user.meanCount < 2 || user.means[1].count != dimension || user.means[1].values == nullptr) return -1;
  double sum = 0;
  for (uint32_t i = 0; i < dimension; ++i) {
    // The spread is raised to at least 1, so a dimension in which the background is constant
    // doesn't divide by zero.
    const double z = (double(otherMean[i]) - user.means[1].values[i]) / std::max(spread[i], 1.0);
    sum += z * z;
  }
  // Two dimensions that differ by 0.3 and 0.4 spreads give sqrt(0.25 / 2) = 0.35, which is just
  // past kApartSpreads.
  return std::sqrt(sum / dimension);
}

// A result of -1, for a user without a usable mean, fails this comparison, so such a user counts
// as not apart.
bool apart(const AdaptPcaUser& user, const int16_t* otherMean, const std::vector<double>& spread) {
  return spreadsApart(user, otherMean, spread) >= kApartSpreads;
}

// The spread of the background rows in each dimension.
std::vector<double> spreadOf(const std::vector<std::vector<int16_t>>& rows, uint32_t dimension) {
  // Divides by the number of rows, so `rows` must not be empty, and each row must hold `dimension`
  // values. A single row gives a spread of 0, which spreadsApart raises to 1.
  std::vector<double> mean(dimension, 0), spread(dimension, 0);
  for (const auto& r : rows)
    for (uint32_t i = 0; i < dimension; ++i) mean[i] += r[i] / double(rows.size());
  for (const auto& r : rows)
    for (uint32_t i = 0; i < dimension; ++i) spread[i] += (r[i] - mean[i]) * (r[i] - mean[i]) / double(rows.size());
  for (double& v : spread) v = std::sqrt(v);
  return spread;
}

// The means of the other users that live in `user`'s space (the same phonemes, the same
// projection rows, the net's input dimension) and lie apart from it. Means, not recordings: a
// recording clustering put under the wrong user hardly moves that user's mean.
std::vector<const int16_t*> cohortRows(const AdaptPcaUser& user, const std::vector<double>& spread,
                                       const AdaptPcaUser* const* others, uint32_t otherCount) {
  const uint32_t dimension = static_cast<uint32_t>(spread.size());
  std::vector<const int16_t*> rows;
  // Zero bytes compare equal even with null pointers; otherwise a null on either side means
  // different.
  const auto sameBytes = [](const void* a, const void* b, size_t n) {
    return n == 0 || (a != nullptr && b != nullptr && std::memcmp(a, b, n) == 0);
  };
  for (uint32_t k = 0; others != nullptr && k < otherCount; ++k) {
    const AdaptPcaUser* o = others[k];
    // The user itself is recognised by address, so callers may pass a list that includes it. The
    // cheap comparisons run before the row-by-row one.
    if (o == nullptr || o == &user || o->phonemesLength != user.phonemesLength ||
        !sameBytes(o->phonemes, user.phonemes, user.phonemesLength) || o->projectionCount != user.projectionCount)
      continue;
    // Means can be compared only within one space: if a single projection row differs, the same
    // numbers stand for different directions.
    bool sameRows = true;
    for (uint32_t r = 0; sameRows && r < user.projectionCount; ++r)
      sameRows = o->projection[r].count == user.projection[r].count &&
                 sameBytes(o->projection[r].values, user.projection[r].values,
                           sizeof(int16_t) * user.projection[r].count);
    // The result holds pointers into the other users' means, so those users must stay alive and
    // unchanged until training is over.
    if (sameRows && o->meanCount >= 2 && o->means != nullptr && o->means[1].count == dimension &&
        o->means[1].values != nullptr && apart(user, o->means[1].values, spread))
      rows.push_back(o->means[1].values);
  }
  return rows;
}

// Declared here because the exported functions below call it before its definition in the later
// anonymous namespace.
int trainUserNet(AdaptObject* adapt, const AdaptPca* pca, AdaptPcaUser* user, int32_t inClassCount,
                 int32_t outClassCount, int32_t maxIterations, const AdaptPcaUser* const* others, uint32_t otherCount);
int trainOnce(AdaptObject* adapt, const AdaptPcaParams& params, AdaptPcaUser* user, uint32_t inClass, uint32_t outClass,
              int32_t iterations, const std::vector<std::vector<int16_t>>& background,
              const std::vector<const int16_t*>& cohort);

}  // namespace

// Negative counts select the model's own settings. Without other users there is one training,
// against the background alone.
int enrollPCA(AdaptObject* adapt, const AdaptPca* pca, AdaptPcaUser* user, int32_t inClassCount, int32_t outClassCount,
              int32_t maxIterations) {
  return trainUserNet(adapt, pca, user, inClassCount, outClassCount, maxIterations, nullptr, 0);
}

// Uses the model's settings and may train twice: a second time with those means of other users
// that the first net accepts.
int enrollPCAAgainst(AdaptObject* adapt, const AdaptPca* pca, AdaptPcaUser* user, const AdaptPcaUser* const* others,
                     uint32_t otherCount) {
  return trainUserNet(adapt, pca, user, -1, -1, -1, others, otherCount);
}

// A return of 0 with *spreads still at -1 means the distance could not be measured. The background
// is projected with the rows of `user`, so swapping the two users may change the result. Both
// should share phonemes and projection rows, as the dimension of `other` is the one thing checked.
int pcaUsersApart(AdaptObject* adapt, const AdaptPca* pca, const AdaptPcaUser* user, const AdaptPcaUser* other,
                  double* spreads) {
  *spreads = -1;
  if (user == nullptr || other == nullptr) return ADAPT_ERROR_ARGUMENT;
  const AdaptPcaParams* params = paramsOf(pca);
  if (params == nullptr || pca->backgroundUserCount == 0) return 0;
  uint32_t width = 0;
  if (int rc = getPcaFeatureInfo(adapt, nullptr, pca, nullptr, &width, nullptr); rc != 0) return rc;
  std::vector<std::vector<int16_t>> background;
  if (int rc = backgroundRows(adapt, pca, *user, width, &background); rc != 0) return rc;
  const uint32_t F = params->dimension;
  if (background.empty() || other->meanCount < 2 || other->means == nullptr || other->means[1].count != F) return 0;
  *spreads = spreadsApart(*user, other->means[1].values, spreadOf(background, F));
  return 0;
}

}  // extern "C"

namespace {

int trainUserNet(AdaptObject* adapt, const AdaptPca* pca, AdaptPcaUser* user, int32_t inClassCount,
                 int32_t outClassCount, int32_t maxIterations, const AdaptPcaUser* const* others, uint32_t otherCount) {
  const AdaptPcaParams* params = paramsOf(pca);
  if (params == nullptr || user == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "NULL pointer in PCA enrollment");
  const uint32_t F = params->dimension;
  // A negative count takes the model's setting, while 0 is used as given.
  const uint32_t inClass = inClassCount < 0 ? params->inClassCount : static_cast<uint32_t>(inClassCount);
  const uint32_t outClass = outClassCount < 0 ? params->outClassCount : static_cast<uint32_t>(outClassCount);
  const int32_t iterations = maxIterations < 0 ? params->maxIterations : maxIterations;
  // enrollPCAFeatures must have run for this user; its training vectors and the rotated mean of
  // dimension F are needed here.
  if (F == 0 || user->trainingVectorCount == 0 || user->trainingVectors == nullptr || user->meanCount < 2 ||
      user->means == nullptr || user->means[1].count != F)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA user has no training vectors");
  uint32_t width = 0;
  int rc = getPcaFeatureInfo(adapt, nullptr, pca, nullptr, &width, nullptr);
  if (rc != 0) return rc;
  std::vector<std::vector<int16_t>> background;
  if ((rc = backgroundRows(adapt, pca, *user, width, &background)) != 0) return rc;
  if (background.empty()) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA model has no background vectors");
  // pcaAccumulate and spreadOf read F values from a row without checking its length, so the
  // lengths are checked once here.
  for (const auto& row : background)
    if (row.size() != F) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: background vector of dimension %zu", row.size());
  // This first net is complete and already stored in the user. It stays in place unless a second
  // training succeeds, because trainOnce replaces the net as its last step.
  if ((rc = trainOnce(adapt, *params, user, inClass, outClass, iterations, background, {})) != 0) return rc;
  // Other users enter training only when the net trained on the background takes them in.
  std::vector<const int16_t*> cohort;
  for (const int16_t* other : cohortRows(*user, spreadOf(background, F), others, otherCount)) {
    std::vector<int16_t> z(F);
    // The difference of two 16-bit values can need 17 bits: 30000 minus -10000 is 40000 and is
    // limited to 32767.
    for (uint32_t i = 0; i < F; ++i)
      z[i] = static_cast<int16_t>(std::clamp(other[i] - user->means[1].values[i], -32768, 32767));
    int32_t first = 0, last = 0, score = 0;
    if ((rc = wwe_adapt_pca::netScore(adapt, *user, F, z.data(), &first, &last, &score)) != 0) return rc;
    // A score of 512 or more out of 1024 means that the net would accept the other user's mean as
    // this user's, so the mean becomes an out-of-class example.
    if (score >= kTakenIn) cohort.push_back(other);
  }
  return cohort.empty() ? ADAPT_OK : trainOnce(adapt, *params, user, inClass, outClass, iterations, background, cohort);
}

// One training of the user's net: in-class rows from its training vectors, out-of-class rows
// from the background and, every kCohortShare-th, from `cohort`.
int trainOnce(AdaptObject* adapt, const AdaptPcaParams& params, AdaptPcaUser* user, uint32_t inClass, uint32_t outClass,
              int32_t iterations, const std::vector<std::vector<int16_t>>& background,
              const std::vector<const int16_t*>& cohort) {
  const uint32_t F = params.dimension;
  AdaptPcaTrainSet set{};
  set.dimension = F;
  // At least one row is reserved, so zero requested counts still allocate. The rows point into one
  // block of samples.
  set.capacity = std::max<uint32_t>(inClass + outClass, 1);
  set.samples = static_cast<float*>(memAlloc(sizeof(float) * size_t{set.capacity} * F));
  set.rows = static_cast<float**>(memAlloc(sizeof(float*) * set.capacity));
  set.labels = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * set.capacity));
  for (uint32_t i = 0; i < set.capacity; ++i) set.rows[i] = set.samples + size_t{i} * F;
  // The same seed is used in both trainings of a user, so the second one sees the same in-class
  // rows and differs in its out-of-class rows.
  RanState* generator = ranNew(static_cast<uint32_t>(user->seed));
  const float randomScale = params.randScaleQ10 / 1024.0f;
  const int16_t* mean = user->means[1].values;
  const uint32_t vectors = user->trainingVectorCount;
  // Spreads inClass over the vectors: 1000 rows from 15 vectors give 66.7, so 67 copies each, and
  // the last vector gets the remaining 62. With fewer rows than vectors it is at least 1 and the
  // later vectors go unused.
  const uint32_t repeats = std::max<uint32_t>(static_cast<uint32_t>(std::lround(double(inClass) / vectors)), 1);
  if (traces(adapt)) std::printf("ADDING %d feats to get count %d\n", static_cast<int>(vectors), static_cast<int>(inClass));
  // Starts again at the first vector when rounding down left rows open: 1000 rows from 300 vectors
  // take 3 copies each and then wrap for the last 100. The copies differ by their random scaling.
  for (uint32_t t = 0; set.count < inClass; t = (t + 1) % vectors)
    for (uint32_t k = 0; k < repeats && set.count < inClass; ++k) {
      const AdaptPcaFeatVec& v = user->trainingVectors[t];
      if (v.count != F || v.values == nullptr) {
        ranFree(generator);
        pcaTrainDataFree(&set);
        return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: training vector of dimension %u", v.count);
      }
      pcaAccumulate(&set, v.values, mean, randomScale, generator, 0);
    }
  // Background and cohort have separate counters that wrap on their own. The first eight rows are
  // background 0, 1, 2, cohort 0, background 3, 4, 5, cohort 1. With an empty cohort all rows come
  // from the background.
  for (uint32_t b = 0, c = 0, k = 0; set.count < inClass + outClass; ++k) {
    const bool fromCohort = !cohort.empty() && k % kCohortShare == kCohortShare - 1;
    const int16_t* row = fromCohort ? cohort[c++ % cohort.size()] : background[b++ % background.size()].data();
    // The user's mean is subtracted here too, so the net judges positions relative to this user.
    pcaAccumulate(&set, row, mean, randomScale, generator, 1);
  }
  ranFree(generator);

  // The final size 2 matches the two labels in the set. The arrays run in parallel, and their
  // length is the first argument of dnnCreateF.
  const uint32_t sizes[] = {F + 1, 2}, kinds[] = {3, 0}, bias[] = {1, 0};
  DnnFC* net = dnnCreateF(2, sizes, kinds, bias, static_cast<uint32_t>(user->seed));
  if (net == nullptr) {
    pcaTrainDataFree(&set);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error creating deep nnet");
  }
  // Borrows rows and labels from the set without copying, so the set may be freed only after
  // dnnTrainM returns.
  TrainData data{};
  data.count = set.count;
  data.featureDim = F;
  data.frames = set.rows;
  data.labels = set.labels;
  TrainContext context{adapt};
  const char* devices[] = {"CPUx1"};
  int32_t code = TRAIN_OK;
  // The stored integers are scaled here: a learnRate of 50 becomes 0.005 and a learnRateDecay of
  // 900 becomes 0.9.
  const int32_t epochs = dnnTrainM(
      net, TRAIN_CROSS_ENTROPY | TRAIN_CLASS_SCALE, 0, iterations, params.learnRate / 10000.0f,
      params.learnRateDecay / 1000.0f, 0.0f, 1e-30f, 0.0, 0.0f, 0.9f, 50.0f, 0.0f, 0.0f, 0.0f, 0, 0, nullptr, 1, 16, 0,
      0, 0, &data, nullptr, nullptr, nullptr, &context, pcaTrainProgress, nullptr, devices, 1,
      adapt != nullptr && adapt->verbosity == 3 ? 1 : 0, nullptr, &code, nullptr);
  // Freed before the result is examined, so the error branches below have only the net to release.
  pcaTrainDataFree(&set);
  // Missing thread support gets its own error code, so that a caller can tell it from a failed
  // training.
  if (code == TRAIN_ERR_THREADS) {
    dnnFreeF(net);
    return adaptFail(adapt, kNoThreadSupport, "Thread support is required, but not available");
  }
  if (code != TRAIN_OK || epochs < 0) {
    dnnFreeF(net);
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "enrollPCA: Error in dnnTrainM");
  }
  // From here on `net` is held by floatNet and is not freed separately.
  DnnNet* floatNet = dnnInitOwned(net, DNN_KIND_F);
  DnnNet* integer = floatNet != nullptr ? dnnConvert(floatNet, DNN_KIND_C) : nullptr;
  // The converted net stays in use after `integer` is freed on the next line, so dnnGetC has to
  // hand out a net that doesn't depend on it.
  auto* converted = integer != nullptr ? static_cast<DnnCC*>(dnnGetC(integer, 1)) : nullptr;
  dnnFree(integer);
  dnnFree(floatNet);
  if (converted == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error creating deep nnet");
  // The old net goes only once the new one is ready, so a failure further up leaves the user with
  // the net it had. dropNet also resets the net state, hence the fields are set after it.
  wwe_adapt_pca::dropNet(user);
  user->net = converted;
  user->netCount = 1;
  user->netState = ADAPT_PCA_NET_STATE_RESET;
  return ADAPT_OK;
}

}  // namespace

extern "C" {

// Builds one single-recording user per wave. Entries of `users` must arrive zeroed: their pointers
// are overwritten or tested for null, not released first. When recording k fails, users before it
// remain complete and belong to the caller.
int pcaEnrollUser(AdaptObject* adapt, int32_t recogType, AdaptPca* pca, const Names* names, uint32_t count,
                  const int32_t* recordingIds, const CntrWave* const* waves, const AdaptSeg* const* alignments,
                  AdaptPcaUser* users) {
  if (pca == nullptr || waves == nullptr || alignments == nullptr || users == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "NULL pointer in PCA enrollment");
  const AdaptFeatureOb* ob = featureObOf(pca);
  if (ob == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: featureOb has not been initialized");
  if (wwe_adapt_pca::pcaUserDefinition() == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA records are not registered");
  const int32_t rate = featureRate(*ob);
  for (uint32_t k = 0; k < count; ++k) {
    const CntrWave* wave = waves[k];
    if (wave == nullptr || wave->samples == nullptr || wave->sampleCount == 0 || alignments[k] == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "NULL pointer in PCA enrollment");
    if (traces(adapt)) std::printf("PCA enrollment of recording %u (recogniser type %d)\n", k, static_cast<int>(recogType));
    AdaptPcaUser& user = users[k];
    user.id = -1;
    user.recordingCount = user.recordingsAllocated = 1;
    user.vectors = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec)));
    // Must be empty before use because setFeatVec frees the old values; the same holds for
    // savedAudio below.
    user.vectors[0] = AdaptPcaFeatVec{};
    user.alignments = static_cast<AdaptSeg*>(memAlloc(sizeof(AdaptSeg)));
    *user.alignments = fullCopy(*alignments[k]);
    user.times = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
    user.indexStamps = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
    user.recordingIds = static_cast<int32_t*>(memAlloc(sizeof(int32_t)));
    user.times[0] = 0, user.indexStamps[0] = 0;
    user.recordingIds[0] = recordingIds != nullptr ? recordingIds[k] : -1;
    // The recording is kept at the feature rate.
    const int32_t waveRate = wave->valueCount > 0 && wave->values != nullptr ? static_cast<int32_t>(wave->values[0]) : rate;
    // The wave's first value is its sampling rate; a wave without values is taken to be at the
    // feature rate already. Resampling here lets the later steps treat saved audio as being at
    // that rate.
    CntrWave* resampled = waveRate != rate ? resampleWave(adapt, wave, rate) : nullptr;
    if (waveRate != rate && resampled == nullptr) {
      pcaUserFree(&user);
      return ADAPT_ERROR_INTERNAL;
    }
    const CntrWave* kept = resampled != nullptr ? resampled : wave;
    user.savedAudio = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec)));
    user.savedAudio[0] = AdaptPcaFeatVec{};
    // The samples are copied, so the resampled wave can be released right after and the caller
    // keeps its own wave.
    setFeatVec(&user.savedAudio[0], kept->samples, kept->sampleCount);
    user.savedAudioCount = 1;
    if (resampled != nullptr) {
      const Cntr_Def* waveDef = nullptr;
      // Cntr_Free releases the wave's contents through its registered definition; the record
      // itself is released separately by memFree.
      if (Cntr_DefFind(nullptr, "wave", &waveDef) == 0) Cntr_Free(nullptr, waveDef, resampled);
      memFree(resampled);
    }
    int rc = enrollPCAFeatures(adapt, pca, names, &user);
    // Runs after the feature step, whose vectors and mean it needs; the three -1 values select the
    // model's settings.
    if (rc == 0) rc = enrollPCA(adapt, pca, &user, -1, -1, -1);
    if (rc != 0) {
      pcaUserFree(&user);
      return rc;
    }
  }
  return ADAPT_OK;
}

}  // extern "C"
