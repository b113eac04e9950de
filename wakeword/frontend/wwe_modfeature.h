#ifndef WWE_MODFEATURE_H
#define WWE_MODFEATURE_H
/*
 * A feature extractor defined by data: a stored "dataflow-bin" (kept as a "keyed/stream" with
 * the key "modfeature::config") that turns 16-bit PCM into feature frames (output element size
 * 2: channels "feature" and "log-energy") or into power-spectrum frames (any other size:
 * "magnitude" and "right-shift"). The bin maps the settings "samples-per-second",
 * "frame-size-ms", "window-size-ms", "output-element-size", "output-elements-per-frame",
 * "frame-extra", "audio-channels" and "allow-flushing". Plain C (C99), C linkage.
 *
 * Ownership: a modfeature is a reference-counted object of the engine (count 0 when new; the
 * caller retains it and rcRelease frees it with its bin). Error texts go to the caller's
 * holder.
 */

#include <stdint.h>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ModfeatureOb ModfeatureOb;

/* 0, or 1 the bin's settings could not all be read (or describe no frame), 2 out of memory,
 * 3 registration or initialisation failed, 4 no object, another key or a load failure, 5 no
 * out. *out is NULL on failure. */
int modfeatureCreate(GS_Result* holder, const CntrObject* config, ModfeatureOb** out);
/* Runs `count` samples through the bin (flush 1: let it flush at the end). Either `features`
 * (element size 2) or `spectra` (other sizes) receives a new row-pointer matrix (one memAlloc
 * block each for the rows and the data: memFree(rows[0]), then memFree(rows));
 * `perFrame` (may be NULL) the log energies or right shifts. 0, 1 an error (text in the
 * holder), 2 out of memory. */
int modfeatureGetFeats(GS_Result* holder, ModfeatureOb* mf, int flush, int count, const int16_t* samples,
                       int* frames, int* elements, int16_t*** features, int16_t** perFrame, uint32_t*** spectra);
/* Sends a full reset to the bin: 0, or 1 with its text. */
int modfeatureReset(GS_Result* holder, ModfeatureOb* mf);
/* 0 channels, 1 elements per frame, 2 frame step, 3 sample rate, 4 window, 5 element size,
 * 6 and 7 the digest's first and second four hexadecimal digits, 8 the negated log energy of
 * the first frame of window + 1 zero samples (or 0xFFFFFFFF), 9 the bin's "sub.mean:0"
 * (0 when unreadable); else 0xFFFFFFFF. */
uint32_t modfeatureGetInfo(ModfeatureOb* mf, int what);
/* The SHA-1 of the stored graph, 40 upper-case hexadecimal digits. */
const char* modfeatureDigest(const ModfeatureOb* mf);

#ifdef __cplusplus
}
#endif

#endif /* WWE_MODFEATURE_H */
