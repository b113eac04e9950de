// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/FirKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp-runtime/kernels/ArithmeticKernels.h"
#include "dsp-runtime/kernels/Fract32.h"

namespace velmora::dsp {

namespace {

// An index word brought into [0, length) (length >= 1).
int32_t inRange(int32_t index, int32_t length) {
  const int32_t r = index % length;
  return r < 0 ? r + length : r;
}

int32_t wrapForward(int32_t i, int32_t length) { return i + 1 == length ? 0 : i + 1; }
int32_t wrapBack(int32_t i, int32_t length) { return i == 0 ? length - 1 : i - 1; }

// Q31 product with its upper clamp, widened for summing.
int64_t q31(int32_t c, int32_t v) { return Q31Mul(c, v); }

int32_t postShiftSaturate(int64_t acc, int32_t shift) { return SaturateFract32(ShiftClamped64(acc, shift)); }

// Wrapping 64-bit sums: sums of many full-scale products may pass 2^63, and the kernels that keep
// them keep only low bits.
int64_t wrapAdd64(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

}  // namespace

void Fir(const float* in, int32_t inStride, float* out, int32_t outStride, const float* taps, float* history,
         int32_t n, int32_t numTaps) {
  if (n <= 0 || numTaps < 1) return;
  float* fresh = history + (numTaps - 1);
  for (int32_t k = 0; k < n; ++k) fresh[k] = in[int64_t(k) * inStride];
  // Eight outputs per pass, taps in order: the lanes vectorise and every output sums alike.
  constexpr int32_t LANES = 8;
  int32_t k = 0;
  for (; k + LANES <= n; k += LANES) {
    float acc[LANES] = {};
    for (int32_t j = 0; j < numTaps; ++j) {
      const float t = taps[j];
      const float* x = history + k + j;
      for (int32_t q = 0; q < LANES; ++q) acc[q] = acc[q] + t * x[q];
    }
    for (int32_t q = 0; q < LANES; ++q) out[int64_t(k + q) * outStride] = acc[q];
  }
  for (; k < n; ++k) {
    float acc = 0.0f;
    for (int32_t j = 0; j < numTaps; ++j) acc = acc + taps[j] * history[k + j];
    out[int64_t(k) * outStride] = acc;
  }
  std::memmove(history, history + n, sizeof(float) * size_t(numTaps - 1));
}

void FirFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* taps,
              int32_t* circ, int32_t n, int32_t numTaps, int32_t* index, int32_t shift) {
  if (n <= 0 || numTaps < 1) return;
  int32_t idx = inRange(*index, numTaps);
  for (int32_t k = 0; k < n; ++k) {
    circ[idx] = in[int64_t(k) * inStride];
    idx = wrapForward(idx, numTaps);
    // circ[idx] is the oldest sample: it meets taps[numTaps - 1], the newest meets taps[0].
    int64_t acc = 0;
    const int32_t head = numTaps - idx;
    for (int32_t j = 0; j < head; ++j) acc += q31(circ[idx + j], taps[numTaps - 1 - j]);
    for (int32_t j = head; j < numTaps; ++j) acc += q31(circ[j - head], taps[numTaps - 1 - j]);
    out[int64_t(k) * outStride] = postShiftSaturate(acc, shift);
  }
  *index = idx;
}

namespace {

// Writes factor samples from w on; returns the position of the first.
template <typename T>
int32_t writeGroup(const T* in, int32_t inStride, T* circ, int32_t circLen, int32_t& w, int32_t factor) {
  const int32_t first = w;
  for (int32_t i = 0; i < factor; ++i) {
    circ[w] = in[int64_t(i) * inStride];
    w = wrapForward(w, circLen);
  }
  return first;
}

// Sums term(taps[j], circ[(f - j) mod circLen]) over j < numTaps in runs without a wrap test.
template <typename Acc, typename T, typename Tap, typename Term>
Acc dotBackward(const Tap* taps, const T* circ, int32_t f, int32_t numTaps, int32_t circLen, Term term) {
  Acc acc = 0;
  int32_t j = 0, r = f;
  while (j < numTaps) {
    const int32_t run = std::min(numTaps - j, r + 1);
    const T* x = circ + r;
    for (int32_t i = 0; i < run; ++i) acc = acc + term(taps[j + i], x[-i]);
    j += run;
    r = circLen - 1;
  }
  return acc;
}

}  // namespace

void FirDecimator(const float* in, int32_t inStride, float* out, int32_t outStride, const float* taps, float* circ,
                  int32_t* index, int32_t numOut, int32_t numTaps, int32_t circLen, int32_t factor) {
  if (numOut <= 0 || circLen < 1 || factor < 1 || numTaps < 1) return;
  int32_t w = inRange(*index, circLen);
  int32_t m = 0;
  if (numTaps == 1 && circLen >= factor) {
    // One tap reads only the first sample of its own group: the groups go straight through, and
    // only the last ones, which leave the circle as it ends, are written into it.
    const int32_t through = numOut - std::min(numOut, (circLen + factor - 1) / factor);
    for (; m < through; ++m) out[int64_t(m) * outStride] = taps[0] * in[int64_t(m) * factor * inStride];
    w = inRange(int32_t((int64_t(w) + int64_t(through) * factor) % circLen), circLen);
  }
  for (; m < numOut; ++m) {
    const int32_t f = writeGroup(in + int64_t(m) * factor * inStride, inStride, circ, circLen, w, factor);
    out[int64_t(m) * outStride] =
        dotBackward<float>(taps, circ, f, numTaps, circLen, [](float t, float x) { return t * x; });
  }
  *index = w;
}

void FirDecimatorFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* taps,
                       int32_t* circ, int32_t* index, int32_t numOut, int32_t numTaps, int32_t circLen,
                       int32_t factor, int32_t shift) {
  if (numOut <= 0 || circLen < 1 || factor < 1 || numTaps < 1) return;
  int32_t w = inRange(*index, circLen);
  for (int32_t m = 0; m < numOut; ++m) {
    const int32_t f = writeGroup(in + int64_t(m) * factor * inStride, inStride, circ, circLen, w, factor);
    const int64_t acc = dotBackward<int64_t>(taps, circ, f, numTaps, circLen, q31);
    out[int64_t(m) * outStride] = postShiftSaturate(acc, shift);
    // f - numTaps + 1, which is f + factor when circLen = numTaps + factor - 1.
    w = inRange(int32_t((int64_t(f) - numTaps + 1) % circLen), circLen);
  }
  *index = w;
}

void FirInterpolator(const float* in, int32_t channels, float* out, const float* taps, int32_t circLen, float* circ,
                     int32_t* index, int32_t frames, int32_t factor, int32_t tapsPerPhase) {
  if (frames <= 0 || channels < 1 || circLen < 1 || factor < 1 || tapsPerPhase < 1) return;
  int32_t w = inRange(*index, circLen);
  int32_t frame = 0;
  if (tapsPerPhase == 1 && circLen >= channels) {
    // One tap per phase reads only the newest frame: the frames go straight through, and only
    // the last ones, which leave the circle as it ends, are written into it.
    const int32_t through = frames - std::min(frames, (circLen + channels - 1) / channels);
    for (; frame < through; ++frame) {
      const float* x = in + int64_t(frame) * channels;
      for (int32_t phase = 0; phase < factor; ++phase) {
        float* y = out + (int64_t(frame) * factor + phase) * channels;
        for (int32_t c = 0; c < channels; ++c) y[c] = 0.0f + taps[phase] * x[c];
      }
    }
    w = inRange(int32_t((int64_t(w) + int64_t(through) * channels) % circLen), circLen);
  }
  // One frame back in the circle: r - channels taken into [0, circLen) by one test, no division.
  const int32_t back = channels % circLen;
  for (; frame < frames; ++frame) {
    // The frame lands without wrapping when circLen is a multiple of channels; any other length
    // wraps here instead of running past the buffer.
    for (int32_t c = 0, p = w; c < channels; ++c, p = wrapForward(p, circLen))
      circ[p] = in[int64_t(frame) * channels + c];
    for (int32_t phase = 0; phase < factor; ++phase) {
      float* y = out + (int64_t(frame) * factor + phase) * channels;
      int32_t start = w;
      for (int32_t c = 0; c < channels; ++c) {
        float acc = 0.0f;
        int32_t r = start;
        for (int32_t l = 0; l < tapsPerPhase; ++l) {
          acc = acc + taps[phase + l * factor] * circ[r];
          r = r >= back ? r - back : r - back + circLen;
        }
        y[c] = acc;
        start = wrapForward(start, circLen);
      }
    }
    w = inRange(int32_t((int64_t(w) + channels) % circLen), circLen);
  }
  *index = w;
}

void FirInterpolatorFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* taps,
                          int32_t* circ, int32_t* index, int32_t circLen, int32_t numIn, int32_t factor,
                          int32_t tapsPerPhase, int32_t shift) {
  if (numIn <= 0 || circLen < 1 || factor < 1 || tapsPerPhase < 1) return;
  int32_t idx = inRange(*index, circLen);
  for (int32_t k = 0; k < numIn; ++k) {
    circ[idx] = in[int64_t(k) * inStride];
    for (int32_t phase = 0; phase < factor; ++phase) {
      int64_t acc = 0;
      int32_t r = idx;
      for (int32_t j = 0; j < tapsPerPhase; ++j) {
        acc += q31(circ[r], taps[phase + j * factor]);
        r = wrapBack(r, circLen);
      }
      out[(int64_t(k) * factor + phase) * outStride] = postShiftSaturate(acc, shift);
    }
    idx = wrapForward(idx, circLen);
  }
  *index = idx;
}

void FirSampleMultiChannel(const float* in, float* out, float* circ, const float* taps, const int32_t* lengths,
                           int32_t* indices, int32_t bins) {
  for (int32_t k = 0; k < bins; ++k) {
    const int32_t len = lengths[k];
    const bool complex = k > 0 && k < bins - 1;
    const int32_t words = complex ? 2 * len : len;
    if (len < 1) continue;
    int32_t idx = inRange(indices[k], len);
    float* hr = circ;
    float* hi = circ + len;
    const float* tr = taps;
    const float* ti = taps + len;
    hr[idx] = in[2 * k];
    if (complex) hi[idx] = in[2 * k + 1];
    idx = wrapBack(idx, len);
    float yr = 0.0f, yi = 0.0f;
    // The newest sample first: h[(idx + 1 + i) mod len].
    for (int32_t i = 0, r = wrapForward(idx, len); i < len; ++i, r = wrapForward(r, len)) {
      if (complex) {
        yr = yr + tr[i] * hr[r] - ti[i] * hi[r];
        yi = yi + tr[i] * hi[r] + ti[i] * hr[r];
      } else {
        yr = yr + tr[i] * hr[r];
      }
    }
    out[2 * k] = yr;
    if (complex) out[2 * k + 1] = yi;
    indices[k] = idx;
    circ += words;
    taps += words;
  }
}

void NlmsFilter(const float* desired, const float* x, float* yOut, float* errOut, float mu, float* coeffs,
                float* circ, int32_t* index, int32_t n, int32_t numTaps) {
  if (n <= 0 || numTaps < 1) return;
  int32_t idx = inRange(*index, numTaps);
  float energy = 0.0f;
  for (int32_t k = 0; k < numTaps; ++k) energy = energy + circ[k] * circ[k];
  for (int32_t i = 0; i < n; ++i) {
    const float old = circ[idx];
    circ[idx] = x[i];
    energy = std::fma(-old, old, std::fma(x[i], x[i], energy));
    idx = wrapForward(idx, numTaps);
    // circ[idx - 1] is the newest sample and meets coeffs[0]; walking back reaches the oldest.
    float y = 0.0f;
    for (int32_t k = 0, r = wrapBack(idx, numTaps); k < numTaps; ++k, r = wrapBack(r, numTaps))
      y = y + coeffs[k] * circ[r];
    yOut[i] = y;
    const float e = desired[i] - y;
    errOut[i] = e;
    const float step = e * mu / (energy + 0.001f);
    for (int32_t k = numTaps - 1, r = idx; k >= 0; --k, r = wrapForward(r, numTaps))
      coeffs[k] = std::fma(circ[r], step, coeffs[k]);
  }
  *index = idx;
}

void NlmsFilterFract(const int32_t* x, const int32_t* desired, int32_t* yOut, int32_t* errOut, int32_t* history,
                     int32_t* coeffs, int32_t* energy, int32_t* leaving, int32_t n, int32_t stride, int32_t numTaps,
                     int32_t mu, int32_t shift) {
  if (n <= 0 || numTaps < 1) return;
  const int32_t down = std::clamp(31 - shift, 0, 63);
  int32_t e32 = *energy;
  int32_t gone = *leaving;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t xi = x[int64_t(i) * stride];
    history[numTaps - 1 + i] = xi;
    const int32_t* window = history + i;
    const int64_t in2 = int64_t(xi) * xi;
    const int64_t out2 = int64_t(gone) * gone;
    // floor(x^2 / 2^31) - ceil(g^2 / 2^31); the running energy is a 32-bit word.
    e32 = int32_t(uint32_t(e32) + uint32_t(in2 >> 31) - uint32_t(-((-out2) >> 31)));
    int64_t acc = 0;
    for (int32_t k = 0; k < numTaps; ++k) acc = wrapAdd64(acc, int64_t(coeffs[k]) * window[k]);
    const int32_t y = int32_t(uint32_t(uint64_t(acc >> down)));
    yOut[int64_t(i) * stride] = y;
    const int32_t e = int32_t(uint32_t(desired[int64_t(i) * stride]) - uint32_t(y));
    errOut[int64_t(i) * stride] = e;
    // 1 / (E + 256) in Q1.30. The reciprocal kernel takes a normalised word, so the sum is
    // normalised first and the result scaled back (saturating): without it small energies gave
    // arbitrary steps.
    const int64_t denominator = int64_t(e32) + 256;
    int32_t reciprocal = FRACT32_MAX;
    if (denominator > 0 && denominator <= FRACT32_MAX) {
      const int32_t norm = RedundantSignBits(int32_t(denominator));
      int32_t r = 0;
      FractReciprocal(int32_t(denominator) << norm, &r);
      reciprocal = SaturateFract32(ShiftClamped64(r, norm));
    } else if (denominator > FRACT32_MAX) {
      reciprocal = 1;
    }
    const int64_t gain = (int64_t(e) * mu) >> 31;
    const int32_t step = SaturateFract32((gain * reciprocal) >> 31);
    for (int32_t k = 0; k < numTaps; ++k)
      coeffs[k] = SaturateFract32(int64_t(coeffs[k]) + 2 * ((int64_t(window[k]) * step) >> 32));
    gone = window[0];
  }
  *energy = e32;
  *leaving = gone;
  std::memmove(history, history + n, sizeof(int32_t) * size_t(numTaps - 1));
}

void AllpassDelay16(int16_t* delay16, int32_t len, int32_t* writeIndex, int32_t* readIndex, float g, const float* in,
                    float* out, float* delayedOut, int32_t n) {
  if (n <= 0 || len < 1) return;
  int32_t w = inRange(*writeIndex, len), r = inRange(*readIndex, len);
  for (int32_t k = 0; k < n; ++k) {
    const float d = float(delay16[r]) * (1.0f / 32768.0f);
    const float x = in[k];
    delayedOut[k] = d;
    const float v = std::fma(g, d, x);
    out[k] = std::fma(-g, v, d);
    const float scaled = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
    delay16[w] = std::isnan(scaled) ? int16_t(0) : int16_t(std::trunc(scaled + 0.5f));
    w = wrapForward(w, len);
    r = wrapForward(r, len);
  }
  *writeIndex = w;
  *readIndex = r;
}

void AllpassDelay16Fract(int16_t* delay16, int32_t len, int32_t* writeIndex, int32_t* readIndex, const int32_t* in,
                         int32_t* out, int32_t* delayedOut, int32_t g, int32_t gShift, int32_t n) {
  if (n <= 0 || len < 1) return;
  int32_t w = inRange(*writeIndex, len), r = inRange(*readIndex, len);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t d = int32_t(uint32_t(uint16_t(delay16[r])) << 16);
    const int32_t x = in[k];
    delayedOut[k] = d;
    const int32_t v = SaturateFract32(int64_t(x) + PostShift(Q31Mul(g, d), gShift));
    out[k] = SaturateFract32(int64_t(d) - PostShift(Q31Mul(g, v), gShift));
    delay16[w] = int16_t(SaturateFract32(int64_t(v) + 0x8000) >> 16);
    w = wrapForward(w, len);
    r = wrapForward(r, len);
  }
  *writeIndex = w;
  *readIndex = r;
}

}  // namespace velmora::dsp
