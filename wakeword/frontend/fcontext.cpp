// The feature context: stacking frames into windows and the block pipeline over them.

#include <cstdio>
#include <cstring>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_fcontext.h"

// Stacks the last left + right + 1 frames into one vector and runs a chain of reducing blocks over
// it. The data path is fcontextStep: a frame goes into the history, a full window is copied to the
// working vector, applyBlocks rewrites that vector through scratch, and the oldest frame is
// dropped. fcontextReset must come before an utterance, because it writes the zero frames that
// stand in for the missing left context. fcontextUpdateS16 runs step over many frames and can
// flush the right context with zeros. Either s16 or f32 is set, and that choice fixes the working
// type.
struct FcontextOb {
  const FcontextDef* def;
  int16_t* s16;     // the working vector in int16 form, or NULL
  float* f32;       // ... in float form, or NULL
  void* scratch;    // capacity values of the working type: blocks compute into it
  buffer* history;  // not owned
};

namespace {

// Widened before adding, so large left and right values cannot overflow 32 bits. Left 4 and right
// 4 give 9, the centre frame included.
int64_t windowFrames(const FcontextDef* d) { return int64_t{d->left} + d->right + 1; }

// The output size of the last block, or the window dimension.
int64_t outputDimOf(const FcontextDef* d) {
  if (d->blockCount > 0) {
    const FcontextPipe& last = d->blocks[d->blockCount - 1];
    return int64_t{last.dimOut} * last.framesOut;
  }
  return windowFrames(d) * d->frameDim;
}

template <typename T>
struct Arith;
// Integer division drops the fraction toward zero: 19 / 10 gives 1 here and 1.9 in the float form,
// so the two forms differ slightly on the same frames.
template <>
struct Arith<int16_t> {
  using Acc = int32_t;
  static int16_t div(Acc sum, int32_t by) { return static_cast<int16_t>(sum / by); }
  static constexpr int16_t kNone = -1;
};
template <>
struct Arith<float> {
  using Acc = float;
  static float div(Acc sum, int32_t by) { return sum / static_cast<float>(by); }
  static constexpr float kNone = -1.0f;
};

// Within the loop, a is the size of one frame and b the number of values now in work. A block
// reads work, writes out, and the result is copied back, so it ends in work however many blocks
// run. Both arrays must hold capacity values.
template <typename T>
int applyBlocks(const FcontextDef* d, T* work, T* out) {
  using A = Arith<T>;
  using Acc = typename A::Acc;
  const int64_t capacity = d->capacity;
  int64_t a = d->frameDim;
  int64_t b = windowFrames(d) * a;
  for (int32_t k = 0; k < d->blockCount; ++k) {
    const FcontextPipe& block = d->blocks[k];
    // A positive a also protects the divisions and remainders by a below.
    if (a <= 0 || b < 0 || b > capacity) return FCONTEXT_ERR_RANGE;
    auto x = [&](int64_t frame, int64_t i) { return static_cast<Acc>(work[frame * a + i]); };
    int64_t written = 0;
    switch (block.type) {
      case FCONTEXT_DELTA_DELTA:
        // Nine frames are needed, with frame 4 as the centre. The three output parts are the
        // centre frame, its slope and its curvature.
        if (b != 9 * a) return FCONTEXT_ERR_DELTA_DELTA;
        for (int64_t i = 0; i < a; ++i) {
          out[i] = work[4 * a + i];
          // Regression slope over two frames each side; 10 is 2 * (1 + 4). Values rising by 10 per
          // frame give (20 + 2 * 40) / 10 = 10.
          out[a + i] = A::div(x(5, i) - x(3, i) + 2 * (x(6, i) - x(2, i)), 10);
          // These are the slope weights applied twice and divided once by 10 * 10, so integers are
          // truncated only once. The weights sum to zero, so a constant gives 0; the squares 0, 1,
          // 4 ... 64 give 200 / 100 = 2.
          out[2 * a + i] = A::div(4 * x(0, i) + 4 * x(1, i) + x(2, i) - 4 * x(3, i) -
                                      10 * x(4, i) - 4 * x(5, i) + x(6, i) + 4 * x(7, i) +
                                      4 * x(8, i),
                                  100);
        }
        written = 3 * a;
        break;
      case FCONTEXT_SUBFRAMES: {
        if (b % a != 0) return FCONTEXT_ERR_SUBFRAMES;
        int64_t frames = b / a;
        // The mask has 64 bits, so frames from index 64 on are dropped. Mask 5 over four frames
        // keeps frames 0 and 2, packed together.
        for (int64_t f = 0; f < frames && f < 64; ++f) {
          if (((static_cast<uint64_t>(block.mask) >> f) & 1u) == 0) continue;
          std::memcpy(out + written, work + f * a, static_cast<size_t>(a) * sizeof(T));
          written += a;
        }
        break;
      }
      case FCONTEXT_SUBFEATURES: {
        if (b % a != 0) return FCONTEXT_ERR_SUBFEATURES;
        for (int64_t f = 0; f < b / a; ++f) {
          // The mask selects positions inside a frame and is applied to each frame alike: mask 6
          // on frames of three values keeps the second and third.
          for (int64_t j = 0; j < a && j < 64; ++j) {
            if ((static_cast<uint64_t>(block.mask) >> j) & 1u) out[written++] = work[f * a + j];
          }
        }
        break;
      }
      case FCONTEXT_AVERAGE2: {
        int64_t frames = b / a;
        // The low half of the mask is the centre frame's index, and so also the number of frames
        // to its left. With 9 frames and L = 4, frames 0 to 3 and 5 to 8 are averaged around frame
        // 4.
        int64_t L = static_cast<int32_t>(block.mask & 0xffffffff);
        if (L < 1 || L >= frames) return FCONTEXT_ERR_AVERAGE2;
        // The other blocks write no more than they read, but this one can grow: two frames with L
        // = 1 become three.
        if (3 * a > capacity) return FCONTEXT_ERR_RANGE;
        for (int64_t i = 0; i < a; ++i) {
          Acc left = 0;
          for (int64_t f = 0; f < L; ++f) left += x(f, i);
          Acc right = 0;
          for (int64_t f = L + 1; f < frames; ++f) right += x(f, i);
          out[i] = work[L * a + i];
          out[a + i] = A::div(left, static_cast<int32_t>(L));
          // When the centre is the last frame there is nothing to average on the right, and kNone
          // fills that part instead of a division by zero.
          out[2 * a + i] =
              frames - L - 1 > 0 ? A::div(right, static_cast<int32_t>(frames - L - 1)) : A::kNone;
        }
        written = 3 * a;
        break;
      }
      case FCONTEXT_DELTA:
        // Same slope as in the delta-delta block, on five frames centred on frame 2.
        if (b != 5 * a) return FCONTEXT_ERR_RANGE;
        for (int64_t i = 0; i < a; ++i) {
          out[i] = work[2 * a + i];
          out[a + i] = A::div(x(3, i) - x(1, i) + 2 * (x(4, i) - x(0, i)), 10);
        }
        written = 2 * a;
        break;
      default:
        return FCONTEXT_ERR_UNSUPPORTED;
    }
    std::memcpy(work, out, static_cast<size_t>(written) * sizeof(T));
    // The next block sees the sizes the definition declares, not written, so dimOut * framesOut
    // has to match what this block produced.
    a = block.dimOut;
    b = int64_t{block.dimOut} * block.framesOut;
  }
  return 0;
}

}  // namespace

extern "C" {

// Returns 0 for a usable definition and 1 otherwise. Block types and their frame counts are not
// judged here; applyBlocks reports those when it runs.
int fcontextCheck(const FcontextDef* d) {
  if (d == nullptr || d->frameDim <= 0 || d->left < 0 || d->right < 0 || d->capacity <= 0 ||
      d->capacity > FCONTEXT_MAX_CAPACITY ||
      d->blockCount < 0 || (d->blockCount > 0 && d->blocks == nullptr)) {
    return 1;
  }
  if (windowFrames(d) * d->frameDim > d->capacity) return 1;
  for (int32_t k = 0; k < d->blockCount; ++k) {
    const FcontextPipe& block = d->blocks[k];
    if (block.dimOut <= 0 || block.framesOut <= 0) return 1;
    if (int64_t{block.dimOut} * block.framesOut > d->capacity) return 1;
  }
  return outputDimOf(d) > 0 ? 0 : 1;
}

// The definition is kept by pointer and must outlive the context. The history may be NULL at
// first, but fcontextStep fails until one is set.
FcontextOb* fcontextCreate(const FcontextDef* def, int floatOutput, buffer* history) {
  if (fcontextCheck(def) != 0) return nullptr;
  auto* c = static_cast<FcontextOb*>(memAlloc(sizeof(FcontextOb)));
  std::memset(c, 0, sizeof *c);
  c->def = def;
  size_t n = static_cast<size_t>(def->capacity);
  size_t size = floatOutput ? sizeof(float) : sizeof(int16_t);
  void* work = memAlloc(n * size);
  std::memset(work, 0, n * size);
  c->scratch = memAlloc(n * size);
  if (floatOutput) {
    c->f32 = static_cast<float*>(work);
  } else {
    c->s16 = static_cast<int16_t*>(work);
  }
  c->history = history;
  return c;
}

void fcontextFree(FcontextOb* c) {
  if (c == nullptr) return;
  memFree(c->s16);
  memFree(c->f32);
  memFree(c->scratch);
  memFree(c);
}

// Frees the block array with the definition, so no context may still point to it.
void fcontextFreeC(FcontextDef* def) {
  if (def == nullptr) return;
  memFree(def->blocks);
  memFree(def);
}

// Points into the working vector itself: the next step or reset changes it.
void* fcontextGetOutput(FcontextOb* c) {
  if (c == nullptr) return nullptr;
  return c->f32 != nullptr ? static_cast<void*>(c->f32) : static_cast<void*>(c->s16);
}
int fcontextIsFloat(const FcontextOb* c) { return c != nullptr && c->f32 != nullptr; }
buffer* fcontextGetBuffer(const FcontextOb* c) { return c != nullptr ? c->history : nullptr; }
const FcontextDef* fcontextGetDef(const FcontextOb* c) { return c != nullptr ? c->def : nullptr; }
// The new history is neither padded nor cleared; fcontextReset does that.
void fcontextSetBuffer(FcontextOb* c, buffer* history) {
  if (c != nullptr) c->history = history;
}

int fcontextFrameDim(const FcontextOb* c) { return c->def->frameDim; }
int fcontextLeftFrames(const FcontextOb* c) { return c->def->left; }
int fcontextRightFrames(const FcontextOb* c) { return c->def->right; }
int fcontextWindowFrames(const FcontextOb* c) { return static_cast<int>(windowFrames(c->def)); }
int fcontextWindowDim(const FcontextOb* c) {
  return static_cast<int>(windowFrames(c->def) * c->def->frameDim);
}
int fcontextOutputDim(const FcontextOb* c) { return static_cast<int>(outputDimOf(c->def)); }
int fcontextNumBlocks(const FcontextOb* c) { return c->def->blockCount; }

// Returns the block's type, or 5 when the index names no block. Out pointers that are NULL are
// skipped.
int fcontextGetBlock(const FcontextOb* c, int index, int64_t* mask, int* framesOut,
                     int* dimOut) {
  if (c == nullptr || index < 0 || index >= c->def->blockCount) return 5;
  const FcontextPipe& block = c->def->blocks[index];
  if (mask != nullptr) *mask = block.mask;
  if (framesOut != nullptr) *framesOut = block.framesOut;
  if (dimOut != nullptr) *dimOut = block.dimOut;
  return block.type;
}

// Works in place, so a second call would transform the already transformed vector.
int fcontextApplyBlocks(FcontextOb* c) {
  if (c == nullptr) return FCONTEXT_ERR_RANGE;
  if (c->f32 != nullptr) return applyBlocks(c->def, c->f32, static_cast<float*>(c->scratch));
  return applyBlocks(c->def, c->s16, static_cast<int16_t*>(c->scratch));
}

const char* fcontextErrorText(int code) {
  switch (code) {
    case FCONTEXT_ERR_DELTA_DELTA:
      return "delta-delta";
    case FCONTEXT_ERR_SUBFRAMES:
      return "subframes";
    case FCONTEXT_ERR_SUBFEATURES:
      return "subfeatures";
    case FCONTEXT_ERR_AVERAGE2:
      return "average2";
    case FCONTEXT_ERR_RANGE:
      return "argument out of range";
    case FCONTEXT_ERR_UNSUPPORTED:
      return "not supported";
    default:
      return "unknown error code";
  }
}

// Returns the output dimension when a vector was made, 0 while the window is still filling, and a
// negative value on failure. A block's own error code is folded into -3.
int fcontextStep(FcontextOb* c, const int16_t* frame, void* destination) {
  if (c == nullptr || frame == nullptr || c->history == nullptr) return -1;
  const size_t D = static_cast<size_t>(c->def->frameDim);
  const size_t W = static_cast<size_t>(windowFrames(c->def));
  // The history holds int16 frames even when the context works in float.
  if (bufferElementSize(c->history) != D * sizeof(int16_t) || bufferCapacity(c->history) < W) {
    return -1;
  }
  if (bufferWrite(c->history, frame, 1) != 1) return -1;
  if (bufferWriteIndex(c->history) < W) return 0;
  // The window always arrives as int16 frames; the float form widens it.
  int16_t* window = c->s16 != nullptr ? c->s16 : static_cast<int16_t*>(c->scratch);
  // Peeking leaves the frames in place, since the next window shares all but one of them. In the
  // float form scratch can take the raw window because the blocks overwrite it only after the
  // widening.
  if (bufferPeek(window, W * D * sizeof(int16_t), c->history, 0, W) != W) return -2;
  if (c->f32 != nullptr) {
    for (size_t k = 0; k < W * D; ++k) c->f32[k] = window[k];
  }
  if (fcontextApplyBlocks(c) != 0) return -3;
  int dim = fcontextOutputDim(c);
  if (destination != nullptr) {
    std::memcpy(destination, fcontextGetOutput(c),
                static_cast<size_t>(dim) * (c->f32 != nullptr ? sizeof(float) : sizeof(int16_t)));
  }
  // Dropping one frame lets the next write complete the following window.
  bufferSkip(c->history, 1);
  return dim;
}

void fcontextReset(FcontextOb* c) {
  if (c == nullptr) return;
  const size_t D = static_cast<size_t>(c->def->frameDim);
  if (c->s16 != nullptr) std::memset(c->s16, 0, D * sizeof(int16_t));
  if (c->f32 != nullptr) std::memset(c->f32, 0, D * sizeof(float));
  if (c->history == nullptr) return;
  bufferReset(c->history);
  std::vector<int16_t> zero(D, 0);
  // With left 2 and right 1 the window is 4 frames: two zeros plus two real frames give the first
  // output, centred on the first real frame.
  for (int32_t k = 0; k < c->def->left; ++k) bufferWrite(c->history, zero.data(), 1);
}

// On success the caller owns *output and frees it with memFree. The history is not reset here, so
// after a flush it still holds the trailing zeros until fcontextReset is called.
int fcontextUpdateS16(FcontextOb* c, const int16_t* frames, int count, int frameDim, int flush,
                      int16_t** output, int* frameCount, int* outputDim) {
  if (c == nullptr || output == nullptr || frameCount == nullptr || outputDim == nullptr ||
      (frames == nullptr && count > 0) || count < 0) {
    std::printf("Error: input invalid NULL to fcontextUpdateS16()\n");
    return 99;
  }
  *output = nullptr;
  *frameCount = 0;
  *outputDim = 0;
  const int D = c->def->frameDim;
  if (frameDim != D) {
    std::printf("Error: input dimension of frame (%d) != expected frame size (%d)\n", frameDim, D);
    return 1;
  }
  const int dim = fcontextOutputDim(c);
  const int extra = flush ? c->def->right : 0;
  // A step yields at most one vector, so this is an upper bound; *frameCount tells how many slots
  // were filled.
  const size_t slots = (static_cast<size_t>(count) + static_cast<size_t>(extra)) * dim;
  auto* out = static_cast<int16_t*>(memAlloc(slots * sizeof(int16_t)));
  std::vector<float> wide(c->f32 != nullptr ? static_cast<size_t>(dim) : 0);
  int produced = 0;
  auto step = [&](const int16_t* frame) {
    int16_t* slot = out + static_cast<size_t>(produced) * dim;
    int r = fcontextStep(c, frame, c->f32 != nullptr ? static_cast<void*>(wide.data()) : slot);
    if (r > 0) {
      if (c->f32 != nullptr) {
        // Float results lose their fraction on the way to int16.
        for (int k = 0; k < dim; ++k) slot[k] = static_cast<int16_t>(wide[static_cast<size_t>(k)]);
      }
      ++produced;
    }
    return r;
  };
  for (int f = 0; f < count; ++f) {
    int r = step(frames + static_cast<size_t>(f) * D);
    // A failed step discards the vectors made so far, but the frames already fed stay in the
    // history.
    if (r < 0) {
      memFree(out);
      return r;
    }
  }
  std::vector<int16_t> zero(static_cast<size_t>(D), 0);
  // These zeros serve as right context for the last real frames. After a reset, 10 frames with
  // right 1 take 11 steps and give 10 vectors.
  for (int f = 0; f < extra; ++f) {
    int r = step(zero.data());
    if (r < 0) {
      memFree(out);
      return r;
    }
  }
  *output = out;
  *frameCount = produced;
  *outputDim = dim;
  return 0;
}

}  // extern "C"
