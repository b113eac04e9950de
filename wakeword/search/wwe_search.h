#ifndef WWE_SEARCH_H
#define WWE_SEARCH_H
/*
 * Phrase search of the wake-word engine: names objects (the inventory of an acoustic model's
 * outputs), search models (compiled phrase graphs), the fast token-passing search over the
 * per-frame scores of a net, and the spot results it yields. Plain C with C linkage.
 *
 * UNITS
 *   Search scores are 16-bit integers in 1/32 of a natural-log unit, -30000 for a missing
 *   score. The score vector holds signed Q10 log values (1/1024 units) and is shifted right
 *   by 5 (arithmetically) where it is added.
 *
 * OWNERSHIP
 *   Every array of a names object or search model is its own memAlloc block owned by the
 *   structure; free them with their own free calls. A FastSearch borrows its model and names.
 *
 * SAFETY
 *   Stored objects are checked once where they enter (namesValidate, searchValidate): every
 *   index against its bound, every text NUL-terminated inside its size, every count against
 *   its array. The search and result code relies on that and checks nothing per frame.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------- */
/* Names objects ("nn/descript3")                                                      */
/* ---------------------------------------------------------------------------------- */

#define NAMES_NONE 0xffffu

/* "nn/triphone": one phone unit. */
typedef struct NamesUnit {
  uint16_t beginCount;     /* 2 */
  uint16_t endCount;       /* 2 */
  uint16_t centerState;    /* 2, 0xffff none */
  uint16_t reserved;       /* 2, carried only */
  uint16_t minDurationMs;  /* 2 */
  uint16_t maxDurationMs;  /* 2 */
  uint32_t nameOffset;     /* 4, into unitText */
  uint16_t* beginStates;   /* 3, count: beginCount; index: preceding unit */
  uint16_t* endStates;     /* 3, count: endCount; index: following unit */
  uint16_t contextPositions; /* 2 */
  uint32_t tripleCount;    /* 4 */
  uint16_t* tripleStates;  /* 3, count: tripleCount; index b + units * (a + units * p) */
} NamesUnit;

/* "nn/map": a category name mapped onto a unit. Timed when both durations are non-zero. */
typedef struct NamesCategory {
  uint32_t nameOffset;
  uint16_t unit;
  uint16_t minDurationMs;
  uint16_t maxDurationMs;
} NamesCategory;

/* "nn/descript3". States: real, then aliases, then the specials (3). */
typedef struct Names {
  uint16_t unitCount;
  uint16_t categoryCount;
  NamesUnit* units;
  NamesCategory* categories;
  uint32_t unitTextSize;
  char* unitText;
  uint16_t pauseUnit;       /* 0xffff when no unit is named ".pau" */
  uint16_t stateCount;
  uint32_t* stateNameOffsets;
  uint32_t stateTextSize;
  char* stateText;
  uint16_t aliasCount;
  uint16_t* aliasBase;
  uint16_t realStateCount;
  uint16_t specialStateCount;
} Names;

#define NAMES_CRC_POLYNOMIAL 0xdeadbeefu

uint32_t crcUpdate16(uint32_t crc, uint16_t value, uint32_t polynomial);
uint32_t namesCRC(const Names* names);
uint32_t namesTaskCRC(const Names* names);
void namesFree(Names* names);
Names* namesClone(const Names* names);
Names* namesCombine(const Names* first, const Names* second);
uint16_t namesIndexOf(const Names* names, const char* stateName);
uint16_t categoryOfState(const Names* names, uint16_t outputIndex);
const char* namesStateName(const Names* names, uint16_t state);
const char* namesUnitName(const Names* names, uint16_t unit);
/* 0 when the object is consistent; otherwise 1 with a reason in `why` (may be NULL). */
int namesValidate(const Names* names, char* why, size_t whySize);

/* ---------------------------------------------------------------------------------- */
/* Search models ("usearch/searchfC16", "usearch/searchfC15")                          */
/* ---------------------------------------------------------------------------------- */

/* "usearch/amodel2": one state model. */
typedef struct StateModel {
  uint8_t minFrames;
  uint8_t maxFrames;
  uint16_t outputIndex;
  uint16_t svOutputIndex;
  int16_t garbageScore; /* 0x7fff: none */
} StateModel;

enum {
  SEARCH_SCORE_BEFORE_PRUNE = 0x01,
  SEARCH_CAN_VERIFY = 0x02,
  /* A spot is taken only when every phone on its path was heard: over its own frames, its mean
     score against the garbage reference (flag 0x10) is at least ln(1/4), the entry score of the
     path's own start taken off the first phone. Strong early phones may not pay for later ones
     never heard. Phones are then always recorded. */
  SEARCH_PHONES_HEARD = 0x04,
  SEARCH_FINAL_SHORT_PENALTY = 0x08,
  SEARCH_GARBAGE_RELATIVE = 0x10,
  SEARCH_SV_MASK_HALF = 0x20,
  SEARCH_SV_OUTPUTS_AFTER = 0x40,
  SEARCH_PROBABILITY = 0x80
};

#define SEARCH_LIST_IMPLICIT 0xffffu
#define SEARCH_TRANSITION_START_MASK 0x1fffffffu
#define SEARCH_TRANSITION_GARBAGE 0x20000000u
#define SEARCH_TRANSITION_SV 0x40000000u
#define SEARCH_TRANSITION_PARITY 0x80000000u
#define SEARCH_CRC_UNCHECKED 0xdeadbeefu

/* Fields 0 to 35, shared by both stored versions in the same order. */
#define SEARCH_MODEL_C15_FIELDS \
  uint16_t modelCount;          \
  uint16_t startCount;          \
  uint16_t finalCount;          \
  uint16_t entryScoreCount;     \
  uint16_t durationWeightCount; \
  uint16_t wordGroupCount;      \
  uint16_t labelCount;          \
  uint16_t wordCount;           \
  uint16_t outputCount;         \
  uint16_t namesCount;          \
  uint32_t stateCount;          \
  uint32_t loopStateCount;      \
  uint32_t transitionCount;     \
  uint32_t labelTextSize;       \
  float framePeriodMs;          \
  uint16_t* namesFirstOutput;   \
  uint32_t* namesCRCs;          \
  StateModel* models;           \
  uint32_t* labelOffsets;       \
  char* labelText;              \
  uint16_t* stateModel;         \
  uint16_t* successorCount;     \
  uint16_t* predecessorCount;   \
  uint32_t* transitionIndex;    \
  uint32_t* transitions;        \
  uint32_t* startStates;        \
  uint32_t* finalStates;        \
  int16_t* entryScores;         \
  uint16_t* durationWeights;    \
  uint16_t searchFlags;         \
  uint32_t scoreFloorCount;     \
  int16_t* scoreFloors;         \
  uint32_t languageModelSize;   \
  uint16_t* languageModel;      \
  uint16_t* wordGroups;         \
  int16_t svMode;

typedef struct SearchModelC15 {
  SEARCH_MODEL_C15_FIELDS
} SearchModelC15;

typedef struct SearchModel {
  SEARCH_MODEL_C15_FIELDS
  uint32_t poolSizeHint;
  uint16_t nonKeywordMean;
  uint16_t keywordMean;
  uint16_t keywordDeviation;
  float keywordPrior;
} SearchModel;

void searchCopyInto(SearchModel* destination, const SearchModel* source);
SearchModel* searchClone(const SearchModel* model);
SearchModel* convertSearchfC15(const SearchModelC15* old);
SearchModelC15* searchfC15Clone(const SearchModelC15* old);
void searchFreeContents(SearchModel* model);
void searchFree(SearchModel* model);
void searchfC15FreeContents(SearchModelC15* model);
void searchfC15Free(SearchModelC15* model);
uint32_t searchLevelCapacity(const SearchModel* model, int level);
int searchFindInterval(const uint16_t* boundaries, int count, uint32_t value);
int searchSetNames(SearchModel* model, const Names* oldNames, const Names* newNames);
int mapWordStrToWordIDuser(const SearchModel* model, const char* word, int* out);
int mapWordToNnsvIdx(const SearchModel* model, int wordId, int* out);
const char* searchLabel(const SearchModel* model, uint32_t label);
/* 0 when the model is consistent; otherwise 1 with a reason in `why` (may be NULL). */
int searchValidate(const SearchModel* model, char* why, size_t whySize);

typedef struct CompileError {
  int code;
  char text[1024];
} CompileError;

void compileErrorClear(CompileError* error);
void compileErrorSet(CompileError* error, int code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* Adds the container definitions of the search layer to the engine and makes its element
 * types ("decoder-spotter") known to dfRegisterAll. Idempotent and thread-safe; 0, or 1 when
 * the definitions or registrations were refused. */
int wweSearchInstall(void);

/* ---------------------------------------------------------------------------------- */
/* Spot results                                                                        */
/* ---------------------------------------------------------------------------------- */

typedef struct ResultSeglist {
  uint32_t count;
  int32_t totalScore;
  int32_t durScore;
  int32_t probability;
  int32_t svScore;
  float SNR;
  float signalEnergy;
  float noiseEnergy;
  uint16_t* begins;
  uint16_t* ends;
  int32_t* segmentScores;
  uint16_t* stateNumbers;
  uint16_t* ids;
  uint32_t ownsLabels; /* 1 own copies, 2 borrowed */
  const char** labels;
  uint32_t capacity;   /* segments the arrays hold */
} ResultSeglist;

#define RESULT_LEVELS 4

ResultSeglist* resultSeglistClone(const ResultSeglist* level);
void resultSeglistFree(ResultSeglist* level);

/* A spot as it travels between elements: a reference-counted object (count 0 when new) of
 * type "DataFlowDecoderResult decoder-spotter", zero-filled, not clonable; the last release
 * frees the four levels it holds. */
typedef struct DataFlowDecoderResult {
  ResultSeglist* phrase;     /* one segment over the whole phrase */
  ResultSeglist* word;       /* own copies of the levels */
  ResultSeglist* phone;
  ResultSeglist* state;
  /* Grammar matches, read by the result callback filter; zero when the decoder emits. When
   * set, nluMatchCounts is a uint32_t array with one count per phrase segment and nluMatches
   * a ResultSeglist* array of all matches in phrase order, whose labels are the match's
   * tokens ("{ name" opens a slot, "}" closes it). The result does not own them. */
  void* nluMatches;
  uint32_t reservedWord;
  double verification;       /* svScore / 8192, or 1.0 in forced alignment */
  double framePeriodMs;
  double pqScore;            /* -1.0 until a post-qualification filter sets it */
  double pqRawScore;
  void* nluMatchCounts;
  int16_t nnsvIndex;
  uint32_t frameOffset;      /* absolute frame the segment frames are relative to */
  uint32_t wordId;
  uint8_t decoderFlags;      /* bit 0: the word level carries a probability */
} DataFlowDecoderResult;

#define DECODER_RESULT_TYPE "DataFlowDecoderResult decoder-spotter"
DataFlowDecoderResult* decoderResultNew(void);

/* ---------------------------------------------------------------------------------- */
/* Fast search                                                                         */
/* ---------------------------------------------------------------------------------- */

enum {
  RESULT_PHONES = 0x01,
  RESULT_STATES = 0x02,
  RESULT_STATE_LEVEL = 0x04,
  RESULT_STATE_NUMBERS = 0x08
};

#define SEARCH_SCORE_NONE (-30000)
#define FAST_SEARCH_DELAY_NONE 0xffffu
#define FAST_SEARCH_DELAY_ANTICIPATE 0xfffeu

typedef struct FastSearch FastSearch;

FastSearch* initFastSearch(const SearchModel* search, const Names* const* names,
                           uint16_t resultFlags, int parity, float targetActive, float relBeam,
                           float absBeam, float shortPenalty, float longPenalty, int delayMs,
                           int normalize);
void fastSearchReset(FastSearch* fs, int dropHistory);
int fastSearchSetFlags(FastSearch* fs, int which, const void* svEnable, int delayMs);
void fastSearchFrame(FastSearch* fs);
void fastSearchFree(FastSearch* fs);

/* Read and write access for the owner. */
int16_t* fastSearchScoreVector(FastSearch* fs);
uint16_t fastSearchVectorLength(const FastSearch* fs);
const uint8_t* fastSearchStateMask(const FastSearch* fs);
uint32_t fastSearchAbsoluteFrame(const FastSearch* fs);
uint16_t fastSearchDelayFrames(const FastSearch* fs);
int16_t fastSearchBeam(const FastSearch* fs);
uint32_t fastSearchForcedPrunes(const FastSearch* fs);
uint32_t fastSearchPoolCapacity(const FastSearch* fs);
uint32_t fastSearchActiveMax(const FastSearch* fs);
uint64_t fastSearchActiveSum(const FastSearch* fs);
int16_t fastSearchStateScore(const FastSearch* fs, uint32_t state);
int fastSearchStateActive(const FastSearch* fs, uint32_t state);

int fastSearchSpotResult(FastSearch* fs, int32_t* bestScore, int mode, ResultSeglist** wordOut,
                         ResultSeglist** phoneOut, ResultSeglist** stateOut);
uint32_t fastSearchWordResult(FastSearch* fs, ResultSeglist** wordOut, ResultSeglist** phoneOut,
                              ResultSeglist** stateOut, int32_t* score, int32_t* ratioOut,
                              int mode);
int normalizeScores(FastSearch* fs, ResultSeglist** levels);
int32_t durationScore(const ResultSeglist* phoneLevel, const Names* names, int framePeriodMs);
int32_t lnQ(uint32_t v);
int32_t spotProbability(const SearchModel* search, int32_t score);

#ifdef __cplusplus
}
#endif

#endif
