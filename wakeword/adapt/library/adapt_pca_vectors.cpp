// PCA vectors of recordings: per-phoneme feature averages, their standardisation and
// projection, the phoneme lists they are laid out by and the feature layout of a PCA model.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "wakeword/adapt/library/adapt_fail.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Clamps before the cast because converting an out-of-range double to int16_t is undefined:
// 40000.0 gives 32767. The cast drops fractions, so callers round first.
int16_t clampInt16(double value) {
  return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

// Round half away from zero.
double roundAway(double value) { return value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5); }

// Calls `visit(name, position)` for every non-empty name of a NUL-separated list; a last name
// without its NUL ends at the list's length. Stops when visit returns true; gives that position
// or -1.
template <typename Visit>
int32_t forEachName(const char* list, uint32_t length, Visit visit) {
  // A missing list behaves like one without names: nothing is visited and the result is -1.
  if (list == nullptr) return -1;
  int32_t position = 0;
  uint32_t at = 0;
  while (at < length) {
    const char* start = list + at;
    // The search is bounded by the bytes left, so a list whose last name has no NUL is not read
    // past its end.
    const void* nul = std::memchr(start, 0, length - at);
    const uint32_t size = nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - start) : length - at;
    // Empty names take no position. In a list that begins with a NUL, "\0a\0b\0", a is at 0 and b
    // at 1; phnSetCheck builds its lists that way.
    if (size > 0) {
      if (visit(std::string_view(start, size), position)) return position;
      ++position;
    }
    // Steps over the name and its NUL. After a last name without a NUL this lands one past the
    // length, which ends the loop as well.
    at += size + 1;
  }
  return -1;
}

// The mapped name of `name` (a view into the mapping, or the name itself).
std::string_view mapName(const char* mapping, uint32_t mappingLength, std::string_view name) {
  // Members alternate between a name and its replacement: "a\0b\0c\0\0" maps a to b and c to
  // nothing. Unlike forEachName, empty members must count here, or the pairs after one would
  // shift.
  std::string_view from;
  // An unmapped name comes back as the very same view. phoneIndex and pcaMapPhoneme compare data
  // pointers to tell whether a pair applied, so this must not become a copy.
  std::string_view result = name;
  bool haveFrom = false;
  uint32_t at = 0;
  // Pairs are read with their empty members ("to" may be empty: mapped away).
  while (mapping != nullptr && at < mappingLength) {
    const char* start = mapping + at;
    const void* nul = std::memchr(start, 0, mappingLength - at);
    const uint32_t size =
        nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - start) : mappingLength - at;
    const std::string_view item(start, size);
    if (!haveFrom) {
      from = item;
      haveFrom = true;
    } else {
      // The first pair that names it wins, and an empty first member never matches. A last member
      // without a partner is ignored, since the list ends before this branch is reached.
      if (from == name && !from.empty()) return item;
      haveFrom = false;
    }
    at += size + 1;
  }
  return result;
}

// The acoustic model's class of a phone said in the wake word's name ("kw-E"; "kw_E" in a names
// object, whose names hold no '-') is that phone as the name says it.
constexpr std::string_view kKeywordClass[] = {"kw-", "kw_"};

// Applies the mapping once, not repeatedly: with a to b and b to c, the name a is looked up as b.
// A name mapped to nothing has no position.
int32_t listedIndex(const char* phonemes, uint32_t length, const char* mapping, uint32_t mappingLength,
                    std::string_view name) {
  const std::string_view mapped = mapName(mapping, mappingLength, name);
  if (mapped.empty()) return -1;
  return forEachName(phonemes, length, [&](std::string_view n, int32_t) { return n == mapped; });
}

// The position of `name` in the list, after the mapping. A keyword class that neither the list
// nor the mapping names stands for its phone: a search over a net with such classes aligns the
// name's phones by them, and a phoneme list of plain phones would otherwise lose them.
int32_t phoneIndex(const char* phonemes, uint32_t length, const char* mapping, uint32_t mappingLength,
                   std::string_view name) {
  const int32_t at = listedIndex(phonemes, length, mapping, mappingLength, name);
  // A different data pointer means that a pair in the mapping decided the name. Its outcome then
  // stands even if it is -1, so a keyword class mapped to nothing is not brought back by the
  // prefix rule below.
  if (at >= 0 || mapName(mapping, mappingLength, name).data() != name.data()) return at;
  // With the list "A\0E\0" and no mapping, "kw-E" is not found itself, loses its prefix and is
  // found as E at 1. The bare phone goes through the mapping too. A name that is only a prefix
  // stays unfound.
  for (const std::string_view prefix : kKeywordClass)
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
      return listedIndex(phonemes, length, mapping, mappingLength, name.substr(prefix.size()));
  return -1;
}

// The state that stands for silence in a names object, or NAMES_NONE.
uint16_t silenceState(const Names* names) {
  // The pause unit is an index into units, so it is checked against the unit count before it is
  // used.
  if (names->pauseUnit == NAMES_NONE || names->pauseUnit >= names->unitCount || names->units == nullptr)
    return NAMES_NONE;
  return names->units[names->pauseUnit].centerState;
}

// phnSetCheck leaves states with these names out of the phoneme list it builds.
bool isSpecialName(std::string_view name) { return name == ".garbage" || name == ".any" || name == ".nota"; }

}  // namespace

extern "C" {

// Turns each value into standardScale * (value - mean) / sd, rounded and clamped. With scale 100,
// mean 10 and sd 40, the value 30 becomes 100 * 20 / 40 = 50. Element i depends only on input i,
// so out may be the same buffer as values.
int pcaStandardize(AdaptObject* adapt, const AdaptPcaParams* params, const AdaptPcaFeatVec* mean,
                   const AdaptPcaFeatVec* sd, uint32_t count, const int16_t* values, uint32_t* outCount, int16_t* out) {
  if (params == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA params object");
  if (values == nullptr || out == nullptr || outCount == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in pcaStandardize");
  // Both statistics are needed. With just one of them the values pass through unscaled, and its
  // count is not compared.
  const bool withStats = mean != nullptr && sd != nullptr;
  // The three counts must agree before the loop, which indexes mean and sd by the position in
  // values. Null value arrays are accepted only for a count of 0.
  if (withStats && (mean->count != count || sd->count != count || (count > 0 && (mean->values == nullptr ||
                                                                                  sd->values == nullptr)))) {
    adaptError(adapt, "error: PCA dimension mismatch");
    std::printf("%d != %d != %d\n", static_cast<int>(mean->count), static_cast<int>(sd->count), static_cast<int>(count));
    return ADAPT_ERROR_INTERNAL;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t v = values[i];
    // adjustPhnAlignments leaves this mark for phonemes without frames. It becomes 0, the
    // standardised value of the mean itself, so an absent phoneme pulls in neither direction.
    if (v == ADAPT_PCA_MISSING) {
      out[i] = 0;
    } else if (!withStats) {
      out[i] = v;
    } else if (sd->values[i] == 0) {
      // A dimension without spread carries no information.
      out[i] = 0;
    } else {
      // Computed in double, so nothing is lost before the single rounding: 1.5 becomes 2 and -1.5
      // becomes -2.
      const double x = double(params->standardScale) * (double(v) - mean->values[i]) / sd->values[i];
      out[i] = clampInt16(roundAway(x));
    }
  }
  *outCount = count;
  return ADAPT_OK;
}

// The matrix holds one row per input value and one column per output: out[i] is the sum over j of
// values[j] * rows[j].values[i], divided by the divisor. Inputs 100 and 50 with column weights 10
// and 20 sum to 2000; scale 10 and projection divisor 20 make that 10. The inputs are read again
// for every output, so out must be a separate buffer.
int pcaProject(AdaptObject* adapt, const AdaptPcaParams* params, uint32_t rowCount, const AdaptPcaFeatVec* rows,
               uint32_t count, const int16_t* values, uint32_t* outCount, int16_t* out) {
  if (params == nullptr) return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: no PCA object");
  if (values == nullptr || out == nullptr || outCount == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in pcaProject");
  const uint32_t F = params->dimension;
  // Without a matrix the input is passed on unchanged, and *outCount is then count instead of the
  // dimension. The caller's buffer needs room for whichever applies.
  if (rows == nullptr || rowCount == 0 || F == 0) {
    std::memcpy(out, values, sizeof(int16_t) * count);
    *outCount = count;
    return ADAPT_OK;
  }
  if (rowCount != count) {
    adaptError(adapt, "error: PCA matrix mismatch");
    std::printf("%d != %d\n", static_cast<int>(rowCount), static_cast<int>(count));
    return ADAPT_ERROR_INTERNAL;
  }
  // Every row is checked before the first output is written, so a short row fails with out
  // untouched. Rows may be longer than F; the extra values are not read.
  for (uint32_t j = 0; j < count; ++j)
    if (rows[j].count < F || rows[j].values == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: PCA matrix row %u holds %u of %u values", j,
                       rows[j].count, F);
  // A stored scale or divisor of 0 would divide by zero: it counts as 1.
  const int64_t divisor = int64_t{std::max<uint16_t>(params->standardScale, 1)} *
                          std::max<uint16_t>(params->projectionDivisor, 1);
  for (uint32_t i = 0; i < F; ++i) {
    // Summed in 64 bits because a few products of large 16-bit values already exceed 32 bits.
    int64_t sum = 0;
    for (uint32_t j = 0; j < count; ++j) sum += int64_t{values[j]} * rows[j].values[i];
    // Integer division drops the fraction toward zero, unlike the rounding in pcaStandardize:
    // -2999 / 200 gives -14. The clamp has to come before the narrowing cast.
    out[i] = static_cast<int16_t>(std::clamp<int64_t>(sum / divisor, -32768, 32767));
  }
  *outCount = F;
  return ADAPT_OK;
}

// Averages the feature block over the frames of each phoneme and lays the means out phoneme by
// phoneme, blockWidth values each, in the order of the phoneme list. Segment ends are inclusive.
// On success *out is a memAlloc block that belongs to the caller.
int adjustPhnAlignments(AdaptObject* adapt, const AdaptSeg* alignment, const Names* names, uint32_t frameCount,
                        uint32_t featureDim, const int16_t* const* frames, uint32_t firstBlock, uint32_t blockWidth,
                        const char* phonemes, uint32_t phonemesLength, const char* mapping, uint32_t mappingLength,
                        uint32_t* outCount, int16_t** out) {
  if (alignment == nullptr || frames == nullptr || phonemes == nullptr || outCount == nullptr || out == nullptr ||
      (alignment->count > 0 && (alignment->begins == nullptr || alignment->ends == nullptr || alignment->ids == nullptr)))
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in adjustPhnAlignments");
  *out = nullptr;
  *outCount = 0;
  // Added in 64 bits, since a firstBlock near the 32-bit limit would wrap around and seem to fit.
  if (blockWidth == 0 || uint64_t{firstBlock} + blockWidth > featureDim)
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: feature block %u+%u outside dimension %u", firstBlock,
                     blockWidth, featureDim);
  // Counts as forEachName does, so each position that phoneIndex gives is below P.
  const uint32_t P = pcaPhonemeCount(phonemes, phonemesLength);
  const uint32_t n = alignment->count > 0 ? static_cast<uint32_t>(alignment->count) : 0;
  // Works on copies because the cut below changes the bounds and the alignment is const.
  std::vector<int32_t> begins(alignment->begins, alignment->begins + n);
  std::vector<int32_t> ends(alignment->ends, alignment->ends + n);
  // A last segment past the last frame is cut there and pulls earlier ones before it.
  if (n > 0 && frameCount > 0 && static_cast<uint32_t>(ends[n - 1]) >= frameCount) {
    // Bounds are inclusive, so the highest allowed end is frameCount - 1. A negative last end also
    // gets here, as a huge unsigned number, and runs into the error below.
    int32_t limit = static_cast<int32_t>(frameCount) - 1;
    // Goes backwards so that each segment ends before the next one begins. With 10 frames, [4,7]
    // [8,12] [13,15] becomes [4,7] [8,8] [9,9].
    for (uint32_t k = n; k-- > 0;) {
      if (ends[k] > limit) ends[k] = limit;
      if (begins[k] > ends[k]) begins[k] = ends[k];
      // There are not enough frames to give each segment one: with 1 frame and 2 segments, the
      // last takes frame 0 and the earlier one would need frame -1.
      if (begins[k] < 0) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: can't adjust phn alignments");
      limit = begins[k] - 1;
    }
  }
  const size_t size = size_t{P} * blockWidth;
  // Sums and counts are kept per output value, so separate segments of one phoneme pool their
  // frames and longer ones weigh more.
  std::vector<int64_t> sums(size, 0);
  std::vector<uint32_t> counts(size, 0);
  for (uint32_t k = 0; k < n; ++k) {
    int32_t p = -1;
    const uint16_t id = alignment->ids[k];
    // With a names object the id is a state number, resolved by name through the mapping. Without
    // one the id is itself the position in the phoneme list, and the mapping is not used.
    if (names != nullptr) {
      if (id >= names->stateCount) continue;
      const char* name = namesStateName(names, id);
      if (name == nullptr) continue;
      p = phoneIndex(phonemes, phonemesLength, mapping, mappingLength, name);
    } else if (id < P) {
      p = id;
    }
    // A segment whose phone has no place in the list adds to no average.
    if (p < 0) continue;
    // The bounds are applied again here, because the cut above runs only when the last segment
    // passes the end. The 64-bit counter can step past an end of INT32_MAX.
    for (int64_t f = std::max(begins[k], 0); f <= ends[k] && f < frameCount; ++f) {
      const int16_t* row = frames[f];
      // A missing frame is left out of the count too, so it does not draw the mean toward 0.
      if (row == nullptr) continue;
      for (uint32_t d = 0; d < blockWidth; ++d) {
        // With blockWidth 3, value 1 of phoneme 2 lies at 2 * 3 + 1 = 7.
        const size_t at = size_t(p) * blockWidth + d;
        if (at >= size) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: dimension too big");
        // -32768 marks a missing block: a feature value never takes it.
        sums[at] += std::max<int16_t>(row[firstBlock + d], -32767);
        ++counts[at];
      }
    }
  }
  // Asks for at least one element, so an empty phoneme list does not request zero bytes; *outCount
  // is still 0 then.
  auto* vector = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * std::max<size_t>(size, 1)));
  for (size_t i = 0; i < size; ++i) {
    if (counts[i] == 0) {
      vector[i] = ADAPT_PCA_MISSING;
    } else {
      // A sum of -5 over 2 frames is -2.5 and becomes -3. The lower clamp of -32767 keeps a real
      // mean apart from the mark for missing values.
      const double mean = roundAway(static_cast<double>(sums[i]) / counts[i]);
      vector[i] = static_cast<int16_t>(std::clamp(mean, -32767.0, 32767.0));
    }
  }
  *out = vector;
  *outCount = static_cast<uint32_t>(size);
  return ADAPT_OK;
}

// The result points into name, into the mapping or to a constant, so the caller must not free it
// and must keep both inputs alive while using it.
const char* pcaMapPhoneme(const char* mapping, uint32_t mappingLength, const char* name) {
  if (name == nullptr) return nullptr;
  const std::string_view mapped = mapName(mapping, mappingLength, name);
  if (mapped.data() == name) return name;
  // A mapped name points into the mapping: usable as text only when its NUL is there.
  const char* end = mapping + mappingLength;
  // A replacement at the very end without its NUL gives "", the same text as a name mapped to
  // nothing.
  if (mapped.data() + mapped.size() < end) return mapped.data();
  return "";
}

int32_t pcaPhoneIndex(const char* phonemes, uint32_t phonemesLength, const char* mapping, uint32_t mappingLength,
                      const char* name) {
  if (name == nullptr) return -1;
  return phoneIndex(phonemes, phonemesLength, mapping, mappingLength, name);
}

// The visitor never asks to stop, so the whole list is walked; empty names are not counted.
uint32_t pcaPhonemeCount(const char* phonemes, uint32_t phonemesLength) {
  uint32_t count = 0;
  forEachName(phonemes, phonemesLength, [&](std::string_view, int32_t) {
    ++count;
    return false;
  });
  return count;
}

// The reverse of a position lookup. Gives nullptr when p is past the last name; otherwise the
// pointer lies inside the list and lives as long as it does.
const char* pcaPhonemeName(const char* phonemes, uint32_t phonemesLength, uint32_t p) {
  const char* found = nullptr;
  forEachName(phonemes, phonemesLength, [&](std::string_view name, int32_t at) {
    if (static_cast<uint32_t>(at) != p) return false;
    // Only a name whose NUL lies inside the list is usable as text.
    if (name.data() + name.size() < phonemes + phonemesLength) found = name.data();
    return true;
  });
  return found;
}

// Collects the states that stand for one phoneme of the list, by their own name or by their mapped
// name. Several states can share a phoneme, hence an array, which the caller owns.
int phnListFind(AdaptObject* adapt, const char* phonemes, uint32_t phonemesLength, const char* mapping,
                uint32_t mappingLength, const Names* names, uint32_t phoneIndexWanted, uint16_t** outIndexes,
                uint32_t* outCount) {
  if (names == nullptr || outIndexes == nullptr || outCount == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in phnListFind");
  *outIndexes = nullptr;
  *outCount = 0;
  const char* phone = pcaPhonemeName(phonemes, phonemesLength, phoneIndexWanted);
  std::vector<uint16_t> found;
  // An unknown position leaves phone null. The loop then does not run, and the call ends in the
  // not-found error.
  for (uint32_t s = 0; phone != nullptr && s < names->stateCount; ++s) {
    const char* name = namesStateName(names, static_cast<uint16_t>(s));
    if (name == nullptr) continue;
    const std::string_view state(name);
    if (state == phone || mapName(mapping, mappingLength, state) == phone) found.push_back(static_cast<uint16_t>(s));
  }
  if (found.empty()) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: can't find phoneme in list");
  *outIndexes = static_cast<uint16_t*>(memAlloc(sizeof(uint16_t) * found.size()));
  std::memcpy(*outIndexes, found.data(), sizeof(uint16_t) * found.size());
  *outCount = static_cast<uint32_t>(found.size());
  return ADAPT_OK;
}

// Builds a phoneme list from the state names: silence and the special names are dropped, the rest
// mapped, and repeats kept once at their first place. States a, b, c with b mapped to a give
// "\0a\0c\0", so a is at 0 and c at 1. The caller owns the list.
int phnSetCheck(AdaptObject* adapt, const Names* names, const char* mapping, uint32_t mappingLength, char** outList,
                uint32_t* outLength) {
  if (outList == nullptr || outLength == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in phnSetCheck");
  *outList = nullptr;
  *outLength = 0;
  if (names == nullptr) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "no known phoneme set");
  const uint16_t silence = silenceState(names);
  // These views point into the names object and the mapping; their text is copied only when the
  // list is assembled below.
  std::vector<std::string_view> kept;
  for (uint32_t s = 0; s < names->stateCount; ++s) {
    if (s == silence) continue;
    const char* name = namesStateName(names, static_cast<uint16_t>(s));
    if (name == nullptr || *name == 0 || isSpecialName(name)) continue;
    const std::string_view mapped = mapName(mapping, mappingLength, name);
    // Order matters here: the first appearance fixes a phoneme's position, and thereby where its
    // block lies in a vector laid out by this list.
    if (mapped.empty() || std::find(kept.begin(), kept.end(), mapped) != kept.end()) continue;
    kept.push_back(mapped);
  }
  // The leading NUL is an empty name that forEachName skips, so positions do not move. It also
  // keeps the list at one byte when no name was kept.
  std::string list(1, '\0');
  for (std::string_view name : kept) {
    list.append(name);
    list.push_back('\0');
  }
  *outList = static_cast<char*>(memAlloc(list.size()));
  std::memcpy(*outList, list.data(), list.size());
  *outLength = static_cast<uint32_t>(list.size());
  return ADAPT_OK;
}

int getPcaFeatureInfo(AdaptObject* adapt, const char* taskName, const AdaptPca* pca, uint32_t* firstBlock,
                      uint32_t* blockWidth, uint32_t* useDelta) {
  // True when both are given as well as when both are missing: exactly one source must be named.
  if ((taskName == nullptr) == (pca == nullptr))
    return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: in getPcaFeatureInfo, too many parameters");
  if (taskName != nullptr) {
    int32_t index = -1, type = 0;
    const int rc = adaptTaskFind(adapt, taskName, &index, &type);
    if (rc != 0) return rc;
    if (type != ADAPT_TASK_TRIG || adapt->tasks[index].task == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "error: unknown task type");
    const AdaptTask* task = adapt->tasks[index].task;
    // The PCA of the first continuous adaptation goes before the task's own. In either case only
    // the first PCA is taken.
    if (task->contAdaptCount > 0 && task->contAdapt != nullptr && task->contAdapt->pcaCount > 0)
      pca = task->contAdapt->pca;
    else if (task->pcaCount > 0)
      pca = task->pca;
    if (pca == nullptr)
      return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: called getPcaFeatureInfo with NULL pca ob");
  }
  if (pca->featureObCount == 0 || pca->featureObs == nullptr || pca->featureObs[0].kind == ADAPT_FEATURES_NONE)
    return adaptFail(adapt, ADAPT_ERROR_TASK_TYPE, "error: task has no PCA feature");
  const AdaptFeatureOb& ob = pca->featureObs[0];
  // A model without parameters counts as one without deltas.
  const uint32_t delta = pca->paramCount > 0 && pca->params != nullptr ? pca->params[0].useDelta : 0;
  // A dimension of 13 with deltas gives a block of 39, while IMFCCDD frames keep 13. A negative
  // dimension counts as 0.
  uint32_t width = ob.dimension > 0 ? static_cast<uint32_t>(ob.dimension) : 0;
  // IMFCCDD frames carry their deltas already.
  if (delta != 0 && ob.kind != ADAPT_FEATURES_IMFCCDD) width *= 3;
  // Each output is optional. The block starts at the beginning of the frame in every case.
  if (firstBlock != nullptr) *firstBlock = 0;
  if (blockWidth != nullptr) *blockWidth = width;
  if (useDelta != nullptr) *useDelta = delta;
  return ADAPT_OK;
}

// Finds, for each user phoneme in order, its position in the background list. The map is used by
// pcaBackgroundMap and released with pcaPhonemeMapFree; nullptr means that the error was reported.
AdaptPcaPhonemeMap* pcaBackgroundPhonemes(AdaptObject* adapt, const AdaptPca* pca, uint32_t valuesPerPhoneme,
                                          const char* backgroundPhonemes, uint32_t backgroundLength,
                                          const char* userPhonemes, uint32_t userLength) {
  const uint32_t users = pcaPhonemeCount(userPhonemes, userLength);
  if (users == 0) {
    adaptError(adapt, "can't find any user phonemes");
    return nullptr;
  }
  if (pcaPhonemeCount(backgroundPhonemes, backgroundLength) == 0) {
    adaptError(adapt, "can't find any background phonemes");
    return nullptr;
  }
  // Without a PCA there is no mapping, which mapName accepts as null and length 0.
  const char* mapping = pca != nullptr ? pca->mapping : nullptr;
  const uint32_t mappingLength = pca != nullptr ? pca->mappingLength : 0;
  std::vector<uint32_t> indexes;
  bool missing = false;
  forEachName(userPhonemes, userLength, [&](std::string_view name, int32_t) {
    const int32_t at = phoneIndex(backgroundPhonemes, backgroundLength, mapping, mappingLength, name);
    if (at < 0) {
      std::printf("error finding %.*s\n", static_cast<int>(name.size()), name.data());
      missing = true;
      // Stops the walk at the first phoneme that has no match; a partial map would shift the
      // blocks after it.
      return true;
    }
    indexes.push_back(static_cast<uint32_t>(at));
    return false;
  });
  if (missing) {
    adaptError(adapt, "can't find target phoneme in background phonemes");
    return nullptr;
  }
  // Allocated only after every check has passed, so the error returns above have nothing to
  // release. There is at least one index here, because users is not 0.
  auto* map = static_cast<AdaptPcaPhonemeMap*>(memAlloc(sizeof(AdaptPcaPhonemeMap)));
  map->valuesPerPhoneme = valuesPerPhoneme;
  map->count = static_cast<uint32_t>(indexes.size());
  map->indexes = static_cast<uint32_t*>(memAlloc(sizeof(uint32_t) * indexes.size()));
  std::memcpy(map->indexes, indexes.data(), sizeof(uint32_t) * indexes.size());
  return map;
}

// Gathers the background blocks in user order. With 2 values per phoneme and indexes 2 and 0, the
// values 1 2 3 4 5 6 give 5 6 1 2. The buffer out needs map->count * valuesPerPhoneme places and
// must not overlap values.
int pcaBackgroundMap(AdaptObject* adapt, const AdaptPcaPhonemeMap* map, uint32_t count, const int16_t* values,
                     uint32_t* outCount, int16_t* out) {
  if (map == nullptr || values == nullptr || out == nullptr || outCount == nullptr)
    return adaptFail(adapt, ADAPT_ERROR_ARGUMENT, "error: NULL pointer in pcaBackgroundMap");
  const uint32_t e = map->valuesPerPhoneme;
  for (uint32_t k = 0; k < map->count; ++k) {
    // Multiplied in 64 bits, so a large index cannot wrap into the valid range.
    const uint64_t from = uint64_t{map->indexes[k]} * e;
    // The whole block has to fit. On failure the blocks before it are already in out, but
    // *outCount is not set.
    if (from + e > count) return adaptFail(adapt, ADAPT_ERROR_INTERNAL, "error: background index out of range");
    std::memcpy(out + size_t{k} * e, values + from, sizeof(int16_t) * e);
  }
  *outCount = map->count * e;
  return ADAPT_OK;
}

void pcaPhonemeMapFree(AdaptPcaPhonemeMap* map) {
  if (map == nullptr) return;
  // The indexes go first, since their pointer is read from the map.
  memFree(map->indexes);
  memFree(map);
}

}  // extern "C"
