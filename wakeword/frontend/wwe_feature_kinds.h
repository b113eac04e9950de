#ifndef WWE_FEATURE_KINDS_H
#define WWE_FEATURE_KINDS_H
/*
 * The cepstral feature kinds of the wake-word front end, members of the feature-object family
 * of wwe_features.h (create, reset, free, frames ready, process, get feats):
 *   IMFCCDD    integer MFCC with a running cepstral mean and its own deltas ("mfccdd/iconstant6")
 *   PMVDR      perceptual MVDR cepstra with two voicing features, integer ("pmvdr/iconstant")
 *              and in single-precision float ("pmvdr/fconstant")
 * Plain C (C99) with C linkage.
 *
 * SAFETY
 *   Create checks a stored configuration against every size it must cover (window, FFT,
 *   twiddles, filters, weights, matrix, tables) and gives no object for one that does not hold
 *   together; a configuration must therefore outlive its objects unchanged.
 */

#include <stddef.h>
#include <stdint.h>

#include "wakeword/frontend/wwe_fcontext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------- */
/* IMFCCDD                                                                            */
/* ---------------------------------------------------------------------------------- */

/* Flags of "mfccdd/iconstant6". */
enum {
  IMFCCDD_FIXED_RANGE_INPUT = 1,  /* bit 0: the input block-normalised as the filter bank's */
  IMFCCDD_TABLE_LOG = 4,          /* bit 2: table logarithm */
  IMFCCDD_CAPPED_MEAN = 8,        /* bit 3: capped cumulative mean */
  IMFCCDD_FULL_DELTAS = 16,       /* bit 4: full-precision deltas (K = 9) */
  IMFCCDD_CENTRED_MEAN = 32,      /* bit 5: the mean follows the centre frame, not the oldest */
  IMFCCDD_POWER_LAW = 64          /* bit 6: power-law compression */
};

/* "mfccdd/iconstant6", fields in stored order. */
typedef struct ImfccddC {
  float framePeriodMs;    /* 0 */
  float period2;          /* 1, not read */
  uint16_t sampleRate;    /* 2 */
  int16_t unused3;        /* 3 */
  int16_t unused4;        /* 4 */
  int16_t firstChannel;   /* 5: first filter channel of the cepstral transform */
  int16_t endChannel;     /* 6: end of the channels used (exclusive) */
  int16_t shift;          /* 7: S */
  int16_t length;         /* 8: L, count of the window */
  int16_t fftSize;        /* 9: N */
  int16_t cepstra;        /* 10: Q (output dimension 3Q) */
  int16_t matrixSize;     /* 11 */
  int16_t logSize;        /* 12: H, count of the log table and the breakpoints */
  int16_t firstBinCount;  /* 13 */
  int16_t rangeCount;     /* 14 */
  int16_t weightCount;    /* 15 */
  int16_t twiddleCount;   /* 16 */
  int16_t deltaWindow;    /* 17: K = 3, 5, 7; any other value 9 */
  int16_t meanWindow;     /* 18: E */
  int16_t correctionCount;/* 19 */
  uint16_t* window;       /* 20, count: length; Q16, the first half read and mirrored */
  int16_t* matrix;        /* 21, count: matrixSize; Q8, one row per coefficient */
  int16_t* logTable;      /* 22, count: logSize */
  uint32_t* breakpoints;  /* 23, count: logSize; ascending */
  int16_t* lifter;        /* 24, count: cepstra; Q8 */
  int16_t* twiddles;      /* 25, count: twiddleCount; 256 cos(2 pi k / N), k = 0 .. N/4 */
  uint16_t* firstBins;    /* 26, count: firstBinCount */
  uint16_t* ranges;       /* 27, count: rangeCount; first and last weight index per channel */
  uint16_t* weights;      /* 28, count: weightCount; Q15 */
  int16_t* corrections;   /* 29, count: correctionCount; by exponent difference */
  int16_t flags;          /* 30 */
} ImfccddC;

typedef struct ImfccddOb ImfccddOb;

/* 0 when the configuration holds together, else 1. */
int imfccddCheck(const ImfccddC* config);
/* NULL for a missing or inconsistent configuration. */
ImfccddOb* imfccddCreate(const ImfccddC* config);
/* full: also clears the running mean (and, with the capped mean, its frame counter). */
void imfccddReset(ImfccddOb* ob, int full);
void imfccddFree(ImfccddOb* ob);
void imfccddFreeC(ImfccddC* config);
const ImfccddC* imfccddConfig(const ImfccddOb* ob);
/* Output frames `count` new samples complete; with flush also the held-back delta frames. */
int imfccddFramesReady(const ImfccddOb* ob, int count, int flush);
/* Frames of 3Q values (statics, deltas, delta-deltas); logEnergy (may be NULL) receives
 * coefficient 0 of each frame's centre. Frames beyond maxFrames are computed and dropped. */
int imfccddProcess(ImfccddOb* ob, const int16_t* samples, int count, int16_t** frames,
                   int maxFrames, int16_t* logEnergy, int flush);
/* A whole utterance with flush: 1 and a new matrix (one block, row pointers first; memFree
 * it) and, when asked, a new log-energy array; 0 on failure. */
int imfccddGetFeats(ImfccddOb* ob, const ImfccddC* config, int passes, const int16_t* samples,
                    int count, int16_t*** features, int* frameCount, int* dimension,
                    int16_t** logEnergy);

/* ---------------------------------------------------------------------------------- */
/* Integer PMVDR                                                                      */
/* ---------------------------------------------------------------------------------- */

/* Normalisation variants (flags bits 0 and 1; both set count as bit 0). */
enum { PMVDR_MEAN_OF_INPUT = 1, PMVDR_NO_MEAN = 2 };

/* "pmvdr/iconstant", fields in stored order. */
typedef struct PmvdrC {
  int16_t flags;          /* 0 */
  uint16_t sampleRate;    /* 1 */
  int16_t shift;          /* 2: S */
  int16_t length;         /* 3: L */
  int16_t energyCount;    /* 4: count of the energy window */
  int16_t unused5;        /* 5 */
  int16_t bandWidth;      /* 6: lags summed by the voicing search */
  int16_t firstLag;       /* 7 */
  int16_t counterCap;     /* 8 */
  int16_t factor;         /* 9: Q13 */
  int16_t fftSize;        /* 10: N */
  int16_t twiddleCount;   /* 11 */
  int16_t firstMeanBin;   /* 12 */
  int16_t poleSize;       /* 13: K */
  int16_t poleTwiddleCount; /* 14 */
  int16_t firstPoleBin;   /* 15 */
  int16_t order;          /* 16: p */
  int16_t lastCepstrum;   /* 17: B */
  int16_t warpedBins;     /* 18 */
  int16_t dimension;      /* 19: D */
  int16_t logSize;        /* 20: H */
  int16_t unused21;       /* 21 */
  int16_t shiftMs;        /* 22 */
  int16_t windowMs;       /* 23 */
  int16_t* energyWindow;  /* 24, count: energyCount; Q15, first half */
  int32_t* twiddles;      /* 25, count: twiddleCount; 4096 cos(2 pi k / N), k = 0 .. N/4 */
  int32_t* poleTwiddles;  /* 26, count: poleTwiddleCount; the same for K */
  uint16_t* lowerBins;    /* 27, count: warpedBins */
  uint32_t* positions;    /* 28, count: warpedBins; Q15 source bin */
  uint16_t* upperBins;    /* 29, count: warpedBins */
  int16_t* offsets;       /* 30, count: dimension */
  int16_t* scales;        /* 31, count: dimension; Q12 */
  int16_t* logTable;      /* 32, count: logSize */
} PmvdrC;

typedef struct PmvdrOb PmvdrOb;

int pmvdrCheck(const PmvdrC* config);
PmvdrOb* pmvdrCreate(const PmvdrC* config);
/* full: also clears the running mean and the normalisation counter. */
void pmvdrReset(PmvdrOb* ob, int full);
void pmvdrFree(PmvdrOb* ob);
void pmvdrFreeC(PmvdrC* config);
const PmvdrC* pmvdrConfig(const PmvdrOb* ob);
int pmvdrFramesReady(const PmvdrOb* ob, int count);
/* Frames of D values; logEnergy (may be NULL) in 1/256 dB. */
int pmvdrProcess(PmvdrOb* ob, const int16_t* samples, int count, int16_t** frames, int maxFrames,
                 int16_t* logEnergy);
/* 1024 ln(v 2^e + 1) from the table, as int16. */
int16_t pmvdrLog(const PmvdrC* config, uint32_t v, int e);
/* All frames of the samples through the context with the flush (the context is reset after):
 * 0 and new arrays (memFree), or a non-zero code. */
int pmvdrContext(PmvdrOb* ob, FcontextOb* context, const int16_t* samples, int count, int dimension,
                 int16_t** logEnergy, int16_t** features, int* frameCount, int* outputDim);
int pmvdrGetFeats(PmvdrOb* ob, const PmvdrC* config, FcontextOb* context, const FcontextDef* contextDef,
                  int passes, const int16_t* samples, int count, int16_t*** features, int* frameCount,
                  int* dimension, int16_t** logEnergy);

/* ---------------------------------------------------------------------------------- */
/* Float PMVDR                                                                        */
/* ---------------------------------------------------------------------------------- */

/* "pmvdr/fconstant", fields in stored order. The twiddle tables of a size-M transform hold
 * cos(2 pi k / M), sin(2 pi k / M) for k = 0 .. M/2 - 1, interleaved (M values). */
typedef struct FpmvdrC {
  int16_t unused0;        /* 0 */
  int16_t shift;          /* 1: S */
  int16_t length;         /* 2: L */
  int16_t halfCount;      /* 3 */
  int16_t unused4;        /* 4 */
  int16_t bandWidth;      /* 5 */
  int16_t firstLag;       /* 6 */
  int16_t counterCap;     /* 7 */
  int16_t fftSize;        /* 8: N */
  int16_t twiddleCount;   /* 9: N */
  int16_t firstMeanBin;   /* 10 */
  int16_t poleSize;       /* 11: K */
  int16_t poleTwiddleCount; /* 12: K */
  int16_t firstPoleBin;   /* 13 */
  int16_t order;          /* 14: p */
  int16_t lastCepstrum;   /* 15: B */
  int16_t warpedBins;     /* 16 */
  int16_t dimension;      /* 17: D */
  float* halfWindow;      /* 18, count: halfCount */
  float* twiddles;        /* 19, count: twiddleCount */
  float* poleTwiddles;    /* 20, count: poleTwiddleCount */
  int16_t* lowerBins;     /* 21, count: warpedBins */
  float* positions;       /* 22, count: warpedBins; source bin plus fraction */
  int16_t* upperBins;     /* 23, count: warpedBins */
  float* offsets;         /* 24, count: dimension */
  float* scales;          /* 25, count: dimension */
} FpmvdrC;

typedef struct FpmvdrOb FpmvdrOb;

int fpmvdrCheck(const FpmvdrC* config);
FpmvdrOb* fpmvdrCreate(const FpmvdrC* config);
void fpmvdrReset(FpmvdrOb* ob, int full);
void fpmvdrFree(FpmvdrOb* ob);
void fpmvdrFreeC(FpmvdrC* config);
const FpmvdrC* fpmvdrConfig(const FpmvdrOb* ob);
int fpmvdrFramesReady(const FpmvdrOb* ob, int count);
/* Frames of D floats; logEnergy (may be NULL) 2.5 log10 of the windowed mean energy. The
 * environment variable "FRAME", read on every call, names a frame of the call whose
 * intermediate values are printed on standard output. */
int fpmvdrProcess(FpmvdrOb* ob, const int16_t* samples, int count, float** frames, int maxFrames,
                  float* logEnergy);
/* All frames of the samples in Q10 (int16) through the context with the flush: 0 and new
 * arrays (memFree), -99 when the context gives another count, another non-zero code else. */
int fpmvdrContext(FpmvdrOb* ob, FcontextOb* context, const int16_t* samples, int count, int dimension,
                  int16_t** features, int16_t** logEnergy, int* frameCount, int* outputDim);
int fpmvdrGetFeats(FpmvdrOb* ob, const FpmvdrC* config, FcontextOb* context, const FcontextDef* contextDef,
                   int passes, const int16_t* samples, int count, int16_t*** features, int* frameCount,
                   int* dimension, int16_t** logEnergy);

#ifdef __cplusplus
}
#endif

#endif /* WWE_FEATURE_KINDS_H */
