#ifndef WWE_SDET_H
#define WWE_SDET_H
/*
 * The speech detector: a small fixed-point endpointer over one 16-bit value per frame (a log
 * energy). It follows a short-term and a long-term level, compares their difference with a
 * silence and a speech threshold, and keeps the frames where speech began and ended. Times are
 * given in milliseconds and kept in frames; thresholds are given in input units / 1000.
 *
 * States (sdetProcess): 0 idle, 1 onset, 2 speech, 3 trailing silence, 4 ended, 5 length limit,
 * 7 leading-silence timeout. 4, 5 and 7 hold until sdetReset.
 *
 * Plain C (C99) with C linkage; the detector is a heap block of the engine (sdetFree).
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpeechDetector SpeechDetector;

enum {
  SDET_IDLE = 0,
  SDET_ONSET = 1,
  SDET_SPEECH = 2,
  SDET_TRAILING = 3,
  SDET_ENDED = 4,
  SDET_LIMIT = 5,
  SDET_TIMEOUT = 7
};

/* A new idle detector, or NULL (with 2 in *error when given) when max-recording is below
 * min-duration, the silence threshold is negative, the speech threshold below -2, the
 * short-term time 0 or not below the long-term time, or the frame size does not round to
 * 1..65535 microseconds. `valuesPerFrame` is 1. */
SpeechDetector* sdetCreate(uint16_t leadingMs, uint16_t trailingMs, uint16_t backoffMs,
                           uint16_t maxRecordingMs, float frameSizeMs, float silenceThreshold,
                           float speechThreshold, uint16_t tHiMs, uint16_t minDurationMs,
                           int valuesPerFrame, uint16_t shortTermMs, uint16_t longTermMs,
                           int* error);
/* Changes the given parameters (NULL or 0xffff keeps a time; a negative silence threshold or a
 * speech threshold below -2 is ignored) and writes the effective value back into every given
 * pointer: times rounded to whole frames, thresholds to thousandths. */
void sdetSetParams(SpeechDetector* d, uint16_t* leadingMs, uint16_t* trailingMs, uint16_t* backoffMs,
                   uint16_t* maxRecordingMs, uint16_t* tHiMs, uint16_t* minDurationMs,
                   float* silenceThreshold, float* speechThreshold, uint16_t* shortTermMs,
                   uint16_t* longTermMs);
/* Clears begin, end and state; keepPosition 0 restarts the frame count (else the
 * leading-silence time counts from the current frame); keepLevels 0 also clears the levels. */
void sdetReset(SpeechDetector* d, int keepPosition, int keepLevels);
/* Runs n frames; returns the state after them. */
int sdetProcess(SpeechDetector* d, const int16_t* values, int n);
/* Speech begin and end frames (0: none) and the frames processed since the last full reset. */
uint32_t sdetBegin(const SpeechDetector* d);
uint32_t sdetEnd(const SpeechDetector* d);
uint32_t sdetFrames(const SpeechDetector* d);
void sdetFree(SpeechDetector* d);

#ifdef __cplusplus
}
#endif

#endif /* WWE_SDET_H */
