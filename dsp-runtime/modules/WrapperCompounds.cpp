// Small prebuilt chains of library classes: delays set in milliseconds, cascades and FIRs sized for
// a maximum and run with fewer stages or taps, preset filters that mute while they load, a channel
// range mapper, and noise sources with a level.
//
// Each class takes exactly the pin counts its chain is wired for; a layout that asks for others is
// refused at creation rather than having its wire table reinterpreted.

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace wrapper_compounds_modules {
namespace {

constexpr uint32_t F(float v) { return std::bit_cast<uint32_t>(v); }
constexpr uint32_t ALL_WORDS = 0xFFFFFFFFu;

template <uint32_t Slot0, uint32_t... Slots>
constexpr uint32_t PINS[] = {Slot0, Slots...};

template <uint32_t Pins>
int32_t preparePins(const ModuleCall& call) {
  return call.record().packedPins == Pins ? DSP_OK : DSP_OUT_OF_RANGE;
}

float inputRate(const ModuleCall& call) { return call.in(0).wire ? call.in(0).wire->sampleRate : 0.0f; }

// Samples for a duration in ms at rate R, as R x ms / 1000 in single precision (a product with
// 0.001f, which is not exact, would make 10 ms at 48 kHz 480.00003 and so 481 samples); NaN and
// negative durations give 0, durations beyond `most` give `most`.
uint32_t samplesOf(float exact, float most) {
  if (!(exact > 0.0f)) return 0;
  return uint32_t(std::min(exact, most));
}
constexpr float MOST_SAMPLES = 16777216.0f;  // the largest whole number a float holds exactly

uint32_t longestOfMs(const ModuleCall& call, uint32_t word) {
  return samplesOf(std::ceil(inputRate(call) * std::bit_cast<float>(word) / 1000.0f), MOST_SAMPLES);
}
uint32_t delayOfMs(const ModuleCall& call, uint32_t word) {
  return samplesOf(std::trunc(inputRate(call) * std::bit_cast<float>(word) / 1000.0f), MOST_SAMPLES);
}

// ---- Delay in ms (0x0801) -------------------------------------------------------------------------
// Words: 0 maximum (ms), 1 delay (ms), 2 heap preference. Private 0 the inner delay line.

constexpr uint32_t DELAY_WORDS[] = {0, 0, 0, 0};
constexpr InnerFeed DELAY_FEEDS[] = {{0, 0, nullptr, longestOfMs}, {1, 1, nullptr, delayOfMs}, {3, 2}};
constexpr InnerModule DELAY_INNER[] = {{0xBEEF0800, 0x101, PINS<0, 1>, DELAY_WORDS, DELAY_FEEDS}};

int32_t setDelayMs(const ModuleCall& call, uint32_t) {
  ModuleCall delay;
  if (!OpenInnerModule(call, 0, delay)) return DSP_OUT_OF_RANGE;
  const float exact = std::floor(inputRate(call) * call.floatWord(1) / 1000.0f);
  delay.word(1) = std::min(samplesOf(exact, MOST_SAMPLES), delay.word(0));
  return DSP_OK;
}

// ---- Per-channel delay in ms (0x0D58) -------------------------------------------------------------
// Words: 0 not read, 1 heap preference, 2 maximum (samples). Private 0 one delay per input channel
// (ms, floats), 1 the inner delay.

constexpr uint32_t CHANNEL_DELAY_WORDS[] = {0, 0};
constexpr InnerFeed CHANNEL_DELAY_FEEDS[] = {{0, 2}, {1, 1}};
constexpr InnerModule CHANNEL_DELAY_INNER[] = {
    {0xBEEF0D57, 0x101, PINS<0, 1>, CHANNEL_DELAY_WORDS, CHANNEL_DELAY_FEEDS, 1}};

int32_t prepareChannelDelayMs(const ModuleCall& call) {
  if (const int32_t status = preparePins<0x101>(call); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 0, call.in(0).channels, ARRAY_PREFERENCE);
}

int32_t setChannelDelayMs(const ModuleCall& call, uint32_t) {
  const uint32_t channels = call.in(0).channels;
  const float* ms = call.array<float>(0, channels);
  ModuleCall delay;
  if (!ms || !OpenInnerModule(call, 0, delay)) return DSP_OUT_OF_RANGE;
  int32_t* delays = delay.array<int32_t>(0, channels);
  if (!delays) return DSP_OUT_OF_RANGE;
  const float rate = inputRate(call);
  for (uint32_t c = 0; c < channels; ++c) {
    delays[c] = int32_t(std::min(samplesOf(std::floor(ms[c] * rate / 1000.0f), MOST_SAMPLES), delay.word(0)));
  }
  return DSP_OK;
}

// ---- Cascades and FIRs with a limit (0x0CC3, 0x0CC2, 0x0CFC, 0x0CFB) ------------------------------
// Words: 0 maximum stages or taps, 1 in use. Private 0 the inner module, made for the maximum and
// run with the count in use. A count beyond the maximum is refused and the maximum written back.

constexpr uint32_t MAXIMUM_WORDS_1[] = {0};
constexpr uint32_t MAXIMUM_WORDS_2[] = {0, 0};
constexpr uint32_t MAXIMUM_WORDS_3[] = {0, 0, 1};
constexpr InnerFeed MAXIMUM_FEED[] = {{0, 0}};
template <uint32_t InnerClass, const auto& Words>
constexpr InnerModule LIMITED_INNER[] = {{InnerClass, 0x101, PINS<0, 1>, Words, MAXIMUM_FEED}};

int32_t setInUse(const ModuleCall& call, uint32_t) {
  ModuleCall inner;
  if (!OpenInnerModule(call, 0, inner)) return DSP_OUT_OF_RANGE;
  int32_t status = DSP_OK;
  if (call.word(1) > call.word(0)) status = HoldWord(call, 1, call.word(0));
  inner.word(0) = call.word(1);
  return status;
}

// ---- Preset filter and modulator (0x0CBE float, 0x0CBD fract32) -----------------------------------
// Words: 0 preset index, 1 stages K. Private 0 the table of 8 presets of K x 5 coefficients (160
// floats), 1 the inner cascade, 2 the inner fade. Pins: in, out, s0, s1. K is held to 1 ... 4,
// what eight presets of the table hold.

constexpr uint32_t PRESETS = 8, PRESET_TABLE = 160, COEFFS = 5;
constexpr uint32_t PRESET_PINS = 0x20101;

constexpr uint32_t STAGES_WORDS[] = {0};
constexpr InnerFeed STAGES_FEED[] = {{0, 1}};
constexpr uint32_t FLOAT_FADE_WORDS[] = {1,         F(0.1f),        F(100.0f), F(50.0f), 5, 4800, 2400,
                                         F(0.809017f), F(0.587785f), F(0.99999917f), F(0.0013089966f), 0, 0, 0};
constexpr uint32_t FRACT_FADE_WORDS[] = {0,          F(0.1f),    F(100.0f),  F(50.0f),   5, 4800, 2400,
                                         0x678DDE6E, 0x4B3C8C12, 0x7FFFF8D0, 0x002AE4A9, 0, 0,    0};
template <uint32_t Cascade, uint32_t Fade, const auto& FadeWords>
constexpr InnerModule PRESET_INNERS[] = {{Cascade, 0x101, PINS<0, 2>, STAGES_WORDS, STAGES_FEED, 1},
                                         {Fade, 0x10101, PINS<2, 1, 3>, FadeWords, {}, 2}};

int32_t preparePresets(const ModuleCall& call) {
  if (const int32_t status = preparePins<PRESET_PINS>(call); status != DSP_OK) return status;
  const uint32_t stages = call.word(1);
  if (stages < 1 || uint64_t(PRESETS) * COEFFS * stages > PRESET_TABLE) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, PRESET_TABLE, PREFER_HEAP_2);
}

// Fract: the cascade's state is its private 2 and its set converts the float coefficients.
template <bool Fract>
int32_t setPreset(const ModuleCall& call, uint32_t) {
  ModuleCall cascade, fade;
  const float* table = call.array<float>(0, PRESET_TABLE);
  if (!table || !OpenInnerModule(call, 0, cascade) || !OpenInnerModule(call, 1, fade)) return DSP_OUT_OF_RANGE;
  const uint32_t made = uint32_t(cascade.allocated(0) / COEFFS);
  int32_t status = DSP_OK;
  if (call.word(1) != made) status = HoldWord(call, 1, made);
  float* coefficients = cascade.array<float>(0, uint64_t(made) * COEFFS);
  const uint32_t stateIndex = Fract ? 2 : 1;
  uint32_t* state = cascade.array<uint32_t>(stateIndex, cascade.allocated(stateIndex));
  if (!coefficients || !state || uint64_t(made) * COEFFS * PRESETS > PRESET_TABLE) return DSP_OUT_OF_RANGE;
  const uint32_t preset = uint32_t(std::clamp(call.intWord(0), 0, int32_t(PRESETS - 1)));
  fade.word(0) = 1;
  std::fill_n(state, cascade.allocated(stateIndex), 0u);
  const HeapRef cascadeRef = call.record().inners[0];
  SetModuleState(cascadeRef, MODULE_MUTE);
  std::copy_n(table + uint64_t(COEFFS) * made * preset, uint64_t(COEFFS) * made, coefficients);
  if (Fract) CallModuleSet(&cascade.module(), ALL_WORDS);
  SetModuleState(cascadeRef, MODULE_ACTIVE);
  return status;
}

// ---- Channel range mapper (0x0D5B) ----------------------------------------------------------------
// Words: 0 input channel (from 1), 1 input low a, 2 input high c, 3 output low b, 4 output high d.
// Private 0-3: router, conversion, clamp, scale and offset. Pins: in, out, s0.

constexpr uint32_t NO_WORDS[1] = {};
constexpr std::span<const uint32_t> NONE{NO_WORDS, 0};
constexpr uint32_t CONVERSION_WORDS[] = {0, 0};
constexpr uint32_t CLAMP_WORDS[] = {F(-1.0f), F(1.0f)};
constexpr uint32_t SCALE_OFFSET_WORDS[] = {F(1.0f), F(0.0f)};
constexpr InnerModule MAPPER_INNERS[] = {
    {0xBEEF0864, 0x101, PINS<0, 2>, NONE},
    {0xBEEF0866, 0x101, PINS<2, 2>, CONVERSION_WORDS},
    {0xBEEF084E, 0x101, PINS<2, 2>, CLAMP_WORDS},
    {0xBEEF0817, 0x101, PINS<2, 1>, SCALE_OFFSET_WORDS},
};

int32_t setMapper(const ModuleCall& call, uint32_t) {
  ModuleCall router, clamp, scale;
  if (!OpenInnerModule(call, 0, router) || !OpenInnerModule(call, 2, clamp) || !OpenInnerModule(call, 3, scale)) {
    return DSP_OUT_OF_RANGE;
  }
  int32_t* routes = router.array<int32_t>(0, 1);
  if (!routes) return DSP_OUT_OF_RANGE;
  // Channel 0 or one the input lacks routes nothing: the router silences that output.
  routes[0] = int32_t(call.word(0) - 1u);
  const float a = call.floatWord(1), c = call.floatWord(2), b = call.floatWord(3), d = call.floatWord(4);
  clamp.setFloatWord(0, a);
  clamp.setFloatWord(1, c);
  const float slope = (d - b) / (c - a);
  scale.setFloatWord(0, slope);
  scale.setFloatWord(1, std::fma(-slope, a, b));
  return DSP_OK;
}

// ---- Noise with a level (0x087C smoothed, 0x08D7 fract32) -----------------------------------------
// Word 0 the level (float). Pins: out, s0. The generator's full-scale words are scaled by 2^-31.

constexpr float FRACT_UNIT = 1.0f / 2147483648.0f;
constexpr uint32_t GENERATOR_WORDS[] = {0};
constexpr uint32_t TO_FLOAT_WORDS[] = {2, 0};
constexpr uint32_t SMOOTHED_WORDS[] = {F(FRACT_UNIT), 0, 0, F(FRACT_UNIT), F(FRACT_UNIT), F(1.0f)};
constexpr uint32_t FRACT_GAIN_WORDS[] = {F(0.9f), 0x73333300, 0};
constexpr InnerModule SMOOTHED_NOISE[] = {
    {0xBEEF087B, 0x100, PINS<1>, GENERATOR_WORDS},
    {0xBEEF0866, 0x101, PINS<1, 1>, TO_FLOAT_WORDS},
    {0xBEEF0813, 0x101, PINS<1, 0>, SMOOTHED_WORDS},
};
constexpr InnerModule FRACT_NOISE[] = {
    {0xBEEF087B, 0x100, PINS<1>, GENERATOR_WORDS},
    {0xBEEF08BB, 0x101, PINS<1, 0>, FRACT_GAIN_WORDS},
};

template <uint32_t GainInner>
int32_t setNoiseLevel(const ModuleCall& call, uint32_t) {
  ModuleCall gain;
  if (!OpenInnerModule(call, GainInner, gain)) return DSP_OUT_OF_RANGE;
  gain.setFloatWord(0, call.floatWord(0) * FRACT_UNIT);
  CallModuleSet(&gain.module(), 0x100);
  return DSP_OK;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0801, 3, 1, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setDelayMs>,
     preparePins<0x101>, 0x3, nullptr, DELAY_INNER},
    {0xBEEF0D58, 3, 2, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setChannelDelayMs>,
     prepareChannelDelayMs, 0x9, nullptr, CHANNEL_DELAY_INNER},
    {0xBEEF0CC3, 2, 1, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setInUse>,
     preparePins<0x101>, 0, nullptr, LIMITED_INNER<0xBEEF080B, MAXIMUM_WORDS_1>},
    {0xBEEF0CC2, 2, 1, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setInUse>,
     preparePins<0x101>, 0, nullptr, LIMITED_INNER<0xBEEF0884, MAXIMUM_WORDS_1>},
    {0xBEEF0CFC, 2, 1, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setInUse>,
     preparePins<0x101>, 0, nullptr, LIMITED_INNER<0xBEEF080F, MAXIMUM_WORDS_2>},
    {0xBEEF0CFB, 2, 1, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setInUse>,
     preparePins<0x101>, 0, nullptr, LIMITED_INNER<0xBEEF088E, MAXIMUM_WORDS_3>},
    {0xBEEF0CBE, 2, 3, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setPreset<false>>,
     preparePresets, 0x4, nullptr, PRESET_INNERS<0xBEEF080B, 0xBEEF081D, FLOAT_FADE_WORDS>},
    {0xBEEF0CBD, 2, 3, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setPreset<true>>,
     preparePresets, 0x4, nullptr, PRESET_INNERS<0xBEEF0884, 0xBEEF089B, FRACT_FADE_WORDS>},
    {0xBEEF0D5B, 5, 4, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setMapper>,
     preparePins<0x10101>, 0x1E, nullptr, MAPPER_INNERS},
    {0xBEEF087C, 1, 3, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setNoiseLevel<2>>,
     preparePins<0x10100>, 0x1, nullptr, SMOOTHED_NOISE},
    {0xBEEF08D7, 1, 2, Guarded<RunInnerModulesBody>, GUARDED_GENERIC_BYPASS, GuardedSet<setNoiseLevel<1>>,
     preparePins<0x10100>, 0, nullptr, FRACT_NOISE},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace wrapper_compounds_modules

std::span<const ClassRecord> WrapperCompoundClasses() { return wrapper_compounds_modules::RECORDS; }

}  // namespace velmora::dsp::modules
