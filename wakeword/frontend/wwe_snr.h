#ifndef WWE_SNR_H
#define WWE_SNR_H
/*
 * Signal-to-noise estimation over per-frame log energies: a slow (speech) and a fast
 * (background) power level are tracked frame by frame and kept in a decimated history, from
 * which the SNR in dB of a stretch of past frames (typically a spotted word) is computed.
 *
 * Mode 0 compares the slow level at the stretch's end with the background just before it;
 * mode 1 keeps the per-frame powers and uses their mean over the stretch, and also reports the
 * spread of the stretch's frame levels in dB.
 *
 * Input scales (feature type): 0 Q-scaled energy of the integer front end (x / 280 above 27
 * maps to x / 280 * 1.6 - 41 dB), 1 natural log in 1/1024 units, 2 dB in 1/256 units, 3 as 1
 * after adding the type-3 offset.
 *
 * Codes: 0 success, -1 no estimator (or no out pointer), -2 frame period not positive, -3 below
 * range, -4 above range, -5 unknown feature type, -6 parameter not settable, -7 frames not in
 * the history, -8 value only allowed with feature type 3.
 *
 * Plain C (C99) with C linkage; plain floating point. An estimator is used by one thread.
 */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnrEstimator SnrEstimator;

enum {
  SNR_PARAM_MODE = 0,
  SNR_PARAM_FEATURE_TYPE = 1,
  SNR_PARAM_SLOW_MS = 2,
  SNR_PARAM_FAST_MS = 3,
  SNR_PARAM_DEFAULT_SNR = 4,
  SNR_PARAM_LEAD_MS = 5,
  SNR_PARAM_STEP_MS = 6,
  SNR_PARAM_HISTORY_MS = 7,
  SNR_PARAM_FLOOR = 8,
  SNR_PARAM_TYPE3_OFFSET = 9,
  SNR_PARAM_PERIOD_MS = 10 /* set at create only */
};

enum {
  SNR_VALUE_SNR_DB = 0,
  SNR_VALUE_SIGNAL_DB = 1,
  SNR_VALUE_NOISE_DB = 2,
  SNR_VALUE_NOISE_LEVEL = 3,
  SNR_VALUE_SPREAD = 4
};

/* A configured estimator with the defaults (slow 500 ms, fast 150 ms, default SNR 1024 dB,
 * floor 10, lead 90 ms, step 45 ms, history 3150 ms), or NULL when the period is not positive
 * or memory runs out ("Error: %d\n" with the code on standard output). */
SnrEstimator* snrCreate(int featureType, int mode, float framePeriodMs);
/* Recomputes the frame counts, restores the default results and clears the levels and the
 * history. */
int snrConfigure(SnrEstimator* snr);
/* Sets one parameter (SNR_PARAM_*); out of range gives -3 or -4 with the bound written to
 * *suggestion (when given). Step and history times out of range are not stored, their bound
 * is suggested, and the estimator is reconfigured (0). Other parameter numbers are ignored. */
int snrSetParam(SnrEstimator* snr, int parameter, float value, float* suggestion);
/* Feeds the log energy of frame `frame` (frames in increasing order, starting at 0). */
int snrUpdateFilters(SnrEstimator* snr, int frame, float logEnergy);
/* The SNR in dB of frames [first, last] seen from frame `current`; -7 (and the default SNR)
 * when they are not in the history. */
int snrCompute(SnrEstimator* snr, int current, int first, int last, float* snrDb);
/* One result of the last computation (SNR_VALUE_*). */
int snrGetValue(SnrEstimator* snr, int what, float* value);
/* The power of `db` decibels as the estimator converts it (exposed for its tests). */
float snrDbToPower(const SnrEstimator* snr, float db);
void snrFree(SnrEstimator* snr);

#ifdef __cplusplus
}
#endif

#endif /* WWE_SNR_H */
