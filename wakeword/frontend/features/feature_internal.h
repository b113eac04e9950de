#pragma once
// What the filter-bank feature object and the mel filter object share: the triangular filter
// accumulation, the log-energy accumulation and the checks of a filter layout.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_features.h"

namespace wwe::features {

// x >> n, and 0 for shifts past the width.
inline uint64_t shiftRight(uint64_t x, int n) { return n >= 64 ? 0 : x >> n; }

// A triangular filter bank: channel j covers bins e[j] + 1 .. e[j + 2] - 1 and takes the next
// e[j + 2] - e[j] - 1 weights (Q15, 32768 = 1.0).
struct FilterLayout {
  const uint16_t* edges;
  const uint16_t* weights;
  int channels;
};

// 0 when the layout's counts and edges fit a spectrum of `bins` power values.
int checkLayout(const FilterLayout& layout, int edgeCount, int weightCount, int bins);

// One channel's 31-bit accumulator `a` with its shift `f` (the sum is a x 2^f).
struct ChannelSum {
  uint32_t a;
  int f;
};
// Accumulates `count` bins from `firstBin` with the next `count` weights.
ChannelSum accumulateRun(const uint32_t* power, int firstBin, const uint16_t* weights, int count);
// Accumulates channel j; advances *weights past its entries.
ChannelSum accumulateChannel(const uint32_t* power, const uint16_t* edges, int j,
                             const uint16_t** weights);

// The frame energy as mantissa x 2^exponent, summed channel by channel.
struct EnergySum {
  uint64_t mantissa = 0;
  int exponent = 0;
  // Adds a channel sum whose scale differs from the mantissa's by `shift` (right when positive).
  void add(uint32_t a, int shift);
};

// The table logarithm over an unsigned 16-bit table of a stored configuration.
inline WweLogTable logTableOf(const uint16_t* table, int16_t size, int16_t clamp) {
  return WweLogTable{const_cast<int16_t*>(reinterpret_cast<const int16_t*>(table)), size, clamp};
}

inline bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// 16 bits, saturated.
inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// (scale x (log - offset)) / 4096 with offset and scale unsigned.
inline int16_t scaleFeature(int16_t log, uint16_t offset, uint16_t scale) {
  return saturate16((int64_t{scale} * (int64_t{log} - int64_t{offset})) / 4096);
}

// The start of every get-feats call: false, after printing "passed in invalid NULL pointers to
// <function>", when an output pointer is missing; else the outputs are cleared.
bool clearFeatsOutputs(const char* function, int16_t*** features, int* frameCount, int* dimension,
                       int16_t** logEnergy);

// The start of the get-feats calls that run through a feature context: clearFeatsOutputs, then
// false after "Error: both featOb and featObC are NULL" or "Error: both fcontextOb and
// fcontextObC are NULL" when a pair is missing, or (silently) for a negative count or missing
// samples.
bool startContextFeats(const char* function, const void* ob, const void* config, const void* context,
                       const void* contextDef, const int16_t* samples, int count, int16_t*** features,
                       int* frameCount, int* dimension, int16_t** logEnergy);

// A new matrix of `frames` rows of `dim` values copied from `values`: one memAlloc block, the
// row pointers first (memFree frees all of it).
int16_t** rowMatrix(const int16_t* values, int frames, int dim);

// 16 bits, saturated to +-32767 (the cepstral kinds keep -32768 out of their outputs).
inline int16_t clamp32767(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32767 ? -32767 : v);
}

// The feature context of a get-feats call: the given one, or a temporary one over `def` with
// its own history buffer (W frames, the left context prefilled with zeros), freed with this.
struct FeatsContext {
  FcontextOb* context = nullptr;
  FcontextOb* given = nullptr;
  buffer* history = nullptr;
  // false when there is neither a context nor a definition that holds together.
  bool open(FcontextOb* givenContext, const FcontextDef* def);
  ~FeatsContext();
};

// An utterance's frames through the context with the flush, then the context reset: 0 and a
// new output (memFree), else non-zero (a context that gives another frame count prints
// "Internal error in feature computation: %d != %d").
int contextRun(FcontextOb* context, const int16_t* frames, int count, int dimension, int16_t** out,
               int* outFrames, int* outDimension);

// The framing of the feature kinds: `count` samples appended to the object's buffer of L
// samples (ob->samples, ob->held, ob->frameCount), `frame()` called on every frame they complete
// (the buffer then holds the frame), and the buffer moved on by S samples after each.
// Returns the frames completed.
template <typename Ob, typename Frame>
int64_t frameSamples(Ob* ob, int L, int S, const int16_t* samples, int count, Frame frame) {
  if (samples == nullptr || count <= 0) return 0;
  const int64_t pending = int64_t{ob->held} + count + S - L;
  const int64_t total = pending > 0 ? pending / S : 0;
  const int take = std::min(count, L - ob->held);
  std::memcpy(ob->samples + ob->held, samples, static_cast<size_t>(take) * sizeof(int16_t));
  ob->held += take;
  int used = take;
  for (int64_t k = 0; k < total; ++k) {
    frame();
    std::memmove(ob->samples, ob->samples + S, static_cast<size_t>(L - S) * sizeof(int16_t));
    const int append = std::min(S, count - used);
    std::memcpy(ob->samples + (L - S), samples + used, static_cast<size_t>(append) * sizeof(int16_t));
    used += append;
    ++ob->frameCount;
    ob->held = L - S + append;
  }
  return total;
}

// Frames that `count` more samples complete with `held` in a buffer of L moving by S.
inline int readyFrames(int held, int count, int L, int S) {
  if (count < 0 || int64_t{held} + count < L - S || L < S) return 0;
  return static_cast<int>((int64_t{held} + count - (L - S)) / S);
}

// Copies a computed frame (and its log energy) to the next output row while rows are left.
template <typename T, typename E>
void storeFrame(const T* frame, int dimension, E energy, T** frames, E* logEnergy, int maxFrames, int* stored) {
  if (*stored >= maxFrames || frames == nullptr || frames[*stored] == nullptr) return;
  std::copy(frame, frame + dimension, frames[*stored]);
  if (logEnergy != nullptr) logEnergy[*stored] = energy;
  ++*stored;
}

}  // namespace wwe::features
