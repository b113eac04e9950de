#ifndef WWE_ADAPT_RECORDS_H
#define WWE_ADAPT_RECORDS_H
/*
 * Current layouts of the adaptation layer's stored records. Member order is the field order
 * of the container definition (adapt_defs.cpp builds the field tables from these with
 * offsetof and sizeof; wweAdaptInstall registers them), and the comments give each field's
 * number, its block type and, for arrays, the field that holds the element count. Texts are
 * stored with their terminating NUL, their length counting it.
 *
 * Members marked "run time" are built when a task is created and are not part of the stored
 * form: their fields hold no elements, so they never reach a file and are NULL after a read,
 * while every later field keeps its number.
 * Fields that no code of the layer reads are carried and copied as they are.
 * Plain C with C linkage.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CnnC;
struct DnnCC;
struct DnnFC;
struct ImfccddC;
struct FcontextDef;
struct FpmvdrC;
struct PmvdrC;
struct FbankC;
struct KeyedStream;
struct ArrayS2D;
struct SearchModel;
struct Names;
struct TxtToPhnC;
struct TxtToPhn;

/* "adapt/adaptAcousticModel1": exactly one of the two nets is present. */
typedef struct AdaptAcousticModel {
  uint16_t cnnCount;     /* 0: 2 */
  struct CnnC* cnn;      /* 1: 12 "nn/cnnC", count 0 */
  uint16_t dnnCount;     /* 2: 2 */
  struct DnnCC* dnn;     /* 3: 12 "dnn/cC", count 2 */
} AdaptAcousticModel;

/* "adapt/adaptFeatureObC5": the stored feature configuration; each kind a count 0 or 1. */
typedef struct AdaptFeatureObC {
  int16_t imfccddCount;          /* 0: 2 */
  struct ImfccddC* imfccdd;      /* 1: 12 "mfccdd/iconstant6", count 0 */
  int16_t contextCount;          /* 2: 2 */
  struct FcontextDef* context;   /* 3: 12 "fcontext/def", count 2 */
  int16_t fpmvdrCount;           /* 4: 2 */
  struct FpmvdrC* fpmvdr;        /* 5: 12 "pmvdr/fconstant", count 4 */
  int16_t pmvdrCount;            /* 6: 2 */
  struct PmvdrC* pmvdr;          /* 7: 12 "pmvdr/iconstant", count 6 */
  int16_t fbankCount;            /* 8: 2 */
  struct FbankC* fbank;          /* 9: 12 "fbank/iconstant2", count 8 */
  int16_t modfeatureCount;       /* 10: 2 */
  struct KeyedStream* modfeature; /* 11: 12 "keyed/stream", count 10 */
  int16_t framePeriodMs;         /* 12: 2 (modfeature only) */
  int32_t sampleRate;            /* 13: 4 (modfeature only) */
} AdaptFeatureObC;

/* "adapt/adaptFeatureOb1": the run-time feature object; only its counts and scalars are
 * stored (the objects themselves are made from the configuration). */
typedef struct AdaptFeatureOb {
  int16_t kind;             /* 0: 2: 0 none, 1 IMFCCDD, 2 float PMVDR, 3 PMVDR, 4 fbank, 5 modfeature */
  int16_t imfccddCount;     /* 1: 2 */
  void* imfccdd;            /* 2: run time */
  int16_t contextCount;     /* 3: 2 */
  void* context;            /* 4: run time */
  int16_t fpmvdrCount;      /* 5: 2 */
  void* fpmvdr;             /* 6: run time */
  int16_t pmvdrCount;       /* 7: 2 */
  void* pmvdr;              /* 8: run time */
  int16_t fbankCount;       /* 9: 2 */
  void* fbank;              /* 10: run time */
  int16_t modfeatureCount;  /* 11: 2 */
  void* modfeature;         /* 12: run time */
  int32_t sampleRateQ9;     /* 13: 4: rate x 512 */
  int32_t framePeriodQ9;    /* 14: 4: frame period in ms x 512 */
  int16_t frameShift;       /* 15: 2: samples */
  int16_t dimension;        /* 16: 2 */
} AdaptFeatureOb;

/* "adapt/adaptNoisyIdxReverb1": per noise index, its random replacements. */
typedef struct AdaptNoisyIdxReverb {
  uint16_t count;    /* 0: 2 */
  int16_t* first;    /* 1: 3, count 0 */
  int16_t* second;   /* 2: 3, count 0 */
  int16_t* third;    /* 3: 3, count 0 */
} AdaptNoisyIdxReverb;

/* "adapt/adaptParamsTrig2": acoustic-model adaptation parameters (Q12 /4096, Q13 /8192). */
typedef struct AdaptParamsTrig {
  uint32_t value0;                /* 0: 4 */
  uint32_t ignorePhonesLength;    /* 1: 4 */
  char* ignorePhones;             /* 2: 1, count 1 */
  uint32_t text3Length;           /* 3: 4 */
  char* text4;                    /* 4: 1, count 3 */
  uint32_t noiseIndexCount;       /* 5: 4 */
  int32_t* noiseIndexes;          /* 6: 5, count 5 */
  uint32_t reverbCount;           /* 7: 4 */
  AdaptNoisyIdxReverb* reverbs;   /* 8: 12, count 7 */
  uint32_t sampPerCatWithin;      /* 9: 4 */
  uint32_t sampPerCatAcross;      /* 10: 4 */
  uint32_t sampPerCatMinWithin;   /* 11: 4 */
  uint32_t sampPerCatMinAcross;   /* 12: 4 */
  uint16_t learnRateWithin;       /* 13: 2, Q12 */
  uint16_t learnRateAcross;       /* 14: 2, Q12 */
  uint16_t iterationsWithin;      /* 15: 2 */
  uint16_t iterationsAcross;      /* 16: 2 */
  uint16_t dropOutWithin;         /* 17: 2, Q12 */
  uint16_t dropOutAcross;         /* 18: 2, Q12 */
  uint16_t useFeat;               /* 19: 2 */
  int16_t paramA;                 /* 20: 2 */
  int16_t paramAOffset;           /* 21: 2 */
  uint16_t paramB;                /* 22: 2: garbage weight */
  uint16_t durWeight;             /* 23: 2 */
  uint16_t silPercent;            /* 24: 2 */
  uint16_t noisePercent;          /* 25: 2 */
  uint16_t durMinFactor;          /* 26: 2, /512 */
  uint16_t durMaxFactor;          /* 27: 2, /512 */
  uint16_t trainGpu;              /* 28: 2 */
  uint16_t trainWithSurrounding;  /* 29: 2 */
  uint16_t randFactor;            /* 30: 2, Q13 */
  uint16_t learnDecay;            /* 31: 2, Q13 */
  uint16_t learnRateMin;          /* 32: 2, Q13 */
  uint16_t errorFunction;         /* 33: 2 */
  uint16_t weightDecay;           /* 34: 2, Q13 */
  uint16_t momentum;              /* 35: 2, Q13 */
  uint16_t layers;                /* 36: 2 */
  uint8_t enableThreads;          /* 37: 0 */
} AdaptParamsTrig;

/* "adapt/adaptParamsNnsv2": speaker-verification net parameters (x 1000 unless noted). */
typedef struct AdaptParamsNnsv {
  int32_t value0;                 /* 0: 4 */
  int32_t backgroundCount;        /* 1: 4 */
  int16_t* background;            /* 2: 3, count 1 */
  uint16_t netCount;              /* 3: 2 */
  struct DnnFC* nets;             /* 4: 12 "dnn/fC", count 3 */
  int32_t noiseIndexCount;        /* 5: 4 */
  int32_t* noiseIndexes;          /* 6: 5, count 5 */
  int32_t reverbCount;            /* 7: 4 */
  AdaptNoisyIdxReverb* reverbs;   /* 8: 12, count 7 */
  int16_t epochs;                 /* 9: 2 */
  int16_t momentum;               /* 10: 2 */
  int32_t learnRate;              /* 11: 4 */
  int32_t learnRateDecay;         /* 12: 4 */
  int32_t minError;               /* 13: 4 */
  int32_t dropout;                /* 14: 4 */
  int32_t scale;                  /* 15: 4 */
  int32_t svDiff;                 /* 16: 4, /1024 */
} AdaptParamsNnsv;

/* "adapt/adaptReverbSpec1": impulse responses and the per-mille limits of mixed noises. */
typedef struct AdaptReverbSpec {
  uint16_t impulseCount;          /* 0: 2 */
  uint16_t value1;                /* 1: 2 (not read) */
  uint16_t minMixPerMille;        /* 2: 2 */
  uint16_t maxMixPerMille;        /* 3: 2 */
  struct ArrayS2D* impulses;      /* 4: 12 "arrayS2D", count 0 */
} AdaptReverbSpec;

/* "adapt/adaptNoiseLevel1": the noise levels of one noise wave, one reverberation each. */
typedef struct AdaptNoiseLevel {
  uint32_t levelCount;            /* 0: 4 */
  int32_t* levels;                /* 1: 5, count 0: 1/1024 dB */
  AdaptReverbSpec* reverbs;       /* 2: 12, count 0 */
} AdaptNoiseLevel;

/* "adapt/adaptTriggerEnrollSettings1". */
typedef struct AdaptTriggerEnrollSettings {
  uint32_t valueCount;            /* 0: 4 */
  int32_t* values;                /* 1: 5, count 0: e0, e1, ... */
  uint32_t thresholdCount;        /* 2: 4 */
  int32_t* numerators;            /* 3: 5, count 2: N */
  int32_t* denominators;          /* 4: 5, count 2: D */
  uint16_t phraseQuality;         /* 5: 2, Q12 */
  uint32_t vowelsLength;          /* 6: 4 */
  char* vowels;                   /* 7: 1, count 6 */
  uint32_t repetitionPhonesLength; /* 8: 4 */
  char* repetitionPhones;         /* 9: 1, count 8 */
  uint32_t pausesLength;          /* 10: 4 */
  char* pauses;                   /* 11: 1, count 10 */
  uint32_t text4Length;           /* 12: 4 */
  char* text4;                    /* 13: 1, count 12 */
  uint32_t noiseFeatCount;        /* 14: 4 */
  uint32_t noiseFeatTextLength;   /* 15: 4 */
  char* noiseFeatText;            /* 16: 1, count 15 */
  int32_t* noiseFeatValues;       /* 17: 5, count 14 */
  int32_t* noiseFeatShared;       /* 18: 5, count 14 */
  uint32_t noiseWaveCount;        /* 19: 4 */
  uint32_t noiseWaveTextLength;   /* 20: 4 */
  char* noiseWaveText;            /* 21: 1, count 20 */
  int32_t* noiseWaveValues;       /* 22: 5, count 19 */
  int32_t* noiseWaveShared;       /* 23: 5, count 19 */
  AdaptNoiseLevel* noiseLevels;   /* 24: 12, count 19 */
} AdaptTriggerEnrollSettings;

/* "adapt/adaptRecog1". */
typedef struct AdaptRecog {
  uint16_t recogType;             /* 0: 2: 1 EFT, 2 UDT, 4 FT, 5 CA */
  uint16_t svMethod;              /* 1: 2 */
  uint16_t acousticModelCount;    /* 2: 2 */
  AdaptAcousticModel* acousticModels; /* 3: 12, count 2 */
  int32_t featureShared;          /* 4: 4: shared-data index, -1 none */
  uint16_t featureCount;          /* 5: 2 */
  AdaptFeatureOb* features;       /* 6: 12, count 5 */
  uint32_t listCount;             /* 7: 4 */
  uint32_t* list;                 /* 8: 5, count 7 */
  uint32_t value34;               /* 9: 4 */
  uint32_t value35;               /* 10: 4 */
  uint16_t namesCount;            /* 11: 2 */
  struct Names* names;            /* 12: 12 "nn/descript3", count 11 */
  uint16_t searchCount;           /* 13: 2 */
  void* search;                   /* 14: run time: the search over searchModel */
  struct SearchModel* searchModel; /* 15: 12 "usearch/searchfC16", count 13 */
  uint16_t phoneRecCount;         /* 16: 2 */
  void* phoneRec;                 /* 17: run time: the phoneme recogniser over a PhonerecConst */
  uint32_t searchParamCount;      /* 18: 4 */
  int32_t* searchParams;          /* 19: 5, count 18: s0, s1, ... */
  uint32_t phoneParamCount;       /* 20: 4 */
  uint32_t* phoneParams;          /* 21: 5, count 20: p0 .. p4 */
} AdaptRecog;

/* "adapt/adaptPcaParams2": PCA speaker-model parameters. */
typedef struct AdaptPcaParams {
  uint16_t dimension;             /* 0: 2 */
  uint16_t standardScale;         /* 1: 2 */
  uint16_t projectionDivisor;     /* 2: 2 */
  int32_t noiseSubLengthMs;       /* 3: 4 */
  uint16_t precompute;            /* 4: 2 */
  uint16_t useDelta;              /* 5: 2 */
  int32_t minSnrQ10;              /* 6: 4 */
  int32_t maxSnrQ10;              /* 7: 4 */
  uint16_t noiseCount;            /* 8: 2 */
  uint16_t randScaleQ10;          /* 9: 2 */
  uint16_t inClassCount;          /* 10: 2 */
  uint16_t outClassCount;         /* 11: 2 */
  uint16_t learnRate;             /* 12: 2, /10000 */
  uint16_t learnRateDecay;        /* 13: 2, /1000 */
  uint16_t maxIterations;         /* 14: 2 */
  uint16_t useSynthNoise;         /* 15: 2 */
  uint16_t useDistance;           /* 16: 2 */
  uint16_t useSd;                 /* 17: 2 */
} AdaptPcaParams;

/* "adapt/adaptPcaFeatVec1". */
typedef struct AdaptPcaFeatVec {
  uint32_t count;                 /* 0: 4 */
  int16_t* values;                /* 1: 3, count 0 */
} AdaptPcaFeatVec;

/* "adapt/adaptPcaPhnMapping1". */
typedef struct AdaptPcaPhnMapping {
  uint16_t value0;                /* 0: 2 */
  uint16_t count;                 /* 1: 2 */
  int16_t* values;                /* 2: 3, count 1 */
} AdaptPcaPhnMapping;

/* "adapt/adaptSeg1": a segment list; the four arrays share the count. */
typedef struct AdaptSeg {
  int32_t count;                  /* 0: 4 */
  uint16_t* begins;               /* 1: 3, count 0 */
  uint16_t* ends;                 /* 2: 3, count 0 */
  uint16_t* ids;                  /* 3: 3, count 0 */
  int32_t* scores;                /* 4: 5, count 0 */
} AdaptSeg;

/* "adapt/adaptPcaUser1": a continuous-adaptation user or one pooled recording. */
typedef struct AdaptPcaUser {
  int32_t id;                     /* 0: 4: user number, -1 for a pool recording */
  uint16_t nameLength;            /* 1: 2 */
  char* name;                     /* 2: 1, count 1 */
  uint16_t phonemesLength;        /* 3: 2 */
  char* phonemes;                 /* 4: 1, count 3 */
  uint16_t mappingLength;         /* 5: 2 */
  char* mapping;                  /* 6: 1, count 5 */
  uint16_t phoneMappingCount;     /* 7: 2 */
  AdaptPcaPhnMapping* phoneMappings; /* 8: 12, count 7 */
  uint16_t trainingCount;         /* 9: 2 */
  int32_t seed;                   /* 10: 4 */
  uint16_t meanCount;             /* 11: 2 (2) */
  AdaptPcaFeatVec* means;         /* 12: 12, count 11 */
  uint16_t deviationCount;        /* 13: 2 (2) */
  AdaptPcaFeatVec* deviations;    /* 14: 12, count 13 */
  uint32_t recordingsAllocated;   /* 15: 4 */
  uint32_t recordingCount;        /* 16: 4 */
  AdaptPcaFeatVec* vectors;       /* 17: 12, count 16 */
  AdaptSeg* alignments;           /* 18: 12, count 16 */
  int32_t* times;                 /* 19: 5, count 16: seconds (int32: until 2038) */
  int32_t* indexStamps;           /* 20: 5, count 16 */
  int32_t* recordingIds;          /* 21: 5, count 16 */
  uint32_t savedAudioCount;       /* 22: 4 */
  AdaptPcaFeatVec* savedAudio;    /* 23: 12, count 22 */
  uint32_t trainingVectorCount;   /* 24: 4 */
  AdaptPcaFeatVec* trainingVectors; /* 25: 12, count 24 */
  uint32_t projectionCount;       /* 26: 4 */
  AdaptPcaFeatVec* projection;    /* 27: 12, count 26 */
  uint16_t netCount;              /* 28: 2 */
  struct DnnCC* net;              /* 29: 12 "dnn/cC", count 28 */
  uint16_t netState;              /* 30: 2 */
} AdaptPcaUser;

/* "adapt/adaptPca2": a task's PCA speaker model. The third 16-bit value is the count of its
 * parameter records. */
typedef struct AdaptPca {
  uint16_t value0;                /* 0: 2 */
  uint16_t value1;                /* 1: 2 */
  uint16_t paramCount;            /* 2: 2 */
  AdaptPcaParams* params;         /* 3: 12, count 2 */
  uint32_t meanCount;             /* 4: 4 */
  AdaptPcaFeatVec* means;         /* 5: 12, count 4 */
  uint32_t deviationCount;        /* 6: 4 */
  AdaptPcaFeatVec* deviations;    /* 7: 12, count 6 */
  uint32_t backgroundUserCount;   /* 8: 4 */
  AdaptPcaUser* backgroundUsers;  /* 9: 12, count 8 */
  uint32_t projectionCount;       /* 10: 4 */
  AdaptPcaFeatVec* projection;    /* 11: 12, count 10 */
  uint32_t phonemesLength;        /* 12: 4 */
  char* phonemes;                 /* 13: 1, count 12 */
  uint32_t mappingLength;         /* 14: 4 */
  char* mapping;                  /* 15: 1, count 14 */
  uint16_t featureConfigCount;    /* 16: 2 */
  AdaptFeatureObC* featureConfigs; /* 17: 12, count 16 */
  uint16_t featureObCount;        /* 18: 2 */
  AdaptFeatureOb* featureObs;     /* 19: 12, count 18 */
  uint32_t valueCount;            /* 20: 4 */
  int16_t* values;                /* 21: 3, count 20 */
  uint16_t netCount;              /* 22: 2 */
  struct DnnFC* nets;             /* 23: 12 "dnn/fC", count 22 */
} AdaptPca;

/* "adapt/adaptContAdaptParams2": continuous-adaptation parameters (Q10 scores). */
typedef struct AdaptContAdaptParams {
  int32_t snrThreshold;           /* 0: 4, Q10 dB */
  uint16_t clusterNnsv0Threshold; /* 1: 2, Q10 */
  uint16_t acceptNnsv0Threshold;  /* 2: 2, Q10 */
  uint16_t oldVsBad;              /* 3: 2, Q10 */
  uint16_t stopClusterAtN;        /* 4: 2 */
  uint16_t minPoolSize;           /* 5: 2 */
  int32_t maxPoolSize;            /* 6: 4 */
  int32_t maxDataInCluster;       /* 7: 4 */
  uint16_t maxNumUsers;           /* 8: 2 */
  uint16_t mode;                  /* 9: 2 */
  uint16_t initSearchOffset;      /* 10: 2 */
  uint16_t clusterThresholdCount; /* 11: 2 */
  int16_t* clusterThresholds;     /* 12: 3, count 11 */
  uint16_t evalThresholdCount;    /* 13: 2 */
  int16_t* evalThresholds;        /* 14: 3, count 13 */
  int32_t value15;                /* 15: 4 */
  int32_t value16;                /* 16: 4 */
} AdaptContAdaptParams;

/* "adapt/adaptContAdapt2": a task's continuous-adaptation data. */
typedef struct AdaptContAdapt {
  uint16_t value0;                /* 0: 2 */
  uint16_t value1;                /* 1: 2 */
  uint16_t nameLength;            /* 2: 2 */
  char* name;                     /* 3: 1, count 2 */
  uint16_t userCounter;           /* 4: 2 */
  uint16_t paramCount;            /* 5: 2 */
  AdaptContAdaptParams* params;   /* 6: 12, count 5 */
  uint16_t pcaCount;              /* 7: 2 */
  AdaptPca* pca;                  /* 8: 12, count 7 */
  uint16_t poolCount;             /* 9: 2 */
  AdaptPcaUser* pool;             /* 10: 12, count 9 */
  uint16_t changed;               /* 11: 2 */
  uint16_t searchCount;           /* 12: 2 */
  struct SearchModel* search;     /* 13: 12 "usearch/searchfC16", count 12 */
  uint16_t secondSearchCount;     /* 14: 2 */
  struct SearchModel* secondSearch; /* 15: 12 "usearch/searchfC16", count 14 */
  uint16_t value16;               /* 16: 2 */
  uint16_t operatingPoint;        /* 17: 2 */
  uint16_t pointCount;            /* 18: 2 */
  int16_t* pointIds;              /* 19: 3, count 18 */
  int16_t* pointParamA;           /* 20: 3, count 18 */
  int16_t* pointWords;            /* 21: 3, count 18 */
  int16_t* pointThird;            /* 22: 3, count 18 */
  uint16_t namesCount;            /* 23: 2 */
  struct Names* names;            /* 24: 12 "nn/descript3", count 23 */
  int32_t recordingCounter;       /* 25: 4 */
  int32_t value26;                /* 26: 4 */
} AdaptContAdapt;

/* "adapt/adaptTriggerFeat1": one feature set of an enrollment (Q12 rows). */
typedef struct AdaptTriggerFeat {
  uint32_t frameCount;            /* 0: 4 */
  uint16_t dimension;             /* 1: 2 */
  uint32_t valueCount;            /* 2: 4: frames x dimension */
  uint32_t dims[2];               /* 3: 4 x 2: frames, dimension */
  int16_t* values;                /* 4: 3, count 2 */
  int16_t** rows;                 /* 5: 10 over 4, shaped by 3 */
  uint32_t energyCount;           /* 6: 4 */
  int16_t* energy;                /* 7: 3, count 6 */
  uint32_t labelCount;            /* 8: 4 */
  int16_t* phones;                /* 9: 3, count 8 */
  int16_t* states;                /* 10: 3, count 8 */
} AdaptTriggerFeat;

/* "adapt/adaptTriggerEnrollInternalStats2". */
typedef struct AdaptTriggerEnrollStats {
  int32_t totalScore;             /* 0: 4 */
  int32_t durScore;               /* 1: 4 */
  int32_t score;                  /* 2: 4 */
  int32_t time;                   /* 3: 4: seconds (int32: until 2038) */
  int32_t checksum;               /* 4: 4 */
  uint32_t length;                /* 5: 4 */
  uint32_t savedAudioCount;       /* 6: 4 */
  int16_t* savedAudio;            /* 7: 3, count 6 */
  uint32_t chop;                  /* 8: 4 */
  uint32_t phraseBegin;           /* 9: 4 */
  uint32_t phraseEnd;             /* 10: 4 */
  uint32_t keptFrames;            /* 11: 4 */
  uint32_t energyBegin;           /* 12: 4 */
  uint32_t energyEnd;             /* 13: 4 */
  uint32_t clipping[3];           /* 14-16: 4 each */
  uint16_t pronunciationLength;   /* 17: 2 */
  char* pronunciation;            /* 18: 1, count 17 */
  uint16_t bestPronunciationLength; /* 19: 2 */
  char* bestPronunciation;        /* 20: 1, count 19 */
  uint32_t phoneSegCount;         /* 21: 4 */
  AdaptSeg* phoneSegs;            /* 22: 12, count 21 */
  uint32_t stateSegCount;         /* 23: 4 */
  AdaptSeg* stateSegs;            /* 24: 12, count 23 */
  uint16_t flags;                 /* 25: 2: 2 given in context, 1 checked */
  uint32_t value26;               /* 26: 4 */
  uint16_t value27;               /* 27: 2 */
} AdaptTriggerEnrollStats;

/* "adapt/adaptTriggerEnrollInternalData2": one enrollment. */
typedef struct AdaptTriggerEnrollData {
  int32_t id;                     /* 0: 4 */
  uint16_t value1;                /* 1: 2 */
  uint32_t featureSetCount;       /* 2: 4 */
  AdaptTriggerFeat* featureSets;  /* 3: 12, count 2: set 0 clean, then noisy copies */
  uint16_t statsCount;            /* 4: 2 */
  AdaptTriggerEnrollStats* stats; /* 5: 12, count 4 */
} AdaptTriggerEnrollData;

/* "adapt/adaptDiscrObC1": a discriminative net (its user holds exactly one). */
typedef struct AdaptDiscrObC {
  uint32_t value0;                /* 0: 4 (not read) */
  uint16_t netCount;              /* 1: 2 */
  struct DnnFC* nets;             /* 2: 12 "dnn/fC", count 1 */
} AdaptDiscrObC;

/* "adapt/adaptCharString1". */
typedef struct AdaptCharString {
  uint16_t length;                /* 0: 2 */
  char* text;                     /* 1: 1, count 0 */
} AdaptCharString;

/* "adapt/adaptTriggerSegSearch1": a segment search of a user. Users never hold one, so the
 * record stores nothing (the member only gives it a C size). */
typedef struct AdaptTriggerSegSearch {
  uint8_t unused;
} AdaptTriggerSegSearch;

/* "adapt/adaptTriggerUser6": a user of a trigger task. */
typedef struct AdaptTriggerUser {
  uint16_t used;                  /* 0: 2: 0 free, 1 user, 2 continuous-adaptation user */
  uint16_t nameLength;            /* 1: 2 */
  char* name;                     /* 2: 1, count 1 */
  uint16_t internal;              /* 3: 2 */
  uint32_t taskCrc;               /* 4: 4 */
  uint32_t enrollmentCount;       /* 5: 4 */
  AdaptTriggerEnrollData* enrollments; /* 6: 12, count 5 */
  uint16_t acousticModelCount;    /* 7: 2 */
  AdaptAcousticModel* acousticModels; /* 8: 12, count 7 */
  uint16_t nnsvCount;             /* 9: 2 */
  struct DnnCC* nnsv;             /* 10: 12 "dnn/cC", count 9 */
  uint16_t discrCount;            /* 11: 2 */
  AdaptDiscrObC* discr;           /* 12: 12, count 11 */
  uint16_t searchCount;           /* 13: 2 */
  struct SearchModel* search;     /* 14: 12 "usearch/searchfC16", count 13 */
  uint16_t namesCount;            /* 15: 2 */
  struct Names* names;            /* 16: 12 "nn/descript3", count 15 */
  uint16_t keptCount;             /* 17: 2 */
  uint32_t* kept32;               /* 18: 5, count 17 */
  uint16_t* kept16;               /* 19: 3, count 17 */
  uint16_t pronunciationCount;    /* 20: 2 */
  AdaptCharString* pronunciations; /* 21: 12, count 20 */
  uint16_t segSearchCount;        /* 22: 2: must be 0 */
  struct AdaptTriggerSegSearch* segSearches; /* 23: 12, count 22 */
  uint16_t pcaUserCount;          /* 24: 2 */
  AdaptPcaUser* pcaUsers;         /* 25: 12, count 24 */
} AdaptTriggerUser;

/* "adapt/adaptTriggerUserList1". */
typedef struct AdaptTriggerUserList {
  uint32_t validCount;            /* 0: 4 */
  uint32_t slotCount;             /* 1: 4 */
  AdaptTriggerUser* slots;        /* 2: 12, count 1 */
} AdaptTriggerUserList;

/* "adapt/adaptUser6": the stored users of a task. */
typedef struct AdaptUsers {
  uint16_t count;                 /* 0: 2 */
  AdaptTriggerUser* users;        /* 1: 12, count 0 */
} AdaptUsers;

/* "phonerec/const2": the phone-loop model of the phoneme recogniser. */
typedef struct PhonerecConst {
  float framePeriodMs;            /* 0: 6 */
  int16_t labelLimit;             /* 1: 2: output labels + 1 */
  int32_t stateCount;             /* 2: 4: S */
  int32_t phoneSlots;             /* 3: 4: P */
  int32_t successorCount;         /* 4: 4: T */
  int32_t entryCount;             /* 5: 4 */
  int32_t exitCount;              /* 6: 4 */
  int32_t initialCount;           /* 7: 4 */
  int32_t finalCount;             /* 8: 4 */
  int32_t* initialStates;         /* 9: 5, count 7 */
  int32_t* finalStates;           /* 10: 5, count 8 */
  float* initialProbs;            /* 11: 7, count 7 */
  float* finalWeights;            /* 12: 7, count 8 */
  int32_t* firstSuccessor;        /* 13: 5, count 2 */
  int32_t* successors;            /* 14: 5, count 4 */
  float* successorProbs;          /* 15: 7, count 4 */
  int32_t* entryTargets;          /* 16: 5, count 5 */
  int32_t* entrySlots;            /* 17: 5, count 5 */
  int32_t* exitSources;           /* 18: 5, count 6 */
  int32_t* exitSlots;             /* 19: 5, count 6 */
  float* exitProbs;               /* 20: 7, count 6 */
  int8_t* exitSlotSets;           /* 21: 1, count 6 */
  float* entryProbs;              /* 22: 7, count 5 */
  int16_t* stateLabels;           /* 23: 3, count 2 */
  int16_t* stateOutputs;          /* 24: 3, count 2 */
} PhonerecConst;

/* "adapt/adaptBackgroundVec1": one feature vector. */
typedef struct AdaptBackgroundVec {
  uint16_t length;                /* 0: 2 */
  int16_t* values;                /* 1: 3, count 0 */
} AdaptBackgroundVec;

/* "adapt/adaptBackgroundData1": background examples indexed by class. */
typedef struct AdaptBackgroundData {
  uint32_t value0;                /* 0: 4 */
  uint16_t skipDiphones;          /* 1: 2 */
  uint32_t vectorCount;           /* 2: 4 */
  AdaptBackgroundVec* vectors;    /* 3: 12, count 2 */
  uint32_t listCount;             /* 4: 4 */
  uint32_t* list;                 /* 5: 5, count 4 */
  uint32_t exampleCount;          /* 6: 4: E */
  uint16_t groupCount;            /* 7: 2: G */
  uint16_t* examples8;            /* 8: 3, count 6 */
  int16_t* contextKinds;          /* 9: 3, count 6 */
  uint16_t* leftClasses;          /* 10: 3, count 6 */
  uint16_t* rightClasses;         /* 11: 3, count 6 */
  int32_t* firstVectors;          /* 12: 5, count 6 */
  int32_t* lastVectors;           /* 13: 5, count 6 */
  uint16_t* groupClasses;         /* 14: 3, count 7 */
  uint32_t* groupFirst;           /* 15: 5, count 7 */
  uint32_t* groupLast;            /* 16: 5, count 7 */
  uint16_t mapCount;              /* 17: 2 */
  uint16_t* mapFrom;              /* 18: 3, count 17 */
  uint16_t* mapTo;                /* 19: 3, count 17 */
  uint16_t excludedCount;         /* 20: 2 */
  uint16_t* excluded;             /* 21: 3, count 20 */
} AdaptBackgroundData;

/* "adapt/adaptNoiseWave2": a noise recording with its levels and reverberations. */
typedef struct AdaptNoiseWave {
  uint32_t levelCount;            /* 0: 4 */
  int32_t* levels;                /* 1: 5, count 0: 1/1024 dB */
  uint32_t reverbCount;           /* 2: 4 */
  AdaptReverbSpec* reverbs;       /* 3: 12, count 2 */
  uint32_t sampleCount;           /* 4: 4 */
  int16_t* samples;               /* 5: 3, count 4 */
  uint32_t attributeCount;        /* 6: 4 */
  float* attributes;              /* 7: 7, count 6: rate first */
} AdaptNoiseWave;

/* "adapt/adaptOperatingPoint1": one operating point of a task. */
typedef struct AdaptOperatingPoint {
  int16_t id;                     /* 0: 2 */
  int16_t paramA;                 /* 1: 2 */
  int16_t word;                   /* 2: 2 */
  int16_t third;                  /* 3: 2 */
} AdaptOperatingPoint;

/* "adapt/adaptEnrollCheckObC1": the enrollment-check float net and its feature mapping: 37
 * entries of four values {two not read, low, high}, three per check (minimum, maximum and mean
 * over the enrollments) for the twelve checks, then one for the overall quality. */
typedef struct AdaptEnrollCheckObC {
  uint32_t paramCount;            /* 0: 4 */
  int32_t* params;                /* 1: 5, count 0 */
  uint16_t netCount;              /* 2: 2 */
  struct DnnFC* nets;             /* 3: 12 "dnn/fC", count 2 */
} AdaptEnrollCheckObC;

/* "adapt/adaptCheckField1": one check of one enrollment (value / B against A / B). */
typedef struct AdaptCheckField {
  uint8_t pass;                   /* 0: 0 */
  int32_t value;                  /* 1: 4 */
  int32_t numerator;              /* 2: 4: A */
  int32_t denominator;            /* 3: 4: B */
} AdaptCheckField;

/* "adapt/adaptEnrollmentCheckTriggerEnroll1". */
typedef struct AdaptEnrollmentCheckEnroll {
  int32_t id;                     /* 0: 4 */
  uint16_t checkCount;            /* 1: 2 */
  AdaptCheckField* checks;        /* 2: 12, count 1 */
} AdaptEnrollmentCheckEnroll;

/* "adapt/adaptEnrollmentCheckTrigger1": the result of the enrollment checks. */
typedef struct AdaptEnrollmentCheck {
  uint16_t quality;               /* 0: 2, Q12 */
  uint16_t threshold;             /* 1: 2, Q12 */
  uint32_t enrollmentCount;       /* 2: 4 */
  AdaptEnrollmentCheckEnroll* enrollments; /* 3: 12, count 2 */
} AdaptEnrollmentCheck;

/* "adapt/adaptContAdaptDecide2": what the spotter's filter needs to decide on a spot. */
typedef struct AdaptContAdaptDecide {
  uint16_t userCount;             /* 0: 2 */
  AdaptPcaUser* users;            /* 1: 12, count 0 */
  uint16_t netCount;              /* 2: 2 */
  struct DnnCC* nets;             /* 3: 12 "dnn/cC", count 2 */
  int32_t svDiff;                 /* 4: 4 */
  int32_t snrThreshold;           /* 5: 4, Q10 */
  uint16_t clusterNnsv0Threshold; /* 6: 2, Q10 */
  uint16_t acceptNnsv0Threshold;  /* 7: 2, Q10 */
  uint16_t firstFeatureBlock;     /* 8: 2 */
  uint16_t blockWidth;            /* 9: 2 */
  uint16_t useDelta;              /* 10: 2 */
  uint16_t pcaValue;              /* 11: 2 */
  uint16_t pcaParamCount;         /* 12: 2 */
  AdaptPcaParams* pcaParams;      /* 13: 12, count 12 */
  uint16_t mode;                  /* 14: 2: bit 0 decide among known users only */
  uint16_t evalThresholdCount;    /* 15: 2 */
  int16_t* evalThresholds;        /* 16: 3, count 15 */
} AdaptContAdaptDecide;

/* "adapt/adaptModelTrig1": the output model of a task (and of combined models). */
typedef struct AdaptModelTrig {
  uint16_t typeLength;            /* 0: 2 */
  char* type;                     /* 1: 1, count 0: "trigger" */
  uint32_t modelCount;            /* 2: 4 */
  uint16_t acousticModelCount;    /* 3: 2 */
  AdaptAcousticModel* acousticModels; /* 4: 12, count 3 */
  uint16_t nnsvCount;             /* 5: 2 */
  struct DnnCC* nnsv;             /* 6: 12 "dnn/cC", count 5 */
  uint16_t discrCount;            /* 7: 2 */
  struct DnnCC* discr;            /* 8: 12 "dnn/cC", count 7 */
  uint16_t namesCount;            /* 9: 2 */
  struct Names* names;            /* 10: 12 "nn/descript3", count 9 */
  uint32_t namesCrc;              /* 11: 4 */
  uint16_t searchCount;           /* 12: 2 */
  struct SearchModel* search;     /* 13: 12 "usearch/searchfC16", count 12 */
  uint16_t featureConfigCount;    /* 14: 2 */
  AdaptFeatureObC* featureConfig; /* 15: 12, count 14 */
  uint16_t searchParamCount;      /* 16: 2 */
  uint32_t* searchParams;         /* 17: 5, count 16 */
  uint16_t taskNameLength;        /* 18: 2 */
  char* taskName;                 /* 19: 1, count 18 */
  uint16_t userNameLength;        /* 20: 2 */
  char* userName;                 /* 21: 1, count 20 */
  uint16_t decideCount;           /* 22: 2 */
  AdaptContAdaptDecide* decide;   /* 23: 12, count 22 */
} AdaptModelTrig;

/* "adapt/taskDataTrig11": stored task data, the input of task creation. */
typedef struct AdaptTaskDataTrig {
  uint32_t text0Length;           /* 0: 4 */
  char* text0;                    /* 1: 1, count 0 */
  uint32_t text2Length;           /* 2: 4 */
  char* text2;                    /* 3: 1, count 2 */
  uint16_t objectVersion;         /* 4: 2 */
  uint32_t recogTypeLength;       /* 5: 4 */
  char* recogType;                /* 6: 1, count 5: "EFT", "UDT", "FT", "CA" or "trigger" */
  uint32_t taskIdLength;          /* 7: 4 */
  char* taskId;                   /* 8: 1, count 7 */
  uint32_t languageLength;        /* 9: 4 */
  char* language;                 /* 10: 1, count 9 */
  uint32_t versionLength;         /* 11: 4 */
  char* version;                  /* 12: 1, count 11 */
  uint32_t text13Length;          /* 13: 4 */
  char* text14;                   /* 14: 1, count 13 */
  uint32_t text15Length;          /* 15: 4 */
  char* text16;                   /* 16: 1, count 15 */
  uint16_t svMethod;              /* 17: 2 */
  uint16_t acousticModelCount;    /* 18: 2 */
  AdaptAcousticModel* acousticModels; /* 19: 12, count 18 */
  uint16_t txtToPhnCount;         /* 20: 2 */
  struct TxtToPhnC* txtToPhn;     /* 21: 12 "adapt/adaptTxtToPhnC1", count 20 */
  uint16_t pcaCount;              /* 22: 2 */
  AdaptPca* pca;                  /* 23: 12, count 22 */
  uint16_t contAdaptCount;        /* 24: 2 */
  AdaptContAdapt* contAdapt;      /* 25: 12, count 24 */
  uint32_t text26Length;          /* 26: 4 */
  char* text27;                   /* 27: 1, count 26 */
  uint32_t value28;               /* 28: 4 */
  uint32_t value29;               /* 29: 4 */
  uint16_t namesCount;            /* 30: 2 */
  struct Names* names;            /* 31: 12 "nn/descript3", count 30 */
  uint16_t names2Count;           /* 32: 2 */
  struct Names* names2;           /* 33: 12 "nn/descript3", count 32 */
  uint32_t value34;               /* 34: 4 */
  uint32_t value35;               /* 35: 4 */
  uint32_t listCount;             /* 36: 4 */
  uint32_t* list;                 /* 37: 5, count 36 */
  uint16_t searchCount;           /* 38: 2 */
  struct SearchModel* searches;   /* 39: 12 "usearch/searchfC16", count 38 */
  uint16_t* searchIds;            /* 40: 3, count 38 */
  uint16_t defaultSearchId;       /* 41: 2 */
  uint16_t phoneRecCount;         /* 42: 2 */
  PhonerecConst* phoneRec;        /* 43: 12, count 42 */
  uint16_t featureConfigCount;    /* 44: 2 */
  AdaptFeatureObC* featureConfig; /* 45: 12, count 44 */
  uint32_t searchParamCount;      /* 46: 4 */
  int32_t* searchParams;          /* 47: 5, count 46 */
  uint32_t phoneParamCount;       /* 48: 4 */
  uint32_t* phoneParams;          /* 49: 5, count 48 */
  uint32_t enrollParamCount;      /* 50: 4 */
  int32_t* enrollParams;          /* 51: 5, count 50 */
  uint16_t adaptParamCount;       /* 52: 2 */
  AdaptParamsTrig* adaptParams;   /* 53: 12, count 52 */
  uint16_t nnsvCount;             /* 54: 2 */
  AdaptParamsNnsv* nnsv;          /* 55: 12, count 54 */
  uint16_t backgroundCount;       /* 56: 2 */
  AdaptBackgroundData* background; /* 57: 12, count 56 */
  uint16_t discrCount;            /* 58: 2 */
  AdaptDiscrObC* discr;           /* 59: 12, count 58 */
  uint32_t thresholdCount;        /* 60: 4 */
  int32_t* numerators;            /* 61: 5, count 60 */
  int32_t* denominators;          /* 62: 5, count 60 */
  uint16_t phraseQuality;         /* 63: 2, Q12 */
  uint32_t vowelsLength;          /* 64: 4 */
  char* vowels;                   /* 65: 1, count 64 */
  uint32_t repetitionPhonesLength; /* 66: 4 */
  char* repetitionPhones;         /* 67: 1, count 66 */
  uint32_t pausesLength;          /* 68: 4 */
  char* pauses;                   /* 69: 1, count 68 */
  uint32_t text4Length;           /* 70: 4 */
  char* text4;                    /* 71: 1, count 70 */
  uint32_t noiseFeatCount;        /* 72: 4 */
  uint32_t noiseFeatTextLength;   /* 73: 4 */
  char* noiseFeatText;            /* 74: 1, count 73 */
  int32_t* noiseFeatValues;       /* 75: 5, count 72 */
  AdaptTriggerFeat* noiseFeats;   /* 76: 12, count 72 */
  uint32_t noiseWaveCount;        /* 77: 4 */
  uint32_t noiseWaveTextLength;   /* 78: 4 */
  char* noiseWaveText;            /* 79: 1, count 78 */
  int32_t* noiseWaveValues;       /* 80: 5, count 77 */
  AdaptNoiseWave* noiseWaves;     /* 81: 12, count 77 */
  uint16_t operatingPointCount;   /* 82: 2 */
  AdaptOperatingPoint* operatingPoints; /* 83: 12, count 82 */
  uint16_t enrollCheckCount;      /* 84: 2 */
  AdaptEnrollCheckObC* enrollCheck; /* 85: 12, count 84 */
} AdaptTaskDataTrig;

/* "adapt/adaptTriggerEnrollInputData1": one recording handed in for enrollment. */
typedef struct AdaptTriggerEnrollInput {
  int32_t id;                     /* 0: 4: output, -1 on input */
  uint32_t sampleCount;           /* 1: 4 */
  int16_t* samples;               /* 2: 3, count 1 */
  uint16_t sampleRate;            /* 3: 2 */
  int32_t score;                  /* 4: 4: INT32_MIN unset */
  int32_t time;                   /* 5: 4: seconds (int32: until 2038), -1 now */
  uint16_t transcriptionLength;   /* 6: 2 */
  char* transcription;            /* 7: 1, count 6 */
  uint16_t contextLength;         /* 8: 2 */
  char* context;                  /* 9: 1, count 8 */
  void* reserved;                 /* 10: run time: never stored */
} AdaptTriggerEnrollInput;

/* "adapt/adaptTaskTrig1": a TRIG task, so that the container services write, read, clone and
 * free it like any stored record. */
typedef struct AdaptTask {
  uint16_t objectVersion;         /* 0: 2 */
  uint32_t taskIdLength;          /* 1: 4 */
  char* taskId;                   /* 2: 1, count 1 */
  uint32_t languageLength;        /* 3: 4 */
  char* language;                 /* 4: 1, count 3 */
  uint32_t versionLength;         /* 5: 4 */
  char* version;                  /* 6: 1, count 5 */
  uint32_t nameLength;            /* 7: 4 */
  char* name;                     /* 8: 1, count 7 */
  uint32_t crc;                   /* 9: 4 */
  uint16_t backgroundCount;       /* 10: 2 */
  int32_t* backgroundShared;      /* 11: 5, count 10: shared-data indexes */
  uint16_t recogCount;            /* 12: 2 */
  AdaptRecog* recogs;             /* 13: 12, count 12 */
  uint16_t txtToPhnCount;         /* 14: 2 */
  struct TxtToPhn* txtToPhn;      /* 15: 12 "adapt/adaptTxtToPhn1", count 14 */
  uint16_t adaptParamCount;       /* 16: 2 */
  AdaptParamsTrig* adaptParams;   /* 17: 12, count 16 */
  uint16_t nnsvCount;             /* 18: 2 */
  AdaptParamsNnsv* nnsv;          /* 19: 12, count 18 */
  uint16_t discrCount;            /* 20: 2 */
  AdaptDiscrObC* discr;           /* 21: 12, count 20 */
  uint16_t enrollSettingsCount;   /* 22: 2 */
  AdaptTriggerEnrollSettings* enrollSettings; /* 23: 12, count 22 */
  uint16_t userListCount;         /* 24: 2 */
  AdaptTriggerUserList* userLists; /* 25: 12, count 24 */
  uint16_t pcaCount;              /* 26: 2 */
  AdaptPca* pca;                  /* 27: 12, count 26 */
  uint16_t contAdaptCount;        /* 28: 2 */
  AdaptContAdapt* contAdapt;      /* 29: 12, count 28 */
  uint16_t operatingPointCount;   /* 30: 2 */
  AdaptOperatingPoint* operatingPoints; /* 31: 12, count 30 */
  uint16_t enrollCheckCount;      /* 32: 2 */
  AdaptEnrollCheckObC* enrollCheck; /* 33: 12, count 32 */
  uint16_t threadCount;           /* 34: 2 */
} AdaptTask;

/* "adapt/adaptTxtToPhn1" is the run-time text-to-phones object (struct TxtToPhn of the
 * pronunciation layer): field 0 holds its stored parts inline ("adapt/adaptTxtToPhnC1"),
 * fields 1-3 its phone-rule states, pronunciation run-time part and normaliser (run time).
 *
 * "adapt/adapt1" is the adaptation object (struct AdaptObject of wwe_adapt.h) up to its
 * callback count: error length and text, verbosity, audio-saving switch, task count, task
 * list (run time), next enrollment ID, shared-data count, shared-data list (run time),
 * callback count. The lists hold pointers to records of several kinds, so they are never
 * stored; the callbacks are not part of the record. */

/* Registers the definitions above (and those of the layers they hold); 0, or 1 on failure.
 * Safe to call more than once and from several threads. */
int wweAdaptInstall(void);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_RECORDS_H */
