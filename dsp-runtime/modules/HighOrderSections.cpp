// High-order filters: Butterworth lowpass, highpass and allpass filters of order 1-10 from the
// prototype table, and band equalisers designed as cascades of second-order sections, in float,
// the coupled form and fract32. The prototype filters and one band equaliser are compounds that
// steer an inner cascade module on their own wires.

#include <algorithm>

#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SectionSupport.h"

namespace velmora::dsp::modules {

namespace high_order_sections_modules {
namespace {

using namespace sections;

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

// Designs `stages` sections (nS) into targets, after correcting the edges.
bool designBand(const ModuleCall& call, float* targets, uint32_t stages) {
  using namespace band;
  correctEdges(call);
  const float rate = WireRate(audioOf(call));
  if (!UsableRate(rate)) return false;
  DesignHighOrderSections(int32_t(2 * stages), targets, call.floatWord(F1), call.floatWord(F2), call.floatWord(GAIN),
                          rate);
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
  if (designBand(call, targets, call.word(STAGES)) && coupled) {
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
  if (!designBand(call, designed, call.word(band::STAGES))) return status;
  call.word(UPDATE) = 0;
  const int32_t numShift = ShiftWord(call.word(NUM_SHIFT)), denShift = ShiftWord(call.word(DEN_SHIFT));
  for (uint64_t k = 0; k < words; k += SECTION_WORDS) {
    ScaleToFract(designed + k, targets + k, 3, numShift);
    ScaleToFract(designed + k + 3, targets + k + 3, 2, denShift);
  }
  call.word(UPDATE) = 1;
  return status;
}

// ---- Compounds over an inner cascade (0xBEEF0805, 0887, 0CCC; 0xBEEF088F) -----------------------
// The compound designs into the inner cascade's float sections (its private 0) and sets the
// inner's stage count to the sections designed; the inner's set, where it has one, derives its
// fract32 or coupled sections from them. The inner's arrays were sized by the count at
// construction: a larger order or nS written later is refused and the largest allowed written back.

constexpr uint32_t INNER_SECTIONS = 0;
constexpr uint32_t ONE_STAGE[] = {1};

// Stages the inner cascade's arrays were made for.
uint32_t innerStagesMade(const ModuleCall& inner) {
  return uint32_t(std::min<uint64_t>(inner.allocated(INNER_SECTIONS) / SECTION_WORDS, UINT32_MAX));
}

// Holds word to lo ... hi; a value outside is written back clamped and makes the status a refusal.
void holdWord(const ModuleCall& call, uint32_t word, int32_t lo, int32_t hi, int32_t& status) {
  const int32_t value = call.intWord(word);
  if (value >= lo && value <= hi) return;
  call.word(word) = uint32_t(std::clamp(value, lo, hi));
  status = DSP_OUT_OF_RANGE;
}

// The inner's sections for `stages` stages, with its stage count set to them; then the inner's
// own set (none for a float cascade) re-derives what depends on them.
float* innerSections(const ModuleCall& inner, uint32_t stages) {
  float* sections = inner.array<float>(INNER_SECTIONS, uint64_t(SECTION_WORDS) * stages);
  if (sections) inner.word(0) = stages;
  return sections;
}
int32_t rederiveInner(const ModuleCall& inner) {
  return CallModuleSet(&inner.module(), 1u << (ModuleInstance::PUBLIC_BASE + 1 + INNER_SECTIONS));
}

namespace prototype {
enum : uint32_t { VARIANT = 0, ORDER = 1, CUTOFF = 2 };
constexpr int32_t LAST_VARIANT = 2;
}  // namespace prototype

// (order + 1) / 2 stages for the order at construction, held to 1 ... 10.
uint32_t stagesOfOrder(uint32_t order) {
  return uint32_t(std::clamp(int32_t(order), 1, PROTOTYPE_MAX_ORDER) + 1) / 2;
}
constexpr InnerFeed STAGES_OF_ORDER[] = {{0, prototype::ORDER, stagesOfOrder}};
template <uint32_t InnerClass>
constexpr InnerModule PROTOTYPE_INNER[] = {{InnerClass, INNER_PINS, INNER_ON_OWN_WIRES, ONE_STAGE, STAGES_OF_ORDER}};

// A cutoff at or beyond Nyquist (or NaN) maps the prototype onto poles that are not finite:
// such a write is refused and the filter keeps its sections.
template <bool InnerHasSet>
int32_t setPrototype(const ModuleCall& call, uint32_t) {
  using namespace prototype;
  ModuleCall inner;
  if (!OpenInnerModule(call, 0, inner)) return DSP_OUT_OF_RANGE;
  int32_t status = DSP_OK;
  const uint32_t stagesMade = std::clamp(innerStagesMade(inner), 1u, uint32_t(PROTOTYPE_MAX_ORDER / 2));
  holdWord(call, ORDER, 1, int32_t(2 * stagesMade), status);
  holdWord(call, VARIANT, 0, LAST_VARIANT, status);
  const float rate = WireRate(audioOf(call)), cutoff = call.floatWord(CUTOFF);
  if (!UsableRate(rate)) return status;
  if (!(cutoff > 0.0f && cutoff < 0.5f * rate)) return DSP_OUT_OF_RANGE;
  const int32_t order = call.intWord(ORDER);
  float* sections = innerSections(inner, uint32_t(order + 1) / 2);
  if (!sections) return DSP_OUT_OF_RANGE;
  DesignFromPrototype(order, call.intWord(VARIANT), sections, cutoff, rate);
  if (InnerHasSet) {
    if (const int32_t innerStatus = rederiveInner(inner); innerStatus != DSP_OK) return innerStatus;
  }
  return status;
}

namespace compoundBand {
enum : uint32_t { STAGES = 3 };  // gain, f1 and f2 as band::
}  // namespace compoundBand

constexpr InnerFeed STAGES_OF_WORD[] = {{0, compoundBand::STAGES}};
constexpr InnerModule COMPOUND_BAND_INNER[] = {
    {0xBEEF0884, INNER_PINS, INNER_ON_OWN_WIRES, ONE_STAGE, STAGES_OF_WORD}};

int32_t setCompoundBand(const ModuleCall& call, uint32_t) {
  using namespace compoundBand;
  ModuleCall inner;
  if (!OpenInnerModule(call, 0, inner)) return DSP_OUT_OF_RANGE;
  int32_t status = DSP_OK;
  holdWord(call, STAGES, 0, int32_t(std::min<uint32_t>(innerStagesMade(inner), INT32_MAX)), status);
  const uint32_t stages = call.word(STAGES);
  float* sections = innerSections(inner, stages);
  if (!sections) return DSP_OUT_OF_RANGE;
  if (!designBand(call, sections, stages)) return status;
  if (const int32_t innerStatus = rederiveInner(inner); innerStatus != DSP_OK) return innerStatus;
  return status;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0810, 6, 3, Guarded<bandEqualiser>, GUARDED_GENERIC_BYPASS, GuardedSet<setBand<NO_CONTROLS, BAND_COEFF>>,
     prepareStaged<band::STAGES, PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 2>, 0x2F},
    {0xBEEF0D05, 7, 3, Guarded<coupledBandEqualiser>, GUARDED_GENERIC_BYPASS,
     GuardedSet<setBand<COUPLED_BAND_UPDATE, COUPLED_BAND_COEFF>>,
     prepareStaged<band::STAGES, PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | PER_CHANNEL | 2>, 0x4F},
    {0xBEEF0D04, 9, 4, Guarded<fractBandEqualiser>, GUARDED_GENERIC_BYPASS, GuardedSet<setFractBand>,
     prepareStaged<band::STAGES, PER_STAGE | 5, PER_STAGE | 5, PER_STAGE | 5,
                   PER_STAGE | PER_CHANNEL | MODE0_STATE_WORDS>, 0xF},
    CompoundRow(0xBEEF0805, 3, GuardedSet<setPrototype<false>>, 0x4, PROTOTYPE_INNER<0xBEEF080B>),
    CompoundRow(0xBEEF0887, 3, GuardedSet<setPrototype<true>>, 0x4, PROTOTYPE_INNER<0xBEEF0884>),
    CompoundRow(0xBEEF0CCC, 3, GuardedSet<setPrototype<true>>, 0x4, PROTOTYPE_INNER<0xBEEF0CC1>),
    CompoundRow(0xBEEF088F, 4, GuardedSet<setCompoundBand>, 0x7, COMPOUND_BAND_INNER),
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace high_order_sections_modules

std::span<const ClassRecord> HighOrderSectionClasses() { return high_order_sections_modules::RECORDS; }

}  // namespace velmora::dsp::modules
