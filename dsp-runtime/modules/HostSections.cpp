// Second-order sections whose coefficients the host writes as five-word records {b0, b1, b2,
// a1, a2}: single sections and cascades in float and fract32, a cascade with its own
// coefficients per channel, a fract32 section of selectable precision, sections that glide per
// block from their current to their target coefficients, and the coupled form.
//
// Fract32 classes scale each section down by a power of two so its coefficients fit; their set
// functions make the fract32 words and shifts, and shift words the host writes are held to the
// kernels' range.

#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SectionSupport.h"

namespace velmora::dsp::modules {

namespace host_sections_modules {
namespace {

using namespace sections;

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
  if (!PerChannel && BiquadCascadeLanes(b.in, c, b.out, c, sections, state, n, c, b.frames)) return true;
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
}  // namespace precision

using PrecisionKernel = void (*)(const int32_t*, int32_t, int32_t*, int32_t, const int32_t*, int32_t*, int16_t,
                                 int16_t, int32_t);
constexpr PrecisionKernel PRECISION_KERNELS[] = {BiquadFractMode0, BiquadFractMode1, BiquadFractMode2,
                                                 BiquadFractMode3};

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

int32_t setGlidingSection(const ModuleCall& call, uint32_t) {
  writeGlideCoefficient(call, HOST_GLIDE.time, HOST_GLIDE.coeff);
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
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace host_sections_modules

std::span<const ClassRecord> HostSectionClasses() { return host_sections_modules::RECORDS; }

}  // namespace velmora::dsp::modules
