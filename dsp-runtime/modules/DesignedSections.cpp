// Sections designed from type, frequency, gain and Q (some with those on control wires, whose
// changes the deferred set redesigns after the pump) in float, fract32 and the coupled form, and
// first-order low- and high-passes with the cutoff on a control wire. Emphasis filters and a gain
// with level-dependent compensation are compounds that steer an inner gliding section.

#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SectionSupport.h"

namespace velmora::dsp::modules {

namespace designed_sections_modules {
namespace {

using namespace sections;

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
  // The cutoff as a fraction of the Nyquist frequency, truncated to Q31 (below 0.9, so it fits;
  // held there, as the wire's rate can change after set checked the cutoff against it).
  const int32_t x = int32_t(std::clamp(cutoff / (0.5f * rate), 0.0f, 0.9f) * 2147483648.0f);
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

// ---- 0xBEEF0CF3 / 0CF2: emphasis over an inner gliding section ----------------------------------
// Mode 0 passes the signal, mode 1 is the pre-emphasis FIR of the time constant (µs), any other
// mode the de-emphasis one-pole. The inner glides to each new design over its 10 ms.

namespace emphasis {
enum : uint32_t { MODE = 0, TAU = 1 };
enum : uint32_t { IDENTITY = 0, PRE_EMPHASIS = 1 };
enum : uint32_t { INNER_GLIDE = 0, INNER_TARGET = 2 };  // of the float inner
constexpr uint32_t INNER_FLOAT_SECTION = 0;              // private array of the fract32 inner
constexpr uint32_t TEN_MS = FloatBits(10.0f);
constexpr uint32_t FLOAT_INNER_WORDS[] = {1, TEN_MS, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, FloatBits(0.064493f)};
constexpr uint32_t FRACT_INNER_WORDS[] = {1, TEN_MS, 0x08414E80, 1, 1};
}  // namespace emphasis

constexpr InnerModule FLOAT_EMPHASIS_INNER[] = {
    {0xBEEF080D, INNER_PINS, INNER_ON_OWN_WIRES, emphasis::FLOAT_INNER_WORDS}};
constexpr InnerModule FRACT_EMPHASIS_INNER[] = {
    {0xBEEF0886, INNER_PINS, INNER_ON_OWN_WIRES, emphasis::FRACT_INNER_WORDS}};

// The section of the mode at the audio rate; false for a time constant that is not a positive
// number or a design that is not finite (the inner then keeps its section).
bool designEmphasis(const ModuleCall& call, float rate, float* section) {
  using namespace emphasis;
  const uint32_t mode = call.word(MODE);
  if (mode == IDENTITY) {
    DesignBiquad(0, section, rate, 1000.0f, 0.0f, 1.0f);
    return true;
  }
  const float tau = call.floatWord(TAU);
  if (!(tau > 0.0f) || !std::isfinite(tau)) return false;
  DesignFirstOrderFromTau(mode == PRE_EMPHASIS ? 1 : 0, section, tau, rate);
  return FiniteSection(section);
}

template <bool Fract>
int32_t setEmphasis(const ModuleCall& call, uint32_t) {
  using namespace emphasis;
  ModuleCall inner;
  if (!OpenInnerModule(call, 0, inner)) return DSP_OUT_OF_RANGE;
  const float rate = WireRate(audioOf(call));
  float section[SECTION_WORDS];
  if (!UsableRate(rate)) return DSP_OK;
  if (!designEmphasis(call, rate, section)) return DSP_OUT_OF_RANGE;
  inner.word(INNER_GLIDE) = 0;
  if (Fract) {
    float* innerSection = inner.array<float>(INNER_FLOAT_SECTION, SECTION_WORDS);
    if (!innerSection) return DSP_OUT_OF_RANGE;
    std::copy_n(section, SECTION_WORDS, innerSection);
    if (const int32_t status = CallModuleSet(&inner.module(), MASK_ALL); status != DSP_OK) return status;
  } else {
    for (uint32_t k = 0; k < SECTION_WORDS; ++k) inner.setFloatWord(INNER_TARGET + k, section[k]);
  }
  inner.word(INNER_GLIDE) = 1;
  return DSP_OK;
}

// ---- 0xBEEF0D48: gain with level-dependent compensation over an inner coupled glide -------------
// H(z) = G + G (E - 1) N(z) / A(z): a plain gain G = 10^(gain/20) at and above 0 dB; below it the
// compensation section N/A adds the level E = 10^(p(gain)/20) the curve p gives for that gain.
// The section goes into the inner's coupled target; its own flag keeps gliding towards it.

namespace compensatedGain {
enum : uint32_t { GAIN = 0, P2 = 2, P1 = 3, P0 = 4, N0 = 5, N1 = 6, N2 = 7, A1 = 8, A2 = 9 };
constexpr uint32_t INNER_COUPLED_TARGET = 1;
constexpr float DB_TO_LN = 0.115129255f;  // ln(10) / 20
constexpr uint32_t INNER_WORDS[] = {1, FloatBits(10.0f), FloatBits(0.064493f)};
}  // namespace compensatedGain

constexpr InnerModule COMPENSATED_GAIN_INNER[] = {
    {0xBEEF0CC4, INNER_PINS, INNER_ON_OWN_WIRES, compensatedGain::INNER_WORDS}};

int32_t setCompensatedGain(const ModuleCall& call, uint32_t) {
  using namespace compensatedGain;
  ModuleCall inner;
  if (!OpenInnerModule(call, 0, inner)) return DSP_OUT_OF_RANGE;
  float* target = inner.array<float>(INNER_COUPLED_TARGET, SECTION_WORDS);
  if (!target) return DSP_OUT_OF_RANGE;
  auto w = [&](uint32_t word) { return call.floatWord(word); };
  const float gain = w(GAIN);
  const float g = std::exp(gain * DB_TO_LN);
  float d = 0.0f;
  if (gain < 0.0f) d = std::exp(((w(P2) * gain + w(P1)) * gain + w(P0)) * DB_TO_LN) * g - g;
  const float section[SECTION_WORDS] = {g + d * w(N0), g * w(A1) + d * w(N1), g * w(A2) + d * w(N2), w(A1), w(A2)};
  if (!FiniteSection(section)) return DSP_OUT_OF_RANGE;
  BiquadToCoupledForm(section, target);
  return DSP_OK;
}

constexpr ModuleClass ROWS[] = {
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
    {0xBEEF0D02, 4, 2, Guarded<firstOrderSection>, Guarded<bypassAudio>, GuardedSet<setFirstOrder>,
     prepareControlled<ONE_CONTROL, SECTION_WORDS, PER_CHANNEL | 4>, 0xD},
    {0xBEEF0D01, 6, 2, Guarded<fractFirstOrderSection>, Guarded<bypassAudio>, GuardedSet<setFractFirstOrder>,
     prepareControlled<ONE_CONTROL, SECTION_WORDS, PER_CHANNEL | 4>, 0x1},
    CompoundRow(0xBEEF0CF3, 2, GuardedSet<setEmphasis<false>>, 0x2, FLOAT_EMPHASIS_INNER),
    CompoundRow(0xBEEF0CF2, 2, GuardedSet<setEmphasis<true>>, 0x2, FRACT_EMPHASIS_INNER),
    CompoundRow(0xBEEF0D48, 10, GuardedSet<setCompensatedGain>, 0x3FD, COMPENSATED_GAIN_INNER),
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace designed_sections_modules

std::span<const ClassRecord> DesignedSectionClasses() { return designed_sections_modules::RECORDS; }

}  // namespace velmora::dsp::modules
