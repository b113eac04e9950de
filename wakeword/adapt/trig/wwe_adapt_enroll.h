#ifndef WWE_ADAPT_ENROLL_H
#define WWE_ADAPT_ENROLL_H
/*
 * Trigger enrollments: a recording turned into labelled feature sets (the clean one, then one
 * per noisy or reverberant copy) and the statistics the enrollment checks and adaptation read;
 * removal and listing (the upgrade of stored version-1 enrollments is the users' upgrade).
 *
 * Codes: 0, 2 unsupported, 3 internal or malformed, 6 missing pointers, 7 bad noise data,
 * 10 unknown enrollment, 15 no phonemes, 29 no speech, 31 no phrase, 34 rate too low.
 * Texts go to the adaptation object. Plain C with C linkage; memory from memAlloc.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/recog/wwe_adapt_seglist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Names;

enum {
  ADAPT_ERROR_UNSUPPORTED = 2,
  ADAPT_ERROR_UNKNOWN_ENROLLMENT = 10,
  ADAPT_ERROR_NO_PHONEMES = 15,
  ADAPT_ERROR_NO_SPEECH = 29,
  ADAPT_ERROR_NO_PHRASE = 31,
  ADAPT_ERROR_RATE = 34
};

/* The ID that removes every enrollment of a user. */
#define ADAPT_ENROLL_ALL (-32768)

/* The enrollment parameters as addTriggerEnrollment reads them: each entry from the list when
 * the list holds it, else its own default (20 and 21 default to 0, meaning 35-75 dB, and 22
 * to -1, lead trim off). */
typedef struct AdaptEnrollParams {
  int32_t marginMs;          /* 3 */
  int32_t dbaMode;           /* 4 */
  int32_t minDurationMs;     /* 5 */
  int32_t minSnrDb;          /* 6 */
  int32_t popDb;             /* 7 */
  int32_t speechDetect;      /* 8: bit 0 speech-detector trim, bit 1 clip the state alignment */
  int32_t sdetBackoffMs;     /* 9 */
  int32_t sdetMinDurationMs; /* 10 */
  int32_t sdetTrailingMs;    /* 11 */
  int32_t sdetTHiMs;         /* 12 */
  int32_t sdetShortTermMs;   /* 13 */
  int32_t contextPostprocess; /* 14 */
  int32_t saveAudio;         /* 17 */
  int32_t useSideStates;     /* 18 */
  int32_t grammarAlignment;  /* 19 */
  int32_t levelLowDb;        /* 20 */
  int32_t levelHighDb;       /* 21 */
  int32_t leadTrim;          /* 22 */
} AdaptEnrollParams;
void adaptEnrollParams(uint32_t count, const int32_t* values, AdaptEnrollParams* out);

/* Adds `input` to `entry` (whose ID and value the caller has set). On failure the entry's
 * feature sets and statistics are freed and its counts zeroed. */
int addTriggerEnrollment(AdaptObject* adapt, int32_t taskType, AdaptTask* task, AdaptRecog* recog,
                         AdaptTriggerEnrollSettings* settings, AdaptTriggerEnrollInput* input,
                         AdaptTriggerEnrollData* entry);

/* The pronunciation of the input's transcription (a memAlloc text, the caller's). */
int transcribeEnrollment(AdaptObject* adapt, AdaptTask* task, const AdaptTriggerEnrollInput* input,
                         char** pronunciation);
/* The clean-up of an estimated pronunciation, in place: '.' dropped, leading and repeated
 * spaces dropped, a digit ending a phone dropped, a space before a final '.' dropped. */
void cleanEstimatedPronunciation(char* text);

/* Fills `out` with frames [first, end) (end - first must be keptFrames) of `rows` and the
 * per-frame values, labelled by the segment of `a` holding each frame (phone index) and the
 * segment at the same position of `b` (state index); -1 elsewhere or without lists. */
int copyFeatsIntoStruct(AdaptObject* adapt, float framePeriodMs, uint32_t keptFrames, uint16_t dimension,
                        uint32_t first, uint32_t end, int16_t* const* rows, const int16_t* values,
                        const Seglist* a, const Seglist* b, const struct Names* names, AdaptTriggerFeat* out);

/* Removes the enrollment with this ID (ADAPT_ENROLL_ALL: all of them). */
int removeTriggerEnrollment(AdaptObject* adapt, AdaptTriggerUser* user, int32_t id);
/* Frees the feature sets and statistics of one entry and zeroes it. */
int enrollDataFree(AdaptObject* adapt, AdaptTriggerEnrollData* entry);

/* What a caller learns of one enrollment (times in ms). */
typedef struct AdaptEnrollInfo {
  int32_t id;
  uint16_t value;
  int32_t score;
  int32_t time;
  uint32_t beginMs;
  uint32_t endMs;
  uint32_t savedCount;
  int16_t* saved;            /* memAlloc copy, or NULL */
} AdaptEnrollInfo;
typedef struct AdaptEnrollInfoList {
  uint32_t count;
  AdaptEnrollInfo* entries;  /* memAlloc */
} AdaptEnrollInfoList;
int getTriggerEnrollmentInfo(AdaptObject* adapt, const AdaptTriggerUser* user, const AdaptTask* task,
                             AdaptEnrollInfoList* out);
void enrollInfoListFree(AdaptEnrollInfoList* list);

/* ---------------------------------------------------------------------------------- */
/* The developer marker                                                               */
/* ---------------------------------------------------------------------------------- */

/* A developer may hand, through the input's reserved pointer, the bytes DE AD BE EF and a
 * letter: 's' is followed by a state alignment "{begin_ms end_ms name} ..." ending at a NUL;
 * any other letter (the quick check writes 0) means "no recognition, energy end points".
 * The pointer carries no length, so parsing stops at the NUL or at ADAPT_MARKER_MAX_BYTES. */
#define ADAPT_MARKER_MAX_BYTES 65536u
#define ADAPT_MARKER_MAX_MS 65535

enum { ADAPT_MARKER_NONE = 0, ADAPT_MARKER_ENERGY = 1, ADAPT_MARKER_STATES = 2 };

/* Recognises the marker at `reserved` (NULL: none). For ADAPT_MARKER_STATES, *states (segment
 * IDs: the state index, or -1 for a state at or beyond the real ones) and *pronunciation (the
 * names joined by single spaces) are new and the caller's. The marker kind, or -3 with a text
 * (code 3) for a malformed alignment, an unknown name or a time outside 0..65535 ms. */
int adaptParseEnrollMarker(AdaptObject* adapt, const void* reserved, const struct Names* names,
                           float framePeriodMs, Seglist** states, char** pronunciation);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_ENROLL_H */
