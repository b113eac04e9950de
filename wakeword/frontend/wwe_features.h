#ifndef WWE_FEATURES_H
#define WWE_FEATURES_H
/*
 * Fixed-point spectral front end of the wake-word engine: block floating point, 16- and 32-bit
 * complex and real FFTs, Q12 sine and cosine, a Q14 phase, an integer square root and the
 * table logarithm; the integer filter-bank feature object (stored configuration
 * "fbank/iconstant2"); and the spectral objects (power-spectrum analyser "modfeature/psd", mel
 * filter bank "modfeature/filter", cepstral transform "modfeature/cepstrum", resynthesiser).
 * Plain C (C99) with C linkage.
 *
 * UNITS
 *   Samples and spectra are int16 with a separate exponent (value x 2^exponent); power values
 *   are uint32 with a right shift of twice the amplitude exponent. Phases are int16 with
 *   16384 = pi. Q12: 4096 = 1.0, Q15: 32768 = 1.0. Logarithms are 1024 x natural logarithm.
 *
 * FFT SIGN
 *   The forward transforms compute X[k] = sum x[n] e^{+2 pi i k n / P} (the conjugate of the
 *   usual forward DFT); the inverses undo them (and divide by P through the exponent). The
 *   twiddle table of a transform of P complex points is the quarter-wave cosine table of
 *   2P points: T[k] = 4096 cos(2 pi k / 2P), k = 0 .. P/2. A real transform of N samples uses
 *   the table of N points.
 *
 * SAFETY
 *   Stored configurations are checked when an object is made from them (counts against the
 *   sizes they must cover, edges inside the spectrum, power-of-two transform sizes): a
 *   configuration that does not hold together gives no object. Results that leave 16 bits
 *   saturate instead of wrapping.
 */

#include <stddef.h>
#include <stdint.h>

#include "wakeword/frontend/wwe_fcontext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest transform size a configuration may ask for. */
#define WWE_FFT_MAX_SIZE 16384

/* ---------------------------------------------------------------------------------- */
/* Block floating point and transforms                                                */
/* ---------------------------------------------------------------------------------- */

/* Brings the peak of the values (and of |seed|) into (lo, hi] by one common shift and adds the
 * shift to *exponent (positive: shifted right). Returns the shift; 0 for an all-zero block. */
int blockNormS16(int16_t* values, int count, int32_t lo, int32_t hi, int* exponent,
                 int32_t seed);
int blockNormS32(int32_t* values, int count, int32_t lo, int32_t hi, int* exponent,
                 int32_t seed);
int blockNormU32(uint32_t* values, int count, uint32_t lo, uint32_t hi, int* exponent,
                 uint32_t seed);

/* In-place radix-2 transforms of `points` interleaved (re, im) pairs (a power of two >= 2). */
void fftS16(const int16_t* twiddles, int points, int16_t* data, int* exponent);
void ifftS16(const int16_t* twiddles, int points, int16_t* data, int* exponent);
void fftS32(const int16_t* twiddles, int points, int32_t* data, int* exponent);
void ifftS32(const int16_t* twiddles, int points, int32_t* data, int* exponent);
/* Real transforms of n samples (a power of two >= 4): bins 1 .. n/2 - 1 as (re, im) pairs at
 * 2k, DC in data[0] and the Nyquist value in data[1]. */
void rfftS16(const int16_t* twiddles, int n, int16_t* data, int* exponent);
void irfftS16(const int16_t* twiddles, int n, int16_t* data, int* exponent);
void rfftS32(const int16_t* twiddles, int n, int32_t* data, int* exponent);
void irfftS32(const int16_t* twiddles, int n, int32_t* data, int* exponent);

int16_t sinQ12(int16_t phase);
int16_t cosQ12(int16_t phase);
/* The angle of (re, im) with 16384 = pi, in [-16384, 16383]. */
int16_t phaseQ14(int16_t im, int16_t re);
/* floor(sqrt(v)). */
uint16_t isqrtU32(uint32_t v);

/* "modfeature/lib/log": a log table of `size` entries, entry i = 1024 ln((size + i) / size). */
typedef struct WweLogTable {
  int16_t* table;  /* 3, count: size */
  int16_t size;    /* 2: H */
  int16_t clamp;   /* 2: 1 = a negative exponent gives entry 0 */
} WweLogTable;

/* 1024 ln(v 2^e), from the table; saturated to 16 bits. */
int16_t tableLog(const WweLogTable* log, uint32_t v, int e);

/* ---------------------------------------------------------------------------------- */
/* Integer filter-bank features                                                       */
/* ---------------------------------------------------------------------------------- */

/* "fbank/iconstant2", fields in stored order. */
typedef struct FbankC {
  float framePeriodMs;   /* 6 */
  float period2;         /* 6, not read */
  uint16_t sampleRate;   /* 2 */
  int16_t unused3;       /* 2 */
  int16_t channels;      /* 2: C */
  int16_t shift;         /* 2: S */
  int16_t length;        /* 2: L */
  int16_t windowCount;   /* 2: W */
  int16_t fftSize;       /* 2: N */
  int16_t logSize;       /* 2: H */
  int16_t edgeCount;     /* 2: C + 2 */
  int16_t weightCount;   /* 2 */
  int16_t twiddleCount;  /* 2: at least N/4 + 1 */
  int16_t extraCount;    /* 2 */
  int16_t unused14;      /* 2 */
  uint16_t* window;      /* 3, count: windowCount; half window, Q16 */
  uint16_t* logTable;    /* 3, count: logSize */
  int16_t* twiddles;     /* 3, count: twiddleCount; Q12 */
  uint16_t* edges;       /* 3, count: edgeCount */
  uint16_t* weights;     /* 3, count: weightCount; Q15 */
  uint16_t* offsets;     /* 3, count: channels */
  uint16_t* scales;      /* 3, count: channels */
  int16_t* extra;        /* 3, count: extraCount; not read */
} FbankC;

typedef struct FbankOb FbankOb;

/* 0 when the configuration holds together, else 1. */
int fbankCheck(const FbankC* config);
/* flags bit 0: automatic gain control. NULL for a missing or inconsistent configuration. */
FbankOb* fbankCreate(const FbankC* config, int flags);
void fbankReset(FbankOb* ob);
void fbankFree(FbankOb* ob);
void fbankFreeC(FbankC* config);
const FbankC* fbankConfig(const FbankOb* ob);
int fbankFramesReady(const FbankOb* ob, int count);
/* Frames beyond maxFrames are computed and dropped; logEnergy may be NULL. */
int fbankProcess(FbankOb* ob, const int16_t* samples, int count, int16_t** frames,
                 int maxFrames, int16_t* logEnergy);
/* The channel log values (1024 ln) of the last frame, before offset and scale. */
const int16_t* fbankLastLogValues(const FbankOb* ob);
/* A whole utterance through the object (or a temporary one from `config`) and a feature
 * context (or a temporary one from `contextDef`): 1 and a new matrix (one block, row pointers
 * first; memFree it) and, when asked, a new log-energy array; 0 on failure. */
int fbankGetFeats(FbankOb* ob, const FbankC* config, FcontextOb* context,
                  const FcontextDef* contextDef, int passes, const int16_t* samples, int count,
                  int16_t*** features, int* frameCount, int* dimension, int16_t** logEnergy);

/* ---------------------------------------------------------------------------------- */
/* Spectral objects                                                                   */
/* ---------------------------------------------------------------------------------- */

/* "modfeature/psd". */
typedef struct PsdC {
  int16_t* cosTable;   /* 3, count: cosCount; Q12 */
  int16_t* halfWindow; /* 3, count: halfCount; Q15 */
  double alpha;        /* 8: pre-emphasis */
  int32_t rate;        /* 4 */
  int16_t cosCount;    /* 2: N/4 + 1 */
  int16_t fftSize;     /* 2: N */
  int16_t shift;       /* 2: S */
  int16_t window;      /* 2: M */
  int16_t halfCount;   /* 2: M/2 */
} PsdC;

/* "modfeature/filter". */
typedef struct MelFilterC {
  int16_t* logTable;     /* 3, count: logSize */
  int16_t* edges;        /* 3, count: edgeCount */
  int16_t* offsets;      /* 3, count: channels */
  int16_t* scales;       /* 3, count: channels */
  int16_t* weights;      /* 3, count: weightCount */
  int32_t unused5;       /* 4 */
  int32_t energyNorm;    /* 4 */
  int16_t logSize;       /* 2: H */
  int16_t edgeCount;     /* 2 */
  int16_t channels;      /* 2: C */
  int16_t weightCount;   /* 2 */
  int16_t fftSize;       /* 2: N */
} MelFilterC;

/* "modfeature/cepstrum". */
typedef struct CepstrumC {
  int16_t* matrix;    /* 3, count: matrixSize; row-major, one row per output */
  int16_t* lifter;    /* 3, count: outputs */
  float unused2;      /* 6 */
  int16_t inputs;     /* 2: I */
  int16_t outputs;    /* 2: O */
  int16_t matrixSize; /* 2: O x I */
} CepstrumC;

typedef struct PsdOb PsdOb;             /* "feature-frame-psd" */
typedef struct MelFilterOb MelFilterOb; /* "feature-frame-filter" */
typedef struct ResynthOb ResynthOb;     /* "feature-frame-psd-resynth" */

/* A new configuration (memAlloc blocks; psdConfigFree), or NULL for parameters outside
 * 1 <= rate <= 96000, alpha >= 0, 0 < shiftMs <= windowMs, a window of fewer than 2 samples or
 * more than WWE_FFT_MAX_SIZE. */
PsdC* psdConfigCreate(int32_t rate, double alpha, double windowMs, double shiftMs);
void psdConfigFree(PsdC* config);
int psdCheck(const PsdC* config);

/* Reference-counted objects (count 0 when new; rcRelease frees them). NULL for a missing or
 * inconsistent configuration, which the caller keeps alive. */
PsdOb* psdCreate(const PsdC* config);
const PsdC* psdConfig(const PsdOb* psd);
/* One frame: samples[0] precedes the frame, samples[1..M] are the frame. Writes N/2 power
 * values, the right shift and (unless NULL) N/2 phases; returns the samples to consume. */
int psdFrame(PsdOb* psd, int available, const int16_t* samples, uint32_t* power,
             int16_t* rightShift, int16_t* phase);
int psdFrame32(PsdOb* psd, int available, const int16_t* samples, uint32_t* power,
               int16_t* rightShift, int16_t* phase);
/* 0: M + 1, 1: 1, 2: N/2, else -1. */
int psdInfo(const PsdOb* psd, int what);

int melFilterCheck(const MelFilterC* config);
MelFilterOb* melFilterCreate(const MelFilterC* config, int logPlusOne);
/* C features and (unless NULL) the log energy from N/2 power values; returns N/2. */
int melFilterProcess(MelFilterOb* filter, int16_t rightShift, const uint32_t* power,
                     int16_t* features, int16_t* logEnergy);
/* 0: C, 1: N/2, else -1. */
int melFilterInfo(const MelFilterOb* filter, int what);

int cepstrumCheck(const CepstrumC* config);
/* Returns I. */
int cepstrumApply(const CepstrumC* config, const int16_t* input, int16_t* output);

/* M <= 2S only. */
ResynthOb* psdResynthCreate(const PsdC* config);
/* S samples into `output` from N/2 power values, their right shift and N/2 phases; `overlap`
 * holds M - S samples between calls. Returns S. */
int psdResynthFrame(ResynthOb* resynth, int bins, const uint32_t* power, int16_t rightShift,
                    const int16_t* phase, int16_t lastSample, int16_t* output, int16_t* overlap);

#ifdef __cplusplus
}
#endif

#endif /* WWE_FEATURES_H */
