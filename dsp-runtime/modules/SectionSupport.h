#pragma once
// What the filter-section families share (host-written, designed, equaliser and high-order
// sections): the five-word section record, the block views and preparation of a section class,
// the channel grouping of the float kernels, the glides and the fract32 scaling.
//
// Audio input and output are one wire each of the same shape, channels interleaved; control
// inputs, where a class has them, come before the audio input. A cascade's stage count is fixed
// at construction by the arrays it sizes: a count written later beyond them refuses the block
// (and is written back by the classes with a set function).

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>

#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FixedBiquadKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleSupport.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules::sections {

inline constexpr uint32_t SECTION_WORDS = 5;

// The audio input: the last one (control inputs, where a class has them, come first).
inline const WireBuffer& audioOf(const ModuleCall& call) { return call.in(call.inputs() - 1); }

// Samples, channels and samples per channel of this block (the output has the input's shape).
template <typename T>
struct SampleBlock {
  const T* in;
  T* out;
  int32_t channels;
  int32_t frames;

  static SampleBlock of(const ModuleCall& call) {
    const WireBuffer& audio = audioOf(call);
    return {reinterpret_cast<const T*>(audio.data), reinterpret_cast<T*>(call.out(0).data), int32_t(audio.channels),
            int32_t(audio.blockSize)};
  }
};
using Block = SampleBlock<float>;
using FractBlock = SampleBlock<int32_t>;

// Control inputs of a class: none, or those whose bits (0 frequency, 1 gain, 2 Q) are set in
// the flags word.
inline constexpr uint32_t NO_CONTROLS = UINT32_MAX;
inline constexpr uint32_t ONE_CONTROL = UINT32_MAX - 1;  // a class with one fixed control input
inline constexpr uint32_t CONTROL_BITS = 3;
inline uint32_t controlInputs(const ModuleCall& call, uint32_t flagsWord) {
  if (flagsWord == NO_CONTROLS || flagsWord == ONE_CONTROL) return flagsWord == ONE_CONTROL ? 1 : 0;
  return uint32_t(std::popcount(call.word(flagsWord) & ((1u << CONTROL_BITS) - 1)));
}

inline int32_t prepareSameShape(const ModuleCall& call, uint32_t flagsWord) {
  const uint32_t controls = controlInputs(call, flagsWord);
  if (call.inputs() != controls + 1 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  for (uint32_t k = 0; k < controls; ++k) {
    if (call.in(k).words() == 0) return DSP_OUT_OF_RANGE;
  }
  const WireBuffer& in = audioOf(call);
  const WireBuffer& out = call.out(0);
  return in.channels == out.channels && in.blockSize == out.blockSize && in.channels > 0 ? DSP_OK
                                                                                          : DSP_OUT_OF_RANGE;
}

// Array sizes of prepareArrays: a count of words, with PER_CHANNEL that many per channel, with
// PER_FRAME that many per frame, with PER_STAGE that many per stage of word 0 (the stage count
// the arrays are sized for).
inline constexpr uint32_t PER_CHANNEL = 1u << 31;
inline constexpr uint32_t PER_STAGE = 1u << 30;
inline constexpr uint32_t PER_FRAME = 1u << 29;

// Checks the pins and takes the private arrays in order; PER_STAGE counts the stages in
// stageWord.
inline int32_t prepareSized(const ModuleCall& call, uint32_t flagsWord, uint32_t stageWord,
                     std::initializer_list<uint32_t> sizes) {
  if (int32_t status = prepareSameShape(call, flagsWord); status != DSP_OK) return status;
  uint32_t index = 0;
  for (uint32_t size : sizes) {
    const uint64_t channels = size & PER_CHANNEL ? audioOf(call).channels : 1;
    const uint64_t frames = size & PER_FRAME ? audioOf(call).blockSize : 1;
    const uint64_t stages = size & PER_STAGE ? call.word(stageWord) : 1;
    const uint64_t words = (size & ~(PER_CHANNEL | PER_STAGE | PER_FRAME)) * channels * frames * stages;
    if (int32_t status = AllocatePrivateArray(call, index++, words, ARRAY_PREFERENCE); status != DSP_OK) {
      return status;
    }
  }
  return DSP_OK;
}

template <uint32_t FlagsWord, uint32_t... Sizes>
inline int32_t prepareControlled(const ModuleCall& call) {
  return prepareSized(call, FlagsWord, 0, {Sizes...});
}
template <uint32_t... Sizes>
inline int32_t prepareArrays(const ModuleCall& call) {
  return prepareSized(call, NO_CONTROLS, 0, {Sizes...});
}
template <uint32_t StageWord, uint32_t... Sizes>
inline int32_t prepareStaged(const ModuleCall& call) {
  return prepareSized(call, NO_CONTROLS, StageWord, {Sizes...});
}

// A stage count beyond the arrays it sized refuses the block: the arrays are asked for with
// the count in the word, and ModuleCall hands out none larger than allocated.

// Writes the largest stage count the arrays allow back over a larger stage word.
inline int32_t checkStages(const ModuleCall& call, uint32_t sectionArray, uint32_t wordsPerStage, uint32_t stageWord = 0) {
  const uint32_t made = uint32_t(call.allocated(sectionArray) / wordsPerStage);
  if (call.word(stageWord) <= made) return DSP_OK;
  call.word(stageWord) = made;
  return DSP_OUT_OF_RANGE;
}

// Groups of four channels, then a pair, then a single channel; state 2c for channel c.
inline void runGrouped(const Block& b, const float* section, float* state) {
  const int32_t c = b.channels;
  int32_t ch = 0;
  for (; ch + 4 <= c; ch += 4) BiquadQuadNeon(b.in + ch, c, b.out + ch, c, section, state + 2 * ch, b.frames);
  if (ch + 2 <= c) {
    BiquadPairNeon(b.in + ch, c, b.out + ch, c, section, state + 2 * ch, b.frames);
    ch += 2;
  }
  if (ch < c) Biquad(b.in + ch, c, b.out + ch, c, section, state + 2 * ch, b.frames);
}

// Pairs of channels, then a last odd one, for the float-wire kernels below.
template <typename Pair, typename Single>
inline void runPairs(const Block& b, Pair pair, Single single) {
  int32_t ch = 0;
  for (; ch + 2 <= b.channels; ch += 2) pair(ch);
  if (ch < b.channels) single(ch);
}

// The per-block glide coefficient from the smoothing time (ms) in timeWord, at the audio
// wire's block rate; a complex wire's block holds half as many points.
inline void writeGlideCoefficient(const ModuleCall& call, uint32_t timeWord, uint32_t coefficientWord, bool fract = false,
                           bool pointsOfComplex = false) {
  const WireBuffer& audio = audioOf(call);
  const uint32_t samples = pointsOfComplex && audio.complex ? audio.blockSize / 2 : audio.blockSize;
  WriteTimeCoefficient(call, coefficientWord, int32_t(samples), call.floatWord(timeWord), audio, fract);
}

// current = (1 - c) current + c target, one fused step per word.
inline void glide(float* current, const float* target, float c, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) current[k] = std::fma(1.0f - c, current[k], c * target[k]);
}

// One coupled stage over every channel: pairs, then a last odd channel after the pairs' state.
inline void runCoupled(const Block& b, const float* coupled, float* state) {
  const int32_t c = b.channels;
  runPairs(
      b, [&](int32_t ch) { BiquadCoupled4(b.in + ch, c, b.out + ch, c, coupled, state + 2 * ch, b.frames); },
      [&](int32_t ch) { BiquadCoupled(b.in + ch, c, b.out + ch, c, coupled, state + 2 * ch, b.frames); });
}

// The frexpf exponent of the largest coefficient, never below 0 (coefficients below one half
// stay unscaled).
inline int32_t nonNegativeExponent(const float* section) { return std::max(0, LargestExponent(section, SECTION_WORDS)); }

// current = saturate(P(current, 1 - c) + P(target, c)), the fract32 per-block glide.
inline void glideFract(int32_t* current, const int32_t* target, int32_t c, uint64_t n = SECTION_WORDS) {
  const int32_t keep = Fract32Complement(c);
  for (uint64_t k = 0; k < n; ++k) {
    current[k] = SaturateFract32(int64_t(Q31Mul(current[k], keep)) + Q31Mul(target[k], c));
  }
}

// One post-shifted section per channel, state 4c; a mono wire takes the contiguous kernel.
inline void runFract(const FractBlock& b, const int32_t* coeffs, int32_t* state, int32_t shift) {
  if (b.channels == 1) {
    BiquadFractContiguous(b.in, b.out, coeffs, state, shift, b.frames);
    return;
  }
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    BiquadFract(b.in + ch, b.channels, b.out + ch, b.channels, coeffs, state + 4 * ch, shift, b.frames);
  }
}

namespace precision {
inline constexpr float LOG2_E = 1.442695f;
inline constexpr float SMALLEST_FRACT = 4.656613e-10f;  // 2^-31
}  // namespace precision
// State words per channel of the mode-0 precision kernel and of the other modes.
inline constexpr uint32_t MODE0_STATE_WORDS = 6, MODE_STATE_WORDS = 4;

// ceil(log2(largest + 2^-31)) + h, or h when every value is 0; held to the kernels' shift range.
inline int32_t precisionShift(const float* values, uint32_t n, int32_t headroom) {
  float largest = 0.0f;
  for (uint32_t k = 0; k < n; ++k) largest = std::max(largest, std::fabs(values[k]));
  if (largest == 0.0f) return headroom;
  const float exponent = std::ceil(std::log(largest + precision::SMALLEST_FRACT) * precision::LOG2_E);
  // NaN and infinite coefficients get the largest shift, which converts them to 0 or full scale.
  const int32_t shift = std::isfinite(exponent) ? int32_t(std::clamp(exponent, -64.0f, 64.0f)) : 64;
  return ClampWord(shift + headroom, -64, 64);
}

// ---- Float sections whose target and current coefficients are public words --------------------
// 0xBEEF080D takes its targets from the host; the designed sections (0xBEEF0807, 0D30, 0D39)
// design them in their set functions from type, frequency, gain and Q (words 0-3).

struct GlideWords {
  uint32_t on, time, target, current, coeff;
};
inline constexpr GlideWords HOST_GLIDE{0, 1, 2, 7, 12};
inline constexpr GlideWords DESIGNED_GLIDE{5, 4, 6, 11, 16};
enum : uint32_t { DESIGN_TYPE = 0, DESIGN_F0 = 1, DESIGN_GAIN = 2, DESIGN_Q = 3 };

// The coefficients in force after this block's glide (written back to their words).
template <const GlideWords& W>
inline void glideWords(const ModuleCall& call, float* current) {
  float target[SECTION_WORDS];
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) {
    target[k] = call.floatWord(W.target + k);
    current[k] = call.floatWord(W.current + k);
  }
  if (call.word(W.on) == 0) return;
  glide(current, target, call.floatWord(W.coeff), SECTION_WORDS);
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) call.setFloatWord(W.current + k, current[k]);
}

// Control inputs replace frequency, gain and Q (in that order, first word of each block); a
// change raises the set-pending bit so the deferred set redesigns once after the pump. A flags
// word no longer matching the inputs refuses the block.
template <uint32_t FlagsWord>
inline bool takeControls(const ModuleCall& call) {
  if (FlagsWord == NO_CONTROLS) return true;
  if (controlInputs(call, FlagsWord) + 1 != call.inputs()) return false;
  const uint32_t flags = call.word(FlagsWord);
  bool changed = false;
  for (uint32_t bit = 0, input = 0; bit < CONTROL_BITS; ++bit) {
    if (!(flags & (1u << bit))) continue;
    const uint32_t value = call.in(input++).data[0];
    changed |= value != call.word(DESIGN_F0 + bit);
    call.word(DESIGN_F0 + bit) = value;
  }
  if (changed) call.module().pinsAndState |= PINS_SET_PENDING;
  return true;
}

template <const GlideWords& W, uint32_t FlagsWord = NO_CONTROLS>
inline bool glidingSection(const ModuleCall& call) {
  const Block b = Block::of(call);
  float* state = call.array<float>(0, 2 * uint64_t(b.channels));
  if (!state || !takeControls<FlagsWord>(call)) return false;
  float current[SECTION_WORDS];
  glideWords<W>(call, current);
  runGrouped(b, current, state);
  return true;
}

// Compounds over one inner section class: the inner runs on the compound's input and output.
inline constexpr uint32_t INNER_ON_OWN_WIRES[] = {0, 1};
inline constexpr uint32_t INNER_PINS = 0x101;
constexpr uint32_t FloatBits(float value) { return std::bit_cast<uint32_t>(value); }

// The row of a section compound: one input and one output of the same shape, a private word per
// inner module, the inners run as its process.
constexpr ModuleClass CompoundRow(uint32_t classId, uint16_t publicWords, ModuleSetFn set, uint32_t floatMask,
                                  std::span<const InnerModule> inners) {
  return {classId, publicWords, uint16_t(inners.size()), Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, set,
          prepareArrays<>, floatMask, nullptr, inners};
}

// A designed section fit to run: a NaN or infinite coefficient would stay in the filter state.
inline bool FiniteSection(const float* section) {
  return std::all_of(section, section + SECTION_WORDS, [](float c) { return std::isfinite(c); });
}

}  // namespace velmora::dsp::modules::sections
