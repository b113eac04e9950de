// The biquad kernels and filter design routines behind C linkage, for the scipy.signal
// reference test (ctypes) and the sosfilt comparison benchmark.
#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/kernels/FirKernels.h"
#include "dsp-runtime/kernels/FixedBiquadKernels.h"

using namespace velmora::dsp;

// The linkage sits in the macro itself, so the functions generated by SECTION, CASCADE and
// PRECISION_MODE get unmangled names without an enclosing block.
#define QW_EXPORT extern "C" __attribute__((visibility("default")))

using F = float;
using I = int32_t;

// Pastes the kernel's name into both the exported symbol and the call, so SECTION(Biquad) defines
// qwk_Biquad calling Biquad. It fits only kernels taking exactly these arguments in this order. st
// is writable: pass the same array again to continue a signal over several blocks.
#define SECTION(name) \
  QW_EXPORT void qwk_##name(const F* in, I is, F* out, I os, const F* c, F* st, I n) { name(in, is, out, os, c, st, n); }
// As SECTION, with the number of sections placed before the sample count n. Both are integers, so
// a kernel with the two reversed would still compile here and run with wrong bounds.
#define CASCADE(name)                                                                          \
  QW_EXPORT void qwk_##name(const F* in, I is, F* out, I os, const F* c, F* st, I sections, I n) { \
    name(in, is, out, os, c, st, sections, n);                                                 \
  }

// These lines carry no semicolons because each expands to a complete function definition.
SECTION(Biquad)
SECTION(BiquadPairNeon)
SECTION(BiquadQuadNeon)
SECTION(BiquadDf1)
SECTION(BiquadCoupled)
SECTION(BiquadCoupled4)
CASCADE(BiquadCascade)
CASCADE(BiquadCascade2Ch)
CASCADE(BiquadCascade4Ch)
CASCADE(BiquadCoupledCascade)
CASCADE(BiquadCoupled4Cascade)

QW_EXPORT void qwk_BiquadCascade2ChSeparate(const F* in, I is, F* out, I os, const F* a, const F* b, F* st, I sections,
                                            I n) {
  // This kernel takes two coefficient arrays, a and b, so it cannot come from CASCADE and is
  // written out.
  BiquadCascade2ChSeparate(in, is, out, os, a, b, st, sections, n);
}

QW_EXPORT void qwk_DesignBiquad(I type, F* out, F fs, F f0, F gainDb, F q) { DesignBiquad(type, out, fs, f0, gainDb, q); }
QW_EXPORT void qwk_DesignFromPrototype(I order, I variant, F* out, F cutoff, F fs) {
  DesignFromPrototype(order, variant, out, cutoff, fs);
}
QW_EXPORT void qwk_DesignFirstOrderFromTau(I inverse, F* out, F tauUs, F fs) { DesignFirstOrderFromTau(inverse, out, tauUs, fs); }
QW_EXPORT void qwk_DesignHighOrderSections(I order, F* out, F f1, F f2, F gainDb, F fs) {
  DesignHighOrderSections(order, out, f1, f2, gainDb, fs);
}
QW_EXPORT void qwk_BiquadToCoupledForm(const F* in, F* out) { BiquadToCoupledForm(in, out); }
QW_EXPORT void qwk_DesignFractionalDelayTaps(F* taps, F fraction) { DesignFractionalDelayTaps(taps, fraction); }
// Copies a prototype entry's records (5 doubles each); returns their count.
QW_EXPORT I qwk_ButterworthPrototype(I variant, I order, double* out) {
  // No capacity is passed in, so the caller must provide room for the whole entry: three records,
  // for example, fill 15 doubles. An empty entry writes nothing and returns 0.
  I count = 0;
  for (const PrototypeRecord& record : ButterworthPrototype(variant, order)) {
    for (double c : record) *out++ = c;
    ++count;
  }
  return count;
}
// Flattens the table row after row. Neither the row count nor the row length is returned, so the
// caller must know both and allocate their product in floats beforehand.
QW_EXPORT void qwk_FractionalDelayTable(F* out) {
  for (const FractionalDelayRow& row : FractionalDelayTable()) {
    for (float tap : row) *out++ = tap;
  }
}

QW_EXPORT void qwk_BiquadFract(const I* in, I is, I* out, I os, const I* c, I* st, I shift, I n) {
  BiquadFract(in, is, out, os, c, st, shift, n);
}
// Here n comes before sections, the opposite of the float cascades. shifts is an array, where the
// single-section call above takes one value.
QW_EXPORT void qwk_BiquadCascadeFract(const I* in, I is, I* out, I os, const I* c, I* st, const I* shifts, I n,
                                      I sections) {
  BiquadCascadeFract(in, is, out, os, c, st, shifts, n, sections);
}
// There are no stride arguments, so a ctypes call modelled on the strided cascade would shift the
// later arguments into the wrong places.
QW_EXPORT void qwk_BiquadCascadeFractMono(const I* in, I* out, const I* c, I* st, const I* shifts, I n, I sections) {
  BiquadCascadeFractMono(in, out, c, st, shifts, n, sections);
}
// ns and ds are 16-bit, unlike the other counts and shifts, so the ctypes signature has to declare
// them as such.
#define PRECISION_MODE(name)                                                                          \
  QW_EXPORT void qwk_##name(const I* in, I is, I* out, I os, const I* c, I* st, int16_t ns, int16_t ds, I n) { \
    name(in, is, out, os, c, st, ns, ds, n);                                                          \
  }
PRECISION_MODE(BiquadFractMode0)
PRECISION_MODE(BiquadFractMode1)
PRECISION_MODE(BiquadFractMode2)
PRECISION_MODE(BiquadFractMode3)

QW_EXPORT void qwk_Fir(const F* in, I is, F* out, I os, const F* taps, F* history, I n, I numTaps) {
  Fir(in, is, out, os, taps, history, n, numTaps);
}
// Unlike Fir, which keeps its past samples in history without an index, this one takes a circular
// buffer and a position by pointer. Both must be kept together from block to block.
QW_EXPORT void qwk_FirFract(const I* in, I is, I* out, I os, const I* taps, I* circ, I n, I numTaps, I* index, I shift) {
  FirFract(in, is, out, os, taps, circ, n, numTaps, index, shift);
}
// The block length is given in outputs, numOut, not in inputs as for Fir.
QW_EXPORT void qwk_FirDecimator(const F* in, I is, F* out, I os, const F* taps, F* circ, I* index, I numOut, I numTaps,
                                I circLen, I factor) {
  FirDecimator(in, is, out, os, taps, circ, index, numOut, numTaps, circLen, factor);
}
QW_EXPORT void qwk_FirDecimatorFract(const I* in, I is, I* out, I os, const I* taps, I* circ, I* index, I numOut,
                                     I numTaps, I circLen, I factor, I shift) {
  FirDecimatorFract(in, is, out, os, taps, circ, index, numOut, numTaps, circLen, factor, shift);
}
// Takes a channel count instead of strides, and circLen before circ. The fixed-point version below
// has strides and puts circLen after index, so the two argument lists are not interchangeable.
QW_EXPORT void qwk_FirInterpolator(const F* in, I channels, F* out, const F* taps, I circLen, F* circ, I* index,
                                   I frames, I factor, I tapsPerPhase) {
  FirInterpolator(in, channels, out, taps, circLen, circ, index, frames, factor, tapsPerPhase);
}
QW_EXPORT void qwk_FirInterpolatorFract(const I* in, I is, I* out, I os, const I* taps, I* circ, I* index, I circLen,
                                        I numIn, I factor, I tapsPerPhase, I shift) {
  FirInterpolatorFract(in, is, out, os, taps, circ, index, circLen, numIn, factor, tapsPerPhase, shift);
}
// lengths and indices are arrays; only indices is writable, so the positions can be carried over
// to the next call.
QW_EXPORT void qwk_FirSampleMultiChannel(const F* in, F* out, F* circ, const F* taps, const I* lengths, I* indices,
                                         I bins) {
  FirSampleMultiChannel(in, out, circ, taps, lengths, indices, bins);
}
// The write and read positions are separate pointers, and their distance sets the delay, so both
// must be carried over together.
QW_EXPORT void qwk_AllpassDelay16(int16_t* delay, I len, I* w, I* r, F g, const F* in, F* out, F* delayed, I n) {
  AllpassDelay16(delay, len, w, r, g, in, out, delayed, n);
}
// The gain moves behind the signal arrays here and is joined by gShift, whereas the float version
// takes g before in.
QW_EXPORT void qwk_AllpassDelay16Fract(int16_t* delay, I len, I* w, I* r, const I* in, I* out, I* delayed, I g,
                                       I gShift, I n) {
  AllpassDelay16Fract(delay, len, w, r, in, out, delayed, g, gShift, n);
}
