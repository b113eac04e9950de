// PCA users as a stored file may hand them over: vector, statistic, projection and training
// counts that disagree with each other and with the parameters, alignments beyond the frames,
// saved audio that does not match the recordings, nets of any shape. Each array is as long as
// its count says (the record reader guarantees that much); scoring, merging with the cluster
// limit, copying and the per-phoneme averages must come back with a code, never a fault.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/FuzzBytes.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

// Uses memAlloc because pcaUserFree later releases these arrays as part of the user. A count of 0
// still allocates room for one element, which is left unset, so the length must come from the
// count.
template <typename T>
T* heapArray(FuzzBytes& r, uint32_t count) {
  auto* out = static_cast<T*>(memAlloc(sizeof(T) * (count > 0 ? count : 1)));
  for (uint32_t k = 0; k < count; ++k) out[k] = r.take<T>();
  return out;
}

AdaptPcaFeatVec* vectors(FuzzBytes& r, uint32_t count, uint32_t maxValues) {
  auto* out = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec) * (count > 0 ? count : 1)));
  for (uint32_t k = 0; k < count; ++k) {
    out[k].count = r.below(maxValues + 1);
    out[k].values = heapArray<int16_t>(r, out[k].count);
  }
  return out;
}

// Copies exactly s.size() bytes and adds no terminator, so the length has to be stored beside the
// pointer.
char* text(const std::string& s) {
  auto* out = static_cast<char*>(memAlloc(s.size()));
  std::memcpy(out, s.data(), s.size());
  return out;
}

// Clears the record first, so fields not set below are null or 0 when it is freed. The user must
// therefore own nothing on entry.
void fill(FuzzBytes& r, AdaptPcaUser* u) {
  std::memset(static_cast<void*>(u), 0, sizeof(AdaptPcaUser));
  // Explicit lengths keep the embedded NULs. The third text lacks the leading and closing NUL of
  // the first two, and two users may draw different lists before they are merged.
  static const std::string lists[] = {std::string("\0a\0b\0", 5), std::string("\0a\0c\0", 5),
                                      std::string("a\0b", 3), std::string("\0", 1)};
  const std::string& list = lists[r.below(4)];
  u->phonemes = text(list), u->phonemesLength = static_cast<uint16_t>(list.size());
  if (r.below(2)) u->name = text(std::string("u\0", 2)), u->nameLength = 2;
  u->seed = r.take<int32_t>();
  u->trainingCount = r.take<uint16_t>();
  u->meanCount = static_cast<uint16_t>(r.below(3)), u->means = vectors(r, u->meanCount, 5);
  u->deviationCount = static_cast<uint16_t>(r.below(3)), u->deviations = vectors(r, u->deviationCount, 5);
  const uint32_t n = r.below(5);
  // The arrays per recording all hold n entries and the record claims no spare room, so there is
  // no slot for a further recording.
  u->recordingCount = u->recordingsAllocated = n;
  u->vectors = vectors(r, n, 6);
  u->alignments = static_cast<AdaptSeg*>(memAlloc(sizeof(AdaptSeg) * (n > 0 ? n : 1)));
  for (uint32_t k = 0; k < n; ++k) {
    AdaptSeg& s = u->alignments[k];
    s.count = static_cast<int32_t>(r.below(4));
    // Begins and ends are unrelated 16-bit values, so a segment may be reversed or lie far past
    // the frames.
    s.begins = heapArray<uint16_t>(r, s.count), s.ends = heapArray<uint16_t>(r, s.count);
    s.ids = heapArray<uint16_t>(r, s.count), s.scores = heapArray<int32_t>(r, s.count);
  }
  u->times = heapArray<int32_t>(r, n), u->indexStamps = heapArray<int32_t>(r, n);
  u->recordingIds = heapArray<int32_t>(r, n);
  // Mostly 0, otherwise n or n + 1: with 2 recordings there may be 2 or 3 saved clips.
  u->savedAudioCount = r.below(3) == 0 ? n + r.below(2) : 0;
  u->savedAudio = vectors(r, u->savedAudioCount, 4);
  u->trainingVectorCount = r.below(10), u->trainingVectors = vectors(r, u->trainingVectorCount, 6);
  u->projectionCount = r.below(7), u->projection = vectors(r, u->projectionCount, 6);
  if (r.below(3) != 0) {
    const uint32_t sizes[] = {1 + r.below(6), 1 + r.below(3)}, kinds[] = {3, r.below(8)}, bias[] = {1, 0};
    DnnFC* f = dnnCreateF(2, sizes, kinds, bias, r.take<uint8_t>());
    DnnCC* c = f != nullptr ? dnnFToC(f) : nullptr;
    dnnFreeF(f);
    // The user takes over the converted net. If creation or conversion gives null, netCount stays
    // 0 from the clearing above.
    if (c != nullptr) u->net = c, u->netCount = 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes r{data, size};
  // Comes before the adapt object is created; a nonzero code ends the run with nothing to release.
  if (wweAdaptInstall() != 0) return 0;
  AdaptObject* adapt = nullptr;
  if (Adapt_create(&adapt) != 0) return 0;
  adapt->verbosity = 0;
  AdaptPcaParams params{};
  params.dimension = static_cast<uint16_t>(r.below(6));
  params.standardScale = r.take<uint16_t>();
  params.projectionDivisor = r.take<uint16_t>();
  AdaptContAdaptParams ca{};
  // The limit runs from -1 to 3, while two users bring up to 8 recordings together.
  ca.maxDataInCluster = static_cast<int32_t>(r.below(5)) - 1;
  ca.oldVsBad = r.take<uint16_t>();
  AdaptPcaUser a, b;
  fill(r, &a);
  fill(r, &b);

  int32_t first = 0, last = 0, score = 0;
  for (uint32_t k = 0; k < a.recordingCount; ++k)
    pcaUserScore(adapt, &params, &a, r.below(2), a.vectors[k].count, a.vectors[k].values, &first, &last, &score);

  // The per-phoneme averages of a's alignments over a few frames.
  std::vector<int16_t> frameValues(6 * 4);
  for (auto& v : frameValues) v = r.take<int16_t>();
  const int16_t* frames[6];
  // Six rows of four values: row 5 starts at value 20 of 24. The frame count passed below is at
  // most 6, so it never claims more rows than exist.
  for (int f = 0; f < 6; ++f) frames[f] = frameValues.data() + 4 * f;
  for (uint32_t k = 0; k < a.recordingCount; ++k) {
    uint32_t n = 0;
    int16_t* out = nullptr;
    adjustPhnAlignments(adapt, &a.alignments[k], nullptr, r.below(7), 4, frames, r.below(3), r.below(3), a.phonemes,
                        a.phonemesLength, nullptr, 0, &n, &out);
    memFree(out);
  }

  // A merged user is a heap record, so its contents and then the record itself are released. The
  // users on the stack need just pcaUserFree.
  AdaptPcaUser* merged = nullptr;
  if (pcaUserUpdate(adapt, &params, &ca, &a, &b, &merged) == 0 && merged != nullptr) {
    pcaUserFree(merged);
    memFree(merged);
  }
  // Runs the merge again with no place for a result, whatever the first call returned. Both users
  // must remain usable, since a is copied next and both are freed at the end.
  pcaUserUpdate(adapt, &params, &ca, &a, &b, nullptr);
  AdaptPcaUser copy{};
  pcaUserCopy(adapt, &copy, &a, 1);
  // The copy and a are freed separately, so the copy must hold arrays of its own; a shared one
  // would be freed twice.
  pcaUserFree(&copy);
  pcaUserFree(&a);
  pcaUserFree(&b);
  Adapt_destroy(adapt);
  return 0;
}
