// Second-order sections whose coefficients the host writes as five-word records {b0, b1, b2,
// a1, a2}: single sections and cascades in float and fract32, a cascade with its own
// coefficients per channel, a fract32 section of selectable precision, sections that glide per
// block from their current to their target coefficients, and the coupled form. On the same
// machinery: sections designed from type, frequency, gain and Q (some with those on control
// wires), first-order low- and high-passes with the cutoff on a control wire, band-list and
// high-order band equalisers.
//
// Fract32 classes scale each section down by a power of two so its coefficients fit; their set
// functions make the fract32 words and shifts, and shift words the host writes are held to the
// kernels' range.
//
// Audio input and output are one wire each of the same shape, channels interleaved; control
// inputs, where a class has them, come before the audio input. A cascade's
// stage count is fixed at construction by the arrays it sizes: a count written later beyond
// them refuses the block (and is written back by the classes with a set function).

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/kernels/FixedBiquadKernels.h"
#include "dsp-runtime/kernels/Fract32.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace {

constexpr uint32_t SECTION_WORDS = 5;

// The audio input: the last one (control inputs, where a class has them, come first).
const WireBuffer& audioOf(const ModuleCall& call) { return call.in(call.inputs() - 1); }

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
constexpr uint32_t NO_CONTROLS = UINT32_MAX;
constexpr uint32_t ONE_CONTROL = UINT32_MAX - 1;  // a class with one fixed control input
constexpr uint32_t CONTROL_BITS = 3;
uint32_t controlInputs(const ModuleCall& call, uint32_t flagsWord) {
  if (flagsWord == NO_CONTROLS || flagsWord == ONE_CONTROL) return flagsWord == ONE_CONTROL ? 1 : 0;
  return uint32_t(std::popcount(call.word(flagsWord) & ((1u << CONTROL_BITS) - 1)));
}

int32_t prepareSameShape(const ModuleCall& call, uint32_t flagsWord) {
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
constexpr uint32_t PER_CHANNEL = 1u << 31;
constexpr uint32_t PER_STAGE = 1u << 30;
constexpr uint32_t PER_FRAME = 1u << 29;

// Checks the pins and takes the private arrays in order; PER_STAGE counts the stages in
// stageWord.
int32_t prepareSized(const ModuleCall& call, uint32_t flagsWord, uint32_t stageWord,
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
int32_t prepareControlled(const ModuleCall& call) {
  return prepareSized(call, FlagsWord, 0, {Sizes...});
}
template <uint32_t... Sizes>
int32_t prepareArrays(const ModuleCall& call) {
  return prepareSized(call, NO_CONTROLS, 0, {Sizes...});
}
template <uint32_t StageWord, uint32_t... Sizes>
int32_t prepareStaged(const ModuleCall& call) {
  return prepareSized(call, NO_CONTROLS, StageWord, {Sizes...});
}

// A stage count beyond the arrays it sized refuses the block: the arrays are asked for with
// the count in the word, and ModuleCall hands out none larger than allocated.

// Writes the largest stage count the arrays allow back over a larger stage word.
int32_t checkStages(const ModuleCall& call, uint32_t sectionArray, uint32_t wordsPerStage, uint32_t stageWord = 0) {
  const uint32_t made = uint32_t(call.allocated(sectionArray) / wordsPerStage);
  if (call.word(stageWord) <= made) return DSP_OK;
  call.word(stageWord) = made;
  return DSP_OUT_OF_RANGE;
}

// Groups of four channels, then a pair, then a single channel; state 2c for channel c.
void runGrouped(const Block& b, const float* section, float* state) {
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
void runPairs(const Block& b, Pair pair, Single single) {
  int32_t ch = 0;
  for (; ch + 2 <= b.channels; ch += 2) pair(ch);
  if (ch < b.channels) single(ch);
}

// The per-block glide coefficient from the smoothing time (ms) in timeWord, at the audio
// wire's block rate; a complex wire's block holds half as many points.
void writeGlideCoefficient(const ModuleCall& call, uint32_t timeWord, uint32_t coefficientWord, bool fract = false,
                           bool pointsOfComplex = false) {
  const WireBuffer& audio = audioOf(call);
  const uint32_t samples = pointsOfComplex && audio.complex ? audio.blockSize / 2 : audio.blockSize;
  WriteTimeCoefficient(call, coefficientWord, int32_t(samples), call.floatWord(timeWord), audio, fract);
}

// current = (1 - c) current + c target, one fused step per word.
void glide(float* current, const float* target, float c, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) current[k] = std::fma(1.0f - c, current[k], c * target[k]);
}

// ---- 0xBEEF080A: one section, coefficients in public words 0-4 ---------------------------------

bool section(const ModuleCall& call) {
  const Block b = Block::of(call);
  float* state = call.array<float>(0, 2 * uint64_t(b.channels));
  if (!state) return false;
  float coefficients[SECTION_WORDS];
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) coefficients[k] = call.floatWord(k);
  runGrouped(b, coefficients, state);
  return true;
}

// ---- 0xBEEF080B / 080C: float cascades, shared or per-channel coefficients ---------------------

template <bool PerChannel>
bool cascade(const ModuleCall& call) {
  const Block b = Block::of(call);
  const uint32_t stages = call.word(0);
  const uint64_t cascadeWords = uint64_t(SECTION_WORDS) * stages;
  const float* sections = call.array<float>(0, cascadeWords * (PerChannel ? b.channels : 1));
  float* state = call.array<float>(1, 2ull * stages * b.channels);
  if (!sections || !state) return false;
  const int32_t n = int32_t(stages), c = b.channels;
  auto sectionsOf = [&](int32_t ch) { return PerChannel ? sections + cascadeWords * ch : sections; };
  runPairs(
      b,
      [&](int32_t ch) {
        float* s = state + 2 * n * ch;
        if (PerChannel) {
          BiquadCascade2ChSeparate(b.in + ch, c, b.out + ch, c, sectionsOf(ch), sectionsOf(ch + 1), s, n, b.frames);
        } else {
          BiquadCascade2Ch(b.in + ch, c, b.out + ch, c, sections, s, n, b.frames);
        }
      },
      [&](int32_t ch) { BiquadCascade(b.in + ch, c, b.out + ch, c, sectionsOf(ch), state + 2 * n * ch, n, b.frames); });
  return true;
}

// ---- 0xBEEF0CC1: coupled-form cascade ---------------------------------------------------------

enum : uint32_t { COUPLED_SECTIONS = 0, COUPLED_FORMS = 1, COUPLED_STATE = 2 };

// One coupled stage over every channel: pairs, then a last odd channel after the pairs' state.
void runCoupled(const Block& b, const float* coupled, float* state) {
  const int32_t c = b.channels;
  runPairs(
      b, [&](int32_t ch) { BiquadCoupled4(b.in + ch, c, b.out + ch, c, coupled, state + 2 * ch, b.frames); },
      [&](int32_t ch) { BiquadCoupled(b.in + ch, c, b.out + ch, c, coupled, state + 2 * ch, b.frames); });
}

bool coupledCascade(const ModuleCall& call) {
  Block b = Block::of(call);
  const uint32_t stages = call.word(0);
  const float* coupled = call.array<float>(COUPLED_FORMS, uint64_t(SECTION_WORDS) * stages);
  float* state = call.array<float>(COUPLED_STATE, 2ull * stages * b.channels);
  if (!coupled || !state) return false;
  for (uint32_t s = 0; s < stages; ++s) {
    runCoupled(b, coupled + SECTION_WORDS * s, state + 2ull * b.channels * s);
    b.in = b.out;  // later stages work in place
  }
  return true;
}

int32_t setCoupledCascade(const ModuleCall& call, uint32_t) {
  const int32_t status = checkStages(call, COUPLED_SECTIONS, SECTION_WORDS);
  const uint64_t words = uint64_t(SECTION_WORDS) * call.word(0);
  const float* sections = call.array<float>(COUPLED_SECTIONS, words);
  float* coupled = call.array<float>(COUPLED_FORMS, words);
  if (!sections || !coupled) return DSP_OUT_OF_RANGE;
  for (uint64_t k = 0; k < words; k += SECTION_WORDS) BiquadToCoupledForm(sections + k, coupled + k);
  return status;
}

// ---- Fract32 sections -----------------------------------------------------------------------------

// The frexpf exponent of the largest coefficient, never below 0 (coefficients below one half
// stay unscaled).
int32_t nonNegativeExponent(const float* section) { return std::max(0, LargestExponent(section, SECTION_WORDS)); }

// current = saturate(P(current, 1 - c) + P(target, c)), the fract32 per-block glide.
void glideFract(int32_t* current, const int32_t* target, int32_t c, uint64_t n = SECTION_WORDS) {
  const int32_t keep = Fract32Complement(c);
  for (uint64_t k = 0; k < n; ++k) {
    current[k] = SaturateFract32(int64_t(Q31Mul(current[k], keep)) + Q31Mul(target[k], c));
  }
}

// One post-shifted section per channel, state 4c; a mono wire takes the contiguous kernel.
void runFract(const FractBlock& b, const int32_t* coeffs, int32_t* state, int32_t shift) {
  if (b.channels == 1) {
    BiquadFractContiguous(b.in, b.out, coeffs, state, shift, b.frames);
    return;
  }
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    BiquadFract(b.in + ch, b.channels, b.out + ch, b.channels, coeffs, state + 4 * ch, shift, b.frames);
  }
}

// ---- 0xBEEF0884: fract32 cascade with a shift per stage ------------------------------------------

namespace fractCascade {
enum : uint32_t { SECTIONS = 0, FRACTS = 1, STATE = 2, SHIFTS = 3 };
}

bool fractCascadeBody(const ModuleCall& call) {
  using namespace fractCascade;
  const FractBlock b = FractBlock::of(call);
  const uint32_t stages = call.word(0);
  const int32_t* coeffs = call.array<int32_t>(FRACTS, uint64_t(SECTION_WORDS) * stages);
  int32_t* state = call.array<int32_t>(STATE, 4ull * stages * b.channels);
  const int32_t* shifts = call.array<int32_t>(SHIFTS, stages);
  if (!coeffs || !state || !shifts) return false;
  const int32_t n = int32_t(stages);
  if (b.channels == 1) {
    BiquadCascadeFractMono(b.in, b.out, coeffs, state, shifts, b.frames, n);
    return true;
  }
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    BiquadCascadeFract(b.in + ch, b.channels, b.out + ch, b.channels, coeffs, state + 4 * n * ch, shifts, b.frames,
                       n);
  }
  return true;
}

int32_t setFractCascade(const ModuleCall& call, uint32_t) {
  using namespace fractCascade;
  const int32_t status = checkStages(call, SECTIONS, SECTION_WORDS);
  const uint32_t stages = call.word(0);
  const float* sections = call.array<float>(SECTIONS, uint64_t(SECTION_WORDS) * stages);
  int32_t* fracts = call.array<int32_t>(FRACTS, uint64_t(SECTION_WORDS) * stages);
  int32_t* shifts = call.array<int32_t>(SHIFTS, stages);
  if (!sections || !fracts || !shifts) return DSP_OUT_OF_RANGE;
  for (uint32_t i = 0; i < stages; ++i) {
    shifts[i] = nonNegativeExponent(sections + SECTION_WORDS * i);
    ScaleToFract(sections + SECTION_WORDS * i, fracts + SECTION_WORDS * i, SECTION_WORDS, shifts[i]);
  }
  return status;
}

// ---- 0xBEEF0885 / 0889: fract32 sections with a pending copy -------------------------------------
// The set function converts the float section into the pending words and raises the update flag;
// every block while the flag stays up copies pending to in force before filtering.

enum : uint32_t { PENDING_FLOAT = 0, IN_FORCE = 1, PENDING_STATE = 2, PENDING = 3 };

// Public words of a class with a pending copy: the flag, and pairs of (in force, pending) words.
struct PendingWords {
  uint32_t flag;
  uint32_t pairs[2];
  uint32_t pairCount;
};
constexpr PendingWords ONE_SHIFT{0, {1}, 1};
constexpr PendingWords TWO_SHIFTS{1, {3, 5}, 2};

// The section in force after this block's pending copy, or null.
const int32_t* takePending(const ModuleCall& call, const PendingWords& w) {
  int32_t* inForce = call.array<int32_t>(IN_FORCE, SECTION_WORDS);
  const int32_t* pending = call.array<int32_t>(PENDING, SECTION_WORDS);
  if (!inForce || !pending) return nullptr;
  if (call.word(w.flag) != 0) {
    for (uint32_t k = 0; k < w.pairCount; ++k) call.word(w.pairs[k]) = call.word(w.pairs[k] + 1);
    std::copy_n(pending, SECTION_WORDS, inForce);
  }
  return inForce;
}

bool pendingSection(const ModuleCall& call) {
  const FractBlock b = FractBlock::of(call);
  const int32_t* coeffs = takePending(call, ONE_SHIFT);
  int32_t* state = call.array<int32_t>(PENDING_STATE, 4ull * b.channels);
  if (!coeffs || !state) return false;
  runFract(b, coeffs, state, ShiftWord(call.word(1)));
  return true;
}

int32_t setPendingSection(const ModuleCall& call, uint32_t) {
  const float* section = call.array<float>(PENDING_FLOAT, SECTION_WORDS);
  int32_t* pending = call.array<int32_t>(PENDING, SECTION_WORDS);
  if (!section || !pending) return DSP_OUT_OF_RANGE;
  call.word(0) = 0;
  const int32_t shift = nonNegativeExponent(section);
  call.word(2) = uint32_t(shift);
  ScaleToFract(section, pending, SECTION_WORDS, shift);
  call.word(0) = 1;
  return DSP_OK;
}

// ---- 0xBEEF0889: selectable precision -------------------------------------------------------------

namespace precision {
enum : uint32_t { MODE = 0, UPDATE = 1, HEADROOM = 2, NUM_SHIFT = 3, DEN_SHIFT = 5 };
constexpr float LOG2_E = 1.442695f;
constexpr float SMALLEST_FRACT = 4.656613e-10f;  // 2^-31
}  // namespace precision

using PrecisionKernel = void (*)(const int32_t*, int32_t, int32_t*, int32_t, const int32_t*, int32_t*, int16_t,
                                 int16_t, int32_t);
constexpr PrecisionKernel PRECISION_KERNELS[] = {BiquadFractMode0, BiquadFractMode1, BiquadFractMode2,
                                                 BiquadFractMode3};
constexpr uint32_t MODE0_STATE_WORDS = 6, MODE_STATE_WORDS = 4;

bool precisionSection(const ModuleCall& call) {
  using namespace precision;
  const FractBlock b = FractBlock::of(call);
  const int32_t* coeffs = takePending(call, TWO_SHIFTS);
  int32_t* state = call.array<int32_t>(PENDING_STATE, uint64_t(MODE0_STATE_WORDS) * b.channels);
  if (!coeffs || !state) return false;
  const uint32_t mode = call.word(MODE);
  if (mode >= std::size(PRECISION_KERNELS)) return true;  // other modes leave the output as it was
  const uint32_t perChannel = mode == 0 ? MODE0_STATE_WORDS : MODE_STATE_WORDS;
  const int16_t numShift = ShiftWord(call.word(NUM_SHIFT)), denShift = ShiftWord(call.word(DEN_SHIFT));
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    PRECISION_KERNELS[mode](b.in + ch, b.channels, b.out + ch, b.channels, coeffs, state + perChannel * ch, numShift,
                            denShift, b.frames);
  }
  return true;
}

// ceil(log2(largest + 2^-31)) + h, or h when every value is 0; held to the kernels' shift range.
int32_t precisionShift(const float* values, uint32_t n, int32_t headroom) {
  float largest = 0.0f;
  for (uint32_t k = 0; k < n; ++k) largest = std::max(largest, std::fabs(values[k]));
  if (largest == 0.0f) return headroom;
  const float exponent = std::ceil(std::log(largest + precision::SMALLEST_FRACT) * precision::LOG2_E);
  // NaN and infinite coefficients get the largest shift, which converts them to 0 or full scale.
  const int32_t shift = std::isfinite(exponent) ? int32_t(std::clamp(exponent, -64.0f, 64.0f)) : 64;
  return ClampWord(shift + headroom, -64, 64);
}

int32_t setPrecisionSection(const ModuleCall& call, uint32_t) {
  using namespace precision;
  const float* section = call.array<float>(PENDING_FLOAT, SECTION_WORDS);
  int32_t* pending = call.array<int32_t>(PENDING, SECTION_WORDS);
  if (!section || !pending) return DSP_OUT_OF_RANGE;
  call.word(UPDATE) = 0;
  const int32_t headroom = ClampWord(call.intWord(HEADROOM), -64, 64);
  const int32_t numShift = precisionShift(section, 3, headroom), denShift = precisionShift(section + 3, 2, headroom);
  call.word(NUM_SHIFT + 1) = uint32_t(numShift);
  call.word(DEN_SHIFT + 1) = uint32_t(denShift);
  ScaleToFract(section, pending, 3, numShift);
  ScaleToFract(section + 3, pending + 3, 2, denShift);
  call.word(UPDATE) = 1;
  return DSP_OK;
}

// ---- Sections with an update flag and a per-block glide (0xBEEF0886, 0xBEEF0CC4) -------------------
// Both keep the update flag, smoothing time and coefficient in public words 0-2, and the float
// section, the target, the current coefficients and the state in private arrays 0-3.

namespace flagGlide {
enum : uint32_t { UPDATE = 0, TIME = 1, COEFF = 2 };
enum : uint32_t { SECTION = 0, TARGET = 1, CURRENT = 2, STATE = 3 };

template <typename T>
struct Arrays {
  const T* target;
  T* current;
  T* state;
};
template <typename T>
Arrays<T> arraysOf(const ModuleCall& call, uint32_t stateWordsPerChannel) {
  return {call.array<T>(TARGET, SECTION_WORDS), call.array<T>(CURRENT, SECTION_WORDS),
          call.array<T>(STATE, uint64_t(stateWordsPerChannel) * audioOf(call).channels)};
}
}  // namespace flagGlide

// ---- 0xBEEF0886: fract32 section with a per-block glide -----------------------------------------

namespace fractGlide {
using namespace flagGlide;
enum : uint32_t { SHIFT = 3, TARGET_SHIFT = 4 };
}  // namespace fractGlide

bool glidingFract(const ModuleCall& call) {
  using namespace fractGlide;
  const FractBlock b = FractBlock::of(call);
  const auto [target, current, state] = arraysOf<int32_t>(call, 4);
  if (!target || !current || !state) return false;
  if (call.word(UPDATE) != 0) {
    // The shift switches at once while the coefficients still glide from the old scale.
    call.word(SHIFT) = call.word(TARGET_SHIFT);
    glideFract(current, target, call.intWord(COEFF));
  }
  runFract(b, current, state, ShiftWord(call.word(SHIFT)));
  return true;
}

int32_t setGlidingFract(const ModuleCall& call, uint32_t) {
  using namespace fractGlide;
  const float* section = call.array<float>(SECTION, SECTION_WORDS);
  int32_t* target = call.array<int32_t>(TARGET, SECTION_WORDS);
  if (!section || !target) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, TIME, COEFF, true);
  call.word(UPDATE) = 0;
  const int32_t shift = nonNegativeExponent(section);
  call.word(TARGET_SHIFT) = uint32_t(shift);
  ScaleToFract(section, target, SECTION_WORDS, shift);
  call.word(UPDATE) = 1;
  return DSP_OK;
}

// ---- Float sections whose target and current coefficients are public words --------------------
// 0xBEEF080D takes its targets from the host; the designed sections (0xBEEF0807, 0D30, 0D39)
// design them in their set functions from type, frequency, gain and Q (words 0-3).

struct GlideWords {
  uint32_t on, time, target, current, coeff;
};
constexpr GlideWords HOST_GLIDE{0, 1, 2, 7, 12};
constexpr GlideWords DESIGNED_GLIDE{5, 4, 6, 11, 16};
enum : uint32_t { DESIGN_TYPE = 0, DESIGN_F0 = 1, DESIGN_GAIN = 2, DESIGN_Q = 3 };

// The coefficients in force after this block's glide (written back to their words).
template <const GlideWords& W>
void glideWords(const ModuleCall& call, float* current) {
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
bool takeControls(const ModuleCall& call) {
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
bool glidingSection(const ModuleCall& call) {
  const Block b = Block::of(call);
  float* state = call.array<float>(0, 2 * uint64_t(b.channels));
  if (!state || !takeControls<FlagsWord>(call)) return false;
  float current[SECTION_WORDS];
  glideWords<W>(call, current);
  runGrouped(b, current, state);
  return true;
}

// Every word of the block (channels and frames alike) is its own signal, one sample a block.
bool perElementSection(const ModuleCall& call) {
  const Block b = Block::of(call);
  const uint64_t elements = uint64_t(b.channels) * b.frames;
  float* state = call.array<float>(0, 2 * elements);
  if (!state) return false;
  float c[SECTION_WORDS];
  glideWords<DESIGNED_GLIDE>(call, c);
  for (uint64_t e = 0; e < elements; ++e) {
    float* s = state + 2 * e;
    const float w = b.in[e] - c[3] * s[0] - c[4] * s[1];
    b.out[e] = c[0] * w + c[1] * s[0] + c[2] * s[1];
    s[1] = s[0];
    s[0] = w;
  }
  return true;
}

int32_t setGlidingSection(const ModuleCall& call, uint32_t) {
  writeGlideCoefficient(call, HOST_GLIDE.time, HOST_GLIDE.coeff);
  return DSP_OK;
}

// DesignBiquad from words 0-3 at the audio wire's rate (a wire without a usable rate keeps the
// section it has).
bool designFromWords(const ModuleCall& call, float* section) {
  const float rate = WireRate(audioOf(call));
  if (!UsableRate(rate)) return false;
  DesignBiquad(call.intWord(DESIGN_TYPE), section, rate, call.floatWord(DESIGN_F0), call.floatWord(DESIGN_GAIN),
               call.floatWord(DESIGN_Q));
  return true;
}

template <bool PointsOfComplex>
int32_t setDesignedSection(const ModuleCall& call, uint32_t) {
  const GlideWords& w = DESIGNED_GLIDE;
  writeGlideCoefficient(call, w.time, w.coeff, false, PointsOfComplex);
  float section[SECTION_WORDS];
  if (!designFromWords(call, section)) return DSP_OK;
  call.word(w.on) = 0;
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) call.setFloatWord(w.target + k, section[k]);
  call.word(w.on) = 1;
  return DSP_OK;
}

// ---- 0xBEEF08C1 / 0D38: designed fract32 sections with a post-shift -----------------------------
// The designed float section times a scale (2^-post-shift) becomes the fract32 target; the
// coefficients in force glide toward it and the kernel shifts the output back up.

struct FractDesignWords {
  uint32_t time, update, coeff, shift, scale, flags;
  uint32_t designed, inForce, target, state;
  bool scaleFromShift;  // set writes the scale word from the shift word
};
constexpr FractDesignWords HOST_SCALE{4, 5, 6, 7, 8, NO_CONTROLS, 0, 1, 2, 3, false};
constexpr FractDesignWords CONTROLLED_SCALE{4, 7, 8, 5, 6, 9, 0, 2, 1, 3, true};

template <const FractDesignWords& W>
bool designedFract(const ModuleCall& call) {
  const FractBlock b = FractBlock::of(call);
  const int32_t* target = call.array<int32_t>(W.target, SECTION_WORDS);
  int32_t* inForce = call.array<int32_t>(W.inForce, SECTION_WORDS);
  int32_t* state = call.array<int32_t>(W.state, 4ull * b.channels);
  if (!target || !inForce || !state || !takeControls<W.flags>(call)) return false;
  if (call.word(W.update) != 0) glideFract(inForce, target, call.intWord(W.coeff));
  const int32_t shift = ShiftWord(call.word(W.shift));
  if (W.scaleFromShift) {
    runFract(b, inForce, state, shift);
  } else {
    for (int32_t ch = 0; ch < b.channels; ++ch) {
      BiquadFract(b.in + ch, b.channels, b.out + ch, b.channels, inForce, state + 4 * ch, shift, b.frames);
    }
  }
  return true;
}

template <const FractDesignWords& W>
int32_t setDesignedFract(const ModuleCall& call, uint32_t) {
  float* designed = call.array<float>(W.designed, SECTION_WORDS);
  int32_t* target = call.array<int32_t>(W.target, SECTION_WORDS);
  if (!designed || !target) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, W.time, W.coeff, true);
  if (W.scaleFromShift) call.setFloatWord(W.scale, std::pow(2.0f, -float(ShiftWord(call.word(W.shift)))));
  if (!designFromWords(call, designed)) return DSP_OK;
  call.word(W.update) = 0;
  const float scale = call.floatWord(W.scale);
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) target[k] = FloatToFract32(scale * designed[k]);
  call.word(W.update) = 1;
  return DSP_OK;
}

// ---- 0xBEEF08CE: designed fract32 section in precision mode 0 ------------------------------------

namespace designedMode0 {
enum : uint32_t { TIME = 4, UPDATE = 5, COEFF = 6, NUM_SHIFT = 7, DEN_SHIFT = 8 };
enum : uint32_t { TARGET = 0, IN_FORCE_SECTION = 1, STATE = 2 };
}  // namespace designedMode0

bool designedMode0Section(const ModuleCall& call) {
  using namespace designedMode0;
  const FractBlock b = FractBlock::of(call);
  const int32_t* target = call.array<int32_t>(TARGET, SECTION_WORDS);
  int32_t* inForce = call.array<int32_t>(IN_FORCE_SECTION, SECTION_WORDS);
  int32_t* state = call.array<int32_t>(STATE, uint64_t(MODE0_STATE_WORDS) * b.channels);
  if (!target || !inForce || !state) return false;
  if (call.word(UPDATE) != 0) glideFract(inForce, target, call.intWord(COEFF));
  const int16_t numShift = ShiftWord(call.word(NUM_SHIFT)), denShift = ShiftWord(call.word(DEN_SHIFT));
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    BiquadFractMode0(b.in + ch, b.channels, b.out + ch, b.channels, inForce, state + MODE0_STATE_WORDS * ch, numShift,
                     denShift, b.frames);
  }
  return true;
}

int32_t setDesignedMode0(const ModuleCall& call, uint32_t) {
  using namespace designedMode0;
  int32_t* target = call.array<int32_t>(TARGET, SECTION_WORDS);
  int32_t* inForce = call.array<int32_t>(IN_FORCE_SECTION, SECTION_WORDS);
  if (!target || !inForce) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, TIME, COEFF, true);
  float section[SECTION_WORDS];
  if (!designFromWords(call, section)) return DSP_OK;
  call.word(UPDATE) = 0;
  const int32_t numShift = precisionShift(section, 3, 0), denShift = precisionShift(section + 3, 2, 0);
  // Coefficients of the old scale would be wrong under the new one: the glide restarts from zero.
  if (numShift != call.intWord(NUM_SHIFT) || denShift != call.intWord(DEN_SHIFT)) {
    std::fill_n(inForce, SECTION_WORDS, 0);
  }
  ScaleToFract(section, target, 3, numShift);
  ScaleToFract(section + 3, target + 3, 2, denShift);
  call.word(NUM_SHIFT) = uint32_t(numShift);
  call.word(DEN_SHIFT) = uint32_t(denShift);
  call.word(UPDATE) = 1;
  return DSP_OK;
}

// ---- 0xBEEF0D34 / 0D33: designed coupled-form sections ------------------------------------------

namespace designedCoupled {
enum : uint32_t { TIME = 4, UPDATE = 5, COEFF = 6, FLAGS = 7 };
enum : uint32_t { TARGET = 0, CURRENT = 1, STATE = 2 };
}  // namespace designedCoupled

template <uint32_t FlagsWord>
bool designedCoupledSection(const ModuleCall& call) {
  using namespace designedCoupled;
  const Block b = Block::of(call);
  const float* target = call.array<float>(TARGET, SECTION_WORDS);
  float* current = call.array<float>(CURRENT, SECTION_WORDS);
  float* state = call.array<float>(STATE, 2 * uint64_t(b.channels));
  if (!target || !current || !state || !takeControls<FlagsWord>(call)) return false;
  if (call.word(UPDATE) != 0) glide(current, target, call.floatWord(COEFF), SECTION_WORDS);
  runCoupled(b, current, state);
  return true;
}

int32_t setDesignedCoupled(const ModuleCall& call, uint32_t) {
  using namespace designedCoupled;
  writeGlideCoefficient(call, TIME, COEFF);
  float* target = call.array<float>(TARGET, SECTION_WORDS);
  float section[SECTION_WORDS];
  if (!target) return DSP_OUT_OF_RANGE;
  if (!designFromWords(call, section)) return DSP_OK;
  call.word(UPDATE) = 0;
  BiquadToCoupledForm(section, target);
  call.word(UPDATE) = 1;
  return DSP_OK;
}

// ---- 0xBEEF0CC4: coupled-form section with a per-block glide -----------------------------------

namespace coupledGlide {
using namespace flagGlide;
constexpr uint32_t PUBLIC = 3;
constexpr uint32_t MASK_TIME = 1u << (ModuleInstance::PUBLIC_BASE + TIME);
constexpr uint32_t MASK_SECTION = 1u << (ModuleInstance::PUBLIC_BASE + PUBLIC + SECTION);
}  // namespace coupledGlide

bool glidingCoupled(const ModuleCall& call) {
  using namespace coupledGlide;
  const Block b = Block::of(call);
  const auto [target, current, state] = arraysOf<float>(call, 2);
  if (!target || !current || !state) return false;
  if (call.word(UPDATE) != 0) glide(current, target, call.floatWord(COEFF), SECTION_WORDS);
  runCoupled(b, current, state);
  return true;
}

int32_t setGlidingCoupled(const ModuleCall& call, uint32_t mask) {
  using namespace coupledGlide;
  if (mask & MASK_TIME) {
    writeGlideCoefficient(call, TIME, COEFF);
  }
  if (mask & MASK_SECTION) {
    const float* section = call.array<float>(SECTION, SECTION_WORDS);
    float* target = call.array<float>(TARGET, SECTION_WORDS);
    if (!section || !target) return DSP_OUT_OF_RANGE;
    call.word(UPDATE) = 0;
    BiquadToCoupledForm(section, target);
    call.word(UPDATE) = 1;
  }
  return DSP_OK;
}

// ---- 0xBEEF0810 / 0D05: high-order band equalisers ------------------------------------------------
// DesignHighOrderSections of order 2 nS: gain between f1 and f2. For an nS that is odd the
// design leaves its last section the identity, so the band still passes (a zero section would
// silence it). nS beyond its value at construction is written back and refuses the block.

namespace band {
enum : uint32_t { GAIN = 0, F1 = 1, F2 = 2, TIME = 3, STAGES = 4 };
enum : uint32_t { TARGETS = 0, CURRENT_SECTIONS = 1, STATE = 2 };
}  // namespace band

// Sets f1 just below f2 when the edges are crossed.
void correctEdges(const ModuleCall& call) {
  using namespace band;
  if (!(call.floatWord(F1) < call.floatWord(F2))) call.setFloatWord(F1, call.floatWord(F2) - 1.0f);
}

// Designs nS sections into targets, after correcting the edges.
bool designBand(const ModuleCall& call, float* targets) {
  using namespace band;
  correctEdges(call);
  const float rate = WireRate(audioOf(call));
  if (!UsableRate(rate)) return false;
  DesignHighOrderSections(int32_t(2 * call.word(STAGES)), targets, call.floatWord(F1), call.floatWord(F2),
                          call.floatWord(GAIN), rate);
  return true;
}

// The band's arrays for the stage count in its word, or nulls.
template <typename T>
struct BandArrays {
  const T* targets;
  T* inForce;
  T* state;
  uint64_t words;
};
template <typename T>
BandArrays<T> bandArrays(const ModuleCall& call, uint32_t statePerStageAndChannel) {
  using namespace band;
  const uint64_t stages = call.word(STAGES);
  return {call.array<T>(TARGETS, SECTION_WORDS * stages), call.array<T>(CURRENT_SECTIONS, SECTION_WORDS * stages),
          call.array<T>(STATE, statePerStageAndChannel * stages * audioOf(call).channels), SECTION_WORDS * stages};
}

template <uint32_t UpdateWord, uint32_t CoeffWord>
int32_t setBand(const ModuleCall& call, uint32_t) {
  using namespace band;
  const int32_t status = checkStages(call, TARGETS, SECTION_WORDS, STAGES);
  float* targets = call.array<float>(TARGETS, uint64_t(SECTION_WORDS) * call.word(STAGES));
  if (!targets) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, TIME, CoeffWord);
  const bool coupled = UpdateWord != NO_CONTROLS;
  if (coupled) call.word(UpdateWord) = 0;
  if (designBand(call, targets) && coupled) {
    for (uint32_t i = 0; i < call.word(STAGES); ++i) {
      BiquadToCoupledForm(targets + SECTION_WORDS * i, targets + SECTION_WORDS * i);
    }
  }
  if (coupled) call.word(UpdateWord) = 1;
  return status;
}

constexpr uint32_t BAND_COEFF = 5, COUPLED_BAND_UPDATE = 5, COUPLED_BAND_COEFF = 6;

// Glides every block without a flag, then one cascade per channel.
bool bandEqualiser(const ModuleCall& call) {
  const Block b = Block::of(call);
  const BandArrays<float> a = bandArrays<float>(call, 2);
  if (!a.targets || !a.inForce || !a.state) return false;
  glide(a.inForce, a.targets, call.floatWord(BAND_COEFF), uint32_t(a.words));
  const int32_t n = int32_t(call.word(band::STAGES));
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    BiquadCascade(b.in + ch, b.channels, b.out + ch, b.channels, a.inForce, a.state + 2 * n * ch, n, b.frames);
  }
  return true;
}

bool coupledBandEqualiser(const ModuleCall& call) {
  const Block b = Block::of(call);
  const BandArrays<float> a = bandArrays<float>(call, 2);
  if (!a.targets || !a.inForce || !a.state) return false;
  if (call.word(COUPLED_BAND_UPDATE) != 0) {
    glide(a.inForce, a.targets, call.floatWord(COUPLED_BAND_COEFF), uint32_t(a.words));
  }
  const int32_t n = int32_t(call.word(band::STAGES)), c = b.channels;
  runPairs(
      b,
      [&](int32_t ch) {
        BiquadCoupled4Cascade(b.in + ch, c, b.out + ch, c, a.inForce, a.state + 2 * n * ch, n, b.frames);
      },
      [&](int32_t ch) {
        BiquadCoupledCascade(b.in + ch, c, b.out + ch, c, a.inForce, a.state + 2 * n * ch, n, b.frames);
      });
  return true;
}

// ---- 0xBEEF0D04: fract32 band equaliser in precision mode 0 ---------------------------------------
// The host chooses the numerator and denominator shifts; set scales the design by them.

namespace fractBand {
enum : uint32_t { UPDATE = 5, NUM_SHIFT = 6, DEN_SHIFT = 7, COEFF = 8 };
enum : uint32_t { DESIGNED = 0 };  // then targets, in force and state as band::
constexpr uint32_t MASK_TIME = 1u << (ModuleInstance::PUBLIC_BASE + band::TIME);
constexpr uint32_t MASK_DESIGN = 7u << (ModuleInstance::PUBLIC_BASE + band::GAIN);
constexpr uint32_t STATE_ARRAY = 3;
}  // namespace fractBand

bool fractBandEqualiser(const ModuleCall& call) {
  using namespace fractBand;
  const FractBlock b = FractBlock::of(call);
  const uint64_t stages = call.word(band::STAGES), words = SECTION_WORDS * stages;
  const int32_t* targets = call.array<int32_t>(1, words);
  int32_t* inForce = call.array<int32_t>(2, words);
  int32_t* state = call.array<int32_t>(STATE_ARRAY, MODE0_STATE_WORDS * stages * b.channels);
  if (!targets || !inForce || !state) return false;
  if (call.word(UPDATE) != 0) glideFract(inForce, targets, call.intWord(COEFF), words);
  const int16_t numShift = ShiftWord(call.word(NUM_SHIFT)), denShift = ShiftWord(call.word(DEN_SHIFT));
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    for (uint64_t i = 0; i < stages; ++i) {
      const int32_t* source = i == 0 ? b.in + ch : b.out + ch;
      BiquadFractMode0(source, b.channels, b.out + ch, b.channels, inForce + SECTION_WORDS * i,
                       state + MODE0_STATE_WORDS * (ch * stages + i), numShift, denShift, b.frames);
    }
  }
  return true;
}

int32_t setFractBand(const ModuleCall& call, uint32_t mask) {
  using namespace fractBand;
  const int32_t status = checkStages(call, DESIGNED, SECTION_WORDS, band::STAGES);
  correctEdges(call);
  if (mask & MASK_TIME) writeGlideCoefficient(call, band::TIME, COEFF, true);
  if (!(mask & MASK_DESIGN)) return status;
  const uint64_t words = uint64_t(SECTION_WORDS) * call.word(band::STAGES);
  float* designed = call.array<float>(DESIGNED, words);
  int32_t* targets = call.array<int32_t>(1, words);
  if (!designed || !targets) return DSP_OUT_OF_RANGE;
  if (!designBand(call, designed)) return status;
  call.word(UPDATE) = 0;
  const int32_t numShift = ShiftWord(call.word(NUM_SHIFT)), denShift = ShiftWord(call.word(DEN_SHIFT));
  for (uint64_t k = 0; k < words; k += SECTION_WORDS) {
    ScaleToFract(designed + k, targets + k, 3, numShift);
    ScaleToFract(designed + k + 3, targets + k + 3, 2, denShift);
  }
  call.word(UPDATE) = 1;
  return status;
}

// ---- 0xBEEF0D02: first-order lowpass or highpass, cutoff from a control wire ---------------------

namespace firstOrder {
enum : uint32_t { TIME = 0, HIGHPASS = 1, COEFF = 2, POLE = 3 };
enum : uint32_t { SECTION = 0, STATE = 1 };
constexpr float LOWEST_HZ = 10.0f, HIGHEST_OF_RATE = 0.45f, TWO_PI = 6.2831855f;
}  // namespace firstOrder

// The control value held to 10 Hz ... 0.45 x rate (NaN gives the lowest).
float clampedCutoff(float fc, float rate) {
  using namespace firstOrder;
  return fc >= LOWEST_HZ ? std::min(fc, HIGHEST_OF_RATE * rate) : LOWEST_HZ;
}

// What both first-order classes work on: their arrays, the audio rate and this block's cutoff.
template <typename T>
struct FirstOrderBlock {
  T* section;
  T* state;
  float rate;
  float cutoff;
};
template <typename T>
FirstOrderBlock<T> firstOrderOf(const ModuleCall& call) {
  const WireBuffer& audio = audioOf(call);
  const float rate = WireRate(audio);
  return {call.array<T>(firstOrder::SECTION, SECTION_WORDS), call.array<T>(firstOrder::STATE, 4ull * audio.channels),
          rate, clampedCutoff(call.in(0).floats()[0], rate)};
}

bool firstOrderSection(const ModuleCall& call) {
  using namespace firstOrder;
  const Block b = Block::of(call);
  const auto [section, state, rate, cutoff] = firstOrderOf<float>(call);
  if (!section || !state || !UsableRate(rate)) return false;
  const float w = TWO_PI * cutoff / rate;
  const float alpha = (1.0f - std::sin(w)) / std::cos(w);
  const float k = call.floatWord(COEFF);
  const float pole = std::fma(alpha, k, (1.0f - k) * call.floatWord(POLE));
  call.setFloatWord(POLE, pole);
  const bool highpass = call.word(HIGHPASS) != 0;
  const float b0 = highpass ? (1.0f + pole) / 2.0f : (1.0f - pole) / 2.0f;
  const float coefficients[SECTION_WORDS] = {b0, highpass ? -b0 : b0, 0.0f, -pole, 0.0f};
  std::copy_n(coefficients, SECTION_WORDS, section);
  for (int32_t ch = 0; ch < b.channels; ++ch) {
    BiquadDf1(b.in + ch, b.channels, b.out + ch, b.channels, section, state + 4 * ch, b.frames);
  }
  return true;
}

int32_t setFirstOrder(const ModuleCall& call, uint32_t) {
  writeGlideCoefficient(call, firstOrder::TIME, firstOrder::COEFF);
  return DSP_OK;
}

// ---- 0xBEEF0D01: the fract32 twin, with a polynomial pole ---------------------------------------

namespace fractFirstOrder {
enum : uint32_t { TIME = 0, HIGHPASS = 1, SHIFT = 2, COEFF = 3, POLE = 4 };
// (1 - sin pi x) / cos pi x for x = cutoff / Nyquist in Q31, within 0.011 for x <= 0.9 (Horner,
// highest power first); the result is a quarter of the pole.
constexpr int32_t POLE_POLYNOMIAL[] = {-1108184861, 1646185664, -1619954706, 536812743};
}  // namespace fractFirstOrder

int32_t polynomialPole(int32_t x) {
  using namespace fractFirstOrder;
  int32_t p = SaturatingAdd(Q31Mul(x, POLE_POLYNOMIAL[0]), POLE_POLYNOMIAL[1]);
  p = SaturatingAdd(Q31Mul(x, p), POLE_POLYNOMIAL[2]);
  p = SaturatingAdd(Q31Mul(x, p), POLE_POLYNOMIAL[3]);
  return SaturateFract32(int64_t(p) * 4);
}

bool fractFirstOrderSection(const ModuleCall& call) {
  using namespace fractFirstOrder;
  const FractBlock b = FractBlock::of(call);
  const auto [section, state, rate, cutoff] = firstOrderOf<int32_t>(call);
  if (!section || !state || !UsableRate(rate)) return false;
  // The cutoff as a fraction of the Nyquist frequency, truncated to Q31 (below 0.9, so it fits).
  const int32_t x = int32_t(cutoff / (0.5f * rate) * 2147483648.0f);
  const int32_t k = call.intWord(COEFF);
  const int32_t pole =
      SaturateFract32(int64_t(Q31Mul(polynomialPole(x), k)) + Q31Mul(call.intWord(POLE), Fract32Complement(k)));
  call.word(POLE) = uint32_t(pole);
  const int32_t shift = ShiftWord(call.word(SHIFT));
  const bool highpass = call.word(HIGHPASS) != 0;
  int32_t b0 = highpass ? (pole >> 1) + 0x3FFFFFFF : (pole <= -FRACT32_MAX ? FRACT32_MAX : 0x3FFFFFFF - (pole >> 1));
  int32_t b1 = highpass ? SaturateFract32(-int64_t(b0)) : b0;
  int32_t a1 = SaturateFract32(-int64_t(pole));
  // The kernel shifts the output back up by s.
  for (int32_t* word : {&b0, &b1, &a1}) *word = PostShift(*word, -shift);
  const int32_t coefficients[SECTION_WORDS] = {b0, b1, 0, a1, 0};
  std::copy_n(coefficients, SECTION_WORDS, section);
  runFract(b, section, state, shift);
  return true;
}

int32_t setFractFirstOrder(const ModuleCall& call, uint32_t) {
  writeGlideCoefficient(call, fractFirstOrder::TIME, fractFirstOrder::COEFF, true);
  return DSP_OK;
}

// The audio input passes to the output unchanged.
bool bypassAudio(const ModuleCall& call) {
  const WireBuffer& audio = audioOf(call);
  std::copy_n(audio.data, audio.words(), call.out(0).data);
  return true;
}

// ---- 0xBEEF0808: band-list equaliser, bands shared by every channel ------------------------------
// Private arrays 0-3 hold each band's type, frequency, gain and Q; set designs one section per
// band, and the bands run as one cascade on every channel. nB = 0 runs no band.

namespace bandList {
enum : uint32_t { BANDS = 0, TIME = 1, UPDATE = 2, COEFF = 3 };
enum : uint32_t { TYPES = 0, FREQUENCIES = 1, GAINS = 2, QS = 3, TARGETS = 4, IN_FORCE_SECTIONS = 5, STATE = 6 };
}  // namespace bandList

bool bandListEqualiser(const ModuleCall& call) {
  using namespace bandList;
  const Block b = Block::of(call);
  const uint64_t bands = call.word(BANDS);
  const float* targets = call.array<float>(TARGETS, SECTION_WORDS * bands);
  float* inForce = call.array<float>(IN_FORCE_SECTIONS, SECTION_WORDS * bands);
  float* state = call.array<float>(STATE, 2 * bands * b.channels);
  if (!targets || !inForce || !state) return false;
  if (call.word(UPDATE) != 0) glide(inForce, targets, call.floatWord(COEFF), uint32_t(SECTION_WORDS * bands));
  const int32_t n = int32_t(bands), c = b.channels;
  int32_t ch = 0;
  for (; ch + 4 <= c; ch += 4) {
    BiquadCascade4Ch(b.in + ch, c, b.out + ch, c, inForce, state + 2 * n * ch, n, b.frames);
  }
  runPairs(
      Block{b.in + ch, b.out + ch, c - ch, b.frames},
      [&](int32_t k) { BiquadCascade2Ch(b.in + ch + k, c, b.out + ch + k, c, inForce, state + 2 * n * (ch + k), n,
                                        b.frames); },
      [&](int32_t k) { BiquadCascade(b.in + ch + k, c, b.out + ch + k, c, inForce, state + 2 * n * (ch + k), n,
                                     b.frames); });
  return true;
}

int32_t setBandList(const ModuleCall& call, uint32_t) {
  using namespace bandList;
  const int32_t status = checkStages(call, TARGETS, SECTION_WORDS, BANDS);
  const uint64_t bands = call.word(BANDS);
  const int32_t* types = call.array<int32_t>(TYPES, bands);
  const float* frequencies = call.array<float>(FREQUENCIES, bands);
  const float* gains = call.array<float>(GAINS, bands);
  const float* qs = call.array<float>(QS, bands);
  float* targets = call.array<float>(TARGETS, SECTION_WORDS * bands);
  if (!types || !frequencies || !gains || !qs || !targets) return DSP_OUT_OF_RANGE;
  writeGlideCoefficient(call, TIME, COEFF);
  const float rate = WireRate(audioOf(call));
  if (!UsableRate(rate)) return status;
  call.word(UPDATE) = 0;
  for (uint64_t i = 0; i < bands; ++i) {
    DesignBiquad(types[i], targets + SECTION_WORDS * i, rate, frequencies[i], gains[i], qs[i]);
  }
  call.word(UPDATE) = 1;
  return status;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF080A, 5, 1, Guarded<section>, GUARDED_GENERIC_BYPASS, nullptr, prepareArrays<PER_CHANNEL | 2>, 0x1F},
    {0xBEEF080B, 1, 2, Guarded<cascade<false>>, GUARDED_GENERIC_BYPASS, nullptr,
     prepareArrays<PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 2>},
    {0xBEEF080C, 1, 2, Guarded<cascade<true>>, GUARDED_GENERIC_BYPASS, nullptr,
     prepareArrays<PER_STAGE | PER_CHANNEL | 5, PER_STAGE | PER_CHANNEL | 2>},
    {0xBEEF080D, 13, 1, Guarded<glidingSection<HOST_GLIDE>>, GUARDED_GENERIC_BYPASS, GuardedSet<setGlidingSection>,
     prepareArrays<PER_CHANNEL | 2>, 0x1FFE},
    {0xBEEF0CC1, 1, 3, Guarded<coupledCascade>, GUARDED_GENERIC_BYPASS, GuardedSet<setCoupledCascade>,
     prepareArrays<PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 2>},
    {0xBEEF0CC4, 3, 4, Guarded<glidingCoupled>, GUARDED_GENERIC_BYPASS, GuardedSet<setGlidingCoupled>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 2>, 0x6},
    {0xBEEF0884, 1, 4, Guarded<fractCascadeBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractCascade>,
     prepareArrays<PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 4, PER_STAGE | 1>},
    {0xBEEF0885, 3, 4, Guarded<pendingSection>, GUARDED_GENERIC_BYPASS, GuardedSet<setPendingSection>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 4, SECTION_WORDS>},
    {0xBEEF0886, 5, 4, Guarded<glidingFract>, GUARDED_GENERIC_BYPASS, GuardedSet<setGlidingFract>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 4>, 0x2},
    {0xBEEF0889, 7, 4, Guarded<precisionSection>, GUARDED_GENERIC_BYPASS, GuardedSet<setPrecisionSection>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | MODE0_STATE_WORDS, SECTION_WORDS>},
    {0xBEEF0807, 17, 1, Guarded<glidingSection<DESIGNED_GLIDE>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setDesignedSection<false>>, prepareArrays<PER_CHANNEL | 2>, 0x1FFFE},
    {0xBEEF0D39, 18, 1, Guarded<glidingSection<DESIGNED_GLIDE, 17>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setDesignedSection<false>>, prepareControlled<17, PER_CHANNEL | 2>, 0x1FFFE},
    {0xBEEF0D30, 17, 1, Guarded<perElementSection>, GUARDED_GENERIC_BYPASS, GuardedSet<setDesignedSection<true>>,
     prepareArrays<PER_CHANNEL | PER_FRAME | 2>, 0x1FFFE},
    {0xBEEF0D34, 7, 3, Guarded<designedCoupledSection<NO_CONTROLS>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setDesignedCoupled>, prepareArrays<SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 2>, 0x5E},
    {0xBEEF0D33, 8, 3, Guarded<designedCoupledSection<designedCoupled::FLAGS>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setDesignedCoupled>,
     prepareControlled<designedCoupled::FLAGS, SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 2>, 0x5E},
    {0xBEEF08C1, 9, 4, Guarded<designedFract<HOST_SCALE>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setDesignedFract<HOST_SCALE>>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 4>, 0x11E},
    {0xBEEF0D38, 10, 4, Guarded<designedFract<CONTROLLED_SCALE>>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setDesignedFract<CONTROLLED_SCALE>>,
     prepareControlled<CONTROLLED_SCALE.flags, SECTION_WORDS, SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | 4>, 0x5E},
    {0xBEEF08CE, 9, 3, Guarded<designedMode0Section>, GUARDED_GENERIC_BYPASS, GuardedSet<setDesignedMode0>,
     prepareArrays<SECTION_WORDS, SECTION_WORDS, PER_CHANNEL | MODE0_STATE_WORDS>, 0x1E},
    {0xBEEF0810, 6, 3, Guarded<bandEqualiser>, GUARDED_GENERIC_BYPASS, GuardedSet<setBand<NO_CONTROLS, BAND_COEFF>>,
     prepareStaged<band::STAGES, PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 2>, 0x2F},
    {0xBEEF0D05, 7, 3, Guarded<coupledBandEqualiser>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setBand<COUPLED_BAND_UPDATE, COUPLED_BAND_COEFF>>,
     prepareStaged<band::STAGES, PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 2>, 0x4F},
    {0xBEEF0D04, 9, 4, Guarded<fractBandEqualiser>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractBand>,
     prepareStaged<band::STAGES, PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | 5,
                   PER_STAGE | PER_CHANNEL | MODE0_STATE_WORDS>, 0xF},
    {0xBEEF0D02, 4, 2, Guarded<firstOrderSection>, Guarded<bypassAudio>, GuardedSet<setFirstOrder>,
     prepareControlled<ONE_CONTROL, SECTION_WORDS, PER_CHANNEL | 4>, 0xD},
    {0xBEEF0D01, 6, 2, Guarded<fractFirstOrderSection>, Guarded<bypassAudio>, GuardedSet<setFractFirstOrder>,
     prepareControlled<ONE_CONTROL, SECTION_WORDS, PER_CHANNEL | 4>, 0x1},
    {0xBEEF0808, 4, 7, Guarded<bandListEqualiser>, GUARDED_GENERIC_BYPASS, GuardedSet<setBandList>,
     prepareArrays<PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 1, PER_STAGE | 5, PER_STAGE | 5,
                   PER_STAGE | PER_CHANNEL | 2>, 0xA},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace

std::span<const ClassRecord> SectionClasses() { return RECORDS; }

}  // namespace velmora::dsp::modules
