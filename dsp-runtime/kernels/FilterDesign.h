#pragma once
// Coefficient design for the float sections of BiquadKernels.h. These run when a module's
// parameters are set, never per sample. Sections are {b0, b1, b2, a1, a2} with a0 = 1. No
// routine reports an error: out-of-range inputs give what the formulas give.

#include <array>
#include <cstdint>
#include <span>

namespace velmora::dsp {

inline constexpr int32_t BIQUAD_TYPE_COUNT = 23;  // types 0 .. 22; anything else is the identity

// One section of a host-facing filter type: 0 identity, 1 gain, 2-5 first/second-order
// Butterworth low/high pass, 6-7 allpass, 8-11 shelves, 12 peaking, 13 notch, 14 bandpass,
// 15-16 first-order bilinear low/high pass, 17-20 first-order shelves, 21-22 second-order
// low/high pass. q < 0 is a bandwidth in octaves.
void DesignBiquad(int32_t type, float* out, float sampleRate, float f0, float gainDb, float q);

// Digital Butterworth filters with the cutoff at an eighth of the sample rate, by the bilinear
// transform: variant 0 lowpass, 1 highpass, 2 the allpass of the same denominators; orders
// 1 .. 10, (order + 1) / 2 records {n0, n1, n2, d1, d2}, the first-order record first, then the
// pole pairs from the smallest radius; the overall gain in the first record. Values are
// rounded to float.
inline constexpr int32_t PROTOTYPE_MAX_ORDER = 10;
using PrototypeRecord = std::array<double, 5>;
std::span<const PrototypeRecord> ButterworthPrototype(int32_t variant, int32_t order);

// The prototype moved to cutoff (lowpass-to-lowpass substitution); writes (order + 1) / 2
// sections. Orders outside 1 .. 10 or variants outside 0 .. 2 write nothing.
void DesignFromPrototype(int32_t order, int32_t variant, float* out, float cutoff, float sampleRate);

// One-pole lowpass of time constant tauUs, or (inverse != 0) the FIR that undoes it.
void DesignFirstOrderFromTau(int32_t inverse, float* out, float tauUs, float sampleRate);

// An order-N Butterworth band equaliser: gainDb between f1 and f2, half of it (in dB) at f1 and
// f2, 0 dB far outside. Writes N / 2 sections; for N not a multiple of 4 the sections it does
// not design are the identity.
void DesignHighOrderSections(int32_t order, float* out, float f1, float f2, float gainDb, float sampleRate);

// {b0, b1, b2, a1, a2} to the coupled form {k0 .. k4}; in may equal out.
void BiquadToCoupledForm(const float* in, float* out);

// Lowpass interpolators for fractional delays of (r - 1) / 32 sample: row r is a Kaiser-windowed
// sinc centred on tap 20 + (r - 1) / 32, with first and last taps 0.
inline constexpr int32_t FRACTIONAL_DELAY_ROWS = 35;
inline constexpr int32_t FRACTIONAL_DELAY_TAPS = 42;
using FractionalDelayRow = std::array<float, FRACTIONAL_DELAY_TAPS>;
const std::array<FractionalDelayRow, FRACTIONAL_DELAY_ROWS>& FractionalDelayTable();

// 42 taps delaying by 20 + fraction samples (0 <= fraction < 1): cubic Lagrange across rows.
void DesignFractionalDelayTaps(float* taps, float fraction);

}  // namespace velmora::dsp
