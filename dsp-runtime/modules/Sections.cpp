// Second-order sections whose coefficients the host writes as five-word records {b0, b1, b2,
// a1, a2}: single sections and cascades in float, a cascade with its own coefficients per
// channel, sections that glide per block from their current to their target coefficients, and
// the coupled form. The designed filters build on these, as copies or as inner modules.
//
// Input and output are one wire each of the same shape; channels are interleaved. A cascade's
// stage count is fixed at construction by the arrays it sizes: a count written later beyond
// them refuses the block (and is written back by the classes with a set function).

#include <algorithm>
#include <cmath>

#include "dsp-runtime/kernels/BiquadKernels.h"
#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace {

constexpr uint32_t SECTION_WORDS = 5;

// Channels and samples per channel of this block (the output has the input's shape).
struct Block {
  const float* in;
  float* out;
  int32_t channels;
  int32_t frames;
};
Block blockOf(const ModuleCall& call) {
  return {call.in(0).floats(), call.out(0).floats(), int32_t(call.in(0).channels), int32_t(call.in(0).blockSize)};
}

int32_t prepareSameShape(const ModuleCall& call) {
  if (call.inputs() != 1 || call.outputs() != 1) return DSP_OUT_OF_RANGE;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  return in.channels == out.channels && in.blockSize == out.blockSize && in.channels > 0 ? DSP_OK
                                                                                          : DSP_OUT_OF_RANGE;
}

// Stage count in use: word 0 when it fits the stage array the constructor sized, else 0.
uint32_t stagesOf(const ModuleCall& call, uint32_t sectionArray, uint32_t wordsPerStage) {
  const uint32_t stages = call.word(0);
  return uint64_t(stages) * wordsPerStage <= call.allocated(sectionArray) ? stages : 0;
}

// Writes the largest stage count the arrays allow back over a larger word 0.
int32_t checkStages(const ModuleCall& call, uint32_t sectionArray, uint32_t wordsPerStage) {
  const uint32_t made = uint32_t(call.allocated(sectionArray) / wordsPerStage);
  if (call.word(0) <= made) return DSP_OK;
  call.word(0) = made;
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

// current = (1 - c) current + c target, one fused step per word.
void glide(float* current, const float* target, float c, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) current[k] = std::fma(1.0f - c, current[k], c * target[k]);
}

// ---- 0xBEEF080A: one section, coefficients in public words 0-4 ---------------------------------

bool section(const ModuleCall& call) {
  const Block b = blockOf(call);
  float* state = call.array<float>(0, 2 * uint64_t(b.channels));
  if (!state) return false;
  float coefficients[SECTION_WORDS];
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) coefficients[k] = call.floatWord(k);
  runGrouped(b, coefficients, state);
  return true;
}

int32_t prepareSection(const ModuleCall& call) {
  if (int32_t status = prepareSameShape(call); status != DSP_OK) return status;
  return AllocatePrivateArray(call, 0, 2 * uint64_t(call.in(0).channels), ARRAY_PREFERENCE);
}

// ---- 0xBEEF080B / 080C: float cascades, shared or per-channel coefficients ---------------------

template <bool PerChannel>
bool cascade(const ModuleCall& call) {
  const Block b = blockOf(call);
  const uint32_t perCascade = PerChannel ? SECTION_WORDS * uint32_t(b.channels) : SECTION_WORDS;
  const uint32_t stages = stagesOf(call, 0, perCascade);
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

// Sections (per channel or shared), then the state of two words per stage and channel.
template <bool PerChannel>
int32_t prepareCascade(const ModuleCall& call) {
  if (int32_t status = prepareSameShape(call); status != DSP_OK) return status;
  const uint64_t stages = call.word(0), channels = call.in(0).channels;
  const int32_t status =
      AllocatePrivateArray(call, 0, SECTION_WORDS * stages * (PerChannel ? channels : 1), ARRAY_PREFERENCE);
  return status == DSP_OK ? AllocatePrivateArray(call, 1, 2 * stages * channels, ARRAY_PREFERENCE) : status;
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
  Block b = blockOf(call);
  const uint32_t stages = stagesOf(call, COUPLED_SECTIONS, SECTION_WORDS);
  const float* coupled = call.array<float>(COUPLED_FORMS, uint64_t(SECTION_WORDS) * stages);
  float* state = call.array<float>(COUPLED_STATE, 2ull * stages * b.channels);
  if (!coupled || !state) return false;
  for (uint32_t s = 0; s < stages; ++s) {
    runCoupled(b, coupled + SECTION_WORDS * s, state + 2ull * b.channels * s);
    b.in = b.out;  // later stages work in place
  }
  return true;
}

int32_t prepareCoupledCascade(const ModuleCall& call) {
  if (int32_t status = prepareSameShape(call); status != DSP_OK) return status;
  const uint64_t stages = call.word(0);
  int32_t status = AllocatePrivateArray(call, COUPLED_SECTIONS, SECTION_WORDS * stages, ARRAY_PREFERENCE);
  if (status == DSP_OK) status = AllocatePrivateArray(call, COUPLED_FORMS, SECTION_WORDS * stages, ARRAY_PREFERENCE);
  if (status != DSP_OK) return status;
  return AllocatePrivateArray(call, COUPLED_STATE, 2 * stages * call.in(0).channels, ARRAY_PREFERENCE);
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

// ---- 0xBEEF080D: one section with a per-block glide ----------------------------------------------

namespace glided {
enum : uint32_t { ON = 0, TIME = 1, TARGET = 2, CURRENT = 7, COEFF = 12 };
}

bool glidingSection(const ModuleCall& call) {
  const Block b = blockOf(call);
  float* state = call.array<float>(0, 2 * uint64_t(b.channels));
  if (!state) return false;
  float target[SECTION_WORDS], current[SECTION_WORDS];
  for (uint32_t k = 0; k < SECTION_WORDS; ++k) {
    target[k] = call.floatWord(glided::TARGET + k);
    current[k] = call.floatWord(glided::CURRENT + k);
  }
  if (call.word(glided::ON) != 0) {
    glide(current, target, call.floatWord(glided::COEFF), SECTION_WORDS);
    for (uint32_t k = 0; k < SECTION_WORDS; ++k) call.setFloatWord(glided::CURRENT + k, current[k]);
  }
  runGrouped(b, current, state);
  return true;
}

int32_t setGlidingSection(const ModuleCall& call, uint32_t) {
  WriteTimeCoefficient(call, glided::COEFF, int32_t(call.in(0).blockSize), call.floatWord(glided::TIME), call.in(0));
  return DSP_OK;
}

// ---- 0xBEEF0CC4: coupled-form section with a per-block glide -----------------------------------

namespace coupledGlide {
enum : uint32_t { UPDATE = 0, TIME = 1, COEFF = 2, PUBLIC = 3 };
enum : uint32_t { SECTION = 0, TARGET = 1, CURRENT = 2, STATE = 3 };
constexpr uint32_t MASK_TIME = 1u << (ModuleInstance::PUBLIC_BASE + TIME);
constexpr uint32_t MASK_SECTION = 1u << (ModuleInstance::PUBLIC_BASE + PUBLIC + SECTION);
}  // namespace coupledGlide

bool glidingCoupled(const ModuleCall& call) {
  using namespace coupledGlide;
  const Block b = blockOf(call);
  const float* target = call.array<float>(TARGET, SECTION_WORDS);
  float* current = call.array<float>(CURRENT, SECTION_WORDS);
  float* state = call.array<float>(STATE, 2 * uint64_t(b.channels));
  if (!target || !current || !state) return false;
  if (call.word(UPDATE) != 0) glide(current, target, call.floatWord(COEFF), SECTION_WORDS);
  runCoupled(b, current, state);
  return true;
}

int32_t setGlidingCoupled(const ModuleCall& call, uint32_t mask) {
  using namespace coupledGlide;
  if (mask & MASK_TIME) {
    WriteTimeCoefficient(call, COEFF, int32_t(call.in(0).blockSize), call.floatWord(TIME), call.in(0));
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

int32_t prepareGlidingCoupled(const ModuleCall& call) {
  using namespace coupledGlide;
  if (int32_t status = prepareSameShape(call); status != DSP_OK) return status;
  int32_t status = DSP_OK;
  for (uint32_t k : {SECTION, TARGET, CURRENT}) {
    if (status == DSP_OK) status = AllocatePrivateArray(call, k, SECTION_WORDS, ARRAY_PREFERENCE);
  }
  if (status != DSP_OK) return status;
  return AllocatePrivateArray(call, STATE, 2 * uint64_t(call.in(0).channels), ARRAY_PREFERENCE);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF080A, 5, 1, Guarded<section>, GUARDED_GENERIC_BYPASS, nullptr, prepareSection, 0x1F},
    {0xBEEF080B, 1, 2, Guarded<cascade<false>>, GUARDED_GENERIC_BYPASS, nullptr, prepareCascade<false>},
    {0xBEEF080C, 1, 2, Guarded<cascade<true>>, GUARDED_GENERIC_BYPASS, nullptr, prepareCascade<true>},
    {0xBEEF080D, 13, 1, Guarded<glidingSection>, GUARDED_GENERIC_BYPASS, GuardedSet<setGlidingSection>,
     prepareSection, 0x1FFE},
    {0xBEEF0CC1, 1, 3, Guarded<coupledCascade>, GUARDED_GENERIC_BYPASS, GuardedSet<setCoupledCascade>,
     prepareCoupledCascade},
    {0xBEEF0CC4, 3, 4, Guarded<glidingCoupled>, GUARDED_GENERIC_BYPASS, GuardedSet<setGlidingCoupled>,
     prepareGlidingCoupled, 0x6},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace

std::span<const ClassRecord> SectionClasses() { return RECORDS; }

}  // namespace velmora::dsp::modules
