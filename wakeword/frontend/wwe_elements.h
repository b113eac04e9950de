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
