#ifndef WWE_ELEMENTS_H
#define WWE_ELEMENTS_H
/*
 * Element types of the wake-word signal front end (registered by wweFrontendInstall, or one
 * by one through their five-character registration functions, which generated subset code
 * calls by name), and the element helper that stores a deep net in its aligned form.
 * Plain C (C99) with C linkage.
 */

#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/frontend/wwe_dnn.h"

#ifdef __cplusplus
extern "C" {
#endif

WweRC d51cl(void); /* "acmodel-cdnn" */
WweRC e54ec(void); /* "transform-cdnn" */
WweRC h52bc(void); /* "featfilter-context" */
WweRC x553u(void); /* "window-sliding" */
WweRC l524p(void); /* "constant-vector" */
WweRC g521x(void); /* "chan-dup" */
WweRC v520w(void); /* "chancopy-test" */
WweRC k54an(void); /* "switch-dmx" */
WweRC x54by(void); /* "switch-merge" */
WweRC g54ca(void); /* "switch-mux" */
WweRC v52cf(void); /* "feature-fbank" */
WweRC t53cc(void); /* "psd-magphase" */
WweRC b53ao(void); /* "psdfilter-mel" */
WweRC w54fq(void); /* "transform-cepstrum" */
WweRC d54df(void); /* "synth-psd" */
WweRC c530b(void); /* "pointwise1-add" */
WweRC s531u(void); /* "pointwise1-ave" */
WweRC x532s(void); /* "pointwise1-entropy" */
WweRC s533j(void); /* "pointwise1-lpf" */
WweRC v534w(void); /* "pointwise1-meansub" */
WweRC z536e(void); /* "pointwise1-sqrt" */
WweRC i537u(void); /* "pointwise1-square" */
WweRC j535e(void); /* "pointwise1shift-log" */
WweRC p538c(void); /* "pointwise2-add" */
WweRC v539n(void); /* "pointwise2-mul" */
WweRC t552k(void); /* "vecscalar-shift" */
WweRC z51et(void); /* "audio-chunk" */

/* Endpointing and diagnostics. */
WweRC b52fp(void); /* "history-buffer" */
WweRC w551j(void); /* "vad-efsdet" */
WweRC r550t(void); /* "vad1-energy" */
WweRC y523g(void); /* "config-select" */
WweRC u52ao(void); /* "error-init" */
WweRC y51fl(void); /* "audiofilter-debug" */

/* A "marker" object (no operations) that "vad1-energy" writes on its "marker" port per event.
 * Times in ms on the stream's clock; `sample` = floor(event time x sampleRate / 1000), the event
 * being the begin for kind 0 and the end frame for the others. */
typedef struct DataFlowMarker {
  double frameSize;
  double beginTime;
  uint32_t sample;
  int32_t sampleRate;
  int32_t kind; /* 0 begin, 1 end, 2 limit, 3 silence */
} DataFlowMarker;

/* The "operating-point-iterator" result of "config-select" (a new reference-counted object:
 * release it when done; releasing it ends the iteration). start and step move to the first or
 * the next operating point whose configuration is stored, which "available-point" then reads,
 * and set *more to 1, or to 0 past the last; both return 0. */
typedef struct DataFlowPointIterator DataFlowPointIterator;
typedef int (*DataFlowPointIteratorFn)(DataFlowPointIterator* iterator, void* ignored, int* more);
struct DataFlowPointIterator {
  DataFlowPointIteratorFn start;
  DataFlowPointIteratorFn step;
  void* state;
};

/* The wall clock "audiofilter-debug" stamps its records and expands its file name with
 * (CLOCK_REALTIME by default). Installing one (NULL: the default again) returns the previous
 * one; tests fix the time with it. */
struct timespec;
typedef int (*DfDebugClockFn)(struct timespec* now);
DfDebugClockFn dfDebugClockInstall(DfDebugClockFn clock);
WweRC n52dn(void); /* "feature-imfccdd" */
WweRC f52ey(void); /* "feature-pmvdr" */
WweRC r53bm(void); /* "psdmag-denoise" */

/* Before a save: sets the element's "config" to the net in the aligned form with exponent 3
 * (converted from `net`, or re-aligned from `aligned` when that has another exponent); 0 and
 * nothing changed when neither needs it. 1 with a text when the "dnn/cAlignedC" definition is
 * missing or the conversion fails; else the setting's rc. */
int dfSetAlignedDnnConfig(DataFlow* element, const DnnCC* net, const DnnAlignedC* aligned);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ELEMENTS_H */
