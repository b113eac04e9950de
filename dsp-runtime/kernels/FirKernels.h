#pragma once
// FIR filters over float and fract32 vectors: a block FIR with a linear history, a circular FIR,
// polyphase decimators and interpolators, a per-bin FIR across frequency-domain frames, the
// normalised LMS adaptive filter and a Schroeder allpass with 16-bit delay memory.
//
// Every buffer, index word and energy word belongs to the calling module, which stores what the
// kernels write back for the next block. Circular kernels never touch memory outside the
// caller's buffers: index words outside [0, length) are brought into range once per call and a
// length below 1 does nothing. Fract32 post-shifts: the 64-bit sum is shifted left by s >= 1 or
// right by -s, then saturated. Counts of 0 or less write nothing.

#include <cstdint>

namespace velmora::dsp {

// history holds numTaps - 1 past samples and room for n more; taps[numTaps - 1] meets the newest
// sample. The last numTaps - 1 samples move to the front after the block.
void Fir(const float* in, int32_t inStride, float* out, int32_t outStride, const float* taps, float* history,
         int32_t n, int32_t numTaps);
// circ holds numTaps words; *index is the next write position; taps[0] meets the newest sample.
void FirFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* taps,
              int32_t* circ, int32_t n, int32_t numTaps, int32_t* index, int32_t shift);

// One output per factor inputs: y = sum taps[j] x circ[f - j], f the first sample of the group.
// circLen >= numTaps + factor - 1.
void FirDecimator(const float* in, int32_t inStride, float* out, int32_t outStride, const float* taps, float* circ,
                  int32_t* index, int32_t numOut, int32_t numTaps, int32_t circLen, int32_t factor);
// The same in fract32; modules use circLen = numTaps + factor - 1 exactly.
void FirDecimatorFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* taps,
                       int32_t* circ, int32_t* index, int32_t numOut, int32_t numTaps, int32_t circLen,
                       int32_t factor, int32_t shift);

// Interleaved frames of every channel; factor output frames per input frame, phase 0 first.
// Taps are phase-interleaved (phase p, tap l at taps[p + l x factor]); correct results need
// circLen = tapsPerPhase x channels.
void FirInterpolator(const float* in, int32_t channels, float* out, const float* taps, int32_t circLen, float* circ,
                     int32_t* index, int32_t frames, int32_t factor, int32_t tapsPerPhase);
// One channel: factor outputs per input sample.
void FirInterpolatorFract(const int32_t* in, int32_t inStride, int32_t* out, int32_t outStride, const int32_t* taps,
                          int32_t* circ, int32_t* index, int32_t circLen, int32_t numIn, int32_t factor,
                          int32_t tapsPerPhase, int32_t shift);

// A FIR per frequency bin along successive frames. The frame holds bins values: bin 0 real at
// in[0], bins 1 .. bins - 2 complex at in[2k], in[2k + 1], the last bin real at in[2 (bins - 1)].
// Bin k has lengths[k] taps; histories and taps follow one another in bin order (a complex bin
// takes 2 x lengths[k] words of each: real parts, then imaginary parts).
void FirSampleMultiChannel(const float* in, float* out, float* circ, const float* taps, const int32_t* lengths,
                           int32_t* indices, int32_t bins);

// Normalised LMS: circ holds the last numTaps inputs, *index the oldest; coeffs[0] meets the
// newest sample. step = e x mu / (energy + 0.001), coefficient updates fused.
void NlmsFilter(const float* desired, const float* x, float* yOut, float* errOut, float mu, float* coeffs,
                float* circ, int32_t* index, int32_t n, int32_t numTaps);
// The fract32 form over a linear history (numTaps - 1 + n words); coeffs[numTaps - 1] meets the
// newest sample. Output and error wrap; energy and leaving carry the running window energy.
void NlmsFilterFract(const int32_t* x, const int32_t* desired, int32_t* yOut, int32_t* errOut, int32_t* history,
                     int32_t* coeffs, int32_t* energy, int32_t* leaving, int32_t n, int32_t stride, int32_t numTaps,
                     int32_t mu, int32_t shift);

// Schroeder allpass y = -g x + x[n - D] + g y[n - D] with Q15 delay memory; the delay D is
// (write - read) mod len. delayedOut gets the delay line's output; out is written after it.
void AllpassDelay16(int16_t* delay16, int32_t len, int32_t* writeIndex, int32_t* readIndex, float g, const float* in,
                    float* out, float* delayedOut, int32_t n);
void AllpassDelay16Fract(int16_t* delay16, int32_t len, int32_t* writeIndex, int32_t* readIndex, const int32_t* in,
                         int32_t* out, int32_t* delayedOut, int32_t g, int32_t gShift, int32_t n);

}  // namespace velmora::dsp
