#pragma once
// Static curves evaluated per sample: polynomials, piecewise polynomials on breakpoints and
// soft clippers. The curve data belong to the calling module; the kernels only evaluate.
//
// Polynomial coefficients come highest power first. A piecewise curve of S segments has S + 1
// breakpoints stored as (x, y) pairs, x ascending; segment k is evaluated in dx = x - x[k]:
//   PiecewiseCubic, PiecewiseFract: (c0, c1, c2, c3) per segment, ((c0 dx + c1) dx + c2) dx + c3
//   PiecewiseHermite: (a, b, d) per segment, ((a dx + b) dx + d) dx + y[k]
// Inputs at or beyond the end breakpoints give exactly y[0] or y[S]; otherwise the segment is
// the count of interior breakpoints strictly below x. Counts of 0 or less write nothing.

#include <cstdint>

namespace velmora::dsp {

// Horner with one fused multiply-add per step; N = 1 gives c[0], N <= 0 gives 0.
void VecPolynomial(const float* src, int32_t srcStride, float* dst, int32_t dstStride, int32_t N,
                   const float* coeffs, int32_t n);
// Fract32 polynomial: each term saturated, their sum in 64 bits, shifted left by shift (right
// by -shift) and saturated. N <= 0 gives 0.
void VecPolynomialFract(const int32_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t N,
                        const int32_t* coeffs, int32_t shift, int32_t n);

void PiecewiseCubic(const float* src, const float* points, int32_t S, const float* coeffs, float* dst, int32_t n);
void PiecewiseHermite(const float* src, const float* points, int32_t S, const float* coeffs, float* dst, int32_t n);
// Fract32 form in half-scale steps. The result leaves as the saturated Q1.31 value shifted left
// by 8 without saturation, and a result saturated at the negative limit becomes 0: the host
// scales the curve data for this.
void PiecewiseFract(const int32_t* src, const int32_t* points, int32_t S, const int32_t* coeffs, int32_t* dst,
                    int32_t n);

// |x| < knee passes; beyond it knee + (|x| - knee) / (|x| + limit - 2 knee) x (limit - knee),
// with the sign of x: slope 1 at the knee, tending to limit.
void VecSoftClip(const float* src, float* dst, int32_t n, float knee, float limit);
// The same curve in fract32, for limit <= 2 knee: its denominator |x| + limit - 2 knee is a
// fract32 value and saturates below 1.
void VecSoftClipFract(const int32_t* src, int32_t knee, int32_t limit, int32_t* dst, int32_t n);

}  // namespace velmora::dsp
