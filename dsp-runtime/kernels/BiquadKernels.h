#pragma once
// Float second-order sections: direct form II (one, two and four interleaved channels, and
// cascades), direct form I with a first-order shortcut, and the coupled state-space form.
//
// A section is five floats {b0, b1, b2, a1, a2} of H(z) = (b0 + b1 z^-1 + b2 z^-2) /
// (1 + a1 z^-1 + a2 z^-2); a cascade is numSections consecutive sections. Coupled sections
// {k0 .. k4} come from BiquadToCoupledForm. State words belong to the caller; zeros are a
// filter at rest. Multichannel state is channel-major: channel c, section i starts at word
// 2 x (c x numSections + i). Strides count elements; in and out may be the same buffer, and
// later sections of a cascade work in place in out. n <= 0 (or numSections <= 0) writes
// nothing and leaves the state alone. Only BiquadDf1 fuses multiply-adds; the other forms
// round every product and sum in a fixed order, so the multichannel forms equal the
// single-channel kernel on each channel bit for bit.

#include <cstdint>

namespace velmora::dsp {

// State {w1, w2}.
void Biquad(const float* in, int32_t inStride, float* out, int32_t outStride, const float* section, float* state,
            int32_t n);
// Channels in[k x stride] and in[k x stride + 1], one section; state {ch0 w1, ch0 w2, ch1 w1, ch1 w2}.
void BiquadPairNeon(const float* in, int32_t stride, float* out, int32_t outStride, const float* section,
                    float* state, int32_t n);
// Four adjacent channels, one section; state: two words per channel in channel order.
void BiquadQuadNeon(const float* in, int32_t stride, float* out, int32_t outStride, const float* section,
                    float* state, int32_t n);

void BiquadCascade(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                   float* state, int32_t numSections, int32_t n);
void BiquadCascade2Ch(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                      float* state, int32_t numSections, int32_t n);
void BiquadCascade4Ch(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                      float* state, int32_t numSections, int32_t n);
// Up to BIQUAD_LANES_MAX adjacent channels through one cascade of shared sections, frame by
// frame through every section: the channels share vector lanes and the sections' recursions
// overlap, where a pass per section waits on every sample of its own recursion. Channel-major
// state as BiquadCascade4Ch; bit for bit the mono kernel per channel. More channels or
// sections than the limits answer false and leave everything as it was.
inline constexpr int32_t BIQUAD_LANES_MAX = 8, BIQUAD_LANES_MAX_SECTIONS = 16;
bool BiquadCascadeLanes(const float* in, int32_t inStride, float* out, int32_t outStride, const float* sections,
                        float* state, int32_t numSections, int32_t channels, int32_t n);
// Channel 0 runs sectionsA, channel 1 sectionsB (state + 2 x numSections).
void BiquadCascade2ChSeparate(const float* in, int32_t inStride, float* out, int32_t outStride,
                              const float* sectionsA, const float* sectionsB, float* state, int32_t numSections,
                              int32_t n);

// Direct form I, state {x1, x2, y1, y2}, fused. With b2 = a2 = 0 the first-order path leaves x2
// and y2 as they were.
void BiquadDf1(const float* in, int32_t inStride, float* out, int32_t outStride, const float* section,
               float* state, int32_t n);

// Coupled form, state {s1, s2}.
void BiquadCoupled(const float* in, int32_t inStride, float* out, int32_t outStride, const float* coupled,
                   float* state, int32_t n);
// Two adjacent channels; state {ch0 s1, ch1 s1, ch0 s2, ch1 s2}.
void BiquadCoupled4(const float* in, int32_t stride, float* out, int32_t outStride, const float* coupled,
                    float* state, int32_t n);
void BiquadCoupledCascade(const float* in, int32_t inStride, float* out, int32_t outStride, const float* coupled,
                          float* state, int32_t numSections, int32_t n);
// Two adjacent channels, channel-major state. Later sections read out with inStride.
void BiquadCoupled4Cascade(const float* in, int32_t inStride, float* out, int32_t outStride, const float* coupled,
                           float* state, int32_t numSections, int32_t n);

}  // namespace velmora::dsp
