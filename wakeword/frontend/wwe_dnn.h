#ifndef WWE_DNN_H
#define WWE_DNN_H
/*
 * Deep nets of the wake-word engine: the five weight forms and their conversions, the
 * run-time handle that evaluates a net with the device's fixed-point arithmetic, the
 * dot-product kernels with the processor probe, and the three-layer char nets.
 * Plain C (C99) with C linkage.
 *
 * LAYERS
 *   A net has n layers counting the input layer 0; layer i holds sizes[i] units. A kind byte
 *   per layer: bits 0-2 the activation (0 sigmoid, 1 log-sigmoid in the integer forms,
 *   2 relu, 3 linear, 4 softmax (log form in the integer forms), 5 tanh, 6 relu with a group
 *   maximum, 7 linear clipped to [0, 1]), bits 3-6 the group size of kind 6, bit 7 the bias
 *   flag: the last unit of that layer is a bias unit fixed at 1.0, not computed. Layer i >= 1
 *   computes rows(i) = sizes[i] - flag[i] units, each with one weight row of sizes[i-1]
 *   weights. Weights are stored layer by layer, row by row; the values after the last row
 *   (trailing values) belong to the model's owner and travel with copies and conversions.
 *   Integer forms carry one u16 scale per row: the real weight is int8 w * scale / (512*127),
 *   int16 w * scale / (512*4096), int4 w * scale / (512*7).
 *
 * OWNERSHIP
 *   Every array of a model structure is its own memAlloc block owned by the structure; free a
 *   structure with its form's free call. Conversions and copies return new structures and
 *   leave their source alone. A DnnNet borrows its model unless it says it owns it.
 *
 * SAFETY
 *   Stored models are checked before use: a net whose counts disagree with its layer table
 *   (too few weights or scales, a bias flag on an empty layer, short rows) is refused by the
 *   handle constructors and the conversions (NULL), never read out of bounds.
 */

#include <stddef.h>
#include <stdint.h>

#include "wakeword/core/wwe_cntr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------- */
/* Model structures (member order = the stored field order)                            */
/* ---------------------------------------------------------------------------------- */

/* "dnn/cC" (int8 weights) is DnnCC of the core's container types. */

/* "dnn/sC": int16 weights. */
typedef struct DnnSC {
  uint16_t layerCount;  /* 2 */
  uint16_t scaleCount;  /* 2 */
  uint32_t weightCount; /* 4 */
  uint16_t* sizes;      /* 3, count: layerCount */
  uint8_t* kinds;       /* 1, count: layerCount */
  uint16_t* scales;     /* 3, count: scaleCount */
  int16_t* weights;     /* 3, count: weightCount */
} DnnSC;

/* "dnn/fC": float weights, no scales. */
typedef struct DnnFC {
  uint16_t layerCount;  /* 2 */
  uint32_t weightCount; /* 4 */
  uint16_t* sizes;      /* 3, count: layerCount */
  uint8_t* kinds;       /* 1, count: layerCount */
  float* weights;       /* 7, count: weightCount */
} DnnFC;

/* "dnn/cAlignedC": int8 weights whose rows start on 2^alignment-byte boundaries; the row
 * stride of layer i+1 is paddedSizes[i] bytes, padding bytes are 0. */
typedef struct DnnAlignedC {
  uint16_t* sizes;       /* 3, count: layerCount */
  uint16_t* paddedSizes; /* 3, count: layerCount */
  uint8_t* kinds;        /* 1, count: layerCount */
  uint16_t* scales;      /* 3, count: scaleCount */
  int8_t* weights;       /* 1, count: weightBytes */
  uint32_t weightBytes;  /* 4 */
  uint16_t layerCount;   /* 2 */
  uint16_t scaleCount;   /* 2 */
  uint16_t alignment;    /* 2: the exponent */
} DnnAlignedC;

/* "dnn/nC2": signed 4-bit weights, two per byte (even weight of a row in bits 0-3). Rows of
 * layer i+1 are rowBytes[i] = ceil(sizes[i] / 16) * 8 bytes apart; the output layer's entry
 * is its size. */
typedef struct DnnNC2 {
  uint16_t layerCount;  /* 2 */
  uint16_t scaleCount;  /* 2 */
  uint32_t weightBytes; /* 4 */
  uint16_t* sizes;      /* 3, count: layerCount */
  uint16_t* rowBytes;   /* 3, count: layerCount */
  uint8_t* kinds;       /* 1, count: layerCount */
  uint16_t* scales;     /* 3, count: scaleCount */
  uint8_t* weights;     /* 1, count: weightBytes */
} DnnNC2;

/* "nn/cnnC": a three-layer int8 net (inputs with a bias unit, sigmoid hidden layer,
 * log-sigmoid outputs) with its own activation tables. */
typedef struct CnnC {
  uint16_t sizes[3];    /* 2 x 3: s0 (inputs + bias), s1 (hidden), s2 (outputs) */
  uint16_t tableSize;   /* 2: entries per table (64) */
  uint16_t scaleCount;  /* 2: s1 + s2 */
  uint32_t weightCount; /* 4: s1 * s0 + s2 * s1 */
  int16_t* sigmoid;     /* 3, count: tableSize */
  int16_t* logSigmoid;  /* 3, count: tableSize */
  uint16_t* scales;     /* 3, count: scaleCount; hidden rows first */
  int8_t* weights;      /* 1, count: weightCount */
} CnnC;

/* ---------------------------------------------------------------------------------- */
/* Installation                                                                        */
/* ---------------------------------------------------------------------------------- */

/* Adds the container definitions of this layer to the engine and installs the acceleration
 * text of the processor probe for sessions. Idempotent and thread-safe; 0, or 1 when the
 * definitions were refused. */
int wweFrontendInstall(void);

/* ---------------------------------------------------------------------------------- */
/* Model structures: lifecycle, copies, layout, conversions                            */
/* ---------------------------------------------------------------------------------- */

void dnnFreeC(DnnCC* net);
void dnnFreeS(DnnSC* net);
void dnnFreeF(DnnFC* net);
void dnnFreeAlignedC(DnnAlignedC* net);
void dnnFreeN(DnnNC2* net);

DnnCC* dnnCopyC(const DnnCC* net);
DnnSC* dnnCopyS(const DnnSC* net);
DnnFC* dnnCopyF(const DnnFC* net);
DnnAlignedC* dnnCopyAlignedC(const DnnAlignedC* net);

/* 0 when the stored counts agree with the layer table, 1 otherwise (also for NULL). */
int dnnCheckC(const DnnCC* net);
int dnnCheckS(const DnnSC* net);
int dnnCheckF(const DnnFC* net);
int dnnCheckAlignedC(const DnnAlignedC* net);
int dnnCheckN(const DnnNC2* net);

/* Matrix weight counts (without trailing values); bytes for the int4 form. */
uint32_t dnnNumWeightsC(const DnnCC* net);
uint32_t dnnNumWeightsS(const DnnSC* net);
uint32_t dnnNumWeightsF(const DnnFC* net);
uint32_t dnnNumWeightsN(const DnnNC2* net);

/* A float net with weights uniform in [-3/sqrt(fan-in), 3/sqrt(fan-in)) from a ran_array
 * generator seeded with `seed`. NULL for a layer count or size above 65535, a kind above 7,
 * or a bias flag on a layer of size 0. */
DnnFC* dnnCreateF(uint32_t layerCount, const uint32_t* sizes, const uint32_t* kinds,
                  const uint32_t* biasFlags, uint32_t seed);

/* Copies the matrix rows from rows padded to 2^sourceExponent bytes to rows padded to
 * 2^targetExponent bytes in a new zero-filled block (*out); returns its byte count. */
uint32_t dnnAlignWeights(const uint8_t* kinds, const uint16_t* sizes, uint32_t layerCount,
                         uint32_t sourceExponent, const int8_t* source, uint32_t targetExponent,
                         int8_t** out);
DnnAlignedC* dnnCToAlignedC(const DnnCC* net, uint32_t exponent);
DnnAlignedC* dnnAlignedCRealign(const DnnAlignedC* net, uint32_t exponent);
DnnCC* dnnAlignedCToC(const DnnAlignedC* net);

DnnFC* dnnCToF(const DnnCC* net);
DnnCC* dnnFToC(const DnnFC* net);
DnnSC* dnnCToS(const DnnCC* net);
DnnCC* dnnSToC(const DnnSC* net);
DnnSC* dnnFToS(const DnnFC* net);
DnnFC* dnnSToF(const DnnSC* net);
/* NULL unless the activation of layer 0 is 3. */
DnnNC2* dnnFToN(const DnnFC* net);
DnnFC* dnnNToF(const DnnNC2* net);

/* Appends `count` output units, the k-th a copy (scale and weight row) of output unit
 * indexes[k]. 0; -1 for a NULL net, an invalid net or an index beyond the outputs. */
int dnnAppendOutputs(DnnCC* net, const uint16_t* indexes, uint32_t count);

/* ---------------------------------------------------------------------------------- */
/* Evaluation                                                                          */
/* ---------------------------------------------------------------------------------- */

enum {
  DNN_KIND_C = 0,        /* DnnCC */
  DNN_KIND_F = 1,        /* DnnFC */
  DNN_KIND_S = 2,        /* DnnSC */
  DNN_KIND_ALIGNED_C = 3, /* DnnAlignedC */
  DNN_KIND_N = 4         /* DnnNC2 */
};

/* Vector types: input 0 int16 Q12, 1 float; output 0 int16 Q10 log, 1 float log,
 * 2 int16 Q10 probability, 3 float probability. */
typedef struct DnnVector {
  int32_t type;
  void* data;
} DnnVector;

typedef struct DnnNet DnnNet;

/* Handles over a model the caller keeps (NULL for an invalid model). */
DnnNet* dnnInitC(const DnnCC* net);
DnnNet* dnnInitAlignedC(const DnnAlignedC* net);
DnnNet* dnnInitN(const DnnNC2* net);
DnnNet* dnnInitS(const DnnSC* net);
DnnNet* dnnInitF(const DnnFC* net);
/* A handle over the first non-NULL net of the three. */
DnnNet* dnnInit(const DnnCC* c, const DnnSC* s, const DnnFC* f);
DnnNet* dnnInitType(const void* model, int kind);
/* A handle owning a deep copy (NULL for int4 nets). */
DnnNet* dnnClone(const DnnNet* net);
/* A handle owning a converted copy, NULL for a pair without conversion. */
DnnNet* dnnConvert(const DnnNet* net, int kind);
void dnnFree(DnnNet* net);
/* A handle that takes over `model` (freed at once when it is invalid: NULL then). */
DnnNet* dnnInitOwned(void* model, int kind);
/* 1 when the handle frees its model. */
int dnnOwnsModel(const DnnNet* net);
/* The model; with detach the caller takes it over (NULL unless the handle owned it). */
void* dnnGetC(DnnNet* net, int detach);
int dnnKind(const DnnNet* net);

/* sizes[0] as stored (bias unit included). */
uint32_t dnnNumInputs(const DnnNet* net);
/* sizes[n-1] - flag[n-1]: the values an output record receives. */
uint32_t dnnNumOutputs(const DnnNet* net);
uint32_t dnnGetLayerSizes(const DnnNet* net, const uint16_t** sizes);
uint32_t dnnGetLayerKinds(const DnnNet* net, const uint8_t** kinds);

/* Input: sizes[0] - flag[0] values. Mask: a byte per output unit, 0 = not evaluated.
 * 1 for an input type other than 0 and 1 (nothing evaluated); else 0. */
int dnnThink(DnnNet* net, const DnnVector* input, DnnVector* output, const uint8_t* mask);

/* round(4096 * e^(a / 1024)) for a Q10 logarithm a <= 0; 0 below -9227. */
int32_t expQ(int32_t a);

/* ---------------------------------------------------------------------------------- */
/* Dot-product kernels and the processor probe                                         */
/* ---------------------------------------------------------------------------------- */

/* x: Q12 activations; the result is ((32-bit wrapping sum of x*w) * scale) >> 16. */
typedef int32_t (*DotS16S8Fn)(const int16_t* x, const int8_t* w, uint32_t n, uint32_t scale);
/* w: packed int4 weights. */
typedef int32_t (*DotS16S4Fn)(const int16_t* x, const uint8_t* w, uint32_t n, uint32_t scale);
typedef float (*DotF32Fn)(const float* x, const float* w, uint32_t n);

int32_t dotS16S8(const int16_t* x, const int8_t* w, uint32_t n, uint32_t scale);
int32_t dotS16S8Neon(const int16_t* x, const int8_t* w, uint32_t n, uint32_t scale);
/* trunc(scale * sum / 7) >> 9 */
int32_t dotS16S4(const int16_t* x, const uint8_t* w, uint32_t n, uint32_t scale);
/* trunc(scale * sum / 3584) */
int32_t dotS16S4Unrolled(const int16_t* x, const uint8_t* w, uint32_t n, uint32_t scale);
/* Accumulated in double. */
float dotF32(const float* x, const float* w, uint32_t n);
/* Two four-lane float accumulators, multiply then add, lanes added pairwise, float tail. */
float dotF32Neon(const float* x, const float* w, uint32_t n);

DotS16S8Fn dotS16S8Select(int accelerate);
DotS16S4Fn dotS16S4Select(int accelerate);
DotF32Fn dotF32Select(int accelerate);

/* 0 no acceleration, 1 or 2 (the richer vector unit); probed once per process. */
int haveSIMD(void);
const char* simdAccelerationText(void);

/* v[r][c] = v[r][c] * momentum + deltas[r] * rate * inputs[c]; w[r][c] += v[r][c]. */
void momentumUpdate(float* weights, uint32_t columns, uint32_t rows, const float* inputs,
                    float rate, float momentum, const float* deltas, float* velocities);

/* ---------------------------------------------------------------------------------- */
/* Three-layer char nets                                                               */
/* ---------------------------------------------------------------------------------- */

typedef struct CnnNet CnnNet;

/* NULL unless the net has 3 layers with kind bytes 0x83, 0x00, 0x01. */
CnnC* dnnCToCnnC(const DnnCC* net);
/* NULL unless the counts fit the sizes; scales with bit 15 set are reported on stderr. */
DnnCC* cnnCToDnnC(const CnnC* net);
void cnnCFree(CnnC* net);
/* NULL for a char net whose counts or tables disagree with its sizes. */
CnnNet* cnnInit(const CnnC* net);
void cnnFree(CnnNet* net);
/* input: s0 - 1 Q12 values; output: s2 Q10 log-sigmoid values (or NULL); mask: byte per
 * output, 0 = not evaluated (-11789). */
void cnnThink(CnnNet* net, const int16_t* input, int16_t* output, const uint8_t* mask);

#ifdef __cplusplus
}
#endif

#endif /* WWE_DNN_H */
