#ifndef WWE_FCONTEXT_H
#define WWE_FCONTEXT_H
/*
 * Feature context of the wake-word engine: consecutive feature frames stacked into one
 * context window (left past frames, the current frame, right future frames), reshaped by a
 * short pipeline of block transforms. Plain C (C99) with C linkage.
 *
 * BLOCKS (running frame dimension a, running length b, x_k = frame k of the window)
 *   0 delta-delta  b = 9a: x4, (x5 - x3 + 2(x6 - x2)) / 10,
 *                  (4x0 + 4x1 + x2 - 4x3 - 10x4 - 4x5 + x6 + 4x7 + 4x8) / 100
 *   1 subframes    the frames whose mask bit is set, in order
 *   2 subfeatures  in every frame the elements whose mask bit is set
 *   3 average2     x_L, the mean of x_0..x_{L-1}, the mean of x_{L+1}..x_{n-1} (-1 without such
 *                  frames), L = the mask's low word, 1 <= L < n
 *   4 delta        b = 5a: x2, (x3 - x1 + 2(x4 - x0)) / 10
 *   The int16 form computes in 32 bits, divides truncating toward zero and stores int16.
 *
 * SAFETY
 *   fcontextCreate refuses (NULL) a definition whose capacity is below the window dimension or
 *   a block's output size, above FCONTEXT_MAX_CAPACITY, or whose sizes are not positive; the
 *   blocks never write beyond the working vector whatever the stored block sizes say.
 */

#include <stdint.h>

#include "wakeword/core/wwe_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest working vector a stored definition may ask for (elements). */
#define FCONTEXT_MAX_CAPACITY (1 << 20)

/* "fcontext/pipe": one block. */
typedef struct FcontextPipe {
  int32_t type;      /* 4 */
  int32_t dimOut;    /* 4 */
  int32_t framesOut; /* 4 */
  int64_t mask;      /* 14: frame or element bits; type 3: L in the low 32 bits */
} FcontextPipe;

/* "fcontext/def": the stored definition. */
typedef struct FcontextDef {
  int32_t frameDim;     /* 4: D */
  int32_t left;         /* 4 */
  int32_t right;        /* 4 */
  int32_t capacity;     /* 4: elements of the working vector */
  int32_t blockCount;   /* 4 */
  FcontextPipe* blocks; /* 12, count: blockCount */
} FcontextDef;

enum {
  FCONTEXT_DELTA_DELTA = 0,
  FCONTEXT_SUBFRAMES = 1,
  FCONTEXT_SUBFEATURES = 2,
  FCONTEXT_AVERAGE2 = 3,
  FCONTEXT_DELTA = 4
};

/* Block failures of fcontextApplyBlocks. */
enum {
  FCONTEXT_ERR_DELTA_DELTA = -1,
  FCONTEXT_ERR_SUBFRAMES = -2,
  FCONTEXT_ERR_SUBFEATURES = -3,
  FCONTEXT_ERR_AVERAGE2 = -4,
  FCONTEXT_ERR_RANGE = -98,
  FCONTEXT_ERR_UNSUPPORTED = -99
};

typedef struct FcontextOb FcontextOb;

/* 0 when the definition is usable (sizes positive, capacity enough), else 1. */
int fcontextCheck(const FcontextDef* def);
/* A context over `def` (kept by the caller) with a float or an int16 working vector, using the
 * history buffer (W elements of D int16 values, kept by the caller) or none. */
FcontextOb* fcontextCreate(const FcontextDef* def, int floatOutput, buffer* history);
void fcontextFree(FcontextOb* context);
/* Frees the pipe array and the definition. */
void fcontextFreeC(FcontextDef* def);

void* fcontextGetOutput(FcontextOb* context);
int fcontextIsFloat(const FcontextOb* context);
buffer* fcontextGetBuffer(const FcontextOb* context);
/* The definition the context was made over (NULL without a context). */
const FcontextDef* fcontextGetDef(const FcontextOb* context);
void fcontextSetBuffer(FcontextOb* context, buffer* history);

int fcontextFrameDim(const FcontextOb* context);
int fcontextLeftFrames(const FcontextOb* context);
int fcontextRightFrames(const FcontextOb* context);
int fcontextWindowFrames(const FcontextOb* context);
int fcontextWindowDim(const FcontextOb* context);
int fcontextOutputDim(const FcontextOb* context);
int fcontextNumBlocks(const FcontextOb* context);
/* The block's type, its mask, frames and dimension (any out may be NULL); 5 for an index not
 * below the block count. */
int fcontextGetBlock(const FcontextOb* context, int index, int64_t* mask, int* framesOut,
                     int* dimOut);

/* Runs the pipeline over the working vector in place: 0 or a FCONTEXT_ERR_* code. */
int fcontextApplyBlocks(FcontextOb* context);
/* The text of an fcontextApplyBlocks code ("delta-delta", ..., "unknown error code"). */
const char* fcontextErrorText(int code);

/* Takes one frame of D values: the output elements written to `destination` (4 bytes each in
 * float form, else 2), 0 while the window is not full, -1 when the history refused the frame,
 * -2 when the window could not be read back, -3 when a block failed. */
int fcontextStep(FcontextOb* context, const int16_t* frame, void* destination);
/* Empties the history, zeroes the working vector's first frame and writes left zero frames. */
void fcontextReset(FcontextOb* context);
/* Steps `count` frames of `frameDim` values into a new memAlloc array (*output, the caller's);
 * with `flush`, right zero frames follow. 0, 99 for missing pointers, 1 for a frame dimension
 * other than D, or the negative step code. */
int fcontextUpdateS16(FcontextOb* context, const int16_t* frames, int count, int frameDim,
                      int flush, int16_t** output, int* frameCount, int* outputDim);

#ifdef __cplusplus
}
#endif

#endif /* WWE_FCONTEXT_H */
