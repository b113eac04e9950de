// The biquad kernels and filter design routines behind C linkage, for the scipy.signal
// reference test (ctypes) and the sosfilt comparison benchmark.
#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FilterDesign.h"

using namespace velmora::dsp;

#define QW_EXPORT extern "C" __attribute__((visibility("default")))

using F = float;
using I = int32_t;

#define SECTION(name) \
  QW_EXPORT void qwk_##name(const F* in, I is, F* out, I os, const F* c, F* st, I n) { name(in, is, out, os, c, st, n); }
#define CASCADE(name)                                                                          \
  QW_EXPORT void qwk_##name(const F* in, I is, F* out, I os, const F* c, F* st, I sections, I n) { \
    name(in, is, out, os, c, st, sections, n);                                                 \
  }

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
  I count = 0;
  for (const PrototypeRecord& record : ButterworthPrototype(variant, order)) {
    for (double c : record) *out++ = c;
    ++count;
  }
  return count;
}
QW_EXPORT void qwk_FractionalDelayTable(F* out) {
  for (const FractionalDelayRow& row : FractionalDelayTable()) {
    for (float tap : row) *out++ = tap;
  }
}
