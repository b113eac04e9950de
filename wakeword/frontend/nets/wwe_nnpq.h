#ifndef WWE_NNPQ_H
#define WWE_NNPQ_H
/*
 * Post-qualification (PQ) nets: a small int8 net per phrase re-scores a spotted phrase from
 * summary features of its segment lists, running statistics of the acoustic-model outputs
 * and the spot's signal values. Plain C with C linkage.
 *
 * SAFETY
 *   nnPQInit checks the stored counts against each other (nets per phrase, normalisation
 *   blocks, word offsets inside the text pool, net input and output sizes) and refuses a
 *   model that disagrees with code 10. A model whose feature count is below what its flags
 *   produce keeps working: the nets read the first F features.
 */

#include <stdint.h>

#include "wakeword/frontend/wwe_dnn.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;
struct ResultSeglist;

enum {
  NNPQ_FLAG_STATE_DURATIONS = 0,
  NNPQ_FLAG_STATE_SCORES = 1,
  NNPQ_FLAG_UNIT_DURATIONS = 2,
  NNPQ_FLAG_UNIT_SCORES = 3,
  NNPQ_FLAG_SNR = 4,
  NNPQ_FLAG_SIGNAL_ENERGY = 5,
  NNPQ_FLAG_NOISE_ENERGY = 6,
  NNPQ_FLAG_COUNTS_FROM_ZERO = 7
};

/* "nnpq/pqiC3" (member order = stored field order). */
typedef struct NnpqPqiC3 {
  DnnCC* nets;           /* netCount nets, one per phrase, two outputs each */
  uint32_t period;       /* P: snapshots every 1024000 / P frames */
  uint32_t namesCRC;
  uint32_t* meanLimits;  /* streamCount */
  uint16_t* countCaps;   /* streamCount */
  uint32_t* scales;      /* normCount: per phrase and feature, Q16 */
  uint16_t* offsets;     /* normCount: read as int16 */
  uint32_t* wordOffsets; /* wordCount: into textPool */
  char* textPool;        /* poolSize: NUL-terminated word names */
  uint32_t* phraseStarts; /* phraseCount: index of each phrase's first word offset */
  uint16_t wordCount;
  uint32_t poolSize;
  uint16_t phraseCount;
  uint16_t netCount;
  uint16_t streamCount;  /* S */
  uint16_t normCount;
  uint16_t* thresholds;  /* phraseCount, Q15 */
  uint16_t vectorLength; /* V */
  uint16_t featureCount; /* F */
  uint16_t moments;      /* G: 0 to 3 */
  uint8_t flags[8];      /* NNPQ_FLAG_* */
} NnpqPqiC3;

/* "nnpq/pqiC2": one phrase; counts A (streams) and B (normalisation). */
typedef struct NnpqPqiC2 {
  DnnCC* nets;
  uint32_t period;
  uint32_t namesCRC;
  uint32_t* meanLimits; /* A */
  uint32_t* scales;     /* B */
  uint16_t* countCaps;  /* A */
  uint16_t* offsets;    /* B */
  uint16_t netCount;
  uint16_t streamCount; /* A */
  uint16_t normCount;   /* B */
  uint16_t threshold;
  uint16_t vectorLength;
  uint16_t featureCount;
  uint16_t moments;
  uint8_t flags[8];
} NnpqPqiC2;

/* "nnpq/pqiC1": as version 2 with signed 16-bit scales. */
typedef struct NnpqPqiC1 {
  DnnCC* nets;
  uint32_t period;
  uint32_t namesCRC;
  uint32_t* meanLimits;
  int16_t* scales;
  uint16_t* countCaps;
  uint16_t* offsets;
  uint16_t netCount;
  uint16_t streamCount;
  uint16_t normCount;
  uint16_t threshold;
  uint16_t vectorLength;
  uint16_t featureCount;
  uint16_t moments;
  uint8_t flags[8];
} NnpqPqiC1;

/* Adds the stored definitions ("nnpq/pqiC1" to "nnpq/pqiC3") to the engine, with those of the
 * front end. Idempotent and thread-safe; 0, or 1 when refused. */
int wweNnpqInstall(void);

/* Upgrades: new structures (the source is left alone); version 2 to 3 names its one phrase
 * with its single word `name` ("dummy" for the dummy conversion). NULL for NULL. */
NnpqPqiC2* nnpqConvert1to2(const NnpqPqiC1* model);
NnpqPqiC3* nnpqConvert2to3(const NnpqPqiC2* model, const char* name);
NnpqPqiC3* nnpqConvert2to3Dummy(const NnpqPqiC2* model);
void nnpqFree1(NnpqPqiC1* model);
void nnpqFree2(NnpqPqiC2* model);
void nnpqFree3(NnpqPqiC3* model);

/* The texts of the PQ codes 1-15 ("" for 15 and unknown codes). */
const char* nnPQErrorText(int code);

typedef struct NnPQ NnPQ;

/* code: 1 no names object, 2 names CRC mismatch, 10 inconsistent model, 14 NULL model. */
NnPQ* nnPQInit(const NnpqPqiC3* model, const struct Names* names, int* code);
void nnPQFree(NnPQ* pq);
void nnPQReset(NnPQ* pq);
/* One frame of running statistics from the first V values of `frame`. */
void nnPQUpdate(NnPQ* pq, const int16_t* frame);
/* The normalised features of a spot; the statistics roll back to before the phrase. */
int nnPQFeatures(NnPQ* pq, const struct ResultSeglist* words, const struct ResultSeglist* phones,
                 const struct ResultSeglist* states, int32_t x1, int32_t x2, int32_t x3,
                 const int16_t** features, uint32_t* count);
/* 0 to 32768 from the phrase's net over the first F features. */
int32_t nnPQScore(NnPQ* pq, uint32_t phrase, const int16_t* features, int* code);
/* 1 pass, 0 fail, 2 error (code set). */
int nnPQDecide(NnPQ* pq, const struct ResultSeglist* words, const struct ResultSeglist* phones,
               const struct ResultSeglist* states, int32_t x1, int32_t x2, int32_t x3, int* code,
               int32_t* score, int32_t* threshold);

/* Sees every spot nnPQDecide scores: its phrase, the `count` features before normalisation
 * (as many as the model's flags produce) and the score. For tools that gather training data
 * from the element itself; process-wide, NULL stops it. Not for the daemon. */
typedef void (*NnPQFeatureTap)(void* context, uint32_t phrase, const int16_t* features, uint32_t count,
                               int32_t score);
void nnPQSetFeatureTap(NnPQFeatureTap tap, void* context);

/* The largest integer whose cube does not exceed x. */
uint64_t icbrt(uint64_t x);

#ifdef __cplusplus
}
#endif

#endif /* WWE_NNPQ_H */
