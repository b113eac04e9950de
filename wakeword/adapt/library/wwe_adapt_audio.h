#ifndef WWE_ADAPT_AUDIO_H
#define WWE_ADAPT_AUDIO_H
/*
 * Signal routines of the adaptation layer over 16-bit mono (or channel-interleaved)
 * recordings: end points, the quality check, a seeded Park-Miller sequence, overlap-add time
 * scaling, the Q12 shaping filter ("dBA": a 2nd-order 1 kHz high-pass, not A-weighting),
 * levels, a double FFT, reverberation, resampling, level setting, clipping and noise mixing.
 * None keeps state between calls; memory they hand out comes from memAlloc and is the
 * caller's to memFree. Every 16-bit result saturates to -32768..32767.
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/core/wwe_cntr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AdaptObject;

/* Limits of the quality check (the enrollment uses {0.88, 0.02, 1.0, 32000, 0}). */
typedef struct WaveQualityParams {
  float saturationLevel;   /* fraction of the recording's peak magnitude */
  float saturationSlope;   /* largest relative difference to a neighbour */
  float minConstantRunMs;  /* 0: runs are not counted */
  int32_t clippingLevel;   /* absolute sample value */
  int32_t verbose;
} WaveQualityParams;

typedef struct WaveQualityResult {
  float flaggedFrames; /* frames with clipping or saturation (a frame may count twice) */
  float clippedMs;
  float clippedFraction;
  float effectiveBitRate;
  float saturatedMs;
  float saturatedFraction;
  int32_t constantRuns;
} WaveQualityResult;

/* ---------------------------------------------------------------------------------- */
/* Enrollment audio                                                                    */
/* ---------------------------------------------------------------------------------- */

/* Begin and end sample of the spoken part of `wave` (its first attribute is the rate).
 * Recordings under two 15 ms blocks, or all zeros, give 0 and count - 1. Returns 0, or 6 for
 * a NULL argument or a wave without samples or rate. */
int findSpeechEndpoints(CntrWave* wave, int32_t* begin, int32_t* end, float minDurationMs,
                        float maxSpeechFraction, float minSnrDb, float popDb);

/* A new result (memFree), or NULL for no samples. */
WaveQualityResult* waveQualityCheck(const int16_t* samples, uint32_t count,
                                    const WaveQualityParams* params, float frameMs, float rate);
void clippingReport(const int16_t* samples, uint32_t count, const WaveQualityParams* params,
                    WaveQualityResult* result, float frameMs, float rate);
void constantRunCount(const int16_t* samples, uint32_t count, const WaveQualityParams* params,
                      WaveQualityResult* result, float rate);
void bitUsage(const int16_t* samples, uint32_t count, const WaveQualityParams* params,
              WaveQualityResult* result, float rate);
uint32_t bitsForMagnitude(uint32_t magnitude);
uint32_t gcdU32(uint32_t a, uint32_t b);

/* n states of the minimal standard generator (16807, 2^31 - 1) seeded from |seedOffset| and
 * every (count / 1024)-th sample's magnitude; a seed of 0 becomes 1. -1 for n 0 or no
 * output, else 0. */
int parkMillerSequence(const int16_t* samples, uint32_t count, int32_t seedOffset, uint32_t n,
                       uint32_t* out);

/* Sample positions of energy peaks, one per `spacing` x 10 us (memAlloc array). 0, or -1 for
 * bad arguments. */
int energyPeakMarks(const int16_t* samples, uint32_t count, int32_t rate, int32_t spacing,
                    uint32_t** marks, uint32_t* markCount);
/* Time scaling by raised-cosine cross-fades between marks; speed in per mille (1000 keeps
 * the length). -1 no samples, -2 rate outside 1..50000, -3 speed outside 1..3000, -4 spacing
 * outside 1..9999, else 0 with a memAlloc output. */
int waveOverlapAdd(const int16_t* samples, uint32_t count, int32_t rate, int32_t speed,
                   int32_t spacing, int usePeakMarks, int16_t** out, uint32_t* outCount);

/* ---------------------------------------------------------------------------------- */
/* Audio utilities                                                                     */
/* ---------------------------------------------------------------------------------- */

/* The Q12 section {b0, b1, b2, a1, a2} of the shaping filter at `rate`, or NULL. */
const int32_t* dbaCoefficients(int32_t rate);
/* Filters in[0], in[stride], ... (below count) into the same places of out. */
void iirFilterQ12(const int16_t* in, int16_t* out, uint32_t count, const int32_t* coefficients,
                  int order, uint32_t stride);
/* A new shaped copy of the interleaved samples, or NULL for an unsupported rate. */
int16_t* filterdba(const int16_t* samples, uint32_t count, int32_t rate, int channels);
double iirFilteredVariance(const int16_t* samples, uint32_t count, const int32_t* coefficients,
                           int order, uint32_t stride);
double dbaEnergy(const int16_t* samples, uint32_t count, int32_t rate, int channels);
double dbaLevelDb(const int16_t* samples, uint32_t count, int32_t rate, int channels);
double waveVariance(const int16_t* samples, uint32_t count);
double waveLevelDb(const int16_t* samples, uint32_t count);
double levelDb(const int16_t* samples, uint32_t count, int32_t rate, int weighted, int channels);

/* In-place complex FFT of 2^log2Size points; direction 1 is forward and divides by the size,
 * any other direction is the unscaled inverse. */
void fftDouble(int direction, int log2Size, double* real, double* imag);

/* out[j * stride] = the linear convolution of in[0], in[stride], ... with the Q12 impulse
 * response, aligned with the input; keep-energy rescales to the input's energy with the peak
 * held at 32000. 0, or -1 for bad arguments. */
int reverbConvolve(const int16_t* in, int16_t* out, uint32_t count, const int16_t* impulse,
                   uint32_t impulseLength, uint32_t stride, int keepEnergy);

/* A new wave at `targetRate` (free with Cntr_Free and memFree), or NULL with the error in the
 * adapt object (or printed without one). */
CntrWave* resampleWave(struct AdaptObject* adapt, const CntrWave* wave, int32_t targetRate);

/* Sets the level of `wave` (its first attribute the rate) in place from the level of samples
 * first..end-1; segmentMs above 0 levels windows with cross-faded gains. */
void waveSetLevel(CntrWave* wave, uint32_t first, uint32_t end, int weighted, double targetDb,
                  double segmentMs, int channels);
/* The soft limiter of waveSetLevel. */
int16_t softLimit(double value);

/* Clipping and saturation at the limits {clipping level, saturation level x 4096, slope x
 * 4096} (NULL: 32000, 0.8798828125, 0.02001953125). Outputs in 1/1024 units and frames.
 * 0, or 6 for no samples. */
int findClipping(struct AdaptObject* adapt, const int32_t* limits, int32_t rate,
                 uint32_t frameSamples, const int16_t* samples, uint32_t count, int32_t* fraction,
                 int32_t* ms, int32_t* frames);

/* `segments` noise stretches of `count` samples, each from a seeded position in the noise
 * (cyclic). *out is NULL without noise or samples, else a memAlloc array of memAlloc arrays. */
int adaptNoiseSequence(struct AdaptObject* adapt, const int16_t* noise, uint32_t noiseLength,
                       const int16_t* samples, uint32_t count, int32_t seedOffset,
                       int32_t seedAddend, uint32_t segments, int16_t*** out);

/* One word segment in frames. */
typedef struct AdaptSegment {
  uint32_t begin;
  uint32_t end;
} AdaptSegment;

/* Adds noise so that the word stands at targetSnrQ10 / 1024 dB over the noise; SNRs come back
 * in Q10 dB. 0 (also for no samples, with nothing set) or 3 when shaping fails. */
int noisyWav(struct AdaptObject* adapt, const int16_t* samples, uint32_t count,
             const int16_t* noise, uint32_t noiseLength, const int16_t* shapedNoise,
             int32_t targetSnrQ10, int32_t noiseEstimateCount, int32_t rate, float framesToSamples,
             const AdaptSegment* word, int levelFlag, int32_t* originalSnr, int32_t* newSnr,
             int16_t** out);

/* Clean speech (optionally reverberated) plus the sum of `noiseCount` noises (the first
 * reverbNoiseCount reverberated) at snrDb, in a fixed-point mix whose output factor keeps
 * every sample within 32700. Segments are begin/end sample pairs (segmentCount of them).
 * A new array of count (two-channel: 2 x count) samples, or NULL for no samples. */
int16_t* noiseReverbAugment(const int16_t* samples, uint32_t count, int32_t rate,
                            const int16_t* const* noises, double snrDb, uint32_t noiseCount,
                            uint32_t segmentCount, const uint32_t* segments,
                            const int16_t* impulse, uint32_t impulseLength,
                            uint32_t reverbNoiseCount, const int16_t* const* noiseImpulses,
                            const uint32_t* noiseImpulseLengths, int twoChannel, int keepEnergy);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_AUDIO_H */
