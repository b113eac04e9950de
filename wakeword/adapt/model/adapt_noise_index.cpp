// Noise index lists of enrollments and the reverberated-copy choice per frame.

#include <cstdio>

#include "wakeword/adapt/model/wwe_adapt_noise_index.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Turns an enrollment's noise index list, which may be explicit, empty or a negative code, into a
// list of feature set indexes, then picks one index per frame row. A random draw can replace the
// listed index with that of a reverberated copy. Upper bounds are checked only at the pick, so a
// list may be built with indexes that fail later.
constexpr const char* kNoNoisyCopies = "adapt on all noise except INF, but not available";
constexpr const char* kNegativeIndex = "noise index list holds a negative index";
constexpr const char* kOutOfRange = "called addTrainingSamples() with nIdx out of range";
constexpr uint32_t kReverbScale = 1000;  // the draw's range: per mille

// Lists first up to but excluding end: 1 and 4 give 1, 2, 3. An empty range gives NULL with count
// 0; otherwise the caller owns the array.
int32_t* indexRange(int32_t first, uint32_t end, uint32_t* outCount) {
  *outCount = end > static_cast<uint32_t>(first) ? end - static_cast<uint32_t>(first) : 0;
  if (*outCount == 0) return nullptr;
  auto* out = static_cast<int32_t*>(memAlloc(*outCount * sizeof(int32_t)));
  for (uint32_t k = 0; k < *outCount; ++k) out[k] = first + static_cast<int32_t>(k);
  return out;
}

}  // namespace

extern "C" {

int noiseIndexList(AdaptObject* adapt, uint32_t count, const int32_t* list, uint32_t featureSetCount,
                   uint32_t* outCount, int32_t** outList) {
  if (outCount == nullptr || outList == nullptr || (count > 0 && list == nullptr)) {
    adaptError(adapt, "called noiseIndexList() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *outCount = 0;
  *outList = nullptr;
  // Set 0 is left out here. With fewer than two sets the result is an empty list and still
  // ADAPT_OK, unlike ADAPT_NOISE_ALL_NOISY below.
  if (count == 0) {
    *outList = indexRange(1, featureSetCount, outCount);
    return ADAPT_OK;
  }
  if (list[0] >= 0) {
    // Checked before allocating, so a failure leaves the outputs at NULL and 0.
    for (uint32_t k = 1; k < count; ++k)
      if (list[k] < 0) {
        adaptError(adapt, kNegativeIndex);
        return ADAPT_ERROR_ENROLLMENT_ID;
      }
    *outList = static_cast<int32_t*>(memAlloc(count * sizeof(int32_t)));
    for (uint32_t k = 0; k < count; ++k) (*outList)[k] = list[k];
    *outCount = count;
    return ADAPT_OK;
  }
  if (list[0] == ADAPT_NOISE_ALL_NOISY) {
    if (featureSetCount < 2) {
      adaptError(adapt, kNoNoisyCopies);
      return ADAPT_ERROR_NO_NOISY_COPIES;
    }
    *outList = indexRange(1, featureSetCount, outCount);
  } else if (list[0] == ADAPT_NOISE_ALL_SETS) {
    *outList = indexRange(0, featureSetCount, outCount);
  }
  return ADAPT_OK;
}

int pickNoiseIndex(AdaptObject* adapt, uint32_t listCount, const int32_t* list, uint32_t row, uint32_t reverbCount,
                   const AdaptNoisyIdxReverb* reverbs, RanState* generator, uint32_t featureSetCount,
                   int32_t* out) {
  if (list == nullptr || out == nullptr || row >= listCount) {
    adaptError(adapt, kOutOfRange);
    return ADAPT_ERROR_ENROLLMENT_ID;
  }
  int32_t index = list[row];
  const AdaptNoisyIdxReverb* entry = reverbs != nullptr && row < reverbCount ? &reverbs[row] : nullptr;
  if (entry != nullptr && entry->count > 0 && entry->first != nullptr && entry->second != nullptr &&
      entry->third != nullptr && generator != nullptr) {
    // The generator advances only for rows with a usable entry. The 64-bit product cannot
    // overflow; a draw of 2^29 gives 500.
    const auto r = static_cast<int32_t>((uint64_t{ranNext(generator)} * kReverbScale) >> 30);
    if (r >= entry->first[0]) {
      // Ranges are half-open and the first match wins; without a match the listed index stays.
      for (uint16_t k = 0; k < entry->count; ++k)
        if (entry->first[k] <= r && r < entry->second[k]) {
          index = entry->third[k];
          break;
        }
    }
  }
  if (adapt != nullptr && adapt->verbosity > 2) std::printf("USING NOISE IDX %d\n", index);
  // Tested after the replacement, so it covers both sources; on failure *out is untouched.
  if (index < 0 || static_cast<uint32_t>(index) >= featureSetCount) {
    adaptError(adapt, kOutOfRange);
    return ADAPT_ERROR_ENROLLMENT_ID;
  }
  *out = index;
  return ADAPT_OK;
}

}  // extern "C"
