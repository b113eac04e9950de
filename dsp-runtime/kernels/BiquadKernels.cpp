// Built with -ffp-contract=off: the only fused operations are the explicit std::fma calls.
#include "dsp-runtime/kernels/BiquadKernels.h"

#include <array>
#include <cmath>

namespace velmora::dsp {

namespace {

// Where one lane of a multichannel call finds its coefficients and its two state words.
template <int Lanes>
struct LaneSet {
  std::array<const float*, Lanes> coeffs;
  std::array<float*, Lanes> first;   // w1 or s1
  std::array<float*, Lanes> second;  // w2 or s2
};

// Direct form II, rearranged so that the output does not wait for the new w:
// w = x + (-a2) w2 + (-a1) w1, y = b0 x + c2 w2 + c1 w1 with c1 = b1 - b0 a1, c2 = b2 - b0 a2.
// Lanes are channel l = in[k x inStride + l]; every lane rounds exactly like the one-lane form.
template <int Lanes>
void directForm2(const float* in, int32_t inStride, float* out, int32_t outStride, const LaneSet<Lanes>& lanes,
                 int32_t n) {
  if (n <= 0) return;
  float b0[Lanes], ma1[Lanes], ma2[Lanes], c1[Lanes], c2[Lanes], w1[Lanes], w2[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    const float* s = lanes.coeffs[l];
    b0[l] = s[0];
    ma1[l] = s[3] * -1.0f;
    ma2[l] = s[4] * -1.0f;
    c1[l] = s[1] + s[0] * ma1[l];
    c2[l] = s[2] + s[0] * ma2[l];
    w1[l] = *lanes.first[l];
    w2[l] = *lanes.second[l];
  }
#pragma GCC unroll 8
  for (int32_t k = 0; k < n; ++k) {
    const float* x = in + int64_t(k) * inStride;
    float* y = out + int64_t(k) * outStride;
    for (int l = 0; l < Lanes; ++l) {
      const float xs = x[l];
      const float w = xs + ma2[l] * w2[l] + ma1[l] * w1[l];
      y[l] = b0[l] * xs + c2[l] * w2[l] + c1[l] * w1[l];
      w2[l] = w1[l];
      w1[l] = w;
    }
  }
  for (int l = 0; l < Lanes; ++l) {
    *lanes.first[l] = w1[l];
    *lanes.second[l] = w2[l];
  }
}

// State-space form with equal diagonal: y = k3 x + s1, s1' = k4 x + k1 s1 + s2,
// s2' = k0 x + k2 s1 + k1 s2.
template <int Lanes>
void coupledForm(const float* in, int32_t inStride, float* out, int32_t outStride, const LaneSet<Lanes>& lanes,
                 int32_t n) {
  if (n <= 0) return;
  float k0[Lanes], k1[Lanes], k2[Lanes], k3[Lanes], k4[Lanes], s1[Lanes], s2[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    const float* k = lanes.coeffs[l];
    k0[l] = k[0];
    k1[l] = k[1];
    k2[l] = k[2];
    k3[l] = k[3];
    k4[l] = k[4];
    s1[l] = *lanes.first[l];
    s2[l] = *lanes.second[l];
  }
#pragma GCC unroll 8
  for (int32_t k = 0; k < n; ++k) {
    const float* x = in + int64_t(k) * inStride;
    float* y = out + int64_t(k) * outStride;
    for (int l = 0; l < Lanes; ++l) {
      const float xs = x[l];
      y[l] = k3[l] * xs + s1[l];
      const float next1 = k4[l] * xs + k1[l] * s1[l] + s2[l];
      s2[l] = k0[l] * xs + k2[l] * s1[l] + k1[l] * s2[l];
      s1[l] = next1;
    }
  }
  for (int l = 0; l < Lanes; ++l) {
    *lanes.first[l] = s1[l];
    *lanes.second[l] = s2[l];
  }
}

// Section 0 from in to out, later sections in place in out (read with laterInStride).
template <int Lanes, typename Section, typename LanesOf>
void cascade(Section section, const float* in, int32_t inStride, float* out, int32_t outStride,
             int32_t laterInStride, int32_t numSections, int32_t n, LanesOf lanesOf) {
  if (n <= 0) return;
  for (int32_t i = 0; i < numSections; ++i) {
    const LaneSet<Lanes> lanes = lanesOf(i);
    if (i == 0) {
      section(in, inStride, out, outStride, lanes, n);
    } else {
      section(out, laterInStride, out, outStride, lanes, n);
    }
  }
}

LaneSet<1> single(const float* coeffs, float* state) { return {{coeffs}, {state}, {state + 1}}; }

// Channel-major direct-form-II state of two channels at section i.
LaneSet<2> channelPair(const float* coeffsA, const float* coeffsB, float* state, int32_t numSections, int32_t i) {
  float* ch0 = state + 2 * i;
  float* ch1 = state + 2 * (numSections + i);
  return {{coeffsA + 5 * i, coeffsB + 5 * i}, {ch0, ch1}, {ch0 + 1, ch1 + 1}};
}

}  // namespace

void Biquad(const float* in, int32_t inStride, float* out, int32_t outStride, const float* section, float* state,
            int32_t n) {
  directForm2<1>(in, inStride, out, outStride, single(section, state), n);
}

void BiquadPairNeon(const float* in, int32_t stride, float* out, int32_t outStride, const float* section,
                    float* state, int32_t n) {
  directForm2<2>(in, stride, out, outStride, {{section, section}, {state, state + 2}, {state + 1, state + 3}}, n);
}

void BiquadQuadNeon(const float* in, int32_t stride, float* out, int32_t outStride, const float* section,
                    float* state, int32_t n) {
  const LaneSet<4> lanes{{section, section, section, section},
                         {state, state + 2, state + 4, state + 6},
                         {state + 1, state + 3, state + 5, state + 7}};
  directForm2<4>(in, stride, out, outStride, lanes, n);
}

void BiquadCascade(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                   float* state, int32_t numSections, int32_t n) {
  cascade<1>(directForm2<1>, in, inStride, out, outStride, outStride, numSections, n,
             [&](int32_t i) { return single(sections + 5 * i, state + 2 * i); });
}

void BiquadCascade2ChSeparate(const float* in, int32_t inStride, float* out, int32_t outStride,
                              const float* sectionsA, const float* sectionsB, float* state, int32_t numSections,
                              int32_t n) {
  cascade<2>(directForm2<2>, in, inStride, out, outStride, outStride, numSections, n,
             [&](int32_t i) { return channelPair(sectionsA, sectionsB, state, numSections, i); });
}

void BiquadCascade2Ch(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                      float* state, int32_t numSections, int32_t n) {
  BiquadCascade2ChSeparate(in, inStride, out, outStride, sections, sections, state, numSections, n);
}

void BiquadCascade4Ch(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                      float* state, int32_t numSections, int32_t n) {
  BiquadCascade2Ch(in, inStride, out, outStride, sections, state, numSections, n);
  BiquadCascade2Ch(in + 2, inStride, out + 2, outStride, sections, state + 4 * numSections, numSections, n);
}

namespace {

template <int32_t P>
struct LaneVector;
template <>
struct LaneVector<4> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct LaneVector<8> {
  typedef float type __attribute__((vector_size(32)));
};

// C channels in lanes; C known when compiling, so that a frame's lanes stay in registers. The
// lanes run in a whole vector of 4 or 8 (those past the channels on zeros), operated on as one
// value so that each step is one vector operation rather than a lane-by-lane loop.
template <int32_t C>
void cascadeLanes(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                  float* state, int32_t numSections, int32_t n) {
  constexpr int32_t S = BIQUAD_LANES_MAX_SECTIONS, P = C <= 4 ? 4 : 8;
  using V = typename LaneVector<P>::type;
  // The coefficients as directForm2 derives them, one per lane.
  V b0[S], ma1[S], ma2[S], c1[S], c2[S], w1[S], w2[S];
  for (int32_t i = 0; i < numSections; ++i) {
    const float* s = sections + 5 * i;
    const float sma1 = s[3] * -1.0f, sma2 = s[4] * -1.0f;
    b0[i] = V{} + s[0];
    ma1[i] = V{} + sma1;
    ma2[i] = V{} + sma2;
    c1[i] = V{} + (s[1] + s[0] * sma1);
    c2[i] = V{} + (s[2] + s[0] * sma2);
    w1[i] = V{};
    w2[i] = V{};
    for (int32_t l = 0; l < C; ++l) {
      w1[i][l] = state[2 * (numSections * l + i)];
      w2[i][l] = state[2 * (numSections * l + i) + 1];
    }
  }
  for (int32_t k = 0; k < n; ++k) {
    const float* x = in + int64_t(k) * inStride;
    V v = {};
    for (int32_t l = 0; l < C; ++l) v[l] = x[l];
    for (int32_t i = 0; i < numSections; ++i) {
      const V xs = v, p1 = w1[i], p2 = w2[i];
      const V w = xs + ma2[i] * p2 + ma1[i] * p1;
      v = b0[i] * xs + c2[i] * p2 + c1[i] * p1;
      w2[i] = p1;
      w1[i] = w;
    }
    float* y = out + int64_t(k) * outStride;
    for (int32_t l = 0; l < C; ++l) y[l] = v[l];
  }
  for (int32_t i = 0; i < numSections; ++i) {
    for (int32_t l = 0; l < C; ++l) {
      state[2 * (numSections * l + i)] = w1[i][l];
      state[2 * (numSections * l + i) + 1] = w2[i][l];
    }
  }
}

}  // namespace

bool BiquadCascadeLanes(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                        float* state, int32_t numSections, int32_t channels, int32_t n) {
  if (channels < 1 || channels > BIQUAD_LANES_MAX || numSections < 1 || numSections > BIQUAD_LANES_MAX_SECTIONS) {
    return false;
  }
  if (n <= 0) return true;
  using Kernel = void (*)(const float*, int32_t, float*, int32_t, const float*, float*, int32_t, int32_t);
  static constexpr Kernel KERNELS[BIQUAD_LANES_MAX] = {cascadeLanes<1>, cascadeLanes<2>, cascadeLanes<3>,
                                                       cascadeLanes<4>, cascadeLanes<5>, cascadeLanes<6>,
                                                       cascadeLanes<7>, cascadeLanes<8>};
  KERNELS[channels - 1](in, inStride, out, outStride, sections, state, numSections, n);
  return true;
}

void BiquadDf1(const float* in, int32_t inStride, float* out, int32_t outStride, const float* section,
               float* state, int32_t n) {
  if (n <= 0) return;
  const float b0 = section[0], b1 = section[1], b2 = section[2];
  const float ma1 = -section[3], ma2 = -section[4];
  float x1 = state[0], x2 = state[1], y1 = state[2], y2 = state[3];
  if (section[4] == 0.0f && section[2] == 0.0f) {
    for (int32_t k = 0; k < n; ++k) {
      const float x = in[int64_t(k) * inStride];
      const float y = std::fma(b0, x, std::fma(b1, x1, ma1 * y1));
      out[int64_t(k) * outStride] = y;
      x1 = x;
      y1 = y;
    }
  } else {
    for (int32_t k = 0; k < n; ++k) {
      const float x = in[int64_t(k) * inStride];
      float acc = ma2 * y2;
      acc = std::fma(b2, x2, acc);
      acc = std::fma(b1, x1, acc);
      acc = std::fma(ma1, y1, acc);
      const float y = std::fma(b0, x, acc);
      out[int64_t(k) * outStride] = y;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
    }
  }
  state[0] = x1;
  state[1] = x2;
  state[2] = y1;
  state[3] = y2;
}

void BiquadCoupled(const float* in, int32_t inStride, float* out, int32_t outStride, const float* coupled,
                   float* state, int32_t n) {
  coupledForm<1>(in, inStride, out, outStride, single(coupled, state), n);
}

void BiquadCoupled4(const float* in, int32_t stride, float* out, int32_t outStride, const float* coupled,
                    float* state, int32_t n) {
  coupledForm<2>(in, stride, out, outStride, {{coupled, coupled}, {state, state + 1}, {state + 2, state + 3}}, n);
}

void BiquadCoupledCascade(const float* in, int32_t inStride, float* out, int32_t outStride, const float* coupled,
                          float* state, int32_t numSections, int32_t n) {
  cascade<1>(coupledForm<1>, in, inStride, out, outStride, outStride, numSections, n,
             [&](int32_t i) { return single(coupled + 5 * i, state + 2 * i); });
}

void BiquadCoupled4Cascade(const float* in, int32_t inStride, float* out, int32_t outStride, const float* coupled,
                           float* state, int32_t numSections, int32_t n) {
  // Each section's words sit in the channel-major layout; the lanes address them there, which
  // is what copying them through a {ch0 s1, ch1 s1, ch0 s2, ch1 s2} record amounts to.
  cascade<2>(coupledForm<2>, in, inStride, out, outStride, inStride, numSections, n,
             [&](int32_t i) { return channelPair(coupled, coupled, state, numSections, i); });
}

}  // namespace velmora::dsp
