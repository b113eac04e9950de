#ifndef WWE_DENOISE_H
#define WWE_DENOISE_H
/*
 * Single-channel spectral denoising of power spectra: a minima-controlled recursive-averaging
 * noise estimate, a decision-directed a-priori SNR with a gain per bin, gain smoothing in
 * noise-only frames, attenuation of frames dominated by very low frequencies, and an energy
 * gate that stops noise learning during speech. Floating point. Plain C (C99), C linkage.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "denoise/fmmseparams", fields in stored order. Zero for the last four: the mode's default
 * (ASR mode: minimum gain 0.15, zeta 0.1, MCRA window 105 ms, alpha 0.97; else 0.001, 0.001,
 * 300 ms, 0.98). */
typedef struct DenoiseParams {
  int32_t rate;             /* Hz */
  float frameMs;
  float shiftMs;
  float overEstimation;     /* noise over-estimation factor */
  int8_t asrMode;
  int8_t noiseGate;
  int8_t unused6;
  float minGain;
  float minZeta;            /* minimum a-priori SNR */
  float mcraWindowMs;
  float alpha;              /* smoothing of the decision-directed estimate */
} DenoiseParams;

typedef struct Denoiser Denoiser;

/* NULL for a rate below 1 or frame lengths that give no sample. */
Denoiser* denoiseCreate(const DenoiseParams* params);
void denoiseReset(Denoiser* d);
void denoiseFree(Denoiser* d);
/* The gate's verdict on a frame of `bins` power values: 1 when its noise may be learnt. */
int denoiseGate(Denoiser* d, const float* power, int bins);
/* Denoises `bins` power values in place (learning the noise first when `learn` is set). */
void denoiseFrame(Denoiser* d, float* power, int bins, int learn);

#ifdef __cplusplus
}
#endif

#endif /* WWE_DENOISE_H */
